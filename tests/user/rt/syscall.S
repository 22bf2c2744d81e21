/* long __syscall7(long nr, long a0, long a1, long a2, long a3, long a4, long a5, long a6)
 * The o32 convention: number in v0, the first four arguments in a0-a3, the
 * fifth to seventh on the stack at 16(sp), 20(sp) and 24(sp) (the seventh
 * for calls whose 64-bit pairs start on an even register, such as
 * sync_file_range); the kernel sets a3 when v0 holds an error number.
 * Errors come back negated. */
#include <asm/regdef.h>

    .text
    .set    noreorder
    .globl  __syscall7
    .type   __syscall7, @function
__syscall7:
    addiu   sp, sp, -32
    lw      t0, 52(sp)          /* our sixth argument: the call's fifth */
    lw      t1, 56(sp)          /* our seventh argument: the call's sixth */
    lw      t2, 60(sp)          /* our eighth argument: the call's seventh */
    sw      t0, 16(sp)
    sw      t1, 20(sp)
    sw      t2, 24(sp)
    move    v0, a0
    move    a0, a1
    move    a1, a2
    move    a2, a3
    lw      a3, 48(sp)          /* our fifth argument: the call's fourth */
    syscall
    beqz    a3, 1f
    nop
    subu    v0, zero, v0
1:  jr      ra
    addiu   sp, sp, 32
    .size   __syscall7, . - __syscall7
