// Images: nothing to do inside the partition. On aarch64 the partition manager makes a range
// coherent for instruction fetches when a memory-attribute request changes the rights of a range
// that was writable (data cache cleaned to the point of unification over it, instruction cache
// invalidated), before it answers; every range the partition writes and then executes goes
// through such a request, because its pages are never writable and executable at once. Cache
// maintenance at EL0 would need SCTLR_EL1.UCI and UCT, which a trusted OS need not set. x86_64
// keeps instruction fetches coherent with its own stores.
#include "common/code_coherence.h"

namespace common {

void MakeCodeCoherent(const void*, UINT64) {}

}  // namespace common
