// PartitionCpu's image entry, called by the core's dispatcher.
#include "partition_cpu.h"

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_MM_SYSTEM_TABLE* MmSystemTable) {
  return cpu::PartitionCpuEntry(ImageHandle, MmSystemTable);
}
