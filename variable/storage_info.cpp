#include "storage_info.h"

#include "common/span.h"
#include "mm_variable_protocol.h"
#include "var_lookup.h"
#include "var_name.h"

namespace var {

namespace {

constexpr UINT32 kAuthenticatedBits =
    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
constexpr UINT32 kKnownClassBits = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                   EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_HARDWARE_ERROR_RECORD |
                                   EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_APPEND_WRITE;
constexpr UINT32 kDefinedBits = kKnownClassBits | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS;

// Both bits are needed: a record with the hardware-error bit but without NV counts as a common
// one.
bool IsHardwareErrorRecord(UINT32 Attributes) {
  return (Attributes & EFI_VARIABLE_NON_VOLATILE) != 0 && (Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0;
}

// Stops at zero where an unsigned subtraction would wrap to a huge amount of free space, as when
// the records hold more than the limit allows.
UINT64 LessOrZero(UINT64 a, UINT64 b) { return a > b ? a - b : 0; }

void AddRecordTo(UINT8* Record, bool AuthFormat, UINT64* CommonTotal, UINT64* HwErrTotal) {
  UINT64 length = RecordStoredLength(Record, AuthFormat);
  // A record counts by its own attributes; in the volatile store none carries NV.
  if (IsHardwareErrorRecord(RecordAttributes(Record))) {
    *HwErrTotal += length;
  } else {
    *CommonTotal += length;
  }
}

// The records that hold space: the variables as lookups see them (a 0x3E record only while its
// replacement is not live). Retired records do not count, before or after the exit-boot-services
// request: a write that needs their space compacts the store at runtime too.
void SumHeldSpace(const VAR_SERVICE_STATE& State, const VAR_STORE_SPAN& Store, UINT64* CommonTotal,
                  UINT64* HwErrTotal) {
  bool auth = State.AuthFormat;
  UINT8* first = StoreFirstRecord(Store.Store);
  for (StoreWalker walk(first, Store.End, auth); walk.Record() != nullptr; walk.Next()) {
    UINT8* record = walk.Record();
    UINT8 state = RecordState(record);
    if (state == STATE_BEING_REPLACED) {
      VAR_POSITION twin = {nullptr, nullptr, Store.End, first, Store.InVolatile};
      EFI_STATUS found = FindSizedNameInStore(State, RecordName(record, auth), RecordNameSize(record, auth),
                                              RecordGuid(record, auth), RuntimeRule::Ignore, &twin);
      if (!EFI_ERROR(found) && RecordState(twin.Record) == STATE_LIVE) continue;
    } else if (state != STATE_LIVE) {
      continue;
    }
    AddRecordTo(record, auth, CommonTotal, HwErrTotal);
  }
}

// align4(header + name size + data size), false when it does not fit in 64 bits.
[[nodiscard]] bool PlannedRecordSize(bool AuthFormat, const VAR_SPACE_ENTRY& Entry, UINT64* Size) {
  UINTN sum = 0;
  if (common::AddOverflows(RecordHeaderSize(AuthFormat), NameSizeOf(Entry.Name), &sum)) return false;
  // The 3 bytes for rounding up are part of the overflow check. With a 60-byte header, a 10-byte
  // name and 5 bytes of data, 75 becomes 78, and clearing the low two bits gives 76.
  if (common::AddOverflows(sum, Entry.Size, &sum) || common::AddOverflows(sum, 3, &sum)) return false;
  *Size = sum & ~static_cast<UINT64>(3);
  return true;
}

}  // namespace

// Adds to the totals without clearing them, so a caller must set both to a start value first.
void CountStoreTotals(UINT8* First, UINT8* End, bool AuthFormat, UINT64* CommonTotal, UINT64* HwErrTotal) {
  for (StoreWalker walk(First, End, AuthFormat); walk.Record() != nullptr; walk.Next()) {
    AddRecordTo(walk.Record(), AuthFormat, CommonTotal, HwErrTotal);
  }
}

namespace {

enum class Sums : UINT8 { Kept, Walked };

EFI_STATUS StorageInfo(const VAR_SERVICE_STATE& State, UINT32 Attributes, Sums How, UINT64* MaximumVariableStorageSize,
                       UINT64* RemainingVariableStorageSize, UINT64* MaximumVariableSize) {
  bool nv = (Attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
  UINT64 header = RecordHeaderSize(State.AuthFormat);
  *MaximumVariableStorageSize = 0;
  *RemainingVariableStorageSize = 0;
  *MaximumVariableSize = 0;
  VAR_STORE_SPAN store = nv ? NvCopySpan(State) : VolatileSpan(State);
  if (store.Store == nullptr) return EFI_SUCCESS;

  UINT64 maxStorage = LessOrZero(StoreSize(store.Store), STORE_HEADER_SIZE);
  UINT64 maxVariable = 0;
  bool hardwareErrorClass = IsHardwareErrorRecord(Attributes);
  if (hardwareErrorClass) {
    maxStorage = 0;  // no room is kept for hardware-error records
    maxVariable = LessOrZero(MAX_HARDWARE_ERROR_VARIABLE_SIZE, header);
  } else {
    if (nv) maxStorage = State.CommonSpace;
    UINT64 limit = (Attributes & kAuthenticatedBits) != 0 ? State.MaxAuthVariableSize
                   : nv                                   ? State.MaxVariableSize
                                                          : State.MaxVolatileVariableSize;
    maxVariable = LessOrZero(limit, header);
  }

  UINT64 commonTotal = 0;
  UINT64 hwErrTotal = 0;
  if (How == Sums::Walked) {
    SumHeldSpace(State, store, &commonTotal, &hwErrTotal);
  } else {
    // Retired records hold no space at runtime either: a write that needs it compacts the store.
    const STORE_SPACE& space = KeptSpace(State, nv);
    commonTotal = space.LiveCommon;
    hwErrTotal = space.LiveHwErr;
    // Only an interrupted update leaves a 0x3E record between requests: then it is looked at.
    if (space.BeingReplaced != 0) AddOrphanedSpace(State, store, &commonTotal, &hwErrTotal);
  }
  UINT64 remaining = LessOrZero(maxStorage, hardwareErrorClass ? hwErrTotal : commonTotal);

  if (remaining < header) {
    maxVariable = 0;
  } else if (remaining - header < maxVariable) {
    maxVariable = remaining - header;
  }
  *MaximumVariableStorageSize = maxStorage;
  *RemainingVariableStorageSize = remaining;
  *MaximumVariableSize = maxVariable;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS ComputeStorageInfo(const VAR_SERVICE_STATE& State, UINT32 Attributes, UINT64* MaximumVariableStorageSize,
                              UINT64* RemainingVariableStorageSize, UINT64* MaximumVariableSize) {
  return StorageInfo(State, Attributes, Sums::Kept, MaximumVariableStorageSize, RemainingVariableStorageSize,
                     MaximumVariableSize);
}

EFI_STATUS ComputeStorageInfoByWalk(const VAR_SERVICE_STATE& State, UINT32 Attributes,
                                    UINT64* MaximumVariableStorageSize, UINT64* RemainingVariableStorageSize,
                                    UINT64* MaximumVariableSize) {
  return StorageInfo(State, Attributes, Sums::Walked, MaximumVariableStorageSize, RemainingVariableStorageSize,
                     MaximumVariableSize);
}

EFI_STATUS QueryVariableInfo(const VAR_SERVICE_STATE& State, UINT32 Attributes, UINT64* MaximumVariableStorageSize,
                             UINT64* RemainingVariableStorageSize, UINT64* MaximumVariableSize) {
  if (MaximumVariableStorageSize == nullptr || RemainingVariableStorageSize == nullptr ||
      MaximumVariableSize == nullptr || Attributes == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if ((Attributes & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) != 0) return EFI_UNSUPPORTED;
  if ((Attributes & kKnownClassBits) == 0) return EFI_UNSUPPORTED;
  // A mask that no variable can carry is refused as SetVariable refuses it: an undefined bit, or
  // no boot-service access (every variable has it).
  if ((Attributes & ~kDefinedBits) != 0 || (Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if ((Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0 && (Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (State.AtRuntime && (Attributes & EFI_VARIABLE_RUNTIME_ACCESS) == 0) return EFI_INVALID_PARAMETER;
  bool hardwareError = (Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0;
  if (hardwareError && (Attributes & EFI_VARIABLE_NON_VOLATILE) == 0) return EFI_INVALID_PARAMETER;
  if ((Attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0) {
    if (!State.AuthSupport) return EFI_UNSUPPORTED;
  } else if (hardwareError) {
    return EFI_UNSUPPORTED;  // the service keeps no hardware-error space
  }
  return ComputeStorageInfo(State, Attributes, MaximumVariableStorageSize, RemainingVariableStorageSize,
                            MaximumVariableSize);
}

bool HasSpaceFor(const VAR_SERVICE_STATE& State, UINT32 Attributes, VAR_SPACE_ENTRY* const* Entries) {
  UINT64 maxStorage = 0;
  UINT64 remaining = 0;
  UINT64 maxVariable = 0;
  (void)ComputeStorageInfo(State, Attributes, &maxStorage, &remaining, &maxVariable);

  UINT64 total = 0;
  for (VAR_SPACE_ENTRY* const* entry = Entries; *entry != nullptr; ++entry) {
    if ((*entry)->Name == nullptr) return false;
    UINT64 size = 0;
    if (!PlannedRecordSize(State.AuthFormat, **entry, &size)) return false;
    (*entry)->Size = size;
    if (common::AddOverflows(total, size, &total)) return false;
  }
  if (total <= remaining) return true;

  // A reclaim would drop the records the entries replace; whether the entries then fit is
  // simulated in the NV copy, whatever Attributes say.
  VAR_STORE_SPAN nv = NvCopySpan(State);
  for (VAR_SPACE_ENTRY* const* entry = Entries; *entry != nullptr; ++entry) {
    VAR_POSITION position = {nullptr, nullptr, nv.End, StoreFirstRecord(nv.Store), FALSE};
    if (nv.Store != nullptr &&
        FindInStore(State, (*entry)->Name, (*entry)->VendorGuid, RuntimeRule::Apply, &position) == EFI_SUCCESS) {
      remaining += RecordStoredLength(position.Record, State.AuthFormat);
    }
    if (remaining < (*entry)->Size) return false;
    remaining -= (*entry)->Size;
  }
  return true;
}

}  // namespace var
