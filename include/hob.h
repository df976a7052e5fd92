// HOB list records: the core builds them from the boot information, drivers read the published copy.
#pragma once

#include "efi_guid.h"
#include "mm_configuration.h"

// Lays out the HOB list, a chain of variable-length records that is walked by adding HobLength to
// the current record's address until the end type turns up. Each record struct begins with the
// generic header, so a reader can check HobType before it picks the full layout. A GUID extension
// adds a Name that selects the shape of its data; the CPU, MMRAM and section extraction structs
// describe such data and start right after the 24-byte EFI_HOB_GUID_TYPE.
inline constexpr UINT16 EFI_HOB_TYPE_HANDOFF = 0x0001;
inline constexpr UINT16 EFI_HOB_TYPE_RESOURCE_DESCRIPTOR = 0x0003;
inline constexpr UINT16 EFI_HOB_TYPE_GUID_EXTENSION = 0x0004;
inline constexpr UINT16 EFI_HOB_TYPE_FV = 0x0005;
inline constexpr UINT16 EFI_HOB_TYPE_END_OF_HOB_LIST = 0xFFFF;

struct EFI_HOB_GENERIC_HEADER {
  UINT16 HobType;
  UINT16 HobLength;  // whole record, a multiple of 8
  UINT32 Reserved;
};
static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8);

struct EFI_HOB_HANDOFF_INFO_TABLE {
  EFI_HOB_GENERIC_HEADER Header;
  UINT32 Version;
  UINT32 BootMode;
  EFI_PHYSICAL_ADDRESS EfiMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiEndOfHobList;
};
static_assert(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) == 56);
// Header, Version and BootMode take 16 bytes and four addresses take 32, which puts the
// end-of-list address at 48 (0x30).
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList) == 0x30);

struct EFI_HOB_FIRMWARE_VOLUME {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
};
static_assert(sizeof(EFI_HOB_FIRMWARE_VOLUME) == 24);

struct EFI_HOB_RESOURCE_DESCRIPTOR {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Owner;
  UINT32 ResourceType;
  UINT32 ResourceAttribute;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  UINT64 ResourceLength;
};
static_assert(sizeof(EFI_HOB_RESOURCE_DESCRIPTOR) == 48);
static_assert(offsetof(EFI_HOB_RESOURCE_DESCRIPTOR, ResourceType) == 0x18);

struct EFI_HOB_GUID_TYPE {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
  // data follows at offset 24
};
static_assert(sizeof(EFI_HOB_GUID_TYPE) == 24);

// CPU_INFO_HOB_GUID data: two counts, then one EFI_PROCESSOR_INFORMATION per CPU.
struct EFI_CPU_PHYSICAL_LOCATION {
  UINT32 Package;
  UINT32 Core;
  UINT32 Thread;
};
struct EFI_PROCESSOR_INFORMATION {
  UINT64 ProcessorId;
  UINT32 StatusFlag;
  EFI_CPU_PHYSICAL_LOCATION Location;
  UINT8 ExtendedInformation[24];
};
static_assert(sizeof(EFI_PROCESSOR_INFORMATION) == 48);
static_assert(offsetof(EFI_PROCESSOR_INFORMATION, Location) == 12);

inline constexpr UINT32 PROCESSOR_AS_BSP_BIT = 0x1;
inline constexpr UINT32 PROCESSOR_ENABLED_BIT = 0x2;
// The three bits combine in StatusFlag: an enabled, healthy boot processor reads 0x1 + 0x2 + 0x4 =
// 0x7.
inline constexpr UINT32 PROCESSOR_HEALTH_STATUS_BIT = 0x4;

struct CPU_INFO_HOB_DATA {
  UINT64 NumberOfProcessors;
  UINT64 NumberOfEnabledProcessors;
  // First of a run of entries, so sizeof counts one already. Data for n CPUs takes 16 + 48 * n
  // bytes: 208 for four CPUs.
  EFI_PROCESSOR_INFORMATION ProcessorInfo[1];
};
static_assert(offsetof(CPU_INFO_HOB_DATA, ProcessorInfo) == 16);

// MMRAM_RANGES_HOB_GUID data: a count, then the descriptors from offset 8.
struct MMRAM_RANGES_HOB_DATA {
  UINT32 NumberOfMmReservedRegions;
  // Names the 4 bytes of padding that the 8-byte alignment of Descriptor requires after the count.
  UINT32 Unwritten;
  EFI_MMRAM_DESCRIPTOR Descriptor[1];
};
static_assert(offsetof(MMRAM_RANGES_HOB_DATA, Descriptor) == 8);

// SECTION_EXTRACTION_HOB_GUID data.
using EXTRACT_GUIDED_SECTION_GET_INFO = EFI_STATUS(EFIAPI*)(const VOID* InputSection, UINT32* OutputBufferSize,
                                                            UINT32* ScratchBufferSize, UINT16* SectionAttribute);
using EXTRACT_GUIDED_SECTION_DECODE = EFI_STATUS(EFIAPI*)(const VOID* InputSection, VOID** OutputBuffer,
                                                          VOID* ScratchBuffer, UINT32* AuthenticationStatus);
struct SECTION_EXTRACTION_TABLE {
  UINT32 Count;
  UINT32 Unwritten;
  // This and the next two fields are pointers, so the record stays 32 bytes whatever Count is, and
  // the arrays must outlive it.
  EFI_GUID* Guids;
  EXTRACT_GUIDED_SECTION_DECODE* Decode;
  EXTRACT_GUIDED_SECTION_GET_INFO* GetInfo;
};
static_assert(sizeof(SECTION_EXTRACTION_TABLE) == 32);
