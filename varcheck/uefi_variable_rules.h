// The rules for variables that UEFI itself defines: the properties registered at start-up, the
// content validators, and CheckUefiDefinedVariable, the first check handler.
#pragma once

#include "efi_guid.h"
#include "mm_var_check_protocol.h"

namespace var {

// A content validator: EFI_SUCCESS or EFI_INVALID_PARAMETER. Row is the rule's own built-in
// property, whatever the property table holds now. Payload comes from the normal world: no
// validator reads outside [Payload, Payload + PayloadSize), whatever lengths the payload claims.
using PAYLOAD_VALIDATOR = EFI_STATUS (*)(const VAR_CHECK_PROPERTY& Row, UINTN PayloadSize, const VOID* Payload);

struct UEFI_VARIABLE_RULE {
  const CHAR16* Name;  // an exact name, or a pattern such as u"Boot####"
  VAR_CHECK_PROPERTY Property;
  PAYLOAD_VALIDATOR Validator;  // null: the content is not examined
};

struct UEFI_NAMESPACE_RULE {
  const CHAR16* Name;
  const EFI_GUID* VendorGuid;
  VAR_CHECK_PROPERTY Property;
};

// The rule for a name under EFI_GLOBAL_VARIABLE: exact names first, then the numbered patterns.
const UEFI_VARIABLE_RULE* FindGlobalVariableRule(const CHAR16* Name);

// True for the vendor GUIDs in which every variable must have a property.
bool IsUefiNamespace(const EFI_GUID* VendorGuid);

EFI_STATUS ValidateAsciiString(const VAR_CHECK_PROPERTY& Row, UINTN PayloadSize, const VOID* Payload);
EFI_STATUS ValidateDevicePathVariable(const VAR_CHECK_PROPERTY& Row, UINTN PayloadSize, const VOID* Payload);
EFI_STATUS ValidateSizeMultiple(const VAR_CHECK_PROPERTY& Row, UINTN PayloadSize, const VOID* Payload);
EFI_STATUS ValidateLoadOption(const VAR_CHECK_PROPERTY& Row, UINTN PayloadSize, const VOID* Payload);
EFI_STATUS ValidateKeyOption(const VAR_CHECK_PROPERTY& Row, UINTN PayloadSize, const VOID* Payload);

// A chain of device-path nodes, ending with an end-of-entire-path node, lying within MaxSize
// bytes (0: no limit, for paths that do not come from outside).
bool DevicePathIsWellFormed(const VOID* Path, UINTN MaxSize);

EFI_STATUS EFIAPI CheckUefiDefinedVariable(const CHAR16* Name, const EFI_GUID* VendorGuid, UINT32 Attributes,
                                           UINTN PayloadSize, const VOID* Payload);

}  // namespace var
