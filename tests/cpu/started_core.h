// A core started as its own start-up does it, up to the driver dispatch: HOB list from boot
// information, free heap to the allocator, published HOB-list copy, and the notification through
// which the core hands its MM entry to PartitionCpu. The non-secure buffer lies inside the
// partition memory, as the manager maps it.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/hob_search.h"
#include "core/core_reset.h"
#include "core/hob_list.h"
#include "core/mm_entry.h"
#include "core/pool_allocator.h"
#include "core/request_loop.h"
#include "core/services_table.h"
#include "cpu/partition_cpu.h"
#include "guids.h"
#include "mm_communicate.h"

namespace cputest {

inline constexpr UINTN kPage = 4096;
inline constexpr UINTN kMemorySize = 64 * kPage;
inline constexpr UINTN kWindowOffset = 10 * kPage;
inline constexpr UINTN kWindowSize = 2 * kPage;
inline constexpr UINT32 kCpuCount = 2;

enum class MmEntryNotification { Registered, Missing };

class StartedCore : public ::testing::Test {
 protected:
  void SetUp() override { StartCore(MmEntryNotification::Registered); }
  void TearDown() override {
    core::ResetCoreRecords();
    std::free(memory_);
    memory_ = nullptr;
  }

  void StartCore(MmEntryNotification notification) {
    memory_ = static_cast<UINT8*>(std::aligned_alloc(kPage, kMemorySize));
    ASSERT_NE(memory_, nullptr);
    std::memset(memory_, 0xA5, kMemorySize);  // nothing may rely on memory it did not write
    core::ResetCoreRecords();
    cpus_[0] = {0x80000000, 0, PARTITION_CPU_PRIMARY_FLAG};
    cpus_[1] = {0x80000001, 1, 0};
    PARTITION_BOOT_INFO info = {};
    info.Version = 1;
    info.MemoryBase = Address(0);
    info.MemoryLimit = Address(kMemorySize);
    info.ImageBase = Address(0);
    info.ImageSize = 4 * kPage;
    info.StackBase = Address(4 * kPage);
    info.PerCpuStackSize = 2 * kPage;
    info.SharedBufferBase = Address(8 * kPage);
    info.PerCpuSharedBufferSize = kPage;
    info.NsBufferBase = Address(kWindowOffset);
    info.NsBufferSize = kWindowSize;
    info.HeapBase = Address(16 * kPage);
    info.HeapSize = 48 * kPage;
    info.RegionCount = 6;
    info.CpuCount = kCpuCount;
    info.CpuInfo = cpus_;
    ASSERT_EQ(core::BuildHobList(&info), EFI_SUCCESS);
    ASSERT_EQ(core::HandFreeHeapToAllocator(), EFI_SUCCESS);
    ASSERT_EQ(core::PublishHobList(), EFI_SUCCESS);
    if (notification == MmEntryNotification::Registered) {
      ASSERT_EQ(core::RegisterMmEntryNotification(), EFI_SUCCESS);
    }
  }

  static EFI_STATUS StartCpu() { return cpu::PartitionCpuEntry(nullptr, &core::gMmst); }

  UINT64 Address(UINTN offset) const { return reinterpret_cast<UINT64>(memory_) + offset; }
  UINT64 WindowBase() const { return Address(kWindowOffset); }
  UINT64 WindowEnd() const { return Address(kWindowOffset + kWindowSize); }
  UINT8* WindowBytes() const { return memory_ + kWindowOffset; }

  // Writes a message (header and body) at Address, which must lie in the partition memory.
  static void PlaceMessage(UINT64 address, const EFI_GUID& guid, UINT64 messageLength,
                           const std::vector<UINT8>& body = {}) {
    auto* at = reinterpret_cast<UINT8*>(address);
    std::memcpy(at, &guid, sizeof(guid));
    std::memcpy(at + offsetof(EFI_MM_COMMUNICATE_HEADER, MessageLength), &messageLength, sizeof(messageLength));
    if (!body.empty()) std::memcpy(at + offsetof(EFI_MM_COMMUNICATE_HEADER, Data), body.data(), body.size());
  }
  static UINT64 MessageLengthAt(UINT64 address) {
    UINT64 length = 0;
    std::memcpy(&length, reinterpret_cast<const UINT8*>(address) + offsetof(EFI_MM_COMMUNICATE_HEADER, MessageLength),
                sizeof(length));
    return length;
  }

  static EFI_STATUS Deliver(UINT64 eventId, UINT64 cpuNumber, UINT64 buffer) {
    MM_EVENT_ENTRY entry = *core::EventEntrySlot();
    EXPECT_NE(entry, nullptr);
    return entry == nullptr ? EFI_NOT_STARTED : entry(eventId, cpuNumber, buffer);
  }

  // Free blocks of every pool class: equal snapshots around a request mean its copy went back.
  static std::array<UINTN, core::POOL_CLASS_COUNT> PoolSnapshot() {
    std::array<UINTN, core::POOL_CLASS_COUNT> counts = {};
    for (UINTN i = 0; i < counts.size(); ++i) counts[i] = core::CountFreePoolBlocks(i);
    return counts;
  }

  UINT8* memory_ = nullptr;
  PARTITION_CPU_INFO cpus_[kCpuCount] = {};
};

}  // namespace cputest
