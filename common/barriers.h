// A speculation barrier: a full-system data synchronisation barrier followed by an instruction
// synchronisation barrier. Placed after a bounds check on outside input and before the first read
// that the checked value indexes, so the read cannot run ahead of the check.
#pragma once

namespace common {

inline void SpeculationBarrier() {
#if defined(__aarch64__)
  asm volatile("dsb sy\n\tisb" ::: "memory");
#elif defined(__x86_64__)
  asm volatile("lfence" ::: "memory");
#else
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
#endif
}

}  // namespace common
