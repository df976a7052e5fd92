// What the records of each store hold, kept between requests so that QueryVariableInfo costs
// the same at any store size. Every figure is a sum of stored lengths (the distance from a
// record to the next), hardware-error records (NV and 0x8) apart from the others, exactly as a
// walk over the store sums them. The figures hold for one StoreGeneration: every change of a
// record (an append, a state change) brings them along, every rewrite of a store (start-up,
// reclaim, a reloaded NV copy) counts them afresh, and a change that did neither leaves them
// out of date, to be counted afresh by the next query that needs them.
#pragma once

#include "efi_types.h"

namespace var {

struct STORE_SPACE {
  UINT64 LiveCommon;      // the 0x3F records
  UINT64 LiveHwErr;
  UINT64 AllCommon;       // every record, whatever its state
  UINT64 AllHwErr;
  UINT64 BeingReplaced;   // how many 0x3E records the store holds (normally none between requests)
};

struct VAR_SPACE_TOTALS {
  STORE_SPACE Volatile;
  STORE_SPACE Nv;
  UINT64 Generation;  // the StoreGeneration the figures hold for
  BOOLEAN Known;      // false until the first count
};

}  // namespace var
