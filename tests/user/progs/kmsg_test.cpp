// Log readers from user space: the syslog call's actions, its permission
// rules, reads that consume the log in pieces, and /proc/kmsg, whose
// readers share the one consuming position with the call.
// Run as /init; the exit status is the number of the first failed case.
#include "../rt/utest.h"

namespace {

using namespace utest;

constexpr long NR_SYSLOG = 4103, NR_POLL = 4188, NR_SETUID = 4023;
constexpr int EPERM = 1, EACCES = 13, EAGAIN = 11, EINVAL = 22;
constexpr int O_NONBLOCK = 0x80;

int syslog(int action, char* buf = nullptr, int len = 0) { return sys(NR_SYSLOG, action, (long)buf, len); }

bool contains(const char* hay, int n, const char* needle)
{
    int k = strlen(needle);
    for (int i = 0; i + k <= n; i++)
        if (!memcmp(hay + i, needle, k))
            return true;
    return false;
}

// Consumes everything unread.
void drain()
{
    static char buf[4096];
    while (syslog(9) > 0)
        syslog(2, buf, sizeof buf);
}

int log_line(const char* text)
{
    int fd = open("/dev/kmsg", O_WRONLY);
    int n = write(fd, text, strlen(text));
    close(fd);
    return n;
}

int test_actions()
{
    CHECK(syslog(10) > 0);
    CHECK(syslog(11) == -EINVAL && syslog(-1) == -EINVAL);
    char buf[64];
    CHECK(syslog(3, nullptr, 10) == -EINVAL && syslog(3, buf, -1) == -EINVAL && syslog(3, buf, 0) == 0);
    CHECK(syslog(2, buf, 0) == 0 && syslog(3, (char*)0x80000000, 10) == -14);
    CHECK(syslog(0) == 0 && syslog(1) == 0);

    // The console level: set, off and on again.
    CHECK(syslog(8, nullptr, 0) == -EINVAL && syslog(8, nullptr, 9) == -EINVAL);
    char levels[64];
    CHECK(syslog(8, nullptr, 2) == 0);
    CHECK(slurp("/proc/sys/kernel/printk", levels, sizeof levels) > 0 && levels[0] == '2');
    CHECK(syslog(6) == 0 && slurp("/proc/sys/kernel/printk", levels, sizeof levels) > 0 && levels[0] == '1');
    CHECK(syslog(7) == 0 && slurp("/proc/sys/kernel/printk", levels, sizeof levels) > 0 && levels[0] == '2');
    CHECK(syslog(8, nullptr, 7) == 0);

    // Reading all keeps the records; clearing moves the start past them.
    CHECK(log_line("<6>kmsg-test all\n") > 0);
    static char all[65536];
    int n = syslog(3, all, sizeof all);
    // Written through /dev/kmsg: facility user, so the prefix is 8 + level.
    CHECK(n > 0 && contains(all, n, "<14>kmsg-test all\n"));
    CHECK(syslog(4, all, sizeof all) == n);
    CHECK(syslog(3, all, sizeof all) == 0);
    CHECK(log_line("<6>kmsg-test after clear\n") > 0);
    n = syslog(3, all, sizeof all);
    CHECK(n > 0 && contains(all, n, "after clear") && !contains(all, n, "test all"));
    // A short buffer gets the newest records that fit.
    n = syslog(3, all, 20);
    CHECK(n == 0);
    return 0;
}

int test_consuming_reads()
{
    drain();
    CHECK(syslog(9) == 0);
    CHECK(log_line("<5>0123456789abcdefghij\n") > 0);
    int unread = syslog(9);
    CHECK(unread == 25);
    // Short reads hand the record out in pieces; nothing is lost.
    char got[256];
    int total = 0;
    while (total < unread) {
        int n = syslog(2, got + total, 10);
        CHECK(n == (unread - total < 10 ? unread - total : 10));
        total += n;
    }
    CHECK(syslog(9) == 0);
    got[total] = 0;
    CHECK(!strcmp(got, "<13>0123456789abcdefghij\n"));

    // A reader sleeps until a record arrives.
    pid_t child = fork();
    if (child == 0) {
        const long ts[2] = {0, 50000000};
        sys(nr::nanosleep, (long)ts, 0);
        exit_(log_line("<6>late record\n") > 0 ? 0 : 1);
    }
    int n = syslog(2, got, sizeof got);
    CHECK(n > 0 && contains(got, n, "late record"));
    int st;
    CHECK(waitpid(child, &st, 0) == child && st == 0);

    // Without the capability: reading all is open, consuming is not.
    CHECK(sys(NR_SETUID, 1000) == 0);
    CHECK(syslog(3, got, sizeof got) > 0 && syslog(10) > 0);
    CHECK(syslog(2, got, sizeof got) == -EPERM && syslog(9) == -EPERM && syslog(5) == -EPERM);
    CHECK(open("/proc/kmsg", O_RDONLY) == -EACCES);
    return 0;
}

struct pollfd {
    int fd;
    short events, revents;
};

int test_proc_kmsg()
{
    drain();
    int a = open("/proc/kmsg", O_RDONLY | O_NONBLOCK), b = open("/proc/kmsg", O_RDONLY | O_NONBLOCK);
    CHECK(a >= 0 && b >= 0);
    char buf[512];
    CHECK(read(a, buf, sizeof buf) == -EAGAIN);
    pollfd p = {a, 1, 0};
    CHECK(sys(NR_POLL, (long)&p, 1, 0) == 0);
    CHECK(log_line("<6>for one reader\n") > 0);
    CHECK(sys(NR_POLL, (long)&p, 1, 0) == 1 && p.revents == 1);
    // One position for both: the record goes to one of them only.
    int n = read(b, buf, sizeof buf);
    CHECK(n > 0 && contains(buf, n, "for one reader"));
    CHECK(read(a, buf, sizeof buf) == -EAGAIN);
    CHECK(syslog(9) == 0);

    // A blocking reader waits for the next record.
    int c = open("/proc/kmsg", O_RDONLY);
    pid_t child = fork();
    if (child == 0) {
        const long ts[2] = {0, 50000000};
        sys(nr::nanosleep, (long)ts, 0);
        exit_(log_line("<6>to the waiting reader\n") > 0 ? 0 : 1);
    }
    n = read(c, buf, sizeof buf);
    CHECK(n > 0 && contains(buf, n, "to the waiting reader"));
    int st;
    CHECK(waitpid(child, &st, 0) == child && st == 0);
    return 0;
}

const test_case cases[] = {
    {"actions", test_actions},
    {"consuming_reads", test_consuming_reads},
    {"proc_kmsg", test_proc_kmsg},
};

}  // namespace

int main(int, char**, char**)
{
    sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    return run_cases("kmsg", cases);
}
