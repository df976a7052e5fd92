// Boot entropy of the product on AArch64, at EL0 under a trusted OS. The partition cannot ask
// whether the CPU has the RNDR random-number instruction: the ID registers that say so trap to
// the manager from EL0 (a trusted OS ends the partition for that), and RNDR itself is undefined
// on a CPU without it. What every host of this partition lets EL0 read is the physical counter
// (the trusted OS enables it for the partition): its value at each image's entry, taken with the
// load address the manager chose, seeds the guard.
#include "stack_guard.h"

namespace common {

UINT64 BootEntropy() {
  UINT64 count;
  asm volatile("isb\n\tmrs %0, cntpct_el0" : "=r"(count));
  return count;
}

}  // namespace common
