/*
 * Loads a certificate and private key from PEM files once, then builds signed variable requests
 * from them in memory. Request serialises the variable's fields, has SignContentInfo make a
 * detached PKCS#7 signature over those bytes, and packs the bare signature with the time and the
 * payload. NthTimeStamp supplies increasing times for such requests. Failures to read a key or to
 * sign surface as std::runtime_error.
 */
#include "in_process_signer.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdio>
#include <stdexcept>

#include "support/auth_payloads.h"
#include "support/signing.h"

namespace bench {

struct InProcessSigner::Handles {
  X509* certificate = nullptr;
  EVP_PKEY* key = nullptr;
  ~Handles() {
    X509_free(certificate);
    EVP_PKEY_free(key);
  }
};

namespace {

template <typename T, typename Reader>
T* ReadPem(const std::string& path, Reader reader) {
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) throw std::runtime_error("cannot open " + path);
  T* value = reader(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  if (value == nullptr) throw std::runtime_error("cannot parse " + path);
  return value;
}

}  // namespace

// Keeps a reference to key, which must therefore outlive the signer. If the second read throws,
// handles_ is already constructed and its destructor frees the certificate.
InProcessSigner::InProcessSigner(const authtest::TestKey& key) : key_(key), handles_(std::make_unique<Handles>()) {
  handles_->certificate = ReadPem<X509>(key.certificatePem, PEM_read_X509);
  handles_->key = ReadPem<EVP_PKEY>(key.privateKeyPem, PEM_read_PrivateKey);
}

InProcessSigner::~InProcessSigner() = default;

authtest::Bytes InProcessSigner::SignContentInfo(const authtest::Bytes& content) const {
  BIO* in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  const int flags = PKCS7_BINARY | PKCS7_DETACHED | PKCS7_PARTIAL;
  // PKCS7_PARTIAL leaves the structure open, with no signer or data yet, so that the next calls
  // can choose SHA-256 and digest the content.
  PKCS7* p7 = PKCS7_sign(nullptr, nullptr, nullptr, nullptr, flags);
  authtest::Bytes der;
  if (p7 != nullptr && PKCS7_sign_add_signer(p7, handles_->certificate, handles_->key, EVP_sha256(), flags) != nullptr &&
      PKCS7_final(p7, in, flags) == 1) {
    // With out null, i2d_PKCS7 allocates the buffer itself, hence the OPENSSL_free after the copy.
    unsigned char* out = nullptr;
    int length = i2d_PKCS7(p7, &out);
    if (length > 0) der.assign(out, out + length);
    OPENSSL_free(out);
  }
  PKCS7_free(p7);
  BIO_free(in);
  if (der.empty()) throw std::runtime_error("in-process signing failed");
  return der;
}

authtest::Bytes InProcessSigner::Request(const std::u16string& name, const EFI_GUID& vendor, uint32_t attributes,
                                         const EFI_TIME& time, const authtest::Bytes& payload) const {
  authtest::Bytes signedBytes = authtest::SignedByteString(name, vendor, attributes, time, payload);
  authtest::Bytes bare = authtest::BareSignedData(SignContentInfo(signedBytes));
  return authtest::AuthenticatedRequest(time, bare, payload);
}

// Splits n like an odometer: 90061 is one day, hour, minute and second, which gives 2 January
// 2030, 01:01:01.
EFI_TIME NthTimeStamp(uint64_t n) {
  // Days are kept to 28 per month, so every stamp is a real date.
  const uint64_t second = n % 60, minute = (n / 60) % 60, hour = (n / 3600) % 24;
  const uint64_t day = (n / 86400) % 28, month = (n / (86400 * 28)) % 12, year = n / (86400 * 28 * 12);
  return authtest::TimeStamp(static_cast<uint16_t>(2030 + year), static_cast<uint8_t>(1 + month),
                             static_cast<uint8_t>(1 + day), static_cast<uint8_t>(hour), static_cast<uint8_t>(minute),
                             static_cast<uint8_t>(second));
}

}  // namespace bench
