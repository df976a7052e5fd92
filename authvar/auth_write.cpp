#include "authvar/auth_write.h"

#include "authvar/auth_var_state.h"
#include "authvar/cert_db.h"
#include "authvar/key_variables.h"
#include "authvar/request_signature.h"
#include "authvar/secure_boot_mode.h"
#include "authvar/signature_list.h"
#include "authvar/user_presence.h"
#include "common/guid.h"
#include "common/mem.h"
#include "guids.h"
#include "mm_variable_protocol.h"
#include "variable/auth_bridge.h"

namespace var {
namespace {

constexpr UINT32 kAuthenticated =
    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
// The size of a count-based request; such a request is honoured only as a deletion.
constexpr UINTN kCountBasedRequestSize = 560;

bool HasKeyAttributes(UINT32 Attributes) {
  return (Attributes & EFI_VARIABLE_NON_VOLATILE) != 0 &&
         (Attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0;
}

bool DirectKeyWriteAllowed(bool IsPk) {
  return (IsCustomMode() && IsUserPresent()) || (SetupModeValue() == MODE_SETUP && !IsPk);
}

// A key written without a signature: the descriptor only marks where the value starts.
EFI_STATUS DirectKeyWrite(CHAR16* VariableName, EFI_GUID* VendorGuid, VOID* Data, UINTN DataSize, UINT32 Attributes,
                          bool IsPk, bool* Deleted) {
  AUTH2_DESCRIPTOR descriptor;
  if (!ReadAuth2Descriptor(Data, DataSize, &descriptor)) return EFI_SECURITY_VIOLATION;
  if (descriptor.PayloadSize == 0) {
    *Deleted = true;
  } else {
    EFI_STATUS status = CheckSignatureLists(VariableName, VendorGuid, descriptor.Payload, descriptor.PayloadSize);
    if (EFI_ERROR(status)) return status;
  }
  EFI_STATUS status = WriteWithTimeStamp(CurrentAuthVarState()->Store, VariableName, VendorGuid, descriptor.Payload,
                                         descriptor.PayloadSize, Attributes, &descriptor.TimeStamp);
  if (EFI_ERROR(status)) return status;
  if (SetupModeValue() != MODE_SETUP || IsPk) status = MarkVendorKeysModified();
  return status;
}

bool IsPresenceGuarded(const CHAR16* VariableName, const EFI_GUID* VendorGuid) {
  return (common::GuidEquals(*VendorGuid, SECURE_BOOT_ENABLE_GUID) && NameEquals(VariableName, u"SecureBootEnable")) ||
         (common::GuidEquals(*VendorGuid, CUSTOM_MODE_GUID) && NameEquals(VariableName, u"CustomMode"));
}

EFI_STATUS UpdateVariable(CHAR16* VariableName, EFI_GUID* VendorGuid, VOID* Data, UINTN DataSize, UINT32 Attributes) {
  AUTH_VAR_INFO info = {};
  info.Name = VariableName;
  info.VendorGuid = VendorGuid;
  info.Attributes = Attributes;
  info.DataSize = DataSize;
  info.Data = Data;
  return CurrentAuthVarState()->Store->Update(&info);
}

// Any variable that is not a Secure Boot key variable.
EFI_STATUS ProcessOtherVariable(CHAR16* VariableName, EFI_GUID* VendorGuid, VOID* Data, UINTN DataSize,
                                UINT32 Attributes) {
  AUTH_VAR_INFO stored = {};
  bool exists = !EFI_ERROR(CurrentAuthVarState()->Store->Find(VariableName, VendorGuid, &stored));
  if (exists && stored.Attributes == Attributes && (Attributes & kAuthenticated) != 0) {
    bool deletion = false;
    if ((Attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0) {
      AUTH2_DESCRIPTOR descriptor;
      deletion = ReadAuth2Descriptor(Data, DataSize, &descriptor) && descriptor.PayloadSize == 0;
    } else {
      deletion = DataSize == kCountBasedRequestSize;
    }
    // A present user may remove an authenticated variable without proving who signed it.
    if (deletion && IsUserPresent()) {
      EFI_STATUS status = UpdateVariable(VariableName, VendorGuid, nullptr, 0, 0);
      if (!EFI_ERROR(status) && (Attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0) {
        // As for a signed deletion: a binding left behind by a refused database update is an
        // orphan the next start removes; the variable is deleted either way.
        (void)DeleteSignerBinding(VariableName, VendorGuid, Attributes);
      }
      return status;
    }
  }
  if (IsPresenceGuarded(VariableName, VendorGuid) && !IsUserPresent()) return EFI_SECURITY_VIOLATION;
  if ((Attributes & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) != 0) return EFI_UNSUPPORTED;
  if ((Attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0) {
    return VerifyTimeBasedWrite(VariableName, VendorGuid, Data, DataSize, Attributes, SIGNER_KIND::Private, nullptr);
  }
  // A plain request can only be a deletion here (the attributes matched the stored ones), and it
  // cannot remove an authenticated variable.
  if (exists && (stored.Attributes & kAuthenticated) != 0) return EFI_WRITE_PROTECTED;
  return UpdateVariable(VariableName, VendorGuid, Data, DataSize, Attributes);
}

}  // namespace

EFI_STATUS ProcessKeyWrite(CHAR16* VariableName, EFI_GUID* VendorGuid, VOID* Data, UINTN DataSize, UINT32 Attributes,
                           bool IsPk) {
  bool deleted = false;
  EFI_STATUS status;
  if (DirectKeyWriteAllowed(IsPk)) {
    status = DirectKeyWrite(VariableName, VendorGuid, Data, DataSize, Attributes, IsPk, &deleted);
  } else if (SetupModeValue() == MODE_USER) {
    status = VerifyTimeBasedWrite(VariableName, VendorGuid, Data, DataSize, Attributes, SIGNER_KIND::Pk, &deleted);
  } else {
    // Enrolling PK in setup mode: the new PK must be signed by the certificate it carries.
    status = VerifyTimeBasedWrite(VariableName, VendorGuid, Data, DataSize, Attributes, SIGNER_KIND::Payload, &deleted);
  }
  if (!IsPk || EFI_ERROR(status)) return status;
  if (SetupModeValue() == MODE_SETUP && !deleted) return SwitchMode(MODE_USER);
  if (SetupModeValue() == MODE_USER && deleted) return SwitchMode(MODE_SETUP);
  return status;
}

namespace {

EFI_STATUS ProcessWritableRequest(CHAR16* VariableName, EFI_GUID* VendorGuid, VOID* Data, UINTN DataSize,
                                  UINT32 Attributes) {
  switch (ClassifyKeyVariable(VariableName, VendorGuid)) {
    case KeyVariable::Pk:
      if (!HasKeyAttributes(Attributes)) return EFI_INVALID_PARAMETER;
      // PK holds one signature at most: an append could only give it a second, whoever signs it.
      if ((Attributes & EFI_VARIABLE_APPEND_WRITE) != 0) return EFI_SECURITY_VIOLATION;
      return ProcessKeyWrite(VariableName, VendorGuid, Data, DataSize, Attributes, true);
    case KeyVariable::Kek:
      if (!HasKeyAttributes(Attributes)) return EFI_INVALID_PARAMETER;
      return ProcessKeyWrite(VariableName, VendorGuid, Data, DataSize, Attributes, false);
    case KeyVariable::Db:
    case KeyVariable::Dbx:
    case KeyVariable::Dbt: {
      if (!HasKeyAttributes(Attributes)) return EFI_INVALID_PARAMETER;
      // Whether the first attempt could write without a signature is decided before it runs: it
      // may change the mode variables it depends on.
      bool direct = DirectKeyWriteAllowed(false);
      EFI_STATUS status = ProcessKeyWrite(VariableName, VendorGuid, Data, DataSize, Attributes, false);
      // A direct write that failed has been tried already (and may have merged the payload in
      // place); trying it again would write a value the request never held. In user mode a
      // database update signed by any KEK certificate is accepted too.
      if (!EFI_ERROR(status) || direct) return status;
      return VerifyTimeBasedWrite(VariableName, VendorGuid, Data, DataSize, Attributes, SIGNER_KIND::Kek, nullptr);
    }
    case KeyVariable::None:
      break;
  }
  return ProcessOtherVariable(VariableName, VendorGuid, Data, DataSize, Attributes);
}

}  // namespace

EFI_STATUS ProcessAuthenticatedWrite(const CHAR16* Name, const EFI_GUID* VendorGuid, const VOID* Data, UINTN DataSize,
                                     UINT32 Attributes) {
  AUTH_VAR_STATE* state = CurrentAuthVarState();
  if (state == nullptr || !state->Active) return EFI_NOT_READY;
  if (Name == nullptr || Name[0] == 0 || VendorGuid == nullptr || (DataSize > 0 && Data == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  // The append merge shortens the payload in place; the caller's buffer (an MM driver's, perhaps
  // read-only) is never written, so the request is processed from a private copy.
  VOID* copy = nullptr;
  if (DataSize > 0) {
    if (EFI_ERROR(state->Mmst->MmAllocatePool(EfiRuntimeServicesData, DataSize, &copy)) || copy == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    common::CopyMem(copy, Data, DataSize);
  }
  // Name and GUID are only read; the store operations take them through non-const fields. The
  // signature is parsed once for all the signers the request tries, and released here.
  BeginRequestSignature();
  EFI_STATUS status = ProcessWritableRequest(const_cast<CHAR16*>(Name), const_cast<EFI_GUID*>(VendorGuid), copy,
                                             DataSize, Attributes);
  EndRequestSignature();
  if (copy != nullptr) state->Mmst->MmFreePool(copy);
  return status;
}

}  // namespace var
