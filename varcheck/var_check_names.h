// Variable-name comparisons for the check framework. Names are null-terminated UTF-16 that may lie
// unaligned inside messages, so every character is read as two little-endian bytes; no routine
// reads past the first null of a name it is given.
#pragma once

#include "common/le.h"
#include "efi_types.h"

namespace var {

inline CHAR16 NameChar(const CHAR16* Name, UINTN Index) {
  return static_cast<CHAR16>(common::ReadLe16(reinterpret_cast<const UINT8*>(Name) + 2 * Index));
}

inline UINTN NameLength(const CHAR16* Name) {
  UINTN length = 0;
  while (NameChar(Name, length) != 0) ++length;
  return length;
}

// Size in bytes, terminator included.
inline UINTN NameSize(const CHAR16* Name) { return (NameLength(Name) + 1) * sizeof(CHAR16); }

// Exact, case-sensitive.
inline bool NamesEqual(const CHAR16* A, const CHAR16* B) {
  for (UINTN i = 0;; ++i) {
    CHAR16 a = NameChar(A, i);
    if (a != NameChar(B, i)) return false;
    if (a == 0) return true;
  }
}

// Upper case only: the numbers of Boot####-style names are written 0-9, A-F.
inline bool IsUpperHexDigit(CHAR16 c) { return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'); }

// Name has the pattern's length, the pattern's characters before the last four, and four
// upper-case hexadecimal digits at the end. Pattern is a literal such as u"Boot####".
inline bool MatchesNumberedPattern(const CHAR16* Name, const CHAR16* Pattern) {
  UINTN patternLength = NameLength(Pattern);
  if (patternLength < 4) return false;
  for (UINTN i = 0; i < patternLength; ++i) {
    CHAR16 c = NameChar(Name, i);
    if (c == 0) return false;  // shorter than the pattern; nothing after the terminator is read
    if (i < patternLength - 4 ? c != NameChar(Pattern, i) : !IsUpperHexDigit(c)) return false;
  }
  return NameChar(Name, patternLength) == 0;
}

}  // namespace var
