/*
 * Extracts the signer certificates of PKCS#7 signed data as one packed stack plus a separate copy
 * of the first signer's. GetSignerCertificates parses the bytes and passes the result to
 * GetParsedSignerCertificates, which encodes each certificate to DER and appends it to a growing
 * stack. Results are built in locals and reach the caller's outputs, with their ownership, only
 * when every step has succeeded.
 */
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "authvar/crypto_pool.h"
#include "authvar/crypto_services.h"
#include "common/le.h"
#include "common/mem.h"
#include "common/span.h"

namespace var {
namespace {

// CertCount is one byte, so a stack can describe at most this many signers.
constexpr UINTN kMaxStackedSigners = 0xFF;

// The DER encoding of Cert in a fresh CryptoAlloc buffer.
UINT8* EncodeCertificate(X509* Cert, UINTN* Size) {
  // With a null output i2d_X509 only reports the length, which sizes the buffer.
  int length = i2d_X509(Cert, nullptr);
  if (length <= 0) return nullptr;
  auto* der = static_cast<UINT8*>(CryptoAlloc(static_cast<UINTN>(length)));
  if (der == nullptr) return nullptr;
  // i2d_X509 advances the pointer it is given, so it gets a copy and der keeps the start of the
  // buffer.
  unsigned char* cursor = der;
  if (i2d_X509(Cert, &cursor) != length) {
    CryptoFree(der);
    return nullptr;
  }
  *Size = static_cast<UINTN>(length);
  return der;
}

// Appends CertLength and the certificate to the stack, which moves to a bigger buffer.
bool AppendToStack(UINT8** Stack, UINTN* StackSize, const UINT8* Der, UINTN DerSize) {
  UINTN grown = 0;
  if (common::AddOverflows(*StackSize, SIGNER_CERT_STACK_LENGTH_SIZE + DerSize, &grown)) return false;
  auto* bigger = static_cast<UINT8*>(CryptoAlloc(grown));
  if (bigger == nullptr) return false;
  common::CopyMem(bigger, *Stack, *StackSize);
  common::WriteLe32(bigger + *StackSize, static_cast<UINT32>(DerSize));
  common::CopyMem(bigger + *StackSize + SIGNER_CERT_STACK_LENGTH_SIZE, Der, DerSize);
  // Freed only after its bytes are copied; on the failures above the caller still owns the old
  // stack unchanged.
  CryptoFree(*Stack);
  *Stack = bigger;
  *StackSize = grown;
  return true;
}

}  // namespace

bool GetParsedSignerCertificates(PKCS7* SignedData, UINT8** CertStack, UINTN* CertStackSize, UINT8** FirstSignerCert,
                                 UINTN* FirstSignerCertSize) {
  if (SignedData == nullptr || CertStack == nullptr || CertStackSize == nullptr || FirstSignerCert == nullptr ||
      FirstSignerCertSize == nullptr) {
    return false;
  }
  bool ok = false;
  STACK_OF(X509)* signers = PKCS7_get0_signers(SignedData, nullptr, 0);
  UINT8* stack = nullptr;
  UINTN stackSize = 0;
  UINT8* first = nullptr;
  UINTN firstSize = 0;
  if (signers != nullptr && static_cast<UINTN>(sk_X509_num(signers)) <= kMaxStackedSigners) {
    stack = static_cast<UINT8*>(CryptoAlloc(SIGNER_CERT_STACK_COUNT_SIZE));
    if (stack != nullptr) {
      stackSize = SIGNER_CERT_STACK_COUNT_SIZE;
      UINTN count = 0;
      UINTN lastOffset = 0;
      UINTN lastSize = 0;
      ok = true;
      // Popping from the end puts the last signer first; the certificates belong to the signed
      // data, so only the list itself is freed afterwards.
      for (X509* cert = sk_X509_pop(signers); cert != nullptr && ok; cert = sk_X509_pop(signers)) {
        UINTN derSize = 0;
        UINT8* der = EncodeCertificate(cert, &derSize);
        // Where this certificate's DER will start, taken before AppendToStack changes stackSize.
        // The first is at 1 + 4 = 5; if it has 1000 bytes, the next is at 1005 + 4 = 1009.
        UINTN entryOffset = stackSize + SIGNER_CERT_STACK_LENGTH_SIZE;
        ok = der != nullptr && AppendToStack(&stack, &stackSize, der, derSize);
        CryptoFree(der);
        lastOffset = entryOffset;
        lastSize = derSize;
        ++count;
      }
      // Signed data with an empty signer list counts as failure.
      ok = ok && count > 0;
      if (ok) {
        stack[0] = static_cast<UINT8>(count);
        first = static_cast<UINT8*>(CryptoAlloc(lastSize));
        ok = first != nullptr;
        if (ok) {
          // Signers were popped from last to first, so the entry appended last belongs to the
          // first signer.
          common::CopyMem(first, stack + lastOffset, lastSize);
          firstSize = lastSize;
        }
      }
    }
  }

  sk_X509_free(signers);
  if (!ok) {
    // The copy in first needs no release here, because its allocation is the last step that can
    // fail.
    CryptoFree(stack);
    return false;
  }
  *CertStack = stack;
  *CertStackSize = stackSize;
  *FirstSignerCert = first;
  *FirstSignerCertSize = firstSize;
  return true;
}

bool GetSignerCertificates(const UINT8* SignedData, UINTN SignedDataSize, UINT8** CertStack, UINTN* CertStackSize,
                           UINT8** FirstSignerCert, UINTN* FirstSignerCertSize) {
  if (SignedData == nullptr || CertStack == nullptr || CertStackSize == nullptr || FirstSignerCert == nullptr ||
      FirstSignerCertSize == nullptr) {
    return false;
  }
  PKCS7* pkcs7 = ParseSignedData(SignedData, SignedDataSize);
  // A failed parse arrives as null and is rejected inside; PKCS7_free accepts null too.
  bool ok = GetParsedSignerCertificates(pkcs7, CertStack, CertStackSize, FirstSignerCert, FirstSignerCertSize);
  PKCS7_free(pkcs7);
  return ok;
}

}  // namespace var
