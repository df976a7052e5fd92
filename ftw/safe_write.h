// SafeWrite's entry point and the handlers it registers.
#pragma once

#include "mm_system_table.h"

namespace ftw {

// Finds the work space and spare area, recovers an interrupted write and publishes
// MM_FTW_PROTOCOL and the MMI handler. Needs RpmbFlash's block interface to be installed.
EFI_STATUS EFIAPI SafeWriteEntryPoint(EFI_HANDLE ImageHandle, EFI_MM_SYSTEM_TABLE* MmSystemTable);

// Set-up, also run as the notification for every new block interface until it succeeds.
EFI_STATUS EFIAPI InitializeFtw(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle);

// The MMI interface under MM_FTW_PROTOCOL_GUID: the six operations for the normal world until
// the end of DXE.
EFI_STATUS EFIAPI FtwMmiHandler(EFI_HANDLE DispatchHandle, const VOID* Context, VOID* CommBuffer,
                                UINTN* CommBufferSize);

}  // namespace ftw
