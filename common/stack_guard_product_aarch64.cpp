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

// One supervisor call with x0-x7 as given; x0 and w2 of the answer. Made here, not through the
// supervisor-call helper, since nothing checked may run before the guard is in place.
PARTITION_UNGUARDED UINT64 Call(UINT64 a0, UINT64 a1, UINT64 a2, UINT64 a3, UINT64 a4, UINT64 a5, UINT64 a6,
                                INT32* w2) {
  register UINT64 x0 asm("x0") = a0;
  register UINT64 x1 asm("x1") = a1;
  register UINT64 x2 asm("x2") = a2;
  register UINT64 x3 asm("x3") = a3;
  register UINT64 x4 asm("x4") = a4;
  register UINT64 x5 asm("x5") = a5;
  register UINT64 x6 asm("x6") = a6;
  register UINT64 x7 asm("x7") = 0;
  asm volatile("svc #0\n\tdsb nsh\n\tisb"
               : "+r"(x0), "+r"(x1), "+r"(x2), "+r"(x3), "+r"(x4), "+r"(x5), "+r"(x6), "+r"(x7)
               :
               // A manager may change x8-x18 and the flags across a call, as the supervisor-call
               // helper also declares.
               : "x8", "x9", "x10", "x11", "x12", "x13", "x14", "x15", "x16", "x17", "x18", "cc", "memory");
  *w2 = static_cast<INT32>(x2);
  return x0;
}

// The core's data lies in the volume, which a manager may map read-only until the core's
// protection pass: the guard's page is made read-write and execute-never first, the rights that
// pass gives it anyway, asked the way the core asks: the FF-A 1.1 call under the FF-A hand-off,
// the direct request to the manager's endpoint under the boot record.
PARTITION_UNGUARDED void MakeGuardWritable(bool ffaHandOff) {
  const UINT64 page = reinterpret_cast<UINTN>(&gPartitionGuard) & ~UINT64{0xFFF};
  constexpr UINT64 kReadWriteNeverExecute = SP_MEMORY_ACCESS_RW | SP_MEMORY_EXECUTE_NEVER;
  INT32 w2 = 0;
  if (ffaHandOff) {
    (void)Call(FFA_MEM_PERM_SET, page, 1, kReadWriteNeverExecute, 0, 0, 0, &w2);
    return;
  }
  (void)Call(FFA_MSG_SEND_DIRECT_REQ, kMemoryAttributesEndpoint, 0, SP_MEMORY_ATTRIBUTES_SET, page, 1,
             kReadWriteNeverExecute, &w2);
}

}  // namespace

void SeedStackGuard(bool FfaHandOff) {
  if (ReadThreadPointer() != 0) return;  // a driver: the partition's guard is in place
  MakeGuardWritable(FfaHandOff);
  gPartitionGuard = GuardFrom(BootEntropy(), reinterpret_cast<UINTN>(&gPartitionGuard));
  asm volatile("msr tpidr_el0, %0" ::"r"(&gPartitionGuard) : "memory");
}

}  // namespace common
