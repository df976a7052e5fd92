// The procedures behind MM_FTW_PROTOCOL, shared by the protocol operations, start-up recovery
// and the MMI handler.
#pragma once

#include "ftw_context.h"

namespace ftw {

enum class PreserveCurrent { No, Yes };

// Reloads the image from the work space and finds the current header and record, compacting
// the journal first when it is full or has no room for one more header and record.
EFI_STATUS Refresh(FTW_CONTEXT* context);
// Compacts the journal through the spare area, keeping the open group when asked.
EFI_STATUS Reclaim(FTW_CONTEXT* context, PreserveCurrent preserve);
// Rewrites the work range from its staged copy in the spare area.
EFI_STATUS FlushToWorkRange(FTW_CONTEXT* context);
// Copies the staged image from the spare area to the target of the current record.
EFI_STATUS FlushToTarget(FTW_CONTEXT* context, EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* device, UINTN blockBytes);

// Closes the current group when its last record is finished but its header is not yet done (a
// refused or cut close); nothing otherwise. EFI_ABORTED when the close fails.
EFI_STATUS CloseFinishedGroup(FTW_CONTEXT* context);

// Blocks of blockBytes that cover [0, offset + length); false when that does not fit in 64 bits.
[[nodiscard]] bool BlocksForWrite(UINTN offset, UINTN length, UINTN blockBytes, UINTN* blocks);

// True when a write at lba of device replaces the work range itself (the journal's own rewrite).
inline bool ReplacesWorkRange(const FTW_CONTEXT* context, const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* device,
                              EFI_LBA lba) {
  return device != nullptr && device == context->WorkVolume && context->RangeLba <= lba && lba <= context->WorkAreaLba;
}

// Positions in the work space of the current header and record.
inline UINTN CurrentHeaderPosition(const FTW_CONTEXT* context) {
  return static_cast<UINTN>(context->CurrentHeader - context->Image);
}
inline UINTN CurrentRecordPosition(const FTW_CONTEXT* context) {
  return static_cast<UINTN>(context->CurrentRecord - context->Image);
}

// The six operations, in slot order.
EFI_STATUS EFIAPI QueryMaxBlockSize(MM_FTW_PROTOCOL* This, UINTN* BlockSize);
EFI_STATUS EFIAPI Allocate(MM_FTW_PROTOCOL* This, const EFI_GUID* Owner, UINTN PrivateSize, UINTN RecordCount);
EFI_STATUS EFIAPI Write(MM_FTW_PROTOCOL* This, EFI_LBA Lba, UINTN Offset, UINTN Length, VOID* PrivateData,
                        EFI_HANDLE FvBlockHandle, VOID* Buffer);
EFI_STATUS EFIAPI Restart(MM_FTW_PROTOCOL* This, EFI_HANDLE FvBlockHandle);
EFI_STATUS EFIAPI Abort(MM_FTW_PROTOCOL* This);
EFI_STATUS EFIAPI QueryLastWrite(MM_FTW_PROTOCOL* This, EFI_GUID* Owner, EFI_LBA* Lba, UINTN* Offset, UINTN* Length,
                                 UINTN* PrivateSize, VOID* PrivateData, BOOLEAN* Complete);

// Write for callers whose private data is a buffer of known size: a group whose PrivateSize is
// larger than privateDataSize is refused with EFI_ACCESS_DENIED instead of read past the buffer.
EFI_STATUS WriteBounded(FTW_CONTEXT* context, EFI_LBA Lba, UINTN Offset, UINTN Length, const VOID* PrivateData,
                        UINTN privateDataSize, EFI_HANDLE FvBlockHandle, const VOID* Buffer);

// Fills the protocol table with the six operations.
void FillProtocol(MM_FTW_PROTOCOL* protocol);

}  // namespace ftw
