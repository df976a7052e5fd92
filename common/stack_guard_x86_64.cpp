// The x86_64 image's own guard word, seeded at its entry.
#include "stack_guard.h"

extern "C" {
// Read by every checked frame of this image; written only by SeedStackGuard.
UINTN __stack_chk_guard = 0;
}

namespace common {

void SeedStackGuard(bool) {
  // The image's load address and the entry's stack make two images seeded in the same counter
  // tick differ.
  const UINT64 salt = reinterpret_cast<UINTN>(&__stack_chk_guard) ^ (reinterpret_cast<UINTN>(__builtin_frame_address(0)) << 17);
  __stack_chk_guard = GuardFrom(BootEntropy(), salt);
}

}  // namespace common
