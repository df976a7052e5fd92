#include "common/code_coherence.h"
#include "common/le.h"
#include "image_format.h"

namespace core {

namespace {

// Where the loaded header keeps the linked base, and how wide it is.
struct LINKED_BASE_FIELD {
  UINT8* Field;
  bool Wide;
};

LINKED_BASE_FIELD LinkedBaseField(const IMAGE_CONTEXT* context) {
  UINT8* base = reinterpret_cast<UINT8*>(context->ImageAddress);
  if (context->TeImage) return {base + offsetof(EFI_TE_IMAGE_HEADER, ImageBase), true};
  UINT8* opt = base + context->HeaderOffset + kOptionalHeader;
  if (common::ReadLe16(opt) == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
    return {opt + offsetof(EFI_IMAGE_OPTIONAL_HEADER32, ImageBase), false};
  }
  return {opt + offsetof(EFI_IMAGE_OPTIONAL_HEADER64, ImageBase), true};
}

// The relocation directory from the loaded header: {address, size}, size 0 when there is none.
EFI_IMAGE_DATA_DIRECTORY RelocationDirectory(const IMAGE_CONTEXT* context) {
  const UINT8* base = reinterpret_cast<const UINT8*>(context->ImageAddress);
  const UINT8* dir;
  if (context->TeImage) {
    dir = base + offsetof(EFI_TE_IMAGE_HEADER, DataDirectory) + 8 * EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC;
  } else {
    const UINT8* pe = base + context->HeaderOffset;
    UINT16 magic = common::ReadLe16(pe + kOptionalHeader);
    if (common::ReadLe32(pe + NumberOfRvaAndSizesOffset(magic)) <= EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC) return {0, 0};
    dir = pe + DataDirectoryOffset(magic) + 8 * EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC;
  }
  return {common::ReadLe32(dir), common::ReadLe32(dir + 4)};
}

// One 16-bit entry of a block: the fix-up it names, applied to the whole width it touches,
// which must lie inside the image.
EFI_STATUS ApplyFixup(const IMAGE_CONTEXT* context, UINT32 pageAddress, UINT16 entry, UINT64 adjust, UINT32 teAdjust) {
  UINT16 type = entry >> 12;
  UINT32 width = type == EFI_IMAGE_REL_BASED_DIR64 ? 8 : type == EFI_IMAGE_REL_BASED_HIGHLOW ? 4 : 2;
  UINT64 target = ImageRangeToPointer(context, static_cast<UINT64>(pageAddress) + (entry & 0xFFF), width, teAdjust);
  if (target == 0) return EFI_LOAD_ERROR;
  void* p = reinterpret_cast<void*>(target);
  switch (type) {
    case EFI_IMAGE_REL_BASED_ABSOLUTE:
      return EFI_SUCCESS;
    case EFI_IMAGE_REL_BASED_HIGH:
      common::WriteLe16(p, static_cast<UINT16>(common::ReadLe16(p) + static_cast<UINT16>(adjust >> 16)));
      return EFI_SUCCESS;
    case EFI_IMAGE_REL_BASED_LOW:
      common::WriteLe16(p, static_cast<UINT16>(common::ReadLe16(p) + static_cast<UINT16>(adjust)));
      return EFI_SUCCESS;
    case EFI_IMAGE_REL_BASED_HIGHLOW:
      common::WriteLe32(p, static_cast<UINT32>(common::ReadLe32(p) + static_cast<UINT32>(adjust)));
      return EFI_SUCCESS;
    case EFI_IMAGE_REL_BASED_DIR64:
      common::WriteLe64(p, common::ReadLe64(p) + adjust);
      return EFI_SUCCESS;
    default:
      return EFI_UNSUPPORTED;
  }
}

EFI_STATUS ApplyRelocations(const IMAGE_CONTEXT* context, EFI_IMAGE_DATA_DIRECTORY dir, UINT64 adjust, UINT32 teAdjust) {
  // 3. The directory must lie inside the image.
  UINT64 start = ImageRangeToPointer(context, dir.VirtualAddress, dir.Size, teAdjust);
  if (start == 0) return EFI_LOAD_ERROR;
  const UINT64 end = start + dir.Size;
  // 4.
  if (adjust == 0) return EFI_SUCCESS;
  // 5. Block by block; each block's entries must stay inside the directory.
  UINT64 block = start;
  while (block < end) {
    if (end - block < sizeof(EFI_IMAGE_BASE_RELOCATION)) return EFI_LOAD_ERROR;
    const UINT8* b = reinterpret_cast<const UINT8*>(block);
    UINT32 page = common::ReadLe32(b);
    UINT32 blockSize = common::ReadLe32(b + 4);
    if (blockSize < sizeof(EFI_IMAGE_BASE_RELOCATION) || blockSize > end - block) return EFI_LOAD_ERROR;
    if (ImageRangeToPointer(context, page, 1, teAdjust) == 0) return EFI_LOAD_ERROR;
    for (UINT32 e = sizeof(EFI_IMAGE_BASE_RELOCATION); e + 2 <= blockSize; e += 2) {
      EFI_STATUS status = ApplyFixup(context, page, common::ReadLe16(b + e), adjust, teAdjust);
      if (EFI_ERROR(status)) return status;
    }
    block += blockSize;
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS RelocateImage(IMAGE_CONTEXT* Context) {
  if (Context == nullptr || Context->ImageAddress == 0) return EFI_INVALID_PARAMETER;
  // 1.
  if (Context->RelocationsStripped) {
    common::MakeCodeCoherent(reinterpret_cast<const void*>(Context->ImageAddress), Context->ImageSize);
    ApplyImageProtection(Context);
    return EFI_SUCCESS;
  }
  // 2. The difference to the linked base; the loaded header records the new base.
  const UINT32 teAdjust = TeAdjustment(Context);
  LINKED_BASE_FIELD field = LinkedBaseField(Context);
  UINT64 linked = field.Wide ? common::ReadLe64(field.Field) : common::ReadLe32(field.Field);
  if (Context->TeImage) linked += teAdjust;
  const UINT64 adjust = Context->ImageAddress - linked;
  if (adjust != 0) {
    UINT64 newBase = Context->ImageAddress - teAdjust;
    if (field.Wide) {
      common::WriteLe64(field.Field, newBase);
    } else {
      common::WriteLe32(field.Field, static_cast<UINT32>(newBase));
    }
  }
  // 3-5.
  EFI_IMAGE_DATA_DIRECTORY dir = RelocationDirectory(Context);
  if (dir.Size != 0) {
    EFI_STATUS status = ApplyRelocations(Context, dir, adjust, teAdjust);
    if (EFI_ERROR(status)) return status;
  }
  // 6. What the loader copied and the relocations changed reaches the instruction side before
  // any of it can execute (the core's own image included: it runs while it relocates itself).
  common::MakeCodeCoherent(reinterpret_cast<const void*>(Context->ImageAddress), Context->ImageSize);
  ApplyImageProtection(Context);
  return EFI_SUCCESS;
}

}  // namespace core
