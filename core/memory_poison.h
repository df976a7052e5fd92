// Poisoning of MMRAM that no caller owns, for the sanitizer build of the host tests. There the
// allocator marks every free block, every block header and the slack behind every allocation as
// inaccessible, so that a read or write of freed memory, or past the end of an allocation, fails
// at once as it would on the C heap. Image builds have no sanitizer: the helpers are empty and
// the allocator's code is the same as without them.
#pragma once

#include "efi_types.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORE_POISONS_MEMORY 1
#endif
#endif
#if !defined(CORE_POISONS_MEMORY) && defined(__SANITIZE_ADDRESS__)
#define CORE_POISONS_MEMORY 1
#endif

#if defined(CORE_POISONS_MEMORY)
#include <sanitizer/asan_interface.h>
#endif

namespace core {

#if defined(CORE_POISONS_MEMORY)
inline constexpr bool kPoisonsMemory = true;
inline void PoisonMemory(const void* Address, UINTN Length) { ASAN_POISON_MEMORY_REGION(Address, Length); }
inline void UnpoisonMemory(const void* Address, UINTN Length) { ASAN_UNPOISON_MEMORY_REGION(Address, Length); }
#else
inline constexpr bool kPoisonsMemory = false;
inline void PoisonMemory(const void*, UINTN) {}
inline void UnpoisonMemory(const void*, UINTN) {}
#endif

inline void PoisonMemory(UINT64 Address, UINTN Length) {
  PoisonMemory(reinterpret_cast<const void*>(Address), Length);
}
inline void UnpoisonMemory(UINT64 Address, UINTN Length) {
  UnpoisonMemory(reinterpret_cast<const void*>(Address), Length);
}

}  // namespace core
