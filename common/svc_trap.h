// The trapping supervisor call of an image run by the host emulator: an undefined instruction
// that carries the marker "SP" (ud2 followed by the bytes 0x53 0x50 on x86_64, udf #0x5350 on
// aarch64), with the record's address in the first argument register (rdi, x0). The emulator's
// SIGILL handler recognises it, serves the call as the partition manager, writes the answer into
// the record and resumes after the trap. The product variant executes svc #0 instead.
#pragma once

#include "svc.h"

namespace common {

inline void TrapToPartitionManager(SVC_ARGS* Args) {
#if defined(__x86_64__)
  asm volatile("ud2\n\t.byte 0x53, 0x50" : : "D"(Args) : "memory");
#elif defined(__aarch64__)
  register SVC_ARGS* x0 asm("x0") = Args;
  asm volatile("udf #0x5350" : : "r"(x0) : "memory");
#else
#error "the trapping supervisor call exists for x86_64 and aarch64"
#endif
}

}  // namespace common
