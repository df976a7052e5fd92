/*
 * Parses DER certificates with OpenSSL and tells whether one carries an RSA public key.
 * ParseCertificate hands its caller an X509 to free.
 */
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "authvar/crypto_services.h"

namespace var {

X509* ParseCertificate(const UINT8* Cert, UINTN CertSize) {
  if (Cert == nullptr || CertSize > MAX_CRYPTO_LENGTH) return nullptr;
  // d2i_X509 advances the pointer it is given, so it gets a copy.
  const unsigned char* cursor = Cert;
  return d2i_X509(nullptr, &cursor, static_cast<long>(CertSize));
}

bool HasRsaPublicKey(const UINT8* Cert, UINTN CertSize) {
  RSA* scratch = RSA_new();
  if (scratch == nullptr) return false;
  X509* cert = ParseCertificate(Cert, CertSize);
  EVP_PKEY* key = cert != nullptr ? X509_get_pubkey(cert) : nullptr;
  RSA* copy = nullptr;
  if (key != nullptr && EVP_PKEY_id(key) == EVP_PKEY_RSA) {
    // This pointer is borrowed from key and must not be freed; only the duplicate is.
    const RSA* rsa = EVP_PKEY_get0_RSA(key);
    if (rsa != nullptr) copy = RSAPublicKey_dup(const_cast<RSA*>(rsa));
  }
  bool hasRsa = copy != nullptr;
  RSA_free(copy);
  EVP_PKEY_free(key);
  X509_free(cert);
  RSA_free(scratch);
  return hasRsa;
}

}  // namespace var
