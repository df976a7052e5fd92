// The variable service as one driver: its entry point, the notifications through which it binds
// the NV volume and locks its configuration at the end of DXE, and the one record that holds its
// state. The interfaces it installs carry no context of their own, so they find that record
// through CurrentVarState(), which only the entry point sets.
#pragma once

#include "efi_guid.h"
#include "efi_status.h"
#include "mm_system_table.h"
#include "var_service_state.h"

namespace var {

// The service's record; null before a successful entry (or after one that failed). EFIAPI, as
// the functions that a request reaches first are (see VariableMmiHandler).
VAR_SERVICE_STATE* EFIAPI CurrentVarState();

EFI_STATUS EFIAPI VarServiceEntryPoint(EFI_HANDLE ImageHandle, EFI_MM_SYSTEM_TABLE* MmSystemTable);

// Binds the NV volume once MM_FTW_PROTOCOL is there; also called once from the entry.
EFI_STATUS EFIAPI FtwNotification(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle);

// The end-of-DXE notification: always runs the end-of-DXE actions.
EFI_STATUS EFIAPI EndOfDxeNotification(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle);

// The end-of-DXE actions, in order: the memory-overwrite lock's step, the end-of-DXE flag, the
// check framework's lock, the error-flag variable.
void RunEndOfDxeActions(VAR_SERVICE_STATE& State);

// The MMI handler of the variable MM protocol (registered under MM_VARIABLE_PROTOCOL_GUID).
EFI_STATUS EFIAPI VariableMmiHandler(EFI_HANDLE DispatchHandle, const VOID* Context, VOID* CommBuffer,
                                     UINTN* CommBufferSize);

// The scratch area, where new records are assembled: VAR_SCRATCH_SIZE bytes behind the
// volatile store.
inline UINT8* ScratchArea(const VAR_SERVICE_STATE& State) { return State.VolatileStore + VOLATILE_STORE_SIZE; }

}  // namespace var
