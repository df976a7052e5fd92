// The store geometry of a firmware volume and of a store image, as the host tools learn it: a
// partition.fv names the geometry its images are built for (a raw file, absent for the default
// geometry), a store names its own in its volume header (FvLength and the block map).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store_geometry.h"

namespace platform {

// "default" or "field".
std::optional<STORE_GEOMETRY> NamedStoreGeometry(const std::string& Name);
std::string StoreGeometryName(const STORE_GEOMETRY& Geometry);
bool SameStoreGeometry(const STORE_GEOMETRY& A, const STORE_GEOMETRY& B);

std::vector<uint8_t> StoreGeometryRecord(const STORE_GEOMETRY& Geometry);

// The geometry partition.fv is built for: its geometry record, the default geometry when it
// carries none; nullopt when the record is there but not readable.
std::optional<STORE_GEOMETRY> VolumeStoreGeometry(const std::vector<uint8_t>& Volume);

// The geometry a store image says it has: a volume header whose signature, FvLength and block map
// match one of the known geometries. nullopt for a blank or unreadable header, or an unknown size.
std::optional<STORE_GEOMETRY> StoreImageGeometry(const std::vector<uint8_t>& Store);

// Why a store of StoreSize bytes (and the geometry its header names, if any) cannot be given to
// a partition built for Partition: its header names another known geometry, or it has the size
// of another known geometry's volume; empty otherwise (other sizes are judged as any file is).
std::string StoreGeometryMismatch(const STORE_GEOMETRY& Partition, uint64_t StoreSize,
                                  const std::optional<STORE_GEOMETRY>& Named);

}  // namespace platform
