/*
 * Feeds image bytes from a memory buffer to the loader and turns image addresses into pointers.
 * InitImageContext installs ReadImageFromMemory as the context's callback; ReadImageExactly calls
 * that callback and refuses short reads, and the other readers here build on it.
 * ImageRangeToPointer reads nothing, but needs ImageAddress and ImageSize to be set.
 */
#include "common/le.h"
#include "common/mem.h"
#include "image_format.h"

namespace core {

EFI_STATUS ReadImageFromMemory(void* Handle, UINTN Offset, UINTN* Size, void* Buffer) {
  const IMAGE_MEMORY_SOURCE* source = static_cast<const IMAGE_MEMORY_SOURCE*>(Handle);
  if (source == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
  if (Offset >= source->Size) {
    *Size = 0;
    return EFI_INVALID_PARAMETER;
  }
  UINTN available = source->Size - Offset;
  // A read across the end is cut short yet succeeds; ReadImageExactly notices it by the changed
  // size.
  if (*Size > available) *Size = available;
  common::CopyMem(Buffer, source->Bytes + Offset, *Size);
  return EFI_SUCCESS;
}

void InitImageContext(IMAGE_CONTEXT* Context, IMAGE_MEMORY_SOURCE* Source) {
  common::ZeroMem(Context, sizeof(*Context));
  Context->ReadImageBytes = ReadImageFromMemory;
  // Only the pointer is kept, so Source must outlive every read through the context.
  Context->Handle = Source;
}

EFI_STATUS ReadImageExactly(const IMAGE_CONTEXT* Context, UINTN Offset, UINTN Size, void* Buffer) {
  UINTN read = Size;
  EFI_STATUS status = Context->ReadImageBytes(Context->Handle, Offset, &read, Buffer);
  if (EFI_ERROR(status)) return status;
  return read == Size ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

bool ImageByteReadable(const IMAGE_CONTEXT* Context, UINTN Offset) {
  UINT8 byte;
  return !EFI_ERROR(ReadImageExactly(Context, Offset, 1, &byte));
}

UINT32 TeAdjustment(const IMAGE_CONTEXT* Context) {
  if (!Context->TeImage) return 0;
  UINT8 stripped[2];
  if (EFI_ERROR(ReadImageExactly(Context, Context->HeaderOffset + offsetof(EFI_TE_IMAGE_HEADER, StrippedSize), 2, stripped))) {
    return 0;
  }
  UINT16 size = common::ReadLe16(stripped);
  // A StrippedSize of 440 less the 40-byte TE header gives 400, so address 4096 lies 3696 bytes
  // into the loaded image.
  return size > sizeof(EFI_TE_IMAGE_HEADER) ? size - static_cast<UINT32>(sizeof(EFI_TE_IMAGE_HEADER)) : 0;
}

UINT64 ImageRangeToPointer(const IMAGE_CONTEXT* Context, UINT64 Address, UINT64 Length, UINT32 Adjust) {
  // Address - Adjust must land inside the image, and so must its last byte.
  if (Address < Adjust) return 0;
  UINT64 offset = Address - Adjust;
  // Comparing Length with the room left, instead of adding it to offset, keeps a huge Length from
  // wrapping around.
  if (offset >= Context->ImageSize || Length > Context->ImageSize - offset) return 0;
  return Context->ImageAddress + offset;
}

}  // namespace core
