// Loading the RPMB store into the mirror, its validity test and the formatting of a store that
// does not hold a valid NV-data volume with a variable store.
#pragma once

#include "rpmb_instance.h"

namespace rpmb {

// Size of the formatted image's written part: the volume header and the variable store header.
inline constexpr UINTN RPMB_FORMATTED_HEADER_SIZE = 0x64;
inline constexpr UINT16 RPMB_FV_HEADER_LENGTH = 0x48;
inline constexpr UINTN VAR_STORE_HEADER_SIZE = 28;

// The first 0x64 bytes of a freshly formatted volume: the volume header and the store header of
// the authenticated layout. Image is zeroed by the caller.
void BuildFormattedHeader(UINT8* Image);

// True when Volume (the 16 KiB variable region and beyond) starts with a valid NV-data volume
// header followed by a variable store header of the right size, formatted and healthy: exactly
// the store the variable service opens.
[[nodiscard]] bool IsValidStore(const UINT8* Volume);
// Whether the volume's work-space region holds a fault-tolerant-write work space.
bool HoldsWorkSpace(const UINT8* Volume);

// Loads the store once; repairs a damaged volume header in front of a sound store
// (header_repair.h) and formats a store that is neither valid nor worth keeping. A failed load formats nothing and leaves
// Initialized 0, so the next Read or Write tries again.
EFI_STATUS InitializeStore(RPMB_FVB_INSTANCE* Instance);

}  // namespace rpmb
