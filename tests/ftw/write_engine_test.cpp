// The six operations on a started SafeWrite, checked against the bytes they leave on the volume.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/guid.h"
#include "ftw_fixture.h"

namespace ftwtest {
namespace {

constexpr EFI_GUID kOwner = {0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01}};

class WriteEngine : public FtwFixture {
 protected:
  void SetUp() override {
    FtwFixture::SetUp();
    // Earlier contents of the spare area, which every Write and compaction must put back.
    spareBefore_ = Pattern(kRegion, 0x5A);
    std::memcpy(store_.data() + kSpare, spareBefore_.data(), kRegion);
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    ASSERT_NE(ftw_, nullptr);
  }
  std::vector<UINT8> Spare() const { return {store_.begin() + kSpare, store_.begin() + kSpare + kRegion}; }
  std::vector<UINT8> Bytes(UINTN at, UINTN length) const { return {store_.begin() + at, store_.begin() + at + length}; }
  // Fills the journal with done one-record groups by hand, then boots again over it.
  void PrefillDoneEntries(int count) {
    JournalWriter journal{&store_};
    journal.CanonicalHeader();
    for (int i = 0; i < count; ++i) {
      journal.Header(0xF8, 1, 0);
      journal.Record(0xF9, 0, 0, 1, -0x8000);
    }
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    ASSERT_NE(ftw_, nullptr);
  }

  std::vector<UINT8> spareBefore_;
};

TEST_F(WriteEngine, FirstStartFormatsTheWorkSpaceAndKeepsTheSpare) {
  EXPECT_TRUE(WorkSpaceValid());
  EXPECT_TRUE(ErasedFrom(kWorkSpace + 32, kSpare));
  EXPECT_EQ(Spare(), spareBefore_);
  UINTN blockSize = 0;
  EXPECT_EQ(ftw_->QueryMaxBlockSize(ftw_, &blockSize), EFI_SUCCESS);
  EXPECT_EQ(blockSize, 0x4000u);
  ExpectNoBufferHeld();
}

TEST_F(WriteEngine, WriteAcrossTwoBlocksJournalsAndLandsTheBytes) {
  Storage before = store_;
  std::vector<UINT8> data = Pattern(200, 1);
  ASSERT_EQ(WriteBytes(0, 4000, data), EFI_SUCCESS);
  ExpectNoBufferHeld();

  EXPECT_EQ(Bytes(4000, 200), data);
  // Nothing else of the two target blocks changed, and the spare area holds what it held.
  Storage expected = before;
  std::memcpy(expected.data() + 4000, data.data(), 200);
  EXPECT_TRUE(std::equal(store_.begin(), store_.begin() + kWorkSpace, expected.begin()));
  EXPECT_EQ(Spare(), spareBefore_);

  // One closed default group with one finished record.
  EXPECT_EQ(WorkByte(32), 0xF8);
  EXPECT_EQ(std::memcmp(store_.data() + kWorkSpace + 36, &FTW_DEFAULT_OWNER_GUID, 16), 0);
  EXPECT_EQ(WorkLe64(32 + 24), 1u);
  EXPECT_EQ(WorkLe64(32 + 32), 0u);
  EXPECT_EQ(WorkByte(72), 0xF9);
  EXPECT_EQ(WorkLe64(72 + 8), 0u);
  EXPECT_EQ(WorkLe64(72 + 16), 4000u);
  EXPECT_EQ(WorkLe64(72 + 24), 200u);
  EXPECT_EQ(static_cast<INT64>(WorkLe64(72 + 32)), -0x8000);
  EXPECT_TRUE(ErasedFrom(kWorkSpace + 112, kSpare));
}

TEST_F(WriteEngine, SpansBeyondTheSpareAreaOrIntoItAreRefusedWithoutTrace) {
  struct Case {
    const char* name;
    EFI_LBA lba;
    UINTN offset;
    UINTN length;
    EFI_STATUS status;
  } cases[] = {
      {"five blocks", 0, 16000, 1000, EFI_BAD_BUFFER_SIZE},
      {"offset and length wrap", 0, ~0ULL - 10, 100, EFI_BAD_BUFFER_SIZE},
      {"nothing at offset 0", 1, 0, 0, EFI_INVALID_PARAMETER},
      {"target inside the spare area", 9, 0, 16, EFI_ACCESS_DENIED},
      {"target reaching into the spare area", 7, 4000, 200, EFI_ACCESS_DENIED},
      {"target reaching into the work space", 3, 4000, 200, EFI_ACCESS_DENIED},
      {"target inside the work space past its first block", 5, 0, 16, EFI_ACCESS_DENIED},
  };
  Storage before = store_;
  std::vector<UINT8> data(1000, 0x42);
  for (const Case& c : cases) {
    EXPECT_EQ(ftw_->Write(ftw_, c.lba, c.offset, c.length, nullptr, VolumeHandle(), data.data()), c.status) << c.name;
    EXPECT_EQ(store_, before) << c.name;
    ExpectNoBufferHeld();
  }
  // No group was left open: Allocate still succeeds.
  EXPECT_EQ(ftw_->Allocate(ftw_, &kOwner, 0, 1), EFI_SUCCESS);
  // A handle without a block interface.
  EXPECT_EQ(ftw_->Write(ftw_, 0, 0, 4, nullptr, &before, data.data()), EFI_NOT_FOUND);
}

// A Write that replaces the work range itself goes through the work range's own rewrite: the
// journal it brings (here an empty one) becomes the journal, and the engine stays usable.
TEST_F(WriteEngine, WriteThatReplacesTheWorkRange) {
  ASSERT_EQ(WriteBytes(0, 0, Pattern(10, 2)), EFI_SUCCESS);
  std::vector<UINT8> journal(kRegion, 0xFF);
  std::vector<UINT8> header = ExpectedCanonicalHeader();
  std::memcpy(journal.data(), header.data(), 32);
  ASSERT_EQ(WriteBytes(4, 0, journal), EFI_SUCCESS);
  EXPECT_TRUE(WorkSpaceValid());
  EXPECT_EQ(WorkByte(32), 0xFF) << "the earlier group is gone with the old journal";
  EXPECT_EQ(Spare(), spareBefore_);
  ASSERT_EQ(WriteBytes(1, 0, Pattern(10, 3)), EFI_SUCCESS);
  EXPECT_EQ(Bytes(kBlock, 10), Pattern(10, 3));
  EXPECT_EQ(WorkByte(32), 0xF8);
  EXPECT_TRUE(WorkSpaceValid());
  ExpectNoBufferHeld();
}

TEST_F(WriteEngine, WritesWithoutAllocateEachOpenAndCloseAGroup) {
  ASSERT_EQ(WriteBytes(0, 0, Pattern(10, 2)), EFI_SUCCESS);
  ASSERT_EQ(WriteBytes(1, 5, Pattern(10, 3)), EFI_SUCCESS);
  for (UINTN header : {32u, 112u}) {
    EXPECT_EQ(WorkByte(header), 0xF8) << header;
    EXPECT_EQ(WorkLe64(header + 24), 1u) << header;
    EXPECT_EQ(WorkByte(header + 40), 0xF9) << header;
  }
  EXPECT_EQ(WorkLe64(112 + 40 + 8), 1u);
  EXPECT_TRUE(ErasedFrom(kWorkSpace + 192, kSpare));
}

TEST_F(WriteEngine, AllocatedGroupIsFilledRecordByRecordThenClosed) {
  ASSERT_EQ(ftw_->Allocate(ftw_, &kOwner, 0, 2), EFI_SUCCESS);
  EXPECT_EQ(WorkByte(32), 0xFC);
  EXPECT_EQ(std::memcmp(store_.data() + kWorkSpace + 36, &kOwner, 16), 0);
  EXPECT_EQ(ftw_->Allocate(ftw_, &kOwner, 0, 1), EFI_ACCESS_DENIED);

  ASSERT_EQ(WriteBytes(2, 0, Pattern(64, 4)), EFI_SUCCESS);
  EXPECT_EQ(WorkByte(32), 0xFC);
  EXPECT_EQ(WorkByte(72), 0xF9);
  EXPECT_EQ(WorkByte(112), 0xFF);
  ASSERT_EQ(WriteBytes(3, 0, Pattern(64, 5)), EFI_SUCCESS);
  EXPECT_EQ(WorkByte(32), 0xF8);
  EXPECT_EQ(WorkByte(112), 0xF9);
  EXPECT_EQ(Bytes(2 * kBlock, 64), Pattern(64, 4));
  EXPECT_EQ(Bytes(3 * kBlock, 64), Pattern(64, 5));

  // A third Write opens a one-record group of its own after the closed one.
  ASSERT_EQ(WriteBytes(1, 0, Pattern(8, 6)), EFI_SUCCESS);
  EXPECT_EQ(WorkByte(152), 0xF8);
  EXPECT_EQ(std::memcmp(store_.data() + kWorkSpace + 156, &FTW_DEFAULT_OWNER_GUID, 16), 0);
  EXPECT_EQ(WorkLe64(152 + 24), 1u);
  ExpectNoBufferHeld();
}

TEST_F(WriteEngine, AbortClosesTheOpenGroupOnly) {
  EXPECT_EQ(ftw_->Abort(ftw_), EFI_NOT_FOUND);
  ASSERT_EQ(ftw_->Allocate(ftw_, &kOwner, 0, 3), EFI_SUCCESS);
  EXPECT_EQ(ftw_->Allocate(ftw_, &kOwner, 0, 3), EFI_ACCESS_DENIED);
  std::vector<UINT8> target = Bytes(0, kBlock);
  ASSERT_EQ(ftw_->Abort(ftw_), EFI_SUCCESS);
  EXPECT_EQ(WorkByte(32), 0xF8);
  EXPECT_EQ(Bytes(0, kBlock), target);
  EXPECT_EQ(ftw_->Abort(ftw_), EFI_NOT_FOUND);
  EXPECT_EQ(ftw_->Allocate(ftw_, &kOwner, 0, 1), EFI_SUCCESS);
  EXPECT_EQ(WorkByte(32 + 40 + 3 * 40), 0xFC);
}

TEST_F(WriteEngine, AllocateSizeRules) {
  struct Case {
    const char* name;
    UINTN privateSize;
    UINTN recordCount;
    EFI_STATUS status;
  } cases[] = {
      {"no records", 0, 0, EFI_INVALID_PARAMETER},
      {"one byte more than the journal holds", 0x3FE0 - 80 + 1, 1, EFI_BUFFER_TOO_SMALL},
      {"record count that wraps", 0, 1ULL << 62, EFI_BUFFER_TOO_SMALL},
      {"private size that wraps", ~0ULL - 20, 1, EFI_BUFFER_TOO_SMALL},
      {"exactly the journal", 0x3FE0 - 80, 1, EFI_SUCCESS},
  };
  for (const Case& c : cases) {
    Storage before = store_;
    EXPECT_EQ(ftw_->Allocate(ftw_, &kOwner, c.privateSize, c.recordCount), c.status) << c.name;
    if (EFI_ERROR(c.status)) {
      EXPECT_EQ(store_, before) << c.name;
    }
  }
  EXPECT_EQ(ftw_->Allocate(ftw_, nullptr, 0, 1), EFI_INVALID_PARAMETER);
  ExpectNoBufferHeld();
}

TEST_F(WriteEngine, PrivateDataTravelsWithTheRecord) {
  std::vector<UINT8> privateData = Pattern(16, 9);
  EXPECT_EQ(WriteBytes(0, 0, Pattern(4, 1), privateData.data()), EFI_NOT_READY);
  ASSERT_EQ(ftw_->Allocate(ftw_, &kOwner, 16, 2), EFI_SUCCESS);
  ASSERT_EQ(WriteBytes(1, 100, Pattern(4, 1), privateData.data()), EFI_SUCCESS);
  EXPECT_EQ(Bytes(kWorkSpace + 72 + 40, 16), privateData);

  EFI_GUID owner{};
  EFI_LBA lba = 0;
  UINTN offset = 0, length = 0, size = 8;
  BOOLEAN complete = 7;
  std::vector<UINT8> out(16, 0);
  EXPECT_EQ(ftw_->QueryLastWrite(ftw_, &owner, &lba, &offset, &length, &size, out.data(), &complete),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 16u);
  ASSERT_EQ(ftw_->QueryLastWrite(ftw_, &owner, &lba, &offset, &length, &size, out.data(), &complete), EFI_SUCCESS);
  EXPECT_TRUE(owner == kOwner);
  EXPECT_EQ(lba, 1u);
  EXPECT_EQ(offset, 100u);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(complete, TRUE);
  EXPECT_EQ(out, privateData);
}

TEST_F(WriteEngine, QueryLastWriteWithEveryGroupDone) {
  ASSERT_EQ(WriteBytes(0, 0, Pattern(4, 1)), EFI_SUCCESS);
  EFI_GUID owner{};
  EFI_LBA lba = 0;
  UINTN offset = 0, length = 0, size = 0;
  BOOLEAN complete = FALSE;
  EXPECT_EQ(ftw_->QueryLastWrite(ftw_, &owner, &lba, &offset, &length, &size, nullptr, &complete), EFI_NOT_FOUND);
  EXPECT_EQ(complete, TRUE);
}

// The power goes while the target is rewritten (request 9: after the header, its bit, the
// record, the spare erase, four spare blocks and the spare-done bit).
class InterruptedWrite : public WriteEngine {
 protected:
  void SetUp() override {
    WriteEngine::SetUp();
    if (HasFatalFailure()) return;
    oldTarget_ = Bytes(kBlock, 2 * kBlock);
    Volume()->CutPowerAt(9, CutKind::Torn);
    // Staged and marked: the write stands and the caller is told it is not finished yet.
    EXPECT_EQ(WriteBytes(1, 10, newData_), EFI_WARN_WRITE_FAILURE);
    ASSERT_TRUE(Volume()->PowerLost());
    ASSERT_EQ(WorkByte(72), 0xFD) << "the cut must fall after the spare-done mark";
    Volume()->RestorePower();
    ExpectNoBufferHeld();
  }
  std::vector<UINT8> newData_ = Pattern(5000, 3);
  std::vector<UINT8> oldTarget_;
};

TEST_F(InterruptedWrite, QueryLastWriteReportsTheUnfinishedRecord) {
  EFI_GUID owner{};
  EFI_LBA lba = 0;
  UINTN offset = 0, length = 0, size = 0;
  BOOLEAN complete = TRUE;
  ASSERT_EQ(ftw_->QueryLastWrite(ftw_, &owner, &lba, &offset, &length, &size, nullptr, &complete), EFI_SUCCESS);
  EXPECT_TRUE(owner == FTW_DEFAULT_OWNER_GUID);
  EXPECT_EQ(lba, 1u);
  EXPECT_EQ(offset, 10u);
  EXPECT_EQ(length, 5000u);
  EXPECT_EQ(complete, FALSE);
  // A Write is refused until the record is finished.
  EXPECT_EQ(WriteBytes(0, 0, Pattern(4, 1)), EFI_NOT_READY);
}

TEST_F(InterruptedWrite, RestartFinishesTheTargetAndErasesTheSpare) {
  ASSERT_EQ(ftw_->Restart(ftw_, VolumeHandle()), EFI_SUCCESS);
  std::vector<UINT8> expected = oldTarget_;
  std::memcpy(expected.data() + 10, newData_.data(), newData_.size());
  EXPECT_EQ(Bytes(kBlock, 2 * kBlock), expected);
  EXPECT_TRUE(ErasedFrom(kSpare, kVolumeBytes));
  EXPECT_EQ(WorkByte(72), 0xF9);
  EXPECT_EQ(WorkByte(32), 0xF8);
  EXPECT_EQ(ftw_->Restart(ftw_, VolumeHandle()), EFI_ABORTED);
  ExpectNoBufferHeld();
}

TEST_F(WriteEngine, RestartWithoutACompleteSpareImageChangesNothing) {
  ASSERT_EQ(ftw_->Allocate(ftw_, &kOwner, 0, 1), EFI_SUCCESS);
  Storage before = store_;
  EXPECT_EQ(ftw_->Restart(ftw_, VolumeHandle()), EFI_ABORTED);
  EXPECT_EQ(store_, before);
  EXPECT_EQ(ftw_->Restart(ftw_, &before), EFI_NOT_FOUND);
  ExpectNoBufferHeld();
}

// The journal's free tail after the current header decides whether the next operation compacts.
TEST_F(WriteEngine, CompactsWhenNoMoreThan79BytesRemain) {
  struct Case {
    UINTN privateSize;
    bool compacts;
  } cases[] = {{33, true}, {32, false}};
  for (const Case& c : cases) {
    std::fill(store_.begin() + kWorkSpace, store_.begin() + kSpare, 0xFF);
    std::memcpy(store_.data() + kSpare, spareBefore_.data(), kRegion);
    PrefillDoneEntries(202);
    // A group with private data takes the journal to 16384 - (16192 + 80 + privateSize) bytes.
    std::vector<UINT8> privateData(c.privateSize, 0x77);
    ASSERT_EQ(ftw_->Allocate(ftw_, &kOwner, c.privateSize, 1), EFI_SUCCESS);
    ASSERT_EQ(WriteBytes(0, 0, Pattern(4, 1), privateData.data()), EFI_SUCCESS);
    const UINTN usedEnd = 32 + 202 * 80 + 80 + c.privateSize;
    ASSERT_EQ(WorkByte(usedEnd - 1), 0x77);
    ASSERT_TRUE(ErasedFrom(kWorkSpace + usedEnd, kSpare));

    Storage before = store_;
    EXPECT_EQ(ftw_->Abort(ftw_), EFI_NOT_FOUND) << c.privateSize;
    if (c.compacts) {
      EXPECT_TRUE(WorkSpaceValid());
      EXPECT_TRUE(ErasedFrom(kWorkSpace + 32, kSpare)) << "done groups are dropped";
      EXPECT_EQ(Spare(), spareBefore_);
      EXPECT_TRUE(std::equal(store_.begin(), store_.begin() + kWorkSpace, before.begin()));
      // The compacted journal takes the next group right after its header.
      ASSERT_EQ(WriteBytes(0, 8, Pattern(4, 2)), EFI_SUCCESS);
      EXPECT_EQ(WorkByte(32), 0xF8);
    } else {
      EXPECT_EQ(store_, before) << "no compaction with 80 bytes left";
    }
    ExpectNoBufferHeld();
  }
}

// A work space that lost its canonical header while running (a failed rewrite) is left to
// start-up recovery: operations refuse to write on it.
TEST_F(WriteEngine, OperationsRefuseAWorkSpaceWithoutItsHeader) {
  store_[kWorkSpace + 20] = 0xFC;
  Storage before = store_;
  EXPECT_EQ(WriteBytes(0, 0, Pattern(4, 1)), EFI_ABORTED);
  EXPECT_EQ(ftw_->Allocate(ftw_, &kOwner, 0, 1), EFI_ABORTED);
  EXPECT_EQ(store_, before);
  ExpectNoBufferHeld();
}

}  // namespace
}  // namespace ftwtest
