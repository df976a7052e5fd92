// The store's geometry: the RPMB volume's blocks, its three equal regions (the NV-data volume with
// the variable store, the fault-tolerant-write work space, the spare area, in that order) and the
// variable size limits. Every image and every tool takes these figures from here.
//
// One build setting chooses the geometry an image is built for: PARTITION_STORE_GEOMETRY_FIELD
// defined to 1 builds the field geometry; otherwise the default one. The host tools know both and
// tell them apart by the store's volume header (FvLength) or by the record that a field-geometry
// partition.fv carries (see StoreGeometryRecord below).
#pragma once

#include "efi_types.h"

struct STORE_GEOMETRY {
  UINT32 BlockSize;                // bytes of one RPMB block
  UINT32 NumBlocks;                // blocks of the volume: three regions
  UINT32 RegionSize;               // each region; the variable region holds FV header and store
  UINT32 MaxVariableSize;          // largest NV record (header + name + data)
  UINT32 MaxAuthVariableSize;      // largest authenticated record
  UINT32 MaxVolatileVariableSize;  // largest volatile record
  UINT32 VolatileStoreSize;        // the volatile store
  UINT32 ScratchSize;              // the scratch area: the largest of the three limits
};

// The 48 KiB volume of twelve 4 KiB blocks, 16 KiB regions, 8 KiB / 10 KiB records.
inline constexpr STORE_GEOMETRY DEFAULT_STORE_GEOMETRY = {0x1000, 12, 0x4000, 0x2000, 0x2800, 0x2000, 0x4000, 10240};

// The field geometry holds the Secure Boot content of a current machine and its updates. What must
// fit in the variable store (figures from the realistic key set the tests make):
//   PK (one RSA-4096 certificate, long subject) about 1.6 KB; KEK (three certificates) about
//   4.7 KB; db (five certificates) about 7.7 KB; dbx (431 SHA-256 hashes and three certificates)
//   about 25 KB, 26 KB after two more updates of ten hashes; 20 boot options and their order
//   about 3.5 KB; the service's own records (certdb, VendorKeysNv, VarErrorFlag, ...) under 1 KB.
//   In all about 44 KB of live records.
// A 128 KiB region (32 blocks) leaves about two thirds of the store free after a reclaim, well over
// the quarter asked for, and room for the dbx to keep growing for years. The largest authenticated
// record is 32 KiB: the grown dbx (26 KB) with room for some 120 more hashes; an update request of
// that size still fits the 64 KiB communication buffer with its signature. Ordinary and volatile
// records keep the 8 KiB limit. The volume is 384 KiB of RPMB, a small part of a usual partition.
inline constexpr STORE_GEOMETRY FIELD_STORE_GEOMETRY = {0x1000, 96, 0x20000, 0x2000, 0x8000, 0x2000, 0x4000, 0x8000};

#if defined(PARTITION_STORE_GEOMETRY_FIELD) && PARTITION_STORE_GEOMETRY_FIELD
inline constexpr STORE_GEOMETRY BUILD_STORE_GEOMETRY = FIELD_STORE_GEOMETRY;
#else
inline constexpr STORE_GEOMETRY BUILD_STORE_GEOMETRY = DEFAULT_STORE_GEOMETRY;
#endif

inline constexpr UINT64 StoreVolumeSize(const STORE_GEOMETRY& Geometry) {
  return UINT64{Geometry.BlockSize} * Geometry.NumBlocks;
}

static_assert(StoreVolumeSize(DEFAULT_STORE_GEOMETRY) == 3 * UINT64{DEFAULT_STORE_GEOMETRY.RegionSize});
static_assert(StoreVolumeSize(FIELD_STORE_GEOMETRY) == 3 * UINT64{FIELD_STORE_GEOMETRY.RegionSize});
static_assert(FIELD_STORE_GEOMETRY.RegionSize % FIELD_STORE_GEOMETRY.BlockSize == 0);
static_assert(BUILD_STORE_GEOMETRY.ScratchSize >= BUILD_STORE_GEOMETRY.MaxAuthVariableSize &&
              BUILD_STORE_GEOMETRY.ScratchSize >= BUILD_STORE_GEOMETRY.MaxVariableSize);

// The record a partition.fv built for a geometry other than the default carries as a raw FFS file
// under STORE_GEOMETRY_FILE_GUID, so that a host tool can size a new store for it and refuse a
// store of another geometry before the partition ever sees it: "SGEO", version 1, then the eight
// fields of STORE_GEOMETRY, all little-endian 32-bit. A volume without the file is of the default
// geometry.
inline constexpr UINT32 STORE_GEOMETRY_RECORD_SIGNATURE = 0x4F454753;  // "SGEO"
inline constexpr UINT32 STORE_GEOMETRY_RECORD_VERSION = 1;
inline constexpr UINTN STORE_GEOMETRY_RECORD_SIZE = 8 + sizeof(STORE_GEOMETRY);
static_assert(sizeof(STORE_GEOMETRY) == 32);
