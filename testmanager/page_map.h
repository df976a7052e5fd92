// The identity map: 4 KiB pages over the range the manager uses, with the partition's EL0
// permissions in the page entries, and the memory attributes the partition asks for read from and
// written into them.
#pragma once

#include <cstdint>

namespace testmanager {

// The page entry that maps Address, or null when the manager maps it with no page of its own.
std::uint64_t* PageEntry(std::uint64_t Address);
// [Base, Base + Length) lies inside the partition's memory.
bool InPartition(std::uint64_t Base, std::uint64_t Length);

// The map of a new boot (strict or lenient as gState.Flags says), then the MMU and the caches on,
// without cache maintenance or CTR_EL0 at EL0 (SetAttributes maintains the caches instead).
void BuildMap();
void EnableMmu();

// The partition's memory attributes (SP_MEMORY_*) of a page entry, and a page's entry set to
// them; Set answers false for a value that means nothing.
std::uint32_t AttributesOf(std::uint64_t Entry);
bool SetAttributes(std::uint64_t Base, std::uint64_t Pages, std::uint64_t Attributes);

// Stops the machine when a page of partition memory is writable and executable at EL0.
void CheckNoWritableCode();

}  // namespace testmanager
