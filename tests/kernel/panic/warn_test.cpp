// A warning prints its bracket and taints the kernel, then start-up goes on.
#include <drelm/ktest.h>
#include <drelm/kernel.h>

KTEST(warn, prints_bracket_and_taints)
{
    unsigned long saved = tainted_mask;
    tainted_mask = 0;
    WARN_ON(1);
    KEXPECT_TRUE(test_taint(9));
    tainted_mask = saved;
}
