/* Loaded into the emulator (LD_PRELOAD) by writeback_fails.py: every
   write-back of a file's data to its disk fails, as on a disk that went
   bad or a network file system that ran out of room. */
#include <errno.h>
#include <stddef.h>

int fdatasync(int fd)
{
    (void)fd;
    errno = EIO;
    return -1;
}

int fsync(int fd)
{
    (void)fd;
    errno = EIO;
    return -1;
}

int msync(void* addr, size_t length, int flags)
{
    (void)addr, (void)length, (void)flags;
    errno = EIO;
    return -1;
}
