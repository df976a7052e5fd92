// The memory-overwrite-request lock: "MemoryOverwriteRequestControlLock" freezes
// "MemoryOverwriteRequestControl" for the rest of the boot, optionally with an 8-byte key that
// alone can unfreeze it. The lock lives only in memory and starts unlocked at every start.
#pragma once

#include "efi_guid.h"
#include "efi_status.h"

namespace var {

enum class MorLockSituation : UINT8 { Unlocked, Locked };

struct MOR_LOCK_STATE {
  MorLockSituation MorLockState;
  BOOLEAN MorLockKeyHeld;
  UINT8 MorLockKey[8];
  // Set only while the service writes the two variables itself.
  BOOLEAN MorLockPassThrough;
};

// What the lock check decided about a SetVariable request.
struct MorLockVerdict {
  bool GoOn;          // let SetVariable carry on with the request
  EFI_STATUS Status;  // the request's result when GoOn is false
};

// How the lock reaches the variable service: the full SetVariable front end, and whether a
// variable exists. Filled by the service at start-up.
struct MOR_LOCK_SERVICES {
  EFI_STATUS (*SetVariable)(const CHAR16* Name, const EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize,
                            const VOID* Data);
  bool (*VariableExists)(const CHAR16* Name, const EFI_GUID* Guid);
};

void ResetMorLock(MOR_LOCK_STATE* State);

// Step of SetVariable for every request source, before the check framework.
MorLockVerdict MorLockCheck(MOR_LOCK_STATE* State, const MOR_LOCK_SERVICES* Services, const CHAR16* Name,
                            const EFI_GUID* VendorGuid, UINT32 Attributes, UINTN PayloadSize, const VOID* Payload);

// The service's own write of the lock variable (one byte, NV|BS|RT).
EFI_STATUS SetMorLockValue(MOR_LOCK_STATE* State, const MOR_LOCK_SERVICES* Services, UINT8 Value);

// First end-of-DXE action: removes both variables when the NV store was ever made writable.
void MorLockEndOfDxe(MOR_LOCK_STATE* State, const MOR_LOCK_SERVICES* Services, bool WriteReady);

}  // namespace var
