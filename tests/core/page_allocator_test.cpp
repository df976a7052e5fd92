/*
 * Exercises page allocation, freeing and seeding on a 64-page heap, judging each step by the
 * status, the returned address and the free list left behind. Expected lists are written as page
 * index and page count, and Run turns them into the address and count pairs that FreeBlocks
 * reports. The last test replaces fixed expectations with random traffic checked against its own
 * record of held pages.
 */
#include <iterator>
#include <random>

#include "core_fixture.h"

namespace {

using coretest::CoreFixture;
using coretest::kPage;
using Blocks = std::vector<std::pair<UINT64, UINT64>>;

class PageAllocator : public CoreFixture {
 protected:
  // Reports only the status; callers already know the address, since success at a fixed address
  // means exactly that page run.
  EFI_STATUS AllocateAt(UINTN index, UINTN pages) {
    EFI_PHYSICAL_ADDRESS memory = PageAt(index);
    return core::MmAllocatePages(AllocateAddress, EfiRuntimeServicesData, pages, &memory);
  }
  // The comparison is between ordered vectors, so runs have to be listed by ascending address.
  Blocks Run(std::initializer_list<std::pair<UINTN, UINTN>> pageRuns) const {
    Blocks blocks;
    for (auto [index, pages] : pageRuns) blocks.emplace_back(PageAt(index), pages);
    return blocks;
  }
};

TEST_F(PageAllocator, AnyPagesAreTakenFromTheTopDownwards) {
  EFI_PHYSICAL_ADDRESS first = 0;
  EFI_PHYSICAL_ADDRESS second = 0;
  ASSERT_EQ(core::MmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 1, &first), EFI_SUCCESS);
  ASSERT_EQ(core::MmAllocatePages(AllocateAnyPages, EfiRuntimeServicesCode, 1, &second), EFI_SUCCESS);
  EXPECT_EQ(first, PageAt(63));
  EXPECT_EQ(second, first - kPage);
  // Both memory types draw on the same block, which shrinks from its upper end: 64 pages less two.
  EXPECT_EQ(FreeBlocks(), Run({{0, 62}}));
}

TEST_F(PageAllocator, MaxAddressTakesTheHighestPagesBelowTheLimitAndKeepsTheRestFree) {
  // A limit inside page 20: only pages that end at or below it are usable.
  EFI_PHYSICAL_ADDRESS memory = PageAt(20) + 100;
  // Page 20 ends above the limit, so the two pages are 18 and 19. Cutting them out leaves 18 pages
  // below and 64 - 20 = 44 above.
  ASSERT_EQ(core::MmAllocatePages(AllocateMaxAddress, EfiRuntimeServicesData, 2, &memory), EFI_SUCCESS);
  EXPECT_EQ(memory, PageAt(18));
  EXPECT_EQ(FreeBlocks(), Run({{0, 18}, {20, 44}}));

  // The limit is inclusive: page 29 ends exactly on it and still qualifies. Taking it splits the
  // 44-page block into 9 and 34.
  memory = PageAt(30) - 1;  // exactly the last byte of page 29
  ASSERT_EQ(core::MmAllocatePages(AllocateMaxAddress, EfiRuntimeServicesData, 1, &memory), EFI_SUCCESS);
  EXPECT_EQ(memory, PageAt(29));
  EXPECT_EQ(FreeBlocks(), Run({{0, 18}, {20, 9}, {30, 34}}));

  memory = Base() - 1;  // below every free block
  EXPECT_EQ(core::MmAllocatePages(AllocateMaxAddress, EfiRuntimeServicesData, 1, &memory), EFI_OUT_OF_RESOURCES);
  // A failed search overwrites the caller's limit with all ones.
  EXPECT_EQ(memory, ~0ULL);
  EXPECT_EQ(FreeBlocks(), Run({{0, 18}, {20, 9}, {30, 34}}));
}

TEST_F(PageAllocator, AllocateAddressCarvesExactlyTheRangeOrReportsTheComplement) {
  ASSERT_EQ(AllocateAt(10, 3), EFI_SUCCESS);
  EXPECT_EQ(FreeBlocks(), Run({{0, 10}, {13, 51}}));

  const struct {
    UINT64 start;
    UINTN pages;
  } refused[] = {
      {PageAt(9), 2},      // runs into the allocated pages
      {PageAt(12), 1},     // allocated
      {PageAt(60), 5},     // runs past the heap
      {PageAt(30) + 8, 1}, // not page aligned
      {Base() - kPage, 1}, // below every block
      {PageAt(20), 0x10000000000000ULL},  // its byte count wraps around to 0
  };
  for (const auto& c : refused) {
    // The call overwrites its address argument, so each case passes a copy and keeps the original
    // for the check.
    EFI_PHYSICAL_ADDRESS memory = c.start;
    EXPECT_EQ(core::MmAllocatePages(AllocateAddress, EfiRuntimeServicesData, c.pages, &memory), EFI_NOT_FOUND);
    // Refusal at a fixed address hands back the bitwise complement of the request, not the all
    // ones of a failed search below a limit.
    EXPECT_EQ(memory, ~c.start);
  }
  EXPECT_EQ(FreeBlocks(), Run({{0, 10}, {13, 51}}));
}

TEST_F(PageAllocator, RefusesBadTypesAndSizesWithoutTouchingTheList) {
  const struct {
    EFI_ALLOCATE_TYPE type;
    EFI_MEMORY_TYPE memoryType;
    // Huge counts must be refused before being turned into bytes: 0x10000000000001 pages times
    // 4096 wraps to 4096 and would pass for a single page. 65 is simply one page more than the
    // heap has.
    UINTN pages;
    EFI_STATUS expected;
  } cases[] = {
      {AllocateAnyPages, EfiBootServicesData, 1, EFI_INVALID_PARAMETER},
      {AllocateAnyPages, EfiConventionalMemory, 1, EFI_INVALID_PARAMETER},
      {MaxAllocateType, EfiRuntimeServicesData, 1, EFI_INVALID_PARAMETER},
      {AllocateAnyPages, EfiRuntimeServicesData, 0x10000000000001ULL, EFI_OUT_OF_RESOURCES},
      {AllocateAnyPages, EfiRuntimeServicesData, 0x10000000000000ULL, EFI_OUT_OF_RESOURCES},
      // The page limit comes before any search, for a fixed address as well.
      {AllocateAddress, EfiRuntimeServicesData, 0x10000000000001ULL, EFI_OUT_OF_RESOURCES},
      {AllocateAnyPages, EfiRuntimeServicesData, 65, EFI_OUT_OF_RESOURCES},
      {AllocateAnyPages, EfiRuntimeServicesData, 0, EFI_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    // For the fixed-address case this asks for address 0, which lies outside the heap; a search
    // would end in not found, so the expected status shows that the limit was tested first.
    EFI_PHYSICAL_ADDRESS memory = 0;
    EXPECT_EQ(core::MmAllocatePages(c.type, c.memoryType, c.pages, &memory), c.expected) << c.pages;
    EXPECT_EQ(FreeBlocks(), Run({{0, 64}}));
  }
}

TEST_F(PageAllocator, ReturnedRangesMergeWithTheNeighboursTheyTouch) {
  ASSERT_EQ(AllocateAt(10, 3), EFI_SUCCESS);
  // A free need not match an allocation: the three pages taken together go back one at a time.
  // Page 11 goes first because both its neighbours are still allocated, so it has to form a block
  // of its own.
  ASSERT_EQ(core::MmFreePages(PageAt(11), 1), EFI_SUCCESS);
  EXPECT_EQ(FreeBlocks(), Run({{0, 10}, {11, 1}, {13, 51}}));
  ASSERT_EQ(core::MmFreePages(PageAt(10), 1), EFI_SUCCESS);  // touches both sides
  EXPECT_EQ(FreeBlocks(), Run({{0, 12}, {13, 51}}));
  ASSERT_EQ(core::MmFreePages(PageAt(12), 1), EFI_SUCCESS);
  EXPECT_EQ(FreeBlocks(), Run({{0, 64}}));
}

TEST_F(PageAllocator, FreeingMemoryThatIsFreeOrNoRangeIsRefusedAndChangesNothing) {
  ASSERT_EQ(AllocateAt(10, 4), EFI_SUCCESS);
  ASSERT_EQ(AllocateAt(30, 4), EFI_SUCCESS);
  // Pages 10 to 13 and 30 to 33 are in use, which leaves 16 free pages between them and 30 after
  // them.
  const Blocks before = Run({{0, 10}, {14, 16}, {34, 30}});
  ASSERT_EQ(FreeBlocks(), before);
  const struct {
    UINT64 memory;
    // The 24 pages from page 10 begin and end in allocated memory with free pages 14 to 29 in
    // between, so checking only the two ends would miss them. The count ~0 / kPage gives a byte
    // count that still fits in 64 bits; it is adding the start address that overflows.
    UINTN pages;
  } refused[] = {
      {PageAt(5), 1},           // wholly free
      {PageAt(9), 2},           // its first page is free
      {PageAt(13), 2},          // its last page is free
      {PageAt(10), 24},         // spans a whole free block
      {PageAt(12), 0},          // no pages: no room for a block header
      {PageAt(11) + 16, 1},     // not page aligned
      {PageAt(10), ~0ULL / kPage},        // its end wraps around
      {PageAt(10), 0x10000000000000ULL},  // its byte count wraps around
  };
  for (const auto& c : refused) {
    EXPECT_EQ(core::MmFreePages(c.memory, c.pages), EFI_INVALID_PARAMETER) << std::hex << c.memory;
    EXPECT_EQ(FreeBlocks(), before);
  }
}

TEST_F(PageAllocator, SeedingTakesOnlyFreeRegionsTrimmedToWholePages) {
  // Drops the blocks the fixture seeded, so the list checked below comes from these regions alone.
  core::ResetPageAllocator();
  const EFI_MMRAM_DESCRIPTOR regions[] = {
      {PageAt(0) + 100, PageAt(0) + 100, 3 * kPage, EFI_CACHEABLE},  // trimmed to pages 1 and 2
      {PageAt(10), PageAt(10), 2 * kPage, EFI_CACHEABLE | EFI_ALLOCATED},
      {PageAt(20), PageAt(20), 2 * kPage, EFI_NEEDS_TESTING},
      {PageAt(30), PageAt(30), 2 * kPage, EFI_NEEDS_ECC_INITIALIZATION},
      {0x1000, 0x1000, 2 * kPage, EFI_CACHEABLE},  // in the first MiB
      {PageAt(40), PageAt(40), kPage - 1, EFI_CACHEABLE},  // less than a page
      {PageAt(50), PageAt(50), 4 * kPage, 0},
  };
  core::SeedPageAllocator(regions, std::size(regions));
  // The first region runs from 100 bytes into page 0 to 100 bytes into page 3, so only pages 1 and
  // 2 are whole. The region at page 50 shows that a state of 0 counts as free; cacheable is not
  // required.
  EXPECT_EQ(FreeBlocks(), Run({{1, 2}, {50, 4}}));
}

// Random allocations and frees keep the list sorted, disjoint, never touching, and every page
// accounted for exactly once.
TEST_F(PageAllocator, RandomTrafficKeepsTheFreeListInvariants) {
  // The fixed seed repeats the same sequence on every run, so a failure can be reproduced.
  std::mt19937 random(7);
  std::vector<std::pair<UINT64, UINTN>> held;
  for (int round = 0; round < 2000; ++round) {
    if (held.empty() || random() % 2 == 0) {
      const UINTN pages = 1 + random() % 5;
      // All ones marks a request for any pages; it cannot clash with a page address, which is
      // aligned. About one request in three names a fixed page instead.
      EFI_PHYSICAL_ADDRESS memory = random() % 3 == 0 ? PageAt(random() % 64) : ~0ULL;
      const EFI_ALLOCATE_TYPE type = memory == ~0ULL ? AllocateAnyPages : AllocateAddress;
      // Refusals are expected, for instance when a fixed page is taken or the run passes the heap
      // end; only successes are recorded, with the address the call returned.
      if (core::MmAllocatePages(type, EfiRuntimeServicesData, pages, &memory) == EFI_SUCCESS) {
        held.emplace_back(memory, pages);
      }
    } else {
      const size_t pick = random() % held.size();
      ASSERT_EQ(core::MmFreePages(held[pick].first, held[pick].second), EFI_SUCCESS);
      held.erase(held.begin() + pick);
    }
    UINT64 freePages = 0;
    UINT64 previousEnd = 0;
    for (auto [base, pages] : FreeBlocks()) {
      ASSERT_GE(base, Base());
      ASSERT_LE(base + pages * kPage, HeapEnd());
      ASSERT_GT(pages, 0u);
      // Strictly greater, because a block starting right at the previous end should have been
      // merged with it.
      ASSERT_GT(base, previousEnd) << "blocks overlap or touch";
      previousEnd = base + pages * kPage;
      freePages += pages;
    }
    UINT64 heldPages = 0;
    for (auto [base, pages] : held) {
      heldPages += pages;
      for (auto [freeBase, freeCount] : FreeBlocks()) {
        // Ends are exclusive, so a held run may touch a free block but not share a page with it.
        ASSERT_TRUE(base + pages * kPage <= freeBase || base >= freeBase + freeCount * kPage);
      }
    }
    // A page lost by the allocator would make this total fall short of 64.
    ASSERT_EQ(freePages + heldPages, 64u);
  }
}

}  // namespace
