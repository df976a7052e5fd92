/*
 * Walks the journal by treating image bytes as a chain of variable-length entries, each starting
 * where the one before it ends. ReadEntry turns a header into checked bounds, and the other
 * walkers rely on it before they step to a next entry or a record. Nothing is cached, so results
 * hold only while the image is unchanged.
 */
#include "journal_walk.h"

#include "common/le.h"
#include "common/span.h"

namespace ftw {

bool ReadEntry(const UINT8* image, UINTN size, UINTN position, JOURNAL_ENTRY* entry) {
  UINTN headerEnd;
  if (common::AddOverflows(position, WRITE_HEADER_SIZE, &headerEnd) || headerEnd > size) return false;
  const UINT8* header = image + position;
  entry->Position = position;
  entry->RecordCount = common::ReadLe64(header + offsetof(FTW_WRITE_HEADER, RecordCount));
  entry->PrivateSize = common::ReadLe64(header + offsetof(FTW_WRITE_HEADER, PrivateSize));
  if (entry->RecordCount == 0) return false;
  UINTN recordsBytes;
  // With count 2 and private size 8 at position 32, the stride is 48 and End is 72 + 96 = 168.
  // Once End fits, RecordPosition cannot wrap for an index below RecordCount.
  if (common::AddOverflows(WRITE_RECORD_SIZE, entry->PrivateSize, &entry->RecordStride) ||
      common::MulOverflows(entry->RecordCount, entry->RecordStride, &recordsBytes) ||
      common::AddOverflows(headerEnd, recordsBytes, &entry->End) || entry->End > size) {
    return false;
  }
  return true;
}

EFI_STATUS FindCurrentHeader(const UINT8* image, UINTN size, UINTN* position) {
  UINTN current = WORK_SPACE_HEADER_SIZE;
  *position = current;
  if (size <= current) return EFI_ABORTED;
  // Each step moves forward by at least 80 bytes, so the loop ends within size / 80 steps.
  for (;;) {
    *position = current;
    if (!IsMarked(image[current], HDR_DONE)) {
      if (IsFreeSlot(image, current)) {
        // A free slot needs its header's room; a shorter tail is as good as full.
        return current + WRITE_HEADER_SIZE <= size ? EFI_SUCCESS : EFI_ABORTED;
      }
      JOURNAL_ENTRY entry;
      return ReadEntry(image, size, current, &entry) ? EFI_SUCCESS : EFI_ABORTED;
    }
    JOURNAL_ENTRY entry;
    // An entry ending exactly at size leaves no byte for another header, so the walk stops before
    // image[current] would be read outside the image.
    if (!ReadEntry(image, size, current, &entry) || entry.End >= size) return EFI_ABORTED;
    current = entry.End;
  }
}

UINTN FindCurrentRecord(const UINT8* image, UINTN size, UINTN headerPosition) {
  JOURNAL_ENTRY entry;
  if (IsFreeSlot(image, headerPosition) || !ReadEntry(image, size, headerPosition, &entry)) {
    return headerPosition + WRITE_HEADER_SIZE;
  }
  for (UINT64 index = 0; index < entry.RecordCount; ++index) {
    UINTN record = RecordPosition(entry, index);
    if (!IsMarked(image[record], REC_TARGET_DONE)) return record;
  }
  // ReadEntry refused a zero count, so the subtraction cannot wrap.
  return RecordPosition(entry, entry.RecordCount - 1);
}

bool UsedExtentEnd(const UINT8* image, UINTN size, UINTN headerPosition, UINTN* end) {
  if (IsFreeSlot(image, headerPosition)) {
    *end = headerPosition;
    return true;
  }
  JOURNAL_ENTRY entry;
  if (!ReadEntry(image, size, headerPosition, &entry)) return false;
  *end = entry.End;
  return true;
}

bool IsErasedFrom(const UINT8* image, UINTN size, UINTN from) {
  // An empty range, with from at or past size, counts as erased.
  for (UINTN i = from; i < size; ++i) {
    if (image[i] != 0xFF) return false;
  }
  return true;
}

}  // namespace ftw
