#include "authvar/auth_var_state.h"
#include "authvar/cert_db.h"
#include "authvar/crypto_pool.h"
#include "authvar/secure_boot_mode.h"
#include "common/guid.h"
#include "common/mem.h"
#include "guids.h"
#include "mm_var_check_protocol.h"
#include "mm_variable_protocol.h"
#include "varcheck/var_check.h"
#include "variable/auth_bridge.h"

namespace var {
namespace {

constexpr UINT32 kBootRuntime = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kNvBoot = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 kVendorKeysNvAttributes = kNvBoot | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

// The signature types this layer can check, in the order SignatureSupport lists them.
constexpr const EFI_GUID* kSupportedSignatures[] = {&EFI_CERT_SHA1_GUID, &EFI_CERT_SHA256_GUID, &EFI_CERT_RSA2048_GUID,
                                                    &EFI_CERT_X509_GUID};

struct AUTH_PROPERTY {
  const CHAR16* Name;
  const EFI_GUID* Guid;
  VAR_CHECK_PROPERTY Property;
};

// Registered once the layer is on. VendorKeysNv's property names RT although the variable is
// written without it.
constexpr AUTH_PROPERTY kAuthProperties[] = {
    {u"SecureBootEnable", &SECURE_BOOT_ENABLE_GUID, {VAR_CHECK_PROPERTY_REVISION, 0, kNvBoot, 1, 1}},
    {u"CustomMode", &CUSTOM_MODE_GUID, {VAR_CHECK_PROPERTY_REVISION, 0, kNvBoot, 1, 1}},
    {u"VendorKeysNv", &VENDOR_KEYS_NV_GUID, {VAR_CHECK_PROPERTY_REVISION, VAR_PROPERTY_READ_ONLY, 0x27, 1, 1}},
    {CERT_DB_NAME, &CERT_DB_GUID,
     {VAR_CHECK_PROPERTY_REVISION, VAR_PROPERTY_READ_ONLY, CERT_DB_ATTRIBUTES, 4, VAR_CHECK_NO_SIZE_LIMIT}},
    {CERT_DB_VOLATILE_NAME, &CERT_DB_GUID,
     {VAR_CHECK_PROPERTY_REVISION, VAR_PROPERTY_READ_ONLY, CERT_DB_VOLATILE_ATTRIBUTES, 4, VAR_CHECK_NO_SIZE_LIMIT}},
};

EFI_STATUS Find(const CHAR16* Name, const EFI_GUID& Guid, AUTH_VAR_INFO* Info) {
  EFI_GUID guid = Guid;
  *Info = {};
  return CurrentAuthVarState()->Store->Find(const_cast<CHAR16*>(Name), &guid, Info);
}

UINT8 FirstByte(const AUTH_VAR_INFO& Info) {
  return Info.Data != nullptr && Info.DataSize >= 1 ? *static_cast<const UINT8*>(Info.Data) : 0;
}

// Steps that read and write the mode variables; the first failure ends the start-up.
EFI_STATUS StartModeVariables(AUTH_VAR_STATE* State) {
  AUTH_VAR_INFO info;
  State->SetupModeValue = EFI_ERROR(Find(u"PK", EFI_GLOBAL_VARIABLE, &info)) ? MODE_SETUP : MODE_USER;
  UINT8 setupMode = static_cast<UINT8>(State->SetupModeValue);
  EFI_STATUS status = WriteModeVariable(u"SetupMode", EFI_GLOBAL_VARIABLE, kBootRuntime, &setupMode, 1);
  if (EFI_ERROR(status)) return status;

  UINT8 signatureSupport[sizeof(kSupportedSignatures) / sizeof(kSupportedSignatures[0]) * sizeof(EFI_GUID)];
  for (UINTN i = 0; i < sizeof(kSupportedSignatures) / sizeof(kSupportedSignatures[0]); ++i) {
    common::CopyGuid(signatureSupport + i * sizeof(EFI_GUID), kSupportedSignatures[i]);
  }
  status = WriteModeVariable(u"SignatureSupport", EFI_GLOBAL_VARIABLE, kBootRuntime, signatureSupport,
                             sizeof(signatureSupport));
  if (EFI_ERROR(status)) return status;

  // SecureBootEnable is what the user chose for this start-up; in setup mode there is nothing to
  // enforce and the choice is left alone.
  UINT8 secureBootEnable = 0;
  if (State->SetupModeValue == MODE_USER) {
    if (EFI_ERROR(Find(u"SecureBootEnable", SECURE_BOOT_ENABLE_GUID, &info))) {
      secureBootEnable = 1;
      status = WriteModeVariable(u"SecureBootEnable", SECURE_BOOT_ENABLE_GUID, kNvBoot, &secureBootEnable, 1);
      if (EFI_ERROR(status)) return status;
    } else {
      secureBootEnable = FirstByte(info);
    }
  }
  UINT8 secureBoot = secureBootEnable == 1 && State->SetupModeValue == MODE_USER ? 1 : 0;
  status = WriteModeVariable(u"SecureBoot", EFI_GLOBAL_VARIABLE, kBootRuntime, &secureBoot, 1);
  if (EFI_ERROR(status)) return status;

  // Custom mode never survives a restart.
  UINT8 customMode = 0;
  status = WriteModeVariable(u"CustomMode", CUSTOM_MODE_GUID, kNvBoot, &customMode, 1);
  if (EFI_ERROR(status)) return status;

  status = StartCertificateDatabases();
  if (EFI_ERROR(status)) return status;

  if (EFI_ERROR(Find(u"VendorKeysNv", VENDOR_KEYS_NV_GUID, &info))) {
    State->VendorKeysState = 1;
    status = WriteModeVariable(u"VendorKeysNv", VENDOR_KEYS_NV_GUID, kVendorKeysNvAttributes,
                               &State->VendorKeysState, 1);
    if (EFI_ERROR(status)) return status;
  } else {
    State->VendorKeysState = FirstByte(info);
  }
  UINT8 vendorKeys = State->VendorKeysState;
  return WriteModeVariable(u"VendorKeys", EFI_GLOBAL_VARIABLE, kBootRuntime, &vendorKeys, 1);
}

}  // namespace

EFI_STATUS StartAuthVariables(EFI_MM_SYSTEM_TABLE* Mmst, const AUTH_STORE_SERVICES* Store, bool AuthFormat) {
  SetCurrentAuthVarState(nullptr);
  if (Mmst == nullptr || Store == nullptr || Store->Find == nullptr || Store->Update == nullptr ||
      Store->GetScratch == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!AuthFormat) return EFI_UNSUPPORTED;
  UINT64 maxAuthDataSize = Store->MaxAuthDataSize;
  ResetCryptoLayer(Mmst);
  if (!CreateSha256Context()) return EFI_UNSUPPORTED;

  // The database must hold at least its own size field and one entry to be of any use.
  if (maxAuthDataSize < 16 + CERT_DB_LIST_SIZE_BYTES || maxAuthDataSize - 16 > 0xFFFFFFFF) return EFI_INVALID_PARAMETER;
  AUTH_VAR_STATE* state = nullptr;
  if (EFI_ERROR(Mmst->MmAllocatePool(EfiRuntimeServicesData, sizeof(AUTH_VAR_STATE), reinterpret_cast<VOID**>(&state))) ||
      state == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  common::ZeroMem(state, sizeof(*state));
  state->Mmst = Mmst;
  state->Store = Store;
  state->SetupModeValue = MODE_SETUP;
  state->MaxCertDbSize = static_cast<UINT32>(maxAuthDataSize - 16);
  if (EFI_ERROR(Mmst->MmAllocatePool(EfiRuntimeServicesData, state->MaxCertDbSize,
                                     reinterpret_cast<VOID**>(&state->CertDbBuffer))) ||
      state->CertDbBuffer == nullptr) {
    Mmst->MmFreePool(state);
    return EFI_OUT_OF_RESOURCES;
  }
  SetCurrentAuthVarState(state);

  EFI_STATUS status = StartModeVariables(state);
  // Support comes on only as a whole: the properties that keep the layer's own variables
  // read-only are registered before SetVariable starts handing requests over.
  for (UINTN i = 0; !EFI_ERROR(status) && i < sizeof(kAuthProperties) / sizeof(kAuthProperties[0]); ++i) {
    status = SetProperty(kAuthProperties[i].Name, kAuthProperties[i].Guid, &kAuthProperties[i].Property);
  }
  if (EFI_ERROR(status)) return status;
  state->Active = TRUE;
  return EFI_SUCCESS;
}

}  // namespace var
