/* Program entry: the stack holds argc, the argument vector and the
 * environment vector.  main's result becomes the exit status. */
#include <asm/regdef.h>

    .section .text.start, "ax"
    .set    noreorder
    .globl  _start
    .type   _start, @function
_start:
    lw      a0, 0(sp)
    addiu   a1, sp, 4
    sll     t0, a0, 2
    addu    a2, a1, t0
    addiu   a2, a2, 4
    li      t0, -8
    and     sp, sp, t0
    addiu   sp, sp, -32
    jal     __user_start
    nop
1:  b       1b
    nop
    .size   _start, . - _start
