/* Space for the page clear and copy routines.  Until the cache start-up
 * writes them for the processor found, each is a jump to itself. */
#include <asm/asm.h>
#include <asm/regdef.h>

    .text
    .set    push
    .set    noreorder
    .set    noat

    .align  5
LEAF(clear_page)
EXPORT(__clear_page_start)
1:  j       1b
    nop
    .space  288
END(clear_page)
EXPORT(__clear_page_end)

    .align  5
LEAF(copy_page)
EXPORT(__copy_page_start)
1:  j       1b
    nop
    .space  1344
END(copy_page)
EXPORT(__copy_page_end)

    .set    pop
