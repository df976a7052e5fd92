/*
 * Carries one MM message to a partition and back through the non-secure buffer. Communicate
 * fetches the window, writes header and body, calls Deliver and then reads the same place again,
 * while CommunicateThrough wraps that exchange as a function that replaces the body on success.
 * The buffer is shared by all messages, so a reply is copied out before returning.
 */
#include "communicate.h"

#include <algorithm>
#include <cstring>

#include "mm_communicate.h"

namespace platform {

namespace {
constexpr uint64_t kHeaderBytes = offsetof(EFI_MM_COMMUNICATE_HEADER, Data);
}  // namespace

// The emulator is captured by reference and has to outlive the channel.
MmChannel ChannelOf(Emulator& emulator) {
  return {[&emulator] { return NsWindow{emulator.NsBuffer(), emulator.NsBufferSize()}; },
          [&emulator](uint64_t x0, uint64_t x3, uint64_t x6) { return emulator.Deliver(x0, x3, x6); }};
}

CommunicateReply Communicate(const MmChannel& channel, const EFI_GUID& guid, const std::vector<uint8_t>& message,
                             const CommunicateOptions& options) {
  CommunicateReply reply;
  const NsWindow ns = channel.Window ? channel.Window() : NsWindow{};
  const uint64_t window = ns.Size;
  uint8_t* buffer = ns.Buffer;
  if (buffer == nullptr) return reply;
  // Placing a message that does not fit would write into the partition's own memory.
  if (options.Offset > window || window - options.Offset < kHeaderBytes ||
      window - options.Offset - kHeaderBytes < message.size()) {
    return reply;
  }
  uint8_t* header = buffer + options.Offset;
  // An overridden length changes the header field alone; the fit test and the copy still use
  // message.size().
  const uint64_t messageLength = options.MessageLength.value_or(message.size());
  std::memcpy(header, &guid, sizeof(guid));
  std::memcpy(header + offsetof(EFI_MM_COMMUNICATE_HEADER, MessageLength), &messageLength, sizeof(messageLength));
  if (!message.empty()) std::memcpy(header + kHeaderBytes, message.data(), message.size());

  reply.Response = channel.Deliver(options.FunctionId, reinterpret_cast<uint64_t>(header), options.Cpu);

  std::memcpy(&reply.HeaderGuid, header, sizeof(reply.HeaderGuid));
  std::memcpy(&reply.MessageLength, header + offsetof(EFI_MM_COMMUNICATE_HEADER, MessageLength),
              sizeof(reply.MessageLength));
  // The length read back may exceed what the window holds, so it is capped before the copy.
  const uint64_t readable = std::min<uint64_t>(reply.MessageLength, window - options.Offset - kHeaderBytes);
  reply.Message.assign(header + kHeaderBytes, header + kHeaderBytes + readable);
  return reply;
}

CommunicateFn CommunicateThrough(MmChannel channel, uint64_t cpu) {
  return [channel = std::move(channel), cpu](const EFI_GUID& guid, std::vector<uint8_t>& body) {
    CommunicateOptions options;
    options.Cpu = cpu;
    CommunicateReply reply = Communicate(channel, guid, body, options);
    // On failure body keeps the request; an absent response counts as failure too.
    if (!reply.Succeeded()) return false;
    body = std::move(reply.Message);
    return true;
  };
}

}  // namespace platform
