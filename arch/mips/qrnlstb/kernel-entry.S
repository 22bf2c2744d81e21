/* The platform's hook at the entry routine's first steps.  It runs before
 * there is a stack, so it must not touch memory; this SoC needs nothing. */
#include <asm/asm.h>

    .set noreorder
LEAF(plat_kernel_entry_hook)
    jr      ra
    nop
END(plat_kernel_entry_hook)
