// System files and placement seen from user space: /proc/interrupts and
// /proc/irq, where forked and woken children run, the /sys views of
// modules, parameters and clock sources, and the latency request devices.
// Run as /init; each case runs in a child and reports through its exit
// status; the summary line closes the run.
#include "../rt/utest.h"

namespace {

constexpr int O_RDONLY = 0, O_WRONLY = 1, O_DIRECTORY = 0x10000;
constexpr int EIO = 5, ENOENT = 2, EINVAL = 22;
constexpr long NR_GETCPU = 4312, NR_SCHED_SETAFFINITY = 4239, NR_PIPE2 = 4328;

int open(const char* path, int flags) { return sys(nr::open, (long)path, flags, 0); }
int close(int fd) { return sys(nr::close, fd); }

bool starts_with(const char* s, const char* prefix) { return memcmp(s, prefix, strlen(prefix)) == 0; }

const char* find(const char* hay, const char* needle)
{
    size_t n = strlen(needle);
    for (; *hay; hay++)
        if (memcmp(hay, needle, n) == 0)
            return hay;
    return nullptr;
}

// Reads a whole file (at most size - 1 bytes) and terminates it; the length
// or a negative error.
int read_file(const char* path, char* buf, int size)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    int total = 0;
    for (;;) {
        int n = read(fd, buf + total, size - 1 - total);
        if (n < 0) {
            close(fd);
            return n;
        }
        if (n == 0 || total + n == size - 1) {
            total += n;
            break;
        }
        total += n;
    }
    buf[total] = 0;
    close(fd);
    return total;
}

int write_file(const char* path, const char* text)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return fd;
    int n = write(fd, text, strlen(text));
    close(fd);
    return n;
}

bool file_is(const char* path, const char* want)
{
    char buf[256];
    if (read_file(path, buf, sizeof(buf)) < 0)
        return false;
    if (strcmp(buf, want) != 0) {
        printf("    %s reads \"%s\", expected \"%s\"\n", path, buf, want);
        return false;
    }
    return true;
}

bool dir_exists(const char* path)
{
    int fd = open(path, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

int getcpu()
{
    unsigned cpu = 99;
    sys(NR_GETCPU, (long)&cpu, 0, 0);
    return cpu;
}

// The line of /proc/interrupts for one number, copied out without its end.
bool interrupt_line(const char* text, const char* number, char* line, int size)
{
    for (const char* p = text; *p;) {
        const char* end = p;
        while (*end && *end != '\n')
            end++;
        const char* q = p;
        while (*q == ' ')
            q++;
        size_t n = strlen(number);
        if (memcmp(q, number, n) == 0 && q[n] == ':' && end - p < size) {
            memcpy(line, p, end - p);
            line[end - p] = 0;
            return true;
        }
        p = *end ? end + 1 : end;
    }
    return false;
}

int test_interrupts_file()
{
    static char text[8192];
    int len = read_file("/proc/interrupts", text, sizeof(text));
    CHECK(len > 0);
    // The header: the number column (3) and ": " make 11 blanks before the
    // first CPU column; each CPU column is 11 wide.
    CHECK(starts_with(text, "           CPU0       CPU1       \n"));

    // "%3d: " and two "%10u " counts, then the chip and the handler names.
    char line[160];
    CHECK(interrupt_line(text, "104", line, sizeof(line)));
    CHECK(starts_with(line, "104: "));
    CHECK(strlen(line) == 5 + 22 + strlen("     MIPS  timer"));
    CHECK(strcmp(line + 27, "     MIPS  timer") == 0);
    CHECK(interrupt_line(text, "22", line, sizeof(line)));
    CHECK(starts_with(line, " 22: "));
    CHECK(strcmp(line + 27, "  QRNL L1  serial") == 0);
    // Lines without handler and without events have no line.
    CHECK(!interrupt_line(text, "0", line, sizeof(line)));
    CHECK(!interrupt_line(text, "120", line, sizeof(line)));

    // The closing line: "ERR" right-aligned in the number column.
    const char* last = text + len - 1;
    while (last > text && last[-1] != '\n')
        last--;
    CHECK(starts_with(last, "ERR: "));
    CHECK(strcmp(last + 5, "         0\n") == 0);
    return 0;
}

int test_irq_directories()
{
    CHECK(dir_exists("/proc/irq"));
    CHECK(dir_exists("/proc/irq/22"));
    CHECK(dir_exists("/proc/irq/22/serial"));
    // Handlers installed before /proc/irq existed have no directory.
    CHECK(dir_exists("/proc/irq/104"));
    CHECK(!dir_exists("/proc/irq/104/timer"));
    // Only lines with a controller have a directory.
    CHECK(!dir_exists("/proc/irq/0"));
    CHECK(!dir_exists("/proc/irq/105"));

    CHECK(file_is("/proc/irq/22/node", "0\n"));
    CHECK(file_is("/proc/irq/22/affinity_hint", "0\n"));
    char buf[128];
    CHECK(read_file("/proc/irq/22/spurious", buf, sizeof(buf)) > 0);
    CHECK(starts_with(buf, "count "));
    CHECK(find(buf, "\nunhandled 0\nlast_unhandled 0 ms\n") != nullptr);

    // New lines go to CPU 0; a default without an online CPU is refused.
    CHECK(file_is("/proc/irq/default_smp_affinity", "1\n"));
    CHECK(write_file("/proc/irq/default_smp_affinity", "0\n") == -EINVAL);
    CHECK(write_file("/proc/irq/default_smp_affinity", "3\n") == 2);
    CHECK(file_is("/proc/irq/default_smp_affinity", "3\n"));
    CHECK(write_file("/proc/irq/default_smp_affinity", "1\n") == 2);

    // A level-2 line moves between the CPUs; a mask without an online CPU
    // lets the kernel choose, which keeps the CPUs last chosen here.
    CHECK(file_is("/proc/irq/22/smp_affinity", "1\n"));
    CHECK(write_file("/proc/irq/22/smp_affinity", "2\n") == 2);
    CHECK(file_is("/proc/irq/22/smp_affinity", "2\n"));
    CHECK(file_is("/proc/irq/22/smp_affinity_list", "1\n"));
    CHECK(write_file("/proc/irq/22/smp_affinity_list", "0-1\n") == 4);
    CHECK(file_is("/proc/irq/22/smp_affinity", "3\n"));
    CHECK(write_file("/proc/irq/22/smp_affinity", "0\n") == 2);
    CHECK(file_is("/proc/irq/22/smp_affinity", "3\n"));
    CHECK(write_file("/proc/irq/22/smp_affinity", "1\n") == 2);
    CHECK(file_is("/proc/irq/22/smp_affinity", "1\n"));
    CHECK(write_file("/proc/irq/22/smp_affinity", "xyz\n") == -EINVAL);
    // A per-CPU line cannot move.
    CHECK(write_file("/proc/irq/104/smp_affinity", "1\n") == -EIO);
    return 0;
}

// With the other CPU idle, a forked child starts there, not behind its
// busy parent.
int test_fork_spreads_to_idle_cpu()
{
    int moved = 0;
    for (int i = 0; i < 10; i++) {
        int here = getcpu();
        pid_t pid = fork();
        if (pid == 0)
            exit_(getcpu());
        CHECK(pid > 0);
        int status = -1;
        CHECK(waitpid(pid, &status, 0) == pid);
        CHECK(wifexited(status));
        if (wexitstatus(status) != here)
            moved++;
    }
    printf("    %d of 10 children started on the other CPU\n", moved);
    CHECK(moved >= 9);
    return 0;
}

// A task woken by a waker about to sleep, while another task keeps the
// woken one's previous CPU busy, runs on the waker's CPU rather than
// queueing behind the busy task.
int test_wakeup_leaves_busy_cpu()
{
    int moved = 0;
    for (int i = 0; i < 10; i++) {
        int go[2], back[2];
        CHECK(sys(NR_PIPE2, (long)go) == 0 && sys(NR_PIPE2, (long)back) == 0);
        pid_t sleeper = fork();
        if (sleeper == 0) {
            int cpu = getcpu();
            char c;
            sys(nr::write, back[1], (long)&cpu, sizeof(cpu));
            sys(nr::read, go[0], (long)&c, 1);
            exit_(getcpu());
        }
        CHECK(sleeper > 0);
        int busy = -1;
        CHECK(sys(nr::read, back[0], (long)&busy, sizeof(busy)) == sizeof(busy));
        unsigned long mask = 1ul << busy;
        pid_t spinner = fork();
        if (spinner == 0) {
            sys(NR_SCHED_SETAFFINITY, 0, sizeof(mask), (long)&mask);
            // An empty endless loop may be dropped by the compiler, and the
            // child would run on into whatever code follows.
            for (;;)
                asm volatile("");
        }
        CHECK(spinner > 0);
        mask = 1ul << (1 - busy);
        CHECK(sys(NR_SCHED_SETAFFINITY, 0, sizeof(mask), (long)&mask) == 0);
        // Let the sleeper settle in its read and the spinner on its CPU.
        long pause[2] = {0, 20000000};
        sys(nr::nanosleep, (long)pause, 0);
        CHECK(sys(nr::write, go[1], (long)"w", 1) == 1);
        int status = -1;
        CHECK(waitpid(sleeper, &status, 0) == sleeper);
        CHECK(wifexited(status));
        if (wexitstatus(status) == 1 - busy)
            moved++;
        kill(spinner, SIGKILL);
        CHECK(waitpid(spinner, &status, 0) == spinner);
        mask = 3;
        CHECK(sys(NR_SCHED_SETAFFINITY, 0, sizeof(mask), (long)&mask) == 0);
        close(go[0]);
        close(go[1]);
        close(back[0]);
        close(back[1]);
    }
    printf("    %d of 10 woken tasks left their busy CPU\n", moved);
    CHECK(moved >= 9);
    return 0;
}

int test_clocksource_files()
{
    constexpr const char* dir = "/sys/devices/system/clocksource/clocksource0/";
    char path[128];
    snprintf(path, sizeof(path), "%scurrent_clocksource", dir);
    CHECK(file_is(path, "ktr\n"));
    // With the tick in one-shot mode only clocks good for it are offered,
    // and a switch to another is refused but still consumes the text.
    char avail[128];
    snprintf(avail, sizeof(avail), "%savailable_clocksource", dir);
    CHECK(file_is(avail, "ktr \n"));
    CHECK(write_file(path, "jiffies\n") == 8);
    CHECK(file_is(path, "ktr\n"));
    CHECK(write_file(path, "0123456789012345678901234567890123") == -EINVAL);
    CHECK(write_file(path, "\n") == 1);
    CHECK(file_is(path, "ktr\n"));
    CHECK(write_file(avail, "ktr\n") < 0);
    return 0;
}

// Parameters given on the command line show in /sys/module; writable ones
// change the variable, read-only and hidden ones refuse.
int test_module_files()
{
    struct {
        const char* path;
        const char* value;
    } const boot[] = {
        {"/sys/module/printk/parameters/time", "Y\n"},
        {"/sys/module/printk/parameters/ignore_loglevel", "N\n"},
        {"/sys/module/printk/parameters/console_suspend", "N\n"},
        {"/sys/module/printk/parameters/always_kmsg_dump", "N\n"},
        {"/sys/module/kernel/parameters/panic", "7\n"},
        {"/sys/module/kernel/parameters/pause_on_oops", "3\n"},
        {"/sys/module/kernel/parameters/initcall_debug", "N\n"},
        {"/sys/module/spurious/parameters/irqfixup", "0\n"},
        {"/sys/module/spurious/parameters/noirqdebug", "Y\n"},
        {"/sys/module/rcutree/parameters/rcu_fanout_leaf", "16\n"},
        {"/sys/module/xz_dec/version", "1.0\n"},
    };
    for (const auto& c : boot)
        CHECK(file_is(c.path, c.value));

    CHECK(write_file("/sys/module/printk/parameters/time", "0") == 1);
    CHECK(file_is("/sys/module/printk/parameters/time", "N\n"));
    CHECK(write_file("/sys/module/printk/parameters/time", "maybe") == -EINVAL);
    CHECK(write_file("/sys/module/kernel/parameters/pause_on_oops", "0x10\n") == 5);
    CHECK(file_is("/sys/module/kernel/parameters/pause_on_oops", "16\n"));
    CHECK(write_file("/sys/module/kernel/parameters/pause_on_oops", "0") == 1);
    CHECK(write_file("/sys/module/printk/parameters/time", "1") == 1);
    // Mode 0444 and mode 0 (no file at all).
    CHECK(write_file("/sys/module/rcutree/parameters/rcu_fanout_leaf", "8") == -13);
    char buf[16];
    CHECK(read_file("/sys/module/rcupdate/parameters/rcu_expedited", buf, sizeof(buf)) == -ENOENT);
    // Every module directory can announce itself again.
    CHECK(write_file("/sys/module/printk/uevent", "add") == 3);
    CHECK(write_file("/sys/module/xz_dec/uevent", "bogus") == 5);
    CHECK(read_file("/sys/module/xz_dec/uevent", buf, sizeof(buf)) < 0);
    return 0;
}

// A file given to the emulator's UART 0 arrives whole, its first byte
// included; console output in bulk keeps to the line rate without the
// serial interrupt running out of work limits.
int test_console_line()
{
    char line[64];
    int n = read(0, line, sizeof(line) - 1);
    CHECK(n > 0);
    line[n] = 0;
    CHECK(strcmp(line, "first byte kept\n") == 0);

    static char bulk[4096];
    for (int i = 0; i < (int)sizeof(bulk); i++)
        bulk[i] = (i % 64 == 63) ? '\n' : (char)('a' + i % 26);
    CHECK(write(1, bulk, sizeof(bulk)) == (int)sizeof(bulk));
    sys(4054, 1, 0x5405, 1);

    constexpr int O_NONBLOCK = 0x80;
    int fd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
    CHECK(fd >= 0);
    static char rec[1024];
    int records = 0;
    for (;;) {
        int r = read(fd, rec, sizeof(rec) - 1);
        if (r <= 0)
            break;
        rec[r] = 0;
        records++;
        CHECK(find(rec, "too much work") == nullptr);
    }
    close(fd);
    CHECK(records > 10);
    return 0;
}

// A read gives the aggregate once per open file (the file position moves
// past it); a reader's own request is the class's default, which never
// moves a latency aggregate.
int qos_value()
{
    int fd = open("/dev/network_latency", O_RDONLY), value = -1;
    if (fd < 0 || read(fd, &value, sizeof(value)) != (int)sizeof(value))
        value = -1;
    close(fd);
    return value;
}

// The latency and throughput classes' misc devices: each open file holds
// one request, written as a raw 32-bit value or as hexadecimal text, and a
// read gives the class's aggregate (the smallest latency); a close takes
// the request back.
int test_qos_devices()
{
    constexpr int O_RDWR = 2, DEFAULT_LATENCY = 2000 * 1000 * 1000;
    CHECK(utest::misc_node("network_latency", "/dev/network_latency") == 0);
    int a = open("/dev/network_latency", O_RDWR), b = open("/dev/network_latency", O_RDWR);
    CHECK(a >= 0 && b >= 0);
    CHECK(qos_value() == DEFAULT_LATENCY);
    int raw = 300;
    CHECK(write(a, &raw, sizeof(raw)) == (int)sizeof(raw) && qos_value() == 300);
    CHECK(write(b, "64", 2) == 2 && qos_value() == 0x64);
    CHECK(write(b, "0x1f4\n", 6) == 6 && qos_value() == 300);
    CHECK(write(b, "zz", 2) == -EINVAL && write(b, "123456789abc", 12) == -EINVAL);
    CHECK(write(b, "10", 2) == 2 && qos_value() == 0x10);
    close(b);
    CHECK(qos_value() == 300);
    close(a);
    CHECK(qos_value() == DEFAULT_LATENCY);
    return 0;
}

template <typename Fn> int in_child(Fn fn)
{
    pid_t pid = fork();
    if (pid == 0)
        exit_(fn());
    int status = -1;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return status;
}

struct test_case {
    const char* name;
    int (*fn)();
};

const test_case cases[] = {
    {"interrupts_file", test_interrupts_file},
    {"irq_directories", test_irq_directories},
    {"fork_spreads_to_idle_cpu", test_fork_spreads_to_idle_cpu},
    {"wakeup_leaves_busy_cpu", test_wakeup_leaves_busy_cpu},
    {"clocksource_files", test_clocksource_files},
    {"module_files", test_module_files},
    {"console_line", test_console_line},
    {"qos_devices", test_qos_devices},
};

}  // namespace

// Run as /sbin/modprobe by a module request: tells the console what was
// asked for and finds nothing.
int modprobe(char** argv)
{
    int fd = open("/dev/console", O_WRONLY);
    char line[160];
    int n = snprintf(line, sizeof(line), "modprobe:");
    for (int i = 1; argv[i] && n < (int)sizeof(line); i++)
        n += snprintf(line + n, sizeof(line) - n, " %s", argv[i]);
    if (n < (int)sizeof(line) - 1)
        line[n++] = '\n';
    write(fd, line, n);
    sys(4054, fd, 0x5405, 1);  // out on the line before the run goes on
    return 1;
}

int main(int, char** argv, char**)
{
    int passed = 0, failed = 0;

    size_t len = strlen(argv[0]);
    if (len >= 8 && strcmp(argv[0] + len - 8, "modprobe") == 0)
        return modprobe(argv);

    if (sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0) != 0 ||
        sys(nr::mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0) != 0)
        printf("sys tests: cannot mount /proc and /sys\n");

    printf("sys tests: start\n");
    for (const test_case& c : cases) {
        int status = in_child(c.fn);
        if (status == 0) {
            passed++;
            printf("sys: %s ok\n", c.name);
        } else {
            failed++;
            printf("sys: %s FAILED (status 0x%x)\n", c.name, status);
        }
    }
    printf("sys tests: %d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
