// RpmbFlash: a 48 KiB firmware-volume block device over the trusted OS's RPMB storage, kept in an
// in-memory mirror, installed under MM_FVB_PROTOCOL_GUID.
#pragma once

#include "mm_system_table.h"

namespace rpmb {

// The driver's entry point: allocates the mirror and installs the block interface. Sends nothing to
// the storage service; the store is loaded by the first Read or Write.
EFI_STATUS EFIAPI RpmbFlashEntryPoint(EFI_HANDLE ImageHandle, EFI_MM_SYSTEM_TABLE* MmSystemTable);

}  // namespace rpmb
