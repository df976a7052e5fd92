// CheckUefiDefinedVariable: the first check handler. It refuses names without a property in the
// UEFI namespaces and validates the contents of the global variables.
#include "common/guid.h"
#include "guids.h"
#include "mm_variable_protocol.h"
#include "uefi_variable_rules.h"
#include "var_check.h"
#include "var_check_names.h"

namespace var {

EFI_STATUS EFIAPI CheckUefiDefinedVariable(const CHAR16* Name, const EFI_GUID* VendorGuid, UINT32 Attributes,
                                           UINTN PayloadSize, const VOID* Payload) {
  if (Name == nullptr || VendorGuid == nullptr) return EFI_INVALID_PARAMETER;

  // 1. Deletions pass.
  if ((Attributes & EFI_VARIABLE_APPEND_WRITE) == 0 && (PayloadSize == 0 || Attributes == 0)) return EFI_SUCCESS;

  // 2. Hardware-error records exist only as HwErrRec#### under their own vendor GUID.
  if ((Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0) {
    if (!common::GuidEquals(VendorGuid, &EFI_HARDWARE_ERROR_VARIABLE) ||
        !MatchesNumberedPattern(Name, u"HwErrRec####")) {
      return EFI_INVALID_PARAMETER;
    }
  }

  // 3. No unregistered names in the UEFI namespaces.
  if (IsUefiNamespace(VendorGuid)) {
    VAR_CHECK_PROPERTY property{};
    if (GetProperty(Name, VendorGuid, &property) == EFI_NOT_FOUND) return EFI_INVALID_PARAMETER;
  }

  // 4. Only global variables with data have their contents examined.
  if (PayloadSize == 0 || !common::GuidEquals(VendorGuid, &EFI_GLOBAL_VARIABLE)) return EFI_SUCCESS;

  // 5-6. The row's validator, against the row's built-in property.
  const UEFI_VARIABLE_RULE* rule = FindGlobalVariableRule(Name);
  if (rule == nullptr || rule->Validator == nullptr) return EFI_SUCCESS;
  return rule->Validator(rule->Property, PayloadSize, Payload);
}

}  // namespace var
