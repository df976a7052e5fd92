/*
 * Builds a chain of records in place at the bottom of the heap, hands the rest of the heap to the
 * page allocator and publishes a copy of the chain. BuildHobList lays down the hand-off table and
 * an end record, and every later record goes through AppendHob, which moves the end record up. All
 * functions share gHobs, whose null HandOff means that no list exists. BuildHobList must succeed
 * before HandFreeHeapToAllocator, because that call finds its memory in the region list written
 * last by the build. PublishHobList takes a snapshot, so records appended after it are missing
 * from the published copy.
 */
#include "hob_list.h"

#include "allocation.h"
#include "common/guid.h"
#include "common/hob_search.h"
#include "common/mem.h"
#include "common/span.h"
#include "guids.h"
#include "page_allocator.h"
#include "request_loop.h"
#include "services_table.h"

namespace core {

namespace {

struct HOB_LIST_STATE {
  // Points at the heap base itself, where the table lies; the list's end and free bounds are kept
  // in that table, not here.
  EFI_HOB_HANDOFF_INFO_TABLE* HandOff;
  // Appends must end at or below this address: the end of the free heap, lowered to the page
  // allocator's first page when the heap is handed over.
  UINT64 AppendLimit;
};
constinit HOB_LIST_STATE gHobs = {};

constexpr UINT32 kHandOffVersion = 9;
constexpr UINTN kMaxHobLength = 0xFFF8;  // the largest multiple of 8 that HobLength can hold
// Capacity of each of the three parallel arrays. It is not written into the record, so code that
// fills the slots must keep to the same number.
constexpr UINTN kExtractionSlots = 2;

// Derived sizes that CheckBootInfo fills; HeapEnd is exclusive, the first address after the heap.
struct MemoryLayout {
  UINT64 HeapEnd;
  UINT64 SharedBuffersSize;
  UINT64 StacksSize;
  UINT64 MemorySize;
};

// Checks the fields the list is built from; sizes are computed once, without wrap-around.
EFI_STATUS CheckBootInfo(const PARTITION_BOOT_INFO& info, MemoryLayout* layout) {
  // AppendRegionList writes six fixed descriptors whatever the count says, so a smaller count
  // would publish fewer than it wrote.
  if (info.CpuInfo == nullptr || info.RegionCount < PARTITION_REGION_COUNT) return EFI_INVALID_PARAMETER;
  // Records are rounded to 8 bytes, so an aligned base keeps each of them aligned. A base of zero
  // would look like the null HandOff that means no list.
  if ((info.HeapBase & 7) != 0 || info.HeapBase == 0) return EFI_INVALID_PARAMETER;
  if (info.MemoryLimit < info.MemoryBase) return EFI_INVALID_PARAMETER;
  if (common::AddOverflows(info.HeapBase, info.HeapSize, &layout->HeapEnd) ||
      common::MulOverflows(info.CpuCount, info.PerCpuSharedBufferSize, &layout->SharedBuffersSize) ||
      common::MulOverflows(info.CpuCount, info.PerCpuStackSize, &layout->StacksSize)) {
    return EFI_INVALID_PARAMETER;
  }
  layout->MemorySize = info.MemoryLimit - info.MemoryBase;
  // The hand-off table and the first end record are written without going through AppendHob's room
  // check, so their space is checked here.
  if (info.HeapSize < HOB_LIST_HANDOFF_AND_END_SIZE) return EFI_OUT_OF_RESOURCES;
  return EFI_SUCCESS;
}

void WriteEndRecord(void* at) {
  auto* end = static_cast<EFI_HOB_GENERIC_HEADER*>(at);
  end->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  end->HobLength = sizeof(EFI_HOB_GENERIC_HEADER);
  end->Reserved = 0;
}

// Gives the same address as physical start and CPU start.
EFI_MMRAM_DESCRIPTOR Region(UINT64 start, UINT64 size, UINT64 state) { return {start, start, size, state}; }

// The record's size grows with the CPU count; when it exceeds what one record can hold or the heap
// has left, the append returns null and the whole build fails.
bool AppendCpuList(const PARTITION_BOOT_INFO& info) {
  const UINTN count = info.CpuCount;
  auto* data = static_cast<UINT8*>(
      AppendGuidHob(CPU_INFO_HOB_GUID, offsetof(CPU_INFO_HOB_DATA, ProcessorInfo) + count * sizeof(EFI_PROCESSOR_INFORMATION)));
  if (data == nullptr) return false;
  auto* cpus = reinterpret_cast<CPU_INFO_HOB_DATA*>(data);
  cpus->NumberOfProcessors = count;
  cpus->NumberOfEnabledProcessors = count;
  for (UINTN k = 0; k < count; ++k) {
    const PARTITION_CPU_INFO& cpu = info.CpuInfo[k];
    // The extended-information tail of each entry is left as the heap held it.
    auto* entry = reinterpret_cast<EFI_PROCESSOR_INFORMATION*>(data + offsetof(CPU_INFO_HOB_DATA, ProcessorInfo) +
                                                               k * sizeof(EFI_PROCESSOR_INFORMATION));
    entry->ProcessorId = cpu.Mpidr;
    // Each CPU is reported enabled and healthy; the boot flags only decide which one is marked as
    // the boot processor.
    entry->StatusFlag = PROCESSOR_ENABLED_BIT | PROCESSOR_HEALTH_STATUS_BIT |
                        ((cpu.Flags & PARTITION_CPU_PRIMARY_FLAG) != 0 ? PROCESSOR_AS_BSP_BIT : 0);
    // Package comes from bits 8 to 15, Core and Thread both from bits 0 to 7: an Mpidr of 0x0102
    // gives package 1, core 2, thread 2.
    entry->Location.Package = static_cast<UINT32>((cpu.Mpidr >> 8) & 0xFF);
    entry->Location.Core = static_cast<UINT32>(cpu.Mpidr & 0xFF);
    entry->Location.Thread = static_cast<UINT32>(cpu.Mpidr & 0xFF);
  }
  return true;
}

bool AppendRegionList(const PARTITION_BOOT_INFO& info, const MemoryLayout& layout) {
  const UINTN count = info.RegionCount;
  auto* ranges = static_cast<MMRAM_RANGES_HOB_DATA*>(
      AppendGuidHob(MMRAM_RANGES_HOB_GUID, offsetof(MMRAM_RANGES_HOB_DATA, Descriptor) + (count + 1) * sizeof(EFI_MMRAM_DESCRIPTOR)));
  if (ranges == nullptr) return false;
  // Taken after the record itself was appended, so the HOB-list region covers it.
  const UINT64 freeBottom = gHobs.HandOff->EfiFreeMemoryBottom;
  const UINT64 freeTop = gHobs.HandOff->EfiFreeMemoryTop;
  ranges->NumberOfMmReservedRegions = info.RegionCount;
  EFI_MMRAM_DESCRIPTOR* d = ranges->Descriptor;
  d[0] = Region(info.ImageBase, info.ImageSize, REGION_STATE_IN_USE);
  d[1] = Region(info.SharedBufferBase, layout.SharedBuffersSize, REGION_STATE_IN_USE);
  d[2] = Region(info.NsBufferBase, info.NsBufferSize, REGION_STATE_IN_USE);
  d[3] = Region(info.StackBase, layout.StacksSize, REGION_STATE_IN_USE);
  // These two split the heap without a gap. With a heap of 0x10000 bytes at 0x10000 and freeBottom
  // at 0x10400, the first covers 0x400 bytes in use and the second 0xFC00 free bytes.
  d[4] = Region(info.HeapBase, freeBottom - info.HeapBase, REGION_STATE_IN_USE);
  d[5] = Region(freeBottom, freeTop - freeBottom, REGION_STATE_FREE);
  // A count above six would make the allocator read descriptors nobody wrote; they are cleared
  // so that they describe nothing.
  for (UINTN i = PARTITION_REGION_COUNT; i < count; ++i) d[i] = EFI_MMRAM_DESCRIPTOR{};
  return true;
}

}  // namespace

void ResetHobList() { gHobs = HOB_LIST_STATE{}; }

EFI_HOB_HANDOFF_INFO_TABLE* HobListStart() { return gHobs.HandOff; }

// The new record overwrites the end record and a fresh one is written behind it. With the end
// record at 0x1038, a Length of 20 becomes 24: the record lies at 0x1038, the end record at 0x1050
// and free memory starts at 0x1058. Only the header is filled in; the caller must write the rest,
// which still holds old heap bytes.
void* AppendHob(UINT16 Type, UINTN Length) {
  EFI_HOB_HANDOFF_INFO_TABLE* handOff = gHobs.HandOff;
  // The upper bound is itself a multiple of 8, so rounding cannot push the length beyond the
  // 16-bit HobLength.
  if (handOff == nullptr || Length < sizeof(EFI_HOB_GENERIC_HEADER) || Length > kMaxHobLength) return nullptr;
  const UINTN rounded = (Length + 7) & ~static_cast<UINTN>(7);
  UINT64 top = handOff->EfiFreeMemoryTop;
  if (gHobs.AppendLimit < top) top = gHobs.AppendLimit;
  // Only the record needs new room, since the end record's 8 bytes are already counted below
  // EfiFreeMemoryBottom. The first comparison keeps the subtraction from wrapping.
  if (top < handOff->EfiFreeMemoryBottom || top - handOff->EfiFreeMemoryBottom < rounded) return nullptr;

  auto* record = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(handOff->EfiEndOfHobList);
  record->HobType = Type;
  record->HobLength = static_cast<UINT16>(rounded);
  record->Reserved = 0;
  const UINT64 end = handOff->EfiEndOfHobList + rounded;
  WriteEndRecord(reinterpret_cast<void*>(end));
  handOff->EfiEndOfHobList = end;
  handOff->EfiFreeMemoryBottom = end + sizeof(EFI_HOB_GENERIC_HEADER);
  return record;
}

void* AppendGuidHob(const EFI_GUID& Guid, UINTN DataSize) {
  // Keeps the sum below from wrapping; AppendHob then checks the total, so the 24 bytes of header
  // and GUID leave at most 0xFFE0 bytes of data.
  if (DataSize > kMaxHobLength) return nullptr;
  auto* record = static_cast<EFI_HOB_GUID_TYPE*>(AppendHob(EFI_HOB_TYPE_GUID_EXTENSION, sizeof(EFI_HOB_GUID_TYPE) + DataSize));
  if (record == nullptr) return nullptr;
  common::CopyGuid(&record->Name, &Guid);
  return common::GuidHobData(record);
}

EFI_STATUS BuildHobList(const PARTITION_BOOT_INFO* BootInfo) {
  // Cleared before any check, so refused boot information also drops a list built earlier.
  gHobs = HOB_LIST_STATE{};
  if (BootInfo == nullptr) return EFI_INVALID_PARAMETER;
  const PARTITION_BOOT_INFO& info = *BootInfo;
  MemoryLayout layout = {};
  const EFI_STATUS checked = CheckBootInfo(info, &layout);
  if (EFI_ERROR(checked)) return checked;

  auto* handOff = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(info.HeapBase);
  handOff->Header.HobType = EFI_HOB_TYPE_HANDOFF;
  handOff->Header.HobLength = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  handOff->Header.Reserved = 0;
  handOff->Version = kHandOffVersion;
  handOff->BootMode = 0;
  handOff->EfiMemoryTop = info.MemoryLimit;
  handOff->EfiMemoryBottom = info.MemoryBase;
  handOff->EfiFreeMemoryTop = layout.HeapEnd;
  handOff->EfiEndOfHobList = info.HeapBase + sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  handOff->EfiFreeMemoryBottom = info.HeapBase + HOB_LIST_HANDOFF_AND_END_SIZE;
  WriteEndRecord(reinterpret_cast<void*>(handOff->EfiEndOfHobList));
  // Must be set before the first append, because AppendHob returns null while HandOff is null.
  gHobs.HandOff = handOff;
  gHobs.AppendLimit = layout.HeapEnd;

  // Stays false unless each append in the chain succeeds, so a failure at any step reaches the
  // single exit below.
  bool built = false;
  if (auto* fv = static_cast<EFI_HOB_FIRMWARE_VOLUME*>(AppendHob(EFI_HOB_TYPE_FV, sizeof(EFI_HOB_FIRMWARE_VOLUME)))) {
    fv->BaseAddress = info.ImageBase;
    fv->Length = info.ImageSize;
    if (auto* resource = static_cast<EFI_HOB_RESOURCE_DESCRIPTOR*>(
            AppendHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(EFI_HOB_RESOURCE_DESCRIPTOR)))) {
      resource->Owner = EFI_GUID{};  // no owner: written as zeros
      resource->ResourceType = 0;     // system memory
      resource->ResourceAttribute = RESOURCE_ATTRIBUTES_OF_PARTITION_MEMORY;
      resource->PhysicalStart = info.MemoryBase;
      resource->ResourceLength = layout.MemorySize;
      built = AppendCpuList(info);
    }
  }
  if (built) {
    auto* ns = static_cast<EFI_MMRAM_DESCRIPTOR*>(AppendGuidHob(NS_BUFFER_HOB_GUID, sizeof(EFI_MMRAM_DESCRIPTOR)));
    built = ns != nullptr;
    if (built) *ns = Region(info.NsBufferBase, info.NsBufferSize, REGION_STATE_IN_USE);
  }
  // The record carries the address of the slot, not its content, so readers see what is stored
  // there later. The slot is cleared first to drop an earlier value.
  if (built) {
    *EventEntrySlot() = nullptr;
    auto* slot = static_cast<UINT8*>(AppendGuidHob(EVENT_ENTRY_SLOT_HOB_GUID, sizeof(UINT64)));
    built = slot != nullptr;
    if (built) common::WriteLe64(slot, reinterpret_cast<UINT64>(EventEntrySlot()));
  }
  // Comes last so that the in-use heap region covers all the records of the build.
  if (built) built = AppendRegionList(info, layout);
  if (!built) {
    gHobs = HOB_LIST_STATE{};
    return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

EFI_STATUS HandFreeHeapToAllocator() {
  EFI_HOB_HANDOFF_INFO_TABLE* handOff = gHobs.HandOff;
  if (handOff == nullptr) return EFI_NOT_READY;
  EFI_HOB_GUID_TYPE* record = common::FindGuidHob(MMRAM_RANGES_HOB_GUID, handOff);
  if (record == nullptr) return EFI_NOT_FOUND;
  const auto* ranges = static_cast<const MMRAM_RANGES_HOB_DATA*>(common::GuidHobData(record));
  // The allocator's memory begins at the first page boundary at or above the current end of the
  // list; later records must stay below it.
  UINT64 firstPage = (handOff->EfiFreeMemoryBottom + EFI_PAGE_SIZE - 1) & ~(EFI_PAGE_SIZE - 1);
  // With 4 KiB pages, a bottom of 0x10458 gives 0x11000 and leaves 0xBA8 bytes for later records.
  // The limit is only ever lowered: if rounding passes the end of the heap, the old limit stays.
  if (firstPage < gHobs.AppendLimit) gHobs.AppendLimit = firstPage;
  SeedPageAllocator(ranges->Descriptor, ranges->NumberOfMmReservedRegions);
  RouteCoreAllocations(&gMmst);
  return EFI_SUCCESS;
}

void CreateSectionExtractionHob() {
  void* guids = AllocatePool(kExtractionSlots * sizeof(EFI_GUID));
  void* decode = AllocatePool(kExtractionSlots * sizeof(EXTRACT_GUIDED_SECTION_DECODE));
  void* getInfo = AllocatePool(kExtractionSlots * sizeof(EXTRACT_GUIDED_SECTION_GET_INFO));
  // The record is appended only once all three arrays exist, because an appended record cannot be
  // taken back.
  auto* table = guids != nullptr && decode != nullptr && getInfo != nullptr
                    ? static_cast<SECTION_EXTRACTION_TABLE*>(AppendGuidHob(SECTION_EXTRACTION_HOB_GUID, sizeof(SECTION_EXTRACTION_TABLE)))
                    : nullptr;
  if (table == nullptr) {
    FreePool(guids);
    FreePool(decode);
    FreePool(getInfo);
    return;
  }
  // The arrays are not filled here; a count of zero marks their slots as unused.
  table->Count = 0;
  table->Guids = static_cast<EFI_GUID*>(guids);
  table->Decode = static_cast<EXTRACT_GUIDED_SECTION_DECODE*>(decode);
  table->GetInfo = static_cast<EXTRACT_GUIDED_SECTION_GET_INFO*>(getInfo);
}

EFI_STATUS PublishHobList() {
  EFI_HOB_HANDOFF_INFO_TABLE* handOff = gHobs.HandOff;
  if (handOff == nullptr) return EFI_NOT_READY;
  // EfiEndOfHobList is the address of the end record, so its header is added: a list from 0x1000
  // with its end record at 0x1050 takes 0x58 bytes.
  const UINTN size = handOff->EfiEndOfHobList + sizeof(EFI_HOB_GENERIC_HEADER) - reinterpret_cast<UINT64>(handOff);
  void* copy = AllocatePool(size);
  if (copy == nullptr) return EFI_OUT_OF_RESOURCES;
  // The bytes are copied unchanged, so the addresses in the copied hand-off table still refer to
  // the original list in the heap. A reader of the copy has to step by HobLength to the end
  // record.
  common::CopyMem(copy, handOff, size);
  const EFI_STATUS status = gMmst.MmInstallConfigurationTable(&gMmst, &EFI_HOB_LIST_GUID, copy, size);
  if (EFI_ERROR(status)) FreePool(copy);
  return status;
}

}  // namespace core
