// The SetVariable front end: argument, attribute and size rules, the memory-overwrite lock, the
// variable checks, the phase rules, the nesting count and the language synchronisation, before
// the write itself.
#pragma once

#include "efi_guid.h"
#include "efi_status.h"
#include "var_service_state.h"

namespace var {

[[nodiscard]] EFI_STATUS SetVariable(VAR_SERVICE_STATE& State, const CHAR16* Name, const EFI_GUID* VendorGuid,
                                     UINT32 Attributes, UINTN DataSize, const VOID* Data);

// Keeps "PlatformLang" and "Lang" in step with each other before a write of Name with Data;
// runs only for a write with data. EFI_WRITE_PROTECTED for a codes variable at runtime.
[[nodiscard]] EFI_STATUS SynchroniseLanguages(VAR_SERVICE_STATE& State, const CHAR16* Name, const VOID* Data,
                                              UINTN DataSize);

// Name equals the null-terminated ASCII-range name Expected.
bool IsNamed(const CHAR16* Name, const CHAR16* Expected);

}  // namespace var
