#include "memory_volume.h"

#include <cstring>

namespace ftwtest {

MemoryVolume::MemoryVolume(Storage* store, VolumeOptions options) : store_(store), options_(options) {
  // Only bytes added by the resize become 0xFF; contents already in the store are kept, so a new
  // volume can pick up what an earlier one left.
  store_->resize(options_.BlockBytes * options_.Blocks, 0xFF);
  Fvb = {GetAttributes, SetAttributes, GetPhysicalAddress, GetBlockSize, Read, Write, EraseBlocks, nullptr};
  // Must follow the resize, which may move the vector's bytes.
  MirrorBase = reinterpret_cast<UINT64>(store_->data());
}

void MemoryVolume::CutPowerAt(long request, CutKind kind) {
  cutAt_ = requests_ + request;
  cutKind_ = kind;
}

MemoryVolume* MemoryVolume::From(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This) {
  return reinterpret_cast<MemoryVolume*>(const_cast<EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL*>(This));
}

EFI_STATUS EFIAPI MemoryVolume::GetAttributes(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This,
                                              EFI_FVB_ATTRIBUTES_2* Attributes) {
  *Attributes = From(This)->options_.Attributes;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MemoryVolume::SetAttributes(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL*, EFI_FVB_ATTRIBUTES_2*) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI MemoryVolume::GetPhysicalAddress(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This,
                                                   EFI_PHYSICAL_ADDRESS* Address) {
  *Address = From(This)->MirrorBase;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MemoryVolume::GetBlockSize(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_LBA Lba,
                                             UINTN* BlockSize, UINTN* NumberOfBlocks) {
  const VolumeOptions& o = From(This)->options_;
  if (Lba >= o.Blocks) return EFI_INVALID_PARAMETER;
  *BlockSize = o.BlockBytes;
  *NumberOfBlocks = o.Blocks - Lba;
  return EFI_SUCCESS;
}

// Compares against the space left instead of adding first, so huge offsets and lengths cannot
// wrap. With 49152 bytes, block 11 at offset 4000 takes 96 bytes but not 97.
bool MemoryVolume::Range(EFI_LBA lba, UINTN offset, UINTN length, UINTN* start) const {
  const UINTN size = store_->size();
  if (lba > size / options_.BlockBytes) return false;
  UINTN at = lba * options_.BlockBytes;
  if (offset > size - at) return false;
  at += offset;
  if (length > size - at) return false;
  *start = at;
  return true;
}

EFI_STATUS MemoryVolume::Store(UINTN start, const UINT8* bytes, UINTN length, bool erase) {
  // Counted before any failure, so refused requests and those after a power cut use up numbers
  // too.
  const long request = requests_++;
  if (powerLost_) return EFI_DEVICE_ERROR;
  log_.push_back({start, length, erase});
  if (request >= refuseFrom_ && request < refuseTo_) return EFI_DEVICE_ERROR;
  UINTN landed = length;
  if (request == cutAt_) {
    powerLost_ = true;
    // A torn request of 300 bytes stores the first 150; one of a single byte stores nothing.
    landed = cutKind_ == CutKind::Torn ? length / 2 : 0;
  }
  for (UINTN i = 0; i < landed; ++i) {
    UINT8& stored = (*store_)[start + i];
    stored = options_.ProgramClearsBitsOnly && !erase ? static_cast<UINT8>(stored & bytes[i]) : bytes[i];
  }
  return landed == length ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI MemoryVolume::Read(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_LBA Lba, UINTN Offset,
                                     UINTN* NumBytes, UINT8* Buffer) {
  MemoryVolume* volume = From(This);
  UINTN start;
  if (volume->failReads_) return EFI_DEVICE_ERROR;
  if (!volume->Range(Lba, Offset, *NumBytes, &start)) return EFI_INVALID_PARAMETER;
  if (start == volume->readFaultStart_) {
    const long read = volume->readsAtFault_++;
    if (read >= volume->readFaultFrom_ && read < volume->readFaultTo_) {
      if (volume->readFaultKind_ == ReadFault::Refused) return EFI_DEVICE_ERROR;
      *NumBytes /= 2;
    }
  }
  std::memcpy(Buffer, volume->store_->data() + start, *NumBytes);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MemoryVolume::Write(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_LBA Lba, UINTN Offset,
                                      UINTN* NumBytes, UINT8* Buffer) {
  MemoryVolume* volume = From(This);
  UINTN start;
  if (!volume->Range(Lba, Offset, *NumBytes, &start)) return EFI_INVALID_PARAMETER;
  // Must be tested before Store advances requests_. The halved count goes back to the caller
  // through NumBytes.
  if (volume->requests_ == volume->shortAt_) *NumBytes /= 2;
  return volume->Store(start, Buffer, *NumBytes);
}

EFI_STATUS EFIAPI MemoryVolume::EraseBlocks(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, ...) {
  MemoryVolume* volume = From(This);
  // EFIAPI functions use the Microsoft calling convention, so the arguments need the matching
  // va_list type.
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, This);
  EFI_STATUS status = EFI_SUCCESS;
  for (;;) {
    EFI_LBA lba = __builtin_va_arg(args, EFI_LBA);
    if (lba == EFI_LBA_LIST_TERMINATOR) break;
    UINTN count = __builtin_va_arg(args, UINTN);
    UINTN start;
    if (count == 0 || lba + count > volume->options_.Blocks ||
        !volume->Range(lba, 0, count * volume->options_.BlockBytes, &start)) {
      status = EFI_INVALID_PARAMETER;
      break;
    }
    std::vector<UINT8> erased(count * volume->options_.BlockBytes, 0xFF);
    // Each block range is its own request, so ranges erased before a failing one stay erased.
    status = volume->Store(start, erased.data(), erased.size(), true);
    if (EFI_ERROR(status)) break;
  }
  __builtin_ms_va_end(args);
  return status;
}

}  // namespace ftwtest
