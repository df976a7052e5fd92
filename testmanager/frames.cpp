/*
 * Each frame is a FrameHeader and then Length payload bytes, over the console handles in gState. A
 * reader must take or skip the whole payload before the next Receive, or leftover bytes would be
 * read as a header.
 */
#include "frames.h"

#include "semihosting.h"
#include "state.h"

namespace testmanager {

bool Send(std::uint32_t Type, const void* Fixed, std::uint32_t FixedLength, const void* Bytes, std::uint32_t Length) {
  const FrameHeader header = {Type, FixedLength + Length};
  return ConsoleWrite(gState.Out, &header, sizeof(header)) &&
         (FixedLength == 0 || ConsoleWrite(gState.Out, Fixed, FixedLength)) &&
         (Length == 0 || ConsoleWrite(gState.Out, Bytes, Length));
}

bool Receive(FrameHeader* Header) {
  return ConsoleRead(gState.In, Header, sizeof(*Header)) && Header->Length <= FRAME_MAX_PAYLOAD;
}

bool ReceiveBytes(void* Bytes, std::uint64_t Length) { return ConsoleRead(gState.In, Bytes, Length); }

bool Skip(std::uint64_t Length) {
  std::uint8_t sink[256];
  while (Length > 0) {
    const std::uint64_t n = Length < sizeof(sink) ? Length : sizeof(sink);
    if (!ConsoleRead(gState.In, sink, n)) return false;
    Length -= n;
  }
  return true;
}

// The host leaving is a normal end, hence code 0.
void HostGone() { Exit(0); }

}  // namespace testmanager
