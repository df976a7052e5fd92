/*
 * Checks the length and dashes of a GUID's text, parses its five hex groups as numbers, then
 * stores them in EFI_GUID byte order. The output is written only after every group has parsed, so
 * a refusal leaves it unchanged.
 */
#include "guid_text.h"

#include <cctype>

namespace mkfv {

namespace {

// The caller must ensure the digits lie inside text; ParseGuid does so by checking the length
// first.
bool ParseHex(const std::string& text, std::size_t begin, std::size_t digits, std::uint64_t* value) {
  *value = 0;
  for (std::size_t i = begin; i < begin + digits; ++i) {
    char c = text[i];
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    *value = (*value << 4) | static_cast<std::uint64_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10));
  }
  return true;
}

}  // namespace

bool ParseGuid(const std::string& Text, GuidBytes* Guid) {
  if (Text.size() != 36 || Text[8] != '-' || Text[13] != '-' || Text[18] != '-' || Text[23] != '-') return false;
  std::uint64_t d1, d2, d3, d4, d5;
  if (!ParseHex(Text, 0, 8, &d1) || !ParseHex(Text, 9, 4, &d2) || !ParseHex(Text, 14, 4, &d3) ||
      !ParseHex(Text, 19, 4, &d4) || !ParseHex(Text, 24, 12, &d5)) {
    return false;
  }
  // The first three groups go low byte first, the last two in text order: 12345678-9abc-... starts
  // 78 56 34 12 bc 9a.
  GuidBytes& g = *Guid;
  for (int i = 0; i < 4; ++i) g[i] = static_cast<std::uint8_t>(d1 >> (8 * i));
  for (int i = 0; i < 2; ++i) g[4 + i] = static_cast<std::uint8_t>(d2 >> (8 * i));
  for (int i = 0; i < 2; ++i) g[6 + i] = static_cast<std::uint8_t>(d3 >> (8 * i));
  g[8] = static_cast<std::uint8_t>(d4 >> 8);
  g[9] = static_cast<std::uint8_t>(d4);
  for (int i = 0; i < 6; ++i) g[10 + i] = static_cast<std::uint8_t>(d5 >> (8 * (5 - i)));
  return true;
}

}  // namespace mkfv
