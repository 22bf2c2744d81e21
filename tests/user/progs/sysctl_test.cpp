// The /proc/sys tree from user space: listing in name order, values read
// and written through their handlers, the permission rules, change
// notification through poll, and tunables that steer the kernel (the pty
// limit, the pipe size limit, the lowest mappable address).
// Run as /init; each case runs in a child, and the exit status is the
// number of the first failed case (0: all passed).
#include "../rt/utest.h"

namespace {

using namespace utest;

constexpr long NR_SETUID = 4023, NR_LSEEK = 4019, NR_CHMOD = 4015, NR_FCNTL = 4055, NR_POLL = 4188,
               NR_GETDENTS64 = 4219, NR_PIPE2 = 4328, NR_MKDIR = 4039, NR_SYSCTL = 4153;
constexpr int EPERM = 1, ENOENT = 2, ESRCH = 3, EACCES = 13, ENOSPC = 28, EINVAL = 22, EBUSY = 16;
constexpr int F_SETPIPE_SZ = 1031, F_GETPIPE_SZ = 1032;
constexpr int O_NOCTTY = 0x800;
constexpr unsigned char DT_DIR = 4, DT_REG = 8;
constexpr short POLLIN = 1, POLLPRI = 2, POLLOUT = 4, POLLERR = 8, POLLRDNORM = 0x40;

struct pollfd {
    int fd;
    short events, revents;
};

int mount(const char* src, const char* dir, const char* type, unsigned long flags, const char* data)
{
    return sys(nr::mount, (long)src, (long)dir, (long)type, flags, (long)data);
}

// Reads a value (from position 0) into buf; its length or an error.
int get(const char* name, char* buf, int size)
{
    char path[96];
    snprintf(path, sizeof path, "/proc/sys/%s", name);
    return slurp(path, buf, size);
}

// One write of text; the write's result or the open's error.
int put(const char* name, const char* text)
{
    char path[96];
    snprintf(path, sizeof path, "/proc/sys/%s", name);
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return fd;
    int n = write(fd, text, strlen(text));
    close(fd);
    return n;
}

bool value_is(const char* name, const char* want)
{
    char buf[128];
    return get(name, buf, sizeof buf) >= 0 && !strcmp(buf, want);
}

// The names of a directory in listing order, read `chunk` bytes at a time;
// the count, or an error.
int list(const char* path, char names[][32], unsigned char* types, int max, int chunk)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    static char buf[4096];
    int count = 0;
    for (;;) {
        int n = sys(NR_GETDENTS64, fd, (long)buf, chunk);
        if (n < 0) {
            close(fd);
            return n;
        }
        if (n == 0)
            break;
        for (int off = 0; off < n;) {
            unsigned short reclen = *(unsigned short*)(buf + off + 16);
            if (count < max) {
                types[count] = buf[off + 18];
                snprintf(names[count], 32, "%s", buf + off + 19);
            }
            count++;
            off += reclen;
        }
    }
    close(fd);
    return count;
}

int find(char names[][32], int n, const char* name)
{
    for (int k = 0; k < n; k++)
        if (!strcmp(names[k], name))
            return k;
    return -1;
}

// Directory order: bytewise over the shorter name, then the shorter first.
bool in_name_order(const char* a, const char* b)
{
    int la = strlen(a), lb = strlen(b);
    int c = memcmp(a, b, la < lb ? la : lb);
    return c < 0 || (c == 0 && la < lb);
}

int test_listing()
{
    static char names[64][32], again[64][32];
    unsigned char types[64], types2[64];
    int n = list("/proc/sys", names, types, 64, 4096);
    CHECK(n >= 8 && n <= 64);
    CHECK(!strcmp(names[0], ".") && !strcmp(names[1], ".."));
    static const char* const tops[] = {"debug", "dev", "fs", "kernel", "net", "vm"};
    for (const char* top : tops) {
        int k = find(names, n, top);
        CHECK(k >= 2 && types[k] == DT_DIR);
    }
    for (int k = 3; k < n; k++)
        CHECK(in_name_order(names[k - 1], names[k]));

    // Tables of several owners merge into one "kernel" directory.
    n = list("/proc/sys/kernel", names, types, 64, 4096);
    CHECK(n > 10 && n <= 64);
    for (int k = 3; k < n; k++)
        CHECK(in_name_order(names[k - 1], names[k]));
    int pty = find(names, n, "pty"), panic = find(names, n, "panic");
    CHECK(pty > 0 && types[pty] == DT_DIR);
    CHECK(panic > 0 && types[panic] == DT_REG);
    CHECK(find(names, n, "keys") > 0 && find(names, n, "hostname") > 0 && find(names, n, "printk") > 0);
    // "panic" sorts before its longer relative "panic_on_oops".
    int oops = find(names, n, "panic_on_oops");
    CHECK(oops > panic);

    // Small buffers resume where the previous call stopped.
    int m = list("/proc/sys/kernel", again, types2, 64, 64);
    CHECK(m == n);
    for (int k = 0; k < n; k++)
        CHECK(!strcmp(names[k], again[k]) && types[k] == types2[k]);

    m = list("/proc/sys/kernel/pty", again, types2, 64, 4096);
    CHECK(m == 5 && !strcmp(again[2], "max") && !strcmp(again[3], "nr") && !strcmp(again[4], "reserve"));
    return 0;
}

int test_values()
{
    struct value_case {
        const char* name;
        const char* text;
        int written;
        const char* after;
    };
    const value_case cases[] = {
        {"kernel/pty/max", "1024\n", 5, "1024\n"},
        {"kernel/keys/maxkeys", "150", 3, "150\n"},
        {"vm/mmap_min_addr", "8192", 4, "8192\n"},
        // The pipe limit is kept as a power-of-two number of pages.
        {"fs/pipe-max-size", "5000", 4, "8192\n"},
        // Four levels are taken, the fifth number is left unconsumed.
        {"kernel/printk", "5 6 7 8 9", 8, "5\t6\t7\t8\n"},
        {"kernel/hostname", "box-a\nignored", 13, "box-a\n"},
        {"kernel/sched_rt_runtime_us", "900000", 6, "900000\n"},
        {"kernel/dmesg_restrict", "1", 1, "1\n"},
        {"kernel/real-root-dev", "259", 3, "259\n"},
        {"vm/vfs_cache_pressure", "50", 2, "50\n"},
        {"vm/legacy_va_layout", "1", 1, "1\n"},
        {"kernel/hotplug", "/sbin/hp\n", 9, "/sbin/hp\n"},
        {"kernel/blk_iopoll", "0", 1, "0\n"},
        // Seconds in, ticks kept, seconds out.
        {"kernel/printk_ratelimit", "5", 1, "5\n"},
    };
    for (const value_case& c : cases) {
        char saved[128];
        CHECK(get(c.name, saved, sizeof saved) > 0);
        int n = put(c.name, c.text);
        if (n != c.written)
            printf("    %s: wrote %d\n", c.name, n);
        CHECK(n == c.written);
        CHECK(value_is(c.name, c.after));
        CHECK(put(c.name, saved) == (int)strlen(saved));
        CHECK(value_is(c.name, saved));
    }

    struct error_case {
        const char* name;
        const char* text;
        int err;
    };
    const error_case errors[] = {
        {"kernel/keys/maxkeys", "0", -EINVAL},  // below the minimum
        {"kernel/pty/max", "abc", -EINVAL},
        {"kernel/pty/max", "12x", -EINVAL},
        {"kernel/printk_delay", "10001", -EINVAL},
        // Real-time tasks always need some budget and a period.
        {"kernel/sched_rt_period_us", "0", -EINVAL},
        {"kernel/sched_rt_runtime_us", "0", -EBUSY},
        {"kernel/dmesg_restrict", "2", -EINVAL},
        {"kernel/pty/nr", "7", -EACCES},  // 0444 even for root
        {"kernel/sg-big-buff", "1", -EACCES},
        // Modules can be switched off, never on again.
        {"kernel/modules_disabled", "0", -EINVAL},
        {"kernel/nosuch", "1", -ENOENT},
        {"nosuch/dir", "1", -ENOENT},
    };
    for (const error_case& c : errors) {
        char before[128] = "", after[128] = "";
        get(c.name, before, sizeof before);
        int n = put(c.name, c.text);
        if (n != c.err)
            printf("    %s: got %d\n", c.name, n);
        CHECK(n == c.err);
        get(c.name, after, sizeof after);
        CHECK(!strcmp(before, after));
    }
    return 0;
}

int test_reads()
{
    // A numeric value comes whole at position 0 and nothing after it.
    char buf[64];
    int fd = open("/proc/sys/kernel/pty/max", O_RDONLY);
    CHECK(fd >= 0);
    CHECK(read(fd, buf, sizeof buf) == 5 && !memcmp(buf, "4096\n", 5));
    CHECK(read(fd, buf, sizeof buf) == 0);
    CHECK(sys(NR_LSEEK, fd, 2, 0) == 2);
    CHECK(read(fd, buf, sizeof buf) == 0);
    close(fd);

    // A string can be read in pieces.
    CHECK(put("kernel/hostname", "abcdefghij") == 10);
    fd = open("/proc/sys/kernel/hostname", O_RDONLY);
    CHECK(fd >= 0);
    CHECK(read(fd, buf, 4) == 4 && !memcmp(buf, "abcd", 4));
    CHECK(read(fd, buf, sizeof buf) == 7 && !memcmp(buf, "efghij\n", 7));
    CHECK(read(fd, buf, sizeof buf) == 0);
    close(fd);

    CHECK(get("kernel/sg-big-buff", buf, sizeof buf) > 0 && !strcmp(buf, "32768\n"));
    // The unsigned-long handler passes over a negative number silently.
    char before[32];
    CHECK(get("fs/file-max", before, sizeof before) > 0);
    CHECK(put("fs/file-max", "-1") == 2);
    CHECK(value_is("fs/file-max", before));

    // Directories are not files, files are not executable, modes are fixed.
    stat64 st;
    CHECK(stat("/proc/sys/kernel/pty/nr", &st) == 0 && st.st_mode == (S_IFREG | 0444));
    CHECK(stat("/proc/sys/fs/protected_symlinks", &st) == 0 && st.st_mode == (S_IFREG | 0600));
    CHECK(stat("/proc/sys/kernel/pty", &st) == 0 && st.st_mode == (S_IFDIR | 0555));
    CHECK(stat("/proc/sys/kernel/pty/max/x", &st) < 0);
    CHECK(sys(NR_CHMOD, (long)"/proc/sys/kernel/pty/max", 0666) == -EPERM);
    CHECK(sys(NR_MKDIR, (long)"/proc/sys/kernel/newdir", 0755) < 0);
    CHECK(open("/proc/sys/kernel/newfile", O_WRONLY | O_CREAT, 0644) < 0);
    fd = open("/proc/sys/kernel", O_RDONLY);
    CHECK(fd >= 0);
    CHECK(read(fd, buf, sizeof buf) < 0);
    close(fd);
    return 0;
}

int test_non_root()
{
    CHECK(sys(NR_SETUID, 1000) == 0);
    char buf[64];
    CHECK(get("kernel/pty/max", buf, sizeof buf) > 0);
    CHECK(put("kernel/pty/max", "5") == -EACCES);
    CHECK(get("fs/protected_symlinks", buf, sizeof buf) == -EACCES);
    CHECK(value_is("kernel/pty/max", "4096\n"));
    return 0;
}

int test_poll()
{
    int fd = open("/proc/sys/kernel/hostname", O_RDONLY);
    CHECK(fd >= 0);
    pollfd p = {fd, POLLIN | POLLPRI | POLLOUT | POLLRDNORM, 0};
    constexpr short quiet = POLLIN | POLLOUT | POLLRDNORM, changed = POLLIN | POLLPRI | POLLERR | POLLRDNORM;
    CHECK(sys(NR_POLL, (long)&p, 1, 0) == 1 && p.revents == quiet);
    CHECK(put("kernel/hostname", "renamed") == 7);
    CHECK(sys(NR_POLL, (long)&p, 1, 0) == 1 && p.revents == changed);
    CHECK(sys(NR_POLL, (long)&p, 1, 0) == 1 && p.revents == quiet);

    // A poller waiting for the change alone sleeps until it comes.
    pid_t child = fork();
    if (child == 0) {
        const long pause[2] = {0, 50000000};
        sys(nr::nanosleep, (long)pause, 0);
        exit_(put("kernel/hostname", "again") == 5 ? 0 : 1);
    }
    p.events = POLLPRI;
    p.revents = 0;
    CHECK(sys(NR_POLL, (long)&p, 1, 5000) == 1);
    CHECK(p.revents == (POLLPRI | POLLERR));
    int status;
    CHECK(waitpid(child, &status, 0) == child && status == 0);
    close(fd);
    return 0;
}

// Runs fn in a child with user id 1000; its exit status.
int as_user(int (*fn)())
{
    pid_t child = fork();
    if (child == 0) {
        if (sys(NR_SETUID, 1000))
            exit_(99);
        exit_(fn());
    }
    int status = -1;
    waitpid(child, &status, 0);
    return status;
}

int test_tunables()
{
    // The pty limit: at the limit a new pair is refused.
    char nr[16], saved[16];
    int m = open("/dev/ptmx", O_RDWR | O_NOCTTY);
    CHECK(m >= 0);
    CHECK(get("kernel/pty/nr", nr, sizeof nr) > 0 && strcmp(nr, "0\n"));
    CHECK(put("kernel/pty/max", nr) == (int)strlen(nr));
    CHECK(open("/dev/ptmx", O_RDWR | O_NOCTTY) == -ENOSPC);
    CHECK(put("kernel/pty/max", "4096") == 4);
    int m2 = open("/dev/ptmx", O_RDWR | O_NOCTTY);
    CHECK(m2 >= 0);
    close(m2);
    close(m);

    // The pipe size limit binds unprivileged callers only.
    CHECK(get("fs/pipe-max-size", saved, sizeof saved) > 0);
    CHECK(put("fs/pipe-max-size", "8192") == 4);
    CHECK(as_user([]() -> int {
              int p[2];
              CHECK(sys(NR_PIPE2, (long)p, 0) == 0);
              CHECK(sys(NR_FCNTL, p[0], F_SETPIPE_SZ, 16384) == -EPERM);
              CHECK(sys(NR_FCNTL, p[0], F_SETPIPE_SZ, 8192) == 8192);
              CHECK(sys(NR_FCNTL, p[1], F_GETPIPE_SZ) == 8192);
              return 0;
          }) == 0);
    CHECK(put("fs/pipe-max-size", saved) == (int)strlen(saved));

    // The lowest address an unprivileged program may map.
    CHECK(get("vm/mmap_min_addr", saved, sizeof saved) > 0);
    CHECK(put("vm/mmap_min_addr", "65536") == 5);
    CHECK(as_user([]() -> int {
              void* low = mmap((void*)0x8000, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
              CHECK(mmap_failed(low));
              void* ok = mmap((void*)0x10000, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
              CHECK(ok == (void*)0x10000);
              return 0;
          }) == 0);
    CHECK(put("vm/mmap_min_addr", saved) == (int)strlen(saved));
    return 0;
}

// Whether the kernel's log holds the text.
bool logged(const char* text)
{
    constexpr long NR_SYSLOG = 4103;
    static char klog[65536];
    int n = sys(NR_SYSLOG, 3, (long)klog, sizeof klog - 1);
    if (n < 0)
        return false;
    klog[n] = 0;
    int len = strlen(text);
    for (int i = 0; i + len <= n; i++)
        if (!memcmp(klog + i, text, len))
            return true;
    return false;
}

// The handlers with rules of their own: taint flags are added, never
// cleared; the ctrl-alt-del target must be a live process; a relative core
// pattern while set-uid programs dump is warned about.
int test_special_handlers()
{
    char before[32], after[32];
    CHECK(put("kernel/tainted", "4096") == 4);
    CHECK(get("kernel/tainted", before, sizeof before) > 0);
    unsigned long taint = 0;
    for (const char* p = before; *p >= '0' && *p <= '9'; p++)
        taint = taint * 10 + (*p - '0');
    CHECK(taint & 4096);
    CHECK(put("kernel/tainted", "0") == 1);
    CHECK(get("kernel/tainted", after, sizeof after) > 0 && !strcmp(before, after));

    CHECK(value_is("kernel/cad_pid", "1\n"));
    CHECK(put("kernel/cad_pid", "99999") == -ESRCH);
    char me[16];
    snprintf(me, sizeof me, "%d\n", getpid());
    CHECK(put("kernel/cad_pid", me) == (int)strlen(me));
    CHECK(value_is("kernel/cad_pid", me));
    CHECK(put("kernel/cad_pid", "1") == 1);
    CHECK(value_is("kernel/cad_pid", "1\n"));

    CHECK(put("kernel/core_pattern", "core") == 4);
    CHECK(!logged("Unsafe core_pattern used with suid_dumpable=2"));
    CHECK(put("fs/suid_dumpable", "2") == 1);
    CHECK(logged("Unsafe core_pattern used with suid_dumpable=2. Pipe handler or fully qualified core dump "
                 "path required."));
    CHECK(put("fs/suid_dumpable", "0") == 1);
    return 0;
}


// The binary call names variables by integer paths and works through the
// same /proc/sys files.
struct sysctl_args {
    const int* name;
    int nlen;
    void* oldval;
    size_t* oldlenp;
    const void* newval;
    size_t newlen;
    unsigned long unused[4];
};

long bin_sysctl(const int* name, int nlen, void* oldval, size_t* oldlenp, const void* newval = nullptr,
                size_t newlen = 0)
{
    sysctl_args a = {name, nlen, oldval, oldlenp, newval, newlen, {}};
    return sys(NR_SYSCTL, (long)&a);
}

int test_binary_sysctl()
{
    constexpr int ENOTDIR = 20, EFAULT = 14;
    char text[64];
    char file[64];
    size_t len = sizeof text;
    const int ostype[] = {1, 1};
    CHECK(bin_sysctl(ostype, 2, text, &len) == 0);
    CHECK(get("kernel/ostype", file, sizeof file) > 1);
    // The value without the file's closing newline.
    CHECK(len == strlen(file) - 1 && memcmp(text, file, len) == 0 && text[len] == 0);

    // Two console levels as two ints.
    const int printk_name[] = {1, 23};
    int levels[4] = {-1, -1, -1, -1};
    len = 8;
    CHECK(bin_sysctl(printk_name, 2, levels, &len) == 0);
    CHECK(len == 8 && levels[0] > 0 && levels[1] > 0 && levels[2] == -1);
    // Written as numbers, read back as text.
    int want[2] = {levels[0], 3};
    CHECK(bin_sysctl(printk_name, 2, nullptr, nullptr, want, 8) == 0);
    CHECK(get("kernel/printk", file, sizeof file) > 0);
    int n = 0;
    for (const char* p = file; *p && *p != '\t'; p++)
        n = n * 10 + (*p - '0');
    CHECK(n == levels[0]);
    int after[2];
    len = 8;
    CHECK(bin_sysctl(printk_name, 2, after, &len) == 0 && after[1] == 3);
    CHECK(bin_sysctl(printk_name, 2, nullptr, nullptr, levels, 8) == 0);

    // Directories, unknown numbers, empty and overlong names.
    const int dir[] = {1};
    const int unknown[] = {1, 9999};
    const int eleven[11] = {1, 1};
    const int nodev[] = {3, 5, 16, 4711, 1};
    struct {
        const int* name;
        int nlen;
        long err;
    } refused[] = {
        {dir, 1, -ENOTDIR}, {unknown, 2, -ENOTDIR}, {ostype, 0, -ENOTDIR}, {eleven, 11, -ENOTDIR},
        {ostype, -1, -ENOTDIR}, {nodev, 5, -ENOTDIR}, {(const int*)8, 2, -EFAULT},
    };
    for (auto& r : refused) {
        len = sizeof text;
        long got = bin_sysctl(r.name, r.nlen, text, &len);
        if (got != r.err)
            printf("    name of %d: %ld\n", r.nlen, got);
        CHECK(got == r.err);
    }
    // Every length up to the limit and past it: answers, never a crash.
    for (int k = 0; k <= 12; k++) {
        len = sizeof text;
        long got = bin_sysctl(eleven, k, text, &len);
        CHECK(got == 0 || got == -ENOTDIR || got == -ENOENT);
    }
    // An old buffer without its length, or a bad record.
    CHECK(bin_sysctl(ostype, 2, text, nullptr) == -EFAULT);
    CHECK(sys(NR_SYSCTL, 16) == -EFAULT);
    // Neither value given: nothing is opened, nothing fails.
    CHECK(bin_sysctl(ostype, 2, nullptr, nullptr) == 0);
    // A variable this system does not have fails as its open does.
    const int missing[] = {1, 58};
    len = 4;
    CHECK(bin_sysctl(missing, 2, text, &len) == -ENOENT && len == 0);
    return 0;
}

const test_case cases[] = {
    {"listing", test_listing}, {"values", test_values},   {"reads", test_reads},
    {"non-root", test_non_root}, {"poll", test_poll},   {"tunables", test_tunables},
    {"special handlers", test_special_handlers}, {"binary sysctl", test_binary_sysctl},
};

}  // namespace

int main(int, char**, char**)
{
    mount("proc", "/proc", "proc", 0, nullptr);
    if (mount("devpts", "/dev/pts", "devpts", 0, nullptr))
        printf("sysctl: devpts mount failed\n");
    return run_cases("sysctl", cases);
}
