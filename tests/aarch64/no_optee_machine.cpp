// The cross-compiled smoke test has no host libcrypto for the OP-TEE machine's RPMB device, and
// never boots that machine: BootedPartition's OP-TEE case refuses to start here.
#include <stdexcept>

#include "optee_machine.h"

namespace platform {

RpmbDevice::RpmbDevice(unsigned) {}
OpteeMachine::OpteeMachine(OpteeMachineOptions) { throw std::runtime_error("no OP-TEE machine in this build"); }
OpteeMachine::~OpteeMachine() = default;
std::optional<int64_t> OpteeMachine::Boot() { return std::nullopt; }
std::optional<int64_t> OpteeMachine::Deliver(uint64_t, uint64_t, uint64_t) { return std::nullopt; }
void OpteeMachine::PowerOff() {}

}  // namespace platform
