#include "volume_io.h"

#include "common/mem.h"

namespace ftw {

namespace {

struct BLOCK_POSITION {
  EFI_LBA Lba;
  UINTN Offset;
};

// Moves whole blocks out of the offset so that a position past the first block lands in the
// block that holds it.
BLOCK_POSITION Normalise(EFI_LBA lba, UINTN offset, UINTN blockBytes) {
  // A zero block size would divide by zero; it passes through unchanged and MoveSpan refuses it.
  if (blockBytes != 0) {
    lba += offset / blockBytes;
    offset %= blockBytes;
  }
  return {lba, offset};
}

// WriteChanged: a piece whose bytes the volume already holds is not written again.
enum class Direction { Read, Write, WriteChanged };

EFI_STATUS MoveSpan(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* volume, UINTN blockBytes, BLOCK_POSITION at,
                    UINTN length, UINT8* buffer, Direction direction) {
  if (volume == nullptr || blockBytes == 0) return EFI_ABORTED;
  UINT8* held = nullptr;
  if (direction == Direction::WriteChanged && (held = AllocateBuffer(blockBytes)) == nullptr) return EFI_ABORTED;
  EFI_STATUS status = EFI_SUCCESS;
  UINTN done = 0;
  while (done < length) {
    UINTN piece = blockBytes - at.Offset;
    if (piece > length - done) piece = length - done;
    UINTN bytes = piece;
    if (direction == Direction::Read) {
      status = volume->Read(volume, at.Lba, at.Offset, &bytes, buffer + done);
    } else if (direction == Direction::Write) {
      status = volume->Write(volume, at.Lba, at.Offset, &bytes, buffer + done);
    } else {
      status = volume->Read(volume, at.Lba, at.Offset, &bytes, held);
      if (!EFI_ERROR(status) && bytes == piece && common::CompareMem(held, buffer + done, piece) != 0) {
        status = volume->Write(volume, at.Lba, at.Offset, &bytes, buffer + done);
      }
    }
    if (EFI_ERROR(status) || bytes != piece) {
      status = EFI_ABORTED;
      break;
    }
    done += piece;
    at.Lba += 1;
    at.Offset = 0;
  }
  FreeBuffer(held);
  return status;
}

EFI_STATUS ClearBit(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* volume, BLOCK_POSITION at, UINT8 bit) {
  if (volume == nullptr) return EFI_ABORTED;
  UINT8 value = 0;
  UINTN bytes = 1;
  if (EFI_ERROR(volume->Read(volume, at.Lba, at.Offset, &bytes, &value)) || bytes != 1) return EFI_ABORTED;
  if ((value & bit) == 0) return EFI_SUCCESS;
  value = static_cast<UINT8>(value & ~bit);
  bytes = 1;
  EFI_STATUS status = volume->Write(volume, at.Lba, at.Offset, &bytes, &value);
  if (!EFI_ERROR(status) && bytes == 1) return EFI_SUCCESS;
  // An error answer is no proof that the byte did not land (a reply lost after the write): the
  // state is what the volume holds now. A bit that reads cleared is a step taken, and the engine
  // must go on from it, never take it for a step it may still skip. A byte that cannot be read
  // back leaves the failure standing; the next refresh reads the journal again.
  const EFI_STATUS failure = EFI_ERROR(status) ? status : EFI_ABORTED;
  UINT8 landed = 0xFF;
  bytes = 1;
  if (EFI_ERROR(volume->Read(volume, at.Lba, at.Offset, &bytes, &landed)) || bytes != 1) return failure;
  return (landed & bit) == 0 ? EFI_SUCCESS : failure;
}

BLOCK_POSITION WorkSpacePosition(const FTW_CONTEXT* context, UINTN position) {
  return Normalise(context->WorkAreaLba, context->WorkAreaOffset + position, context->WorkBlockBytes);
}

// SpareCopyLba counts from the start of the spare area, hence the added SpareLba. Spare blocks may
// differ in size from work blocks, so the split uses SpareBlockBytes.
BLOCK_POSITION SpareCopyPosition(const FTW_CONTEXT* context, UINTN position) {
  return Normalise(context->SpareLba + context->SpareCopyLba, context->SpareCopyOffset + position,
                   context->SpareBlockBytes);
}

}  // namespace

EFI_STATUS ReadWorkSpace(FTW_CONTEXT* context, UINTN position, UINTN length, UINT8* buffer) {
  return MoveSpan(context->WorkVolume, context->WorkBlockBytes, WorkSpacePosition(context, position), length, buffer,
                  Direction::Read);
}

EFI_STATUS WriteWorkSpace(FTW_CONTEXT* context, UINTN position, UINTN length, const UINT8* buffer) {
  // The block interface takes a non-const buffer but only reads it on a write.
  return MoveSpan(context->WorkVolume, context->WorkBlockBytes, WorkSpacePosition(context, position), length,
                  const_cast<UINT8*>(buffer), Direction::Write);
}

EFI_STATUS ReadSpareCopy(FTW_CONTEXT* context, UINTN position, UINTN length, UINT8* buffer) {
  return MoveSpan(context->SpareVolume, context->SpareBlockBytes, SpareCopyPosition(context, position), length, buffer,
                  Direction::Read);
}

EFI_STATUS ClearWorkSpaceBit(FTW_CONTEXT* context, UINTN position, UINT8 bit) {
  return ClearBit(context->WorkVolume, WorkSpacePosition(context, position), bit);
}

EFI_STATUS ClearSpareCopyBit(FTW_CONTEXT* context, UINTN position, UINT8 bit) {
  return ClearBit(context->SpareVolume, SpareCopyPosition(context, position), bit);
}

EFI_STATUS ReadSpareArea(FTW_CONTEXT* context, UINT8* buffer) {
  return MoveSpan(context->SpareVolume, context->SpareBlockBytes, {context->SpareLba, 0}, context->SpareLength,
                  buffer, Direction::Read);
}

EFI_STATUS EraseSpareArea(FTW_CONTEXT* context) {
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* volume = context->SpareVolume;
  if (volume == nullptr) return EFI_ABORTED;
  // The argument list is one pair of first block and block count, closed by the terminator.
  EFI_STATUS status = volume->EraseBlocks(volume, context->SpareLba, context->SpareBlocks, EFI_LBA_LIST_TERMINATOR);
  return EFI_ERROR(status) ? EFI_ABORTED : EFI_SUCCESS;
}

EFI_STATUS EraseAndWriteSpareArea(FTW_CONTEXT* context, const UINT8* buffer, UINTN length) {
  // Checked before the erase, so an oversized request leaves the spare contents intact.
  if (length > context->SpareLength) return EFI_ABORTED;
  if (EFI_ERROR(EraseSpareArea(context))) return EFI_ABORTED;
  return WriteSpareArea(context, buffer, length);
}

// Blocks the spare area already holds are not written again (a compaction's new image mostly
// equals the image staged by the one before it). After the call the spare holds Buffer exactly as
// if every block had been written; a power loss in between leaves each block either as it was or
// as Buffer has it, with at most one torn, which is what a cut of the full write leaves too, so
// every caller's argument for a cut during the write stands unchanged.
EFI_STATUS WriteSpareArea(FTW_CONTEXT* context, const UINT8* buffer, UINTN length) {
  if (length > context->SpareLength) return EFI_ABORTED;
  return MoveSpan(context->SpareVolume, context->SpareBlockBytes, {context->SpareLba, 0}, length,
                  const_cast<UINT8*>(buffer), Direction::WriteChanged);
}

EFI_STATUS WriteChangedBlocks(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* volume, UINTN blockBytes, EFI_LBA lba,
                              UINTN length, const UINT8* buffer) {
  return MoveSpan(volume, blockBytes, {lba, 0}, length, const_cast<UINT8*>(buffer), Direction::WriteChanged);
}

// The bytes are not initialised here; a caller that needs zeros must clear them.
UINT8* AllocateBuffer(UINTN size) {
  void* buffer = nullptr;
  if (EFI_ERROR(Mmst()->MmAllocatePool(EfiRuntimeServicesData, size, &buffer))) return nullptr;
  return static_cast<UINT8*>(buffer);
}

void FreeBuffer(void* buffer) {
  if (buffer != nullptr) Mmst()->MmFreePool(buffer);
}

}  // namespace ftw
