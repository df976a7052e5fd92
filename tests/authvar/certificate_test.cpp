/*
 * Checks how certificates are parsed, how RSA keys are recognised, and how a signer digest is
 * built from one certificate's common name and another's TBSCertificate. Expected digests are
 * worked out separately with OpenSSL calls on the same DER bytes, so the layer's own reading of
 * the certificate is compared with the library's encoding. The fixture binds the pool and the
 * shared SHA-256 context before each test and counts live blocks after it, so a certificate
 * returned by the layer must be freed inside its test.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <string>

#include "authvar/crypto_services.h"
#include "crypto_fixture.h"
#include "support/test_keys.h"

namespace authtest {
namespace {

using Certificates = CryptoLayerTest;

Bytes Sha256(const Bytes& data) {
  Bytes digest(32);
  unsigned int length = 0;
  // EXPECT rather than ASSERT, because a gtest ASSERT can only be used in a function that returns
  // void.
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr), 1);
  return digest;
}

// The TBSCertificate, re-encoded by the library (identical for the DER the tool writes).
Bytes TbsOf(const Bytes& der) {
  // d2i_X509 moves the pointer it is given past the bytes it read, so it gets a copy.
  const unsigned char* cursor = der.data();
  X509* cert = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
  EXPECT_NE(cert, nullptr);
  unsigned char* tbs = nullptr;
  // With a null output pointer the library allocates the buffer, which is released below with
  // OPENSSL_free. A negative length means failure and yields an empty result.
  int length = i2d_re_X509_tbs(cert, &tbs);
  Bytes out(tbs, tbs + (length > 0 ? length : 0));
  OPENSSL_free(tbs);
  X509_free(cert);
  return out;
}

Bytes Digest(const Bytes& signer, const Bytes& top, EFI_STATUS* status) {
  // The filler makes a digest that was never written differ from one left at zero.
  Bytes digest(32, 0xEE);
  *status = var::ComputeSignerDigest(signer.data(), signer.size(), top.data(), top.size(), digest.data());
  return digest;
}

// A certificate whose subject common name is CommonName, longer than the tool allows, signed with
// the db key.
Bytes CertificateWithCommonName(const std::string& commonName) {
  FILE* file = std::fopen(Key("db").privateKeyPem.c_str(), "r");
  EXPECT_NE(file, nullptr);
  EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  X509* cert = X509_new();
  // X.509 versions count from zero, so 2 stands for version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  // This is the certificate's own name object, not a copy: the entry added next changes the
  // subject directly.
  X509_NAME* name = X509_get_subject_name(cert);
  // A plain UTF8String entry is stored as given, without the usual upper bound on its length.
  X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING,
                             reinterpret_cast<const unsigned char*>(commonName.data()),
                             static_cast<int>(commonName.size()), -1, 0);
  // The issuer is copied from the subject, so the common name has to be in place first. With the
  // public half of the signing key set below, the result is self-signed.
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  // The signature covers all fields set above, so signing comes last.
  EXPECT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  unsigned char* der = nullptr;
  int length = i2d_X509(cert, &der);
  Bytes out(der, der + (length > 0 ? length : 0));
  OPENSSL_free(der);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST_F(Certificates, RsaKeysAreRecognised) {
  EXPECT_TRUE(var::HasRsaPublicKey(Key("pk").der.data(), Key("pk").der.size()));
  EXPECT_TRUE(var::HasRsaPublicKey(Key("leaf").der.data(), Key("leaf").der.size()));
  EXPECT_FALSE(var::HasRsaPublicKey(Key("ec").der.data(), Key("ec").der.size()));
  // One byte short, the length in the outer header runs past the end of the buffer.
  Bytes truncated(Key("pk").der.begin(), Key("pk").der.end() - 1);
  EXPECT_FALSE(var::HasRsaPublicKey(truncated.data(), truncated.size()));
  EXPECT_FALSE(var::HasRsaPublicKey(nullptr, 0));
  // 0x80000000 is one more than the largest 32-bit signed int. The buffer is far smaller, so the
  // size has to be refused before the data is read.
  EXPECT_FALSE(var::HasRsaPublicKey(Key("pk").der.data(), 0x80000000));
}

TEST_F(Certificates, ParseCertificateChecksItsInput) {
  X509* cert = var::ParseCertificate(Key("kek").der.data(), Key("kek").der.size());
  ASSERT_NE(cert, nullptr);
  X509_free(cert);
  EXPECT_EQ(var::ParseCertificate(nullptr, 10), nullptr);
  EXPECT_EQ(var::ParseCertificate(Key("kek").der.data(), 0x80000000), nullptr);
  EXPECT_EQ(var::ParseCertificate(Key("kek").der.data(), 20), nullptr);
}

TEST_F(Certificates, SignerDigestIsCommonNameThenTopTbsCertificate) {
  EFI_STATUS status = EFI_SUCCESS;
  Bytes own = Digest(Key("pk").der, Key("pk").der, &status);
  ASSERT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(own, Sha256(Concat({Text("Test Platform Key"), TbsOf(Key("pk").der)})));

  // The two inputs have separate roles: the name comes from the leaf, the TBSCertificate from the
  // root.
  Bytes chained = Digest(Key("leaf").der, Key("root").der, &status);
  ASSERT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(chained, Sha256(Concat({Text("Test Leaf Signer"), TbsOf(Key("root").der)})));
}

TEST_F(Certificates, SignerDigestTakesAtMost127BytesOfTheCommonName) {
  std::string name(200, 'n');
  // A running alphabet shows a shifted or wrongly cut name, which one repeated letter would hide.
  // The digest takes indexes 0 to 126, ending in 'w' (126 % 26 = 22), and leaves out the 'x' at
  // 127.
  for (std::size_t i = 0; i < name.size(); ++i) name[i] = static_cast<char>('a' + i % 26);
  Bytes cert = CertificateWithCommonName(name);
  EFI_STATUS status = EFI_SUCCESS;
  Bytes digest = Digest(cert, Key("pk").der, &status);
  ASSERT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(digest, Sha256(Concat({Text(name.substr(0, 127)), TbsOf(Key("pk").der)})));

  // Exactly 127 bytes digest whole; the first zero byte ends the name.
  Bytes exact = Digest(CertificateWithCommonName(name.substr(0, 127)), Key("pk").der, &status);
  EXPECT_EQ(exact, digest);
  // The explicit length 5 keeps the bytes behind the zero, where a plain C string would stop at
  // "ab".
  Bytes withZero = Digest(CertificateWithCommonName(std::string("ab\0cd", 5)), Key("pk").der, &status);
  ASSERT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(withZero, Sha256(Concat({Text("ab"), TbsOf(Key("pk").der)})));
}

TEST_F(Certificates, SignerDigestAbortsOnBadInput) {
  const Bytes& good = Key("pk").der;
  Bytes truncatedTop(good.begin(), good.end() - 1);  // outer length now leaves the buffer
  Bytes notSequence = good;
  // 0x30 is the DER tag of a SEQUENCE and 0x31 that of a SET; the lengths and contents stay as
  // they were.
  notSequence[0] = 0x31;
  Bytes innerNotSequence = good;
  innerNotSequence[4] = 0x31;  // the TBSCertificate tag, behind a four-byte outer header
  // Length byte 0x80 means the content runs to a closing pair of zero bytes, which BER allows and
  // DER does not. The inner SEQUENCE is well formed, so the outer length is what gets refused.
  Bytes indefinite = {0x30, 0x80, 0x30, 0x03, 0x02, 0x01, 0x01, 0x00, 0x00};
  struct {
    const char* what;
    const Bytes signer;
    const Bytes top;
  } cases[] = {
      {"signer without a common name", Key("nocn").der, good},
      {"signer that does not parse", Bytes(good.begin(), good.begin() + 40), good},
      {"top certificate cut short", good, truncatedTop},
      {"top certificate not a SEQUENCE", good, notSequence},
      {"TBSCertificate not a SEQUENCE", good, innerNotSequence},
      {"indefinite length", good, indefinite},
      {"empty top certificate", good, Bytes{}},
  };
  for (const auto& c : cases) {
    // Starting from success means the abort has to come from the call.
    EFI_STATUS status = EFI_SUCCESS;
    Digest(c.signer, c.top, &status);
    EXPECT_EQ(status, EFI_ABORTED) << c.what;
  }
  Bytes digest(32);
  EXPECT_EQ(var::ComputeSignerDigest(good.data(), good.size(), nullptr, 0, digest.data()), EFI_ABORTED);
  EXPECT_EQ(var::ComputeSignerDigest(good.data(), 0x80000000, good.data(), good.size(), digest.data()), EFI_ABORTED);
  EXPECT_EQ(var::ComputeSignerDigest(good.data(), good.size(), good.data(), 0x80000000, digest.data()), EFI_ABORTED);
}

TEST_F(Certificates, SignerDigestNeedsTheSharedContext) {
  // The first context's block stays allocated in the pool, so making another below leaves one
  // block more than the baseline.
  var::ResetCryptoLayer(pool_->Table());  // forgets the context the fixture made
  EFI_STATUS status = EFI_SUCCESS;
  Digest(Key("pk").der, Key("pk").der, &status);
  EXPECT_EQ(status, EFI_ABORTED);
  ASSERT_TRUE(var::CreateSha256Context());
  Digest(Key("pk").der, Key("pk").der, &status);
  EXPECT_EQ(status, EFI_SUCCESS);
  baseline_ += 1;  // the second context stays until the pool goes
}

}  // namespace
}  // namespace authtest
