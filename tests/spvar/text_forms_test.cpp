/*
 * Checks the conversions between text and binary forms: GUIDs, attribute masks, names with a GUID
 * attached, hex, JSON strings and UTF-8. Parsers report failure through an empty optional, so a
 * refused input is tested with EXPECT_FALSE and accepted ones are compared with the exact value.
 * The cases are independent of each other and use no files.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "guids.h"
#include "text_forms.h"

namespace spvar {
namespace {

bool Same(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, 16) == 0; }

TEST(Guid, ParsesAnyCaseAndPrintsLowercase) {
  auto g = ParseGuid("8BE4DF61-93ca-11D2-AA0D-00E098032B8C");
  ASSERT_TRUE(g);
  EXPECT_TRUE(Same(*g, EFI_GLOBAL_VARIABLE));
  EXPECT_EQ(FormatGuid(EFI_IMAGE_SECURITY_DATABASE_GUID), "d719b2cb-3d3a-4596-a3bc-dad00e67656f");
  // In turn: nothing at all, one digit short, a wrong separator at the right length, and a last
  // digit that is not hex.
  for (const char* bad : {"", "8be4df61-93ca-11d2-aa0d-00e098032b8", "8be4df61x93ca-11d2-aa0d-00e098032b8c",
                          "8be4df61-93ca-11d2-aa0d-00e098032b8g"}) {
    EXPECT_FALSE(ParseGuid(bad)) << bad;
  }
}

// Names add up as bits, so BS|RT|AT is 2 + 4 + 0x20 = 0x26. One unknown or empty part refuses the
// whole text instead of being skipped.
TEST(Attributes, ParsesNamesAndNumbers) {
  struct Case {
    const char* text;
    std::optional<uint32_t> value;
  } cases[] = {
      {"NV|BS|RT", 7u}, {"nv,bs", 3u}, {"BS|RT|AT", 0x26u}, {"HR|NV|BS|RT", 0xFu}, {"AW|NV|BS", 0x43u},
      {"7", 7u},        {"0x27", 0x27u}, {"NV|XX", std::nullopt}, {"NV|", std::nullopt}, {"", std::nullopt},
      {"0x1G", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseAttributes(c.text), c.value) << c.text;
  EXPECT_EQ(FormatAttributes(0x27), "NV|BS|RT|AT");
  // 0x103 is NV and BS plus a bit without a name, which is kept as hex so that printing loses
  // nothing.
  EXPECT_EQ(FormatAttributes(0x103), "NV|BS|0x100");
  EXPECT_EQ(FormatAttributes(0), "0");
}

TEST(NameGuid, SplitsTheEfivarfsForm) {
  auto ng = SplitNameGuid("Boot0001-8be4df61-93ca-11d2-aa0d-00e098032b8c");
  ASSERT_TRUE(ng);
  EXPECT_EQ(ng->Name, "Boot0001");
  EXPECT_TRUE(Same(ng->Guid, EFI_GLOBAL_VARIABLE));
  EXPECT_FALSE(SplitNameGuid("Boot0001"));
  // A GUID with no name before it is refused.
  EXPECT_FALSE(SplitNameGuid("-8be4df61-93ca-11d2-aa0d-00e098032b8c"));
  EXPECT_TRUE(Same(DefaultGuidFor("dbx"), EFI_IMAGE_SECURITY_DATABASE_GUID));
  EXPECT_TRUE(Same(DefaultGuidFor("certdb"), CERT_DB_GUID));
  EXPECT_TRUE(Same(DefaultGuidFor("PK"), EFI_GLOBAL_VARIABLE));
}

TEST(Hex, RoundTripsAndRefusesBadDigits) {
  std::vector<uint8_t> bytes = {0x00, 0xAB, 0x7F};
  EXPECT_EQ(ToHex(bytes), "00ab7f");
  // Spaces and colons may separate bytes, but an odd number of digits is refused.
  EXPECT_EQ(FromHex("00 AB:7f"), bytes);
  EXPECT_FALSE(FromHex("abc"));
  EXPECT_FALSE(FromHex("zz"));
}

TEST(Json, EscapesControlCharacters) {
  EXPECT_EQ(JsonString("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u0001\"");
}

}  // namespace
}  // namespace spvar

namespace spvar {
namespace {

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(TextForms, NamesCarryTheirGuidInEveryFormTheLinuxToolsWriteAndNoLookalike) {
  const EFI_GUID vendor = *ParseGuid("5fb4d8e3-8c8f-4d35-a4e1-7d5b7b9c2a1f");
  for (const char* form : {"Bar-5fb4d8e3-8c8f-4d35-a4e1-7d5b7b9c2a1f", "Bar-{5fb4d8e3-8c8f-4d35-a4e1-7d5b7b9c2a1f}",
                           "5fb4d8e3-8c8f-4d35-a4e1-7d5b7b9c2a1f-Bar"}) {
    SCOPED_TRACE(form);
    auto split = SplitNameGuid(form);
    ASSERT_TRUE(split);
    EXPECT_EQ(split->Name, "Bar");
    EXPECT_TRUE(SameGuid(split->Guid, vendor));
  }
  // A digit short, a group too long, braces left open: no GUID, and each one looks like one.
  for (const char* typo : {"Bar-5fb4d8e3-8c8f-4d35-a4e1-7d5b7b9c2a1", "Bar-5fb4d8e3-8c8f-4d35-a4e1f-7d5b7b9c2a1f",
                           "Bar-{5fb4d8e3-8c8f-4d35-a4e1-7d5b7b9c2a1f", "5fb4d8e3-8c8f-4d35-a4e1-7d5b7b9c2a1-Bar"}) {
    SCOPED_TRACE(typo);
    EXPECT_FALSE(SplitNameGuid(typo));
    EXPECT_TRUE(GuidLookalike(typo));
  }
  // Dashes, digit groups and even short hex groups are ordinary in names and must not be taken for
  // a mistyped GUID.
  for (const char* name : {"Boot0001", "Boot-Order", "My-Var-2026-12-25", "Key-ab-cd-ef"}) {
    EXPECT_FALSE(GuidLookalike(name)) << name;
  }
  EXPECT_TRUE(SameGuid(*ParseVendor("global"), EFI_GLOBAL_VARIABLE));
  EXPECT_TRUE(SameGuid(*ParseVendor("security"), EFI_IMAGE_SECURITY_DATABASE_GUID));
  EXPECT_TRUE(SameGuid(*ParseVendor("{5fb4d8e3-8c8f-4d35-a4e1-7d5b7b9c2a1f}"), vendor));
  // A misspelt alias gives no value and does not fall back to a default GUID.
  EXPECT_FALSE(ParseVendor("globl"));
}

TEST(TextForms, Utf8IsCheckedToTheByteAndJsonIsAlwaysValidUtf8) {
  struct Case {
    std::string text;
    // Offset of the byte where the first bad sequence starts, or empty for valid text. The cut
    // sequence after "cut" reports 3, its lead byte, and not the end of the text. The other cases
    // include an overlong form, a surrogate and a code point above U+10FFFF.
    std::optional<size_t> firstBad;
  } cases[] = {
      {"plain", std::nullopt},
      {"Gr\xc3\xbc\xc3\x9f" "e", std::nullopt},
      {"\xf0\x9f\x94\x91key", std::nullopt},
      {"Lat\xe9", 3},
      {"Bad\xff\xfeName", 3},
      {"over\xc0\xaflong", 4},
      {"sur\xed\xa0\x80rogate", 3},
      {"cut\xe2\x82", 3},
      {"big\xf4\x90\x80\x80", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Printable(c.text));
    EXPECT_EQ(FirstInvalidUtf8(c.text), c.firstBad);
    const std::string json = JsonString(c.text);
    // This tests whether an offset is present, so a bad byte at offset 0 would fail too.
    EXPECT_FALSE(FirstInvalidUtf8(json)) << "JSON output is valid UTF-8";
  }
  // The single bad byte becomes U+FFFD, three bytes in UTF-8, whereas Printable keeps its value
  // visible as an escape.
  EXPECT_EQ(JsonString("Lat\xe9"), "\"Lat\xef\xbf\xbd\"");
  EXPECT_EQ(Printable("Lat\xe9\n"), "Lat\\xe9\\x0a");
}

}  // namespace
}  // namespace spvar
