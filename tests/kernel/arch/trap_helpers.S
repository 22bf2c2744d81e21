/* Helpers that raise exceptions from kernel mode with known register
 * contents, for the exception-path tests. */
#include <asm/asm.h>
#include <asm/regdef.h>

    .set    noreorder
    .set    noat

/* void test_regs_across_ade(u32 out[26], const void* unaligned)
 * Loads a pattern into every register the entry code saves, performs an
 * unaligned word load (emulated by the address-error handler) into v0 and
 * stores everything into out: at, v0, v1, a2, a3, t0-t7, s0-s7, t8, t9, fp,
 * hi, lo. */
NESTED(test_regs_across_ade, 48, ra)
    addiu   sp, sp, -48
    sw      ra, 44(sp)
    sw      s0, 40(sp)
    sw      s1, 36(sp)
    sw      s2, 32(sp)
    sw      s3, 28(sp)
    sw      s4, 24(sp)
    sw      s5, 20(sp)
    sw      s6, 16(sp)
    sw      s7, 12(sp)
    sw      fp, 8(sp)

    li      $1, 0x01a5a501
    li      $3, 0x03a5a503
    li      $6, 0x06a5a506
    li      $7, 0x07a5a507
    li      $8, 0x08a5a508
    li      $9, 0x09a5a509
    li      $10, 0x0aa5a50a
    li      $11, 0x0ba5a50b
    li      $12, 0x0ca5a50c
    li      $13, 0x0da5a50d
    li      $14, 0x0ea5a50e
    li      $15, 0x0fa5a50f
    li      $16, 0x10a5a510
    li      $17, 0x11a5a511
    li      $18, 0x12a5a512
    li      $19, 0x13a5a513
    li      $20, 0x14a5a514
    li      $21, 0x15a5a515
    li      $22, 0x16a5a516
    li      $23, 0x17a5a517
    li      $24, 0x18a5a518
    li      $25, 0x19a5a519
    li      $30, 0x1ea5a51e
    li      $2, 0x20a5a520
    mthi    $2
    li      $2, 0x21a5a521
    mtlo    $2

    lw      $2, 0(a1)

    sw      $1, 0(a0)
    sw      $2, 4(a0)
    sw      $3, 8(a0)
    sw      $6, 12(a0)
    sw      $7, 16(a0)
    sw      $8, 20(a0)
    sw      $9, 24(a0)
    sw      $10, 28(a0)
    sw      $11, 32(a0)
    sw      $12, 36(a0)
    sw      $13, 40(a0)
    sw      $14, 44(a0)
    sw      $15, 48(a0)
    sw      $16, 52(a0)
    sw      $17, 56(a0)
    sw      $18, 60(a0)
    sw      $19, 64(a0)
    sw      $20, 68(a0)
    sw      $21, 72(a0)
    sw      $22, 76(a0)
    sw      $23, 80(a0)
    sw      $24, 84(a0)
    sw      $25, 88(a0)
    sw      $30, 92(a0)
    mfhi    $2
    sw      $2, 96(a0)
    mflo    $2
    sw      $2, 100(a0)

    lw      ra, 44(sp)
    lw      s0, 40(sp)
    lw      s1, 36(sp)
    lw      s2, 32(sp)
    lw      s3, 28(sp)
    lw      s4, 24(sp)
    lw      s5, 20(sp)
    lw      s6, 16(sp)
    lw      s7, 12(sp)
    lw      fp, 8(sp)
    jr      ra
    addiu   sp, sp, 48
END(test_regs_across_ade)

/* long test_do_syscall(const long args[8], long nr, long* err)
 * Issues the system call with the o32 convention: a0-a3 in registers,
 * arguments 5 to 8 at sp + 16 ... 28. */
NESTED(test_do_syscall, 40, ra)
    addiu   sp, sp, -40
    sw      ra, 36(sp)
    sw      s0, 32(sp)
    move    s0, a2
    lw      t0, 16(a0)
    sw      t0, 16(sp)
    lw      t0, 20(a0)
    sw      t0, 20(sp)
    lw      t0, 24(a0)
    sw      t0, 24(sp)
    lw      t0, 28(a0)
    sw      t0, 28(sp)
    move    v0, a1
    lw      a1, 4(a0)
    lw      a2, 8(a0)
    lw      a3, 12(a0)
    lw      a0, 0(a0)
    syscall
    sw      a3, 0(s0)
    lw      s0, 32(sp)
    lw      ra, 36(sp)
    jr      ra
    addiu   sp, sp, 40
END(test_do_syscall)
