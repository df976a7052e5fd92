/*
 * Hands each range to the installed observer together with its context, and does nothing while
 * none is installed.
 */
#include "common/code_coherence_host.h"

namespace common {

namespace {
constinit CodeCoherenceObserver gObserver = nullptr;
constinit void* gContext = nullptr;
}  // namespace

void SetCodeCoherenceObserver(CodeCoherenceObserver Observer, void* Context) {
  gObserver = Observer;
  gContext = Context;
}

void MakeCodeCoherent(const void* Base, UINT64 Length) {
  if (gObserver != nullptr) gObserver(Base, Length, gContext);
}

}  // namespace common
