#include "store_geometry_of.h"

#include <cstring>

#include "common/le.h"
#include "core/fv_walk.h"
#include "ffs.h"
#include "fv_header.h"
#include "guids.h"

namespace platform {

namespace {

constexpr STORE_GEOMETRY kKnown[] = {DEFAULT_STORE_GEOMETRY, FIELD_STORE_GEOMETRY};
constexpr size_t kFields = sizeof(STORE_GEOMETRY) / sizeof(uint32_t);

void Fields(const STORE_GEOMETRY& G, uint32_t (&Out)[kFields]) {
  const uint32_t values[kFields] = {G.BlockSize,           G.NumBlocks,         G.RegionSize,
                                    G.MaxVariableSize,     G.MaxAuthVariableSize, G.MaxVolatileVariableSize,
                                    G.VolatileStoreSize,   G.ScratchSize};
  std::memcpy(Out, values, sizeof values);
}

std::string Kib(uint64_t Bytes) { return std::to_string(Bytes / 1024) + " KiB"; }

}  // namespace

std::optional<STORE_GEOMETRY> NamedStoreGeometry(const std::string& Name) {
  if (Name == "default") return DEFAULT_STORE_GEOMETRY;
  if (Name == "field") return FIELD_STORE_GEOMETRY;
  return std::nullopt;
}

bool SameStoreGeometry(const STORE_GEOMETRY& A, const STORE_GEOMETRY& B) {
  uint32_t a[kFields], b[kFields];
  Fields(A, a);
  Fields(B, b);
  return std::memcmp(a, b, sizeof a) == 0;
}

std::string StoreGeometryName(const STORE_GEOMETRY& Geometry) {
  if (SameStoreGeometry(Geometry, DEFAULT_STORE_GEOMETRY)) return "default";
  if (SameStoreGeometry(Geometry, FIELD_STORE_GEOMETRY)) return "field";
  return "unknown";
}

std::vector<uint8_t> StoreGeometryRecord(const STORE_GEOMETRY& Geometry) {
  std::vector<uint8_t> record(STORE_GEOMETRY_RECORD_SIZE);
  common::WriteLe32(record.data(), STORE_GEOMETRY_RECORD_SIGNATURE);
  common::WriteLe32(record.data() + 4, STORE_GEOMETRY_RECORD_VERSION);
  uint32_t fields[kFields];
  Fields(Geometry, fields);
  for (size_t i = 0; i < kFields; ++i) common::WriteLe32(record.data() + 8 + 4 * i, fields[i]);
  return record;
}

std::optional<STORE_GEOMETRY> VolumeStoreGeometry(const std::vector<uint8_t>& Volume) {
  const UINT8* file = nullptr;
  while (core::FindNextFvFile(EFI_FV_FILETYPE_RAW, Volume.data(), Volume.size(), &file) == EFI_SUCCESS) {
    EFI_GUID name;
    std::memcpy(&name, file, sizeof name);
    if (std::memcmp(&name, &STORE_GEOMETRY_FILE_GUID, sizeof name) != 0) continue;
    const UINT8* data = nullptr;
    UINT32 size = 0;
    if (core::FindFileSection(EFI_SECTION_RAW, file, &data, &size) != EFI_SUCCESS || size < 4 + STORE_GEOMETRY_RECORD_SIZE) {
      return std::nullopt;
    }
    if (common::ReadLe32(data) != STORE_GEOMETRY_RECORD_SIGNATURE || common::ReadLe32(data + 4) != STORE_GEOMETRY_RECORD_VERSION) {
      return std::nullopt;
    }
    for (const STORE_GEOMETRY& known : kKnown) {
      if (std::memcmp(data, StoreGeometryRecord(known).data(), STORE_GEOMETRY_RECORD_SIZE) == 0) return known;
    }
    return std::nullopt;
  }
  return DEFAULT_STORE_GEOMETRY;
}

std::optional<STORE_GEOMETRY> StoreImageGeometry(const std::vector<uint8_t>& Store) {
  if (Store.size() < sizeof(EFI_FIRMWARE_VOLUME_HEADER) + sizeof(EFI_FV_BLOCK_MAP_ENTRY)) return std::nullopt;
  const UINT8* h = Store.data();
  if (common::ReadLe32(h + offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature)) != EFI_FVH_SIGNATURE) return std::nullopt;
  const uint64_t length = common::ReadLe64(h + offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength));
  const uint32_t blocks = common::ReadLe32(h + offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap));
  const uint32_t blockSize = common::ReadLe32(h + offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap) + 4);
  for (const STORE_GEOMETRY& known : kKnown) {
    if (length == StoreVolumeSize(known) && blocks == known.NumBlocks && blockSize == known.BlockSize) return known;
  }
  return std::nullopt;
}

std::string StoreGeometryMismatch(const STORE_GEOMETRY& Partition, uint64_t StoreSize,
                                  const std::optional<STORE_GEOMETRY>& Named) {
  const uint64_t want = StoreVolumeSize(Partition);
  const std::string built = "the partition is built for the " + StoreGeometryName(Partition) + " geometry (" +
                            Kib(want) + " volume)";
  if (Named && !SameStoreGeometry(*Named, Partition)) {
    return "the store is of the " + StoreGeometryName(*Named) + " geometry (" + Kib(StoreVolumeSize(*Named)) +
           " volume), " + built + "; it is left as it is, not formatted";
  }
  // A store of the other known geometry's size with a header too damaged to name it.
  for (const STORE_GEOMETRY& known : kKnown) {
    if (!SameStoreGeometry(known, Partition) && StoreSize == StoreVolumeSize(known) && !Named) {
      return "the store holds " + std::to_string(StoreSize) + " bytes, the volume of the " + StoreGeometryName(known) +
             " geometry, and " + built + "; it is left as it is, not formatted";
    }
  }
  return "";
}

}  // namespace platform
