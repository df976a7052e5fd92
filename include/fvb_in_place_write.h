// A capability that a block device may publish beside its block interface: its Write replaces the
// bytes it is given whatever they held, so nothing needs erasing before a write. RPMB storage
// behaves so (every write replaces whole frames); NOR flash does not (a program can only clear
// bits, so a block must be erased first). SafeWrite leaves out the erases, and on such a spare
// area the save and restore of its earlier contents, only for devices that carry it.
#pragma once

#include "efi_types.h"

// Installed under MM_FVB_IN_PLACE_WRITE_PROTOCOL_GUID on the handle that carries the device's
// EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL. Its presence is the capability; the record only versions it.
struct MM_FVB_IN_PLACE_WRITE_PROTOCOL {
  UINT32 Revision;
  UINT32 Reserved;
};
static_assert(sizeof(MM_FVB_IN_PLACE_WRITE_PROTOCOL) == 8);

inline constexpr UINT32 MM_FVB_IN_PLACE_WRITE_REVISION = 1;
