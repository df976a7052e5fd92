// Memory-attribute requests to the partition manager: the access and execute rights of the
// partition's own pages.
#pragma once

#include "efi_status.h"

namespace core {

// Endpoint of the partition manager's memory-attribute service.
inline constexpr UINT64 MEMORY_ATTRIBUTES_ENDPOINT = 3;

// Each request is made with the FF-A 1.1 memory-permission calls when the manager serves them and
// with direct requests to its endpoint otherwise.

// Attributes of the page that holds Base; 0 when the request failed.
EFI_STATUS GetMemoryAttributes(EFI_PHYSICAL_ADDRESS Base, UINT32* Attributes);
// Sets Attributes on every 4 KiB page of [Base, Base + Length), Length rounded up to pages.
EFI_STATUS SetMemoryAttributes(EFI_PHYSICAL_ADDRESS Base, UINT64 Length, UINT32 Attributes);

// Asks the manager once which calls it serves and uses only those from then on; called once the
// core's own data is writable. Until then every request tries the FF-A 1.1 call first.
void SettleMemoryAttributeCalls();
// Forgets what was settled (a new start of the core).
void ResetMemoryAttributeCalls();

// Each reads the attributes of Base and writes the changed value over the whole range; a failed
// read writes nothing.
EFI_STATUS SetMemoryReadOnly(EFI_PHYSICAL_ADDRESS Base, UINT64 Length);
EFI_STATUS SetMemoryNoExecute(EFI_PHYSICAL_ADDRESS Base, UINT64 Length);
EFI_STATUS ClearMemoryNoExecute(EFI_PHYSICAL_ADDRESS Base, UINT64 Length);
// Read-write, and execute-never whenever the range was accessible before.
EFI_STATUS SetMemoryReadWrite(EFI_PHYSICAL_ADDRESS Base, UINT64 Length);

}  // namespace core
