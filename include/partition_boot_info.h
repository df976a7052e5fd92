// The boot information record whose address the partition manager passes in x0 when it starts
// the core. An interface of the partition manager: the offsets are fixed.
#pragma once

#include "efi_types.h"

inline constexpr UINT8 PARTITION_BOOT_INFO_VERSION = 1;
// Regions the core describes in its region list: image, shared buffers, non-secure buffer,
// stacks, HOB list, free heap.
inline constexpr UINT32 PARTITION_REGION_COUNT = 6;
inline constexpr UINT32 PARTITION_CPU_PRIMARY_FLAG = 0x1;

struct PARTITION_CPU_INFO {
  UINT64 Mpidr;
  UINT32 LinearId;  // not used
  UINT32 Flags;     // bit 0: the primary CPU
};
static_assert(sizeof(PARTITION_CPU_INFO) == 16);
static_assert(offsetof(PARTITION_CPU_INFO, Flags) == 12);

struct PARTITION_BOOT_INFO {
  UINT8 Type;        // ignored
  UINT8 Version;     // must be 1
  UINT16 Size;       // ignored
  UINT32 Attributes; // ignored
  UINT64 MemoryBase;
  UINT64 MemoryLimit;
  UINT64 ImageBase;  // the partition image, a firmware volume
  UINT64 StackBase;
  UINT64 HeapBase;   // the HOB list is built here
  UINT64 NsBufferBase;
  UINT64 SharedBufferBase;
  UINT64 ImageSize;
  UINT64 PerCpuStackSize;
  UINT64 HeapSize;
  UINT64 NsBufferSize;
  UINT64 PerCpuSharedBufferSize;
  UINT32 RegionCount;
  UINT32 CpuCount;
  PARTITION_CPU_INFO* CpuInfo;  // CpuCount entries; must not be null
};
static_assert(offsetof(PARTITION_BOOT_INFO, Version) == 0x01);
static_assert(offsetof(PARTITION_BOOT_INFO, Size) == 0x02);
static_assert(offsetof(PARTITION_BOOT_INFO, Attributes) == 0x04);
static_assert(offsetof(PARTITION_BOOT_INFO, MemoryBase) == 0x08);
static_assert(offsetof(PARTITION_BOOT_INFO, MemoryLimit) == 0x10);
static_assert(offsetof(PARTITION_BOOT_INFO, ImageBase) == 0x18);
static_assert(offsetof(PARTITION_BOOT_INFO, StackBase) == 0x20);
static_assert(offsetof(PARTITION_BOOT_INFO, HeapBase) == 0x28);
static_assert(offsetof(PARTITION_BOOT_INFO, NsBufferBase) == 0x30);
static_assert(offsetof(PARTITION_BOOT_INFO, SharedBufferBase) == 0x38);
static_assert(offsetof(PARTITION_BOOT_INFO, ImageSize) == 0x40);
static_assert(offsetof(PARTITION_BOOT_INFO, PerCpuStackSize) == 0x48);
static_assert(offsetof(PARTITION_BOOT_INFO, HeapSize) == 0x50);
static_assert(offsetof(PARTITION_BOOT_INFO, NsBufferSize) == 0x58);
static_assert(offsetof(PARTITION_BOOT_INFO, PerCpuSharedBufferSize) == 0x60);
static_assert(offsetof(PARTITION_BOOT_INFO, RegionCount) == 0x68);
static_assert(offsetof(PARTITION_BOOT_INFO, CpuCount) == 0x6C);
static_assert(offsetof(PARTITION_BOOT_INFO, CpuInfo) == 0x70);
static_assert(sizeof(PARTITION_BOOT_INFO) == 0x78);
