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

// The first ready-to-boot request compacts the NV store when less than a largest variable is free.
void ReclaimAtReadyToBoot(VAR_SERVICE_STATE& State);

}  // namespace var
