#include <gtest/gtest.h>

#include <string>

#include "variable/language_match.h"

namespace var {
namespace {

// Views over string literals, which outlive the test (a temporary std::string would not).
AsciiText Text(const char* s) { return BoundedAscii(s, __builtin_strlen(s)); }
AsciiText Text(const std::string& s) { return BoundedAscii(s.data(), s.size()); }
std::string Str(AsciiSlice s) { return std::string(s.Data, s.Length); }

TEST(IsoMatch, MatchesThreeLetterEntries) {
  std::string codes = "engfradeu";
  AsciiSlice best;
  ASSERT_TRUE(BestIsoMatch(Text(codes), Text("fra"), &best));
  EXPECT_EQ(Str(best), "fra");
  EXPECT_EQ(IsoIndexOf(Text(codes), best), 1u);
  ASSERT_TRUE(BestIsoMatch(Text(codes), Text("de"), &best));  // shorter request: prefix compare
  EXPECT_EQ(Str(best), "deu");
  EXPECT_FALSE(BestIsoMatch(Text(codes), Text("spa"), &best));
  ASSERT_TRUE(IsoEntryAt(Text(codes), 2, &best));
  EXPECT_EQ(Str(best), "deu");
  EXPECT_FALSE(IsoEntryAt(Text(codes), 3, &best));
}

TEST(IsoMatch, StaysInsideUnterminatedCodes) {
  // Five bytes with no terminator: the last entry is short and must not be read past.
  char codes[5] = {'e', 'n', 'g', 'f', 'r'};
  AsciiSlice best;
  EXPECT_FALSE(BestIsoMatch(BoundedAscii(codes, sizeof(codes)), Text("fra"), &best));
  EXPECT_FALSE(IsoEntryAt(BoundedAscii(codes, sizeof(codes)), 1, &best));
}

struct RfcCase {
  const char* codes;
  const char* requested;
  const char* best;  // null: no match
  UINTN index;
};

TEST(RfcMatch, FollowsPrefixAndCutBackRules) {
  const RfcCase cases[] = {
      {"en-US;fr-FR", "fr", "fr-FR", 1},
      {"en-US;fr-FR", "en-US", "en-US", 0},
      {"en-US;fr-FR", "en-US-x-private", "en-US", 0},  // cut back at '-'
      {"en-US;fr-FR", "de-DE", nullptr, 0},
      {";;en;;fr-CA;", "fr-CA", "fr-CA", 1},  // runs of ';' are skipped
      {"en-US;fr-FR", "fr-FR;en-US", "fr-FR", 1},  // the request stops at ';'
      {"e;en-GB", "en", "en-GB", 1},  // entries shorter than the request are passed over
      {"en-US;fr-FR", "", "en-US", 0},  // an empty tag takes the first entry
      {";;fr-FR;en-US", ";en-US", "fr-FR", 0},  // so does one that starts with ';'
      {";;", "", nullptr, 0},  // unless there is no entry at all
  };
  for (const RfcCase& c : cases) {
    SCOPED_TRACE(std::string(c.codes) + " / " + c.requested);
    AsciiSlice best;
    bool found = BestRfcMatch(Text(c.codes), Text(c.requested), &best);
    ASSERT_EQ(found, c.best != nullptr);
    if (!found) continue;
    EXPECT_EQ(Str(best), c.best);
    EXPECT_EQ(RfcIndexOf(Text(c.codes), best), c.index);
  }
}

TEST(RfcMatch, EntryAtIndexRefusesMissingEntries) {
  AsciiSlice entry;
  ASSERT_TRUE(RfcEntryAt(Text("en-US;fr-FR"), 1, &entry));
  EXPECT_EQ(Str(entry), "fr-FR");
  EXPECT_FALSE(RfcEntryAt(Text("en-US;fr-FR"), 2, &entry));
}

}  // namespace
}  // namespace var
