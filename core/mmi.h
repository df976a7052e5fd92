// MMI handler registry and dispatch, and the core's MM entry.
#pragma once

#include "mm_configuration.h"
#include "mm_system_table.h"

namespace core {

EFI_STATUS EFIAPI MmiHandlerRegister(EFI_MM_HANDLER_ENTRY_POINT Handler, const EFI_GUID* HandlerType,
                                     EFI_HANDLE* DispatchHandle);
EFI_STATUS EFIAPI MmiHandlerUnRegister(EFI_HANDLE DispatchHandle);
EFI_STATUS EFIAPI MmiManage(const EFI_GUID* HandlerType, const VOID* Context, VOID* CommBuffer,
                            UINTN* CommBufferSize);

}  // namespace core
