// Address-space views from user space: the lines of maps (file, heap,
// stack and anonymous mappings), smaps accounting with clear_refs, pagemap
// entries, and the refusals for readers without trace access.
// Run as /init; the exit status is the number of the first failed case.
#include "../rt/utest.h"

namespace {

using namespace utest;

constexpr long NR_SETUID = 4023, NR_LSEEK = 4019;
constexpr int EACCES = 13, EINVAL = 22;

static char text[16384];

// The line of maps (or the smaps block) that starts with prefix.
const char* find_line(const char* s, const char* prefix)
{
    for (const char* line = s; *line;) {
        if (!memcmp(line, prefix, strlen(prefix)))
            return line;
        while (*line && *line++ != '\n') {
        }
    }
    return nullptr;
}

bool line_has(const char* line, const char* needle)
{
    for (; *line && *line != '\n'; line++)
        if (!memcmp(line, needle, strlen(needle)))
            return true;
    return false;
}

// The number in kB of field in the smaps block starting at block.
long smaps_field(const char* block, const char* field)
{
    const char* f = find_line(block, field);
    if (!f)
        return -1;
    f += strlen(field);
    while (*f == ' ')
        f++;
    long v = 0;
    while (*f >= '0' && *f <= '9')
        v = v * 10 + (*f++ - '0');
    return v;
}

int test_maps()
{
    // An anonymous mapping at a known place, and a grown heap.
    void* at = mmap((void*)0x50000000, 3 * 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    CHECK(at == (void*)0x50000000);
    long cur = brk(nullptr);
    CHECK(brk((void*)(cur + 8192)) == cur + 8192);
    *(volatile char*)(cur + 100) = 1;

    CHECK(slurp("/proc/self/maps", text, sizeof text) > 0);
    const char* anon = find_line(text, "50000000-50003000 ");
    if (!anon)
        printf("%s", text);
    CHECK(anon && !memcmp(anon, "50000000-50003000 r--p 00000000 00:00 0 \n", 41));
    const char* init = find_line(text, "00400000-");
    CHECK(init && line_has(init, " r-xp ") && line_has(init, "/init\n"));
    bool heap = false, stack = false, vdso = false;
    for (const char* l = text; *l;) {
        heap |= line_has(l, " [heap]");
        stack |= line_has(l, " [stack]");
        vdso |= line_has(l, " [vdso]");
        while (*l && *l++ != '\n') {
        }
    }
    CHECK(heap && stack && vdso);
    // The name column starts at the same place on every named line.
    const char* name = init;
    while (*name != '/')
        name++;
    CHECK(name - init == 49);

    // The same lines in the thread's own view.
    char path[64], other[16384];
    snprintf(path, sizeof path, "/proc/self/task/%d/maps", getpid());
    CHECK(slurp(path, other, sizeof other) > 0 && find_line(other, "50000000-50003000 "));
    return 0;
}

int test_smaps_and_clear_refs()
{
    char* at = (char*)mmap((void*)0x51000000, 4 * 4096, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    CHECK(at == (char*)0x51000000);
    at[0] = 1;
    at[4096] = 2;
    CHECK(slurp("/proc/self/smaps", text, sizeof text) > 0);
    const char* block = find_line(text, "51000000-51004000 rw-p ");
    CHECK(block);
    CHECK(smaps_field(block, "Size:") == 16 && smaps_field(block, "Rss:") == 8);
    CHECK(smaps_field(block, "Pss:") == 8 && smaps_field(block, "Private_Dirty:") == 8);
    CHECK(smaps_field(block, "Anonymous:") == 8 && smaps_field(block, "Swap:") == 0);
    CHECK(smaps_field(block, "KernelPageSize:") == 4 && smaps_field(block, "Locked:") == 0);
    const char* flags = find_line(block, "VmFlags: ");
    CHECK(flags && !memcmp(flags, "VmFlags: rd wr ", 15));

    // After a reset only pages touched since count as referenced.
    int fd = open("/proc/self/clear_refs", O_WRONLY);
    CHECK(fd >= 0);
    CHECK(write(fd, "4", 1) == -EINVAL && write(fd, "x", 1) == -EINVAL);
    CHECK(write(fd, "1\n", 2) == 2);
    close(fd);
    CHECK(slurp("/proc/self/smaps", text, sizeof text) > 0);
    block = find_line(text, "51000000-51004000 rw-p ");
    long before = smaps_field(block, "Referenced:");
    at[4096] = 3;
    CHECK(slurp("/proc/self/smaps", text, sizeof text) > 0);
    block = find_line(text, "51000000-51004000 rw-p ");
    long after = smaps_field(block, "Referenced:");
    if (!(before == 0 && after == 4))
        printf("    referenced before %ld after %ld\n", before, after);
    CHECK(before == 0 && after == 4);
    return 0;
}

int test_pagemap()
{
    int fd = open("/proc/self/pagemap", O_RDONLY);
    CHECK(fd >= 0);
    u64 e[2];
    CHECK(sys(NR_LSEEK, fd, 4, 0) == 4 && read(fd, e, 8) == -EINVAL);
    CHECK(sys(NR_LSEEK, fd, 0, 0) == 0 && read(fd, e, 12) == -EINVAL);

    // Nothing mapped: the page shift only.
    unsigned long hole = 0x52000000;
    CHECK(sys(NR_LSEEK, fd, (hole >> 12) * 8, 0) == (long)((hole >> 12) * 8));
    CHECK(read(fd, e, 8) == 8 && e[0] == 0x0600000000000000ull);

    // A touched anonymous page is present, not file-backed; the program's
    // own text is.
    char* at = (char*)mmap((void*)0x53000000, 2 * 4096, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    at[0] = 1;
    CHECK(sys(NR_LSEEK, fd, (0x53000000ul >> 12) * 8, 0) >= 0 && read(fd, e, 16) == 16);
    CHECK((e[0] >> 63) == 1 && ((e[0] >> 61) & 1) == 0 && ((e[0] >> 55) & 0x3f) == 12 && (e[0] & ((1ull << 55) - 1)));
    CHECK(e[1] == 0x0600000000000000ull);
    unsigned long code = (unsigned long)&test_pagemap;
    CHECK(sys(NR_LSEEK, fd, (code >> 12) * 8, 0) >= 0 && read(fd, e, 8) == 8);
    CHECK((e[0] >> 63) == 1 && ((e[0] >> 61) & 1) == 1);
    // A read spanning more than one 4 MB range.
    static u64 many[2048];
    CHECK(sys(NR_LSEEK, fd, (0x52c00000ul >> 12) * 8, 0) >= 0 && read(fd, many, sizeof many) == sizeof many);
    CHECK(many[0] == 0x0600000000000000ull && (many[1024] >> 63) == 1);
    return 0;
}

// Raw-frame mappings (/dev/mem) are holes to pagemap, and the pages
// around them keep their own entries, whether such a mapping starts a
// 4 MB range or lies inside one.
int test_pagemap_pfn()
{
    int mem = open("/dev/mem", O_RDONLY);
    CHECK(mem >= 0);
    int fd = open("/proc/self/pagemap", O_RDONLY);
    CHECK(fd >= 0);
    constexpr u64 NOT_PRESENT = 0x0600000000000000ull;
    struct layout {
        unsigned long base;  // one anonymous page, two raw pages, one anonymous page
    } layouts[] = {{0x543ff000}, {0x54800000}};
    for (const layout& l : layouts) {
        char* before = (char*)mmap((void*)l.base, 4096, PROT_READ | PROT_WRITE,
                                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        // A shared mapping keeps the cache colour of its offset (in pages).
        void* raw = mmap((void*)(l.base + 4096), 2 * 4096, PROT_READ, MAP_SHARED | MAP_FIXED, mem,
                         0x100 + (((l.base + 4096) >> 12) & 0xf));
        char* after = (char*)mmap((void*)(l.base + 3 * 4096), 4096, PROT_READ | PROT_WRITE,
                                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        CHECK(!mmap_failed(before) && !mmap_failed(raw) && !mmap_failed(after));
        before[0] = 1;
        after[0] = 1;
        u64 e[5];
        CHECK(sys(NR_LSEEK, fd, (l.base >> 12) * 8, 0) >= 0 && read(fd, e, sizeof e) == sizeof e);
        if (!((e[0] >> 63) == 1 && e[1] == NOT_PRESENT && e[2] == NOT_PRESENT && (e[3] >> 63) == 1 &&
              e[4] == NOT_PRESENT)) {
            printf("    at %lx: %llx %llx %llx %llx %llx\n", l.base, e[0], e[1], e[2], e[3], e[4]);
            return 1;
        }
        munmap((void*)l.base, 4 * 4096);
    }
    close(fd);
    close(mem);
    return 0;
}

int test_access()
{
    pid_t parent = getpid();
    char path[64];
    pid_t child = fork();
    if (child == 0) {
        if (sys(NR_SETUID, 1000))
            exit_(1);
        const char* names[] = {"maps", "smaps", "pagemap"};
        for (const char* n : names) {
            snprintf(path, sizeof path, "/proc/%d/%s", parent, n);
            int fd = open(path, O_RDONLY);
            char buf[64];
            if (fd < 0 || read(fd, buf, sizeof buf) != -EACCES)
                exit_(2);
            close(fd);
        }
        exit_(0);
    }
    int st;
    CHECK(waitpid(child, &st, 0) == child && st == 0);
    // A kernel thread has no mappings.
    CHECK(slurp("/proc/2/maps", text, sizeof text) == 0);
    return 0;
}

const test_case cases[] = {
    {"maps", test_maps},
    {"smaps_and_clear_refs", test_smaps_and_clear_refs},
    {"pagemap", test_pagemap},
    {"pagemap_pfn", test_pagemap_pfn},
    {"access", test_access},
};

}  // namespace

int main(int, char**, char**)
{
    sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    return run_cases("mmview", cases);
}
