#include "common/le.h"
#include "common/mem.h"
#include "common/span.h"
#include "fv_header.h"
#include "reclaim_store.h"
#include "record_update.h"
#include "var_store_format.h"

namespace var {

namespace {

EFI_STATUS WriteVolatileBytes(VAR_SERVICE_STATE& State, Addressing How, UINTN Where, UINTN Length,
                              const UINT8* Buffer) {
  UINTN start = AddressOf(State.VolatileStore);
  UINTN address = How == Addressing::ByOffset ? start + Where : Where;
  UINTN end = start + StoreSize(State.VolatileStore);
  if (address < start || address > end || Length > end - address) return EFI_OUT_OF_RESOURCES;
  common::CopyMem(PointerAt(address), Buffer, Length);
  return EFI_SUCCESS;
}

// One block write; a write that stores fewer bytes than asked is a failure, not a success.
EFI_STATUS WriteBlock(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* Fvb, EFI_LBA Lba, UINTN Offset, UINTN Length,
                      const UINT8* Buffer) {
  UINTN written = Length;
  EFI_STATUS status = Fvb->Write(Fvb, Lba, Offset, &written, const_cast<UINT8*>(Buffer));
  if (!EFI_ERROR(status) && written != Length) return EFI_DEVICE_ERROR;
  return status;
}

}  // namespace

EFI_STATUS WriteStoreBytes(VAR_SERVICE_STATE& State, StoreKind Kind, Addressing How,
                           EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* Fvb, UINTN Where, UINTN Length, const UINT8* Buffer) {
  // Even a write that fails may have changed bytes: what enumeration learnt no longer holds.
  ++State.StoreGeneration;
  if (Kind == StoreKind::Volatile) return WriteVolatileBytes(State, How, Where, Length, Buffer);
  if (Fvb == nullptr) return EFI_UNSUPPORTED;
  // Bytes written over a half-rewritten store would be undone when the committed image lands.
  if (EFI_ERROR(FinishPendingStoreWrite(State))) return EFI_DEVICE_ERROR;

  EFI_PHYSICAL_ADDRESS base = 0;
  EFI_STATUS status = Fvb->GetPhysicalAddress(Fvb, &base);
  if (EFI_ERROR(status)) return status;
  UINTN address = How == Addressing::ByOffset ? AddressOf(State.NvBase) + Where : Where;
  const UINT8* header = State.NvCopy;
  UINT64 fvLength = common::ReadLe64(header + offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength));
  UINTN end = 0;
  if (common::AddOverflows(address, Length, &end) || end > base + fvLength) return EFI_OUT_OF_RESOURCES;
  if (address < base) return EFI_INVALID_PARAMETER;

  // The block map lies in the FV header inside the NV copy; its walk never leaves the header.
  UINTN headerLength = common::ReadLe16(header + offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength));
  if (headerLength > NV_STORE_REGION_SIZE) headerLength = NV_STORE_REGION_SIZE;
  UINTN linear = base;
  EFI_LBA lba = 0;
  UINTN remaining = Length;
  for (UINTN entry = offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap); entry + 8 <= headerLength; entry += 8) {
    UINT32 blocks = common::ReadLe32(header + entry);
    UINT32 blockLength = common::ReadLe32(header + entry + 4);
    if (blocks == 0) break;
    if (blockLength == 0) continue;
    for (UINT32 b = 0; b < blocks; ++b, ++lba, linear += blockLength) {
      if (address >= linear + blockLength) continue;
      UINTN offset = address - linear;
      UINTN room = blockLength - offset;
      if (remaining <= room) return WriteBlock(Fvb, lba, offset, remaining, Buffer);
      status = WriteBlock(Fvb, lba, offset, room, Buffer);
      if (EFI_ERROR(status)) return status;
      Buffer += room;
      address += room;
      remaining -= room;
    }
  }
  // A block map that ends before the request does disagrees with FvLength: the bytes beyond it
  // were not written, and saying so is the only honest answer.
  return EFI_VOLUME_CORRUPTED;
}

}  // namespace var
