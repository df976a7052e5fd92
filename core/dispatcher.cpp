#include "dispatcher.h"

#include "allocation.h"
#include "common/guid.h"
#include "common/hob_search.h"
#include "common/mem.h"
#include "dispatcher_state.h"
#include "ffs.h"
#include "fv_walk.h"
#include "guids.h"
#include "hob_list.h"
#include "image_context.h"
#include "memory_attributes.h"
#include "page_allocator.h"
#include "services_table.h"

namespace core {

namespace {

constinit DISPATCHER_STATE gDispatcher = {};

// Room the core gives the extraction table; a Count above it is not believed.
constexpr UINT32 kExtractionTableCapacity = 2;

bool IsKnownVolume(const UINT8* volume) {
  DISPATCHER_STATE& d = Dispatcher();
  for (common::LIST_ENTRY* l = d.KnownVolumes.ForwardLink; l != &d.KnownVolumes; l = l->ForwardLink) {
    const KNOWN_FV* known = reinterpret_cast<const KNOWN_FV*>(reinterpret_cast<const UINT8*>(l) - offsetof(KNOWN_FV, Link));
    if (known->Volume == volume) return true;
  }
  return false;
}

// Step 2 of processing a volume: the first encapsulated volume and a handler for its
// GUID-defined section. No handler is ever registered in this partition, so the search ends
// without a match; encapsulated volumes are not decoded.
void LookForEncapsulatedVolume(const UINT8* volume, UINT64 size) {
  EFI_HOB_HANDOFF_INFO_TABLE* hobs = HobListStart();
  EFI_HOB_GUID_TYPE* hob = hobs != nullptr ? common::FindGuidHob(SECTION_EXTRACTION_HOB_GUID, hobs) : nullptr;
  if (hob == nullptr) return;
  const UINT8* file = nullptr;
  if (EFI_ERROR(FindNextFvFile(EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE, volume, size, &file))) return;
  const UINT8* data = nullptr;
  UINT32 sectionSize = 0;
  if (EFI_ERROR(FindFileSection(EFI_SECTION_GUID_DEFINED, file, &data, &sectionSize))) return;
  if (sectionSize < sizeof(EFI_COMMON_SECTION_HEADER) + sizeof(EFI_GUID)) return;
  const SECTION_EXTRACTION_TABLE* table = static_cast<const SECTION_EXTRACTION_TABLE*>(common::GuidHobData(hob));
  UINT32 count = table->Count < kExtractionTableCapacity ? table->Count : kExtractionTableCapacity;
  for (UINT32 i = 0; i < count; ++i) {
    if (common::GuidEquals(&table->Guids[i], data)) return;  // a handler exists; none does here
  }
}

// Preprocessing: every new entry is Dependent; a BEFORE or AFTER expression names its target.
void Preprocess(DRIVER_RECORD* driver) {
  driver->Dependent = TRUE;
  const UINTN length = driver->DepexSize - sizeof(EFI_COMMON_SECTION_HEADER);
  if (length == 0) return;
  UINT8 first = driver->Depex[0];
  if (first != EFI_DEP_BEFORE && first != EFI_DEP_AFTER) return;
  if (first == EFI_DEP_BEFORE) driver->Before = TRUE;
  if (first == EFI_DEP_AFTER) driver->After = TRUE;
  if (length >= 1 + sizeof(EFI_GUID)) common::CopyGuid(&driver->BeforeAfter, driver->Depex + 1);
}

// Step 3 for one file type: every file with an expression becomes a driver entry.
EFI_STATUS DiscoverDrivers(UINT8 type, UINT8* volume, UINT64 size) {
  DISPATCHER_STATE& d = Dispatcher();
  const UINT8* file = nullptr;
  while (!EFI_ERROR(FindNextFvFile(type, volume, size, &file))) {
    const UINT8* pe32 = nullptr;
    const UINT8* depex = nullptr;
    UINT32 pe32Size = 0, depexSize = 0;
    bool hasPe32 = !EFI_ERROR(FindFileSection(EFI_SECTION_PE32, file, &pe32, &pe32Size));
    bool hasDepex = !EFI_ERROR(FindFileSection(EFI_SECTION_MM_DEPEX, file, &depex, &depexSize));
    if (hasDepex) {
      DRIVER_RECORD* driver = static_cast<DRIVER_RECORD*>(AllocateZeroPool(sizeof(DRIVER_RECORD)));
      if (driver == nullptr) return EFI_OUT_OF_RESOURCES;
      // The evaluation marks the pushes it has found in the expression; it does so in a copy of
      // its own, so the volume stays as it was loaded and may be mapped read-only.
      const UINTN depexLength = depexSize - sizeof(EFI_COMMON_SECTION_HEADER);
      UINT8* expression = nullptr;
      if (depexLength != 0) {
        expression = static_cast<UINT8*>(AllocatePool(depexLength));
        if (expression == nullptr) {
          FreePool(driver);
          return EFI_OUT_OF_RESOURCES;
        }
        common::CopyMem(expression, depex, depexLength);
      }
      driver->Signature = DRIVER_RECORD_SIGNATURE;
      common::InitializeListHead(&driver->ScheduledLink);
      driver->FirmwareVolume = volume;
      common::CopyGuid(&driver->FileName, file);
      driver->Pe32Data = hasPe32 ? pe32 : nullptr;
      driver->Pe32Size = hasPe32 ? pe32Size : 0;
      driver->Depex = expression;
      driver->DepexSize = depexSize;
      Preprocess(driver);
      common::InsertTailList(&d.DriverList, &driver->Link);
    }
    if (!hasPe32) break;
  }
  return EFI_SUCCESS;
}

void MakePagesDataAgain(UINT64 base, UINT64 pages) {
  (void)SetMemoryNoExecute(base, pages * EFI_PAGE_SIZE);
  (void)SetMemoryReadWrite(base, pages * EFI_PAGE_SIZE);
}

// Loads, relocates and protects the driver's image in fresh pages.
EFI_STATUS LoadDriver(DRIVER_RECORD* driver) {
  if (driver->Pe32Data == nullptr || driver->Pe32Size < sizeof(EFI_COMMON_SECTION_HEADER)) return EFI_NOT_FOUND;
  // The reader is bounded by the PE32 section, so a damaged image cannot be read past it.
  IMAGE_MEMORY_SOURCE source{driver->Pe32Data, driver->Pe32Size - sizeof(EFI_COMMON_SECTION_HEADER)};
  IMAGE_CONTEXT context;
  InitImageContext(&context, &source);
  EFI_STATUS status = GetImageInfo(&context);
  if (EFI_ERROR(status)) return status;
  // A TE image has no section alignment to place it by: refused before anything is copied.
  if (context.TeImage) return EFI_UNSUPPORTED;
  UINT64 alignment = context.SectionAlignment;
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) return EFI_UNSUPPORTED;
  UINT64 bytes = context.ImageSize + alignment;
  if (bytes < context.ImageSize) return EFI_UNSUPPORTED;
  UINT64 pages = EFI_SIZE_TO_PAGES(bytes);
  EFI_PHYSICAL_ADDRESS base = ~static_cast<EFI_PHYSICAL_ADDRESS>(0);
  status = gMmst.MmAllocatePages(AllocateMaxAddress, EfiRuntimeServicesCode, pages, &base);
  if (EFI_ERROR(status)) return status;
  context.ImageAddress = (base + alignment - 1) & ~(alignment - 1);
  status = LoadImage(&context);
  if (!EFI_ERROR(status)) status = RelocateImage(&context);
  if (EFI_ERROR(status)) {
    MakePagesDataAgain(base, pages);
    (void)gMmst.MmFreePages(base, pages);
    return status;
  }
  driver->EntryPoint = context.EntryPoint;
  driver->ImagePageBase = base;
  driver->ImagePageCount = pages;
  return EFI_SUCCESS;
}

// Step 1 of the loop: every queued driver, first in first out.
void RunScheduledDrivers() {
  DISPATCHER_STATE& d = Dispatcher();
  while (!common::IsListEmpty(&d.ScheduledQueue)) {
    common::LIST_ENTRY* link = d.ScheduledQueue.ForwardLink;
    DRIVER_RECORD* driver =
        reinterpret_cast<DRIVER_RECORD*>(reinterpret_cast<UINT8*>(link) - offsetof(DRIVER_RECORD, ScheduledLink));
    EFI_STATUS status = LoadDriver(driver);
    driver->Initialized = TRUE;
    driver->Scheduled = FALSE;
    common::RemoveEntryList(link);
    if (EFI_ERROR(status)) continue;
    auto entry = reinterpret_cast<MM_IMAGE_ENTRY_POINT>(driver->EntryPoint);
    const EFI_STATUS started = entry(nullptr, &gMmst);
    driver->Started = EFI_ERROR(started) ? FALSE : TRUE;
    if (EFI_ERROR(started)) {
      // What the driver installed stays installed; its image goes back to the allocator.
      MakePagesDataAgain(driver->ImagePageBase, driver->ImagePageCount);
      (void)gMmst.MmFreePages(driver->ImagePageBase, driver->ImagePageCount);
    }
  }
}

void EnsureInitialized() {
  DISPATCHER_STATE& d = gDispatcher;
  if (d.Initialized) return;
  common::InitializeListHead(&d.DriverList);
  common::InitializeListHead(&d.ScheduledQueue);
  common::InitializeListHead(&d.KnownVolumes);
  d.Initialized = TRUE;
}

}  // namespace

DISPATCHER_STATE& Dispatcher() {
  EnsureInitialized();
  return gDispatcher;
}

common::LIST_ENTRY* DriverList() { return &Dispatcher().DriverList; }
common::LIST_ENTRY* ScheduledQueue() { return &Dispatcher().ScheduledQueue; }

EFI_STATUS ProcessFirmwareVolume(UINT8* Volume, UINT64 VolumeSize) {
  DISPATCHER_STATE& d = Dispatcher();
  if (Volume == nullptr) return EFI_INVALID_PARAMETER;
  // 1.
  if (IsKnownVolume(Volume)) return EFI_SUCCESS;
  KNOWN_FV* known = static_cast<KNOWN_FV*>(AllocateZeroPool(sizeof(KNOWN_FV)));
  if (known == nullptr) return EFI_OUT_OF_RESOURCES;
  known->Signature = KNOWN_FV_SIGNATURE;
  known->Volume = Volume;
  common::InsertTailList(&d.KnownVolumes, &known->Link);
  // 2.
  LookForEncapsulatedVolume(Volume, VolumeSize);
  // 3. All MM files before all standalone MM files.
  EFI_STATUS status = DiscoverDrivers(EFI_FV_FILETYPE_MM, Volume, VolumeSize);
  if (EFI_ERROR(status)) return status;
  return DiscoverDrivers(EFI_FV_FILETYPE_MM_STANDALONE, Volume, VolumeSize);
}

EFI_STATUS DispatchDrivers() {
  DISPATCHER_STATE& d = Dispatcher();
  if (common::IsListEmpty(&d.DriverList)) return EFI_NOT_FOUND;
  if (d.Dispatched) return EFI_ALREADY_STARTED;
  d.Dispatched = TRUE;
  for (;;) {
    RunScheduledDrivers();
    // 2-3. A new pass over every entry; the dispatch ends when none became ready.
    bool ready = false;
    for (common::LIST_ENTRY* l = d.DriverList.ForwardLink; l != &d.DriverList; l = l->ForwardLink) {
      if (EvaluateDepex(DriverOf(l))) ready = true;
    }
    if (!ready) return EFI_SUCCESS;
  }
}

bool AllDriversStarted() {
  DISPATCHER_STATE& d = Dispatcher();
  if (common::IsListEmpty(&d.DriverList)) return false;
  for (common::LIST_ENTRY* l = d.DriverList.ForwardLink; l != &d.DriverList; l = l->ForwardLink) {
    if (!DriverOf(l)->Started) return false;
  }
  return true;
}

void ResetDispatcher() {
  // The records live in pool memory of the previous start, which is reset with the pool.
  gDispatcher = {};
  EnsureInitialized();
}

}  // namespace core
