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
  for (const char* bad : {"", "8be4df61-93ca-11d2-aa0d-00e098032b8", "8be4df61x93ca-11d2-aa0d-00e098032b8c",
                          "8be4df61-93ca-11d2-aa0d-00e098032b8g"}) {
    EXPECT_FALSE(ParseGuid(bad)) << bad;
  }
}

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
  EXPECT_EQ(FormatAttributes(0x103), "NV|BS|0x100");
  EXPECT_EQ(FormatAttributes(0), "0");
}

TEST(NameGuid, SplitsTheEfivarfsForm) {
  auto ng = SplitNameGuid("Boot0001-8be4df61-93ca-11d2-aa0d-00e098032b8c");
  ASSERT_TRUE(ng);
  EXPECT_EQ(ng->Name, "Boot0001");
  EXPECT_TRUE(Same(ng->Guid, EFI_GLOBAL_VARIABLE));
  EXPECT_FALSE(SplitNameGuid("Boot0001"));
  EXPECT_FALSE(SplitNameGuid("-8be4df61-93ca-11d2-aa0d-00e098032b8c"));
  EXPECT_TRUE(Same(DefaultGuidFor("dbx"), EFI_IMAGE_SECURITY_DATABASE_GUID));
  EXPECT_TRUE(Same(DefaultGuidFor("certdb"), CERT_DB_GUID));
  EXPECT_TRUE(Same(DefaultGuidFor("PK"), EFI_GLOBAL_VARIABLE));
}

TEST(Hex, RoundTripsAndRefusesBadDigits) {
  std::vector<uint8_t> bytes = {0x00, 0xAB, 0x7F};
  EXPECT_EQ(ToHex(bytes), "00ab7f");
  EXPECT_EQ(FromHex("00 AB:7f"), bytes);
  EXPECT_FALSE(FromHex("abc"));
  EXPECT_FALSE(FromHex("zz"));
}

TEST(Json, EscapesControlCharacters) {
  EXPECT_EQ(JsonString("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u0001\"");
}

}  // namespace
}  // namespace spvar
