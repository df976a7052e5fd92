// The Secure Boot mode state: the platform mode (setup while no PK is enrolled, user otherwise),
// the variables derived from it (SetupMode, SecureBoot, SecureBootEnable), custom mode, and the
// record of whether the vendor's keys were changed (VendorKeysNv, VendorKeys).
#pragma once

#include "efi_guid.h"
#include "efi_status.h"
#include "efi_types.h"

namespace var {

// True when CustomMode exists and its first byte is 1.
[[nodiscard]] bool IsCustomMode();

// Sets the platform mode (MODE_USER or MODE_SETUP) and, before the operating system has taken
// over, SecureBoot and SecureBootEnable with it. EFI_NOT_FOUND when SetupMode is missing or Mode
// is neither mode; otherwise the status of the first write that failed. A mode already changed
// is not rolled back.
EFI_STATUS SwitchMode(UINT32 Mode);

// Records, once, that the key variables no longer hold what the vendor provided.
EFI_STATUS MarkVendorKeysModified();

// The current platform mode; MODE_SETUP before the layer has started.
UINT32 SetupModeValue();

// An internal write of one of the layer's own variables, through Update: no authentication, no
// property check.
EFI_STATUS WriteModeVariable(const CHAR16* Name, const EFI_GUID& Guid, UINT32 Attributes, const void* Value,
                             UINTN Size);

}  // namespace var
