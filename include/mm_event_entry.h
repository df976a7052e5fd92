// The event entry: the function whose address PartitionCpu stores in the core's event-entry slot
// (the cell named by the EVENT_ENTRY_SLOT_HOB_GUID record). The core's request loop calls it once
// per normal-world request with the request's x0, x6 and x3.
#pragma once

#include "efi_status.h"

using MM_EVENT_ENTRY = EFI_STATUS(EFIAPI*)(UINT64 EventId, UINT64 CpuNumber, UINT64 BufferAddress);
