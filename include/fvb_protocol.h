// EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL (PI shape), installed by RpmbFlash under MM_FVB_PROTOCOL_GUID.
#pragma once

#include "efi_status.h"
#include "efi_types.h"
#include "store_geometry.h"

using EFI_FVB_ATTRIBUTES_2 = UINT32;

struct EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL;
using EFI_FVB_GET_ATTRIBUTES = EFI_STATUS(EFIAPI*)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This,
                                                   EFI_FVB_ATTRIBUTES_2* Attributes);
using EFI_FVB_SET_ATTRIBUTES = EFI_STATUS(EFIAPI*)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This,
                                                   EFI_FVB_ATTRIBUTES_2* Attributes);
using EFI_FVB_GET_PHYSICAL_ADDRESS = EFI_STATUS(EFIAPI*)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This,
                                                         EFI_PHYSICAL_ADDRESS* Address);
using EFI_FVB_GET_BLOCK_SIZE = EFI_STATUS(EFIAPI*)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This,
                                                   EFI_LBA Lba, UINTN* BlockSize, UINTN* NumberOfBlocks);
using EFI_FVB_READ = EFI_STATUS(EFIAPI*)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_LBA Lba,
                                         UINTN Offset, UINTN* NumBytes, UINT8* Buffer);
using EFI_FVB_WRITE = EFI_STATUS(EFIAPI*)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_LBA Lba,
                                          UINTN Offset, UINTN* NumBytes, UINT8* Buffer);
// Variadic: pairs (EFI_LBA Lba, UINTN NumberOfLba) ended by EFI_LBA_LIST_TERMINATOR. On x86_64
// the callee reads them with __builtin_ms_va_list because the interface uses the ms_abi.
using EFI_FVB_ERASE_BLOCKS = EFI_STATUS(EFIAPI*)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, ...);

inline constexpr EFI_LBA EFI_LBA_LIST_TERMINATOR = 0xFFFFFFFFFFFFFFFFULL;

struct EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL {
  EFI_FVB_GET_ATTRIBUTES GetAttributes;
  EFI_FVB_SET_ATTRIBUTES SetAttributes;
  EFI_FVB_GET_PHYSICAL_ADDRESS GetPhysicalAddress;
  EFI_FVB_GET_BLOCK_SIZE GetBlockSize;
  EFI_FVB_READ Read;
  EFI_FVB_WRITE Write;
  EFI_FVB_ERASE_BLOCKS EraseBlocks;
  EFI_HANDLE ParentHandle;
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL) == 64);

// The published record: the interface, then the handle, then the mirror base, back to back, so
// that the 64-bit word at byte offset 0x48 of the interface is the volume's base address.
inline constexpr UINTN FVB_MIRROR_BASE_OFFSET = 0x48;

// Volume geometry shared by RpmbFlash, SafeWrite and VarService: the build's (store_geometry.h).
inline constexpr UINTN RPMB_BLOCK_SIZE = BUILD_STORE_GEOMETRY.BlockSize;
inline constexpr UINTN RPMB_NUM_BLOCKS = BUILD_STORE_GEOMETRY.NumBlocks;
inline constexpr UINTN RPMB_VOLUME_SIZE = StoreVolumeSize(BUILD_STORE_GEOMETRY);
inline constexpr UINTN VOLUME_REGION_SIZE = BUILD_STORE_GEOMETRY.RegionSize;
inline constexpr UINTN VARIABLE_STORE_REGION_OFFSET = 0;
inline constexpr UINTN FTW_WORK_SPACE_REGION_OFFSET = VOLUME_REGION_SIZE;
inline constexpr UINTN FTW_SPARE_REGION_OFFSET = 2 * VOLUME_REGION_SIZE;

// EFI_FVB_ATTRIBUTES_2 bits.
inline constexpr UINT32 EFI_FVB2_READ_DISABLED_CAP = 0x00000001;
inline constexpr UINT32 EFI_FVB2_READ_ENABLED_CAP = 0x00000002;
inline constexpr UINT32 EFI_FVB2_READ_STATUS = 0x00000004;
inline constexpr UINT32 EFI_FVB2_WRITE_DISABLED_CAP = 0x00000008;
inline constexpr UINT32 EFI_FVB2_WRITE_ENABLED_CAP = 0x00000010;
inline constexpr UINT32 EFI_FVB2_WRITE_STATUS = 0x00000020;
inline constexpr UINT32 EFI_FVB2_LOCK_CAP = 0x00000040;
inline constexpr UINT32 EFI_FVB2_LOCK_STATUS = 0x00000080;
inline constexpr UINT32 EFI_FVB2_STICKY_WRITE = 0x00000200;
inline constexpr UINT32 EFI_FVB2_MEMORY_MAPPED = 0x00000400;
inline constexpr UINT32 EFI_FVB2_ERASE_POLARITY = 0x00000800;
