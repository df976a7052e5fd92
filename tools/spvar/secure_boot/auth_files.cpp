#include "auth_files.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>

#include "common/le.h"
#include "efi_signature.h"
#include "guids.h"
#include "openssl_handles.h"
#include "platform/var_client.h"
#include "text_forms.h"

namespace spvar {

namespace {

[[noreturn]] void Fail(const std::string& what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) throw std::runtime_error(what);
  char reason[256];
  ERR_error_string_n(code, reason, sizeof reason);
  throw std::runtime_error(what + " (" + reason + ")");
}

BioPtr OpenFile(const std::string& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "rb"));
  if (!bio) Fail("cannot open " + path);
  return bio;
}

X509Ptr LoadCertificate(const std::string& path) {
  BioPtr bio = OpenFile(path);
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) {
    ERR_clear_error();
    bio = OpenFile(path);
    cert.reset(d2i_X509_bio(bio.get(), nullptr));
  }
  if (!cert) Fail(path + " holds no X.509 certificate in PEM or DER form");
  return cert;
}

void AppendGuid(Bytes& out, const EFI_GUID& guid) {
  const auto* p = reinterpret_cast<const uint8_t*>(&guid);
  out.insert(out.end(), p, p + sizeof guid);
}
void Append32(Bytes& out, uint32_t value) {
  uint8_t b[4];
  common::WriteLe32(b, value);
  out.insert(out.end(), b, b + 4);
}
void Append16(Bytes& out, uint16_t value) {
  uint8_t b[2];
  common::WriteLe16(b, value);
  out.insert(out.end(), b, b + 2);
}

Bytes SignatureList(const EFI_GUID& type, uint32_t signatureSize, const std::vector<Bytes>& data, const EFI_GUID& owner) {
  Bytes out;
  AppendGuid(out, type);
  Append32(out, static_cast<uint32_t>(SIGNATURE_LIST_FIXED_SIZE + data.size() * signatureSize));
  Append32(out, 0);
  Append32(out, signatureSize);
  for (const Bytes& d : data) {
    AppendGuid(out, owner);
    out.insert(out.end(), d.begin(), d.end());
  }
  return out;
}

int NoPassPhrase(char*, int, int, void*) { return -1; }

bool IsLeapYear(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

std::string SubjectOf(const uint8_t* der, size_t size) {
  const unsigned char* p = der;
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(size)));
  if (!cert) {
    ERR_clear_error();
    return "x509 (not a parsable certificate)";
  }
  BioPtr bio(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert.get()), 0, XN_FLAG_RFC2253);
  char* text = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &text);
  return "x509 " + std::string(text, static_cast<size_t>(length));
}

}  // namespace

Bytes LoadCertificateDer(const std::string& path) {
  X509Ptr cert = LoadCertificate(path);
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert.get(), &der);
  if (length <= 0) Fail("cannot encode the certificate of " + path);
  Bytes out(der, der + length);
  OPENSSL_free(der);
  return out;
}

Bytes X509SignatureList(const Bytes& certificateDer, const EFI_GUID& owner) {
  return SignatureList(EFI_CERT_X509_GUID, static_cast<uint32_t>(16 + certificateDer.size()), {certificateDer}, owner);
}

Bytes Sha256SignatureList(const std::vector<Bytes>& hashes, const EFI_GUID& owner) {
  return SignatureList(EFI_CERT_SHA256_GUID, 16 + 32, hashes, owner);
}

std::optional<EFI_TIME> ParseTimestamp(const std::string& text) {
  unsigned year, month, day, hour, minute, second;
  char separator, tail;
  // "YYYY-MM-DDTHH:MM:SS", or with a blank in place of the T as efitools' sign-efi-sig-list takes it.
  if (std::sscanf(text.c_str(), "%4u-%2u-%2u%c%2u:%2u:%2u%c", &year, &month, &day, &separator, &hour, &minute, &second,
                  &tail) != 7 ||
      (separator != 'T' && separator != ' ')) {
    return std::nullopt;
  }
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1900 || year > 9999 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  if (day > kDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0)) return std::nullopt;
  EFI_TIME t = {};
  t.Year = static_cast<UINT16>(year);
  t.Month = static_cast<UINT8>(month);
  t.Day = static_cast<UINT8>(day);
  t.Hour = static_cast<UINT8>(hour);
  t.Minute = static_cast<UINT8>(minute);
  t.Second = static_cast<UINT8>(second);
  return t;
}

EFI_TIME CurrentTimestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc = {};
  gmtime_r(&now, &utc);
  EFI_TIME t = {};
  t.Year = static_cast<UINT16>(utc.tm_year + 1900);
  t.Month = static_cast<UINT8>(utc.tm_mon + 1);
  t.Day = static_cast<UINT8>(utc.tm_mday);
  t.Hour = static_cast<UINT8>(utc.tm_hour);
  t.Minute = static_cast<UINT8>(utc.tm_min);
  t.Second = static_cast<UINT8>(utc.tm_sec);
  return t;
}

Bytes SignedByteString(const std::string& name, const EFI_GUID& vendor, uint32_t attributes, const EFI_TIME& time,
                       const Bytes& payload) {
  Bytes out;
  std::u16string units = platform::ToName(name);
  if (!units.empty() && units.back() == u'\0') units.pop_back();
  for (char16_t unit : units) Append16(out, static_cast<uint16_t>(unit));
  AppendGuid(out, vendor);
  Append32(out, attributes);
  const auto* t = reinterpret_cast<const uint8_t*>(&time);
  out.insert(out.end(), t, t + sizeof time);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes SignAuthenticatedWrite(const std::string& name, const EFI_GUID& vendor, uint32_t attributes,
                             const EFI_TIME& time, const Bytes& payload, const std::string& keyPath,
                             const std::string& certificatePath) {
  X509Ptr cert = LoadCertificate(certificatePath);
  BioPtr keyBio = OpenFile(keyPath);
  // No pass phrase is asked for: a script must never hang on a prompt.
  KeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, NoPassPhrase, nullptr));
  if (!key) Fail(keyPath + " holds no PEM private key (an encrypted key must be decrypted first)");
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    Fail("the key of " + keyPath + " does not belong to the certificate of " + certificatePath);
  }

  const Bytes signedBytes = SignedByteString(name, vendor, attributes, time, payload);
  BioPtr content(BIO_new_mem_buf(signedBytes.data(), static_cast<int>(signedBytes.size())));
  const int flags = PKCS7_BINARY | PKCS7_DETACHED | PKCS7_NOSMIMECAP | PKCS7_PARTIAL;
  Pkcs7Ptr p7(PKCS7_sign(nullptr, nullptr, nullptr, nullptr, flags));
  if (!p7 || PKCS7_sign_add_signer(p7.get(), cert.get(), key.get(), EVP_sha256(), flags) == nullptr ||
      PKCS7_final(p7.get(), content.get(), flags) != 1) {
    Fail("signing failed");
  }
  // The descriptor carries the SignedData itself, without the ContentInfo around it.
  unsigned char* der = nullptr;
  const int length = i2d_PKCS7_SIGNED(p7->d.sign, &der);
  if (length <= 0) Fail("cannot encode the signature");
  const Bytes signedData(der, der + length);
  OPENSSL_free(der);

  Bytes out;
  const auto* t = reinterpret_cast<const uint8_t*>(&time);
  out.insert(out.end(), t, t + sizeof time);
  Append32(out, static_cast<uint32_t>(WIN_CERTIFICATE_UEFI_GUID_FIXED_SIZE + signedData.size()));
  Append16(out, WIN_CERT_REVISION);
  Append16(out, WIN_CERT_TYPE_EFI_GUID);
  AppendGuid(out, EFI_CERT_TYPE_PKCS7_GUID);
  out.insert(out.end(), signedData.begin(), signedData.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<std::string> DescribeSignatureLists(const Bytes& value) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < value.size()) {
    if (value.size() - at < SIGNATURE_LIST_FIXED_SIZE) {
      lines.push_back("(" + std::to_string(value.size() - at) + " bytes that are not a signature list)");
      break;
    }
    EFI_GUID type;
    std::memcpy(&type, &value[at], sizeof type);
    const uint64_t listSize = common::ReadLe32(&value[at + SIGNATURE_LIST_SIZE_OFFSET]);
    const uint64_t headerSize = common::ReadLe32(&value[at + SIGNATURE_LIST_HEADER_SIZE_OFFSET]);
    const uint64_t signatureSize = common::ReadLe32(&value[at + SIGNATURE_LIST_SIGNATURE_SIZE_OFFSET]);
    const uint64_t body = SIGNATURE_LIST_FIXED_SIZE + headerSize;
    if (listSize > value.size() - at || listSize < body || signatureSize < 16 ||
        (listSize - body) % signatureSize != 0) {
      lines.push_back("(a malformed signature list at offset " + std::to_string(at) + ")");
      break;
    }
    const bool x509 = std::memcmp(&type, &EFI_CERT_X509_GUID, sizeof type) == 0;
    const bool sha256 = std::memcmp(&type, &EFI_CERT_SHA256_GUID, sizeof type) == 0;
    for (uint64_t s = at + body; s < at + listSize; s += signatureSize) {
      const uint8_t* data = &value[s + 16];
      const size_t dataSize = signatureSize - 16;
      if (x509) {
        lines.push_back(SubjectOf(data, dataSize));
      } else if (sha256) {
        lines.push_back("sha256 " + ToHex(Bytes(data, data + dataSize)));
      } else {
        lines.push_back("type " + FormatGuid(type) + ", " + std::to_string(dataSize) + " bytes");
      }
    }
    at += listSize;
  }
  return lines;
}

std::optional<size_t> AuthPayloadOffset(const Bytes& file) {
  if (file.size() < AUTH2_CERT_DATA_OFFSET) return std::nullopt;
  const uint64_t certLength = common::ReadLe32(&file[AUTH2_CERT_LENGTH_OFFSET]);
  if (certLength < WIN_CERTIFICATE_UEFI_GUID_FIXED_SIZE || certLength > file.size() - AUTH2_CERT_LENGTH_OFFSET) {
    return std::nullopt;
  }
  return AUTH2_CERT_LENGTH_OFFSET + certLength;
}

}  // namespace spvar
