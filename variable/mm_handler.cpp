#include "common/guid.h"
#include "common/le.h"
#include "common/mem.h"
#include "common/span.h"
#include "common/barriers.h"
#include "get_variable.h"
#include "read_variable.h"
#include "reclaim_store.h"
#include "record_update.h"
#include "runtime_cache.h"
#include "set_variable.h"
#include "storage_info.h"
#include "var_check.h"
#include "var_service.h"
#include "var_store_format.h"

namespace var {

namespace {

// VAR_MM_HEADER, then the function's payload.
constexpr UINTN kHeaderSize = 16;
// The message header holds the function number in bytes 0 to 7 and the status in bytes 8 to 15;
// the payload starts at 16.
constexpr UINTN kReturnStatusOffset = 8;

// These numbers are what a peer puts in the message, so renumbering one changes the interface.
enum : UINT64 {
  kGetVariable = 1,
  kGetNextVariableName = 2,
  kSetVariable = 3,
  kQueryVariableInfo = 4,
  kReadyToBoot = 5,
  kExitBootServices = 6,
  kGetStatistics = 7,
  kLockVariable = 8,
  kSetProperty = 9,
  kGetProperty = 10,
  kGetPayloadSize = 11,
  kInitRuntimeCache = 12,
  kSyncRuntimeCache = 13,
  kGetRuntimeCacheInfo = 14,
};

// VAR_MM_ACCESS: VendorGuid, DataSize, NameSize, Attributes, Name, Data.
constexpr UINTN kAccessDataSize = 16;
constexpr UINTN kAccessNameSize = 24;
constexpr UINTN kAccessAttributes = 32;
// The data follows the name directly: with a NameSize of 10 it starts at 36 + 10 = 46.
constexpr UINTN kAccessName = 36;
// VAR_MM_NEXT_NAME: VendorGuid, NameSize, Name.
constexpr UINTN kNextNameSize = 16;
constexpr UINTN kNextName = 24;
// VAR_MM_PROPERTY: the name follows the property at 48.
constexpr UINTN kPropertyName = 48;
// The sizes from here on are the smallest payloads their handlers accept, checked before the first
// field is read.
constexpr UINTN kQueryInfoSize = 32;
constexpr UINTN kCacheContextSize = 48;
constexpr UINTN kCacheInfoSize = 32;
constexpr UINTN kPayloadSizeSize = 8;

// A "no answer" leaves the message as the peer sent it; everything else is a ReturnStatus.
struct Reply {
  // When this is false, Status is ignored and the status field of the message is not written.
  bool Answered;
  EFI_STATUS Status;
};
Reply NoAnswer() { return {false, EFI_SUCCESS}; }
Reply Answer(EFI_STATUS status) { return {true, status}; }

// The access checks of functions 1 and 3 on the private copy: first the sizes, which must
// hold before anything indexed by NameSize is read, then the name's terminator.
EFI_STATUS CheckAccessSizes(const UINT8* Copy, UINTN PayloadLength, UINTN* DataSize, UINTN* NameSize) {
  *DataSize = common::ReadLe64(Copy + kAccessDataSize);
  *NameSize = common::ReadLe64(Copy + kAccessNameSize);
  UINTN sum = 0;
  if (common::AddOverflows(*DataSize, kAccessName, &sum)) return EFI_ACCESS_DENIED;
  if (common::AddOverflows(sum, *NameSize, &sum) || sum > PayloadLength) return EFI_ACCESS_DENIED;
  common::SpeculationBarrier();
  return EFI_SUCCESS;
}

EFI_STATUS CheckAccessName(const UINT8* Copy, UINTN NameSize) {
  if (NameSize < 2 || common::ReadLe16(Copy + kAccessName + (NameSize & ~UINTN{1}) - 2) != 0) return EFI_ACCESS_DENIED;
  return EFI_SUCCESS;
}

EFI_STATUS CheckAccess(const UINT8* Copy, UINTN PayloadLength, UINTN* DataSize, UINTN* NameSize) {
  EFI_STATUS status = CheckAccessSizes(Copy, PayloadLength, DataSize, NameSize);
  return EFI_ERROR(status) ? status : CheckAccessName(Copy, *NameSize);
}

// The private copy of a GetVariable request holds what the request says: its fixed fields and,
// once their sizes are checked, the name. The data area is room for the answer only; nothing
// reads what the peer left there, so it is not copied in, and only the fixed fields and the
// data written go back. The message comes out exactly as a copy of the whole payload there and
// back would leave it, without moving the peer's whole buffer twice.
[[gnu::always_inline]] inline Reply GetVariableRequest(VAR_SERVICE_STATE& State, UINT8* Payload, UINTN Length) {
  UINT8* copy = State.RequestBuffer;
  __builtin_memcpy(copy, Payload, kAccessName);  // the private buffer never overlaps the message
  UINTN dataSize = 0;
  UINTN nameSize = 0;
  EFI_STATUS status = CheckAccessSizes(copy, Length, &dataSize, &nameSize);
  if (EFI_ERROR(status)) return Answer(status);
  common::CopyDisjointMem(copy + kAccessName, Payload + kAccessName, nameSize);
  status = CheckAccessName(copy, nameSize);
  if (EFI_ERROR(status)) return Answer(status);
  EFI_GUID vendor = common::ReadGuid(copy);
  UINT32 attributes = common::ReadLe32(copy + kAccessAttributes);
  UINT8* data = copy + kAccessName + nameSize;
  status = ReadVariable(State, reinterpret_cast<const CHAR16*>(copy + kAccessName), &vendor, &attributes, &dataSize, data);
  common::WriteLe64(copy + kAccessDataSize, dataSize);
  common::WriteLe32(copy + kAccessAttributes, attributes);
  __builtin_memcpy(Payload, copy, kAccessName);
  // Data is written only on success, and then DataSize bytes of it, within the checked payload.
  if (status == EFI_SUCCESS) common::CopyDisjointMem(Payload + kAccessName + nameSize, data, dataSize);
  return Answer(status);
}

// Nothing is copied back to the payload: the peer learns the outcome from the status alone.
Reply SetVariableRequest(VAR_SERVICE_STATE& State, const UINT8* Payload, UINTN Length) {
  UINT8* copy = State.RequestBuffer;
  common::CopyMem(copy, Payload, Length);
  UINTN dataSize = 0;
  UINTN nameSize = 0;
  EFI_STATUS status = CheckAccess(copy, Length, &dataSize, &nameSize);
  if (EFI_ERROR(status)) return Answer(status);
  EFI_GUID vendor = common::ReadGuid(copy);
  UINT32 attributes = common::ReadLe32(copy + kAccessAttributes);
  // State outlives the request, so the flag is set for each one; a value left by earlier use would
  // otherwise carry over into this call.
  State.TrustedRequest = FALSE;
  return Answer(SetVariable(State, reinterpret_cast<const CHAR16*>(copy + kAccessName), &vendor, attributes, dataSize,
                            copy + kAccessName + nameSize));
}

// Serve has already ensured at least 24 bytes, so the fixed fields can be read and the subtraction
// of kNextName below cannot wrap. The name buffer is both input and output, which is why the whole
// copy is returned afterwards.
Reply GetNextNameRequest(VAR_SERVICE_STATE& State, UINT8* Payload, UINTN Length) {
  UINT8* copy = State.RequestBuffer;
  common::CopyMem(copy, Payload, Length);
  UINTN nameSize = common::ReadLe64(copy + kNextNameSize);
  UINTN end = 0;
  if (common::AddOverflows(nameSize, kNextName, &end) || end > Length) return Answer(EFI_ACCESS_DENIED);
  // The whole name buffer must end in a null unit, wherever the name itself ends.
  UINTN buffer = Length - kNextName;
  // With a payload of 31 bytes the buffer is 7, rounded down to 6, and the unit tested lies at 24
  // + 6 - 2 = 28.
  if (buffer < 2 || common::ReadLe16(copy + kNextName + (buffer & ~UINTN{1}) - 2) != 0) {
    return Answer(EFI_ACCESS_DENIED);
  }
  EFI_GUID vendor = common::ReadGuid(copy);
  EFI_STATUS status = GetNextVariableName(State, &nameSize, reinterpret_cast<CHAR16*>(copy + kNextName), &vendor);
  common::WriteLe64(copy + kNextNameSize, nameSize);
  common::CopyGuid(copy, &vendor);
  common::CopyMem(Payload, copy, Length);
  return Answer(status);
}

Reply QueryInfoRequest(VAR_SERVICE_STATE& State, UINT8* Payload, UINTN Length) {
  if (Length < kQueryInfoSize) return NoAnswer();
  UINT64 maxStorage = common::ReadLe64(Payload);
  UINT64 remaining = common::ReadLe64(Payload + 8);
  UINT64 maxVariable = common::ReadLe64(Payload + 16);
  // The three values are passed by address and written back whatever the status; the attributes at
  // offset 24 are input only.
  EFI_STATUS status = QueryVariableInfo(State, common::ReadLe32(Payload + 24), &maxStorage, &remaining, &maxVariable);
  common::WriteLe64(Payload, maxStorage);
  common::WriteLe64(Payload + 8, remaining);
  common::WriteLe64(Payload + 16, maxVariable);
  return Answer(status);
}

Reply ReadyToBootRequest(VAR_SERVICE_STATE& State) {
  if (State.AtRuntime) return Answer(EFI_UNSUPPORTED);
  // Runs the end-of-DXE actions now if they have not happened yet, so they come before the
  // reclaim.
  if (!State.EndOfDxe) RunEndOfDxeActions(State);
  // ReclaimAtReadyToBoot sets this flag before anything else, so a repeated signal does not
  // reclaim again, even if the first attempt did nothing.
  if (!State.ReadyToBootReclaimDone) ReclaimAtReadyToBoot(State);
  return Answer(EFI_SUCCESS);
}

Reply GetPropertyRequest(VAR_SERVICE_STATE& State, UINT8* Payload, UINTN Length) {
  if (Length < kPropertyName) return NoAnswer();
  UINT8* copy = State.RequestBuffer;
  common::CopyMem(copy, Payload, Length);
  // The check must pass on the copy before GetPropertyIntoMessage works on the same bytes.
  EFI_STATUS status = CheckPropertyMessage(copy, Length);
  if (EFI_ERROR(status)) return Answer(status);
  status = GetPropertyIntoMessage(copy, Length);
  common::CopyMem(Payload, copy, Length);
  return Answer(status);
}

// Whether [Address, Address + Size) lies inside the normal-world window.
bool InNormalWorld(const VAR_SERVICE_STATE& State, UINT64 Address, UINT64 Size) {
  UINT64 end = 0;
  // Without the overflow test, an address near the top of the range plus Size could wrap to a
  // small end that passes the upper bound.
  if (Size == 0 || __builtin_add_overflow(Address, Size, &end)) return false;
  // The end is exclusive: for a window at 0x8000 of size 0x1000, 16 bytes at 0x8FF0 end at 0x9000
  // and fit, while 17 do not. A window of size 0 accepts nothing.
  return State.NsWindowSize != 0 && Address >= State.NsWindowBase &&
         end <= State.NsWindowBase + State.NsWindowSize;
}

// A peer copy: its header must lie in the window before its Size is read, then all of it. Size
// is read once, and only that copy is checked and handed on: the peer can rewrite the header at
// any moment, and a second read could give a larger Size than the one checked.
bool IsAcceptableCopy(const VAR_SERVICE_STATE& State, UINT64 Address, UINT32* Size) {
  if (!InNormalWorld(State, Address, STORE_HEADER_SIZE)) return false;
  // The next line reads through an address chosen by the peer, so the window check must be settled
  // first.
  common::SpeculationBarrier();
  const UINT32 size = CacheStoreSize(PointerAt(Address));
  if (size < STORE_HEADER_SIZE || !InNormalWorld(State, Address, size)) return false;
  *Size = size;
  return true;
}

Reply InitRuntimeCacheRequest(VAR_SERVICE_STATE& State, const UINT8* Payload, UINTN Length) {
  if (Length < kCacheContextSize || State.EndOfDxe) return Answer(EFI_ACCESS_DENIED);
  UINT8* copy = State.RequestBuffer;
  common::CopyMem(copy, Payload, Length);
  VAR_CACHE_CONTEXT_ADDRESSES context = common::ReadUnaligned<VAR_CACHE_CONTEXT_ADDRESSES>(copy);
  if (context.VolatileCache == 0 || context.NvCache == 0 || context.PendingUpdate == 0 || context.ReadLock == 0 ||
      context.HobFlushComplete == 0) {
    return Answer(EFI_ACCESS_DENIED);
  }
  if (!InNormalWorld(State, context.ReadLock, 1) || !InNormalWorld(State, context.PendingUpdate, 1) ||
      !InNormalWorld(State, context.HobFlushComplete, 1)) {
    return Answer(EFI_ACCESS_DENIED);
  }
  UINT32 hobSize = 0;
  VAR_CACHE_CAPACITIES capacities = {0, 0};
  if ((context.HobCache != 0 && !IsAcceptableCopy(State, context.HobCache, &hobSize)) ||
      !IsAcceptableCopy(State, context.NvCache, &capacities.Nv) ||
      !IsAcceptableCopy(State, context.VolatileCache, &capacities.Volatile)) {
    return Answer(EFI_ACCESS_DENIED);
  }
  AdoptCacheContext(&State.Cache, context, capacities, CacheSourcesOf(State));
  return Answer(EFI_SUCCESS);
}

// Fills bytes 0 to 24 of the payload; the remaining bytes stay as the peer sent them.
Reply CacheInfoRequest(VAR_SERVICE_STATE& State, UINT8* Payload, UINTN Length) {
  if (Length < kCacheInfoSize) return NoAnswer();
  common::WriteLe64(Payload, 0);
  common::WriteLe64(Payload + 8, StoreSize(State.NvCopyStore));
  common::WriteLe64(Payload + 16, StoreSize(State.VolatileStore));
  Payload[24] = State.AuthFormat ? 1 : 0;
  return Answer(EFI_SUCCESS);
}

// Every function but GetVariable. Out of line and EFIAPI: the handler's own body then calls only
// EFIAPI code, which on the x86_64 host spares the lookups the save of ten vector registers that
// a call into the host's convention costs (the functions below pay it here).
[[gnu::noinline]] Reply EFIAPI Serve(VAR_SERVICE_STATE& State, UINT64 Function, UINT8* Payload, UINTN Length,
                                     UINTN* CommBufferSize) {
  switch (Function) {
    case kGetNextVariableName:
      return Length < kNextName ? NoAnswer() : GetNextNameRequest(State, Payload, Length);
    case kSetVariable:
      return Length < kAccessName ? NoAnswer() : SetVariableRequest(State, Payload, Length);
    case kQueryVariableInfo:
      return QueryInfoRequest(State, Payload, Length);
    case kReadyToBoot:
      return ReadyToBootRequest(State);
    case kExitBootServices:
      State.AtRuntime = TRUE;
      HideBootOnlyRecordsFromPeer(&State.Cache, CacheSourcesOf(State));
      return Answer(EFI_SUCCESS);
    case kGetStatistics:
      // No statistics are kept; the message keeps its size.
      (void)CommBufferSize;
      return Answer(EFI_UNSUPPORTED);
    case kLockVariable:
      return Answer(State.EndOfDxe ? EFI_ACCESS_DENIED : EFI_NOT_READY);
    case kSetProperty:
      // The name must lie, terminated, inside the payload: checked as for function 10.
      return Answer(State.EndOfDxe ? EFI_ACCESS_DENIED : SetPropertyFromMessage(Payload, Length));
    case kGetProperty:
      return GetPropertyRequest(State, Payload, Length);
    case kGetPayloadSize:
      if (Length < kPayloadSizeSize) return NoAnswer();
      common::WriteLe64(Payload, State.PayloadCeiling);
      return Answer(EFI_SUCCESS);
    case kInitRuntimeCache:
      return InitRuntimeCacheRequest(State, Payload, Length);
    case kSyncRuntimeCache:
      return Answer(FlushRuntimeCaches(&State.Cache, CacheSourcesOf(State)));
    case kGetRuntimeCacheInfo:
      return CacheInfoRequest(State, Payload, Length);
    default:
      return Answer(EFI_UNSUPPORTED);
  }
}

}  // namespace

EFI_STATUS EFIAPI VariableMmiHandler(EFI_HANDLE, const VOID*, VOID* CommBuffer, UINTN* CommBufferSize) {
  VAR_SERVICE_STATE* state = CurrentVarState();
  if (state == nullptr || CommBuffer == nullptr || CommBufferSize == nullptr) return EFI_SUCCESS;
  UINTN bodyLength = *CommBufferSize;
  if (bodyLength < kHeaderSize) return EFI_SUCCESS;
  UINTN payloadLength = bodyLength - kHeaderSize;
  if (payloadLength > state->PayloadCeiling) return EFI_SUCCESS;

  UINT8* body = static_cast<UINT8*>(CommBuffer);
  if (state->StoreUnknown) {
    common::WriteLe64(body + kReturnStatusOffset, EFI_DEVICE_ERROR);
    return EFI_SUCCESS;
  }
  const UINT64 function = common::ReadLe64(body);
  UINT8* payload = body + kHeaderSize;
  Reply reply = function != kGetVariable  ? Serve(*state, function, payload, payloadLength, CommBufferSize)
                : payloadLength < kAccessName ? NoAnswer()
                                              : GetVariableRequest(*state, payload, payloadLength);
  if (reply.Answered) common::WriteLe64(body + kReturnStatusOffset, reply.Status);
  return EFI_SUCCESS;
}

}  // namespace var
