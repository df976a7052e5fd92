// The library's own allocator routed through the pool glue, as the partition image runs it. The
// library accepts new allocator hooks only before its first allocation, so this runs in its own
// process and installs them before anything else touches the library.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstdio>

#include "authvar/crypto_pool.h"
#include "authvar/crypto_services.h"
#include "support/signing.h"
#include "support/test_keys.h"
#include "support/test_pool.h"

namespace authtest {
namespace {

// Lives until the process ends: the library returns memory from its exit handlers too.
TestPool* gPool = nullptr;

const Bytes kContent = {'h', 'o', 'o', 'k', 'e', 'd'};

bool Verify(const Bytes& signedData, const Bytes& trusted) {
  return var::VerifySignedData(signedData.data(), signedData.size(), trusted.data(), trusted.size(), kContent.data(),
                               kContent.size());
}

Bytes SignedByPk() {
  SignOptions options;
  options.signers = {&Key("pk")};
  return SignDetached(kContent, options);
}

TEST(AllocatorHook, LibraryObjectsLiveInThePool) {
  X509_free(var::ParseCertificate(Key("kek").der.data(), Key("kek").der.size()));  // lasting tables
  std::size_t before = gPool->Allocations();
  std::size_t live = gPool->LiveBlocks();
  X509* cert = var::ParseCertificate(Key("kek").der.data(), Key("kek").der.size());
  ASSERT_NE(cert, nullptr);
  EXPECT_GT(gPool->Allocations(), before);
  EXPECT_GT(gPool->LiveBlocks(), live);
  X509_free(cert);
  EXPECT_EQ(gPool->LiveBlocks(), live);
  EXPECT_EQ(gPool->BadFrees(), 0u);
  EXPECT_TRUE(gPool->OnlyRuntimeData());
}

TEST(AllocatorHook, OperationsGiveBackEverythingTheyTake) {
  Bytes signedData = SignedByPk();
  // The first calls fill the library's lasting tables (digests, methods, the error queue).
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(Verify(signedData, Key("pk").der));
    EXPECT_FALSE(Verify(signedData, Key("kek").der));
    ERR_clear_error();
  }
  std::size_t live = gPool->LiveBlocks();
  EXPECT_TRUE(Verify(signedData, Key("pk").der));
  EXPECT_EQ(gPool->LiveBlocks(), live);
  EXPECT_FALSE(Verify(signedData, Key("kek").der));
  ERR_clear_error();
  EXPECT_EQ(gPool->LiveBlocks(), live);

  UINT8* stack = nullptr;
  UINT8* first = nullptr;
  UINTN stackSize = 0, firstSize = 0;
  ASSERT_TRUE(var::GetSignerCertificates(signedData.data(), signedData.size(), &stack, &stackSize, &first, &firstSize));
  EXPECT_EQ(gPool->LiveBlocks(), live + 2);  // exactly the two outputs
  var::CryptoFree(stack);
  var::CryptoFree(first);
  EXPECT_TRUE(var::HasRsaPublicKey(Key("pk").der.data(), Key("pk").der.size()));
  Bytes digest(32);
  EXPECT_EQ(var::ComputeSignerDigest(Key("pk").der.data(), Key("pk").der.size(), Key("pk").der.data(),
                                     Key("pk").der.size(), digest.data()),
            EFI_SUCCESS);
  EXPECT_EQ(gPool->LiveBlocks(), live);
  EXPECT_EQ(gPool->BadFrees(), 0u);
}

TEST(AllocatorHook, AnExhaustedPoolFailsTheOperationCleanly) {
  Bytes signedData = SignedByPk();
  ASSERT_TRUE(Verify(signedData, Key("pk").der));
  gPool->FailFrom(0);
  EXPECT_FALSE(Verify(signedData, Key("pk").der));
  EXPECT_FALSE(var::HasRsaPublicKey(Key("pk").der.data(), Key("pk").der.size()));
  gPool->FailFrom(-1);
  ERR_clear_error();
  EXPECT_TRUE(Verify(signedData, Key("pk").der));
}

}  // namespace
}  // namespace authtest

int main(int argc, char** argv) {
  authtest::gPool = new authtest::TestPool;
  var::ResetCryptoLayer(authtest::gPool->Table());
  if (!var::InstallCryptoAllocator()) {
    std::fprintf(stderr, "the library refused the allocator hooks: it allocated before main\n");
    return 1;
  }
  if (!var::CreateSha256Context()) return 1;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
