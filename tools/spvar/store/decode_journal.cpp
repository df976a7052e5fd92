// The fault-tolerant-write work space: its header against the canonical one, the journal's
// entries and records, and the staged write the next start finishes before anything else.
#include "common/le.h"
#include "ftw/canonical_header.h"
#include "ftw/ftw_format.h"
#include "store_decoding.h"

namespace spvar::decoding {

void Decoder::DecodeWorkSpace() {
  WorkSpaceDump& w = dump_.WorkSpace;
  if (!Holds(WorkSpaceOffset(), region_)) return;
  const uint8_t* image = bytes_.data() + WorkSpaceOffset();
  w.Present = true;
  w.State = image[offsetof(ftw::FTW_WORK_SPACE_HEADER, State)];
  w.JournalCapacity = common::ReadLe64(image + offsetof(ftw::FTW_WORK_SPACE_HEADER, JournalCapacity));
  if (AllErased(image, ftw::WORK_SPACE_HEADER_SIZE)) {
    w.Status = "blank";
    w.FreeOffset = WorkSpaceOffset();
    w.FreeNotErased = CountNotErased(image, region_);
    if (w.FreeNotErased != 0) {
      Report(Region::WorkSpace, WorkSpaceOffset(),
             "the work space has no header but " + std::to_string(w.FreeNotErased) + " bytes are not erased");
    }
    return;
  }
  uint8_t canonical[ftw::WORK_SPACE_HEADER_SIZE];
  ftw::BuildCanonicalHeader(canonical, region_ - ftw::WORK_SPACE_HEADER_SIZE);
  if (std::memcmp(image, canonical, sizeof canonical) != 0) {
    w.Status = "invalid";
    Report(Region::WorkSpace, WorkSpaceOffset(), WhyWorkSpaceInvalid(image, canonical));
    return;
  }
  w.Status = "valid";
  WalkJournal(image);
}

// A work space is valid only when its header equals the canonical one byte for byte.
std::string Decoder::WhyWorkSpaceInvalid(const uint8_t* image, const uint8_t* canonical) {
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

void Decoder::WalkJournal(const uint8_t* image) {
  WorkSpaceDump& w = dump_.WorkSpace;
  const uint64_t size = region_;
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
      Report(Region::WorkSpace, WorkSpaceOffset() + position,
             "the journal entry here has " + std::to_string(common::ReadLe64(image + position + 24)) +
                 " records of private size " + std::to_string(common::ReadLe64(image + position + 32)) +
                 ": it does not fit the work space; the partition treats the journal as full");
      w.FreeOffset = WorkSpaceOffset() + size;
      return;
    }
    w.Entries.push_back(DecodeEntry(image, entry));
    position = entry.End;
    if (!ftw::IsMarked(image[entry.Position], ftw::HDR_DONE)) {
      w.Journal = "write in progress";
      break;
    }
  }
  w.FreeOffset = WorkSpaceOffset() + position;
  w.FreeNotErased = position < size ? CountNotErased(image + position, size - position) : 0;
  if (w.FreeNotErased != 0) {
    Report(Region::WorkSpace, w.FreeOffset,
           std::to_string(w.FreeNotErased) + " bytes after the journal's last entry are not erased");
  }
}

JournalEntryDump Decoder::DecodeEntry(const uint8_t* image, const ftw::JOURNAL_ENTRY& entry) {
  JournalEntryDump e;
  const uint8_t* h = image + entry.Position;
  e.Offset = WorkSpaceOffset() + entry.Position;
  e.State = h[0];
  e.Owner = GuidAt(h + offsetof(ftw::FTW_WRITE_HEADER, Owner));
  e.RecordCount = entry.RecordCount;
  e.PrivateSize = entry.PrivateSize;
  for (uint64_t i = 0; i < entry.RecordCount; ++i) {
    const uint64_t at = ftw::RecordPosition(entry, i);
    const uint8_t* r = image + at;
    e.Records.push_back({WorkSpaceOffset() + at, r[0], common::ReadLe64(r + offsetof(ftw::FTW_WRITE_RECORD, TargetLba)),
                         common::ReadLe64(r + offsetof(ftw::FTW_WRITE_RECORD, TargetOffset)),
                         common::ReadLe64(r + offsetof(ftw::FTW_WRITE_RECORD, DataLength)),
                         static_cast<int64_t>(common::ReadLe64(r + offsetof(ftw::FTW_WRITE_RECORD, TargetDelta)))});
  }
  return e;
}

// The journal's open group whose current record is staged (spare done, target not done): the
// next start copies the staged blocks over the target before anything else. The variable
// store that copy leaves is decoded too, since it is the store the partition serves next.
void Decoder::CheckStagedWrite() {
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
  const int64_t from = static_cast<int64_t>(SpareOffset()) + current->TargetDelta;
  if (blocks == 0 || blocks * kBlockBytes > region_ || from < 0 ||
      static_cast<uint64_t>(from) != current->TargetLba * kBlockBytes) {
    return;
  }
  WorkSpaceDump& staged = dump_.WorkSpace;
  staged.StagedWrite = true;
  staged.StagedFrom = static_cast<uint64_t>(from);
  staged.StagedTo = staged.StagedFrom + blocks * kBlockBytes;
  // Only a replacement inside the variable region is checked: the others rewrite the journal or
  // lie beyond what this decoder knows.
  if (staged.StagedTo > region_ || !Holds(SpareOffset(), region_)) return;
  std::vector<uint8_t> next = bytes_;
  std::memcpy(next.data() + staged.StagedFrom, bytes_.data() + SpareOffset(), staged.StagedTo - staged.StagedFrom);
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

}  // namespace spvar::decoding
