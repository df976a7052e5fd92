// Cache maintenance by range, at EL0 (the partition manager allows dc cvau, ic ivau and reading
// CTR_EL0 there): every data line cleaned to the point of unification, then every instruction
// line invalidated, each step completed before the next, and the pipeline refetched.
#include "common/code_coherence.h"

namespace common {

namespace {

// CTR_EL0 fields: the smallest line sizes (log2 of words) and whether either step is needed.
constexpr UINT64 kIdc = 1ull << 28;  // data clean to the point of unification not required
constexpr UINT64 kDic = 1ull << 29;  // instruction invalidation not required

UINT64 LineBytes(UINT64 Log2Words) { return UINT64{4} << Log2Words; }

}  // namespace

void MakeCodeCoherent(const void* Base, UINT64 Length) {
  if (Length == 0) return;
  UINT64 ctr;
  asm volatile("mrs %0, ctr_el0" : "=r"(ctr));
  const UINT64 start = reinterpret_cast<UINT64>(Base);
  const UINT64 end = start + Length;
  if ((ctr & kIdc) == 0) {
    const UINT64 line = LineBytes((ctr >> 16) & 0xF);
    for (UINT64 at = start & ~(line - 1); at < end; at += line) asm volatile("dc cvau, %0" ::"r"(at) : "memory");
  }
  asm volatile("dsb ish" ::: "memory");
  if ((ctr & kDic) == 0) {
    const UINT64 line = LineBytes(ctr & 0xF);
    for (UINT64 at = start & ~(line - 1); at < end; at += line) asm volatile("ic ivau, %0" ::"r"(at) : "memory");
    asm volatile("dsb ish" ::: "memory");
  }
  asm volatile("isb" ::: "memory");
}

}  // namespace common
