// The peer's runtime-cache copies after every kind of change to the stores: with the read lock
// open, each change reaches the copies before the request is answered.
#include "var_service_fixture.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "common/le.h"
#include "variable/var_service.h"
#include "variable/var_service_state.h"

namespace vartest {
namespace {

// The three areas do not overlap: the flags sit at 0x4000, the NV copy ends at 0x5000 + 0x3FB8 =
// 0x8FB8, just below the volatile copy, and that one ends at 0xD000.
constexpr size_t kFlags = 0x4000;
constexpr size_t kNvCopy = 0x5000;
constexpr size_t kVolatileCopy = 0x9000;
constexpr size_t kNvStoreSize = 0x3FB8;
constexpr size_t kVolatileStoreSize = 0x4000;

class CacheFollowsStore : public VarServiceTest {
 protected:
  uint8_t* Ns(size_t offset) { return NsBuffer() + offset; }
  uint64_t Address(size_t offset) { return reinterpret_cast<uint64_t>(Ns(offset)); }
  EFI_STATUS Adopt() {
    common::WriteLe32(Ns(kNvCopy + 16), kNvStoreSize);
    common::WriteLe32(Ns(kVolatileCopy + 16), kVolatileStoreSize);
    platform::VarCacheContext c;
    c.ReadLock = Address(kFlags);
    c.PendingUpdate = Address(kFlags + 1);
    c.HobFlushComplete = Address(kFlags + 2);
    c.NvCache = Address(kNvCopy);
    c.VolatileCache = Address(kVolatileCopy);
    return Client().InitRuntimeCache(c);
  }
  const uint8_t* VolatileStore() const { return var::CurrentVarState()->VolatileStore; }
  // A store as the peer may see it: byte for byte at boot time; from the exit-boot-services
  // request on with each record that lacks runtime access retired and its name and data zeroed.
  static Bytes PeerView(const uint8_t* store, size_t size) {
    Bytes view(store, store + size);
    if (!var::CurrentVarState()->AtRuntime) return view;
    for (size_t at = 28; at + kAuthHeader <= size && common::ReadLe16(&view[at]) == 0x55AA;) {
      const size_t next = (at + kAuthHeader + common::ReadLe32(&view[at + 36]) + common::ReadLe32(&view[at + 40]) + 3) & ~size_t{3};
      if ((common::ReadLe32(&view[at + 4]) & EFI_VARIABLE_RUNTIME_ACCESS) == 0) {
        view[at + 2] &= 0xFD;
        std::fill(view.begin() + at + kAuthHeader, view.begin() + next, 0);
      }
      at = next;
    }
    return view;
  }
  bool NvInStep() {
    return Bytes(Ns(kNvCopy), Ns(kNvCopy) + kNvStoreSize) == PeerView(StoreBytes().data() + kVolumeHeaderLength, kNvStoreSize);
  }
  bool VolatileInStep() {
    return Bytes(Ns(kVolatileCopy), Ns(kVolatileCopy) + kVolatileStoreSize) == PeerView(VolatileStore(), kVolatileStoreSize);
  }
  // Updates "Big" until its next update would not fit behind the records on the medium.
  void Crowd() {
    for (uint8_t round = 1;; ++round) {
      size_t used = 0;
      for (const StoredRecord& r : NvRecords(/*withAuthLayer=*/true)) used += (60 + 2 * (r.Name.size() + 1) + r.Data.size() + 3) & ~size_t{3};
      if (used + 4068 > kNvStoreSize - 28) return;
      ASSERT_EQ(Set("Big", NV_BS_RT, Bytes(4000, round)), EFI_SUCCESS);
    }
  }
};

TEST_F(CacheFollowsStore, AdoptionWritesBothStoreSignaturesBeforeAnyFlush) {
  // Clearing the first 16 bytes makes sure that a signature found later was written by the
  // adoption and not left from before.
  std::memset(Ns(kNvCopy), 0, 16);
  std::memset(Ns(kVolatileCopy), 0, 16);
  ASSERT_EQ(Adopt(), EFI_SUCCESS);
  EXPECT_EQ(*Ns(kFlags + 1), 1u) << "nothing flushed yet";
  EXPECT_EQ(std::memcmp(Ns(kNvCopy), StoreBytes().data() + kVolumeHeaderLength, 16), 0);
  EXPECT_EQ(std::memcmp(Ns(kVolatileCopy), VolatileStore(), 16), 0);
}

TEST_F(CacheFollowsStore, EveryKindOfChangeReachesBothCopies) {
  ASSERT_EQ(Adopt(), EFI_SUCCESS);
  ASSERT_EQ(Client().SyncRuntimeCache(), EFI_SUCCESS);
  struct Step {
    const char* label;
    std::function<void()> run;
  } steps[] = {
      {"a volatile write", [this] { ASSERT_EQ(Set("V", BS_RT, Text("v")), EFI_SUCCESS); }},
      {"an NV write", [this] { ASSERT_EQ(Set("N", NV_BS_RT, Text("n")), EFI_SUCCESS); }},
      {"an NV deletion", [this] { ASSERT_EQ(Set("N", NV_BS_RT, {}), EFI_SUCCESS); }},
      {"a volatile deletion", [this] { ASSERT_EQ(Set("V", BS_RT, {}), EFI_SUCCESS); }},
      {"volatile writes through a reclaim",
       [this] {
         for (uint8_t round = 1; round <= 8; ++round) ASSERT_EQ(Set("Churn", BS_RT, Bytes(4000, round)), EFI_SUCCESS);
       }},
      {"the reclaim of a crowded store at ready to boot",
       [this] {
         Crowd();
         const size_t before = NvRecords().size();
         ASSERT_EQ(Client().ReadyToBoot(), EFI_SUCCESS);
         ASSERT_LT(NvRecords().size(), before) << "compacted";
       }},
      {"a compaction at runtime",
       [this] {
         ASSERT_EQ(Client().ExitBootServices(), EFI_SUCCESS);
         Crowd();
         ASSERT_EQ(Set("Big", NV_BS_RT, Bytes(4000, 0xCD)), EFI_SUCCESS);
       }},
      {"the error flag noting a store over its quota at runtime",
       [this] {
         EFI_STATUS status = EFI_SUCCESS;
         for (char name = 'A'; name <= 'E' && status == EFI_SUCCESS; ++name) {
           status = Set(std::string("Fill") + name, NV_BS_RT, Bytes(4000, 0xEE));
         }
         ASSERT_EQ(status, EFI_OUT_OF_RESOURCES);
         ASSERT_EQ(Get("VarErrorFlag", VAR_ERROR_FLAG_GUID), Bytes{0xEF});
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    step.run();
    EXPECT_EQ(*Ns(kFlags + 1), 0u) << "nothing left pending";
    EXPECT_TRUE(NvInStep());
    EXPECT_TRUE(VolatileInStep());
  }
}

}  // namespace
}  // namespace vartest
