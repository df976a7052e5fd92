// The reports that stop the machine: a line of text for the host, then the emulator's exit.
#pragma once

#include <cstdint>

namespace testmanager {

class Report {
 public:
  Report& Add(const char* Text);
  Report& Hex(std::uint64_t Value);
  // Sends the report and ends the emulator with Code.
  [[noreturn]] void Stop(std::uint32_t Code);

 private:
  char text_[4096];
  std::uint32_t length_ = 0;
};

}  // namespace testmanager
