/* Entry from the boot firmware. */
#include <asm/asm.h>
#include <asm/thread_info.h>
#include <asm/ptrace.h>

    .set noreorder

    /* Loaders that enter at a fixed offset find a jump after 1024 zero bytes. */
    .section .text.head, "ax"
    .fill 0x400
EXPORT(__kernel_entry)
    j       kernel_entry
    nop

    .text
NESTED(kernel_entry, 16, sp)
    /* The firmware's handle, call entry and seal live in start-up data. */
    la      t0, vlb_handle
    sw      a0, 0(t0)
    la      t0, vlb_entry
    sw      a2, 0(t0)
    la      t0, vlb_seal
    sw      a3, 0(t0)

    jal     plat_kernel_entry_hook
    nop

    /* Coprocessor 0 usable; interrupts, exception and error levels and user
     * mode off. */
    mfc0    t0, $12
    li      t1, 0x10000000
    or      t0, t0, t1
    ori     t0, t0, 0x1f
    xori    t0, t0, 0x1f
    mtc0    t0, $12
    sll     $0, $0, 3

    la      t0, 0f
    jr      t0
    nop
0:
    la      t0, __bss_start
    la      t1, __bss_stop
1:  beq     t0, t1, 2f
    nop
    sw      zero, 0(t0)
    b       1b
    addiu   t0, t0, 4
2:
    la      t0, fw_arg0
    sw      a0, 0(t0)
    la      t0, fw_arg1
    sw      a1, 0(t0)
    la      t0, fw_arg2
    sw      a2, 0(t0)
    la      t0, fw_arg3
    sw      a3, 0(t0)

    mtc0    zero, $4
    la      $28, init_thread_union
    addiu   sp, $28, THREAD_SIZE - 32 - PT_SIZE
    mfc0    t0, $4
    srl     t0, t0, 23
    la      t1, kernelsp
    addu    t1, t1, t0
    sw      sp, 0(t1)

    addiu   sp, sp, -16
    j       start_kernel
    nop
END(kernel_entry)

/* Entry of the second CPU for loaders that start it here: kernel mode with
 * coprocessor 0 usable, the boot vectors and interrupts off. */
NESTED(smp_bootstrap, 16, sp)
    mfc0    t0, $12
    li      t1, 0x10000000
    or      t0, t0, t1
    li      t1, ~0x0040001f
    and     t0, t0, t1
    mtc0    t0, $12
    sll     $0, $0, 3
    j       start_secondary
    nop
END(smp_bootstrap)
