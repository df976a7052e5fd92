// The image's C runtime against the host C library: the cryptographic library was written for
// the C functions' exact behaviour, so each one is compared on the inputs where they differ most.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "authvar/image_crt.h"

namespace var::crt {
namespace {

// Each ordered pair is tried, so both argument orders and equal strings are covered. Only the sign
// of a comparison is checked, as C leaves its size open. "\xff\x01" must sort after the letters,
// because bytes compare as unsigned char. The search results are compared as pointers, so a match
// must be at the same place in the same string.
TEST(ImageCrt, StringFunctionsMatchTheCLibrary) {
  const char* texts[] = {"", "a", "abc", "abd", "ab", "hello world", "\xff\x01"};
  for (const char* a : texts) {
    EXPECT_EQ(StrLen(a), std::strlen(a));
    for (const char* b : texts) {
      EXPECT_EQ(StrCmp(a, b) < 0, std::strcmp(a, b) < 0) << a << " / " << b;
      EXPECT_EQ(StrCmp(a, b) == 0, std::strcmp(a, b) == 0);
      EXPECT_EQ(StrNCmp(a, b, 2) == 0, std::strncmp(a, b, 2) == 0);
      EXPECT_EQ(StrStr(a, b), std::strstr(a, b)) << a << " / " << b;
      EXPECT_EQ(StrSpn(a, b), std::strspn(a, b));
      EXPECT_EQ(StrCSpn(a, b), std::strcspn(a, b));
      EXPECT_EQ(StrPBrk(a, b), std::strpbrk(a, b));
    }
    EXPECT_EQ(StrChr(a, 'l'), std::strchr(a, 'l'));
    // The terminator counts as part of the string: searching for it yields a pointer to the end,
    // not null.
    EXPECT_EQ(StrChr(a, '\0'), std::strchr(a, '\0'));
    EXPECT_EQ(StrRChr(a, 'l'), std::strrchr(a, 'l'));
  }
  char d1[8], d2[8];
  // The filler shows how far the copy writes: "ab" with a count of 6 gives a, b, four zeros, and
  // the last two x bytes stay.
  std::memset(d1, 'x', 8);
  std::memset(d2, 'x', 8);
  EXPECT_EQ(std::memcmp(StrNCpy(d1, "ab", 6), std::strncpy(d2, "ab", 6), 8), 0);
}

TEST(ImageCrt, NumberParsingMatchesTheCLibrary) {
  // With base 0 the prefix picks the base: "08" is octal and stops at the 8 with value 0. "0X" has
  // no hex digit, so just its "0" is taken. The long numbers sit on and one past the limits of a
  // 64-bit long and unsigned long.
  const char* inputs[] = {"0", "  42", "-17", "+9", "0x1F", "0X", "017", "08", "z", "",
                          "9223372036854775807", "9223372036854775808", "-9223372036854775808",
                          "-9223372036854775809", "18446744073709551615", "18446744073709551616", "12abc"};
  for (const char* s : inputs) {
    for (int base : {0, 10, 16, 8}) {
      char* mineEnd = nullptr;
      char* theirEnd = nullptr;
      bool overflowed = false;
      // The C library sets errno on overflow but never clears it, so an earlier ERANGE would be
      // read as this call's.
      errno = 0;
      long theirs = std::strtol(s, &theirEnd, base);
      bool theyOverflowed = errno == ERANGE;
      long mine = StrToL(s, &mineEnd, base, &overflowed);
      EXPECT_EQ(mine, theirs) << s << " base " << base;
      EXPECT_EQ(mineEnd, theirEnd) << s << " base " << base;
      EXPECT_EQ(overflowed, theyOverflowed) << s << " base " << base;
      errno = 0;
      unsigned long theirsU = std::strtoul(s, &theirEnd, base);
      theyOverflowed = errno == ERANGE;
      // The flag still holds the signed result here, so StrToUL must also write false:
      // 9223372036854775808 in base 10 overflows long but fits unsigned long.
      unsigned long mineU = StrToUL(s, &mineEnd, base, &overflowed);
      EXPECT_EQ(mineU, theirsU) << s << " base " << base;
      EXPECT_EQ(overflowed, theyOverflowed) << s << " base " << base;
    }
  }
}

int CompareInts(const void* a, const void* b) {
  int x = *static_cast<const int*>(a), y = *static_cast<const int*>(b);
  // Yields -1, 0 or 1 without the overflow a plain subtraction could have.
  return (x > y) - (x < y);
}

TEST(ImageCrt, SortOrdersLikeTheCLibrary) {
  std::vector<int> values;
  unsigned seed = 7;
  // Values lie in 0..49, so 1000 of them repeat often; equal ints look alike, so the order among
  // equals cannot affect the result.
  for (int i = 0; i < 1000; ++i) values.push_back(static_cast<int>((seed = seed * 1103515245 + 12345) >> 16) % 50);
  std::vector<int> expected = values;
  std::qsort(expected.data(), expected.size(), sizeof(int), CompareInts);
  QSort(values.data(), values.size(), sizeof(int), CompareInts);
  EXPECT_EQ(values, expected);
}

TEST(ImageCrt, CharacterTablesMatchTheCLocale) {
  // The table pointer must point 128 entries into its storage, since a sign-extended char indexes
  // it from -128.
  const UINT16* table = *CtypeTable();
  const INT32* lower = *ToLowerTable();
  for (int c = -128; c < 256; ++c) {
    int host = c < 0 ? 0 : c;  // the C locale classifies only 0..127
    bool ascii = c >= 0 && c < 128;
    EXPECT_EQ((table[c] & kCtypeAlpha) != 0, ascii && std::isalpha(host) != 0) << c;
    EXPECT_EQ((table[c] & kCtypeDigit) != 0, ascii && std::isdigit(host) != 0) << c;
    EXPECT_EQ((table[c] & kCtypeSpace) != 0, ascii && std::isspace(host) != 0) << c;
    EXPECT_EQ((table[c] & kCtypeXDigit) != 0, ascii && std::isxdigit(host) != 0) << c;
    EXPECT_EQ((table[c] & kCtypePunct) != 0, ascii && std::ispunct(host) != 0) << c;
    EXPECT_EQ((table[c] & kCtypeUpper) != 0, ascii && std::isupper(host) != 0) << c;
    EXPECT_EQ((table[c] & kCtypeCntrl) != 0, ascii && std::iscntrl(host) != 0) << c;
    EXPECT_EQ((table[c] & kCtypePrint) != 0, ascii && std::isprint(host) != 0) << c;
    EXPECT_EQ(lower[c], ascii ? std::tolower(c) : c) << c;
  }
}

}  // namespace
}  // namespace var::crt
