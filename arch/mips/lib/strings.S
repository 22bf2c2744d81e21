/* String routines on user memory.  An address with any bit of the thread's
 * address limit set is refused; a faulting load ends the routine with its
 * error result. */
#include <asm/asm.h>
#include <asm/regdef.h>
#include <asm/thread_info.h>

    .set    noreorder
    .set    noat

#define EXC_AT(handler, ...)        \
9:  __VA_ARGS__;                    \
    .section __ex_table, "a";       \
    .word   9b, handler;            \
    .previous

/* long __strlen_user_asm(const char *s): the length including the NUL,
 * 0 for a refused or faulting address. */
LEAF(__strlen_user_asm)
    lw      v0, TI_ADDR_LIMIT($28)
    and     v0, v0, a0
    bnez    v0, .Lstrlen_fault
    nop
FEXPORT(__strlen_user_nocheck_asm)
    move    v0, a0
1:
EXC_AT(.Lstrlen_fault, lbu     t0, 0(v0))
    bnez    t0, 1b
    addiu   v0, v0, 1
    jr      ra
    subu    v0, v0, a0
.Lstrlen_fault:
    jr      ra
    move    v0, zero
END(__strlen_user_asm)

/* long __strnlen_user_asm(const char *s, long n): the length including the
 * NUL when one lies in the first n bytes, else n; 0 when refused or on a
 * fault. */
LEAF(__strnlen_user_asm)
    lw      v0, TI_ADDR_LIMIT($28)
    and     v0, v0, a0
    bnez    v0, .Lstrnlen_fault
    nop
FEXPORT(__strnlen_user_nocheck_asm)
    move    v0, a0
    addu    a1, a0, a1
1:  beq     v0, a1, 2f
    nop
EXC_AT(.Lstrnlen_fault, lbu     t0, 0(v0))
    bnez    t0, 1b
    addiu   v0, v0, 1
2:  jr      ra
    subu    v0, v0, a0
.Lstrnlen_fault:
    jr      ra
    move    v0, zero
END(__strnlen_user_asm)

/* long __strncpy_from_user_asm(char *dst, const char *src, long n): copies
 * up to and including a NUL, or n bytes; returns the bytes before the NUL
 * (n when none was met).  -14 for a refused source, a fault, or a string
 * that ran into the other half of the address space. */
LEAF(__strncpy_from_user_asm)
    lw      v0, TI_ADDR_LIMIT($28)
    and     v0, v0, a1
    bnez    v0, .Lstrncpy_fault
    nop
FEXPORT(__strncpy_from_user_nocheck_asm)
    move    t2, a1
    move    v0, zero
1:
EXC_AT(.Lstrncpy_fault, lbu     t0, 0(a1))
    sb      t0, 0(a0)
    beqz    t0, 2f
    addiu   a0, a0, 1
    addiu   v0, v0, 1
    bne     v0, a2, 1b
    addiu   a1, a1, 1
2:  addu    t1, t2, v0
    xor     t1, t1, t2
    bltz    t1, .Lstrncpy_fault
    nop
    jr      ra
    nop
.Lstrncpy_fault:
    jr      ra
    li      v0, -14
END(__strncpy_from_user_asm)
