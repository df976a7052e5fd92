// The core's image entry: the partition manager starts the partition here, with the address of
// the boot information as the one argument. It never returns.
#include "common/stack_guard.h"
#include "startup.h"

// The guard is seeded before any checked frame exists; this frame itself is not checked.
extern "C" PARTITION_UNGUARDED void EFIAPI _ModuleEntryPoint(PARTITION_BOOT_INFO* BootInfo) {
  common::SeedStackGuard();
  core::CoreStartup(BootInfo);
}
