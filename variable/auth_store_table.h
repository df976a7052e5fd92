// AUTH_STORE_SERVICES: the store operations that the variable core lends the authenticated-
// variable layer, filled into the service's record at start-up.
#pragma once

#include "auth_store_services.h"
#include "var_service_state.h"

namespace var {

// Largest number of VAR_SPACE_ENTRY addresses one HasSpaceFor call through the table may pass.
inline constexpr UINTN AUTH_HAS_SPACE_MAX_ENTRIES = 8;

void FillAuthStoreServices(VAR_SERVICE_STATE& State);

}  // namespace var
