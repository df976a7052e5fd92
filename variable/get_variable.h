// GetVariable and GetNextVariableName as the service answers them, with the UEFI semantics:
// the runtime rule applies, a too small buffer gets EFI_BUFFER_TOO_SMALL and the needed size.
#pragma once

#include "efi_guid.h"
#include "efi_status.h"
#include "var_service_state.h"

namespace var {

// Attributes may be null. On EFI_SUCCESS and EFI_BUFFER_TOO_SMALL *DataSize is the variable's
// size and *Attributes (if given) its attributes. EFIAPI, and its path to a found variable calls
// only EFIAPI code: the MMI handler and the protocol call it, and on the x86_64 host an EFIAPI
// function that calls a function of the host's convention saves ten vector registers around it.
EFI_STATUS EFIAPI GetVariable(const VAR_SERVICE_STATE& State, const CHAR16* Name, const EFI_GUID* VendorGuid,
                       UINT32* Attributes, UINTN* DataSize, VOID* Data);

// *NameSize is the size of the Name buffer on input and the size of the next name on output.
EFI_STATUS GetNextVariableName(const VAR_SERVICE_STATE& State, UINTN* NameSize, CHAR16* Name, EFI_GUID* VendorGuid);

}  // namespace var
