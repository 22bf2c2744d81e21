// The routine behind every system-call number that is not implemented.
#include <drelm/errno.h>

extern "C" long sys_ni_syscall(void) { return -ENOSYS; }
