// Where the partition manager starts the partition: the entry of the core's image, which executes
// in place inside the firmware volume (the first SECURITY_CORE file's first PE32 section).
#pragma once

#include <cstdint>

namespace platform {

// Address of the core's entry in a volume that lies in memory at Volume; 0 when the volume holds
// no such file or section, or any length in it leads outside the volume.
uint64_t FindCoreEntry(const uint8_t* Volume, uint64_t Size);

// Where the core's image (that PE32 section's body) lies in the volume: offset and size, or
// false when FindCoreEntry would find no entry.
bool FindCoreImage(const uint8_t* Volume, uint64_t Size, uint64_t* Offset, uint64_t* ImageSize);

}  // namespace platform
