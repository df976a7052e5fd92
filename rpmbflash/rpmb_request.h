// One request to the trusted OS's RPMB storage service.
#pragma once

#include "efi_status.h"

namespace rpmb {

// Sends ServiceId (RPMB_SERVICE_READ or RPMB_SERVICE_WRITE) for Length bytes of Buffer at byte
// Offset of the store and maps the reply to a status. Synchronous: the transfer is over on return.
[[nodiscard]] EFI_STATUS RpmbRequest(UINT64 ServiceId, void* Buffer, UINTN Length, UINTN Offset);

}  // namespace rpmb
