// The six MM_FTW_PROTOCOL operations.
#include "common/guid.h"
#include "common/le.h"
#include "common/mem.h"
#include "common/span.h"
#include "device_capability.h"
#include "ftw_format.h"
#include "guids.h"
#include "journal_walk.h"
#include "volume_io.h"
#include "write_engine.h"

namespace ftw {

namespace {

constexpr UINTN NO_PRIVATE_LIMIT = ~0ULL;
// Flushes of a staged image within one Write: the first and two more after a failing request.
constexpr int kFlushAttempts = 3;

FTW_CONTEXT* ContextOf(MM_FTW_PROTOCOL* This) {
  if (This == nullptr) return nullptr;
  FTW_CONTEXT* context = ContextFromProtocol(This);
  return context->Signature == FTW_CONTEXT_SIGNATURE ? context : nullptr;
}

UINT8 HeaderState(const FTW_CONTEXT* context) { return context->CurrentHeader[0]; }
UINT8 RecordState(const FTW_CONTEXT* context) { return context->CurrentRecord[0]; }

bool IsErased(const UINT8* bytes, UINTN length) {
  for (UINTN i = 0; i < length; ++i) {
    if (bytes[i] != 0xFF) return false;
  }
  return true;
}

bool CurrentEntry(const FTW_CONTEXT* context, JOURNAL_ENTRY* entry) {
  return ReadEntry(context->Image, context->WorkAreaSize, CurrentHeaderPosition(context), entry);
}

EFI_STATUS DeviceOf(EFI_HANDLE handle, EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL** device) {
  VOID* interface = nullptr;
  if (EFI_ERROR(Mmst()->MmHandleProtocol(handle, &MM_FVB_PROTOCOL_GUID, &interface)) || interface == nullptr) {
    return EFI_NOT_FOUND;
  }
  *device = static_cast<EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL*>(interface);
  return EFI_SUCCESS;
}

EFI_STATUS BlockSizeOf(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* device, UINTN* blockBytes) {
  UINTN blocks = 0;
  if (EFI_ERROR(device->GetBlockSize(device, 0, blockBytes, &blocks))) return EFI_ABORTED;
  // Whole-block arithmetic below relies on a non-zero power of two.
  if (*blockBytes == 0 || (*blockBytes & (*blockBytes - 1)) != 0) return EFI_ABORTED;
  return EFI_SUCCESS;
}

// True when [start, start + length) and [regionStart, regionStart + regionLength) share a byte.
// A span that wraps the address space is treated as overlapping.
bool Overlaps(UINT64 start, UINT64 length, UINT64 regionStart, UINT64 regionLength) {
  UINT64 end;
  if (common::AddOverflows(start, length, &end)) return true;
  return start < regionStart + regionLength && regionStart < end;
}

// Targets the engine cannot replace crash-safely. The new image is staged in the spare area and
// the spare's earlier contents are put back at the end, so a target inside the spare area would
// be lost while success is reported. A target that erases part of the work space from outside
// the work range would erase the journal record that is to finish it; only a write that
// replaces the work range itself (from its first block) has its own path.
bool IsUnsafeTarget(const FTW_CONTEXT* context, EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* device, EFI_LBA lba,
                    UINT64 address, UINT64 length) {
  if (Overlaps(address, length, context->SpareAddress, context->SpareLength)) return true;
  const bool replacesWorkRange =
      device == context->WorkVolume && context->RangeLba <= lba && lba <= context->WorkAreaLba;
  return !replacesWorkRange && Overlaps(address, length, context->WorkAreaAddress, context->WorkAreaLength);
}

// A finished group whose close was refused during an earlier operation would block every later
// one until a restart: it is closed first, and the journal then goes on after it.
EFI_STATUS CloseLeftoverGroup(FTW_CONTEXT* context) {
  const UINT8 before = HeaderState(context);
  if (EFI_ERROR(CloseFinishedGroup(context))) return EFI_ABORTED;
  if (HeaderState(context) != before && EFI_ERROR(Refresh(context))) return EFI_ABORTED;
  return EFI_SUCCESS;
}

EFI_STATUS AllocateGroup(FTW_CONTEXT* context, const EFI_GUID* Owner, UINTN PrivateSize, UINTN RecordCount) {
  if (Owner == nullptr) return EFI_INVALID_PARAMETER;
  if (EFI_ERROR(Refresh(context))) return EFI_ABORTED;
  if (EFI_ERROR(CloseLeftoverGroup(context))) return EFI_ABORTED;
  // A group without records would put its last record before its header; it is refused here
  // and a header with RecordCount 0 found on the volume is treated as damaged.
  if (RecordCount == 0) return EFI_INVALID_PARAMETER;
  UINTN recordBytes, recordsBytes, need;
  if (common::AddOverflows(WRITE_RECORD_SIZE, PrivateSize, &recordBytes) ||
      common::MulOverflows(RecordCount, recordBytes, &recordsBytes) ||
      common::AddOverflows(WRITE_HEADER_SIZE, recordsBytes, &need) ||
      need > common::ReadLe64(context->HeaderView + offsetof(FTW_WORK_SPACE_HEADER, JournalCapacity))) {
    return EFI_BUFFER_TOO_SMALL;
  }
  if ((HeaderState(context) & (HDR_ALLOCATED | HDR_RECORDS_ALLOCATED)) != (HDR_ALLOCATED | HDR_RECORDS_ALLOCATED)) {
    return EFI_ACCESS_DENIED;
  }
  if (need > context->WorkAreaSize - CurrentHeaderPosition(context)) {
    if (EFI_ERROR(Reclaim(context, PreserveCurrent::Yes))) {
      return EFI_ABORTED;
    }
    if (need > context->WorkAreaSize - CurrentHeaderPosition(context)) return EFI_ABORTED;
  }

  const UINTN position = CurrentHeaderPosition(context);
  UINT8* header = context->CurrentHeader;
  header[0] = static_cast<UINT8>((header[0] | HDR_RECORDS_ALLOCATED | HDR_DONE) & ~HDR_ALLOCATED);
  common::SetMem(header + offsetof(FTW_WRITE_HEADER, Reserved1), sizeof(FTW_WRITE_HEADER::Reserved1), 0xFF);
  common::CopyGuid(header + offsetof(FTW_WRITE_HEADER, Owner), Owner);
  common::SetMem(header + offsetof(FTW_WRITE_HEADER, Reserved2), sizeof(FTW_WRITE_HEADER::Reserved2), 0xFF);
  common::WriteLe64(header + offsetof(FTW_WRITE_HEADER, RecordCount), RecordCount);
  common::WriteLe64(header + offsetof(FTW_WRITE_HEADER, PrivateSize), PrivateSize);
  // Until the last byte of this write lands, the top byte of PrivateSize is still erased: a torn
  // header's entry runs past the work space, reads as damaged and is dropped by the next
  // compaction. No record has been written yet.
  if (EFI_ERROR(WriteWorkSpace(context, position, WRITE_HEADER_SIZE, header))) return EFI_ABORTED;
  if (EFI_ERROR(ClearWorkSpaceBit(context, position, HDR_RECORDS_ALLOCATED))) return EFI_ABORTED;
  return EFI_SUCCESS;
}

EFI_STATUS FinishWrite(FTW_CONTEXT* context, EFI_LBA Lba, UINTN Offset, UINTN Length,
                       EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* device, UINTN blockBytes, UINTN blocks,
                       const VOID* Buffer) {
  const UINTN size = blocks * blockBytes;
  UINT8* image = AllocateBuffer(size);
  if (image == nullptr) return EFI_OUT_OF_RESOURCES;
  for (UINTN block = 0; block < blocks; ++block) {
    UINTN bytes = blockBytes;
    if (EFI_ERROR(device->Read(device, Lba + block, 0, &bytes, image + block * blockBytes)) || bytes != blockBytes) {
      FreeBuffer(image);
      return EFI_ABORTED;
    }
  }
  common::CopyMem(image + Offset, Buffer, Length);

  // On a spare area that overwrites in place, an ordinary target is staged without erasing the
  // spare first, and the spare's earlier contents are neither saved nor put back: nothing in them
  // must survive (a Write is refused while a staged image still waits for its flush). A write
  // that replaces the work range keeps the full sequence. CRASH_SAFETY.md gives the argument.
  const bool economical = !ReplacesWorkRange(context, device, Lba) && OverwritesInPlace(context->SpareVolume);
  UINT8* saved = nullptr;
  if (!economical) {
    saved = AllocateBuffer(context->SpareLength);
    if (saved == nullptr) {
      FreeBuffer(image);
      return EFI_OUT_OF_RESOURCES;
    }
    if (EFI_ERROR(ReadSpareArea(context, saved))) {
      FreeBuffer(image);
      FreeBuffer(saved);
      return EFI_ABORTED;
    }
  }
  // The record is durable with state 0xFF: a power loss while the spare is rewritten leaves a
  // record that was never staged, and start-up drops (first record) or keeps it untouched; it
  // never reads the spare for it, so what the spare held before (erased or not) does not matter.
  EFI_STATUS status = economical ? WriteSpareArea(context, image, size) : EraseAndWriteSpareArea(context, image, size);
  FreeBuffer(image);
  if (EFI_ERROR(status)) {
    FreeBuffer(saved);
    return EFI_ABORTED;
  }
  // The new image is complete in the spare area: from here start-up finishes the write.
  if (EFI_ERROR(ClearWorkSpaceBit(context, CurrentRecordPosition(context), REC_SPARE_DONE))) {
    FreeBuffer(saved);
    return EFI_ABORTED;
  }
  context->CurrentRecord[0] &= static_cast<UINT8>(~REC_SPARE_DONE);
  // The write is committed: whatever happens now, start-up finishes it from the spare area. A
  // refused request during the flush must therefore not end in a failure the caller believes,
  // while the next start quietly carries the write out over everything written in between: the
  // flush (which only copies the staged image again) is tried again, a bounded number of times.
  // When it still fails, the journal keeps the staged record: QueryLastWrite reports it as not
  // complete, and Restart (now, or at the next start) finishes it.
  status = EFI_ABORTED;
  for (int attempt = 0; attempt < kFlushAttempts && EFI_ERROR(status); ++attempt) {
    // Once the target is marked done only the group's close is left to repeat.
    status = IsMarked(RecordState(context), REC_TARGET_DONE) ? CloseFinishedGroup(context)
                                                               : FlushToTarget(context, device, blockBytes);
  }
  // The target holds the new image: the write is done. A group left unclosed is closed by the
  // next operation or the next start.
  if (EFI_ERROR(status) && IsMarked(RecordState(context), REC_TARGET_DONE)) status = EFI_SUCCESS;
  if (EFI_ERROR(status)) {
    // Committed but not finished: the spare area keeps the staged image (its earlier contents
    // are not put back over it), and the caller learns that the write stands.
    FreeBuffer(saved);
    return EFI_WARN_WRITE_FAILURE;
  }
  // The write is finished in the journal; the spare area carries no format, so a power loss or a
  // refusal while its earlier contents are put back loses only those, never the write.
  if (saved != nullptr) (void)EraseAndWriteSpareArea(context, saved, context->SpareLength);
  FreeBuffer(saved);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI QueryMaxBlockSize(MM_FTW_PROTOCOL* This, UINTN* BlockSize) {
  FTW_CONTEXT* context = ContextOf(This);
  if (context == nullptr || BlockSize == nullptr) return EFI_INVALID_PARAMETER;
  *BlockSize = context->SpareLength;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Allocate(MM_FTW_PROTOCOL* This, const EFI_GUID* Owner, UINTN PrivateSize, UINTN RecordCount) {
  FTW_CONTEXT* context = ContextOf(This);
  if (context == nullptr) return EFI_INVALID_PARAMETER;
  return AllocateGroup(context, Owner, PrivateSize, RecordCount);
}

EFI_STATUS EFIAPI Write(MM_FTW_PROTOCOL* This, EFI_LBA Lba, UINTN Offset, UINTN Length, VOID* PrivateData,
                        EFI_HANDLE FvBlockHandle, VOID* Buffer) {
  FTW_CONTEXT* context = ContextOf(This);
  if (context == nullptr) return EFI_INVALID_PARAMETER;
  return WriteBounded(context, Lba, Offset, Length, PrivateData, NO_PRIVATE_LIMIT, FvBlockHandle, Buffer);
}

namespace {

// The target as the device sees it, checked before anything is written.
struct WRITE_TARGET {
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* Device;
  UINTN BlockBytes;
  UINTN Blocks;
  UINT64 Address;  // device base + Lba x block size
};

EFI_STATUS CheckTarget(FTW_CONTEXT* context, EFI_LBA Lba, UINTN Offset, UINTN Length, EFI_HANDLE FvBlockHandle,
                       WRITE_TARGET* target) {
  if (EFI_ERROR(DeviceOf(FvBlockHandle, &target->Device))) return EFI_NOT_FOUND;
  EFI_PHYSICAL_ADDRESS base = 0;
  if (EFI_ERROR(target->Device->GetPhysicalAddress(target->Device, &base)) ||
      EFI_ERROR(BlockSizeOf(target->Device, &target->BlockBytes))) {
    return EFI_ABORTED;
  }
  if (!BlocksForWrite(Offset, Length, target->BlockBytes, &target->Blocks) ||
      target->Blocks > context->SpareLength / target->BlockBytes) {
    return EFI_BAD_BUFFER_SIZE;
  }
  // Nothing at offset 0 covers no block: there would be nothing to stage, and erasing zero
  // target blocks fails after the spare area has already been given up.
  if (target->Blocks == 0) return EFI_INVALID_PARAMETER;
  UINT64 targetOffset;
  if (common::MulOverflows(Lba, target->BlockBytes, &targetOffset) ||
      common::AddOverflows(base, targetOffset, &target->Address) ||
      IsUnsafeTarget(context, target->Device, Lba, target->Address, target->Blocks * target->BlockBytes)) {
    return EFI_ACCESS_DENIED;
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS WriteBounded(FTW_CONTEXT* context, EFI_LBA Lba, UINTN Offset, UINTN Length, const VOID* PrivateData,
                        UINTN privateDataSize, EFI_HANDLE FvBlockHandle, const VOID* Buffer) {
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (EFI_ERROR(Refresh(context))) return EFI_ABORTED;
  if (EFI_ERROR(CloseLeftoverGroup(context))) return EFI_ABORTED;
  WRITE_TARGET target{};
  bool targetChecked = false;
  if (IsErased(context->CurrentHeader, WRITE_HEADER_SIZE)) {
    if (PrivateData != nullptr) return EFI_NOT_READY;
    // A write that would be refused opens no group: it must not leave an open group behind
    // that blocks the next Allocate.
    EFI_STATUS status = CheckTarget(context, Lba, Offset, Length, FvBlockHandle, &target);
    if (EFI_ERROR(status)) return status;
    targetChecked = true;
    status = AllocateGroup(context, &FTW_DEFAULT_OWNER_GUID, 0, 1);
    if (EFI_ERROR(status)) return status;
  }
  JOURNAL_ENTRY entry;
  if (!CurrentEntry(context, &entry)) return EFI_ACCESS_DENIED;
  const UINTN recordPosition = CurrentRecordPosition(context);
  // A header whose state byte is erased but whose other bytes are not was never allocated.
  if (recordPosition > RecordPosition(entry, entry.RecordCount - 1) || IsMarked(HeaderState(context), HDR_DONE) ||
      !IsMarked(HeaderState(context), HDR_ALLOCATED) || IsMarked(RecordState(context), REC_TARGET_DONE)) {
    return EFI_ACCESS_DENIED;
  }
  if (IsMarked(RecordState(context), REC_SPARE_DONE)) return EFI_NOT_READY;
  if (!targetChecked) {
    EFI_STATUS status = CheckTarget(context, Lba, Offset, Length, FvBlockHandle, &target);
    if (EFI_ERROR(status)) return status;
  }
  if (PrivateData != nullptr && entry.PrivateSize > privateDataSize) return EFI_ACCESS_DENIED;

  // No target is treated as a boot block: REC_BOOT_BLOCK stays 1.
  UINT8* record = context->CurrentRecord;
  common::SetMem(record, WRITE_RECORD_SIZE, 0xFF);
  common::WriteLe64(record + offsetof(FTW_WRITE_RECORD, TargetLba), Lba);
  common::WriteLe64(record + offsetof(FTW_WRITE_RECORD, TargetOffset), Offset);
  common::WriteLe64(record + offsetof(FTW_WRITE_RECORD, DataLength), Length);
  common::WriteLe64(record + offsetof(FTW_WRITE_RECORD, TargetDelta), target.Address - context->SpareAddress);
  if (PrivateData != nullptr) common::CopyMem(record + WRITE_RECORD_SIZE, PrivateData, entry.PrivateSize);
  // A torn record write leaves a record that was never staged: start-up drops the group when it
  // is the first record, otherwise the next Write fills the same slot again.
  if (EFI_ERROR(WriteWorkSpace(context, recordPosition, entry.RecordStride, record))) return EFI_ABORTED;

  return FinishWrite(context, Lba, Offset, Length, target.Device, target.BlockBytes, target.Blocks, Buffer);
}

EFI_STATUS EFIAPI Restart(MM_FTW_PROTOCOL* This, EFI_HANDLE FvBlockHandle) {
  FTW_CONTEXT* context = ContextOf(This);
  if (context == nullptr) return EFI_INVALID_PARAMETER;
  if (EFI_ERROR(Refresh(context))) return EFI_ABORTED;
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* device = nullptr;
  if (EFI_ERROR(DeviceOf(FvBlockHandle, &device))) return EFI_NOT_FOUND;
  UINTN blockBytes = 0;
  if (EFI_ERROR(BlockSizeOf(device, &blockBytes))) return EFI_ABORTED;
  if (IsMarked(HeaderState(context), HDR_DONE) || IsMarked(RecordState(context), REC_TARGET_DONE)) {
    return EFI_ACCESS_DENIED;
  }
  if (!IsMarked(RecordState(context), REC_SPARE_DONE)) return EFI_ABORTED;
  if (EFI_ERROR(FlushToTarget(context, device, blockBytes))) return EFI_ABORTED;
  return EFI_ERROR(EraseSpareArea(context)) ? EFI_ABORTED : EFI_SUCCESS;
}

EFI_STATUS EFIAPI Abort(MM_FTW_PROTOCOL* This) {
  FTW_CONTEXT* context = ContextOf(This);
  if (context == nullptr) return EFI_INVALID_PARAMETER;
  if (EFI_ERROR(Refresh(context))) return EFI_ABORTED;
  const UINT8 state = HeaderState(context);
  if (!IsMarked(state, HDR_ALLOCATED) || IsMarked(state, HDR_DONE)) return EFI_NOT_FOUND;
  if (EFI_ERROR(ClearWorkSpaceBit(context, CurrentHeaderPosition(context), HDR_DONE))) return EFI_ABORTED;
  context->CurrentHeader[0] &= static_cast<UINT8>(~HDR_DONE);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI QueryLastWrite(MM_FTW_PROTOCOL* This, EFI_GUID* Owner, EFI_LBA* Lba, UINTN* Offset, UINTN* Length,
                                 UINTN* PrivateSize, VOID* PrivateData, BOOLEAN* Complete) {
  FTW_CONTEXT* context = ContextOf(This);
  if (context == nullptr || Owner == nullptr || Lba == nullptr || Offset == nullptr || Length == nullptr ||
      PrivateSize == nullptr || Complete == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (EFI_ERROR(Refresh(context))) return EFI_ABORTED;
  const UINT8 headerState = HeaderState(context);
  JOURNAL_ENTRY entry;
  const bool wellFormed = CurrentEntry(context, &entry);
  UINTN recordPosition = CurrentRecordPosition(context);
  if (wellFormed && !IsMarked(headerState, HDR_DONE) && IsMarked(RecordState(context), REC_TARGET_DONE) &&
      IsLastRecord(entry, recordPosition)) {
    (void)Abort(This);
    *Complete = TRUE;
    return EFI_NOT_FOUND;
  }
  if (!IsMarked(headerState, HDR_ALLOCATED) || !wellFormed) {
    *Complete = TRUE;
    return EFI_NOT_FOUND;
  }
  if (!IsMarked(RecordState(context), REC_SPARE_DONE)) {
    if (IsFirstRecord(entry, recordPosition)) {
      (void)Abort(This);
      *Complete = TRUE;
      return EFI_NOT_FOUND;
    }
    recordPosition -= entry.RecordStride;
  }
  const UINT8* header = context->CurrentHeader;
  const UINT8* record = context->Image + recordPosition;
  *Owner = common::ReadGuid(header + offsetof(FTW_WRITE_HEADER, Owner));
  *Lba = common::ReadLe64(record + offsetof(FTW_WRITE_RECORD, TargetLba));
  *Offset = common::ReadLe64(record + offsetof(FTW_WRITE_RECORD, TargetOffset));
  *Length = common::ReadLe64(record + offsetof(FTW_WRITE_RECORD, DataLength));
  *Complete = IsMarked(record[0], REC_TARGET_DONE) ? TRUE : FALSE;
  const UINTN asked = *PrivateSize;
  *PrivateSize = entry.PrivateSize;
  if (asked < entry.PrivateSize) return EFI_BUFFER_TOO_SMALL;
  if (entry.PrivateSize != 0) {
    if (PrivateData == nullptr) return EFI_INVALID_PARAMETER;
    common::CopyMem(PrivateData, record + WRITE_RECORD_SIZE, entry.PrivateSize);
  }
  return EFI_SUCCESS;
}

void FillProtocol(MM_FTW_PROTOCOL* protocol) {
  protocol->QueryMaxBlockSize = QueryMaxBlockSize;
  protocol->Allocate = Allocate;
  protocol->Write = Write;
  protocol->Restart = Restart;
  protocol->Abort = Abort;
  protocol->QueryLastWrite = QueryLastWrite;
}

}  // namespace ftw
