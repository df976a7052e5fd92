#include "refusal_reason.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "auth_files.h"
#include "common/le.h"
#include "efi_signature.h"
#include "guids.h"
#include "openssl_handles.h"
#include "text_forms.h"

namespace spvar {

namespace {

constexpr uint32_t kAppendWrite = 0x40;

std::string TimeText(const EFI_TIME& t) {
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second);
  return text;
}

bool Later(const EFI_TIME& a, const EFI_TIME& b) {
  const uint64_t ka = (((((uint64_t{a.Year} * 13 + a.Month) * 32 + a.Day) * 24 + a.Hour) * 60 + a.Minute) * 60) + a.Second;
  const uint64_t kb = (((((uint64_t{b.Year} * 13 + b.Month) * 32 + b.Day) * 24 + b.Hour) * 60 + b.Minute) * 60) + b.Second;
  return ka > kb;
}

// The descriptor carries bare SignedData; some tools write the ContentInfo around it instead.
Pkcs7Ptr ParseSignature(const uint8_t* der, size_t size) {
  const unsigned char* p = der;
  Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(size)));
  if (p7) return p7;
  ERR_clear_error();
  static const uint8_t kSignedDataOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
  auto length = [](size_t n) {
    std::vector<uint8_t> out;
    if (n < 0x80) return std::vector<uint8_t>{static_cast<uint8_t>(n)};
    for (size_t v = n; v; v >>= 8) out.insert(out.begin(), static_cast<uint8_t>(v));
    out.insert(out.begin(), static_cast<uint8_t>(0x80 | out.size()));
    return out;
  };
  std::vector<uint8_t> explicitTag = {0xA0};
  const auto inner = length(size);
  explicitTag.insert(explicitTag.end(), inner.begin(), inner.end());
  std::vector<uint8_t> body(kSignedDataOid, kSignedDataOid + sizeof kSignedDataOid);
  body.insert(body.end(), explicitTag.begin(), explicitTag.end());
  body.insert(body.end(), der, der + size);
  std::vector<uint8_t> wrapped = {0x30};
  const auto outer = length(body.size());
  wrapped.insert(wrapped.end(), outer.begin(), outer.end());
  wrapped.insert(wrapped.end(), body.begin(), body.end());
  p = wrapped.data();
  p7.reset(d2i_PKCS7(nullptr, &p, static_cast<long>(wrapped.size())));
  if (!p7) ERR_clear_error();
  return p7;
}

// Whether the signature, with the signer certificates it carries, covers Content.
bool Covers(PKCS7* p7, const std::vector<uint8_t>& content) {
  BioPtr data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  const int ok = PKCS7_verify(p7, nullptr, nullptr, data.get(), nullptr, PKCS7_NOVERIFY | PKCS7_BINARY | PKCS7_NOCHAIN);
  ERR_clear_error();
  return ok == 1;
}

// The X.509 certificates of a signature-list value.
std::vector<X509Ptr> Certificates(const std::vector<uint8_t>& value) {
  std::vector<X509Ptr> out;
  for (size_t at = 0; value.size() - at >= SIGNATURE_LIST_FIXED_SIZE;) {
    const uint64_t listSize = common::ReadLe32(&value[at + SIGNATURE_LIST_SIZE_OFFSET]);
    const uint64_t headerSize = common::ReadLe32(&value[at + SIGNATURE_LIST_HEADER_SIZE_OFFSET]);
    const uint64_t signatureSize = common::ReadLe32(&value[at + SIGNATURE_LIST_SIGNATURE_SIZE_OFFSET]);
    const uint64_t body = SIGNATURE_LIST_FIXED_SIZE + headerSize;
    if (listSize > value.size() - at || listSize < body || signatureSize <= 16 || (listSize - body) % signatureSize) break;
    if (std::memcmp(&value[at], &EFI_CERT_X509_GUID, sizeof(EFI_GUID)) == 0) {
      for (uint64_t s = at + body; s < at + listSize; s += signatureSize) {
        const unsigned char* p = &value[s + 16];
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(signatureSize - 16));
        if (cert) out.emplace_back(cert);
        ERR_clear_error();
      }
    }
    at += listSize;
  }
  return out;
}

std::string Subject(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
  char* text = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &text);
  return std::string(text, static_cast<size_t>(length));
}

// True when Signer is Authority or was issued (and signed) by it.
bool VouchedFor(X509* signer, X509* authority) {
  if (X509_cmp(signer, authority) == 0) return true;
  EVP_PKEY* key = X509_get0_pubkey(authority);
  const bool issued = key && X509_check_issued(authority, signer) == X509_V_OK && X509_verify(signer, key) == 1;
  ERR_clear_error();
  return issued;
}

}  // namespace

std::optional<std::string> FindRefusalReason(const AuthenticatedWrite& w) {
  const auto payloadAt = AuthPayloadOffset(w.File);
  if (!payloadAt) return "the file is too short for the descriptor its length field claims";
  EFI_TIME stamp;
  std::memcpy(&stamp, w.File.data(), sizeof stamp);
  const size_t certData = AUTH2_CERT_DATA_OFFSET;
  if (std::memcmp(&w.File[AUTH2_CERT_TYPE_GUID_OFFSET], &EFI_CERT_TYPE_PKCS7_GUID, sizeof(EFI_GUID)) != 0) {
    return "its descriptor is not of the PKCS#7 certificate type";
  }
  Pkcs7Ptr p7 = ParseSignature(&w.File[certData], *payloadAt - certData);
  if (!p7 || !PKCS7_type_is_signed(p7.get())) return "its descriptor holds no PKCS#7 SignedData";
  const std::vector<uint8_t> payload(w.File.begin() + static_cast<std::ptrdiff_t>(*payloadAt), w.File.end());

  // What the signature covers: this variable with these attributes, or with the append bit
  // flipped, or something else altogether.
  if (!Covers(p7.get(), SignedByteString(w.Name, w.Guid, w.Attributes, stamp, payload))) {
    const uint32_t flipped = w.Attributes ^ kAppendWrite;
    if (Covers(p7.get(), SignedByteString(w.Name, w.Guid, flipped, stamp, payload))) {
      return (flipped & kAppendWrite) ? std::string("the file was signed as an append (AW): give --append")
                                      : std::string("the file was signed without the append bit: leave --append out");
    }
    for (uint32_t attributes : {0x27u, 0x67u, 0x25u, 0x23u, 0x65u, 0x63u}) {
      if (Covers(p7.get(), SignedByteString(w.Name, w.Guid, attributes, stamp, payload))) {
        return "the file was signed for the attributes " + FormatAttributes(attributes) + ", not " +
               FormatAttributes(w.Attributes) + ": give --attrs " + FormatAttributes(attributes);
      }
    }
    return "its signature does not cover \"" + w.Name + "\" under " + FormatGuid(w.Guid) + " with " +
           FormatAttributes(w.Attributes) + ": it was made for another variable, GUID or attributes, or the file "
           "was changed after signing";
  }

  if (w.StoredTimeStamp && !(w.Attributes & kAppendWrite) && !Later(stamp, *w.StoredTimeStamp)) {
    return "its time stamp " + TimeText(stamp) + " is not later than the stored variable's " +
           TimeText(*w.StoredTimeStamp) + " (a replay, or a file made before the last update): sign it again with "
           "a later --timestamp";
  }

  // Who may sign: PK for PK and KEK, PK or KEK for the signature databases. In setup mode
  // anything goes but a PK, which must be signed by its own key.
  const bool global = std::memcmp(&w.Guid, &EFI_GLOBAL_VARIABLE, sizeof(EFI_GUID)) == 0;
  const bool database = std::memcmp(&w.Guid, &EFI_IMAGE_SECURITY_DATABASE_GUID, sizeof(EFI_GUID)) == 0 &&
                        (w.Name == "db" || w.Name == "dbx" || w.Name == "dbt");
  const bool keyVariable = global && (w.Name == "PK" || w.Name == "KEK");
  STACK_OF(X509)* signers = PKCS7_get0_signers(p7.get(), nullptr, 0);
  ERR_clear_error();
  if (!signers || sk_X509_num(signers) == 0) {
    sk_X509_free(signers);
    return "its signature carries no signer certificate";
  }
  X509* signer = sk_X509_value(signers, 0);
  const std::string signerName = Subject(signer);
  std::optional<std::string> reason;
  if (global && w.Name == "PK" && w.SetupMode && !payload.empty()) {
    bool self = false;
    for (const X509Ptr& c : Certificates(payload)) self |= VouchedFor(signer, c.get());
    if (!self) reason = "in setup mode a PK must be signed by its own key, and this one is signed by " + signerName;
  } else if (!w.SetupMode && (keyVariable || database)) {
    std::vector<X509Ptr> authorities;
    std::string allowed = "PK";
    if (w.Pk) authorities = Certificates(*w.Pk);
    if (database && w.Kek) {
      for (X509Ptr& c : Certificates(*w.Kek)) authorities.push_back(std::move(c));
      allowed = "PK or KEK";
    }
    bool vouched = false;
    for (const X509Ptr& a : authorities) vouched |= VouchedFor(signer, a.get());
    if (!vouched) {
      reason = "it is signed by " + signerName + ", and no certificate in " + allowed + " vouches for that signer";
    }
  }
  sk_X509_free(signers);
  return reason;
}

}  // namespace spvar
