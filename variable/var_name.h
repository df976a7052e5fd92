// UTF-16 variable names as the lookups handle them. Names given by callers and names stored in
// records may lie unaligned, so characters are read as two little-endian bytes; no routine reads
// past a name's first null or past the bytes a record gives its name.
#pragma once

#include "common/le.h"
#include "efi_types.h"

namespace var {

inline CHAR16 NameCharAt(const void* Name, UINTN Index) {
  return static_cast<CHAR16>(common::ReadLe16(static_cast<const UINT8*>(Name) + 2 * Index));
}

inline bool IsEmptyName(const void* Name) { return NameCharAt(Name, 0) == 0; }

// Bytes of a null-terminated name, terminator included.
inline UINTN NameSizeOf(const void* Name) {
  UINTN length = 0;
  while (NameCharAt(Name, length) != 0) ++length;
  return (length + 1) * sizeof(CHAR16);
}

// The same within the first MaxBytes bytes only; false when no terminator lies within them.
[[nodiscard]] inline bool BoundedNameSizeOf(const void* Name, UINTN MaxBytes, UINTN* Size) {
  for (UINTN i = 0; i < MaxBytes / sizeof(CHAR16); ++i) {
    if (NameCharAt(Name, i) == 0) {
      *Size = (i + 1) * sizeof(CHAR16);
      return true;
    }
  }
  return false;
}

// A stored name a caller can hand back: at least one character, and its only null the last.
inline bool IsWellFormedStoredName(const void* Name, UINTN Size) {
  UINTN bytes = 0;
  return Size >= 2 * sizeof(CHAR16) && BoundedNameSizeOf(Name, Size, &bytes) && bytes == Size;
}

}  // namespace var
