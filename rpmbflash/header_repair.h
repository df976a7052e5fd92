// A volume header can go bad on its own (one flipped bit of its checksum, its signature or the
// store's GUID) while every variable behind it is intact. Formatting would then throw away all of
// them, Secure Boot keys included, for one wrong bit; so when the store behind the header is sound
// the header is rewritten in place and the store kept. Only a volume with nothing worth keeping is
// formatted.
#pragma once

#include "rpmb_instance.h"

namespace rpmb {

struct KEPT_STORE {
  UINTN Variables;  // records in a live state (live or being replaced)
  bool AuthFormat;  // the record layout the store's records walk in
};

// Whether the variable region behind a volume or store header that failed its checks holds a
// store worth keeping: records that walk from the first one after the standard 0x48-byte volume
// header and 28-byte store header to the end of the used part without one reaching past the
// region, and at least one of them in a live state. Any field of the store header may be
// damaged: when its GUID is, the layout the records walk in decides.
[[nodiscard]] bool FindKeptStore(const UINT8* Volume, KEPT_STORE* Kept);

// Writes the standard store header (with Kept's layout) and then the standard volume header over
// whichever of them differs; every record stays where it is. A power loss in between leaves a
// header that still fails its checks over the same sound store, so the next start repairs again.
EFI_STATUS RepairVolumeHeader(RPMB_FVB_INSTANCE* Instance, const KEPT_STORE& Kept);

}  // namespace rpmb
