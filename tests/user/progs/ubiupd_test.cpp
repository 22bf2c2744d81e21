// Whole-volume updates cut by power failures (updatecut.py): each boot of
// the same flash ("ubi.mtd=0") reads volume "upd" and reports what it
// holds: one of the two patterns whole, or "damaged" when an interrupted
// update left its marker, never a mix; then it updates the volume to the
// other pattern, which the emulator may cut at any program or erase.
#include "../rt/utest.h"

#include <drelm/mtd/ubi-user.h>

namespace {

using namespace utest;

constexpr long NR_MKDIR = 4039, NR_IOCTL = 4054;
constexpr int EBADF = 9;
constexpr int LEB = 126976;
constexpr long long BYTES = 2 * LEB + 5000, VOLUME = 4 * LEB;

int ioctl(int fd, unsigned req, const void* arg) { return sys(NR_IOCTL, fd, req, (long)arg); }
unsigned char pattern(int v, long long i) { return (unsigned char)(i * 13 + v * 101 + (i >> 9)); }

// 0 or 1 for a whole pattern, 2 damaged, -1 a mix or a failure.
int contents()
{
    static unsigned char buf[LEB];
    int fd = open("/dev2/ubi0_0", O_RDONLY);
    if (fd < 0)
        return -1;
    long long pos = 0;
    int which = -1, n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        for (int k = 0; k < n; k++) {
            // A dynamic volume reads whole; past the update it is erased.
            if (pos + k >= BYTES) {
                if (buf[k] != 0xff) {
                    printf("ubi-upd: byte %lld past the data is %u\n", pos + k, buf[k]);
                    close(fd);
                    return -1;
                }
                continue;
            }
            int v = buf[k] == pattern(0, pos + k) ? 0 : buf[k] == pattern(1, pos + k) ? 1 : -2;
            if (which == -1 && pos + k == 0)
                which = v;
            if (v != which || v < 0) {
                printf("ubi-upd: byte %lld is %u, not pattern %d's\n", pos + k, buf[k], which);
                close(fd);
                return -1;
            }
        }
        pos += n;
    }
    close(fd);
    if (n == -EBADF && pos == 0)
        return 2;
    if (n < 0 || pos != VOLUME) {
        printf("ubi-upd: read ended with %d after %lld bytes\n", n, pos);
        return -1;
    }
    return which;
}

int update(int v)
{
    int fd = open("/dev2/ubi0_0", O_RDWR);
    long long bytes = BYTES;
    if (fd < 0 || ioctl(fd, UBI_IOCVOLUP, &bytes) != 0)
        return -1;
    static unsigned char buf[40000];
    for (long long pos = 0; pos < BYTES;) {
        int len = BYTES - pos < (long long)sizeof buf ? (int)(BYTES - pos) : (int)sizeof buf;
        for (int k = 0; k < len; k++)
            buf[k] = pattern(v, pos + k);
        if (write(fd, buf, len) != len)
            return -1;
        pos += len;
    }
    close(fd);
    return 0;
}

}  // namespace

int main(int, char**, char**)
{
    if (sys(NR_MKDIR, (long)"/dev2", 0755) || sys(nr::mount, (long)"devtmpfs", (long)"/dev2", (long)"devtmpfs", 0, 0)) {
        printf("ubi-upd: set-up failed\n");
        return 100;
    }
    int dev = open("/dev2/ubi0", O_RDONLY);
    if (dev < 0)
        return 101;
    int vol = open("/dev2/ubi0_0", O_RDONLY);
    int next = 0;
    if (vol < 0) {
        ubi_mkvol_req r;
        memset(&r, 0, sizeof r);
        r.vol_id = 0;
        r.alignment = 1;
        r.bytes = VOLUME;
        r.vol_type = UBI_DYNAMIC_VOLUME;
        r.name_len = 3;
        memcpy(r.name, "upd", 3);
        if (ioctl(dev, UBI_IOCMKVOL, &r) != 0)
            return 102;
        printf("ubi-upd: created\n");
    } else {
        close(vol);
        int found = contents();
        static const char* const names[] = {"pattern 0", "pattern 1", "damaged"};
        if (found < 0) {
            printf("ubi-upd: MIXED CONTENTS\n");
            return 103;
        }
        printf("ubi-upd: found %s\n", names[found]);
        next = found == 0 ? 1 : 0;
    }
    if (update(next) != 0)
        return 104;
    printf("ubi-upd: wrote pattern %d\n", next);
    return 0;
}
