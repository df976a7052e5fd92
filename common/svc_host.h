// Host-test variant of the supervisor call: CallPartitionManager forwards the record to a handler
// that the test (or the platform emulator) installs. With no handler installed the call answers
// as a manager that knows nothing: x0 = FFA error (0x84000060), x2 = NOT_SUPPORTED (-1).
#pragma once

#include "svc.h"

namespace common {

using SvcHandler = void (*)(SVC_ARGS* Args, void* Context);

// Installs the handler for every later call (null removes it). Not thread-safe: install it before
// the partition thread starts.
void SetSvcHandler(SvcHandler Handler, void* Context);

}  // namespace common
