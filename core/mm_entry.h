// The core's MM entry, which PartitionCpu calls once per request, and the notification through
// which the core hands that entry to PartitionCpu.
#pragma once

#include "mm_configuration.h"

namespace core {

// Takes over the request's CPU context and runs every root MMI handler.
VOID EFIAPI CoreMmEntry(const EFI_MM_ENTRY_CONTEXT* MmEntryContext);

// Runs when EFI_MM_CONFIGURATION_PROTOCOL is installed: registers CoreMmEntry with it.
EFI_STATUS EFIAPI MmConfigurationNotify(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle);

// Registers MmConfigurationNotify. Notifications fire only for later installations, so the
// start-up calls this before it dispatches any driver.
EFI_STATUS RegisterMmEntryNotification();

}  // namespace core
