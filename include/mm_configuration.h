// EFI_MM_CONFIGURATION_PROTOCOL: installed by PartitionCpu; the core registers its MM entry here.
#pragma once

#include "mm_system_table.h"

using EFI_MM_ENTRY_POINT = VOID(EFIAPI*)(const EFI_MM_ENTRY_CONTEXT* MmEntryContext);

// Declared ahead because the function type below takes a pointer to the struct that will hold it.
struct EFI_MM_CONFIGURATION_PROTOCOL;
using EFI_MM_REGISTER_MM_ENTRY = EFI_STATUS(EFIAPI*)(const EFI_MM_CONFIGURATION_PROTOCOL* This,
                                                     EFI_MM_ENTRY_POINT MmEntryPoint);

struct EFI_MMRAM_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_PHYSICAL_ADDRESS CpuStart;
  UINT64 PhysicalSize;
  UINT64 RegionState;
};
static_assert(sizeof(EFI_MMRAM_DESCRIPTOR) == 32);

// RegionState is a mask of these bits: a closed, cacheable, allocated region reads 0x02 + 0x08 +
// 0x10 = 0x1A.
inline constexpr UINT64 EFI_MMRAM_OPEN = 0x00000001;
inline constexpr UINT64 EFI_MMRAM_CLOSED = 0x00000002;
inline constexpr UINT64 EFI_MMRAM_LOCKED = 0x00000004;
inline constexpr UINT64 EFI_CACHEABLE = 0x00000008;
inline constexpr UINT64 EFI_ALLOCATED = 0x00000010;
inline constexpr UINT64 EFI_NEEDS_TESTING = 0x00000020;
inline constexpr UINT64 EFI_NEEDS_ECC_INITIALIZATION = 0x00000040;

struct EFI_MM_CONFIGURATION_PROTOCOL {
  // No count accompanies this pointer in the struct, so the number of descriptors can't be learned
  // from the protocol's fields alone.
  EFI_MMRAM_DESCRIPTOR* MmramReservedRegions;
  EFI_MM_REGISTER_MM_ENTRY RegisterMmEntry;
};
