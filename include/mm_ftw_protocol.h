// MM_FTW_PROTOCOL: crash-safe block replacement offered by SafeWrite to other MM drivers, and the
// message format of its MMI interface (open to the normal world until the end of DXE).
#pragma once

#include "efi_guid.h"
#include "efi_status.h"

struct MM_FTW_PROTOCOL;

// BlockSize receives the largest span of blocks one Write may replace.
using MM_FTW_QUERY_MAX_BLOCK_SIZE = EFI_STATUS(EFIAPI*)(MM_FTW_PROTOCOL* This, UINTN* BlockSize);
// Opens a write group of RecordCount writes, each carrying PrivateSize bytes of caller data.
using MM_FTW_ALLOCATE = EFI_STATUS(EFIAPI*)(MM_FTW_PROTOCOL* This, const EFI_GUID* Owner,
                                            UINTN PrivateSize, UINTN RecordCount);
// Replaces Length bytes at (Lba, Offset) of the block device FvBlockHandle with Buffer.
// EFI_WARN_WRITE_FAILURE: the write is committed (its new image is staged in the spare area and
// the journal says so) but the target could not be rewritten; Restart, or the next start,
// finishes it. The write is never dropped after this.
using MM_FTW_WRITE = EFI_STATUS(EFIAPI*)(MM_FTW_PROTOCOL* This, EFI_LBA Lba, UINTN Offset, UINTN Length,
                                         VOID* PrivateData, EFI_HANDLE FvBlockHandle, VOID* Buffer);
// Finishes the current write whose new image is already complete in the spare area.
using MM_FTW_RESTART = EFI_STATUS(EFIAPI*)(MM_FTW_PROTOCOL* This, EFI_HANDLE FvBlockHandle);
// Closes the open group without touching any target.
using MM_FTW_ABORT = EFI_STATUS(EFIAPI*)(MM_FTW_PROTOCOL* This);
// Reports the last write of the open or last group.
using MM_FTW_QUERY_LAST_WRITE = EFI_STATUS(EFIAPI*)(MM_FTW_PROTOCOL* This, EFI_GUID* Owner, EFI_LBA* Lba,
                                                    UINTN* Offset, UINTN* Length, UINTN* PrivateSize,
                                                    VOID* PrivateData, BOOLEAN* Complete);

struct MM_FTW_PROTOCOL {
  MM_FTW_QUERY_MAX_BLOCK_SIZE QueryMaxBlockSize;
  MM_FTW_ALLOCATE Allocate;
  MM_FTW_WRITE Write;
  MM_FTW_RESTART Restart;
  MM_FTW_ABORT Abort;
  MM_FTW_QUERY_LAST_WRITE QueryLastWrite;
};
static_assert(sizeof(MM_FTW_PROTOCOL) == 48);
static_assert(offsetof(MM_FTW_PROTOCOL, QueryLastWrite) == 40);

// MMI messages to SafeWrite (registered under MM_FTW_PROTOCOL_GUID) start with this header;
// the command's data follows at offset 16. All fields are little-endian and may lie unaligned.
struct FTW_COMM_HEADER {
  UINT64 Command;
  EFI_STATUS ReturnStatus;
};
static_assert(sizeof(FTW_COMM_HEADER) == 16);

inline constexpr UINT64 FTW_CMD_QUERY_MAX_BLOCK_SIZE = 1;
inline constexpr UINT64 FTW_CMD_ALLOCATE = 2;
inline constexpr UINT64 FTW_CMD_WRITE = 3;
inline constexpr UINT64 FTW_CMD_RESTART = 4;
inline constexpr UINT64 FTW_CMD_ABORT = 5;
inline constexpr UINT64 FTW_CMD_QUERY_LAST_WRITE = 6;

// Data layouts, as offsets from the start of the data (byte 16 of the message).
// Query max block size: BlockSize (out).
inline constexpr UINTN FTW_QUERY_MAX_BLOCK_SIZE_DATA = 8;
// Allocate: Owner, PrivateSize, RecordCount.
inline constexpr UINTN FTW_ALLOCATE_OWNER = 0;
inline constexpr UINTN FTW_ALLOCATE_PRIVATE_SIZE = 16;
inline constexpr UINTN FTW_ALLOCATE_RECORD_COUNT = 24;
inline constexpr UINTN FTW_ALLOCATE_DATA = 32;
// Write: Lba, Offset, PrivateSize, VolumeBase, VolumeAttributes (u32), 4 unused bytes, Length,
// then Length data bytes and PrivateSize bytes of private data.
inline constexpr UINTN FTW_WRITE_LBA = 0;
inline constexpr UINTN FTW_WRITE_OFFSET = 8;
inline constexpr UINTN FTW_WRITE_PRIVATE_SIZE = 16;
inline constexpr UINTN FTW_WRITE_VOLUME_BASE = 24;
inline constexpr UINTN FTW_WRITE_VOLUME_ATTRIBUTES = 32;
inline constexpr UINTN FTW_WRITE_LENGTH = 40;
inline constexpr UINTN FTW_WRITE_DATA = 48;
// Restart: VolumeBase, VolumeAttributes (u32).
inline constexpr UINTN FTW_RESTART_VOLUME_BASE = 0;
inline constexpr UINTN FTW_RESTART_VOLUME_ATTRIBUTES = 8;
inline constexpr UINTN FTW_RESTART_DATA = 16;
// Abort: no data.
inline constexpr UINTN FTW_ABORT_DATA = 0;
// Query last write: Owner, Lba, Offset, Length (out), PrivateSize (in/out), Complete (out, u8),
// then the private data (out).
inline constexpr UINTN FTW_QUERY_OWNER = 0;
inline constexpr UINTN FTW_QUERY_LBA = 16;
inline constexpr UINTN FTW_QUERY_OFFSET = 24;
inline constexpr UINTN FTW_QUERY_LENGTH = 32;
inline constexpr UINTN FTW_QUERY_PRIVATE_SIZE = 40;
inline constexpr UINTN FTW_QUERY_COMPLETE = 48;
inline constexpr UINTN FTW_QUERY_DATA = 49;
