// Physical presence of a user is a platform matter: the partition itself has no means of detecting
// one. A platform that has such a means installs a query; without one every question answers
// FALSE, which keeps custom mode, the Secure Boot switches and unsigned deletions unavailable. No
// code of the partition's image installs a query, so no request can make one appear.
#pragma once

#include "efi_types.h"

namespace var {

using USER_PRESENCE_QUERY = BOOLEAN (*)();

// Installs (or, with null, removes) the platform's answer.
void SetUserPresenceQuery(USER_PRESENCE_QUERY Query);

bool IsUserPresent();

}  // namespace var
