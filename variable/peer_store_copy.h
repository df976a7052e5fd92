// What of a store the normal world may see. At boot time the peer's runtime copies mirror the
// stores byte for byte; from the exit-boot-services request on, a variable without runtime access
// is the firmware's own secret, so its record reaches the peer marked deleted with its name and
// data cleared: the peer's reader steps over it by its sizes, as over any retired record, and not
// one byte of its name or value is ever written to normal-world memory.
#pragma once

#include "efi_types.h"

namespace var {

enum class BootOnlyRecords : UINT8 { Shown, Hidden };

// Writes bytes [Begin, End) of the store at Source into Peer (the peer's copy, in the same store
// coordinates). The records are found by a bounded walk of the whole source store, so a record
// that straddles Begin or End is hidden as well as one inside.
void CopyStoreToPeer(UINT8* Peer, UINT8* Source, UINTN Begin, UINTN End, bool AuthFormat, BootOnlyRecords Rule);

}  // namespace var
