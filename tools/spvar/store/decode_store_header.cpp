// The variable store header that follows the volume header: its status as the variable service
// judges it, and the bounds inside which its records are walked.
#include "guids.h"
#include "store_decoding.h"
#include "variable/var_store_format.h"

namespace spvar::decoding {

void Decoder::DecodeVariableStore() {
  VariableStoreDump& s = dump_.Store;
  const VolumeHeaderDump& v = dump_.Volume;
  if (v.Blank || !Holds(0, region_)) return;
  if (v.HeaderLength < kMinVolumeHeader || v.HeaderLength + var::STORE_HEADER_SIZE > region_) return;

  uint8_t* region = bytes_.data();
  uint8_t* store = region + v.HeaderLength;
  uint8_t* regionEnd = region + region_;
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
  if (s.Size != region_ - v.HeaderLength) {
    Report(Region::VariableStore, s.Offset,
           "the store size is " + Hex(s.Size) + ", not " + Hex(region_ - v.HeaderLength) +
               " (the rest of the region); records are read only inside the region");
  }
  uint8_t* end = var::StoreWalkEnd(store, regionEnd);
  WalkRecords(store, end);
}

}  // namespace spvar::decoding
