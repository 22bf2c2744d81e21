/* Idle wait routines of other processor families; the SoC's core idles in
 * r4k_wait (genex.S).  Each returns with interrupts enabled. */
#include <asm/asm.h>
#include <asm/regdef.h>
#include <asm/stackframe.h>
#include <asm/thread_info.h>

    .set    noreorder

/* Sets IE and clears EXL, ERL and KSU. */
    .macro  IRQ_ON_AFTER_WAIT
    mfc0    t0, $12
    ori     t0, t0, 0x1f
    xori    t0, t0, 0x1e
    mtc0    t0, $12
    IRQ_HAZARD
    .endm

    .macro  IRQ_OFF
    mfc0    t0, $12
    ori     t0, t0, 0x1f
    xori    t0, t0, 0x1f
    mtc0    t0, $12
    IRQ_HAZARD
    .endm

LEAF(r4k_wait_irqoff)
    IRQ_OFF
    lw      t1, TI_FLAGS($28)
    andi    t1, t1, _TIF_NEED_RESCHED
    bnez    t1, 1f
    nop
    wait
1:  IRQ_ON_AFTER_WAIT
FEXPORT(__pastwait)
    jr      ra
    nop
END(r4k_wait_irqoff)

LEAF(rm7k_wait_irqoff)
    IRQ_OFF
    lw      t1, TI_FLAGS($28)
    andi    t1, t1, _TIF_NEED_RESCHED
    bnez    t1, 1f
    nop
    mfc0    t2, $12
    sync
    mtc0    t2, $12
    wait
    mtc0    t2, $12
1:  IRQ_ON_AFTER_WAIT
    jr      ra
    nop
END(rm7k_wait_irqoff)

LEAF(r39xx_wait)
    IRQ_OFF
    lw      t1, TI_FLAGS($28)
    andi    t1, t1, _TIF_NEED_RESCHED
    bnez    t1, 1f
    nop
    mfc0    t2, $3
    ori     t2, t2, 0x100
    mtc0    t2, $3
1:  IRQ_ON_AFTER_WAIT
    jr      ra
    nop
END(r39xx_wait)

LEAF(r3081_wait)
    mfc0    t2, $3
    lui     t3, 0x0200
    or      t2, t2, t3
    mtc0    t2, $3
    jr      ra
    nop
END(r3081_wait)

    .align  5
LEAF(au1k_wait)
    la      t0, au1k_wait
    cache   0x14, 0(t0)
    cache   0x14, 32(t0)
    sync
    nop
    wait
    nop
    nop
    jr      ra
    nop
END(au1k_wait)
