// Binds the crypto layer to the real core's pool on a test heap, through a bookkeeping pool, for
// each test, and checks after it that every block the layer took went back (apart from the shared
// SHA-256 context) and that nothing was freed that the pool never handed out.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "authvar/crypto_pool.h"
#include "support/test_pool.h"
#include "tests/core/core_fixture.h"

namespace authtest {

class CryptoLayerTest : public coretest::CoreFixture {
 protected:
  CryptoLayerTest() : coretest::CoreFixture(/*heapPages=*/256) {}

  void SetUp() override {
    coretest::CoreFixture::SetUp();
    pool_ = std::make_unique<TestPool>(&core::gMmst);
    var::ResetCryptoLayer(pool_->Table());
    ASSERT_TRUE(var::CreateSha256Context());
    baseline_ = pool_->LiveBlocks();
  }
  void TearDown() override {
    EXPECT_EQ(pool_->LiveBlocks(), baseline_) << "blocks left in the pool";
    EXPECT_EQ(pool_->BadFrees(), 0u);
    EXPECT_TRUE(pool_->OnlyRuntimeData());
    var::ResetCryptoLayer(nullptr);
    pool_.reset();
    coretest::CoreFixture::TearDown();
  }

  std::unique_ptr<TestPool> pool_;
  std::size_t baseline_ = 0;
};

}  // namespace authtest
