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
