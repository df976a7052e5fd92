/*
 * Checks the allocator that serves the crypto layer: each block sits behind a header that records
 * its size, and reallocation relies on that record to know how much to copy. The tests read the
 * header in front of the returned address and compare the pool's live block count with the
 * fixture's baseline to see that blocks are given back.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "authvar/crypto_pool.h"
#include "crypto_fixture.h"

namespace authtest {
namespace {

using CryptoPool = CryptoLayerTest;

// Valid only for an address from CryptoAlloc or CryptoRealloc that is not yet freed, since the
// header lies in the same pool block.
const var::CRYPTO_POOL_HEADER& HeaderBefore(const void* block) {
  return *reinterpret_cast<const var::CRYPTO_POOL_HEADER*>(static_cast<const std::uint8_t*>(block) -
                                                          sizeof(var::CRYPTO_POOL_HEADER));
}

TEST_F(CryptoPool, AllocHandsOutTheAddressBehindASignedHeader) {
  void* block = var::CryptoAlloc(100);
  ASSERT_NE(block, nullptr);
  // Comparing bytes checks the order in memory, whatever integer value they form.
  EXPECT_EQ(std::memcmp(&HeaderBefore(block).Signature, "cmhd", 4), 0);
  EXPECT_EQ(HeaderBefore(block).Size, 100u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 16, 0u);
  std::memset(block, 0xA5, 100);  // the whole requested size is usable
  EXPECT_EQ(pool_->LiveBlocks(), baseline_ + 1);
  var::CryptoFree(block);  // the pool gets back the header's address, or BadFrees counts it
}

TEST_F(CryptoPool, ReallocKeepsTheLeadingBytes) {
  auto* block = static_cast<std::uint8_t*>(var::CryptoAlloc(64));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 64; ++i) block[i] = static_cast<std::uint8_t>(i);

  auto* smaller = static_cast<std::uint8_t*>(var::CryptoRealloc(block, 10));
  ASSERT_NE(smaller, nullptr);
  EXPECT_EQ(HeaderBefore(smaller).Size, 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(smaller[i], i);

  auto* larger = static_cast<std::uint8_t*>(var::CryptoRealloc(smaller, 4096));
  ASSERT_NE(larger, nullptr);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(larger[i], i);  // only the recorded 10 bytes are copied
  // Two reallocations still leave one block, so each replaced block went back to the pool.
  EXPECT_EQ(pool_->LiveBlocks(), baseline_ + 1);
  var::CryptoFree(larger);
}

TEST_F(CryptoPool, ReallocOfNullAllocatesAndToZeroFrees) {
  void* block = var::CryptoRealloc(nullptr, 32);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(HeaderBefore(block).Size, 32u);
  EXPECT_EQ(pool_->LiveBlocks(), baseline_ + 1);
  // Null here means the block was freed, not that the call failed, so it must not be freed again.
  EXPECT_EQ(var::CryptoRealloc(block, 0), nullptr);
  EXPECT_EQ(pool_->LiveBlocks(), baseline_);
  var::CryptoFree(nullptr);  // ignored
}

TEST_F(CryptoPool, ExhaustedPoolGivesNullAndKeepsTheOldBlock) {
  auto* block = static_cast<std::uint8_t*>(var::CryptoAlloc(8));
  ASSERT_NE(block, nullptr);
  std::memcpy(block, "survives", 8);
  pool_->FailFrom(0);
  EXPECT_EQ(var::CryptoAlloc(8), nullptr);
  // On failure the caller still owns the old block, with its contents and recorded size, and frees
  // it below.
  EXPECT_EQ(var::CryptoRealloc(block, 16), nullptr);
  EXPECT_EQ(std::memcmp(block, "survives", 8), 0);
  EXPECT_EQ(HeaderBefore(block).Size, 8u);
  pool_->FailFrom(-1);
  var::CryptoFree(block);
}

TEST_F(CryptoPool, SizesThatWrapWithTheHeaderAreRefused) {
  // The largest UINTN plus a header of H bytes wraps to H - 1, a small request the pool could meet
  // with a block far too short.
  EXPECT_EQ(var::CryptoAlloc(~static_cast<UINTN>(0)), nullptr);
  EXPECT_EQ(var::CryptoAlloc(~static_cast<UINTN>(0) - 8), nullptr);
}

// Uses no fixture, so no pool is bound when the calls run.
TEST(CryptoPoolUnbound, NoPoolMeansNoMemory) {
  var::ResetCryptoLayer(nullptr);
  EXPECT_EQ(var::CryptoAlloc(16), nullptr);
  EXPECT_FALSE(var::CreateSha256Context());
  var::CryptoFree(nullptr);
}

}  // namespace
}  // namespace authtest
