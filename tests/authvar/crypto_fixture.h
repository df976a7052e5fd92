// Binds the crypto layer to a fresh test pool for each test, and checks after it that every block
// the layer took from the pool went back (apart from the shared SHA-256 context) and that nothing
// was freed that the pool never handed out.
#pragma once

#include <gtest/gtest.h>

#include "authvar/crypto_pool.h"
#include "support/test_pool.h"

namespace authtest {

class CryptoLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    var::ResetCryptoLayer(pool_.Table());
    ASSERT_TRUE(var::CreateSha256Context());
    baseline_ = pool_.LiveBlocks();
  }
  void TearDown() override {
    EXPECT_EQ(pool_.LiveBlocks(), baseline_) << "blocks left in the pool";
    EXPECT_EQ(pool_.BadFrees(), 0u);
    EXPECT_TRUE(pool_.OnlyRuntimeData());
    var::ResetCryptoLayer(nullptr);
  }

  TestPool pool_;
  std::size_t baseline_ = 0;
};

}  // namespace authtest
