// Store reclaim: a write that does not fit compacts the store first (NV through one
// fault-tolerant write, at boot time and at runtime), a record over the quota is refused and
// noted in "VarErrorFlag", the
// start-up cleans a torn tail, and the first ready-to-boot request compacts a crowded store.
#include "tests/support/optee_backend.h"
#include "var_service_fixture.h"

#include <algorithm>
#include <cstring>

#include "variable/var_service.h"

namespace vartest {
namespace {

// Each update of the 4000-byte "Big" leaves a deleted record of 4068 bytes behind.
constexpr size_t kBig = 4000;

class ReclaimFixture : public VarServiceTest {
 protected:
  // Updates "Big" until only a reclaim can make room for the next update; returns the value of
  // the last update that fitted.
  Bytes Crowd() {
    Bytes value;
    for (uint8_t round = 1;; ++round) {
      if (UsedBytes() + 4068 > 0x3FB8 - 28) return value;
      value.assign(kBig, round);
      EXPECT_EQ(Set("Big", NV_BS_RT, value), EFI_SUCCESS);
    }
  }
  size_t UsedBytes() const {
    size_t used = 0;
    for (const StoredRecord& r : NvRecords(/*withAuthLayer=*/true)) used += (60 + 2 * (r.Name.size() + 1) + r.Data.size() + 3) & ~size_t{3};
    return used;
  }
  size_t LiveRecords() const {
    std::vector<StoredRecord> records = NvRecords();
    return std::count_if(records.begin(), records.end(), [](const StoredRecord& r) { return r.State == 0x3F; });
  }
};
using Reclaim = OnEveryBackend<ReclaimFixture>;
using ReclaimInProcess = ReclaimFixture;

TEST_P(Reclaim, AWriteThatDoesNotFitCompactsTheNvStoreAtBootTime) {
  SKIP_ON_OPTEE(Kind(), "reads or writes the store's bytes, which lie encrypted in OP-TEE's RPMB file system");
  ASSERT_EQ(Set("Small", NV_BS_RT, Text("stays")), EFI_SUCCESS);
  Crowd();
  ASSERT_GT(NvRecords().size(), 3u);
  ASSERT_EQ(Set("Big", NV_BS_RT, Bytes(kBig, 0xAB)), EFI_SUCCESS);
  std::vector<StoredRecord> records = NvRecords();
  ASSERT_EQ(records.size(), 2u) << "only the live records and the new one remain";
  EXPECT_EQ(records[0].Name, "Small");
  EXPECT_EQ(records[1].Name, "Big");
  EXPECT_EQ(records[1].Data, Bytes(kBig, 0xAB));
  EXPECT_EQ(records[1].State, 0x3F);
  EXPECT_EQ(Get("Big"), Bytes(kBig, 0xAB)) << "the lookup finds the new record in the NV copy";

  Reboot();
  EXPECT_EQ(Get("Big"), Bytes(kBig, 0xAB));
  EXPECT_EQ(Get("Small"), Text("stays"));
  platform::VarQueryInfo info;
  ASSERT_EQ(Client().QueryVariableInfo(NV_BS_RT, &info), EFI_SUCCESS);
  EXPECT_EQ(info.RemainingVariableStorageSize, 0x3F9Cu - UsedBytes());
}

TEST_P(Reclaim, AVolatileWriteThatDoesNotFitCompactsTheVolatileStore) {
  ASSERT_EQ(Set("Keep", BS_RT, Text("k")), EFI_SUCCESS);
  for (uint8_t round = 1; round <= 8; ++round) {
    ASSERT_EQ(Set("Churn", BS_RT, Bytes(kBig, round)), EFI_SUCCESS) << int(round);
  }
  EXPECT_EQ(Get("Churn"), Bytes(kBig, 8));
  EXPECT_EQ(Get("Keep"), Text("k"));
  EXPECT_EQ(TestVariables().size(), 2u);
}

// After exit boot services a store full of retired records is compacted as at boot time, with
// the new record carried in the compacted image; only a record over the quota is refused.
TEST_P(Reclaim, AtRuntimeAStoreFullOfRetiredRecordsIsCompacted) {
  SignalEndOfDxe();
  ASSERT_EQ(Client().ExitBootServices(), EFI_SUCCESS);
  ASSERT_EQ(Set("Small", NV_BS_RT, Text("stays")), EFI_SUCCESS);
  Crowd();
  ASSERT_GT(NvRecords().size(), 4u);
  ASSERT_EQ(Set("Big", NV_BS_RT, Bytes(kBig, 0xCD)), EFI_SUCCESS);
  EXPECT_EQ(Get("Big"), Bytes(kBig, 0xCD));
  EXPECT_EQ(LiveRecords(), NvRecords().size()) << "only live records after the compaction";
  EXPECT_EQ(NvRecords().back().Name, "Big") << "the new record last in the compacted image";
  EXPECT_EQ(Get("VarErrorFlag", VAR_ERROR_FLAG_GUID), Bytes{0xFF});
  // Many small updates in one runtime session all land.
  for (int i = 0; i < 400; ++i) ASSERT_EQ(Set("Counter", NV_BS_RT, Bytes{static_cast<uint8_t>(i)}), EFI_SUCCESS) << i;
  Reboot();
  EXPECT_EQ(Get("Big"), Bytes(kBig, 0xCD));
  EXPECT_EQ(Get("Small"), Text("stays"));
  EXPECT_EQ(Get("Counter"), Bytes{static_cast<uint8_t>(399)});
}

TEST_P(Reclaim, AtRuntimeARecordOverTheQuotaIsRefusedAndTheErrorFlagRecordsIt) {
  SignalEndOfDxe();
  ASSERT_EQ(Client().ExitBootServices(), EFI_SUCCESS);
  for (char name = 'A'; name <= 'C'; ++name) ASSERT_EQ(Set(std::string(1, name), NV_BS_RT, Bytes(kBig, name)), EFI_SUCCESS);
  ASSERT_EQ(Set("A", NV_BS_RT, Bytes(kBig, 'a')), EFI_SUCCESS);
  // Less than 4000 bytes are left even after a compaction.
  EXPECT_EQ(Set("D", NV_BS_RT, Bytes(kBig, 'D')), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(GetStatus("D"), EFI_NOT_FOUND);
  EXPECT_EQ(Get("A"), Bytes(kBig, 'a'));
  EXPECT_EQ(Get("VarErrorFlag", VAR_ERROR_FLAG_GUID), Bytes{0xEF});

  // Kept across the reboot; the next end of DXE shows the new boot's flag again.
  Reboot();
  EXPECT_EQ(Get("VarErrorFlag", VAR_ERROR_FLAG_GUID), Bytes{0xEF});
  EXPECT_EQ(Get("A"), Bytes(kBig, 'a'));
  SignalEndOfDxe();
  EXPECT_EQ(Get("VarErrorFlag", VAR_ERROR_FLAG_GUID), Bytes{0xFF});
}

TEST_P(Reclaim, ARuntimeFailureBeforeTheEndOfDxeShowsAtTheEndOfDxe) {
  for (char name = 'A'; name <= 'C'; ++name) ASSERT_EQ(Set(std::string(1, name), NV_BS_RT, Bytes(kBig, name)), EFI_SUCCESS);
  ASSERT_EQ(Client().ExitBootServices(), EFI_SUCCESS);
  // 4080 bytes are left: too few for this record, enough for the flag's.
  EXPECT_EQ(Set("D", NV_BS_RT, Bytes(kBig + 70, 9)), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(GetStatus("D"), EFI_NOT_FOUND);
  EXPECT_EQ(GetStatus("VarErrorFlag", VAR_ERROR_FLAG_GUID), EFI_NOT_FOUND) << "noted in memory only";
  SignalEndOfDxe();
  EXPECT_EQ(Get("VarErrorFlag", VAR_ERROR_FLAG_GUID), Bytes{0xEF});
}

TEST_P(Reclaim, StartUpCleansATornTail) {
  SKIP_ON_OPTEE(Kind(), "reads or writes the store's bytes, which lie encrypted in OP-TEE's RPMB file system");
  ASSERT_EQ(Set("A", NV_BS_RT, Text("alpha")), EFI_SUCCESS);
  ASSERT_EQ(Set("B", NV_BS_RT, Text("beta")), EFI_SUCCESS);
  const size_t used = 28 + UsedBytes();
  Shutdown();
  // Name and data of a record whose header never made it.
  WriteStore(kVolumeHeaderLength + used + 70, Bytes(9, 0x12));
  Boot();
  const Bytes medium = StoreBytes();
  for (size_t i = used; i < 0x3FB8; ++i) ASSERT_EQ(medium[kVolumeHeaderLength + i], 0xFF) << "byte " << i << " left behind";
  EXPECT_EQ(Get("A"), Text("alpha"));
  EXPECT_EQ(Get("B"), Text("beta"));
  ASSERT_EQ(Set("C", NV_BS_RT, Text("gamma")), EFI_SUCCESS);
  EXPECT_EQ(NvRecords().back().Name, "C");
  EXPECT_EQ(NvRecords().size(), 3u) << "appended right behind the compacted records";
}

// A refused request in that clean-up: it is tried again within the same start.
TEST_F(ReclaimInProcess, ARefusedStartUpCleanUpIsRetriedWithinTheStart) {
  ASSERT_EQ(Set("A", NV_BS_RT, Text("alpha")), EFI_SUCCESS);
  const size_t used = 28 + UsedBytes();
  Shutdown();
  WriteStore(kVolumeHeaderLength + used + 70, Bytes(9, 0x12));
  armVolume_ = [](ftwtest::MemoryVolume& v) { v.RefuseRequests(0, 1); };
  Boot();
  armVolume_ = nullptr;
  const Bytes medium = StoreBytes();
  for (size_t i = used; i < 0x3FB8; ++i) ASSERT_EQ(medium[kVolumeHeaderLength + i], 0xFF) << "byte " << i << " left behind";
  EXPECT_EQ(Get("A"), Text("alpha"));
}

TEST_P(Reclaim, ReadyToBootCompactsACrowdedStoreOnce) {
  SKIP_ON_OPTEE(Kind(), "reads or writes the store's bytes, which lie encrypted in OP-TEE's RPMB file system");
  Crowd();
  size_t before = NvRecords().size();
  ASSERT_GT(before, 2u);
  ASSERT_EQ(Client().ReadyToBoot(), EFI_SUCCESS);
  EXPECT_EQ(LiveRecords(), NvRecords().size()) << "only live records after the reclaim";
  EXPECT_LT(NvRecords().size(), before);

  Crowd();
  size_t crowded = NvRecords().size();
  ASSERT_EQ(Client().ReadyToBoot(), EFI_SUCCESS);
  EXPECT_EQ(NvRecords().size(), crowded) << "the second ready-to-boot request reclaims nothing";
}

TEST_P(Reclaim, ReadyToBootLeavesAStoreWithRoomAlone) {
  SKIP_ON_OPTEE(Kind(), "reads or writes the store's bytes, which lie encrypted in OP-TEE's RPMB file system");
  ASSERT_EQ(Set("Small", NV_BS_RT, Text("1")), EFI_SUCCESS);
  ASSERT_EQ(Set("Small", NV_BS_RT, Text("2")), EFI_SUCCESS);
  ASSERT_EQ(Client().ReadyToBoot(), EFI_SUCCESS);
  EXPECT_EQ(NvRecords().size(), 3u) << "the deleted record stays: more than 0x2800 bytes are free";
}

// A store that holds live records only, with less than a largest variable free: the compacted
// image would be the store itself, so the ready-to-boot request writes nothing. A single retired
// record in the same store makes it compact.
TEST_P(Reclaim, ReadyToBootWritesNothingOverACleanCrowdedStore) {
  SKIP_ON_OPTEE(Kind(), "reads or writes the store's bytes, which lie encrypted in OP-TEE's RPMB file system");
  constexpr size_t kSize = 3000;  // three of them leave less than 0x2800 bytes free
  for (char name = 'A'; name <= 'C'; ++name) ASSERT_EQ(Set(std::string(1, name), NV_BS_RT, Bytes(kSize, name)), EFI_SUCCESS);
  SignalEndOfDxe();
  ASSERT_EQ(LiveRecords(), NvRecords().size());
  const Bytes before = StoreBytes();
  const long requests = StorageRequests();
  ASSERT_EQ(Client().ReadyToBoot(), EFI_SUCCESS);
  EXPECT_EQ(StorageRequests(), requests) << "no storage request";
  EXPECT_TRUE(StoreBytes() == before);

  Reboot();
  ASSERT_EQ(Set("A", NV_BS_RT, Bytes(kSize, 'a')), EFI_SUCCESS);
  SignalEndOfDxe();
  const size_t records = NvRecords().size();
  ASSERT_EQ(LiveRecords(), records - 1);
  ASSERT_EQ(Client().ReadyToBoot(), EFI_SUCCESS);
  EXPECT_EQ(NvRecords().size(), records - 1) << "the retired record of A is gone";
  EXPECT_EQ(LiveRecords(), records - 1);
  EXPECT_EQ(Get("A"), Bytes(kSize, 'a'));
}

// A: deleted then live; B: interrupted after its record was marked 0x3E. The compacted store
// holds the 0x3F records first, then B re-stamped 0x3F.
TEST_P(Reclaim, OrphanedBeingReplacedRecordsSurviveRestampedAfterTheLiveOnes) {
  SKIP_ON_OPTEE(Kind(), "reads or writes the store's bytes, which lie encrypted in OP-TEE's RPMB file system");
  ASSERT_EQ(Set("A", NV_BS_RT, Text("a1")), EFI_SUCCESS);
  ASSERT_EQ(Set("B", NV_BS_RT, Text("b-old")), EFI_SUCCESS);
  ASSERT_EQ(Set("A", NV_BS_RT, Text("a2")), EFI_SUCCESS);
  CutPowerAt(1, ftwtest::CutKind::Lost);
  EXPECT_TRUE(EFI_ERROR(Set("B", NV_BS_RT, Text("b-new"))));
  Shutdown();
  const size_t used = 28 + UsedBytes();
  WriteStore(kVolumeHeaderLength + used + 40, {0x00});  // remains of an interrupted write: reclaimed at start
  Boot();
  std::vector<StoredRecord> records = NvRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].Name, "A");
  EXPECT_EQ(records[0].State, 0x3F);
  EXPECT_EQ(records[0].Data, Text("a2"));
  EXPECT_EQ(records[1].Name, "B");
  EXPECT_EQ(records[1].State, 0x3F);
  EXPECT_EQ(records[1].Data, Text("b-old"));
}

// With the fault-tolerant write gone after the binding, a reclaim cannot commit: the store stays
// as it was, the counters follow it, and later writes that fit still land behind its records.
TEST_F(ReclaimInProcess, AReclaimThatCannotCommitLeavesTheStoreAndItsCountersAsTheyWere) {
  for (uint8_t round = 1; round <= 3; ++round) ASSERT_EQ(Set("Big", NV_BS_RT, Bytes(kBig, round)), EFI_SUCCESS);
  const Bytes last(kBig, 3);
  EFI_MM_SYSTEM_TABLE* mmst = Partition().Mmst();
  EFI_HANDLE handles[4] = {};
  UINTN size = sizeof(handles);
  ASSERT_EQ(mmst->MmLocateHandle(ByProtocol, &MM_FTW_PROTOCOL_GUID, nullptr, &size, handles), EFI_SUCCESS);
  VOID* ftw = nullptr;
  ASSERT_EQ(mmst->MmHandleProtocol(handles[0], &MM_FTW_PROTOCOL_GUID, &ftw), EFI_SUCCESS);
  ASSERT_EQ(mmst->MmUninstallProtocolInterface(handles[0], &MM_FTW_PROTOCOL_GUID, ftw), EFI_SUCCESS);

  const ftwtest::Storage before = store_;
  platform::VarQueryInfo info;
  ASSERT_EQ(Client().QueryVariableInfo(NV_BS_RT, &info), EFI_SUCCESS);
  // 4080 bytes are free: this record only fits after a reclaim.
  EXPECT_EQ(Set("Big", NV_BS_RT, Bytes(kBig + 70, 0xEE)), EFI_NOT_FOUND);
  EXPECT_EQ(Get("Big"), last) << "the old record still stands";
  // Only the old record's state byte changed (0x3E, about to be replaced).
  size_t differing = 0;
  for (size_t i = 0; i < store_.size(); ++i) differing += store_[i] != before[i];
  EXPECT_EQ(differing, 1u);
  platform::VarQueryInfo after;
  ASSERT_EQ(Client().QueryVariableInfo(NV_BS_RT, &after), EFI_SUCCESS);
  EXPECT_EQ(after.RemainingVariableStorageSize, info.RemainingVariableStorageSize);
  ASSERT_EQ(Set("Tiny", NV_BS_RT, Text("t")), EFI_SUCCESS);
  EXPECT_EQ(NvRecords().back().Name, "Tiny");
  Reboot();
  EXPECT_EQ(Get("Big"), last);
  EXPECT_EQ(Get("Tiny"), Text("t"));
}

TEST_F(ReclaimInProcess, NoNvReclaimBeforeTheVolumeIsBound) {
  Crowd();
  Reboot(/*withFtw=*/false);
  ftwtest::Storage before = store_;
  ASSERT_EQ(Client().ReadyToBoot(), EFI_SUCCESS);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), store_.begin())) << "the store is untouched";
}

// The power goes at every storage request of an update whose record only fits after a reclaim.
// After the reboot (SafeWrite recovers its journal first) every other variable holds exactly what
// it held, and the updated one its old or its new value.
// On the booted partition this includes the cuts that leave the variable region erased: RpmbFlash
// must leave it to SafeWrite's recovery rather than format the volume.
TEST_P(Reclaim, PowerCutAtEveryRequestOfAReclaimingUpdate) {
  SKIP_ON_OPTEE(Kind(), "cuts the power at the partition's storage requests, which OP-TEE turns into RPMB frames (tests/optee cuts at those)");
  ASSERT_EQ(Set("First", NV_BS_RT, Text("one")), EFI_SUCCESS);
  ASSERT_EQ(Set("Second", NV_BS, Bytes(300, 0x22)), EFI_SUCCESS);
  Bytes old = Crowd();
  const Bytes snapshot = StoreBytes();
  const Bytes fresh(kBig, 0x77);

  // A run without a cut counts the requests.
  long start = StorageRequests();
  ASSERT_EQ(Set("Big", NV_BS_RT, fresh), EFI_SUCCESS);
  const long requests = StorageRequests() - start;
  ASSERT_GT(requests, 2);

  int sawOld = 0;
  int sawNew = 0;
  for (long cut = 0; cut < requests; ++cut) {
    for (ftwtest::CutKind kind : {ftwtest::CutKind::Lost, ftwtest::CutKind::Torn}) {
      Shutdown();
      WriteStore(0, snapshot);
      Boot();
      CutPowerAt(cut, kind);
      (void)Set("Big", NV_BS_RT, fresh);
      Reboot();
      SCOPED_TRACE("cut at request " + std::to_string(cut) + (kind == ftwtest::CutKind::Torn ? " (torn)" : ""));
      Bytes big = Get("Big");
      EXPECT_TRUE(big == old || big == fresh);
      (big == fresh ? sawNew : sawOld)++;
      EXPECT_EQ(Get("First"), Text("one"));
      EXPECT_EQ(Get("Second"), Bytes(300, 0x22));
      EXPECT_EQ(TestVariables().size(), 3u);
    }
  }
  EXPECT_GT(sawOld, 0);
  EXPECT_GT(sawNew, 0);
}

INSTANTIATE_ON_EVERY_BACKEND(Reclaim);

}  // namespace
}  // namespace vartest

namespace vartest {
namespace {

// A reclaiming update whose staged image the fault-tolerant write could not copy to the store:
// its three flush attempts are refused, so the update stands committed (it is acknowledged) while
// the store on the volume is still the old one. The NV copy serves the new image meanwhile.
class PendingStoreWrite : public ReclaimFixture {
 protected:
  void SetUp() override {
    ReclaimFixture::SetUp();
    ASSERT_EQ(Set("Big", NV_BS_RT, Bytes(kBig, 'a')), EFI_SUCCESS);
    ASSERT_EQ(Set("Big", NV_BS_RT, Bytes(kBig, 'b')), EFI_SUCCESS);
    ASSERT_EQ(Set("Fill", NV_BS_RT, fill_), EFI_SUCCESS);
    before_ = store_;
    const size_t mark = Volume().Log().size();
    ASSERT_EQ(Set("Big", NV_BS_RT, update_), EFI_SUCCESS);
    const std::vector<ftwtest::VolumeRequest>& log = Volume().Log();
    for (size_t i = mark; i < log.size() && flush_ < 0; ++i) {
      if (log[i].Start == 0) flush_ = static_cast<long>(i - mark);
    }
    ASSERT_GE(flush_, 0) << "the update rewrote the store through the fault-tolerant write";
    store_ = before_;
    Reboot();
    Volume().RefuseRequests(flush_, 3);
    ASSERT_EQ(Set("Big", NV_BS_RT, update_), EFI_SUCCESS) << "committed, though not on the store yet";
    ASSERT_TRUE(Pending()) << "the store is the old one";
  }
  static bool Pending() { return var::CurrentVarState()->StoreWritePending; }
  void ExpectEveryAcknowledgedValue() {
    EXPECT_EQ(Get("Big"), update_);
    EXPECT_EQ(Get("Fill"), fill_);
  }
  const Bytes fill_ = Bytes(6000, 'f');
  const Bytes update_ = Bytes(kBig + 70, 'n');
  ftwtest::Storage before_;
  long flush_ = -1;
};

TEST_F(PendingStoreWrite, ReadsShowTheCommittedImageAndTheNextWriteFinishesItFirst) {
  ExpectEveryAcknowledgedValue();
  ASSERT_EQ(Set("Tiny", NV_BS_RT, Text("t")), EFI_SUCCESS);
  EXPECT_FALSE(Pending()) << "finished";
  Reboot();
  ExpectEveryAcknowledgedValue();
  EXPECT_EQ(Get("Tiny"), Text("t"));
}

// A second reclaim while the first one's image waits: it must start from that image, not from
// the half-rewritten store. This one cannot make room and fails, and what it leaves the NV copy
// holding is the committed store.
TEST_F(PendingStoreWrite, ASecondReclaimStartsFromTheCommittedImage) {
  platform::VarQueryInfo info;
  ASSERT_EQ(Client().QueryVariableInfo(NV_BS_RT, &info), EFI_SUCCESS);
  const size_t tooBig = info.RemainingVariableStorageSize - 60 - 12 + 100;
  EXPECT_EQ(Set("Other", NV_BS_RT, Bytes(tooBig, 'o')), EFI_OUT_OF_RESOURCES);
  ExpectEveryAcknowledgedValue();
  Reboot();
  ExpectEveryAcknowledgedValue();
}

// A request entered while another is in its write stage finds the store's end afresh; while a
// committed image waits, the NV copy's end is that end, not the old store's further one.
TEST_F(PendingStoreWrite, ARequestEnteredMeanwhileKeepsTheImagesEnd) {
  var::VAR_SERVICE_STATE* state = var::CurrentVarState();
  state->Nesting = 1;
  EXPECT_EQ(Set("Third", NV_BS_RT, Text("three")), EFI_SUCCESS);
  state->Nesting = 0;
  Reboot();
  EXPECT_EQ(Get("Third"), Text("three"));
  ExpectEveryAcknowledgedValue();
}

// A start in which SafeWrite cannot finish the staged image either (every request of the start is
// refused): VarService serves the image from the spare area, and the first NV write finishes it.
// A staged image that is no valid store is not served.
TEST_F(PendingStoreWrite, AStartThatCannotFinishTheImageServesItFromTheSpare) {
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "staged image damaged" : "staged image sound");
    Shutdown();
    const ftwtest::Storage pending = store_;
    if (damaged) store_[0x8000 + kVolumeHeaderLength] ^= 0xFF;  // the staged store's GUID
    armVolume_ = [](ftwtest::MemoryVolume& v) { v.RefuseRequests(0, 1000000); };
    Boot();
    armVolume_ = nullptr;
    Volume().RefuseRequests(0, 0);
    if (damaged) {
      EXPECT_FALSE(Pending()) << "nothing to wait for";
      EXPECT_EQ(Get("Big"), Bytes(kBig, 'b')) << "the store on the volume is served";
      EXPECT_EQ(Get("Fill"), fill_);
      store_ = pending;
      continue;
    }
    EXPECT_TRUE(Pending()) << "nothing finished";
    ExpectEveryAcknowledgedValue();
    ASSERT_EQ(Set("Tiny", NV_BS_RT, Text("t")), EFI_SUCCESS);
    EXPECT_FALSE(Pending());
    Reboot();
    ExpectEveryAcknowledgedValue();
    EXPECT_EQ(Get("Tiny"), Text("t"));
    store_ = pending;
  }
}

}  // namespace
}  // namespace vartest
