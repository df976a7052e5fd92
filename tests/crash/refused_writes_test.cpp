// A storage request refused inside a variable update: the status the caller gets matches what the
// store holds, now and after a reboot, and a write made after the refusal survives the reboot.
#include <gtest/gtest.h>

#include "booted_partition.h"
#include "guids.h"
#include "support/auth_payloads.h"
#include "workload.h"

namespace crash {
namespace {

constexpr uint32_t kNvBsRt = kNv | kBs | kRt;

class RefusedWrites : public ::testing::Test {
 protected:
  RefusedWrites() : partition_(platform::ReadBuiltVolume(PARTITION_BINARY_DIR_PATH, "x86_64")) {}
  void SetUp() override { ASSERT_EQ(partition_.Boot(), std::optional<int64_t>(0)); }

  EFI_STATUS Set(const char* name, const Bytes& data) {
    return partition_.variables().SetVariable(platform::ToName(name), kVendor, kNvBsRt, data);
  }
  Bytes Get(const char* name) {
    uint32_t attributes = 0;
    Bytes data;
    partition_.variables().GetVariable(platform::ToName(name), kVendor, &attributes, &data);
    return data;
  }

  // Refuses each write request of the update of Target to NewValue in turn, from the store as it
  // is now. Returns the statuses, one per write.
  std::vector<EFI_STATUS> RefuseEachWrite(const Bytes& oldValue, const Bytes& newValue) {
    const std::vector<uint8_t> before = partition_.store().Contents();
    const uint64_t writes = partition_.store().WritesDuring([&] { EXPECT_EQ(Set("Target", newValue), EFI_SUCCESS); });
    std::vector<EFI_STATUS> statuses;
    for (uint64_t n = 1; n <= writes; ++n) {
      SCOPED_TRACE("write " + std::to_string(n) + " of " + std::to_string(writes) + " refused");
      partition_.store().SetContents(0, before);
      EXPECT_EQ(partition_.Boot(), std::optional<int64_t>(0));
      partition_.store().RefuseRequest(-3, n, platform::RpmbRequestKind::Write);
      const EFI_STATUS status = Set("Target", newValue);
      statuses.push_back(status);
      const Bytes& expected = status == EFI_SUCCESS ? newValue : oldValue;
      EXPECT_EQ(Get("Target"), expected);
      EXPECT_EQ(Get("Bystander"), Bytes(2000, 0xB5));
      EXPECT_EQ(Set("After", {static_cast<uint8_t>(n)}), EFI_SUCCESS);
      EXPECT_EQ(partition_.Boot(), std::optional<int64_t>(0));
      EXPECT_EQ(Get("Target"), expected) << "the reboot agrees with the status";
      EXPECT_EQ(Get("Bystander"), Bytes(2000, 0xB5));
      EXPECT_EQ(Get("After"), Bytes{static_cast<uint8_t>(n)}) << "the write after the refusal survives";
    }
    return statuses;
  }

  platform::BootedPartition partition_;
};

TEST_F(RefusedWrites, AnUpdateFailsBeforeItsNewRecordIsLiveAndSucceedsAfter) {
  const Bytes oldValue(100, 0x0A), newValue(140, 0x0B);
  ASSERT_EQ(Set("Target", oldValue), EFI_SUCCESS);
  ASSERT_EQ(Set("Bystander", Bytes(2000, 0xB5)), EFI_SUCCESS);
  const std::vector<EFI_STATUS> statuses = RefuseEachWrite(oldValue, newValue);
  ASSERT_GE(statuses.size(), 5u);
  EXPECT_NE(statuses.front(), EFI_SUCCESS) << "refused before anything of the new record is written";
  // The last write deletes the replaced record; the new one is live by then.
  EXPECT_EQ(statuses.back(), EFI_SUCCESS);
}

TEST_F(RefusedWrites, AReclaimingUpdateIsOldUntilItsImageIsStagedAndNewOnceItIs) {
  // Replaced records fill the store until an update has to reclaim it; that update, from the store
  // as it was before it, is the one whose writes are refused.
  ASSERT_EQ(Set("Bystander", Bytes(2000, 0xB5)), EFI_SUCCESS);
  Bytes oldValue(3000, 0), newValue;
  ASSERT_EQ(Set("Target", oldValue), EFI_SUCCESS);
  std::vector<uint8_t> before;
  for (uint8_t round = 1; round < 12 && newValue.empty(); ++round) {
    before = partition_.store().Contents();
    const Bytes value(3000, round);
    if (partition_.store().WritesDuring([&] { ASSERT_EQ(Set("Target", value), EFI_SUCCESS); }) > 8) {
      newValue = value;
    } else {
      oldValue = value;
    }
  }
  ASSERT_FALSE(newValue.empty()) << "no update reclaimed the store";
  partition_.store().SetContents(0, before);
  ASSERT_EQ(partition_.Boot(), std::optional<int64_t>(0));
  const std::vector<EFI_STATUS> statuses = RefuseEachWrite(oldValue, newValue);
  ASSERT_GT(statuses.size(), 8u);
  EXPECT_NE(statuses.front(), EFI_SUCCESS);
  EXPECT_EQ(statuses.back(), EFI_SUCCESS) << "once staged, the write is carried out whatever is refused";
}

// A signed deletion of a private variable writes the deletion, then drops the signer's binding
// from certdb. Refused there, the variable is gone all the same: the caller hears of the
// deletion, and the next start removes the orphaned binding, so another signer may create it.
TEST_F(RefusedWrites, ASignedDeletionRefusedAtItsBindingStillDeletes) {
  auto signedRequest = [](const authtest::Bytes& payload, const char* signer, uint8_t minute) {
    authtest::SignOptions options;
    options.signers = {&authtest::Key(signer)};
    return authtest::SignedRequest(u"Owned", kVendor, kAuthenticated, authtest::TimeStamp(2030, 1, 1, 0, minute),
                                   payload, options);
  };
  auto set = [&](const authtest::Bytes& request) {
    return partition_.variables().SetVariable(platform::ToName("Owned"), kVendor, kAuthenticated, request);
  };
  auto certdb = [&] {
    uint32_t attributes = 0;
    Bytes data;
    partition_.variables().GetVariable(platform::ToName("certdb"), CERT_DB_GUID, &attributes, &data);
    return data;
  };
  ASSERT_EQ(set(signedRequest({1, 2, 3}, "db", 1)), EFI_SUCCESS);
  ASSERT_GT(certdb().size(), 4u);
  const authtest::Bytes deletion = signedRequest({}, "db", 2);
  partition_.store().RefuseRequest(-3, 2, platform::RpmbRequestKind::Write);  // the first write to certdb
  EXPECT_EQ(set(deletion), EFI_SUCCESS);
  EXPECT_TRUE(Get("Owned").empty());
  ASSERT_EQ(partition_.Boot(), std::optional<int64_t>(0));
  EXPECT_TRUE(Get("Owned").empty());
  EXPECT_EQ(certdb(), (Bytes{4, 0, 0, 0})) << "the start removed the orphaned binding";
  EXPECT_EQ(set(signedRequest({4}, "other", 3)), EFI_SUCCESS);
}

}  // namespace
}  // namespace crash
