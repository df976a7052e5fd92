// What the engine leaves out, and only where the device allows it: on a device that overwrites
// in place every image is written twice (spare, target), each without the blocks that already
// hold their new bytes, and nothing is erased; a flash device that
// only clears bits keeps every erase and the spare's save and restore, and still ends with the
// right bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ftw_fixture.h"

namespace ftwtest {
namespace {

constexpr EFI_GUID kOwner = {0x5AFE5AFE, 0x0001, 0x0002, {3, 4, 5, 6, 7, 8, 9, 10}};

VolumeOptions InPlace() {
  VolumeOptions options;
  options.OverwritesInPlace = true;
  return options;
}

VolumeOptions NorFlash() {
  VolumeOptions options;
  options.ProgramClearsBitsOnly = true;
  return options;
}

class WriteSavings : public FtwFixture {
 protected:
  void SetUp() override {
    FtwFixture::SetUp();
    spareBefore_ = Pattern(kRegion, 0x5A);
    std::memcpy(store_.data() + kSpare, spareBefore_.data(), kRegion);
  }
  std::vector<UINT8> Spare() const { return {store_.begin() + kSpare, store_.begin() + kSpare + kRegion}; }
  std::vector<UINT8> Bytes(UINTN at, UINTN length) const { return {store_.begin() + at, store_.begin() + at + length}; }

  struct Traffic {
    UINTN Requests = 0, Bytes = 0, Erases = 0;
  };
  // The requests the volume carried out from the log position `from` on.
  Traffic Since(size_t from) {
    Traffic t;
    const std::vector<VolumeRequest>& log = Volume()->Log();
    for (size_t i = from; i < log.size(); ++i) {
      ++t.Requests;
      t.Bytes += log[i].Length;
      t.Erases += log[i].Erase ? 1 : 0;
    }
    return t;
  }

  // A journal whose free tail the next operation finds at 79 bytes: it compacts first.
  void FillJournalToTheCompactionPoint(VolumeOptions options) {
    JournalWriter journal{&store_};
    journal.CanonicalHeader();
    for (int i = 0; i < 202; ++i) {
      journal.Header(0xF8, 1, 0);
      journal.Record(0xF9, 0, 0, 1, -0x8000);
    }
    ASSERT_EQ(Boot(options), EFI_SUCCESS);
    std::vector<UINT8> privateData(33, 0x77);
    ASSERT_EQ(ftw_->Allocate(ftw_, &kOwner, 33, 1), EFI_SUCCESS);
    ASSERT_EQ(WriteBytes(0, 0, Pattern(4, 1), privateData.data()), EFI_SUCCESS);
  }

  std::vector<UINT8> spareBefore_;
};

// Overwriting the same blocks again and again on NOR flash: a skipped erase would leave the AND
// of old and new bytes in the spare, the target and the compacted journal.
TEST_F(WriteSavings, FlashWithoutTheCapabilityKeepsEveryEraseAndGetsTheRightBytes) {
  FillJournalToTheCompactionPoint(NorFlash());
  const size_t mark = Volume()->Log().size();
  EXPECT_EQ(ftw_->Abort(ftw_), EFI_NOT_FOUND);  // compacts
  EXPECT_GE(Since(mark).Erases, 3u) << "spare, work range, spare again";
  EXPECT_TRUE(WorkSpaceValid());
  EXPECT_TRUE(ErasedFrom(kWorkSpace + 32, kSpare));
  EXPECT_EQ(Spare(), spareBefore_);
  for (UINT8 seed : {0x0F, 0xF0, 0x3C}) {
    const std::vector<UINT8> data = Pattern(5000, seed);
    const size_t before = Volume()->Log().size();
    ASSERT_EQ(WriteBytes(1, 100, data), EFI_SUCCESS);
    EXPECT_EQ(Bytes(kBlock + 100, 5000), data) << int(seed);
    EXPECT_EQ(Spare(), spareBefore_) << int(seed);
    EXPECT_EQ(Since(before).Erases, 3u) << "spare, target, spare before its restore";
  }
  EXPECT_TRUE(WorkSpaceValid());
  ExpectNoBufferHeld();
}

// The full sequence stays crash-safe on flash: a power cut at every storage request of two
// Writes, the second of which first compacts the journal, lost or torn (half of it programmed),
// then a new start. Each target holds its old or its new bytes and the journal takes a further
// Write.
TEST_F(WriteSavings, FlashWithoutTheCapabilitySurvivesACutAtEveryRequest) {
  JournalWriter journal{&store_};
  journal.CanonicalHeader();
  for (int i = 0; i < 201; ++i) {
    journal.Header(0xF8, 1, 0);
    journal.Record(0xF9, 0, 0, 1, -0x8000);
  }
  journal.Header(0xF8, 1, 33);
  journal.Record(0xF9, 0, 0, 1, -0x8000, 33);
  ASSERT_EQ(kRegion - journal.Position, 159u);
  const Storage initial = store_;
  const std::vector<UINT8> first = Pattern(100, 0x69);
  const std::vector<UINT8> oldFirst = Bytes(3 * kBlock, 100);
  const std::vector<UINT8> data = Pattern(5000, 0x96);
  const std::vector<UINT8> oldTarget = Bytes(kBlock, 2 * kBlock);
  std::vector<UINT8> newTarget = oldTarget;
  std::memcpy(newTarget.data() + 100, data.data(), data.size());

  long cuts = 0;
  for (CutKind kind : {CutKind::Lost, CutKind::Torn}) {
    for (long request = 0;; ++request) {
      store_ = initial;
      ASSERT_EQ(Boot(NorFlash()), EFI_SUCCESS);
      Volume()->CutPowerAt(request, kind);
      if (!EFI_ERROR(WriteBytes(3, 0, first))) (void)WriteBytes(1, 100, data);
      if (!Volume()->PowerLost()) break;
      ++cuts;
      const std::string where = std::string(kind == CutKind::Lost ? "lost" : "torn") + " request " +
                                std::to_string(request);
      ASSERT_EQ(Boot(NorFlash()), EFI_SUCCESS) << where;
      EXPECT_TRUE(WorkSpaceValid()) << where;
      const std::vector<UINT8> target = Bytes(kBlock, 2 * kBlock);
      EXPECT_TRUE(target == oldTarget || target == newTarget) << where;
      EXPECT_TRUE(Bytes(3 * kBlock, 100) == oldFirst || Bytes(3 * kBlock, 100) == first) << where;
      EXPECT_TRUE(std::equal(store_.begin(), store_.begin() + kBlock, initial.begin())) << where;
      ASSERT_EQ(WriteBytes(0, 0, Pattern(16, 0x11)), EFI_SUCCESS) << where;
      EXPECT_EQ(Bytes(0, 16), Pattern(16, 0x11)) << where;
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(cuts, 2 * 45) << "two writes and a compaction, each with its erases";
}

// A 16 KiB Write on a device that overwrites in place: the journal entries and their state bits,
// the image into the spare, the image onto the target, nothing else.
TEST_F(WriteSavings, InPlaceDeviceWritesEachImageTwiceAndNothingMore) {
  ASSERT_EQ(Boot(InPlace()), EFI_SUCCESS);
  const std::vector<UINT8> image = Pattern(kRegion, 9);
  const size_t mark = Volume()->Log().size();
  ASSERT_EQ(WriteBytes(0, 0, image), EFI_SUCCESS);
  const Traffic t = Since(mark);
  EXPECT_EQ(t.Erases, 0u);
  // Header, records allocated, record, four spare blocks, spare done, four target blocks,
  // target done, header done.
  EXPECT_EQ(t.Requests, 14u);
  EXPECT_EQ(t.Bytes, 40u + 1 + 40 + kRegion + 1 + kRegion + 1 + 1);
  EXPECT_EQ(Bytes(0, kRegion), image);
  EXPECT_EQ(WorkByte(32), 0xF8);
  EXPECT_EQ(WorkByte(72), 0xF9);
  // The staged image stays in the spare: its earlier contents were nothing that had to survive.
  EXPECT_EQ(Spare(), image);
  ExpectNoBufferHeld();
}

// A second Write of the same 16 KiB with one block changed (a compaction whose image mostly equals
// the store): only that block goes to the spare (which still holds the first image) and to the
// target, besides the journal's own writes.
TEST_F(WriteSavings, InPlaceDeviceWritesOnlyTheBlocksThatChange) {
  ASSERT_EQ(Boot(InPlace()), EFI_SUCCESS);
  std::vector<UINT8> image = Pattern(kRegion, 9);
  ASSERT_EQ(WriteBytes(0, 0, image), EFI_SUCCESS);
  for (UINTN i = 0; i < 100; ++i) image[2 * kBlock + 7 + i] ^= 0xA5;
  const size_t mark = Volume()->Log().size();
  ASSERT_EQ(WriteBytes(0, 0, image), EFI_SUCCESS);
  const Traffic t = Since(mark);
  EXPECT_EQ(t.Erases, 0u);
  // Header, records allocated, record, one spare block, spare done, one target block, target
  // done, header done.
  EXPECT_EQ(t.Requests, 8u);
  EXPECT_EQ(t.Bytes, 40u + 1 + 40 + kBlock + 1 + kBlock + 1 + 1);
  EXPECT_EQ(Bytes(0, kRegion), image);
  EXPECT_EQ(Spare(), image);
  ExpectNoBufferHeld();
}

// The same Write cut at every request, lost or torn: the next start leaves the target holding
// the old image or the new one, never a mixture, and a further Write lands.
TEST_F(WriteSavings, WritingOnlyTheChangedBlocksSurvivesACutAtEveryRequest) {
  ASSERT_EQ(Boot(InPlace()), EFI_SUCCESS);
  const std::vector<UINT8> oldImage = Pattern(kRegion, 9);
  ASSERT_EQ(WriteBytes(0, 0, oldImage), EFI_SUCCESS);
  std::vector<UINT8> newImage = oldImage;
  for (UINTN i = 0; i < 3000; ++i) newImage[kBlock + 2000 + i] ^= 0x5A;  // blocks 1 and 2
  const Storage initial = store_;
  long cuts = 0;
  for (CutKind kind : {CutKind::Lost, CutKind::Torn}) {
    for (long request = 0;; ++request) {
      store_ = initial;
      ASSERT_EQ(Boot(InPlace()), EFI_SUCCESS);
      Volume()->CutPowerAt(request, kind);
      (void)WriteBytes(0, 0, newImage);
      if (!Volume()->PowerLost()) break;
      ++cuts;
      const std::string where = std::string(kind == CutKind::Lost ? "lost" : "torn") + " request " +
                                std::to_string(request);
      ASSERT_EQ(Boot(InPlace()), EFI_SUCCESS) << where;
      EXPECT_TRUE(WorkSpaceValid()) << where;
      const std::vector<UINT8> target = Bytes(0, kRegion);
      EXPECT_TRUE(target == oldImage || target == newImage) << where;
      ASSERT_EQ(WriteBytes(0, 0, newImage), EFI_SUCCESS) << where;
      EXPECT_EQ(Bytes(0, kRegion), newImage) << where;
      if (HasFailure()) return;
    }
  }
  EXPECT_EQ(cuts, 2 * 10) << "header, records, record, two spare blocks, spare done, two target blocks, two marks";
}

// A journal compaction on such a device: the copy into the spare, its confirmation, the given-up
// work space, the work range, its confirmation, and the copy given up in place of a restore.
TEST_F(WriteSavings, InPlaceCompactionGivesUpTheSparesCopyInsteadOfRestoringIt) {
  FillJournalToTheCompactionPoint(InPlace());
  const size_t mark = Volume()->Log().size();
  EXPECT_EQ(ftw_->Abort(ftw_), EFI_NOT_FOUND);
  const Traffic t = Since(mark);
  EXPECT_EQ(t.Erases, 0u);
  EXPECT_EQ(t.Requests, 12u);
  EXPECT_EQ(t.Bytes, 2 * kRegion + 4);
  EXPECT_TRUE(WorkSpaceValid());
  EXPECT_TRUE(ErasedFrom(kWorkSpace + 32, kSpare));
  const std::vector<UINT8> header = ExpectedCanonicalHeader();
  EXPECT_EQ(std::memcmp(store_.data() + kSpare, header.data(), 20), 0);
  EXPECT_EQ(store_[kSpare + 20], 0xFC) << "the spare's copy is given up";
  // A later start uses the work space; the given-up copy plays no part.
  ASSERT_EQ(Boot(InPlace()), EFI_SUCCESS);
  ASSERT_EQ(WriteBytes(0, 8, Pattern(4, 2)), EFI_SUCCESS);
  EXPECT_EQ(WorkByte(32), 0xF8);
  ExpectNoBufferHeld();
}

// A start-up compaction while the open group's record is staged but not yet on its target: the
// spare holds the only copy of that image, so it is saved and put back before the target is
// written from it.
TEST_F(WriteSavings, ACompactionKeepsTheSpareWhileAStagedImageWaitsForItsTarget) {
  JournalWriter journal{&store_};
  journal.CanonicalHeader();
  for (int i = 0; i < 5; ++i) {
    journal.Header(0xF8, 1, 0);
    journal.Record(0xF9, 0, 0, 1, -0x8000);
  }
  journal.Header(0xFC, 2, 0, kOwner);
  journal.Record(0xFD, 1, 0, 10, static_cast<INT64>(kBlock) - static_cast<INT64>(kSpare));
  store_[kWorkSpace + 12000] = 0x5A;  // stray byte in the free tail: start-up compacts
  const std::vector<UINT8> staged = Pattern(kBlock, 0x31);
  std::memcpy(store_.data() + kSpare, staged.data(), kBlock);

  ASSERT_EQ(Boot(InPlace()), EFI_SUCCESS);
  EXPECT_EQ(Bytes(kBlock, kBlock), staged) << "the target got the staged image";
  EXPECT_TRUE(WorkSpaceValid());
  // Start-up finishes the staged record before it compacts, so the closed group may already be
  // compacted away: either way no group is left open.
  EXPECT_TRUE(WorkByte(32) == 0xF8 || WorkByte(32) == 0xFF) << "the group is closed";
  EXPECT_EQ(WorkByte(12000), 0xFF);
}

// The first start over a blank work space writes its 32-byte header and nothing else, on every
// device. A header torn by an earlier start is written again: directly where the device
// overwrites in place, through the spare on flash, which keeps the spare's contents.
TEST_F(WriteSavings, FirstStartWritesTheWorkSpaceHeaderAlone) {
  struct Case {
    const char* name;
    VolumeOptions options;
    bool tornAgainDirect;
  } cases[] = {{"plain", {}, false}, {"nor", NorFlash(), false}, {"in place", InPlace(), true}};
  const std::vector<UINT8> header = ExpectedCanonicalHeader();
  for (const Case& c : cases) {
    std::fill(store_.begin() + kWorkSpace, store_.begin() + kSpare, 0xFF);
    std::memcpy(store_.data() + kSpare, spareBefore_.data(), kRegion);
    StartCore();
    MemoryVolume* volume = AddVolume(&store_, c.options);
    ASSERT_EQ(StartSafeWrite(), EFI_SUCCESS) << c.name;
    ASSERT_EQ(volume->Log().size(), 1u) << c.name;
    EXPECT_EQ(volume->Log()[0].Start, kWorkSpace) << c.name;
    EXPECT_EQ(volume->Log()[0].Length, 32u) << c.name;
    EXPECT_TRUE(WorkSpaceValid()) << c.name;
    EXPECT_EQ(Spare(), spareBefore_) << c.name;

    std::fill(store_.begin() + kWorkSpace + 13, store_.begin() + kWorkSpace + 32, 0xFF);  // torn after 13 bytes
    ASSERT_FALSE(WorkSpaceValid());
    StartCore();
    volume = AddVolume(&store_, c.options);
    ASSERT_EQ(StartSafeWrite(), EFI_SUCCESS) << c.name;
    EXPECT_TRUE(WorkSpaceValid()) << c.name;
    EXPECT_TRUE(ErasedFrom(kWorkSpace + 32, kSpare)) << c.name;
    EXPECT_EQ(Spare(), spareBefore_) << c.name;
    if (c.tornAgainDirect) {
      EXPECT_EQ(volume->Log().size(), 1u) << c.name;
    } else {
      EXPECT_GT(volume->Log().size(), 1u) << c.name << ": through the spare";
    }
    ASSERT_EQ(WriteBytes(1, 0, Pattern(8, 4)), EFI_SUCCESS) << c.name;
    EXPECT_EQ(Bytes(kBlock, 8), Pattern(8, 4)) << c.name;
  }
}

}  // namespace
}  // namespace ftwtest
