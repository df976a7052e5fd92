// Authenticated write processing: which path a SetVariable request takes (the Secure Boot key
// variables, the key databases, private time-based authenticated variables, plain variables), and
// the verification of an EFI_VARIABLE_AUTHENTICATION_2 descriptor against the signer each path
// requires.
#pragma once

#include "efi_guid.h"
#include "efi_status.h"
#include "efi_time.h"
#include "efi_types.h"

namespace var {

// Whose certificate must have made the signature of a time-based write.
enum class SIGNER_KIND {
  Pk,       // the certificate enrolled in PK
  Kek,      // any X.509 certificate enrolled in KEK
  Payload,  // the certificate the new value carries (a PK enrolled in setup mode)
  Private,  // the signer bound to the variable when it was created
};

// The descriptor at the start of a time-based request, with every length checked against the
// request: SigData lies inside the request, and the payload is what follows it.
struct AUTH2_DESCRIPTOR {
  EFI_TIME TimeStamp;  // a copy: the request may place it at any alignment
  UINT16 CertificateType;
  EFI_GUID CertType;
  const UINT8* SigData;
  UINTN SigDataSize;
  UINT8* Payload;
  UINTN PayloadSize;
};

// False unless DataSize >= 40 and 24 <= dwLength <= DataSize - 16.
[[nodiscard]] bool ReadAuth2Descriptor(VOID* Data, UINTN DataSize, AUTH2_DESCRIPTOR* Descriptor);

// True when New is strictly later than Stored (year down to second; the rest takes no part).
[[nodiscard]] bool IsLaterTime(const EFI_TIME& Stored, const EFI_TIME& New);

// The PK, KEK and first-stage db/dbx/dbt path: direct in setup mode (not for PK) or in custom mode
// with presence, otherwise verified against PK (user mode) or the new PK itself (setup mode).
EFI_STATUS ProcessKeyWrite(CHAR16* VariableName, EFI_GUID* VendorGuid, VOID* Data, UINTN DataSize, UINT32 Attributes,
                           bool IsPk);

// Verifies and performs one time-based write; Deleted (may be null) tells whether the write
// removed an existing variable.
EFI_STATUS VerifyTimeBasedWrite(CHAR16* VariableName, EFI_GUID* VendorGuid, VOID* Data, UINTN DataSize,
                                UINT32 Attributes, SIGNER_KIND Signer, bool* Deleted);

}  // namespace var
