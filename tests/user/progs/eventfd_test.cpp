// Event counters from user space: reads take the count (or one in
// semaphore mode), writes add to it up to its ceiling, poll reports the
// sides that may proceed, sleepers are woken, and /proc names the file.
// Run as /init; the exit status is the number of the first failed case.
#include "../rt/utest.h"

namespace {

using namespace utest;

constexpr long NR_EVENTFD2 = 4325, NR_EVENTFD = 4319, NR_POLL = 4188, NR_READLINK = 4085;
constexpr int EINVAL = 22, EAGAIN = 11;
constexpr int EFD_SEMAPHORE = 1, EFD_NONBLOCK = 0x80, EFD_CLOEXEC = 0x80000;
constexpr short POLLIN = 1, POLLOUT = 4;

struct pollfd {
    int fd;
    short events, revents;
};

int eventfd(unsigned count, int flags) { return sys(NR_EVENTFD2, count, flags); }
int put(int fd, u64 v) { return write(fd, &v, sizeof v); }
u64 got;
int take(int fd) { return read(fd, &got, sizeof got); }
short poll_now(int fd)
{
    pollfd p = {fd, POLLIN | POLLOUT, 0};
    return sys(NR_POLL, (long)&p, 1, 0) < 0 ? -1 : p.revents;
}

int test_counter()
{
    int fd = eventfd(3, EFD_NONBLOCK);
    CHECK(fd >= 0);
    char small[4];
    CHECK(read(fd, small, 4) == -EINVAL);
    CHECK(write(fd, small, 4) == -EINVAL);
    CHECK(poll_now(fd) == (POLLIN | POLLOUT));
    CHECK(take(fd) == 8 && got == 3);
    CHECK(take(fd) == -EAGAIN);
    CHECK(poll_now(fd) == POLLOUT);
    CHECK(put(fd, 5) == 8 && put(fd, 2) == 8 && put(fd, 0) == 8);
    CHECK(take(fd) == 8 && got == 7);

    // The ceiling: the all-ones value is refused, one below it is the top.
    CHECK(put(fd, ~0ULL) == -EINVAL);
    CHECK(put(fd, ~0ULL - 1) == 8);
    CHECK(poll_now(fd) == POLLIN);
    CHECK(put(fd, 1) == -EAGAIN);
    CHECK(take(fd) == 8 && got == ~0ULL - 1);
    close(fd);

    // Creation: unknown flags leave no descriptor; the old call has none.
    int before = eventfd(0, 0);
    CHECK(before >= 0);
    close(before);
    CHECK(eventfd(0, 0x2) == -EINVAL);
    CHECK(eventfd(0, 0) == before);
    close(before);
    fd = sys(NR_EVENTFD, 0xffffffffu);
    CHECK(fd >= 0);
    CHECK(take(fd) == 8 && got == 0xffffffffu);
    close(fd);
    return 0;
}

int test_semaphore()
{
    int fd = eventfd(3, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC);
    CHECK(fd >= 0);
    for (int k = 0; k < 3; k++)
        CHECK(take(fd) == 8 && got == 1);
    CHECK(take(fd) == -EAGAIN);
    close(fd);
    return 0;
}

void nap() { const long ts[2] = {0, 50000000}; sys(nr::nanosleep, (long)ts, 0); }

int test_blocking()
{
    // A blocked reader wakes on a write from another process.
    int fd = eventfd(0, 0);
    CHECK(fd >= 0);
    pid_t child = fork();
    if (child == 0) {
        nap();
        exit_(put(fd, 42) == 8 ? 0 : 1);
    }
    CHECK(take(fd) == 8 && got == 42);
    int status;
    CHECK(waitpid(child, &status, 0) == child && status == 0);

    // A blocked writer wakes when a read makes room; a poller when input
    // arrives.
    CHECK(put(fd, ~0ULL - 1) == 8);
    child = fork();
    if (child == 0) {
        nap();
        exit_(take(fd) == 8 && got == ~0ULL - 1 ? 0 : 1);
    }
    CHECK(put(fd, 9) == 8);
    CHECK(waitpid(child, &status, 0) == child && status == 0);
    CHECK(take(fd) == 8 && got == 9);
    child = fork();
    if (child == 0) {
        nap();
        exit_(put(fd, 1) == 8 ? 0 : 1);
    }
    pollfd p = {fd, POLLIN, 0};
    CHECK(sys(NR_POLL, (long)&p, 1, 5000) == 1 && p.revents == POLLIN);
    CHECK(waitpid(child, &status, 0) == child && status == 0);
    close(fd);
    return 0;
}

int test_proc()
{
    int fd = eventfd(0x1234, 0);
    CHECK(fd >= 0);
    char path[48], link[64], info[256];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    int n = sys(NR_READLINK, (long)path, (long)link, sizeof link - 1);
    CHECK(n > 0);
    link[n] = 0;
    CHECK(!strcmp(link, "anon_inode:[eventfd]"));
    snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
    CHECK(slurp(path, info, sizeof info) > 0);
    bool found = false;
    for (char* s = info; *s && !found; s++)
        found = !memcmp(s, "eventfd-count:             1234\n", 32);
    if (!found)
        printf("    fdinfo: %s\n", info);
    CHECK(found);
    close(fd);
    return 0;
}

const test_case cases[] = {
    {"counter", test_counter}, {"semaphore", test_semaphore}, {"blocking", test_blocking}, {"proc", test_proc},
};

}  // namespace

int main(int, char**, char**)
{
    sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    return run_cases("eventfd", cases);
}
