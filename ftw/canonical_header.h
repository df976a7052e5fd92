// The canonical work-space header: the only header a valid work space may carry.
#pragma once

#include "efi_types.h"

namespace ftw {

// Builds it into out (32 bytes): signature, JournalCapacity, the CRC-32 over all 32 bytes while
// CRC, state and reserved bytes are still erased, then state 0xFE (WS_VALID marked).
void BuildCanonicalHeader(UINT8* out, UINT64 journalCapacity);

// A work space is valid when its first 32 bytes equal the canonical header byte for byte.
bool IsWorkSpaceValid(const UINT8* workSpace);

}  // namespace ftw
