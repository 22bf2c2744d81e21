/* The cache-error vector: a cache error leaves nothing to trust in the
 * cached view of memory, so kernel segment 0 is made uncached before the
 * report. */
#include <asm/asm.h>
#include <asm/regdef.h>

    .text
    .set    push
    .set    noreorder
    .set    noat

LEAF(except_vec2_generic)
    mfc0    k0, $16
    li      k1, ~7
    and     k0, k0, k1
    ori     k0, k0, 2
    mtc0    k0, $16
    nop
    nop
    nop
    j       cache_parity_error
    nop
END(except_vec2_generic)

    .set    pop
