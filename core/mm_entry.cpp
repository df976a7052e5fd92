#include "mm_entry.h"

#include "common/mem.h"
#include "guids.h"
#include "mmi.h"
#include "services_table.h"

namespace core {

VOID EFIAPI CoreMmEntry(const EFI_MM_ENTRY_CONTEXT* MmEntryContext) {
  if (MmEntryContext == nullptr) return;
  // The context's five fields lie in the services table in the same order, MmStartupThisAp first.
  static_assert(offsetof(EFI_MM_SYSTEM_TABLE, CpuSaveState) - offsetof(EFI_MM_SYSTEM_TABLE, MmStartupThisAp) +
                    sizeof(VOID**) ==
                sizeof(EFI_MM_ENTRY_CONTEXT));
  __builtin_memcpy(&gMmst.MmStartupThisAp, MmEntryContext, sizeof(EFI_MM_ENTRY_CONTEXT));
  // Root handlers report their outcome inside the message; their combined status means nothing here.
  (void)MmiManage(nullptr, nullptr, nullptr, nullptr);
}

EFI_STATUS EFIAPI MmConfigurationNotify(const EFI_GUID*, VOID* Interface, EFI_HANDLE) {
  auto* configuration = static_cast<EFI_MM_CONFIGURATION_PROTOCOL*>(Interface);
  if (configuration == nullptr || configuration->RegisterMmEntry == nullptr) return EFI_SUCCESS;
  (void)configuration->RegisterMmEntry(configuration, CoreMmEntry);
  return EFI_SUCCESS;
}

EFI_STATUS RegisterMmEntryNotification() {
  VOID* registration = nullptr;
  return gMmst.MmRegisterProtocolNotify(&EFI_MM_CONFIGURATION_PROTOCOL_GUID, MmConfigurationNotify, &registration);
}

}  // namespace core
