// Builds RPMB store images byte by byte for the decoder tests: the formatted NV-data volume,
// records in either layout with any state, and work-space journals.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/le.h"
#include "ftw/canonical_header.h"
#include "guids.h"
#include "variable/var_store_format.h"

namespace spvar::test {

inline constexpr size_t kStoreOffset = 0x48;

class StoreImage {
 public:
  // A formatted volume as the partition leaves it: volume header, an empty store of the given
  // layout and, when asked, a valid empty work space.
  explicit StoreImage(bool auth = true, bool workSpace = true) : bytes(0xC000, 0xFF), auth_(auth) {
    std::memset(bytes.data(), 0, 0x48);
    std::memcpy(&bytes[0x10], &NV_DATA_FV_GUID, 16);
    common::WriteLe64(&bytes[0x20], 0xC000);
    common::WriteLe32(&bytes[0x28], 0x4856465F);
    common::WriteLe32(&bytes[0x2C], 0x0004FEFF);
    common::WriteLe16(&bytes[0x30], 0x48);
    bytes[0x37] = 2;
    common::WriteLe32(&bytes[0x38], 12);
    common::WriteLe32(&bytes[0x3C], 4096);
    SealVolumeHeader();
    var::WriteStoreHeader(&bytes[kStoreOffset], 0x4000 - 0x48, auth);
    append_ = var::Align4(kStoreOffset + 28);
    if (workSpace) ftw::BuildCanonicalHeader(&bytes[0x4000], 0x4000 - 32);
  }

  void SealVolumeHeader() {
    common::WriteLe16(&bytes[0x32], 0);
    uint16_t sum = 0;
    for (size_t i = 0; i < 0x48; i += 2) sum = static_cast<uint16_t>(sum + common::ReadLe16(&bytes[i]));
    common::WriteLe16(&bytes[0x32], static_cast<uint16_t>(-sum));
  }

  // Appends a record and returns its offset.
  size_t AddRecord(const std::string& name, const EFI_GUID& guid, uint8_t state, const std::vector<uint8_t>& data,
                   uint32_t attributes = 7) {
    const size_t at = append_;
    const size_t header = auth_ ? 60 : 32;
    const uint32_t nameSize = static_cast<uint32_t>(2 * (name.size() + 1));
    uint8_t* rec = &bytes[at];
    std::memset(rec, 0, header);
    common::WriteLe16(rec, 0x55AA);
    rec[2] = state;
    common::WriteLe32(rec + 4, attributes);
    common::WriteLe32(rec + var::RecordNameSizeOffset(auth_), nameSize);
    common::WriteLe32(rec + var::RecordDataSizeOffset(auth_), static_cast<uint32_t>(data.size()));
    std::memcpy(var::RecordGuid(rec, auth_), &guid, 16);
    // A header torn before its state was committed has nothing behind it yet.
    for (size_t i = 0; state != 0xFF && i <= name.size(); ++i) {
      common::WriteLe16(rec + header + 2 * i, i < name.size() ? static_cast<uint8_t>(name[i]) : 0);
    }
    if (state != 0xFF && !data.empty()) std::memcpy(rec + header + nameSize, data.data(), data.size());
    // A header whose state is still erased is stepped over by its header size alone.
    append_ = state == 0xFF ? at + header : var::Align4(at + header + nameSize + data.size());
    return at;
  }

  // Appends a journal entry (header state, owner, records given by their states) and returns
  // its offset in the file.
  size_t AddJournalEntry(uint8_t state, const std::vector<uint8_t>& recordStates, uint64_t privateSize = 0) {
    const size_t at = 0x4000 + journal_;
    uint8_t* h = &bytes[at];
    std::memset(h, 0xFF, 40);
    h[0] = state;
    std::memcpy(h + 4, &FTW_DEFAULT_OWNER_GUID, 16);
    common::WriteLe64(h + 24, recordStates.size());
    common::WriteLe64(h + 32, privateSize);
    size_t r = at + 40;
    for (size_t i = 0; i < recordStates.size(); ++i) {
      std::memset(&bytes[r], 0xFF, 40 + privateSize);
      bytes[r] = recordStates[i];
      common::WriteLe64(&bytes[r + 8], i);
      common::WriteLe64(&bytes[r + 16], 0);
      common::WriteLe64(&bytes[r + 24], 0x1000);
      common::WriteLe64(&bytes[r + 32], static_cast<uint64_t>(-0x8000 + 0x1000 * static_cast<int64_t>(i)));
      r += 40 + privateSize;
    }
    journal_ = r - 0x4000;
    return at;
  }

  std::vector<uint8_t> bytes;

 private:
  bool auth_;
  size_t append_;
  size_t journal_ = 32;
};

}  // namespace spvar::test
