// Refresh, Reclaim and FlushToWorkRange: keeping the in-memory image in step with the work space
// and compacting the journal through the spare area.
#include "canonical_header.h"
#include "common/mem.h"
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

  UINT8* saved = AllocateBuffer(context->SpareLength);
  if (saved == nullptr) {
    FreeBuffer(range);
    return EFI_OUT_OF_RESOURCES;
  }
  if (EFI_ERROR(ReadSpareArea(context, saved))) {
    FreeBuffer(range);
    FreeBuffer(saved);
    return EFI_ABORTED;
  }
  // Power loss from here until the copy is confirmed leaves the work space as it was: the
  // staged copy is not valid and start-up ignores it.
  EFI_STATUS status = EraseAndWriteSpareArea(context, range, rangeBytes);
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
  // The journal is complete; a power loss while the spare is restored only loses what the spare
  // held before, which carries no format.
  status = EraseAndWriteSpareArea(context, saved, context->SpareLength);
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
  // is, so a power loss anywhere in between makes start-up repeat this procedure.
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* volume = context->WorkVolume;
  if (EFI_ERROR(volume->EraseBlocks(volume, context->RangeLba, context->RangeBlocks, EFI_LBA_LIST_TERMINATOR))) {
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
