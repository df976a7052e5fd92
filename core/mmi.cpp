// TODO: the MMI registry and dispatch are not written yet; these answer as an empty registry.
#include "mmi.h"

namespace core {

EFI_STATUS EFIAPI MmiHandlerRegister(EFI_MM_HANDLER_ENTRY_POINT, const EFI_GUID*, EFI_HANDLE*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI MmiHandlerUnRegister(EFI_HANDLE) { return EFI_NOT_FOUND; }
EFI_STATUS EFIAPI MmiManage(const EFI_GUID*, const VOID*, VOID*, UINTN*) { return EFI_NOT_FOUND; }

}  // namespace core
