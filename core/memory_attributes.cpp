#include "memory_attributes.h"

#include "mm_system_table.h"
#include "svc.h"

namespace core {

namespace {

// FF-A error codes carried in w2 of an error return.
constexpr INT32 kFfaNotSupported = -1;
constexpr INT32 kFfaBusy = -4;
constexpr INT32 kFfaDenied = -6;
constexpr INT32 kFfaAborted = -8;
// Negative results in w3 of the manager's direct response.
constexpr INT32 kResultNotSupported = -1;
constexpr INT32 kResultDenied = -3;
constexpr INT32 kResultNoMemory = -5;

EFI_STATUS StatusOfDirectResult(INT32 result) {
  switch (result) {
    case kResultDenied:
      return EFI_ACCESS_DENIED;
    case kResultNotSupported:
      return EFI_UNSUPPORTED;
    case kResultNoMemory:
      return EFI_OUT_OF_RESOURCES;
    default:
      return EFI_INVALID_PARAMETER;
  }
}

EFI_STATUS StatusOfFfaError(INT32 code) {
  switch (code) {
    case kFfaAborted:
      return EFI_ABORTED;
    case kFfaDenied:
      return EFI_ACCESS_DENIED;
    case kFfaBusy:
      return EFI_NOT_READY;
    case kFfaNotSupported:
      return EFI_UNSUPPORTED;
    default:
      return EFI_INVALID_PARAMETER;
  }
}

// Sends one request; on success Result holds the non-negative low word of x3.
EFI_STATUS SendAttributeRequest(SVC_ARGS* args, UINT32* result) {
  common::CallPartitionManager(args);
  if (args->Arg[0] != FFA_MSG_SEND_DIRECT_RESP) return StatusOfFfaError(static_cast<INT32>(args->Arg[2]));
  const INT32 value = static_cast<INT32>(args->Arg[3]);
  if (value < 0) return StatusOfDirectResult(value);
  *result = static_cast<UINT32>(value);
  return EFI_SUCCESS;
}

SVC_ARGS AttributeRequest(UINT64 service, EFI_PHYSICAL_ADDRESS base) {
  SVC_ARGS args = {};
  args.Arg[0] = FFA_MSG_SEND_DIRECT_REQ;
  args.Arg[1] = MEMORY_ATTRIBUTES_ENDPOINT;
  args.Arg[3] = service;
  args.Arg[4] = base;
  return args;
}

// Which calls the manager serves: the FF-A 1.1 ones, or the direct requests to its endpoint. Until
// it is settled every request asks the FF-A 1.1 way first and falls back when the manager does
// not know the call; it is settled only once the core's data is writable (a manager may map the
// whole volume read-only at entry).
enum class AttributeCalls : UINT8 { Unsettled, DirectRequests, FfaMemPerm };
constinit AttributeCalls gCalls = AttributeCalls::Unsettled;

// The manager answered a call it does not know.
bool NotKnown(const SVC_ARGS& answer) {
  return answer.Arg[0] == FFA_ERROR_32 && static_cast<INT32>(answer.Arg[2]) == kFfaNotSupported;
}

// Sends one FF-A 1.1 call; on success Result holds w2. False when the manager does not know it
// and the direct request is to be sent instead.
bool SendMemPerm(SVC_ARGS* args, UINT32* result, EFI_STATUS* status) {
  common::CallPartitionManager(args);
  if (args->Arg[0] == FFA_SUCCESS_32 || args->Arg[0] == FFA_SUCCESS_64) {
    *result = static_cast<UINT32>(args->Arg[2]);
    *status = EFI_SUCCESS;
    return true;
  }
  if (gCalls == AttributeCalls::Unsettled && NotKnown(*args)) return false;
  *status = StatusOfFfaError(static_cast<INT32>(args->Arg[2]));
  return true;
}

template <typename Change>
EFI_STATUS ChangeAttributes(EFI_PHYSICAL_ADDRESS base, UINT64 length, Change change) {
  UINT32 old = 0;
  const EFI_STATUS status = GetMemoryAttributes(base, &old);
  if (EFI_ERROR(status)) return status;
  return SetMemoryAttributes(base, length, change(old));
}

}  // namespace

EFI_STATUS GetMemoryAttributes(EFI_PHYSICAL_ADDRESS Base, UINT32* Attributes) {
  UINT32 value = 0;
  EFI_STATUS status = EFI_SUCCESS;
  SVC_ARGS perm = {};
  perm.Arg[0] = FFA_MEM_PERM_GET;
  perm.Arg[1] = Base;
  if (gCalls == AttributeCalls::DirectRequests || !SendMemPerm(&perm, &value, &status)) {
    SVC_ARGS args = AttributeRequest(SP_MEMORY_ATTRIBUTES_GET, Base);
    status = SendAttributeRequest(&args, &value);
  }
  *Attributes = EFI_ERROR(status) ? 0 : value;
  return status;
}

EFI_STATUS SetMemoryAttributes(EFI_PHYSICAL_ADDRESS Base, UINT64 Length, UINT32 Attributes) {
  UINT32 unused = 0;
  EFI_STATUS status = EFI_SUCCESS;
  SVC_ARGS perm = {};
  perm.Arg[0] = FFA_MEM_PERM_SET;
  perm.Arg[1] = Base;
  perm.Arg[2] = EFI_SIZE_TO_PAGES(Length);
  perm.Arg[3] = Attributes;
  if (gCalls != AttributeCalls::DirectRequests && SendMemPerm(&perm, &unused, &status)) return status;
  SVC_ARGS args = AttributeRequest(SP_MEMORY_ATTRIBUTES_SET, Base);
  args.Arg[5] = EFI_SIZE_TO_PAGES(Length);
  args.Arg[6] = Attributes;
  return SendAttributeRequest(&args, &unused);
}

void SettleMemoryAttributeCalls() {
  SVC_ARGS perm = {};
  perm.Arg[0] = FFA_MEM_PERM_GET;
  perm.Arg[1] = reinterpret_cast<UINT64>(&gCalls);
  UINT32 unused = 0;
  EFI_STATUS status = EFI_SUCCESS;
  if (!SendMemPerm(&perm, &unused, &status)) {
    gCalls = AttributeCalls::DirectRequests;
  } else if (!EFI_ERROR(status)) {
    gCalls = AttributeCalls::FfaMemPerm;
  }
}

void ResetMemoryAttributeCalls() { gCalls = AttributeCalls::Unsettled; }

EFI_STATUS SetMemoryReadOnly(EFI_PHYSICAL_ADDRESS Base, UINT64 Length) {
  return ChangeAttributes(Base, Length, [](UINT32 old) { return old | SP_MEMORY_ACCESS_RO; });
}

EFI_STATUS SetMemoryNoExecute(EFI_PHYSICAL_ADDRESS Base, UINT64 Length) {
  return ChangeAttributes(Base, Length, [](UINT32 old) { return old | SP_MEMORY_EXECUTE_NEVER; });
}

EFI_STATUS ClearMemoryNoExecute(EFI_PHYSICAL_ADDRESS Base, UINT64 Length) {
  return ChangeAttributes(Base, Length, [](UINT32 old) { return old & ~SP_MEMORY_EXECUTE_NEVER; });
}

EFI_STATUS SetMemoryReadWrite(EFI_PHYSICAL_ADDRESS Base, UINT64 Length) {
  // Bit 0 of the old value (accessible at all) becomes execute-never in the new one.
  return ChangeAttributes(Base, Length,
                          [](UINT32 old) { return SP_MEMORY_ACCESS_RW | ((old & 1U) << 2); });
}

}  // namespace core
