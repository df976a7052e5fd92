// The variable check framework as the rest of VarService sees it: start-up, the end-of-DXE lock,
// the three operations of MM_VAR_CHECK_PROTOCOL, the check that SetVariable runs before it
// writes, and the two property requests of the variable MM protocol.
#pragma once

#include "efi_guid.h"
#include "mm_system_table.h"
#include "mm_var_check_protocol.h"

namespace var {

// Whether the current SetVariable comes from an MM driver (MM_VARIABLE_PROTOCOL) or from anywhere
// else, the normal world included. Only trusted requests may write read-only variables.
enum class VAR_REQUEST_SOURCE : UINT32 { Untrusted = 0, Trusted = 1 };

enum class PATTERN_MATCH { Off, On };

// Allocates a fresh, empty framework record (no properties, no handlers, not locked) and makes it
// the current one. EFI_OUT_OF_RESOURCES when the pool is empty; the previous record, if any, then
// stays current.
[[nodiscard]] EFI_STATUS InitializeVariableChecks(EFI_MM_SYSTEM_TABLE* Mmst);

// The UEFI-defined properties and their checker, registered at start-up before the store opens.
[[nodiscard]] EFI_STATUS RegisterUefiDefinedChecks();

// The framework's end-of-DXE step.
void LockVariableChecks();
bool ChecksLocked();

// The interface to install under MM_VAR_CHECK_PROTOCOL_GUID; null before initialisation.
MM_VAR_CHECK_PROTOCOL* VariableCheckProtocol();

// The property that governs Name under VendorGuid (registered list first, then the pattern
// slots), or null. The answer may be a slot with Revision 0, which means no property.
VAR_CHECK_PROPERTY* FindProperty(const CHAR16* Name, const EFI_GUID* VendorGuid, PATTERN_MATCH Match);

EFI_STATUS EFIAPI RegisterCheckHandler(VAR_CHECK_HANDLER Handler);
EFI_STATUS EFIAPI SetProperty(const CHAR16* Name, const EFI_GUID* VendorGuid, const VAR_CHECK_PROPERTY* Property);
EFI_STATUS EFIAPI GetProperty(const CHAR16* Name, const EFI_GUID* VendorGuid, VAR_CHECK_PROPERTY* Property);

// SetVariable's check step: Payload is the data without any authentication descriptor. Before the
// end of DXE every write passes; after it the property and every handler apply.
[[nodiscard]] EFI_STATUS ApplyVariableChecks(const CHAR16* Name, const EFI_GUID* VendorGuid, UINT32 Attributes,
                                             UINTN PayloadSize, const VOID* Payload, VAR_REQUEST_SOURCE Source);

// Property requests of the variable MM protocol, on a VAR_MM_PROPERTY payload (VendorGuid at 0,
// NameSize at 16, the VAR_CHECK_PROPERTY at 24, Name at 48) of PayloadLength bytes.
//
// EFI_ACCESS_DENIED unless NameSize + 48 fits in the payload, NameSize is at least 2 and the
// name's last 16-bit unit is its terminator; EFI_SUCCESS otherwise. The handler answers a failure
// of this check without copying anything back.
[[nodiscard]] EFI_STATUS CheckPropertyMessage(const UINT8* Payload, UINTN PayloadLength);
// Function 9 (the handler refuses it after the end of DXE): the name check, then SetProperty with
// the message's name, GUID and property.
[[nodiscard]] EFI_STATUS SetPropertyFromMessage(const UINT8* Payload, UINTN PayloadLength);
// Function 10, on the private copy: the name check, then GetProperty; on success the property is
// written into the payload at 24.
[[nodiscard]] EFI_STATUS GetPropertyIntoMessage(UINT8* Payload, UINTN PayloadLength);

}  // namespace var
