// Reads and writes of the work space, its copy in the spare area and the spare area itself,
// always through the block interface: the mirror behind it is never written directly.
#pragma once

#include "ftw_context.h"

namespace ftw {

// length bytes at work-space position p, moved block by block. EFI_ABORTED when a piece fails.
EFI_STATUS ReadWorkSpace(FTW_CONTEXT* context, UINTN position, UINTN length, UINT8* buffer);
EFI_STATUS WriteWorkSpace(FTW_CONTEXT* context, UINTN position, UINTN length, const UINT8* buffer);
// The same for the copy of the work space staged in the spare area.
EFI_STATUS ReadSpareCopy(FTW_CONTEXT* context, UINTN position, UINTN length, UINT8* buffer);

// Clears one state bit of the byte at work-space position p on the volume. A failing read gives
// EFI_ABORTED; otherwise the status of the one-byte write. A bit that already reads 0 needs no
// write: the byte on the volume already holds the value the write would store.
EFI_STATUS ClearWorkSpaceBit(FTW_CONTEXT* context, UINTN position, UINT8 bit);
// The same in the copy of the work space inside the spare area.
EFI_STATUS ClearSpareCopyBit(FTW_CONTEXT* context, UINTN position, UINT8 bit);

// The whole spare area (SpareBlocks blocks from SpareLba) into a SpareLength buffer.
EFI_STATUS ReadSpareArea(FTW_CONTEXT* context, UINT8* buffer);
// Erases the spare area and writes length bytes into it from its first block on, in pieces of
// one spare block. EFI_ABORTED on any failure.
EFI_STATUS EraseAndWriteSpareArea(FTW_CONTEXT* context, const UINT8* buffer, UINTN length);
// The same without the erase, for a spare area on a device that overwrites in place: the blocks
// past length keep what they held.
EFI_STATUS WriteSpareArea(FTW_CONTEXT* context, const UINT8* buffer, UINTN length);
// Writes Length bytes of Buffer from block Lba on, skipping each block the volume already holds.
EFI_STATUS WriteChangedBlocks(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* volume, UINTN blockBytes, EFI_LBA lba,
                              UINTN length, const UINT8* buffer);
EFI_STATUS EraseSpareArea(FTW_CONTEXT* context);

// Pool buffers of EfiRuntimeServicesData; null when none can be had.
UINT8* AllocateBuffer(UINTN size);
void FreeBuffer(void* buffer);

}  // namespace ftw
