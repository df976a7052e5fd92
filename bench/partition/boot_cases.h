// Store images for the start-up figures: a partition is run once over a blank RPMB store to
// leave the store it is to be started over (formatted and empty, N variables, full).
#pragma once

#include <string>
#include <vector>

#include "bench_partition.h"

namespace bench {

struct BootCase {
  std::string Id;     // "blank", "empty", "vars_50", ..., "full"
  std::string Label;
  int Variables = 0;  // ordinary NV variables in the store (after the start-up)
  Bytes Contents;     // the RPMB store to start over; empty for a blank (never formatted) one
};

// Blank, empty, 10, 50, 100 and 200 variables, and a full store. Throws std::runtime_error when
// a store cannot be made.
std::vector<BootCase> MakeBootCases();

// Fills State's partition (started) with "F000"... until QueryVariableInfo reports less room
// than one more such variable; returns the number added, -1 on a failure.
int FillStore(VarApi& api);

}  // namespace bench
