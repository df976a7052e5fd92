// CRC-32 of the IEEE 802.3 kind: reflected polynomial 0xEDB88320, initial value all ones, final
// complement. Seals the canonical work-space header.
#pragma once

#include "efi_types.h"

namespace ftw {

UINT32 Crc32(const UINT8* data, UINTN length);

}  // namespace ftw
