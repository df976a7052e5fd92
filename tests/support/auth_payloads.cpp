/*
 * Assembles signature lists and signed variable requests as flat byte vectors, appending field
 * after field in little-endian order. SignedRequest ties the parts together: it builds the byte
 * string to sign, has SignDetached sign it, and wraps the signature and the same payload in a
 * request. Nothing is kept between calls.
 */
#include "support/auth_payloads.h"

#include <cstring>
#include <stdexcept>

#include "efi_signature.h"
#include "guids.h"

namespace authtest {
namespace {

// Writes the low width bytes, lowest first, and drops the rest: 0x1234 with width 2 gives 34 12.
// Width must not exceed 8, the size of value.
void AppendLe(Bytes* out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out->push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

Bytes GuidBytes(const EFI_GUID& guid) {
  Bytes out(sizeof(EFI_GUID));
  std::memcpy(out.data(), &guid, sizeof(EFI_GUID));
  return out;
}

Bytes SignatureEntry(const EFI_GUID& owner, const Bytes& data) { return Concat({GuidBytes(owner), data}); }

Bytes SignatureList(const EFI_GUID& type, std::uint32_t signatureSize, const std::vector<Bytes>& signatures,
                    const Bytes& header) {
  std::size_t body = 0;
  for (const Bytes& s : signatures) body += s.size();
  Bytes out = GuidBytes(type);
  // The total comes from the bytes really passed in, while signatureSize is never compared with
  // them. Two SHA-256 entries give 28 + 0 + 2 * 48 = 124.
  AppendLe(&out, SIGNATURE_LIST_FIXED_SIZE + header.size() + body, 4);
  AppendLe(&out, header.size(), 4);
  AppendLe(&out, signatureSize, 4);
  out.insert(out.end(), header.begin(), header.end());
  for (const Bytes& s : signatures) out.insert(out.end(), s.begin(), s.end());
  return out;
}

Bytes X509List(const std::vector<Bytes>& certificates, const EFI_GUID& owner) {
  // Checked first because front() below needs at least one element.
  if (certificates.empty()) throw std::runtime_error("X509List needs a certificate");
  std::vector<Bytes> entries;
  for (const Bytes& der : certificates) {
    if (der.size() != certificates.front().size()) throw std::runtime_error("certificates of one list differ in size");
    entries.push_back(SignatureEntry(owner, der));
  }
  // The 16 is the owner GUID before each certificate, so 800-byte certificates give a signature
  // size of 816.
  return SignatureList(EFI_CERT_X509_GUID, static_cast<std::uint32_t>(16 + certificates.front().size()), entries);
}

Bytes Sha256List(const std::vector<Bytes>& hashes, const EFI_GUID& owner) {
  std::vector<Bytes> entries;
  for (const Bytes& hash : hashes) entries.push_back(SignatureEntry(owner, hash));
  // 48 is the 16-byte owner plus a 32-byte hash. No hashes give a list of fixed fields only.
  return SignatureList(EFI_CERT_SHA256_GUID, 48, entries);
}

Bytes FilledHash(std::uint8_t fill) { return Bytes(32, fill); }

EFI_TIME TimeStamp(std::uint16_t year, std::uint8_t month, std::uint8_t day, std::uint8_t hour, std::uint8_t minute,
                   std::uint8_t second) {
  // Zeroing matters because the whole struct is later copied byte for byte into the signed string
  // and the request.
  EFI_TIME time{};
  time.Year = year;
  time.Month = month;
  time.Day = day;
  time.Hour = hour;
  time.Minute = minute;
  time.Second = second;
  return time;
}

Bytes SignedByteString(const std::u16string& name, const EFI_GUID& vendor, std::uint32_t attributes,
                       const EFI_TIME& time, const Bytes& payload) {
  Bytes out;
  for (char16_t c : name) AppendLe(&out, c, 2);
  Bytes guid = GuidBytes(vendor);
  out.insert(out.end(), guid.begin(), guid.end());
  AppendLe(&out, attributes, 4);
  const auto* stamp = reinterpret_cast<const std::uint8_t*>(&time);
  out.insert(out.end(), stamp, stamp + sizeof(EFI_TIME));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes AuthenticatedRequest(const EFI_TIME& time, const Bytes& certData, const Bytes& payload) {
  Bytes out;
  const auto* stamp = reinterpret_cast<const std::uint8_t*>(&time);
  out.insert(out.end(), stamp, stamp + sizeof(EFI_TIME));
  // Counts the certificate header and certData, but neither the time stamp nor the payload. With
  // 1000 bytes of certData it is 24 + 1000 = 1024, and the payload starts at 16 + 1024 = 1040.
  AppendLe(&out, WIN_CERTIFICATE_UEFI_GUID_FIXED_SIZE + certData.size(), 4);  // dwLength
  AppendLe(&out, WIN_CERT_REVISION, 2);
  AppendLe(&out, WIN_CERT_TYPE_EFI_GUID, 2);
  Bytes certType = GuidBytes(EFI_CERT_TYPE_PKCS7_GUID);
  out.insert(out.end(), certType.begin(), certType.end());
  out.insert(out.end(), certData.begin(), certData.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes SignedRequest(const std::u16string& name, const EFI_GUID& vendor, std::uint32_t attributes, const EFI_TIME& time,
                    const Bytes& payload, const SignOptions& options) {
  // Time and payload must be the same in both calls, or the signature would cover other bytes than
  // the request carries. Name, vendor and attributes enter only the signed string, so whoever
  // checks the request has to supply them again.
  Bytes signature = SignDetached(SignedByteString(name, vendor, attributes, time, payload), options);
  return AuthenticatedRequest(time, signature, payload);
}

}  // namespace authtest
