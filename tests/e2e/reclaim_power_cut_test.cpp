// A reclaim is the one moment the whole NV store is rewritten. On the real partition (RpmbFlash,
// SafeWrite and VarService rebooted from the volume each time) a power cut at every storage write
// of an update that forces a reclaim leaves every variable as it was, the one being written old
// or new, and the store writable.
#include <map>

#include "real_partition_fixture.h"

namespace e2e {
namespace {

TEST_F(RealPartitionTest, APowerCutAtEveryWriteOfAReclaimLosesNothing) {
  // Variables that must come through every cut unchanged.
  std::map<std::u16string, Bytes> model;
  for (int i = 0; i < 6; ++i) {
    std::u16string name = u"Keep" + std::u16string(1, static_cast<char16_t>(u'A' + i));
    model[name] = Bytes(300 + 10 * i, static_cast<uint8_t>(i + 1));
    ASSERT_EQ(Set(name, NV_BS_RT, model[name]), EFI_SUCCESS);
  }
  // Update Churn until an update needs a reclaim (an ordinary update writes the new record and a
  // few state bytes; a reclaim rewrites the 16 KiB store through the spare area), then go back to
  // the store just before it.
  ASSERT_EQ(Set(u"Churn", NV_BS_RT, Bytes(3000, 1)), EFI_SUCCESS);
  Bytes oldChurn;
  for (uint8_t round = 2;; ++round) {
    ASSERT_LT(round, 40) << "the store never needed a reclaim";
    oldChurn = Get(u"Churn");
    const std::vector<uint8_t> snapshot = partition_.store().Contents();
    const uint64_t bytesBefore = partition_.store().Counters().BytesWritten;
    ASSERT_EQ(Set(u"Churn", NV_BS_RT, Bytes(3000, round)), EFI_SUCCESS);
    if (partition_.store().Counters().BytesWritten - bytesBefore > 0x4000) {
      partition_.store().SetContents(0, snapshot);
      ASSERT_EQ(partition_.Boot(), std::optional<int64_t>(0));
      break;
    }
  }
  const std::vector<uint8_t> before = partition_.store().Contents();
  const Bytes newChurn(3000, 0xEE);
  const uint64_t bytesBefore = partition_.store().Counters().BytesWritten;
  const uint64_t writes = partition_.store().WritesDuring([&] { ASSERT_EQ(Set(u"Churn", NV_BS_RT, newChurn), EFI_SUCCESS); });
  ASSERT_GT(partition_.store().Counters().BytesWritten - bytesBefore, 0x4000u) << "the update reclaims";
  for (uint64_t cut = 1; cut <= writes; ++cut) {
    for (platform::CutWrite how : {platform::CutWrite::Lost, platform::CutWrite::Torn}) {
      SCOPED_TRACE("cut at write " + std::to_string(cut) + " of " + std::to_string(writes) +
                   (how == platform::CutWrite::Torn ? " torn" : " lost"));
      partition_.store().SetContents(0, before);
      ASSERT_EQ(partition_.Boot(), std::optional<int64_t>(0));
      partition_.store().CutPowerAfterWrites(cut, how, 512);
      EXPECT_NE(Set(u"Churn", NV_BS_RT, newChurn), EFI_SUCCESS);
      ASSERT_EQ(partition_.Boot(), std::optional<int64_t>(0));
      for (const auto& [name, value] : model) {
        EXPECT_EQ(Get(name), value) << platform::FromName(name);
      }
      Bytes churn = Get(u"Churn");
      EXPECT_TRUE(churn == oldChurn || churn == newChurn) << "Churn holds " << churn.size() << " bytes";
      EXPECT_EQ(Set(u"Churn", NV_BS_RT, newChurn), EFI_SUCCESS) << "the store takes the write after recovery";
      EXPECT_EQ(Get(u"Churn"), newChurn);
    }
  }
}

}  // namespace
}  // namespace e2e
