// The routine behind every system-call number that is not implemented.
#include <drelm/errno.h>
#include <drelm/syscalls.h>

extern "C" long sys_ni_syscall(void) { return -ENOSYS; }
