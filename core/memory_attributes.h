// Memory-attribute requests to the partition manager: the access and execute rights of the
// partition's own pages.
#pragma once

#include "efi_status.h"

namespace core {

// Endpoint of the partition manager's memory-attribute service.
inline constexpr UINT64 MEMORY_ATTRIBUTES_ENDPOINT = 3;

// Each request is a direct request to the manager's endpoint, or, once the hand-off has said so,
// the FF-A 1.1 memory-permission call.

// Attributes of the page that holds Base; 0 when the request failed.
EFI_STATUS GetMemoryAttributes(EFI_PHYSICAL_ADDRESS Base, UINT32* Attributes);
// Sets Attributes on every 4 KiB page of [Base, Base + Length), Length rounded up to pages.
EFI_STATUS SetMemoryAttributes(EFI_PHYSICAL_ADDRESS Base, UINT64 Length, UINT32 Attributes);

// From now on the FF-A 1.1 calls, which a manager that hands over FF-A boot information serves in
// place of the direct requests. The first is made here: the page that records the choice becomes
// read-write and execute-never. When the manager refuses it, the choice is not made.
EFI_STATUS UseFfaMemoryPermissionCalls();
// Back to the direct requests (a new start of the core).
void ResetMemoryAttributeCalls();

// Each reads the attributes of Base and writes the changed value over the whole range; a failed
// read writes nothing.
EFI_STATUS SetMemoryReadOnly(EFI_PHYSICAL_ADDRESS Base, UINT64 Length);
EFI_STATUS SetMemoryNoExecute(EFI_PHYSICAL_ADDRESS Base, UINT64 Length);
EFI_STATUS ClearMemoryNoExecute(EFI_PHYSICAL_ADDRESS Base, UINT64 Length);
// Read-write, and execute-never whenever the range was accessible before.
EFI_STATUS SetMemoryReadWrite(EFI_PHYSICAL_ADDRESS Base, UINT64 Length);

}  // namespace core
