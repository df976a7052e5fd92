// The handler that the compiler calls when a frame's copy of the stack guard no longer matches
// the guard, and the mixing of a new guard.
#include "stack_guard.h"

extern "C" [[noreturn]] void __stack_chk_fail(void);

namespace common {

UINT64 GuardFrom(UINT64 Entropy, UINT64 Salt) {
  UINT64 value = Entropy ^ (Salt * 0x9E3779B97F4A7C15ull);
  value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ull;
  value = (value ^ (value >> 27)) * 0x94D049BB133111EBull;
  value ^= value >> 31;
  value &= ~UINT64{0xFF};
  return value != 0 ? value : 0x5A5A5A5A5A5A5A00ull;
}

}  // namespace common

extern "C" [[noreturn]] void __stack_chk_fail(void) {
  // Nothing of the smashed frame is trusted any more: stop here, for the manager to report.
  for (;;) {
#if defined(__aarch64__)
    asm volatile("brk %0" ::"i"(common::STACK_CHECK_FAILED_BRK));
#else
    // ud2 and the two bytes "SC": the host emulator names the stop from them.
    asm volatile("ud2\n\t.byte 0x53, 0x43");
#endif
  }
}
