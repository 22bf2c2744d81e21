// A call through a bad function pointer: the odd address cannot be fetched,
// and the address error in kernel mode is fatal.
#include <drelm/kernel.h>
#include <drelm/ktest.h>

extern "C" volatile unsigned long oops_bad_function = 0x80001001;

KTEST_STAGE(KTEST_CORE, oops, bad_function_pointer) { ((void (*)(void))oops_bad_function)(); }
