// The core's start-up: from the partition manager's boot information to the request loop.
#pragma once

#include "efi_status.h"
#include "partition_boot_info.h"

namespace core {

inline constexpr UINT64 FFA_VERSION_1_0 = 0x00010000;
inline constexpr UINT32 FFA_MAJOR_VERSION_1 = 1;

// The first response of the request loop for a start-up that ended with Status.
INT32 FirstResponseOfStartup(EFI_STATUS Status);

// The image entry's work: checks the FF-A version and the boot information, protects and
// relocates the core's own image where it lies in the volume, builds the HOB list and the
// allocator, publishes the services, dispatches the volume's drivers, registers the core's MMI
// handlers and serves requests for good. (Host tests end the loop through its exit hook.)
void CoreStartup(const PARTITION_BOOT_INFO* BootInfo);

}  // namespace core
