/* memset and the fill engine behind clearing user memory.  Every store has
 * an exception-table entry; a fault returns the exact count of bytes not
 * set. */
#include <asm/asm.h>
#include <asm/regdef.h>
#include <asm/thread_info.h>

#define THREAD_BUADDR 368

    .set    noreorder
    .set    noat

#define EXC_AT(handler, ...)        \
9:  __VA_ARGS__;                    \
    .section __ex_table, "a";       \
    .word   9b, handler;            \
    .previous

#define ST(...) EXC_AT(.Lfill_exc, __VA_ARGS__)

/* void *memset(void *dst, int c, size_t n) */
LEAF(memset)
    andi    a1, a1, 0xff
    beqz    a1, .Lfill_common
    move    v0, a0
    sll     t0, a1, 8
    or      a1, a1, t0
    sll     t0, a1, 16
    b       .Lfill_common
    or      a1, a1, t0
END(memset)

/* size_t __bzero(void *dst, u32 pattern, size_t n): the bytes not set.
 * v1 holds the end of the destination for the fault path. */
LEAF(__bzero)
    move    v0, zero
.Lfill_common:
    addu    v1, a0, a2
    sltiu   t0, a2, 4
    bnez    t0, .Lfill_small
    andi    t0, a0, 3
    beqz    t0, .Lfill_aligned
    li      t1, 4
EXC_AT(.Lfill_exc_all, swr     a1, 0(a0))
    subu    t1, t1, t0
    subu    a2, a2, t1
    addu    a0, a0, t1

.Lfill_aligned:
    srl     t8, a2, 6
    beqz    t8, .Lfill_words
    nop
1:
ST( sw      a1, 0(a0))
ST( sw      a1, 4(a0))
ST( sw      a1, 8(a0))
ST( sw      a1, 12(a0))
ST( sw      a1, 16(a0))
ST( sw      a1, 20(a0))
ST( sw      a1, 24(a0))
ST( sw      a1, 28(a0))
ST( sw      a1, 32(a0))
ST( sw      a1, 36(a0))
ST( sw      a1, 40(a0))
ST( sw      a1, 44(a0))
ST( sw      a1, 48(a0))
ST( sw      a1, 52(a0))
ST( sw      a1, 56(a0))
ST( sw      a1, 60(a0))
    addiu   t8, t8, -1
    bnez    t8, 1b
    addiu   a0, a0, 64

/* The remaining whole words: a computed entry into the tail of a 16-store
 * sequence stores exactly those words. */
.Lfill_words:
    andi    t0, a2, 0x3c
    andi    a2, a2, 3
    addu    a0, a0, t0
    lui     t1, %hi(.Lfill_words_end)
    addiu   t1, t1, %lo(.Lfill_words_end)
    subu    t1, t1, t0
    jr      t1
    nop
ST( sw      a1, -64(a0))
ST( sw      a1, -60(a0))
ST( sw      a1, -56(a0))
ST( sw      a1, -52(a0))
ST( sw      a1, -48(a0))
ST( sw      a1, -44(a0))
ST( sw      a1, -40(a0))
ST( sw      a1, -36(a0))
ST( sw      a1, -32(a0))
ST( sw      a1, -28(a0))
ST( sw      a1, -24(a0))
ST( sw      a1, -20(a0))
ST( sw      a1, -16(a0))
ST( sw      a1, -12(a0))
ST( sw      a1, -8(a0))
ST( sw      a1, -4(a0))
.Lfill_words_end:
    beqz    a2, 2f
    addu    t0, a0, a2
EXC_AT(.Lfill_exc_rest, swl     a1, -1(t0))
2:  jr      ra
    nop

.Lfill_small:
    beqz    a2, 4f
    nop
3:
ST( sb      a1, 0(a0))
    addiu   a2, a2, -1
    bnez    a2, 3b
    addiu   a0, a0, 1
4:  jr      ra
    nop

/* A store faulted: everything from the fault address on is not set. */
.Lfill_exc:
    lw      t0, TI_TASK($28)
    lui     t1, %hi(task_thread_offset)
    lw      t1, %lo(task_thread_offset)(t1)
    addu    t0, t0, t1
    lw      t0, THREAD_BUADDR(t0)
    sltu    t1, v1, t0
    movn    t0, v1, t1
    jr      ra
    subu    v0, v1, t0

.Lfill_exc_all:
    jr      ra
    subu    v0, v1, a0

.Lfill_exc_rest:
    jr      ra
    move    v0, a2
END(__bzero)
