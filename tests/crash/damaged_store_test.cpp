// Faults that meet a start, and damage a start meets in a store, on the booted partition.fv: a
// header damaged in front of an interrupted reclaim, a write that lands on the device but is
// answered with an error, and one flipped byte in any of the headers the partition reads. In
// every case each intact variable survives, and what the partition acknowledges is what the next
// start holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "booted_partition.h"
#include "guids.h"
#include "reclaiming_update.h"
#include "workload.h"

namespace crash {
namespace {

constexpr uint32_t kNvBsRt = kNv | kBs | kRt;
constexpr size_t kVolumeChecksum = 0x32;
constexpr size_t kStoreHeader = 0x48;
constexpr size_t kStoreHeaderSize = 28;
constexpr size_t kWorkSpace = 0x4000;
constexpr size_t kWorkSpaceHeaderSize = 32;
constexpr size_t kAuthRecordHeaderSize = 60;

class DamagedStore : public ::testing::Test {
 protected:
  DamagedStore() : partition_(platform::ReadBuiltVolume(PARTITION_BINARY_DIR_PATH, "x86_64")) {}
  void SetUp() override { ASSERT_EQ(partition_.Boot(), std::optional<int64_t>(0)); }

  EFI_STATUS Set(const char* name, const Bytes& data) {
    return partition_.variables().SetVariable(platform::ToName(name), kVendor, kNvBsRt, data);
  }
  EFI_STATUS Delete(const char* name) {
    return partition_.variables().SetVariable(platform::ToName(name), kVendor, kNvBsRt, {});
  }
  // The value, or nothing when the partition does not give one (not found, or any error).
  std::optional<Bytes> Get(const char* name) {
    uint32_t attributes = 0;
    Bytes data;
    if (partition_.variables().GetVariable(platform::ToName(name), kVendor, &attributes, &data) != EFI_SUCCESS) {
      return std::nullopt;
    }
    return data;
  }
  void Flip(size_t offset, uint8_t mask) {
    std::vector<uint8_t> store = partition_.store().Contents();
    store[offset] ^= mask;
    partition_.store().SetContents(0, store);
  }

  bool PrepareReclaimingUpdate(Bytes* oldValue, Bytes* newValue) {
    return crash::PrepareReclaimingUpdate(partition_, oldValue, newValue);
  }

  platform::BootedPartition partition_;
};

// A reclaim cut at each of its writes, then the volume header's checksum or the store header's
// format byte damaged, and the first four writes of the next start refused (so the header repair
// cannot write). Whatever that start shows is the old or the new value, whatever it acknowledges
// survives the start after it, and that start has the old or the new value.
TEST_F(DamagedStore, ADamagedHeaderInFrontOfACutReclaimLosesNoAcknowledgedWrite) {
  Bytes oldValue, newValue;
  ASSERT_TRUE(PrepareReclaimingUpdate(&oldValue, &newValue)) << "no update reclaimed the store";
  const std::vector<uint8_t> before = partition_.store().Contents();
  const uint64_t writes = partition_.store().WritesDuring([&] { EXPECT_EQ(Set("Target", newValue), EFI_SUCCESS); });
  struct Damage {
    size_t Offset;
    uint8_t Mask;
  };
  for (const Damage damage : {Damage{kVolumeChecksum, 0x04}, Damage{kStoreHeader + 0x14, 0x01}}) {
    for (uint64_t n = 1; n <= writes; ++n) {
      SCOPED_TRACE("cut at write " + std::to_string(n) + " of " + std::to_string(writes) + ", byte " +
                   std::to_string(damage.Offset) + " damaged");
      partition_.store().SetContents(0, before);
      ASSERT_EQ(partition_.Boot(), std::optional<int64_t>(0));
      partition_.store().CutPowerAfterWrites(n, platform::CutWrite::Lost);
      EXPECT_NE(Set("Target", newValue), EFI_SUCCESS);
      ASSERT_TRUE(partition_.store().PowerIsCut());
      Flip(damage.Offset, damage.Mask);
      partition_.store().RefuseRequest(-3, 1, platform::RpmbRequestKind::Write, 4);  // kept for the next start
      (void)partition_.Boot();
      const std::optional<Bytes> shown = Get("Target");
      if (shown) EXPECT_TRUE(*shown == oldValue || *shown == newValue) << "the faulted start shows neither value";
      const bool acknowledged = Set("Other", Bytes(5, 0x0E)) == EFI_SUCCESS;
      partition_.store().DropRefusal();

      ASSERT_EQ(partition_.Boot(), std::optional<int64_t>(0));
      const std::optional<Bytes> target = Get("Target");
      ASSERT_TRUE(target.has_value());
      EXPECT_TRUE(*target == oldValue || *target == newValue);
      if (shown) EXPECT_EQ(*target, *shown) << "the next start undid what the faulted one showed";
      EXPECT_EQ(Get("Bystander"), Bytes(2000, 0xB5));
      if (acknowledged) EXPECT_EQ(Get("Other"), Bytes(5, 0x0E)) << "an acknowledged write is gone";
      EXPECT_EQ(Set("Other", Bytes(5, 0x0F)), EFI_SUCCESS);
    }
  }
}

// Each write of a reclaiming update lands on the device and is answered with an error. The
// update's status says what the store holds, and a later write and a deletion, both
// acknowledged, hold at the next start: the answer was no proof that nothing was written.
TEST_F(DamagedStore, AWriteThatLandsButIsAnsweredWithAnErrorIsTakenForWhatTheDeviceHolds) {
  ASSERT_EQ(Set("Doomed", Bytes(7, 0xD0)), EFI_SUCCESS);
  Bytes oldValue, newValue;
  ASSERT_TRUE(PrepareReclaimingUpdate(&oldValue, &newValue)) << "no update reclaimed the store";
  const std::vector<uint8_t> before = partition_.store().Contents();
  const uint64_t writes = partition_.store().WritesDuring([&] { EXPECT_EQ(Set("Target", newValue), EFI_SUCCESS); });
  for (uint64_t n = 1; n <= writes; ++n) {
    SCOPED_TRACE("write " + std::to_string(n) + " of " + std::to_string(writes) + " lands, answered -3");
    partition_.store().SetContents(0, before);
    ASSERT_EQ(partition_.Boot(), std::optional<int64_t>(0));
    partition_.store().AnswerErrorAfterWrite(-3, n);
    const EFI_STATUS status = Set("Target", newValue);
    const Bytes& expected = status == EFI_SUCCESS ? newValue : oldValue;
    EXPECT_EQ(Get("Target"), expected);
    EXPECT_EQ(Set("Later", Bytes(4, static_cast<uint8_t>(n))), EFI_SUCCESS);
    EXPECT_EQ(Delete("Doomed"), EFI_SUCCESS);
    ASSERT_EQ(partition_.Boot(), std::optional<int64_t>(0));
    EXPECT_EQ(Get("Target"), expected) << "the next start disagrees with the status";
    EXPECT_EQ(Get("Later"), Bytes(4, static_cast<uint8_t>(n)));
    EXPECT_EQ(Get("Doomed"), std::nullopt) << "a deleted variable is back";
    EXPECT_EQ(Get("Bystander"), Bytes(2000, 0xB5));
  }
}

// One byte flipped in turn at each place of the store header, of one record's header and of the
// work-space header. No intact variable is lost (only the damaged record's own may go), the start
// works, a further write is taken and holds, and the store is whole again afterwards.
TEST_F(DamagedStore, OneFlippedHeaderByteDropsNoIntactVariable) {
  const char* names[] = {"Va", "Vb", "Vc", "Vd", "Ve", "Vf"};
  for (size_t i = 0; i < std::size(names); ++i) {
    ASSERT_EQ(Set(names[i], Bytes(40 + 8 * i, static_cast<uint8_t>(0xA0 + i))), EFI_SUCCESS);
  }
  const std::vector<uint8_t> store = partition_.store().Contents();
  // Vc's record: the third record with its name in the authenticated layout.
  const std::u16string vc = platform::ToName("Vc");
  const auto* name = reinterpret_cast<const uint8_t*>(vc.data());
  const auto at = std::search(store.begin() + kStoreHeader, store.begin() + kWorkSpace, name, name + vc.size() * 2);
  ASSERT_NE(at, store.begin() + kWorkSpace);
  const size_t record = static_cast<size_t>(at - store.begin()) - kAuthRecordHeaderSize;
  ASSERT_EQ(store[record], 0xAA);
  ASSERT_EQ(store[record + 1], 0x55);

  struct Span {
    const char* What;
    size_t Start, Length;
  };
  for (const Span span : {Span{"store header", kStoreHeader, kStoreHeaderSize},
                          Span{"Vc's record header", record, kAuthRecordHeaderSize},
                          Span{"work-space header", kWorkSpace, kWorkSpaceHeaderSize}}) {
    for (size_t offset = span.Start; offset < span.Start + span.Length; ++offset) {
      SCOPED_TRACE(std::string(span.What) + ": byte 0x" + [&] {
        char text[16];
        std::snprintf(text, sizeof text, "%zX", offset);
        return std::string(text);
      }() + " flipped");
      partition_.store().SetContents(0, store);
      Flip(offset, 0xFF);
      ASSERT_EQ(partition_.Boot(), std::optional<int64_t>(0));
      for (int boot = 0; boot < 2; ++boot) {
        for (size_t i = 0; i < std::size(names); ++i) {
          const std::optional<Bytes> value = Get(names[i]);
          const Bytes intact(40 + 8 * i, static_cast<uint8_t>(0xA0 + i));
          if (i == 2) {
            EXPECT_TRUE(!value || *value == intact) << "Vc comes back with other data";
          } else {
            EXPECT_EQ(value, intact) << names[i] << " is lost";
          }
        }
        if (boot == 0) EXPECT_EQ(Set("Probe", Bytes(3, 0x9F)), EFI_SUCCESS) << "the start takes no write";
        EXPECT_EQ(Get("Probe"), Bytes(3, 0x9F));
        ASSERT_EQ(partition_.Boot(), std::optional<int64_t>(0));
      }
    }
  }
}

}  // namespace
}  // namespace crash
