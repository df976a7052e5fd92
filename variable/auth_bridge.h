// The authenticated-variable layer as the variable core calls it. Until that layer is built the
// calls report EFI_UNSUPPORTED, so authenticated support stays off and every authenticated write
// is refused by the front end before it would get here.
#pragma once

#include "auth_store_services.h"
#include "efi_guid.h"
#include "efi_status.h"
#include "mm_system_table.h"

namespace var {

// Starts the layer over the store operations lent to it; EFI_UNSUPPORTED when the store does not
// use the authenticated layout or the layer is not available.
[[nodiscard]] EFI_STATUS StartAuthVariables(EFI_MM_SYSTEM_TABLE* Mmst, const AUTH_STORE_SERVICES* Services,
                                            bool AuthFormat);

// An authenticated (or any, while the layer is active) write; Data still carries any
// authentication descriptor.
[[nodiscard]] EFI_STATUS ProcessAuthenticatedWrite(const CHAR16* Name, const EFI_GUID* VendorGuid, const VOID* Data,
                                                   UINTN DataSize, UINT32 Attributes);

}  // namespace var
