/* Exception vectors and the low-level entry routines that build the
 * saved-register frame and call the handler functions. */
#include <asm/asm.h>
#include <asm/regdef.h>
#include <asm/mipsregs.h>
#include <asm/stackframe.h>
#include <asm/thread_info.h>

    .set    noreorder

/* General exception vector: dispatch on the exception code through
 * exception_handlers with k0 and k1 only.  Copied to ebase + 0x180, so all
 * addresses are absolute. */
    .align  5
NESTED(except_vec3_generic, 0, sp)
    .set    push
    .set    noat
    mfc0    k1, $13
    andi    k1, k1, 0x7c
    lui     k0, %hi(exception_handlers)
    addu    k0, k0, k1
    lw      k0, %lo(exception_handlers)(k0)
    jr      k0
    nop
    .set    pop
END(except_vec3_generic)

/* The variant for processors with virtual-coherency exceptions: those are
 * answered in the vector by cleaning the affected cache lines. */
    .align  5
NESTED(except_vec3_r4000, 0, sp)
    .set    push
    .set    noat
    mfc0    k1, $13
    li      k0, 31 << 2
    andi    k1, k1, 0x7c
    beq     k1, k0, handle_vced
    li      k0, 14 << 2
    beq     k1, k0, handle_vcei
    nop
    lui     k0, %hi(exception_handlers)
    addu    k0, k0, k1
    lw      k0, %lo(exception_handlers)(k0)
    jr      k0
    nop

handle_vced:
    mfc0    k0, $8
    li      k1, -4
    and     k0, k0, k1
    mtc0    zero, $28
    cache   0x09, 0(k0)
    cache   0x17, 0(k0)
    lui     k0, %hi(vced_count)
    lw      k1, %lo(vced_count)(k0)
    addiu   k1, k1, 1
    sw      k1, %lo(vced_count)(k0)
    eret

handle_vcei:
    mfc0    k0, $8
    cache   0x17, 0(k0)
    lui     k0, %hi(vcei_count)
    lw      k1, %lo(vcei_count)(k0)
    addiu   k1, k1, 1
    sw      k1, %lo(vcei_count)(k0)
    eret
    .set    pop
END(except_vec3_r4000)

/* Vectors 0 and 1 are never used by this processor family. */
NESTED(except_vec0_generic, 0, sp)
    lui     a0, %hi(vec0_msg)
    addiu   a0, a0, %lo(vec0_msg)
    lui     t9, %hi(panic)
    addiu   t9, t9, %lo(panic)
    jr      t9
    nop
END(except_vec0_generic)

NESTED(except_vec1_generic, 0, sp)
    lui     a0, %hi(vec1_msg)
    addiu   a0, a0, %lo(vec1_msg)
    lui     t9, %hi(panic)
    addiu   t9, t9, %lo(panic)
    jr      t9
    nop
END(except_vec1_generic)

/* Placeholder of the dedicated interrupt vector until the real jump is
 * written by set_except_vector(0, ...). */
NESTED(except_vec4, 0, sp)
1:  j       1b
    nop
END(except_vec4)

/* Jump stubs a board may copy to its NMI and EJTAG vectors. */
NESTED(except_vec_nmi, 0, sp)
    j       nmi_handler
    nop
END(except_vec_nmi)

NESTED(except_vec_ejtag_debug, 0, sp)
    j       ejtag_debug_handler
    nop
END(except_vec_ejtag_debug)

/* The idle routine.  Its first 32 bytes are a region that the interrupt
 * entry rolls back to the start: an interrupt that arrives after the flag
 * test but before the wait would otherwise leave a reschedule request
 * unseen until the next interrupt. */
    .align  5
LEAF(r4k_wait)
    lw      t0, TI_FLAGS($28)
    andi    t0, t0, _TIF_NEED_RESCHED
    bnez    t0, 1f
    nop
    nop
    nop
    nop
    wait
1:  jr      ra
    nop
END(r4k_wait)

    .align  5
NESTED(rollback_handle_int, 0, sp)
    .set    push
    .set    noat
    mfc0    k0, $14
    lui     k1, %hi(r4k_wait)
    addiu   k1, k1, %lo(r4k_wait)
    ori     k0, k0, 0x1f
    xori    k0, k0, 0x1f
    bne     k0, k1, 1f
    nop
    mtc0    k0, $14
1:
    .set    pop
    /* Falls through into handle_int. */
END(rollback_handle_int)

NESTED(handle_int, PT_SIZE, sp)
    SAVE_ALL
    CLI
    lw      s0, TI_REGS($28)
    sw      sp, TI_REGS($28)
    lui     ra, %hi(ret_from_irq)
    addiu   ra, ra, %lo(ret_from_irq)
    j       plat_irq_dispatch
    nop
END(handle_int)

/* The handler family: full save, an optional extra step, the interrupt
 * state, then the handler function with the frame and ret_from_exception
 * as its return address. */
    .macro  __build_clear_none
    .endm

    .macro  __build_clear_sti
    STI
    .endm

    .macro  __build_clear_cli
    CLI
    .endm

    .macro  __build_clear_fpe
    .set    push
    .set    hardfloat
    cfc1    a1, $31
    li      a2, ~(0x3f << 12)
    and     a2, a2, a1
    ctc1    a2, $31
    .set    pop
    STI
    .endm

    .macro  __build_clear_ade
    mfc0    t0, $8
    sw      t0, PT_BVADDR(sp)
    KMODE
    .endm

    .macro  __build_silent exception
    .endm

    .macro  __build_verbose exception
    lui     a0, %hi(got_\exception\()_msg)
    addiu   a0, a0, %lo(got_\exception\()_msg)
    jal     printk
    lw      a1, PT_EPC(sp)
    .endm

    .macro  __BUILD_HANDLER exception handler clear verbose
    .align  5
NESTED(handle_\exception, PT_SIZE, sp)
    .set    push
    .set    noat
    SAVE_ALL
FEXPORT(handle_\exception\()_int)
    __build_clear_\clear
    .set    pop
    __build_\verbose \exception
    move    a0, sp
    lui     ra, %hi(ret_from_exception)
    addiu   ra, ra, %lo(ret_from_exception)
    j       do_\handler
    nop
END(handle_\exception)
    .endm

    __BUILD_HANDLER adel ade ade silent
    __BUILD_HANDLER ades ade ade silent
    __BUILD_HANDLER ibe be cli silent
    __BUILD_HANDLER dbe be cli silent
    __BUILD_HANDLER bp bp sti silent
    __BUILD_HANDLER ri ri sti silent
    __BUILD_HANDLER cpu cpu sti silent
    __BUILD_HANDLER ov ov sti silent
    __BUILD_HANDLER tr tr sti silent
    __BUILD_HANDLER fpe fpe fpe silent
    __BUILD_HANDLER mdmx mdmx sti silent
    __BUILD_HANDLER watch watch cli silent
    __BUILD_HANDLER mcheck mcheck cli verbose
    __BUILD_HANDLER mt mt sti silent
    __BUILD_HANDLER dsp dsp sti silent
    __BUILD_HANDLER reserved reserved sti verbose

/* Fast answer to the one rdhwr user programs issue all the time (the thread
 * pointer into v1), before any frame is built.  Anything else, and an rdhwr
 * in a delay slot, takes the full reserved-instruction path. */
    .align  5
LEAF(handle_ri_rdhwr)
    .set    push
    .set    noat
    mfc0    k1, $14
    lui     k0, 0x7c03
    lw      k1, 0(k1)
    ori     k0, k0, 0xe83b
    bne     k0, k1, handle_ri
    nop
    mfc0    k1, $4
    srl     k1, k1, 23
    lui     k0, %hi(kernelsp)
    addu    k1, k1, k0
    lw      k1, %lo(kernelsp)(k1)
    ori     k1, k1, THREAD_MASK
    xori    k1, k1, THREAD_MASK
    lw      v1, TI_TP_VALUE(k1)
    mfc0    k0, $14
    addiu   k0, k0, 4
    mtc0    k0, $14
    eret
    .set    pop
END(handle_ri_rdhwr)

/* The variant for virtually tagged instruction caches: the instruction is
 * read only when its page is in the TLB. */
    .align  5
LEAF(handle_ri_rdhwr_vivt)
    .set    push
    .set    noat
    mfc0    k0, $10
    mfc0    k1, $14
    andi    k0, k0, 0xff
    ori     k1, k1, 0x1fff
    xori    k1, k1, 0x1fff
    or      k1, k1, k0
    mtc0    k1, $10
    IRQ_HAZARD
    tlbp
    IRQ_HAZARD
    mfc0    k1, $0
    bltz    k1, handle_ri
    nop
    b       handle_ri_rdhwr
    nop
    .set    pop
END(handle_ri_rdhwr_vivt)

/* NMI: full save, report (never returns), and the restore after it. */
NESTED(nmi_handler, PT_SIZE, sp)
    .set    push
    .set    noat
    SAVE_ALL
    move    a0, sp
    jal     nmi_exception_handler
    nop
    RESTORE_ALL
    eret
    .set    pop
END(nmi_handler)

/* EJTAG debug exception: only software breakpoints are reported; k1 is
 * parked in a word of its own because DESAVE holds k0. */
NESTED(ejtag_debug_handler, PT_SIZE, sp)
    .set    push
    .set    noat
    mtc0    k0, $31
    mfc0    k0, $23
    sll     k0, k0, 30
    bgez    k0, 1f
    nop
    lui     k0, %hi(ejtag_debug_buffer)
    sw      k1, %lo(ejtag_debug_buffer)(k0)
    SAVE_ALL
    move    a0, sp
    jal     ejtag_exception_handler
    nop
    RESTORE_ALL
    lui     k0, %hi(ejtag_debug_buffer)
    lw      k1, %lo(ejtag_debug_buffer)(k0)
1:  mfc0    k0, $31
    deret
    .set    pop
END(ejtag_debug_handler)

    .section .rodata.str, "aMS", @progbits, 1
vec0_msg:
    .asciz  "Exception vector 0 called"
vec1_msg:
    .asciz  "Exception vector 1 called"
got_mcheck_msg:
    .asciz  "Got mcheck at %08lx\n"
got_reserved_msg:
    .asciz  "Got reserved at %08lx\n"

    .data
    .globl  ejtag_debug_buffer
    .align  2
ejtag_debug_buffer:
    .word   0
