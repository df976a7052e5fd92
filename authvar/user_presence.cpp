#include "authvar/user_presence.h"

namespace var {
namespace {

// Platform configuration, not layer state: it outlives a restart of the layer, as the platform
// does.
constinit USER_PRESENCE_QUERY gUserPresenceQuery = nullptr;

}  // namespace

void SetUserPresenceQuery(USER_PRESENCE_QUERY Query) { gUserPresenceQuery = Query; }

bool IsUserPresent() { return gUserPresenceQuery != nullptr && gUserPresenceQuery() != 0; }

}  // namespace var
