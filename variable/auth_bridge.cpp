#include "auth_bridge.h"

namespace var {

// TODO: start the secure-boot mode state and the certificate database once they exist.
EFI_STATUS StartAuthVariables(EFI_MM_SYSTEM_TABLE*, const AUTH_STORE_SERVICES*, bool) { return EFI_UNSUPPORTED; }

// TODO: the authenticated write processing (descriptor, time stamp, signature) once it exists.
EFI_STATUS ProcessAuthenticatedWrite(const CHAR16*, const EFI_GUID*, const VOID*, UINTN, UINT32) {
  return EFI_UNSUPPORTED;
}

}  // namespace var
