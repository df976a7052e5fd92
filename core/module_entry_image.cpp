// The core's image entry: the partition manager starts the partition here, with the address of
// the boot information as the one argument. It never returns.
#include "startup.h"

extern "C" void EFIAPI _ModuleEntryPoint(PARTITION_BOOT_INFO* BootInfo) { core::CoreStartup(BootInfo); }
