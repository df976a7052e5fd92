// The retry and refusal paths one at a time: a request refused at a named step of a Write, of a
// Restart or of a start-up, a read or a state-byte write answered short, and what each must leave
// on the volume and report.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ftw_fixture.h"

namespace ftwtest {
namespace {

constexpr EFI_GUID kOwner = {0x0DDBA11, 0x3333, 0x4444, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr INT64 kDeltaOfBlock1 = static_cast<INT64>(kBlock) - static_cast<INT64>(kSpare);
constexpr UINTN kHeader = 32;  // work-space offset of the first group's header
constexpr UINTN kRecord = 72;  // and of its first record

using Request = std::function<bool(const VolumeRequest&)>;

Request ByteWriteAt(UINTN at) {
  return [at](const VolumeRequest& r) { return !r.Erase && r.Start == at && r.Length == 1; };
}
Request BlockWriteAt(UINTN at) {
  return [at](const VolumeRequest& r) { return !r.Erase && r.Start == at && r.Length == kBlock; };
}
Request EraseAt(UINTN at) {
  return [at](const VolumeRequest& r) { return r.Erase && r.Start == at; };
}

class RetryPaths : public FtwFixture {
 protected:
  std::vector<UINT8> Bytes(UINTN at, UINTN length) const { return {store_.begin() + at, store_.begin() + at + length}; }

  // Index (from `mark` on) of the first, or the last, request of the log that matches.
  long Find(const Request& match, size_t mark = 0, bool last = false) {
    const std::vector<VolumeRequest>& log = Volume()->Log();
    long found = -1;
    for (size_t i = mark; i < log.size(); ++i) {
      if (!match(log[i])) continue;
      found = static_cast<long>(i - mark);
      if (!last) break;
    }
    EXPECT_GE(found, 0) << "the request was made";
    return found;
  }
  long Count(const Request& match, size_t mark) {
    long n = 0;
    for (size_t i = mark; i < Volume()->Log().size(); ++i) n += match(Volume()->Log()[i]) ? 1 : 0;
    return n;
  }

  // The requests a start-up makes over the store as it is, logged on a copy of it.
  std::vector<VolumeRequest> StartUpLog() {
    const Storage saved = store_;
    Boot();
    std::vector<VolumeRequest> log = Volume()->Log();
    store_ = saved;
    return log;
  }
  static long FindIn(const std::vector<VolumeRequest>& log, const Request& match) {
    for (size_t i = 0; i < log.size(); ++i) {
      if (match(log[i])) return static_cast<long>(i);
    }
    ADD_FAILURE() << "the request was made";
    return -1;
  }

  template <typename Arm>
  void BootWith(Arm arm, VolumeOptions options = {}) {
    StartCore();
    arm(AddVolume(&store_, options));
    StartSafeWrite();
  }

  // One group whose only record has its new image of block 1 complete in the spare area, while
  // the target was half rewritten when the power went. Returns the staged block.
  std::vector<UINT8> StageBlock1(bool strayByteInTail, INT64 delta = kDeltaOfBlock1) {
    JournalWriter journal{&store_};
    journal.CanonicalHeader();
    journal.Header(0xFC, 1, 0);
    journal.Record(0xFD, 1, 0, kBlock, delta);
    std::vector<UINT8> staged = Pattern(kBlock, 0x99);
    std::memcpy(store_.data() + kSpare, staged.data(), kBlock);
    std::memset(store_.data() + kBlock, 0x01, 2000);
    if (strayByteInTail) store_[kWorkSpace + 9000] = 0x00;
    return staged;
  }
};

// --- Inside one Write ------------------------------------------------------------------------

class RetriedWrite : public RetryPaths {
 protected:
  void SetUp() override {
    RetryPaths::SetUp();
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    before_ = store_;
    oldTarget_ = Bytes(kBlock, 2 * kBlock);
    newTarget_ = oldTarget_;
    std::memcpy(newTarget_.data() + 10, data_.data(), data_.size());
    const size_t mark = Volume()->Log().size();
    ASSERT_EQ(WriteBytes(1, 10, data_), EFI_SUCCESS);
    targetErase_ = Find(EraseAt(kBlock), mark);
    targetWrite_ = Find(BlockWriteAt(kBlock), mark);
    spareDone_ = Find(ByteWriteAt(kWorkSpace + kRecord), mark);
    groupClose_ = Find(ByteWriteAt(kWorkSpace + kHeader), mark, true);
    store_ = before_;
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    mark_ = Volume()->Log().size();
  }
  Storage before_;
  std::vector<UINT8> data_ = Pattern(5000, 3);
  std::vector<UINT8> oldTarget_, newTarget_;
  long targetErase_ = 0, targetWrite_ = 0, spareDone_ = 0, groupClose_ = 0;
  size_t mark_ = 0;
};

// The flush of a committed image is tried three times; the group's close alone is repeated once
// the target is done, and a close still refused is left to the next operation.
TEST_F(RetriedWrite, RefusedFlushAndCloseRequestsAreRepeatedWithinTheWrite) {
  Volume()->RefuseRequests(targetErase_, 2);
  EXPECT_EQ(WriteBytes(1, 10, data_), EFI_SUCCESS) << "third flush attempt";
  EXPECT_EQ(Bytes(kBlock, 2 * kBlock), newTarget_);

  store_ = before_;
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  mark_ = Volume()->Log().size();
  Volume()->RefuseRequests(groupClose_, 1);
  EXPECT_EQ(WriteBytes(1, 10, data_), EFI_SUCCESS);
  EXPECT_EQ(Count(EraseAt(kBlock), mark_), 1) << "the target is copied once";
  EXPECT_EQ(WorkByte(kHeader), 0xF8);

  struct Case {
    const char* next;
    std::function<EFI_STATUS()> call;
  } cases[] = {
      {"Write", [&] { return WriteBytes(3, 0, Pattern(8, 7)); }},
      {"Allocate", [&] { return ftw_->Allocate(ftw_, &kOwner, 0, 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("close refused three times, then ") + c.next);
    store_ = before_;
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    Volume()->RefuseRequests(groupClose_, 3);
    EXPECT_EQ(WriteBytes(1, 10, data_), EFI_SUCCESS) << "the target holds the image";
    EXPECT_EQ(WorkByte(kHeader), 0xFC) << "the group is still open";
    EXPECT_EQ(c.call(), EFI_SUCCESS);
    EXPECT_EQ(WorkByte(kHeader), 0xF8) << "the finished group was closed first";
  }
}

// A target read that answers fewer bytes than the block gives no image to stage.
TEST_F(RetriedWrite, AShortTargetReadFailsTheWriteBeforeStaging) {
  Volume()->FaultReadsAt(kBlock, 0, 1, MemoryVolume::ReadFault::Short);
  EXPECT_EQ(WriteBytes(1, 10, data_), EFI_ABORTED);
  EXPECT_EQ(Count(ByteWriteAt(kWorkSpace + kRecord), mark_), 0) << "nothing staged";
  EXPECT_EQ(Bytes(kBlock, 2 * kBlock), oldTarget_);
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(Bytes(kBlock, 2 * kBlock), oldTarget_);
}

// The staged record's state byte read or written short: the bit is not on the volume, so the
// step must fail before the target is touched. The power then goes at the first target write of
// an undisturbed Write; a step counted done would leave a half-written target that start-up
// drops with its never-staged record.
TEST_F(RetriedWrite, AShortStateByteReadOrWriteIsNeverABitAlreadyClear) {
  struct Case {
    const char* name;
    std::function<void(MemoryVolume*)> arm;
  } cases[] = {
      {"read short",
       [](MemoryVolume* v) { v->FaultReadsAt(kWorkSpace + kRecord, 0, 1, MemoryVolume::ReadFault::Short); }},
      {"written short", [&](MemoryVolume* v) { v->ShortWriteAt(spareDone_); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_ = before_;
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    c.arm(Volume());
    Volume()->CutPowerAt(targetWrite_, CutKind::Lost);
    EXPECT_EQ(WriteBytes(1, 10, data_), EFI_ABORTED);
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    EXPECT_EQ(Bytes(kBlock, 2 * kBlock), oldTarget_);
  }
}

// On a spare that overwrites in place, a write that replaces the work range still saves, erases
// and restores the spare: only ordinary targets take the shorter sequence.
TEST_F(RetryPaths, AWorkRangeWriteKeepsTheSparesSaveAndRestoreOnAnInPlaceDevice) {
  const std::vector<UINT8> spare = Pattern(kRegion, 0x44);
  std::memcpy(store_.data() + kSpare, spare.data(), kRegion);
  VolumeOptions inPlace;
  inPlace.OverwritesInPlace = true;
  ASSERT_EQ(Boot(inPlace), EFI_SUCCESS);
  const size_t mark = Volume()->Log().size();
  ASSERT_EQ(WriteBytes(kWorkSpace / kBlock, 8192, std::vector<UINT8>(64, 0xFF)), EFI_SUCCESS);
  EXPECT_GE(Count(EraseAt(kSpare), mark), 1);
  EXPECT_EQ(Bytes(kSpare, kRegion), spare) << "the spare's contents are put back";
  EXPECT_TRUE(WorkSpaceValid());
}

// The capability belongs to one device: a second device without it keeps its erases, which NOR
// flash needs to get the new bytes rather than the AND of old and new.
TEST_F(RetryPaths, OnlyTheDeviceThatOverwritesInPlaceSkipsItsErases) {
  StartCore();
  VolumeOptions inPlace;
  inPlace.OverwritesInPlace = true;
  AddVolume(&store_, inPlace);
  Storage other(kVolumeBytes, 0xFF);
  VolumeOptions nor;
  nor.ProgramClearsBitsOnly = true;
  MemoryVolume* flash = AddVolume(&other, nor);
  ASSERT_EQ(StartSafeWrite(), EFI_SUCCESS);
  ASSERT_NE(ftw_, nullptr);
  const std::vector<UINT8> old = Pattern(kBlock, 0x0F), fresh = Pattern(kBlock, 0xF0);
  std::memcpy(other.data() + kBlock, old.data(), kBlock);
  ASSERT_EQ(ftw_->Write(ftw_, 1, 0, kBlock, nullptr, flash->Handle, const_cast<UINT8*>(fresh.data())), EFI_SUCCESS);
  EXPECT_EQ(std::vector<UINT8>(other.begin() + kBlock, other.begin() + 2 * kBlock), fresh);
}

// An in-place compaction ends by giving up the spare's copy (state 0xFC); a refusal there is a
// failed compaction.
TEST_F(RetryPaths, ARefusedGiveUpOfTheSparesCopyFailsTheCompaction) {
  VolumeOptions inPlace;
  inPlace.OverwritesInPlace = true;
  ASSERT_EQ(Boot(inPlace), EFI_SUCCESS);
  ASSERT_EQ(ftw_->Allocate(ftw_, &kOwner, 0x3000, 1), EFI_SUCCESS);
  ASSERT_EQ(ftw_->Abort(ftw_), EFI_SUCCESS);
  const Storage before = store_;
  size_t mark = Volume()->Log().size();
  ASSERT_EQ(ftw_->Allocate(ftw_, &kOwner, 0x3000, 1), EFI_SUCCESS) << "compacts first";
  const long giveUp = Find(ByteWriteAt(kSpare + 20), mark, true);
  store_ = before;
  ASSERT_EQ(Boot(inPlace), EFI_SUCCESS);
  Volume()->RefuseRequests(giveUp, 1);
  EXPECT_EQ(ftw_->Allocate(ftw_, &kOwner, 0x3000, 1), EFI_ABORTED);
}

// --- Restart ---------------------------------------------------------------------------------

// A group whose second record was written but never staged: the spare holds nothing of it.
TEST_F(RetryPaths, RestartOfARecordNeverStagedIsAbortedAndLeavesTheTarget) {
  JournalWriter journal{&store_};
  journal.CanonicalHeader();
  journal.Header(0xFC, 2, 0);
  journal.Record(0xF9, 1, 0, kBlock, kDeltaOfBlock1);
  journal.Record(0xFF, 1, 0, kBlock, kDeltaOfBlock1);
  std::memcpy(store_.data() + kSpare, Pattern(kBlock, 0x66).data(), kBlock);
  const std::vector<UINT8> target = Pattern(kBlock, 0x11);
  std::memcpy(store_.data() + kBlock, target.data(), kBlock);
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(ftw_->Restart(ftw_, VolumeHandle()), EFI_ABORTED);
  EXPECT_EQ(Bytes(kBlock, kBlock), target);
  EXPECT_EQ(WorkByte(kHeader + 80), 0xFF) << "the record stays as written";
}

// Restart finishes the target; a refused erase of the spare afterwards is still its failure.
TEST_F(RetryPaths, RestartReportsARefusedSpareErase) {
  const std::vector<UINT8> staged = StageBlock1(false);
  BootWith([](MemoryVolume* v) { v->RefuseRequests(0, 100000); });
  ASSERT_NE(ftw_, nullptr);
  ASSERT_EQ(WorkByte(kRecord), 0xFD) << "nothing recovered yet";
  const Storage prepared = store_;
  size_t mark = Volume()->Log().size();
  Volume()->RefuseRequests(0, 0);
  ASSERT_EQ(ftw_->Restart(ftw_, VolumeHandle()), EFI_SUCCESS);
  const long spareErase = Find(EraseAt(kSpare), mark);
  store_ = prepared;
  Volume()->RefuseRequests(spareErase, 1);
  EXPECT_EQ(ftw_->Restart(ftw_, VolumeHandle()), EFI_ABORTED);
  EXPECT_EQ(Bytes(kBlock, kBlock), staged);
}

// --- Start-up --------------------------------------------------------------------------------

// A destroyed header over journal bytes that are not erased: the old entries are not kept
// behind a new header; the empty journal goes in through the spare. This holds where the header
// could otherwise be written directly: an erased header, or a device that overwrites in place.
TEST_F(RetryPaths, ADestroyedHeaderOverOldJournalBytesGetsAnEmptyJournal) {
  VolumeOptions inPlace;
  inPlace.OverwritesInPlace = true;
  struct Case {
    const char* name;
    UINT8 header;
    VolumeOptions options;
  } cases[] = {{"erased header", 0xFF, {}}, {"torn header, in-place device", 0x5A, inPlace}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_.assign(kVolumeBytes, 0xFF);
    JournalWriter journal{&store_};
    journal.Header(0xF8, 1, 0);
    journal.Record(0xF9, 1, 0, 10, kDeltaOfBlock1);
    std::memset(store_.data() + kWorkSpace, c.header, 32);
    ASSERT_EQ(Boot(c.options), EFI_SUCCESS);
    EXPECT_TRUE(WorkSpaceValid());
    EXPECT_TRUE(ErasedFrom(kWorkSpace + 32, kSpare));
  }
}

// The work space was given up in a rewrite and the spare holds the confirmed copy. When the
// copy cannot be read the start rewrites nothing; the next one recovers from it.
TEST_F(RetryPaths, AnUnreadableSpareCopyIsNoProofThatThereIsNone) {
  JournalWriter copy{&store_};
  copy.CanonicalHeader();
  copy.Header(0xF8, 1, 0);
  copy.Record(0xF9, 1, 0, 10, kDeltaOfBlock1);
  copy.Header(0xFC, 2, 0, kOwner);
  copy.Record(0xF9, 2, 0, 10, kDeltaOfBlock1 + static_cast<INT64>(kBlock));
  std::memcpy(store_.data() + kSpare, store_.data() + kWorkSpace, kRegion);
  const std::vector<UINT8> journal = Bytes(kSpare + 32, 80);
  store_[kWorkSpace + 20] = 0xFC;  // given up
  const Storage prepared = store_;
  BootWith([](MemoryVolume* v) { v->FaultReadsAt(kSpare, 0, 1, MemoryVolume::ReadFault::Refused); });
  EXPECT_TRUE(store_ == prepared) << "nothing rewritten";
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_TRUE(WorkSpaceValid());
  EXPECT_EQ(Bytes(kWorkSpace + 32, 80), journal);
}

// Work-space reads refused at start: up to two are tried again; three leave the journal as it
// is for the next start, which must not take an unread image for a destroyed work space.
TEST_F(RetryPaths, RefusedWorkSpaceReadsAtStartUp) {
  const std::vector<UINT8> staged = StageBlock1(false);
  const Storage prepared = store_;
  BootWith([](MemoryVolume* v) { v->FaultReadsAt(kWorkSpace, 0, 1, MemoryVolume::ReadFault::Refused); });
  EXPECT_EQ(Bytes(kBlock, kBlock), staged) << "one refused read: recovered in this start";
  EXPECT_EQ(WorkByte(kHeader), 0xF8);

  store_ = prepared;
  BootWith([](MemoryVolume* v) { v->FaultReadsAt(kWorkSpace, 0, 3, MemoryVolume::ReadFault::Refused); });
  EXPECT_TRUE(store_ == prepared) << "three refused reads: the journal is untouched";
}

// Retries of a staged record within one start.
TEST_F(RetryPaths, StartUpRetriesTheStagedRecordWithinTheStart) {
  std::vector<UINT8> staged = StageBlock1(false);
  const std::vector<VolumeRequest> log = StartUpLog();
  const long targetWrite = FindIn(log, BlockWriteAt(kBlock));
  BootWith([&](MemoryVolume* v) { v->RefuseRequests(targetWrite, 1); });
  EXPECT_EQ(Bytes(kBlock, kBlock), staged) << "the refused target write was repeated";
  EXPECT_EQ(WorkByte(kHeader), 0xF8);

  // Restart finished the target and closed the group, then its spare erase was refused: the
  // record counts as finished, so the dirty journal is compacted in this start.
  store_.assign(kVolumeBytes, 0xFF);
  staged = StageBlock1(true);
  const long spareErase = FindIn(StartUpLog(), EraseAt(kSpare));
  BootWith([&](MemoryVolume* v) { v->RefuseRequests(spareErase, 1); });
  EXPECT_EQ(Bytes(kBlock, kBlock), staged);
  EXPECT_TRUE(WorkSpaceValid());
  EXPECT_TRUE(ErasedFrom(kWorkSpace + 72, kSpare)) << "compacted";
}

// A staged record that cannot be finished in this start keeps the spare area for itself: the
// journal is not compacted over it, though its free tail asks for that.
TEST_F(RetryPaths, AStagedRecordThatCannotBeFinishedBlocksTheCompaction) {
  struct Case {
    const char* name;
    INT64 delta;
    long refused;
  } cases[] = {
      {"every Restart refused", kDeltaOfBlock1, 3},
      {"target on no device", 0x100000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_.assign(kVolumeBytes, 0xFF);
    StageBlock1(true, c.delta);
    const Storage prepared = store_;
    BootWith([&](MemoryVolume* v) { v->RefuseRequests(0, c.refused); });
    EXPECT_TRUE(store_ == prepared) << "nothing compacted or written";
  }
}

// A short block write while the compacted journal is written back: the rewrite is not done, so
// the next start repeats it from the spare's confirmed copy and the kept group arrives whole.
TEST_F(RetryPaths, AShortWorkRangeWriteFailsTheRewrite) {
  JournalWriter journal{&store_};
  journal.CanonicalHeader();
  journal.Header(0xFC, 2, 3000, kOwner);
  const UINTN first = journal.Record(0xF9, 1, 0, 10, kDeltaOfBlock1, 3000);
  const std::vector<UINT8> privateData = Pattern(3000, 0x21);
  std::memcpy(store_.data() + kWorkSpace + first + 40, privateData.data(), privateData.size());
  store_[kWorkSpace + 12000] = 0x00;  // dirty tail: start-up compacts
  const long rangeWrite = FindIn(StartUpLog(), BlockWriteAt(kWorkSpace));
  BootWith([&](MemoryVolume* v) { v->ShortWriteAt(rangeWrite); });
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_TRUE(WorkSpaceValid());
  EXPECT_EQ(Bytes(kWorkSpace + first + 40, privateData.size()), privateData);
  EXPECT_EQ(WorkByte(12000), 0xFF);
}

}  // namespace
}  // namespace ftwtest
