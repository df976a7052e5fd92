// RpmbFlash's image entry, called by the core's dispatcher.
#include "rpmb_flash.h"

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_MM_SYSTEM_TABLE* MmSystemTable) {
  return rpmb::RpmbFlashEntryPoint(ImageHandle, MmSystemTable);
}
