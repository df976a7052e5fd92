// Faults that come in a row: refused storage requests during the recovery of a staged write,
// several refusals inside one Write, a power cut inside a start-up compaction over a staged
// image, and block writes that store fewer bytes than asked.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ftw_fixture.h"

namespace ftwtest {
namespace {

constexpr INT64 kDeltaOfBlock1 = static_cast<INT64>(kBlock) - static_cast<INT64>(kSpare);

class FaultsInARow : public FtwFixture {
 protected:
  std::vector<UINT8> Bytes(UINTN at, UINTN length) const { return {store_.begin() + at, store_.begin() + at + length}; }

  // A journal whose one record has its new image of block 1 complete in the spare area, while
  // the target itself was half rewritten when the power went. Returns the staged block.
  std::vector<UINT8> StageBlock1(bool strayByteInTail) {
    JournalWriter journal{&store_};
    journal.CanonicalHeader();
    journal.Header(0xFC, 1, 0);
    journal.Record(0xFD, 1, 0, kBlock, kDeltaOfBlock1);
    std::vector<UINT8> staged = Pattern(kBlock, 0x99);
    std::memcpy(store_.data() + kSpare, staged.data(), kBlock);
    std::memset(store_.data() + kBlock, 0x01, 2000);
    std::memset(store_.data() + kBlock + 2000, 0xFF, kBlock - 2000);
    if (strayByteInTail) store_[kWorkSpace + 9000] = 0x00;
    return staged;
  }

  // Starts SafeWrite with a fault armed on the fresh volume before its entry runs.
  template <typename Arm>
  void BootWith(Arm arm) {
    StartCore();
    arm(AddVolume(&store_));
    StartSafeWrite();
  }

  // Storage requests a start-up makes over the store as it is, measured on a copy.
  long StartUpRequests() {
    const Storage saved = store_;
    StartCore();
    MemoryVolume* volume = AddVolume(&store_);
    StartSafeWrite();
    const long requests = volume->Requests();
    store_ = saved;
    return requests;
  }
};

// A refused request while start-up copies a staged image to its target must not close the
// group: the staged image is the only complete copy of the target. Start-up tries again; when
// every attempt is refused it leaves the journal for the next start.
TEST_F(FaultsInARow, RecoveryNeverDropsAStagedRecordWhoseRestartFailed) {
  const std::vector<UINT8> staged = StageBlock1(false);
  const Storage prepared = store_;
  const long requests = StartUpRequests();
  ASSERT_GT(requests, 2);
  struct Case {
    long first, count;
  };
  std::vector<Case> cases;
  for (long n = 0; n < requests; ++n) cases.push_back({n, 1});
  cases.push_back({0, 2});
  cases.push_back({0, 10000});  // nothing this start writes reaches the store
  for (const Case& c : cases) {
    SCOPED_TRACE("requests " + std::to_string(c.first) + " to " + std::to_string(c.first + c.count - 1) + " refused");
    store_ = prepared;
    BootWith([&](MemoryVolume* v) { v->RefuseRequests(c.first, c.count); });
    if (c.count > 3) {
      EXPECT_EQ(WorkByte(32), 0xFC) << "the group stays open";
      EXPECT_EQ(WorkByte(72), 0xFD) << "the record stays staged";
      EXPECT_EQ(Bytes(kSpare, kBlock), staged);
    }
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    EXPECT_EQ(Bytes(kBlock, kBlock), staged) << "the target holds the staged image";
    EXPECT_EQ(WorkByte(32), 0xF8);
    EXPECT_TRUE(WorkSpaceValid());
  }
}

// A dirty free tail makes start-up compact the journal through the spare area, which holds a
// staged image. The staged record is finished first, so a power cut anywhere in the start leaves
// a store that the next start completes with the staged bytes.
TEST_F(FaultsInARow, ACutDuringStartUpCompactionNeverLosesTheStagedImage) {
  const std::vector<UINT8> staged = StageBlock1(true);
  const Storage prepared = store_;
  const long requests = StartUpRequests();
  ASSERT_GT(requests, 10) << "the start finishes the record and compacts the journal";
  for (long n = 0; n < requests; ++n) {
    for (CutKind kind : {CutKind::Lost, CutKind::Torn}) {
      SCOPED_TRACE("cut at start-up request " + std::to_string(n) + (kind == CutKind::Torn ? ", torn" : ", lost"));
      store_ = prepared;
      BootWith([&](MemoryVolume* v) { v->CutPowerAt(n, kind); });
      ASSERT_EQ(Boot(), EFI_SUCCESS);
      EXPECT_EQ(Bytes(kBlock, kBlock), staged);
      EXPECT_TRUE(WorkSpaceValid());
      EXPECT_TRUE(ErasedFrom(kWorkSpace + 72, kSpare)) << "the journal is compacted";
    }
  }
}

// Outcome of a Write under a fault, checked against what the volume holds then and after a
// reboot: a success is on the target, a failure left the old bytes, and a write reported as
// committed (staged, not finished) is on the target once the next start has run.
class FaultedWrite : public FaultsInARow {
 protected:
  void SetUp() override {
    FaultsInARow::SetUp();
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    before_ = store_;
    oldTarget_ = Bytes(kBlock, 2 * kBlock);
    newTarget_ = oldTarget_;
    std::memcpy(newTarget_.data() + 10, data_.data(), data_.size());
    const long start = Volume()->Requests();
    ASSERT_EQ(WriteBytes(1, 10, data_), EFI_SUCCESS);
    requests_ = Volume()->Requests() - start;
    ASSERT_GT(requests_, 12);
  }

  template <typename Arm>
  EFI_STATUS Check(Arm arm, const std::string& what) {
    SCOPED_TRACE(what);
    store_ = before_;
    EXPECT_EQ(Boot(), EFI_SUCCESS);
    arm(Volume());
    const EFI_STATUS status = WriteBytes(1, 10, data_);
    if (status == EFI_SUCCESS) {
      EXPECT_EQ(Bytes(kBlock, 2 * kBlock), newTarget_) << "reported done";
    }
    if (status == EFI_WARN_WRITE_FAILURE) {
      EFI_GUID owner{};
      EFI_LBA lba = 0;
      UINTN offset = 0, length = 0, size = 0;
      BOOLEAN complete = TRUE;
      EXPECT_EQ(ftw_->QueryLastWrite(ftw_, &owner, &lba, &offset, &length, &size, nullptr, &complete), EFI_SUCCESS);
      EXPECT_EQ(complete, FALSE) << "a committed write is reported as the unfinished record";
    }
    ExpectNoBufferHeld();
    EXPECT_EQ(Boot(), EFI_SUCCESS);
    const bool stands = status == EFI_SUCCESS || status == EFI_WARN_WRITE_FAILURE;
    EXPECT_EQ(Bytes(kBlock, 2 * kBlock), stands ? newTarget_ : oldTarget_) << "status " << status;
    EXPECT_TRUE(WorkSpaceValid());
    EXPECT_EQ(WriteBytes(3, 0, Pattern(8, 7)), EFI_SUCCESS) << "the engine takes the next write";
    return status;
  }

  Storage before_;
  std::vector<UINT8> data_ = Pattern(5000, 3);
  std::vector<UINT8> oldTarget_, newTarget_;
  long requests_ = 0;
};

// Runs of one to four refused requests from every request of a Write. Once the record is staged
// the flush is tried again, and when it still fails the write is reported as committed: it is
// never reported as failed while the next start carries it out.
TEST_F(FaultedWrite, RefusalsInARowNeverReportAFailureThatTheNextStartUndoes) {
  for (long k = 1; k <= 4; ++k) {
    for (long n = 0; n < requests_; ++n) {
      Check([&](MemoryVolume* v) { v->RefuseRequests(n, k); },
            std::to_string(k) + " refusals from request " + std::to_string(n));
      if (HasFatalFailure()) return;
    }
  }
  // A storage that stops answering altogether: before the record is staged the write fails,
  // after it the write is reported as committed.
  int failed = 0, committed = 0;
  for (long n = 0; n < requests_; ++n) {
    const EFI_STATUS status =
        Check([&](MemoryVolume* v) { v->RefuseRequests(n, 100000); }, "every request from " + std::to_string(n) + " refused");
    failed += EFI_ERROR(status) ? 1 : 0;
    committed += status == EFI_WARN_WRITE_FAILURE ? 1 : 0;
  }
  EXPECT_GT(failed, 0);
  EXPECT_GT(committed, 0);
}

// A block write that stores fewer bytes than asked and says so is a failed write wherever it
// comes: it never lets a step count as done.
TEST_F(FaultedWrite, AShortBlockWriteIsNeverCountedAsDone) {
  for (long n = 0; n < requests_; ++n) {
    Check([&](MemoryVolume* v) { v->ShortWriteAt(n); }, "request " + std::to_string(n) + " written short");
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace ftwtest
