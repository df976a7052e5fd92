// Conversion of a linked, position-independent ELF64 image (x86_64 or aarch64) into a PE32+
// image whose file and memory layouts coincide (4 KiB file and section alignment), so that the
// result can execute in place inside a firmware volume.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace elf2pe {

struct Options {
  std::uint16_t Subsystem = 11;  // EFI boot-service driver
};

struct Result {
  bool Ok = false;
  std::string Error;  // why the input was refused, in words
  std::vector<std::uint8_t> Image;
};

// Never throws on bad input and never reads outside Elf: every refusal is a Result with Ok false.
Result ConvertElfToPe(const std::vector<std::uint8_t>& Elf, const Options& Options);

}  // namespace elf2pe
