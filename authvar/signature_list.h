// Signature lists: the values of the key variables are sequences of EFI_SIGNATURE_LIST records.
// CheckSignatureLists decides whether a new value is well formed before it is stored; the append
// merge drops the signatures that the stored value already holds before a key database grows.
#pragma once

#include "auth_store_services.h"
#include "efi_guid.h"
#include "efi_status.h"
#include "efi_time.h"
#include "efi_types.h"

namespace var {

// The fixed part of one EFI_SIGNATURE_LIST, read from an unaligned value.
struct SIGNATURE_LIST_FIELDS {
  EFI_GUID SignatureType;
  UINT32 SignatureListSize;
  UINT32 SignatureHeaderSize;
  UINT32 SignatureSize;
};

// Reads the list at Offset of Value when the rest of the value holds both the fixed part and the
// whole SignatureListSize; false otherwise (the end of a walk).
[[nodiscard]] bool ReadWholeSignatureList(const UINT8* Value, UINTN ValueSize, UINTN Offset,
                                          SIGNATURE_LIST_FIELDS* List);

// The signatures of a list that can be counted: SignatureSize is non-zero, the header fits inside
// the list, and the rest is a whole number of signatures. Sets the offset of the first signature
// (from the list start) and the count.
[[nodiscard]] bool CountSignatures(const SIGNATURE_LIST_FIELDS& List, UINTN* FirstOffset, UINTN* Count);

// EFI_SUCCESS, or EFI_INVALID_PARAMETER for a malformed value of PK, KEK, db, dbx or dbt (or a PK
// with more than one signature). Other variables are not examined.
EFI_STATUS CheckSignatureLists(const CHAR16* VariableName, const EFI_GUID* VendorGuid, const UINT8* Payload,
                               UINTN PayloadSize);

// The append merge: builds in Scratch (at least PayloadSize bytes) the payload without the
// signatures that Stored already holds (same SignatureType, same SignatureSize, equal in all
// SignatureSize bytes), copies it back over Payload and returns its new length. Lists left with
// no signature vanish; a kept list's SignatureListSize counts only its kept signatures. A list the
// merge cannot count, and bytes that do not form a whole list, are kept as they came.
UINTN DropStoredSignatures(const UINT8* Stored, UINTN StoredSize, UINT8* Payload, UINTN PayloadSize, UINT8* Scratch,
                           UINTN ScratchSize);

// Writes a time-based authenticated value through Store->Update. An append to an existing KEK,
// db, dbx or dbt first drops the signatures the variable already holds (through the scratch area
// that Store lends; without it the payload is appended as it came). Payload is writable and may be
// shortened in place. The result is the status of Update.
EFI_STATUS WriteWithTimeStamp(const AUTH_STORE_SERVICES* Store, CHAR16* VariableName, EFI_GUID* VendorGuid,
                              UINT8* Payload, UINTN PayloadSize, UINT32 Attributes, EFI_TIME* TimeStamp);

}  // namespace var
