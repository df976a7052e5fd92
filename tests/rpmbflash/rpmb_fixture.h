// RpmbFlash over the real core (services table, allocator, protocol database on a test heap) and
// the emulated storage service, routed in as the supervisor call.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/le.h"
#include "core/core_reset.h"
#include "core/page_allocator.h"
#include "fvb_protocol.h"
#include "guids.h"
#include "platform/rpmb_service.h"
#include "rpmbflash/rpmb_flash.h"
#include "tests/core/core_fixture.h"

namespace rpmbtest {

using Fvb = EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL;
using Bytes = std::vector<uint8_t>;
inline constexpr size_t kVolume = 0xC000;
inline constexpr size_t kBlock = 0x1000;

class RpmbFlashFixture : public coretest::CoreFixture {
 protected:
  RpmbFlashFixture() : CoreFixture(64) {}

  void SetUp() override {
    CoreFixture::SetUp();
    service_ = std::make_unique<platform::RpmbService>();
    service_->Install();
  }
  void TearDown() override {
    platform::RpmbService::Uninstall();
    CoreFixture::TearDown();
  }

  // Runs the entry point over Table and finds the installed interface.
  Fvb* Start(EFI_MM_SYSTEM_TABLE* Table = &core::gMmst) {
    service_->Install();
    EXPECT_EQ(rpmb::RpmbFlashEntryPoint(nullptr, Table), EFI_SUCCESS);
    VOID* interface = nullptr;
    EXPECT_EQ(core::gMmst.MmLocateProtocol(&MM_FVB_PROTOCOL_GUID, nullptr, &interface), EFI_SUCCESS);
    fvb_ = static_cast<Fvb*>(interface);
    return fvb_;
  }

  // A fresh partition over the same storage service: the core starts again on a scrubbed heap.
  Fvb* Restart() {
    core::ResetCoreRecords();
    std::memset(heap_, 0xCC, heapPages_ * coretest::kPage);
    EFI_MMRAM_DESCRIPTOR region = {Base(), Base(), heapPages_ * coretest::kPage, EFI_CACHEABLE};
    core::SeedPageAllocator(&region, 1);
    core::RouteCoreAllocations(&core::gMmst);
    return Start();
  }

  // The volume base as SafeWrite and VarService take it: the 64-bit word at 0x48 of the interface.
  uint8_t* Mirror() const { return reinterpret_cast<uint8_t*>(common::ReadLe64(reinterpret_cast<uint8_t*>(fvb_) + 0x48)); }
  Bytes MirrorBytes() const { return Bytes(Mirror(), Mirror() + kVolume); }
  Bytes StoreBytes() const {
    Bytes all = service_->Contents();
    all.resize(kVolume);
    return all;
  }

  EFI_STATUS Read(EFI_LBA lba, UINTN offset, Bytes* out, UINTN length) {
    out->assign(length, 0xAA);
    UINTN n = length;
    const EFI_STATUS status = fvb_->Read(fvb_, lba, offset, &n, out->data());
    EXPECT_EQ(n, length) << "NumBytes is never changed";
    return status;
  }
  EFI_STATUS Write(EFI_LBA lba, UINTN offset, Bytes data) {
    UINTN n = data.size();
    const EFI_STATUS status = fvb_->Write(fvb_, lba, offset, &n, data.data());
    EXPECT_EQ(n, data.size()) << "NumBytes is never changed";
    return status;
  }
  // Loads the store (formatting it when blank) with a one-byte read.
  void Load() {
    Bytes ignored;
    ASSERT_EQ(Read(0, 0, &ignored, 1), EFI_SUCCESS);
  }

  std::unique_ptr<platform::RpmbService> service_;
  Fvb* fvb_ = nullptr;
};

// Sets the checksum field so that the first HeaderLength / 2 words sum to zero.
inline void FixChecksum(Bytes& v, uint16_t HeaderLength) {
  common::WriteLe16(&v[0x32], 0);
  uint16_t sum = 0;
  for (size_t i = 0; i < HeaderLength / 2u; ++i) sum = static_cast<uint16_t>(sum + common::ReadLe16(&v[2 * i]));
  common::WriteLe16(&v[0x32], static_cast<uint16_t>(-sum));
}

// A valid NV-data volume written by hand: FV header of HeaderLength bytes with its checksum, then
// a variable store header whose signature is StoreGuid. The rest is erased, with Pattern bytes
// from 0x200 to stand for variables.
inline Bytes ValidVolume(const EFI_GUID& StoreGuid, uint16_t HeaderLength = 0x48) {
  Bytes v(kVolume, 0xFF);
  std::fill(v.begin(), v.begin() + HeaderLength + 28, 0);
  std::memcpy(&v[0x10], &NV_DATA_FV_GUID, 16);
  common::WriteLe64(&v[0x20], 0xC000);
  common::WriteLe32(&v[0x28], 0x4856465F);
  common::WriteLe32(&v[0x2C], 0x00000E36);
  common::WriteLe16(&v[0x30], HeaderLength);
  v[0x37] = 2;
  common::WriteLe32(&v[0x38], 12);
  common::WriteLe32(&v[0x3C], 0x1000);
  std::memcpy(&v[HeaderLength], &StoreGuid, 16);
  common::WriteLe32(&v[HeaderLength + 0x10], 0x4000 - HeaderLength);
  v[HeaderLength + 0x14] = 0x5A;
  v[HeaderLength + 0x15] = 0xFE;
  for (size_t i = 0x200; i < 0x300; ++i) v[i] = static_cast<uint8_t>(i * 7);
  FixChecksum(v, HeaderLength);
  return v;
}

}  // namespace rpmbtest
