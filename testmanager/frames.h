// The frames of channel_protocol.h over the semihosting console.
#pragma once

#include <cstdint>

#include "channel_protocol.h"

namespace testmanager {

bool Send(std::uint32_t Type, const void* Fixed, std::uint32_t FixedLength, const void* Bytes = nullptr,
          std::uint32_t Length = 0);
// The next frame's header; false when the host is gone or the frame is too long.
bool Receive(FrameHeader* Header);
// The next Length bytes of the frame being received.
bool ReceiveBytes(void* Bytes, std::uint64_t Length);
// Reads and drops what the caller did not take of a frame.
bool Skip(std::uint64_t Length);
// The host went away or broke the protocol: nothing more to run for.
[[noreturn]] void HostGone();

}  // namespace testmanager
