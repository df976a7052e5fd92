// MMI handler registry and dispatch: root handlers run on every entry into MM, typed handlers
// run when MmiManage is asked for their handler-type GUID.
#pragma once

#include "common/list.h"
#include "mm_configuration.h"
#include "mm_system_table.h"

namespace core {

inline constexpr UINT64 MMI_ENTRY_SIGNATURE = 0x65696D6D;    // "mmie"
inline constexpr UINT64 MMI_HANDLER_SIGNATURE = 0x68696D6D;  // "mmih"

// One per handler-type GUID that has handlers; freed when its last handler goes.
struct MMI_TYPE_RECORD {
  UINT64 Signature;
  common::LIST_ENTRY AllEntries;  // in the registry's entry list
  EFI_GUID HandlerType;
  common::LIST_ENTRY Handlers;  // MMI_HANDLER_RECORD.Link links, registration order
};
static_assert(offsetof(MMI_TYPE_RECORD, AllEntries) == 8);
static_assert(offsetof(MMI_TYPE_RECORD, HandlerType) == 24);
static_assert(offsetof(MMI_TYPE_RECORD, Handlers) == 40);
static_assert(sizeof(MMI_TYPE_RECORD) == 56);

// One per registration; its address is the DispatchHandle.
struct MMI_HANDLER_RECORD {
  UINT64 Signature;
  common::LIST_ENTRY Link;  // in its entry's handler list, or in the root list
  EFI_MM_HANDLER_ENTRY_POINT Handler;
  MMI_TYPE_RECORD* Entry;  // null for a root handler
};
static_assert(offsetof(MMI_HANDLER_RECORD, Link) == 8);
static_assert(offsetof(MMI_HANDLER_RECORD, Handler) == 24);
static_assert(offsetof(MMI_HANDLER_RECORD, Entry) == 32);
static_assert(sizeof(MMI_HANDLER_RECORD) == 40);

// Empties the registry (a new start of the partition; the old records belong to the old pool).
void ResetMmiRegistry();

EFI_STATUS EFIAPI MmiHandlerRegister(EFI_MM_HANDLER_ENTRY_POINT Handler, const EFI_GUID* HandlerType,
                                     EFI_HANDLE* DispatchHandle);
EFI_STATUS EFIAPI MmiHandlerUnRegister(EFI_HANDLE DispatchHandle);
EFI_STATUS EFIAPI MmiManage(const EFI_GUID* HandlerType, const VOID* Context, VOID* CommBuffer,
                            UINTN* CommBufferSize);

}  // namespace core
