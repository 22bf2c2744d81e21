// Views of the kernel from user space: the timer report, the physical
// page words cross-checked with the reader's own pagemap, and the build
// configuration sent on to the host (over the second serial port) to be
// unpacked there.  Run as /init; each case runs in a child, and the exit
// status is the number of the first failed case.
#include "../rt/utest.h"

namespace {

using namespace utest;

constexpr long NR_LSEEK = 4019, NR_IOCTL = 4054, NR_MOUNT = 4021;
constexpr int EINVAL = 22;
constexpr unsigned TCGETS = 0x540d, TCSETS = 0x540e;

bool contains(const char* hay, const char* needle)
{
    int len = (int)strlen(needle);
    for (const char* p = hay; *p; p++)
        if (!memcmp(p, needle, len))
            return true;
    return false;
}

long seek(int fd, long off) { return sys(NR_LSEEK, fd, off, 0); }

int test_timer_list()
{
    stat64 st;
    CHECK(stat("/proc/timer_list", &st) == 0 && (st.st_mode & 0777) == 0444);
    // A sleeper of our own is queued while the report is read.
    pid_t sleeper = fork();
    if (sleeper == 0) {
        long ts[2] = {100, 0};
        sys(nr::nanosleep, (long)ts, 0);
        exit_(0);
    }
    sched_yield();
    static char buf[32768];
    int n = slurp("/proc/timer_list", buf, sizeof buf);
    kill(sleeper, 9);
    waitpid(sleeper, nullptr, 0);
    CHECK(n > 0 && n < (int)sizeof buf - 1);
    CHECK(!memcmp(buf, "Timer List Version: v0.7\nHRTIMER_MAX_CLOCK_BASES: 3\nnow at ", 59));
    const char* want[] = {
        "\ncpu: 0\n clock 0:\n  .base:       ",
        "\n  .get_time:   ktime_get\n",
        "\n clock 1:\n", "\n  .get_time:   ktime_get_real\n",
        "\n clock 2:\n", "\n  .get_time:   ktime_get_boottime\n",
        "\n  .hres_active    : 1\n",
        "\n  .idle_expires   : ",
        "\njiffies: ",
        "\ncpu: 1\n",
        // The tick runs from the high-resolution timers by now.
        "\n\nTick Device: mode:     1\nPer CPU device: 0\nClock Event Device: ",
        "\n event_handler:  hrtimer_interrupt\n",
        "\nPer CPU device: 1\n",
        // Every CPU's tick timer is queued; the sleeper's wake-up too.
        ", tick_sched_timer, S:01\n # expires at ",
        ", hrtimer_wakeup, S:01\n",
    };
    for (const char* w : want) {
        if (!contains(buf, w))
            printf("    missing %s\n", w);
        CHECK(contains(buf, w));
    }
    CHECK(!memcmp(buf + n - 2, "\n\n", 2));
    return 0;
}

constexpr int KPF_SLAB = 7, KPF_BUDDY = 10, KPF_MMAP = 11, KPF_ANON = 12, KPF_NOPAGE = 20;

u64 word_at(int fd, unsigned long index)
{
    u64 w = ~0ull;
    if (seek(fd, index * 8) != (long)(index * 8) || read(fd, &w, 8) != 8)
        return ~0ull;
    return w;
}

unsigned long frame_of(void* addr)
{
    int fd = open("/proc/self/pagemap", O_RDONLY);
    u64 e = word_at(fd, (unsigned long)addr >> 12);
    close(fd);
    return (e >> 63) ? (unsigned long)(e & ((1ull << 55) - 1)) : 0;
}

int test_kpage()
{
    stat64 st;
    CHECK(stat("/proc/kpageflags", &st) == 0 && (st.st_mode & 0777) == 0400);
    int flags = open("/proc/kpageflags", O_RDONLY);
    int count = open("/proc/kpagecount", O_RDONLY);
    CHECK(flags >= 0 && count >= 0);

    // Whole words only.
    u64 w[2];
    CHECK(seek(flags, 4) == 4 && read(flags, w, 8) == -EINVAL);
    CHECK(seek(flags, 0) == 0 && read(flags, w, 12) == -EINVAL);
    CHECK(seek(count, 0) == 0 && read(count, w, 0) == 0);

    // A shared anonymous page mapped by this process and a child counts
    // two mappings; a private one touched only here is anonymous with one.
    char* shared = (char*)mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    char* priv = (char*)mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK(!mmap_failed(shared) && !mmap_failed(priv));
    shared[0] = 1;
    priv[0] = 1;
    unsigned long sf = frame_of(shared), pf = frame_of(priv);
    CHECK(sf && pf);
    pid_t child = fork();
    if (child == 0) {
        volatile char c = shared[0];
        (void)c;
        long ts[2] = {10, 0};
        sys(nr::nanosleep, (long)ts, 0);
        exit_(0);
    }
    // Until the child has touched the shared page.
    for (int k = 0; k < 1000 && word_at(count, sf) != 2; k++)
        sched_yield();
    CHECK(word_at(count, sf) == 2);
    // The private page is shared copy-on-write with the child too.
    CHECK(word_at(count, pf) == 2);
    kill(child, 9);
    waitpid(child, nullptr, 0);
    CHECK(word_at(count, sf) == 1 && word_at(count, pf) == 1);
    u64 pflags = word_at(flags, pf);
    CHECK((pflags & (1ull << KPF_MMAP)) && (pflags & (1ull << KPF_ANON)));
    CHECK(!(pflags & (1ull << KPF_BUDDY)) && !(pflags & (1ull << KPF_NOPAGE)));

    // Somewhere in memory are free frames and slab frames; a slab frame
    // counts no mappings.
    static u64 all[8192];
    unsigned long frames = 0, buddy = 0, slab = ~0ul;
    CHECK(seek(flags, 0) == 0);
    for (;;) {
        int n = read(flags, all, sizeof all);
        CHECK(n >= 0 && n % 8 == 0);
        if (n == 0)
            break;
        for (int k = 0; k < n / 8; k++) {
            if (all[k] & (1ull << KPF_BUDDY))
                buddy++;
            if ((all[k] & (1ull << KPF_SLAB)) && slab == ~0ul)
                slab = frames + k;
        }
        frames += n / 8;
    }
    CHECK(frames > pf && buddy > 0 && slab != ~0ul);
    CHECK(word_at(count, slab) == 0);
    // Past the last frame there is nothing more.
    CHECK(seek(count, frames * 8) == (long)(frames * 8) && read(count, w, 8) == 0);
    // The whole 64-bit position counts: 4 GiB + 8 is far past the last
    // frame, not frame 1.
    constexpr long NR_PREAD64 = 4200;
    CHECK(sys(NR_PREAD64, count, (long)w, 8, 0, 8, 1) == 0);
    CHECK(sys(NR_PREAD64, flags, (long)w, 8, 0, 8, 1) == 0);
    close(flags);
    close(count);
    return 0;
}

// "IMG" name NUL size(4) then the bytes, for the host's check.
int send(const char* tag, const void* data, unsigned size)
{
    int tty = open("/dev/ttyS1", O_WRONLY);
    unsigned t[16];
    if (tty < 0 || sys(NR_IOCTL, tty, TCGETS, (long)t))
        return 1;
    t[1] &= ~1u;  // the bytes as they are, no output processing
    t[2] = (t[2] & ~0010017u) | 0010017u | 04000u;  // 4 Mbaud, no modem lines
    if (sys(NR_IOCTL, tty, TCSETS, (long)t))
        return 1;
    write(tty, "IMG", 3);
    write(tty, tag, strlen(tag) + 1);
    write(tty, &size, 4);
    write(tty, data, size);
    close(tty);
    return 0;
}

int test_config_gz()
{
    stat64 st;
    CHECK(stat("/proc/config.gz", &st) == 0 && (st.st_mode & 0777) == 0444);
    CHECK(st.st_size > 18 && st.st_size < 65536);
    static unsigned char gz[65536];
    int fd = open("/proc/config.gz", O_RDONLY);
    CHECK(fd >= 0);
    // In pieces of odd sizes, up to the end and no further.
    int total = 0;
    for (int n; (n = read(fd, gz + total, 1000)) > 0;)
        total += n;
    CHECK(total == st.st_size);
    CHECK(gz[0] == 0x1f && gz[1] == 0x8b && gz[2] == 8);
    CHECK(read(fd, gz, 10) == 0);
    CHECK(seek(fd, total - 3) == total - 3 && read(fd, gz + 65000, 100) == 3);
    close(fd);
    CHECK(send("config.gz", gz, total) == 0);
    return 0;
}


// The platform device's attribute files.
int test_platform()
{
    constexpr const char* dir = "/sys/devices/platform/qrnlstb/";
    auto path = [&](const char* name) {
        static char p[96];
        memcpy(p, dir, strlen(dir));
        memcpy(p + strlen(dir), name, strlen(name) + 1);
        return (const char*)p;
    };
    auto value_is = [&](const char* name, const char* want) {
        char buf[256];
        int n = slurp(path(name), buf, sizeof buf);
        if (n < 0 || strcmp(buf, want))
            printf("    %s: %d \"%s\"\n", name, n, n >= 0 ? buf : "");
        return n >= 0 && strcmp(buf, want) == 0;
    };
    auto put = [&](const char* name, const char* text) {
        int fd = open(path(name), O_WRONLY);
        if (fd < 0)
            return fd;
        int n = write(fd, text, strlen(text));
        close(fd);
        return n;
    };
    CHECK(value_is("cache_max_writeback", "64\n"));
    CHECK(value_is("cache_max_writethrough", "256\n"));
    CHECK(value_is("cache_prefetch_enabled", "1\n"));
    CHECK(value_is("time_at_wakeup", "0x0 0x0\n"));
    // 232 MB of the 256 MB are the kernel's; the rest is the reserved region.
    CHECK(value_is("qmem.0", "0x01800000 0x0e800000\n"));
    stat64 st;
    CHECK(stat(path("qmem.1"), &st) != 0);

    char buf[256];
    CHECK(slurp(path("chip_id"), buf, sizeof buf) == 5);
    CHECK(slurp(path("cp0_qrnl_regs"), buf, sizeof buf) == 8 * 11);
    // Fifteen words, the last one closing the line.
    CHECK(slurp(path("qmips1300_core_regs"), buf, sizeof buf) == 15 * 11 && buf[15 * 11 - 1] == '\n');
    CHECK(slurp(path("cpu_name"), buf, sizeof buf) > 1);

    // Halt mode is a flag; a divider must be a power of two up to 8.
    CHECK(put("halt_mode", "5") == 1 && value_is("halt_mode", "1\n"));
    CHECK(put("halt_mode", "0") == 1 && value_is("halt_mode", "0\n"));
    CHECK(put("cpu_div", "3") == -EINVAL && value_is("cpu_div", "1\n"));
    CHECK(put("standby_flags", "beef") == 4 && value_is("standby_flags", "0xbeef\n"));
    CHECK(put("standby_timeout", "x") == -EINVAL);
    CHECK(put("ddr_timeout", "42") == 2 && value_is("ddr_timeout", "42\n"));
    // Nobody registered a SATA power callback in this image.
    CHECK(put("sata_power", "1") == -EINVAL);
    CHECK(put("chip_id", "1") < 0);
    return 0;
}


// The address of a kernel symbol from /proc/kallsyms, or 0.
unsigned long ksym(const char* name)
{
    int fd = open("/proc/kallsyms", O_RDONLY);
    if (fd < 0)
        return 0;
    static char buf[8192];
    int len = (int)strlen(name), have = 0;
    unsigned long found = 0;
    for (;;) {
        int n = read(fd, buf + have, sizeof buf - have);
        if (n <= 0)
            break;
        have += n;
        int at = 0;
        for (int end = 0; end < have && !found; end++) {
            if (buf[end] != '\n')
                continue;
            // "xxxxxxxx t name"
            if (end - at == 11 + len && !memcmp(buf + at + 11, name, len))
                for (int k = 0; k < 8; k++)
                    found = found * 16 + (buf[at + k] <= '9' ? buf[at + k] - '0' : buf[at + k] - 'a' + 10);
            at = end + 1;
        }
        if (found)
            break;
        memcpy(buf, buf + at, have - at);
        have -= at;
    }
    close(fd);
    return found;
}

struct elf_hdr {
    unsigned char ident[16];
    unsigned short type, machine;
    u32 version, entry, phoff, shoff, flags;
    unsigned short ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
struct elf_phdr {
    u32 type, offset, vaddr, paddr, filesz, memsz, flags, align;
};

int test_kcore()
{
    constexpr int EPERM = 1;
    // Only the raw-I/O capability opens it, even for root.
    pid_t child = fork();
    if (child == 0) {
        u32 hdr[2] = {0x20080522, 0};
        u32 data[6] = {};
        if (sys(4204 /* capget */, (long)hdr, (long)data))
            exit_(2);
        data[0] &= ~(1u << 17);
        if (sys(4205 /* capset */, (long)hdr, (long)data))
            exit_(3);
        int got = open("/proc/kcore", O_RDONLY);
        if (got != -EPERM)
            printf("    open without the capability: %d\n", got);
        exit_(got == -EPERM ? 0 : 1);
    }
    int status = -1;
    CHECK(waitpid(child, &status, 0) == child && status == 0);

    // A name of our own, to be found in the kernel's memory on the host.
    int h = open("/proc/sys/kernel/hostname", O_WRONLY);
    CHECK(h >= 0 && write(h, "kcorebox", 8) == 8);
    close(h);

    int fd = open("/proc/kcore", O_RDONLY);
    CHECK(fd >= 0);
    stat64 st;
    CHECK(sys(4215 /* fstat64 */, fd, (long)&st) == 0);
    static unsigned char head[8192];
    CHECK(read(fd, head, sizeof head) == (int)sizeof head);
    const elf_hdr* e = (const elf_hdr*)head;
    CHECK(!memcmp(e->ident, "\x7f" "ELF\x01\x01\x01", 7));
    CHECK(e->type == 4 && e->machine == 8 && e->phoff == 52 && e->phnum >= 3);
    const elf_phdr* ph = (const elf_phdr*)(head + 52);
    CHECK(ph[0].type == 4 && ph[0].filesz == 1556 && ph[0].offset == 52 + 32u * e->phnum);
    const u32* note = (const u32*)(head + ph[0].offset);
    CHECK(note[0] == 5 && note[2] == 1 && !memcmp(&note[3], "CORE", 5));
    // The vmalloc area first, then RAM; the header ends where the direct
    // map's first byte lies.
    CHECK(ph[1].type == 1 && ph[1].vaddr == 0xe0000000u && ph[1].memsz == 0x1ffcd000u);
    unsigned hdrlen = ph[2].offset - (ph[2].vaddr - 0x80000000u);
    CHECK(hdrlen % 4096 == 0 && hdrlen == ((1672 + 32u * e->phnum + 4095) & ~4095u));
    CHECK((long long)st.st_size == (long long)hdrlen + 0x7ffcd000ll);

    // A read across the header's end gives header bytes, then memory.
    unsigned char across[64], mem[32];
    CHECK(seek(fd, hdrlen - 32) == (long)hdrlen - 32 && read(fd, across, 64) == 64);
    CHECK(seek(fd, hdrlen) == (long)hdrlen && read(fd, mem, 32) == 32);
    CHECK(!memcmp(across, head + hdrlen - 32, 32) && !memcmp(across + 32, mem, 32));

    // Between the areas (the uncached window) and in the vmalloc area,
    // holes read as zeros.
    static unsigned char page[65536];
    long hole = hdrlen + 0x20000000l;
    CHECK(seek(fd, hole) == hole && read(fd, page, 4096) == 4096);
    for (int k = 0; k < 4096; k++)
        CHECK(page[k] == 0);
    long vm = hdrlen + 0x60000000l;
    CHECK(seek(fd, vm) == vm && read(fd, page, sizeof page) == (int)sizeof page);
    // Unaligned reads and reads at and past the end.
    CHECK(seek(fd, (long)st.st_size - 10) >= 0 && read(fd, page, 100) == 10);
    CHECK(read(fd, page, 100) == 0);

    // The host name, first found in the kernel's data after its text: the
    // name record (the host checks that with the image's symbols).
    unsigned long etext = ksym("_etext");
    CHECK(etext >= 0x80000000ul && etext < 0x90000000ul);
    long at = -1;
    for (unsigned long a = etext & ~4095ul; at < 0 && a < (etext & ~4095ul) + (8ul << 20); a += sizeof page) {
        long off = hdrlen + (a - 0x80000000ul);
        CHECK(seek(fd, off) == off && read(fd, page, sizeof page) == (int)sizeof page);
        for (unsigned k = 0; k + 8 <= sizeof page; k++)
            if (!memcmp(page + k, "kcorebox", 8)) {
                at = off + (k & ~4095u);
                break;
            }
    }
    CHECK(at > 0);
    CHECK(seek(fd, at) == at && read(fd, page, 8192) == 8192);
    close(fd);

    CHECK(send("kcore.head", head, hdrlen) == 0);
    u32 where[2] = {(u32)at, (u32)st.st_size};
    CHECK(send("kcore.where", where, sizeof where) == 0);
    CHECK(send("kcore.page", page, 8192) == 0);
    return 0;
}


// The names of a directory, NUL-separated; their count.
int list_dir(const char* path, char* out, int size)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    static char buf[4096];
    int count = 0, used = 0;
    for (;;) {
        int n = sys(4219 /* getdents64 */, fd, (long)buf, sizeof buf);
        if (n <= 0)
            break;
        for (int at = 0; at < n;) {
            unsigned short reclen = *(unsigned short*)(buf + at + 16);
            const char* name = buf + at + 19;
            int len = (int)strlen(name);
            if (used + len + 1 < size) {
                memcpy(out + used, name, len + 1);
                used += len + 1;
                count++;
            }
            at += reclen;
        }
    }
    close(fd);
    return count;
}

bool listed(const char* names, int count, const char* want)
{
    for (int k = 0; k < count; k++, names += strlen(names) + 1)
        if (!strcmp(names, want))
            return true;
    return false;
}

// /proc/net is the reader's own namespace directory, reached through self.
int test_proc_net()
{
    char link[64] = {};
    CHECK(sys(4085 /* readlink */, (long)"/proc/net", (long)link, sizeof link - 1) == 8);
    CHECK(!strcmp(link, "self/net"));
    static char a[4096], b[4096];
    int na = list_dir("/proc/net", a, sizeof a);
    char path[32] = "/proc/";
    int pid = getpid(), len = 6;
    char digits[12];
    int nd = 0;
    for (; pid; pid /= 10)
        digits[nd++] = (char)('0' + pid % 10);
    while (nd)
        path[len++] = digits[--nd];
    memcpy(path + len, "/net", 5);
    int nb = list_dir(path, b, sizeof b);
    CHECK(na > 3 && na == nb && !memcmp(a, b, sizeof a));
    CHECK(listed(a, na, "stat") && listed(a, na, "unix") && listed(a, na, "."));
    stat64 st;
    CHECK(stat("/proc/net/stat", &st) == 0 && (st.st_mode & S_IFMT) == S_IFDIR);
    // Two links of its own and one from each subdirectory ("stat" among them).
    unsigned subdirs = 0;
    const char* name = a;
    for (int k = 0; k < na; k++, name += strlen(name) + 1) {
        char sub[96] = "/proc/net/";
        if (!strcmp(name, ".") || !strcmp(name, "..") || strlen(name) > 80)
            continue;
        memcpy(sub + 10, name, strlen(name) + 1);
        stat64 sst;
        if (stat(sub, &sst) == 0 && (sst.st_mode & S_IFMT) == S_IFDIR)
            subdirs++;
    }
    CHECK(subdirs >= 1 && stat(path, &st) == 0 && (st.st_mode & S_IFMT) == S_IFDIR && st.st_nlink == 2 + subdirs);
    char unix_line[64];
    CHECK(slurp("/proc/net/unix", unix_line, sizeof unix_line) > 0);
    CHECK(stat("/proc/net/none", &st) != 0);
    return 0;
}

const test_case cases[] = {
    {"timer_list", test_timer_list},
    {"kpage", test_kpage},
    {"config_gz", test_config_gz},
    {"platform", test_platform},
    {"kcore", test_kcore},
    {"proc_net", test_proc_net},
};

}  // namespace

int main(int, char**, char**)
{
    sys(NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    sys(NR_MOUNT, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0);
    return run_cases("kview", cases);
}
