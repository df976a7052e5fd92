// The Secure Boot key variables: PK and KEK under the global variable GUID, db, dbx and dbt under
// the image security database GUID. Names compare exactly (case-sensitive UTF-16).
#pragma once

#include "efi_guid.h"
#include "efi_types.h"

namespace var {

enum class KeyVariable { None, Pk, Kek, Db, Dbx, Dbt };

// Which key variable Name and VendorGuid denote; Name is zero-terminated.
KeyVariable ClassifyKeyVariable(const CHAR16* Name, const EFI_GUID* VendorGuid);

// True for a zero-terminated Name equal to the zero-terminated Expected. Stops at the first
// difference, so it never reads past the shorter string's terminator.
bool NameEquals(const CHAR16* Name, const CHAR16* Expected);

}  // namespace var
