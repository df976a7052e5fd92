// Start-up: the entry's checks, the volume search and its geometry rules, and recovery of every
// journal state a power loss can leave.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/guid.h"
#include "ftw_fixture.h"

namespace ftwtest {
namespace {

// Each test writes raw bytes into store_, boots over them and checks which bytes start-up changed
// and whether it published the protocol in ftw_. Journal states are built with JournalWriter or by
// hand, so a test can begin in the middle of a write without cutting power. Positions passed to
// WorkByte and WorkLe64 count from kWorkSpace: the canonical header takes 32 bytes, then come
// groups of a 40-byte header and 40-byte records. States advance by clearing bits: a group goes
// from 0xFC (open) to 0xF8 (closed), a record from 0xFF (free) through 0xFD (staged) to 0xF9
// (finished).
constexpr EFI_GUID kOwner = {0xA1B2C3D4, 0x1111, 0x2222, {0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0x00}};
// Records store the signed distance from the spare area to the target, here 0x1000 - 0x8000 =
// -0x7000, so targets below the spare give negative values.
constexpr INT64 kDeltaOfBlock1 = static_cast<INT64>(kBlock) - static_cast<INT64>(kSpare);

class Startup : public FtwFixture {
 protected:
  // Returns a copy, so a range saved before Boot can be compared with store_ afterwards.
  std::vector<UINT8> Bytes(UINTN at, UINTN length) const { return {store_.begin() + at, store_.begin() + at + length}; }
  // The step 29 is odd, so the pattern repeats only every 256 bytes and shifted or partly copied
  // data shows up in a comparison.
  void Fill(UINTN at, UINTN length, UINT8 seed) {
    for (UINTN i = 0; i < length; ++i) store_[at + i] = static_cast<UINT8>(seed + i * 29);
  }
  // Writes straight into the store that Boot starts over, so the journal must be laid down before
  // Boot is called.
  JournalWriter journal_{&store_};
};

TEST_F(Startup, EntryChecksRevisionAndNeedsABlockDevice) {
  StartCore();
  EFI_MM_SYSTEM_TABLE old = core::gMmst;
  // Only the copy is altered; core::gMmst keeps its own revision for the StartSafeWrite call that
  // follows.
  old.Hdr.Revision = 0x10031;
  EXPECT_EQ(ftw::SafeWriteEntryPoint(nullptr, &old), EFI_INCOMPATIBLE_VERSION);
  EXPECT_EQ(StartSafeWrite(), EFI_NOT_FOUND);
  EXPECT_EQ(ftw_, nullptr);
  EXPECT_TRUE(ErasedFrom(kWorkSpace, kVolumeBytes)) << "nothing written without a device";
}

// A refused geometry is no entry error, unlike a missing device: Boot succeeds and only the absent
// protocol shows the refusal. In the second case 10 blocks of 4 KiB end at 0xA000, inside the
// spare area at 0x8000 to 0xC000; in the third a 0x8000-byte block exceeds the 0x4000-byte
// regions.
TEST_F(Startup, GeometryThatBreaksTheRulesPublishesNothing) {
  struct Case {
    const char* name;
    VolumeOptions options;
  } cases[] = {
      {"no write-status attribute", {0xE36 & ~0x20u, kBlock, kBlocks}},
      {"spare area runs past the volume", {0xE36, kBlock, 10}},
      {"regions shorter than a block", {0xE36, 0x8000, 2}},
  };
  for (const Case& c : cases) {
    store_.assign(kVolumeBytes, 0xFF);
    EXPECT_EQ(Boot(c.options), EFI_SUCCESS) << c.name;
    EXPECT_EQ(ftw_, nullptr) << c.name;
    EXPECT_TRUE(ErasedFrom(kWorkSpace, kVolumeBytes)) << c.name;
  }
}

// A refused device leaves set-up waiting; the next block interface to appear retries it.
TEST_F(Startup, ANewBlockDeviceRetriesSetUp) {
  StartCore();
  AddVolume(&store_, {0xE36 & ~0x20u, kBlock, kBlocks});
  ASSERT_EQ(StartSafeWrite(), EFI_SUCCESS);
  ASSERT_EQ(ftw_, nullptr);
  // Adding the volume is what triggers the retry, with no second entry call. ftw_ was looked up
  // before that, hence LocateFtw.
  MemoryVolume* writable = AddVolume(&store_);
  LocateFtw();
  ASSERT_NE(ftw_, nullptr);
  EXPECT_TRUE(WorkSpaceValid());
  std::vector<UINT8> data(300, 0x3C);
  // Two volumes now share store_, so the Write names the accepted one by its handle.
  EXPECT_EQ(ftw_->Write(ftw_, 2, 100, data.size(), nullptr, writable->Handle, data.data()), EFI_SUCCESS);
  EXPECT_EQ(Bytes(2 * kBlock + 100, 300), data);
}

// The same 48 KiB in 512-byte blocks: every position is derived from the block size.
TEST_F(Startup, SmallBlocksPlaceTheRegionsByAddress) {
  Fill(kSpare, kRegion, 0x21);
  std::vector<UINT8> spare = Bytes(kSpare, kRegion);
  ASSERT_EQ(Boot({0xE36, 512, 96}), EFI_SUCCESS);
  ASSERT_NE(ftw_, nullptr);
  EXPECT_TRUE(WorkSpaceValid());
  std::vector<UINT8> data(1500, 0x5D);
  // Offset 400 plus 1500 bytes makes 1900, so the target spans four 512-byte blocks, 3 to 6. The
  // record keeps the LBA in the volume's own block size, which is why 3 is expected below.
  ASSERT_EQ(WriteBytes(3, 400, data), EFI_SUCCESS);
  EXPECT_EQ(Bytes(3 * 512 + 400, 1500), data);
  EXPECT_EQ(WorkByte(32), 0xF8);
  EXPECT_EQ(WorkByte(72), 0xF9);
  EXPECT_EQ(WorkLe64(72 + 8), 3u);
  EXPECT_EQ(Bytes(kSpare, kRegion), spare);
  ExpectNoBufferHeld();
}

// The copy is taken over whole, not merged with the old journal: the expected work space equals
// the staged bytes except for the group's state. The second record stays erased, yet the group is
// closed rather than kept open.
TEST_F(Startup, GivenUpWorkSpaceIsRewrittenFromTheSparesCopy) {
  // The work space holds an old journal whose header was given up (state 0xFC).
  Fill(kWorkSpace, kRegion, 0x11);
  journal_.CanonicalHeader();
  store_[kWorkSpace + 20] = 0xFC;
  // The copy in the spare area: a confirmed header and an open group with one finished record.
  std::vector<UINT8> staged(kRegion, 0xFF);
  std::vector<UINT8> header = ExpectedCanonicalHeader();
  std::memcpy(staged.data(), header.data(), 32);
  staged[32] = 0xFC;  // open group, two records, the first finished
  std::memcpy(staged.data() + 36, &kOwner, 16);
  common::WriteLe64(staged.data() + 56, 2);
  common::WriteLe64(staged.data() + 64, 0);
  staged[72] = 0xF9;
  common::WriteLe64(staged.data() + 80, 0);
  std::memcpy(store_.data() + kSpare, staged.data(), kRegion);

  ASSERT_EQ(Boot(), EFI_SUCCESS);
  ASSERT_NE(ftw_, nullptr);
  staged[32] = 0xF8;  // the open group is closed
  EXPECT_EQ(Bytes(kWorkSpace, kRegion), staged);
}

// Neither region begins with a valid header, so the spare's contents must not be mistaken for a
// journal copy and have to stay as they were.
TEST_F(Startup, DestroyedWorkSpaceWithoutACopyGetsAnEmptyJournal) {
  Fill(kWorkSpace, kRegion, 0x42);
  Fill(kSpare, kRegion, 0x43);
  std::vector<UINT8> spare = Bytes(kSpare, kRegion);
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  ASSERT_NE(ftw_, nullptr);
  EXPECT_TRUE(WorkSpaceValid());
  EXPECT_TRUE(ErasedFrom(kWorkSpace + 32, kSpare));
  EXPECT_EQ(Bytes(kSpare, kRegion), spare);
}

// A record still at 0xFF means the target was not yet touched, so closing the group leaves the old
// data intact, while copying the spare would destroy it.
TEST_F(Startup, GroupThatNeverStagedIsDroppedWithoutTouchingTheTarget) {
  journal_.CanonicalHeader();
  journal_.Header(0xFC, 1, 0);
  journal_.Record(0xFF, 1, 0, 4096, kDeltaOfBlock1);
  Fill(kSpare, kRegion, 0x66);  // whatever the spare holds is not a staged image
  std::vector<UINT8> target = Bytes(0, kWorkSpace);
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(WorkByte(32), 0xF8);
  EXPECT_EQ(Bytes(0, kWorkSpace), target);
}

TEST_F(Startup, StagedImageIsCopiedToItsTargetAndTheGroupClosed) {
  journal_.CanonicalHeader();
  journal_.Header(0xFC, 1, 0);
  // 0xFD marks the spare image as complete, so it is the only full copy of the new data while the
  // target is half rewritten. Spare offset 0x8000 plus the delta -0x7000 gives the target at
  // 0x1000.
  journal_.Record(0xFD, 1, 0, 4096, kDeltaOfBlock1);
  Fill(kSpare, kBlock, 0x99);
  std::vector<UINT8> staged = Bytes(kSpare, kBlock);
  Fill(kBlock, 2000, 0x01);  // the target was half rewritten
  std::memset(store_.data() + kBlock + 2000, 0xFF, kBlock - 2000);
  std::vector<UINT8> block0 = Bytes(0, kBlock), block2 = Bytes(2 * kBlock, kBlock);

  ASSERT_EQ(Boot(), EFI_SUCCESS);
  ASSERT_NE(ftw_, nullptr);
  EXPECT_EQ(Bytes(kBlock, kBlock), staged);
  EXPECT_EQ(Bytes(0, kBlock), block0);
  EXPECT_EQ(Bytes(2 * kBlock, kBlock), block2);
  EXPECT_EQ(WorkByte(72), 0xF9);
  EXPECT_EQ(WorkByte(32), 0xF8);
  EFI_GUID owner{};
  EFI_LBA lba = 0;
  UINTN offset = 0, length = 0, size = 0;
  BOOLEAN complete = FALSE;
  EXPECT_EQ(ftw_->QueryLastWrite(ftw_, &owner, &lba, &offset, &length, &size, nullptr, &complete), EFI_NOT_FOUND);
  EXPECT_EQ(complete, TRUE);
}

TEST_F(Startup, FinishedButUnclosedGroupIsClosed) {
  journal_.CanonicalHeader();
  journal_.Header(0xFC, 2, 0);
  journal_.Record(0xF9, 1, 0, 10, kDeltaOfBlock1);
  journal_.Record(0xF9, 2, 0, 10, kDeltaOfBlock1 + static_cast<INT64>(kBlock));
  Storage before = store_;
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(WorkByte(32), 0xF8);
  // Puts the one expected change back so that the whole store can be compared, which also proves
  // that neither finished record was copied again.
  store_[kWorkSpace + 32] = 0xFC;
  EXPECT_EQ(store_, before) << "only the header's done bit changed";
}

// A stray byte in the free part forces a compaction; the open group, half done, survives it
// and can be continued.
TEST_F(Startup, StrayByteInTheFreeTailCompactsAndKeepsTheOpenGroup) {
  journal_.CanonicalHeader();
  for (int i = 0; i < 3; ++i) {
    journal_.Header(0xF8, 1, 0);
    journal_.Record(0xF9, 0, 0, 1, -static_cast<INT64>(kSpare));
  }
  UINTN open = journal_.Header(0xFC, 2, 0, kOwner);
  journal_.Record(0xF9, 1, 0, 10, kDeltaOfBlock1);
  journal_.Record(0xFF, 0, 0, 0, 0);
  // Record() moved the writer past the second slot; erasing those 40 bytes makes the slot free
  // again, as Allocate leaves it.
  std::memset(store_.data() + kWorkSpace + open + 80, 0xFF, 40);  // second record still free
  std::vector<UINT8> group = Bytes(kWorkSpace + open, 120);
  // The three closed groups take 240 bytes, so the open one sits at 272 and ends at 392; byte 9000
  // lies well inside the free tail.
  store_[kWorkSpace + 9000] = 0x00;

  ASSERT_EQ(Boot(), EFI_SUCCESS);
  ASSERT_NE(ftw_, nullptr);
  EXPECT_TRUE(WorkSpaceValid());
  // The group moves from 272 to 32 unchanged: a 40-byte header and two 40-byte records, 120 bytes,
  // so the journal is erased from 152 on.
  EXPECT_EQ(Bytes(kWorkSpace + 32, 120), group);
  EXPECT_TRUE(ErasedFrom(kWorkSpace + 152, kSpare));

  std::vector<UINT8> data(16, 0xAB);
  // This Write takes the free second record, now at 112, and as the last one it closes the group.
  ASSERT_EQ(WriteBytes(2, 0, data), EFI_SUCCESS);
  EXPECT_EQ(WorkByte(32), 0xF8);
  EXPECT_EQ(WorkByte(112), 0xF9);
  EXPECT_EQ(Bytes(2 * kBlock, 16), data);
}

// The damaged header follows one closed group. Its size cannot be relied on to find the next free
// position: 1000 records would need 40000 bytes of a 16384-byte region, and the torn header's
// count and size are still erased. Start-up therefore leaves an empty journal, dropping the closed
// group too.
TEST_F(Startup, DamagedHeaderIsDroppedAndTheJournalStaysUsable) {
  struct Case {
    const char* name;
    UINT8 state;
    UINT64 recordCount;
    UINT64 privateSize;
  } cases[] = {
      {"extent past the work space", 0xFC, 1000, 0},
      {"torn header write", 0xFE, ~0ULL, ~0ULL},
      {"open group without records", 0xFC, 0, 0},
  };
  for (const Case& c : cases) {
    store_.assign(kVolumeBytes, 0xFF);
    // A new writer for each case, because journal_ would carry its Position over from the case
    // before.
    JournalWriter journal{&store_};
    journal.CanonicalHeader();
    journal.Header(0xF8, 1, 0);
    journal.Record(0xF9, 0, 0, 1, -static_cast<INT64>(kSpare));
    journal.Header(c.state, c.recordCount, c.privateSize);
    ASSERT_EQ(Boot(), EFI_SUCCESS) << c.name;
    ASSERT_NE(ftw_, nullptr) << c.name;
    EXPECT_TRUE(WorkSpaceValid()) << c.name;
    EXPECT_TRUE(ErasedFrom(kWorkSpace + 32, kSpare)) << c.name;
    std::vector<UINT8> data(8, 0x5E);
    EXPECT_EQ(WriteBytes(1, 0, data), EFI_SUCCESS) << c.name;
    EXPECT_EQ(Bytes(kBlock, 8), data) << c.name;
  }
}

}  // namespace
}  // namespace ftwtest
