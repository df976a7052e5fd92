// The core's one MM services table. Drivers receive its address at entry and reach every core
// service through it; its slots are filled by ResetServicesTable, so each start of the partition
// in one process begins from the same table.
#pragma once

#include "mm_system_table.h"

namespace core {

extern EFI_MM_SYSTEM_TABLE gMmst;

// Fills every field of gMmst as a freshly loaded core has it: header, the fixed service slots,
// no configuration-table entries, null CPU fields. Also forgets the configuration-table array.
void ResetServicesTable();

EFI_STATUS EFIAPI MmInstallConfigurationTable(const EFI_MM_SYSTEM_TABLE* SystemTable, const EFI_GUID* Guid,
                                              VOID* Table, UINTN TableSize);

// The four MmIo accessors: there is no CPU I/O in the partition.
EFI_STATUS EFIAPI MmIoNotAvailable(const EFI_MM_CPU_IO_PROTOCOL* This, EFI_MM_IO_WIDTH Width, UINT64 Address,
                                   UINTN Count, VOID* Buffer);

// Forgets the configuration-table array (its pool memory belongs to the previous start).
void ResetConfigurationTable();

}  // namespace core
