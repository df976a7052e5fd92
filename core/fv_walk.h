// Walking a firmware volume's files and a file's sections. The volume is untrusted: every header
// is read through a bound, the smaller of the volume's own FvLength and the memory the caller
// knows it occupies, so a damaged length can never take a read outside that memory.
#pragma once

#include "efi_status.h"
#include "ffs.h"

namespace core {

// The next file of FileType (EFI_FV_FILETYPE_ALL for any) after *File, or the first when *File
// is null; *File is both the starting point and the result.
EFI_STATUS FindNextFvFile(UINT8 FileType, const UINT8* Volume, UINT64 VolumeSize, const UINT8** File);

// The first section of SectionType directly inside File: *Data just past its 4-byte header and
// *Size its Size field (header included). Sections inside encapsulations are not searched.
EFI_STATUS FindFileSection(UINT8 SectionType, const UINT8* File, const UINT8** Data, UINT32* Size);

// The usable length of the volume: FvLength, limited by VolumeSize.
UINT64 FvWalkLength(const UINT8* Volume, UINT64 VolumeSize);

}  // namespace core
