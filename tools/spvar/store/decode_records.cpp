// The records of the variable store: each record's header, name and data, the free space after
// the last one, and which records stand for a variable.
#include <map>
#include <tuple>

#include "common/le.h"
#include "store_decoding.h"
#include "variable/store_resync.h"
#include "variable/var_store_format.h"

namespace spvar::decoding {

namespace {

void AppendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The UTF-16LE name of a record as UTF-8, up to its first null; unpaired surrogates become
// U+FFFD so that the text is always valid UTF-8. WellFormed: an even size, a terminating null
// and no null before it.
std::string DecodeName(const uint8_t* p, uint32_t size, bool* wellFormed) {
  std::string out;
  const uint32_t units = size / 2;
  uint32_t i = 0;
  bool terminated = false;
  for (; i < units; ++i) {
    uint32_t unit = common::ReadLe16(p + 2 * i);
    if (unit == 0) {
      terminated = true;
      break;
    }
    if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < units) {
      const uint32_t low = common::ReadLe16(p + 2 * (i + 1));
      if (low >= 0xDC00 && low < 0xE000) {
        AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    AppendUtf8(out, unit >= 0xD800 && unit < 0xE000 ? 0xFFFD : unit);
  }
  *wellFormed = size % 2 == 0 && size >= 2 && terminated && i + 1 == units;
  return out;
}

}  // namespace

void Decoder::WalkRecords(uint8_t* store, uint8_t* end) {
  VariableStoreDump& s = dump_.Store;
  const bool auth = s.AuthFormat;
  var::StoreWalker walk(var::StoreFirstRecord(store), end, auth);
  for (; walk.Record() != nullptr; walk.Next()) s.Records.push_back(DecodeRecord(walk.Record(), auth));
  s.UsedEnd = Offset(walk.Position());
  // Damage with intact records behind it: the next start keeps those and drops the damage, as
  // the partition's own search for them finds (store_resync.h).
  const var::STORE_RUNS runs = var::FindStoreRuns(var::StoreFirstRecord(store), end, auth);
  if (runs.Resumed != nullptr) {
    const uint64_t damaged = Offset(runs.Damaged);
    while (!s.Records.empty() && s.Records.back().Offset >= damaged) s.Records.pop_back();
    var::StoreWalker resumed(runs.Resumed, end, auth);
    size_t kept = 0;
    for (; resumed.Record() != nullptr; resumed.Next(), ++kept) s.Records.push_back(DecodeRecord(resumed.Record(), auth));
    s.UsedEnd = Offset(resumed.Position());
    Report(Region::VariableStore, damaged,
           "a damaged record header: the next start drops the record at " + Hex(damaged) + " (" +
               std::to_string(Offset(runs.Resumed) - damaged) + " bytes) and keeps the " + std::to_string(kept) +
               (kept == 1 ? " record" : " records") + " after it");
  } else if (walk.Stop() == var::WalkEnd::RecordOutsideStore) {
    Report(Region::VariableStore, s.UsedEnd,
           "the record here claims more bytes than the store has left (name " +
               std::to_string(var::RecordNameSize(walk.Position(), auth)) + ", data " +
               std::to_string(var::RecordDataSize(walk.Position(), auth)) + "): damaged; nothing behind it is read");
  }
  const uint64_t endOffset = Offset(end);
  s.FreeBytes = endOffset > s.UsedEnd ? endOffset - s.UsedEnd : 0;
  if (runs.Resumed == nullptr && walk.Stop() == var::WalkEnd::EndOfRecords) {
    s.FreeNotErased = CountNotErased(bytes_.data() + s.UsedEnd, s.FreeBytes);
    if (s.FreeNotErased != 0) {
      Report(Region::VariableStore, s.UsedEnd,
             std::to_string(s.FreeNotErased) +
                 " bytes of the free space are not erased: a write was interrupted; the partition reclaims "
                 "the store at its next start, and no record after them checks, so it keeps none of them");
    }
  }
  JudgeRecords();
}

RecordDump Decoder::DecodeRecord(uint8_t* rec, bool auth) {
  RecordDump r;
  r.Offset = Offset(rec);
  r.State = var::RecordState(rec);
  r.Kind = KindOf(r.State);
  r.Attributes = var::RecordAttributes(rec);
  r.NameSize = var::RecordNameSize(rec, auth);
  r.DataSize = var::RecordDataSize(rec, auth);
  r.VendorGuid = GuidAt(var::RecordGuid(rec, auth));
  r.StoredLength = var::RecordStoredLength(rec, auth);
  r.Name = DecodeName(var::RecordName(rec, auth), r.NameSize, &r.NameWellFormed);
  const uint8_t* data = var::RecordData(rec, auth);
  r.Data.assign(data, data + r.DataSize);
  if (auth) {
    r.MonotonicCount = common::ReadLe64(rec + offsetof(AUTH_VAR_RECORD_HEADER, MonotonicCount));
    std::memcpy(&r.TimeStamp, rec + offsetof(AUTH_VAR_RECORD_HEADER, TimeStamp), sizeof r.TimeStamp);
    r.KeyIndex = common::ReadLe32(rec + offsetof(AUTH_VAR_RECORD_HEADER, KeyIndex));
  }
  return r;
}

RecordStateKind Decoder::KindOf(uint8_t state) {
  switch (state) {
    case STATE_LIVE: return RecordStateKind::Live;
    case STATE_BEING_REPLACED: return RecordStateKind::BeingReplaced;
    case STATE_LIVE & MARK_DELETED:
    case STATE_BEING_REPLACED & MARK_DELETED: return RecordStateKind::Deleted;
    case STATE_HEADER_ONLY: return RecordStateKind::HeaderOnly;
    case STATE_ERASED: return RecordStateKind::Torn;
    default: return RecordStateKind::Unknown;
  }
}

// Which records stand for a variable, and what in them a lookup would trip over.
void Decoder::JudgeRecords() {
  using Key = std::tuple<std::string, std::string>;
  std::map<Key, int> live;
  auto keyOf = [](const RecordDump& r) {
    return Key(r.Name, std::string(reinterpret_cast<const char*>(&r.VendorGuid), sizeof r.VendorGuid));
  };
  for (const RecordDump& r : dump_.Store.Records) {
    if (r.Kind == RecordStateKind::Live) ++live[keyOf(r)];
  }
  for (RecordDump& r : dump_.Store.Records) {
    const bool visible = r.Kind == RecordStateKind::Live || r.Kind == RecordStateKind::BeingReplaced;
    if (r.Kind == RecordStateKind::BeingReplaced) r.StandsForVariable = live[keyOf(r)] == 0;
    if (r.Kind == RecordStateKind::Live) r.StandsForVariable = true;
    if (r.Kind == RecordStateKind::Unknown) {
      Report(Region::VariableStore, r.Offset, "the record state " + Hex(r.State) + " is none of the known states: invisible");
    }
    if (visible && !r.NameWellFormed) {
      Report(Region::VariableStore, r.Offset, "the record's name (" + std::to_string(r.NameSize) +
                                                  " bytes) is not a terminated UTF-16 string");
    }
    if (visible && (r.Attributes & 0x40) != 0) {
      Report(Region::VariableStore, r.Offset, "the record carries the append-write attribute, which no record may hold");
    }
  }
  for (const auto& [key, count] : live) {
    if (count > 1) {
      Report(Region::VariableStore, dump_.Store.Offset,
             std::to_string(count) + " live records of \"" + std::get<0>(key) + "\": only the first is found");
    }
  }
}

}  // namespace spvar::decoding
