// What the manager sets up in the CPU for the partition beyond its page map, as a trusted OS
// hosting it would: the physical counter readable at EL0, and, where the CPU has them, pointer
// authentication with fresh keys and branch-target checks on the partition's code pages. On a
// CPU without them nothing is set, and the images' hint instructions stay no-ops.
#pragma once

#include <cstdint>

namespace testmanager {

// Programs the counter access and the pointer-authentication keys; the SCTLR_EL1 bits that turn
// on what the CPU has (the keys' enables and BTI checks at EL0).
std::uint64_t EnablePartitionControls();

// The page-descriptor bit that makes an executable page guarded (BTI), 0 on a CPU without BTI.
std::uint64_t GuardedPageBit();

// A sentence naming what an exception from the partition means, or null when it is none of the
// protections above (a failed stack check, a branch-target or pointer-authentication fault).
const char* ProtectionFaultCause(std::uint64_t Esr, std::uint64_t Far);

}  // namespace testmanager
