// The tables of UEFI-defined variables, and their registration at start-up.
#include "uefi_variable_rules.h"

#include "common/guid.h"
#include "guids.h"
#include "mm_variable_protocol.h"
#include "var_check.h"
#include "var_check_names.h"

namespace var {
namespace {

// Holds the names, attributes, access and size limits of the UEFI-defined variables and feeds them
// to the property table. RegisterUefiDefinedChecks hands each row to SetProperty and then adds
// CheckUefiDefinedVariable as a handler. That handler comes back here: IsUefiNamespace tells it
// whether a name without a property must be refused, and FindGlobalVariableRule gives it the
// content validator. Validators work from the constant rows, so a later SetProperty on the same
// name changes the limits ApplyVariableChecks enforces but not what a validator sees.
constexpr UINT32 BS_RT = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 NV_BS_RT = EFI_VARIABLE_NON_VOLATILE | BS_RT;
// Attributes in a row are matched exactly, apart from the append bit: with 0x27 here, a write of
// PK with 0x07 is refused, not just one with extra bits.
constexpr UINT32 NV_BS_RT_AT = NV_BS_RT | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
constexpr UINT32 NV_BS_RT_HR = NV_BS_RT | EFI_VARIABLE_HARDWARE_ERROR_RECORD;
constexpr UINT16 WRITABLE = 0;
// Binds untrusted callers alone: ApplyVariableChecks lets a trusted source past it, so MM drivers
// can still write variables such as SetupMode.
constexpr UINT16 READ_ONLY = VAR_PROPERTY_READ_ONLY;
constexpr UINT64 NO_LIMIT = VAR_CHECK_NO_SIZE_LIMIT;

// Takes the attributes first for readable rows, while the structure wants the access before them.
// MinSize has a second use in rows with ValidateSizeMultiple, where it is also the element size:
// BootOrder has 2, so 6 bytes pass and 5 are refused, and SignatureSupport has 16, so 32 pass and
// 40 are refused.
constexpr VAR_CHECK_PROPERTY Rule(UINT32 Attributes, UINT16 Access, UINT64 MinSize, UINT64 MaxSize) {
  return {VAR_CHECK_PROPERTY_REVISION, Access, Attributes, MinSize, MaxSize};
}

// EFI_GLOBAL_VARIABLE names.
constexpr UEFI_VARIABLE_RULE kGlobalVariables[] = {
    {u"LangCodes",              Rule(BS_RT,       WRITABLE,  1, NO_LIMIT), ValidateAsciiString},
    {u"Lang",                   Rule(NV_BS_RT,    WRITABLE,  1, NO_LIMIT), ValidateAsciiString},
    {u"Timeout",                Rule(NV_BS_RT,    WRITABLE,  2, 2),        nullptr},
    {u"PlatformLangCodes",      Rule(BS_RT,       WRITABLE,  1, NO_LIMIT), ValidateAsciiString},
    {u"PlatformLang",           Rule(NV_BS_RT,    WRITABLE,  1, NO_LIMIT), ValidateAsciiString},
    {u"ConIn",                  Rule(NV_BS_RT,    WRITABLE,  4, NO_LIMIT), ValidateDevicePathVariable},
    {u"ConOut",                 Rule(NV_BS_RT,    WRITABLE,  4, NO_LIMIT), ValidateDevicePathVariable},
    {u"ErrOut",                 Rule(NV_BS_RT,    WRITABLE,  4, NO_LIMIT), ValidateDevicePathVariable},
    {u"ConInDev",               Rule(BS_RT,       WRITABLE,  4, NO_LIMIT), ValidateDevicePathVariable},
    {u"ConOutDev",              Rule(BS_RT,       WRITABLE,  4, NO_LIMIT), ValidateDevicePathVariable},
    {u"ErrOutDev",              Rule(BS_RT,       WRITABLE,  4, NO_LIMIT), ValidateDevicePathVariable},
    {u"BootOrder",              Rule(NV_BS_RT,    WRITABLE,  2, NO_LIMIT), ValidateSizeMultiple},
    {u"BootNext",               Rule(NV_BS_RT,    WRITABLE,  2, 2),        nullptr},
    {u"BootCurrent",            Rule(BS_RT,       WRITABLE,  2, 2),        nullptr},
    {u"BootOptionSupport",      Rule(BS_RT,       WRITABLE,  4, 4),        nullptr},
    {u"DriverOrder",            Rule(NV_BS_RT,    WRITABLE,  2, NO_LIMIT), ValidateSizeMultiple},
    {u"SysPrepOrder",           Rule(NV_BS_RT,    WRITABLE,  2, NO_LIMIT), ValidateSizeMultiple},
    {u"HwErrRecSupport",        Rule(NV_BS_RT,    WRITABLE,  2, 2),        nullptr},
    {u"SetupMode",              Rule(BS_RT,       READ_ONLY, 1, 1),        nullptr},
    {u"KEK",                    Rule(NV_BS_RT_AT, WRITABLE,  1, NO_LIMIT), nullptr},
    {u"PK",                     Rule(NV_BS_RT_AT, WRITABLE,  1, NO_LIMIT), nullptr},
    {u"SignatureSupport",       Rule(BS_RT,       READ_ONLY, 16, NO_LIMIT), ValidateSizeMultiple},
    {u"SecureBoot",             Rule(BS_RT,       READ_ONLY, 1, 1),        nullptr},
    {u"KEKDefault",             Rule(BS_RT,       READ_ONLY, 1, NO_LIMIT), nullptr},
    {u"PKDefault",              Rule(BS_RT,       READ_ONLY, 1, NO_LIMIT), nullptr},
    {u"dbDefault",              Rule(BS_RT,       READ_ONLY, 1, NO_LIMIT), nullptr},
    {u"dbxDefault",             Rule(BS_RT,       READ_ONLY, 1, NO_LIMIT), nullptr},
    {u"dbtDefault",             Rule(BS_RT,       READ_ONLY, 1, NO_LIMIT), nullptr},
    {u"OsIndicationsSupported", Rule(BS_RT,       WRITABLE,  8, 8),        nullptr},
    {u"OsIndications",          Rule(NV_BS_RT,    WRITABLE,  8, 8),        nullptr},
    {u"VendorKeys",             Rule(BS_RT,       READ_ONLY, 1, 1),        nullptr},
};
// Stops the build when a row is added or lost without this count being changed too.
static_assert(sizeof(kGlobalVariables) / sizeof(kGlobalVariables[0]) == 31);

// Numbered EFI_GLOBAL_VARIABLE names, registered under their pattern names.
constexpr UEFI_VARIABLE_RULE kNumberedGlobalVariables[] = {
    {u"Boot####",             Rule(NV_BS_RT, WRITABLE, 6, NO_LIMIT),  ValidateLoadOption},
    {u"Driver####",           Rule(NV_BS_RT, WRITABLE, 6, NO_LIMIT),  ValidateLoadOption},
    {u"SysPrep####",          Rule(NV_BS_RT, WRITABLE, 6, NO_LIMIT),  ValidateLoadOption},
    {u"Key####",              Rule(NV_BS_RT, WRITABLE, 10, 22),       ValidateKeyOption},
    {u"PlatformRecovery####", Rule(BS_RT,    WRITABLE, 6, NO_LIMIT),  ValidateLoadOption},
};

// The other UEFI namespaces.
constexpr UEFI_NAMESPACE_RULE kOtherNamespaces[] = {
    {u"db",           &EFI_IMAGE_SECURITY_DATABASE_GUID, Rule(NV_BS_RT_AT, WRITABLE, 1, NO_LIMIT)},
    {u"dbx",          &EFI_IMAGE_SECURITY_DATABASE_GUID, Rule(NV_BS_RT_AT, WRITABLE, 1, NO_LIMIT)},
    {u"dbt",          &EFI_IMAGE_SECURITY_DATABASE_GUID, Rule(NV_BS_RT_AT, WRITABLE, 1, NO_LIMIT)},
    {u"HwErrRec####", &EFI_HARDWARE_ERROR_VARIABLE,      Rule(NV_BS_RT_HR, WRITABLE, 1, NO_LIMIT)},
};

// Every variable in these namespaces must have a property.
constexpr const EFI_GUID* kUefiNamespaces[] = {
    &EFI_GLOBAL_VARIABLE,
    &EFI_IMAGE_SECURITY_DATABASE_GUID,
    &EFI_HARDWARE_ERROR_VARIABLE,
};

}  // namespace

// Searches the global names alone, so the caller must have compared the vendor GUID first; db, for
// one, gives nullptr here. Exact names are tried before patterns: BootOrder hits its own row,
// Boot0001 the Boot#### row. The result points into a constant table and is not to be freed.
const UEFI_VARIABLE_RULE* FindGlobalVariableRule(const CHAR16* Name) {
  for (const UEFI_VARIABLE_RULE& rule : kGlobalVariables) {
    if (NamesEqual(Name, rule.Name)) return &rule;
  }
  for (const UEFI_VARIABLE_RULE& rule : kNumberedGlobalVariables) {
    if (MatchesNumberedPattern(Name, rule.Name)) return &rule;
  }
  return nullptr;
}

bool IsUefiNamespace(const EFI_GUID* VendorGuid) {
  for (const EFI_GUID* guid : kUefiNamespaces) {
    if (common::GuidEquals(guid, VendorGuid)) return true;
  }
  return false;
}

// Has to run after the check state exists and before the checks are locked, or SetProperty refuses
// the first row. The first failure ends it: rows already registered stay, and the handler is not
// added.
EFI_STATUS RegisterUefiDefinedChecks() {
  for (const UEFI_VARIABLE_RULE& rule : kGlobalVariables) {
    EFI_STATUS status = SetProperty(rule.Name, &EFI_GLOBAL_VARIABLE, &rule.Property);
    if (EFI_ERROR(status)) return status;
  }
  // The name goes in with its # signs as they stand. SetProperty looks it up literally and so
  // fills the matching pattern slot in place instead of adding a list entry.
  for (const UEFI_VARIABLE_RULE& rule : kNumberedGlobalVariables) {
    EFI_STATUS status = SetProperty(rule.Name, &EFI_GLOBAL_VARIABLE, &rule.Property);
    if (EFI_ERROR(status)) return status;
  }
  // These rows carry their own vendor GUID and no validator: the handler examines contents under
  // EFI_GLOBAL_VARIABLE only, so for db or dbx just the property's limits apply.
  for (const UEFI_NAMESPACE_RULE& rule : kOtherNamespaces) {
    EFI_STATUS status = SetProperty(rule.Name, rule.VendorGuid, &rule.Property);
    if (EFI_ERROR(status)) return status;
  }
  return RegisterCheckHandler(CheckUefiDefinedVariable);
}

}  // namespace var
