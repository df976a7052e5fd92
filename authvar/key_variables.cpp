/*
 * Tells the Secure Boot key variables from all others by comparing the vendor GUID first and then
 * the exact name, so a known name under the wrong GUID is None.
 */
#include "authvar/key_variables.h"

#include "common/guid.h"
#include "guids.h"

namespace var {

bool NameEquals(const CHAR16* Name, const CHAR16* Expected) {
  if (Name == nullptr || Expected == nullptr) return false;
  for (UINTN i = 0;; ++i) {
    if (Name[i] != Expected[i]) return false;
    // Both strings end here, as the characters just matched; "db" against "dbx" already failed at
    // index 2.
    if (Name[i] == 0) return true;
  }
}

KeyVariable ClassifyKeyVariable(const CHAR16* Name, const EFI_GUID* VendorGuid) {
  if (Name == nullptr || VendorGuid == nullptr) return KeyVariable::None;
  if (common::GuidEquals(*VendorGuid, EFI_GLOBAL_VARIABLE)) {
    if (NameEquals(Name, u"PK")) return KeyVariable::Pk;
    if (NameEquals(Name, u"KEK")) return KeyVariable::Kek;
  } else if (common::GuidEquals(*VendorGuid, EFI_IMAGE_SECURITY_DATABASE_GUID)) {
    if (NameEquals(Name, u"db")) return KeyVariable::Db;
    if (NameEquals(Name, u"dbx")) return KeyVariable::Dbx;
    if (NameEquals(Name, u"dbt")) return KeyVariable::Dbt;
  }
  return KeyVariable::None;
}

}  // namespace var
