// Entry at EL1 (qemu's virt machine starts an ELF kernel there), the exception vectors, and the
// switch into and out of the partition at EL0. Every register of the partition is saved in a
// frame on the manager's stack at each exception and restored from it at the return, so the
// partition keeps x8-x30 and SP_EL0 across its supervisor calls; x0-x7 carry the answer.

    .equ FRAME_SIZE, 272   // x0-x30, SP_EL0, ELR_EL1, SPSR_EL1 (34 words)

    .section .text.start, "ax"
    .global _start
_start:
    ldr     x0, =manager_stack_top
    mov     sp, x0
    adr     x0, vectors
    msr     vbar_el1, x0
    mov     x0, #(3 << 20)          // FP and SIMD usable at EL0 and EL1
    msr     cpacr_el1, x0
    isb
    bl      ManagerMain             // never returns
1:  wfi
    b       1b

    .text
// Copies the partition's registers from the frame at x0 to the top of the manager's stack (where
// every later exception from EL0 saves them) and returns to EL0 with them.
    .global EnterPartition
EnterPartition:
    ldr     x1, =manager_stack_top
    sub     x1, x1, #FRAME_SIZE
    mov     sp, x1
    mov     x2, #(FRAME_SIZE / 8)
1:  ldr     x3, [x0], #8
    str     x3, [x1], #8
    subs    x2, x2, #1
    b.ne    1b
    b       restore_frame

    .macro save_frame
    sub     sp, sp, #FRAME_SIZE
    stp     x0, x1, [sp, #0]
    stp     x2, x3, [sp, #16]
    stp     x4, x5, [sp, #32]
    stp     x6, x7, [sp, #48]
    stp     x8, x9, [sp, #64]
    stp     x10, x11, [sp, #80]
    stp     x12, x13, [sp, #96]
    stp     x14, x15, [sp, #112]
    stp     x16, x17, [sp, #128]
    stp     x18, x19, [sp, #144]
    stp     x20, x21, [sp, #160]
    stp     x22, x23, [sp, #176]
    stp     x24, x25, [sp, #192]
    stp     x26, x27, [sp, #208]
    stp     x28, x29, [sp, #224]
    mrs     x0, sp_el0
    stp     x30, x0, [sp, #240]
    mrs     x0, elr_el1
    mrs     x1, spsr_el1
    stp     x0, x1, [sp, #256]
    .endm

lower_sync:
    save_frame
    mov     x0, sp
    bl      HandleLowerSync
restore_frame:
    ldp     x0, x1, [sp, #256]
    msr     elr_el1, x0
    msr     spsr_el1, x1
    ldp     x30, x0, [sp, #240]
    msr     sp_el0, x0
    ldp     x0, x1, [sp, #0]
    ldp     x2, x3, [sp, #16]
    ldp     x4, x5, [sp, #32]
    ldp     x6, x7, [sp, #48]
    ldp     x8, x9, [sp, #64]
    ldp     x10, x11, [sp, #80]
    ldp     x12, x13, [sp, #96]
    ldp     x14, x15, [sp, #112]
    ldp     x16, x17, [sp, #128]
    ldp     x18, x19, [sp, #144]
    ldp     x20, x21, [sp, #160]
    ldp     x22, x23, [sp, #176]
    ldp     x24, x25, [sp, #192]
    ldp     x26, x27, [sp, #208]
    ldp     x28, x29, [sp, #224]
    add     sp, sp, #FRAME_SIZE
    eret

lower_other:
    save_frame
    mov     x0, sp
    bl      HandleLowerOther        // never returns

own_exception:
    save_frame
    mov     x0, sp
    bl      HandleOwnException      // never returns

// 16 entries of 0x80 bytes: current EL with SP_EL0, current EL with SP_ELx, lower EL AArch64,
// lower EL AArch32; each sync, IRQ, FIQ, SError.
    .balign 2048
vectors:
    .irp n, 0, 1, 2, 3, 4, 5, 6, 7
    .balign 128
    b       own_exception
    .endr
    .balign 128
    b       lower_sync
    .irp n, 9, 10, 11, 12, 13, 14, 15
    .balign 128
    b       lower_other
    .endr
