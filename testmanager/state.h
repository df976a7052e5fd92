// What the manager knows of the partition it runs, shared by its parts.
#pragma once

#include <cstdint>

namespace testmanager {

struct ManagerState {
  std::int64_t In = -1, Out = -1;  // the semihosting console's handles
  std::uint32_t Flags = 0;         // CONFIG_* from the host
  std::uint64_t ImageSizeGiven = 0;  // ImageSize the host asks for, 0: the volume's
  std::uint64_t VolumeSize = 0;      // the volume's length rounded up to 4 KiB
  std::uint64_t StackBase = 0, HeapBase = 0;
  std::uint64_t Limit = 0;         // end of the partition's memory
  std::uint64_t CoreImage = 0, CoreImageSize = 0;
  bool Booted = false;  // the core completed its start-up
  std::uint64_t Calls = 0, AttributeGets = 0, AttributeSets = 0, RpmbReads = 0, RpmbWrites = 0;
};

extern ManagerState gState;

}  // namespace testmanager
