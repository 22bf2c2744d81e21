/* memcpy, memmove and the user-copy engine.  Word transfers where source
 * and destination allow, unaligned load pairs otherwise, bytes for short
 * tails.  Every load and store has an exception-table entry; the fix-ups
 * turn the fault address recorded by the page-fault code into the exact
 * count of bytes not copied. */
#include <asm/asm.h>
#include <asm/regdef.h>
#include <asm/thread_info.h>

/* Offset of the recorded user fault address in thread_struct. */
#define THREAD_BUADDR 368

    .set    noreorder
    .set    noat

#define EXC_AT(handler, ...)        \
9:  __VA_ARGS__;                    \
    .section __ex_table, "a";       \
    .word   9b, handler;            \
    .previous

#define LD(...) EXC_AT(.Ll_exc_copy, __VA_ARGS__)
#define ST(...) EXC_AT(.Ls_exc, __VA_ARGS__)

/* t0 := the fault address recorded for the current task, clamped into
 * [\lo, \hi]. */
    .macro  FAULT_ADDR lo hi
    lw      t0, TI_TASK($28)
    lui     t1, %hi(task_thread_offset)
    lw      t1, %lo(task_thread_offset)(t1)
    addu    t0, t0, t1
    lw      t0, THREAD_BUADDR(t0)
    sltu    t1, t0, \lo
    movn    t0, \lo, t1
    sltu    t1, \hi, t0
    movn    t0, \hi, t1
    .endm

/* void *memcpy(void *dst, const void *src, size_t n) */
LEAF(memcpy)
    move    v0, a0
    b       .Lcopy_common
    li      a3, 0
END(memcpy)

/* size_t __copy_user_inatomic(void *dst, const void *src, size_t n):
 * as __copy_user, but a source fault leaves the rest of the destination
 * as it is. */
LEAF(__copy_user_inatomic)
    move    v0, zero
    b       .Lcopy_common
    li      a3, 1
END(__copy_user_inatomic)

/* size_t __copy_user(void *dst, const void *src, size_t n): the bytes not
 * copied, 0 on success.  a3 selects the in-atomic variant, t9 and v1 hold
 * the ends of source and destination for the fault paths. */
LEAF(__copy_user)
    move    v0, zero
    li      a3, 0
.Lcopy_common:
    addu    t9, a1, a2
    addu    v1, a0, a2
.Ldispatch:
    sltiu   t8, a2, 4
    bnez    t8, .Lcopy_bytes
    andi    t0, a0, 3
    bnez    t0, .Ldst_unaligned
    andi    t1, a1, 3
    bnez    t1, .Lsrc_unaligned
    nop

/* Both aligned: 32 bytes per iteration, then 16, then words, then the
 * last 1-3 bytes with one left-part store ending at the last byte. */
    srl     t8, a2, 5
    beqz    t8, .Lboth_16
    nop
1:
LD( lw      t0, 0(a1))
LD( lw      t1, 4(a1))
LD( lw      t2, 8(a1))
LD( lw      t3, 12(a1))
LD( lw      t4, 16(a1))
LD( lw      t5, 20(a1))
LD( lw      t6, 24(a1))
LD( lw      t7, 28(a1))
    addiu   a2, a2, -32
ST( sw      t0, 0(a0))
ST( sw      t1, 4(a0))
ST( sw      t2, 8(a0))
ST( sw      t3, 12(a0))
ST( sw      t4, 16(a0))
ST( sw      t5, 20(a0))
ST( sw      t6, 24(a0))
ST( sw      t7, 28(a0))
    addiu   a1, a1, 32
    addiu   t8, t8, -1
    bnez    t8, 1b
    addiu   a0, a0, 32
.Lboth_16:
    sltiu   t8, a2, 16
    bnez    t8, .Lboth_words
    nop
LD( lw      t0, 0(a1))
LD( lw      t1, 4(a1))
LD( lw      t2, 8(a1))
LD( lw      t3, 12(a1))
    addiu   a2, a2, -16
ST( sw      t0, 0(a0))
ST( sw      t1, 4(a0))
ST( sw      t2, 8(a0))
ST( sw      t3, 12(a0))
    addiu   a1, a1, 16
    addiu   a0, a0, 16
.Lboth_words:
    andi    t2, a2, 3
    beq     a2, t2, .Lboth_tail
    nop
2:
LD( lw      t0, 0(a1))
    addiu   a1, a1, 4
    addiu   a2, a2, -4
ST( sw      t0, 0(a0))
    bne     a2, t2, 2b
    addiu   a0, a0, 4
.Lboth_tail:
    beqz    a2, .Ldone
    nop
LD( lw      t0, 0(a1))
    li      t1, 32
    sll     t2, a2, 3
    subu    t1, t1, t2
    sllv    t0, t0, t1
    addu    t1, a0, a2
EXC_AT(.Ls_exc_rest, swl     t0, -1(t1))
    jr      ra
    nop

/* Destination unaligned: one unaligned source word, stored with a
 * right-part store up to the destination's word boundary. */
.Ldst_unaligned:
LD( lwr     t1, 0(a1))
LD( lwl     t1, 3(a1))
EXC_AT(.Ls_exc_all, swr     t1, 0(a0))
    li      t2, 4
    subu    t2, t2, t0
    subu    a2, a2, t2
    addu    a0, a0, t2
    b       .Ldispatch
    addu    a1, a1, t2

/* Source unaligned, destination aligned: 16 bytes per iteration with
 * unaligned load pairs, then words, then bytes. */
.Lsrc_unaligned:
    srl     t8, a2, 4
    beqz    t8, .Lsu_words
    nop
3:
LD( lwr     t0, 0(a1))
LD( lwl     t0, 3(a1))
LD( lwr     t1, 4(a1))
LD( lwl     t1, 7(a1))
LD( lwr     t2, 8(a1))
LD( lwl     t2, 11(a1))
LD( lwr     t3, 12(a1))
LD( lwl     t3, 15(a1))
    addiu   a2, a2, -16
ST( sw      t0, 0(a0))
ST( sw      t1, 4(a0))
ST( sw      t2, 8(a0))
ST( sw      t3, 12(a0))
    addiu   a1, a1, 16
    addiu   t8, t8, -1
    bnez    t8, 3b
    addiu   a0, a0, 16
.Lsu_words:
    andi    t2, a2, 3
    beq     a2, t2, .Lcopy_bytes
    nop
4:
LD( lwr     t0, 0(a1))
LD( lwl     t0, 3(a1))
    addiu   a1, a1, 4
    addiu   a2, a2, -4
ST( sw      t0, 0(a0))
    bne     a2, t2, 4b
    addiu   a0, a0, 4

.Lcopy_bytes:
    beqz    a2, .Ldone
    nop
5:
LD( lb      t0, 0(a1))
    addiu   a1, a1, 1
    addiu   a2, a2, -1
ST( sb      t0, 0(a0))
    bnez    a2, 5b
    addiu   a0, a0, 1
.Ldone:
    jr      ra
    nop

/* A load faulted: the bytes from the current source position up to the
 * fault address are still good, so they are copied one by one (a fault
 * there counts from its own address); then the count is the source end
 * minus the fault address, and unless in-atomic the rest of the
 * destination is zeroed so that no stale data reaches the caller. */
.Ll_exc_copy:
    FAULT_ADDR a1, t9
    sltu    t1, a1, t0
    beqz    t1, .Ll_exc
    nop
6:
EXC_AT(.Ll_exc, lb      t1, 0(a1))
    addiu   a1, a1, 1
    sb      t1, 0(a0)
    sltu    t1, a1, t0
    bnez    t1, 6b
    addiu   a0, a0, 1
.Ll_exc:
    FAULT_ADDR a1, t9
    subu    v0, t9, t0
    bnez    a3, .Ldone
    subu    t1, t0, a1
    addu    t1, a0, t1
    beqz    v0, .Ldone
    move    t2, v0
7:  sb      zero, 0(t1)
    addiu   t2, t2, -1
    bnez    t2, 7b
    addiu   t1, t1, 1
    jr      ra
    nop

/* A store faulted: everything from the faulting unit on is not copied. */
.Ls_exc:
    FAULT_ADDR a0, v1
    jr      ra
    subu    v0, v1, t0

/* The aligning store of an unaligned destination stored nothing. */
.Ls_exc_all:
    jr      ra
    subu    v0, v1, a0

/* The final partial store: its 1-3 bytes are not copied. */
.Ls_exc_rest:
    jr      ra
    move    v0, a2
END(__copy_user)

/* void *memmove(void *dst, const void *src, size_t n) */
LEAF(memmove)
    addu    t0, a0, a2
    addu    t1, a1, a2
    sltu    t0, a1, t0          /* src < dst + n */
    sltu    t1, a0, t1          /* dst < src + n */
    and     t0, t0, t1
    beqz    t0, memcpy
    nop
    b       __rmemcpy
    nop
END(memmove)

/* void *__rmemcpy(void *dst, const void *src, size_t n): byte copy in the
 * direction that is safe for overlapping ranges. */
LEAF(__rmemcpy)
    move    v0, a0
    beqz    a2, 2f
    sltu    t0, a1, a0
    beqz    t0, 3f
    nop
    addu    a0, a0, a2
    addu    a1, a1, a2
1:  lb      t1, -1(a1)
    addiu   a1, a1, -1
    addiu   a2, a2, -1
    sb      t1, -1(a0)
    bnez    a2, 1b
    addiu   a0, a0, -1
2:  jr      ra
    nop
3:  lb      t1, 0(a1)
    addiu   a1, a1, 1
    addiu   a2, a2, -1
    sb      t1, 0(a0)
    bnez    a2, 3b
    addiu   a0, a0, 1
    jr      ra
    nop
END(__rmemcpy)
