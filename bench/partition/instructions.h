#pragma once

namespace bench {

// Under valgrind --tool=callgrind: runs every request type on every road and the references a
// fixed number of times and dumps the instructions of each as "<figure>|<operations>"; the
// harness's own work in between is dumped as "skip". Outside valgrind the dumps do nothing.
// Returns the process exit status.
int CountInstructions();

}  // namespace bench
