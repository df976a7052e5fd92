#include "var_lookup.h"

#include "name_table.h"

#include "common/guid.h"
#include "common/mem.h"
#include "mm_variable_protocol.h"
#include "var_name.h"

namespace var {

namespace {


// The whole stored name must equal the given one, byte for byte and size for size: a shorter
// given name is never read past its own end, and a longer one never matches a prefix. Fields
// are the record's header as the walk read it. The name goes before the GUID: many variables
// share a GUID, few share the first characters of a name.
template <bool AuthFormat>
inline bool RecordHasNameOf(const UINT8* Record, const RECORD_FIELDS& Fields, const void* Name, UINTN NameSize,
                            const void* VendorGuid) {
  using Layout = RECORD_LAYOUT<AuthFormat>;
  return Fields.NameSize == NameSize &&
         BytesEqual(Record + Layout::Header, static_cast<const UINT8*>(Name), NameSize) &&
         common::GuidEquals(Record + Layout::GuidAt, VendorGuid);
}

inline bool RecordHasName(UINT8* Record, const RECORD_FIELDS& Fields, bool AuthFormat, const void* Name,
                          UINTN NameSize, const void* VendorGuid) {
  return AuthFormat ? RecordHasNameOf<true>(Record, Fields, Name, NameSize, VendorGuid)
                    : RecordHasNameOf<false>(Record, Fields, Name, NameSize, VendorGuid);
}

// IsVisible over a header already read.
inline bool FieldsAreVisible(const VAR_SERVICE_STATE& State, const RECORD_FIELDS& Fields, RuntimeRule Rule) {
  if (!IsLiveState(Fields.State)) return false;
  return Rule == RuntimeRule::Ignore || !State.AtRuntime || (Fields.Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0;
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

// ---- What enumeration remembers between calls ----

static_assert(MAX_SEARCHED_STORES == ENUM_VIEW_STORES);

VAR_ENUM_VIEW ViewOf(const VAR_SERVICE_STATE& State, const VAR_STORE_SPAN* Stores, UINTN StoreCount) {
  VAR_ENUM_VIEW view = {State.StoreGeneration, {nullptr, nullptr}, {nullptr, nullptr}, StoreCount, State.AtRuntime};
  for (UINTN i = 0; i < StoreCount && i < ENUM_VIEW_STORES; ++i) {
    view.Stores[i] = Stores[i].Store;
    view.Ends[i] = Stores[i].End;
  }
  return view;
}

bool SameView(const VAR_ENUM_VIEW& A, const VAR_ENUM_VIEW& B) {
  if (A.Generation != B.Generation || A.Count != B.Count || A.AtRuntime != B.AtRuntime) return false;
  for (UINTN i = 0; i < ENUM_VIEW_STORES; ++i) {
    if (A.Stores[i] != B.Stores[i] || A.Ends[i] != B.Ends[i]) return false;
  }
  return true;
}

UINTN RecordKeyHash(UINT8* Record, const RECORD_FIELDS& Fields, bool AuthFormat) {
  return NameKeyHash(RecordName(Record, AuthFormat), Fields.NameSize, RecordGuid(Record, AuthFormat));
}


// The record a slot names.
UINT8* SlotRecord(const VAR_STORE_SPAN* Stores, UINT16 Slot, UINTN* StoreIndex) {
  *StoreIndex = Slot >> kSlotOffsetBits;
  return StoreFirstRecord(Stores[*StoreIndex].Store) + 4 * (Slot & ((1u << kSlotOffsetBits) - 1));
}

// One pass over the stores: true when no two visible records (the runtime rule applied) share
// name and GUID. A store too big for the slots' offsets, or more visible records than half the
// table, makes the answer "not known", reported as false.
bool CheckNamesUnique(const VAR_SERVICE_STATE& State, const VAR_STORE_SPAN* Stores, UINTN StoreCount,
                      UINT16 (&Slots)[ENUM_NAME_SLOTS]) {
  static_assert((ENUM_NAME_SLOTS & kSlotMask) == 0 && ENUM_VIEW_STORES << kSlotOffsetBits <= ENUM_SLOT_EMPTY);
  const bool auth = State.AuthFormat;
  for (UINT16& slot : Slots) slot = ENUM_SLOT_EMPTY;
  UINTN used = 0;
  for (UINTN s = 0; s < StoreCount; ++s) {
    UINT8* first = StoreFirstRecord(Stores[s].Store);
    for (StoreWalker walk(first, Stores[s].End, auth); walk.Record() != nullptr; walk.Next()) {
      UINT8* record = walk.Record();
      const RECORD_FIELDS& fields = walk.Fields();
      if (!FieldsAreVisible(State, fields, RuntimeRule::Apply)) continue;
      // Records start 4-byte aligned, as the first one does.
      UINTN units = (AddressOf(record) - AddressOf(first)) / 4;
      if (++used > ENUM_NAME_SLOTS / 2 || units >= (UINTN{1} << kSlotOffsetBits)) return false;
      UINTN at = RecordKeyHash(record, fields, auth) & kSlotMask;
      for (; Slots[at] != ENUM_SLOT_EMPTY; at = (at + 1) & kSlotMask) {
        UINTN otherStore = 0;
        UINT8* other = SlotRecord(Stores, Slots[at], &otherStore);
        RECORD_FIELDS otherFields;
        if (ReadRecordFields(other, Stores[otherStore].End, auth, &otherFields) == WalkEnd::Walking &&
            RecordHasName(other, otherFields, auth, RecordName(record, auth), fields.NameSize,
                          RecordGuid(record, auth))) {
          return false;
        }
      }
      Slots[at] = static_cast<UINT16>((s << kSlotOffsetBits) | units);
    }
  }
  return true;
}

// Whether the names are known to be unique in View; the check runs once per view.
bool NamesAreUnique(const VAR_SERVICE_STATE& State, const VAR_STORE_SPAN* Stores, UINTN StoreCount,
                    const VAR_ENUM_VIEW& View) {
  VAR_ENUM_MEMORY& memory = State.Enumeration;
  if (!memory.NamesChecked || !SameView(memory.NamesView, View)) {
    memory.NamesUnique = CheckNamesUnique(State, Stores, StoreCount, memory.Slots);
    memory.NamesView = View;
    memory.NamesChecked = TRUE;
  }
  return memory.NamesUnique;
}

// The record answered last, when View is the view it was answered in and the caller hands back
// exactly its name and GUID; null otherwise.
UINT8* RememberedAnswer(const VAR_SERVICE_STATE& State, const VAR_ENUM_VIEW& View, const void* Name, UINTN NameSize,
                        const void* VendorGuid, UINTN* StoreIndex) {
  const VAR_ENUM_MEMORY& memory = State.Enumeration;
  if (memory.Answer == nullptr || !SameView(memory.AnswerView, View)) return nullptr;
  RECORD_FIELDS fields;
  if (ReadRecordFields(memory.Answer, View.Ends[memory.AnswerStore], State.AuthFormat, &fields) != WalkEnd::Walking ||
      !RecordHasName(memory.Answer, fields, State.AuthFormat, Name, NameSize, VendorGuid)) {
    return nullptr;
  }
  *StoreIndex = memory.AnswerStore;
  return memory.Answer;
}

void RememberAnswer(const VAR_SERVICE_STATE& State, const VAR_ENUM_VIEW& View, UINT8* Record, UINTN StoreIndex) {
  State.Enumeration.AnswerView = View;
  State.Enumeration.Answer = Record;
  State.Enumeration.AnswerStore = StoreIndex;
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

namespace {

// The search of FindSizedNameInStore, compiled once per layout: one read of each header, the
// name compared in place.
template <bool AuthFormat>
EFI_STATUS FindInRecords(const VAR_SERVICE_STATE& State, const void* Name, UINTN NameSize, const void* VendorGuid,
                         RuntimeRule Rule, VAR_POSITION* Position) {
  const bool anyName = IsSizedEmptyName(Name, NameSize);
  const bool hideBootOnly = Rule == RuntimeRule::Apply && State.AtRuntime;
  UINT8* deferred = nullptr;
  Position->Older = nullptr;
  RECORD_FIELDS fields;
  for (UINT8* record = Position->Start; ReadRecordFieldsOf<AuthFormat>(record, Position->End, &fields) == WalkEnd::Walking;
       record = RecordAfter<AuthFormat>(record, fields)) {
    if (!IsLiveState(fields.State)) continue;
    if (hideBootOnly && (fields.Attributes & EFI_VARIABLE_RUNTIME_ACCESS) == 0) continue;
    if (!anyName && !RecordHasNameOf<AuthFormat>(record, fields, Name, NameSize, VendorGuid)) continue;
    if (fields.State == STATE_BEING_REPLACED) {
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

// FindInRecords for a name of 8 bytes or more, the search every GetVariable and every write
// makes. A lookup's cost is this loop's, record after record, so it reads no more of a header
// than it must: the magic, the state, the sizes and the attributes' unwritten mark, then the
// name's size and its first 8 bytes (kept in a register); the rest of the name, the GUID, the
// state and the runtime rule only for a record whose first 8 bytes match. A header with
// unwritten fields or sizes past the store goes to the general reading, which gives the same
// walk as every other one.
template <bool AuthFormat>
EFI_STATUS FindLongNameInRecords(const VAR_SERVICE_STATE& State, const UINT8* Name, UINTN NameSize,
                                 const void* VendorGuid, RuntimeRule Rule, VAR_POSITION* Position) {
  using Layout = RECORD_LAYOUT<AuthFormat>;
  constexpr UINT32 kUnwritten = 0xFFFFFFFF;
  const bool hideBootOnly = Rule == RuntimeRule::Apply && State.AtRuntime;
  const UINT64 first = common::ReadUnaligned<UINT64>(Name);
  const UINTN end = AddressOf(Position->End);
  UINT8* deferred = nullptr;
  Position->Older = nullptr;
  UINT8* record = Position->Start;
  while (record != nullptr && AddressOf(record) < end) {
    const UINTN room = end - AddressOf(record);
    if (room < Layout::Header || common::ReadLe16(record) != VAR_RECORD_MAGIC) break;
    const UINT8 state = RecordState(record);
    const UINT64 sizes = UINT64{common::ReadLe32(record + Layout::NameSizeAt)} + common::ReadLe32(record + Layout::DataSizeAt);
    if (state == STATE_ERASED || sizes > room - Layout::Header || RecordAttributes(record) == kUnwritten) {
      RECORD_FIELDS fields;
      if (ReadRecordFieldsOf<AuthFormat>(record, Position->End, &fields) != WalkEnd::Walking) break;
      // Zeroed sizes: a header-only record, which no name of 8 bytes matches.
      record = RecordAfter<AuthFormat>(record, fields);
      continue;
    }
    if (common::ReadLe32(record + Layout::NameSizeAt) == NameSize &&
        common::ReadUnaligned<UINT64>(record + Layout::Header) == first &&
        NameTailsEqual(record + Layout::Header, Name, NameSize) && common::GuidEquals(record + Layout::GuidAt, VendorGuid) &&
        IsLiveState(state) && (!hideBootOnly || (RecordAttributes(record) & EFI_VARIABLE_RUNTIME_ACCESS) != 0)) {
      if (state == STATE_LIVE) {
        Position->Record = record;
        Position->Older = deferred;
        return EFI_SUCCESS;
      }
      deferred = record;
    }
    record = PointerAt(Align4(AddressOf(record) + Layout::Header + sizes));
  }
  // An update interrupted after the old record was marked: the marked record still stands.
  Position->Record = deferred;
  return deferred != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}

}  // namespace

EFI_STATUS FindSizedNameInStore(const VAR_SERVICE_STATE& State, const void* Name, UINTN NameSize,
                                const void* VendorGuid, RuntimeRule Rule, VAR_POSITION* Position) {
  if (NameSize >= sizeof(UINT64) && !IsEmptyName(Name)) {
    const UINT8* name = static_cast<const UINT8*>(Name);
    return State.AuthFormat ? FindLongNameInRecords<true>(State, name, NameSize, VendorGuid, Rule, Position)
                            : FindLongNameInRecords<false>(State, name, NameSize, VendorGuid, Rule, Position);
  }
  return State.AuthFormat ? FindInRecords<true>(State, Name, NameSize, VendorGuid, Rule, Position)
                          : FindInRecords<false>(State, Name, NameSize, VendorGuid, Rule, Position);
}

EFI_STATUS FindInStore(const VAR_SERVICE_STATE& State, const CHAR16* Name, const EFI_GUID* VendorGuid,
                       RuntimeRule Rule, VAR_POSITION* Position) {
  if (Name == nullptr || (!IsEmptyName(Name) && VendorGuid == nullptr)) return EFI_INVALID_PARAMETER;
  return FindSizedNameInStore(State, Name, NameSizeOf(Name), VendorGuid, Rule, Position);
}

EFI_STATUS LocateVariableBySearch(const VAR_SERVICE_STATE& State, const CHAR16* Name, const EFI_GUID* VendorGuid,
                                  VAR_POSITION* Position, RuntimeRule Rule) {
  if (Name == nullptr || (!IsEmptyName(Name) && VendorGuid == nullptr)) return EFI_INVALID_PARAMETER;
  Position->Record = nullptr;
  Position->Older = nullptr;
  const UINTN nameSize = NameSizeOf(Name);  // once for both stores
  VAR_STORE_SPAN stores[MAX_SEARCHED_STORES];
  UINTN count = SearchOrder(State, stores);
  for (UINTN i = 0; i < count; ++i) {
    Position->Start = StoreFirstRecord(stores[i].Store);
    Position->End = stores[i].End;
    Position->InVolatile = stores[i].InVolatile;
    if (FindSizedNameInStore(State, Name, nameSize, VendorGuid, Rule, Position) == EFI_SUCCESS) return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

namespace {

// LocateVariable when the name table does not stand: true once the table stands for the stores;
// otherwise false with the search's answer in *Status. Out of line and EFIAPI, so that the
// lookup through a standing table calls nothing of the host's convention.
[[gnu::noinline]] bool EFIAPI NameTableOrSearch(const VAR_SERVICE_STATE& State, const CHAR16* Name,
                                                const EFI_GUID* VendorGuid, VAR_POSITION* Position, RuntimeRule Rule,
                                                EFI_STATUS* Status) {
  // Only lookups under the runtime rule see what the name table holds; writes look past it.
  if (Rule != RuntimeRule::Apply || Name == nullptr || IsEmptyName(Name) || VendorGuid == nullptr) {
    *Status = LocateVariableBySearch(State, Name, VendorGuid, Position, Rule);
    return false;
  }
  VAR_ENUM_MEMORY& memory = State.Enumeration;
  if (memory.LookupsGeneration != State.StoreGeneration) {
    memory.LookupsGeneration = State.StoreGeneration;
    memory.LookupsSearched = 0;
  }
  if (memory.LookupsSearched < 2) {
    ++memory.LookupsSearched;
    *Status = LocateVariableBySearch(State, Name, VendorGuid, Position, Rule);
    return false;
  }
  VAR_STORE_SPAN stores[MAX_SEARCHED_STORES];
  UINTN count = SearchOrder(State, stores);
  // A store with repeated names (an interrupted update, damage) is searched.
  if (!NamesAreUnique(State, stores, count, ViewOf(State, stores, count)) || !NameTableStands(State)) {
    *Status = LocateVariableBySearch(State, Name, VendorGuid, Position, Rule);
    return false;
  }
  return true;
}

}  // namespace

EFI_STATUS EFIAPI LocateVariable(const VAR_SERVICE_STATE& State, const CHAR16* Name, const EFI_GUID* VendorGuid,
                                 VAR_POSITION* Position, RuntimeRule Rule) {
  if (Rule != RuntimeRule::Apply || Name == nullptr || IsEmptyName(Name) || VendorGuid == nullptr ||
      !NameTableStands(State)) {
    EFI_STATUS status = EFI_NOT_FOUND;
    if (!NameTableOrSearch(State, Name, VendorGuid, Position, Rule, &status)) return status;
  }
  // The view's stores are the volatile store (0) and the NV copy (1), as NameTableStands checked.
  const VAR_ENUM_VIEW& view = State.Enumeration.NamesView;
  UINT8* record = nullptr;
  UINTN index = ENUM_VIEW_STORES - 1;  // not found: as the search leaves it, at the last store
  RECORD_FIELDS fields;
  const bool found = FindInNameTable(State, view, reinterpret_cast<const UINT8*>(Name), NameSizeOf(Name), VendorGuid,
                                     &record, &index, &fields);
  Position->Record = record;
  Position->Older = nullptr;
  Position->Start = StoreFirstRecord(view.Stores[index]);
  Position->End = view.Ends[index];
  Position->InVolatile = index == 0;
  return found ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS EnumerateNextBySearch(const VAR_SERVICE_STATE& State, const CHAR16* Name, const EFI_GUID* VendorGuid,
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


EFI_STATUS EnumerateNext(const VAR_SERVICE_STATE& State, const CHAR16* Name, const EFI_GUID* VendorGuid,
                         const VAR_STORE_SPAN* Stores, UINTN StoreCount, UINT8** Record) {
  if (Name == nullptr || Record == nullptr) return EFI_INVALID_PARAMETER;
  // More stores than the memory describes: nothing is remembered, every step searches.
  if (StoreCount > ENUM_VIEW_STORES) return EnumerateNextBySearch(State, Name, VendorGuid, Stores, StoreCount, Record);
  const bool auth = State.AuthFormat;
  const VAR_ENUM_VIEW view = ViewOf(State, Stores, StoreCount);
  UINTN index = 0;
  UINT8* candidate = nullptr;
  if (IsEmptyName(Name)) {
    // From the very first record, as EnumerateNextBySearch explains.
    if (StoreCount == 0) return EFI_NOT_FOUND;
    candidate = StoreFirstRecord(Stores[0].Store);
  } else {
    if (VendorGuid == nullptr) return EFI_INVALID_PARAMETER;
    UINTN nameSize = NameSizeOf(Name);
    // The caller normally hands back the previous answer, which is the record a lookup of its
    // name finds for as long as the view stands; any other position is searched for.
    UINT8* found = RememberedAnswer(State, view, Name, nameSize, VendorGuid, &index);
    if (found == nullptr) found = LookedUpRecord(State, Stores, StoreCount, Name, nameSize, VendorGuid, &index);
    if (found == nullptr) return EFI_INVALID_PARAMETER;
    candidate = NextRecord(found, auth);
  }

  const UINTN header = RecordHeaderSize(auth);
  int unique = -1;  // not asked yet
  for (;;) {
    const VAR_STORE_SPAN& store = Stores[index];
    RECORD_FIELDS fields;
    if (ReadRecordFields(candidate, store.End, auth, &fields) != WalkEnd::Walking) {
      if (++index >= StoreCount) return EFI_NOT_FOUND;
      candidate = StoreFirstRecord(Stores[index].Store);
      continue;
    }
    if (FieldsAreVisible(State, fields, RuntimeRule::Apply) &&
        IsWellFormedStoredName(RecordName(candidate, auth), fields.NameSize)) {
      // With every name+GUID held by one visible record, a visible record is the one lookups
      // find; otherwise (a damaged store, an interrupted update) the search decides.
      if (unique < 0) unique = NamesAreUnique(State, Stores, StoreCount, view) ? 1 : 0;
      UINTN store = 0;
      if (unique == 1 || LookedUpRecord(State, Stores, StoreCount, RecordName(candidate, auth), fields.NameSize,
                                        RecordGuid(candidate, auth), &store) == candidate) {
        RememberAnswer(State, view, candidate, index);
        *Record = candidate;
        return EFI_SUCCESS;
      }
    }
    candidate = PointerAt(Align4(AddressOf(candidate) + header + fields.NameSize + fields.DataSize));
  }
}

}  // namespace var
