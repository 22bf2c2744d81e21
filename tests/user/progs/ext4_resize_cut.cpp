// Grows the ext4 volume on sda while the emulator cuts the disk's power
// at a chosen write (resizecheck.py --cuts): the host repairs what is left
// with e2fsck and finds the volume whole at the old, the new or a
// part-grown size.
#include "../rt/utest.h"

using namespace utest;

int main(int, char**, char**)
{
    constexpr long NR_MKDIR = 4039, NR_IOCTL = 4054, NR_SYNC = 4036;
    constexpr unsigned RESIZE_FS = 0x80086610;
    if (sys(nr::mount, (long)"devtmpfs", (long)"/dev", (long)"devtmpfs", 0, 0) || sys(NR_MKDIR, (long)"/mnt", 0755) ||
        sys(nr::mount, (long)"/dev/sda", (long)"/mnt", (long)"ext4", 0, 0)) {
        printf("resize-cut: set-up failed\n");
        return 100;
    }
    sys(NR_SYNC);
    int fd = open("/mnt", O_RDONLY);
    u64 n = 40 * 1024;
    printf("resize-cut: resizing\n");
    long err = sys(NR_IOCTL, fd, RESIZE_FS, (long)&n);
    printf("resize-cut: resized %ld\n", err);
    close(fd);
    sys(4052, (long)"/mnt", 0);
    printf("resize-cut: done\n");
    return 0;
}
