// Loading the RPMB store into the mirror, its validity test and the formatting of a store that
// does not hold a valid NV-data volume with a variable store.
#pragma once

#include "rpmb_instance.h"

namespace rpmb {

// Size of the formatted image's written part: the volume header and the variable store header.
inline constexpr UINTN RPMB_FORMATTED_HEADER_SIZE = 0x64;
inline constexpr UINT16 RPMB_FV_HEADER_LENGTH = 0x48;
inline constexpr UINTN VAR_STORE_HEADER_SIZE = 28;

// True when Volume (the 16 KiB variable region and beyond) starts with a valid NV-data volume
// header followed by a variable store header of the right size.
[[nodiscard]] bool IsValidStore(const UINT8* Volume);
// Whether the volume's work-space region holds a fault-tolerant-write work space.
bool HoldsWorkSpace(const UINT8* Volume);

// Loads the store once; formats it when it is not valid. A failed load formats nothing and leaves
// Initialized 0, so the next Read or Write tries again.
EFI_STATUS InitializeStore(RPMB_FVB_INSTANCE* Instance);

}  // namespace rpmb
