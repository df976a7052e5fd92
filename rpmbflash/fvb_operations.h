// The seven operations of the block interface, in slot order.
#pragma once

#include "fvb_protocol.h"

namespace rpmb {

EFI_STATUS EFIAPI FvbGetAttributes(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_FVB_ATTRIBUTES_2* Attributes);
EFI_STATUS EFIAPI FvbSetAttributes(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_FVB_ATTRIBUTES_2* Attributes);
EFI_STATUS EFIAPI FvbGetPhysicalAddress(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_PHYSICAL_ADDRESS* Address);
EFI_STATUS EFIAPI FvbGetBlockSize(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_LBA Lba, UINTN* BlockSize,
                                  UINTN* NumberOfBlocks);
// Read and Write take (Lba, Offset) as the linear position Lba * 4096 + Offset; a range that does
// not lie wholly inside the 48 KiB volume is refused with EFI_INVALID_PARAMETER before anything
// is read, sent or copied, and NumBytes is left as it was.
EFI_STATUS EFIAPI FvbRead(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_LBA Lba, UINTN Offset, UINTN* NumBytes,
                          UINT8* Buffer);
EFI_STATUS EFIAPI FvbWrite(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_LBA Lba, UINTN Offset, UINTN* NumBytes,
                           UINT8* Buffer);
// Pairs of (EFI_LBA, UINTN), ended by EFI_LBA_LIST_TERMINATOR; every argument is read as a 64-bit
// value, so callers pass them as EFI_LBA and UINTN, never as plain int literals.
EFI_STATUS EFIAPI FvbEraseBlocks(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, ...);

}  // namespace rpmb
