#pragma once

#include <string>

namespace bench {

// Under valgrind --tool=callgrind: runs every request type on every road and the references a
// fixed number of times and dumps the instructions of each as "<figure>|<operations>"; the
// harness's own work in between is dumped as "skip". Outside valgrind the dumps do nothing.
// Only, when not empty, counts one part alone: "requests", "references", "growth" or "boots".
// Returns the process exit status.
int CountInstructions(const std::string& only = {});

}  // namespace bench
