// FlushToTarget: the step that moves a staged image from the spare area onto its target.
#include "common/le.h"
#include "common/span.h"
#include "device_capability.h"
#include "ftw_format.h"
#include "journal_walk.h"
#include "volume_io.h"
#include "write_engine.h"

namespace ftw {

namespace {

// Blocks of blockBytes that cover [0, offset + length); false when that does not fit in 64 bits.
bool BlocksCovering(UINTN offset, UINTN length, UINTN blockBytes, UINTN* blocks) {
  UINTN end;
  if (blockBytes == 0 || common::AddOverflows(offset, length, &end)) return false;
  *blocks = end / blockBytes + (end % blockBytes != 0 ? 1 : 0);
  return true;
}

EFI_STATUS CopySpareToTarget(FTW_CONTEXT* context, EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* device, UINTN blockBytes,
                             EFI_LBA targetLba, UINTN blocks) {
  UINT8* staged = AllocateBuffer(context->SpareLength);
  if (staged == nullptr) return EFI_ABORTED;
  EFI_STATUS status = ReadSpareArea(context, staged);
  // The staged image is complete and marked: a cut anywhere below makes start-up copy it over the
  // target again, whatever the target holds. A device that overwrites in place gets the blocks
  // replaced by the writes alone; the erase would only add a moment in which they read blank.
  // There a block that already holds its new bytes is not written at all: it is the new image
  // whatever happens, and a cut leaves the others old, new or one of them torn, as a cut of the
  // full copy does; the copy started again at the next start skips what this one finished.
  if (!EFI_ERROR(status) && OverwritesInPlace(device)) {
    status = WriteChangedBlocks(device, blockBytes, targetLba, blocks * blockBytes, staged);
    FreeBuffer(staged);
    return EFI_ERROR(status) ? EFI_ABORTED : EFI_SUCCESS;
  }
  if (!EFI_ERROR(status)) status = device->EraseBlocks(device, targetLba, blocks, EFI_LBA_LIST_TERMINATOR);
  for (UINTN block = 0; !EFI_ERROR(status) && block < blocks; ++block) {
    UINTN bytes = blockBytes;
    status = device->Write(device, targetLba + block, 0, &bytes, staged + block * blockBytes);
    // A short write leaves the block's tail erased: the target does not hold the new image.
    if (!EFI_ERROR(status) && bytes != blockBytes) status = EFI_ABORTED;
  }
  FreeBuffer(staged);
  return EFI_ERROR(status) ? EFI_ABORTED : EFI_SUCCESS;
}

}  // namespace

bool BlocksForWrite(UINTN offset, UINTN length, UINTN blockBytes, UINTN* blocks) {
  return BlocksCovering(offset, length, blockBytes, blocks);
}

EFI_STATUS FlushToTarget(FTW_CONTEXT* context, EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* device, UINTN blockBytes) {
  const UINTN recordPosition = CurrentRecordPosition(context);
  const UINT8* record = context->CurrentRecord;
  const EFI_LBA targetLba = common::ReadLe64(record + offsetof(FTW_WRITE_RECORD, TargetLba));
  const UINTN targetOffset = common::ReadLe64(record + offsetof(FTW_WRITE_RECORD, TargetOffset));
  const UINTN dataLength = common::ReadLe64(record + offsetof(FTW_WRITE_RECORD, DataLength));

  if (device != nullptr && device == context->WorkVolume && context->RangeLba <= targetLba &&
      targetLba <= context->WorkAreaLba) {
    // The write replaces the work range itself: the staged image is the new work range.
    if (EFI_ERROR(ClearSpareCopyBit(context, recordPosition, REC_SPARE_DONE))) return EFI_ABORTED;
    if (EFI_ERROR(FlushToWorkRange(context))) return EFI_ABORTED;
  } else {
    UINTN blocks;
    // The record came from the volume: a span that the spare area cannot hold is not copied.
    if (device == nullptr || !BlocksCovering(targetOffset, dataLength, blockBytes, &blocks) ||
        blocks > context->SpareLength / blockBytes) {
      return EFI_ABORTED;
    }
    if (EFI_ERROR(CopySpareToTarget(context, device, blockBytes, targetLba, blocks))) return EFI_ABORTED;
  }

  // The target holds the new image: power loss from here on leaves a finished record.
  if (EFI_ERROR(ClearWorkSpaceBit(context, recordPosition, REC_TARGET_DONE))) return EFI_ABORTED;
  context->CurrentRecord[0] &= static_cast<UINT8>(~REC_TARGET_DONE);

  return CloseFinishedGroup(context);
}

EFI_STATUS CloseFinishedGroup(FTW_CONTEXT* context) {
  const UINTN headerPosition = CurrentHeaderPosition(context);
  JOURNAL_ENTRY entry;
  if (IsMarked(context->CurrentHeader[0], HDR_ALLOCATED) && !IsMarked(context->CurrentHeader[0], HDR_DONE) &&
      IsMarked(context->CurrentRecord[0], REC_TARGET_DONE) &&
      ReadEntry(context->Image, context->WorkAreaSize, headerPosition, &entry) &&
      IsLastRecord(entry, CurrentRecordPosition(context))) {
    if (EFI_ERROR(ClearWorkSpaceBit(context, headerPosition, HDR_DONE))) return EFI_ABORTED;
    context->CurrentHeader[0] &= static_cast<UINT8>(~HDR_DONE);
  }
  return EFI_SUCCESS;
}

}  // namespace ftw
