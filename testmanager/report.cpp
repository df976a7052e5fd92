/*
 * Gathers text in a fixed buffer, needing no heap, and sends it as one frame before exiting.
 */
#include "report.h"

#include "frames.h"
#include "semihosting.h"

namespace testmanager {

// Text past 4095 characters is dropped.
Report& Report::Add(const char* Text) {
  while (*Text != 0 && length_ + 1 < sizeof(text_)) text_[length_++] = *Text++;
  return *this;
}

Report& Report::Hex(std::uint64_t Value) {
  char digits[19] = "0x";
  // Highest digit first: i = 0 shifts by 60.
  for (int i = 0; i < 16; ++i) digits[2 + i] = "0123456789abcdef"[(Value >> (60 - 4 * i)) & 0xF];
  digits[18] = 0;
  return Add(digits);
}

void Report::Stop(std::uint32_t Code) {
  Send(FRAME_REPORT, text_, length_);
  Exit(Code);
}

}  // namespace testmanager
