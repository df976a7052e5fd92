// Boot entropy of the x86_64 image that the host emulator runs: the CPU's random-number
// instruction where CPUID offers it, the time-stamp counter mixed in always (and alone where
// RDRAND is missing or keeps failing).
#include "stack_guard.h"

namespace common {

namespace {

PARTITION_UNGUARDED bool HasRdrand() {
  UINT32 a = 1, b, c = 0, d;
  asm volatile("cpuid" : "+a"(a), "=b"(b), "+c"(c), "=d"(d));
  return (c & (1u << 30)) != 0;
}

}  // namespace

UINT64 BootEntropy() {
  UINT32 low, high;
  asm volatile("rdtsc" : "=a"(low), "=d"(high));
  UINT64 entropy = (UINT64{high} << 32) | low;
  if (!HasRdrand()) return entropy;
  for (int attempt = 0; attempt < 10; ++attempt) {
    UINT64 value;
    unsigned char ok;
    asm volatile("rdrand %0; setc %1" : "=r"(value), "=qm"(ok));
    if (ok) return entropy ^ value;
  }
  return entropy;
}

}  // namespace common
