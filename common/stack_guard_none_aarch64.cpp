// The AArch64 image that the emulator runs as a Linux process has no stack protector: TPIDR_EL0
// belongs to the host's C library there, and a global guard would be read through the GOT before
// the core has relocated itself. The product, built from the same sources, has one.
#include "stack_guard.h"

namespace common {

void SeedStackGuard(bool) {}

}  // namespace common
