// One reset for every record of the core, so that a second start of the partition in the same
// process (as the host tests do) begins exactly like the first.
#pragma once

namespace core {

// Services table, configuration table, allocators, protocol database, HOB list, request loop
// and the route of the core's own allocations, all back to their state before start-up.
void ResetCoreRecords();

}  // namespace core
