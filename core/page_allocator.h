// MMRAM page allocator: whole 4 KiB pages from the free part of the partition heap. The free list
// is kept inside the free memory itself; allocated pages carry no record.
#pragma once

#include "common/list.h"
#include "mm_configuration.h"
#include "mm_system_table.h"

namespace core {

// Header written into the first bytes of every free block.
struct FREE_PAGE_BLOCK {
  common::LIST_ENTRY Link;
  UINT64 NumberOfPages;
};
static_assert(sizeof(FREE_PAGE_BLOCK) == 24);
static_assert(offsetof(FREE_PAGE_BLOCK, NumberOfPages) == 16);

// Requests above this many pages are refused before any search.
inline constexpr UINT64 MAX_ALLOCATION_PAGES = 0x10000000000000ULL;

struct PAGE_ALLOCATOR {
  // Free blocks sorted by ascending address, page aligned and disjoint; no two blocks touch,
  // because a returned range is merged with the neighbours it touches.
  common::LIST_ENTRY FreeList;
};

// Empties the free list (a new start of the partition).
void ResetPageAllocator();

EFI_STATUS EFIAPI MmAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN NumberOfPages,
                                  EFI_PHYSICAL_ADDRESS* Memory);
EFI_STATUS EFIAPI MmFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN NumberOfPages);

// Takes one page for the pool, top down, without a memory-type check; 0 when none is free.
EFI_PHYSICAL_ADDRESS AllocatePoolPage();

// Hands every free region of an MMRAM region list to the allocator: regions above 0xFFFFF whose
// state has none of the allocated/needs-testing/needs-ECC bits, trimmed to whole pages.
void SeedPageAllocator(const EFI_MMRAM_DESCRIPTOR* Regions, UINTN Count);

// Read-only view of the free list for checks: visits the blocks in ascending order.
using FREE_BLOCK_VISITOR = void (*)(EFI_PHYSICAL_ADDRESS Base, UINT64 NumberOfPages, void* Context);
void VisitFreePageBlocks(FREE_BLOCK_VISITOR Visitor, void* Context);

}  // namespace core
