#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

#include "guids.h"
#include "store_decoder.h"
#include "store_verdict.h"
#include "store_image.h"
#include "text_forms.h"

namespace spvar {
namespace {

using test::StoreImage;
using test::kStoreOffset;

// Region and message fragment must match in the same problem, so the right words filed under the
// wrong region do not count. The fragments are case-sensitive pieces of the decoder's messages;
// rewording one there means changing it here.
bool HasProblem(const StoreDump& d, Region where, const std::string& words) {
  for (const Problem& p : d.Problems) {
    if (p.Where == where && p.What.find(words) != std::string::npos) return true;
  }
  return false;
}

std::string Problems(const StoreDump& d) {
  std::string all;
  for (const Problem& p : d.Problems) all += p.What + "\n";
  return all;
}

TEST(StoreDecoder, ReadsEveryRecordStateAndWhichRecordStandsForItsVariable) {
  for (bool auth : {true, false}) {
    StoreImage image(auth);
    const size_t deleted = image.AddRecord("Old", EFI_GLOBAL_VARIABLE, 0x3C, {1});
    image.AddRecord("Boot0000", EFI_GLOBAL_VARIABLE, 0x3E, {1, 2});  // superseded by the next one
    image.AddRecord("Boot0000", EFI_GLOBAL_VARIABLE, 0x3F, {3, 4, 5});
    image.AddRecord("db", EFI_IMAGE_SECURITY_DATABASE_GUID, 0x3E, {9});  // no twin: still current
    image.AddRecord("Half", EFI_GLOBAL_VARIABLE, 0x7F, {7, 7});
    const size_t torn = image.AddRecord("Torn", EFI_GLOBAL_VARIABLE, 0xFF, {});

    const StoreDump d = DecodeStore(image.bytes);
    EXPECT_TRUE(d.Volume.Valid);
    EXPECT_TRUE(d.Problems.empty()) << Problems(d);
    EXPECT_STREQ(d.Store.Status, "valid");
    EXPECT_EQ(d.Store.AuthFormat, auth);
    ASSERT_EQ(d.Store.Records.size(), 6u);
    // Both arrays follow the order of the AddRecord calls. Of the two 0x3E records, index 1 gives
    // way to the live record at index 2 with the same name and GUID, while index 3 has no such
    // rival and stays current.
    const RecordStateKind kinds[] = {RecordStateKind::Deleted,       RecordStateKind::BeingReplaced,
                                     RecordStateKind::Live,          RecordStateKind::BeingReplaced,
                                     RecordStateKind::HeaderOnly,    RecordStateKind::Torn};
    const bool current[] = {false, false, true, true, false, false};
    for (size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(d.Store.Records[i].Kind, kinds[i]) << i;
      EXPECT_EQ(d.Store.Records[i].StandsForVariable, current[i]) << i;
    }
    EXPECT_EQ(d.Store.Records[0].Offset, deleted);
    EXPECT_EQ(d.Store.Records[2].Name, "Boot0000");
    EXPECT_EQ(d.Store.Records[2].Data, (std::vector<uint8_t>{3, 4, 5}));
    EXPECT_EQ(FormatGuid(d.Store.Records[3].VendorGuid), FormatGuid(EFI_IMAGE_SECURITY_DATABASE_GUID));
    EXPECT_EQ(d.Store.Records[5].Offset, torn);
    // A header with an erased state counts for its own length only. In the auth layout the first
    // record starts at 100 and the torn one at 476, so the used part ends at 536 and 16384 - 536 =
    // 15848 bytes are free.
    EXPECT_EQ(d.Store.UsedEnd, torn + (auth ? 60 : 32));
    EXPECT_EQ(d.Store.FreeBytes, 0x4000 - d.Store.UsedEnd);
    EXPECT_STREQ(d.WorkSpace.Status, "valid");
    EXPECT_STREQ(d.WorkSpace.Journal, "idle");
    EXPECT_EQ(d.WorkSpace.FreeOffset, 0x4020u);
  }
}

// A file of nothing but 0xFF has no volume header and no store, yet it must be told apart from a
// damaged one, so the problem list stays empty.
TEST(StoreDecoder, BlankFileIsReportedAsBlankWithoutProblems) {
  const StoreDump d = DecodeStore(std::vector<uint8_t>(0xC000, 0xFF));
  EXPECT_TRUE(d.Volume.Blank);
  EXPECT_FALSE(d.Store.Present);
  EXPECT_STREQ(d.WorkSpace.Status, "blank");
  EXPECT_TRUE(d.Problems.empty()) << Problems(d);
}

// The first entry takes 40 + 40 bytes from 0x4020, so the second starts at 0x4070. Its records
// carry 8 private bytes each and so lie 48 bytes apart; a walk that ignored the private size would
// misread the second and third.
TEST(StoreDecoder, JournalWithAWriteInProgress) {
  StoreImage image;
  const size_t done = image.AddJournalEntry(0xF8, {0xF9});
  const size_t pending = image.AddJournalEntry(0xFC, {0xF9, 0xFD, 0xFF}, 8);
  const StoreDump d = DecodeStore(image.bytes);
  EXPECT_TRUE(d.Problems.empty()) << Problems(d);
  EXPECT_STREQ(d.WorkSpace.Journal, "write in progress");
  ASSERT_EQ(d.WorkSpace.Entries.size(), 2u);
  EXPECT_EQ(d.WorkSpace.Entries[0].Offset, done);
  EXPECT_EQ(d.WorkSpace.Entries[1].Offset, pending);
  ASSERT_EQ(d.WorkSpace.Entries[1].Records.size(), 3u);
  EXPECT_EQ(d.WorkSpace.Entries[1].Records[1].State, 0xFD);
  EXPECT_EQ(d.WorkSpace.Entries[1].Records[2].TargetLba, 2u);
  // The image holds -0x8000 + 0x1000 * 2 as an unsigned 64-bit field, and it has to come back
  // signed.
  EXPECT_EQ(d.WorkSpace.Entries[1].Records[2].TargetDelta, -0x6000);
  EXPECT_EQ(d.WorkSpace.FreeOffset, pending + 40 + 3 * 48);
}

// A replacement of the variable region staged in the spare area and not yet copied to its
// target: the dump names it and judges the store the next start will produce from the spare,
// not only the half-rewritten region the file holds now.
TEST(StoreDecoder, NamesAStagedReplacementAndChecksTheStoreTheNextStartProduces) {
  StoreImage next;
  next.AddRecord("Boot0000", EFI_GLOBAL_VARIABLE, 0x3F, {1, 2, 3});
  struct Case {
    const char* label;
    bool sound;  // the staged image is a sound variable region
  } cases[] = {{"sound staged image", true}, {"staged image without a store", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    StoreImage image;
    // State 0xFD marks data that is in the spare while its target is unfinished. The builder gives
    // the record 0x1000 bytes at offset 0 of block 0; the two writes below turn that into 0x3FB8
    // bytes at offset 0x48.
    const size_t entry = image.AddJournalEntry(0xFC, {0xFD});
    common::WriteLe64(&image.bytes[entry + 40 + 16], kStoreOffset);            // TargetOffset
    common::WriteLe64(&image.bytes[entry + 40 + 24], 0x4000 - kStoreOffset);   // DataLength
    if (c.sound) std::memcpy(&image.bytes[0x8000], next.bytes.data(), 0x4000);
    else std::memset(&image.bytes[0x8000], 0x00, 0x4000);
    // The first 0x1000 bytes stay, volume and store headers included, so the verdict on the next
    // start has to come from the spare and not from the region at 0.
    std::memset(image.bytes.data() + 0x1000, 0xFF, 0x3000);  // the copy to the target was cut short

    const StoreDump d = DecodeStore(image.bytes);
    ASSERT_TRUE(d.WorkSpace.StagedWrite);
    EXPECT_EQ(d.WorkSpace.StagedFrom, 0u);
    EXPECT_EQ(d.WorkSpace.StagedTo, 0x4000u);
    EXPECT_EQ(std::string(d.WorkSpace.NextStartStore), c.sound ? "valid" : "corrupt");
    // Comparing with !c.sound tests both directions: the sound image may raise none of the three
    // messages, and the zeroed one must raise at least one.
    EXPECT_EQ(HasProblem(d, Region::Volume, "after the next start finishes the staged write") ||
                  HasProblem(d, Region::VariableStore, "after the next start finishes the staged write") ||
                  HasProblem(d, Region::Volume, "leaves no valid volume header"),
              !c.sound)
        << Problems(d);
    const std::string text = RenderDumpText(d);
    EXPECT_NE(text.find("the next start finishes a replacement of 0x0000\u20130x4000 from the spare"), std::string::npos)
        << text;
  }
  // A record not yet staged, or one whose target is done, names no replacement.
  for (uint8_t state : {uint8_t{0xFF}, uint8_t{0xF9}}) {
    StoreImage image;
    image.AddJournalEntry(0xFC, {state, 0xFF});
    EXPECT_FALSE(DecodeStore(image.bytes).WorkSpace.StagedWrite) << int(state);
  }
}

// Each damage, made to an otherwise sound image, is named in the region where it lies.
TEST(StoreDecoder, NamesEachKindOfDamage) {
  // The expected problem only has to be among those reported, since one damaged field can upset
  // several checks.
  struct Case {
    const char* label;
    std::function<void(StoreImage&)> damage;
    Region where;
    const char* words;
  } cases[] = {
      {"volume checksum", [](StoreImage& i) { i.bytes[0x2C] ^= 1; }, Region::Volume, "checksum is wrong"},
      {"volume signature",
       [](StoreImage& i) {
         // Resealing makes the checksum right again, so the signature is what the decoder has to
         // object to.
         i.bytes[0x28] = 'X';
         i.SealVolumeHeader();
       },
       Region::Volume, "not \"_FVH\""},
      {"header length past the region",
       [](StoreImage& i) {
         // A header of 0x3FF0 bytes leaves 16 bytes before 0x4000, fewer than the 28 a store
         // header takes.
         common::WriteLe16(&i.bytes[0x30], 0x3FF0);
         i.SealVolumeHeader();
       },
       Region::Volume, "does not leave a variable store"},
      {"store header", [](StoreImage& i) { i.bytes[kStoreOffset + 21] = 0xFF; }, Region::VariableStore, "corrupt"},
      {"store size past the region",
       [](StoreImage& i) { common::WriteLe32(&i.bytes[kStoreOffset + 16], 0x10000); }, Region::VariableStore,
       "not 0x3fb8"},
      {"record past the store end",
       [](StoreImage& i) {
         const size_t at = i.AddRecord("Big", EFI_GLOBAL_VARIABLE, 0x3F, {1});
         // 0x5000 is more than the whole 0x4000-byte region, so the record cannot fit wherever it
         // starts.
         common::WriteLe32(&i.bytes[at + 40], 0x5000);
       },
       Region::VariableStore, "claims more bytes"},
      {"stray byte in free space", [](StoreImage& i) { i.bytes[0x2000] = 0; }, Region::VariableStore, "not erased"},
      {"unknown record state", [](StoreImage& i) { i.AddRecord("Odd", EFI_GLOBAL_VARIABLE, 0x35, {}); },
       Region::VariableStore, "none of the known states"},
      {"two live copies",
       [](StoreImage& i) {
         i.AddRecord("Twice", EFI_GLOBAL_VARIABLE, 0x3F, {1});
         i.AddRecord("Twice", EFI_GLOBAL_VARIABLE, 0x3F, {2});
       },
       Region::VariableStore, "2 live records of \"Twice\""},
      {"work-space CRC", [](StoreImage& i) { i.bytes[0x4010] ^= 0xFF; }, Region::WorkSpace, "wrong CRC"},
      {"work space given up", [](StoreImage& i) { i.bytes[0x4014] = 0xFC; }, Region::WorkSpace, "given up"},
      {"journal entry too large",
       [](StoreImage& i) {
         const size_t at = i.AddJournalEntry(0xFC, {0xFF});
         // Byte 24 of the entry holds its record count. At 40 bytes a record this count asks for
         // more than 2^53 bytes.
         common::WriteLe64(&i.bytes[at + 24], 0xFFFFFFFFFFFFull);
       },
       Region::WorkSpace, "does not fit the work space"},
      {"volume erased under a pending write",
       [](StoreImage& i) {
         i.AddJournalEntry(0xFC, {0xFD});
         // The pending record targets exactly these 0x1000 bytes, which is why the lost headers
         // are described as restorable.
         std::memset(i.bytes.data(), 0xFF, 0x1000);
       },
       Region::Volume, "the next start restores them from the spare area"},
      {"stray byte after the journal", [](StoreImage& i) { i.bytes[0x7000] = 0x12; }, Region::WorkSpace,
       "after the journal's last entry"},
  };
  for (const Case& c : cases) {
    StoreImage image;
    c.damage(image);
    const StoreDump d = DecodeStore(image.bytes);
    EXPECT_TRUE(HasProblem(d, c.where, c.words)) << c.label << ":\n" << Problems(d);
  }
}

// 0x5000 bytes cover the whole variable region but only a quarter of the work space and none of
// the spare, so the record is still decoded while the other two regions count as absent.
TEST(StoreDecoder, ShortFileSaysSoAndDecodesOnlyWhatItHolds) {
  StoreImage image;
  image.AddRecord("Kept", EFI_GLOBAL_VARIABLE, 0x3F, {1});
  image.bytes.resize(0x5000);
  const StoreDump d = DecodeStore(image.bytes);
  EXPECT_TRUE(HasProblem(d, Region::Volume, "holds 20480 bytes"));
  ASSERT_EQ(d.Store.Records.size(), 1u);
  EXPECT_FALSE(d.WorkSpace.Present);
  EXPECT_FALSE(d.Spare.Present);
  EXPECT_FALSE(DecodeStore({}).Store.Present);
}

// Hostile input: random files and randomly damaged sound images, decoded and rendered both ways.
// The sanitizer build turns any read outside the file into a failure.
TEST(StoreDecoder, SurvivesRandomAndMutatedFiles) {
  // A fixed seed with plain modulo on the raw generator yields the same files in every run, so a
  // failing round can be repeated.
  std::mt19937 rng(20261223);
  StoreImage sound;
  sound.AddRecord("Boot0000", EFI_GLOBAL_VARIABLE, 0x3F, {1, 2, 3});
  sound.AddRecord("PK", EFI_GLOBAL_VARIABLE, 0x3E, std::vector<uint8_t>(100, 0xAB));
  sound.AddJournalEntry(0xFC, {0xFD, 0xFF}, 4);
  for (int round = 0; round < 400; ++round) {
    std::vector<uint8_t> file;
    // A quarter of the rounds are pure noise, from 0 to 0xCFFF bytes and so sometimes longer than
    // a full image. The others overwrite 1 to 40 bytes of the sound one.
    if (round % 4 == 0) {
      file.resize(rng() % 0xD000);
      for (auto& b : file) b = static_cast<uint8_t>(rng());
    } else {
      file = sound.bytes;
      for (int n = 0, count = 1 + static_cast<int>(rng() % 40); n < count; ++n) {
        // Aim at the headers most of the time, where damage changes the walks.
        const size_t at = rng() % 2 ? rng() % 0x200 : (rng() % 2 ? 0x4000 + rng() % 0x200 : rng() % file.size());
        file[at] = static_cast<uint8_t>(rng());
      }
    }
    const StoreDump d = DecodeStore(file);
    EXPECT_FALSE(RenderDumpText(d).empty());
    EXPECT_EQ(RenderDumpJson(d).front(), '{');
  }
}

TEST(StoreDecoder, TextAndJsonCarryTheRecords) {
  StoreImage image;
  image.AddRecord("Boot\"0", EFI_GLOBAL_VARIABLE, 0x3F, {0xDE, 0xAD});
  // Torn while its name was written: the name's bytes are still erased.
  const size_t torn = image.AddRecord("Half", EFI_GLOBAL_VARIABLE, 0x7F, {});
  // The name field is 2 * (4 + 1) = 10 bytes long and follows the 60-byte header, hence the 10 in
  // the expected text.
  std::memset(&image.bytes[torn + 60], 0xFF, 10);
  const StoreDump d = DecodeStore(image.bytes);
  const std::string text = RenderDumpText(d);
  EXPECT_NE(text.find("header only (0x7f)  NV|BS|RT  8be4df61-93ca-11d2-aa0d-00e098032b8c  (no terminated name in 10 bytes)"),
            std::string::npos)
      << text;
  // The first record lies at 0x48 + 28 = 0x64. The quote inside the name has to be escaped, or it
  // would seem to end the name.
  EXPECT_NE(text.find("0x0064  live (0x3f)  NV|BS|RT  8be4df61-93ca-11d2-aa0d-00e098032b8c  \"Boot\\\"0\"  2 bytes  dead"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("problems: none"), std::string::npos);
  const std::string json = RenderDumpJson(d);
  EXPECT_NE(json.find("\"name\":\"Boot\\\"0\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"data\":\"dead\""), std::string::npos) << json;
}

}  // namespace
}  // namespace spvar

namespace spvar {
namespace {

using test::StoreImage;

// What the next start does with a file, as the partition's own checks decide it.
TEST(StoreVerdict, NamesWhatTheNextStartDoes) {
  const EFI_GUID vendor = {0x5EC0DE01, 0x1234, 0x4321, {1, 2, 3, 4, 5, 6, 7, 8}};
  auto damagedHeader = [](std::vector<uint8_t>& b) { b[0x32] ^= 0x04; };
  struct Case {
    const char* what;
    std::function<std::vector<uint8_t>()> build;
    const char* nextStart;
  } cases[] = {
      {"a formatting cut short with other bytes behind the region",
       [] {
         std::vector<uint8_t> b = StoreImage(true, false).bytes;
         std::fill(b.begin() + 0x20, b.begin() + 0x4000, 0xFF);
         b[0x6000] = 0x5A;
         return b;
       },
       "formats the whole volume: everything in it is lost"},
      {"a formatting cut short on a blank volume",
       [] {
         std::vector<uint8_t> b = StoreImage(true, false).bytes;
         std::fill(b.begin() + 0x20, b.begin() + 0x4000, 0xFF);
         return b;
       },
       "formats the store again (its formatting was cut short; it holds no variable)"},
      {"a plain-layout store behind a damaged header",
       [&] {
         StoreImage image(false);
         image.AddRecord("One", vendor, 0x3F, {1});
         image.AddRecord("Two", vendor, 0x3F, {2, 2});
         damagedHeader(image.bytes);
         return image.bytes;
       },
       "rewrites the volume header and keeps 2 variables"},
      {"one deleted and one live record behind a damaged header",
       [&] {
         StoreImage image;
         image.AddRecord("Gone", vendor, 0x3D, {1, 2, 3});
         image.AddRecord("Here", vendor, 0x3F, {4});
         damagedHeader(image.bytes);
         return image.bytes;
       },
       "rewrites the volume header and keeps 1 variable"},
      {"a destroyed region while its rewrite is in progress",
       [] {
         StoreImage image;
         image.AddJournalEntry(0xFC, {0xFD});
         std::fill(image.bytes.begin(), image.bytes.begin() + 0x100, 0x00);
         return image.bytes;
       },
       "restores the variable region from the spare area (a rewrite of it was cut short)"},
      {"a destroyed region with nothing in progress",
       [] {
         StoreImage image;
         image.AddJournalEntry(0xF8, {0xF9});
         std::fill(image.bytes.begin(), image.bytes.begin() + 0x100, 0x00);
         return image.bytes;
       },
       "formats the variable region afresh: every variable in it is lost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> bytes = c.build();
    EXPECT_EQ(JudgeStore(bytes, bytes.size()).NextStart, c.nextStart);
  }
}

}  // namespace
}  // namespace spvar
