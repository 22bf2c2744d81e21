// Reclaim and swap on a small board: the reclaim thread, page cache and
// anonymous pages given back under pressure, swap areas on a partition
// (/dev/sda1, made by mkswap) and on a file of the ext4 volume on
// /dev/sda2, refused headers, priorities and /proc/swaps, a working set
// larger than memory, deactivation pulling every page back, and the
// out-of-memory killer's choice once swap is off.
#include "../rt/utest.h"

namespace {

constexpr int EPERM = 1, ENOENT = 2, EBUSY = 16, EINVAL = 22;
constexpr long NR_SWAPON = 4087, NR_SWAPOFF = 4115, NR_POLL = 4188, NR_SYSLOG = 4103, NR_SETUID = 4023,
               NR_MKDIR = 4039, NR_FSYNC = 4118, NR_UNLINK = 4010, NR_LSEEK = 4019;
constexpr int SWAP_FLAG_PREFER = 0x8000;
constexpr int SWAP_FLAG_DISCARD = 0x10000;
constexpr unsigned long PG = 4096;

int swapon(const char* path, int flags) { return sys(NR_SWAPON, (long)path, flags); }
int swapoff(const char* path) { return sys(NR_SWAPOFF, (long)path); }

struct pollfd {
    int fd;
    short events;
    short revents;
};

// A "Name: N" value of a /proc file (meminfo, vmstat), or -1.
long proc_value(const char* path, const char* name)
{
    static char buf[16384];
    if (utest::slurp(path, buf, sizeof buf) < 0)
        return -1;
    size_t n = strlen(name);
    for (char* line = buf; *line;) {
        if (!memcmp(line, name, n) && (line[n] == ':' || line[n] == ' ')) {
            char* p = line + n + 1;
            while (*p == ' ' || *p == '\t')
                p++;
            long v = 0;
            while (*p >= '0' && *p <= '9')
                v = v * 10 + (*p++ - '0');
            return v;
        }
        while (*line && *line != '\n')
            line++;
        if (*line)
            line++;
    }
    return -1;
}

long vmstat(const char* name) { return proc_value("/proc/vmstat", name); }

bool contains(const char* hay, const char* needle)
{
    size_t n = strlen(needle);
    for (; *hay; hay++)
        if (!memcmp(hay, needle, n))
            return true;
    return false;
}

// The line of /proc/swaps naming path, copied into out ("" when absent).
void swaps_line(const char* path, char* out, int size)
{
    static char buf[4096];
    out[0] = 0;
    if (utest::slurp("/proc/swaps", buf, sizeof buf) < 0)
        return;
    size_t n = strlen(path);
    for (char* line = buf; *line;) {
        char* end = line;
        while (*end && *end != '\n')
            end++;
        if (!memcmp(line, path, n) && line[n] == ' ') {
            int len = end - line < size - 1 ? end - line : size - 1;
            memcpy(out, line, len);
            out[len] = 0;
            return;
        }
        line = *end ? end + 1 : end;
    }
}

// The priority column (the last) of an area's /proc/swaps line.
long swaps_priority(const char* path)
{
    char line[256];
    swaps_line(path, line, sizeof line);
    if (!line[0])
        return 99999;
    char* p = line + strlen(line);
    while (p > line && p[-1] != '\t')
        p--;
    bool neg = *p == '-';
    long v = 0;
    for (p += neg; *p >= '0' && *p <= '9'; p++)
        v = v * 10 + (*p - '0');
    return neg ? -v : v;
}

// Writes a file of n pages: page 0 is hdr (when given), every other byte a
// pattern, so that the file has no holes.
int write_file(const char* path, const void* hdr, unsigned long pages)
{
    static unsigned char buf[PG];
    int fd = utest::open(path, utest::O_WRONLY | utest::O_CREAT | utest::O_TRUNC, 0600);
    if (fd < 0)
        return fd;
    for (unsigned long i = 0; i < pages; i++) {
        if (i == 0 && hdr)
            memcpy(buf, hdr, PG);
        else
            memset(buf, 0xa5, PG);
        if (write(fd, buf, PG) != (ssize_t)PG) {
            utest::close(fd);
            return -1;
        }
    }
    sys(NR_FSYNC, fd);
    utest::close(fd);
    return 0;
}

struct swap_header_page {
    unsigned char bytes[PG];
    void set(unsigned off, u32 v) { memcpy(bytes + off, &v, 4); }
};

u32 swab(u32 v) { return (v >> 24) | ((v >> 8) & 0xff00) | ((v << 8) & 0xff0000) | (v << 24); }

// A version-1 header for an area whose last usable page is last_page.
swap_header_page make_header(u32 version, u32 last_page, u32 nr_bad = 0, const u32* bad = nullptr,
                             bool signature = true)
{
    swap_header_page h;
    memset(h.bytes, 0, sizeof h.bytes);
    h.set(1024, version);
    h.set(1028, last_page);
    h.set(1032, nr_bad);
    for (u32 i = 0; i < nr_bad; i++)
        h.set(1536 + 4 * i, bad[i]);
    if (signature)
        memcpy(h.bytes + PG - 10, "SWAPSPACE2", 10);
    return h;
}

// ---------------------------------------------------------------------------

int kswapd_runs()
{
    char path[32], buf[64];
    bool found = false;
    for (int pid = 2; pid < 200 && !found; pid++) {
        snprintf(path, sizeof path, "/proc/%d/comm", pid);
        if (utest::slurp(path, buf, sizeof buf) > 0 && !strcmp(buf, "kswapd0\n"))
            found = true;
    }
    CHECK(found);

    // The reclaim sysctl: 60 after boot, 0 to 100 only.
    CHECK(utest::slurp("/proc/sys/vm/swappiness", buf, sizeof buf) > 0 && !strcmp(buf, "60\n"));
    static const struct {
        const char* text;
        bool ok;
    } writes[] = {{"101\n", false}, {"-1\n", false}, {"0\n", true}, {"100\n", true}, {"60\n", true}};
    for (const auto& w : writes) {
        int fd = utest::open("/proc/sys/vm/swappiness", utest::O_WRONLY);
        CHECK(fd >= 0);
        int n = write(fd, w.text, strlen(w.text));
        utest::close(fd);
        CHECK((n == (int)strlen(w.text)) == w.ok);
    }
    CHECK(utest::slurp("/proc/sys/vm/swappiness", buf, sizeof buf) > 0 && !strcmp(buf, "60\n"));
    return 0;
}

// Headers the kernel must refuse (the console shows their messages in
// this order), and the checks before the header is read.
int refused_areas()
{
    static const u32 bad_one[] = {3};
    struct refused {
        const char* path;
        swap_header_page hdr;
        unsigned long pages;
    };
    const refused cases[] = {
        {"/mnt/nosig", make_header(1, 15, 0, nullptr, false), 16},      // no signature
        {"/mnt/version2", make_header(2, 15), 16},                      // unknown version
        {"/mnt/short", make_header(1, 199), 100},                       // last page past the end
        {"/mnt/badpages", make_header(1, 15, 1, bad_one), 16},          // bad pages in a file
        {"/mnt/onepage", make_header(1, 0), 1},                         // nothing but the header
    };
    for (const auto& c : cases) {
        CHECK(write_file(c.path, c.hdr.bytes, c.pages) == 0);
        int r = swapon(c.path, 0);
        if (r != -EINVAL)
            printf("    %s: %d\n", c.path, r);
        CHECK(r == -EINVAL);
    }
    // A file with a hole in its first pages (made sparse on the host).
    CHECK(swapon("/mnt/holes", 0) == -EINVAL);

    CHECK(swapon("/mnt/swapfile", 0x20000) == -EINVAL);
    CHECK(swapon("/mnt/nothere", 0) == -ENOENT);
    CHECK(swapoff("/mnt/swapfile") == -EINVAL);  // not active
    CHECK(swapoff("/dev/sda1") == -EINVAL);

    char buf[512];
    // Unprivileged callers are refused.
    pid_t pid = fork();
    if (pid == 0) {
        if (sys(NR_SETUID, 65534))
            exit_(2);
        exit_(swapon("/dev/sda1", 0) == -EPERM && swapoff("/dev/sda1") == -EPERM ? 0 : 3);
    }
    int status = -1;
    CHECK(waitpid(pid, &status, 0) == pid && status == 0);

    // A partition of 100 pages: its header is checked against its size, and
    // its bad-page list is read.
    struct partition_case {
        swap_header_page hdr;
        int result;
        long size_kb;
    };
    static const u32 bad_first[] = {0}, bad_past[] = {120}, bad_two[] = {5, 7};
    const partition_case parts[] = {
        {make_header(1, 199), -EINVAL, 0},           // longer than the partition
        {make_header(1, 99, 1, bad_first), -EINVAL, 0},
        {make_header(1, 99, 1, bad_past), -EINVAL, 0},
        {make_header(1, 99, 2, bad_two), 0, (99 - 2) * 4},
    };
    for (const auto& c : parts) {
        int fd = utest::open("/dev/sda3", utest::O_WRONLY);
        CHECK(fd >= 0);
        CHECK(write(fd, c.hdr.bytes, PG) == (ssize_t)PG);
        CHECK(sys(NR_FSYNC, fd) == 0);
        utest::close(fd);
        int r = swapon("/dev/sda3", 0);
        if (r != c.result)
            printf("    sda3: %d\n", r);
        CHECK(r == c.result);
        if (r == 0) {
            char line[256];
            swaps_line("/dev/sda3", line, sizeof line);
            snprintf(buf, sizeof buf, "partition\t%ld\t0\t-1", c.size_kb);
            CHECK(contains(line, buf));
            CHECK(swapoff("/dev/sda3") == 0);
        }
    }

    // Nothing of the refused attempts remains.
    CHECK(utest::slurp("/proc/swaps", buf, sizeof buf) > 0);
    CHECK(!strcmp(buf, "Filename\t\t\t\tType\t\tSize\tUsed\tPriority\n"));
    CHECK(proc_value("/proc/meminfo", "SwapTotal") == 0);
    return 0;
}

// A header written in the other byte order reads the same.
int other_byte_order()
{
    swap_header_page h = make_header(swab(1), swab(31));
    CHECK(write_file("/mnt/bigendian", h.bytes, 32) == 0);
    CHECK(swapon("/mnt/bigendian", 0) == 0);
    char line[256];
    swaps_line("/mnt/bigendian", line, sizeof line);
    // 14 characters: 26 spaces of filler, then the type, 31 pages.
    CHECK(!strcmp(line, "/mnt/bigendian                          file\t\t124\t0\t-1"));
    CHECK(swapon("/mnt/bigendian", 0) == -EBUSY);
    CHECK(swapoff("/mnt/bigendian") == 0);
    CHECK(sys(NR_UNLINK, (long)"/mnt/bigendian") == 0);
    return 0;
}

int priorities_and_polling()
{
    char buf[1024];
    int fd = utest::open("/proc/swaps", utest::O_RDONLY);
    CHECK(fd >= 0);
    CHECK(read(fd, buf, sizeof buf) > 0);
    pollfd p = {fd, 0x43, 0};  // POLLIN | POLLPRI | POLLRDNORM
    CHECK(sys(NR_POLL, (long)&p, 1, 0) == 1 && p.revents == 0x41);

    CHECK(swapon("/dev/sda1", 0) == 0);
    CHECK(swapon("/mnt/swapfile", 0) == 0);
    CHECK(swapon("/dev/sda1", 0) == -EBUSY);
    CHECK(swaps_priority("/dev/sda1") == -1 && swaps_priority("/mnt/swapfile") == -2);

    // The change shows once, then the file is quiet again.
    p.revents = 0;
    CHECK(sys(NR_POLL, (long)&p, 1, 0) == 1 && p.revents == 0x4b);
    p.revents = 0;
    int r = sys(NR_POLL, (long)&p, 1, 0);
    if (r != 1 || p.revents != 0x41)
        printf("    poll: %d %x\n", r, p.revents);
    CHECK(r == 1 && p.revents == 0x41);
    utest::close(fd);

    char line[256];
    swaps_line("/dev/sda1", line, sizeof line);
    // 9 characters of name, 31 of filler; 16 MiB less the header page.
    CHECK(!memcmp(line, "/dev/sda1                               partition\t16380\t", 56));
    // A name of 40 characters or more keeps one space before the type.
    static const char* const long_name = "/mnt/a-swap-area-with-a-name-of-45-characters";
    CHECK(strlen(long_name) == 45);
    CHECK(write_file(long_name, make_header(1, 15).bytes, 16) == 0);
    CHECK(swapon(long_name, 0) == 0);
    swaps_line(long_name, line, sizeof line);
    CHECK(!memcmp(line + 45, " file\t\t60\t0\t", 12));
    CHECK(swapoff(long_name) == 0);
    CHECK(sys(NR_UNLINK, (long)long_name) == 0);

    // Removing the first automatic area moves the next one up.
    CHECK(swapoff("/dev/sda1") == 0);
    CHECK(swaps_priority("/mnt/swapfile") == -1 && swaps_priority("/dev/sda1") == 99999);
    // The disk can discard: the area is trimmed now and its clusters as
    // they are reused.
    CHECK(swapon("/dev/sda1", SWAP_FLAG_PREFER | SWAP_FLAG_DISCARD | 5) == 0);
    CHECK(swaps_priority("/dev/sda1") == 5);
    // The area's last page, filled by the host and far from the slots handed
    // out first, reads back as zeros once trimmed.
    static unsigned char last[PG];
    fd = utest::open("/dev/sda1", utest::O_RDONLY);
    CHECK(fd >= 0);
    CHECK(sys(NR_LSEEK, fd, (long)(16 * 1024 * 1024 - PG), 0) == (long)(16 * 1024 * 1024 - PG));
    CHECK(read(fd, last, PG) == (ssize_t)PG);
    utest::close(fd);
    bool zeros = true;
    for (unsigned char b : last)
        zeros = zeros && b == 0;
    CHECK(zeros);
    // The file is 24 MiB.
    CHECK(proc_value("/proc/meminfo", "SwapTotal") == 16380 + 24572);
    return 0;
}

// The value each page of the working set holds at a word.
u32 cell(unsigned long page, unsigned long word) { return (u32)(page * 2654435761u) ^ (u32)(word * 40503u); }

int fill_and_verify(u32* mem, unsigned long pages, unsigned long from, bool fill)
{
    for (unsigned long pgi = from; pgi < pages; pgi++) {
        u32* w = mem + pgi * (PG / 4);
        for (unsigned long k = 0; k < PG / 4; k += 61) {
            if (fill)
                w[k] = cell(pgi, k);
            else if (w[k] != cell(pgi, k))
                return (int)pgi + 1;
        }
    }
    return 0;
}

// More anonymous memory than the board has: it goes to both areas and
// comes back intact, and switching the areas off brings every page home.
int working_set_larger_than_ram()
{
    long ram_kb = proc_value("/proc/meminfo", "MemTotal");
    CHECK(ram_kb > 0);
    unsigned long pages = (unsigned long)(ram_kb + ram_kb * 3 / 4) / 4;
    long out_before = vmstat("pswpout"), in_before = vmstat("pswpin");

    u32* mem = (u32*)mmap(nullptr, pages * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mmap_failed(mem))
        printf("    mmap of %lu pages: %ld\n", pages, (long)mem);
    CHECK(!mmap_failed(mem));
    CHECK(fill_and_verify(mem, pages, 0, true) == 0);
    int bad = fill_and_verify(mem, pages, 0, false);
    if (bad)
        printf("    page %d differs\n", bad - 1);
    CHECK(bad == 0);
    CHECK(vmstat("pswpout") > out_before && vmstat("pswpin") > in_before);
    CHECK(vmstat("pgscan_kswapd_normal") > 0 && vmstat("pgsteal_kswapd_normal") + vmstat("pgsteal_direct_normal") > 0);

    // Both areas took pages, the preferred one first.
    char line[256];
    swaps_line("/dev/sda1", line, sizeof line);
    CHECK(line[0] && !contains(line, "\t0\t5"));
    swaps_line("/mnt/swapfile", line, sizeof line);
    CHECK(line[0] && !contains(line, "\t0\t-1"));

    // Keep a third; the rest is released with its slots.
    unsigned long keep = pages / 3;
    CHECK(munmap((char*)mem + keep * PG, (pages - keep) * PG) == 0);
    CHECK(swapoff("/dev/sda1") == 0);
    CHECK(fill_and_verify(mem, keep, 0, false) == 0);
    CHECK(swapoff("/mnt/swapfile") == 0);
    CHECK(fill_and_verify(mem, keep, 0, false) == 0);
    CHECK(proc_value("/proc/meminfo", "SwapTotal") == 0);
    return 0;
}

// Reading a file larger than memory twice: the page cache gives pages back
// and the data is right.
int page_cache_reclaim()
{
    long ram_kb = proc_value("/proc/meminfo", "MemTotal");
    unsigned long pages = (unsigned long)(ram_kb + ram_kb / 4) / 4;
    static u32 buf[PG / 4];
    int fd = utest::open("/mnt/big", utest::O_WRONLY | utest::O_CREAT | utest::O_TRUNC, 0600);
    CHECK(fd >= 0);
    for (unsigned long i = 0; i < pages; i++) {
        for (unsigned long k = 0; k < PG / 4; k++)
            buf[k] = cell(i, k);
        CHECK(write(fd, buf, PG) == (ssize_t)PG);
    }
    CHECK(sys(NR_FSYNC, fd) == 0);
    utest::close(fd);

    long steal_before = vmstat("pgsteal_kswapd_normal") + vmstat("pgsteal_direct_normal");
    for (int round = 0; round < 2; round++) {
        fd = utest::open("/mnt/big", utest::O_RDONLY);
        CHECK(fd >= 0);
        for (unsigned long i = 0; i < pages; i++) {
            CHECK(read(fd, buf, PG) == (ssize_t)PG);
            CHECK(buf[0] == cell(i, 0) && buf[PG / 4 - 1] == cell(i, PG / 4 - 1));
        }
        utest::close(fd);
    }
    CHECK(vmstat("pgsteal_kswapd_normal") + vmstat("pgsteal_direct_normal") > steal_before);
    CHECK(proc_value("/proc/meminfo", "Cached") < ram_kb);
    CHECK(sys(NR_UNLINK, (long)"/mnt/big") == 0);
    return 0;
}

// Shared memory lives in tmpfs, whose swap slots carry their own marker:
// switching the areas off must find those slots and hand the pages back to
// tmpfs too.  A small mapping is filled first so that the larger one after
// it pushes its pages out; the larger one then goes with its slots.
int shared_memory_comes_back()
{
    long ram_kb = proc_value("/proc/meminfo", "MemTotal");
    CHECK(ram_kb > 0);
    unsigned long small = (unsigned long)ram_kb / 4 / 4, big = (unsigned long)ram_kb / 4;
    CHECK(swapon("/dev/sda1", 0) == 0);
    CHECK(swapon("/mnt/swapfile", 0) == 0);
    long out_before = vmstat("pswpout");

    u32* keep = (u32*)mmap(nullptr, small * PG, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    CHECK(!mmap_failed(keep));
    CHECK(fill_and_verify(keep, small, 0, true) == 0);
    u32* push = (u32*)mmap(nullptr, big * PG, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    CHECK(!mmap_failed(push));
    CHECK(fill_and_verify(push, big, 0, true) == 0);
    CHECK(vmstat("pswpout") > out_before);
    CHECK(munmap(push, big * PG) == 0);

    static const char* const areas[] = {"/dev/sda1", "/mnt/swapfile"};
    for (const char* area : areas) {
        CHECK(swapoff(area) == 0);
        int bad = fill_and_verify(keep, small, 0, false);
        if (bad)
            printf("    after %s: page %d differs\n", area, bad - 1);
        CHECK(bad == 0);
    }
    CHECK(proc_value("/proc/meminfo", "SwapTotal") == 0);
    CHECK(munmap(keep, small * PG) == 0);
    return 0;
}

bool log_has(const char* text)
{
    static char buf[65536];
    int n = sys(NR_SYSLOG, 3, (long)buf, sizeof buf - 1);
    if (n <= 0)
        return false;
    buf[n] = 0;
    return contains(buf, text);
}

void write_text(const char* path, const char* text)
{
    int fd = utest::open(path, utest::O_WRONLY);
    if (fd >= 0) {
        write(fd, text, strlen(text));
        utest::close(fd);
    }
}

// Touches memory until something stops it.
[[noreturn]] void hog(unsigned long limit_pages)
{
    for (unsigned long i = 0; i < limit_pages; i++) {
        char* p = (char*)mmap(nullptr, PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mmap_failed(p))
            exit_(5);
        *p = 1;
    }
    exit_(6);
    __builtin_unreachable();
}

// With swap off the killer takes the process with the most memory, never
// one exempted by its score adjustment.
int oom_killer_choice()
{
    char buf[128];
    CHECK(utest::slurp("/proc/sys/vm/panic_on_oom", buf, sizeof buf) > 0 && !strcmp(buf, "0\n"));
    CHECK(proc_value("/proc/meminfo", "SwapTotal") == 0);
    long ram_kb = proc_value("/proc/meminfo", "MemTotal");
    int ready[2];
    CHECK(sys(4328, (long)ready, 0) == 0);  // pipe2: children report their memory is in place

    // An exempt process holding a quarter of memory, and a small one.
    pid_t exempt = fork();
    if (exempt == 0) {
        write_text("/proc/self/oom_score_adj", "-1000\n");
        unsigned long n = (unsigned long)ram_kb / 4 / 4;
        char* p = (char*)mmap(nullptr, n * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        for (unsigned long i = 0; i < n; i++)
            p[i * PG] = 1;
        write(ready[1], "e", 1);
        for (;;)
            sys(nr::pause);
    }
    pid_t small = fork();
    if (small == 0) {
        write(ready[1], "s", 1);
        for (;;)
            sys(nr::pause);
    }
    char c;
    CHECK(read(ready[0], &c, 1) == 1 && read(ready[0], &c, 1) == 1);

    pid_t big = fork();
    if (big == 0)
        hog((unsigned long)ram_kb);
    int status = -1;
    CHECK(waitpid(big, &status, 0) == big);
    CHECK(wifsignaled(status) && wtermsig(status) == SIGKILL);

    // The others live on.
    CHECK(waitpid(exempt, &status, WNOHANG) == 0 && waitpid(small, &status, WNOHANG) == 0);
    snprintf(buf, sizeof buf, "Killed process %d (", big);
    CHECK(log_has(buf));
    snprintf(buf, sizeof buf, "Kill process %d (", big);
    CHECK(log_has(buf));
    CHECK(log_has("invoked oom-killer: gfp_mask=0x"));
    kill(exempt, SIGKILL);
    kill(small, SIGKILL);
    waitpid(exempt, &status, 0);
    waitpid(small, &status, 0);
    return 0;
}

}  // namespace

int main(int, char**, char**)
{
    sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    sys(nr::mount, (long)"devtmpfs", (long)"/dev", (long)"devtmpfs", 0, 0);
    sys(NR_MKDIR, (long)"/mnt", 0755);
    if (sys(nr::mount, (long)"/dev/sda2", (long)"/mnt", (long)"ext4", 0, 0)) {
        printf("swap tests: cannot mount /dev/sda2\n");
        return 1;
    }
    static const utest::test_case cases[] = {
        {"kswapd_runs", kswapd_runs},
        {"refused_areas", refused_areas},
        {"other_byte_order", other_byte_order},
        {"priorities_and_polling", priorities_and_polling},
        {"working_set_larger_than_ram", working_set_larger_than_ram},
        {"page_cache_reclaim", page_cache_reclaim},
        {"shared_memory_comes_back", shared_memory_comes_back},
        {"oom_killer_choice", oom_killer_choice},
    };
    int first = utest::run_cases("swap", cases);
    sys(4052, (long)"/mnt", 0);  // umount2
    return first;
}
