#pragma once

#include <ostream>

namespace bench {

// Storage traffic per operation, from the RPMB service's counters: one tab-separated line per
// figure (id, label, status: ok, failed or not supported, read requests, write requests, bytes read, bytes written, operations
// measured, reclaims among them).
void PrintStorageTraffic(std::ostream& out);

}  // namespace bench
