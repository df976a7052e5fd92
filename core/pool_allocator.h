// MMRAM pool allocator: power-of-two class blocks of 64 to 2048 bytes split off whole pages, and
// page-backed blocks for larger requests. Every block starts with a 16-byte header, so every
// buffer handed out is 16-byte aligned.
#pragma once

#include "common/list.h"
#include "mm_system_table.h"

namespace core {

struct POOL_BLOCK_HEADER {
  UINT64 Size;   // whole block including this header: 64 << class, or a multiple of 4096
  UINT8 IsFree;  // 1 while on a class free list
  UINT8 Reserved[7];
};
static_assert(sizeof(POOL_BLOCK_HEADER) == 16);
static_assert(offsetof(POOL_BLOCK_HEADER, IsFree) == 8);

inline constexpr UINTN POOL_CLASS_COUNT = 6;
inline constexpr UINTN POOL_SMALLEST_BLOCK = 64;
inline constexpr UINTN POOL_LARGEST_CLASS_BLOCK = 2048;

struct POOL_ALLOCATOR {
  // List i holds free blocks of 64 << i bytes; a free block's link fills the first 16 bytes of
  // its caller area. Class blocks never merge and never go back to the page allocator.
  common::LIST_ENTRY FreeLists[POOL_CLASS_COUNT];
};

// Empties every class list (a new start of the partition).
void ResetPoolAllocator();

EFI_STATUS EFIAPI MmAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer);
EFI_STATUS EFIAPI MmFreePool(VOID* Buffer);

// Class index (0 for 64 bytes .. 5 for 2048) of a request of Size bytes that fits a class block.
UINTN PoolClassOf(UINTN Size);

// Number of blocks on class list Index, for checks.
UINTN CountFreePoolBlocks(UINTN Index);

}  // namespace core
