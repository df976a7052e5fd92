// The core's own allocations. Once the services table is published for them they go through its
// pool and page slots, like every driver's, always as EfiRuntimeServicesData; before that (and
// after any failure) they yield null.
#pragma once

#include "mm_system_table.h"

namespace core {

// Makes Table the route of the core's allocations; null closes the route again.
void RouteCoreAllocations(const EFI_MM_SYSTEM_TABLE* Table);

void* AllocatePool(UINTN Size);
void* AllocateZeroPool(UINTN Size);
void FreePool(void* Buffer);
// Null for 0 pages as well as on failure.
void* AllocatePages(UINTN Pages);
void FreePages(void* Memory, UINTN Pages);

}  // namespace core
