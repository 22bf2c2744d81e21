// Runs as /init over an ext4 volume on /dev/sda1 whose block bitmap may show
// live blocks free: mounts it with errors=continue, trims its free space,
// then makes directories (whose first blocks come from the first group)
// each holding a small file, and unmounts.  What the kernel did to the
// volume's own files is for the host to judge; this prints the trim, the
// free blocks statfs counts after it and every failure.  A symbolic link
// /unlink on the volume asks for a boot that only removes the file it
// names, and the link.  A link /writeback asks for a boot that mounts the
// volume again with the options after the first comma of its target,
// writes a new file and ends it with the call its target names first
// (fsync, syncfs, sync or umount): each must return, whatever writeback
// met; the call "unreadable" is a write-out that cannot read the inode's
// record.
#include "../rt/fsutil.h"

namespace {

using namespace utest;

constexpr long NR_MKDIR = 4039, NR_UMOUNT2 = 4052, NR_IOCTL = 4054, NR_SYNC = 4036, NR_STATFS64 = 4255,
               NR_UNLINK = 4010, NR_READLINK = 4085, NR_FSYNC = 4118, NR_SYNCFS = 4342, NR_PWRITE64 = 4201,
               NR_SCHED_SETAFFINITY = 4239, NR_FALLOCATE = 4320, NR_LINK = 4009, NR_RMDIR = 4040, NR_FCHMOD = 4094;
constexpr unsigned FITRIM = 0xC0185879, BLKFLSBUF = 0x20001261;
constexpr int DIRS = 40, LINKS = 6144;

int mount(const char* src, const char* dir, const char* type, long flags, const char* data)
{
    return sys(nr::mount, (long)src, (long)dir, (long)type, flags, (long)data);
}

int failures;

long note(long ret)
{
    if (ret < 0)
        failures++;
    return ret;
}

// 200 KiB in 4 KiB writes to a new file, in two runs a page apart, from
// the page first; the bytes written.
long write_runs(int fd, long first = 0)
{
    static char buf[4096];
    memset(buf, 'w', sizeof buf);
    long total = 0;
    for (int k = 0; fd >= 0 && k < 50; k++) {
        int n = sys(NR_PWRITE64, fd, (long)buf, sizeof buf, 0, (first + k + k / 25) * (long)sizeof buf, 0);
        if (n != (int)sizeof buf)
            break;
        total += n;
    }
    return total;
}

// The name of link k: 16 to a directory block.
const char* link_name(int k)
{
    static char name[300];
    int n = snprintf(name, sizeof name, "/mnt/links/%04d", k);
    memset(name + n, 'n', 240);
    name[n + 240] = 0;
    return name;
}

// A directory of 6144 long names (384 blocks: delayed allocation wants
// room well past what it holds), then every block the volume has left
// taken by /mnt/filler (written, then preallocated block by block) and
// committed; then the directory emptied and committed.
void fill_then_empty()
{
    int links = 0;
    int fd = open("/mnt/target", O_RDWR | O_CREAT | O_TRUNC, 0644);
    close(fd);
    sys(NR_MKDIR, (long)"/mnt/links", 0755);
    for (int k = 0; k < LINKS; k++)
        links += !sys(NR_LINK, (long)"/mnt/target", (long)link_name(k));
    fd = open("/mnt/filler", O_RDWR | O_CREAT | O_TRUNC, 0644);
    static char buf[65536];
    memset(buf, 'f', sizeof buf);
    long size = 0;
    for (int chunk = sizeof buf; fd >= 0 && chunk >= 4096;) {
        int n = write(fd, buf, chunk);
        if (n > 0)
            size += n;
        else
            chunk /= 2;
    }
    sys(NR_FSYNC, fd);
    for (int chunk = sizeof buf; fd >= 0 && chunk >= 4096;) {
        if (sys(NR_FALLOCATE, fd, 0, size, 0, chunk, 0))
            chunk /= 2;
        else
            size += chunk;
    }
    close(fd);
    sys(NR_SYNC);
    for (int k = 0; k < LINKS; k++)
        sys(NR_UNLINK, (long)link_name(k));
    // The removal's commit stays small.
    sys(NR_SYNC);
    printf("ext4-bitmap: %d links, filled %ld, directory emptied\n", links, size);
}

// The emptied directory removed in the running transaction: its blocks
// count as free at once, but the allocator has them only once that
// transaction commits.
void free_uncommitted()
{
    printf("ext4-bitmap: directory removed: %d\n", (int)sys(NR_RMDIR, (long)"/mnt/links"));
}

void pin_to(int cpu)
{
    unsigned long mask = 1ul << cpu;
    sys(NR_SCHED_SETAFFINITY, 0, sizeof mask, (long)&mask);
}

// A second file written and fsync'd by a process on the other CPU, its
// fsync started with the caller's: what its fsync returned, or -1000 when
// it could not run.
struct other_cpu {
    static inline volatile int alone[3];
    volatile int* shared = alone;  // [0] the file is written, [1] go, [2] the fsync's result
    int pid = -1;

    void start()
    {
        void* area = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (mmap_failed(area))
            return;
        shared = (volatile int*)area;
        shared[2] = -1000;
        pid = fork();
        if (pid == 0) {
            pin_to(1);
            int fd = open("/mnt/written-too", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (write_runs(fd) == 50 * 4096) {
                shared[0] = 1;
                while (!shared[1])
                    ;
                shared[2] = sys(NR_FSYNC, fd);
            } else {
                shared[0] = -1;
            }
            exit_(0);
        }
        pin_to(0);
        while (pid > 0 && !shared[0])
            ;
    }
    int finish()
    {
        if (pid <= 0)
            return -1000;
        int status;
        waitpid(pid, &status, 0);
        return shared[2];
    }
};

// A process on the other CPU that stores into every page of the caller's
// new file through a shared mapping, and reads it back, while the caller
// fsyncs it: writeback drops those pages under it.  A store into a
// dropped page asks for room the volume no longer has and ends the
// process with SIGBUS, which is what it may meet; what it returned, or
// -1000 when it could not run.
struct mapped_stores {
    int pid = -1;
    volatile int* go = nullptr;

    void start(int fd)
    {
        void* flag = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (mmap_failed(flag))
            return;
        go = (volatile int*)flag;
        pid = fork();
        if (pid == 0) {
            pin_to(1);
            volatile char* p = (volatile char*)mmap(nullptr, 51 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (mmap_failed((void*)p))
                exit_(2);
            go[0] = 1;
            // The written pages only (page 25 is the gap between the
            // runs): each store finds its blocks reserved.
            for (long k = 0; k < 400000; k++) {
                long page = k % 50;
                long at = (page < 25 ? page : page + 1) * 4096 + (k / 50) % 4096;
                p[at] = (char)(p[at] + 1);
            }
            exit_(0);
        }
        pin_to(0);
        while (pid > 0 && !go[0])
            ;
    }
    // The process's status: 0 when it ran to its end, the signal that
    // ended it otherwise.
    int finish()
    {
        if (pid <= 0)
            return -1000;
        int status;
        waitpid(pid, &status, 0);
        return (status & 0x7f) ? (status & 0x7f) : (status >> 8 & 0xff);
    }
};

// One block written past the end of the host's empty /written while its
// inode record cannot be read: the device's cache is dropped, the record's
// block (the number in /record) read directly and kept, and the host makes
// the block unreadable; the write and the fsync's write-out then cannot
// update the record.  Writing the kept block back makes it readable again,
// and a change of mode writes the record with what the inode holds.
int written_unreadable()
{
    constexpr int O_DIRECT = 0x8000;
    constexpr long NR_PREAD64 = 4200;
    alignas(4096) static char record[4096];
    static char block[4096];
    memset(block, 'i', sizeof block);
    long at = fsutil::number_in_file("/mnt/record", "") * (long)sizeof record;
    int fd = open("/mnt/written", O_RDWR, 0);
    int dev = open("/dev/sda1", O_RDWR, 0);
    int flushed = sys(NR_IOCTL, dev, BLKFLSBUF, 0);
    close(dev);
    dev = open("/dev/sda1", O_RDWR | O_DIRECT, 0);
    long kept = sys(NR_PREAD64, dev, (long)record, sizeof record, 0, at, 0);
    printf("ext4-bitmap: the record is unreadable from now (%d, %ld)\n", flushed, kept);
    static const long one_second[2] = {1, 0};
    sys(nr::nanosleep, (long)one_second, 0);
    long total = sys(NR_PWRITE64, fd, (long)block, sizeof block, 0, 8 * (long)sizeof block, 0);
    int ret = sys(NR_FSYNC, fd);
    long delayed = fsutil::number_in_file("/sys/fs/ext4/sda1/delayed_allocation_blocks", "");
    long restored = sys(NR_PWRITE64, dev, (long)record, sizeof record, 0, at, 0);
    close(dev);
    int mode = sys(NR_FCHMOD, fd, 0600);
    int again = sys(NR_FSYNC, fd);
    close(fd);
    int err = sys(NR_UMOUNT2, (long)"/mnt", 0);
    printf("ext4-bitmap: wrote %ld, fsync %d, %ld delayed, record written back %ld, chmod %d, fsync again %d; "
           "unmount %d\n",
           total, ret, delayed, restored, mode, again, err);
    return 0;
}

void write_first_bytes(int fd)
{
    static const char first[] = "fsync'd before the page cache outgrew the inode";
    long n = write(fd, first, sizeof first - 1);
    printf("ext4-bitmap: first bytes %ld, fsync %d\n", n, (int)sys(NR_FSYNC, fd));
}

// "fillinlinefreed": /written's first bytes, then fill_then_empty, and the
// volume unmounted.
int filled_for_freed()
{
    int fd = open("/mnt/written", O_RDWR | O_CREAT | O_TRUNC, 0644);
    write_first_bytes(fd);
    close(fd);
    fill_then_empty();
    printf("ext4-bitmap: filled; unmount %d\n", (int)sys(NR_UMOUNT2, (long)"/mnt", 0));
    return 0;
}

// The boot a /writeback link asks for: a new file written (write_runs),
// then the call; what each step returned, the blocks still counted as
// delayed and the dirty memory after the call, in one line printed once
// the kernel's reports are out.  The call "fsync2" is an fsync while the
// other CPU fsyncs a file of its own, "fsyncmapped" one while the other CPU
// stores into this file through a shared mapping; "fsyncinto" writes into
// a cluster of a file the host made (/gapped) in place of a new file;
// "fsyncinline" writes and fsyncs the file's first bytes (kept in the inode
// on a volume with inline data) before the 200 KiB, which begin a page
// further on; "fsyncinlinefreed" does so on a volume filled up, with room
// only in blocks freed in the running transaction (fill_then_empty, then
// free_uncommitted), and says when its fsync starts: on a volume that a
// boot of "fillinlinefreed" left, filled and with /written's first bytes
// (the sweep of power cuts boots it again and again), only the removal;
// "fsyncinlinelater" writes into the file again after its fsync.
// "unreadable" is the boot of written_unreadable.
int written_back(char* target)
{
    char* options = strchr(target, ',');
    if (options)
        *options++ = 0;
    int err = sys(NR_UMOUNT2, (long)"/mnt", 0);
    if (!err)
        err = mount("/dev/sda1", "/mnt", "ext4", 0, options);
    if (err || sys(NR_MKDIR, (long)"/proc", 0755) || mount("proc", "/proc", "proc", 0, nullptr) ||
        sys(NR_MKDIR, (long)"/sys", 0755) || mount("sysfs", "/sys", "sysfs", 0, nullptr)) {
        printf("ext4-bitmap: mount with \"%s\" failed: %d\n", options ? options : "", err);
        return 100;
    }
    if (!strcmp(target, "unreadable"))
        return written_unreadable();
    other_cpu other;
    if (!strcmp(target, "fsync2"))
        other.start();
    int fd, fd2 = -1;
    long total;
    if (!strcmp(target, "fillinlinefreed"))
        return filled_for_freed();
    bool freed = !strcmp(target, "fsyncinlinefreed");
    int links = open("/mnt/links", O_RDONLY);
    bool filled = freed && links >= 0;
    if (links >= 0)
        close(links);
    bool later = !strcmp(target, "fsyncinlinelater");
    bool inline_first = freed || later || !strcmp(target, "fsyncinline");
    if (!strcmp(target, "fsyncinto")) {
        // One block into the cluster of /gapped's last extent, two blocks
        // past its end: mapped from that cluster, it needs a tree block.
        static char block[1024];
        memset(block, 'g', sizeof block);
        fd = open("/mnt/gapped", O_RDWR, 0);
        total = sys(NR_PWRITE64, fd, (long)block, sizeof block, 0, 98 * (long)sizeof block, 0);
    } else {
        fd = open("/mnt/written", O_RDWR | (filled ? 0 : O_CREAT | O_TRUNC), 0644);
        if (inline_first)
            fd2 = open("/mnt/written", O_RDWR, 0);
        if (inline_first && !filled)
            write_first_bytes(fd);
        if (freed && !filled)
            fill_then_empty();
        if (freed)
            free_uncommitted();
        total = write_runs(fd, inline_first ? 1 : 0);
        if (freed)
            printf("ext4-bitmap: fsync starts\n");
    }
    // The kernel's reports are out, and the dirty count folds each CPU's
    // share in, once a second.
    static const long two_seconds[2] = {2, 0};
    if (!strcmp(target, "umount")) {
        close(fd);
        err = sys(NR_UMOUNT2, (long)"/mnt", 0);
        sys(nr::nanosleep, (long)two_seconds, 0);
        printf("ext4-bitmap: wrote %ld, umount %d\n", total, err);
        return 0;
    }
    int ret = 0, theirs = 0;
    if (!strcmp(target, "fsync2")) {
        other.shared[1] = 1;
        ret = sys(NR_FSYNC, fd);
        theirs = other.finish();
    } else if (!memcmp(target, "fsyncmapped", 11)) {
        // A number after the name delays the fsync by so many thousand
        // turns of a loop: each meets the stores at another point.
        mapped_stores stores;
        stores.start(fd);
        long delay = 0;
        for (const char* d = target + 11; *d >= '0' && *d <= '9'; d++)
            delay = delay * 10 + (*d - '0');
        for (long k = 0; k < delay * 1000; k++)
            asm volatile("");
        ret = sys(NR_FSYNC, fd);
        theirs = stores.finish();
    } else if (!strcmp(target, "fsync") || !strcmp(target, "fsyncinto") || inline_first) {
        ret = sys(NR_FSYNC, fd);
        if (later) {
            // Once the growth is lost, room comes back elsewhere (the volume
            // has /fillB when it was full but for the refused group), and a
            // write into page 0 past the inode's room and one into a page of
            // its own are each fsync'd.
            sys(NR_UNLINK, (long)"/mnt/fillB");
            sys(NR_SYNC);
            static char late[4096];
            memset(late, 'l', sizeof late);
            long in_page0 = sys(NR_PWRITE64, fd, (long)late, 8, 0, 2000, 0);
            int first = sys(NR_FSYNC, fd);
            long further = sys(NR_PWRITE64, fd, (long)late, sizeof late, 0, 60 * (long)sizeof late, 0);
            printf("ext4-bitmap: later writes %ld, fsync %d, %ld, fsync %d\n", in_page0, first, further,
                   (int)sys(NR_FSYNC, fd));
        }
    } else if (!strcmp(target, "syncfs"))
        ret = sys(NR_SYNCFS, fd);
    else
        sys(NR_SYNC);
    long delayed = fsutil::number_in_file("/sys/fs/ext4/sda1/delayed_allocation_blocks", "");
    sys(nr::nanosleep, (long)two_seconds, 0);
    long dirty = fsutil::number_in_file("/proc/meminfo", "Dirty:");
    // An error is reported once: a second fsync has nothing left to say.
    int again = sys(NR_FSYNC, fd);
    if (fd2 >= 0) {
        // To each descriptor open when the pages went, and to none opened
        // after the first had heard.
        int second = sys(NR_FSYNC, fd2), second_again = sys(NR_FSYNC, fd2);
        int fd3 = open("/mnt/written", O_RDWR, 0);
        printf("ext4-bitmap: second descriptor: fsync %d, again %d; opened later: fsync %d\n", second,
               second_again, (int)sys(NR_FSYNC, fd3));
        close(fd3);
        close(fd2);
    }
    close(fd);
    err = sys(NR_UMOUNT2, (long)"/mnt", 0);
    printf("ext4-bitmap: wrote %ld, %s %d (the other CPU's %d), %ld delayed, %ld kB dirty, fsync again %d; "
           "unmount %d\n",
           total, target, ret, theirs, delayed, dirty, again, err);
    return 0;
}

}  // namespace

int main(int, char**, char**)
{
    if (mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr) || sys(NR_MKDIR, (long)"/mnt", 0755) ||
        mount("/dev/sda1", "/mnt", "ext4", 0, "errors=continue")) {
        printf("ext4-bitmap: set-up failed\n");
        return 100;
    }
    static char target[64] = "/mnt/";
    int len = sys(NR_READLINK, (long)"/mnt/unlink", (long)target + 5, sizeof target - 6);
    if (len > 0) {
        target[5 + len] = 0;
        int err = sys(NR_UNLINK, (long)target);
        if (!err)
            err = sys(NR_UNLINK, (long)"/mnt/unlink");
        sys(NR_SYNC);
        printf("ext4-bitmap: removed %s: %d; unmount %d\n", target + 4, err, (int)sys(NR_UMOUNT2, (long)"/mnt", 0));
        return 0;
    }
    static char call[64];
    len = sys(NR_READLINK, (long)"/mnt/writeback", (long)call, sizeof call - 1);
    if (len > 0) {
        call[len] = 0;
        return written_back(call);
    }

    int root = note(open("/mnt", O_RDONLY));
    u64 range[3] = {0, ~0ull, 0};  // start, length (bytes trimmed on return), least length
    int trim = (int)note(sys(NR_IOCTL, root, FITRIM, (long)range));
    close(root);
    static u32 fs[24];  // the statfs64 record: [1] block size, [6] free blocks
    note(sys(NR_STATFS64, (long)"/mnt", sizeof fs, (long)fs));
    printf("ext4-bitmap: trim %d, %u blocks free\n", trim, fs[6]);

    static char buf[3000];
    int made = 0;
    for (int k = 0; k < DIRS; k++) {
        char path[64];
        snprintf(path, sizeof path, "/mnt/new-%02d", k);
        if (note(sys(NR_MKDIR, (long)path, 0755)) < 0)
            continue;
        snprintf(path, sizeof path, "/mnt/new-%02d/file", k);
        int fd = note(open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
        if (fd < 0)
            continue;
        memset(buf, 'a' + k % 26, sizeof buf);
        if (note(write(fd, buf, sizeof buf)) == (long)sizeof buf)
            made++;
        close(fd);
    }
    sys(NR_SYNC);
    // A /linger link keeps the volume mounted so many seconds longer, past
    // the start of the inode-table zeroing thread.
    static char linger[8];
    if (sys(NR_READLINK, (long)"/mnt/linger", (long)linger, sizeof linger - 1) > 0) {
        const long seconds[2] = {linger[0] - '0', 0};
        sys(nr::nanosleep, (long)seconds, 0);
    }
    int err = sys(NR_UMOUNT2, (long)"/mnt", 0);
    printf("ext4-bitmap: %d directories with a file made, %d failures; unmount %d\n", made, failures, err);
    return 0;
}
