// PartitionCpu: every normal-world request enters the partition here. The message is checked
// against the non-secure buffer window, copied into secure memory, handed to the core's MM entry
// and routed by its HeaderGuid; the secure copy goes back to the buffer when the handlers are done.
#pragma once

#include "mm_configuration.h"
#include "mm_system_table.h"

namespace cpu {

// The driver entry, called once by the core's dispatcher.
EFI_STATUS EFIAPI PartitionCpuEntry(EFI_HANDLE ImageHandle, EFI_MM_SYSTEM_TABLE* MmSystemTable);

// RegisterMmEntry of this driver's EFI_MM_CONFIGURATION_PROTOCOL: a later call replaces the entry.
EFI_STATUS EFIAPI RegisterMmEntry(const EFI_MM_CONFIGURATION_PROTOCOL* This, EFI_MM_ENTRY_POINT MmEntryPoint);

// The event entry that the core's request loop calls with the request's x0, x6 and x3.
// EFI_NOT_FOUND when no handler is registered for the message's GUID (the buffer comes back
// unchanged); a served message's outcome is inside the message.
EFI_STATUS EFIAPI MmEventEntry(UINT64 EventId, UINT64 CpuNumber, UINT64 BufferAddress);

// Root MMI handler: routes the current CPU's secure copy by its HeaderGuid.
EFI_STATUS EFIAPI CommunicationRootHandler(EFI_HANDLE DispatchHandle, const VOID* Context, VOID* CommBuffer,
                                           UINTN* CommBufferSize);

}  // namespace cpu
