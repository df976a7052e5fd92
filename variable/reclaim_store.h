// Store reclaim: rewriting a store with its live records alone, the NV store through one
// fault-tolerant write, and finding the block interface that holds an address.
#pragma once

#include "efi_status.h"
#include "fvb_protocol.h"
#include "var_lookup.h"
#include "var_service_state.h"

namespace var {

// Compacts the volatile store (IsVolatile) or the NV store, leaving out Position's Record and
// Older and adding NewRecord (NewRecordLength stored bytes, in the scratch area) when given.
[[nodiscard]] EFI_STATUS ReclaimStore(VAR_SERVICE_STATE& State, BOOLEAN IsVolatile, VAR_POSITION* Position,
                                      const UINT8* NewRecord, UINTN NewRecordLength);

// The first writable block interface whose blocks hold Address; Handle and Interface optional.
[[nodiscard]] EFI_STATUS FindFvbForAddress(VAR_SERVICE_STATE& State, EFI_PHYSICAL_ADDRESS Address,
                                           EFI_HANDLE* Handle, EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL** Interface);

// While a reclaim's committed image is not yet on the store (StoreWritePending), asks the
// fault-tolerant write to finish it. EFI_SUCCESS once the store holds what the NV copy holds;
// EFI_DEVICE_ERROR while the write cannot be finished, when nothing may be written to the store.
[[nodiscard]] EFI_STATUS FinishPendingStoreWrite(VAR_SERVICE_STATE& State);

// At start-up, when the journal still holds a staged replacement of the NV store that start-up
// recovery could not finish: one more attempt, and when that fails too the NV copy takes the
// staged image (what the next start produces) and the write stays pending. EFI_DEVICE_ERROR
// when the journal cannot say whether such a write waits: the store is then not known.
[[nodiscard]] EFI_STATUS AdoptStagedStoreWrite(VAR_SERVICE_STATE& State);

// The first ready-to-boot request compacts the NV store when less than a largest variable is free
// and the compaction would change the store (a retired or unfinished record, or an untidy tail).
void ReclaimAtReadyToBoot(VAR_SERVICE_STATE& State);

}  // namespace var
