// A core over a test heap: every core record reset, the heap seeded into the page allocator and
// the services table routing the core's own allocations, as the start-up leaves it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "core/allocation.h"
#include "core/core_reset.h"
#include "core/page_allocator.h"
#include "core/services_table.h"

namespace coretest {

inline constexpr UINTN kPage = 4096;

class CoreFixture : public ::testing::Test {
 protected:
  explicit CoreFixture(UINTN heapPages = 64) : heapPages_(heapPages) {}

  void SetUp() override {
    heap_ = static_cast<UINT8*>(std::aligned_alloc(kPage, heapPages_ * kPage));
    ASSERT_NE(heap_, nullptr);
    core::ResetCoreRecords();
    EFI_MMRAM_DESCRIPTOR region = {Base(), Base(), heapPages_ * kPage, EFI_CACHEABLE};
    core::SeedPageAllocator(&region, 1);
    core::RouteCoreAllocations(&core::gMmst);
  }
  void TearDown() override {
    core::ResetCoreRecords();
    std::free(heap_);
  }

  UINT64 Base() const { return reinterpret_cast<UINT64>(heap_); }
  UINT64 PageAt(UINTN index) const { return Base() + index * kPage; }
  UINT64 HeapEnd() const { return PageAt(heapPages_); }

  // The free list as (base, pages) pairs in ascending order.
  static std::vector<std::pair<UINT64, UINT64>> FreeBlocks() {
    std::vector<std::pair<UINT64, UINT64>> blocks;
    core::VisitFreePageBlocks(
        [](EFI_PHYSICAL_ADDRESS base, UINT64 pages, void* context) {
          static_cast<std::vector<std::pair<UINT64, UINT64>>*>(context)->emplace_back(base, pages);
        },
        &blocks);
    return blocks;
  }

  UINT8* heap_ = nullptr;
  UINTN heapPages_;
};

}  // namespace coretest
