// PartitionCpu's image entry, called by the core's dispatcher.
#include "common/stack_guard.h"
#include "partition_cpu.h"

// The guard is seeded before any checked frame exists; this frame itself is not checked.
extern "C" PARTITION_UNGUARDED EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_MM_SYSTEM_TABLE* MmSystemTable) {
  common::SeedStackGuard();
  return cpu::PartitionCpuEntry(ImageHandle, MmSystemTable);
}
