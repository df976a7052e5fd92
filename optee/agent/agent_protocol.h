// The frames between the host and the guest agent on the OP-TEE machine, over one virtio-serial
// port. Both ends are little-endian and lay the records out alike (fixed-size fields, no padding).
//   host -> agent: AgentRequest, then Length bytes: an MM communicate buffer (header and message)
//                  for the StMM pseudo-TA's COMMUNICATE command.
//   agent -> host: AgentReply, then Length bytes: the buffer as it came back. The first reply,
//                  sent unasked, is the agent's start (AGENT_UP): the session that loads the
//                  partition, with its result and how long it took.
#pragma once

#include <stdint.h>

namespace mmagent {

constexpr uint32_t AGENT_REQUEST = 0x51524d4d;  // "MMRQ"
constexpr uint32_t AGENT_REPLY = 0x53524d4d;    // "MMRS"
constexpr uint32_t AGENT_UP = 0x50554d4d;       // "MMUP"
// The partition's communication buffer is sixteen pages (scripts/build-optee sets it); a request
// is never larger.
constexpr uint32_t AGENT_MAX_BUFFER = 16 * 4096;

struct AgentRequest {
  uint32_t Magic;
  uint32_t Length;
};

struct AgentReply {
  uint32_t Magic;
  uint32_t Result;  // TEEC result of the command (or of the session for AGENT_UP)
  uint32_t Origin;  // where a failure came from (TEEC_ORIGIN_*)
  uint32_t Length;
  // The partition's response code as the pseudo-TA returns it (its low 32 bits, sign-extended);
  // for AGENT_UP, the microseconds the session took to open.
  int64_t Response;
};
static_assert(sizeof(AgentReply) == 24);

}  // namespace mmagent
