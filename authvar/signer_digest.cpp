#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "authvar/crypto_pool.h"
#include "authvar/crypto_services.h"
#include "common/mem.h"

namespace var {
namespace {

constexpr UINTN kCommonNameBuffer = 128;  // at most 127 bytes of the name and a zero

// The first commonName of the certificate's subject as UTF-8, cut to 127 bytes; its length up to
// the first zero byte. False when the certificate does not parse or has no common name.
bool SubjectCommonName(const UINT8* Cert, UINTN CertSize, char (&Name)[kCommonNameBuffer], UINTN* Length) {
  X509* cert = ParseCertificate(Cert, CertSize);
  if (cert == nullptr) return false;
  bool found = false;
  X509_NAME* subject = X509_get_subject_name(cert);
  int index = subject != nullptr ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
  X509_NAME_ENTRY* entry = index >= 0 ? X509_NAME_get_entry(subject, index) : nullptr;
  ASN1_STRING* value = entry != nullptr ? X509_NAME_ENTRY_get_data(entry) : nullptr;
  unsigned char* utf8 = nullptr;
  int utf8Length = value != nullptr ? ASN1_STRING_to_UTF8(&utf8, value) : -1;
  if (utf8Length >= 0) {
    UINTN copied = static_cast<UINTN>(utf8Length) < kCommonNameBuffer - 1 ? static_cast<UINTN>(utf8Length)
                                                                         : kCommonNameBuffer - 1;
    common::CopyMem(Name, utf8, copied);
    Name[copied] = 0;
    UINTN length = 0;
    while (Name[length] != 0) ++length;
    *Length = length;
    found = true;
  }
  OPENSSL_free(utf8);
  X509_free(cert);
  return found;
}

// The TBSCertificate of a DER certificate: the first element of its outer SEQUENCE, header
// included. Both must be definite-length SEQUENCEs lying inside the certificate.
bool FindTbsCertificate(const UINT8* Cert, UINTN CertSize, const UINT8** Tbs, UINTN* TbsSize) {
  const unsigned char* cursor = Cert;
  long length = 0;
  int tag = 0;
  int tagClass = 0;
  int flags = ASN1_get_object(&cursor, &length, &tag, &tagClass, static_cast<long>(CertSize));
  // 0x80: a header or length that leaves the limit; 0x01: an indefinite length, which DER forbids.
  if ((flags & 0x81) != 0 || tag != V_ASN1_SEQUENCE) return false;
  const unsigned char* inner = cursor;
  flags = ASN1_get_object(&cursor, &length, &tag, &tagClass, length);
  if ((flags & 0x81) != 0 || tag != V_ASN1_SEQUENCE) return false;
  *Tbs = inner;
  *TbsSize = static_cast<UINTN>(cursor - inner) + static_cast<UINTN>(length);
  return true;
}

}  // namespace

EFI_STATUS ComputeSignerDigest(const UINT8* SignerCert, UINTN SignerCertSize, const UINT8* TopCert, UINTN TopCertSize,
                               UINT8* Digest) {
  if (SignerCertSize > MAX_CRYPTO_LENGTH || Digest == nullptr) return EFI_ABORTED;
  char commonName[kCommonNameBuffer];
  UINTN commonNameLength = 0;
  if (!SubjectCommonName(SignerCert, SignerCertSize, commonName, &commonNameLength)) return EFI_ABORTED;
  if (TopCert == nullptr || TopCertSize > MAX_CRYPTO_LENGTH) return EFI_ABORTED;
  const UINT8* tbs = nullptr;
  UINTN tbsSize = 0;
  if (!FindTbsCertificate(TopCert, TopCertSize, &tbs, &tbsSize)) return EFI_ABORTED;

  common::ZeroMem(Digest, SHA256_DIGEST_BYTES);
  auto* context = static_cast<SHA256_CTX*>(Sha256Context());
  if (context == nullptr) return EFI_ABORTED;
  if (SHA256_Init(context) != 1 || SHA256_Update(context, commonName, commonNameLength) != 1 ||
      SHA256_Update(context, tbs, tbsSize) != 1 || SHA256_Final(Digest, context) != 1) {
    return EFI_ABORTED;
  }
  return EFI_SUCCESS;
}

}  // namespace var
