// A services table with a bookkept pool, for testing code that allocates through MmAllocatePool
// and MmFreePool: it counts live blocks, notices frees of addresses it never handed out, and can be
// told to fail from a given allocation on. The blocks come from the pool of a backing services
// table (the real core's, in tests that run one) or, without one, from the C heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>

#include "mm_system_table.h"

namespace authtest {

class TestPool {
 public:
  // The table's pool functions reach the one live TestPool; constructing one makes it live.
  explicit TestPool(EFI_MM_SYSTEM_TABLE* backing = nullptr);
  ~TestPool();
  TestPool(const TestPool&) = delete;
  TestPool& operator=(const TestPool&) = delete;

  EFI_MM_SYSTEM_TABLE* Table() { return &table_; }

  std::size_t LiveBlocks() const;
  std::size_t Allocations() const { return allocations_; }
  std::size_t BadFrees() const { return badFrees_; }
  // True when every allocation asked for EfiRuntimeServicesData.
  bool OnlyRuntimeData() const { return onlyRuntimeData_; }
  // The allocation with this index (0 = the next one) and all later ones fail; -1: none fails.
  void FailFrom(long index);

 private:
  static EFI_STATUS EFIAPI Allocate(EFI_MEMORY_TYPE Type, UINTN Size, VOID** Buffer);
  static EFI_STATUS EFIAPI Free(VOID* Buffer);

  EFI_MM_SYSTEM_TABLE table_{};
  EFI_MM_SYSTEM_TABLE* backing_ = nullptr;
  std::size_t allocations_ = 0;
  std::size_t badFrees_ = 0;
  bool onlyRuntimeData_ = true;
  long failAt_ = -1;
  std::set<void*> live_;
};

}  // namespace authtest
