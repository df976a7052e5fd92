#include "var_lookup.h"

#include "common/guid.h"
#include "common/mem.h"
#include "mm_variable_protocol.h"
#include "var_name.h"

namespace var {

namespace {

// The whole stored name must equal the given one, byte for byte and size for size: a shorter
// given name is never read past its own end, and a longer one never matches a prefix.
bool RecordHasName(UINT8* Record, bool AuthFormat, const void* Name, UINTN NameSize, const void* VendorGuid) {
  if (RecordNameSize(Record, AuthFormat) != NameSize) return false;
  if (!common::GuidEquals(RecordGuid(Record, AuthFormat), VendorGuid)) return false;
  return common::CompareMem(RecordName(Record, AuthFormat), Name, NameSize) == 0;
}

bool IsSizedEmptyName(const void* Name, UINTN NameSize) { return NameSize >= sizeof(CHAR16) && IsEmptyName(Name); }

// The record that lookups see for a name and GUID: the first store in order that holds the
// variable answers. Sets *StoreIndex to that store.
UINT8* LookedUpRecord(const VAR_SERVICE_STATE& State, const VAR_STORE_SPAN* Stores, UINTN StoreCount, const void* Name,
                      UINTN NameSize, const void* VendorGuid, UINTN* StoreIndex) {
  for (UINTN i = 0; i < StoreCount; ++i) {
    VAR_POSITION found = {nullptr, nullptr, Stores[i].End, StoreFirstRecord(Stores[i].Store), Stores[i].InVolatile};
    if (FindSizedNameInStore(State, Name, NameSize, VendorGuid, RuntimeRule::Apply, &found) == EFI_SUCCESS) {
      *StoreIndex = i;
      return found.Record;
    }
  }
  return nullptr;
}

// What enumeration may report: a visible record whose name a caller can hand back, and which is
// the very record lookups see for that name. The last rule skips a 0x3E record whose successor
// is already live; in a damaged store it also skips a second live copy of a variable, or one
// hidden behind a volatile twin, whose report would send the next call back to the first copy
// and the caller's enumeration round in circles.
bool IsEnumerable(const VAR_SERVICE_STATE& State, UINT8* Record, const VAR_STORE_SPAN* Stores, UINTN StoreCount) {
  bool auth = State.AuthFormat;
  if (!IsVisible(State, Record, RuntimeRule::Apply)) return false;
  UINT8* name = RecordName(Record, auth);
  UINTN nameSize = RecordNameSize(Record, auth);
  if (!IsWellFormedStoredName(name, nameSize)) return false;
  UINTN store = 0;
  return LookedUpRecord(State, Stores, StoreCount, name, nameSize, RecordGuid(Record, auth), &store) == Record;
}

}  // namespace

UINTN SearchOrder(const VAR_SERVICE_STATE& State, VAR_STORE_SPAN (&Stores)[MAX_SEARCHED_STORES]) {
  UINTN count = 0;
  VAR_STORE_SPAN volatileStore = VolatileSpan(State);
  VAR_STORE_SPAN nvStore = NvCopySpan(State);
  if (volatileStore.Store != nullptr) Stores[count++] = volatileStore;
  if (nvStore.Store != nullptr) Stores[count++] = nvStore;
  return count;
}

bool IsVisible(const VAR_SERVICE_STATE& State, const UINT8* Record, RuntimeRule Rule) {
  if (!IsLiveState(RecordState(Record))) return false;
  return Rule == RuntimeRule::Ignore || !State.AtRuntime || (RecordAttributes(Record) & EFI_VARIABLE_RUNTIME_ACCESS) != 0;
}

EFI_STATUS FindSizedNameInStore(const VAR_SERVICE_STATE& State, const void* Name, UINTN NameSize,
                                const void* VendorGuid, RuntimeRule Rule, VAR_POSITION* Position) {
  bool auth = State.AuthFormat;
  bool anyName = IsSizedEmptyName(Name, NameSize);
  UINT8* deferred = nullptr;
  Position->Older = nullptr;
  for (StoreWalker walk(Position->Start, Position->End, auth); walk.Record() != nullptr; walk.Next()) {
    UINT8* record = walk.Record();
    if (!IsVisible(State, record, Rule)) continue;
    if (!anyName && !RecordHasName(record, auth, Name, NameSize, VendorGuid)) continue;
    if (RecordState(record) == STATE_BEING_REPLACED) {
      deferred = record;
      continue;
    }
    Position->Record = record;
    Position->Older = deferred;
    return EFI_SUCCESS;
  }
  // An update interrupted after the old record was marked: the marked record still stands.
  Position->Record = deferred;
  return deferred != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS FindInStore(const VAR_SERVICE_STATE& State, const CHAR16* Name, const EFI_GUID* VendorGuid,
                       RuntimeRule Rule, VAR_POSITION* Position) {
  if (Name == nullptr || (!IsEmptyName(Name) && VendorGuid == nullptr)) return EFI_INVALID_PARAMETER;
  return FindSizedNameInStore(State, Name, NameSizeOf(Name), VendorGuid, Rule, Position);
}

EFI_STATUS LocateVariable(const VAR_SERVICE_STATE& State, const CHAR16* Name, const EFI_GUID* VendorGuid,
                          VAR_POSITION* Position, RuntimeRule Rule) {
  if (Name == nullptr || (!IsEmptyName(Name) && VendorGuid == nullptr)) return EFI_INVALID_PARAMETER;
  Position->Record = nullptr;
  Position->Older = nullptr;
  VAR_STORE_SPAN stores[MAX_SEARCHED_STORES];
  UINTN count = SearchOrder(State, stores);
  for (UINTN i = 0; i < count; ++i) {
    Position->Start = StoreFirstRecord(stores[i].Store);
    Position->End = stores[i].End;
    Position->InVolatile = stores[i].InVolatile;
    if (FindInStore(State, Name, VendorGuid, Rule, Position) == EFI_SUCCESS) return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EnumerateNext(const VAR_SERVICE_STATE& State, const CHAR16* Name, const EFI_GUID* VendorGuid,
                         const VAR_STORE_SPAN* Stores, UINTN StoreCount, UINT8** Record) {
  if (Name == nullptr || Record == nullptr) return EFI_INVALID_PARAMETER;
  bool auth = State.AuthFormat;
  UINTN index = 0;
  UINT8* candidate = nullptr;
  if (IsEmptyName(Name)) {
    // From the very first record, not from the first one FindInStore would pick: that search
    // prefers a later 0x3F record of any name over an earlier orphaned 0x3E one, which would
    // drop the 0x3E variable from the enumeration.
    if (StoreCount == 0) return EFI_NOT_FOUND;
    candidate = StoreFirstRecord(Stores[0].Store);
  } else {
    if (VendorGuid == nullptr) return EFI_INVALID_PARAMETER;
    UINT8* found = LookedUpRecord(State, Stores, StoreCount, Name, NameSizeOf(Name), VendorGuid, &index);
    // The caller's position does not exist (or is hidden by the runtime rule).
    if (found == nullptr) return EFI_INVALID_PARAMETER;
    candidate = NextRecord(found, auth);
  }

  for (;;) {
    const VAR_STORE_SPAN& store = Stores[index];
    if (!IsRecordHeader(candidate, store.End) || !RecordLiesWithin(candidate, store.End, auth)) {
      if (++index >= StoreCount) return EFI_NOT_FOUND;
      candidate = StoreFirstRecord(Stores[index].Store);
      continue;
    }
    if (IsEnumerable(State, candidate, Stores, StoreCount)) {
      *Record = candidate;
      return EFI_SUCCESS;
    }
    candidate = NextRecord(candidate, auth);
  }
}

}  // namespace var
