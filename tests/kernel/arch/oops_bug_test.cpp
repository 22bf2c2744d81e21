// A failed consistency assertion in kernel code: the "Kernel bug detected"
// oops with register dump, stack and call trace.
#include <drelm/kernel.h>
#include <drelm/ktest.h>

static noinline void oops_test_bug(void) { BUG(); }

KTEST_STAGE(KTEST_CORE, oops, kernel_bug) { oops_test_bug(); }
