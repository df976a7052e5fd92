// GetVariable and GetNextVariableName as the service answers them, with the UEFI semantics:
// the runtime rule applies, a too small buffer gets EFI_BUFFER_TOO_SMALL and the needed size.
#pragma once

#include "efi_guid.h"
#include "efi_status.h"
#include "var_service_state.h"

namespace var {

// Attributes may be null. On EFI_SUCCESS and EFI_BUFFER_TOO_SMALL *DataSize is the variable's
// size and *Attributes (if given) its attributes.
EFI_STATUS GetVariable(const VAR_SERVICE_STATE& State, const CHAR16* Name, const EFI_GUID* VendorGuid,
                       UINT32* Attributes, UINTN* DataSize, VOID* Data);

// *NameSize is the size of the Name buffer on input and the size of the next name on output.
EFI_STATUS GetNextVariableName(const VAR_SERVICE_STATE& State, UINTN* NameSize, CHAR16* Name, EFI_GUID* VendorGuid);

}  // namespace var
