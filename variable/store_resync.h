// Damage in the middle of a store: one record header gone bad (a flipped byte of its magic or of
// a size) while the records after it are intact. The plain walk stops at the damage and takes
// everything after it for the traces of an interrupted write, so a compaction would drop every
// record behind it. A start instead resynchronises on the next record header that checks, when
// the records from there walk cleanly to the end of the used part, and keeps them; nothing that
// does not check is kept. The same answer serves the firmware and the offline decoder.
#pragma once

#include "var_store_format.h"

namespace var {

// What a compaction of a store keeps: the records from the first one up to KeptEnd, then, when
// Resumed is set, the records from Resumed to the end. Without damage, or when no record after
// it can be trusted, KeptEnd is the store end and Resumed null: the plain walk.
struct STORE_RUNS {
  UINT8* KeptEnd;
  UINT8* Resumed;
  UINT8* Damaged;  // where the dropped bytes start (null without a resynchronisation)
};

// A record header that checks: the magic, a state the format writes, reserved byte 0, attributes
// that are written and without the append bit, a name of at least one character that ends with
// its null, and the whole record before End.
[[nodiscard]] bool RecordChecks(const UINT8* Record, const UINT8* End, bool AuthFormat);

[[nodiscard]] STORE_RUNS FindStoreRuns(UINT8* First, UINT8* End, bool AuthFormat);

}  // namespace var
