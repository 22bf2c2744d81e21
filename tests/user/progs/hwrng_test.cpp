// The hardware random-number device from user space: the test sources
// of tests/user/hwrng/rngtest_dev.cpp read through /dev/hwrng, listed
// and selected through the misc device's attributes.
// Run as /init; the exit status is the number of the first failed case.
#include "../rt/fsutil.h"
#include "../rt/utest.h"

namespace {

using namespace utest;

constexpr int EINVAL = 22, ENODEV = 19, EAGAIN = 11;
constexpr int O_NONBLOCK = 0x80;
constexpr const char* kCurrent = "/sys/class/misc/hw_random/rng_current";
constexpr const char* kAvailable = "/sys/class/misc/hw_random/rng_available";

int write_text(const char* path, const char* text)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return fd;
    int n = write(fd, text, strlen(text));
    close(fd);
    return n;
}

int open_modes()
{
    CHECK(open("/dev/hwrng", O_WRONLY) == -EINVAL);
    CHECK(open("/dev/hwrng", O_RDWR) == -EINVAL);
    int fd = open("/dev/hwrng", O_RDONLY);
    CHECK(fd >= 0);
    close(fd);
    return 0;
}

int attributes()
{
    char buf[128];
    CHECK(slurp(kAvailable, buf, sizeof(buf)) > 0);
    CHECK(strcmp(buf, "rngtest-a rngtest-b \n") == 0);
    CHECK(slurp(kCurrent, buf, sizeof(buf)) > 0);
    CHECK(strcmp(buf, "rngtest-a\n") == 0);
    return 0;
}

// Four fetches of 32 bytes; the last one is handed out from the end of
// the buffer.
int read_across_fetches()
{
    int fd = open("/dev/hwrng", O_RDONLY);
    CHECK(fd >= 0);
    unsigned char buf[100];
    CHECK(read(fd, buf, sizeof(buf)) == 100);
    for (int i = 0; i < 96; i++)
        CHECK(buf[i] == i);
    for (int i = 96; i < 100; i++)
        CHECK(buf[i] == i + 28);
    // The 28 bytes left over come next, again from the end.
    CHECK(read(fd, buf, 28) == 28);
    for (int i = 0; i < 28; i++)
        CHECK(buf[i] == 96 + i);
    close(fd);
    return 0;
}

int select_source()
{
    CHECK(write_text(kCurrent, "nosuch") == -ENODEV);
    CHECK(write_text(kCurrent, "rngtest-b\n") == -ENODEV);
    CHECK(write_text(kCurrent, "rngtest-b") == 9);
    char buf[64];
    CHECK(slurp(kCurrent, buf, sizeof(buf)) > 0);
    CHECK(strcmp(buf, "rngtest-b\n") == 0);
    CHECK(write_text(kCurrent, "rngtest-b") == 9);
    return 0;
}

// rngtest-b has data only for a caller that may wait.
int nonblocking_read()
{
    int fd = open("/dev/hwrng", O_RDONLY | O_NONBLOCK);
    CHECK(fd >= 0);
    unsigned char buf[10];
    CHECK(read(fd, buf, sizeof(buf)) == -EAGAIN);
    close(fd);
    fd = open("/dev/hwrng", O_RDONLY);
    CHECK(fd >= 0);
    CHECK(read(fd, buf, sizeof(buf)) == 10);
    CHECK(buf[0] == 0x80 && buf[3] == 0x83 && buf[4] == 0x84);
    close(fd);
    // The two bytes left of the third word come out of a non-blocking read
    // that then finds the source empty: the bytes, not -EAGAIN.
    fd = open("/dev/hwrng", O_RDONLY | O_NONBLOCK);
    CHECK(fd >= 0);
    CHECK(read(fd, buf, sizeof(buf)) == 2);
    CHECK(buf[0] == 0x88 && buf[1] == 0x89);
    CHECK(read(fd, buf, sizeof(buf)) == -EAGAIN);
    close(fd);
    CHECK(write_text(kCurrent, "rngtest-a") == 9);
    return 0;
}

constexpr test_case cases[] = {
    {"open modes", open_modes},
    {"attributes", attributes},
    {"read across fetches", read_across_fetches},
    {"select source", select_source},
    {"non-blocking read", nonblocking_read},
};

}  // namespace

int main(int, char**, char**)
{
    if (fsutil::mount("devtmpfs", "/dev", "devtmpfs") || fsutil::mount("sysfs", "/sys", "sysfs")) {
        printf("hwrng tests: cannot mount\n");
        return 100;
    }
    return run_cases("hwrng", cases);
}
