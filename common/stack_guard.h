// The stack protector of the images (-fstack-protector-strong). The guard is seeded from the
// variant's boot entropy before any checked frame exists, and a failed check stops the partition
// where it is, with a trap that the partition manager reports (on AArch64 a BRK with the
// immediate below). Where the guard lives depends on the variant:
// - x86_64: one global word per image, seeded at each image's entry;
// - aarch64-product: one word for the whole partition, found through TPIDR_EL0 (which the
//   manager leaves 0 at entry and preserves), installed and seeded by the core's entry. A global
//   guard would be reached through the GOT, which the core reads before it has relocated itself.
#pragma once

#include "efi_types.h"

// Functions that run before the guard is seeded carry this: their own frames are not checked.
#define PARTITION_UNGUARDED __attribute__((no_stack_protector, noinline))

namespace common {

// The immediate of the BRK that a failed check executes on AArch64 ("SP").
inline constexpr UINT16 STACK_CHECK_FAILED_BRK = 0x5350;

// Seeds the guard the calling image uses (on aarch64-product, the partition's, once); called
// first by every image entry. Nothing where the variant has no stack protector. FfaHandOff: the
// manager handed over FF-A boot information, so it serves the FF-A 1.1 memory-permission calls;
// a manager of the boot record is asked with direct requests only (one may end a partition that
// makes a call it does not know).
// The drivers' entries pass nothing: by then the partition's guard is in place.
PARTITION_UNGUARDED void SeedStackGuard(bool FfaHandOff = false);

// What the variant's CPU gives at EL0 without asking the manager: a word that differs between
// boots and between images (see the variant's file for its sources).
PARTITION_UNGUARDED UINT64 BootEntropy();

// A guard from the entropy and a word that differs per image: every input bit reaches every
// output bit (SplitMix64's finalizer), and the low byte is zero, so that an overflow by a string
// that ends in its terminator cannot write the guard back.
PARTITION_UNGUARDED UINT64 GuardFrom(UINT64 Entropy, UINT64 Salt);

}  // namespace common
