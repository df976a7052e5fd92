// The normal world's side of MM communication with a test partition: a message is written as an
// EFI_MM_COMMUNICATE_HEADER into the non-secure buffer, delivered through the request loop as
// the partition manager does it (function identifier in x0, buffer address in x3, CPU number in
// x6), and read back from the buffer together with the loop's response code.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "efi_guid.h"
#include "svc.h"
#include "emulator.h"
#include "test_partition.h"
#include "var_client.h"

namespace platform {

// Where and how a message is sent; the defaults are what the normal world's driver does.
struct CommunicateOptions {
  uint64_t Offset = 0;                      // of the header in the non-secure buffer
  uint64_t Cpu = 0;                         // x6
  uint64_t FunctionId = MM_COMMUNICATE_ID;  // x0
  // The header's MessageLength; the message's own size unless a test wants the header to lie.
  std::optional<uint64_t> MessageLength;
};

struct CommunicateReply {
  // The response code that completed the request; nothing when the message did not fit the
  // buffer (it is then not sent) or the loop did not answer.
  std::optional<int64_t> Response;
  // The header and message as the buffer holds them afterwards. Message has MessageLength bytes,
  // cut at the end of the buffer: nothing outside the buffer is ever read.
  EFI_GUID HeaderGuid = {};
  uint64_t MessageLength = 0;
  std::vector<uint8_t> Message;

  bool Succeeded() const { return Response == 0; }
};

// What the normal world needs of a partition to talk to it: the non-secure buffer, and the
// partition manager's delivery of a request (x0, x3, x6) that answers with the response code.
struct NsWindow {
  uint8_t* Buffer = nullptr;
  uint64_t Size = 0;
};
struct MmChannel {
  std::function<NsWindow()> Window;  // asked at every message: a partition maps it when it boots
  std::function<std::optional<int64_t>(uint64_t x0, uint64_t x3, uint64_t x6)> Deliver;
};
MmChannel ChannelOf(TestPartition& partition);
MmChannel ChannelOf(Emulator& emulator);

CommunicateReply Communicate(const MmChannel& channel, const EFI_GUID& guid, const std::vector<uint8_t>& message,
                             const CommunicateOptions& options = {});
inline CommunicateReply Communicate(TestPartition& partition, const EFI_GUID& guid,
                                    const std::vector<uint8_t>& message, const CommunicateOptions& options = {}) {
  return Communicate(ChannelOf(partition), guid, message, options);
}

// A transport for the normal-world protocol clients (VarClient and the like): true when the
// request completed with response code 0, the body then replaced by the message that came back.
CommunicateFn CommunicateThrough(MmChannel channel, uint64_t cpu = 0);
inline CommunicateFn CommunicateThrough(TestPartition& partition, uint64_t cpu = 0) {
  return CommunicateThrough(ChannelOf(partition), cpu);
}
inline CommunicateFn CommunicateThrough(Emulator& emulator, uint64_t cpu = 0) {
  return CommunicateThrough(ChannelOf(emulator), cpu);
}

}  // namespace platform
