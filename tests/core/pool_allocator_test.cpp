#include <cstring>

#include "core/memory_poison.h"
#include "core/pool_allocator.h"
#include "core_fixture.h"

#if defined(CORE_POISONS_MEMORY)
#include <sanitizer/asan_interface.h>
#endif

namespace {

using coretest::CoreFixture;
using coretest::kPage;

class PoolAllocator : public CoreFixture {
 protected:
  // Headers are poisoned in the sanitizer build (they are the red zones between blocks): a check
  // opens one only for the moment it reads or writes it.
  static core::POOL_BLOCK_HEADER* HeaderAt(const void* buffer) {
    return reinterpret_cast<core::POOL_BLOCK_HEADER*>(const_cast<UINT8*>(static_cast<const UINT8*>(buffer)) - 16);
  }
  static core::POOL_BLOCK_HEADER HeaderOf(const void* buffer) {
    core::UnpoisonMemory(HeaderAt(buffer), 16);
    core::POOL_BLOCK_HEADER header;
    std::memcpy(&header, HeaderAt(buffer), sizeof(header));
    core::PoisonMemory(HeaderAt(buffer), 16);
    return header;
  }
  static void SetHeaderSize(const void* buffer, UINT64 size) {
    core::UnpoisonMemory(HeaderAt(buffer), 16);
    HeaderAt(buffer)->Size = size;
    core::PoisonMemory(HeaderAt(buffer), 16);
  }
  static void* Allocate(UINTN size) {
    VOID* buffer = nullptr;
    EXPECT_EQ(core::MmAllocatePool(EfiRuntimeServicesData, size, &buffer), EFI_SUCCESS) << size;
    return buffer;
  }
};

TEST_F(PoolAllocator, FirstSmallAllocationSplitsOnePageIntoEveryClass) {
  void* buffer = Allocate(64 - 16);
  EXPECT_EQ(reinterpret_cast<UINT64>(buffer), PageAt(63) + 4048);
  for (UINTN index = 0; index < core::POOL_CLASS_COUNT; ++index) {
    EXPECT_EQ(core::CountFreePoolBlocks(index), 1u) << index;
  }
  EXPECT_EQ(FreeBlocks().size(), 1u);
  EXPECT_EQ(FreeBlocks()[0].second, 63u);
  EXPECT_EQ(HeaderOf(buffer).Size, 64u);
  EXPECT_EQ(HeaderOf(buffer).IsFree, 0);
}

TEST_F(PoolAllocator, SizeClassesFollowTheRequestPlusItsHeader) {
  const struct {
    UINTN size;
    UINT64 blockSize;
  } cases[] = {{0, 64}, {48, 64}, {49, 128}, {112, 128}, {113, 256}, {1008, 1024}, {2032, 2048},
               {2033, 4096}, {4080, 4096}, {4081, 8192}};
  for (const auto& c : cases) {
    void* buffer = Allocate(c.size);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(HeaderOf(buffer).Size, c.blockSize) << c.size;
    EXPECT_EQ(reinterpret_cast<UINT64>(buffer) % 16, 0u);
    if (c.blockSize >= kPage) {
      EXPECT_EQ(reinterpret_cast<UINT64>(buffer) % kPage, 16u);
    }
  }
}

TEST_F(PoolAllocator, PageBackedBlocksGoBackToThePageAllocator) {
  void* buffer = Allocate(3 * kPage);  // four pages with its header
  EXPECT_EQ(HeaderOf(buffer).Size, 4 * kPage);
  EXPECT_EQ(FreeBlocks()[0].second, 60u);
  ASSERT_EQ(core::MmFreePool(buffer), EFI_SUCCESS);
  ASSERT_EQ(FreeBlocks().size(), 1u);
  EXPECT_EQ(FreeBlocks()[0].second, 64u);
}

TEST_F(PoolAllocator, FreedClassBlocksAreReusedAndASecondFreeIsRefused) {
  void* first = Allocate(100);
  void* second = Allocate(100);
  ASSERT_EQ(core::MmFreePool(first), EFI_SUCCESS);
  const UINTN freeBlocks = core::CountFreePoolBlocks(1);
  EXPECT_EQ(core::MmFreePool(first), EFI_INVALID_PARAMETER);
  EXPECT_EQ(core::CountFreePoolBlocks(1), freeBlocks);
  EXPECT_EQ(Allocate(100), first);  // the most recently freed block comes back first
  EXPECT_NE(Allocate(100), first);  // and only once
  ASSERT_EQ(core::MmFreePool(second), EFI_SUCCESS);
}

TEST_F(PoolAllocator, RefusesBadTypesSizesAndBuffers) {
  VOID* buffer = nullptr;
  EXPECT_EQ(core::MmAllocatePool(EfiBootServicesData, 16, &buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(core::MmAllocatePool(EfiRuntimeServicesData, 16, nullptr), EFI_INVALID_PARAMETER);
  for (UINTN size : {~0ULL, ~0ULL - 15, ~0ULL - 100, 1ULL << 62, 65ULL * kPage}) {
    EXPECT_EQ(core::MmAllocatePool(EfiRuntimeServicesData, size, &buffer), EFI_OUT_OF_RESOURCES) << size;
  }
  EXPECT_EQ(FreeBlocks()[0].second, 64u);
  EXPECT_EQ(core::MmFreePool(nullptr), EFI_INVALID_PARAMETER);

  // A header that names no block size is not pushed anywhere.
  void* valid = Allocate(40);
  SetHeaderSize(valid, 96);
  EXPECT_EQ(core::MmFreePool(valid), EFI_INVALID_PARAMETER);
  SetHeaderSize(valid, 64);
  EXPECT_EQ(core::MmFreePool(valid), EFI_SUCCESS);

  // Nor is a page-backed header whose size is not whole pages: freeing its truncated page count
  // would leave the rest of the block allocated to nobody.
  void* large = Allocate(kPage);  // two pages with its header
  const auto before = FreeBlocks();
  SetHeaderSize(large, 2 * kPage + 16);
  EXPECT_EQ(core::MmFreePool(large), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FreeBlocks(), before);
  SetHeaderSize(large, 2 * kPage);
  EXPECT_EQ(core::MmFreePool(large), EFI_SUCCESS);
}

TEST_F(PoolAllocator, ExhaustionIsReportedAndLeavesEarlierBlocksIntact) {
  std::vector<void*> buffers;
  VOID* buffer = nullptr;
  while (core::MmAllocatePool(EfiRuntimeServicesData, 2000, &buffer) == EFI_SUCCESS) {
    std::memset(buffer, static_cast<int>(buffers.size()), 2000);
    buffers.push_back(buffer);
  }
  EXPECT_EQ(buffers.size(), 128u);  // two 2048-byte blocks per page of the 64
  EXPECT_TRUE(FreeBlocks().empty());
  for (size_t i = 0; i < buffers.size(); ++i) {
    EXPECT_EQ(static_cast<UINT8*>(buffers[i])[1999], static_cast<UINT8>(i));
  }
}

// In the sanitizer build only the caller areas of blocks in use are accessible: the header in
// front of every block, the slack behind every allocation, free class blocks and free pages are
// poisoned, so a stray read or write there fails at once.
TEST_F(PoolAllocator, OnlyTheCallerAreasOfLiveBlocksAreAccessibleInTheSanitizerBuild) {
#if !defined(CORE_POISONS_MEMORY)
  GTEST_SKIP() << "the MM pool is poisoned in the sanitizer build only";
#else
  auto poisoned = [](const void* address, UINTN offset) {
    return __asan_address_is_poisoned(static_cast<const UINT8*>(address) + offset) != 0;
  };
  auto* small = static_cast<UINT8*>(Allocate(40));  // a 64-byte block: 8 bytes of slack
  auto* next = static_cast<UINT8*>(Allocate(48));   // the block below it, with no slack
  auto* large = static_cast<UINT8*>(Allocate(5000));
  ASSERT_EQ(small - next, 64);
  EXPECT_FALSE(poisoned(small, 0));
  EXPECT_FALSE(poisoned(small, 39));
  EXPECT_TRUE(poisoned(small, 40)) << "slack";
  EXPECT_TRUE(poisoned(small, 47)) << "slack";
  EXPECT_TRUE(poisoned(small, -1)) << "its own header";
  EXPECT_FALSE(poisoned(next, 47));
  EXPECT_TRUE(poisoned(next, 48)) << "an overrun of a full block meets the next block's header";
  EXPECT_FALSE(poisoned(large, 4999));
  EXPECT_TRUE(poisoned(large, 5000)) << "slack of a page-backed block";
  EXPECT_TRUE(poisoned(large, 2 * kPage - 17)) << "its last byte";

  ASSERT_EQ(core::MmFreePool(small), EFI_SUCCESS);
  for (UINTN offset : {0u, 8u, 16u, 39u}) EXPECT_TRUE(poisoned(small, offset)) << "freed, offset " << offset;
  ASSERT_EQ(core::MmFreePool(large), EFI_SUCCESS);
  EXPECT_TRUE(poisoned(large, 0)) << "freed pages";
  EXPECT_TRUE(poisoned(large - 16, 0)) << "the free block's own bookkeeping";
  EXPECT_EQ(Allocate(40), small) << "a freed block comes back";
  EXPECT_FALSE(poisoned(small, 0));
  EXPECT_EQ(core::CountFreePoolBlocks(1), 1u) << "the free lists can still be walked";
  ASSERT_FALSE(FreeBlocks().empty());
  EXPECT_TRUE(poisoned(reinterpret_cast<void*>(FreeBlocks()[0].first), 0));
#endif
}

}  // namespace
