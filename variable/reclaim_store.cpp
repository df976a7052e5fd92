#include "reclaim_store.h"

#include "guids.h"
#include "var_store_format.h"

namespace var {

namespace {
constexpr EFI_FVB_ATTRIBUTES_2 kWriteStatus = 0x20;  // EFI_FVB2_WRITE_STATUS
}  // namespace

// TODO: compact the store (the NV image through MM_FTW_PROTOCOL) once reclaim is built; until then
// a store that needs compacting stays as it is and the caller sees the honest failure.
EFI_STATUS ReclaimStore(VAR_SERVICE_STATE&, BOOLEAN, VAR_POSITION*, const UINT8*, UINTN) { return EFI_UNSUPPORTED; }

EFI_STATUS FindFvbForAddress(VAR_SERVICE_STATE& State, EFI_PHYSICAL_ADDRESS Address, EFI_HANDLE* Handle,
                             EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL** Interface) {
  EFI_MM_SYSTEM_TABLE* mmst = State.Mmst;
  UINTN size = 0;
  EFI_STATUS status = mmst->MmLocateHandle(ByProtocol, &MM_FVB_PROTOCOL_GUID, nullptr, &size, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL || size == 0) return EFI_NOT_FOUND;
  VOID* buffer = nullptr;
  if (EFI_ERROR(mmst->MmAllocatePool(EfiRuntimeServicesData, size, &buffer))) return EFI_NOT_FOUND;
  EFI_HANDLE* handles = static_cast<EFI_HANDLE*>(buffer);
  status = mmst->MmLocateHandle(ByProtocol, &MM_FVB_PROTOCOL_GUID, nullptr, &size, handles);
  EFI_STATUS result = EFI_NOT_FOUND;
  for (UINTN i = 0; !EFI_ERROR(status) && i < size / sizeof(EFI_HANDLE); ++i) {
    VOID* found = nullptr;
    if (EFI_ERROR(mmst->MmHandleProtocol(handles[i], &MM_FVB_PROTOCOL_GUID, &found)) || found == nullptr) break;
    auto* fvb = static_cast<EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL*>(found);
    EFI_FVB_ATTRIBUTES_2 attributes = 0;
    EFI_PHYSICAL_ADDRESS base = 0;
    UINTN blockSize = 0;
    UINTN blocks = 0;
    if (EFI_ERROR(fvb->GetAttributes(fvb, &attributes)) || (attributes & kWriteStatus) == 0) continue;
    if (EFI_ERROR(fvb->GetPhysicalAddress(fvb, &base)) || EFI_ERROR(fvb->GetBlockSize(fvb, 0, &blockSize, &blocks))) {
      continue;
    }
    if (Address < base || Address - base >= UINT64{blockSize} * blocks) continue;
    if (Handle != nullptr) *Handle = handles[i];
    if (Interface != nullptr) *Interface = fvb;
    result = EFI_SUCCESS;
    break;
  }
  (void)mmst->MmFreePool(buffer);
  return result;
}

void ReclaimAtReadyToBoot(VAR_SERVICE_STATE& State) {
  State.ReadyToBootReclaimDone = TRUE;
  // Before the volume is bound the NV copy is the only copy of the store: no reclaim then.
  if (State.Fvb == nullptr) return;
  UINT64 free = State.CommonTotal < State.CommonSpace ? State.CommonSpace - State.CommonTotal : 0;
  if (free < State.MaxVariableSize || free < State.MaxAuthVariableSize) (void)ReclaimStore(State, FALSE, nullptr, nullptr, 0);
}

}  // namespace var
