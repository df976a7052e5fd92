#include "common/le.h"
#include "common/mem.h"
#include "common/span.h"
#include "cpu_state.h"
#include "mm_communicate.h"
#include "partition_cpu.h"
#include "svc.h"

namespace cpu {

namespace {

// Where the message at BufferAddress may be copied from: the header and one byte of Data must lie
// inside the window, and so must the byte after header, message and that byte. Every comparison
// is made on offsets into the window, so no sum can wrap around.
EFI_STATUS CheckWindow(UINT64 bufferAddress, UINTN* length) {
  const UINT64 base = gCpu.NsBuffer.PhysicalStart;
  const UINT64 size = gCpu.NsBuffer.PhysicalSize;
  if (bufferAddress < base) return EFI_ACCESS_DENIED;
  const UINT64 offset = bufferAddress - base;
  // BufferAddress + 25 must lie below the window end.
  if (size < MM_COMMUNICATE_HEADER_SIZE || offset >= size - MM_COMMUNICATE_HEADER_SIZE) {
    return EFI_INVALID_PARAMETER;
  }
  // The one read of the non-secure buffer before the copy; the copy gets this value written back.
  const UINT64 messageLength =
      common::ReadLe64(reinterpret_cast<const UINT8*>(bufferAddress) + offsetof(EFI_MM_COMMUNICATE_HEADER, MessageLength));
  UINTN total = 0;
  if (common::AddOverflows(messageLength, MM_COMMUNICATE_HEADER_SIZE, &total)) return EFI_ACCESS_DENIED;
  // BufferAddress + Length must lie below the window end.
  if (total > size || offset >= size - total) return EFI_ACCESS_DENIED;
  *length = total;
  return EFI_SUCCESS;
}

void PublishCpuContext(const EFI_MM_ENTRY_CONTEXT& context) {
  gCpu.Mmst->CurrentlyExecutingCpu = context.CurrentlyExecutingCpu;
  gCpu.Mmst->NumberOfCpus = context.NumberOfCpus;
  gCpu.Mmst->CpuSaveStateSize = context.CpuSaveStateSize;
  gCpu.Mmst->CpuSaveState = context.CpuSaveState;
}

}  // namespace

EFI_STATUS EFIAPI MmEventEntry(UINT64 EventId, UINT64 CpuNumber, UINT64 BufferAddress) {
  if ((EventId != MM_COMMUNICATE_ID && EventId != FFA_MSG_SEND_DIRECT_REQ) || BufferAddress == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // The CPU number indexes the per-CPU table: a number outside it is refused before any write.
  if (CpuNumber >= gCpu.PerCpuBufferCount) return EFI_INVALID_PARAMETER;

  UINTN length = 0;
  EFI_STATUS status = CheckWindow(BufferAddress, &length);
  if (EFI_ERROR(status)) return status;

  VOID* copy = nullptr;
  if (EFI_ERROR(gCpu.Mmst->MmAllocatePool(EfiRuntimeServicesData, length, &copy))) return EFI_OUT_OF_RESOURCES;
  common::CopyDisjointMem(copy, reinterpret_cast<const VOID*>(BufferAddress), length);
  // The normal world may have changed MessageLength since it was checked; the copy carries the
  // checked value, so no handler can be told of more bytes than the copy holds.
  common::WriteLe64(static_cast<UINT8*>(copy) + offsetof(EFI_MM_COMMUNICATE_HEADER, MessageLength),
                    length - MM_COMMUNICATE_HEADER_SIZE);
  gCpu.PerCpuBuffers[CpuNumber] = copy;

  EFI_MM_ENTRY_CONTEXT context = {};
  context.MmStartupThisAp = nullptr;
  context.CurrentlyExecutingCpu = CpuNumber;
  context.NumberOfCpus = gCpu.CpuInfo->NumberOfProcessors;
  context.CpuSaveStateSize = nullptr;
  context.CpuSaveState = nullptr;
  PublishCpuContext(context);

  if (gCpu.CoreMmEntry == nullptr) {
    (void)gCpu.Mmst->MmFreePool(copy);
    gCpu.PerCpuBuffers[CpuNumber] = nullptr;
    return EFI_UNSUPPORTED;
  }
  gCpu.RouteStatus = EFI_SUCCESS;
  gCpu.CoreMmEntry(&context);
  const EFI_STATUS routed = gCpu.RouteStatus;

  // The header goes back too, so a MessageLength changed by the handler reaches the normal world;
  // the length copied is still the one checked against the window.
  common::CopyDisjointMem(reinterpret_cast<VOID*>(BufferAddress), copy, length);
  status = gCpu.Mmst->MmFreePool(copy);
  // Cleared even when the release failed: the entry must never name a copy of a finished request.
  gCpu.PerCpuBuffers[CpuNumber] = nullptr;
  if (EFI_ERROR(status)) return EFI_OUT_OF_RESOURCES;
  // A message that no handler served was not answered: the normal world must not read the
  // untouched buffer as a success.
  return routed == EFI_NOT_FOUND ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS EFIAPI CommunicationRootHandler(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  // The services table is writable by every driver: the CPU number is checked here as well.
  const UINTN cpuNumber = gCpu.Mmst->CurrentlyExecutingCpu;
  if (cpuNumber >= gCpu.PerCpuBufferCount) return EFI_NOT_FOUND;
  UINT8* copy = static_cast<UINT8*>(gCpu.PerCpuBuffers[cpuNumber]);
  if (copy == nullptr) return EFI_NOT_FOUND;
  gCpu.RouteStatus =
      gCpu.Mmst->MmiManage(reinterpret_cast<const EFI_GUID*>(copy + offsetof(EFI_MM_COMMUNICATE_HEADER, HeaderGuid)),
                           nullptr, copy + offsetof(EFI_MM_COMMUNICATE_HEADER, Data),
                           reinterpret_cast<UINTN*>(copy + offsetof(EFI_MM_COMMUNICATE_HEADER, MessageLength)));
  return gCpu.RouteStatus;
}

}  // namespace cpu
