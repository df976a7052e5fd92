// Crash safety over the real stack: the core, RpmbFlash and the emulated RPMB storage service.
// The power is cut at every storage write request of an operation (or of a start-up) in turn:
// lost, torn after one byte, torn inside a block. A new RpmbFlash and SafeWrite then start over
// the store as it was left. After recovery the targets hold exactly their old or new bytes, the work space is valid,
// the journal takes a further Write, and nothing outside the targets and the two FTW regions
// changed.
//
// A failing cut point prints FTW_RPMB_CUT=<write>:<torn bytes>; setting that variable replays
// only that cut (torn bytes 0 = the write is lost).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/core_reset.h"
#include "core/page_allocator.h"
#include "core/services_table.h"
#include "ftw/safe_write.h"
#include "ftw_fixture.h"
#include "platform/rpmb_service.h"
#include "rpmbflash/rpmb_flash.h"

namespace ftwtest {
namespace {

using Bytes = std::vector<uint8_t>;

struct RpmbCut {
  uint64_t Write;      // 1 = the first write request of the operation
  size_t TornBytes;    // 0: the write is lost
};

std::optional<RpmbCut> ReplayedCut() {
  const char* value = std::getenv("FTW_RPMB_CUT");
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  size_t colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return RpmbCut{std::stoull(text.substr(0, colon)), std::stoul(text.substr(colon + 1))};
}

std::string Describe(const RpmbCut& cut) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  return "replay: FTW_RPMB_CUT=" + std::to_string(cut.Write) + ":" + std::to_string(cut.TornBytes) +
         " tests/ftw/ftw_tests --gtest_filter=" + test->test_suite_name() + "." + test->name();
}

class RpmbPowerCut : public ::testing::Test {
 protected:
  static constexpr UINTN kHeapPages = 128;
  struct Target {
    UINTN Start;
    UINTN Length;
  };

  void SetUp() override {
    heap_ = static_cast<UINT8*>(std::aligned_alloc(4096, kHeapPages * 4096));
    ASSERT_NE(heap_, nullptr);
    service_ = std::make_unique<platform::RpmbService>();
    service_->Install();
  }
  void TearDown() override {
    platform::RpmbService::Uninstall();
    core::ResetCoreRecords();
    std::free(heap_);
  }

  // A new partition over the storage service as it is: RpmbFlash, then SafeWrite. A start whose
  // power goes while it runs cannot read its work space, and then SafeWrite does not start.
  enum class Start { MustWork, MayFail };
  void Boot(Start start = Start::MustWork) {
    core::ResetCoreRecords();
    std::memset(heap_, 0xCC, kHeapPages * 4096);
    EFI_MMRAM_DESCRIPTOR region = {Address(heap_), Address(heap_), kHeapPages * 4096, EFI_CACHEABLE};
    core::SeedPageAllocator(&region, 1);
    core::RouteCoreAllocations(&core::gMmst);
    table_ = core::gMmst;
    table_.MmAllocatePool = PoolLedger::Allocate;
    table_.MmFreePool = PoolLedger::Free;
    ASSERT_EQ(rpmb::RpmbFlashEntryPoint(nullptr, &core::gMmst), EFI_SUCCESS);
    EFI_HANDLE handles[4] = {};
    UINTN size = sizeof(handles);
    ASSERT_EQ(core::gMmst.MmLocateHandle(ByProtocol, &MM_FVB_PROTOCOL_GUID, nullptr, &size, handles), EFI_SUCCESS);
    volume_ = handles[0];
    PoolLedger::Outstanding = 0;
    PoolLedger::FailAt = -1;
    const EFI_STATUS started = ftw::SafeWriteEntryPoint(nullptr, &table_);
    if (start == Start::MayFail && started == EFI_DEVICE_ERROR) return;
    ASSERT_EQ(started, EFI_SUCCESS);
    baseline_ = PoolLedger::Outstanding;
    VOID* interface = nullptr;
    ASSERT_EQ(core::gMmst.MmLocateProtocol(&MM_FTW_PROTOCOL_GUID, nullptr, &interface), EFI_SUCCESS);
    ftw_ = static_cast<MM_FTW_PROTOCOL*>(interface);
  }

  EFI_STATUS Write(EFI_LBA lba, UINTN offset, Bytes data) {
    return ftw_->Write(ftw_, lba, offset, data.size(), nullptr, volume_, data.data());
  }
  Bytes Store() const {
    Bytes all = service_->Contents();
    all.resize(kVolumeBytes);
    return all;
  }
  static bool WorkSpaceValid(const Bytes& store) {
    return std::memcmp(store.data() + kWorkSpace, ExpectedCanonicalHeader().data(), 32) == 0;
  }
  static bool Same(const Bytes& a, const Bytes& b, const Target& t) {
    return std::equal(a.begin() + t.Start, a.begin() + t.Start + t.Length, b.begin() + t.Start);
  }

  // A formatted store (FV header and variable store by RpmbFlash, empty journal by SafeWrite)
  // whose spare area holds earlier contents.
  Bytes FormattedStore() {
    Boot();
    Bytes spare(kRegion);
    for (UINTN i = 0; i < kRegion; ++i) spare[i] = static_cast<uint8_t>(i * 31 + 7);
    service_->SetContents(kSpare, spare);
    return Store();
  }

  // Runs `operation` once per cut point over `initial`; each target must then hold its bytes of
  // `initial` or those the uninterrupted operation leaves. With Phase::StartUp the cut falls into
  // the start-up over `initial` instead, and the operation is not used.
  enum class Phase { Operation, StartUp };
  void Sweep(const Bytes& initial, const std::vector<Target>& targets, const std::function<void()>& operation,
             Bytes* completedStore = nullptr, Phase phase = Phase::Operation) {
    service_->SetContents(0, initial);
    uint64_t writes = 0;
    if (phase == Phase::StartUp) {
      writes = service_->WritesDuring([&] { Boot(); });
    } else {
      Boot();
      writes = service_->WritesDuring(operation);
    }
    ASSERT_GT(writes, 0u);
    const Bytes completed = Store();
    if (completedStore != nullptr) *completedStore = completed;

    std::vector<RpmbCut> cuts;
    if (std::optional<RpmbCut> replay = ReplayedCut()) {
      cuts.push_back(*replay);
    } else {
      for (uint64_t n = 1; n <= writes; ++n) {
        for (size_t torn : {size_t{0}, size_t{1}, size_t{2048}}) cuts.push_back({n, torn});
      }
    }
    for (const RpmbCut& cut : cuts) {
      service_->Reboot();
      service_->SetContents(0, initial);
      const platform::CutWrite how = cut.TornBytes == 0 ? platform::CutWrite::Lost : platform::CutWrite::Torn;
      if (phase == Phase::StartUp) {
        service_->CutPowerAfterWrites(cut.Write, how, cut.TornBytes);
        Boot(Start::MayFail);
      } else {
        Boot();
        service_->CutPowerAfterWrites(cut.Write, how, cut.TornBytes);
        operation();
      }
      EXPECT_TRUE(service_->PowerIsCut()) << Describe(cut);
      service_->Reboot();
      Boot();
      if (HasFatalFailure()) return;
      Check(initial, completed, targets, Describe(cut));
      if (HasFailure()) return;
    }
  }

  void Check(const Bytes& initial, const Bytes& completed, const std::vector<Target>& targets,
             const std::string& where) {
    Bytes now = Store();
    EXPECT_TRUE(WorkSpaceValid(now)) << where;
    for (const Target& t : targets) {
      EXPECT_TRUE(Same(now, initial, t) || Same(now, completed, t))
          << "target at " << t.Start << " is neither old nor new; " << where;
    }
    for (UINTN i = 0; i < kWorkSpace; ++i) {
      bool inTarget = false;
      for (const Target& t : targets) inTarget = inTarget || (i >= t.Start && i < t.Start + t.Length);
      if (!inTarget) {
        ASSERT_EQ(now[i], initial[i]) << "byte " << i << " outside the targets changed; " << where;
      }
    }
    // The journal takes a further Write into the variable store's free part, which lands.
    Bytes probe(24, 0x3E);
    EXPECT_EQ(Write(0, 0x200, probe), EFI_SUCCESS) << where;
    now = Store();
    EXPECT_TRUE(std::equal(probe.begin(), probe.end(), now.begin() + 0x200)) << where;
    EXPECT_TRUE(WorkSpaceValid(now)) << where;
    EXPECT_EQ(PoolLedger::Outstanding, baseline_) << "a buffer was not given back; " << where;
  }

  static Bytes NewData(UINTN length) {
    Bytes data(length);
    for (UINTN i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(0xC0 ^ (i * 5));
    return data;
  }
  static EFI_PHYSICAL_ADDRESS Address(const void* p) { return reinterpret_cast<EFI_PHYSICAL_ADDRESS>(p); }

  std::unique_ptr<platform::RpmbService> service_;
  EFI_MM_SYSTEM_TABLE table_{};
  MM_FTW_PROTOCOL* ftw_ = nullptr;
  EFI_HANDLE volume_ = nullptr;
  long baseline_ = 0;
  UINT8* heap_ = nullptr;
};

// A Write whose data covers parts of three blocks (1 to 3).
TEST_F(RpmbPowerCut, WriteOfAMultiBlockTarget) {
  Bytes initial = FormattedStore();
  Bytes data = NewData(2 * kBlock + 500);
  Sweep(initial, {{kBlock, 3 * kBlock}}, [&] { (void)Write(1, 100, data); });
}

// Two Writes: the first leaves 79 bytes after the journal's current header, so the second
// compacts the journal before it journals its own record.
TEST_F(RpmbPowerCut, WriteThatCompactsTheJournal) {
  Bytes initial = FormattedStore();
  Storage work(kVolumeBytes, 0xFF);
  JournalWriter journal{&work};
  journal.CanonicalHeader();
  for (int i = 0; i < 201; ++i) {
    journal.Header(0xF8, 1, 0);
    journal.Record(0xF9, 0, 0, 1, -static_cast<INT64>(kSpare));
  }
  journal.Header(0xF8, 1, 33);
  journal.Record(0xF9, 0, 0, 1, -static_cast<INT64>(kSpare), 33);
  ASSERT_EQ(kRegion - journal.Position, 159u);
  std::copy(work.begin() + kWorkSpace, work.begin() + kSpare, initial.begin() + kWorkSpace);

  Bytes first = NewData(100), second = NewData(kBlock), completed;
  Sweep(
      initial, {{3 * kBlock, kBlock}, {2 * kBlock, kBlock}},
      [&] {
        if (!EFI_ERROR(Write(3, 7, first))) (void)Write(2, 0, second);
      },
      &completed);
  // The uninterrupted run did compact: the second group alone follows the work-space header.
  EXPECT_EQ(completed[kWorkSpace + 32], 0xF8);
  EXPECT_EQ(common::ReadLe64(completed.data() + kWorkSpace + 72 + 8), 2u);
  EXPECT_EQ(completed[kWorkSpace + 112], 0xFF);
}

// A start-up that compacts a journal with a stray byte in its free tail while an open group,
// half done, must survive; the cut falls into the start-up itself.
TEST_F(RpmbPowerCut, StartUpCompactionWithAnOpenGroup) {
  Bytes initial = FormattedStore();
  Storage work(kVolumeBytes, 0xFF);
  JournalWriter journal{&work};
  journal.CanonicalHeader();
  for (int i = 0; i < 5; ++i) {
    journal.Header(0xF8, 1, 0);
    journal.Record(0xF9, 0, 0, 1, -static_cast<INT64>(kSpare));
  }
  constexpr EFI_GUID owner = {0x0BADF00D, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
  journal.Header(0xFC, 2, 8, owner);
  journal.Record(0xF9, 1, 0, 10, static_cast<INT64>(kBlock) - static_cast<INT64>(kSpare), 8);
  work[kWorkSpace + 12000] = 0x5A;
  std::copy(work.begin() + kWorkSpace, work.begin() + kSpare, initial.begin() + kWorkSpace);
  Bytes completed;
  Sweep(initial, {{kBlock, kBlock}}, [] {}, &completed, Phase::StartUp);
  // The uninterrupted start kept the open group, compacted to the front.
  EXPECT_EQ(completed[kWorkSpace + 32], 0xFC);
  EXPECT_EQ(std::memcmp(completed.data() + kWorkSpace + 36, &owner, 16), 0);
  EXPECT_EQ(completed[kWorkSpace + 72], 0xF9);
  EXPECT_EQ(completed[kWorkSpace + 12000], 0xFF);
}

// The first start over a blank store: RpmbFlash formats the volume, SafeWrite writes its header
// with one request; a cut at any of these writes ends, after the next start, in a formatted store
// and a valid, empty journal.
TEST_F(RpmbPowerCut, FirstStartOverABlankStore) {
  const Bytes blank(kVolumeBytes, 0xFF);
  service_->SetContents(0, blank);
  service_->LogWrites(true);
  Boot();
  std::vector<platform::RpmbService::LoggedWrite> journalWrites;
  for (const auto& write : service_->TakeWriteLog()) {
    if (write.Offset >= kWorkSpace) journalWrites.push_back(write);
  }
  service_->LogWrites(false);
  ASSERT_EQ(journalWrites.size(), 1u) << "the work-space header alone";
  EXPECT_EQ(journalWrites[0].Offset, kWorkSpace);
  EXPECT_EQ(journalWrites[0].Length, 32u);
  Bytes completed;
  Sweep(blank, {{0, kWorkSpace}}, [] {}, &completed, Phase::StartUp);
  EXPECT_TRUE(WorkSpaceValid(completed));
  EXPECT_TRUE(std::all_of(completed.begin() + kWorkSpace + 32, completed.end(), [](uint8_t b) { return b == 0xFF; }));
}

// A start whose reads are refused: up to two it reads past, and recovers; from three on it
// cannot read its work space and then publishes nothing and fails, so that no store is opened
// over an interrupted write that nobody finished. The next start recovers.
TEST_F(RpmbPowerCut, ARefusedStartPublishesNothingAndTheNextOneRecovers) {
  Bytes initial = FormattedStore();
  const Bytes data = NewData(kBlock);
  Boot();
  const uint64_t writes = service_->WritesDuring([&] { ASSERT_EQ(Write(2, 0, data), EFI_SUCCESS); });
  const Bytes completed = Store();
  // A power cut right after the record's REC_SPARE_DONE: the target is untouched, the journal
  // commits the write.
  uint64_t cutAt = 0;
  for (uint64_t n = 1; n <= writes && cutAt == 0; ++n) {
    service_->Reboot();
    service_->SetContents(0, initial);
    Boot();
    service_->CutPowerAfterWrites(n, platform::CutWrite::Lost);
    (void)Write(2, 0, data);
    service_->Reboot();
    const Bytes cut = Store();
    if (Same(cut, initial, {2 * kBlock, kBlock}) && cut[kWorkSpace + 72] == 0xFD) cutAt = n;
  }
  ASSERT_NE(cutAt, 0u) << "no cut leaves the write staged";
  const Bytes staged = Store();
  for (int64_t reply : {-1, -2, -3, -5}) {
    for (uint64_t refused = 1; refused <= 4; ++refused) {
      SCOPED_TRACE(std::to_string(refused) + " reads refused with " + std::to_string(reply));
      service_->Reboot();
      service_->SetContents(0, staged);
      service_->RefuseRequest(reply, 1, platform::RpmbRequestKind::Read, refused);
      Boot(Start::MayFail);
      service_->DropRefusal();
      VOID* interface = nullptr;
      const bool published = !EFI_ERROR(core::gMmst.MmLocateProtocol(&MM_FTW_PROTOCOL_GUID, nullptr, &interface));
      EXPECT_EQ(published, refused < 3);
      EXPECT_TRUE(Same(Store(), published ? completed : staged, {2 * kBlock, kBlock}));
      if (!published) {
        EXPECT_EQ(Store(), staged) << "a start that could not read wrote nothing";
      }
      Boot();
      EXPECT_TRUE(Same(Store(), completed, {2 * kBlock, kBlock})) << "the next start finishes the write";
    }
  }
}

// A write the device carries out but answers with an error, at each write of a Write: the
// engine goes by what the device holds. Once REC_SPARE_DONE is on the device the write is
// committed and is carried out then and there, so the caller is never told it failed while the
// next start carries it out.
TEST_F(RpmbPowerCut, AWriteThatLandsButIsAnsweredWithAnErrorCountsAsDone) {
  Bytes initial = FormattedStore();
  const Bytes data = NewData(kBlock);
  Boot();
  const uint64_t writes = service_->WritesDuring([&] { ASSERT_EQ(Write(2, 0, data), EFI_SUCCESS); });
  const Bytes completed = Store();
  for (uint64_t n = 1; n <= writes; ++n) {
    SCOPED_TRACE("write " + std::to_string(n) + " lands and is answered -3");
    service_->Reboot();
    service_->SetContents(0, initial);
    Boot();
    service_->AnswerErrorAfterWrite(-3, n);
    const EFI_STATUS status = Write(2, 0, data);
    EXPECT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(Store(), completed);
    Boot();
    EXPECT_TRUE(Same(Store(), completed, {2 * kBlock, kBlock}));
  }
}

// Every pool request of a Write refused in turn: the Write fails, gives back what it took, and
// the store recovers at the next start as after a power loss. A refusal once the new image is
// staged cannot undo the write: the flush is tried again and the Write completes.
TEST_F(RpmbPowerCut, PoolExhaustionAtEveryAllocationOfAWrite) {
  Bytes initial = FormattedStore();
  Bytes data = NewData(kBlock + 10);
  Boot();
  const long first = PoolLedger::Requests;
  ASSERT_EQ(Write(1, 0, data), EFI_SUCCESS);
  const long allocations = PoolLedger::Requests - first;
  // The new image and the flush's copy of the spare; RPMB needs no saved copy of the spare.
  ASSERT_GE(allocations, 2);
  const Bytes completed = Store();
  for (long refused = 0; refused < allocations; ++refused) {
    const std::string where = "allocation " + std::to_string(refused);
    service_->SetContents(0, initial);
    Boot();
    PoolLedger::FailAt = PoolLedger::Requests + refused;
    const EFI_STATUS status = Write(1, 0, data);
    if (refused == 0) {
      EXPECT_TRUE(EFI_ERROR(status)) << where;
    }
    if (!EFI_ERROR(status)) {
      EXPECT_EQ(Store(), completed) << where << ": reported done";
    }
    EXPECT_EQ(PoolLedger::Outstanding, baseline_) << where;
    Boot();
    Check(initial, completed, {{kBlock, 2 * kBlock}}, where);
  }
}

}  // namespace
}  // namespace ftwtest
