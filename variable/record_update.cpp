#include "record_update.h"

#include "common/guid.h"
#include "common/le.h"
#include "common/mem.h"
#include "mm_variable_protocol.h"
#include "reclaim_store.h"
#include "storage_info.h"
#include "var_name.h"
#include "var_service.h"
#include "var_store_format.h"

namespace var {

namespace {

constexpr UINT32 kNvOrRuntime = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kAnyAccess = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kAuthenticated =
    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

bool IsHardwareError(UINT32 Attributes) {
  return (Attributes & (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_HARDWARE_ERROR_RECORD)) ==
         (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_HARDWARE_ERROR_RECORD);
}

// The largest record an append may grow to, less the header and the stored name.
UINT64 AppendLimit(const VAR_SERVICE_STATE& State, UINT32 Attributes) {
  if (Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) return MAX_HARDWARE_ERROR_VARIABLE_SIZE;
  if (Attributes & kAuthenticated) return State.MaxAuthVariableSize;
  if (Attributes & EFI_VARIABLE_NON_VOLATILE) return State.MaxVariableSize;
  return State.MaxVolatileVariableSize;
}

// Deletion: no append bit and no data, or no access at all.
bool IsDeletion(UINT32 Attributes, UINTN DataSize) {
  return ((Attributes & EFI_VARIABLE_APPEND_WRITE) == 0 && DataSize == 0) || (Attributes & kAnyAccess) == 0;
}

EFI_STATUS RetireRecords(VAR_SERVICE_STATE& State, const VAR_POSITION& Position) {
  if (Position.Older != nullptr) {
    EFI_STATUS status = MarkRecordState(State, Position.Older, Position.InVolatile, MARK_DELETED);
    if (EFI_ERROR(status)) return status;
  }
  return MarkRecordState(State, Position.Record, Position.InVolatile, MARK_DELETED);
}

// The record's time stamp: the one given for a time-based write without append, on an append the
// later of the stored and the given one (zero when nothing is stored yet).
void StampRecord(UINT8* Record, UINT32 Attributes, const UINT8* Stored, const EFI_TIME* TimeStamp) {
  UINT8* stamp = Record + offsetof(AUTH_VAR_RECORD_HEADER, TimeStamp);
  common::ZeroMem(stamp, sizeof(EFI_TIME));
  if ((Attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) == 0 || TimeStamp == nullptr) return;
  if ((Attributes & EFI_VARIABLE_APPEND_WRITE) == 0) {
    common::CopyMem(stamp, TimeStamp, sizeof(EFI_TIME));
  } else if (Stored != nullptr) {
    const UINT8* storedStamp = Stored + offsetof(AUTH_VAR_RECORD_HEADER, TimeStamp);
    common::CopyMem(stamp, TimeIsNotLater(storedStamp, TimeStamp) ? static_cast<const void*>(TimeStamp) : storedStamp,
                    sizeof(EFI_TIME));
  }
}

// An append of no data whose record would come out byte for byte as the stored one: same key
// index and count, and the stamp it would carry (StampRecord) equal to the stored stamp. The
// authenticated layer sends exactly that when every appended signature is already in a key
// database; writing it would spend six storage requests and the record's size on nothing.
bool AppendChangesNothing(const VAR_SERVICE_STATE& State, const UINT8* Stored, UINT32 Attributes, UINTN DataSize,
                          UINT32 KeyIndex, UINT64 MonotonicCount, const EFI_TIME* TimeStamp) {
  if ((Attributes & EFI_VARIABLE_APPEND_WRITE) == 0 || DataSize != 0) return false;
  if (!State.AuthFormat) return true;
  if (common::ReadLe32(Stored + offsetof(AUTH_VAR_RECORD_HEADER, KeyIndex)) != KeyIndex) return false;
  if (common::ReadLe64(Stored + offsetof(AUTH_VAR_RECORD_HEADER, MonotonicCount)) != MonotonicCount) return false;
  UINT8 stamp[AUTH_HEADER_SIZE];
  StampRecord(stamp, Attributes, Stored, TimeStamp);
  return common::CompareMem(stamp + offsetof(AUTH_VAR_RECORD_HEADER, TimeStamp),
                            Stored + offsetof(AUTH_VAR_RECORD_HEADER, TimeStamp), sizeof(EFI_TIME)) == 0;
}

// Header fields of the record assembled at Record (name and data already in place).
void FillHeader(const VAR_SERVICE_STATE& State, UINT8* Record, const EFI_GUID* VendorGuid, UINT32 Attributes,
                UINT32 NameSize, UINT32 DataSize, UINT32 KeyIndex, UINT64 MonotonicCount, const UINT8* Stored,
                const EFI_TIME* TimeStamp) {
  bool auth = State.AuthFormat;
  common::WriteLe16(Record, VAR_RECORD_MAGIC);
  Record[offsetof(VAR_RECORD_HEADER, State)] = STATE_ERASED;
  Record[offsetof(VAR_RECORD_HEADER, Reserved)] = 0;
  common::WriteLe32(Record + offsetof(VAR_RECORD_HEADER, Attributes), Attributes & ~EFI_VARIABLE_APPEND_WRITE);
  if (auth) {
    common::WriteLe64(Record + offsetof(AUTH_VAR_RECORD_HEADER, MonotonicCount), MonotonicCount);
    common::WriteLe32(Record + offsetof(AUTH_VAR_RECORD_HEADER, KeyIndex), KeyIndex);
    StampRecord(Record, Attributes, Stored, TimeStamp);
  }
  common::WriteLe32(Record + RecordNameSizeOffset(auth), NameSize);
  common::WriteLe32(Record + RecordDataSizeOffset(auth), DataSize);
  common::CopyGuid(RecordGuid(Record, auth), VendorGuid);
}

// Appends the assembled record to the NV store in the four steps that keep it crash-safe.
EFI_STATUS AppendNvRecord(VAR_SERVICE_STATE& State, UINT8* Record, UINTN Size) {
  const UINTN header = RecordHeaderSize(State.AuthFormat);
  const UINTN at = State.NvEnd;
  const UINTN stateAt = at + offsetof(VAR_RECORD_HEADER, State);
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* fvb = State.Fvb;
  const bool spaceKept = SpaceIsKept(State);

  // Header with State 0xFF: a power loss now leaves a header whose sizes are not trusted; the
  // walk steps over it by its header size and lookups never see it.
  EFI_STATUS status = WriteStoreBytes(State, StoreKind::Nv, Addressing::ByOffset, fvb, at, header, Record);
  if (EFI_ERROR(status)) return status;
  // 0x7F: the sizes are trusted from now on, the record stays invisible until it is 0x3F.
  UINT8 stateByte = STATE_HEADER_ONLY;
  status = WriteStoreBytes(State, StoreKind::Nv, Addressing::ByOffset, fvb, stateAt, 1, &stateByte);
  if (EFI_ERROR(status)) return status;
  // Name and data: a cut in here leaves an invisible 0x7F record; the old one is still 0x3E.
  status = WriteStoreBytes(State, StoreKind::Nv, Addressing::ByOffset, fvb, at + header, Size - header, Record + header);
  if (EFI_ERROR(status)) return status;
  // 0x3F: the new record is the variable; a still 0x3E predecessor loses to it.
  stateByte = STATE_LIVE;
  status = WriteStoreBytes(State, StoreKind::Nv, Addressing::ByOffset, fvb, stateAt, 1, &stateByte);
  if (EFI_ERROR(status)) return status;

  Record[offsetof(VAR_RECORD_HEADER, State)] = STATE_LIVE;
  common::CopyMem(State.NvCopyStore + at, Record, Size);
  NoteRecordAppended(State, false, State.NvCopyStore + at, spaceKept);
  return EFI_SUCCESS;
}

// Whether the new NV record fits: never for a hardware-error record (no space is kept for them),
// otherwise within the common quota and, whatever the counters say, inside the store.
bool NvRecordFits(const VAR_SERVICE_STATE& State, UINT32 Attributes, UINTN Size) {
  if (IsHardwareError(Attributes)) return false;
  if (State.CommonTotal + Size > State.CommonSpace) return false;
  return State.NvEnd + Align4(Size) <= StoreSize(State.NvCopyStore);
}

EFI_STATUS StoreNvRecord(VAR_SERVICE_STATE& State, UINT8* Record, UINTN Size, UINT32 Attributes,
                         VAR_POSITION* Position, bool* Reclaimed) {
  const bool common = !IsHardwareError(Attributes);
  if (NvRecordFits(State, Attributes, Size)) {
    EFI_STATUS status = AppendNvRecord(State, Record, Size);
    if (EFI_ERROR(status)) return status;
    State.NvEnd += Align4(Size);
    (common ? State.CommonTotal : State.HwErrTotal) += Align4(Size);
    return EFI_SUCCESS;
  }
  // No room at the end: the store is compacted with the record carried in the new image, at
  // runtime as at boot time (the fault-tolerant write serves both). Only a record that exceeds
  // the quota even then is refused, by the reclaim.
  EFI_STATUS status = ReclaimStore(State, FALSE, Position, Record, Align4(Size));
  if (EFI_ERROR(status)) {
    if (common && State.CommonTotal + Size > State.CommonSpace) NoteVarError(State, VAR_ERROR_FLAG_SYSTEM_ERROR);
    return status;
  }
  *Reclaimed = true;
  return EFI_SUCCESS;
}

EFI_STATUS StoreVolatileRecord(VAR_SERVICE_STATE& State, UINT8* Record, UINTN Size, VAR_POSITION* Position,
                               bool* Reclaimed) {
  if (State.VolatileEnd + Size > StoreSize(State.VolatileStore)) {
    EFI_STATUS status = ReclaimStore(State, TRUE, Position, Record, Align4(Size));
    if (EFI_ERROR(status)) return status;
    *Reclaimed = true;
    return EFI_SUCCESS;
  }
  Record[offsetof(VAR_RECORD_HEADER, State)] = STATE_LIVE;
  const bool spaceKept = SpaceIsKept(State);
  EFI_STATUS status =
      WriteStoreBytes(State, StoreKind::Volatile, Addressing::ByOffset, nullptr, State.VolatileEnd, Size, Record);
  if (EFI_ERROR(status)) return status;
  NoteRecordAppended(State, true, State.VolatileStore + State.VolatileEnd, spaceKept);
  State.VolatileEnd += Align4(Size);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS MarkRecordState(VAR_SERVICE_STATE& State, UINT8* Record, BOOLEAN InVolatile, UINT8 Mask) {
  UINT8* stateByte = Record + offsetof(VAR_RECORD_HEADER, State);
  const UINT8 old = *stateByte;
  UINT8 value = static_cast<UINT8>(old & Mask);
  const bool spaceKept = SpaceIsKept(State);
  if (InVolatile) {
    EFI_STATUS status =
        WriteStoreBytes(State, StoreKind::Volatile, Addressing::Absolute, nullptr, AddressOf(stateByte), 1, &value);
    if (!EFI_ERROR(status)) NoteRecordState(State, true, Record, old, spaceKept);
    return status;
  }
  EFI_STATUS status = WriteStoreBytes(State, StoreKind::Nv, Addressing::Absolute, State.Fvb,
                                      AddressOf(VolumeAddressOf(State, stateByte)), 1, &value);
  if (EFI_ERROR(status)) return status;
  *stateByte = value;
  NoteRecordState(State, false, Record, old, spaceKept);
  return EFI_SUCCESS;
}

EFI_STATUS MarkStoreCacheDirty(VAR_SERVICE_STATE& State, StoreKind Kind) {
  VAR_CACHE_SOURCES sources = CacheSourcesOf(State);
  if (Kind == StoreKind::Nv) return MarkCacheDirty(&State.Cache, &State.Cache.Nv, StoreSize(State.NvCopyStore), sources);
  return MarkCacheDirty(&State.Cache, &State.Cache.Volatile, StoreSize(State.VolatileStore), sources);
}

EFI_STATUS WriteVariable(VAR_SERVICE_STATE& State, const CHAR16* Name, const EFI_GUID* VendorGuid, const VOID* Data,
                         UINTN DataSize, UINT32 Attributes, UINT32 KeyIndex, UINT64 MonotonicCount,
                         VAR_POSITION* Position, const EFI_TIME* TimeStamp) {
  const bool auth = State.AuthFormat;
  const UINTN header = RecordHeaderSize(auth);
  if (State.Fvb == nullptr && (Attributes & (EFI_VARIABLE_NON_VOLATILE | kAuthenticated)) != 0) {
    return EFI_NOT_AVAILABLE_YET;
  }
  UINT8* record = ScratchArea(State);
  common::SetMem(record, VAR_SCRATCH_SIZE, 0xFF);
  UINT8* existing = Position->Record;
  const bool inNv = existing != nullptr && !Position->InVolatile;
  const UINTN nameSize = NameSizeOf(Name);
  const UINT8* data = static_cast<const UINT8*>(Data);
  bool dataInPlace = false;
  const StoreKind window =
      inNv || (Attributes & EFI_VARIABLE_NON_VOLATILE) != 0 ? StoreKind::Nv : StoreKind::Volatile;

  if (existing != nullptr) {
    UINT32 stored = RecordAttributes(existing);
    if (State.AtRuntime) {
      if (Position->InVolatile) return EFI_WRITE_PROTECTED;
      if ((stored & kNvOrRuntime) != kNvOrRuntime) return EFI_INVALID_PARAMETER;
    }
    if (IsDeletion(Attributes, DataSize)) {
      EFI_STATUS status = RetireRecords(State, *Position);
      if (EFI_ERROR(status)) return status;
      return MarkStoreCacheDirty(State, window);
    }
    UINT32 storedSize = RecordDataSize(existing, auth);
    if (storedSize == DataSize && (Attributes & EFI_VARIABLE_APPEND_WRITE) == 0 && TimeStamp == nullptr &&
        common::CompareMem(RecordData(existing, auth), data, DataSize) == 0) {
      return MarkStoreCacheDirty(State, window);
    }
    if (IsLiveState(RecordState(existing)) &&
        AppendChangesNothing(State, existing, Attributes, DataSize, KeyIndex, MonotonicCount, TimeStamp)) {
      return MarkStoreCacheDirty(State, window);
    }
    // No space is kept for hardware-error records: refused before the old record is touched.
    if (IsHardwareError(Attributes)) return EFI_OUT_OF_RESOURCES;
    if (IsLiveState(RecordState(existing))) {
      if (Attributes & EFI_VARIABLE_APPEND_WRITE) {
        UINTN storedName = RecordNameSize(existing, auth);
        UINT64 limit = AppendLimit(State, Attributes);
        if (limit < header + storedName || storedSize + UINT64{DataSize} > limit - (header + storedName)) {
          return EFI_INVALID_PARAMETER;
        }
        // The merged record must fit the scratch area it is built in (a hardware-error record may
        // be allowed more): refused before a byte of it is assembled.
        if (header + storedName + storedSize + DataSize > VAR_SCRATCH_SIZE) return EFI_OUT_OF_RESOURCES;
        common::CopyMem(record + header + storedName, RecordData(existing, auth), storedSize);
        common::CopyMem(record + header + storedName + storedSize, data, DataSize);
        DataSize += storedSize;
        dataInPlace = true;
      }
      // The old record is 0x3E while its successor is written: a power loss from here on leaves
      // it standing for the variable until the new one is 0x3F.
      EFI_STATUS status = MarkRecordState(State, existing, Position->InVolatile, MARK_BEING_REPLACED);
      if (EFI_ERROR(status)) return status;
    }
  } else {
    if (DataSize == 0 && (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0) return EFI_SUCCESS;
    if (DataSize == 0 || (Attributes & kAnyAccess) == 0) return EFI_NOT_FOUND;
    if (State.AtRuntime && (Attributes & kNvOrRuntime) != kNvOrRuntime) return EFI_INVALID_PARAMETER;
    if (IsHardwareError(Attributes)) return EFI_OUT_OF_RESOURCES;
  }

  const UINTN size = header + nameSize + DataSize;
  if (nameSize > VAR_SCRATCH_SIZE || DataSize > VAR_SCRATCH_SIZE || size > VAR_SCRATCH_SIZE) {
    return EFI_OUT_OF_RESOURCES;
  }
  common::CopyMem(record + header, Name, nameSize);
  if (!dataInPlace) common::CopyMem(record + header + nameSize, data, DataSize);
  FillHeader(State, record, VendorGuid, Attributes, static_cast<UINT32>(nameSize), static_cast<UINT32>(DataSize),
             KeyIndex, MonotonicCount, existing, TimeStamp);

  bool reclaimed = false;
  EFI_STATUS status = (Attributes & EFI_VARIABLE_NON_VOLATILE)
                          ? StoreNvRecord(State, record, size, Attributes, Position, &reclaimed)
                          : StoreVolatileRecord(State, record, size, Position, &reclaimed);
  if (EFI_ERROR(status)) return status;
  if (!reclaimed && existing != nullptr) {
    // Only now, with the successor live, is the old record deleted. The write has taken effect
    // already: should the storage refuse the deletion, the old record stays 0x3E behind a live
    // successor, exactly as a power loss here leaves it, which lookups pass over and the next
    // update or reclaim removes. So the caller hears of the success and the cache follows it,
    // rather than being told of a failure that did not happen to the variable.
    (void)RetireRecords(State, *Position);
  }
  return MarkStoreCacheDirty(State, window);
}

}  // namespace var
