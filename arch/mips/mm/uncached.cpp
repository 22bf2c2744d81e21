// Running a function through the uncached segment, for code that must not
// touch the caches it is probing or reconfiguring.
#include <asm/addrspace.h>
#include <asm/cacheflush.h>
#include <drelm/bug.h>

namespace {
// Addresses in kernel segments 0 and 1 have uncached twins.
bool in_unmapped_segment(long addr) { return addr >= (long)KSEG0 && addr < (long)KSEG2; }
}  // namespace

extern "C" int run_uncached(long (*func)(void))
{
    long sp = (long)__builtin_frame_address(0);
    long lfunc = (long)func;
    BUG_ON(!in_unmapped_segment(sp) || !in_unmapped_segment(lfunc));

    register long ret __asm__("$2");
    long ufunc = (long)CKSEG1ADDR(lfunc);
    __asm__ __volatile__(
        ".set push\n\t.set noreorder\n\t"
        "move\t$16, $sp\n\t"
        "li\t$8, 0x1fffffff\n\t"
        "and\t$sp, $sp, $8\n\t"
        "lui\t$8, 0xa000\n\t"
        "or\t$sp, $sp, $8\n\t"
        "jalr\t%1\n\t"
        " nop\n\t"
        "move\t$sp, $16\n\t"
        ".set pop"
        : "=r"(ret)
        : "r"(ufunc)
        : "$1", "$3", "$4", "$5", "$6", "$7", "$8", "$9", "$10", "$11", "$12", "$13", "$14",
          "$15", "$16", "$24", "$25", "$31", "hi", "lo", "memory");
    return ret;
}
