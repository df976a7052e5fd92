// The driver's one instance record. Its Fvb, Handle and MirrorBase fields form the published record
// that SafeWrite and VarService read: the volume's base address is the 64-bit word at byte offset
// 0x48 of the installed interface.
#pragma once

#include <cstddef>

#include "fvb_protocol.h"
#include "mm_system_table.h"

namespace rpmb {

inline constexpr UINT32 RPMB_FVB_SIGNATURE = 0x626D7072;  // "rpmb"
inline constexpr UINT16 RPMB_FVB_BLOCK_SIZE = RPMB_BLOCK_SIZE;
inline constexpr UINT16 RPMB_FVB_NUM_BLOCKS = RPMB_NUM_BLOCKS;
inline constexpr UINTN RPMB_FVB_VOLUME_SIZE = UINTN{RPMB_FVB_BLOCK_SIZE} * RPMB_FVB_NUM_BLOCKS;
inline constexpr UINTN RPMB_FVB_MIRROR_PAGES = RPMB_FVB_VOLUME_SIZE / EFI_PAGE_SIZE;

// READ_ENABLED_CAP | READ_STATUS | WRITE_ENABLED_CAP | WRITE_STATUS | STICKY_WRITE |
// MEMORY_MAPPED | ERASE_POLARITY.
inline constexpr UINT32 RPMB_FVB_ATTRIBUTES = 0x00000E36;

struct RPMB_FVB_INSTANCE;
using RPMB_INITIALIZE_STORE = EFI_STATUS (*)(RPMB_FVB_INSTANCE* Instance);

struct RPMB_FVB_INSTANCE {
  UINT32 Signature;
  RPMB_INITIALIZE_STORE InitializeStore;
  UINT8 Initialized;  // 0 until the store has been loaded (and formatted if it was not valid)
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL Fvb;
  EFI_HANDLE Handle;
  UINT64 MirrorBase;  // 12 pages that equal the RPMB store once Initialized is 1
  UINT16 BlockSize;
  UINT16 NumBlocks;
};
static_assert(offsetof(RPMB_FVB_INSTANCE, InitializeStore) == 0x08);
static_assert(offsetof(RPMB_FVB_INSTANCE, Initialized) == 0x10);
static_assert(offsetof(RPMB_FVB_INSTANCE, Fvb) == 0x18);
static_assert(offsetof(RPMB_FVB_INSTANCE, Handle) == 0x58);
static_assert(offsetof(RPMB_FVB_INSTANCE, MirrorBase) == 0x60);
static_assert(offsetof(RPMB_FVB_INSTANCE, BlockSize) == 0x68);
static_assert(offsetof(RPMB_FVB_INSTANCE, NumBlocks) == 0x6A);
static_assert(sizeof(RPMB_FVB_INSTANCE) == 0x70);
static_assert(offsetof(RPMB_FVB_INSTANCE, MirrorBase) - offsetof(RPMB_FVB_INSTANCE, Fvb) == FVB_MIRROR_BASE_OFFSET,
              "consumers read the volume base at offset 0x48 of the interface");
static_assert(RPMB_FVB_VOLUME_SIZE == RPMB_VOLUME_SIZE);

// The services table kept by the entry point for later allocations.
extern const EFI_MM_SYSTEM_TABLE* gMmst;
extern RPMB_FVB_INSTANCE gInstance;

// The operations receive the interface and step back to the record around it.
inline RPMB_FVB_INSTANCE* InstanceFromFvb(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This) {
  auto* bytes = reinterpret_cast<UINT8*>(const_cast<EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL*>(This));
  return reinterpret_cast<RPMB_FVB_INSTANCE*>(bytes - offsetof(RPMB_FVB_INSTANCE, Fvb));
}

inline UINT8* Mirror(const RPMB_FVB_INSTANCE* Instance) { return reinterpret_cast<UINT8*>(Instance->MirrorBase); }

}  // namespace rpmb
