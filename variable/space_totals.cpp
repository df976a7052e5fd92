#include "common/guid.h"
#include "mm_variable_protocol.h"
#include "storage_info.h"
#include "var_lookup.h"
#include "var_store_format.h"

namespace var {

namespace {

bool IsHardwareErrorRecord(UINT32 Attributes) {
  return (Attributes & EFI_VARIABLE_NON_VOLATILE) != 0 && (Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0;
}

// A record's length added to (or, Sign -1, taken from) the class its attributes name.
void Count(UINT64* Common, UINT64* HwErr, UINT32 Attributes, UINT64 Length, int Sign) {
  UINT64& total = IsHardwareErrorRecord(Attributes) ? *HwErr : *Common;
  total = Sign > 0 ? total + Length : total - Length;
}

STORE_SPACE& SpaceOf(const VAR_SERVICE_STATE& State, bool InVolatile) {
  return InVolatile ? State.Space.Volatile : State.Space.Nv;
}

void CountStore(const VAR_SERVICE_STATE& State, const VAR_STORE_SPAN& Store, STORE_SPACE* Space) {
  *Space = {};
  if (Store.Store == nullptr) return;
  const bool auth = State.AuthFormat;
  for (StoreWalker walk(StoreFirstRecord(Store.Store), Store.End, auth); walk.Record() != nullptr; walk.Next()) {
    UINT8* record = walk.Record();
    const UINT32 attributes = RecordAttributes(record);
    const UINT64 length = RecordStoredLength(record, auth);
    Count(&Space->AllCommon, &Space->AllHwErr, attributes, length, 1);
    if (walk.Fields().State == STATE_LIVE) Count(&Space->LiveCommon, &Space->LiveHwErr, attributes, length, 1);
    if (walk.Fields().State == STATE_BEING_REPLACED) ++Space->BeingReplaced;
  }
}

}  // namespace

void RecountSpace(const VAR_SERVICE_STATE& State) {
  CountStore(State, VolatileSpan(State), &State.Space.Volatile);
  CountStore(State, NvCopySpan(State), &State.Space.Nv);
  State.Space.Generation = State.StoreGeneration;
  State.Space.Known = TRUE;
}

bool SpaceIsKept(const VAR_SERVICE_STATE& State) {
  return State.Space.Known && State.Space.Generation == State.StoreGeneration;
}

const STORE_SPACE& KeptSpace(const VAR_SERVICE_STATE& State, bool Nv) {
  if (!SpaceIsKept(State)) RecountSpace(State);
  return Nv ? State.Space.Nv : State.Space.Volatile;
}

void NoteRecordAppended(VAR_SERVICE_STATE& State, bool InVolatile, const UINT8* Record, bool WasKept) {
  if (!WasKept) return;
  STORE_SPACE& space = SpaceOf(State, InVolatile);
  const UINT32 attributes = RecordAttributes(Record);
  const UINT64 length = RecordStoredLength(const_cast<UINT8*>(Record), State.AuthFormat);
  Count(&space.AllCommon, &space.AllHwErr, attributes, length, 1);
  if (RecordState(Record) == STATE_LIVE) Count(&space.LiveCommon, &space.LiveHwErr, attributes, length, 1);
  if (RecordState(Record) == STATE_BEING_REPLACED) ++space.BeingReplaced;
  State.Space.Generation = State.StoreGeneration;
}

void NoteRecordState(VAR_SERVICE_STATE& State, bool InVolatile, const UINT8* Record, UINT8 OldState, bool WasKept) {
  if (!WasKept) return;
  STORE_SPACE& space = SpaceOf(State, InVolatile);
  const UINT8 state = RecordState(Record);
  const UINT32 attributes = RecordAttributes(Record);
  const UINT64 length = RecordStoredLength(const_cast<UINT8*>(Record), State.AuthFormat);
  if (OldState == STATE_LIVE) Count(&space.LiveCommon, &space.LiveHwErr, attributes, length, -1);
  if (state == STATE_LIVE) Count(&space.LiveCommon, &space.LiveHwErr, attributes, length, 1);
  if (OldState == STATE_BEING_REPLACED) --space.BeingReplaced;
  if (state == STATE_BEING_REPLACED) ++space.BeingReplaced;
  State.Space.Generation = State.StoreGeneration;
}

void AddOrphanedSpace(const VAR_SERVICE_STATE& State, const VAR_STORE_SPAN& Store, UINT64* CommonTotal,
                      UINT64* HwErrTotal) {
  const bool auth = State.AuthFormat;
  UINT8* first = StoreFirstRecord(Store.Store);
  for (StoreWalker walk(first, Store.End, auth); walk.Record() != nullptr; walk.Next()) {
    UINT8* record = walk.Record();
    if (walk.Fields().State != STATE_BEING_REPLACED) continue;
    VAR_POSITION twin = {nullptr, nullptr, Store.End, first, Store.InVolatile};
    EFI_STATUS found = FindSizedNameInStore(State, RecordName(record, auth), RecordNameSize(record, auth),
                                            RecordGuid(record, auth), RuntimeRule::Ignore, &twin);
    if (!EFI_ERROR(found) && RecordState(twin.Record) == STATE_LIVE) continue;
    Count(CommonTotal, HwErrTotal, RecordAttributes(record), RecordStoredLength(record, auth), 1);
  }
}

}  // namespace var
