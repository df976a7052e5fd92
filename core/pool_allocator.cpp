#include "pool_allocator.h"

#include <bit>

#include "common/span.h"
#include "memory_poison.h"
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

// In the sanitizer build every byte of the pool is poisoned except the caller areas of blocks in
// use: free blocks whole, and the header of every block, so that the header in front of each
// block is a red zone for the block below it. The allocator opens a block's bookkeeping (its
// header and, while free, its link) only for as long as it reads or writes it.
constexpr UINTN kBookkeeping = kHeaderSize + sizeof(LIST_ENTRY);
bool IsListHead(const LIST_ENTRY* link) {
  return link >= &gPool.FreeLists[0] && link < &gPool.FreeLists[POOL_CLASS_COUNT];
}
void OpenBlock(POOL_BLOCK_HEADER* header) { UnpoisonMemory(header, kBookkeeping); }
void CloseBlock(POOL_BLOCK_HEADER* header) { PoisonMemory(header, kBookkeeping); }
void OpenLink(LIST_ENTRY* link) {
  if (!IsListHead(link)) OpenBlock(HeaderOfLink(link));
}
void CloseLink(LIST_ENTRY* link) {
  if (!IsListHead(link)) CloseBlock(HeaderOfLink(link));
}

// Header's bookkeeping is open; on return the whole block is poisoned.
void PushFree(UINTN index, POOL_BLOCK_HEADER* header) {
  header->Size = ClassBlockSize(index);
  header->IsFree = 1;
  LIST_ENTRY* first = gPool.FreeLists[index].ForwardLink;
  OpenLink(first);
  common::InsertHeadList(&gPool.FreeLists[index], LinkOf(header));
  CloseLink(first);
  PoisonMemory(header, ClassBlockSize(index));
}

// The first block of a non-empty list, unlinked, with its bookkeeping open.
POOL_BLOCK_HEADER* PopFree(UINTN index) {
  LIST_ENTRY* link = gPool.FreeLists[index].ForwardLink;
  OpenLink(link);
  LIST_ENTRY* next = link->ForwardLink;
  OpenLink(next);
  common::RemoveEntryList(link);
  CloseLink(next);
  return HeaderOfLink(link);
}

// The block's caller area holds Size bytes in use; everything else of the block is closed.
void HandOut(POOL_BLOCK_HEADER* header, UINT64 blockSize, UINTN size) {
  PoisonMemory(header, blockSize);
  UnpoisonMemory(reinterpret_cast<UINT8*>(header) + kHeaderSize, size);
}

// A block of class Index, split off a larger one when its list is empty, with its bookkeeping
// open and the rest of it poisoned. The depth is bounded by the number of classes.
EFI_STATUS GetBlock(UINTN index, POOL_BLOCK_HEADER** result) {
  POOL_BLOCK_HEADER* block = nullptr;
  if (index == kPageClass) {
    const UINT64 page = AllocatePoolPage();
    if (page == 0) return EFI_OUT_OF_RESOURCES;
    block = HeaderAt(page);
    PoisonMemory(block, EFI_PAGE_SIZE);
    OpenBlock(block);
  } else if (!common::IsListEmpty(&gPool.FreeLists[index])) {
    block = PopFree(index);
  } else {
    POOL_BLOCK_HEADER* larger = nullptr;
    const EFI_STATUS status = GetBlock(index + 1, &larger);
    if (EFI_ERROR(status)) return status;
    // The lower half stays free on this class's list; the upper half is the result.
    PushFree(index, larger);
    block = HeaderAt(reinterpret_cast<UINT64>(larger) + ClassBlockSize(index));
    OpenBlock(block);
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
  if ((size & (size - 1)) != 0 || size < POOL_SMALLEST_BLOCK || size > POOL_LARGEST_CLASS_BLOCK) return kPageClass;
  return static_cast<UINTN>(std::countr_zero(size) - std::countr_zero(UINT64{POOL_SMALLEST_BLOCK}));
}

}  // namespace

void ResetPoolAllocator() {
  for (LIST_ENTRY& list : gPool.FreeLists) common::InitializeListHead(&list);
}

UINTN PoolClassOf(UINTN Size) {
  // 64-byte units that hold the request and its header; the class is the smallest power of two
  // of them that is not less.
  const UINTN units = (Size + kHeaderSize + POOL_SMALLEST_BLOCK - 1) / POOL_SMALLEST_BLOCK;
  return units <= 1 ? 0 : static_cast<UINTN>(std::bit_width(units - 1));
}

namespace {

// The roads of MmAllocatePool that call on: EFIAPI themselves, so that the common road (a block
// off its class list) calls nothing of the host's convention, for which an EFIAPI function on
// x86_64 would save ten vector registers on every request.
[[gnu::noinline]] EFI_STATUS EFIAPI AllocatePoolPages(EFI_MEMORY_TYPE PoolType, UINTN Whole, UINTN Size, VOID** Buffer) {
  UINTN rounded = 0;
  if (common::AddOverflows(Whole, EFI_PAGE_SIZE - 1, &rounded)) return EFI_OUT_OF_RESOURCES;
  const UINTN pages = rounded / EFI_PAGE_SIZE;
  EFI_PHYSICAL_ADDRESS memory = 0;
  const EFI_STATUS status = MmAllocatePages(AllocateAnyPages, PoolType, pages, &memory);
  if (EFI_ERROR(status)) return status;
  POOL_BLOCK_HEADER* block = HeaderAt(memory);
  block->Size = pages * EFI_PAGE_SIZE;
  block->IsFree = 0;
  HandOut(block, block->Size, Size);
  *Buffer = reinterpret_cast<UINT8*>(block) + kHeaderSize;
  return EFI_SUCCESS;
}

[[gnu::noinline]] EFI_STATUS EFIAPI AllocateSplitBlock(UINTN Index, UINTN Size, VOID** Buffer) {
  POOL_BLOCK_HEADER* block = nullptr;
  const EFI_STATUS status = GetBlock(Index, &block);
  if (EFI_ERROR(status)) return status;
  HandOut(block, block->Size, Size);
  *Buffer = reinterpret_cast<UINT8*>(block) + kHeaderSize;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI MmAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer) {
  if (!IsPoolMemoryType(PoolType)) return EFI_INVALID_PARAMETER;
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  UINTN whole = 0;
  if (common::AddOverflows(Size, kHeaderSize, &whole)) return EFI_OUT_OF_RESOURCES;
  if (whole > POOL_LARGEST_CLASS_BLOCK) return AllocatePoolPages(PoolType, whole, Size, Buffer);
  const UINTN index = PoolClassOf(Size);
  if (common::IsListEmpty(&gPool.FreeLists[index])) return AllocateSplitBlock(index, Size, Buffer);
  // As GetBlock takes a block off its list.
  POOL_BLOCK_HEADER* block = PopFree(index);
  block->Size = ClassBlockSize(index);
  block->IsFree = 0;
  HandOut(block, block->Size, Size);
  *Buffer = reinterpret_cast<UINT8*>(block) + kHeaderSize;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MmFreePool(VOID* Buffer) {
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  POOL_BLOCK_HEADER* header = HeaderAt(reinterpret_cast<UINT64>(Buffer) - kHeaderSize);
  UnpoisonMemory(header, kHeaderSize);
  const UINT64 size = header->Size;
  if (size > POOL_LARGEST_CLASS_BLOCK) {
    if ((size & (EFI_PAGE_SIZE - 1)) != 0) {
      PoisonMemory(header, kHeaderSize);
      return EFI_INVALID_PARAMETER;
    }
    const EFI_STATUS status = MmFreePages(reinterpret_cast<UINT64>(header), size / EFI_PAGE_SIZE);
    if (EFI_ERROR(status)) PoisonMemory(header, kHeaderSize);
    return status;
  }
  const UINTN index = ClassOfBlockSize(size);
  // A header that names no class, or a block already on its list (a second free), is refused:
  // pushing it again would chain one block twice and hand it out to two owners.
  if (index == kPageClass || header->IsFree != 0) {
    PoisonMemory(header, kHeaderSize);
    return EFI_INVALID_PARAMETER;
  }
  OpenBlock(header);
  PushFree(index, header);
  return EFI_SUCCESS;
}

UINTN CountFreePoolBlocks(UINTN Index) {
  if (Index >= POOL_CLASS_COUNT) return 0;
  UINTN count = 0;
  for (LIST_ENTRY* link = gPool.FreeLists[Index].ForwardLink; link != &gPool.FreeLists[Index];) {
    ++count;
    OpenLink(link);
    LIST_ENTRY* next = link->ForwardLink;
    CloseLink(link);
    link = next;
  }
  return count;
}

}  // namespace core
