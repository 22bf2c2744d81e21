// CFQ fairness: two processes read the slow test disk at the same time,
// one at best-effort level 0, the other at level 7, each set by the
// process itself through ioprio_set.  Under CFQ their throughputs follow their slice
// lengths (180 ms against 40 ms: 4.5 to 1); under noop they share evenly.
// Run as /init; prints the figures and restarts the machine.
#include "../rt/utest.h"

namespace {

using namespace utest;

constexpr long NR_LSEEK = 4019, NR_IOPRIO_SET = 4314, NR_GETTIMEOFDAY = 4078;
constexpr long RUN_MS = 4000;
constexpr unsigned long REGION = 8 << 20;

struct timeval_ {
    long sec, usec;
};

long now_ms()
{
    timeval_ tv = {0, 0};
    sys(NR_GETTIMEOFDAY, (long)&tv, 0);
    return tv.sec * 1000 + tv.usec / 1000;
}

int mount(const char* src, const char* dir, const char* type)
{
    return sys(nr::mount, (long)src, (long)dir, (long)type, 0, 0);
}

int put(const char* path, const char* text)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return fd;
    int n = write(fd, text, strlen(text));
    close(fd);
    return n;
}

long read_number(const char* path)
{
    char buf[32];
    if (slurp(path, buf, sizeof buf) <= 0)
        return -1;
    long v = 0;
    for (const char* p = buf; *p >= '0' && *p <= '9'; p++)
        v = v * 10 + (*p - '0');
    return v;
}

// One reader: sequential 4 KiB reads of its own region until the time is
// up; the count goes to a file.
int reader(int idx, int ioprio, long until)
{
    if (sys(NR_IOPRIO_SET, 1, 0, ioprio) != 0)
        return 1;
    int fd = open("/dev/ktslow-read", O_RDONLY);
    if (fd < 0) {
        printf("cfq bench: /dev/ktslow-read: error %d\n", fd);
        return 2;
    }
    static char buf[4096];
    long count = 0;
    while (now_ms() < until) {
        unsigned long off = idx * REGION + (count * sizeof buf) % REGION;
        if (sys(NR_LSEEK, fd, off, 0) < 0 || read(fd, buf, sizeof buf) != (ssize_t)sizeof buf)
            return 3;
        count++;
    }
    char text[32];
    snprintf(text, sizeof text, "%ld\n", count);
    put(idx ? "/tmp/reads1" : "/tmp/reads0", text);
    return 0;
}

// Both readers at once under the scheduler; their counts.
bool run(const char* sched, long counts[2])
{
    if (put("/sys/block/ktslow/queue/scheduler", sched) < 0)
        return false;
    long until = now_ms() + RUN_MS;
    const int prios[2] = {(2 << 13) | 0, (2 << 13) | 7};
    pid_t pids[2];
    for (int i = 0; i < 2; i++) {
        pids[i] = fork();
        if (pids[i] == 0)
            exit_(reader(i, prios[i], until));
    }
    bool ok = true;
    for (int i = 0; i < 2; i++) {
        int status = -1;
        if (waitpid(pids[i], &status, 0) != pids[i] || status != 0) {
            printf("cfq bench: reader %d under %s ended with status 0x%x\n", i, sched, status);
            ok = false;
        }
    }
    counts[0] = read_number("/tmp/reads0");
    counts[1] = read_number("/tmp/reads1");
    return ok && counts[0] > 0 && counts[1] > 0;
}

}  // namespace

int main(int, char**, char**)
{
    sys(4039, (long)"/tmp", 0755);
    if (mount("sysfs", "/sys", "sysfs") || mount("devtmpfs", "/dev", "devtmpfs")) {
        printf("cfq bench: cannot mount /sys and /dev\n");
        return 1;
    }
    long noop[2], cfq[2];
    if (!run("noop", noop) || !run("cfq", cfq)) {
        printf("cfq bench: a reader failed\n");
        return 1;
    }
    // Ratios in hundredths; 4 KiB reads over RUN_MS.
    long noop_ratio = noop[0] * 100 / noop[1];
    long cfq_ratio = cfq[0] * 100 / cfq[1];
    printf("cfq bench: noop  best-effort 0: %ld KiB/s, best-effort 7: %ld KiB/s, ratio %ld.%02ld\n",
           noop[0] * 4000 / RUN_MS, noop[1] * 4000 / RUN_MS, noop_ratio / 100, noop_ratio % 100);
    printf("cfq bench: cfq   best-effort 0: %ld KiB/s, best-effort 7: %ld KiB/s, ratio %ld.%02ld\n",
           cfq[0] * 4000 / RUN_MS, cfq[1] * 4000 / RUN_MS, cfq_ratio / 100, cfq_ratio % 100);
    // Expected: even shares under noop, the slice ratio 4.5 under CFQ,
    // each within 25 %.
    bool fair = noop_ratio >= 75 && noop_ratio <= 133 && cfq_ratio >= 337 && cfq_ratio <= 563;
    printf("cfq bench: %s (noop 1.00, cfq 4.50, each within 25%%)\n", fair ? "within tolerance" : "OUT OF TOLERANCE");
    // Restart the machine: the emulator's run ends with status 0.
    sys(nr::reboot, 0xfee1dead, 672274793, 0x01234567, 0);
    return 0;
}
