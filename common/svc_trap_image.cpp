// Supervisor call of images that the host emulator runs: the trap of svc_trap.h.
#include "svc_trap.h"

namespace common {

void CallPartitionManager(SVC_ARGS* Args) { TrapToPartitionManager(Args); }

}  // namespace common
