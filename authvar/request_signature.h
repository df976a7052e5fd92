// The signature of the request being processed, parsed once. A request may try several signers
// over the same signed data (a database update: PK first, then every KEK certificate; a private
// variable: the signer list, then the signature); between the first request step and the last,
// the parse is kept and each check reuses it. Outside a request nothing is kept: every check
// parses and frees on its own.
#pragma once

#include <openssl/pkcs7.h>

#include "efi_types.h"

namespace var {

// What the layer keeps of the current request's signature: the parse of the SigData bytes at
// Source (inside the request's private copy), or a failed parse of them (Pkcs7 null).
struct REQUEST_SIGNATURE {
  UINT32 Depth;  // nesting of BeginRequestSignature
  BOOLEAN Held;
  const UINT8* Source;
  UINTN SourceSize;
  PKCS7* Pkcs7;
  UINT32 Parses;  // parses the current (or last) request made
};

// Brackets one request; the end of the outermost request releases the parse, so every pool
// block it took is back before the request answers.
void BeginRequestSignature();
void EndRequestSignature();

// VerifySignedData and GetSignerCertificates over the request's parse of SignedData.
[[nodiscard]] bool VerifyRequestSignature(const UINT8* SignedData, UINTN SignedDataSize, const UINT8* TrustedCert,
                                          UINTN TrustedCertSize, const UINT8* Content, UINTN ContentSize);
[[nodiscard]] bool GetRequestSigners(const UINT8* SignedData, UINTN SignedDataSize, UINT8** CertStack,
                                     UINTN* CertStackSize, UINT8** FirstSignerCert, UINTN* FirstSignerCertSize);

}  // namespace var
