/* The reset/NMI routine through which the second hardware thread starts
 * (copied to 0x80000000, entered at its uncached alias), and the interrupt
 * stub it uses until its own vectors are in force (copied to 0x80000380). */
#include <asm/asm.h>
#include <asm/regdef.h>
#include <asm/stackframe.h>

    .set    noreorder
    .set    noat

    .align  4
LEAF(qrnl_reset_nmi_vec)
    mfc0    k0, $12
    lui     k1, 0x0008              /* Status.NMI */
    and     k1, k0, k1
    beqz    k1, 1f
    nop
    lui     k0, %hi(qrnl_nmi_entry)
    addiu   k0, k0, %lo(qrnl_nmi_entry)
    jr      k0
    nop

    /* Reset: coprocessors 0 and 1 usable, interrupts off, kernel mode,
     * cacheable kseg0, zeroed FP registers, a clean instruction cache. */
1:  lui     k0, 0x3000
    mtc0    k0, $12
    mfc0    k0, $16
    ori     k0, k0, 7
    xori    k0, k0, 4
    mtc0    k0, $16
    .set    push
    .set    hardfloat
    .irp    r, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    mtc1    zero, $f\r
    .endr
    .set    pop
    mtc0    zero, $28, 0
    mtc0    zero, $28, 1
    lui     k0, 0x8000
    lui     k1, 0x8000
    ori     k1, k1, 0x8000
2:  cache   0x08, 0(k0)
    addiu   k0, k0, 64
    bne     k0, k1, 2b
    nop

    /* On to the cached copy in the kernel image. */
    lui     k0, %hi(3f)
    addiu   k0, k0, %lo(3f)
    jr      k0
    nop
3:  jal     qrnlstb_enable_xks01
    nop
    lui     sp, 0x8000
    ori     sp, sp, 0x0380
    lui     t9, %hi(qrnl_upper_tlb_setup)
    addiu   t9, t9, %lo(qrnl_upper_tlb_setup)
    jalr    t9
    nop
FEXPORT(qrnlstb_tp1_reentry)
    lui     k0, %hi(qrnlstb_smp_boot_sp)
    lw      sp, %lo(qrnlstb_smp_boot_sp)(k0)
    lui     k0, %hi(qrnlstb_smp_boot_gp)
    lw      gp, %lo(qrnlstb_smp_boot_gp)(k0)
    j       start_secondary
    nop
EXPORT(qrnl_reset_nmi_vec_end)
END(qrnl_reset_nmi_vec)

    .align  4
LEAF(qrnl_tp1_int_vec)
    mfc0    k0, $12
    ori     k0, k0, 1
    xori    k0, k0, 1
    mtc0    k0, $12
    eret
    nop
EXPORT(qrnl_tp1_int_vec_end)
END(qrnl_tp1_int_vec)

/* NMI of either thread: a full frame on the kernel stack, the platform's
 * NMI handler, then everything back. */
NESTED(qrnl_nmi_entry, PT_SIZE, sp)
    SAVE_ALL
    mfc0    t0, $12
    li      t1, ~(0x7 | (1 << 22))
    and     t0, t0, t1
    mtc0    t0, $12
    IRQ_HAZARD
    move    a0, sp
    lui     t9, %hi(qrnl_nmi_handler)
    lw      t9, %lo(qrnl_nmi_handler)(t9)
    beqz    t9, 1f
    nop
    jalr    t9
    nop
1:  RESTORE_TEMP
    RESTORE_AT
    RESTORE_STATIC
    RESTORE_SOME
    mfc0    k0, $12
    ori     k0, k0, 0x1f
    xori    k0, k0, 0x1f
    mtc0    k0, $12
    lw      sp, PT_R(29)(sp)
    eret
END(qrnl_nmi_entry)
