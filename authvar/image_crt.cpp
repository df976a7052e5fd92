/*
 * Supplies string, number, sorting and character-class routines that allocate nothing and need no
 * C library. StrToL and StrToUL share ParseMagnitude, which reads sign, prefix and digits, and
 * then each fits the magnitude to its own result type. QSort builds and drains a heap in place
 * through SiftDown. The character tables are computed at compile time from ClassOf, so they need
 * no start-up step.
 */
#include "image_crt.h"

#include <limits>

#include "common/mem.h"

namespace var::crt {

UINTN StrLen(const char* s) {
  UINTN n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

int StrCmp(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  // Compared as unsigned, so byte 0x80 sorts after 'a' even where char is signed.
  return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
}

int StrNCmp(const char* a, const char* b, UINTN n) {
  for (; n > 0; --n, ++a, ++b) {
    // The terminator test ends two equal strings shorter than n; the difference is then 0.
    if (*a != *b || *a == '\0') return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
  }
  return 0;
}

char* StrChr(const char* s, int c) {
  const char wanted = static_cast<char>(c);
  for (;; ++s) {
    // Matching before the end test lets a search for '\0' return the terminator's address instead
    // of null.
    if (*s == wanted) return const_cast<char*>(s);
    if (*s == '\0') return nullptr;
  }
}

char* StrRChr(const char* s, int c) {
  const char wanted = static_cast<char>(c);
  const char* last = nullptr;
  for (;; ++s) {
    if (*s == wanted) last = s;
    if (*s == '\0') return const_cast<char*>(last);
  }
}

char* StrStr(const char* haystack, const char* needle) {
  UINTN n = StrLen(needle);
  // An empty needle matches at once, even in an empty haystack, where the loop below would not
  // run.
  if (n == 0) return const_cast<char*>(haystack);
  for (; *haystack != '\0'; ++haystack) {
    if (StrNCmp(haystack, needle, n) == 0) return const_cast<char*>(haystack);
  }
  return nullptr;
}

UINTN StrSpn(const char* s, const char* accept) {
  // The end test must come first: StrChr also finds the terminator of accept, so without it the
  // scan would run past the end of s.
  UINTN n = 0;
  while (s[n] != '\0' && StrChr(accept, s[n]) != nullptr) ++n;
  return n;
}

UINTN StrCSpn(const char* s, const char* reject) {
  UINTN n = 0;
  while (s[n] != '\0' && StrChr(reject, s[n]) == nullptr) ++n;
  return n;
}

char* StrPBrk(const char* s, const char* accept) {
  s += StrCSpn(s, accept);
  return *s != '\0' ? const_cast<char*>(s) : nullptr;
}

char* StrCpy(char* d, const char* s) {
  common::CopyMem(d, s, StrLen(s) + 1);
  return d;
}

char* StrNCpy(char* d, const char* s, UINTN n) {
  UINTN i = 0;
  for (; i < n && s[i] != '\0'; ++i) d[i] = s[i];
  // Zero-fills the rest up to n. When s has n or more characters, nothing is left to fill and d
  // gets no terminator.
  for (; i < n; ++i) d[i] = '\0';
  return d;
}

void* MemChr(const void* s, int c, UINTN n) {
  const unsigned char* p = static_cast<const unsigned char*>(s);
  for (UINTN i = 0; i < n; ++i) {
    if (p[i] == static_cast<unsigned char>(c)) return const_cast<unsigned char*>(p + i);
  }
  return nullptr;
}

namespace {

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The 99 for a non-digit exceeds any base up to 36, so such a character, the terminator included,
// ends the digit loop.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Parses the magnitude of a number; *Negative tells its sign. Returns false when no digit was
// read (End then points at s, as the C functions do).
bool ParseMagnitude(const char* s, char** end, int base, bool* negative, unsigned long long* value,
                    bool* overflowed) {
  const char* p = s;
  while (IsSpace(*p)) ++p;
  *negative = false;
  if (*p == '+' || *p == '-') {
    *negative = *p == '-';
    ++p;
  }
  // The prefix is taken only when a hex digit follows: "0x1F" gives 31, while "0xg" reads as the
  // single digit 0 and End points at the x.
  if ((base == 0 || base == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && DigitValue(p[2]) < 16) {
    p += 2;
    base = 16;
  } else if (base == 0) {
    base = p[0] == '0' ? 8 : 10;
  }
  *value = 0;
  *overflowed = false;
  const char* first = p;
  // An unsupported base reads no digit and so ends in the failure return below.
  if (base >= 2 && base <= 36) {
    for (; DigitValue(*p) < base; ++p) {
      unsigned long long next = *value * static_cast<unsigned>(base) + DigitValue(*p);
      // Tests the old value, because next may already have wrapped. With 64 bits in base 10,
      // 1844674407370955161 may still take the digit 5 but not 6. Scanning goes on after an
      // overflow so that End lands behind the last digit.
      if (*value > (std::numeric_limits<unsigned long long>::max() - DigitValue(*p)) / static_cast<unsigned>(base)) {
        *overflowed = true;
      }
      *value = next;
    }
  }
  if (p == first) {
    if (end != nullptr) *end = const_cast<char*>(s);
    return false;
  }
  if (end != nullptr) *end = const_cast<char*>(p);
  return true;
}

}  // namespace

long StrToL(const char* s, char** end, int base, bool* overflowed) {
  bool negative = false;
  unsigned long long magnitude = 0;
  *overflowed = false;
  if (!ParseMagnitude(s, end, base, &negative, &magnitude, overflowed)) return 0;
  // The negative side reaches one further: with a 32-bit long, 2147483648 fits after a minus sign
  // but overflows without one.
  const unsigned long long limit =
      negative ? static_cast<unsigned long long>(std::numeric_limits<long>::max()) + 1
               : static_cast<unsigned long long>(std::numeric_limits<long>::max());
  if (*overflowed || magnitude > limit) {
    *overflowed = true;
    return negative ? std::numeric_limits<long>::min() : std::numeric_limits<long>::max();
  }
  // Negated while unsigned, since the magnitude of the smallest long has no positive long
  // counterpart.
  return negative ? static_cast<long>(0 - magnitude) : static_cast<long>(magnitude);
}

unsigned long StrToUL(const char* s, char** end, int base, bool* overflowed) {
  bool negative = false;
  unsigned long long magnitude = 0;
  *overflowed = false;
  if (!ParseMagnitude(s, end, base, &negative, &magnitude, overflowed)) return 0;
  if (*overflowed) return std::numeric_limits<unsigned long>::max();
  // Negation wraps as in strtoul: "-1" gives the largest value and is not reported as overflow.
  return negative ? 0 - static_cast<unsigned long>(magnitude) : static_cast<unsigned long>(magnitude);
}

namespace {

void SwapBytes(UINT8* a, UINT8* b, UINTN size) {
  for (UINTN i = 0; i < size; ++i) {
    UINT8 t = a[i];
    a[i] = b[i];
    b[i] = t;
  }
}

// Moves the element at root down, swapping it with its larger child, until no child exceeds it.
// Both child subtrees must already be heaps, which is why QSort builds from the last parent back
// to index 0.
void SiftDown(UINT8* base, UINTN root, UINTN count, UINTN size, int (*compare)(const void*, const void*)) {
  for (;;) {
    UINTN child = 2 * root + 1;
    if (child >= count) return;
    // The bound check covers a parent that has only one child.
    if (child + 1 < count && compare(base + child * size, base + (child + 1) * size) < 0) ++child;
    if (compare(base + root * size, base + child * size) >= 0) return;
    SwapBytes(base + root * size, base + child * size, size);
    root = child;
  }
}

}  // namespace

void QSort(void* base, UINTN count, UINTN size, int (*compare)(const void*, const void*)) {
  // With no elements, count - 1 below would wrap and the loop would run far outside the array.
  if (count < 2 || size == 0) return;
  UINT8* bytes = static_cast<UINT8*>(base);
  // Elements from count / 2 on have no children, so with 5 elements only indexes 1 and 0 are
  // sifted.
  for (UINTN start = count / 2; start-- > 0;) SiftDown(bytes, start, count, size, compare);
  // The largest element is at index 0; swapping it behind the shrinking heap leaves ascending
  // order. Equal elements may change places.
  for (UINTN end = count - 1; end > 0; --end) {
    SwapBytes(bytes, bytes + end * size, size);
    SiftDown(bytes, 0, end, size, compare);
  }
}

namespace {

constexpr UINT16 ClassOf(int c) {
  if (c < 0 || c > 127) return 0;
  UINT16 bits = 0;
  const bool upper = c >= 'A' && c <= 'Z';
  const bool lower = c >= 'a' && c <= 'z';
  const bool digit = c >= '0' && c <= '9';
  const bool space = c == ' ' || (c >= '\t' && c <= '\r');
  const bool print = c >= 0x20 && c < 0x7F;
  if (upper) bits |= kCtypeUpper;
  if (lower) bits |= kCtypeLower;
  if (upper || lower) bits |= kCtypeAlpha | kCtypeAlnum;
  if (digit) bits |= kCtypeDigit | kCtypeAlnum;
  if (digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) bits |= kCtypeXDigit;
  if (space) bits |= kCtypeSpace;
  if (c == ' ' || c == '\t') bits |= kCtypeBlank;
  if (print) bits |= kCtypePrint;
  if (print && c != ' ') bits |= kCtypeGraph;
  if (print && c != ' ' && !upper && !lower && !digit) bits |= kCtypePunct;
  if (c < 0x20 || c == 0x7F) bits |= kCtypeCntrl;
  return bits;
}

struct CtypeTables {
  UINT16 Class[384];
  INT32 Lower[384];
};

// Slot i stands for character i - 128, so 'A' (65) sits in slot 193.
constexpr CtypeTables MakeTables() {
  CtypeTables t{};
  for (int i = 0; i < 384; ++i) {
    int c = i - 128;
    t.Class[i] = ClassOf(c);
    t.Lower[i] = (c >= 'A' && c <= 'Z') ? c + 32 : c;
  }
  return t;
}

constinit const CtypeTables kTables = MakeTables();
// Points at the slot of character 0, so a negative signed char used as an index still lands inside
// the array.
constinit const UINT16* const kClassAt0 = kTables.Class + 128;
constinit const INT32* const kLowerAt0 = kTables.Lower + 128;

}  // namespace

// Callers get the address of the pointer, so the pointer itself must be a static object and not a
// temporary.
const UINT16* const* CtypeTable() { return &kClassAt0; }
const INT32* const* ToLowerTable() { return &kLowerAt0; }

}  // namespace var::crt
