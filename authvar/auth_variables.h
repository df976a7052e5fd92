// The authenticated-variable layer as the variable service sees it: one start-up call when the NV
// store opens for writing, and the one entry through which SetVariable hands it every request
// while the layer is active.
#pragma once

#include "auth_store_services.h"
#include "efi_guid.h"
#include "efi_status.h"
#include "efi_types.h"
#include "mm_system_table.h"

namespace var {

// Brings the layer up over the store operations that Store lends (the table must live as long as
// the service). EFI_UNSUPPORTED when the store lacks the authenticated record layout or the
// shared SHA-256 context cannot be had: the layer then stays off and SetVariable refuses
// authenticated attributes. Any other failure is the status of the step that failed; the layer
// is off then too. *AuthSupport is set only when every step succeeded, properties included.
[[nodiscard]] EFI_STATUS StartAuthVariables(EFI_MM_SYSTEM_TABLE* Mmst, const AUTH_STORE_SERVICES* Store,
                                            BOOLEAN AuthFormat, BOOLEAN* AuthSupport);

// Decides and performs one SetVariable request after SetVariable's own argument, size and
// property checks. Data still carries any authentication descriptor and is writable: the append
// merge may shorten the payload in place. EFI_NOT_READY before a successful start.
EFI_STATUS ProcessAuthenticatedWrite(CHAR16* VariableName, EFI_GUID* VendorGuid, VOID* Data, UINTN DataSize,
                                     UINT32 Attributes);

}  // namespace var
