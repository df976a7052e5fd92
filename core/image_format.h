// Helpers shared by the image loader's steps: exact reads through the context's reader, the TE
// adjustment, the mapping of image-relative addresses into the loaded image, and the offsets of
// header fields.
#pragma once

#include "image_context.h"
#include "pe_image.h"

namespace core {

// Reads exactly Size bytes; a failed read returns its status, a short one EFI_UNSUPPORTED.
EFI_STATUS ReadImageExactly(const IMAGE_CONTEXT* Context, UINTN Offset, UINTN Size, void* Buffer);
// True when the byte at Offset can be read.
bool ImageByteReadable(const IMAGE_CONTEXT* Context, UINTN Offset);

// StrippedSize - 40 for a TE image, 0 otherwise (or when its header cannot be read again).
UINT32 TeAdjustment(const IMAGE_CONTEXT* Context);

// The loaded address of Length bytes at image-relative Address, or 0 when any of them lies
// outside [ImageAddress, ImageAddress + ImageSize).
UINT64 ImageRangeToPointer(const IMAGE_CONTEXT* Context, UINT64 Address, UINT64 Length, UINT32 Adjust);

// Where the optional header's fields are, from the header offset.
inline constexpr UINT32 kOptionalHeader = EFI_IMAGE_OPTIONAL_HEADER_OFFSET;
inline constexpr UINT32 kFileHeader = EFI_IMAGE_FILE_HEADER_OFFSET;
inline constexpr UINT32 DataDirectoryOffset(UINT16 Magic) {
  return kOptionalHeader + (Magic == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC ? 96u : 112u);
}
inline constexpr UINT32 NumberOfRvaAndSizesOffset(UINT16 Magic) { return DataDirectoryOffset(Magic) - 4; }

}  // namespace core
