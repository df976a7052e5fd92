#include "store_verdict.h"

#include <algorithm>
#include <cstring>

#include "guids.h"
#include "rpmbflash/header_repair.h"
#include "rpmbflash/rpmb_store.h"
#include "store_decoder.h"

namespace spvar {

namespace {

std::string Variables(uint64_t n) { return std::to_string(n) + (n == 1 ? " variable" : " variables"); }

// The variables a store holds for lookups: live records, and records being replaced whose
// successor never became live.
uint64_t CountVariables(const StoreDump& dump) {
  return static_cast<uint64_t>(std::count_if(dump.Store.Records.begin(), dump.Store.Records.end(),
                                             [](const RecordDump& r) { return r.StandsForVariable; }));
}

std::string FirstProblem(const StoreDump& dump, Region where) {
  for (const Problem& p : dump.Problems) {
    if (p.Where == where) return p.What;
  }
  return "";
}

// What a formatting cut short leaves: a variable region holding nothing but erased bytes and
// bytes of the formatted header, and behind it either nothing (a new volume) or a work space (a
// region formatted alone). Formatting it again loses nothing.
bool IsFormattingCutShort(const std::vector<uint8_t>& bytes) {
  uint8_t header[rpmb::RPMB_FORMATTED_HEADER_SIZE] = {};
  rpmb::BuildFormattedHeader(header);
  for (size_t i = 0; i < kRegionSize; ++i) {
    const uint8_t expected = i < sizeof header ? header[i] : 0xFF;
    if (bytes[i] != 0xFF && bytes[i] != expected) return false;
  }
  return rpmb::HoldsWorkSpace(bytes.data()) ||
         std::all_of(bytes.begin() + kRegionSize, bytes.end(), [](uint8_t b) { return b == 0xFF; });
}

}  // namespace

namespace {

// The last verdicts: a rewrite of the variable region cut short (the journal restores it), or a
// store whose variables the start loses, as Formats says.
StoreVerdict RestoreOrFormat(const StoreDump& dump, bool holdsWorkSpace, const std::string& formats) {
  StoreVerdict v;
  if (holdsWorkSpace && std::string(dump.WorkSpace.Journal) == "write in progress") {
    v.Kind = StoreKind::Restore;
    v.NextStart = "restores the variable region from the spare area (a rewrite of it was cut short)";
    return v;
  }
  v.Why = FirstProblem(dump, Region::Volume);
  if (v.Why.empty()) v.Why = FirstProblem(dump, Region::VariableStore);
  if (v.Why.empty()) v.Why = "it holds no NV-data volume with a variable store";
  v.NextStart = formats;
  return v;
}

// The volume checks this program carries are the default geometry's; a store of another
// geometry is judged by the decoder alone: sound, blank, or for the partition's own checks.
StoreVerdict JudgeByDecoder(const std::vector<uint8_t>& bytes) {
  const StoreDump dump = DecodeStore(bytes);
  if (dump.Volume.Valid && std::string(dump.Store.Status) == "valid") {
    StoreVerdict v;
    v.Kind = StoreKind::Valid;
    v.NextStart = "uses the store as it is";
    return v;
  }
  const bool holdsWorkSpace = dump.WorkSpace.Present && std::string(dump.WorkSpace.Status) != "blank";
  return RestoreOrFormat(dump, holdsWorkSpace, "formats it or repairs it as its own checks decide");
}

}  // namespace

StoreVerdict JudgeStore(const std::vector<uint8_t>& bytes, uint64_t fileSize, const STORE_GEOMETRY& geometry) {
  StoreVerdict v;
  const uint64_t volumeSize = StoreVolumeSize(geometry);
  if (fileSize != volumeSize || bytes.size() != volumeSize) {
    v.Why = fileSize == 0 ? std::string("the file is empty")
                          : "the file holds " + std::to_string(fileSize) + " bytes, and a store holds exactly " +
                                std::to_string(volumeSize);
    v.NextStart = "refuses a file of this size";
    return v;
  }
  if (std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0xFF; })) {
    v.Kind = StoreKind::Blank;
    v.NextStart = "formats the blank store";
    return v;
  }
  if (volumeSize != kVolumeSize) return JudgeByDecoder(bytes);
  if (rpmb::IsValidStore(bytes.data())) {
    v.Kind = StoreKind::Valid;
    v.NextStart = "uses the store as it is";
    return v;
  }
  if (IsFormattingCutShort(bytes)) {
    v.Kind = StoreKind::Blank;
    v.NextStart = "formats the store again (its formatting was cut short; it holds no variable)";
    return v;
  }

  const StoreDump dump = DecodeStore(bytes);
  rpmb::KEPT_STORE kept = {};
  if (rpmb::FindKeptStore(bytes.data(), &kept)) {
    // Count the variables as the decoder sees them once the header is what the repair writes.
    std::vector<uint8_t> repaired = bytes;
    uint8_t header[rpmb::RPMB_FORMATTED_HEADER_SIZE] = {};
    rpmb::BuildFormattedHeader(header);
    std::memcpy(header + rpmb::RPMB_FV_HEADER_LENGTH,
                kept.AuthFormat ? &AUTH_VAR_STORE_FORMAT_GUID : &VAR_STORE_FORMAT_GUID, sizeof(EFI_GUID));
    const bool volumeHeader = std::memcmp(bytes.data(), header, rpmb::RPMB_FV_HEADER_LENGTH) != 0;
    const bool storeHeader = std::memcmp(bytes.data() + rpmb::RPMB_FV_HEADER_LENGTH, header + rpmb::RPMB_FV_HEADER_LENGTH,
                                         sizeof header - rpmb::RPMB_FV_HEADER_LENGTH) != 0;
    std::memcpy(repaired.data(), header, sizeof header);
    v.Kind = StoreKind::HeaderRepair;
    v.KeptVariables = CountVariables(DecodeStore(repaired));
    v.Why = FirstProblem(dump, Region::Volume);
    if (v.Why.empty()) v.Why = FirstProblem(dump, Region::VariableStore);
    const char* rewritten = !storeHeader ? "the volume header" : volumeHeader ? "the volume and store headers" : "the store header";
    v.NextStart = std::string("rewrites ") + rewritten + " and keeps " + Variables(v.KeptVariables);
    return v;
  }
  const bool holdsWorkSpace = rpmb::HoldsWorkSpace(bytes.data());
  return RestoreOrFormat(dump, holdsWorkSpace,
                         holdsWorkSpace ? "formats the variable region afresh: every variable in it is lost"
                                        : "formats the whole volume: everything in it is lost");
}

}  // namespace spvar
