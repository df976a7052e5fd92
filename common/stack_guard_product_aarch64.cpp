// The product's guard: one word for the whole partition, which every image's checked frames
// read at TPIDR_EL0 + 0. The core's entry installs it before anything else runs; the drivers'
// entries, called from inside the core's checked frames, must not change it.
#include "stack_guard.h"

#include "svc.h"

namespace common {

namespace {

// The manager's endpoint for memory-attribute requests.
constexpr UINT64 kMemoryAttributesEndpoint = 3;

// Written once, by the first image entry of the partition (the core's).
constinit UINT64 gPartitionGuard = 0;

PARTITION_UNGUARDED UINT64 ReadThreadPointer() {
  UINT64 value;
  asm volatile("mrs %0, tpidr_el0" : "=r"(value));
  return value;
}

// The core's data lies in the volume, which a manager may map read-only until the core's
// protection pass: the guard's page is made read-write and execute-never first, the rights that
// pass gives it anyway. The call is made here, not through the supervisor-call helper, since
// nothing checked may run before the guard is in place.
PARTITION_UNGUARDED void MakeGuardWritable() {
  register UINT64 x0 asm("x0") = FFA_MSG_SEND_DIRECT_REQ;
  register UINT64 x1 asm("x1") = kMemoryAttributesEndpoint;
  register UINT64 x2 asm("x2") = 0;
  register UINT64 x3 asm("x3") = SP_MEMORY_ATTRIBUTES_SET;
  register UINT64 x4 asm("x4") = reinterpret_cast<UINTN>(&gPartitionGuard) & ~UINT64{0xFFF};
  register UINT64 x5 asm("x5") = 1;
  register UINT64 x6 asm("x6") = SP_MEMORY_ACCESS_RW | SP_MEMORY_EXECUTE_NEVER;
  register UINT64 x7 asm("x7") = 0;
  asm volatile("svc #0\n\tdsb nsh\n\tisb"
               : "+r"(x0), "+r"(x1), "+r"(x2), "+r"(x3), "+r"(x4), "+r"(x5), "+r"(x6), "+r"(x7)
               :
               : "memory");
}

}  // namespace

void SeedStackGuard() {
  if (ReadThreadPointer() != 0) return;  // a driver: the partition's guard is in place
  MakeGuardWritable();
  gPartitionGuard = GuardFrom(BootEntropy(), reinterpret_cast<UINTN>(&gPartitionGuard));
  asm volatile("msr tpidr_el0, %0" ::"r"(&gPartitionGuard) : "memory");
}

}  // namespace common
