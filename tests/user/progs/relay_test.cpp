// A relay channel's files read from user space: records written through the
// test device "relaysrc" come back through read, mmap and splice of the
// file of the writer's CPU; bad buffers, sizes and positions fail cleanly,
// and polls after the channel closed report an error.  Run as /init; each
// case runs in a child, and the exit status is the number of the first
// failed case (0: all passed).
#include "../rt/utest.h"

namespace {

using namespace utest;

constexpr long NR_MKDIR = 4039, NR_IOCTL = 4054, NR_LSEEK = 4019, NR_POLL = 4188, NR_PREAD64 = 4200,
               NR_SETAFFINITY = 4239, NR_SPLICE = 4304, NR_PIPE2 = 4328;
constexpr int EFAULT = 14, EINVAL = 22, ESPIPE = 29, EAGAIN = 11;
constexpr short POLLIN = 0x1, POLLERR = 0x8, POLLRDNORM = 0x40;
constexpr unsigned SPLICE_F_NONBLOCK = 2;
constexpr unsigned long PAGE = 4096;

struct pollfd {
    int fd;
    short events, revents;
};

int mkdir(const char* path, int mode) { return sys(NR_MKDIR, (long)path, mode); }
int ioctl(int fd, unsigned cmd) { return sys(NR_IOCTL, fd, cmd, 0); }
int mount(const char* src, const char* dir, const char* type)
{
    return sys(nr::mount, (long)src, (long)dir, (long)type, 0, 0);
}
int poll1(int fd)
{
    pollfd p = {fd, POLLIN | POLLRDNORM, 0};
    int n = sys(NR_POLL, (long)&p, 1, 0);
    return n < 0 ? n : p.revents;
}

// Every case writes on CPU 0, so its records land in "chan0".
int pin_cpu0()
{
    unsigned long mask = 1;
    return sys(NR_SETAFFINITY, 0, sizeof mask, (long)&mask);
}

int put_record(int dev, char fill, int len)
{
    static char rec[1024];
    memset(rec, fill, len);
    return write(dev, rec, len);
}

bool all(const char* p, char fill, int len)
{
    for (int i = 0; i < len; i++)
        if (p[i] != fill)
            return false;
    return true;
}

int test_read_and_poll()
{
    CHECK(pin_cpu0() == 0);
    int dev = open("/dev/relaysrc", O_RDWR);
    int f = open("/relay/chan0", O_RDONLY);
    CHECK(dev >= 0 && f >= 0);
    static char out[4096];
    CHECK(read(f, out, sizeof out) == 0);
    CHECK(poll1(f) == 0);
    // Three records fill 900 of the first sub-buffer; the fourth starts the
    // second, leaving 100 bytes of padding the reader never sees.
    for (char c = 'a'; c <= 'd'; c++)
        CHECK(put_record(dev, c, 300) == 300);
    CHECK(poll1(f) == (POLLIN | POLLRDNORM));
    CHECK(read(f, out, 450) == 450);
    CHECK(all(out, 'a', 300) && all(out + 300, 'b', 150));
    CHECK(read(f, out, sizeof out) == 750);
    CHECK(all(out, 'b', 150) && all(out + 150, 'c', 300) && all(out + 450, 'd', 300));
    CHECK(read(f, out, sizeof out) == 0);

    // Hostile reads: kernel addresses, unmapped user memory, positions.
    CHECK(put_record(dev, 'e', 100) == 100);
    CHECK(read(f, (void*)0x80001000, 100) == -EFAULT);
    CHECK(read(f, (void*)0x1000, 100) == 0);
    CHECK(sys(NR_LSEEK, f, 100, 0) == -ESPIPE);
    CHECK(sys(NR_PREAD64, f, (long)out, 10, 0, 0, 0) == -ESPIPE);
    CHECK(read(f, out, sizeof out) == 100 && all(out, 'e', 100));
    close(f);
    close(dev);
    return 0;
}

int test_mmap()
{
    CHECK(pin_cpu0() == 0);
    int dev = open("/dev/relaysrc", O_RDWR);
    int f = open("/relay/chan0", O_RDONLY);
    CHECK(dev >= 0 && f >= 0);
    // The ring is 4000 bytes: one page, mapped whole and only whole.
    CHECK(mmap(nullptr, 2 * PAGE, PROT_READ, MAP_SHARED, f, 0) == (void*)-EINVAL);
    CHECK(mmap_failed(mmap(nullptr, 0x7ffff000, PROT_READ, MAP_SHARED, f, 0)));
    CHECK(mmap_failed(mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, f, 0)));
    char* p = (char*)mmap(nullptr, PAGE, PROT_READ, MAP_SHARED, f, 0);
    CHECK(!mmap_failed(p));
    // What the earlier case wrote is in the ring, at its place.
    CHECK(all(p, 'a', 300) && all(p + 600, 'c', 300) && all(p + 1000, 'd', 300) && all(p + 1300, 'e', 100));
    CHECK(munmap(p, PAGE) == 0);
    close(f);
    close(dev);
    return 0;
}

int test_splice()
{
    CHECK(pin_cpu0() == 0);
    int dev = open("/dev/relaysrc", O_RDWR);
    int f = open("/relay/chan0", O_RDONLY);
    int pfd[2];
    CHECK(dev >= 0 && f >= 0 && sys(NR_PIPE2, (long)pfd, 0) == 0);
    // Offsets are refused on a file that does not seek.
    long long off = 0;
    CHECK(sys(NR_SPLICE, f, (long)&off, pfd[1], 0, 4096, 0) == -EINVAL);
    // Nothing complete to hand over yet.
    CHECK(sys(NR_SPLICE, f, 0, pfd[1], 0, 4096, SPLICE_F_NONBLOCK) == -EAGAIN);
    CHECK(put_record(dev, 'f', 700) == 700);
    CHECK(ioctl(dev, 1) == 0);
    long n = sys(NR_SPLICE, f, 0, pfd[1], 0, 4096, 0);
    CHECK(n > 0);
    static char out[4096];
    CHECK(read(pfd[0], out, n) == n);
    close(pfd[0]);
    close(pfd[1]);
    close(f);
    close(dev);
    return 0;
}

int test_closed_channel()
{
    int dev = open("/dev/relaysrc", O_RDWR);
    int f = open("/relay/chan1", O_RDONLY);
    CHECK(dev >= 0 && f >= 0);
    CHECK(ioctl(dev, 2) == 0);
    // The open file outlives the channel: polls fail, reads end.
    CHECK(poll1(f) == POLLERR);
    static char out[64];
    CHECK(read(f, out, sizeof out) == 0);
    CHECK(write(dev, "x", 1) < 0);
    close(f);
    CHECK(open("/relay/chan0", O_RDONLY) < 0);
    close(dev);
    return 0;
}

const test_case cases[] = {
    {"read_and_poll", test_read_and_poll},
    {"mmap", test_mmap},
    {"splice", test_splice},
    {"closed_channel", test_closed_channel},
};

}  // namespace

int main(int, char**, char**)
{
    CHECK(mount("devtmpfs", "/dev", "devtmpfs") == 0);
    CHECK(mkdir("/relay", 0755) == 0 && mount("none", "/relay", "relaytestfs") == 0);
    return run_cases("relay", cases);
}
