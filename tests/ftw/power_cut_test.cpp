// Crash safety: the power is cut at every storage write request of an operation in turn, lost
// or torn, and the partition is started again over the store as it was left. After recovery the
// target holds exactly its old or its new bytes, the work space is valid, the journal takes a
// further Write, and nothing outside the target and the two FTW regions changed.
//
// A failing cut point prints FTW_CUT=<request>:<lost|torn>; setting that variable replays only
// that cut.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ftw_fixture.h"

namespace ftwtest {
namespace {

constexpr EFI_GUID kOwner = {0x0BADF00D, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

struct CutPoint {
  long Request;
  CutKind Kind;
};

std::optional<CutPoint> ReplayedCut() {
  const char* value = std::getenv("FTW_CUT");
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  size_t colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return CutPoint{std::stol(text.substr(0, colon)), text.substr(colon + 1) == "torn" ? CutKind::Torn : CutKind::Lost};
}

// The command that replays exactly this cut.
std::string Describe(const CutPoint& cut) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  return "replay: FTW_CUT=" + std::to_string(cut.Request) + (cut.Kind == CutKind::Torn ? ":torn" : ":lost") +
         " tests/ftw/ftw_tests --gtest_filter=" + test->test_suite_name() + "." + test->name();
}

class PowerCut : public FtwFixture {
 protected:
  struct Target {
    UINTN Start;   // byte offset of the first target block
    UINTN Length;  // bytes of the whole target blocks
  };

  // Runs `operation` once per cut point over `initial`; each target must then hold its bytes of
  // `initial` or those the uninterrupted operation leaves. With duringBoot the cut falls into the
  // start-up over `initial` instead.
  void Sweep(const Storage& initial, std::vector<Target> targets, const std::function<void()>& operation,
             bool duringBoot = false, Storage* completedStore = nullptr) {
    // The uninterrupted run: how many requests there are, and what the target becomes.
    store_ = initial;
    long requests = 0;
    if (duringBoot) {
      StartCore();
      MemoryVolume* volume = AddVolume(&store_);
      ASSERT_EQ(StartSafeWrite(), EFI_SUCCESS);
      requests = volume->Requests();
    } else {
      ASSERT_EQ(Boot(), EFI_SUCCESS);
      ASSERT_NE(ftw_, nullptr);
      const long before = Volume()->Requests();
      operation();
      requests = Volume()->Requests() - before;
    }
    ASSERT_GT(requests, 0);
    const Storage completed = store_;
    if (completedStore != nullptr) *completedStore = completed;

    std::vector<CutPoint> cuts;
    if (std::optional<CutPoint> replay = ReplayedCut()) {
      cuts.push_back(*replay);
    } else {
      for (long request = 0; request < requests; ++request) {
        cuts.push_back({request, CutKind::Lost});
        cuts.push_back({request, CutKind::Torn});
      }
    }
    for (const CutPoint& cut : cuts) {
      store_ = initial;
      if (duringBoot) {
        EXPECT_EQ(BootWithPowerCut(cut.Request, cut.Kind), EFI_SUCCESS) << Describe(cut);
      } else {
        ASSERT_EQ(Boot(), EFI_SUCCESS);
        Volume()->CutPowerAt(cut.Request, cut.Kind);
        operation();
        EXPECT_TRUE(Volume()->PowerLost()) << Describe(cut);
      }
      ASSERT_EQ(Boot(), EFI_SUCCESS) << Describe(cut);
      CheckRecovered(initial, completed, targets, Describe(cut), static_cast<UINT8>(cut.Request));
      if (HasFailure()) return;
    }
  }

  static bool SameBytes(const Storage& a, const Storage& b, const Target& target) {
    return std::equal(a.begin() + target.Start, a.begin() + target.Start + target.Length, b.begin() + target.Start);
  }
  static bool InTargets(UINTN i, const std::vector<Target>& targets) {
    for (const Target& target : targets) {
      if (i >= target.Start && i < target.Start + target.Length) return true;
    }
    return false;
  }

  // `where` names the fault for the failure messages; `probeSeed` varies the probe's bytes.
  void CheckRecovered(const Storage& initial, const Storage& completed, const std::vector<Target>& targets,
                      const std::string& where, UINT8 probeSeed) {
    ASSERT_NE(ftw_, nullptr) << where;
    EXPECT_TRUE(WorkSpaceValid()) << where;
    for (const Target& target : targets) {
      EXPECT_TRUE(SameBytes(store_, initial, target) || SameBytes(store_, completed, target))
          << "target at " << target.Start << " is neither old nor new; " << where;
    }
    for (UINTN i = 0; i < kWorkSpace; ++i) {
      if (InTargets(i, targets)) continue;
      ASSERT_EQ(store_[i], initial[i]) << "byte " << i << " outside the targets changed; " << where;
    }
    // The journal takes a further write, which lands.
    std::vector<UINT8> probe(24, probeSeed);
    EXPECT_EQ(ftw_->Write(ftw_, 0, 8, probe.size(), nullptr, VolumeHandle(), probe.data()), EFI_SUCCESS)
        << where;
    EXPECT_TRUE(std::equal(probe.begin(), probe.end(), store_.begin() + 8)) << where;
    EXPECT_TRUE(WorkSpaceValid()) << where;
    ExpectNoBufferHeld();
  }

  // A formatted store with earlier contents in the spare area.
  Storage FormattedStore() {
    for (UINTN i = 0; i < kRegion; ++i) store_[kSpare + i] = static_cast<UINT8>(i * 31 + 7);
    EXPECT_EQ(Boot(), EFI_SUCCESS);
    return store_;
  }

  std::vector<UINT8> NewData(UINTN length) {
    std::vector<UINT8> data(length);
    for (UINTN i = 0; i < length; ++i) data[i] = static_cast<UINT8>(0xC0 ^ (i * 5));
    return data;
  }
};

// A Write whose data covers parts of three blocks (1 to 3).
TEST_F(PowerCut, WriteOfAMultiBlockTarget) {
  Storage initial = FormattedStore();
  std::vector<UINT8> data = NewData(2 * kBlock + 500);
  Sweep(initial, {{kBlock, 3 * kBlock}}, [&] { (void)WriteBytes(1, 100, data); });
}

// Every pool request of a Write refused in turn: the Write fails, gives back what it took, and
// the store recovers at the next start like after a power loss.
TEST_F(PowerCut, PoolExhaustionAtEveryAllocationOfAWrite) {
  Storage initial = FormattedStore();
  std::vector<UINT8> data = NewData(kBlock + 10);
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  const long first = PoolLedger::Requests;
  ASSERT_EQ(WriteBytes(1, 0, data), EFI_SUCCESS);
  const long allocations = PoolLedger::Requests - first;
  ASSERT_GE(allocations, 3);
  const Storage completed = store_;
  for (long refused = 0; refused < allocations; ++refused) {
    store_ = initial;
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    PoolLedger::FailAt = PoolLedger::Requests + refused;
    EXPECT_TRUE(EFI_ERROR(WriteBytes(1, 0, data))) << "allocation " << refused;
    ExpectNoBufferHeld();
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    CheckRecovered(initial, completed, {{kBlock, 2 * kBlock}}, "allocation " + std::to_string(refused),
                   static_cast<UINT8>(refused));
  }
}

// Two Writes: the first leaves 79 bytes after the journal's current header, so the second
// compacts the journal before it journals its own record.
TEST_F(PowerCut, WriteThatCompactsTheJournal) {
  (void)FormattedStore();
  JournalWriter journal{&store_};
  for (int i = 0; i < 201; ++i) {
    journal.Header(0xF8, 1, 0);
    journal.Record(0xF9, 0, 0, 1, -static_cast<INT64>(kSpare));
  }
  journal.Header(0xF8, 1, 33);
  journal.Record(0xF9, 0, 0, 1, -static_cast<INT64>(kSpare), 33);
  ASSERT_EQ(kRegion - journal.Position, 159u);
  Storage prepared = store_;
  std::vector<UINT8> first = NewData(100), second = NewData(kBlock);
  Storage completed;
  Sweep(
      prepared, {{3 * kBlock, kBlock}, {2 * kBlock, kBlock}},
      [&] {
        if (!EFI_ERROR(WriteBytes(3, 7, first))) (void)WriteBytes(2, 0, second);
      },
      false, &completed);
  // The uninterrupted run did compact: the second group alone follows the work-space header.
  EXPECT_EQ(completed[kWorkSpace + 32], 0xF8);
  EXPECT_EQ(common::ReadLe64(completed.data() + kWorkSpace + 72 + 8), 2u);
  EXPECT_EQ(completed[kWorkSpace + 112], 0xFF);
}

// A start-up that compacts a journal with a stray byte in its free tail while an open group,
// half done, must survive; the cut falls into the start-up itself.
TEST_F(PowerCut, StartUpCompactionWithAnOpenGroup) {
  Storage initial = FormattedStore();
  JournalWriter journal{&store_};
  for (int i = 0; i < 5; ++i) {
    journal.Header(0xF8, 1, 0);
    journal.Record(0xF9, 0, 0, 1, -static_cast<INT64>(kSpare));
  }
  journal.Header(0xFC, 2, 8, kOwner);
  journal.Record(0xF9, 1, 0, 10, static_cast<INT64>(kBlock) - static_cast<INT64>(kSpare), 8);
  store_[kWorkSpace + 12000] = 0x5A;
  Storage prepared = store_;
  Sweep(prepared, {{kBlock, kBlock}}, [] {}, /*duringBoot=*/true);
  (void)initial;
}

}  // namespace
}  // namespace ftwtest
