// The work-space header, its CRC and the journal walk over hand-built images.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ftw/canonical_header.h"
#include "ftw/crc32.h"
#include "ftw/ftw_context.h"
#include "ftw/journal_walk.h"
#include "ftw/volume_io.h"
#include "ftw_fixture.h"

namespace ftwtest {
namespace {

TEST(Crc32, MatchesTheIeeeCheckValue) {
  const char* digits = "123456789";
  EXPECT_EQ(ftw::Crc32(reinterpret_cast<const UINT8*>(digits), 9), 0xCBF43926u);
  EXPECT_EQ(ftw::Crc32(nullptr, 0), 0u);
}

TEST(CanonicalHeader, IsSealedWithStateStillErasedThenMarkedValid) {
  UINT8 header[32];
  ftw::BuildCanonicalHeader(header, 0x3FE0);
  std::vector<UINT8> expected = ExpectedCanonicalHeader();
  EXPECT_EQ(std::vector<UINT8>(header, header + 32), expected);
}

TEST(CanonicalHeader, OnlyTheExactBytesAreValid) {
  ftw::BuildCanonicalHeader(ftw::gModule.CanonicalHeader, 0x3FE0);
  struct Case {
    const char* name;
    UINTN offset;
    UINT8 value;
    bool valid;
  } cases[] = {
      {"as built", 0, 0x2B, true},
      {"state not yet confirmed", 20, 0xFF, false},
      {"state given up", 20, 0xFC, false},
      {"CRC off by one bit", 16, 0x7F, false},
      {"reserved byte cleared", 22, 0x00, false},
      {"capacity changed", 24, 0xE1, false},
  };
  for (const Case& c : cases) {
    std::vector<UINT8> header = ExpectedCanonicalHeader();
    header[c.offset] = c.value;
    EXPECT_EQ(ftw::IsWorkSpaceValid(header.data()), c.valid) << c.name;
  }
}

class JournalWalk : public ::testing::Test {
 protected:
  Storage store_ = Storage(kVolumeBytes, 0xFF);
  JournalWriter journal_{&store_};
  const UINT8* Image() { return store_.data() + kWorkSpace; }

  struct Walked {
    EFI_STATUS Status;
    UINTN Header;
    UINTN Record;
    bool ExtentKnown;
    UINTN FreeFrom;
  };
  // Walks a copy of exactly the work space's size, so that the sanitizer build sees any read
  // past its end.
  Walked Walk() {
    std::vector<UINT8> image(Image(), Image() + kRegion);
    Walked walked{};
    walked.Status = ftw::FindCurrentHeader(image.data(), kRegion, &walked.Header);
    walked.Record = ftw::FindCurrentRecord(image.data(), kRegion, walked.Header);
    UINTN end = 0;
    walked.ExtentKnown = ftw::UsedExtentEnd(image.data(), kRegion, walked.Header, &end);
    walked.FreeFrom = end;
    return walked;
  }
};

TEST_F(JournalWalk, FreeSlotDirectlyAfterTheHeader) {
  journal_.CanonicalHeader();
  Walked walked = Walk();
  EXPECT_EQ(walked.Status, EFI_SUCCESS);
  EXPECT_EQ(walked.Header, 32u);
  EXPECT_EQ(walked.Record, 72u);
  ASSERT_TRUE(walked.ExtentKnown);
  EXPECT_EQ(walked.FreeFrom, 32u);
}

TEST_F(JournalWalk, StepsOverDoneEntriesToTheFirstOpenRecord) {
  journal_.Header(0xF8, 1, 0);
  journal_.Record(0xF9, 0, 0, 10, 0);
  journal_.Header(0xF8, 2, 8);
  journal_.Record(0xF9, 0, 0, 10, 0, 8);
  journal_.Record(0xF9, 0, 0, 10, 0, 8);
  UINTN open = journal_.Header(0xFC, 3, 4);
  journal_.Record(0xF9, 0, 0, 1, 0, 4);
  journal_.Record(0xF9, 0, 0, 1, 0, 4);
  UINTN third = journal_.Record(0xFF, 0, 0, 1, 0, 4);

  Walked walked = Walk();
  EXPECT_EQ(walked.Status, EFI_SUCCESS);
  EXPECT_EQ(walked.Header, open);
  EXPECT_EQ(walked.Record, third);
  ASSERT_TRUE(walked.ExtentKnown);
  EXPECT_EQ(walked.FreeFrom, journal_.Position);

  // With all three done (the group not yet closed) the last record stays current.
  store_[kWorkSpace + third] = 0xF9;
  walked = Walk();
  EXPECT_EQ(walked.Header, open);
  EXPECT_EQ(walked.Record, third);
}

TEST_F(JournalWalk, DoneHeadersUpToTheEndMeanAFullJournal) {
  for (int i = 0; i < 203; ++i) {
    journal_.Header(0xF8, 1, 0);
    journal_.Record(0xF9, 0, 0, 1, 0);
  }
  // The last entry ends exactly at the end of the work space.
  UINTN last = journal_.Header(0xF8, 1, 32);
  journal_.Record(0xF9, 0, 0, 1, 0, 32);
  ASSERT_EQ(journal_.Position, kRegion);
  Walked walked = Walk();
  EXPECT_EQ(walked.Status, EFI_ABORTED);
  EXPECT_EQ(walked.Header, last);
}

// Damaged headers never lead the walk outside the work space (the sanitizer build checks the
// reads); each counts as a full journal on the header it stopped at.
TEST_F(JournalWalk, DamagedHeadersCountAsFullJournal) {
  struct Case {
    const char* name;
    UINT8 state;
    UINT64 recordCount;
    UINT64 privateSize;
  } cases[] = {
      {"open group running past the end", 0xFC, 410, 0},
      {"done group running past the end", 0xF8, 1, 0x4000},
      {"record count that wraps", 0xFC, 0x0400000000000000ULL, 64},
      {"private size that wraps", 0xF8, 2, ~0ULL - 20},
      {"open group without records", 0xFC, 0, 0},
      {"torn header: fields still erased", 0xFE, ~0ULL, ~0ULL},
  };
  for (const Case& c : cases) {
    std::fill(store_.begin(), store_.end(), 0xFF);
    journal_.Position = 32;
    journal_.Header(0xF8, 1, 0);
    journal_.Record(0xF9, 0, 0, 1, 0);
    UINTN damaged = journal_.Header(c.state, c.recordCount, c.privateSize);
    Walked walked = Walk();
    EXPECT_EQ(walked.Status, EFI_ABORTED) << c.name;
    EXPECT_EQ(walked.Header, damaged) << c.name;
    EXPECT_LT(walked.Record, kRegion) << c.name;
    EXPECT_FALSE(walked.ExtentKnown) << c.name;
  }
}

TEST_F(JournalWalk, AFreeSlotWithoutRoomForItsHeaderIsFull) {
  while (journal_.Position + 80 <= kRegion) {
    journal_.Header(0xF8, 1, 0);
    journal_.Record(0xF9, 0, 0, 1, 0);
  }
  Walked walked = Walk();
  EXPECT_EQ(walked.Status, EFI_ABORTED);
  EXPECT_EQ(walked.Header, journal_.Position);
}

// A state-bit update past the first block of the work space lands in the block that holds it.
TEST(StateBit, PositionPastTheFirstBlockLandsInTheNextBlock) {
  Storage store(kVolumeBytes, 0xFF);
  MemoryVolume volume(&store);
  ftw::FTW_CONTEXT context{};
  context.WorkVolume = &volume.Fvb;
  context.WorkAreaLba = 4;
  context.WorkAreaOffset = 0;
  context.WorkBlockBytes = kBlock;
  ASSERT_EQ(ftw::ClearWorkSpaceBit(&context, 4096 + 20, 0x02), EFI_SUCCESS);
  EXPECT_EQ(store[5 * kBlock + 20], 0xFD);
  store[5 * kBlock + 20] = 0xFF;
  EXPECT_EQ(store, Storage(kVolumeBytes, 0xFF)) << "a byte other than the state byte changed";
  store[5 * kBlock + 20] = 0xFD;
  // Bits only ever clear: a second bit keeps the first one cleared.
  ASSERT_EQ(ftw::ClearWorkSpaceBit(&context, 4096 + 20, 0x04), EFI_SUCCESS);
  EXPECT_EQ(store[5 * kBlock + 20], 0xF9);
  volume.FailReads(true);
  EXPECT_EQ(ftw::ClearWorkSpaceBit(&context, 20, 0x01), EFI_ABORTED);
}

}  // namespace
}  // namespace ftwtest
