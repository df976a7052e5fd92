// Matching of language codes for the "Lang"/"PlatformLang" synchronisation: 3-letter ISO 639-2
// codes written back to back ("engfra") and ';'-separated RFC 4646 tags ("en-US;fr-FR"). The
// strings come from variable data, so every routine is bounded by the bytes it is given and
// never assumes a terminator.
#pragma once

#include "efi_types.h"

namespace var {

// An ASCII string of at most Size bytes, ending at its first null byte if it has one.
struct AsciiText {
  const char* Data = nullptr;
  UINTN Length = 0;
};
AsciiText BoundedAscii(const void* data, UINTN size);

// A piece of a codes string (one entry).
struct AsciiSlice {
  const char* Data = nullptr;
  UINTN Length = 0;
};

// ISO 639-2: the first 3-letter entry of Codes that equals the first min(3, length) characters
// of Requested (comparison stops early at a null in either). False when none does.
[[nodiscard]] bool BestIsoMatch(AsciiText Codes, AsciiText Requested, AsciiSlice* Best);

// RFC 4646: the first entry of Codes whose first L characters equal the requested tag (L = its
// length up to ';'), cutting L back at '-' until something matches. False when nothing does.
[[nodiscard]] bool BestRfcMatch(AsciiText Codes, AsciiText Requested, AsciiSlice* Best);

// Index of Best among the entries of Codes; 0 when it is not there.
UINTN IsoIndexOf(AsciiText Codes, AsciiSlice Best);
UINTN RfcIndexOf(AsciiText Codes, AsciiSlice Best);

// The entry at Index; false when Codes has fewer entries (the synchronisation is then skipped).
[[nodiscard]] bool IsoEntryAt(AsciiText Codes, UINTN Index, AsciiSlice* Entry);
[[nodiscard]] bool RfcEntryAt(AsciiText Codes, UINTN Index, AsciiSlice* Entry);

}  // namespace var
