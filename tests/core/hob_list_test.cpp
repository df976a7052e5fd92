/*
 * Builds a HOB list from made-up boot information over host memory and checks each record, then
 * the steps that follow. The order is BuildHobList, HandFreeHeapToAllocator,
 * CreateSectionExtractionHob and PublishHobList: the list sits at the start of the heap, the page
 * allocator gets whole pages behind it, and a copy is published at the end. The core keeps its
 * list, allocator and tables in global records, so the fixture resets them around each test. Other
 * tests cover refused boot information, records that do not fit and a malformed list.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/guid.h"
#include "common/hob_search.h"
#include "common/le.h"
#include "core/core_reset.h"
#include "core/hob_list.h"
#include "core/page_allocator.h"
#include "core/pool_allocator.h"
#include "core/request_loop.h"
#include "core/services_table.h"
#include "guids.h"

namespace {

constexpr UINTN kPage = 4096;
constexpr UINTN kMemorySize = 64 * kPage;

// Partition memory from the host, laid out like the manager's: image, stacks, shared buffers,
// non-secure buffer, then the heap.
class HobList : public ::testing::Test {
 protected:
  void SetUp() override {
    memory_ = static_cast<UINT8*>(std::aligned_alloc(kPage, kMemorySize));
    ASSERT_NE(memory_, nullptr);
    // A non-zero fill exposes fields the builder forgets to write, since they would not read as
    // zero by chance.
    std::memset(memory_, 0xA5, kMemorySize);
    core::ResetCoreRecords();
    cpus_[0] = {0x80000102, 0, 0};
    // The primary CPU is deliberately second, so code that takes the first entry for the primary
    // fails the status checks below.
    cpus_[1] = {0x80000000, 1, PARTITION_CPU_PRIMARY_FLAG};
    const UINT64 base = Address(0);
    info_ = {};
    info_.Version = 1;
    info_.MemoryBase = base;
    info_.MemoryLimit = base + kMemorySize;
    info_.ImageBase = base;
    // In pages, the image takes 0 to 3, the stacks 4 to 7 (two CPUs with 2 each), the shared
    // buffers 8 and 9, the non-secure buffer 10 and 11, and the heap 16 to 63. Pages 12 to 15
    // belong to nothing. The per-CPU sizes have to be multiplied by CpuCount to get the areas.
    info_.ImageSize = 4 * kPage;
    info_.StackBase = Address(4 * kPage);
    info_.PerCpuStackSize = 2 * kPage;
    info_.SharedBufferBase = Address(8 * kPage);
    info_.PerCpuSharedBufferSize = kPage;
    info_.NsBufferBase = Address(10 * kPage);
    info_.NsBufferSize = 2 * kPage;
    info_.HeapBase = Address(16 * kPage);
    info_.HeapSize = 48 * kPage;
    info_.RegionCount = 6;
    info_.CpuCount = 2;
    info_.CpuInfo = cpus_;
  }
  void TearDown() override {
    // Reset comes before the free, because the core's records still point into this memory.
    core::ResetCoreRecords();
    std::free(memory_);
  }
  UINT64 Address(UINTN offset) const { return reinterpret_cast<UINT64>(memory_) + offset; }

  // Collects record types by stepping over each HobLength, the end record included. The cap of 20
  // stops the walk if a bad length, such as 0, keeps it from reaching the end.
  static std::vector<UINT16> RecordTypes(const void* list) {
    std::vector<UINT16> types;
    const UINT8* p = static_cast<const UINT8*>(list);
    for (;;) {
      const auto* header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(p);
      types.push_back(header->HobType);
      if (header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || types.size() > 20) return types;
      p += header->HobLength;
    }
  }
  // Gives the bytes behind the GUID of the first matching record, or null if there is none.
  static const UINT8* DataOf(const EFI_GUID& guid, const void* list) {
    EFI_HOB_GUID_TYPE* record = common::FindGuidHob(guid, list);
    return record == nullptr ? nullptr : static_cast<const UINT8*>(common::GuidHobData(record));
  }
  // The visitor is a plain function pointer, so the vector is passed to it as the context.
  static std::vector<std::pair<UINT64, UINT64>> FreeBlocks() {
    std::vector<std::pair<UINT64, UINT64>> blocks;
    core::VisitFreePageBlocks(
        [](EFI_PHYSICAL_ADDRESS b, UINT64 n, void* c) {
          static_cast<std::vector<std::pair<UINT64, UINT64>>*>(c)->emplace_back(b, n);
        },
        &blocks);
    return blocks;
  }

  UINT8* memory_ = nullptr;
  PARTITION_CPU_INFO cpus_[2] = {};
  PARTITION_BOOT_INFO info_ = {};
};

TEST_F(HobList, DescribesTheBootInformationInOrder) {
  *core::EventEntrySlot() = reinterpret_cast<MM_EVENT_ENTRY>(1);
  ASSERT_EQ(core::BuildHobList(&info_), EFI_SUCCESS);
  const EFI_HOB_HANDOFF_INFO_TABLE* handOff = core::HobListStart();
  ASSERT_EQ(reinterpret_cast<UINT64>(handOff), info_.HeapBase);
  // Hand-off, firmware volume and resource records come first, then four GUID records, which are
  // looked up by GUID below, and the end marker.
  EXPECT_EQ(RecordTypes(handOff), (std::vector<UINT16>{1, 5, 3, 4, 4, 4, 4, 0xFFFF}));
  EXPECT_EQ(handOff->Header.HobLength, 56);
  EXPECT_EQ(handOff->Version, 9u);
  EXPECT_EQ(handOff->EfiMemoryTop, info_.MemoryLimit);
  EXPECT_EQ(handOff->EfiMemoryBottom, info_.MemoryBase);
  EXPECT_EQ(handOff->EfiFreeMemoryTop, info_.HeapBase + info_.HeapSize);
  // The end record is 8 bytes long and free memory starts right after it, so appending has to move
  // both values.
  EXPECT_EQ(handOff->EfiFreeMemoryBottom, handOff->EfiEndOfHobList + 8);

  const auto* fv = reinterpret_cast<const EFI_HOB_FIRMWARE_VOLUME*>(info_.HeapBase + 56);
  EXPECT_EQ(fv->BaseAddress, info_.ImageBase);
  EXPECT_EQ(fv->Length, info_.ImageSize);
  // The hand-off record takes 56 bytes and the firmware volume 24, which puts this one at offset
  // 80.
  const auto* resource = reinterpret_cast<const EFI_HOB_RESOURCE_DESCRIPTOR*>(info_.HeapBase + 80);
  EXPECT_EQ(resource->Header.HobLength, 48);
  EXPECT_EQ(resource->ResourceAttribute, 0x3C07u);
  EXPECT_EQ(resource->PhysicalStart, info_.MemoryBase);
  EXPECT_EQ(resource->ResourceLength, kMemorySize);
  EXPECT_TRUE(common::IsZeroGuid(&resource->Owner));

  const auto* cpus = reinterpret_cast<const CPU_INFO_HOB_DATA*>(DataOf(CPU_INFO_HOB_GUID, handOff));
  ASSERT_NE(cpus, nullptr);
  // 24 bytes of record head, 16 bytes ahead of the processor array and 48 for each CPU: 136 bytes
  // in all.
  EXPECT_EQ(common::FindGuidHob(CPU_INFO_HOB_GUID, handOff)->Header.HobLength, 24 + 16 + 2 * 48);
  EXPECT_EQ(cpus->NumberOfProcessors, 2u);
  EXPECT_EQ(cpus->NumberOfEnabledProcessors, 2u);
  EXPECT_EQ(cpus->ProcessorInfo[0].ProcessorId, 0x80000102u);
  EXPECT_EQ(cpus->ProcessorInfo[0].StatusFlag, 6u);
  // For the id 0x80000102 the byte 0x01 becomes the package, and the low byte 0x02 appears both as
  // core and as thread.
  EXPECT_EQ(cpus->ProcessorInfo[0].Location.Package, 1u);
  EXPECT_EQ(cpus->ProcessorInfo[0].Location.Core, 2u);
  EXPECT_EQ(cpus->ProcessorInfo[0].Location.Thread, 2u);
  // Reached by byte offset: past the 16 leading bytes and the first 48-byte entry. Its flags
  // differ from the first entry's 6 in bit 0, which follows the primary flag.
  const auto* second = reinterpret_cast<const EFI_PROCESSOR_INFORMATION*>(
      reinterpret_cast<const UINT8*>(cpus) + 16 + 48);
  EXPECT_EQ(second->StatusFlag, 7u);

  const auto* ns = reinterpret_cast<const EFI_MMRAM_DESCRIPTOR*>(DataOf(NS_BUFFER_HOB_GUID, handOff));
  ASSERT_NE(ns, nullptr);
  EXPECT_EQ(ns->PhysicalStart, info_.NsBufferBase);
  EXPECT_EQ(ns->CpuStart, info_.NsBufferBase);
  EXPECT_EQ(ns->PhysicalSize, info_.NsBufferSize);
  EXPECT_EQ(ns->RegionState, 0x18u);

  const UINT8* slot = DataOf(EVENT_ENTRY_SLOT_HOB_GUID, handOff);
  ASSERT_NE(slot, nullptr);
  // The record carries the address of the core's cell and not its content, so a reader can store
  // an entry point there later.
  EXPECT_EQ(common::ReadLe64(slot), reinterpret_cast<UINT64>(core::EventEntrySlot()));
  EXPECT_EQ(*core::EventEntrySlot(), nullptr) << "the slot is cleared before it is published";

  const auto* ranges = reinterpret_cast<const MMRAM_RANGES_HOB_DATA*>(DataOf(MMRAM_RANGES_HOB_GUID, handOff));
  ASSERT_NE(ranges, nullptr);
  EXPECT_EQ(common::FindGuidHob(MMRAM_RANGES_HOB_GUID, handOff)->Header.HobLength, 24 + 32 * 6 + 40);
  EXPECT_EQ(ranges->NumberOfMmReservedRegions, 6u);
  // Marks where the list ends and the free heap begins. The heap is reported as two regions split
  // here, so a record appended later makes this split out of date.
  const UINT64 bottom = handOff->EfiFreeMemoryBottom;
  // The regions follow the builder's order, not their addresses: the stacks come after the buffers
  // although they lie lower. State 0x18 is 0x08 with the allocated bit 0x10 added, and the free
  // rest of the heap is the one region without it. Sizes cover both CPUs, hence 2 pages of shared
  // buffers and 4 of stacks.
  const struct {
    UINT64 start, size, state;
  } expected[] = {
      {info_.ImageBase, info_.ImageSize, 0x18},
      {info_.SharedBufferBase, 2 * kPage, 0x18},
      {info_.NsBufferBase, info_.NsBufferSize, 0x18},
      {info_.StackBase, 4 * kPage, 0x18},
      {info_.HeapBase, bottom - info_.HeapBase, 0x18},
      {bottom, info_.HeapBase + info_.HeapSize - bottom, 0x08},
  };
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(ranges->Descriptor[i].PhysicalStart, expected[i].start) << i;
    EXPECT_EQ(ranges->Descriptor[i].CpuStart, expected[i].start) << i;
    EXPECT_EQ(ranges->Descriptor[i].PhysicalSize, expected[i].size) << i;
    EXPECT_EQ(ranges->Descriptor[i].RegionState, expected[i].state) << i;
  }
}

TEST_F(HobList, HandOverSeedsTheFreeHeapAndPublishesACopy) {
  ASSERT_EQ(core::BuildHobList(&info_), EFI_SUCCESS);
  ASSERT_EQ(core::HandFreeHeapToAllocator(), EFI_SUCCESS);
  const UINT64 heapEnd = info_.HeapBase + info_.HeapSize;
  ASSERT_EQ(FreeBlocks().size(), 1u);
  // The list uses part of the first heap page, so the allocator starts at the next page boundary
  // and gets 47 of the 48 pages.
  EXPECT_EQ(FreeBlocks()[0].first, info_.HeapBase + kPage);
  EXPECT_EQ(FreeBlocks()[0].first + FreeBlocks()[0].second * kPage, heapEnd);

  // Runs after the hand-over because the table's buffers come from the pool, which draws its pages
  // from the allocator.
  core::CreateSectionExtractionHob();
  const EFI_HOB_HANDOFF_INFO_TABLE* handOff = core::HobListStart();
  EXPECT_EQ(RecordTypes(handOff), (std::vector<UINT16>{1, 5, 3, 4, 4, 4, 4, 4, 0xFFFF}));
  const auto* extraction = reinterpret_cast<const SECTION_EXTRACTION_TABLE*>(DataOf(SECTION_EXTRACTION_HOB_GUID, handOff));
  ASSERT_NE(extraction, nullptr);
  EXPECT_EQ(extraction->Count, 0u);
  EXPECT_NE(extraction->Guids, nullptr);
  EXPECT_NE(static_cast<void*>(extraction->Decode), static_cast<void*>(extraction->GetInfo));
  // The new record still fits in the part of the first page that the allocator was not given, so
  // the list has not grown into a free block.
  EXPECT_LE(handOff->EfiFreeMemoryBottom, FreeBlocks()[0].first);

  ASSERT_EQ(core::PublishHobList(), EFI_SUCCESS);
  ASSERT_EQ(core::gMmst.NumberOfTableEntries, 1u);
  const EFI_CONFIGURATION_TABLE& entry = core::gMmst.MmConfigurationTable[0];
  EXPECT_TRUE(entry.VendorGuid == EFI_HOB_LIST_GUID);
  // From the hand-off record through the 8-byte end record.
  const UINTN size = handOff->EfiEndOfHobList + 8 - reinterpret_cast<UINT64>(handOff);
  // The published table is a separate copy with equal bytes, so a record appended to the original
  // afterwards would not appear in it. That is why publishing comes last.
  ASSERT_NE(entry.VendorTable, handOff);
  EXPECT_EQ(std::memcmp(entry.VendorTable, handOff, size), 0);

  // Drivers search the copy; a write through its slot address reaches the core's cell.
  const UINT8* slot = DataOf(EVENT_ENTRY_SLOT_HOB_GUID, entry.VendorTable);
  ASSERT_NE(slot, nullptr);
  const EFI_GUID never = {0xDEAD, 0, 0, {}};
  EXPECT_EQ(common::FindGuidHob(never, entry.VendorTable), nullptr);
}

TEST_F(HobList, AppendRoundsToEightAndRefusesWhatDoesNotFit) {
  info_.HeapSize = 1024;  // room for the records and a few bytes more
  ASSERT_EQ(core::BuildHobList(&info_), EFI_SUCCESS);
  EFI_HOB_HANDOFF_INFO_TABLE* handOff = core::HobListStart();
  const UINT64 end = handOff->EfiEndOfHobList;
  const EFI_GUID guid = {0x55, 0, 0, {}};
  // 24 + 5 = 29 bytes round up to a record of 32.
  void* data = core::AppendGuidHob(guid, 5);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(common::FindGuidHob(guid, handOff)->Header.HobLength, 32);
  EXPECT_EQ(handOff->EfiEndOfHobList, end + 32);

  const UINT64 room = handOff->EfiFreeMemoryTop - handOff->EfiFreeMemoryBottom;
  const UINT64 before = handOff->EfiEndOfHobList;
  // One byte more than the room left, which rounding to 8 makes larger still. The refusal must
  // leave the end of the list where it was, as checked below.
  EXPECT_EQ(core::AppendHob(4, room + 1), nullptr);
  EXPECT_EQ(core::AppendHob(4, 0x10000), nullptr) << "HobLength has 16 bits";
  EXPECT_EQ(core::AppendHob(4, 4), nullptr) << "shorter than a record header";
  EXPECT_EQ(handOff->EfiEndOfHobList, before);
  // An exact fit is allowed. The end record needs no extra room, because its 8 bytes are already
  // counted below EfiFreeMemoryBottom and it just moves up.
  EXPECT_NE(core::AppendHob(4, room), nullptr);
  EXPECT_EQ(handOff->EfiFreeMemoryBottom, handOff->EfiFreeMemoryTop);
  EXPECT_EQ(RecordTypes(handOff).back(), 0xFFFF);
}

TEST_F(HobList, RefusesBootInformationItCannotDescribe) {
  // Each row changes one field of a fresh copy of good boot information. With two CPUs, a stack
  // size of 2^63 makes a product of 2^64, which is 0 in 64 bits and would pass a check made on the
  // product. 2000 CPUs need 96000 bytes, more than a 16-bit length can hold; the array has two
  // entries, so the count must be refused before the entries are read.
  const struct {
    const char* what;
    void (*change)(PARTITION_BOOT_INFO&);
    EFI_STATUS expected;
  } cases[] = {
      {"five regions", [](PARTITION_BOOT_INFO& i) { i.RegionCount = 5; }, EFI_INVALID_PARAMETER},
      {"no CPU list", [](PARTITION_BOOT_INFO& i) { i.CpuInfo = nullptr; }, EFI_INVALID_PARAMETER},
      {"unaligned heap", [](PARTITION_BOOT_INFO& i) { i.HeapBase += 4; }, EFI_INVALID_PARAMETER},
      {"heap wraps", [](PARTITION_BOOT_INFO& i) { i.HeapSize = ~0ULL; }, EFI_INVALID_PARAMETER},
      {"stacks wrap", [](PARTITION_BOOT_INFO& i) { i.PerCpuStackSize = 1ULL << 63; }, EFI_INVALID_PARAMETER},
      {"limit below base", [](PARTITION_BOOT_INFO& i) { i.MemoryLimit = i.MemoryBase - 1; }, EFI_INVALID_PARAMETER},
      {"heap of 32 bytes", [](PARTITION_BOOT_INFO& i) { i.HeapSize = 32; }, EFI_OUT_OF_RESOURCES},
      {"heap without room for the region list", [](PARTITION_BOOT_INFO& i) { i.HeapSize = 400; }, EFI_OUT_OF_RESOURCES},
      {"CPU list too long for a record", [](PARTITION_BOOT_INFO& i) { i.CpuCount = 2000; }, EFI_OUT_OF_RESOURCES},
  };
  for (const auto& c : cases) {
    PARTITION_BOOT_INFO info = info_;
    c.change(info);
    EXPECT_EQ(core::BuildHobList(&info), c.expected) << c.what;
    // No reset happens between rows, so a failed build must itself leave no list behind, not even
    // a half-written one. AppendHob then has nothing to extend and returns null.
    EXPECT_EQ(core::HobListStart(), nullptr) << c.what;
    EXPECT_EQ(core::AppendHob(4, 16), nullptr) << c.what;
  }
  EXPECT_EQ(core::BuildHobList(nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(HobList, DescriptorsBeyondTheSixWrittenDescribeNothing) {
  // The list gets two descriptors more than there are regions to describe. They lie in memory
  // filled with 0xA5, so reading zero proves that the builder cleared them.
  info_.RegionCount = 8;
  ASSERT_EQ(core::BuildHobList(&info_), EFI_SUCCESS);
  const auto* ranges = reinterpret_cast<const MMRAM_RANGES_HOB_DATA*>(DataOf(MMRAM_RANGES_HOB_GUID, core::HobListStart()));
  ASSERT_NE(ranges, nullptr);
  EXPECT_EQ(ranges->NumberOfMmReservedRegions, 8u);
  for (int i = 6; i < 8; ++i) {
    EXPECT_EQ(ranges->Descriptor[i].CpuStart, 0u);
    EXPECT_EQ(ranges->Descriptor[i].PhysicalSize, 0u);
  }
  // The empty descriptors must not reach the allocator as regions either.
  ASSERT_EQ(core::HandFreeHeapToAllocator(), EFI_SUCCESS);
  ASSERT_EQ(FreeBlocks().size(), 1u) << "only the free heap is seeded";
}

// A list that ends just below a page boundary leaves no room for the extraction record before
// the allocator's first page: the record is dropped rather than written over a free block.
TEST_F(HobList, RecordsAfterTheHandOverStayOutOfTheAllocatorsMemory) {
  ASSERT_EQ(core::BuildHobList(&info_), EFI_SUCCESS);
  // A first build just measures the list. Its length depends on the CPU and region counts and not
  // on the heap's address, so the second build comes out equally long.
  const UINT64 listSize = core::HobListStart()->EfiFreeMemoryBottom - info_.HeapBase;
  // Drops the measured list so that the second build starts from clean records.
  core::ResetCoreRecords();

  const UINT64 boundary = Address(20 * kPage);
  // Moves the heap so that the list ends 16 bytes below the boundary, too little for the 24-byte
  // head of any GUID record. The size is adjusted next to keep the heap's end in place.
  info_.HeapBase = boundary - listSize - 16;
  info_.HeapSize = Address(kMemorySize) - info_.HeapBase;
  ASSERT_EQ(core::BuildHobList(&info_), EFI_SUCCESS);
  ASSERT_EQ(core::HobListStart()->EfiFreeMemoryBottom, boundary - 16);
  ASSERT_EQ(core::HandFreeHeapToAllocator(), EFI_SUCCESS);
  ASSERT_EQ(FreeBlocks().front().first, boundary);
  // Pages 20 to 63, so 44 are free before the extraction table asks for its buffers.
  const UINT64 freePages = FreeBlocks().front().second;

  core::CreateSectionExtractionHob();
  EXPECT_EQ(DataOf(SECTION_EXTRACTION_HOB_GUID, core::HobListStart()), nullptr);
  ASSERT_EQ(FreeBlocks().size(), 1u);
  // An unchanged base with one page fewer means that the pool's page came from the top of the
  // block.
  EXPECT_EQ(FreeBlocks().front().first, boundary);
  EXPECT_EQ(FreeBlocks().front().second, freePages - 1) << "one page split for the pool, the block intact";
  UINTN freePoolBytes = 0;
  // Blocks of class i are 64 << i bytes, so this adds up the free bytes over all classes. A total
  // of one whole page means that no buffer stayed allocated when the record was dropped.
  for (UINTN i = 0; i < core::POOL_CLASS_COUNT; ++i) freePoolBytes += core::CountFreePoolBlocks(i) * (64u << i);
  EXPECT_EQ(freePoolBytes, kPage) << "the table's three buffers went back to the pool";
  EXPECT_EQ(core::PublishHobList(), EFI_SUCCESS);
}

TEST_F(HobList, LengthsBeyondSixteenBitsAreRefusedWhateverTheRoom) {
  ASSERT_EQ(core::BuildHobList(&info_), EFI_SUCCESS);  // 48 pages: room for far more than 64 KiB
  EFI_HOB_HANDOFF_INFO_TABLE* handOff = core::HobListStart();
  const UINT64 end = handOff->EfiEndOfHobList;
  const EFI_GUID guid = {0x66, 0, 0, {}};
  // Rounding 0xFFF9 up to 8 gives 0x10000, whose low 16 bits are 0. A record with that length
  // would stop any walk through the list, so the limit applies to the rounded length.
  EXPECT_EQ(core::AppendHob(4, 0xFFF9), nullptr) << "would round to a HobLength of 0";
  // Adding the 24-byte head to this data size gives 0xFFF9 again, now by way of the GUID variant.
  EXPECT_EQ(core::AppendGuidHob(guid, 0xFFF8 - sizeof(EFI_HOB_GUID_TYPE) + 1), nullptr);
  // The data size is 2^64 - 8, and adding 24 wraps to 16, a length that would look quite valid.
  // The check has to come before the addition.
  EXPECT_EQ(core::AppendGuidHob(guid, ~static_cast<UINTN>(0) - 7), nullptr) << "its record length wraps";
  EXPECT_EQ(handOff->EfiEndOfHobList, end);
  // 0xFFF8 is the largest multiple of 8 that fits in 16 bits, so this is the longest record
  // possible.
  auto* largest = static_cast<EFI_HOB_GENERIC_HEADER*>(core::AppendHob(4, 0xFFF8));
  ASSERT_NE(largest, nullptr);
  EXPECT_EQ(largest->HobLength, 0xFFF8);
}

TEST(GuidHobSearch, AZeroLengthRecordEndsTheSearch) {
  // A record that claims no length would be met again and again: the search gives up there.
  alignas(8) UINT8 list[64] = {};
  common::WriteLe16(list, EFI_HOB_TYPE_RESOURCE_DESCRIPTOR);  // HobLength 0
  const EFI_GUID guid = {0x77, 0, 0, {}};
  // A well-formed matching record lies right behind the broken one, with its GUID at offset 16 and
  // the end record at 32.
  common::WriteLe16(list + 8, EFI_HOB_TYPE_GUID_EXTENSION);
  common::WriteLe16(list + 10, 24);
  std::memcpy(list + 16, &guid, sizeof(guid));
  common::WriteLe16(list + 32, EFI_HOB_TYPE_END_OF_HOB_LIST);
  common::WriteLe16(list + 34, 8);
  // Starting past the broken record finds the match, so the null expected below is due to the zero
  // length and not to a badly built list.
  ASSERT_NE(common::FindGuidHob(guid, list + 8), nullptr);
  // In a child with a deadline, so that an endless walk fails the test instead of hanging it.
  EXPECT_EXIT(
      {
        alarm(10);
        std::_Exit(common::FindGuidHob(guid, list) == nullptr ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
