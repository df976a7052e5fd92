// Builders for the values and requests of authenticated variables: EFI_SIGNATURE_LISTs, the byte
// string a time-based write must sign, and EFI_VARIABLE_AUTHENTICATION_2 requests laid out as the
// common signing tools write .auth files (timestamp, WIN_CERTIFICATE_UEFI_GUID with the PKCS#7
// signature, then the new value).
#pragma once

#include <string>
#include <vector>

#include "efi_guid.h"
#include "efi_time.h"
#include "support/bytes.h"
#include "support/signing.h"
#include "support/test_keys.h"

namespace authtest {

// An owner GUID for test signatures.
inline constexpr EFI_GUID kTestOwner = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

Bytes GuidBytes(const EFI_GUID& guid);

// One EFI_SIGNATURE_DATA: the owner GUID and the data.
Bytes SignatureEntry(const EFI_GUID& owner, const Bytes& data);

// One EFI_SIGNATURE_LIST of Type whose signatures (each an EFI_SIGNATURE_DATA) are SignatureSize
// bytes long. The sizes are written as given, so tests can build malformed lists too.
Bytes SignatureList(const EFI_GUID& type, std::uint32_t signatureSize, const std::vector<Bytes>& signatures,
                    const Bytes& header = {});

// An EFI_CERT_X509_GUID list holding the DER certificates, one per signature (they must be of
// equal length, as one list has one SignatureSize).
Bytes X509List(const std::vector<Bytes>& certificates, const EFI_GUID& owner = kTestOwner);
// An EFI_CERT_SHA256_GUID list holding the 32-byte hashes.
Bytes Sha256List(const std::vector<Bytes>& hashes, const EFI_GUID& owner = kTestOwner);
// A 32-byte hash whose bytes are all Fill.
Bytes FilledHash(std::uint8_t fill);

// A descriptor time stamp: only the date and time fields set.
EFI_TIME TimeStamp(std::uint16_t year, std::uint8_t month = 1, std::uint8_t day = 1, std::uint8_t hour = 0,
                   std::uint8_t minute = 0, std::uint8_t second = 0);

// VariableName (no terminator) || VendorGuid || Attributes || TimeStamp || payload.
Bytes SignedByteString(const std::u16string& name, const EFI_GUID& vendor, std::uint32_t attributes,
                       const EFI_TIME& time, const Bytes& payload);

// EFI_VARIABLE_AUTHENTICATION_2 with CertData, followed by the payload.
Bytes AuthenticatedRequest(const EFI_TIME& time, const Bytes& certData, const Bytes& payload);

// A whole signed request: the signed byte string signed as Options say (bare SignedData unless
// they say otherwise), wrapped in the descriptor, followed by the payload.
Bytes SignedRequest(const std::u16string& name, const EFI_GUID& vendor, std::uint32_t attributes, const EFI_TIME& time,
                    const Bytes& payload, const SignOptions& options);

}  // namespace authtest
