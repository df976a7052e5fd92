// The lookup through the table of every visible name+GUID that enumeration keeps
// (State.Enumeration): inline, so that a GetVariable through a standing table makes no call.
#pragma once

#include "common/guid.h"
#include "common/le.h"
#include "var_name.h"
#include "var_service_state.h"
#include "var_store_format.h"

namespace var {

// Equal bytes, compared in place eight at a time: a lookup compares the name of every record of
// the same name size, and a call per comparison would cost more than the comparison itself.
[[gnu::always_inline]] inline bool BytesEqual(const UINT8* A, const UINT8* B, UINTN Length) {
  for (; Length >= sizeof(UINT64); A += sizeof(UINT64), B += sizeof(UINT64), Length -= sizeof(UINT64)) {
    if (common::ReadUnaligned<UINT64>(A) != common::ReadUnaligned<UINT64>(B)) return false;
  }
  if (Length >= sizeof(UINT32)) {
    if (common::ReadUnaligned<UINT32>(A) != common::ReadUnaligned<UINT32>(B)) return false;
    A += sizeof(UINT32);
    B += sizeof(UINT32);
    Length -= sizeof(UINT32);
  }
  for (; Length > 0; ++A, ++B, --Length) {
    if (*A != *B) return false;
  }
  return true;
}

// Bytes 8 up to Length (at least 8) of two names, in 8-byte words; the last word ends with the
// names, overlapping the one before it when Length is no multiple of 8.
[[gnu::always_inline]] inline bool NameTailsEqual(const UINT8* A, const UINT8* B, UINTN Length) {
  UINTN at = sizeof(UINT64);
  for (; at + sizeof(UINT64) < Length; at += sizeof(UINT64)) {
    if (common::ReadUnaligned<UINT64>(A + at) != common::ReadUnaligned<UINT64>(B + at)) return false;
  }
  at = Length - sizeof(UINT64);
  return common::ReadUnaligned<UINT64>(A + at) == common::ReadUnaligned<UINT64>(B + at);
}

// Two names of Length bytes.
[[gnu::always_inline]] inline bool NamesEqual(const UINT8* A, const UINT8* B, UINTN Length) {
  if (Length < sizeof(UINT64)) return BytesEqual(A, B, Length);
  return common::ReadUnaligned<UINT64>(A) == common::ReadUnaligned<UINT64>(B) && NameTailsEqual(A, B, Length);
}

// A hash of what a lookup matches on: the name's size and bytes and the GUID.
[[gnu::always_inline]] inline UINTN NameKeyHash(const UINT8* Name, UINTN NameSize, const UINT8* Guid) {
  constexpr UINT64 kMultiplier = 0x9E3779B97F4A7C15ull;
  UINT64 hash = (NameSize ^ common::ReadUnaligned<UINT64>(Guid)) * kMultiplier;
  hash = (hash ^ common::ReadUnaligned<UINT64>(Guid + 8)) * kMultiplier;
  if (NameSize >= sizeof(UINT64)) {
    // Whole words, the last one ending with the name (overlapping the one before).
    UINTN at = 0;
    for (; at + sizeof(UINT64) < NameSize; at += sizeof(UINT64)) {
      hash = (hash ^ common::ReadUnaligned<UINT64>(Name + at)) * kMultiplier;
    }
    hash = (hash ^ common::ReadUnaligned<UINT64>(Name + NameSize - sizeof(UINT64))) * kMultiplier;
  } else {
    for (UINTN at = 0; at < NameSize; ++at) hash = (hash ^ Name[at]) * kMultiplier;
  }
  // A product carries a difference only towards its high bits, and names that differ in their
  // last characters differ high in a word: the finish folds those bits into the low ones the
  // table indexes by.
  hash ^= hash >> 33;
  hash *= 0xFF51AFD7ED558CCDull;
  hash ^= hash >> 33;
  return static_cast<UINTN>(hash);
}

constexpr UINTN kSlotOffsetBits = 14;  // offsets in 4-byte units: stores up to 64 KiB
constexpr UINTN kSlotMask = ENUM_NAME_SLOTS - 1;

// With every visible name+GUID held by one record (NamesAreUnique true for the view), the table
// of that check names each visible record, and the record it names for a name is the one the
// search of the stores in order finds: the first store that holds it, the record itself (no
// twin to prefer or to defer). Found: *Record, *StoreIndex and its header *Fields; otherwise the
// variable is absent.
[[gnu::always_inline]] inline bool FindInNameTable(const VAR_SERVICE_STATE& State, const VAR_ENUM_VIEW& View,
                                                   const UINT8* Name, UINTN NameSize, const void* VendorGuid,
                                                   UINT8** Record, UINTN* StoreIndex, RECORD_FIELDS* Fields) {
  const bool auth = State.AuthFormat;
  const UINT16* slots = State.Enumeration.Slots;
  for (UINTN at = NameKeyHash(Name, NameSize, static_cast<const UINT8*>(VendorGuid)) & kSlotMask;
       slots[at] != ENUM_SLOT_EMPTY; at = (at + 1) & kSlotMask) {
    const UINTN store = slots[at] >> kSlotOffsetBits;
    UINT8* record = StoreFirstRecord(View.Stores[store]) + 4 * (slots[at] & ((1u << kSlotOffsetBits) - 1));
    if (ReadRecordFields(record, View.Ends[store], auth, Fields) == WalkEnd::Walking &&
        Fields->NameSize == NameSize && NamesEqual(RecordName(record, auth), Name, NameSize) &&
        common::GuidEquals(RecordGuid(record, auth), VendorGuid)) {
      *Record = record;
      *StoreIndex = store;
      return true;
    }
  }
  return false;
}

// Whether the name table of the last check holds for the stores as they are, with every name
// unique: the same generation, the same runtime rule, both stores searched. (Nothing changes a
// store without bumping the generation, and the ends of the walks follow from the stores.)
[[gnu::always_inline]] inline bool NameTableStands(const VAR_SERVICE_STATE& State) {
  const VAR_ENUM_MEMORY& memory = State.Enumeration;
  const VAR_ENUM_VIEW& view = memory.NamesView;
  return memory.NamesChecked && memory.NamesUnique && view.Generation == State.StoreGeneration &&
         view.AtRuntime == State.AtRuntime && view.Count == ENUM_VIEW_STORES && view.Stores[0] == State.VolatileStore &&
         view.Stores[1] == State.NvCopyStore;
}

// GetVariable's lookup when the table stands for the stores: true, with *Record the variable's
// record (null when it is absent) and *Fields its header as read; false when the table does not
// stand, and LocateVariable must answer. Name is non-empty and VendorGuid non-null.
[[gnu::always_inline]] inline bool LookUpInStandingTable(const VAR_SERVICE_STATE& State, const CHAR16* Name,
                                                         const EFI_GUID* VendorGuid, UINT8** Record,
                                                         RECORD_FIELDS* Fields) {
  if (!NameTableStands(State)) return false;
  UINTN index = 0;
  *Record = nullptr;
  (void)FindInNameTable(State, State.Enumeration.NamesView, reinterpret_cast<const UINT8*>(Name), NameSizeOf(Name),
                        VendorGuid, Record, &index, Fields);
  return true;
}

}  // namespace var
