#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "authvar/crypto_pool.h"
#include "authvar/crypto_services.h"

namespace var {
namespace {

// The digests a signature may use, and the old alias under which some signers name RSA-SHA1.
bool RegisterSignatureDigests() {
  if (EVP_add_digest(EVP_md5()) == 0 || EVP_add_digest(EVP_sha1()) == 0 || EVP_add_digest(EVP_sha256()) == 0 ||
      EVP_add_digest(EVP_sha384()) == 0 || EVP_add_digest(EVP_sha512()) == 0) {
    return false;
  }
  return OBJ_NAME_add("RSA-SHA1-2", OBJ_NAME_TYPE_MD_METH | OBJ_NAME_ALIAS, "RSA-SHA1") != 0;
}

// A store whose only trust anchor is Trusted: a partial chain ending at it is accepted, validity
// dates are not checked and no certificate purpose is required. No verify callback is installed,
// so every other verification error fails.
X509_STORE* StoreWithAnchor(X509* Trusted) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  if (X509_STORE_add_cert(store, Trusted) != 1 &&
      ERR_GET_REASON(ERR_peek_last_error()) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
    X509_STORE_free(store);
    return nullptr;
  }
  if (X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME) != 1 ||
      X509_STORE_set_purpose(store, X509_PURPOSE_ANY) != 1) {
    X509_STORE_free(store);
    return nullptr;
  }
  return store;
}

}  // namespace

PKCS7* ParseSignedData(const UINT8* SignedData, UINTN SignedDataSize) {
  if (SignedData == nullptr || SignedDataSize > MAX_CRYPTO_LENGTH) return nullptr;
  const UINT8* wrapped = nullptr;
  UINTN wrappedSize = 0;
  bool unchanged = true;
  if (!WrapSignedData(SignedData, SignedDataSize, &wrapped, &wrappedSize, &unchanged)) return nullptr;
  PKCS7* pkcs7 = nullptr;
  if (wrappedSize <= MAX_CRYPTO_LENGTH) {
    const unsigned char* cursor = wrapped;
    pkcs7 = d2i_PKCS7(nullptr, &cursor, static_cast<long>(wrappedSize));
  }
  // The parse holds copies of what it needs; the wrapper can go.
  if (!unchanged) CryptoFree(const_cast<UINT8*>(wrapped));
  if (pkcs7 != nullptr && !PKCS7_type_is_signed(pkcs7)) {
    PKCS7_free(pkcs7);
    pkcs7 = nullptr;
  }
  return pkcs7;
}

bool VerifyParsedSignedData(PKCS7* SignedData, const UINT8* TrustedCert, UINTN TrustedCertSize, const UINT8* Content,
                            UINTN ContentSize) {
  if (SignedData == nullptr || TrustedCert == nullptr || Content == nullptr) return false;
  if (TrustedCertSize > MAX_CRYPTO_LENGTH || ContentSize > MAX_CRYPTO_LENGTH) return false;
  if (!RegisterSignatureDigests()) return false;

  bool verified = false;
  X509_STORE* store = nullptr;
  BIO* content = nullptr;
  const unsigned char* cursor = TrustedCert;
  X509* trusted = d2i_X509(nullptr, &cursor, static_cast<long>(TrustedCertSize));
  if (trusted != nullptr) store = StoreWithAnchor(trusted);
  // The content goes in behind a buffer filter: handed a bare memory BIO, the library makes a
  // copy of it of its own, which it loses when the signed data names an algorithm that is no
  // digest, so every such request would keep a block of the pool.
  if (store != nullptr) content = BIO_new(BIO_f_buffer());
  BIO* bytes = content != nullptr ? BIO_new_mem_buf(Content, static_cast<int>(ContentSize)) : nullptr;
  if (bytes == nullptr) {
    BIO_free(content);
    content = nullptr;
  } else {
    BIO_push(content, bytes);
  }
  if (content != nullptr) {
    // No extra certificates, no output, and none of the flags that skip a step: each signer's
    // chain is verified against the store and each signature over the content is checked.
    verified = PKCS7_verify(SignedData, nullptr, store, content, nullptr, PKCS7_BINARY) == 1;
  }

  BIO_free_all(content);
  X509_STORE_free(store);
  X509_free(trusted);
  return verified;
}

bool VerifySignedData(const UINT8* SignedData, UINTN SignedDataSize, const UINT8* TrustedCert,
                      UINTN TrustedCertSize, const UINT8* Content, UINTN ContentSize) {
  if (SignedData == nullptr || TrustedCert == nullptr || Content == nullptr) return false;
  if (SignedDataSize > MAX_CRYPTO_LENGTH || TrustedCertSize > MAX_CRYPTO_LENGTH || ContentSize > MAX_CRYPTO_LENGTH) {
    return false;
  }
  PKCS7* pkcs7 = ParseSignedData(SignedData, SignedDataSize);
  bool verified = VerifyParsedSignedData(pkcs7, TrustedCert, TrustedCertSize, Content, ContentSize);
  PKCS7_free(pkcs7);
  return verified;
}

}  // namespace var
