#include "store_decoder.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <tuple>

#include "common/le.h"
#include "fv_header.h"
#include "ftw/canonical_header.h"
#include "ftw/ftw_format.h"
#include "ftw/journal_walk.h"
#include "guids.h"
#include "variable/var_store_format.h"

namespace spvar {

namespace {

// Size of the volume header that the partition writes, block map and its terminator included.
constexpr uint64_t kMinVolumeHeader = 0x48;
constexpr uint8_t kVolumeRevision = 2;

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

EFI_GUID GuidAt(const uint8_t* p) {
  EFI_GUID guid;
  std::memcpy(&guid, p, sizeof guid);
  return guid;
}

bool AllErased(const uint8_t* p, uint64_t length) {
  for (uint64_t i = 0; i < length; ++i) {
    if (p[i] != 0xFF) return false;
  }
  return true;
}

uint64_t CountNotErased(const uint8_t* p, uint64_t length) {
  uint64_t count = 0;
  for (uint64_t i = 0; i < length; ++i) count += p[i] != 0xFF;
  return count;
}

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

class Decoder {
 public:
  explicit Decoder(const std::vector<uint8_t>& file, bool nextStart = false) : bytes_(file), nextStart_(nextStart) {
    dump_.FileSize = file.size();
  }

  StoreDump Run() {
    if (bytes_.size() < kVolumeSize) {
      Report(Region::Volume, 0,
             "the file holds " + std::to_string(bytes_.size()) + " bytes; a store holds at least " +
                 std::to_string(kVolumeSize) + " (12 blocks of 4096); regions beyond the end are not decoded");
    }
    DecodeVolumeHeader();
    DecodeVariableStore();
    DecodeWorkSpace();
    DecodeSpare();
    JudgeErasedVolume();
    if (!nextStart_) CheckStagedWrite();
    return std::move(dump_);
  }

 private:
  bool Holds(uint64_t offset, uint64_t length) const {
    return offset <= bytes_.size() && length <= bytes_.size() - offset;
  }
  void Report(Region where, uint64_t offset, std::string what) {
    dump_.Problems.push_back({where, offset, std::move(what)});
  }

  void DecodeVolumeHeader() {
    VolumeHeaderDump& v = dump_.Volume;
    if (!Holds(0, kMinVolumeHeader)) return;
    const uint8_t* h = bytes_.data();
    if (AllErased(h, kMinVolumeHeader)) {
      v.Blank = true;
      return;
    }
    v.FileSystemGuid = GuidAt(h + offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid));
    v.FvLength = common::ReadLe64(h + offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength));
    v.Signature = common::ReadLe32(h + offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature));
    v.Attributes = common::ReadLe32(h + offsetof(EFI_FIRMWARE_VOLUME_HEADER, Attributes));
    v.HeaderLength = common::ReadLe16(h + offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength));
    v.Checksum = common::ReadLe16(h + offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum));
    v.Revision = h[offsetof(EFI_FIRMWARE_VOLUME_HEADER, Revision)];

    // The block map ends with a zero entry; it may not leave the header.
    uint64_t mapEnd = v.HeaderLength >= kMinVolumeHeader && v.HeaderLength <= kRegionSize ? v.HeaderLength
                                                                                         : kMinVolumeHeader;
    if (mapEnd > bytes_.size()) mapEnd = bytes_.size();
    bool mapEnded = false;
    for (uint64_t at = offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap); at + 8 <= mapEnd; at += 8) {
      const uint32_t blocks = common::ReadLe32(h + at);
      const uint32_t length = common::ReadLe32(h + at + 4);
      if (blocks == 0) {
        mapEnded = true;
        break;
      }
      v.BlockMap.push_back({blocks, length});
    }

    bool valid = true;
    auto fail = [&](std::string what) {
      valid = false;
      Report(Region::Volume, 0, std::move(what));
    };
    if (v.Signature != EFI_FVH_SIGNATURE) fail("the volume signature is " + Hex(v.Signature) + ", not \"_FVH\"");
    if (!SameGuid(v.FileSystemGuid, NV_DATA_FV_GUID)) fail("the file system GUID is not the NV-data volume's");
    if (v.FvLength != kVolumeSize) fail("the volume length is " + Hex(v.FvLength) + ", not 0xc000");
    if (v.Revision != kVolumeRevision) fail("the header revision is " + std::to_string(v.Revision) + ", not 2");
    if (!mapEnded) fail("the block map has no terminating entry inside the header");
    if (v.HeaderLength < kMinVolumeHeader || v.HeaderLength % 2 != 0 ||
        v.HeaderLength + var::STORE_HEADER_SIZE > kRegionSize) {
      fail("the header length " + Hex(v.HeaderLength) + " does not leave a variable store inside the 16 KiB region");
    } else if (!Holds(0, v.HeaderLength)) {
      fail("the file ends inside the volume header (header length " + Hex(v.HeaderLength) + ")");
    } else {
      uint16_t sum = 0;
      for (uint64_t at = 0; at < v.HeaderLength; at += 2) sum = static_cast<uint16_t>(sum + common::ReadLe16(h + at));
      v.ChecksumOk = sum == 0;
      if (!v.ChecksumOk) fail("the header checksum is wrong (the words sum to " + Hex(sum) + ", not 0)");
    }
    v.Valid = valid;
  }

  void DecodeVariableStore() {
    VariableStoreDump& s = dump_.Store;
    const VolumeHeaderDump& v = dump_.Volume;
    if (v.Blank || !Holds(0, kRegionSize)) return;
    if (v.HeaderLength < kMinVolumeHeader || v.HeaderLength + var::STORE_HEADER_SIZE > kRegionSize) return;

    uint8_t* region = bytes_.data();
    uint8_t* store = region + v.HeaderLength;
    uint8_t* regionEnd = region + kRegionSize;
    s.Present = true;
    s.Offset = v.HeaderLength;
    s.Signature = GuidAt(store);
    s.Size = var::StoreSize(store);
    s.Format = store[offsetof(VAR_STORE_HEADER, Format)];
    s.State = store[offsetof(VAR_STORE_HEADER, State)];
    switch (var::GetStoreStatus(store)) {
      case var::STORE_VALID: s.Status = "valid"; break;
      case var::STORE_BLANK: s.Status = "blank"; break;
      case var::STORE_CORRUPT: s.Status = "corrupt"; break;
    }
    if (var::GetStoreStatus(store) != var::STORE_VALID) {
      Report(Region::VariableStore, s.Offset,
             std::string("the variable store header is ") + s.Status + ": the variable service does not take it as it is");
      return;
    }
    s.AuthFormat = SameGuid(s.Signature, AUTH_VAR_STORE_FORMAT_GUID);
    if (s.Size != kRegionSize - v.HeaderLength) {
      Report(Region::VariableStore, s.Offset,
             "the store size is " + Hex(s.Size) + ", not " + Hex(kRegionSize - v.HeaderLength) +
                 " (the rest of the region); records are read only inside the region");
    }
    uint8_t* end = var::StoreWalkEnd(store, regionEnd);
    WalkRecords(store, end);
  }

  void WalkRecords(uint8_t* store, uint8_t* end) {
    VariableStoreDump& s = dump_.Store;
    const bool auth = s.AuthFormat;
    var::StoreWalker walk(var::StoreFirstRecord(store), end, auth);
    for (; walk.Record() != nullptr; walk.Next()) s.Records.push_back(DecodeRecord(walk.Record(), auth));
    s.UsedEnd = Offset(walk.Position());
    if (walk.Stop() == var::WalkEnd::RecordOutsideStore) {
      Report(Region::VariableStore, s.UsedEnd,
             "the record here claims more bytes than the store has left (name " +
                 std::to_string(var::RecordNameSize(walk.Position(), auth)) + ", data " +
                 std::to_string(var::RecordDataSize(walk.Position(), auth)) + "): damaged; nothing behind it is read");
    }
    const uint64_t endOffset = Offset(end);
    s.FreeBytes = endOffset > s.UsedEnd ? endOffset - s.UsedEnd : 0;
    if (walk.Stop() == var::WalkEnd::EndOfRecords) {
      s.FreeNotErased = CountNotErased(bytes_.data() + s.UsedEnd, s.FreeBytes);
      if (s.FreeNotErased != 0) {
        Report(Region::VariableStore, s.UsedEnd,
               std::to_string(s.FreeNotErased) +
                   " bytes of the free space are not erased: a write was interrupted; the partition reclaims "
                   "the store at its next start");
      }
    }
    JudgeRecords();
  }

  RecordDump DecodeRecord(uint8_t* rec, bool auth) {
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

  static RecordStateKind KindOf(uint8_t state) {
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
  void JudgeRecords() {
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

  void DecodeWorkSpace() {
    WorkSpaceDump& w = dump_.WorkSpace;
    if (!Holds(kWorkSpaceOffset, kRegionSize)) return;
    const uint8_t* image = bytes_.data() + kWorkSpaceOffset;
    w.Present = true;
    w.State = image[offsetof(ftw::FTW_WORK_SPACE_HEADER, State)];
    w.JournalCapacity = common::ReadLe64(image + offsetof(ftw::FTW_WORK_SPACE_HEADER, JournalCapacity));
    if (AllErased(image, ftw::WORK_SPACE_HEADER_SIZE)) {
      w.Status = "blank";
      w.FreeOffset = kWorkSpaceOffset;
      w.FreeNotErased = CountNotErased(image, kRegionSize);
      if (w.FreeNotErased != 0) {
        Report(Region::WorkSpace, kWorkSpaceOffset,
               "the work space has no header but " + std::to_string(w.FreeNotErased) + " bytes are not erased");
      }
      return;
    }
    uint8_t canonical[ftw::WORK_SPACE_HEADER_SIZE];
    ftw::BuildCanonicalHeader(canonical, kRegionSize - ftw::WORK_SPACE_HEADER_SIZE);
    if (std::memcmp(image, canonical, sizeof canonical) != 0) {
      w.Status = "invalid";
      Report(Region::WorkSpace, kWorkSpaceOffset, WhyWorkSpaceInvalid(image, canonical));
      return;
    }
    w.Status = "valid";
    WalkJournal(image);
  }

  // A work space is valid only when its header equals the canonical one byte for byte.
  static std::string WhyWorkSpaceInvalid(const uint8_t* image, const uint8_t* canonical) {
    std::string why = "the work-space header is not the canonical one:";
    if (std::memcmp(image, canonical, 16) != 0) why += " wrong signature;";
    if (std::memcmp(image + 24, canonical + 24, 8) != 0) {
      why += " journal capacity " + Hex(common::ReadLe64(image + 24)) + ";";
    }
    if (std::memcmp(image + 16, canonical + 16, 4) != 0) why += " wrong CRC;";
    const uint8_t state = image[20];
    if (state == 0xFF) why += " not yet confirmed (state 0xff);";
    else if (state != canonical[20]) why += " state " + Hex(state) + (ftw::IsMarked(state, ftw::WS_INVALID) ? " (given up);" : ";");
    if (std::memcmp(image + 21, canonical + 21, 3) != 0) why += " reserved bytes not erased;";
    why.pop_back();
    return why + "; the partition rebuilds it at its next start";
  }

  void WalkJournal(const uint8_t* image) {
    WorkSpaceDump& w = dump_.WorkSpace;
    const uint64_t size = kRegionSize;
    uint64_t position = ftw::WORK_SPACE_HEADER_SIZE;
    w.Journal = "idle";
    // Every entry holds at least one record, so the walk advances by 80 bytes or more per step.
    while (true) {
      if (position + ftw::WRITE_HEADER_SIZE > size) {
        w.Journal = "full";
        break;
      }
      if (ftw::IsFreeSlot(image, position)) break;
      ftw::JOURNAL_ENTRY entry;
      if (!ftw::ReadEntry(image, size, position, &entry)) {
        w.Journal = "damaged";
        Report(Region::WorkSpace, kWorkSpaceOffset + position,
               "the journal entry here has " + std::to_string(common::ReadLe64(image + position + 24)) +
                   " records of private size " + std::to_string(common::ReadLe64(image + position + 32)) +
                   ": it does not fit the work space; the partition treats the journal as full");
        w.FreeOffset = kWorkSpaceOffset + size;
        return;
      }
      w.Entries.push_back(DecodeEntry(image, entry));
      position = entry.End;
      if (!ftw::IsMarked(image[entry.Position], ftw::HDR_DONE)) {
        w.Journal = "write in progress";
        break;
      }
    }
    w.FreeOffset = kWorkSpaceOffset + position;
    w.FreeNotErased = position < size ? CountNotErased(image + position, size - position) : 0;
    if (w.FreeNotErased != 0) {
      Report(Region::WorkSpace, w.FreeOffset,
             std::to_string(w.FreeNotErased) + " bytes after the journal's last entry are not erased");
    }
  }

  static JournalEntryDump DecodeEntry(const uint8_t* image, const ftw::JOURNAL_ENTRY& entry) {
    JournalEntryDump e;
    const uint8_t* h = image + entry.Position;
    e.Offset = kWorkSpaceOffset + entry.Position;
    e.State = h[0];
    e.Owner = GuidAt(h + offsetof(ftw::FTW_WRITE_HEADER, Owner));
    e.RecordCount = entry.RecordCount;
    e.PrivateSize = entry.PrivateSize;
    for (uint64_t i = 0; i < entry.RecordCount; ++i) {
      const uint64_t at = ftw::RecordPosition(entry, i);
      const uint8_t* r = image + at;
      e.Records.push_back({kWorkSpaceOffset + at, r[0], common::ReadLe64(r + offsetof(ftw::FTW_WRITE_RECORD, TargetLba)),
                           common::ReadLe64(r + offsetof(ftw::FTW_WRITE_RECORD, TargetOffset)),
                           common::ReadLe64(r + offsetof(ftw::FTW_WRITE_RECORD, DataLength)),
                           static_cast<int64_t>(common::ReadLe64(r + offsetof(ftw::FTW_WRITE_RECORD, TargetDelta)))});
    }
    return e;
  }

  void DecodeSpare() {
    if (!Holds(kSpareOffset, kRegionSize)) return;
    dump_.Spare.Present = true;
    dump_.Spare.NotErased = CountNotErased(bytes_.data() + kSpareOffset, kRegionSize);
  }

  // A volume that was never formatted has an erased work space too. An erased header in front of a
  // work space in use means the first blocks were erased for a rewrite that did not finish.
  void JudgeErasedVolume() {
    if (!dump_.Volume.Blank || std::string(dump_.WorkSpace.Status) == "blank" || !dump_.WorkSpace.Present) return;
    std::string what =
        "the volume header is erased while the fault-tolerant-write work space is in use: a rewrite of the first "
        "blocks was interrupted";
    if (std::string(dump_.WorkSpace.Journal) == "write in progress") {
      what += "; the next start restores them from the spare area, which holds the new image of the blocks the "
              "journal's pending write targets";
    } else {
      what += ", and no pending write in the journal can restore them: the next start formats the variable region "
              "afresh";
    }
    Report(Region::Volume, 0, what);
  }

  // The journal's open group whose current record is staged (spare done, target not done): the
  // next start copies the staged blocks over the target before anything else. The variable
  // store that copy leaves is decoded too, since it is the store the partition serves next.
  void CheckStagedWrite() {
    const WorkSpaceDump& w = dump_.WorkSpace;
    if (std::string(w.Journal) != "write in progress" || w.Entries.empty()) return;
    const JournalEntryDump& open = w.Entries.back();
    const JournalRecordDump* current = nullptr;
    for (const JournalRecordDump& r : open.Records) {
      if (!ftw::IsMarked(r.State, ftw::REC_TARGET_DONE)) {
        current = &r;
        break;
      }
    }
    if (current == nullptr || !ftw::IsMarked(current->State, ftw::REC_SPARE_DONE)) return;
    uint64_t end = 0, blocks = 0;
    if (__builtin_add_overflow(current->TargetOffset, current->DataLength, &end)) return;
    blocks = end / kBlockBytes + (end % kBlockBytes != 0 ? 1 : 0);
    const int64_t from = static_cast<int64_t>(kSpareOffset) + current->TargetDelta;
    if (blocks == 0 || blocks * kBlockBytes > kRegionSize || from < 0 ||
        static_cast<uint64_t>(from) != current->TargetLba * kBlockBytes) {
      return;
    }
    WorkSpaceDump& staged = dump_.WorkSpace;
    staged.StagedWrite = true;
    staged.StagedFrom = static_cast<uint64_t>(from);
    staged.StagedTo = staged.StagedFrom + blocks * kBlockBytes;
    // Only a replacement inside the variable region is checked: the others rewrite the journal or
    // lie beyond what this decoder knows.
    if (staged.StagedTo > kRegionSize || !Holds(kSpareOffset, kRegionSize)) return;
    std::vector<uint8_t> next = bytes_;
    std::memcpy(next.data() + staged.StagedFrom, bytes_.data() + kSpareOffset, staged.StagedTo - staged.StagedFrom);
    const StoreDump produced = Decoder(next, true).Run();
    staged.NextStartStore = produced.Volume.Valid ? produced.Store.Status : "corrupt";
    for (const Problem& p : produced.Problems) {
      if (p.Where == Region::Volume || p.Where == Region::VariableStore) {
        Report(p.Where, p.Offset, "after the next start finishes the staged write: " + p.What);
      }
    }
    if (!produced.Volume.Valid) {
      Report(Region::Volume, staged.StagedFrom,
             "the staged image the next start copies over " + Hex(staged.StagedFrom) + "-" + Hex(staged.StagedTo) +
                 " leaves no valid volume header");
    }
  }

  uint64_t Offset(const uint8_t* p) const { return static_cast<uint64_t>(p - bytes_.data()); }

  static constexpr uint64_t kBlockBytes = 4096;
  std::vector<uint8_t> bytes_;  // a private copy: the record helpers take writable pointers
  bool nextStart_;              // decoding the store a start would produce: no further look ahead
  StoreDump dump_;
};

}  // namespace

const char* RecordStateName(RecordStateKind kind) {
  switch (kind) {
    case RecordStateKind::Live: return "live";
    case RecordStateKind::BeingReplaced: return "being replaced";
    case RecordStateKind::Deleted: return "deleted";
    case RecordStateKind::HeaderOnly: return "header only";
    case RecordStateKind::Torn: return "torn";
    case RecordStateKind::Unknown: return "unknown";
  }
  return "unknown";
}

StoreDump DecodeStore(const std::vector<uint8_t>& file) { return Decoder(file).Run(); }

}  // namespace spvar
