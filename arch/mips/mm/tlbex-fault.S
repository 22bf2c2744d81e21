/* Entry stubs of the generated TLB handlers: when the page tables cannot
 * satisfy a TLB exception, build the full frame and hand the fault to
 * do_page_fault, returning through the common exception exit. */
#include <asm/asm.h>
#include <asm/regdef.h>
#include <asm/stackframe.h>

    .text
    .set    noreorder

    .macro  tlb_do_page_fault, write
NESTED(tlb_do_page_fault_\write, PT_SIZE, sp)
    SAVE_ALL
    mfc0    a2, $8
    KMODE
    move    a0, sp
    sw      a2, PT_BVADDR(sp)
    li      a1, \write
    la      ra, ret_from_exception
    j       do_page_fault
    nop
END(tlb_do_page_fault_\write)
    .endm

    tlb_do_page_fault 0
    tlb_do_page_fault 1
