#include "pool_allocator.h"

#include "common/span.h"
#include "page_allocator.h"

namespace core {

using common::LIST_ENTRY;

namespace {

#define POOL_LIST_HEAD(i) {&gPool.FreeLists[i], &gPool.FreeLists[i]}
constinit POOL_ALLOCATOR gPool = {{POOL_LIST_HEAD(0), POOL_LIST_HEAD(1), POOL_LIST_HEAD(2), POOL_LIST_HEAD(3),
                                   POOL_LIST_HEAD(4), POOL_LIST_HEAD(5)}};
#undef POOL_LIST_HEAD
constexpr UINTN kHeaderSize = sizeof(POOL_BLOCK_HEADER);
// "Class" 6 is a whole page taken straight from the page allocator.
constexpr UINTN kPageClass = POOL_CLASS_COUNT;

POOL_BLOCK_HEADER* HeaderAt(UINT64 address) { return reinterpret_cast<POOL_BLOCK_HEADER*>(address); }
LIST_ENTRY* LinkOf(POOL_BLOCK_HEADER* header) {
  return reinterpret_cast<LIST_ENTRY*>(reinterpret_cast<UINT8*>(header) + kHeaderSize);
}
POOL_BLOCK_HEADER* HeaderOfLink(LIST_ENTRY* link) {
  return reinterpret_cast<POOL_BLOCK_HEADER*>(reinterpret_cast<UINT8*>(link) - kHeaderSize);
}
UINT64 ClassBlockSize(UINTN index) { return static_cast<UINT64>(POOL_SMALLEST_BLOCK) << index; }

void PushFree(UINTN index, POOL_BLOCK_HEADER* header) {
  header->Size = ClassBlockSize(index);
  header->IsFree = 1;
  common::InsertHeadList(&gPool.FreeLists[index], LinkOf(header));
}

// A block of class Index, split off a larger one when its list is empty. The depth is bounded by
// the number of classes.
EFI_STATUS GetBlock(UINTN index, POOL_BLOCK_HEADER** result) {
  POOL_BLOCK_HEADER* block = nullptr;
  if (index == kPageClass) {
    const UINT64 page = AllocatePoolPage();
    if (page == 0) return EFI_OUT_OF_RESOURCES;
    block = HeaderAt(page);
  } else if (!common::IsListEmpty(&gPool.FreeLists[index])) {
    LIST_ENTRY* link = gPool.FreeLists[index].ForwardLink;
    common::RemoveEntryList(link);
    block = HeaderOfLink(link);
  } else {
    POOL_BLOCK_HEADER* larger = nullptr;
    const EFI_STATUS status = GetBlock(index + 1, &larger);
    if (EFI_ERROR(status)) return status;
    // The lower half stays free on this class's list; the upper half is the result.
    PushFree(index, larger);
    block = HeaderAt(reinterpret_cast<UINT64>(larger) + ClassBlockSize(index));
  }
  if (index < kPageClass) block->Size = ClassBlockSize(index);
  block->IsFree = 0;
  *result = block;
  return EFI_SUCCESS;
}

bool IsPoolMemoryType(EFI_MEMORY_TYPE type) {
  return type == EfiRuntimeServicesCode || type == EfiRuntimeServicesData;
}

// Class index of a class block size, or kPageClass when Size is none of them.
UINTN ClassOfBlockSize(UINT64 size) {
  for (UINTN i = 0; i < POOL_CLASS_COUNT; ++i) {
    if (ClassBlockSize(i) == size) return i;
  }
  return kPageClass;
}

}  // namespace

void ResetPoolAllocator() {
  for (LIST_ENTRY& list : gPool.FreeLists) common::InitializeListHead(&list);
}

UINTN PoolClassOf(UINTN Size) {
  // 64-byte units that hold the request and its header.
  const UINTN units = (Size + kHeaderSize + POOL_SMALLEST_BLOCK - 1) / POOL_SMALLEST_BLOCK;
  UINTN index = 0;
  while ((static_cast<UINTN>(1) << index) < units) ++index;
  return index;
}

EFI_STATUS EFIAPI MmAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer) {
  if (!IsPoolMemoryType(PoolType)) return EFI_INVALID_PARAMETER;
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  UINTN whole = 0;
  if (common::AddOverflows(Size, kHeaderSize, &whole)) return EFI_OUT_OF_RESOURCES;

  POOL_BLOCK_HEADER* block = nullptr;
  if (whole > POOL_LARGEST_CLASS_BLOCK) {
    UINTN rounded = 0;
    if (common::AddOverflows(whole, EFI_PAGE_SIZE - 1, &rounded)) return EFI_OUT_OF_RESOURCES;
    const UINTN pages = rounded / EFI_PAGE_SIZE;
    EFI_PHYSICAL_ADDRESS memory = 0;
    const EFI_STATUS status = MmAllocatePages(AllocateAnyPages, PoolType, pages, &memory);
    if (EFI_ERROR(status)) return status;
    block = HeaderAt(memory);
    block->Size = pages * EFI_PAGE_SIZE;
    block->IsFree = 0;
  } else {
    const EFI_STATUS status = GetBlock(PoolClassOf(Size), &block);
    if (EFI_ERROR(status)) return status;
  }
  *Buffer = reinterpret_cast<UINT8*>(block) + kHeaderSize;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MmFreePool(VOID* Buffer) {
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  POOL_BLOCK_HEADER* header = HeaderAt(reinterpret_cast<UINT64>(Buffer) - kHeaderSize);
  if (header->Size > POOL_LARGEST_CLASS_BLOCK) {
    if ((header->Size & (EFI_PAGE_SIZE - 1)) != 0) return EFI_INVALID_PARAMETER;
    return MmFreePages(reinterpret_cast<UINT64>(header), header->Size / EFI_PAGE_SIZE);
  }
  const UINTN index = ClassOfBlockSize(header->Size);
  // A header that names no class, or a block already on its list (a second free), is refused:
  // pushing it again would chain one block twice and hand it out to two owners.
  if (index == kPageClass || header->IsFree != 0) return EFI_INVALID_PARAMETER;
  PushFree(index, header);
  return EFI_SUCCESS;
}

UINTN CountFreePoolBlocks(UINTN Index) {
  if (Index >= POOL_CLASS_COUNT) return 0;
  UINTN count = 0;
  for (LIST_ENTRY* link = gPool.FreeLists[Index].ForwardLink; link != &gPool.FreeLists[Index];
       link = link->ForwardLink) {
    ++count;
  }
  return count;
}

}  // namespace core
