// On-flash layout of the variable stores: the store header, the two record headers and the
// record states. RpmbFlash formats a blank volume with these records and VarService walks them,
// so the layout lives here, beside the other formats that cross images. All fields are
// little-endian; records are only 4-byte aligned and are read through the unaligned helpers,
// never by casting a store pointer to one of these types.
#pragma once

#include "efi_guid.h"
#include "efi_time.h"
#include "efi_types.h"
#include "store_geometry.h"

// The NV-data region: the first region of the volume (16 KiB in the default geometry), an FV
// header followed by the NV store.
inline constexpr UINTN NV_STORE_REGION_SIZE = BUILD_STORE_GEOMETRY.RegionSize;
// The volatile store, and the scratch area right behind it in the same pool block.
inline constexpr UINTN VOLATILE_STORE_SIZE = BUILD_STORE_GEOMETRY.VolatileStoreSize;
inline constexpr UINTN VAR_SCRATCH_SIZE = BUILD_STORE_GEOMETRY.ScratchSize;

// Largest records (header + name + data) the service stores.
inline constexpr UINT64 MAX_VARIABLE_SIZE = BUILD_STORE_GEOMETRY.MaxVariableSize;
inline constexpr UINT64 MAX_AUTH_VARIABLE_SIZE = BUILD_STORE_GEOMETRY.MaxAuthVariableSize;
inline constexpr UINT64 MAX_VOLATILE_VARIABLE_SIZE = BUILD_STORE_GEOMETRY.MaxVolatileVariableSize;
inline constexpr UINT64 MAX_HARDWARE_ERROR_VARIABLE_SIZE = 0x8000;

struct __attribute__((packed)) VAR_STORE_HEADER {
  EFI_GUID Signature;  // 0: AUTH_VAR_STORE_FORMAT_GUID or VAR_STORE_FORMAT_GUID
  UINT32 Size;         // 16: the whole store, header included
  UINT8 Format;        // 20: VAR_STORE_FORMATTED
  UINT8 State;         // 21: VAR_STORE_HEALTHY
  UINT16 Reserved;     // 22
  UINT32 Reserved1;    // 24
};
static_assert(sizeof(VAR_STORE_HEADER) == 28);
static_assert(offsetof(VAR_STORE_HEADER, Size) == 16);
static_assert(offsetof(VAR_STORE_HEADER, Format) == 20);
static_assert(offsetof(VAR_STORE_HEADER, State) == 21);
static_assert(offsetof(VAR_STORE_HEADER, Reserved1) == 24);

inline constexpr UINT8 VAR_STORE_FORMATTED = 0x5A;
inline constexpr UINT8 VAR_STORE_HEALTHY = 0xFE;

// Plain layout.
struct __attribute__((packed)) VAR_RECORD_HEADER {
  UINT16 Magic;         // 0: VAR_RECORD_MAGIC
  UINT8 State;          // 2
  UINT8 Reserved;       // 3
  UINT32 Attributes;    // 4: never holds EFI_VARIABLE_APPEND_WRITE
  UINT32 NameSize;      // 8: UTF-16 name bytes, terminator included
  UINT32 DataSize;      // 12
  EFI_GUID VendorGuid;  // 16
};
static_assert(sizeof(VAR_RECORD_HEADER) == 32);
static_assert(offsetof(VAR_RECORD_HEADER, State) == 2);
static_assert(offsetof(VAR_RECORD_HEADER, Attributes) == 4);
static_assert(offsetof(VAR_RECORD_HEADER, NameSize) == 8);
static_assert(offsetof(VAR_RECORD_HEADER, DataSize) == 12);
static_assert(offsetof(VAR_RECORD_HEADER, VendorGuid) == 16);

// Authenticated layout.
struct __attribute__((packed)) AUTH_VAR_RECORD_HEADER {
  UINT16 Magic;            // 0
  UINT8 State;             // 2
  UINT8 Reserved;          // 3
  UINT32 Attributes;       // 4
  UINT64 MonotonicCount;   // 8
  EFI_TIME TimeStamp;      // 16: all zero unless written by a time-based authenticated write
  UINT32 KeyIndex;         // 32
  UINT32 NameSize;         // 36
  UINT32 DataSize;         // 40
  EFI_GUID VendorGuid;     // 44
};
static_assert(sizeof(AUTH_VAR_RECORD_HEADER) == 60);
static_assert(offsetof(AUTH_VAR_RECORD_HEADER, State) == 2);
static_assert(offsetof(AUTH_VAR_RECORD_HEADER, Attributes) == 4);
static_assert(offsetof(AUTH_VAR_RECORD_HEADER, MonotonicCount) == 8);
static_assert(offsetof(AUTH_VAR_RECORD_HEADER, TimeStamp) == 16);
static_assert(offsetof(AUTH_VAR_RECORD_HEADER, KeyIndex) == 32);
static_assert(offsetof(AUTH_VAR_RECORD_HEADER, NameSize) == 36);
static_assert(offsetof(AUTH_VAR_RECORD_HEADER, DataSize) == 40);
static_assert(offsetof(AUTH_VAR_RECORD_HEADER, VendorGuid) == 44);

inline constexpr UINT16 VAR_RECORD_MAGIC = 0x55AA;

// Record states. A state byte only ever loses bits, so every transition is an AND.
inline constexpr UINT8 STATE_ERASED = 0xFF;          // header not committed; sizes not trusted
inline constexpr UINT8 STATE_HEADER_ONLY = 0x7F;     // name and data may be incomplete
inline constexpr UINT8 STATE_LIVE = 0x3F;            // complete and current
inline constexpr UINT8 STATE_BEING_REPLACED = 0x3E;  // was live; its successor is being written
inline constexpr UINT8 MARK_BEING_REPLACED = 0xFE;
inline constexpr UINT8 MARK_DELETED = 0xFD;
