// Making freshly written instructions executable. A core fetches instructions through its own
// cache, which does not see what the data side has just written (the loader's copy of an image, a
// relocation): before such bytes run, the data cache must be cleaned to the point of unification
// and the instruction cache invalidated over them. The variant linked in decides how: in the
// images nothing (on aarch64 the partition manager does it at the memory-attribute request that
// makes the written range read-only or executable; x86_64 is coherent), a recorder for host
// tests, which check that the call comes before every such request.
#pragma once

#include "efi_types.h"

namespace common {

void MakeCodeCoherent(const void* Base, UINT64 Length);

}  // namespace common
