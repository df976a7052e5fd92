// Fuzzes the firmware-volume walk over any bytes. Every file the walk yields and every section
// found in it must lie inside the input, and the walk must end after fewer steps than the
// volume has bytes. Then the dispatcher discovers the volume's drivers over the real core and
// evaluates every expression twice (a second pass sees the rewritten pushes, which live in the
// dispatcher's copy of each expression: the volume itself is never written); no image is loaded.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/allocation.h"
#include "core/core_reset.h"
#include "core/dispatcher.h"
#include "core/fv_walk.h"
#include "core/page_allocator.h"
#include "core/services_table.h"
#include "ffs.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

constexpr UINTN kHeapPages = 64;
constexpr UINT8 kSectionTypes[] = {EFI_SECTION_PE32, EFI_SECTION_TE, EFI_SECTION_MM_DEPEX, EFI_SECTION_RAW,
                                   EFI_SECTION_GUID_DEFINED};

void WalkAndCheck(const UINT8* volume, UINTN size) {
  const UINT8* file = nullptr;
  UINTN steps = 0;
  while (!EFI_ERROR(core::FindNextFvFile(EFI_FV_FILETYPE_ALL, volume, size, &file))) {
    Check(++steps <= size);
    Check(file >= volume && file + sizeof(EFI_FFS_FILE_HEADER) <= volume + size);
    const UINTN fileSize = FFS_READ_SIZE24(file + offsetof(EFI_FFS_FILE_HEADER, Size));
    Check(file + fileSize <= volume + size);
    for (UINT8 type : kSectionTypes) {
      const UINT8* data = nullptr;
      UINT32 sectionSize = 0;
      if (EFI_ERROR(core::FindFileSection(type, file, &data, &sectionSize))) continue;
      Check(sectionSize >= 4 && data >= file + sizeof(EFI_FFS_FILE_HEADER) + 4);
      Check(data - 4 + sectionSize <= file + fileSize);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A private copy, so that a write into the volume would show.
  std::vector<UINT8> volume(data, data + size);
  WalkAndCheck(volume.data(), volume.size());

  static void* heap = std::aligned_alloc(4096, kHeapPages * 4096);
  core::ResetCoreRecords();
  EFI_MMRAM_DESCRIPTOR region = {reinterpret_cast<UINT64>(heap), reinterpret_cast<UINT64>(heap), kHeapPages * 4096,
                                 EFI_CACHEABLE};
  core::SeedPageAllocator(&region, 1);
  core::RouteCoreAllocations(&core::gMmst);
  (void)core::ProcessFirmwareVolume(volume.data(), volume.size());
  for (int pass = 0; pass < 2; ++pass) {
    for (common::LIST_ENTRY* l = core::DriverList()->ForwardLink; l != core::DriverList(); l = l->ForwardLink) {
      core::DRIVER_RECORD* driver = core::DriverOf(l);
      Check(driver->Signature == core::DRIVER_RECORD_SIGNATURE);
      Check(driver->FirmwareVolume == volume.data());
      Check(driver->DepexSize >= 4 && (driver->Depex == nullptr) == (driver->DepexSize == 4));
      (void)core::EvaluateDepex(driver);
    }
  }
  Check(size == 0 || std::memcmp(volume.data(), data, size) == 0);
  core::ResetCoreRecords();
  return 0;
}
