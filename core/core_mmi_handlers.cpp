#include "core_mmi_handlers.h"

#include "guids.h"
#include "mmi.h"
#include "services_table.h"

namespace core {

namespace {

EFI_STATUS EFIAPI ReadyToLockHandler(EFI_HANDLE, const VOID*, VOID*, UINTN*);
EFI_STATUS EFIAPI EndOfDxeHandler(EFI_HANDLE, const VOID*, VOID*, UINTN*);
EFI_STATUS EFIAPI ExitBootServicesHandler(EFI_HANDLE, const VOID*, VOID*, UINTN*);
EFI_STATUS EFIAPI ReadyToBootHandler(EFI_HANDLE, const VOID*, VOID*, UINTN*);

constinit CORE_MMI_HANDLER_ROW CORE_MMI_HANDLER_TABLE[] = {
    {ReadyToLockHandler, &EFI_DXE_MM_READY_TO_LOCK_PROTOCOL_GUID, nullptr, TRUE},
    {EndOfDxeHandler, &EFI_END_OF_DXE_EVENT_GROUP_GUID, nullptr, FALSE},
    {ExitBootServicesHandler, &EFI_EVENT_GROUP_EXIT_BOOT_SERVICES, nullptr, FALSE},
    {ReadyToBootHandler, &EFI_EVENT_GROUP_READY_TO_BOOT, nullptr, FALSE},
    {nullptr, nullptr, nullptr, FALSE},
};

// Set after the first exit-boot-services and ready-to-boot message, whether or not the install
// succeeded: these phases happen once per boot.
struct CORE_PHASE_FLAGS {
  BOOLEAN ExitBootServicesSeen;
  BOOLEAN ReadyToBootSeen;
};
constinit CORE_PHASE_FLAGS gPhase = {};

// A phase protocol is a GUID on a new handle of its own, with no interface behind it.
EFI_STATUS InstallPhaseProtocol(const EFI_GUID& guid) {
  EFI_HANDLE handle = nullptr;
  return gMmst.MmInstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, nullptr);
}

EFI_STATUS EFIAPI ReadyToLockHandler(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  // This row unregisters itself while MmiManage walks its list; the walk copes with that.
  for (CORE_MMI_HANDLER_ROW* row = CORE_MMI_HANDLER_TABLE; row->HandlerType != nullptr; ++row) {
    if (row->UnRegister == FALSE) continue;
    (void)MmiHandlerUnRegister(row->DispatchHandle);
    row->DispatchHandle = nullptr;
  }
  return InstallPhaseProtocol(EFI_MM_READY_TO_LOCK_PROTOCOL_GUID);
}

EFI_STATUS EFIAPI EndOfDxeHandler(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  return InstallPhaseProtocol(EFI_MM_END_OF_DXE_PROTOCOL_GUID);
}

EFI_STATUS EFIAPI ExitBootServicesHandler(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  if (gPhase.ExitBootServicesSeen) return EFI_SUCCESS;
  gPhase.ExitBootServicesSeen = TRUE;
  return InstallPhaseProtocol(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES);
}

EFI_STATUS EFIAPI ReadyToBootHandler(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  if (gPhase.ReadyToBootSeen) return EFI_SUCCESS;
  gPhase.ReadyToBootSeen = TRUE;
  return InstallPhaseProtocol(EFI_EVENT_GROUP_READY_TO_BOOT);
}

}  // namespace

void RegisterCoreMmiHandlers() {
  for (CORE_MMI_HANDLER_ROW* row = CORE_MMI_HANDLER_TABLE; row->HandlerType != nullptr; ++row) {
    (void)MmiHandlerRegister(row->Handler, row->HandlerType, &row->DispatchHandle);
  }
}

void ResetCoreMmiHandlers() {
  for (CORE_MMI_HANDLER_ROW* row = CORE_MMI_HANDLER_TABLE; row->HandlerType != nullptr; ++row) {
    row->DispatchHandle = nullptr;
  }
  gPhase = {};
}

}  // namespace core
