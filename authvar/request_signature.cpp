#include "authvar/request_signature.h"

#include "authvar/auth_var_state.h"
#include "authvar/crypto_services.h"

namespace var {
namespace {

REQUEST_SIGNATURE* Current() {
  AUTH_VAR_STATE* state = CurrentAuthVarState();
  return state != nullptr ? &state->Signature : nullptr;
}

void Release(REQUEST_SIGNATURE* Signature) {
  PKCS7_free(Signature->Pkcs7);
  Signature->Pkcs7 = nullptr;
  Signature->Source = nullptr;
  Signature->SourceSize = 0;
  Signature->Held = FALSE;
}

// The parse of SignedData: the request's when one is open (made now if it holds another one),
// otherwise a fresh one that *Owned tells the caller to free.
PKCS7* ParseFor(const UINT8* SignedData, UINTN SignedDataSize, bool* Owned) {
  REQUEST_SIGNATURE* signature = Current();
  *Owned = signature == nullptr || signature->Depth == 0;
  if (*Owned) return ParseSignedData(SignedData, SignedDataSize);
  // The bytes lie in the request's private copy, which nothing changes while the request runs:
  // the same place and size are the same signed data.
  if (!signature->Held || signature->Source != SignedData || signature->SourceSize != SignedDataSize) {
    Release(signature);
    signature->Pkcs7 = ParseSignedData(SignedData, SignedDataSize);
    ++signature->Parses;
    signature->Source = SignedData;
    signature->SourceSize = SignedDataSize;
    signature->Held = TRUE;
  }
  return signature->Pkcs7;
}

}  // namespace

void BeginRequestSignature() {
  REQUEST_SIGNATURE* signature = Current();
  if (signature == nullptr) return;
  if (signature->Depth++ == 0) signature->Parses = 0;
}

void EndRequestSignature() {
  REQUEST_SIGNATURE* signature = Current();
  if (signature == nullptr || signature->Depth == 0) return;
  if (--signature->Depth == 0) Release(signature);
}

bool VerifyRequestSignature(const UINT8* SignedData, UINTN SignedDataSize, const UINT8* TrustedCert,
                            UINTN TrustedCertSize, const UINT8* Content, UINTN ContentSize) {
  if (SignedData == nullptr || SignedDataSize > MAX_CRYPTO_LENGTH) return false;
  bool owned = false;
  PKCS7* pkcs7 = ParseFor(SignedData, SignedDataSize, &owned);
  bool verified = VerifyParsedSignedData(pkcs7, TrustedCert, TrustedCertSize, Content, ContentSize);
  if (owned) PKCS7_free(pkcs7);
  return verified;
}

bool GetRequestSigners(const UINT8* SignedData, UINTN SignedDataSize, UINT8** CertStack, UINTN* CertStackSize,
                       UINT8** FirstSignerCert, UINTN* FirstSignerCertSize) {
  if (SignedData == nullptr || SignedDataSize > MAX_CRYPTO_LENGTH) return false;
  bool owned = false;
  PKCS7* pkcs7 = ParseFor(SignedData, SignedDataSize, &owned);
  bool ok = GetParsedSignerCertificates(pkcs7, CertStack, CertStackSize, FirstSignerCert, FirstSignerCertSize);
  if (owned) PKCS7_free(pkcs7);
  return ok;
}

}  // namespace var
