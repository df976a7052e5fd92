// A core over an executable test heap with the emulated partition manager, so that the
// dispatcher loads real driver images into it and runs their entry points; the drivers report
// their start to the log protocol that the fixture installs.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/allocation.h"
#include "core/core_reset.h"
#include "core/dispatcher.h"
#include "core/page_allocator.h"
#include "core/protocol_db.h"
#include "core/services_table.h"
#include "include/ffs.h"
#include "partition_manager.h"
#include "test_images.h"
#include "volume_builder.h"

namespace dispatchtest {

// The log is global because a driver calls back through a plain function pointer, with no context
// that could lead to the fixture. SetUp empties it, so no test sees the starts of an earlier one.
inline std::vector<UINT64>& Log() {
  static std::vector<UINT64> log;
  return log;
}
// Called from loaded driver code, so it must have the EFIAPI calling convention that the drivers
// are built for.
inline void EFIAPI RecordStart(UINT64 id) { Log().push_back(id); }
inline testimages::LOG_PROTOCOL gLogProtocol = {RecordStart};

// Each byte is 0xA0 + n + i, cut to eight bits: n = 1 gives A1, A2 and so on up to B0. The first
// byte differs for every n, so no two numbers share a name.
inline mkfv::GuidBytes FileName(UINT8 n) {
  mkfv::GuidBytes g;
  for (int i = 0; i < 16; ++i) g[i] = static_cast<UINT8>(0xA0 + n + i);
  return g;
}
// The text takes 36 characters and a terminator, which fits the 40 bytes.
inline std::string GuidText(const EFI_GUID& g) {
  char text[40];
  std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}
inline std::string GuidText(const mkfv::GuidBytes& b) {
  EFI_GUID g;
  // Copied rather than cast, since a byte array need not be aligned for EFI_GUID. The first three
  // fields are little-endian, so FileName(0) prints as A3A2A1A0-A5A4-A7A6-A8A9 and so on.
  std::memcpy(&g, b.data(), 16);
  return GuidText(g);
}

class DispatcherFixture : public ::testing::Test {
 protected:
  static constexpr UINTN kHeapPages = 256;

  // The order matters. The core's records are global, so they are reset before the new heap is
  // seeded, and the log protocol is installed last, once the allocator has pages.
  void SetUp() override {
    // PROT_EXEC is needed because entry points really run from these pages. The 256 pages make a
    // heap of 1 MiB.
    heap_ = static_cast<UINT8*>(mmap(nullptr, kHeapPages * 4096, PROT_READ | PROT_WRITE | PROT_EXEC,
                                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(heap_, MAP_FAILED);
    core::ResetCoreRecords();
    // Physical and CPU address are the same, so an address that the page allocator gives out can
    // be used directly as a pointer.
    EFI_MMRAM_DESCRIPTOR region = {Base(), Base(), kHeapPages * 4096, EFI_CACHEABLE};
    core::SeedPageAllocator(&region, 1);
    core::RouteCoreAllocations(&core::gMmst);
    Log().clear();
    // A null handle asks the install to create a new one.
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(core::gMmst.MmInstallProtocolInterface(&handle, &testimages::kLogProtocolGuid, EFI_NATIVE_INTERFACE,
                                                     &gLogProtocol),
              EFI_SUCCESS);
  }
  void TearDown() override {
    // Reset comes before the unmapping, so that no core record still refers to the heap when it
    // goes away.
    core::ResetCoreRecords();
    munmap(heap_, kHeapPages * 4096);
  }

  UINT64 Base() const { return reinterpret_cast<UINT64>(heap_); }

  // The test driver for x86_64 built with Defines, once per process.
  static const std::vector<UINT8>& Driver(const std::string& defines) {
    // Keyed by the exact text, so the same defines in another order are built again. A map never
    // moves its elements, so references returned earlier stay valid as it grows.
    static std::map<std::string, std::vector<UINT8>> cache;
    auto it = cache.find(defines);
    if (it == cache.end()) {
      // Nothing is ever erased, so the size is a new number for each build and no two builds share
      // a name.
      std::string name = "driver" + std::to_string(cache.size());
      it = cache.emplace(defines, testimages::BuildDriverPe(testimages::Arch::X64, name, defines)).first;
    }
    return it->second;
  }

  // A driver file: the test driver's image and an expression.
  static mkfv::FileSpec DriverFile(UINT8 n, const std::string& defines, const std::vector<UINT8>& depex,
                                   UINT8 type = EFI_FV_FILETYPE_MM_STANDALONE) {
    // The number sets only the file's name. Its place in the volume comes from its position in the
    // list given to Discover.
    return {type, FileName(n), {{EFI_SECTION_PE32, Driver(defines)}, {EFI_SECTION_MM_DEPEX, depex}}};
  }

  // Builds the volume into memory owned by the fixture and discovers its drivers.
  EFI_STATUS Discover(const std::vector<mkfv::FileSpec>& files, mkfv::VolumeOptions options = {}) {
    mkfv::VolumeResult v = mkfv::BuildVolume(files, options);
    // ASSERT cannot be used in a function that returns a value, so a failed build is recorded and
    // the call goes on.
    EXPECT_TRUE(v.Ok) << v.Error;
    // The records made below point into this buffer. Call Discover once per test: a second call
    // would replace the memory that the first call's records use.
    volume_ = v.Volume;
    fileOffsets_ = v.FileOffsets;
    return core::ProcessFirmwareVolume(volume_.data(), volume_.size());
  }

  // Gives the records in the order they were registered: file order within one type, with MM files
  // ahead of standalone ones.
  std::vector<core::DRIVER_RECORD*> Drivers() const {
    std::vector<core::DRIVER_RECORD*> out;
    for (common::LIST_ENTRY* l = core::DriverList()->ForwardLink; l != core::DriverList(); l = l->ForwardLink) {
      out.push_back(core::DriverOf(l));
    }
    return out;
  }

  static std::vector<std::pair<UINT64, UINT64>> FreeBlocks() {
    std::vector<std::pair<UINT64, UINT64>> blocks;
    // The lambda captures nothing so that it can be passed as a plain function pointer, and the
    // vector travels through the context argument.
    core::VisitFreePageBlocks(
        [](EFI_PHYSICAL_ADDRESS base, UINT64 pages, void* context) {
          static_cast<std::vector<std::pair<UINT64, UINT64>>*>(context)->emplace_back(base, pages);
        },
        &blocks);
    return blocks;
  }
  static bool PagesFree(UINT64 base, UINT64 pages) {
    for (auto [b, n] : FreeBlocks()) {
      // The whole range must lie in one free block. A range that is free but split over two blocks
      // gives false, so this relies on neighbouring free blocks being merged.
      if (base >= b && base + pages * 4096 <= b + n * 4096) return true;
    }
    return false;
  }

  platform::PartitionManager manager_;
  UINT8* heap_ = nullptr;
  // Declared as a member so that it is still there when TearDown resets the records that point
  // into it.
  std::vector<UINT8> volume_;
  // In the order of the files given to Discover, as offsets from the start of volume_.
  std::vector<std::uint64_t> fileOffsets_;
};

}  // namespace dispatchtest
