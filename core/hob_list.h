// The core's HOB list, built in the heap from the boot information, and its published copy.
#pragma once

#include "hob.h"
#include "partition_boot_info.h"

namespace core {

inline constexpr UINT32 RESOURCE_ATTRIBUTES_OF_PARTITION_MEMORY = 0x3C07;
inline constexpr UINT64 REGION_STATE_IN_USE = EFI_CACHEABLE | EFI_ALLOCATED;
inline constexpr UINT64 REGION_STATE_FREE = EFI_CACHEABLE;
inline constexpr UINTN HOB_LIST_HANDOFF_AND_END_SIZE = sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + sizeof(EFI_HOB_GENERIC_HEADER);

// Hand-off table, firmware volume, resource descriptor, CPU list, non-secure buffer, event-entry
// slot and region list, in that order, at the heap base. Boot information that cannot be
// described (a region count below the six regions written, an unaligned heap, sizes that wrap)
// is refused with EFI_INVALID_PARAMETER, a heap too small for the records with
// EFI_OUT_OF_RESOURCES; in both cases no list exists afterwards.
EFI_STATUS BuildHobList(const PARTITION_BOOT_INFO* BootInfo);

// The hand-off table at the head of the core's own list, null before a successful build.
EFI_HOB_HANDOFF_INFO_TABLE* HobListStart();

// Appends a record of Length bytes (rounded up to 8) before the end record; null when it does
// not fit below the end of the free heap, or, once the heap is handed to the page allocator,
// below the allocator's first page.
void* AppendHob(UINT16 Type, UINTN Length);
// A GUID-extension record with DataSize bytes of data; the address of its data, or null.
void* AppendGuidHob(const EFI_GUID& Guid, UINTN DataSize);

// Gives the free heap of the region list to the page allocator and routes the core's own
// allocations through the services table. From here on appends stay below the allocator's memory.
EFI_STATUS HandFreeHeapToAllocator();

// Allocates the three extraction-table arrays and appends the section-extraction record; without
// memory for all of them the record is simply not created.
void CreateSectionExtractionHob();

// Copies the whole list, end record included, into pool memory and installs the copy in the
// configuration table under the HOB-list GUID.
EFI_STATUS PublishHobList();

// Forgets the list (a new start of the partition).
void ResetHobList();

}  // namespace core
