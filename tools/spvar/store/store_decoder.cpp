#include "store_decoder.h"

#include "store_decoding.h"

namespace spvar {

namespace decoding {

StoreDump Decoder::Run() {
  if (bytes_.size() < volume_) {
    Report(Region::Volume, 0,
           "the file holds " + std::to_string(bytes_.size()) + " bytes; a store holds at least " +
               std::to_string(volume_) + " (" + std::to_string(volume_ / 4096) + " blocks of 4096); regions beyond the end are not decoded");
  }
  DecodeVolumeHeader();
  DecodeVariableStore();
  DecodeWorkSpace();
  DecodeSpare();
  JudgeErasedVolume();
  if (!nextStart_) CheckStagedWrite();
  return std::move(dump_);
}

void Decoder::DecodeSpare() {
  if (!Holds(SpareOffset(), region_)) return;
  dump_.Spare.Present = true;
  dump_.Spare.NotErased = CountNotErased(bytes_.data() + SpareOffset(), region_);
}

// A volume that was never formatted has an erased work space too. An erased header in front of a
// work space in use means the first blocks were erased for a rewrite that did not finish.
void Decoder::JudgeErasedVolume() {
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

}  // namespace decoding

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

StoreDump DecodeStore(const std::vector<uint8_t>& file) { return decoding::Decoder(file).Run(); }

}  // namespace spvar
