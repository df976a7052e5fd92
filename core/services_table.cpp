/*
 * Holds the services table and fills it in one pass: everything is cleared, the header and service
 * pointers are set, and the configuration-table array is reset last.
 */
#include "services_table.h"

#include "mmi.h"
#include "page_allocator.h"
#include "pool_allocator.h"
#include "protocol_db.h"

namespace core {

constinit EFI_MM_SYSTEM_TABLE gMmst = {};

// Ignores its arguments and leaves the buffer untouched. Standing in all four accessors, it gives
// a driver an error status instead of a jump through null.
EFI_STATUS EFIAPI MmIoNotAvailable(const EFI_MM_CPU_IO_PROTOCOL*, EFI_MM_IO_WIDTH, UINT64, UINTN, VOID*) {
  return EFI_NOT_AVAILABLE_YET;
}

void ResetServicesTable() {
  // Clearing first drops the CPU fields and table entries left by an earlier start, which no later
  // line resets.
  gMmst = EFI_MM_SYSTEM_TABLE{};
  gMmst.Hdr.Signature = MM_SYSTEM_TABLE_SIGNATURE;
  gMmst.Hdr.Revision = MM_SYSTEM_TABLE_REVISION;
  gMmst.Hdr.HeaderSize = sizeof(EFI_TABLE_HEADER);
  gMmst.MmInstallConfigurationTable = MmInstallConfigurationTable;
  gMmst.MmIo.Mem.Read = MmIoNotAvailable;
  gMmst.MmIo.Mem.Write = MmIoNotAvailable;
  gMmst.MmIo.Io.Read = MmIoNotAvailable;
  gMmst.MmIo.Io.Write = MmIoNotAvailable;
  gMmst.MmAllocatePool = MmAllocatePool;
  gMmst.MmFreePool = MmFreePool;
  gMmst.MmAllocatePages = MmAllocatePages;
  gMmst.MmFreePages = MmFreePages;
  gMmst.MmInstallProtocolInterface = MmInstallProtocolInterface;
  gMmst.MmUninstallProtocolInterface = MmUninstallProtocolInterface;
  gMmst.MmHandleProtocol = MmHandleProtocol;
  gMmst.MmRegisterProtocolNotify = MmRegisterProtocolNotify;
  gMmst.MmLocateHandle = MmLocateHandle;
  gMmst.MmLocateProtocol = MmLocateProtocol;
  gMmst.MmiManage = MmiManage;
  gMmst.MmiHandlerRegister = MmiHandlerRegister;
  gMmst.MmiHandlerUnRegister = MmiHandlerUnRegister;
  ResetConfigurationTable();
}

}  // namespace core
