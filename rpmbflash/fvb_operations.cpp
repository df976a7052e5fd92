#include "fvb_operations.h"

#include "common/efi_va_list.h"
#include "common/mem.h"
#include "rpmb_instance.h"
#include "rpmb_request.h"
#include "rpmb_storage_request.h"

namespace rpmb {

namespace {

// The byte range [*Start, *Start + Length) of the volume, computed without wrap-around; false
// when any part of it lies outside the volume.
bool VolumeRange(const RPMB_FVB_INSTANCE* Instance, EFI_LBA Lba, UINTN Offset, UINTN Length, UINTN* Start) {
  // Widened before multiplying, so the product is formed in UINTN.
  const UINTN volumeSize = UINTN{Instance->NumBlocks} * Instance->BlockSize;
  if (Lba > Instance->NumBlocks) return false;  // keeps Lba * BlockSize from wrapping
  const UINTN base = Lba * Instance->BlockSize;
  // Compares with the space left instead of adding, so a huge Offset cannot wrap. Offset may
  // exceed one block: with 4096-byte blocks, Lba 1 and Offset 5000 give 9096.
  if (Offset > volumeSize - base) return false;
  *Start = base + Offset;
  // An empty range at the very end passes: in a volume of 12 blocks, Lba 12 with Offset 0 and
  // Length 0 is accepted, Length 1 is not.
  return Length <= volumeSize - *Start;
}

// Reads of a range whose write was answered with an error, before the mirror is given up.
constexpr int kReadBackAttempts = 3;

bool MirrorHolds(const UINT8* Mirror, const UINT8* Expected, UINTN Length) {
  for (UINTN i = 0; i < Length; ++i) {
    if (Mirror[i] != (Expected != nullptr ? Expected[i] : 0xFF)) return false;
  }
  return true;
}

// An error answer is no proof that nothing was written: a reply can be lost after the device
// stored the bytes, or a write can stop part way. The range is read back into the mirror, which
// so follows the device and not the request; a write whose bytes all landed is a success (the
// device holds exactly what was asked). When the range cannot be read back the mirror is no
// longer known to equal the device: the store is loaded again by the next Read or Write.
// Expected NULL stands for an erase (all 0xFF).
EFI_STATUS FollowDevice(RPMB_FVB_INSTANCE* Instance, UINTN Start, UINTN Length, const UINT8* Expected,
                        EFI_STATUS Refused) {
  UINT8* mirror = Mirror(Instance) + Start;
  for (int attempt = 0; attempt < kReadBackAttempts; ++attempt) {
    if (EFI_ERROR(RpmbRequest(RPMB_SERVICE_READ, mirror, Length, Start))) continue;
    return MirrorHolds(mirror, Expected, Length) ? EFI_SUCCESS : Refused;
  }
  Instance->Initialized = 0;
  return Refused;
}

}  // namespace

EFI_STATUS EFIAPI FvbGetAttributes(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL*, EFI_FVB_ATTRIBUTES_2* Attributes) {
  if (Attributes == nullptr) return EFI_INVALID_PARAMETER;
  *Attributes = RPMB_FVB_ATTRIBUTES;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FvbSetAttributes(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL*, EFI_FVB_ATTRIBUTES_2*) {
  return EFI_UNSUPPORTED;
}

// The address handed out is that of the mirror in memory, not a position in RPMB.
EFI_STATUS EFIAPI FvbGetPhysicalAddress(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_PHYSICAL_ADDRESS* Address) {
  if (Address == nullptr) return EFI_INVALID_PARAMETER;
  *Address = InstanceFromFvb(This)->MirrorBase;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FvbGetBlockSize(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_LBA Lba, UINTN* BlockSize,
                                  UINTN* NumberOfBlocks) {
  const RPMB_FVB_INSTANCE* instance = InstanceFromFvb(This);
  // Stricter than VolumeRange: the block must exist, so Lba equal to NumBlocks is refused. The
  // count returned runs to the volume's end, for example 9 for Lba 3 of 12.
  if (Lba >= instance->NumBlocks) return EFI_INVALID_PARAMETER;
  if (BlockSize == nullptr || NumberOfBlocks == nullptr) return EFI_INVALID_PARAMETER;
  *BlockSize = instance->BlockSize;
  *NumberOfBlocks = instance->NumBlocks - Lba;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FvbRead(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_LBA Lba, UINTN Offset, UINTN* NumBytes,
                          UINT8* Buffer) {
  RPMB_FVB_INSTANCE* instance = InstanceFromFvb(This);
  if (NumBytes == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  UINTN start = 0;
  if (!VolumeRange(instance, Lba, Offset, *NumBytes, &start)) return EFI_INVALID_PARAMETER;
  const EFI_STATUS status = instance->InitializeStore(instance);
  if (EFI_ERROR(status)) return status;
  common::CopyMem(Buffer, Mirror(instance) + start, *NumBytes);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FvbWrite(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_LBA Lba, UINTN Offset, UINTN* NumBytes,
                           UINT8* Buffer) {
  RPMB_FVB_INSTANCE* instance = InstanceFromFvb(This);
  if (NumBytes == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  UINTN start = 0;
  if (!VolumeRange(instance, Lba, Offset, *NumBytes, &start)) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = instance->InitializeStore(instance);
  if (EFI_ERROR(status)) return status;
  // RPMB first, the mirror second: the mirror never holds bytes that the device does not.
  status = RpmbRequest(RPMB_SERVICE_WRITE, Buffer, *NumBytes, start);
  if (EFI_ERROR(status)) return FollowDevice(instance, start, *NumBytes, Buffer, status);
  common::CopyMem(Mirror(instance) + start, Buffer, *NumBytes);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FvbEraseBlocks(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, ...) {
  RPMB_FVB_INSTANCE* instance = InstanceFromFvb(This);
  EFI_STATUS status = EFI_SUCCESS;
  EFI_VA_LIST pairs;
  EFI_VA_START(pairs, This);
  for (;;) {
    const EFI_LBA lba = EFI_VA_ARG(pairs, EFI_LBA);
    if (lba == EFI_LBA_LIST_TERMINATOR) break;
    const UINTN count = EFI_VA_ARG(pairs, UINTN);
    // Pairs already handled stay erased; the list stops at the first bad one.
    if (count == 0 || count > instance->NumBlocks || lba > instance->NumBlocks - count) {
      status = EFI_INVALID_PARAMETER;
      break;
    }
    const UINTN length = count * instance->BlockSize;
    VOID* buffer = nullptr;
    if (EFI_ERROR(gMmst->MmAllocatePool(EfiRuntimeServicesData, length, &buffer)) || buffer == nullptr) {
      status = EFI_DEVICE_ERROR;
      break;
    }
    common::SetMem(buffer, length, 0xFF);
    const UINTN start = lba * instance->BlockSize;
    status = RpmbRequest(RPMB_SERVICE_WRITE, buffer, length, start);
    if (EFI_ERROR(status)) {
      status = FollowDevice(instance, start, length, nullptr, status);
    } else {
      common::SetMem(Mirror(instance) + start, length, 0xFF);
    }
    gMmst->MmFreePool(buffer);
    if (EFI_ERROR(status)) break;
  }
  EFI_VA_END(pairs);
  return status;
}

}  // namespace rpmb
