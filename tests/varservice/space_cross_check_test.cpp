// QueryVariableInfo answers from figures the service keeps up to date on every change of the
// stores; a walk over the whole store that keeps nothing is the reference. Here both answer
// after every step of long random workloads on the running service (creates, updates, appends
// and deletes in both stores, reclaims of a crowded NV store, power cuts in the middle of an
// update and the start over what they left, the ready-to-boot reclaim, the switch to runtime),
// for every class of attributes, and they must never differ.
#include "var_service_fixture.h"

#include <random>
#include <string>

#include "variable/storage_info.h"
#include "variable/var_service.h"

namespace vartest {
namespace {

constexpr uint32_t kTimeBased = EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
constexpr uint32_t kHardwareError = EFI_VARIABLE_HARDWARE_ERROR_RECORD;

class SpaceCrossCheck : public VarServiceTest {
 protected:
  void Compare(int step) {
    const var::VAR_SERVICE_STATE& state = *var::CurrentVarState();
    for (uint32_t attributes : {NV_BS_RT, BS_RT, NV_BS_RT | kTimeBased, NV_BS_RT | kHardwareError, NV_BS}) {
      UINT64 kept[3] = {}, walked[3] = {};
      ASSERT_EQ(var::ComputeStorageInfo(state, attributes, &kept[0], &kept[1], &kept[2]), EFI_SUCCESS);
      ASSERT_EQ(var::ComputeStorageInfoByWalk(state, attributes, &walked[0], &walked[1], &walked[2]), EFI_SUCCESS);
      for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(kept[k], walked[k]) << "step " << step << ", attributes 0x" << std::hex << attributes << ", figure " << k;
      }
      ++comparisons_;
    }
  }

  long comparisons_ = 0;
};

std::string NameOf(int i) { return "Space" + std::to_string(i); }

TEST_F(SpaceCrossCheck, KeptFiguresAgreeWithAWalkAfterEveryStepOfLongRandomWorkloads) {
  int cuts = 0, orphansSeen = 0;
  for (unsigned seed : {11u, 12u, 13u}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    Reboot();
    std::mt19937 random(seed);
    auto pick = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    constexpr int kNames = 30;
    bool runtime = false;
    for (int step = 0; step < 2500; ++step) {
      const int i = pick(kNames);
      const uint32_t attributes = i % 3 != 0 ? NV_BS_RT : BS_RT;
      // Now and then the power goes within the next write's storage requests (mostly in the
      // middle of an update: a 0x3E record is left behind), and the partition starts again.
      const bool cut = !runtime && pick(40) == 0;
      if (cut) CutPowerAt(pick(6), pick(2) == 0 ? ftwtest::CutKind::Lost : ftwtest::CutKind::Torn);
      switch (pick(4)) {
        case 0:
        case 1:
          // Values big enough that the NV store fills and reclaims now and then.
          (void)Set(NameOf(i), attributes, Bytes(1 + pick(runtime ? 16 : 500), static_cast<uint8_t>(step)));
          break;
        case 2:
          (void)Set(NameOf(i), attributes | APPEND, Bytes(1 + pick(40), 0xA5));
          break;
        case 3:
          (void)Set(NameOf(i), attributes, {});
          break;
      }
      if (cut) {
        ++cuts;
        Reboot();
      }
      const var::VAR_SERVICE_STATE& state = *var::CurrentVarState();
      if (state.Space.Nv.BeingReplaced != 0) ++orphansSeen;
      Compare(step);
      if (step == 2000) {
        ASSERT_EQ(Client().ReadyToBoot(), EFI_SUCCESS);
        Compare(step);
      }
      if (!runtime && step == 2200) {
        ASSERT_EQ(Client().ExitBootServices(), EFI_SUCCESS);
        runtime = true;
        Compare(step);
      }
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(comparisons_, 30000);
  EXPECT_GT(cuts, 50) << "the workloads cut the power often enough";
  EXPECT_GT(orphansSeen, 0) << "some cuts leave an interrupted update behind";
}

}  // namespace
}  // namespace vartest
