/*
 * Reads and changes page rights by sending messages to the partition manager. AttributeRequest
 * fills the registers, SendAttributeRequest makes the call and turns either kind of failure into
 * an EFI status, and GetMemoryAttributes and SetMemoryAttributes each wrap one such request. The
 * named changes go through ChangeAttributes, which reads first and then writes the value its
 * lambda returns.
 */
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

// Kept apart from the FF-A codes because equal numbers differ in meaning: -3 is a denial here, but
// falls to EFI_INVALID_PARAMETER in StatusOfFfaError.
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
  // The reply comes back in args itself. Arg[0] has to be tested first, since Arg[3] is taken as a
  // result only in a direct response.
  if (args->Arg[0] != FFA_MSG_SEND_DIRECT_RESP) return StatusOfFfaError(static_cast<INT32>(args->Arg[2]));
  const INT32 value = static_cast<INT32>(args->Arg[3]);
  if (value < 0) return StatusOfDirectResult(value);
  *result = static_cast<UINT32>(value);
  return EFI_SUCCESS;
}

// Registers not set here stay 0; Arg[5] and Arg[6] are left for SetMemoryAttributes to fill.
SVC_ARGS AttributeRequest(UINT64 service, EFI_PHYSICAL_ADDRESS base) {
  SVC_ARGS args = {};
  args.Arg[0] = FFA_MSG_SEND_DIRECT_REQ;
  args.Arg[1] = MEMORY_ATTRIBUTES_ENDPOINT;
  args.Arg[3] = service;
  args.Arg[4] = base;
  return args;
}

template <typename Change>
EFI_STATUS ChangeAttributes(EFI_PHYSICAL_ADDRESS base, UINT64 length, Change change) {
  // Only the page at base is read, so a range whose pages had differing rights ends up uniform,
  // with the first page's changed value.
  UINT32 old = 0;
  const EFI_STATUS status = GetMemoryAttributes(base, &old);
  if (EFI_ERROR(status)) return status;
  return SetMemoryAttributes(base, length, change(old));
}

}  // namespace

EFI_STATUS GetMemoryAttributes(EFI_PHYSICAL_ADDRESS Base, UINT32* Attributes) {
  SVC_ARGS args = AttributeRequest(SP_MEMORY_ATTRIBUTES_GET, Base);
  UINT32 value = 0;
  // A successful reply may also be 0, so only the status tells a failure apart.
  const EFI_STATUS status = SendAttributeRequest(&args, &value);
  *Attributes = EFI_ERROR(status) ? 0 : value;
  return status;
}

EFI_STATUS SetMemoryAttributes(EFI_PHYSICAL_ADDRESS Base, UINT64 Length, UINT32 Attributes) {
  SVC_ARGS args = AttributeRequest(SP_MEMORY_ATTRIBUTES_SET, Base);
  // A Length of 0x1001 asks for 2 pages.
  args.Arg[5] = EFI_SIZE_TO_PAGES(Length);
  args.Arg[6] = Attributes;
  UINT32 unused = 0;
  return SendAttributeRequest(&args, &unused);
}

EFI_STATUS SetMemoryReadOnly(EFI_PHYSICAL_ADDRESS Base, UINT64 Length) {
  return ChangeAttributes(Base, Length, [](UINT32 old) { return old | SP_MEMORY_ACCESS_RO; });
}

EFI_STATUS SetMemoryNoExecute(EFI_PHYSICAL_ADDRESS Base, UINT64 Length) {
  return ChangeAttributes(Base, Length, [](UINT32 old) { return old | SP_MEMORY_EXECUTE_NEVER; });
}

EFI_STATUS ClearMemoryNoExecute(EFI_PHYSICAL_ADDRESS Base, UINT64 Length) {
  return ChangeAttributes(Base, Length, [](UINT32 old) { return old & ~SP_MEMORY_EXECUTE_NEVER; });
}

// The new value is built afresh: of an old value of 3 only bit 0 survives, moved to bit 2, which
// gives SP_MEMORY_ACCESS_RW | 4.
EFI_STATUS SetMemoryReadWrite(EFI_PHYSICAL_ADDRESS Base, UINT64 Length) {
  // Bit 0 of the old value (accessible at all) becomes execute-never in the new one.
  return ChangeAttributes(Base, Length,
                          [](UINT32 old) { return SP_MEMORY_ACCESS_RW | ((old & 1U) << 2); });
}

}  // namespace core
