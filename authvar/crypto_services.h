// Signature verification services: the thin layer over the cryptographic library that turns PKCS#7
// signed data, X.509 certificates and SHA-256 into plain operations on byte buffers. Every length
// handed to the library is at most MAX_CRYPTO_LENGTH; each operation checks its own inputs. Every
// object an operation creates is released before it returns, on every path.
#pragma once

#include <openssl/ossl_typ.h>
#include <openssl/pkcs7.h>

#include "efi_status.h"
#include "efi_types.h"

namespace var {

inline constexpr UINTN MAX_CRYPTO_LENGTH = 0x7FFFFFFF;
inline constexpr UINTN SHA256_DIGEST_BYTES = 32;

// The added ContentInfo prefix: SEQUENCE, the signedData OID and the explicit [0] tag.
inline constexpr UINTN CONTENT_INFO_PREFIX_SIZE = 19;
// The two-byte lengths of that prefix can describe bare SignedData of at most this many bytes.
inline constexpr UINTN MAX_BARE_SIGNED_DATA = 0xFFFF - 15;

// Gives signed data that starts with the ContentInfo wrapper unchanged (*Unchanged = TRUE), or a
// new CryptoAlloc buffer with the wrapper put in front of bare SignedData (*Unchanged = FALSE; the
// caller frees it with CryptoFree). False when the buffer cannot be had, or when bare input is too
// long for the wrapper to describe.
[[nodiscard]] bool WrapSignedData(const UINT8* SignedData, UINTN SignedDataSize, const UINT8** Wrapped,
                                  UINTN* WrappedSize, bool* Unchanged);

// True when the signature over Content verifies and every signer chains to TrustedCert (DER), which
// acts as the anchor even when it is an intermediate or out of its validity period. Signer
// certificates are looked up only inside the signed data.
[[nodiscard]] bool VerifySignedData(const UINT8* SignedData, UINTN SignedDataSize, const UINT8* TrustedCert,
                                    UINTN TrustedCertSize, const UINT8* Content, UINTN ContentSize);

// Signed data parsed once for several checks of the same bytes (the signer tried first, then the
// next): the ContentInfo wrapper is added when missing, and the parse must be PKCS#7 signed data.
// Null otherwise; the caller frees it with PKCS7_free. The forms below that take it behave as
// those that take the bytes, which parse and free it themselves.
[[nodiscard]] PKCS7* ParseSignedData(const UINT8* SignedData, UINTN SignedDataSize);
[[nodiscard]] bool VerifyParsedSignedData(PKCS7* SignedData, const UINT8* TrustedCert, UINTN TrustedCertSize,
                                          const UINT8* Content, UINTN ContentSize);

// SIGNER_CERT_STACK: CertCount (1 byte), then per signer CertLength (4 bytes, little-endian) and
// the DER certificate, last signer first.
inline constexpr UINTN SIGNER_CERT_STACK_COUNT_SIZE = 1;
inline constexpr UINTN SIGNER_CERT_STACK_LENGTH_SIZE = 4;

// Lists the signer certificates of signed data as a SIGNER_CERT_STACK and a copy of the first
// signer's certificate, both from CryptoAlloc for the caller to CryptoFree. Callers start both
// outputs as null; on failure nothing stays allocated.
[[nodiscard]] bool GetSignerCertificates(const UINT8* SignedData, UINTN SignedDataSize, UINT8** CertStack,
                                         UINTN* CertStackSize, UINT8** FirstSignerCert,
                                         UINTN* FirstSignerCertSize);

[[nodiscard]] bool GetParsedSignerCertificates(PKCS7* SignedData, UINT8** CertStack, UINTN* CertStackSize,
                                               UINT8** FirstSignerCert, UINTN* FirstSignerCertSize);

// SHA-256 over the signer certificate's subject common name (at most 127 bytes) followed by the
// top certificate's TBSCertificate, into Digest (32 bytes). EFI_SUCCESS or EFI_ABORTED.
EFI_STATUS ComputeSignerDigest(const UINT8* SignerCert, UINTN SignerCertSize, const UINT8* TopCert,
                               UINTN TopCertSize, UINT8* Digest);

// True when the DER certificate parses and carries an RSA public key.
[[nodiscard]] bool HasRsaPublicKey(const UINT8* Cert, UINTN CertSize);

// The parsed certificate, freed by the caller with X509_free; null when it does not parse.
[[nodiscard]] X509* ParseCertificate(const UINT8* Cert, UINTN CertSize);

}  // namespace var
