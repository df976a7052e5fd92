// The signed requests that the test helpers build are what the partition reads: the descriptor
// fields sit where the authenticated write looks for them, and the signature inside verifies over
// the signed byte string.
#include <gtest/gtest.h>

#include <cstring>

#include "authvar/crypto_services.h"
#include "common/le.h"
#include "crypto_fixture.h"
#include "efi_signature.h"
#include "guids.h"
#include "mm_variable_protocol.h"
#include "support/auth_payloads.h"

namespace authtest {
namespace {

using SignedRequests = CryptoLayerTest;

constexpr UINT32 kAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                               EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

TEST_F(SignedRequests, DescriptorCarriesBareSha256SignedDataBeforeThePayload) {
  Bytes payload = X509List({Key("kek").der});
  EFI_TIME time = TimeStamp(2031, 2, 3, 4, 5, 6);
  SignOptions options;
  options.signers = {&Key("pk")};
  Bytes request = SignedRequest(u"KEK", EFI_GLOBAL_VARIABLE, kAttributes, time, payload, options);

  ASSERT_GT(request.size(), AUTH2_CERT_DATA_OFFSET);
  EXPECT_EQ(std::memcmp(request.data(), &time, sizeof(time)), 0);
  UINT32 dwLength = common::ReadLe32(request.data() + AUTH2_CERT_LENGTH_OFFSET);
  ASSERT_EQ(request.size(), 16 + dwLength + payload.size());
  EXPECT_EQ(common::ReadLe16(request.data() + AUTH2_CERT_TYPE_OFFSET), WIN_CERT_TYPE_EFI_GUID);
  EXPECT_EQ(std::memcmp(request.data() + AUTH2_CERT_TYPE_GUID_OFFSET, &EFI_CERT_TYPE_PKCS7_GUID, 16), 0);
  EXPECT_EQ(Bytes(request.end() - static_cast<std::ptrdiff_t>(payload.size()), request.end()), payload);

  // Bare SignedData naming SHA-256 at the fixed place the authenticated write checks.
  const UINT8* sig = request.data() + AUTH2_CERT_DATA_OFFSET;
  UINTN sigSize = dwLength - WIN_CERTIFICATE_UEFI_GUID_FIXED_SIZE;
  const UINT8 sha256Oid[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
  EXPECT_EQ(sig[0], 0x30);
  EXPECT_EQ(sig[1] & 0x82, 0x82);
  EXPECT_EQ(std::memcmp(sig + 13, sha256Oid, sizeof(sha256Oid)), 0);

  Bytes signedBytes = SignedByteString(u"KEK", EFI_GLOBAL_VARIABLE, kAttributes, time, payload);
  ASSERT_EQ(signedBytes.size(), 2 * 3 + 16 + 4 + 16 + payload.size());
  EXPECT_TRUE(var::VerifySignedData(sig, sigSize, Key("pk").der.data(), Key("pk").der.size(), signedBytes.data(),
                                    signedBytes.size()));
  // Any other attribute value or time stamp is another byte string.
  Bytes otherBytes = SignedByteString(u"KEK", EFI_GLOBAL_VARIABLE, kAttributes | EFI_VARIABLE_APPEND_WRITE, time, payload);
  EXPECT_FALSE(var::VerifySignedData(sig, sigSize, Key("pk").der.data(), Key("pk").der.size(), otherBytes.data(),
                                     otherBytes.size()));
}

}  // namespace
}  // namespace authtest
