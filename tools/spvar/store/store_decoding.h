// The decoder behind DecodeStore, shared by the files that decode one format each: the volume
// header, the variable store header, the store's records, and the fault-tolerant-write work space
// with its journal. Each part reads only the private copy of the file and collects what is wrong.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ftw/journal_walk.h"
#include "store_decoder.h"
#include "store_geometry_of.h"

namespace spvar::decoding {

// Size of the volume header that the partition writes, block map and its terminator included.
inline constexpr uint64_t kMinVolumeHeader = 0x48;
inline constexpr uint8_t kVolumeRevision = 2;

inline std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

inline bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

inline EFI_GUID GuidAt(const uint8_t* p) {
  EFI_GUID guid;
  std::memcpy(&guid, p, sizeof guid);
  return guid;
}

inline bool AllErased(const uint8_t* p, uint64_t length) {
  for (uint64_t i = 0; i < length; ++i) {
    if (p[i] != 0xFF) return false;
  }
  return true;
}

inline uint64_t CountNotErased(const uint8_t* p, uint64_t length) {
  uint64_t count = 0;
  for (uint64_t i = 0; i < length; ++i) count += p[i] != 0xFF;
  return count;
}

class Decoder {
 public:
  explicit Decoder(const std::vector<uint8_t>& file, bool nextStart = false) : bytes_(file), nextStart_(nextStart) {
    dump_.FileSize = file.size();
    // The geometry the volume header names; for a header that names none, the one whose volume
    // the file's size matches, else the default.
    const STORE_GEOMETRY geometry = GeometryOfFile(file);
    volume_ = StoreVolumeSize(geometry);
    region_ = geometry.RegionSize;
    dump_.VolumeSize = volume_;
    dump_.RegionSize = region_;
  }

  StoreDump Run();

 private:
  static STORE_GEOMETRY GeometryOfFile(const std::vector<uint8_t>& file) {
    if (const std::optional<STORE_GEOMETRY> named = platform::StoreImageGeometry(file)) return *named;
    if (file.size() == StoreVolumeSize(FIELD_STORE_GEOMETRY)) return FIELD_STORE_GEOMETRY;
    return DEFAULT_STORE_GEOMETRY;
  }
  uint64_t WorkSpaceOffset() const { return region_; }
  uint64_t SpareOffset() const { return 2 * region_; }
  bool Holds(uint64_t offset, uint64_t length) const {
    return offset <= bytes_.size() && length <= bytes_.size() - offset;
  }
  void Report(Region where, uint64_t offset, std::string what) {
    dump_.Problems.push_back({where, offset, std::move(what)});
  }
  uint64_t Offset(const uint8_t* p) const { return static_cast<uint64_t>(p - bytes_.data()); }

  // decode_volume_header.cpp
  void DecodeVolumeHeader();
  // decode_store_header.cpp
  void DecodeVariableStore();
  // decode_records.cpp
  void WalkRecords(uint8_t* store, uint8_t* end);
  RecordDump DecodeRecord(uint8_t* rec, bool auth);
  static RecordStateKind KindOf(uint8_t state);
  void JudgeRecords();
  // decode_journal.cpp
  void DecodeWorkSpace();
  static std::string WhyWorkSpaceInvalid(const uint8_t* image, const uint8_t* canonical);
  void WalkJournal(const uint8_t* image);
  JournalEntryDump DecodeEntry(const uint8_t* image, const ftw::JOURNAL_ENTRY& entry);
  void CheckStagedWrite();
  // store_decoder.cpp
  void DecodeSpare();
  void JudgeErasedVolume();

  static constexpr uint64_t kBlockBytes = 4096;
  std::vector<uint8_t> bytes_;  // a private copy: the record helpers take writable pointers
  bool nextStart_;              // decoding the store a start would produce: no further look ahead
  StoreDump dump_;
  uint64_t volume_ = 0;  // the geometry the file is decoded with
  uint64_t region_ = 0;
};

}  // namespace spvar::decoding
