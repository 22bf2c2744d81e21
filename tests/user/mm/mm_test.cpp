// Changing existing mappings from user space: protection changes over
// several mappings and holes, growing, shrinking and moving with mremap,
// locking with its limits, advice, residency, msync, and nonlinear
// remapping of a shared mapping.
#include "../rt/utest.h"

namespace {

constexpr int EPERM = 1, EAGAIN = 11, ENOMEM = 12, EACCES = 13, EFAULT = 14, EBUSY = 16, EINVAL = 22;
constexpr long NR_MREMAP = 4167, NR_MLOCK = 4154, NR_MUNLOCK = 4155, NR_MLOCKALL = 4156, NR_MUNLOCKALL = 4157,
               NR_MSYNC = 4144, NR_MINCORE = 4217, NR_MADVISE = 4218, NR_REMAP_FILE_PAGES = 4251,
               NR_SETRLIMIT = 4075, NR_SETUID = 4023;
constexpr int MREMAP_MAYMOVE = 1, MREMAP_FIXED = 2;
constexpr int MCL_CURRENT = 1, MCL_FUTURE = 2;
constexpr int MS_ASYNC = 1, MS_INVALIDATE = 2, MS_SYNC = 4;
constexpr int MADV_NORMAL = 0, MADV_RANDOM = 1, MADV_SEQUENTIAL = 2, MADV_WILLNEED = 3, MADV_DONTNEED = 4,
              MADV_DONTFORK = 10, MADV_DOFORK = 11;
constexpr int RLIMIT_MEMLOCK = 9;
constexpr unsigned long PG = 4096;

struct rlimit32 {
    unsigned long cur, max;
};

char* map_anon(unsigned long len, int prot = PROT_READ | PROT_WRITE, void* at = nullptr)
{
    int flags = MAP_PRIVATE | MAP_ANONYMOUS | (at ? MAP_FIXED : 0);
    void* p = mmap(at, len, prot, flags, -1, 0);
    return mmap_failed(p) ? nullptr : static_cast<char*>(p);
}

long mremap(void* old, unsigned long old_len, unsigned long new_len, int flags, void* new_addr = nullptr)
{
    return sys(NR_MREMAP, (long)old, old_len, new_len, flags, (long)new_addr);
}

// Runs fn in a child; the child's wait status.
int in_child(void (*fn)(char*), char* arg)
{
    pid_t pid = fork();
    if (pid == 0) {
        fn(arg);
        exit_(0);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return status;
}

void store(char* p) { *(volatile char*)p = 1; }

bool faults_on_write(char* p)
{
    int st = in_child(store, p);
    return wifsignaled(st) && wtermsig(st) == SIGSEGV;
}

// The value of a "Name:  N kB" line of a /proc file, or -1.
long proc_value(const char* path, const char* name)
{
    static char buf[8192];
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

int mprotect_ranges()
{
    char* a = map_anon(3 * PG);
    CHECK(a);
    CHECK(mprotect(a, 0, PROT_READ) == 0);
    CHECK(mprotect(a + 1, PG, PROT_READ) == -EINVAL);
    CHECK(mprotect(a, PG, 0x8) == -EINVAL);
    CHECK(mprotect(a, PG, PROT_READ | 0x01000000 | 0x02000000) == -EINVAL);

    // Two adjacent mappings with different rights change together.
    CHECK(mprotect(a + PG, PG, PROT_READ) == 0);
    CHECK(mprotect(a, 3 * PG, PROT_READ) == 0);
    CHECK(faults_on_write(a) && faults_on_write(a + 2 * PG));
    CHECK(mprotect(a, 3 * PG, PROT_READ | PROT_WRITE) == 0);
    CHECK(!faults_on_write(a + PG));

    // A hole: the part before it changes, the part after it does not.
    CHECK(munmap(a + PG, PG) == 0);
    CHECK(mprotect(a, 3 * PG, PROT_READ) == -ENOMEM);
    CHECK(faults_on_write(a));
    CHECK(!faults_on_write(a + 2 * PG));

    // A read-only shared file mapping may never become writable.
    int fd = utest::open("/init", utest::O_RDONLY);
    CHECK(fd >= 0);
    void* f = mmap(nullptr, PG, PROT_READ, MAP_SHARED, fd, 0);
    CHECK(!mmap_failed(f));
    CHECK(mprotect(f, PG, PROT_READ | PROT_WRITE) == -EACCES);
    CHECK(mprotect(f, PG, PROT_NONE) == 0);
    CHECK(mprotect(f, PG, PROT_READ) == 0);
    return 0;
}

int mremap_resize()
{
    char* a = map_anon(4 * PG);
    CHECK(a);
    for (int i = 0; i < 4; i++)
        a[i * PG] = (char)('a' + i);

    // Shrinking keeps the address; the tail is gone.
    CHECK(mremap(a, 4 * PG, 2 * PG, 0) == (long)a);
    CHECK(faults_on_write(a + 2 * PG));

    // Growing in place over free space keeps the address and the data.
    CHECK(mremap(a, 2 * PG, 3 * PG, 0) == (long)a);
    CHECK(a[0] == 'a' && a[PG] == 'b' && a[2 * PG] == 0);

    // A neighbour in the way: refused unless the mapping may move.
    char* wall = map_anon(PG, PROT_READ, a + 3 * PG);
    CHECK(wall == a + 3 * PG);
    CHECK(mremap(a, 3 * PG, 5 * PG, 0) == -ENOMEM);
    long moved = mremap(a, 3 * PG, 5 * PG, MREMAP_MAYMOVE);
    CHECK(moved > 0 && moved != (long)a);
    char* b = (char*)moved;
    CHECK(b[0] == 'a' && b[PG] == 'b' && b[4 * PG] == 0);
    CHECK(faults_on_write(a));
    b[4 * PG] = 'z';
    return 0;
}

int mremap_fixed_and_errors()
{
    char* a = map_anon(2 * PG);
    char* target = map_anon(8 * PG);
    CHECK(a && target);
    a[0] = 'x';
    a[PG] = 'y';
    CHECK(munmap(target, 8 * PG) == 0);

    CHECK(mremap(a, 2 * PG, 2 * PG, 4) == -EINVAL);
    CHECK(mremap(a + 1, PG, PG, 0) == -EINVAL);
    CHECK(mremap(a, 2 * PG, 0, 0) == -EINVAL);
    CHECK(mremap(a, 2 * PG, 2 * PG, MREMAP_FIXED, target) == -EINVAL);
    CHECK(mremap(a, 2 * PG, 2 * PG, MREMAP_FIXED | MREMAP_MAYMOVE, target + 1) == -EINVAL);
    CHECK(mremap(a, 2 * PG, 2 * PG, MREMAP_FIXED | MREMAP_MAYMOVE, a + PG) == -EINVAL);
    // Nothing mapped there, or the old length passes the mapping's end.
    CHECK(mremap(target, PG, 2 * PG, MREMAP_MAYMOVE) == -EFAULT);
    CHECK(mremap(a, 3 * PG, 4 * PG, MREMAP_MAYMOVE) == -EFAULT);

    // A fixed move replaces whatever was at the target and keeps the data.
    char* old_target = map_anon(PG, PROT_READ, target + 2 * PG);
    CHECK(old_target);
    CHECK(mremap(a, 2 * PG, 3 * PG, MREMAP_FIXED | MREMAP_MAYMOVE, target + PG) == (long)(target + PG));
    CHECK(target[PG] == 'x' && target[2 * PG] == 'y' && target[3 * PG] == 0);
    target[3 * PG] = 1;
    CHECK(faults_on_write(a));

    // A shared anonymous mapping moves with its sharing intact.
    char* s = (char*)mmap(nullptr, PG, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    CHECK(!mmap_failed(s));
    pid_t pid = fork();
    if (pid == 0) {
        long m = mremap(s, PG, 2 * PG, MREMAP_MAYMOVE);
        if (m < 0)
            exit_(1);
        ((char*)m)[0] = 'S';
        exit_(0);
    }
    int st;
    CHECK(waitpid(pid, &st, 0) == pid && st == 0);
    CHECK(s[0] == 'S');
    return 0;
}

int mlock_limits()
{
    char* a = map_anon(4 * PG);
    CHECK(a);
    CHECK(munmap(a + 2 * PG, PG) == 0);
    long before = proc_value("/proc/self/status", "VmLck");
    CHECK(before == 0);

    // A hole: the mappings before it are locked all the same.
    CHECK(sys(NR_MLOCK, (long)a, 4 * PG) == -ENOMEM);
    CHECK(proc_value("/proc/self/status", "VmLck") == 8);
    // Locking succeeds on what is mapped, and faults it in.
    CHECK(sys(NR_MLOCK, (long)a, 2 * PG) == 0);
    unsigned char vec[2] = {9, 9};
    CHECK(sys(NR_MINCORE, (long)a, 2 * PG, (long)vec) == 0);
    CHECK(vec[0] == 1 && vec[1] == 1);
    // Unaligned start and length cover every page they touch.
    CHECK(sys(NR_MUNLOCK, (long)a + 100, PG) == 0);
    CHECK(proc_value("/proc/self/status", "VmLck") == 0);

    // No access at all cannot be faulted in.
    char* none = map_anon(PG, PROT_NONE);
    CHECK(none);
    CHECK(sys(NR_MLOCK, (long)none, PG) == -ENOMEM);
    CHECK(sys(NR_MUNLOCK, (long)none, PG) == 0);

    CHECK(sys(NR_MLOCKALL, 0) == -EINVAL);
    CHECK(sys(NR_MLOCKALL, 4) == -EINVAL);

    // Without the capability a zero limit forbids locking; unlocking
    // needs nothing.
    rlimit32 zero = {0, 0};
    CHECK(sys(NR_SETRLIMIT, RLIMIT_MEMLOCK, (long)&zero) == 0);
    CHECK(sys(NR_SETUID, 1000) == 0);
    CHECK(sys(NR_MLOCK, (long)a, PG) == -EPERM);
    CHECK(sys(NR_MLOCKALL, MCL_CURRENT) == -EPERM);
    CHECK(sys(NR_MUNLOCK, (long)a, PG) == 0);
    CHECK(sys(NR_MUNLOCKALL) == 0);
    return 0;
}

int mlock_over_limit()
{
    rlimit32 lim = {2 * PG, 2 * PG};
    CHECK(sys(NR_SETRLIMIT, RLIMIT_MEMLOCK, (long)&lim) == 0);
    CHECK(sys(NR_SETUID, 1000) == 0);
    char* a = map_anon(4 * PG);
    CHECK(a);
    CHECK(sys(NR_MLOCK, (long)a, 2 * PG) == 0);
    CHECK(sys(NR_MLOCK, (long)a + 2 * PG, PG) == -ENOMEM);
    // Growing a locked mapping past the limit is refused.
    CHECK(mremap(a, 2 * PG, 3 * PG, MREMAP_MAYMOVE) == -EAGAIN);
    CHECK(sys(NR_MUNLOCK, (long)a, 4 * PG) == 0);
    CHECK(sys(NR_MLOCK, (long)a + 2 * PG, 2 * PG) == 0);
    return 0;
}

int mlockall_future()
{
    // Future alone changes nothing mapped now.
    char* old = map_anon(PG);
    CHECK(old);
    CHECK(sys(NR_MLOCKALL, MCL_FUTURE) == 0);
    CHECK(proc_value("/proc/self/status", "VmLck") == 0);

    // A later mapping is locked and resident at once.
    char* a = map_anon(3 * PG);
    CHECK(a);
    unsigned char vec[3] = {};
    CHECK(sys(NR_MINCORE, (long)a, 3 * PG, (long)vec) == 0);
    CHECK(vec[0] == 1 && vec[1] == 1 && vec[2] == 1);
    CHECK(proc_value("/proc/self/status", "VmLck") == 12);
    CHECK(sys(NR_MADVISE, (long)a, PG, MADV_DONTNEED) == -EINVAL);
    CHECK(sys(NR_MSYNC, (long)a, PG, MS_INVALIDATE) == -EBUSY);

    CHECK(sys(NR_MUNLOCKALL) == 0);
    CHECK(proc_value("/proc/self/status", "VmLck") == 0);
    char* b = map_anon(PG);
    CHECK(sys(NR_MINCORE, (long)b, PG, (long)vec) == 0 && vec[0] == 0);

    // Locking everything mapped now counts every mapping and marks pages.
    long marked = proc_value("/proc/vmstat", "unevictable_pgs_mlocked");
    CHECK(sys(NR_MLOCKALL, MCL_CURRENT) == 0);
    CHECK(proc_value("/proc/self/status", "VmLck") > 12);
    CHECK(proc_value("/proc/vmstat", "unevictable_pgs_mlocked") > marked);
    CHECK(sys(NR_MUNLOCKALL) == 0);
    CHECK(proc_value("/proc/self/status", "VmLck") == 0);
    return 0;
}

// A page shared by two processes and locked in both stays locked when one
// of them unlocks it.
int munlock_shared_page()
{
    char* s = (char*)mmap(nullptr, PG, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    CHECK(!mmap_failed(s));
    volatile char* v = s;
    v[0] = 1;
    CHECK(sys(NR_MLOCK, (long)s, PG) == 0);
    pid_t pid = fork();
    if (pid == 0) {
        // A child's mapping is not locked by inheritance; it locks its own.
        if (sys(NR_MLOCK, (long)s, PG) != 0)
            exit_(1);
        v[1] = 1;
        while (v[0] != 2)
            sched_yield();
        exit_(0);
    }
    while (v[1] != 1)
        sched_yield();
    long munlocked = proc_value("/proc/vmstat", "unevictable_pgs_munlocked");
    CHECK(sys(NR_MUNLOCK, (long)s, PG) == 0);
    CHECK(proc_value("/proc/vmstat", "unevictable_pgs_munlocked") == munlocked);
    v[0] = 2;
    int st;
    CHECK(waitpid(pid, &st, 0) == pid && st == 0);
    return 0;
}

int madvise_cases()
{
    char* a = map_anon(4 * PG);
    CHECK(a);
    CHECK(sys(NR_MADVISE, (long)a, 0, MADV_DONTNEED) == 0);
    CHECK(sys(NR_MADVISE, (long)a, PG, 5) == -EINVAL);
    CHECK(sys(NR_MADVISE, (long)a, PG, 18) == -EINVAL);
    CHECK(sys(NR_MADVISE, (long)a, PG, -1) == -EINVAL);
    CHECK(sys(NR_MADVISE, (long)a + 1, PG, MADV_NORMAL) == -EINVAL);
    CHECK(sys(NR_MADVISE, (long)a, 0xfffff000, MADV_NORMAL) == -EINVAL);

    // Dropped anonymous pages read back as zero.
    memset(a, 0x5a, 4 * PG);
    CHECK(sys(NR_MADVISE, (long)a + PG, 2 * PG, MADV_DONTNEED) == 0);
    CHECK(a[0] == 0x5a && a[PG] == 0 && a[3 * PG - 1] == 0 && a[3 * PG] == 0x5a);

    // Flag advice on the mapped parts of a range with a hole.
    CHECK(munmap(a + PG, PG) == 0);
    static const int advices[] = {MADV_RANDOM, MADV_SEQUENTIAL, MADV_NORMAL, MADV_WILLNEED, MADV_DOFORK};
    for (int adv : advices)
        CHECK(sys(NR_MADVISE, (long)a, 4 * PG, adv) == -ENOMEM);
    CHECK(sys(NR_MADVISE, (long)a + PG, PG, MADV_NORMAL) == -ENOMEM);

    // DONTFORK: the child does not get the range.
    CHECK(sys(NR_MADVISE, (long)a + 2 * PG, PG, MADV_DONTFORK) == 0);
    CHECK(faults_on_write(a + 2 * PG));
    CHECK(!faults_on_write(a));
    CHECK(sys(NR_MADVISE, (long)a + 2 * PG, PG, MADV_DOFORK) == 0);
    CHECK(!faults_on_write(a + 2 * PG));

    // Read-ahead advice on a file mapping is accepted.
    int fd = utest::open("/init", utest::O_RDONLY);
    void* f = mmap(nullptr, 2 * PG, PROT_READ, MAP_PRIVATE, fd, 0);
    CHECK(!mmap_failed(f));
    CHECK(sys(NR_MADVISE, (long)f, 2 * PG, MADV_WILLNEED) == 0);
    unsigned char vec[2] = {};
    CHECK(sys(NR_MINCORE, (long)f, 2 * PG, (long)vec) == 0);
    CHECK(vec[0] == 1 && vec[1] == 1);
    return 0;
}

int mincore_cases()
{
    char* a = map_anon(3 * PG);
    CHECK(a);
    unsigned char vec[3] = {7, 7, 7};
    CHECK(sys(NR_MINCORE, (long)a, 3 * PG, (long)vec) == 0);
    CHECK(vec[0] == 0 && vec[1] == 0 && vec[2] == 0);
    a[PG] = 1;
    CHECK(sys(NR_MINCORE, (long)a, 3 * PG, (long)vec) == 0);
    CHECK(vec[0] == 0 && vec[1] == 1 && vec[2] == 0);

    // One byte asks about one page; the vector gets nothing more.
    unsigned char one[2] = {7, 7};
    CHECK(sys(NR_MINCORE, (long)a + PG, 1, (long)one) == 0);
    CHECK(one[0] == 1 && one[1] == 7);

    CHECK(sys(NR_MINCORE, (long)a + 1, PG, (long)vec) == -EINVAL);
    CHECK(sys(NR_MINCORE, (long)a, PG, 0xfffff000L) == -EFAULT);
    CHECK(munmap(a + 2 * PG, PG) == 0);
    CHECK(sys(NR_MINCORE, (long)a, 3 * PG, (long)vec) == -ENOMEM);
    CHECK(sys(NR_MINCORE, 0x7fff0000L, 0x10000000, (long)vec) == -ENOMEM);
    return 0;
}

int msync_cases()
{
    char* a = map_anon(2 * PG);
    CHECK(a);
    CHECK(sys(NR_MSYNC, (long)a, PG, MS_ASYNC | MS_SYNC) == -EINVAL);
    CHECK(sys(NR_MSYNC, (long)a, PG, 8) == -EINVAL);
    CHECK(sys(NR_MSYNC, (long)a + 1, PG, MS_SYNC) == -EINVAL);
    CHECK(sys(NR_MSYNC, (long)a, 0, MS_SYNC) == 0);
    CHECK(sys(NR_MSYNC, (long)a, 2 * PG, MS_SYNC) == 0);
    CHECK(sys(NR_MSYNC, (long)a, 2 * PG, MS_ASYNC | MS_INVALIDATE) == 0);
    CHECK(munmap(a + PG, PG) == 0);
    CHECK(sys(NR_MSYNC, (long)a, 2 * PG, MS_SYNC) == -ENOMEM);
    CHECK(sys(NR_MSYNC, (long)a + PG, PG, MS_SYNC) == -ENOMEM);

    int fd = utest::open("/init", utest::O_RDONLY);
    void* f = mmap(nullptr, PG, PROT_READ, MAP_SHARED, fd, 0);
    CHECK(!mmap_failed(f));
    CHECK(sys(NR_MSYNC, (long)f, PG, MS_SYNC) == 0);
    CHECK(sys(NR_MLOCK, (long)f, PG) == 0);
    CHECK(sys(NR_MSYNC, (long)f, PG, MS_INVALIDATE) == -EBUSY);
    return 0;
}

// Shared anonymous memory is a tmpfs file: its pages can be shown in any
// order.
int remap_file_pages_cases()
{
    char* s = (char*)mmap(nullptr, 4 * PG, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    CHECK(!mmap_failed(s));
    for (int i = 0; i < 4; i++)
        s[i * PG] = (char)('0' + i);

    CHECK(sys(NR_REMAP_FILE_PAGES, (long)s, PG, PROT_READ, 3, 0) == -EINVAL);
    CHECK(sys(NR_REMAP_FILE_PAGES, (long)s, 0, 0, 3, 0) == -EINVAL);
    CHECK(sys(NR_REMAP_FILE_PAGES, (long)s, 5 * PG, 0, 0, 0) == -EINVAL);
    CHECK(sys(NR_REMAP_FILE_PAGES, (long)s, PG, 0, 0x10000000 - 1, 0) == -EINVAL);
    CHECK(sys(NR_REMAP_FILE_PAGES, (long)s, 2 * PG, 0, 0x10000000 - 2, 0) == -EINVAL);
    CHECK(sys(NR_REMAP_FILE_PAGES, (long)s, PG, 0, 0x10000000, 0) == -EINVAL);
    // The linear index needs no change.
    CHECK(sys(NR_REMAP_FILE_PAGES, (long)s + PG, PG, 0, 1, 0) == 0);

    CHECK(sys(NR_REMAP_FILE_PAGES, (long)s, PG, 0, 3, 0) == 0);
    CHECK(sys(NR_REMAP_FILE_PAGES, (long)s + 3 * PG, PG, 0, 0, 0) == 0);
    CHECK(s[0] == '3' && s[PG] == '1' && s[2 * PG] == '2' && s[3 * PG] == '0');
    // Writes go to the file page shown, and a fork sees the same order.
    s[0] = 'T';
    pid_t pid = fork();
    if (pid == 0)
        exit_(s[0] == 'T' && s[3 * PG] == '0' ? 0 : 1);
    int st;
    CHECK(waitpid(pid, &st, 0) == pid && st == 0);
    // The pages really moved: back to linear, the original page 3 holds it.
    CHECK(sys(NR_REMAP_FILE_PAGES, (long)s, 4 * PG, 0, 0, 0) == 0);
    CHECK(s[0] == '0' && s[3 * PG] == 'T');

    // A private mapping cannot be nonlinear.
    char* p = map_anon(2 * PG);
    CHECK(sys(NR_REMAP_FILE_PAGES, (long)p, PG, 0, 1, 0) == -EINVAL);
    return 0;
}

}  // namespace

int main(int, char**, char**)
{
    sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    static const utest::test_case cases[] = {
        {"mprotect_ranges", mprotect_ranges},
        {"mremap_resize", mremap_resize},
        {"mremap_fixed_and_errors", mremap_fixed_and_errors},
        {"mlock_limits", mlock_limits},
        {"mlock_over_limit", mlock_over_limit},
        {"mlockall_future", mlockall_future},
        {"munlock_shared_page", munlock_shared_page},
        {"madvise_cases", madvise_cases},
        {"mincore_cases", mincore_cases},
        {"msync_cases", msync_cases},
        {"remap_file_pages_cases", remap_file_pages_cases},
    };
    return utest::run_cases("mm", cases);
}
