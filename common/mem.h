// Memory helpers for image code. In image builds common/ also provides the C symbols memcpy,
// memmove, memset and memcmp that the compiler may emit; host builds take them from the C library.
// A length of zero touches nothing, so a caller may pass a null pointer with it (the C functions
// do not allow that).
#pragma once

#include "efi_types.h"

namespace common {

inline void CopyMem(void* destination, const void* source, UINTN length) {
  if (length != 0) __builtin_memmove(destination, source, length);
}
// CopyMem for the few bytes of a name or a small value: up to 16 bytes move in two overlapping
// loads and stores (both read before either is written, so overlap is safe), which costs less
// than the call a general copy makes.
inline void CopyShortMem(void* destination, const void* source, UINTN length) {
  UINT8* d = static_cast<UINT8*>(destination);
  const UINT8* s = static_cast<const UINT8*>(source);
  if (length > 16) {
    __builtin_memmove(d, s, length);
  } else if (length >= 8) {
    UINT64 head, tail;
    __builtin_memcpy(&head, s, 8);
    __builtin_memcpy(&tail, s + length - 8, 8);
    __builtin_memcpy(d, &head, 8);
    __builtin_memcpy(d + length - 8, &tail, 8);
  } else if (length >= 4) {
    UINT32 head, tail;
    __builtin_memcpy(&head, s, 4);
    __builtin_memcpy(&tail, s + length - 4, 4);
    __builtin_memcpy(d, &head, 4);
    __builtin_memcpy(d + length - 4, &tail, 4);
  } else {
    for (UINTN i = 0; i < length; ++i) d[i] = s[i];
  }
}
// Length bytes, 16 to 64, as Count 16-byte blocks from the start and Count ending at the end
// (overlapping when the length is shorter): every block is read before any is written.
template <UINTN Count>
[[gnu::always_inline]] inline void CopyBlockRun(UINT8* d, const UINT8* s, UINTN length) {
  using Block = UINT8 __attribute__((vector_size(16)));
  Block head[Count], tail[Count];
  for (UINTN i = 0; i < Count; ++i) __builtin_memcpy(&head[i], s + i * sizeof(Block), sizeof(Block));
  for (UINTN i = 0; i < Count; ++i) __builtin_memcpy(&tail[i], s + length - (Count - i) * sizeof(Block), sizeof(Block));
  for (UINTN i = 0; i < Count; ++i) __builtin_memcpy(d + i * sizeof(Block), &head[i], sizeof(Block));
  for (UINTN i = 0; i < Count; ++i) __builtin_memcpy(d + length - (Count - i) * sizeof(Block), &tail[i], sizeof(Block));
}

// CopyMem for two buffers that do not overlap, for the body of an EFIAPI function: it calls
// nothing. On the x86_64 host an EFIAPI function that calls the C library's copy saves and
// restores ten vector registers around it, which costs as much as copying a short message. The
// empty statement in the loop keeps the compiler from turning it back into that call.
[[gnu::always_inline]] inline void CopyDisjointMem(void* destination, const void* source, UINTN length) {
  constexpr UINTN kStep = 64;
  UINT8* d = static_cast<UINT8*>(destination);
  const UINT8* s = static_cast<const UINT8*>(source);
  if (length < 16) {
    CopyShortMem(d, s, length);
  } else if (length <= 32) {
    CopyBlockRun<1>(d, s, length);
  } else if (length <= kStep) {
    CopyBlockRun<2>(d, s, length);
  } else {
    // 64 bytes a step while more than 64 remain, then the last 64, ending with the buffers.
    const UINTN last = length - kStep;
    for (UINTN at = 0; at < last; at += kStep) {
      CopyBlockRun<2>(d + at, s + at, kStep);
      asm volatile("" ::: "memory");
    }
    CopyBlockRun<2>(d + last, s + last, kStep);
  }
}
inline void SetMem(void* buffer, UINTN length, UINT8 value) {
  if (length != 0) __builtin_memset(buffer, value, length);
}
inline void ZeroMem(void* buffer, UINTN length) {
  if (length != 0) __builtin_memset(buffer, 0, length);
}
inline int CompareMem(const void* a, const void* b, UINTN length) {
  return length == 0 ? 0 : __builtin_memcmp(a, b, length);
}

}  // namespace common
