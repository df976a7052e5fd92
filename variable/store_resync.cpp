#include "store_resync.h"

namespace var {

namespace {

constexpr UINT32 kUnwritten = 0xFFFFFFFF;
constexpr UINT32 kAppendWrite = 0x40;  // EFI_VARIABLE_APPEND_WRITE, never stored

bool IsWrittenState(UINT8 State) {
  return State == STATE_HEADER_ONLY || State == STATE_LIVE || State == STATE_BEING_REPLACED ||
         State == (STATE_LIVE & MARK_DELETED) || State == (STATE_BEING_REPLACED & MARK_DELETED);
}

bool ErasedFrom(const UINT8* At, const UINT8* End) {
  for (; AddressOf(At) < AddressOf(End); ++At) {
    if (*At != 0xFF) return false;
  }
  return true;
}

// Every field of the header but its magic checks; *Next is where the record ends.
bool FieldsCheck(const UINT8* Record, const UINT8* End, bool AuthFormat, const UINT8** Next) {
  const UINTN header = RecordHeaderSize(AuthFormat);
  if (AddressOf(End) < AddressOf(Record) || AddressOf(End) - AddressOf(Record) < header) return false;
  if (!IsWrittenState(RecordState(Record)) || Record[offsetof(VAR_RECORD_HEADER, Reserved)] != 0) return false;
  const UINT32 attributes = RecordAttributes(Record);
  if (attributes == kUnwritten || (attributes & kAppendWrite) != 0) return false;
  const UINT32 nameSize = common::ReadLe32(Record + RecordNameSizeOffset(AuthFormat));
  const UINT32 dataSize = common::ReadLe32(Record + RecordDataSizeOffset(AuthFormat));
  if (nameSize < sizeof(CHAR16) || (nameSize & 1) != 0 || dataSize == kUnwritten) return false;
  if (static_cast<UINT64>(nameSize) + dataSize > AddressOf(End) - AddressOf(Record) - header) return false;
  const UINT8* name = Record + header;
  if (name[nameSize - 2] != 0 || name[nameSize - 1] != 0) return false;
  *Next = PointerAt(Align4(AddressOf(name) + nameSize + dataSize));
  return true;
}

// Records that check from At on, then nothing but erased bytes up to End.
bool ChainChecks(const UINT8* At, const UINT8* End, bool AuthFormat) {
  if (!IsRecordHeader(At, End)) return false;
  while (IsRecordHeader(At, End)) {
    const UINT8* next = nullptr;
    if (!FieldsCheck(At, End, AuthFormat, &next)) return false;
    At = next;
  }
  return ErasedFrom(At, End);
}

}  // namespace

bool RecordChecks(const UINT8* Record, const UINT8* End, bool AuthFormat) {
  const UINT8* next = nullptr;
  return IsRecordHeader(Record, End) && FieldsCheck(Record, End, AuthFormat, &next);
}

STORE_RUNS FindStoreRuns(UINT8* First, UINT8* End, bool AuthFormat) {
  STORE_RUNS runs = {End, nullptr, nullptr};
  UINT8* last = nullptr;
  StoreWalker walk(First, End, AuthFormat);
  for (; walk.Record() != nullptr; walk.Next()) last = walk.Record();
  UINT8* stop = walk.Position();
  if (walk.Stop() == WalkEnd::EndOfRecords && ErasedFrom(stop, End)) return runs;

  // The walk stopped on damage. Either the header where it stopped is bad (its magic, or sizes
  // that reach past the store), or the last record it walked had a bad size and sent it into the
  // middle of the records: the search starts inside that last record.
  for (UINT8* at = last != nullptr ? last + 4 : stop + 4; AddressOf(at) < AddressOf(End); at += 4) {
    if (!ChainChecks(at, End, AuthFormat)) continue;
    // The last walked record is kept only when it ended where the damage begins and the damage
    // is a header of its own: one whose sizes reach past the store, or one that checks but for
    // its magic and ends right where the records resume.
    const UINT8* next = nullptr;
    const bool ownHeader = walk.Stop() == WalkEnd::RecordOutsideStore ||
                           (FieldsCheck(stop, End, AuthFormat, &next) && next == at);
    const bool keepLast = last == nullptr || (AddressOf(at) > AddressOf(stop) && ownHeader);
    runs.KeptEnd = keepLast ? stop : last;
    runs.Resumed = at;
    runs.Damaged = runs.KeptEnd;
    return runs;
  }
  return runs;
}

}  // namespace var
