// Where the partition's core lies in its firmware volume: the first SECURITY_CORE file's PE32
// section, a PE32+ image that executes in place.
#pragma once

#include <cstdint>

namespace testmanager {

struct CoreImage {
  std::uint64_t Base = 0, Size = 0, Entry = 0;
};

// False when the Size bytes of the volume at Volume hold no such image (or a length in them leads
// outside the volume).
bool FindCoreImage(const std::uint8_t* Volume, std::uint64_t Size, CoreImage* Core);

}  // namespace testmanager
