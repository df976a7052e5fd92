// SafeWrite's image entry, called by the core's dispatcher.
#include "safe_write.h"

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_MM_SYSTEM_TABLE* MmSystemTable) {
  return ftw::SafeWriteEntryPoint(ImageHandle, MmSystemTable);
}
