// A load through a null pointer in kernel code: the page-fault path finds
// no fix-up and reports the oops with the register dump and call trace.
#include <drelm/kernel.h>
#include <drelm/ktest.h>

extern "C" int* volatile oops_null_pointer = nullptr;

KTEST_STAGE(KTEST_CORE, oops, null_pointer) { printk("read %d\n", *oops_null_pointer); }
