/*
 * Keeps the platform mode in the layer's state and the Secure Boot variables in step. Lookups and
 * writes both go through the Store of the current state, so a state must exist before either runs;
 * SetupModeValue and IsCustomMode also answer without one. A mode switch changes the state first,
 * then the stored SetupMode byte, then SecureBoot and SecureBootEnable, and it ends at the first
 * write that fails.
 */
#include "authvar/secure_boot_mode.h"

#include "authvar/auth_var_state.h"
#include "guids.h"
#include "mm_variable_protocol.h"

namespace var {
namespace {

constexpr UINT32 kBootRuntime = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kNvBoot = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

EFI_STATUS Find(const CHAR16* Name, const EFI_GUID& Guid, AUTH_VAR_INFO* Info) {
  EFI_GUID guid = Guid;
  *Info = {};
  return CurrentAuthVarState()->Store->Find(const_cast<CHAR16*>(Name), &guid, Info);
}

}  // namespace

EFI_STATUS WriteModeVariable(const CHAR16* Name, const EFI_GUID& Guid, UINT32 Attributes, const void* Value,
                             UINTN Size) {
  EFI_GUID guid = Guid;
  // Zeroing the record leaves TimeStamp null. VendorGuid points at the local copy above, so it is
  // valid only until Update returns.
  AUTH_VAR_INFO info = {};
  info.Name = const_cast<CHAR16*>(Name);
  info.VendorGuid = &guid;
  info.Attributes = Attributes;
  info.DataSize = Size;
  info.Data = const_cast<void*>(Value);
  return CurrentAuthVarState()->Store->Update(&info);
}

UINT32 SetupModeValue() {
  AUTH_VAR_STATE* state = CurrentAuthVarState();
  return state == nullptr ? MODE_SETUP : state->SetupModeValue;
}

bool IsCustomMode() {
  AUTH_VAR_INFO info;
  // The state is tested first because Find dereferences it.
  if (CurrentAuthVarState() == nullptr || EFI_ERROR(Find(u"CustomMode", CUSTOM_MODE_GUID, &info))) return false;
  return info.Data != nullptr && info.DataSize >= 1 && *static_cast<const UINT8*>(info.Data) == 1;
}

EFI_STATUS SwitchMode(UINT32 Mode) {
  AUTH_VAR_STATE* state = CurrentAuthVarState();
  AUTH_VAR_INFO setupMode;
  EFI_STATUS status = Find(u"SetupMode", EFI_GLOBAL_VARIABLE, &setupMode);
  if (EFI_ERROR(status)) return status;
  // Both refusals come before the first assignment, so a missing SetupMode or an unknown Mode
  // changes nothing.
  if (Mode != MODE_USER && Mode != MODE_SETUP) return EFI_NOT_FOUND;
  state->SetupModeValue = Mode;
  // SetupMode is volatile: its value is changed where it is stored, without a new record.
  if (setupMode.Data != nullptr && setupMode.DataSize >= 1) *static_cast<UINT8*>(setupMode.Data) = static_cast<UINT8>(Mode);
  // After the operating system has taken over, SecureBoot and SecureBootEnable keep what this
  // boot started with; the next start-up derives them again.
  if (state->Store->IsRuntime != nullptr && state->Store->IsRuntime()) return EFI_SUCCESS;

  AUTH_VAR_INFO secureBoot;
  UINT8 secureBootValue = 0;
  // The value becomes 1 only when SecureBoot already exists and Mode is MODE_USER. If the lookup
  // fails, 0 is written even in user mode, and the code below then takes the path for a disabled
  // SecureBoot.
  if (!EFI_ERROR(Find(u"SecureBoot", EFI_GLOBAL_VARIABLE, &secureBoot))) secureBootValue = Mode == MODE_USER ? 1 : 0;
  status = WriteModeVariable(u"SecureBoot", EFI_GLOBAL_VARIABLE, kBootRuntime, &secureBootValue, 1);
  if (EFI_ERROR(status)) return status;
  if (secureBootValue == 1) {
    UINT8 enable = 1;
    return WriteModeVariable(u"SecureBootEnable", SECURE_BOOT_ENABLE_GUID, kNvBoot, &enable, 1);
  }
  AUTH_VAR_INFO enable;
  // Writing no data with size 0 is the UEFI way to delete a variable. The lookup makes an absent
  // SecureBootEnable a plain success.
  if (EFI_ERROR(Find(u"SecureBootEnable", SECURE_BOOT_ENABLE_GUID, &enable))) return EFI_SUCCESS;
  return WriteModeVariable(u"SecureBootEnable", SECURE_BOOT_ENABLE_GUID, kNvBoot, nullptr, 0);
}

EFI_STATUS MarkVendorKeysModified() {
  AUTH_VAR_STATE* state = CurrentAuthVarState();
  // Zero means the change is already recorded, so repeated calls write nothing. The non-volatile
  // record is written before the volatile VendorKeys.
  if (state->VendorKeysState == 0) return EFI_SUCCESS;
  state->VendorKeysState = 0;
  UINT8 modified = 0;
  EFI_STATUS status = WriteModeVariable(u"VendorKeysNv", VENDOR_KEYS_NV_GUID,
                                        kNvBoot | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, &modified, 1);
  if (EFI_ERROR(status)) return status;
  return WriteModeVariable(u"VendorKeys", EFI_GLOBAL_VARIABLE, kBootRuntime, &modified, 1);
}

}  // namespace var
