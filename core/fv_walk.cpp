#include "fv_walk.h"

#include "common/le.h"
#include "fv_header.h"

namespace core {

namespace {

constexpr UINT64 kFileHeader = sizeof(EFI_FFS_FILE_HEADER);

UINT64 AlignUp8(UINT64 value) { return (value + 7) & ~static_cast<UINT64>(7); }

UINT8 HighestBit(UINT8 value) {
  for (UINT8 bit = 0x80; bit != 0; bit >>= 1) {
    if (value & bit) return bit;
  }
  return 0;
}

// The header bytes sum to zero with State and the file checksum counted as zero.
bool HeaderChecksumValid(const UINT8* file) {
  UINT8 sum = 0;
  for (UINT64 i = 0; i < kFileHeader; ++i) {
    if (i == offsetof(EFI_FFS_FILE_HEADER, State) || i == offsetof(EFI_FFS_FILE_HEADER, FileChecksum)) continue;
    sum = static_cast<UINT8>(sum + file[i]);
  }
  return sum == 0;
}

// Where the first file may start: after the header, or after the extended header when there is one.
bool FirstFileOffset(const UINT8* volume, UINT64 length, UINT64* offset) {
  if (length < sizeof(EFI_FIRMWARE_VOLUME_HEADER)) return false;
  UINT64 start = common::ReadLe16(volume + offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength));
  UINT64 ext = common::ReadLe16(volume + offsetof(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset));
  if (ext != 0) {
    if (ext + 0x14 > length) return false;
    start = ext + common::ReadLe32(volume + ext + 0x10);
  }
  *offset = AlignUp8(start);
  return true;
}

}  // namespace

UINT64 FvWalkLength(const UINT8* Volume, UINT64 VolumeSize) {
  if (Volume == nullptr || VolumeSize < sizeof(EFI_FIRMWARE_VOLUME_HEADER)) return 0;
  UINT64 length = common::ReadLe64(Volume + offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength));
  return length < VolumeSize ? length : VolumeSize;
}

EFI_STATUS FindNextFvFile(UINT8 FileType, const UINT8* Volume, UINT64 VolumeSize, const UINT8** File) {
  if (Volume == nullptr || File == nullptr) return EFI_INVALID_PARAMETER;
  const UINT64 length = FvWalkLength(Volume, VolumeSize);
  if (length < sizeof(EFI_FIRMWARE_VOLUME_HEADER)) return EFI_NOT_FOUND;
  // 1. The starting point, and the polarity in which State bits are read.
  const bool inverted = (common::ReadLe32(Volume + offsetof(EFI_FIRMWARE_VOLUME_HEADER, Attributes)) &
                         EFI_FVB2_ERASE_POLARITY) != 0;
  UINT64 offset;
  if (*File == nullptr) {
    if (!FirstFileOffset(Volume, length, &offset)) return EFI_NOT_FOUND;
  } else {
    if (*File < Volume || static_cast<UINT64>(*File - Volume) > length - kFileHeader) return EFI_NOT_FOUND;
    offset = static_cast<UINT64>(*File - Volume);
    offset = AlignUp8(offset + FFS_READ_SIZE24(Volume + offset + offsetof(EFI_FFS_FILE_HEADER, Size)));
  }

  // 2. File by file, by the highest set state bit.
  while (length > kFileHeader && offset < length - kFileHeader) {
    const UINT8* file = Volume + offset;
    UINT8 state = file[offsetof(EFI_FFS_FILE_HEADER, State)];
    if (inverted) state = static_cast<UINT8>(~state);
    UINT64 size = FFS_READ_SIZE24(file + offsetof(EFI_FFS_FILE_HEADER, Size));
    switch (HighestBit(state)) {
      case EFI_FILE_DATA_VALID:
      case EFI_FILE_MARKED_FOR_UPDATE:
        if (!HeaderChecksumValid(file)) return EFI_NOT_FOUND;
        // A file smaller than its header cannot be stepped over, and one that runs past the
        // volume's end is damaged: both end the search.
        if (size < kFileHeader || size > length - offset) return EFI_NOT_FOUND;
        if (FileType == EFI_FV_FILETYPE_ALL || file[offsetof(EFI_FFS_FILE_HEADER, Type)] == FileType) {
          *File = file;
          return EFI_SUCCESS;
        }
        offset = AlignUp8(offset + size);
        break;
      case EFI_FILE_DELETED:
        if (size < kFileHeader) return EFI_NOT_FOUND;
        offset = AlignUp8(offset + size);
        break;
      case EFI_FILE_HEADER_INVALID:
        offset = AlignUp8(offset + kFileHeader);
        break;
      default:
        return EFI_NOT_FOUND;
    }
  }
  // 3.
  return EFI_NOT_FOUND;
}

EFI_STATUS FindFileSection(UINT8 SectionType, const UINT8* File, const UINT8** Data, UINT32* Size) {
  if (File == nullptr || Data == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
  const UINT64 fileSize = FFS_READ_SIZE24(File + offsetof(EFI_FFS_FILE_HEADER, Size));
  if (fileSize < kFileHeader) return EFI_NOT_FOUND;
  const UINT8* sections = File + kFileHeader;
  const UINT64 area = fileSize - kFileHeader;
  UINT64 offset = 0;
  while (offset < area) {
    if (area - offset < sizeof(EFI_COMMON_SECTION_HEADER)) return EFI_NOT_FOUND;
    const UINT8* section = sections + offset;
    UINT64 size = FFS_READ_SIZE24(section);
    if (size == FFS_SECTION_LONG_FORM) {
      if (area - offset < 8) return EFI_NOT_FOUND;
      size = common::ReadLe32(section + 4);
    }
    // A section must hold its header and lie inside the file.
    if (size < sizeof(EFI_COMMON_SECTION_HEADER) || size > area - offset) return EFI_NOT_FOUND;
    if (section[3] == SectionType) {
      *Data = section + sizeof(EFI_COMMON_SECTION_HEADER);
      *Size = static_cast<UINT32>(size);
      return EFI_SUCCESS;
    }
    offset = (offset + size + 3) & ~static_cast<UINT64>(3);
  }
  return EFI_NOT_FOUND;
}

}  // namespace core
