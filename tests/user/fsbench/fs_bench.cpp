// File system path costs in emulated cycles, on an ext4 volume on
// /dev/sda1 (made by the host, mounted here with the options of the
// kernel's command line default): each operation runs in batches between
// two reads of the cycle counter (rdhwr $2, emulated by the kernel), and
// a line gives the median batch's cycles per operation, the counter
// read's own cost taken off.  Run as /init; prints "fsbench: ..." lines
// and restarts the machine.
#include "../rt/utest.h"
#include "../rt/cycles.h"

namespace {

using namespace utest;

constexpr long NR_MKDIR = 4039, NR_FSYNC = 4118, NR_PWRITE64 = 4201, NR_UMOUNT2 = 4052;
constexpr int BATCHES = 7;
constexpr u32 PAGE = 4096;
constexpr int PAGES = 256;

using ucycles::counter;
using ucycles::counter_resolution;

u32 cycles_per_count = 2;
u32 read_cost;
int fd = -1;

void fail(const char* what, long result)
{
    printf("fsbench: FAILED %s (%ld)\n", what, result);
    sys(nr::reboot, 0xfee1dead, 672274793, 0x01234567, 0);
    exit_(1);
}

// A store into each page of a shared mapping of the file, whose blocks are
// all on the disk and whose pages are cached and clean (written back and
// write-protected again by the fsync before): each store is one write
// fault through the file system's page_mkwrite, on a page mapped read-only
// by a read before (read_first) or not mapped yet.  The cycles of the
// stores alone.
u32 write_faults(bool read_first)
{
    char* p = (char*)mmap(nullptr, PAGES * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mmap_failed(p))
        fail("mmap", (long)p);
    char sum = 0;
    for (int i = 0; read_first && i < PAGES; i++)
        sum = (char)(sum + ((volatile char*)p)[i * PAGE]);
    const u32 t0 = counter();
    for (int i = 0; i < PAGES; i++)
        p[i * PAGE + 1] = (char)(i + sum);
    const u32 t1 = counter();
    munmap(p, PAGES * PAGE);
    if (int err = sys(NR_FSYNC, fd))
        fail("fsync", err);
    return (t1 - t0) * cycles_per_count;
}

u32 write_faults_mapped() { return write_faults(true); }
u32 write_faults_unmapped() { return write_faults(false); }

// A 4 KiB overwrite of a cached page whose block is on the disk.
u32 overwrites()
{
    static char buf[PAGE];
    const u32 t0 = counter();
    for (int i = 0; i < PAGES; i++)
        if (sys(NR_PWRITE64, fd, (long)buf, PAGE, 0, (long)i * PAGE, 0) != (long)PAGE)
            fail("pwrite", i);
    const u32 t1 = counter();
    if (int err = sys(NR_FSYNC, fd))
        fail("fsync", err);
    return (t1 - t0) * cycles_per_count;
}

struct op {
    const char* label;
    u32 (*batch)();
};

constexpr op OPS[] = {
    {"write fault, page mapped read-only", write_faults_mapped},
    {"write fault, page not mapped", write_faults_unmapped},
    {"pwrite 4 KiB over a cached page", overwrites},
};

u32 measure(const op& o)
{
    u32 cycles[BATCHES];
    o.batch();
    for (int b = 0; b < BATCHES; b++) {
        u32 c = o.batch();
        cycles[b] = c > read_cost ? c - read_cost : 0;
    }
    for (int i = 1; i < BATCHES; i++)
        for (int j = i; j > 0 && cycles[j - 1] > cycles[j]; j--) {
            u32 t = cycles[j];
            cycles[j] = cycles[j - 1];
            cycles[j - 1] = t;
        }
    return (cycles[BATCHES / 2] + PAGES / 2) / PAGES;
}

}  // namespace

int main(int, char**, char**)
{
    if (sys(nr::mount, (long)"devtmpfs", (long)"/dev", (long)"devtmpfs", 0, 0) || sys(NR_MKDIR, (long)"/mnt", 0755) ||
        sys(nr::mount, (long)"/dev/sda1", (long)"/mnt", (long)"ext4", 0, 0))
        fail("mount", -1);
    fd = open("/mnt/file", O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        fail("open", fd);
    static char buf[PAGE];
    for (int i = 0; i < PAGES; i++)
        if (write(fd, buf, PAGE) != (int)PAGE)
            fail("write", i);
    if (int err = sys(NR_FSYNC, fd))
        fail("fsync", err);
    cycles_per_count = counter_resolution();
    read_cost = ~0u;
    for (int i = 0; i < 9; i++) {
        const u32 t0 = counter();
        const u32 t1 = counter();
        if ((t1 - t0) * cycles_per_count < read_cost)
            read_cost = (t1 - t0) * cycles_per_count;
    }
    // Between "fsbench begin: NAME" and the operation's own line only that
    // operation runs, for the emulator's trace window.
    for (const op& o : OPS) {
        printf("fsbench begin: %s\n", o.label);
        printf("fsbench: %s: %u cycles\n", o.label, measure(o));
    }
    close(fd);
    printf("fsbench: done; unmount %d\n", (int)sys(NR_UMOUNT2, (long)"/mnt", 0));
    sys(nr::reboot, 0xfee1dead, 672274793, 0x01234567, 0);
    return 0;
}
