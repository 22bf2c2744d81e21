/* Interrupt masking on the local CPU.  Each Status write is followed by
 * three superscalar no-ops and an execution hazard barrier. */
#include <asm/asm.h>

    .set noreorder
    .set noat

#define HAZARD      \
    sll $0, $0, 1;  \
    sll $0, $0, 1;  \
    sll $0, $0, 1;  \
    sll $0, $0, 3

LEAF(arch_local_irq_disable)
    mfc0    t0, $12
    ori     t0, t0, 0x1f
    xori    t0, t0, 0x1f
    mtc0    t0, $12
    HAZARD
    jr      ra
    nop
END(arch_local_irq_disable)

LEAF(arch_local_irq_save)
    mfc0    v0, $12
    ori     t0, v0, 0x1f
    xori    t0, t0, 0x1f
    mtc0    t0, $12
    HAZARD
    jr      ra
    nop
END(arch_local_irq_save)

LEAF(arch_local_irq_restore)
FEXPORT(__arch_local_irq_restore)
    mfc0    t0, $12
    andi    a0, a0, 1
    ori     t0, t0, 0x1f
    xori    t0, t0, 0x1f
    or      t0, t0, a0
    mtc0    t0, $12
    HAZARD
    jr      ra
    nop
END(arch_local_irq_restore)

LEAF(arch_local_irq_enable)
    mfc0    t0, $12
    ori     t0, t0, 0x1f
    xori    t0, t0, 0x1e
    mtc0    t0, $12
    HAZARD
    jr      ra
    nop
END(arch_local_irq_enable)
