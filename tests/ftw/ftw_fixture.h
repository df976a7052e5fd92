// SafeWrite started over the real core (services table, protocol database and allocator over a
// test heap) and one or more in-memory block devices whose bytes survive a "reboot".
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/le.h"
#include "core/allocation.h"
#include "core/core_reset.h"
#include "core/page_allocator.h"
#include "core/services_table.h"
#include "ftw/safe_write.h"
#include "fvb_in_place_write.h"
#include "guids.h"
#include "memory_volume.h"
#include "mm_ftw_protocol.h"

namespace ftwtest {

// Bytes that differ from their neighbours and from one seed to the next, so a misplaced or
// partial copy shows.
inline std::vector<UINT8> Pattern(UINTN length, UINT8 seed) {
  std::vector<UINT8> bytes(length);
  for (UINTN i = 0; i < length; ++i) bytes[i] = static_cast<UINT8>(seed + i * 13);
  return bytes;
}

// Pool calls of the driver pass through here so that tests can see every buffer given back.
struct PoolLedger {
  static inline long Outstanding = 0;
  static inline long Requests = 0;
  static inline long FailAt = -1;  // the request number that is refused, -1 for none
  static EFI_STATUS EFIAPI Allocate(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
    if (Requests++ == FailAt) return EFI_OUT_OF_RESOURCES;
    EFI_STATUS status = core::gMmst.MmAllocatePool(type, size, buffer);
    if (!EFI_ERROR(status)) ++Outstanding;
    return status;
  }
  static EFI_STATUS EFIAPI Free(VOID* buffer) {
    EFI_STATUS status = core::gMmst.MmFreePool(buffer);
    if (!EFI_ERROR(status)) --Outstanding;
    return status;
  }
};

// The canonical work-space header, spelled out byte for byte: signature GUID, CRC-32 0xCC4F0A7E,
// state 0xFE, reserved 0xFF, JournalCapacity 0x3FE0.
inline std::vector<UINT8> ExpectedCanonicalHeader() {
  std::vector<UINT8> header(32, 0xFF);
  std::memcpy(header.data(), &FTW_WORK_SPACE_SIGNATURE_GUID, 16);
  common::WriteLe32(header.data() + 16, 0xCC4F0A7E);
  header[20] = 0xFE;
  common::WriteLe64(header.data() + 24, 0x3FE0);
  return header;
}

class FtwFixture : public ::testing::Test {
 protected:
  static constexpr UINTN kHeapPages = 128;

  void SetUp() override {
    heap_ = static_cast<UINT8*>(std::aligned_alloc(4096, kHeapPages * 4096));
    ASSERT_NE(heap_, nullptr);
    // The variable store region holds a pattern, so that a stray write into it shows.
    for (UINTN i = 0; i < kWorkSpace; ++i) store_[i] = static_cast<UINT8>(i * 7 + 3);
  }
  void TearDown() override {
    volumes_.clear();
    core::ResetCoreRecords();
    std::free(heap_);
  }

  // A fresh partition over the store as it is: core records reset, the block device(s)
  // installed, SafeWrite's entry called. Returns the entry's status.
  EFI_STATUS Boot(VolumeOptions options = {}) {
    StartCore();
    AddVolume(&store_, options);
    return StartSafeWrite();
  }
  void StartCore() {
    volumes_.clear();
    core::ResetCoreRecords();
    EFI_MMRAM_DESCRIPTOR region = {Address(heap_), Address(heap_), kHeapPages * 4096, EFI_CACHEABLE};
    core::SeedPageAllocator(&region, 1);
    core::RouteCoreAllocations(&core::gMmst);
    table_ = core::gMmst;
    table_.MmAllocatePool = PoolLedger::Allocate;
    table_.MmFreePool = PoolLedger::Free;
    ftw_ = nullptr;
  }
  MemoryVolume* AddVolume(Storage* store, VolumeOptions options = {}) {
    volumes_.push_back(std::make_unique<MemoryVolume>(store, options));
    MemoryVolume* volume = volumes_.back().get();
    EXPECT_EQ(core::gMmst.MmInstallProtocolInterface(&volume->Handle, &MM_FVB_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                                     &volume->Fvb),
              EFI_SUCCESS);
    if (options.OverwritesInPlace) {
      EXPECT_EQ(core::gMmst.MmInstallProtocolInterface(&volume->Handle, &MM_FVB_IN_PLACE_WRITE_PROTOCOL_GUID,
                                                       EFI_NATIVE_INTERFACE, &inPlaceWrite_),
                EFI_SUCCESS);
    }
    return volume;
  }
  EFI_STATUS StartSafeWrite() {
    PoolLedger::Outstanding = 0;
    PoolLedger::FailAt = -1;
    EFI_STATUS status = ftw::SafeWriteEntryPoint(nullptr, &table_);
    LocateFtw();
    baselineAllocations_ = PoolLedger::Outstanding;
    return status;
  }
  void LocateFtw() {
    VOID* interface = nullptr;
    ftw_ = EFI_ERROR(core::gMmst.MmLocateProtocol(&MM_FTW_PROTOCOL_GUID, nullptr, &interface))
               ? nullptr
               : static_cast<MM_FTW_PROTOCOL*>(interface);
  }

  MemoryVolume* Volume() { return volumes_.front().get(); }
  EFI_HANDLE VolumeHandle() { return Volume()->Handle; }

  // Every buffer an operation took has been given back.
  void ExpectNoBufferHeld() { EXPECT_EQ(PoolLedger::Outstanding, baselineAllocations_); }

  EFI_STATUS WriteBytes(EFI_LBA lba, UINTN offset, const std::vector<UINT8>& bytes, VOID* privateData = nullptr) {
    return ftw_->Write(ftw_, lba, offset, bytes.size(), privateData, VolumeHandle(),
                       const_cast<UINT8*>(bytes.data()));
  }

  // Work-space bytes on the store.
  UINT8 WorkByte(UINTN offset) const { return store_[kWorkSpace + offset]; }
  UINT64 WorkLe64(UINTN offset) const { return common::ReadLe64(store_.data() + kWorkSpace + offset); }
  bool WorkSpaceValid() const {
    return std::memcmp(store_.data() + kWorkSpace, ExpectedCanonicalHeader().data(), 32) == 0;
  }
  bool ErasedFrom(UINTN from, UINTN to) const {
    for (UINTN i = from; i < to; ++i) {
      if (store_[i] != 0xFF) return false;
    }
    return true;
  }

  static EFI_PHYSICAL_ADDRESS Address(const void* p) { return reinterpret_cast<EFI_PHYSICAL_ADDRESS>(p); }

  Storage store_ = Storage(kVolumeBytes, 0xFF);
  MM_FVB_IN_PLACE_WRITE_PROTOCOL inPlaceWrite_ = {MM_FVB_IN_PLACE_WRITE_REVISION, 0};
  std::vector<std::unique_ptr<MemoryVolume>> volumes_;
  EFI_MM_SYSTEM_TABLE table_{};
  MM_FTW_PROTOCOL* ftw_ = nullptr;
  long baselineAllocations_ = 0;
  UINT8* heap_ = nullptr;
};

// Journal bytes built by hand, straight from the on-volume layout, for start-up cases that only
// a power loss would otherwise leave behind.
struct JournalWriter {
  Storage* Store;
  UINTN Position = 32;  // work-space offset of the next entry

  UINT8* At(UINTN offset) { return Store->data() + kWorkSpace + offset; }
  void CanonicalHeader() {
    std::vector<UINT8> header = ExpectedCanonicalHeader();
    std::memcpy(At(0), header.data(), 32);
  }
  // A header of state `state`; returns its position. Records follow with Record().
  UINTN Header(UINT8 state, UINT64 recordCount, UINT64 privateSize, const EFI_GUID& owner = FTW_DEFAULT_OWNER_GUID) {
    UINTN at = Position;
    std::memset(At(at), 0xFF, 40);
    At(at)[0] = state;
    std::memcpy(At(at + 4), &owner, 16);
    common::WriteLe64(At(at + 24), recordCount);
    common::WriteLe64(At(at + 32), privateSize);
    Position += 40;
    return at;
  }
  UINTN Record(UINT8 state, UINT64 lba, UINT64 offset, UINT64 length, INT64 delta, UINTN privateSize = 0) {
    UINTN at = Position;
    std::memset(At(at), 0xFF, 40 + privateSize);
    At(at)[0] = state;
    common::WriteLe64(At(at + 8), lba);
    common::WriteLe64(At(at + 16), offset);
    common::WriteLe64(At(at + 24), length);
    common::WriteLe64(At(at + 32), static_cast<UINT64>(delta));
    Position += 40 + privateSize;
    return at;
  }
};

}  // namespace ftwtest
