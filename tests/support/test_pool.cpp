/*
 * Provides a services table whose pool functions track every block they hand out. Those functions
 * are static and carry no context, so they find their pool through gLivePool, which the
 * constructor sets and nothing locks. Allocate records a block, Free accepts only recorded ones,
 * and the destructor releases what is left.
 */
#include "support/test_pool.h"

#include <cstdlib>

namespace authtest {
namespace {

TestPool* gLivePool = nullptr;

}  // namespace

TestPool::TestPool(EFI_MM_SYSTEM_TABLE* backing) : backing_(backing) {
  table_.Hdr.Signature = MM_SYSTEM_TABLE_SIGNATURE;
  table_.Hdr.Revision = MM_SYSTEM_TABLE_REVISION;
  table_.Hdr.HeaderSize = sizeof(EFI_MM_SYSTEM_TABLE);
  table_.MmAllocatePool = &TestPool::Allocate;
  table_.MmFreePool = &TestPool::Free;
  gLivePool = this;
}

TestPool::~TestPool() {
  for (void* block : live_) {
    if (backing_ != nullptr) {
      backing_->MmFreePool(block);
    } else {
      std::free(block);
    }
  }
  // A pool constructed later may have taken over and must stay live.
  if (gLivePool == this) gLivePool = nullptr;
}

std::size_t TestPool::LiveBlocks() const { return live_.size(); }

// The index is relative to the requests so far: after 5 of them, FailFrom(2) stores 7, so two more
// can succeed.
void TestPool::FailFrom(long index) { failAt_ = index < 0 ? -1 : static_cast<long>(allocations_) + index; }

EFI_STATUS EFIAPI TestPool::Allocate(EFI_MEMORY_TYPE Type, UINTN Size, VOID** Buffer) {
  TestPool* pool = gLivePool;
  if (pool == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  // Counted before the failure check, so a refused request uses up an index too.
  long index = static_cast<long>(pool->allocations_++);
  if (Type != EfiRuntimeServicesData) pool->onlyRuntimeData_ = false;
  if (pool->failAt_ >= 0 && index >= pool->failAt_) return EFI_OUT_OF_RESOURCES;
  void* block = nullptr;
  if (pool->backing_ != nullptr) {
    EFI_STATUS status = pool->backing_->MmAllocatePool(Type, Size, &block);
    if (EFI_ERROR(status)) return status;
  } else {
    // malloc(0) may return null, which would look like exhausted memory.
    block = std::malloc(Size == 0 ? 1 : Size);
  }
  if (block == nullptr) return EFI_OUT_OF_RESOURCES;
  pool->live_.insert(block);
  *Buffer = block;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TestPool::Free(VOID* Buffer) {
  TestPool* pool = gLivePool;
  if (pool == nullptr) return EFI_INVALID_PARAMETER;
  if (pool->live_.erase(Buffer) == 0) {
    ++pool->badFrees_;
    return EFI_INVALID_PARAMETER;
  }
  if (pool->backing_ != nullptr) return pool->backing_->MmFreePool(Buffer);
  std::free(Buffer);
  return EFI_SUCCESS;
}

}  // namespace authtest
