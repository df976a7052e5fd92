/*
 * Takes one write request from its raw arguments to the store. SetVariable has CheckRequest judge
 * the arguments and split off an authentication descriptor, shows the bare payload to MorLockCheck
 * and ApplyVariableChecks, and only then raises the nesting count and enters WriteStage.
 * WriteStage compares the request with the stored variable, lets SynchroniseLanguages do its work
 * and hands on the whole data, descriptor included, to ProcessAuthenticatedWrite or WriteVariable.
 * A request that arrives while another is counted recomputes State.NvEnd first.
 */
#include "set_variable.h"

#include "auth_bridge.h"
#include "common/le.h"
#include "common/span.h"
#include "common/barriers.h"
#include "mm_variable_protocol.h"
#include "record_update.h"
#include "var_check.h"
#include "var_lookup.h"
#include "var_name.h"
#include "var_store_format.h"

namespace var {

namespace {

constexpr UINT32 kAuthenticatedWrite = EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS;
constexpr UINT32 kTimeBasedWrite = EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
// The only size an EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS request may have.
constexpr UINTN kCountBasedDescriptorSize = 0x230;
// EFI_VARIABLE_AUTHENTICATION_2: EFI_TIME, then WIN_CERTIFICATE_UEFI_GUID with dwLength at +16.
constexpr UINTN kTimeSize = 16;
constexpr UINTN kMinTimeBasedSize = 40;
constexpr UINT32 kMinCertificateLength = 24;

// Largest name + payload a request may carry.
UINT64 SizeLimit(const VAR_SERVICE_STATE& State, UINT32 Attributes) {
  // The tests run from the most special class down, so a variable that is both hardware-error and
  // authenticated gets the hardware-error limit. Each limit covers a whole record, so the header
  // comes off: a limit of 1024 with a 60-byte header would leave 964 bytes for name and payload.
  UINT64 header = RecordHeaderSize(State.AuthFormat);
  if (Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) return MAX_HARDWARE_ERROR_VARIABLE_SIZE - header;
  if (Attributes & (kAuthenticatedWrite | kTimeBasedWrite)) return State.MaxAuthVariableSize - header;
  if (Attributes & EFI_VARIABLE_NON_VOLATILE) return State.MaxVariableSize - header;
  return State.MaxVolatileVariableSize - header;
}

// Steps 1-7: arguments, attributes and sizes; sets the payload (data less any descriptor).
EFI_STATUS CheckRequest(const VAR_SERVICE_STATE& State, const CHAR16* Name, const EFI_GUID* VendorGuid,
                        UINT32 Attributes, UINTN DataSize, const VOID* Data, const UINT8** Payload,
                        UINTN* PayloadSize) {
  if (Name == nullptr || IsEmptyName(Name) || VendorGuid == nullptr) return EFI_INVALID_PARAMETER;
  if (DataSize != 0 && Data == nullptr) return EFI_INVALID_PARAMETER;
  if (Attributes >= 0x80) return EFI_INVALID_PARAMETER;
  if ((Attributes & EFI_VARIABLE_RUNTIME_ACCESS) && !(Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS)) {
    return (Attributes & kAuthenticatedWrite) ? EFI_UNSUPPORTED : EFI_INVALID_PARAMETER;
  }
  if (Attributes & (kAuthenticatedWrite | kTimeBasedWrite)) {
    if (!State.AuthSupport) return EFI_INVALID_PARAMETER;
    if ((Attributes & kAuthenticatedWrite) && (Attributes & kTimeBasedWrite)) return EFI_UNSUPPORTED;
  } else if (Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) {
    return EFI_INVALID_PARAMETER;  // no hardware-error space is kept
  }

  const UINT8* data = static_cast<const UINT8*>(Data);
  if (Attributes & kAuthenticatedWrite) {
    if (DataSize != kCountBasedDescriptorSize) return EFI_UNSUPPORTED;
    *Payload = data + DataSize;
    *PayloadSize = 0;
  } else if (Attributes & kTimeBasedWrite) {
    // This bound comes first because it makes the length field at +16 readable and keeps DataSize
    // - kTimeSize from wrapping.
    if (DataSize < kMinTimeBasedSize) return EFI_SECURITY_VIOLATION;
    UINT32 certificateLength = common::ReadLe32(data + kTimeSize);
    // The certificate is counted from +16 and must end within the data. With DataSize 100 its
    // length may be 24 to 84; a length of 60 puts the payload at 76 with 24 bytes left.
    if (certificateLength > DataSize - kTimeSize || certificateLength < kMinCertificateLength) {
      return EFI_SECURITY_VIOLATION;
    }
    // Keeps the processor from running ahead with a length that the comparison above has not yet
    // settled.
    common::SpeculationBarrier();
    *Payload = data + kTimeSize + certificateLength;
    *PayloadSize = DataSize - kTimeSize - certificateLength;
  } else {
    *Payload = data;
    *PayloadSize = DataSize;
  }

  UINTN total = 0;
  if (common::AddOverflows(NameSizeOf(Name), *PayloadSize, &total)) return EFI_INVALID_PARAMETER;
  if (total > SizeLimit(State, Attributes)) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

bool IsCodesVariable(const CHAR16* Name) { return IsNamed(Name, u"PlatformLangCodes") || IsNamed(Name, u"LangCodes"); }

// Steps 11-13, inside the nesting count.
EFI_STATUS WriteStage(VAR_SERVICE_STATE& State, const CHAR16* Name, const EFI_GUID* VendorGuid, UINT32 Attributes,
                      UINTN DataSize, const VOID* Data) {
  VAR_POSITION position = {};
  // The lookup ignores the runtime rule so that a boot-only variable is still found at runtime and
  // refused below, instead of looking like a free name.
  EFI_STATUS status = LocateVariable(State, Name, VendorGuid, &position, RuntimeRule::Ignore);
  if (status == EFI_SUCCESS) {
    UINT32 stored = RecordAttributes(position.Record);
    if (State.AtRuntime && (stored & EFI_VARIABLE_RUNTIME_ACCESS) == 0) return EFI_WRITE_PROTECTED;
    // The append bit belongs to the request, not to the variable, so it is masked out: 0x47
    // matches a stored 0x7, while 0x3 is refused. Zero attributes skip the comparison.
    if (Attributes != 0 && (Attributes & ~EFI_VARIABLE_APPEND_WRITE) != stored) return EFI_INVALID_PARAMETER;
  } else if (status != EFI_NOT_FOUND) {
    return status;
  }

  if (DataSize != 0) {
    status = SynchroniseLanguages(State, Name, Data, DataSize);
    // A failed synchronisation stops the write, except that a codes variable is still written
    // unless the failure is EFI_WRITE_PROTECTED.
    if (status == EFI_WRITE_PROTECTED || (EFI_ERROR(status) && !IsCodesVariable(Name))) return status;
    // A derived write may have compacted a store: look the variable up again for its position.
    position = {};
    status = LocateVariable(State, Name, VendorGuid, &position, RuntimeRule::Ignore);
    if (EFI_ERROR(status) && status != EFI_NOT_FOUND) return status;
  }

  if (State.AuthSupport) return ProcessAuthenticatedWrite(Name, VendorGuid, Data, DataSize, Attributes);
  return WriteVariable(State, Name, VendorGuid, Data, DataSize, Attributes, 0, 0, &position, nullptr);
}

// NvEnd as the NV store itself shows it: an outer request may have moved it.
void RecomputeNvEnd(VAR_SERVICE_STATE& State) {
  VAR_STORE_SPAN nv = NvCopySpan(State);
  // While a committed image waits to be finished the store is half rewritten: the NV copy and
  // its NvEnd are the truth then.
  if (nv.Store == nullptr || State.StoreWritePending) return;
  // The span's length is measured in the NV copy and laid over NvBase, which may point into the
  // volume itself; NvEnd is kept as an offset from the store's start.
  UINT8* end = State.NvBase + (nv.End - nv.Store);
  State.NvEnd = AddressOf(UsedEnd(StoreFirstRecord(State.NvBase), end, State.AuthFormat)) - AddressOf(State.NvBase);
}

}  // namespace

EFI_STATUS SetVariable(VAR_SERVICE_STATE& State, const CHAR16* Name, const EFI_GUID* VendorGuid, UINT32 Attributes,
                       UINTN DataSize, const VOID* Data) {
  const UINT8* payload = nullptr;
  UINTN payloadSize = 0;
  EFI_STATUS status = CheckRequest(State, Name, VendorGuid, Attributes, DataSize, Data, &payload, &payloadSize);
  if (EFI_ERROR(status)) return status;

  // The lock may settle the request by itself; its status is then the caller's answer, and neither
  // the checks nor the store see the request.
  MorLockVerdict verdict =
      MorLockCheck(&State.MorLock, &State.MorLockServices, Name, VendorGuid, Attributes, payloadSize, payload);
  if (!verdict.GoOn) return verdict.Status;

  status = ApplyVariableChecks(Name, VendorGuid, Attributes, payloadSize, payload,
                               State.TrustedRequest ? VAR_REQUEST_SOURCE::Trusted : VAR_REQUEST_SOURCE::Untrusted);
  if (EFI_ERROR(status)) return status;

  // A result above 1 means that another request is still in progress. WriteStage brings every
  // outcome back as a status, so the decrement below balances the count on failure too.
  if (__atomic_add_fetch(&State.Nesting, 1, __ATOMIC_SEQ_CST) > 1) RecomputeNvEnd(State);
  status = WriteStage(State, Name, VendorGuid, Attributes, DataSize, Data);
  __atomic_sub_fetch(&State.Nesting, 1, __ATOMIC_SEQ_CST);
  return status;
}

}  // namespace var
