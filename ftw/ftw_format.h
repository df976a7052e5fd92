// On-volume formats of SafeWrite: the work-space header, the journal's write headers and write
// records. Erased bytes read 0xFF and every state change clears exactly one bit, so a flag counts
// as marked when its bit reads 0.
#pragma once

#include "efi_types.h"

namespace ftw {

// FTW_WORK_SPACE_HEADER, at the start of the work space.
struct FTW_WORK_SPACE_HEADER {
  UINT8 Signature[16];     // 0: FTW_WORK_SPACE_SIGNATURE_GUID
  UINT8 Crc[4];            // 16: CRC-32 of the header with Crc, State and Reserved erased
  UINT8 State;             // 20: WS_VALID, WS_INVALID
  UINT8 Reserved[3];       // 21: 0xFF
  UINT8 JournalCapacity[8];  // 24: WorkAreaSize - 32
};
static_assert(sizeof(FTW_WORK_SPACE_HEADER) == 32);
static_assert(offsetof(FTW_WORK_SPACE_HEADER, Crc) == 16);
static_assert(offsetof(FTW_WORK_SPACE_HEADER, State) == 20);
static_assert(offsetof(FTW_WORK_SPACE_HEADER, JournalCapacity) == 24);

inline constexpr UINT8 WS_VALID = 0x01;
inline constexpr UINT8 WS_INVALID = 0x02;

// FTW_WRITE_HEADER, the start of one journal entry.
struct FTW_WRITE_HEADER {
  UINT8 State;          // 0: HDR_ALLOCATED, HDR_RECORDS_ALLOCATED, HDR_DONE
  UINT8 Reserved1[3];   // 1: 0xFF
  UINT8 Owner[16];      // 4: GUID of the caller that allocated the group
  UINT8 Reserved2[4];   // 20: 0xFF
  UINT8 RecordCount[8];  // 24
  UINT8 PrivateSize[8];  // 32
};
static_assert(sizeof(FTW_WRITE_HEADER) == 40);
static_assert(offsetof(FTW_WRITE_HEADER, Owner) == 4);
static_assert(offsetof(FTW_WRITE_HEADER, RecordCount) == 24);
static_assert(offsetof(FTW_WRITE_HEADER, PrivateSize) == 32);

inline constexpr UINT8 HDR_ALLOCATED = 0x01;
inline constexpr UINT8 HDR_RECORDS_ALLOCATED = 0x02;
inline constexpr UINT8 HDR_DONE = 0x04;

// FTW_WRITE_RECORD, followed by the header's PrivateSize bytes of private data.
struct FTW_WRITE_RECORD {
  UINT8 State;          // 0: REC_BOOT_BLOCK, REC_SPARE_DONE, REC_TARGET_DONE
  UINT8 Reserved[7];    // 1: 0xFF
  UINT8 TargetLba[8];   // 8
  UINT8 TargetOffset[8];  // 16
  UINT8 DataLength[8];  // 24
  UINT8 TargetDelta[8];  // 32: signed; target block address - SpareAddress
};
static_assert(sizeof(FTW_WRITE_RECORD) == 40);
static_assert(offsetof(FTW_WRITE_RECORD, TargetLba) == 8);
static_assert(offsetof(FTW_WRITE_RECORD, TargetDelta) == 32);

inline constexpr UINT8 REC_BOOT_BLOCK = 0x01;
inline constexpr UINT8 REC_SPARE_DONE = 0x02;
inline constexpr UINT8 REC_TARGET_DONE = 0x04;

inline constexpr UINTN WORK_SPACE_HEADER_SIZE = sizeof(FTW_WORK_SPACE_HEADER);
inline constexpr UINTN WRITE_HEADER_SIZE = sizeof(FTW_WRITE_HEADER);
inline constexpr UINTN WRITE_RECORD_SIZE = sizeof(FTW_WRITE_RECORD);
// Room for one header and one record without private data: a journal with no more than this
// left after its current header is compacted before it is used.
inline constexpr UINTN MIN_JOURNAL_TAIL = WRITE_HEADER_SIZE + WRITE_RECORD_SIZE - 1;

// A flag is marked when its bit reads 0.
constexpr bool IsMarked(UINT8 state, UINT8 bit) { return (state & bit) == 0; }

}  // namespace ftw
