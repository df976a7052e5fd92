// A storage request refused inside a variable update: the status the caller gets matches what the
// store holds, now and after a reboot, and a write made after the refusal survives the reboot.
#include <gtest/gtest.h>

#include "booted_partition.h"
#include "store_decoder.h"
#include "guids.h"
#include "reclaiming_update.h"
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

  bool PrepareReclaimingUpdate(Bytes* oldValue, Bytes* newValue) {
    return crash::PrepareReclaimingUpdate(partition_, oldValue, newValue);
  }

  // What the faulted boot showed of a variable is what the store holds after it: Got, read
  // again after a reboot, is the same.
  struct Seen {
    Bytes Target, Bystander, After;
  };
  Seen Read() { return {Get("Target"), Get("Bystander"), Get("After")}; }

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

// Two to four refused requests in a row inside a reclaiming update. Once the new store image is
// staged the write is finished, or reported as committed and finished later, never reported as
// failed; while it is not finished the partition reads the staged image and refuses NV writes,
// so nothing it acknowledges is undone by the next start.
TEST_F(RefusedWrites, RefusalsInARowInsideAReclaimNeverUndoAnAcknowledgedWrite) {
  Bytes oldValue, newValue;
  ASSERT_TRUE(PrepareReclaimingUpdate(&oldValue, &newValue)) << "no update reclaimed the store";
  const std::vector<uint8_t> before = partition_.store().Contents();
  const uint64_t writes = partition_.store().WritesDuring([&] { EXPECT_EQ(Set("Target", newValue), EFI_SUCCESS); });
  ASSERT_GT(writes, 8u);
  for (uint64_t run = 2; run <= 4; ++run) {
    for (uint64_t n = 1; n <= writes; ++n) {
      SCOPED_TRACE(std::to_string(run) + " requests refused from write " + std::to_string(n));
      partition_.store().SetContents(0, before);
      ASSERT_EQ(partition_.Boot(), std::optional<int64_t>(0));
      partition_.store().RefuseRequest(-3, n, platform::RpmbRequestKind::Write, run);
      const EFI_STATUS status = Set("Target", newValue);
      EXPECT_EQ(Get("Target"), status == EFI_SUCCESS ? newValue : oldValue);
      EXPECT_EQ(Get("Bystander"), Bytes(2000, 0xB5));
      // What is left of the run may refuse the next writes too, each taking one refusal at
      // least; once the run is over a write must succeed.
      EFI_STATUS after = EFI_DEVICE_ERROR;
      for (uint64_t attempt = 0; attempt <= run && after != EFI_SUCCESS; ++attempt) {
        after = Set("After", {static_cast<uint8_t>(n)});
      }
      EXPECT_EQ(after, EFI_SUCCESS);
      const Seen faulted = Read();
      ASSERT_EQ(partition_.Boot(), std::optional<int64_t>(0));
      const Seen rebooted = Read();
      EXPECT_EQ(rebooted.Target, faulted.Target) << "the reboot shows what the faulted boot read";
      EXPECT_EQ(rebooted.Bystander, Bytes(2000, 0xB5));
      EXPECT_EQ(rebooted.After, Bytes{static_cast<uint8_t>(n)}) << "the acknowledged write survives the reboot";
    }
  }
}

// A storage that stops taking writes in the middle of a reclaim. Once the image is staged the
// update is acknowledged and read back from the staged image; every NV write is refused with
// EFI_DEVICE_ERROR while the image cannot be put on the store, and the first request after the
// storage answers again finishes it.
TEST_F(RefusedWrites, AStagedReclaimThatCannotBeFinishedHoldsBackEveryNvWrite) {
  Bytes oldValue, newValue;
  ASSERT_TRUE(PrepareReclaimingUpdate(&oldValue, &newValue)) << "no update reclaimed the store";
  const std::vector<uint8_t> before = partition_.store().Contents();
  const uint64_t writes = partition_.store().WritesDuring([&] { EXPECT_EQ(Set("Target", newValue), EFI_SUCCESS); });
  int pending = 0;
  for (uint64_t n = 1; n <= writes; ++n) {
    SCOPED_TRACE("every write refused from write " + std::to_string(n));
    partition_.store().SetContents(0, before);
    ASSERT_EQ(partition_.Boot(), std::optional<int64_t>(0));
    partition_.store().RefuseRequest(-3, n, platform::RpmbRequestKind::Write, 1000000);
    const EFI_STATUS status = Set("Target", newValue);
    EXPECT_EQ(Get("Target"), status == EFI_SUCCESS ? newValue : oldValue);
    EXPECT_EQ(Get("Bystander"), Bytes(2000, 0xB5));
    const EFI_STATUS held = Set("After", {1});
    EXPECT_NE(held, EFI_SUCCESS);
    if (status == EFI_SUCCESS && held == EFI_DEVICE_ERROR) ++pending;
    EXPECT_TRUE(Get("After").empty());
    partition_.store().RefuseRequest(-3, 1000000, platform::RpmbRequestKind::Write);  // answering again
    EXPECT_EQ(Set("After", {2}), EFI_SUCCESS);
    EXPECT_EQ(Get("Target"), status == EFI_SUCCESS ? newValue : oldValue);
    ASSERT_EQ(partition_.Boot(), std::optional<int64_t>(0));
    EXPECT_EQ(Get("Target"), status == EFI_SUCCESS ? newValue : oldValue);
    EXPECT_EQ(Get("Bystander"), Bytes(2000, 0xB5));
    EXPECT_EQ(Get("After"), Bytes{2});
  }
  EXPECT_GT(pending, 0) << "no refusal left a staged image pending";
}

// The ready-to-boot reclaim cannot report a failure. Refused in a row after its image is staged,
// it leaves the write pending; a runtime write after exit boot services that the partition
// acknowledges must survive the reboot, when the staged image lands.
TEST_F(RefusedWrites, ARefusedReadyToBootReclaimLosesNoLaterAcknowledgedWrite) {
  ASSERT_EQ(Set("Bystander", Bytes(2000, 0xB5)), EFI_SUCCESS);
  for (uint8_t round = 1; round <= 2; ++round) ASSERT_EQ(Set("Target", Bytes(3000, round)), EFI_SUCCESS);
  const std::vector<uint8_t> before = partition_.store().Contents();
  const uint64_t writes = partition_.store().WritesDuring([&] { EXPECT_EQ(partition_.variables().ReadyToBoot(), EFI_SUCCESS); });
  ASSERT_GT(writes, 8u) << "the ready-to-boot request did not reclaim";
  for (uint64_t run = 1; run <= 4; ++run) {
    for (uint64_t n = 1; n <= writes; ++n) {
      SCOPED_TRACE(std::to_string(run) + " requests refused from write " + std::to_string(n) + " of the reclaim");
      partition_.store().SetContents(0, before);
      ASSERT_EQ(partition_.Boot(), std::optional<int64_t>(0));
      partition_.store().RefuseRequest(-3, n, platform::RpmbRequestKind::Write, run);
      EXPECT_EQ(partition_.variables().ReadyToBoot(), EFI_SUCCESS);
      partition_.store().DropRefusal();
      EXPECT_EQ(partition_.variables().ExitBootServices(), EFI_SUCCESS);
      const EFI_STATUS after = Set("After", {static_cast<uint8_t>(n)});
      EXPECT_EQ(Get("Target"), Bytes(3000, 2));
      ASSERT_EQ(partition_.Boot(), std::optional<int64_t>(0));
      EXPECT_EQ(Get("Target"), Bytes(3000, 2));
      EXPECT_EQ(Get("Bystander"), Bytes(2000, 0xB5));
      EXPECT_EQ(Get("After"), after == EFI_SUCCESS ? Bytes{static_cast<uint8_t>(n)} : Bytes{})
          << "the runtime write reported " << after;
    }
  }
}

// Traces of a record write that did not finish make the next start clean the store up; a
// refusal there must not cost the authenticated layer, whose mode variables then exist and whose
// signed writes are checked.
TEST_F(RefusedWrites, ARefusedStartUpCleanUpKeepsTheAuthenticatedLayer) {
  ASSERT_EQ(Set("Target", Bytes(100, 1)), EFI_SUCCESS);
  const uint64_t usedEnd = spvar::DecodeStore(partition_.store().Contents()).Store.UsedEnd;
  partition_.store().SetContents(usedEnd, {0xAA});  // the first byte of a header that was cut
  partition_.store().Reboot();
  partition_.store().RefuseRequest(-3, 1, platform::RpmbRequestKind::Write);
  const uint64_t failedBefore = partition_.store().Counters().FailedRequests;
  ASSERT_EQ(partition_.emulator().Boot(), std::optional<int64_t>(0));  // the refusal stays armed
  ASSERT_EQ(partition_.store().Counters().FailedRequests, failedBefore + 1) << "the start's clean-up was refused";
  uint32_t attributes = 0;
  Bytes secureBoot;
  EXPECT_EQ(partition_.variables().GetVariable(platform::ToName("SecureBoot"), EFI_GLOBAL_VARIABLE, &attributes,
                                               &secureBoot),
            EFI_SUCCESS);
  EXPECT_EQ(secureBoot.size(), 1u);
  EXPECT_EQ(Get("Target"), Bytes(100, 1));
  // The layer takes a signed write: a private authenticated variable signed by its creator.
  authtest::SignOptions options;
  options.signers = {&authtest::Key("db")};
  const authtest::Bytes request =
      authtest::SignedRequest(u"Owned", kVendor, kAuthenticated, authtest::TimeStamp(2030), {1, 2}, options);
  EXPECT_EQ(partition_.variables().SetVariable(platform::ToName("Owned"), kVendor, kAuthenticated, request), EFI_SUCCESS);
}

// A power cut inside a reclaiming update, then a refused write during the start that recovers
// from it: recovery closes the staged write only once its target holds the new image, so the
// next clean boot finds every variable old or new and the bystander intact.
TEST_F(RefusedWrites, ARefusalDuringTheRecoveryOfACutReclaimLosesNothing) {
  Bytes oldValue, newValue;
  ASSERT_TRUE(PrepareReclaimingUpdate(&oldValue, &newValue)) << "no update reclaimed the store";
  const std::vector<uint8_t> before = partition_.store().Contents();
  const uint64_t writes = partition_.store().WritesDuring([&] { EXPECT_EQ(Set("Target", newValue), EFI_SUCCESS); });
  ASSERT_GT(writes, 8u);
  for (uint64_t cut = 1; cut <= writes; ++cut) {
    for (uint64_t refused = 1; refused <= 12; ++refused) {
      SCOPED_TRACE("cut at write " + std::to_string(cut) + ", write " + std::to_string(refused) + " of the recovery refused");
      partition_.store().SetContents(0, before);
      ASSERT_EQ(partition_.Boot(), std::optional<int64_t>(0));
      partition_.store().CutPowerAfterWrites(cut, platform::CutWrite::Lost);
      EXPECT_NE(Set("Target", newValue), EFI_SUCCESS);
      // Armed while the power is off: it fires in the start that follows.
      partition_.store().RefuseRequest(-3, refused, platform::RpmbRequestKind::Write);
      ASSERT_EQ(partition_.Boot(), std::optional<int64_t>(0));
      const Seen faulted = Read();
      EXPECT_TRUE(faulted.Target == oldValue || faulted.Target == newValue) << faulted.Target.size() << " bytes";
      EXPECT_EQ(faulted.Bystander, Bytes(2000, 0xB5));
      ASSERT_EQ(partition_.Boot(), std::optional<int64_t>(0));
      EXPECT_EQ(Get("Target"), faulted.Target) << "the clean boot shows what the faulted one read";
      EXPECT_EQ(Get("Bystander"), Bytes(2000, 0xB5));
    }
  }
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
