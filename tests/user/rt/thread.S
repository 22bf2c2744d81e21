/* int __thread_spawn(int (*fn)(void*), void* stack_top, unsigned flags,
 *                    void* arg, int* ptid, void* tls, int* ctid)
 * clone with the child on its own stack: the child calls fn(arg) and
 * leaves with its result as the thread's exit status.  The parent gets the
 * new thread id or a negative error number. */
#include <asm/regdef.h>

    .text
    .set    noreorder
    .globl  __thread_spawn
    .type   __thread_spawn, @function
__thread_spawn:
    addiu   a1, a1, -32         /* the child's first frame: fn and arg */
    sw      a0, 0(a1)
    sw      a3, 4(a1)
    move    a0, a2              /* flags */
    lw      a2, 16(sp)          /* parent tid word */
    lw      a3, 20(sp)          /* thread pointer */
    lw      t0, 24(sp)          /* child tid word */
    addiu   sp, sp, -32
    sw      t0, 16(sp)
    li      v0, 4120            /* clone */
    syscall
    bnez    a3, 2f
    nop
    beqz    v0, 1f
    nop
    jr      ra
    addiu   sp, sp, 32
2:  subu    v0, zero, v0
    jr      ra
    addiu   sp, sp, 32

1:  lw      t9, 0(sp)           /* the child, on its new stack */
    lw      a0, 4(sp)
    jalr    t9
    nop
    move    a0, v0
    li      v0, 4001            /* exit: this thread only */
    syscall
3:  b       3b
    nop
    .size   __thread_spawn, . - __thread_spawn
