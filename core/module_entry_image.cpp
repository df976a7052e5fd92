// The core's image entry: the partition manager starts the partition here, with the address of
// its boot information as the one argument, a boot record of this system or FF-A boot
// information (ffa_handoff.h). It never returns.
#include "common/stack_guard.h"
#include "ffa_handoff.h"

namespace {

// The stack the core brings along for a manager that gives it none, as one that passes FF-A
// boot information does. It lies in the core's own data, inside the volume, which such a
// manager may map read-only: the aarch64 entry makes its pages writable before it uses them.
// A start and a Secure Boot enrollment write less than 9 KiB of stack (tests/qemu, Figures).
constexpr UINT64 kBootStackSize = 64 * 1024;

}  // namespace

extern "C" {

alignas(4096) constinit UINT8 gPartitionBootStack[kBootStackSize] = {};

// Entered with a usable stack: the one the manager gave, or the boot stack. The stack guard is
// seeded before any checked frame exists; this frame itself is not checked.
PARTITION_UNGUARDED void EFIAPI PartitionCoreEntry(const void* HandOff) {
  common::SeedStackGuard(core::IsFfaBootInfo(HandOff));
  core::StartFromHandOff(HandOff, reinterpret_cast<UINT64>(gPartitionBootStack), kBootStackSize);
}

#if defined(__aarch64__)
// x0: the boot information. Boot information that starts with the FF-A signature comes with no
// stack: the entry asks the manager to make the boot stack's pages read-write and
// execute-never (with the FF-A 1.1 memory-permission call, which a manager that hands over FF-A
// boot information serves) and moves SP to its top. It uses x0-x10, x19 and x20 only; x19 and
// x20 survive the call.
asm(R"(
    .section .text._ModuleEntryPoint, "ax"
    .global _ModuleEntryPoint
    .type _ModuleEntryPoint, %function
_ModuleEntryPoint:
    hint    #34                       // bti c: a landing pad, for a manager that branches here
    cbz     x0, 2f
    ldr     w9, [x0]
    mov     w10, #0xFFA
    cmp     w9, w10
    b.ne    2f
    mov     x19, x0
    adrp    x20, gPartitionBootStack
    add     x20, x20, :lo12:gPartitionBootStack
)"
#if defined(PARTITION_PRODUCT_SVC)
R"(
    mov     x0, #0x0089
    movk    x0, #0xC400, lsl #16      // FFA_MEM_PERM_SET, which a manager of this hand-off serves
    mov     x1, x20
    mov     x2, #(65536 / 4096)
    mov     x3, #5                    // read-write, execute-never
    mov     x4, #0
    mov     x5, #0
    mov     x6, #0
    mov     x7, #0
    svc     #0
    dsb     nsh
    isb
)"
#endif
R"(
    add     sp, x20, #(65536 >> 12), lsl #12
    mov     x0, x19
2:  b       PartitionCoreEntry
    .size _ModuleEntryPoint, . - _ModuleEntryPoint
    .text
)");
static_assert(kBootStackSize == 65536, "the entry's assembly spells the boot stack's size");
#else
void EFIAPI _ModuleEntryPoint(const void* HandOff) { PartitionCoreEntry(HandOff); }
#endif

}  // extern "C"
