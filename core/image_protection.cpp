#include "common/le.h"
#include "image_format.h"
#include "memory_attributes.h"

namespace core {

namespace {

constexpr UINT64 kPage = 0x1000;

}  // namespace

void ApplyImageProtection(const IMAGE_CONTEXT* Context) {
  if (Context == nullptr) return;
  // 1. Without a DOS stub the header values are read again from the image.
  IMAGE_CONTEXT info = *Context;
  if (Context->HeaderOffset == 0) {
    if (EFI_ERROR(GetImageInfo(&info))) return;
  }
  const UINT64 imageAddress = Context->ImageAddress;
  const UINT64 imageSize = Context->ImageSize;
  // 2. A TE image at its linked base is left as it lies.
  if (info.TeImage && imageAddress == info.ImageAddress) return;
  // 3. Without page-aligned sections the image can only be made executable as a whole.
  if (info.SectionAlignment < kPage) {
    UINT64 start = imageAddress & ~(kPage - 1);
    UINT64 end = (imageAddress + imageSize + kPage - 1) & ~(kPage - 1);
    (void)ClearMemoryNoExecute(start, end - start);
    return;
  }
  // 4. Per section, from the headers read again; sections that would reach outside the image
  // are not touched, so a damaged header cannot change the rights of other memory. Neither is a
  // section that does not start on a page: rights change per page, so its first page would be
  // shared with whatever lies before it, and the request would reach into the page after its end.
  UINT8 hdr[EFI_IMAGE_HEADER_READ_SIZE];
  if (EFI_ERROR(ReadImageExactly(&info, info.HeaderOffset, sizeof(hdr), hdr))) return;
  UINT32 optionalSize = common::ReadLe16(hdr + kFileHeader + offsetof(EFI_IMAGE_FILE_HEADER, SizeOfOptionalHeader));
  UINT32 count = common::ReadLe16(hdr + kFileHeader + offsetof(EFI_IMAGE_FILE_HEADER, NumberOfSections));
  UINT64 table = static_cast<UINT64>(info.HeaderOffset) + kOptionalHeader + optionalSize;
  for (UINT32 i = 0; i < count; ++i) {
    UINT8 sh[sizeof(EFI_IMAGE_SECTION_HEADER)];
    if (EFI_ERROR(ReadImageExactly(&info, table + i * sizeof(sh), sizeof(sh), sh))) return;
    UINT32 va = common::ReadLe32(sh + offsetof(EFI_IMAGE_SECTION_HEADER, VirtualAddress));
    UINT32 length = common::ReadLe32(sh + offsetof(EFI_IMAGE_SECTION_HEADER, VirtualSize));
    UINT32 characteristics = common::ReadLe32(sh + offsetof(EFI_IMAGE_SECTION_HEADER, Characteristics));
    if (length == 0 || va >= imageSize || length > imageSize - va || va % kPage != 0) continue;
    UINT64 base = imageAddress + va;
    if (characteristics & EFI_IMAGE_SCN_MEM_EXECUTE) {
      (void)SetMemoryReadOnly(base, length);
      (void)ClearMemoryNoExecute(base, length);
    } else if ((characteristics & EFI_IMAGE_SCN_MEM_WRITE) == 0) {
      (void)SetMemoryReadOnly(base, length);
    }
  }
}

}  // namespace core
