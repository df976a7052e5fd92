// x86_64 keeps its instruction fetches coherent with its own stores: nothing to do.
#include "common/code_coherence.h"

namespace common {

void MakeCodeCoherent(const void*, UINT64) {}

}  // namespace common
