// The second hand-off: a manager that follows FF-A 1.1 or later passes FF-A boot information in
// x0, whose HOB descriptor names a HOB list of the partition's memory, and gives the partition no
// stack of its own. The core tells it from its own boot record by the signature x0 points at and
// turns the HOB list into that record, so the rest of the start-up is the same for both.
#pragma once

#include "common/stack_guard.h"
#include "efi_status.h"
#include "partition_boot_info.h"

namespace core {

// The record at HandOff starts with the FF-A boot-information signature (a boot record of
// version 1 never does). Unguarded: the image entry asks before the stack guard is seeded.
PARTITION_UNGUARDED bool IsFfaBootInfo(const void* HandOff);

// The boot record that FF-A boot information at HandOff describes: memory from the hand-off
// table, the volume from the firmware-volume record, the non-secure buffer from its GUID record,
// the heap (the region that is not allocated) and the shared buffer (the allocated region that
// holds the boot information) from the region list. The partition's stack is the one it brought
// (StackBase, StackSize); one CPU, the primary, is described in *Cpu. EFI_INVALID_PARAMETER when
// a record is missing or does not fit where it lies.
EFI_STATUS BootInfoFromFfa(const void* HandOff, UINT64 StackBase, UINT64 StackSize, PARTITION_BOOT_INFO* Info,
                           PARTITION_CPU_INFO* Cpu);

// The image entry's work for either hand-off: the core's start-up (CoreStartup) from the boot
// record, or from the record that FF-A boot information describes. Never returns.
void StartFromHandOff(const void* HandOff, UINT64 StackBase, UINT64 StackSize);

}  // namespace core
