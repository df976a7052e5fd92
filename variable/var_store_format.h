// Walking a variable store: the record helpers every part of the service uses, and a bounded
// walker. The helpers behave exactly as the record format defines them; the walker adds the one
// thing a damaged or hostile image needs, a bound: a record whose header, name or data would
// reach past the end of the store ends the walk, so nothing is ever read outside the store.
// The same walker serves the firmware, the offline store decoder and the fuzzers.
#pragma once

#include "common/le.h"
#include "efi_time.h"
#include "efi_types.h"
#include "var_store_layout.h"

namespace var {

inline constexpr UINTN STORE_HEADER_SIZE = sizeof(VAR_STORE_HEADER);
inline constexpr UINTN PLAIN_HEADER_SIZE = sizeof(VAR_RECORD_HEADER);
inline constexpr UINTN AUTH_HEADER_SIZE = sizeof(AUTH_VAR_RECORD_HEADER);

enum STORE_STATUS : UINT8 { STORE_VALID, STORE_BLANK, STORE_CORRUPT };

inline UINTN Align4(UINTN value) { return (value + 3) & ~static_cast<UINTN>(3); }
inline UINTN AddressOf(const void* p) { return reinterpret_cast<UINTN>(p); }
inline UINT8* PointerAt(UINTN address) { return reinterpret_cast<UINT8*>(address); }

inline UINTN RecordHeaderSize(bool AuthFormat) { return AuthFormat ? AUTH_HEADER_SIZE : PLAIN_HEADER_SIZE; }

// Fields of a store header.
inline UINT32 StoreSize(const UINT8* Store) { return common::ReadLe32(Store + offsetof(VAR_STORE_HEADER, Size)); }

inline UINT8* StoreFirstRecord(UINT8* Store) { return PointerAt(Align4(AddressOf(Store) + STORE_HEADER_SIZE)); }
// Trusts Size, as the format does; walks bound it with StoreWalkEnd.
inline UINT8* StoreEnd(UINT8* Store) { return PointerAt(Align4(AddressOf(Store) + StoreSize(Store))); }
// StoreEnd, but never beyond Limit, the end of the memory that holds the store.
inline UINT8* StoreWalkEnd(UINT8* Store, UINT8* Limit) {
  UINT8* end = StoreEnd(Store);
  return AddressOf(end) < AddressOf(Store) || AddressOf(end) > AddressOf(Limit) ? Limit : end;
}

// Fields of a record header, in either layout.
inline UINT8 RecordState(const UINT8* Record) { return Record[offsetof(VAR_RECORD_HEADER, State)]; }
inline UINT32 RecordAttributes(const UINT8* Record) {
  return common::ReadLe32(Record + offsetof(VAR_RECORD_HEADER, Attributes));
}
inline UINTN RecordNameSizeOffset(bool AuthFormat) {
  return AuthFormat ? offsetof(AUTH_VAR_RECORD_HEADER, NameSize) : offsetof(VAR_RECORD_HEADER, NameSize);
}
inline UINTN RecordDataSizeOffset(bool AuthFormat) {
  return AuthFormat ? offsetof(AUTH_VAR_RECORD_HEADER, DataSize) : offsetof(VAR_RECORD_HEADER, DataSize);
}
inline bool IsLiveState(UINT8 State) { return State == STATE_LIVE || State == STATE_BEING_REPLACED; }

// True when Record is not null, lies before End with room for its magic word, and starts with
// the record magic. (Record < End is all the format asks; the room for the word keeps the read
// of it inside the store when End is not 4-byte aligned.)
bool IsRecordHeader(const UINT8* Record, const UINT8* End);

// NameSize and DataSize, both 0 while State is erased or when any of Attributes, NameSize and
// DataSize reads 0xFFFFFFFF: such a header is stepped over by its header size alone.
UINT32 RecordNameSize(const UINT8* Record, bool AuthFormat);
UINT32 RecordDataSize(const UINT8* Record, bool AuthFormat);

inline UINT8* RecordName(UINT8* Record, bool AuthFormat) { return Record + RecordHeaderSize(AuthFormat); }
inline UINT8* RecordData(UINT8* Record, bool AuthFormat) {
  return RecordName(Record, AuthFormat) + RecordNameSize(Record, AuthFormat);
}
inline UINT8* RecordGuid(UINT8* Record, bool AuthFormat) {
  return Record + (AuthFormat ? offsetof(AUTH_VAR_RECORD_HEADER, VendorGuid) : offsetof(VAR_RECORD_HEADER, VendorGuid));
}
inline UINT8* NextRecord(UINT8* Record, bool AuthFormat) {
  return PointerAt(Align4(AddressOf(RecordData(Record, AuthFormat)) + RecordDataSize(Record, AuthFormat)));
}
// Bytes the record occupies in its store: the distance to NextRecord.
inline UINTN RecordStoredLength(UINT8* Record, bool AuthFormat) {
  return AddressOf(NextRecord(Record, AuthFormat)) - AddressOf(Record);
}

// True when the record's header, name and data all end at or before End.
bool RecordLiesWithin(const UINT8* Record, const UINT8* End, bool AuthFormat);

STORE_STATUS GetStoreStatus(const UINT8* Header);

// True when the store's header and its whole Size lie between Store and Limit: the check with
// which a store read from the medium is refused before anything trusts its Size.
bool StoreLiesWithin(const UINT8* Store, const UINT8* Limit);

// Writes a healthy, formatted store header of the given layout and Size.
void WriteStoreHeader(UINT8* Store, UINT32 Size, bool AuthFormat);

// True when a is not later than b, to the second; Nanosecond, TimeZone and Daylight are ignored.
// Either stamp may lie unaligned inside a record.
bool TimeIsNotLater(const void* A, const void* B);

// Why a walk ended.
enum class WalkEnd : UINT8 {
  Walking,            // the walk still stands on a record
  EndOfRecords,       // the position holds no record header: the end of the used part
  RecordOutsideStore  // a header whose sizes reach past the store end: damage
};

// The header fields of one record, read once: State and Attributes as stored, NameSize and
// DataSize after the zero rule of RecordNameSize and RecordDataSize.
struct RECORD_FIELDS {
  UINT8 State;
  UINT32 Attributes;
  UINT32 NameSize;
  UINT32 DataSize;
};

// Where a layout keeps its header fields, as constants for the walks that are compiled once
// per layout.
template <bool AuthFormat>
struct RECORD_LAYOUT {
  static constexpr UINTN Header = AuthFormat ? AUTH_HEADER_SIZE : PLAIN_HEADER_SIZE;
  static constexpr UINTN NameSizeAt =
      AuthFormat ? offsetof(AUTH_VAR_RECORD_HEADER, NameSize) : offsetof(VAR_RECORD_HEADER, NameSize);
  static constexpr UINTN DataSizeAt =
      AuthFormat ? offsetof(AUTH_VAR_RECORD_HEADER, DataSize) : offsetof(VAR_RECORD_HEADER, DataSize);
  static constexpr UINTN GuidAt =
      AuthFormat ? offsetof(AUTH_VAR_RECORD_HEADER, VendorGuid) : offsetof(VAR_RECORD_HEADER, VendorGuid);
};

// IsRecordHeader and RecordLiesWithin in one pass over the header: Walking when Record holds a
// header whose name and data end at or before End (the fields are then in *Fields), otherwise
// why the walk must stop there. Nothing past the header is read before the room for the header
// is known. Always inline: the lookups' loops and the MMI handler's body run it.
template <bool AuthFormat>
[[gnu::always_inline]] inline WalkEnd ReadRecordFieldsOf(const UINT8* Record, const UINT8* End, RECORD_FIELDS* Fields) {
  using Layout = RECORD_LAYOUT<AuthFormat>;
  static_assert(Layout::Header >= sizeof(UINT16));
  if (Record == nullptr || AddressOf(Record) >= AddressOf(End)) return WalkEnd::EndOfRecords;
  UINTN room = AddressOf(End) - AddressOf(Record);
  if (room < Layout::Header) {
    // Too little room for a header: the end of the records, or one that cannot fit.
    bool magic = room >= sizeof(UINT16) && common::ReadLe16(Record) == VAR_RECORD_MAGIC;
    return magic ? WalkEnd::RecordOutsideStore : WalkEnd::EndOfRecords;
  }
  if (common::ReadLe16(Record) != VAR_RECORD_MAGIC) return WalkEnd::EndOfRecords;
  constexpr UINT32 kUnwritten = 0xFFFFFFFF;
  UINT8 state = RecordState(Record);
  UINT32 attributes = RecordAttributes(Record);
  UINT32 nameSize = common::ReadLe32(Record + Layout::NameSizeAt);
  UINT32 dataSize = common::ReadLe32(Record + Layout::DataSizeAt);
  if (state == STATE_ERASED || attributes == kUnwritten || nameSize == kUnwritten || dataSize == kUnwritten) {
    nameSize = 0;
    dataSize = 0;
  }
  // Both sizes are 32-bit, so their 64-bit sum cannot wrap.
  if (static_cast<UINT64>(nameSize) + dataSize > room - Layout::Header) return WalkEnd::RecordOutsideStore;
  *Fields = {state, attributes, nameSize, dataSize};
  return WalkEnd::Walking;
}

[[gnu::always_inline]] inline WalkEnd ReadRecordFields(const UINT8* Record, const UINT8* End, bool AuthFormat, RECORD_FIELDS* Fields) {
  return AuthFormat ? ReadRecordFieldsOf<true>(Record, End, Fields) : ReadRecordFieldsOf<false>(Record, End, Fields);
}

// The record after one whose header read as Fields: NextRecord without reading the header again.
template <bool AuthFormat>
inline UINT8* RecordAfter(UINT8* Record, const RECORD_FIELDS& Fields) {
  return PointerAt(Align4(AddressOf(Record) + RECORD_LAYOUT<AuthFormat>::Header + Fields.NameSize + Fields.DataSize));
}

// Visits the records of a store in order, every state included; users filter by state.
//   for (StoreWalker walk(StoreFirstRecord(store), end, auth); walk.Record(); walk.Next()) ...
// Once the walk has ended, Position() is where the used part ends (the append position) and
// Stop() says why it ended there. Each header is read once, when the walk reaches it; Fields()
// gives what was read.
class StoreWalker {
 public:
  StoreWalker(UINT8* First, UINT8* End, bool AuthFormat) : position_(First), end_(End), auth_(AuthFormat) {
    Settle();
  }

  UINT8* Record() const { return stop_ == WalkEnd::Walking ? position_ : nullptr; }
  UINT8* Position() const { return position_; }
  WalkEnd Stop() const { return stop_; }
  // The current record's header; meaningful while Record() is not null.
  const RECORD_FIELDS& Fields() const { return fields_; }
  void Next() {
    if (stop_ != WalkEnd::Walking) return;
    position_ = PointerAt(Align4(AddressOf(position_) + RecordHeaderSize(auth_) + fields_.NameSize + fields_.DataSize));
    Settle();
  }

 private:
  void Settle() { stop_ = ReadRecordFields(position_, end_, auth_, &fields_); }

  UINT8* position_;
  UINT8* end_;
  bool auth_;
  WalkEnd stop_ = WalkEnd::EndOfRecords;
  RECORD_FIELDS fields_ = {};
};

// Where the used part of the store that starts with First ends: the append position.
inline UINT8* UsedEnd(UINT8* First, UINT8* End, bool AuthFormat) {
  StoreWalker walk(First, End, AuthFormat);
  while (walk.Record() != nullptr) walk.Next();
  return walk.Position();
}

}  // namespace var
