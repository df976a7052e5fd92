// What a block device lets the write engine leave out.
#pragma once

#include "fvb_protocol.h"

namespace ftw {

// True when the device's handle also carries MM_FVB_IN_PLACE_WRITE_PROTOCOL_GUID: its Write
// replaces bytes whatever they held, so an erase before a write changes nothing that lasts.
// Asked afresh each time, so a device published after SafeWrite's start counts too. When the
// question cannot be answered (no database answer, more such devices than it looks at), the
// answer is false and the engine keeps every erase, as a flash device needs.
bool OverwritesInPlace(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* device);

}  // namespace ftw
