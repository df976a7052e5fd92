// The certificate databases: certdb (for non-volatile variables) and certdbv (for volatile ones)
// under CERT_DB_GUID bind every private time-based authenticated variable to the identity of the
// signer that created it. A value is ListSize (4 bytes, the whole value's length) followed by
// CERT_DB_ENTRY records without gaps:
//   VendorGuid (16), EntrySize (4) = 28 + 2 x NameLength + CertDataSize, NameLength (4, UTF-16
//   units, no terminator), CertDataSize (4), Name, CertData.
// CertData is the 32-byte SHA-256 signer digest in every entry this system writes; any other size
// holds a whole SIGNER_CERT_STACK, which is accepted but never written.
#pragma once

#include "efi_guid.h"
#include "efi_status.h"
#include "efi_types.h"

namespace var {

inline constexpr UINTN CERT_DB_LIST_SIZE_BYTES = 4;
inline constexpr UINTN CERT_DB_ENTRY_GUID_OFFSET = 0;
inline constexpr UINTN CERT_DB_ENTRY_SIZE_OFFSET = 16;
inline constexpr UINTN CERT_DB_ENTRY_NAME_LENGTH_OFFSET = 20;
inline constexpr UINTN CERT_DB_ENTRY_CERT_SIZE_OFFSET = 24;
inline constexpr UINTN CERT_DB_ENTRY_FIXED_SIZE = 28;
inline constexpr UINT32 CERT_DB_ATTRIBUTES = 0x27;           // NV, BS, RT, time-based authenticated
inline constexpr UINT32 CERT_DB_VOLATILE_ATTRIBUTES = 0x26;  // BS, RT, time-based authenticated

inline constexpr CHAR16 CERT_DB_NAME[] = u"certdb";
inline constexpr CHAR16 CERT_DB_VOLATILE_NAME[] = u"certdbv";

// Where FindSignerBinding found an entry, as offsets from the start of the database value.
struct SIGNER_BINDING {
  UINTN CertDataOffset;
  UINTN CertDataSize;
  UINTN EntryOffset;
  UINTN EntrySize;
};

// EFI_SUCCESS with the entry for VariableName under VendorGuid; EFI_NOT_FOUND when there is none;
// EFI_INVALID_PARAMETER for missing arguments, a ListSize other than DbSize, or an entry whose
// sizes do not fit the value.
EFI_STATUS FindSignerBinding(const CHAR16* VariableName, const EFI_GUID* VendorGuid, const UINT8* DbValue,
                             UINTN DbSize, SIGNER_BINDING* Binding);

// True when the signer of an update (the SIGNER_CERT_STACK and the first signer's certificate
// from GetSignerCertificates) is the one bound to the existing variable. The database is chosen
// by the NV bit of Attributes.
[[nodiscard]] bool CheckSignerBinding(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32 Attributes,
                                      const UINT8* CertStack, UINTN CertStackSize, const UINT8* FirstSignerCert,
                                      UINTN FirstSignerCertSize);

// Binds a newly created variable to its signer. False when the database is missing, already holds
// an entry for the variable, would grow beyond MaxCertDbSize, or cannot be written.
[[nodiscard]] bool InsertSignerBinding(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32 Attributes,
                                       const UINT8* CertStack, UINTN CertStackSize, const UINT8* FirstSignerCert,
                                       UINTN FirstSignerCertSize);

// Removes the variable's entry. EFI_SUCCESS on an empty database; EFI_NOT_FOUND when a non-empty
// one holds no entry for it; otherwise the status of the lookup or of the write.
EFI_STATUS DeleteSignerBinding(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32 Attributes);

// Start-up: creates certdb empty when missing or removes its orphan entries (those whose variable
// is gone or no longer time-based authenticated), then writes certdbv empty.
EFI_STATUS StartCertificateDatabases();

}  // namespace var
