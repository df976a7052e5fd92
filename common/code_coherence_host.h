// Host-test variant of MakeCodeCoherent: it tells an observer that the test installs which range
// the partition made coherent, so that a test can check that every range later made executable
// was made coherent first.
#pragma once

#include "common/code_coherence.h"

namespace common {

using CodeCoherenceObserver = void (*)(const void* Base, UINT64 Length, void* Context);

// Installs the observer for every later call (null removes it). Not thread-safe.
void SetCodeCoherenceObserver(CodeCoherenceObserver Observer, void* Context);

}  // namespace common
