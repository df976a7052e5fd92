// The files of Secure Boot key management, built on the host with OpenSSL: EFI_SIGNATURE_LISTs of
// X.509 certificates or SHA-256 hashes, and the .auth layout of a time-based authenticated write
// (EFI_VARIABLE_AUTHENTICATION_2 with a detached PKCS#7 SignedData over the signed byte string,
// followed by the payload), as the common signing tools write it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "efi_guid.h"
#include "efi_time.h"

namespace spvar {

using Bytes = std::vector<uint8_t>;

// A certificate file in PEM or DER form, as DER. Throws std::runtime_error when it holds none.
Bytes LoadCertificateDer(const std::string& path);

// One EFI_CERT_X509_GUID list holding one certificate.
Bytes X509SignatureList(const Bytes& certificateDer, const EFI_GUID& owner);
// One EFI_CERT_SHA256_GUID list holding the 32-byte hashes.
Bytes Sha256SignatureList(const std::vector<Bytes>& hashes, const EFI_GUID& owner);

// "2026-12-23T10:00:00" or "2026-12-23 10:00:00" (UTC); nullopt when malformed or out of range.
std::optional<EFI_TIME> ParseTimestamp(const std::string& text);
EFI_TIME CurrentTimestamp();

// Name (UTF-16, no terminator) || VendorGuid || Attributes || TimeStamp || Payload: what the
// signature of a time-based authenticated write covers.
Bytes SignedByteString(const std::string& name, const EFI_GUID& vendor, uint32_t attributes, const EFI_TIME& time,
                       const Bytes& payload);

// The whole .auth file: the byte string signed with the key and certificate (PEM files; SHA-256;
// the certificate carried in the signature), as bare SignedData inside the descriptor, then the
// payload. Throws std::runtime_error when the key or certificate cannot be used.
Bytes SignAuthenticatedWrite(const std::string& name, const EFI_GUID& vendor, uint32_t attributes,
                             const EFI_TIME& time, const Bytes& payload, const std::string& keyPath,
                             const std::string& certificatePath);

// What a signature list value holds, for people: one line per signature ("x509 CN=..." or
// "sha256 <hex>"), or a line saying where the lists stop making sense.
std::vector<std::string> DescribeSignatureLists(const Bytes& value);

// The offset of the payload inside a .auth file (after the descriptor), or nullopt when the file
// is too short for the descriptor its length field claims.
std::optional<size_t> AuthPayloadOffset(const Bytes& file);

}  // namespace spvar
