// Refresh, Reclaim and FlushToWorkRange: keeping the in-memory image in step with the work space
// and compacting the journal through the spare area.
#include "canonical_header.h"
#include "common/mem.h"
#include "device_capability.h"
#include "ftw_format.h"
#include "journal_walk.h"
#include "volume_io.h"
#include "write_engine.h"

namespace ftw {

namespace {

constexpr UINTN STATE_OFFSET = offsetof(FTW_WORK_SPACE_HEADER, State);

void SetCurrent(FTW_CONTEXT* context, UINTN headerPosition) {
  context->CurrentHeader = context->Image + headerPosition;
  context->CurrentRecord =
      context->Image + FindCurrentRecord(context->Image, context->WorkAreaSize, headerPosition);
}

// Walks the image and sets CurrentHeader and CurrentRecord; the walk's status.
EFI_STATUS Walk(FTW_CONTEXT* context, UINTN* headerPosition) {
  EFI_STATUS status = FindCurrentHeader(context->Image, context->WorkAreaSize, headerPosition);
  SetCurrent(context, *headerPosition);
  return status;
}

// The current record's new image is complete in the spare area and its target not yet done.
bool HoldsStagedImage(const FTW_CONTEXT* context) {
  const UINT8 header = context->CurrentHeader[0];
  const UINT8 record = context->CurrentRecord[0];
  return IsMarked(header, HDR_ALLOCATED) && !IsMarked(header, HDR_DONE) && IsMarked(record, REC_SPARE_DONE) &&
         !IsMarked(record, REC_TARGET_DONE);
}

EFI_STATUS LoadImage(FTW_CONTEXT* context) {
  common::SetMem(context->Image, context->WorkAreaSize, 0xFF);
  return EFI_ERROR(ReadWorkSpace(context, 0, context->WorkAreaSize, context->Image)) ? EFI_ABORTED : EFI_SUCCESS;
}

// True when the current group is kept open with its current record staged in the spare area but
// not yet copied to its target: that image is the only one and start-up still needs it.
bool StagedImageWaits(const FTW_CONTEXT* context) {
  if (context->CurrentHeader == nullptr || context->CurrentRecord == nullptr) return false;
  const UINT8 header = context->CurrentHeader[0];
  const UINT8 record = context->CurrentRecord[0];
  return IsMarked(header, HDR_ALLOCATED) && !IsMarked(header, HDR_DONE) && IsMarked(record, REC_SPARE_DONE) &&
         !IsMarked(record, REC_TARGET_DONE);
}

UINTN WorkSpaceInRange(const FTW_CONTEXT* context) {
  return (context->WorkAreaLba - context->RangeLba) * context->WorkBlockBytes + context->WorkAreaOffset;
}

EFI_STATUS ReadWorkRange(FTW_CONTEXT* context, UINT8* buffer) {
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* volume = context->WorkVolume;
  for (UINT64 block = 0; block < context->RangeBlocks; ++block) {
    UINTN bytes = context->WorkBlockBytes;
    EFI_STATUS status =
        volume->Read(volume, context->RangeLba + block, 0, &bytes, buffer + block * context->WorkBlockBytes);
    if (EFI_ERROR(status)) return status;
    if (bytes != context->WorkBlockBytes) return EFI_ABORTED;
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS Refresh(FTW_CONTEXT* context) {
  if (EFI_ERROR(LoadImage(context))) return EFI_ABORTED;
  UINTN header;
  EFI_STATUS walk = Walk(context, &header);
  // A work space without the canonical header is being rewritten or was never set up: only
  // start-up recovery may act on it, so nothing is compacted or written on its behalf.
  if (!IsWorkSpaceValid(context->Image)) return EFI_ABORTED;
  // A short tail is compacted only while no staged image waits in the spare area: compaction
  // stages the work range there, and a power loss before the spare is put back would leave the
  // staged record pointing at the wrong bytes. Finishing that record needs no room.
  if (EFI_ERROR(walk) || (context->WorkAreaSize - header <= MIN_JOURNAL_TAIL && !HoldsStagedImage(context))) {
    if (EFI_ERROR(Reclaim(context, PreserveCurrent::Yes))) return EFI_ABORTED;
    if (EFI_ERROR(LoadImage(context))) return EFI_ABORTED;
    if (EFI_ERROR(Walk(context, &header))) return EFI_ABORTED;
  }
  return EFI_SUCCESS;
}

EFI_STATUS Reclaim(FTW_CONTEXT* context, PreserveCurrent preserve) {
  const UINTN rangeBytes = context->RangeBlocks * context->WorkBlockBytes;
  UINT8* range = AllocateBuffer(rangeBytes);
  if (range == nullptr) return EFI_OUT_OF_RESOURCES;
  common::ZeroMem(range, rangeBytes);
  if (EFI_ERROR(ReadWorkRange(context, range))) {
    FreeBuffer(range);
    return EFI_ABORTED;
  }

  // Build the compacted work space inside the work range: the header, then the open group.
  UINT8* compacted = range + WorkSpaceInRange(context);
  common::SetMem(compacted, context->WorkAreaSize, 0xFF);
  common::CopyMem(compacted, context->Image, WORK_SPACE_HEADER_SIZE);
  UINTN header;
  if (preserve == PreserveCurrent::Yes &&
      !EFI_ERROR(FindCurrentHeader(context->Image, context->WorkAreaSize, &header))) {
    UINT8 state = context->Image[header];
    JOURNAL_ENTRY entry;
    if (IsMarked(state, HDR_ALLOCATED) && !IsMarked(state, HDR_DONE) &&
        ReadEntry(context->Image, context->WorkAreaSize, header, &entry)) {
      common::CopyMem(compacted + WORK_SPACE_HEADER_SIZE, context->Image + header, entry.End - header);
    }
  }
  common::CopyMem(context->Image, compacted, context->WorkAreaSize);
  (void)Walk(context, &header);
  // The staged copy stays unconfirmed until it is complete in the spare area.
  compacted[STATE_OFFSET] |= WS_VALID | WS_INVALID;

  // On a spare area that overwrites in place the copy is staged without an erase, and the spare's
  // earlier contents are kept only when they must survive: the image of a kept group whose
  // record is staged but not yet flushed. CRASH_SAFETY.md gives the argument.
  const bool inPlace = OverwritesInPlace(context->SpareVolume);
  const bool keepSpare = !inPlace || StagedImageWaits(context);
  UINT8* saved = nullptr;
  if (keepSpare) {
    saved = AllocateBuffer(context->SpareLength);
    if (saved == nullptr) {
      FreeBuffer(range);
      return EFI_OUT_OF_RESOURCES;
    }
    if (EFI_ERROR(ReadSpareArea(context, saved))) {
      FreeBuffer(range);
      FreeBuffer(saved);
      return EFI_ABORTED;
    }
  }
  // Power loss from here until the copy is confirmed leaves the work space as it was: the
  // staged copy is not valid and start-up ignores it (it reads the spare only while the work
  // space is not valid), so neither an erase nor what the spare held before plays a part.
  EFI_STATUS status =
      inPlace ? WriteSpareArea(context, range, rangeBytes) : EraseAndWriteSpareArea(context, range, rangeBytes);
  FreeBuffer(range);
  if (EFI_ERROR(status)) {
    FreeBuffer(saved);
    return EFI_ABORTED;
  }
  // Confirmed copy, work space still valid: a power loss here keeps the old journal.
  if (EFI_ERROR(ClearSpareCopyBit(context, STATE_OFFSET, WS_VALID))) {
    FreeBuffer(saved);
    return EFI_ABORTED;
  }
  // From here the work space is given up and start-up rewrites it from the confirmed copy.
  if (EFI_ERROR(ClearWorkSpaceBit(context, STATE_OFFSET, WS_INVALID))) {
    FreeBuffer(saved);
    return EFI_ABORTED;
  }
  context->Image[STATE_OFFSET] &= static_cast<UINT8>(~WS_INVALID);
  status = FlushToWorkRange(context);
  if (EFI_ERROR(status)) {
    FreeBuffer(saved);
    return status;
  }
  if (!keepSpare) {
    // The journal is complete. Its copy in the spare is given up (state 0xFC) where the restore
    // used to overwrite it, so that the spare holds no valid copy at rest. A power loss before
    // this byte lands leaves the copy valid, as a loss before the restore did: start-up reads it
    // only while the work space is not valid, and the next staging overwrites it.
    status = ClearSpareCopyBit(context, STATE_OFFSET, WS_INVALID);
    return EFI_ERROR(status) ? EFI_ABORTED : EFI_SUCCESS;
  }
  // The journal is complete; a power loss while the spare is restored only loses what the spare
  // held before, which carries no format.
  status = inPlace ? WriteSpareArea(context, saved, context->SpareLength)
                   : EraseAndWriteSpareArea(context, saved, context->SpareLength);
  FreeBuffer(saved);
  return EFI_ERROR(status) ? EFI_ABORTED : EFI_SUCCESS;
}

EFI_STATUS FlushToWorkRange(FTW_CONTEXT* context) {
  UINT8* buffer = AllocateBuffer(context->SpareLength);
  if (buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  (void)ClearSpareCopyBit(context, STATE_OFFSET, WS_VALID);
  EFI_STATUS status = ReadSpareArea(context, buffer);
  if (EFI_ERROR(status)) {
    FreeBuffer(buffer);
    return status;
  }
  UINT8* copy = buffer + context->SpareCopyLba * context->SpareBlockBytes + context->SpareCopyOffset;
  common::CopyMem(copy, gModule.CanonicalHeader, WORK_SPACE_HEADER_SIZE);
  copy[STATE_OFFSET] |= WS_VALID | WS_INVALID;

  if (EFI_ERROR(ClearWorkSpaceBit(context, STATE_OFFSET, WS_INVALID))) {
    FreeBuffer(buffer);
    return EFI_ABORTED;
  }
  context->Image[STATE_OFFSET] &= static_cast<UINT8>(~WS_INVALID);

  // Until the work range's header is confirmed below it is not valid while the spare's copy
  // is, so a power loss anywhere in between makes start-up repeat this procedure. The header's
  // state byte reads 0xFC (given up) or 0xFF (rewritten, unconfirmed) throughout, so a device
  // that overwrites in place needs no erase first: the writes replace every byte of the range.
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* volume = context->WorkVolume;
  if (!OverwritesInPlace(volume) &&
      EFI_ERROR(volume->EraseBlocks(volume, context->RangeLba, context->RangeBlocks, EFI_LBA_LIST_TERMINATOR))) {
    FreeBuffer(buffer);
    return EFI_ABORTED;
  }
  for (UINT64 block = 0; block < context->RangeBlocks; ++block) {
    UINTN bytes = context->WorkBlockBytes;
    status = volume->Write(volume, context->RangeLba + block, 0, &bytes, buffer + block * context->WorkBlockBytes);
    // A short write left part of the block as it was: the work range is not rewritten.
    if (!EFI_ERROR(status) && bytes != context->WorkBlockBytes) status = EFI_ABORTED;
    if (EFI_ERROR(status)) {
      FreeBuffer(buffer);
      return status;
    }
  }
  FreeBuffer(buffer);
  if (EFI_ERROR(ClearWorkSpaceBit(context, STATE_OFFSET, WS_VALID))) return EFI_ABORTED;
  context->Image[STATE_OFFSET] = static_cast<UINT8>((context->Image[STATE_OFFSET] | WS_INVALID) & ~WS_VALID);
  return EFI_SUCCESS;
}

}  // namespace ftw
