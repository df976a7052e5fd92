#include "page_allocator.h"

#include "common/span.h"

namespace core {

using common::LIST_ENTRY;

namespace {

constinit PAGE_ALLOCATOR gPages = {{&gPages.FreeList, &gPages.FreeList}};

constexpr UINT64 kPageMask = EFI_PAGE_SIZE - 1;
constexpr UINT64 kNoLimit = ~0ULL;
// Regions at or below the first MiB are never handed to the allocator.
constexpr UINT64 kLowestSeededAddress = 0xFFFFF;
constexpr UINT64 kRegionStatesNotFree = EFI_ALLOCATED | EFI_NEEDS_TESTING | EFI_NEEDS_ECC_INITIALIZATION;

LIST_ENTRY* Head() { return &gPages.FreeList; }
FREE_PAGE_BLOCK* BlockOf(LIST_ENTRY* link) { return LIST_RECORD(link, FREE_PAGE_BLOCK, Link); }
UINT64 BaseOf(const FREE_PAGE_BLOCK* block) { return reinterpret_cast<UINT64>(block); }
// Never wraps: a block only enters the list after its end was computed without overflow.
UINT64 EndOf(const FREE_PAGE_BLOCK* block) { return BaseOf(block) + block->NumberOfPages * EFI_PAGE_SIZE; }
FREE_PAGE_BLOCK* BlockAt(UINT64 address) { return reinterpret_cast<FREE_PAGE_BLOCK*>(address); }

// Number of whole pages from Base up to and including the byte at Limit (Limit >= Base).
UINT64 PagesThrough(UINT64 base, UINT64 limit) {
  const UINT64 span = limit - base;
  return (span >> EFI_PAGE_SHIFT) + ((span & kPageMask) == kPageMask ? 1 : 0);
}

// Takes the top Pages pages of the first Usable pages of Block. Pages of Block beyond the usable
// part stay free as a block of their own right after Block.
UINT64 Carve(FREE_PAGE_BLOCK* block, UINT64 pages, UINT64 usable) {
  const UINT64 base = BaseOf(block);
  const UINT64 total = block->NumberOfPages;
  const UINT64 result = base + (usable - pages) * EFI_PAGE_SIZE;
  if (total > usable) {
    FREE_PAGE_BLOCK* rest = BlockAt(base + usable * EFI_PAGE_SIZE);
    rest->NumberOfPages = total - usable;
    common::InsertAfter(&block->Link, &rest->Link);
  }
  if (usable == pages) {
    common::RemoveEntryList(&block->Link);
  } else {
    block->NumberOfPages = usable - pages;
  }
  return result;
}

// Highest fitting pages whose last byte is at or below Limit, or false when no block has them.
bool AllocateTopDown(UINT64 pages, UINT64 limit, UINT64* memory) {
  for (LIST_ENTRY* link = Head()->BackLink; link != Head(); link = link->BackLink) {
    FREE_PAGE_BLOCK* block = BlockOf(link);
    if (block->NumberOfPages < pages) continue;
    // The block holds at least Pages pages, so this sum stays inside the address space.
    const UINT64 lowestLastByte = BaseOf(block) + pages * EFI_PAGE_SIZE - 1;
    if (lowestLastByte > limit) continue;
    UINT64 usable = PagesThrough(BaseOf(block), limit);
    if (usable > block->NumberOfPages) usable = block->NumberOfPages;
    *memory = Carve(block, pages, usable);
    return true;
  }
  return false;
}

bool AllocateAt(UINT64 start, UINT64 pages) {
  if ((start & kPageMask) != 0) return false;
  UINT64 end = 0;
  if (common::MulOverflows(pages, EFI_PAGE_SIZE, &end) || common::AddOverflows(start, end, &end)) return false;
  for (LIST_ENTRY* link = Head()->BackLink; link != Head(); link = link->BackLink) {
    FREE_PAGE_BLOCK* block = BlockOf(link);
    if (BaseOf(block) > start) continue;
    if (end > EndOf(block)) return false;
    Carve(block, pages, (start - BaseOf(block)) / EFI_PAGE_SIZE + pages);
    return true;
  }
  return false;
}

bool IsPoolMemoryType(EFI_MEMORY_TYPE type) {
  return type == EfiRuntimeServicesCode || type == EfiRuntimeServicesData;
}

}  // namespace

void ResetPageAllocator() { common::InitializeListHead(&gPages.FreeList); }

EFI_STATUS EFIAPI MmAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN NumberOfPages,
                                  EFI_PHYSICAL_ADDRESS* Memory) {
  if (!IsPoolMemoryType(MemoryType)) return EFI_INVALID_PARAMETER;
  if (NumberOfPages > MAX_ALLOCATION_PAGES) return EFI_OUT_OF_RESOURCES;
  if (Memory == nullptr) return EFI_INVALID_PARAMETER;
  // Zero pages would hand out the address just past a free block: memory nobody allocated.
  if (NumberOfPages == 0) return EFI_INVALID_PARAMETER;
  switch (Type) {
    case AllocateAnyPages:
    case AllocateMaxAddress: {
      const UINT64 limit = Type == AllocateAnyPages ? kNoLimit : *Memory;
      if (!AllocateTopDown(NumberOfPages, limit, Memory)) {
        *Memory = kNoLimit;
        return EFI_OUT_OF_RESOURCES;
      }
      return EFI_SUCCESS;
    }
    case AllocateAddress: {
      const UINT64 start = *Memory;
      if (!AllocateAt(start, NumberOfPages)) {
        *Memory = ~start;
        return EFI_NOT_FOUND;
      }
      return EFI_SUCCESS;
    }
    default:
      return EFI_INVALID_PARAMETER;
  }
}

EFI_STATUS EFIAPI MmFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN NumberOfPages) {
  if ((Memory & kPageMask) != 0 || Memory == 0) return EFI_INVALID_PARAMETER;
  // An empty range has no room for the block header, and a range that wraps is no range.
  UINT64 end = 0;
  if (NumberOfPages == 0 || common::MulOverflows(NumberOfPages, EFI_PAGE_SIZE, &end) ||
      common::AddOverflows(Memory, end, &end)) {
    return EFI_INVALID_PARAMETER;
  }

  LIST_ENTRY* next = Head()->ForwardLink;
  while (next != Head() && BaseOf(BlockOf(next)) <= Memory) next = next->ForwardLink;
  LIST_ENTRY* previous = next->BackLink;
  // Any overlap with a free block means a range that is already free, in whole or in part.
  if (next != Head() && BaseOf(BlockOf(next)) < end) return EFI_INVALID_PARAMETER;
  if (previous != Head() && EndOf(BlockOf(previous)) > Memory) return EFI_INVALID_PARAMETER;

  FREE_PAGE_BLOCK* block = BlockAt(Memory);
  block->NumberOfPages = NumberOfPages;
  common::InsertAfter(previous, &block->Link);
  if (previous != Head() && EndOf(BlockOf(previous)) == Memory) {
    BlockOf(previous)->NumberOfPages += NumberOfPages;
    common::RemoveEntryList(&block->Link);
    block = BlockOf(previous);
  }
  if (next != Head() && EndOf(block) == BaseOf(BlockOf(next))) {
    block->NumberOfPages += BlockOf(next)->NumberOfPages;
    common::RemoveEntryList(next);
  }
  return EFI_SUCCESS;
}

EFI_PHYSICAL_ADDRESS AllocatePoolPage() {
  UINT64 memory = 0;
  return AllocateTopDown(1, kNoLimit, &memory) ? memory : 0;
}

void SeedPageAllocator(const EFI_MMRAM_DESCRIPTOR* Regions, UINTN Count) {
  for (UINTN i = 0; i < Count; ++i) {
    const EFI_MMRAM_DESCRIPTOR& region = Regions[i];
    if (region.CpuStart <= kLowestSeededAddress || (region.RegionState & kRegionStatesNotFree) != 0) continue;
    UINT64 base = 0;
    UINT64 end = 0;
    if (common::AddOverflows(region.CpuStart, kPageMask, &base) ||
        common::AddOverflows(region.CpuStart, region.PhysicalSize, &end)) {
      continue;
    }
    base &= ~kPageMask;
    if (end <= base) continue;
    const UINT64 pages = (end - base) / EFI_PAGE_SIZE;
    if (pages != 0) (void)MmFreePages(base, pages);
  }
}

void VisitFreePageBlocks(FREE_BLOCK_VISITOR Visitor, void* Context) {
  for (LIST_ENTRY* link = Head()->ForwardLink; link != Head(); link = link->ForwardLink) {
    Visitor(BaseOf(BlockOf(link)), BlockOf(link)->NumberOfPages, Context);
  }
}

}  // namespace core
