#include "page_allocator.h"

#include "common/span.h"
#include "memory_poison.h"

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

// In the sanitizer build free pages are poisoned, headers included. Each operation opens the
// headers of the free list while it runs and closes them before it returns; pages handed out are
// unpoisoned whole, pages given back are poisoned whole.
void SetFreeHeadersAccessible(bool accessible) {
  if (!kPoisonsMemory) return;
  for (LIST_ENTRY* link = Head()->ForwardLink; link != Head();) {
    if (accessible) UnpoisonMemory(link, sizeof(FREE_PAGE_BLOCK));
    LIST_ENTRY* next = link->ForwardLink;
    if (!accessible) PoisonMemory(link, sizeof(FREE_PAGE_BLOCK));
    link = next;
  }
}

// The regions seeded since the last new start, so that a new start gives their memory back
// unpoisoned to whoever owns it (a test reuses one heap for many starts).
struct SEEDED_REGION {
  UINT64 Base;
  UINT64 Length;
};
constexpr UINTN kRememberedRegions = kPoisonsMemory ? 16 : 1;
constinit SEEDED_REGION gSeeded[kRememberedRegions] = {};
constinit UINTN gSeededCount = 0;

void RememberSeededRegion(UINT64 base, UINT64 length) {
  if (kPoisonsMemory && gSeededCount < kRememberedRegions) gSeeded[gSeededCount++] = {base, length};
}

struct OpenFreeList {
  OpenFreeList() { SetFreeHeadersAccessible(true); }
  ~OpenFreeList() { SetFreeHeadersAccessible(false); }
  OpenFreeList(const OpenFreeList&) = delete;
  OpenFreeList& operator=(const OpenFreeList&) = delete;
};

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
    UnpoisonMemory(rest, sizeof(FREE_PAGE_BLOCK));
    rest->NumberOfPages = total - usable;
    common::InsertAfter(&block->Link, &rest->Link);
  }
  if (usable == pages) {
    common::RemoveEntryList(&block->Link);
  } else {
    block->NumberOfPages = usable - pages;
  }
  UnpoisonMemory(result, pages * EFI_PAGE_SIZE);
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

void ResetPageAllocator() {
  for (UINTN i = 0; i < gSeededCount; ++i) UnpoisonMemory(gSeeded[i].Base, gSeeded[i].Length);
  gSeededCount = 0;
  common::InitializeListHead(&gPages.FreeList);
}

EFI_STATUS EFIAPI MmAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN NumberOfPages,
                                  EFI_PHYSICAL_ADDRESS* Memory) {
  if (!IsPoolMemoryType(MemoryType)) return EFI_INVALID_PARAMETER;
  if (NumberOfPages > MAX_ALLOCATION_PAGES) return EFI_OUT_OF_RESOURCES;
  if (Memory == nullptr) return EFI_INVALID_PARAMETER;
  // Zero pages would hand out the address just past a free block: memory nobody allocated.
  if (NumberOfPages == 0) return EFI_INVALID_PARAMETER;
  OpenFreeList open;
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

  OpenFreeList open;
  LIST_ENTRY* next = Head()->ForwardLink;
  while (next != Head() && BaseOf(BlockOf(next)) <= Memory) next = next->ForwardLink;
  LIST_ENTRY* previous = next->BackLink;
  // Any overlap with a free block means a range that is already free, in whole or in part.
  if (next != Head() && BaseOf(BlockOf(next)) < end) return EFI_INVALID_PARAMETER;
  if (previous != Head() && EndOf(BlockOf(previous)) > Memory) return EFI_INVALID_PARAMETER;

  // Nobody owns the range from here on; only its header stays open until the operation ends.
  PoisonMemory(Memory, end - Memory);
  FREE_PAGE_BLOCK* block = BlockAt(Memory);
  UnpoisonMemory(block, sizeof(FREE_PAGE_BLOCK));
  block->NumberOfPages = NumberOfPages;
  common::InsertAfter(previous, &block->Link);
  if (previous != Head() && EndOf(BlockOf(previous)) == Memory) {
    BlockOf(previous)->NumberOfPages += NumberOfPages;
    common::RemoveEntryList(&block->Link);
    PoisonMemory(block, sizeof(FREE_PAGE_BLOCK));
    block = BlockOf(previous);
  }
  if (next != Head() && EndOf(block) == BaseOf(BlockOf(next))) {
    block->NumberOfPages += BlockOf(next)->NumberOfPages;
    common::RemoveEntryList(next);
    PoisonMemory(next, sizeof(FREE_PAGE_BLOCK));
  }
  return EFI_SUCCESS;
}

EFI_PHYSICAL_ADDRESS AllocatePoolPage() {
  OpenFreeList open;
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
    if (pages != 0 && !EFI_ERROR(MmFreePages(base, pages))) RememberSeededRegion(base, pages * EFI_PAGE_SIZE);
  }
}

void VisitFreePageBlocks(FREE_BLOCK_VISITOR Visitor, void* Context) {
  // Each header is open only while it is read: the visitor may call the allocator.
  for (LIST_ENTRY* link = Head()->ForwardLink; link != Head();) {
    UnpoisonMemory(link, sizeof(FREE_PAGE_BLOCK));
    const UINT64 base = BaseOf(BlockOf(link));
    const UINT64 pages = BlockOf(link)->NumberOfPages;
    LIST_ENTRY* next = link->ForwardLink;
    PoisonMemory(link, sizeof(FREE_PAGE_BLOCK));
    Visitor(base, pages, Context);
    link = next;
  }
}

}  // namespace core
