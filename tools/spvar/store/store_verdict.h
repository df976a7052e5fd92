// What a file is before the partition boots over it, and so what the partition's next start does
// with it. The judgement is made by the partition's own volume checks (the validity test, the
// header repair and the work-space test of RpmbFlash), so it cannot disagree with the boot.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store_geometry.h"

namespace spvar {

enum class StoreKind {
  Blank,         // all erased, or a formatting cut short: the partition formats it
  Valid,         // taken as it is
  HeaderRepair,  // a damaged volume header in front of a sound store: rewritten, the store kept
  Restore,       // a rewrite of the variable region was cut: restored from the spare area
  NotAStore,     // anything else: the partition would format it, and whatever it held is lost
};

struct StoreVerdict {
  StoreKind Kind = StoreKind::NotAStore;
  std::string Why;               // for NotAStore and HeaderRepair: what is wrong, in words
  uint64_t KeptVariables = 0;    // for HeaderRepair: the variables the rewrite keeps
  // What the next start does, as a sentence without subject: "rewrites the volume header and
  // keeps 3 variables".
  std::string NextStart;
};

// FileSize is the size of the whole file; Bytes its contents (empty when too large to read).
// Geometry is the partition's; a store of another geometry is for the caller to refuse first.
StoreVerdict JudgeStore(const std::vector<uint8_t>& bytes, uint64_t fileSize,
                        const STORE_GEOMETRY& geometry = DEFAULT_STORE_GEOMETRY);

}  // namespace spvar
