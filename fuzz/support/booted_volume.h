// The storage half of the partition, started in the fuzzer's own process for every input: a fresh
// core (services table, allocator, protocol database) over a fixed heap, the emulated RPMB storage
// service holding the input's store image, then RpmbFlash, SafeWrite and (when asked) VarService
// entered in the order the dispatcher enters them. Everything starts clean each time, so an
// input's outcome depends on its bytes only.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/le.h"
#include "core/allocation.h"
#include "core/core_reset.h"
#include "core/page_allocator.h"
#include "core/services_table.h"
#include "fvb_protocol.h"
#include "ftw/safe_write.h"
#include "guids.h"
#include "mm_ftw_protocol.h"
#include "platform/rpmb_service.h"
#include "rpmbflash/rpmb_flash.h"
#include "variable/var_service.h"

namespace fuzzsupport {

// The volume of the geometry the drivers are built for (the boot_field target builds them for the
// field geometry).
inline constexpr size_t kVolumeBytes = RPMB_VOLUME_SIZE;
inline constexpr size_t kBlockBytes = RPMB_BLOCK_SIZE;

struct StartResult {
  EFI_STATUS Rpmb = EFI_NOT_STARTED;
  EFI_STATUS SafeWrite = EFI_NOT_STARTED;
  EFI_STATUS Var = EFI_NOT_STARTED;
};

class BootedVolume {
 public:
  explicit BootedVolume(bool withVarService = false, UINTN heapPages = 128)
      : withVar_(withVarService), heapPages_(heapPages),
        heap_(static_cast<UINT8*>(std::aligned_alloc(4096, heapPages * 4096))) {}
  ~BootedVolume() {
    platform::RpmbService::Uninstall();
    core::ResetCoreRecords();
    std::free(heap_);
  }
  BootedVolume(const BootedVolume&) = delete;
  BootedVolume& operator=(const BootedVolume&) = delete;

  // Whether later starts enter VarService after SafeWrite.
  void WithVarService(bool on) { withVar_ = on; }

  // Puts Image (padded with erased bytes, cut at the volume's end) on the medium and starts.
  StartResult Boot(const uint8_t* image, size_t size) {
    std::vector<uint8_t> store(kVolumeBytes, 0xFF);
    std::memcpy(store.data(), image, size < kVolumeBytes ? size : kVolumeBytes);
    service_.Reboot();
    service_.SetContents(0, store);
    return Restart();
  }

  // A new partition over what the medium holds now (the power came back).
  StartResult Restart() {
    core::ResetCoreRecords();
    // Stale bytes, not zeros, in the heap: a record the drivers forget to set up stays visible.
    std::memset(heap_, 0xA5, heapPages_ * 4096);
    EFI_MMRAM_DESCRIPTOR region = {Base(), Base(), heapPages_ * 4096, EFI_CACHEABLE};
    core::SeedPageAllocator(&region, 1);
    core::RouteCoreAllocations(&core::gMmst);
    service_.Install();
    fvb_ = nullptr;
    ftw_ = nullptr;
    StartResult result;
    result.Rpmb = rpmb::RpmbFlashEntryPoint(nullptr, &core::gMmst);
    VOID* interface = nullptr;
    if (!EFI_ERROR(core::gMmst.MmLocateProtocol(&MM_FVB_PROTOCOL_GUID, nullptr, &interface))) {
      fvb_ = static_cast<EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL*>(interface);
    }
    if (EFI_ERROR(result.Rpmb)) return result;
    result.SafeWrite = ftw::SafeWriteEntryPoint(nullptr, &core::gMmst);
    interface = nullptr;
    if (!EFI_ERROR(core::gMmst.MmLocateProtocol(&MM_FTW_PROTOCOL_GUID, nullptr, &interface))) {
      ftw_ = static_cast<MM_FTW_PROTOCOL*>(interface);
    }
    if (withVar_) result.Var = var::VarServiceEntryPoint(nullptr, &core::gMmst);
    return result;
  }

  // The published volume base: the 64-bit word at 0x48 of the block interface.
  UINT64 MirrorBase() const {
    return fvb_ != nullptr ? common::ReadLe64(reinterpret_cast<const UINT8*>(fvb_) + 0x48) : 0;
  }
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* Fvb() const { return fvb_; }
  MM_FTW_PROTOCOL* Ftw() const { return ftw_; }
  // The handle that carries the block interface, as a caller of MM_FTW_PROTOCOL names the volume.
  EFI_HANDLE FvbHandle() const {
    EFI_HANDLE handles[4] = {};
    UINTN size = sizeof(handles);
    if (EFI_ERROR(core::gMmst.MmLocateHandle(ByProtocol, &MM_FVB_PROTOCOL_GUID, nullptr, &size, handles))) return nullptr;
    return handles[0];
  }
  platform::RpmbService& Service() { return service_; }
  std::vector<uint8_t> Medium() const {
    std::vector<uint8_t> all = service_.Contents();
    all.resize(kVolumeBytes);
    return all;
  }
  bool InHeap(const void* p, size_t size) const {
    const auto* b = static_cast<const UINT8*>(p);
    return b >= heap_ && size <= heapPages_ * 4096 && b + size <= heap_ + heapPages_ * 4096;
  }

 private:
  UINT64 Base() const { return reinterpret_cast<UINT64>(heap_); }

  bool withVar_;
  UINTN heapPages_;
  UINT8* heap_;
  platform::RpmbService service_{kVolumeBytes};
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* fvb_ = nullptr;
  MM_FTW_PROTOCOL* ftw_ = nullptr;
};

}  // namespace fuzzsupport
