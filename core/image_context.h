// The state of one PE/COFF or TE image being examined, loaded, relocated and protected. The image
// bytes are untrusted: every read goes through ReadImageBytes and every address derived from a
// header is checked against the image before it is used.
#pragma once

#include "efi_status.h"

namespace core {

// Copies *Size bytes from Offset of the image into Buffer; *Size becomes the number copied.
using IMAGE_READ_FUNCTION = EFI_STATUS (*)(void* Handle, UINTN Offset, UINTN* Size, void* Buffer);

struct IMAGE_CONTEXT {
  UINT64 ImageAddress;  // linked base after GetImageInfo; the caller sets where the image lies
  UINT64 ImageSize;     // size in memory
  UINT64 EntryPoint;    // set by LoadImage
  IMAGE_READ_FUNCTION ReadImageBytes;
  void* Handle;
  UINT32 SectionAlignment;
  UINT32 HeaderOffset;       // where the PE signature or TE header starts
  UINT32 DebugEntryAddress;  // image-relative address of the CodeView debug entry, 0 when none
  UINT64 SizeOfHeaders;
  UINT16 Machine;
  UINT16 ImageType;  // the subsystem
  BOOLEAN RelocationsStripped;
  BOOLEAN TeImage;
};

// The memory reader of every image of the partition. It knows how many bytes the image has (the
// size of its firmware-volume section) and never reads past them: a read that starts beyond the
// end fails, one that crosses it copies only what is inside.
struct IMAGE_MEMORY_SOURCE {
  const UINT8* Bytes;
  UINTN Size;
};
EFI_STATUS ReadImageFromMemory(void* Handle, UINTN Offset, UINTN* Size, void* Buffer);

// Points Context at Source and clears everything else.
void InitImageContext(IMAGE_CONTEXT* Context, IMAGE_MEMORY_SOURCE* Source);

EFI_STATUS GetImageInfo(IMAGE_CONTEXT* Context);
EFI_STATUS LoadImage(IMAGE_CONTEXT* Context);
EFI_STATUS RelocateImage(IMAGE_CONTEXT* Context);
void ApplyImageProtection(const IMAGE_CONTEXT* Context);

}  // namespace core
