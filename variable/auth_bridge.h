// The authenticated-variable layer (authvar/) as the variable core calls it: one start-up call when
// the NV store opens for writing, and the one entry through which SetVariable hands it every
// request while the layer is active.
#pragma once

#include "auth_store_services.h"
#include "efi_guid.h"
#include "efi_status.h"
#include "mm_system_table.h"

namespace var {

// Starts the layer over the store operations lent to it (the table must live as long as the
// service); EFI_SUCCESS turns authenticated support on. EFI_UNSUPPORTED when the store does not use
// the authenticated layout or the shared SHA-256 context cannot be had; any other failure is the
// status of the start-up step that failed. Support stays off on every failure.
[[nodiscard]] EFI_STATUS StartAuthVariables(EFI_MM_SYSTEM_TABLE* Mmst, const AUTH_STORE_SERVICES* Services,
                                            bool AuthFormat);

// An authenticated (or any, while the layer is active) write; Data still carries any
// authentication descriptor. The caller's buffer is only read. EFI_NOT_READY before a successful
// start.
[[nodiscard]] EFI_STATUS ProcessAuthenticatedWrite(const CHAR16* Name, const EFI_GUID* VendorGuid, const VOID* Data,
                                                   UINTN DataSize, UINT32 Attributes);

}  // namespace var
