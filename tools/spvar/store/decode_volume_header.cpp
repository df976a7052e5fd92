// The NV-data volume header at the start of the file: its fields, its block map and the checks
// the partition makes before it takes the volume without formatting it.
#include "common/le.h"
#include "fv_header.h"
#include "guids.h"
#include "store_decoding.h"
#include "variable/var_store_format.h"

namespace spvar::decoding {

void Decoder::DecodeVolumeHeader() {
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
  uint64_t mapEnd = v.HeaderLength >= kMinVolumeHeader && v.HeaderLength <= region_ ? v.HeaderLength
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
  if (v.FvLength != volume_) fail("the volume length is " + Hex(v.FvLength) + ", not " + Hex(volume_));
  if (v.Revision != kVolumeRevision) fail("the header revision is " + std::to_string(v.Revision) + ", not 2");
  if (!mapEnded) fail("the block map has no terminating entry inside the header");
  if (v.HeaderLength < kMinVolumeHeader || v.HeaderLength % 2 != 0 ||
      v.HeaderLength + var::STORE_HEADER_SIZE > region_) {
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

}  // namespace spvar::decoding
