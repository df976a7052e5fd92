// The journal walk over an image of the work space. Pure functions of the bytes, so that the
// firmware, tests and decoders share them; no position they return or read lies outside the
// image, whatever the header fields say.
#pragma once

#include "efi_status.h"
#include "ftw_format.h"

namespace ftw {

// The shape of one journal entry whose header lies at Position.
struct JOURNAL_ENTRY {
  UINTN Position;
  UINT64 RecordCount;
  UINT64 PrivateSize;
  UINTN RecordStride;  // 40 + PrivateSize
  UINTN End;           // Position + 40 + RecordCount * RecordStride
};

// The entry at position, when its header and all its records lie inside the image. A header
// with RecordCount 0 has no record to act on and counts as damaged too: the engine never writes
// one.
[[nodiscard]] bool ReadEntry(const UINT8* image, UINTN size, UINTN position, JOURNAL_ENTRY* entry);

// Current header: the first header whose HDR_DONE bit is 1, reached by stepping over done
// entries from offset 32. EFI_ABORTED (journal full) when the done entries reach the end of the
// image, or when the current header is damaged (its extent leaves the image); *position is then
// the header the walk stopped on.
EFI_STATUS FindCurrentHeader(const UINT8* image, UINTN size, UINTN* position);

// True when the header at position is a free slot (state byte still erased).
inline bool IsFreeSlot(const UINT8* image, UINTN position) { return image[position] == 0xFF; }

// Current record of the header at headerPosition: the first record whose REC_TARGET_DONE bit is
// 1, or the last record when all are done; header + 40 for a free slot or a damaged entry.
UINTN FindCurrentRecord(const UINT8* image, UINTN size, UINTN headerPosition);

// Where free space begins after the current header: the header itself for a free slot, else the
// end of its entry. False when the entry is damaged.
[[nodiscard]] bool UsedExtentEnd(const UINT8* image, UINTN size, UINTN headerPosition, UINTN* end);

// True when every byte of [from, size) is erased.
bool IsErasedFrom(const UINT8* image, UINTN size, UINTN from);

// Record index helpers for a well-formed entry.
inline UINTN RecordPosition(const JOURNAL_ENTRY& entry, UINT64 index) {
  return entry.Position + WRITE_HEADER_SIZE + index * entry.RecordStride;
}
inline bool IsFirstRecord(const JOURNAL_ENTRY& entry, UINTN recordPosition) {
  return recordPosition == RecordPosition(entry, 0);
}
inline bool IsLastRecord(const JOURNAL_ENTRY& entry, UINTN recordPosition) {
  return recordPosition == RecordPosition(entry, entry.RecordCount - 1);
}

}  // namespace ftw
