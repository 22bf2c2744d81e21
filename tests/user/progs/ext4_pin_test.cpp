// Transfers into a shared mapping of an ext4 file (1 KiB blocks, with
// delayed allocation and again mounted "nodelalloc"; pincheck.py makes the
// volumes and checks them with e2fsck) whose page was pinned while the
// file ended inside it, and which the file then grew over before the
// transfer's bytes reached the page.  The pin's stores never fault, so the
// blocks between the old and the new size got no space when the page was
// dirtied; what the transfer put there must
// still reach the disk (a direct read after fsync, and a remount, show
// it), or fsync must fail:
// - an asynchronous direct read (it dirties the page when it is submitted)
//   with the file grown by a truncation, by a write further on or by
//   fallocate, with and without a store through the mapping before it;
// - a /proc/self/mem write or a direct read on one CPU while the other
//   truncates the file up and down, looped: afterwards the cached bytes
//   and the disk's agree;
// - the volume full: fsync fails and the bytes wait for room, also through
//   a freeze, or go when the volume is unmounted or made read-only still
//   full (without delayed allocation they go at once, the page then
//   holding what the file holds); once the files are gone every block is
//   back;
// - room that comes back while the write-out runs is used;
// - a read from a slow disk still in flight when the write-out of the full
//   volume keeps the page for room, having found zeroes in the read's
//   blocks: its bytes reach the disk once the room is back;
// - the asynchronous reads again on a file whose bytes were in its inode;
// - the file's journalled-data flag set or cleared on the other CPU while
//   its fsync writes such a page, or a page the other CPU stores into;
// - pages dirtied through a mapping or by a read in flight, then the
//   file's journalled-data flag set or cleared: the pages are written in
//   the new mode;
// - all of these again without delayed allocation: the write-out gives
//   the blocks their space;
// - those that apply again mounted "data=journal": the write-out gives the
//   blocks their space and journals their bytes in one transaction; and a
//   read that lands while the write-out waits for its handle (the journal
//   flushed on the other CPU, its disk slow) is placed by that write-out;
// - on a volume holding /cutmark, only the boots of pincheck.py's power
//   cuts during such a journalled fsync; on one holding /flagmark, those
//   of its cuts while the journalled-data flag of a stored file changes;
//   on one holding /slowmark, those during the slow read's fsync once the
//   room is back.
#include "ext4_campaign.h"

namespace {

using namespace campaign;

constexpr int PAGE = 4096, OLD_SIZE = 1000, INLINE_SIZE = 40, READ_LEN = 3072, ENOSPC = 28;
constexpr unsigned FIEMAP_EXTENT_DATA_INLINE = 0x200;
// pincheck.py makes both: sda as mke2fs makes it, sdb with inline data.
constexpr volume plain = volumes[0], inline_data = {"sdb", 1, 1024, true, 1};
const volume* vol = &plain;
// Mount options of the cases' volumes: the rows without delayed
// allocation set "nodelalloc", the journalled rows "data=journal".
const char* options = nullptr;

namespace aio {
constexpr long NR_IO_SETUP = 4241, NR_IO_DESTROY = 4242, NR_IO_GETEVENTS = 4243, NR_IO_SUBMIT = 4244;
struct iocb {
    u64 data;
    u32 key, reserved1;
    unsigned short opcode;
    short prio;
    u32 fd;
    u64 buf, nbytes;
    long long offset;
    u64 reserved2;
    u32 flags, resfd;
};
static_assert(sizeof(iocb) == 64);
struct io_event {
    u64 data, obj;
    long long res, res2;
};
static_assert(sizeof(io_event) == 32);

// A direct read submitted, then `meanwhile` run while it may be in flight;
// the read's result, as its completion gives it.
template <typename F>
long pread_around(int fd, void* buf, long len, long off, F meanwhile)
{
    unsigned long ctx = 0;
    if (sys(NR_IO_SETUP, 1, (long)&ctx))
        return -1000;
    iocb cb = {};
    cb.fd = fd;
    cb.buf = (unsigned long)buf;
    cb.nbytes = len;
    cb.offset = off;
    iocb* cbs[1] = {&cb};
    io_event ev = {};
    long res = -1001;
    if (sys(NR_IO_SUBMIT, ctx, 1, (long)cbs) == 1) {
        if (!meanwhile())
            res = -1002;
        if (sys(NR_IO_GETEVENTS, ctx, 1, 1, (long)&ev, 0) == 1 && res != -1002)
            res = (long)ev.res;
    }
    sys(NR_IO_DESTROY, ctx);
    return res;
}
}  // namespace aio

unsigned char source_byte(int k, int round) { return data_byte(k, 40 + round); }

unsigned char* buffer(int len)
{
    void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return mmap_failed(p) ? nullptr : static_cast<unsigned char*>(p);
}

unsigned char* map_shared(int fd)
{
    void* p = mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return mmap_failed(p) ? nullptr : static_cast<unsigned char*>(p);
}

int mount_with_options()
{
    char dev[32];
    snprintf(dev, sizeof dev, "/dev/%s", vol->dev);
    umount("/mnt");
    return mount(dev, "/mnt", "ext4", 0, options);
}

int remount()
{
    CHECK(umount("/mnt") == 0);
    CHECK(mount_with_options() == 0);
    return 0;
}

// The source of the direct reads: a page of round's bytes on the disk.
int make_source(int round, const char* path = "/mnt/src")
{
    static unsigned char page[PAGE];
    for (int k = 0; k < PAGE; k++)
        page[k] = source_byte(k, round);
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    CHECK(fd >= 0 && pwrite(fd, page, PAGE, 0) == PAGE && fsync(fd) == 0);
    close(fd);
    return 0;
}

// How long a disk's command may take before its port is reset and the
// command tried again.
void set_command_timeout(const char* dev, const char* seconds)
{
    char path[48];
    snprintf(path, sizeof path, "/sys/block/%s/device/timeout", dev);
    int t = open(path, O_WRONLY);
    if (t >= 0) {
        pwrite(t, seconds, strlen(seconds), 0);
        close(t);
    }
}

// The volume of the slow reads' source, and of the sweep's cut before:
// the whole second disk, but in the slow read's power-cut sweep the
// disk's two partitions.
const char* slow_dev = "/dev/sdb";
const char* earlier_dev = "/dev/sdb";

// A source of direct reads on the other disk, mounted on /mnt2: after
// "ext4-pin: a slow read begins" the host lets the next read command on
// its port time out (2 s) before the reset that tries it again.
int open_slow_source(int round)
{
    // A failed case may have left it mounted.
    umount("/mnt2");
    mkdir("/mnt2");
    if (mount(slow_dev, "/mnt2", "ext4") || make_source(round, "/mnt2/src") || sys(NR_SYNC))
        return -1;
    set_command_timeout("sdb", "2");
    return open("/mnt2/src", O_RDONLY | O_DIRECT);
}

int close_slow_source(int sfd)
{
    close(sfd);
    set_command_timeout("sdb", "30");
    CHECK(sys(NR_UNLINK, (long)"/mnt2/src") == 0 && umount("/mnt2") == 0);
    return 0;
}

// The file as the tests start it: size bytes, their block delayed (or,
// made with inline data, the bytes in the inode).
int make_file(int size = OLD_SIZE)
{
    static unsigned char head[OLD_SIZE];
    memset(head, 0x11, sizeof head);
    // A new inode: one whose bytes left it keeps them out.
    sys(NR_UNLINK, (long)"/mnt/f");
    int fd = open("/mnt/f", O_RDWR | O_CREAT, 0600);
    if (fd >= 0 && pwrite(fd, head, size, 0) != size) {
        close(fd);
        return -1;
    }
    return fd;
}

// The first block of the file's page that holds bytes of want but no
// written disk block (FIEMAP), or -1.  Mounted "data=journal" a direct read
// is served by the cache: this is what shows that the bytes have a place
// on the disk.
int first_block_without_a_place(int fd, const unsigned char* want)
{
    fiemap_request<4> fm = {};
    fm.length = PAGE;
    fm.count = 4;
    if (sys(NR_IOCTL, fd, FS_IOC_FIEMAP, (long)&fm))
        return 0;
    for (int b = 0; b < PAGE / vol->bsize; b++) {
        long long at = (long long)b * vol->bsize;
        bool placed = false;
        for (u32 k = 0; k < fm.mapped && k < 4; k++)
            placed |= !(fm.ext[k].flags & (FIEMAP_EXTENT_UNWRITTEN | FIEMAP_EXTENT_DELALLOC)) &&
                      (long long)fm.ext[k].logical <= at && at < (long long)(fm.ext[k].logical + fm.ext[k].length);
        bool zeroes = true;
        for (int k = 0; k < vol->bsize && zeroes; k++)
            zeroes = !want[at + k];
        if (!placed && !zeroes)
            return b;
    }
    return -1;
}

// The first of the file's PAGE bytes, read through the cache and then
// from the disk (a direct read writes the cache out first), that is not
// want's; -1 when both agree with it and every block holding bytes has
// its disk block.
int first_wrong(int fd, const unsigned char* want, const char* when)
{
    static unsigned char cached[PAGE];
    unsigned char* disk = buffer(PAGE);
    int dfd = open("/mnt/f", O_RDONLY | O_DIRECT);
    if (!disk || dfd < 0 || pread(fd, cached, PAGE, 0) != PAGE || pread(dfd, disk, PAGE, 0) != PAGE) {
        printf("    %s: the file cannot be read back\n", when);
        return 0;
    }
    close(dfd);
    int bad = -1;
    for (int k = 0; k < PAGE && bad < 0; k++) {
        if (cached[k] != want[k] || disk[k] != want[k]) {
            printf("    %s: byte %d reads %02x through the cache and %02x from the disk, not %02x\n", when, k,
                   cached[k], disk[k], want[k]);
            bad = k;
        }
    }
    munmap(disk, PAGE);
    int hole = bad < 0 ? first_block_without_a_place(fd, want) : -1;
    if (hole >= 0) {
        printf("    %s: block %d holds the bytes written but has no disk block\n", when, hole);
        bad = hole * vol->bsize;
    }
    return bad;
}

// Nothing delayed is left, and FIEMAP shows no delayed extent and no
// written block past the end.
int settled(int fd)
{
    bad_extent e;
    if (find_bad_extent(fd, 0, 4 * PAGE, file_size(fd), vol->bsize, &e)) {
        printf("    FIEMAP shows an extent at %lld of %lld (flags 0x%x)\n", e.at, e.length, e.flags);
        return 1;
    }
    long delayed = delayed_blocks(*vol);
    if (delayed != 0) {
        printf("    %ld blocks counted as delayed after the fsync\n", delayed);
        return 1;
    }
    return 0;
}

void remove_files()
{
    sys(NR_UNLINK, (long)"/mnt/f");
    sys(NR_UNLINK, (long)"/mnt/src");
    sys(NR_UNLINK, (long)"/mnt/fill");
    sys(NR_UNLINK, (long)"/mnt/spare");
}

// What a case starts from: none of its files (a failed case leaves them),
// nothing waiting; the free blocks then.
long free_at_start()
{
    remove_files();
    return sys(NR_SYNC) == 0 ? statfs_free("/mnt") : -1;
}

int files_gone_blocks_back(long free_before)
{
    remove_files();
    CHECK(sys(NR_SYNC) == 0);
    long free_after = statfs_free("/mnt"), delayed = delayed_blocks(*vol);
    if (free_after != free_before || delayed != 0) {
        printf("    with the files gone %ld blocks are free (%ld before), %ld delayed\n", free_after, free_before,
               delayed);
        return 1;
    }
    return 0;
}

enum class grow { truncation, write_further_on, preallocation };
constexpr unsigned char WRITTEN_LAST = 0x5f;

bool grow_file(int fd, grow how)
{
    switch (how) {
    case grow::truncation:
        return sys(NR_FTRUNCATE, fd, PAGE) == 0;
    case grow::write_further_on:
        return pwrite(fd, &WRITTEN_LAST, 1, PAGE - 1) == 1;
    case grow::preallocation:
        return fallocate(fd, 0, 0, PAGE) == 0;
    }
    return false;
}

struct async_row {
    const char* name;
    grow how;
    bool store_first;
};

constexpr async_row async_rows[] = {
    {"truncated up", grow::truncation, false},
    {"truncated up, stored into first", grow::truncation, true},
    {"written further on", grow::write_further_on, false},
    {"written further on, stored into first", grow::write_further_on, true},
    {"preallocated", grow::preallocation, false},
    {"preallocated, stored into first", grow::preallocation, true},
};

bool held_inline(int fd)
{
    fiemap_request<1> fm = {};
    fm.length = ~0ULL;
    fm.count = 1;
    return sys(NR_IOCTL, fd, FS_IOC_FIEMAP, (long)&fm) == 0 && fm.mapped == 1 &&
           (fm.ext[0].flags & FIEMAP_EXTENT_DATA_INLINE);
}

int async_rows_pass(int old_size)
{
    long free_before = free_at_start();
    static unsigned char want[PAGE];
    for (int r = 0; r < (int)(sizeof async_rows / sizeof async_rows[0]); r++) {
        const async_row& row = async_rows[r];
        CHECK(make_source(r) == 0);
        int fd = make_file(old_size), sfd = open("/mnt/src", O_RDONLY | O_DIRECT);
        CHECK(fd >= 0 && sfd >= 0);
        if (vol == &inline_data && !held_inline(fd)) {
            printf("    %s: the file's %d bytes are not in its inode\n", row.name, old_size);
            return 1;
        }
        unsigned char* map = map_shared(fd);
        CHECK(map);
        if (row.store_first)
            map[0] = 0x77;
        long got = aio::pread_around(sfd, map, READ_LEN, 0, [&] { return grow_file(fd, row.how); });
        if (got != READ_LEN)
            printf("    %s: the asynchronous read gave %ld\n", row.name, got);
        CHECK(got == READ_LEN);
        CHECK(munmap(map, PAGE) == 0);
        int synced = fsync(fd);
        if (synced)
            printf("    %s: fsync gives %d\n", row.name, synced);
        CHECK(synced == 0);
        for (int k = 0; k < PAGE; k++)
            want[k] = k < READ_LEN ? source_byte(k, r) : 0;
        if (row.how == grow::write_further_on)
            want[PAGE - 1] = WRITTEN_LAST;
        if (settled(fd) || first_wrong(fd, want, row.name) >= 0)
            return 1;
        close(fd);
        close(sfd);
        CHECK(remount() == 0);
        fd = open("/mnt/f", O_RDONLY);
        CHECK(fd >= 0);
        if (first_wrong(fd, want, "after a remount") >= 0)
            return 1;
        close(fd);
    }
    return files_gone_blocks_back(free_before);
}

int async_read_then_growth() { return async_rows_pass(OLD_SIZE); }

// Block 0 gets its disk block in the running transaction (a direct read
// writes the cache out, without a commit), so that the commit, which
// another file's fsync forces, writes the file's page for ordered data
// before its own fsync does: the blocks nothing reserved must still be
// dirty for the write-out that reserves them.
int commit_writes_the_page_first()
{
    long free_before = free_at_start();
    CHECK(make_source(0) == 0);
    int fd = make_file(), sfd = open("/mnt/src", O_RDONLY | O_DIRECT), dfd = open("/mnt/f", O_RDONLY | O_DIRECT);
    unsigned char* disk = buffer(PAGE);
    CHECK(fd >= 0 && sfd >= 0 && dfd >= 0 && disk && pread(dfd, disk, PAGE, 0) == OLD_SIZE);
    close(dfd);
    munmap(disk, PAGE);
    unsigned char* map = map_shared(fd);
    CHECK(map);
    long got = aio::pread_around(sfd, map, READ_LEN, 0, [&] { return grow_file(fd, grow::truncation); });
    CHECK(got == READ_LEN && munmap(map, PAGE) == 0);
    int other = open("/mnt/fill", O_RDWR | O_CREAT | O_TRUNC, 0600);
    CHECK(other >= 0 && pwrite(other, &WRITTEN_LAST, 1, 0) == 1 && fsync(other) == 0);
    close(other);
    int synced = fsync(fd);
    if (synced)
        printf("    fsync gives %d\n", synced);
    CHECK(synced == 0);
    static unsigned char want[PAGE];
    for (int k = 0; k < PAGE; k++)
        want[k] = k < READ_LEN ? source_byte(k, 0) : 0;
    if (settled(fd) || first_wrong(fd, want, "after the commit") >= 0)
        return 1;
    close(fd);
    close(sfd);
    CHECK(remount() == 0);
    fd = open("/mnt/f", O_RDONLY);
    CHECK(fd >= 0);
    if (first_wrong(fd, want, "after a remount") >= 0)
        return 1;
    close(fd);
    return files_gone_blocks_back(free_before);
}

// The file's bytes in its inode until the pin's fault moves them to block 0.
int inline_file_async_read_then_growth()
{
    CHECK(unmount_volume(*vol) == 0);
    vol = &inline_data;
    CHECK(mount_with_options() == 0);
    int failed = async_rows_pass(INLINE_SIZE);
    CHECK(unmount_volume(*vol) == 0);
    vol = &plain;
    CHECK(mount_with_options() == 0);
    return failed;
}

// The file as the last round left it, mounted again.
int same_after_a_remount(const unsigned char* want)
{
    CHECK(remount() == 0);
    int fd = open("/mnt/f", O_RDONLY);
    CHECK(fd >= 0);
    int bad = first_wrong(fd, want, "after a remount");
    close(fd);
    return bad >= 0;
}

// One CPU truncates the file down and up while the other transfers into
// its page, through /proc/self/mem (a pin for writing) or a direct read.
// After each round, the file grown again, it is fsync'd, and the bytes the
// cache holds must be the disk's.
constexpr int RACE_ROUNDS = 200, RACE_TRANSFERS = 4;

int transfers_while_the_other_cpu_truncates()
{
    long free_before = free_at_start();
    CHECK(make_source(0) == 0);
    auto* stop = static_cast<volatile int*>(shared_page(PAGE));
    unsigned char* from = buffer(READ_LEN);
    int fd = make_file(), sfd = open("/mnt/src", O_RDONLY | O_DIRECT), mem = open("/proc/self/mem", O_RDWR);
    unsigned char* map = fd >= 0 ? map_shared(fd) : nullptr;
    CHECK(stop && from && sfd >= 0 && mem >= 0 && map && pin_to(0));
    static unsigned char want[PAGE];
    for (int round = 0; round < RACE_ROUNDS; round++) {
        *stop = 0;
        pid_t pid = fork();
        if (pid == 0) {
            if (!pin_to(1))
                exit_(250);
            // It ends with the file grown: the last transfer's bytes stay.
            // It truncates at least once, also when the transfers were all
            // done before it ran (buffered ones, mounted "data=journal").
            int spin = 0;
            do {
                sys(NR_FTRUNCATE, fd, OLD_SIZE);
                for (int k = 0; k < (spin * 37 + round * 101) % 400; k++)
                    asm volatile("" ::: "memory");
                sys(NR_FTRUNCATE, fd, PAGE);
                spin++;
            } while (!*stop);
            exit_(0);
        }
        CHECK(pid > 0);
        for (int n = 0; n < RACE_TRANSFERS; n++) {
            for (int k = 0; k < READ_LEN; k++)
                from[k] = data_byte(k, round * RACE_TRANSFERS + n);
            long got = (n + round) & 1 ? sys(NR_PWRITE64, mem, (long)from, READ_LEN, 0, (long)map, 0)
                                       : pread(sfd, map, READ_LEN, 0);
            if (got != READ_LEN) {
                *stop = 1;
                printf("    round %d transfer %d gave %ld\n", round, n, got);
                return 1;
            }
        }
        *stop = 1;
        int status = -1;
        CHECK(waitpid(pid, &status, 0) == pid && status == 0);
        CHECK(fsync(fd) == 0);
        int cached = pread(fd, want, PAGE, 0);
        if (cached != PAGE)
            printf("    round %d: the file of %lld bytes reads %d\n", round, (long long)file_size(fd), cached);
        CHECK(cached == PAGE);
        if (settled(fd) || first_wrong(fd, want, "after a round") >= 0) {
            printf("    (round %d)\n", round);
            return 1;
        }
    }
    CHECK(munmap(map, PAGE) == 0);
    close(mem);
    close(sfd);
    close(fd);
    if (same_after_a_remount(want))
        return 1;
    return files_gone_blocks_back(free_before);
}

// A transfer fills the page past the end, then one CPU writes the file
// out while the other truncates it up over the page: the write-out may
// look at the page's blocks with the old size and send the page with the
// new one.  After each round the cached bytes must be the disk's.
constexpr int GROW_SPIN = 20000;

// "pin_grow_rounds=N" (300).
int grow_rounds()
{
    static int rounds = setting("pin", "grow_rounds", 300);
    return rounds;
}

int write_out_while_the_other_cpu_grows_the_file()
{
    long free_before = free_at_start();
    auto* go = static_cast<volatile int*>(shared_page(PAGE));
    unsigned char* from = buffer(READ_LEN);
    int mem = open("/proc/self/mem", O_RDWR);
    CHECK(go && from && mem >= 0 && pin_to(0));
    static unsigned char want[PAGE];
    for (int round = 0; round < grow_rounds(); round++) {
        int fd = make_file();
        unsigned char* map = fd >= 0 ? map_shared(fd) : nullptr;
        CHECK(map);
        for (int k = 0; k < READ_LEN; k++)
            from[k] = data_byte(k, round);
        CHECK(sys(NR_PWRITE64, mem, (long)from, READ_LEN, 0, (long)map, 0) == READ_LEN);
        *go = 0;
        pid_t pid = fork();
        if (pid == 0) {
            if (!pin_to(1))
                exit_(250);
            *go = 1;
            while (*go != 2)
                asm volatile("" ::: "memory");
            for (int k = 0; k < (round * 997) % GROW_SPIN; k++)
                asm volatile("" ::: "memory");
            exit_(sys(NR_FTRUNCATE, fd, PAGE) == 0 ? 0 : 1);
        }
        CHECK(pid > 0);
        while (*go != 1)
            asm volatile("" ::: "memory");
        *go = 2;
        int synced = fsync(fd), status = -1;
        CHECK(waitpid(pid, &status, 0) == pid && status == 0);
        CHECK(synced == 0 && fsync(fd) == 0);
        CHECK(pread(fd, want, PAGE, 0) == PAGE);
        if (settled(fd) || first_wrong(fd, want, "after a round") >= 0) {
            printf("    (round %d)\n", round);
            return 1;
        }
        CHECK(munmap(map, PAGE) == 0);
        close(fd);
    }
    close(mem);
    if (same_after_a_remount(want))
        return 1;
    return files_gone_blocks_back(free_before);
}

// The file's journalled-data flag is set, or cleared, on the other CPU
// while this CPU's fsync writes the page out: a page holding a transfer's
// bytes past the old size, or one that the other CPU stores into through
// a mapping before and after the change.  In whichever mode the write-out
// finds the file, the bytes must reach the disk.
// "pin_flip_rounds=N" (60) in each row.
int flip_rounds()
{
    static int rounds = setting("pin", "flip_rounds", 60);
    return rounds;
}
constexpr unsigned GETFLAGS = 0x40046601, SETFLAGS = 0x80046602, JOURNAL_DATA_FL = 0x4000;

bool set_journal_flag(int fd, bool on)
{
    u32 f = 0;
    if (sys(NR_IOCTL, fd, GETFLAGS, (long)&f))
        return false;
    f = on ? f | JOURNAL_DATA_FL : f & ~JOURNAL_DATA_FL;
    return sys(NR_IOCTL, fd, SETFLAGS, (long)&f) == 0;
}

struct flip_row {
    const char* name;
    bool clearing;  // the file starts with the flag and loses it
    bool stores;    // the other CPU's stores, not an asynchronous read
};

constexpr flip_row flip_rows[] = {
    {"set after a transfer", false, false},
    {"cleared after a transfer", true, false},
    {"set between stores", false, true},
    {"cleared between stores", true, true},
};

// The page as a round of row leaves it.
void flip_want(const flip_row& row, int round, unsigned char* want)
{
    for (int k = 0; k < PAGE; k++) {
        if (!row.stores)
            want[k] = k < READ_LEN ? source_byte(k, round) : 0;
        else
            want[k] = k % 3 == 0 ? source_byte(k, round) : k % 3 == 1 ? source_byte(k, round + 9) : 0x22;
    }
}

int journal_flag_flips_during_the_write_out()
{
    long free_before = free_at_start();
    auto* go = static_cast<volatile int*>(shared_page(PAGE));
    CHECK(go && pin_to(0));
    static unsigned char want[PAGE];
    for (const flip_row& row : flip_rows) {
        for (int round = 0; round < flip_rounds(); round++) {
            int fd = -1, sfd = -1;
            unsigned char* map = nullptr;
            if (row.stores) {
                sys(NR_UNLINK, (long)"/mnt/f");
                fd = open("/mnt/f", O_RDWR | O_CREAT, 0600);
                memset(want, 0x22, PAGE);
                CHECK(fd >= 0 && pwrite(fd, want, PAGE, 0) == PAGE && fsync(fd) == 0);
                CHECK(set_journal_flag(fd, row.clearing) && (map = map_shared(fd)));
            } else {
                CHECK(make_source(round) == 0);
                fd = make_file(), sfd = open("/mnt/src", O_RDONLY | O_DIRECT);
                CHECK(fd >= 0 && sfd >= 0 && set_journal_flag(fd, row.clearing) && (map = map_shared(fd)));
                long got = aio::pread_around(sfd, map, READ_LEN, 0, [&] { return grow_file(fd, grow::truncation); });
                CHECK(got == READ_LEN && munmap(map, PAGE) == 0);
            }
            *go = 0;
            pid_t pid = fork();
            if (pid == 0) {
                if (!pin_to(1))
                    exit_(250);
                for (int k = 0; row.stores && k < PAGE; k += 3)
                    map[k] = source_byte(k, round);
                *go = 1;
                for (int k = 0; k < (round * 997) % GROW_SPIN; k++)
                    asm volatile("" ::: "memory");
                bool changed = set_journal_flag(fd, !row.clearing);
                for (int k = 1; row.stores && k < PAGE; k += 3)
                    map[k] = source_byte(k, round + 9);
                exit_(changed ? 0 : 1);
            }
            CHECK(pid > 0);
            while (*go != 1)
                asm volatile("" ::: "memory");
            int synced = fsync(fd), status = -1;
            CHECK(waitpid(pid, &status, 0) == pid && status == 0);
            if (row.stores)
                CHECK(munmap(map, PAGE) == 0);
            if (synced)
                printf("    %s, round %d: fsync gives %d\n", row.name, round, synced);
            flip_want(row, round, want);
            // The fsync beside the flip, not a later one, must have placed them.
            int unplaced = row.stores ? -1 : first_block_without_a_place(fd, want);
            if (unplaced >= 0)
                printf("    %s, round %d: after the fsync block %d has no disk block\n", row.name, round, unplaced);
            CHECK(synced == 0 && unplaced < 0 && fsync(fd) == 0);
            if (settled(fd) || first_wrong(fd, want, row.name) >= 0) {
                printf("    (round %d)\n", round);
                return 1;
            }
            if (sfd >= 0)
                close(sfd);
            close(fd);
        }
    }
    if (same_after_a_remount(want))
        return 1;
    return files_gone_blocks_back(free_before);
}

// Stores through a shared mapping while the file's journalled-data flag
// changes: the pages they dirtied in one mode are written in the other,
// whether the stores came before the change, the mapping gone (the page
// dirtied, perhaps not its buffers), also after it through a mapping
// still writable, or came from an asynchronous direct read in flight
// across the change (its pages dirtied as it ends, in either mode).
enum class stored { before, also_after, by_a_read_across };

int journal_flag_changes_under_stored_pages()
{
    long free_before = free_at_start();
    static unsigned char want[PAGE];
    constexpr const char* whens[] = {"before", "also after", "by a read across"};
    for (int round = 0; round < 6; round++) {
        bool clearing = round & 1;
        stored when = static_cast<stored>(round / 2);
        sys(NR_UNLINK, (long)"/mnt/f");
        int fd = open("/mnt/f", O_RDWR | O_CREAT, 0600), sfd = -1;
        memset(want, 0x22, PAGE);
        CHECK(fd >= 0 && pwrite(fd, want, PAGE, 0) == PAGE && fsync(fd) == 0);
        CHECK(set_journal_flag(fd, clearing));
        unsigned char* map = map_shared(fd);
        CHECK(map);
        if (when == stored::by_a_read_across) {
            CHECK(make_source(round) == 0 && (sfd = open("/mnt/src", O_RDONLY | O_DIRECT)) >= 0);
            long got = aio::pread_around(sfd, map, READ_LEN, 0, [&] { return set_journal_flag(fd, !clearing); });
            CHECK(got == READ_LEN && munmap(map, PAGE) == 0);
            close(sfd);
            for (int k = 0; k < READ_LEN; k++)
                want[k] = source_byte(k, round);
        } else {
            for (int k = 0; k < PAGE; k += 7)
                map[k] = want[k] = source_byte(k, round);
            // Unmapped first, the page is dirty and the mapping has nothing
            // to dirty it again with.
            if (when == stored::before)
                CHECK(munmap(map, PAGE) == 0);
            CHECK(set_journal_flag(fd, !clearing));
            if (when == stored::also_after) {
                for (int k = 3; k < PAGE; k += 7)
                    map[k] = want[k] = source_byte(k, round + 9);
                CHECK(munmap(map, PAGE) == 0);
            }
        }
        int synced = fsync(fd);
        bool wrong = synced || first_wrong(fd, want, "after the fsync") >= 0;
        close(fd);
        if (wrong || same_after_a_remount(want)) {
            printf("    (journalled-data flag %s, stores %s the change; fsync %d)\n", clearing ? "cleared" : "set",
                   whens[round / 2], synced);
            return 1;
        }
    }
    return files_gone_blocks_back(free_before);
}

// Mounted "data=journal", the write-out of a page with a stored hole to
// map waits for its handle while the journal is flushed (another file's
// journalled-data flag cleared on the other CPU; after "ext4-pin: a slow
// flush begins" the host lets the next command on the first disk time
// out, 4 s), and meanwhile a read lands in another hole of the page.  Its
// bytes must reach the disk.
int read_lands_while_the_write_out_waits_for_its_handle()
{
    long free_before = free_at_start();
    int sfd = open_slow_source(1), fd = make_file(), other = open("/mnt/spare", O_RDWR | O_CREAT | O_TRUNC, 0600);
    CHECK(sfd >= 0 && fd >= 0 && other >= 0 && fsync(fd) == 0 && set_journal_flag(other, true));
    auto* go = static_cast<volatile int*>(shared_page(PAGE));
    unsigned char* map = map_shared(fd);
    CHECK(go && map && pin_to(0));
    constexpr int BLOCK = 1024, STORED = BLOCK, READ_AT = 2 * BLOCK;
    static unsigned char want[PAGE];
    for (int k = 0; k < PAGE; k++)
        want[k] = k < OLD_SIZE          ? 0x11
                  : k < STORED          ? 0
                  : k < READ_AT         ? data_byte(k, 78)
                  : k < READ_AT + BLOCK ? source_byte(k - READ_AT, 1)
                                        : 0;
    memcpy(map + STORED, want + STORED, BLOCK);
    set_command_timeout("sda", "4");
    int synced = 1;
    bool landed_before = true, landed_after = false;
    printf("ext4-pin: a slow read begins\n");
    long got = aio::pread_around(sfd, map + READ_AT, BLOCK, 0, [&] {
        if (!grow_file(fd, grow::truncation))
            return false;
        *go = 0;
        pid_t pid = fork();
        if (pid == 0) {
            if (!pin_to(1))
                exit_(250);
            printf("ext4-pin: a slow flush begins\n");
            *go = 1;
            exit_(set_journal_flag(other, false) ? 0 : 1);
        }
        if (pid < 0)
            return false;
        while (*go != 1)
            asm volatile("" ::: "memory");
        long ts[2] = {0, 200 * 1000000};
        sys(nr::nanosleep, (long)ts, 0);
        landed_before = !memcmp(map + READ_AT, want + READ_AT, BLOCK);
        synced = fsync(fd);
        landed_after = !memcmp(map + READ_AT, want + READ_AT, BLOCK);
        int status = -1;
        return waitpid(pid, &status, 0) == pid && status == 0;
    });
    set_command_timeout("sda", "30");
    CHECK(munmap(map, PAGE) == 0);
    if (got != BLOCK || landed_before || !landed_after || synced) {
        printf("    the read gave %ld and landed %s the fsync, which gave %d\n", got,
               landed_before  ? "before"
               : landed_after ? "during"
                              : "after",
               synced);
        return 1;
    }
    // The bytes were in the page when that write-out took its dirty mark:
    // it must have placed them, not a later one (the commit dirties the
    // page again).
    int unplaced = first_block_without_a_place(fd, want);
    if (unplaced >= 0) {
        printf("    after the fsync block %d has no disk block\n", unplaced);
        return 1;
    }
    if (first_wrong(fd, want, "after the fsync") >= 0 || settled(fd))
        return 1;
    close(fd);
    close(other);
    CHECK(close_slow_source(sfd) == 0);
    if (same_after_a_remount(want))
        return 1;
    return files_gone_blocks_back(free_before);
}

// Its user takes every block it may have: root all of them.  Written
// directly (a buffered write without delayed allocation allocates and
// checksums block by block), then preallocated a block at a time.  With
// journalled data a write goes through the cache and the journal all the
// same (16 MiB through a journal of 1 MiB, more than a second of the
// board's time a fill): there the filler's blocks are preallocated
// whole, which takes them as well.
int fill_whole_volume()
{
    int fd = open("/mnt/fill", O_RDWR | O_CREAT | O_TRUNC | O_DIRECT, 0600);
    CHECK(fd >= 0);
    long size = 0;
    if (options && !strcmp(options, "data=journal")) {
        for (long len = 1 << 22; len >= 1024;) {
            if (fallocate(fd, 0, size, len) == 0)
                size += len;
            else
                len /= 2;
        }
    } else {
        size = write_until_full(fd);
    }
    CHECK(fsync(fd) == 0);
    while (fallocate(fd, FALLOC_KEEP_SIZE, (int)size, 1024) == 0)
        size += 1024;
    CHECK(fsync(fd) == 0);
    close(fd);
    return 0;
}

// The file with the read's bytes in its page past the old size, on a
// volume root filled; got is the read's result.
int transfer_into_a_full_volume(int* fd, int* sfd, long* got)
{
    CHECK(make_source(0) == 0);
    *fd = make_file();
    CHECK(*fd >= 0 && fsync(*fd) == 0);
    CHECK(fill_whole_volume() == 0);
    *sfd = open("/mnt/src", O_RDONLY | O_DIRECT);
    unsigned char* map = map_shared(*fd);
    CHECK(*sfd >= 0 && map);
    *got = aio::pread_around(*sfd, map, READ_LEN, 0, [&] { return grow_file(*fd, grow::truncation); });
    CHECK(*got == READ_LEN || *got == -ENOSPC);
    CHECK(munmap(map, PAGE) == 0);
    return 0;
}

// With delayed allocation the write-out keeps the read's bytes until
// there is room for them: fsync fails meanwhile, and once the filler is
// gone writes them.  Unmounted with the volume still full, the file
// keeps what could be written (block 0), and the kernel reports the rest.
int full_volume_keeps_the_bytes_until_room()
{
    long free_before = free_at_start(), got = 0;
    int fd = -1, sfd = -1;
    CHECK(transfer_into_a_full_volume(&fd, &sfd, &got) == 0 && got == READ_LEN);
    int synced = fsync(fd);
    static unsigned char want[PAGE], cached[PAGE];
    for (int k = 0; k < PAGE; k++)
        want[k] = k < READ_LEN ? source_byte(k, 0) : 0;
    CHECK(pread(fd, cached, PAGE, 0) == PAGE);
    if (synced != -ENOSPC || memcmp(cached, want, PAGE)) {
        printf("    on the full volume fsync gives %d and the cache %s the read's bytes\n", synced,
               memcmp(cached, want, PAGE) ? "lost" : "keeps");
        return 1;
    }
    CHECK(sys(NR_UNLINK, (long)"/mnt/fill") == 0);
    synced = fsync(fd);
    if (synced)
        printf("    with the room back fsync gives %d\n", synced);
    CHECK(synced == 0);
    if (first_wrong(fd, want, "with the room back") >= 0 || settled(fd))
        return 1;
    close(fd);
    close(sfd);

    // Truncated, the page kept back counts as kept no more (the counts
    // reach /proc/vmstat within a second).
    CHECK(transfer_into_a_full_volume(&fd, &sfd, &got) == 0 && got == READ_LEN && fsync(fd) == -ENOSPC);
    auto settle = [] {
        long ts[2] = {1, 500 * 1000000};
        sys(nr::nanosleep, (long)ts, 0);
    };
    settle();
    long kept = vmstat("nr_dirty_kept");
    CHECK(sys(NR_FTRUNCATE, fd, 0) == 0);
    settle();
    if (kept != 1 || vmstat("nr_dirty_kept") != 0) {
        printf("    %ld pages kept before the truncation, %ld after it\n", kept, vmstat("nr_dirty_kept"));
        return 1;
    }
    close(fd);
    close(sfd);

    CHECK(transfer_into_a_full_volume(&fd, &sfd, &got) == 0 && got == READ_LEN && fsync(fd) == -ENOSPC);
    close(fd);
    close(sfd);
    CHECK(remount() == 0);
    fd = open("/mnt/f", O_RDONLY);
    CHECK(fd >= 0);
    for (int k = 0; k < PAGE; k++)
        want[k] = k < 1024 ? source_byte(k, 0) : 0;
    if (first_wrong(fd, want, "unmounted with the volume full") >= 0)
        return 1;
    close(fd);
    return files_gone_blocks_back(free_before);
}

// Two fsyncs at once on the two CPUs, the page kept for room: each must
// fail while the volume is full, whichever of them wrote the page last.
// "pin_fsync_rounds=N" (300; 100 in ext4-pin).
int fsync_rounds()
{
    static int rounds = setting("pin", "fsync_rounds", 300);
    return rounds;
}

int full_volume_fsyncs_on_both_cpus_fail()
{
    long free_before = free_at_start(), got = 0;
    int fd = -1, sfd = -1;
    CHECK(transfer_into_a_full_volume(&fd, &sfd, &got) == 0 && got == READ_LEN);
    auto* go = static_cast<volatile int*>(shared_page(PAGE));
    CHECK(go && pin_to(0));
    *go = 0;
    auto fsyncs = [&](const char* cpu) {
        for (int round = 0; round < fsync_rounds(); round++) {
            if (int synced = fsync(fd); synced != -ENOSPC) {
                printf("    fsync %d on CPU %s gives %d on the full volume\n", round, cpu, synced);
                return 1;
            }
        }
        return 0;
    };
    pid_t pid = fork();
    if (pid == 0) {
        if (!pin_to(1))
            exit_(250);
        *go = 1;
        exit_(fsyncs("1"));
    }
    CHECK(pid > 0);
    while (*go != 1)
        asm volatile("" ::: "memory");
    int failed = fsyncs("0");
    int status = -1;
    CHECK(waitpid(pid, &status, 0) == pid);
    if (failed || status != 0)
        return 1;
    CHECK(sys(NR_UNLINK, (long)"/mnt/fill") == 0);
    CHECK(fsync(fd) == 0);
    static unsigned char want[PAGE];
    for (int k = 0; k < PAGE; k++)
        want[k] = k < READ_LEN ? source_byte(k, 0) : 0;
    if (first_wrong(fd, want, "with the room back") >= 0 || settled(fd))
        return 1;
    close(fd);
    close(sfd);
    return files_gone_blocks_back(free_before);
}

// The power-cut sweep's boot of the next case (the volume holds /slowmark)
// keeps what the page must hold in /want, says when the fsync with the room
// back begins and ends there.
bool slow_read_cut = false;

// The read in flight across the write-out: the page also holds a store in
// its last block, so the write-out keeps the page for room, having seen
// only zeroes so far in the read's blocks.  The read's bytes land after
// that and must reach the disk once the room is back.
int full_volume_read_lands_after_the_write_out()
{
    long free_before = free_at_start();
    int sfd = open_slow_source(0), fd = make_file();
    static unsigned char want[PAGE];
    for (int k = 0; k < PAGE; k++)
        want[k] = k < READ_LEN ? source_byte(k, 0) : data_byte(k, 77);
    if (slow_read_cut) {
        int w = open("/mnt/want", O_RDWR | O_CREAT | O_TRUNC, 0600);
        CHECK(w >= 0 && pwrite(w, want, PAGE, 0) == PAGE && fsync(w) == 0);
        close(w);
    }
    CHECK(sfd >= 0 && fd >= 0 && fsync(fd) == 0 && fill_whole_volume() == 0);
    unsigned char* map = map_shared(fd);
    CHECK(map);
    memcpy(map + READ_LEN, want + READ_LEN, PAGE - READ_LEN);
    int synced = 1;
    bool landed = false;
    printf("ext4-pin: a slow read begins\n");
    long got = aio::pread_around(sfd, map, READ_LEN, 0, [&] {
        if (!grow_file(fd, grow::truncation))
            return false;
        synced = fsync(fd);
        landed = !memcmp(map, want, READ_LEN);
        return true;
    });
    CHECK(munmap(map, PAGE) == 0);
    if (got != READ_LEN || landed || (synced && synced != -ENOSPC)) {
        printf("    the read gave %ld, %s the fsync, which gave %d\n", got,
               landed ? "landed before the end of" : "after", synced);
        return 1;
    }
    CHECK(sys(NR_UNLINK, (long)"/mnt/fill") == 0);
    if (slow_read_cut) {
        printf("ext4-pin: fsync begins\n");
        synced = fsync(fd);
        close(fd);
        close(sfd);
        printf("ext4-pin: fsync %d, umount %d\n", synced, unmount_volume(*vol));
        return 0;
    }
    synced = fsync(fd);
    if (synced)
        printf("    with the room back fsync gives %d\n", synced);
    CHECK(synced == 0);
    if (first_wrong(fd, want, "with the room back") >= 0 || settled(fd))
        return 1;
    close(fd);
    CHECK(close_slow_source(sfd) == 0);
    CHECK(remount() == 0);
    fd = open("/mnt/f", O_RDONLY);
    CHECK(fd >= 0);
    if (first_wrong(fd, want, "after a remount") >= 0)
        return 1;
    close(fd);
    return files_gone_blocks_back(free_before);
}

// A frozen volume is left alone: fsync fails, nothing is written (the
// console shows no warning of a handle started on it) and the bytes wait.
// Going read-only is the volume's last write-out: then the file keeps
// what could be written (block 0), and the kernel reports the rest.
constexpr int FREEZE_ROUNDS = 100, EBUSY = 16;

int full_volume_frozen_then_read_only()
{
    constexpr unsigned FIFREEZE = 0xc0045877, FITHAW = 0xc0045878;
    constexpr long MS_RDONLY = 1, MS_REMOUNT = 32;
    char dev[32];
    snprintf(dev, sizeof dev, "/dev/%s", vol->dev);
    long free_before = free_at_start(), got = 0;
    int fd = -1, sfd = -1;
    CHECK(transfer_into_a_full_volume(&fd, &sfd, &got) == 0 && got == READ_LEN && fsync(fd) == -ENOSPC);
    int dir = open("/mnt", O_RDONLY);
    CHECK(dir >= 0 && sys(NR_IOCTL, dir, FIFREEZE, 0) == 0);
    int synced = fsync(fd);
    CHECK(sys(NR_IOCTL, dir, FITHAW, 0) == 0);
    // Then the other CPU writes the file out while this one freezes and
    // thaws the volume: each fsync must fail, none may write.
    auto* stop = static_cast<volatile int*>(shared_page(PAGE));
    CHECK(stop && pin_to(0));
    *stop = 0;
    pid_t pid = fork();
    if (pid == 0) {
        if (!pin_to(1))
            exit_(250);
        while (!*stop) {
            int got_back = fsync(fd);
            if (got_back != -ENOSPC && got_back != -EBUSY) {
                printf("    fsync beside the freezes gives %d\n", got_back);
                exit_(1);
            }
        }
        exit_(0);
    }
    CHECK(pid > 0);
    for (int round = 0; round < FREEZE_ROUNDS; round++)
        CHECK(sys(NR_IOCTL, dir, FIFREEZE, 0) == 0 && sys(NR_IOCTL, dir, FITHAW, 0) == 0);
    *stop = 1;
    int status = -1;
    CHECK(waitpid(pid, &status, 0) == pid && status == 0);
    close(dir);
    static unsigned char want[PAGE], cached[PAGE];
    for (int k = 0; k < PAGE; k++)
        want[k] = k < READ_LEN ? source_byte(k, 0) : 0;
    CHECK(pread(fd, cached, PAGE, 0) == PAGE);
    if (synced != -EBUSY || memcmp(cached, want, PAGE)) {
        printf("    on the frozen volume fsync gives %d and the cache %s the read's bytes\n", synced,
               memcmp(cached, want, PAGE) ? "lost" : "keeps");
        return 1;
    }
    close(fd);
    close(sfd);

    // The remount drops the bytes: a descriptor open across it and one
    // opened after it hear the loss once each, though nobody wrote then.
    int across = open("/mnt/f", O_RDONLY);
    CHECK(across >= 0 && mount(dev, "/mnt", "ext4", MS_REMOUNT | MS_RDONLY, options) == 0);
    fd = open("/mnt/f", O_RDONLY);
    CHECK(fd >= 0);
    for (int k = 0; k < PAGE; k++)
        want[k] = k < 1024 ? source_byte(k, 0) : 0;
    int bad = first_wrong(fd, want, "remounted read-only with the volume full");
    int heard[] = {fsync(fd), fsync(across), fsync(fd), fsync(across)};
    close(fd);
    close(across);
    CHECK(mount(dev, "/mnt", "ext4", MS_REMOUNT, options) == 0);
    if (heard[0] != -ENOSPC || heard[1] != -ENOSPC || heard[2] || heard[3]) {
        printf("    after the remount's drop the later descriptor's fsyncs give %d, %d, the earlier one's %d, %d\n",
               heard[0], heard[2], heard[1], heard[3]);
        return 1;
    }
    if (bad >= 0)
        return 1;
    return files_gone_blocks_back(free_before);
}

// Without delayed allocation writepage maps the blocks, or keeps the bytes
// it finds no room for while fsync fails, until the volume goes read-only:
// the remount gives them up, and every descriptor open then hears the loss
// once.
int full_volume_read_only_reports_the_loss()
{
    constexpr long MS_RDONLY = 1, MS_REMOUNT = 32;
    char dev[32];
    snprintf(dev, sizeof dev, "/dev/%s", vol->dev);
    long free_before = free_at_start(), got = 0;
    int fd = -1, sfd = -1;
    CHECK(transfer_into_a_full_volume(&fd, &sfd, &got) == 0);
    int other = open("/mnt/f", O_RDONLY);
    CHECK(other >= 0);
    int synced = fsync(fd);
    static unsigned char want[PAGE], cached[PAGE];
    for (int k = 0; k < PAGE; k++)
        want[k] = got == READ_LEN && k < READ_LEN ? source_byte(k, 0) : k < OLD_SIZE ? 0x11 : 0;
    CHECK(pread(fd, cached, PAGE, 0) == PAGE);
    if ((got == READ_LEN && synced != -ENOSPC) || memcmp(cached, want, PAGE)) {
        printf("    the read gave %ld, then fsync %d, and the cache %s the read's bytes\n", got, synced,
               memcmp(cached, want, PAGE) ? "lost" : "keeps");
        return 1;
    }
    close(fd);
    close(sfd);
    // Block 0 has its disk block: the read's bytes reach it.  The blocks
    // after it were holes and no space is left for them.
    CHECK(mount(dev, "/mnt", "ext4", MS_REMOUNT | MS_RDONLY, options) == 0);
    fd = open("/mnt/f", O_RDONLY);
    CHECK(fd >= 0);
    for (int k = 0; k < PAGE; k++)
        want[k] = got == READ_LEN && k < 1024 ? source_byte(k, 0) : k < OLD_SIZE ? 0x11 : 0;
    int bad = first_wrong(fd, want, "remounted read-only with the volume full");
    int heard[] = {fsync(fd), fsync(other), fsync(fd), fsync(other)};
    close(other);
    if (got == READ_LEN && (heard[0] != -ENOSPC || heard[1] != -ENOSPC || heard[2] || heard[3])) {
        printf("    after the remount's drop the later descriptor's fsyncs give %d, %d, the earlier one's %d, %d\n",
               heard[0], heard[2], heard[1], heard[3]);
        return 1;
    }
    if (bad >= 0 || settled(fd))
        return 1;
    close(fd);
    CHECK(mount(dev, "/mnt", "ext4", MS_REMOUNT, options) == 0);
    CHECK(remount() == 0);
    fd = open("/mnt/f", O_RDONLY);
    CHECK(fd >= 0);
    if (first_wrong(fd, want, "after a remount") >= 0)
        return 1;
    close(fd);
    return files_gone_blocks_back(free_before);
}

// Stores through a mapping past the end of the file, into its last page,
// become the file's once a truncation upwards takes the size over them,
// as a transfer's bytes do.  The room for their blocks is what another
// file gave back in the running transaction: the write-out must wait for
// its commit, as a write() does, and not lose them.
int room_from_a_truncation_not_yet_committed()
{
    long free_before = free_at_start();
    int fd = make_file(), spare = open("/mnt/spare", O_RDWR | O_CREAT | O_TRUNC, 0600);
    static unsigned char bytes[8 * 1024];
    memset(bytes, 0x33, sizeof bytes);
    CHECK(fd >= 0 && spare >= 0 && pwrite(spare, bytes, sizeof bytes, 0) == (long)sizeof bytes);
    CHECK(fsync(fd) == 0 && fsync(spare) == 0 && fill_whole_volume() == 0);
    unsigned char* map = map_shared(fd);
    CHECK(map);
    constexpr int stored[] = {1500, 2500};
    for (int at : stored)
        map[at] = 0x77;
    CHECK(munmap(map, PAGE) == 0);
    CHECK(grow_file(fd, grow::truncation) && sys(NR_FTRUNCATE, spare, 0) == 0);
    close(spare);
    static unsigned char want[PAGE];
    for (int k = 0; k < PAGE; k++)
        want[k] = k < OLD_SIZE ? 0x11 : 0;
    for (int at : stored)
        want[at] = 0x77;
    int synced = fsync(fd);
    if (synced)
        printf("    the room in the running transaction: fsync gives %d\n", synced);
    if (synced || first_wrong(fd, want, "the room committed") >= 0 || settled(fd))
        return 1;
    close(fd);
    CHECK(remount() == 0);
    fd = open("/mnt/f", O_RDONLY);
    CHECK(fd >= 0);
    if (first_wrong(fd, want, "after a remount") >= 0)
        return 1;
    close(fd);
    return files_gone_blocks_back(free_before);
}

// The ordinary user fills the volume but for a spare file, whose room,
// once it is deleted, goes to blocks of the file far apart: each also
// reserves a tree block, given back when they are all allocated.  Then
// nothing is left for the read's bytes past the old size when the
// write-out first reaches them; it must keep them while it writes the
// other blocks, and then write them.
constexpr int SPARE = 24 * 1024;
// The power-cut check cuts the disk's power from this line on.
bool announce_room_fsync = false;

int room_from_the_files_other_blocks(int sfd)
{
    int fd = make_file(), spare = open("/mnt/spare", O_RDWR | O_CREAT | O_TRUNC, 0600);
    static unsigned char bytes[SPARE];
    memset(bytes, 0x3c, sizeof bytes);
    CHECK(fd >= 0 && fsync(fd) == 0 && spare >= 0 && pwrite(spare, bytes, SPARE, 0) == SPARE && fsync(spare) == 0);
    close(spare);
    CHECK(fill_whole_volume() == 0);
    CHECK(sys(NR_UNLINK, (long)"/mnt/spare") == 0 && sys(NR_SYNC) == 0);
    unsigned char* map = map_shared(fd);
    CHECK(map);
    long got = aio::pread_around(sfd, map, READ_LEN, 0, [&] { return grow_file(fd, grow::truncation); });
    CHECK(got == READ_LEN && munmap(map, PAGE) == 0);
    int apart = 0;
    for (unsigned char b = 0x42; apart < 64 && pwrite(fd, &b, 1, (apart + 2) * 2L * PAGE) == 1; apart++)
        ;
    CHECK(apart >= 6);
    if (announce_room_fsync)
        printf("ext4-pin: room fsync begins, %d bytes far apart\n", apart);
    int synced = fsync(fd);
    if (announce_room_fsync)
        printf("ext4-pin: room fsync gives %d\n", synced);
    if (synced)
        printf("    %d blocks written far apart, then fsync gives %d\n", apart, synced);
    CHECK(synced == 0);
    static unsigned char want[PAGE];
    for (int k = 0; k < PAGE; k++)
        want[k] = k < READ_LEN ? source_byte(k, 0) : 0;
    if (first_wrong(fd, want, "with the room the other blocks gave back") >= 0 || settled(fd))
        return 1;
    close(fd);
    return 0;
}

// The room case's user, up to its checks after the fsync.
int room_as_nobody()
{
    CHECK(make_source(0) == 0 && sys(NR_CHMOD, (long)"/mnt", 0777) == 0);
    int sfd = open("/mnt/src", O_RDONLY | O_DIRECT);
    CHECK(sfd >= 0);
    pid_t pid = fork();
    if (pid == 0)
        exit_(become_nobody_on(-1) ? room_from_the_files_other_blocks(sfd) : 250);
    int status = -1;
    CHECK(pid > 0 && waitpid(pid, &status, 0) == pid && sys(NR_CHMOD, (long)"/mnt", 0755) == 0);
    close(sfd);
    return status ? 1 : 0;
}

int room_comes_back_during_the_write_out()
{
    long free_before = free_at_start();
    if (room_as_nobody())
        return 1;
    CHECK(remount() == 0);
    int fd = open("/mnt/f", O_RDONLY);
    CHECK(fd >= 0);
    static unsigned char want[PAGE];
    for (int k = 0; k < PAGE; k++)
        want[k] = k < READ_LEN ? source_byte(k, 0) : 0;
    if (first_wrong(fd, want, "after a remount") >= 0)
        return 1;
    close(fd);
    return files_gone_blocks_back(free_before);
}

// The same case on the volume remounted "nodelalloc": the write-out of
// the page, not a fault, must give the blocks their space.
template <int (*run)()>
int without_delayed_allocation()
{
    CHECK(unmount_volume(*vol) == 0);
    options = "nodelalloc";
    CHECK(mount_with_options() == 0);
    return run();
}

// The same case on the volume remounted "data=journal": the write-out
// maps the blocks and journals the page in the same handle.  These rows
// come last and leave the volume so mounted.
template <int (*run)()>
int with_journalled_data()
{
    CHECK(unmount_volume(*vol) == 0);
    options = "data=journal";
    CHECK(mount_with_options() == 0);
    return run();
}

constexpr test_case cases[] = {
    {"async_read_then_growth", async_read_then_growth},
    {"commit_writes_the_page_first", commit_writes_the_page_first},
    {"transfers_while_the_other_cpu_truncates", transfers_while_the_other_cpu_truncates},
    {"write_out_while_the_other_cpu_grows_the_file", write_out_while_the_other_cpu_grows_the_file},
    {"full_volume_keeps_the_bytes_until_room", full_volume_keeps_the_bytes_until_room},
    {"full_volume_fsyncs_on_both_cpus_fail", full_volume_fsyncs_on_both_cpus_fail},
    {"full_volume_frozen_then_read_only", full_volume_frozen_then_read_only},
    {"full_volume_read_lands_after_the_write_out", full_volume_read_lands_after_the_write_out},
    {"room_comes_back_during_the_write_out", room_comes_back_during_the_write_out},
    {"room_from_a_truncation_not_yet_committed", room_from_a_truncation_not_yet_committed},
    {"journal_flag_flips_during_the_write_out", journal_flag_flips_during_the_write_out},
    {"journal_flag_changes_under_stored_pages", journal_flag_changes_under_stored_pages},
    {"inline_file_async_read_then_growth", inline_file_async_read_then_growth},
    {"nodelalloc_async_read_then_growth", without_delayed_allocation<async_read_then_growth>},
    {"nodelalloc_commit_writes_the_page_first", without_delayed_allocation<commit_writes_the_page_first>},
    {"nodelalloc_transfers_while_the_other_cpu_truncates",
     without_delayed_allocation<transfers_while_the_other_cpu_truncates>},
    {"nodelalloc_write_out_while_the_other_cpu_grows_the_file",
     without_delayed_allocation<write_out_while_the_other_cpu_grows_the_file>},
    {"nodelalloc_full_volume_keeps_the_bytes_until_room",
     without_delayed_allocation<full_volume_keeps_the_bytes_until_room>},
    {"nodelalloc_full_volume_read_only_reports_the_loss",
     without_delayed_allocation<full_volume_read_only_reports_the_loss>},
    {"nodelalloc_full_volume_fsyncs_on_both_cpus_fail", without_delayed_allocation<full_volume_fsyncs_on_both_cpus_fail>},
    {"nodelalloc_room_from_a_truncation_not_yet_committed",
     without_delayed_allocation<room_from_a_truncation_not_yet_committed>},
    {"nodelalloc_journal_flag_flips_during_the_write_out",
     without_delayed_allocation<journal_flag_flips_during_the_write_out>},
    {"nodelalloc_journal_flag_changes_under_stored_pages",
     without_delayed_allocation<journal_flag_changes_under_stored_pages>},
    {"nodelalloc_inline_file_async_read_then_growth", without_delayed_allocation<inline_file_async_read_then_growth>},
    {"journal_async_read_then_growth", with_journalled_data<async_read_then_growth>},
    {"journal_transfers_while_the_other_cpu_truncates", with_journalled_data<transfers_while_the_other_cpu_truncates>},
    {"journal_write_out_while_the_other_cpu_grows_the_file",
     with_journalled_data<write_out_while_the_other_cpu_grows_the_file>},
    {"journal_full_volume_keeps_the_bytes_until_room", with_journalled_data<full_volume_keeps_the_bytes_until_room>},
    {"journal_full_volume_read_only_reports_the_loss", with_journalled_data<full_volume_read_only_reports_the_loss>},
    {"journal_full_volume_fsyncs_on_both_cpus_fail", with_journalled_data<full_volume_fsyncs_on_both_cpus_fail>},
    {"journal_room_from_a_truncation_not_yet_committed", with_journalled_data<room_from_a_truncation_not_yet_committed>},
    {"journal_inline_file_async_read_then_growth", with_journalled_data<inline_file_async_read_then_growth>},
    {"journal_read_lands_while_the_write_out_waits_for_its_handle",
     with_journalled_data<read_lands_while_the_write_out_waits_for_its_handle>},
};

// The disk of the sweep's cut before, on the second port: mounted, which
// replays its journal, and unmounted, which flushes it, before the boot's
// own cut on the first disk; the host checks it once the boot has ended.
void recover_earlier_cut(const char* mark_path)
{
    if (mount(earlier_dev, "/mnt", "ext4", 0, nullptr))
        return;
    int mark = open(mark_path, O_RDONLY);
    bool earlier = mark >= 0 && file_size(mark) > 0;
    if (mark >= 0)
        close(mark);
    int err = unmount_volume(inline_data);
    if (earlier)
        printf("ext4-pin: earlier cut recovered, umount %d\n", err);
}

// A volume that holds a sweep's mark is one of pincheck.py's power-cut
// sweeps instead: its first boot (the mark empty) runs the sweep's writes
// with the volume mounted as the sweep says, and says where the host's
// script is to cut the power at the Nth write; the boot after a cut only
// mounts the volume, which recovers it, unless the next cut's boot does
// (with_earlier: the sweep's second disk may hold the cut before).  The
// host then checks the file's blocks and runs e2fsck.  -1 without the
// mark.
template <typename F>
int sweep_boot(const char* mark_path, const char* with, bool with_earlier, F writes)
{
    int mark = open(mark_path, O_RDWR);
    if (mark < 0)
        return -1;
    bool recovering = file_size(mark) > 0;
    CHECK(recovering || (pwrite(mark, "1", 1, 0) == 1 && fsync(mark) == 0));
    close(mark);
    if (recovering) {
        printf("ext4-pin: recovered, umount %d\n", unmount_volume(*vol));
        return 0;
    }
    CHECK(unmount_volume(*vol) == 0);
    if (with_earlier)
        recover_earlier_cut(mark_path);
    options = with;
    CHECK(mount_with_options() == 0);
    return writes();
}

// /cutmark: the asynchronous read and the truncation upwards mounted
// "data=journal", the cuts after its fsync begins.
int power_cut_sweep()
{
    return sweep_boot("/mnt/cutmark", "data=journal", true, [] {
        CHECK(make_source(0) == 0);
        int fd = make_file(), sfd = open("/mnt/src", O_RDONLY | O_DIRECT);
        CHECK(fd >= 0 && sfd >= 0 && fsync(fd) == 0 && sys(NR_SYNC) == 0);
        unsigned char* map = map_shared(fd);
        CHECK(map);
        long got = aio::pread_around(sfd, map, READ_LEN, 0, [&] { return grow_file(fd, grow::truncation); });
        CHECK(got == READ_LEN && munmap(map, PAGE) == 0);
        printf("ext4-pin: fsync begins\n");
        int synced = fsync(fd);
        close(fd);
        close(sfd);
        printf("ext4-pin: fsync %d, umount %d\n", synced, unmount_volume(*vol));
        return 0;
    });
}

// /flagmark: the data mode's changes mounted "nodelalloc".  A file of old
// bytes with the journalled-data flag is stored into through a mapping,
// the flag cleared, the file stored into again and the flag set again,
// then fsync'd; the cuts after "flag change begins".  The host finds the
// stores' bytes in /a and /b.
int flag_cut_sweep()
{
    return sweep_boot("/mnt/flagmark", "nodelalloc", true, [] {
        static unsigned char bytes[2][PAGE];
        for (int r = 0; r < 2; r++) {
            for (int k = 0; k < PAGE; k++)
                bytes[r][k] = source_byte(k, r);
            int out = open(r ? "/mnt/b" : "/mnt/a", O_RDWR | O_CREAT | O_TRUNC, 0600);
            CHECK(out >= 0 && pwrite(out, bytes[r], PAGE, 0) == PAGE);
            close(out);
        }
        static unsigned char old[PAGE];
        memset(old, 0x22, PAGE);
        int fd = open("/mnt/f", O_RDWR | O_CREAT | O_TRUNC, 0600);
        CHECK(fd >= 0 && pwrite(fd, old, PAGE, 0) == PAGE && set_journal_flag(fd, true) && sys(NR_SYNC) == 0);
        unsigned char* map = map_shared(fd);
        CHECK(map);
        memcpy(map, bytes[0], PAGE);
        printf("ext4-pin: flag change begins\n");
        bool cleared = set_journal_flag(fd, false);
        memcpy(map, bytes[1], PAGE);
        bool set = set_journal_flag(fd, true);
        CHECK(munmap(map, PAGE) == 0);
        int synced = fsync(fd);
        close(fd);
        printf("ext4-pin: flags %d %d, fsync %d, umount %d\n", !cleared, !set, synced, unmount_volume(*vol));
        return 0;
    });
}

// /slowmark: the slow read's case on the full volume, up to the fsync with
// the room back, the cuts after that fsync begins.  The second disk holds
// the read's source in its first partition and the cut before in its
// second.
int slow_read_cut_sweep()
{
    int mark = open("/mnt/slowmark", O_RDONLY);
    if (mark < 0)
        return -1;
    close(mark);
    slow_dev = "/dev/sdb1";
    earlier_dev = "/dev/sdb2";
    return sweep_boot("/mnt/slowmark", nullptr, true, [] {
        slow_read_cut = true;
        return full_volume_read_lands_after_the_write_out();
    });
}

}  // namespace

// "pin_cut=1" (pincutcheck.py): one boot of the power-cut check, ordered
// on the console.  "room" runs the room case on the volume as made, the
// host cutting the power at a write after its fsync begins, and leaves
// its files; "recover" mounts the volume again, its journal replayed;
// "sdb room" first recovers the second disk, which holds the cut before.
int power_cut_boot()
{
    printf("ext4-pin: orders?\n");
    char order[16] = {};
    for (int n = 0; n < (int)sizeof order - 1 && read(0, order + n, 1) == 1 && order[n] != '\n'; n++)
        ;
    if (!strncmp_(order, "sdb ", 4)) {
        int err = mount("/dev/sdb", "/mnt", "ext4", 0, nullptr);
        printf("ext4-pin: earlier cut recovered, mount %d, umount %d\n", err, err ? err : unmount_volume(inline_data));
        memmove(order, order + 4, sizeof order - 4);
    }
    if (mount_with_options()) {
        printf("ext4-pin: mount failed\n");
        return 1;
    }
    if (!strncmp_(order, "room", 4)) {
        announce_room_fsync = true;
        printf("ext4-pin: room case %d\n", room_as_nobody());
    } else {
        printf("ext4-pin: recovered\n");
    }
    printf("ext4-pin: umount %d\n", unmount_volume(*vol));
    return 0;
}

int main(int, char**, char**)
{
    if (set_up_root() || (!setting("pin", "cut", 0) && mount_with_options())) {
        printf("ext4-pin: set-up failed\n");
        return 1;
    }
    if (setting("pin", "cut", 0))
        return power_cut_boot();
    int (*const sweeps[])() = {power_cut_sweep, flag_cut_sweep, slow_read_cut_sweep};
    for (auto sweep : sweeps) {
        if (int swept = sweep(); swept >= 0) {
            if (swept)
                printf("ext4-pin: the power-cut sweep's boot failed\n");
            return 0;
        }
    }
    run_cases("ext4-pin", cases);
    printf("ext4-pin: umount %d\n", unmount_volume(*vol));
    return 0;
}
