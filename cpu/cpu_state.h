// The driver's one state record. The event entry has no context argument, so the record is
// module-wide; the driver entry resets it, which makes a second start in one process clean.
#pragma once

#include "hob.h"
#include "mm_configuration.h"
#include "mm_system_table.h"

namespace cpu {

struct CPU_DRIVER_STATE {
  EFI_MM_SYSTEM_TABLE* Mmst;
  EFI_HANDLE ConfigurationHandle;
  EFI_MM_CONFIGURATION_PROTOCOL Configuration;  // RegisterMmEntry steps back from it to this record
  EFI_MM_ENTRY_POINT CoreMmEntry;               // null until the core registers it
  EFI_MMRAM_DESCRIPTOR NsBuffer;                // the window every message must lie in
  CPU_INFO_HOB_DATA* CpuInfo;                   // pool copy of the CPU record
  // PER_CPU_BUFFER_TABLE: entry i is the secure copy CPU i is serving, or null. Count is 0 until
  // the table exists, so a start-up that stopped early refuses every CPU number.
  VOID** PerCpuBuffers;
  UINT64 PerCpuBufferCount;
  // What the root handler's routing of the request in progress returned (EFI_NOT_FOUND: no
  // handler is registered for the message's GUID); success until the root handler runs.
  EFI_STATUS RouteStatus;
};

extern CPU_DRIVER_STATE gCpu;

}  // namespace cpu
