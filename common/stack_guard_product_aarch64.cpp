// The product's guard: one word for the whole partition, which every image's checked frames
// read at TPIDR_EL0 + 0. The core's entry installs it before anything else runs; the drivers'
// entries, called from inside the core's checked frames, must not change it.
#include "stack_guard.h"

namespace common {

namespace {

// Written once, by the first image entry of the partition (the core's).
constinit UINT64 gPartitionGuard = 0;

PARTITION_UNGUARDED UINT64 ReadThreadPointer() {
  UINT64 value;
  asm volatile("mrs %0, tpidr_el0" : "=r"(value));
  return value;
}

}  // namespace

void SeedStackGuard() {
  if (ReadThreadPointer() != 0) return;  // a driver: the partition's guard is in place
  gPartitionGuard = GuardFrom(BootEntropy(), reinterpret_cast<UINTN>(&gPartitionGuard));
  asm volatile("msr tpidr_el0, %0" ::"r"(&gPartitionGuard) : "memory");
}

}  // namespace common
