/* Building and unwinding the saved-register frame (pt_regs) of every
 * exception entry.  Assembly only. */
#pragma once

#include <asm/asm.h>
#include <asm/mipsregs.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>

/* Execution hazard barrier after a CP0 write that changes what the next
 * instructions may do. */
#define IRQ_HAZARD     \
    sll $0, $0, 1;     \
    sll $0, $0, 1;     \
    sll $0, $0, 1;     \
    sll $0, $0, 3

    .macro  SAVE_AT
    .set    push
    .set    noat
    sw      $1, PT_R(1)(sp)
    .set    pop
    .endm

    .macro  SAVE_TEMP
    mfhi    v1
    sw      $8, PT_R(8)(sp)
    sw      $9, PT_R(9)(sp)
    sw      v1, PT_HI(sp)
    mflo    v1
    sw      $10, PT_R(10)(sp)
    sw      $11, PT_R(11)(sp)
    sw      v1, PT_LO(sp)
    sw      $12, PT_R(12)(sp)
    sw      $13, PT_R(13)(sp)
    sw      $14, PT_R(14)(sp)
    sw      $15, PT_R(15)(sp)
    sw      $24, PT_R(24)(sp)
    .endm

    .macro  SAVE_STATIC
    sw      $16, PT_R(16)(sp)
    sw      $17, PT_R(17)(sp)
    sw      $18, PT_R(18)(sp)
    sw      $19, PT_R(19)(sp)
    sw      $20, PT_R(20)(sp)
    sw      $21, PT_R(21)(sp)
    sw      $22, PT_R(22)(sp)
    sw      $23, PT_R(23)(sp)
    sw      $30, PT_R(30)(sp)
    .endm

/* The minimal group.  Only k0 and k1 are touched before the frame exists.
 * An entry with Status.CU0 set came from the kernel and nests below the
 * interrupted stack pointer; otherwise the frame goes below this CPU's
 * kernelsp word, found through Context (CPU number << 25).  EPC is stored
 * plus epc_step (the system-call entry's return skips the syscall), and ra,
 * saved, is left holding Status. */
    .macro  SAVE_SOME epc_step=0
    .set    push
    .set    noat
    .set    noreorder
    mfc0    k0, $12
    sll     k0, k0, 3
    bltz    k0, 8f
    move    k1, sp
    mfc0    k1, $4
    srl     k1, k1, 23
    lui     k0, %hi(kernelsp)
    addu    k1, k1, k0
    lw      k1, %lo(kernelsp)(k1)
8:  sw      sp, PT_R(29) - PT_SIZE(k1)
    addiu   sp, k1, -PT_SIZE
    sw      $3, PT_R(3)(sp)
    sw      $31, PT_R(31)(sp)
    sw      $0, PT_R(0)(sp)
    mfc0    $31, $12
    sw      $2, PT_R(2)(sp)
    sw      $31, PT_STATUS(sp)
    sw      $4, PT_R(4)(sp)
    mfc0    v1, $13
    sw      $5, PT_R(5)(sp)
    sw      v1, PT_CAUSE(sp)
    sw      $6, PT_R(6)(sp)
    mfc0    v1, $14
    sw      $7, PT_R(7)(sp)
    .if     \epc_step
    addiu   v1, v1, \epc_step
    .endif
    sw      v1, PT_EPC(sp)
    sw      $25, PT_R(25)(sp)
    sw      $28, PT_R(28)(sp)
    ori     $28, sp, THREAD_MASK
    xori    $28, $28, THREAD_MASK
    .set    pop
    .endm

    .macro  SAVE_ALL
    SAVE_SOME
    SAVE_AT
    SAVE_TEMP
    SAVE_STATIC
    .endm

    .macro  RESTORE_AT
    .set    push
    .set    noat
    lw      $1, PT_R(1)(sp)
    .set    pop
    .endm

    .macro  RESTORE_TEMP
    lw      $24, PT_LO(sp)
    lw      $8, PT_R(8)(sp)
    lw      $9, PT_R(9)(sp)
    mtlo    $24
    lw      $24, PT_HI(sp)
    lw      $10, PT_R(10)(sp)
    lw      $11, PT_R(11)(sp)
    mthi    $24
    lw      $12, PT_R(12)(sp)
    lw      $13, PT_R(13)(sp)
    lw      $14, PT_R(14)(sp)
    lw      $15, PT_R(15)(sp)
    lw      $24, PT_R(24)(sp)
    .endm

    .macro  RESTORE_STATIC
    lw      $16, PT_R(16)(sp)
    lw      $17, PT_R(17)(sp)
    lw      $18, PT_R(18)(sp)
    lw      $19, PT_R(19)(sp)
    lw      $20, PT_R(20)(sp)
    lw      $21, PT_R(21)(sp)
    lw      $22, PT_R(22)(sp)
    lw      $23, PT_R(23)(sp)
    lw      $30, PT_R(30)(sp)
    .endm

/* Everything of the minimal group but sp.  Status comes back from the frame
 * except the interrupt-mask bits, which keep their current value so that
 * mask changes made while the exception was handled persist.  Interrupts
 * are off on every path that gets here, so the first Status write, which
 * only clears EXL, ERL and KSU on the way to the second, needs no barrier. */
    .macro  RESTORE_SOME
    .set    push
    .set    noat
    .set    noreorder
    mfc0    a0, $12
    ori     a0, a0, 0x1f
    xori    a0, a0, 0x1f
    mtc0    a0, $12
    lw      v0, PT_STATUS(sp)
    xor     v1, v0, a0
    andi    v1, v1, 0xff00
    xor     v0, v0, v1
    mtc0    v0, $12
    lw      v1, PT_EPC(sp)
    mtc0    v1, $14
    lw      $31, PT_R(31)(sp)
    lw      $28, PT_R(28)(sp)
    lw      $25, PT_R(25)(sp)
    lw      $7, PT_R(7)(sp)
    lw      $6, PT_R(6)(sp)
    lw      $5, PT_R(5)(sp)
    lw      $4, PT_R(4)(sp)
    lw      $3, PT_R(3)(sp)
    lw      $2, PT_R(2)(sp)
    .set    pop
    .endm

    .macro  RESTORE_SP_AND_RET
    .set    push
    .set    noreorder
    lw      sp, PT_R(29)(sp)
    eret
    .set    pop
    .endm

    .macro  RESTORE_ALL
    RESTORE_TEMP
    RESTORE_STATIC
    RESTORE_AT
    RESTORE_SOME
    lw      sp, PT_R(29)(sp)
    .endm

/* Interrupt-state settings after the save: CU0 set, EXL, ERL and KSU
 * cleared, and IE off (CLI), on (STI) or as interrupted (KMODE). */
    .macro  CLI
    mfc0    t0, $12
    li      t1, ST0_CU0 | 0x1f
    or      t0, t0, t1
    xori    t0, t0, 0x1f
    mtc0    t0, $12
    IRQ_HAZARD
    .endm

    .macro  STI
    mfc0    t0, $12
    li      t1, ST0_CU0 | 0x1f
    or      t0, t0, t1
    xori    t0, t0, 0x1e
    mtc0    t0, $12
    IRQ_HAZARD
    .endm

/* STI straight after SAVE_SOME (Status still in ra) for a caller whose next
 * instructions neither touch mapped memory nor depend on the moment
 * interrupts open: before the write EXL masked them, and the write changes
 * nothing else that such instructions see. */
    .macro  STI_NOHAZARD
    li      t1, ST0_CU0 | 0x1f
    or      t0, $31, t1
    xori    t0, t0, 0x1e
    mtc0    t0, $12
    .endm

    .macro  KMODE
    mfc0    t0, $12
    li      t1, ST0_CU0 | 0x1e
    or      t0, t0, t1
    xori    t0, t0, 0x1e
    mtc0    t0, $12
    IRQ_HAZARD
    .endm

/* Interrupt enable alone, for the return path. */
    .macro  LOCAL_IRQ_DISABLE
    mfc0    t0, $12
    ori     t0, t0, 1
    xori    t0, t0, 1
    mtc0    t0, $12
    IRQ_HAZARD
    .endm

    .macro  LOCAL_IRQ_ENABLE
    mfc0    t0, $12
    ori     t0, t0, 1
    mtc0    t0, $12
    IRQ_HAZARD
    .endm
