// The file mix (tests/user/mix/mixcheck.py boots it): one model-checked mix
// of file calls for every writable filesystem the kernel mounts, whose
// differences come from the table of rules below, not from skipped steps.
//
// A stream makes two files, /m/a and /m/b, and runs random steps on them
// as an ordinary user: buffered and direct reads and writes at, across and
// past the end of file, direct writes from the other file's mapping and
// direct reads into either file's mapping, stores through shared
// mappings (also from forked children), every fallocate mode, truncations
// down and up, new files renamed over the open ones and open files
// unlinked (both kept open as orphans, and written on), closes and
// reopens, fsyncs.  A byte model of every file is compared with what the
// file reads after every step; at the stream's end the files are
// fsync'd and read back through the cache and directly, closed and opened
// again, and the volume unmounted and mounted again, each followed by the
// comparison.  Every fourth stream instead runs two or three ordinary
// users on the two CPUs on the same files with no model: every call must
// give one of the answers its filesystem may give, and once they end, the
// files must read the same through the cache, directly and after a
// remount.  The second half of a run finds the volume nearly full.  Some
// streams keep /m/a under a name of their own for the host's checks, and
// some end in a power cut right after its fsync.
//
// The host's orders, one line on the console:
//   "go MODE SEED FROM STREAMS FULL [trace]"  streams FROM..STREAMS-1 of the
//        run of SEED, nearly full from stream FULL on;
//   "list MODE"  mount the volume, tell every kept file, unmount;
//   "go ... list-first"  the same of the volume on /dev/sdb (a copy of
//        which as it was cut, or a fresh one, is on /dev/sda), then the run.
// Lines the host reads, beginning with "mix: ", on the console and whole on
// the second serial line: "stream K", "FAIL KIND K"
// (after the failure's own lines), "keep NAME SIZE SEGMENTS", "drop NAME",
// "file NAME SIZE SEGMENTS", "ran STREAMS STEPS CHECKED" then "stream K cut
// now" (the host's script cuts the power at one of the medium's next writes),
// "done STREAMS FAILURES STEPS CHECKED", "listed N".
#include "file_campaign.h"
#include "fuse_memfs.h"

namespace {

using namespace campaign;

constexpr long NR_FCNTL64 = 4220, NR_FDATASYNC_ = 4152, NR_UMASK = 4060;
constexpr int F_SETFL = 4, MS_REMOUNT = 0x20, ENOENT = 2, EINVAL = 22, O_EXCL = 0x400;
constexpr int EXIT_STATUS_BASE = 100;
constexpr const char* DIR = "/m";
constexpr int MAXSZ = 192 * 1024;  // no step reaches past this
constexpr int MAX_STEPS = 64;
constexpr int KEPT = 8;

enum class medium { sata, nand, memory };
// What a filesystem documents of a power cut right after an fsync:
// nothing to cut (memory), what fsync made durable survives any cut, or a
// cut that tears the disk's unflushed writes may lose a fsync'd file
// (never change its bytes) while one that loses the whole cache keeps it.
enum class cut_rule { none, keeps, torn_may_lose };
enum class remount_rule { unmount, flag, daemon };
enum : unsigned { FA_PLAIN = 1, FA_KEEP = 2, FA_PUNCH = 4 };

struct fs_rules {
    const char* mode;
    const char* type;
    const char* source;
    const char* options;
    medium where;
    int dio;          // the direct-I/O granularity; 0: O_DIRECT is refused
    unsigned falloc;  // the fallocate modes it serves; any other is EOPNOTSUPP
    bool holes;       // a file may hold fewer blocks than its size needs
    bool owners;      // files have owners; otherwise the mount lets every user write
    remount_rule remount;
    cut_rule cuts;
};

constexpr unsigned EXT4_FA = FA_PLAIN | FA_KEEP | FA_PUNCH;
// The volumes mixcheck.py makes, by the names it gives them.
constexpr fs_rules RULES[] = {
    {"ext4-1k", "ext4", "/dev/sda", "", medium::sata, 512, EXT4_FA, true, true, remount_rule::unmount, cut_rule::keeps},
    {"ext4-4k", "ext4", "/dev/sda", "", medium::sata, 512, EXT4_FA, true, true, remount_rule::unmount, cut_rule::keeps},
    {"ext4-nocsum-4k", "ext4", "/dev/sda", "", medium::sata, 512, EXT4_FA, true, true, remount_rule::unmount,
     cut_rule::keeps},
    {"ext4-journal-1k", "ext4", "/dev/sda", "data=journal", medium::sata, 512, EXT4_FA, true, true,
     remount_rule::unmount, cut_rule::keeps},
    {"ext4-journal-4k", "ext4", "/dev/sda", "data=journal", medium::sata, 512, EXT4_FA, true, true,
     remount_rule::unmount, cut_rule::keeps},
    {"ext4-writeback-4k", "ext4", "/dev/sda", "data=writeback", medium::sata, 512, EXT4_FA, true, true,
     remount_rule::unmount, cut_rule::keeps},
    {"ext4-nodelalloc-1k", "ext4", "/dev/sda", "nodelalloc", medium::sata, 512, EXT4_FA, true, true,
     remount_rule::unmount, cut_rule::keeps},
    // Clustered volumes refuse to punch holes.
    {"ext4-bigalloc-1k", "ext4", "/dev/sda", "", medium::sata, 512, FA_PLAIN | FA_KEEP, true, true,
     remount_rule::unmount, cut_rule::keeps},
    {"ext4-bigalloc-4k", "ext4", "/dev/sda", "", medium::sata, 512, FA_PLAIN | FA_KEEP, true, true,
     remount_rule::unmount, cut_rule::keeps},
    {"ext4-nojournal-1k", "ext4", "/dev/sda", "", medium::sata, 512, EXT4_FA, true, true, remount_rule::unmount,
     cut_rule::torn_may_lose},
    {"ext4-nojournal-4k", "ext4", "/dev/sda", "", medium::sata, 512, EXT4_FA, true, true, remount_rule::unmount,
     cut_rule::torn_may_lose},
    {"fat12", "vfat", "/dev/sda", "umask=000", medium::sata, 512, 0, false, false, remount_rule::unmount,
     cut_rule::keeps},
    {"fat16-512", "vfat", "/dev/sda", "umask=000", medium::sata, 512, 0, false, false, remount_rule::unmount,
     cut_rule::keeps},
    {"fat16-4k", "vfat", "/dev/sda", "umask=000", medium::sata, 512, 0, false, false, remount_rule::unmount,
     cut_rule::keeps},
    {"fat32-512", "vfat", "/dev/sda", "umask=000", medium::sata, 512, 0, false, false, remount_rule::unmount,
     cut_rule::keeps},
    {"fat32-4k", "vfat", "/dev/sda", "umask=000", medium::sata, 512, 0, false, false, remount_rule::unmount,
     cut_rule::keeps},
    {"hfsplus", "hfsplus", "/dev/sda", "", medium::sata, 512, 0, false, true, remount_rule::unmount, cut_rule::keeps},
    {"hfs-512", "hfs", "/dev/sda", "umask=000", medium::sata, 512, 0, false, false, remount_rule::unmount,
     cut_rule::keeps},
    {"hfs-1k", "hfs", "/dev/sda", "umask=000", medium::sata, 512, 0, false, false, remount_rule::unmount,
     cut_rule::keeps},
    {"ubifs", "ubifs", "ubi0:data", "", medium::nand, 0, 0, true, true, remount_rule::unmount, cut_rule::keeps},
    {"tmpfs", "tmpfs", "tmpfs", "size=8m", medium::memory, 0, EXT4_FA, true, true, remount_rule::flag,
     cut_rule::none},
    {"fuse", "fuse", "memfs", "", medium::memory, 512, EXT4_FA, true, true, remount_rule::daemon, cut_rule::none},
};

const fs_rules* rules_named(const char* mode)
{
    for (const fs_rules& r : RULES)
        if (!strcmp(r.mode, mode))
            return &r;
    return nullptr;
}

// nospace: a file could not be made on the full volume, which ends the
// stream's steps without a failure.
enum class fail : char { none, call, content, size, blocks, crash, mount, hang, nospace, count };
constexpr const char* fail_names[] = {"none", "call", "content", "size", "blocks", "crash", "mount", "hang", "nospace"};
static_assert(sizeof fail_names / sizeof fail_names[0] == (int)fail::count);

// The kernel's own lines reach the console's line apart from the
// program's and may break into them: the lines the host parses wait until
// the mount's and unmount's have gone out.
void quiet_console()
{
    long ts[2] = {0, 300 * 1000000};
    sys(nr::nanosleep, (long)ts, 0);
}

// The lines the host reads go to the console and, whole, to the second
// serial line, which the kernel's own lines never break into.
int records_fd = -1;
int records_pending;  // bytes given to the lines since they last drained
char record_line[70000];

void emit_record(int len)
{
    if (len > (int)sizeof record_line - 1)
        len = sizeof record_line - 1;
    record_line[len++] = '\n';
    write(1, record_line, len);
    if (records_fd >= 0)
        write(records_fd, record_line, len);
    records_pending += len;
}

// Waits until the lines have sent what they were given (at 115200 baud,
// about 87 us a byte): before a power cut and before the program ends.
void drain_records()
{
    constexpr unsigned TCSBRK = 0x5409;
    sys(NR_IOCTL, 1, TCSBRK, 1);
    long ns = 50000000L + (long)records_pending * 100000L;
    long ts[2] = {ns / 1000000000L, ns % 1000000000L};
    sys(nr::nanosleep, (long)ts, 0);
    records_pending = 0;
}

void record(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void record(const char* fmt, ...)
{
    va_list ap;
    __builtin_va_start(ap, fmt);
    int n = vsnprintf(record_line, sizeof record_line - 1, fmt, ap);
    __builtin_va_end(ap);
    emit_record(n);
}

// ---- Mounting ------------------------------------------------------------

const fs_rules* R;
int fuse_pages = 2048;  // 8 MiB of pages for the FUSE tree

// A volume whose files have owners lets every user make files in /m,
// unless it is only to be read (a volume a cut left unclean may mount
// read-only).
// The volume's device: the rules' own, or the second disk that holds the
// volume a power cut left, listed before the run goes on.
const char* source;

int mount_fs(bool to_write = true)
{
    if (R->remount == remount_rule::daemon)
        return memfs::mount_tree(DIR);
    int err = mount(source, DIR, R->type, 0, R->options[0] ? R->options : nullptr);
    if (err)
        return err;
    return R->owners && to_write ? sys(NR_CHMOD, (long)DIR, 0777) : 0;
}

int unmount_fs()
{
    if (R->remount != remount_rule::daemon)
        return umount(DIR);
    // A FUSE file's last close sends RELEASE in the background, and the
    // mount is busy until the daemon has answered it.
    constexpr int EBUSY = 16;
    int err = memfs::unmount_tree(DIR);
    for (int tries = 0; err == -EBUSY && tries < 100; tries++) {
        long ts[2] = {0, 20 * 1000000};
        sys(nr::nanosleep, (long)ts, 0);
        err = memfs::unmount_tree(DIR);
    }
    return err;
}

// The unmount and mount a stream's files meet at its end (tmpfs keeps its
// files only while mounted: a remount stands in for it).
int remount_fs()
{
    if (R->remount == remount_rule::flag)
        return mount(source, DIR, R->type, MS_REMOUNT, R->options[0] ? R->options : nullptr);
    if (int err = unmount_fs())
        return err;
    return mount_fs();
}

int first_mount()
{
    if (R->remount == remount_rule::daemon) {
        void* mem = shared_page((int)memfs::shared_size(fuse_pages));
        if (!mem)
            return -12;
        memfs::format(mem, fuse_pages);
    }
    return mount_fs();
}

// ---- The model -----------------------------------------------------------

// A file a stream holds: slots 0 and 1 are /m/a and /m/b, 2 and 3 hold
// the orphans (open files whose name went).
constexpr int SLOTS = 4;
struct mfile {
    bool open;
    bool named;
    char path[24];
    int fd, dfd;
    volatile unsigned char* map;
    int size;
};

struct step {
    char kind;
    char slot;
    char variant;
    int off, len;
};

// In memory shared with the parent, which remounts between the child's
// phases and compares after the remount.
struct stream_state {
    unsigned char bytes[SLOTS][MAXSZ];
    mfile f[SLOTS];
    volatile int calls;  // for the watch on a hang
    int steps, checked;  // steps made, comparisons that held
    int nlog;
    step log[MAX_STEPS];  // the stream's steps, for a failure's report
};

stream_state* S;
unsigned char buf[MAXSZ + 4096] __attribute__((aligned(4096)));
unsigned char back[MAXSZ + 4096] __attribute__((aligned(4096)));

struct tally {
    int streams, failures, steps, checked;
    int by_kind[(int)fail::count];
} counts;

void print_step(const step& s)
{
    printf(" %c%d%c:%d+%d", s.kind, s.slot, 'a' + s.variant, s.off, s.len);
}

bool tight;  // the volume may be full: ENOSPC and short counts are answers

int open_slot(int k, int flags)
{
    mfile& m = S->f[k];
    m.fd = open(m.path, O_RDWR | flags, 0666);
    if (m.fd < 0) {
        printf("    open(%s) gave %d\n", m.path, m.fd);
        return m.fd;
    }
    m.dfd = open(m.path, O_RDWR | O_DIRECT);
    if (R->dio ? m.dfd < 0 : m.dfd != -EINVAL) {
        printf("    open(%s, O_DIRECT) gave %d on %s\n", m.path, m.dfd, R->mode);
        return -1;
    }
    m.map = (volatile unsigned char*)mmap(nullptr, MAXSZ, PROT_READ | PROT_WRITE, MAP_SHARED, m.fd, 0);
    if (mmap_failed((void*)m.map)) {
        printf("    mmap(%s) failed\n", m.path);
        return -1;
    }
    m.open = true;
    return 0;
}

void close_slot(int k)
{
    mfile& m = S->f[k];
    if (!m.open)
        return;
    munmap((void*)m.map, MAXSZ);
    close(m.fd);
    if (m.dfd >= 0)
        close(m.dfd);
    m.open = false;
    m.fd = m.dfd = -1;
}

void model_write(int k, int off, const unsigned char* src, int len)
{
    if (len <= 0)
        return;
    memcpy(S->bytes[k] + off, src, len);
    if (off + len > S->f[k].size)
        S->f[k].size = off + len;
}

void model_size(int k, int size)
{
    mfile& m = S->f[k];
    if (size < m.size)
        memset(S->bytes[k] + size, 0, m.size - size);
    m.size = size;
}

// The file's bytes, read whole through the cache, against the model.
fail verify(int k, const char* after)
{
    mfile& m = S->f[k];
    stat64 st;
    FAILS(fail::call, sys(NR_FSTAT64, m.fd, (long)&st) == 0);
    if (st.st_size != m.size)
        printf("    %s: %s (slot %d) has size %lld, not %d\n", after, m.path, k, st.st_size, m.size);
    FAILS(fail::size, st.st_size == m.size);
    int got = pread(m.fd, back, MAXSZ + 1, 0);
    if (got != m.size)
        printf("    %s: %s (slot %d) reads %d bytes, not %d\n", after, m.path, k, got, m.size);
    FAILS(fail::size, got == m.size);
    for (int i = 0; i < got; i++)
        if (back[i] != S->bytes[k][i]) {
            int j = i;
            while (j < got && back[j] != S->bytes[k][j])
                j++;
            printf("    %s: bytes %d..%d of %s (slot %d) read %02x.., not %02x..\n", after, i, j - 1, m.path, k,
                   back[i], S->bytes[k][i]);
            return fail::content;
        }
    S->checked++;
    return fail::none;
}

fail verify_all(const char* after)
{
    for (int k = 0; k < SLOTS; k++)
        if (S->f[k].open)
            if (fail kind = verify(k, after); kind != fail::none)
                return kind;
    return fail::none;
}

// A filesystem without holes gives every byte below the size a block.
fail check_blocks(int k)
{
    if (R->holes)
        return fail::none;
    stat64 st;
    FAILS(fail::call, sys(NR_FSTAT64, S->f[k].fd, (long)&st) == 0);
    if ((long long)st.st_blocks * 512 < st.st_size)
        printf("    %s holds %llu sectors for %lld bytes\n", S->f[k].path, st.st_blocks, st.st_size);
    FAILS(fail::blocks, (long long)st.st_blocks * 512 >= st.st_size);
    return fail::none;
}

// A count that is the whole request, or on a full volume a part of it or
// ENOSPC.
bool count_ok(long got, int want) { return got == want || (tight && (got == -ENOSPC || (got >= 0 && got < want))); }

int end_of(int k) { return S->f[k].size; }

// An orphan slot for the file in slot k, closing the older orphan when
// both are taken.
int orphan_slot()
{
    for (int k = 2; k < SLOTS; k++)
        if (!S->f[k].open)
            return k;
    close_slot(2);
    return 2;
}

void make_orphan(int k)
{
    int o = orphan_slot();
    S->f[o] = S->f[k];
    S->f[o].named = false;
    memcpy(S->bytes[o], S->bytes[k], MAXSZ);
    S->f[k].open = false;
}

fail new_file(int k, int size, int fill)
{
    mfile& m = S->f[k];
    m.size = 0;
    memset(S->bytes[k], 0, MAXSZ);
    int err = open_slot(k, O_CREAT | O_EXCL);
    FAILS(fail::call, err == 0 || (tight && err == -ENOSPC));
    if (err)
        return fail::nospace;
    m.named = true;
    for (int i = 0; i < size; i++)
        buf[i] = data_byte(i, fill);
    long got = size ? pwrite(m.fd, buf, size, 0) : 0;
    FAILS(fail::call, count_ok(got, size));
    model_write(k, 0, buf, (int)(got > 0 ? got : 0));
    return fail::none;
}

fail do_fallocate(int k, int mode, int off, int len)
{
    static const struct {
        int mode;
        unsigned rule;
    } served[] = {{0, FA_PLAIN}, {FALLOC_KEEP_SIZE, FA_KEEP}, {FALLOC_PUNCH_HOLE | FALLOC_KEEP_SIZE, FA_PUNCH}};
    unsigned rule = 0;
    for (auto& s : served)
        if (s.mode == mode)
            rule = s.rule;
    bool serves = rule & R->falloc;
    mfile& m = S->f[k];
    int err = fallocate(m.fd, mode, off, len);
    if (!serves) {
        if (err != -EOPNOTSUPP)
            printf("    fallocate(mode %d, %d+%d) gave %d, not EOPNOTSUPP\n", mode, off, len, err);
        FAILS(fail::call, err == -EOPNOTSUPP);
        return fail::none;
    }
    if (!(err == 0 || (tight && err == -ENOSPC)))
        printf("    fallocate(mode %d, %d+%d) gave %d\n", mode, off, len, err);
    FAILS(fail::call, err == 0 || (tight && err == -ENOSPC));
    int end = off + len;
    if (rule == FA_PUNCH) {
        int to = end < m.size ? end : m.size;
        if (!err) {
            if (to > off)
                memset(S->bytes[k] + off, 0, to - off);
        } else if (to > off) {
            // A punch that ran out of room may have zeroed any part of its range.
            int got = pread(m.fd, back, to - off, off);
            for (int i = 0; i < got; i++)
                if (!back[i])
                    S->bytes[k][off + i] = 0;
        }
    } else if (rule == FA_PLAIN) {
        if (!err && end > m.size)
            m.size = end;
        else if (err) {
            // A preallocation that got a part of its range keeps that part.
            long long size = file_size(m.fd);
            FAILS(fail::size, size >= m.size && size <= (end > m.size ? end : m.size));
            m.size = (int)size;
        }
    }
    return fail::none;
}

// A range for a step: inside the file, at its end, across it, past it,
// at 0 or anywhere in the first half; aligned to align when it is not 0.
void pick_range(int size, int align, int* off, int* len)
{
    int o;
    switch (rnd(6)) {
    case 0: o = size ? (int)rnd(size) : 0; break;
    case 1: o = size; break;
    case 2: o = size - (int)rnd(size < 8192 ? size + 1 : 8193); break;
    case 3: o = size + (int)rnd(32768); break;
    case 4: o = 0; break;
    default: o = (int)rnd(MAXSZ / 2); break;
    }
    int l = rnd(3) == 0 ? 1 + (int)rnd(512) : rnd(2) ? 1 + (int)rnd(8192) : 1 + (int)rnd(65536);
    if (align) {
        o &= ~(align - 1);
        l = (l + align - 1) & ~(align - 1);
    }
    if (o > MAXSZ - (align ? align : 1))
        o = (MAXSZ / 2) & ~((align ? align : 1) - 1);
    if (o + l > MAXSZ)
        l = MAXSZ - o;
    *off = o;
    *len = l;
}

// The steps, by letter: W write, R read, D direct write (b: from the other
// file's mapping), E direct read (b: into the file's own mapping, c: into
// the other file's), M stores through the mapping, K the same from a forked
// child, F fallocate (the variant picks the mode), T truncation, N a new
// file renamed over it, U unlink (then a new file at the name), O close an
// orphan, C close and open again, S fsync (b: fdatasync), Q read through
// the mapping.
constexpr char SINGLE_KINDS[] = "WWWWRRDDDEEEMMKFFFFTTTNUOCSSQ";
constexpr int FALLOC_MODES[] = {0,
                                FALLOC_KEEP_SIZE,
                                FALLOC_PUNCH_HOLE | FALLOC_KEEP_SIZE,
                                FALLOC_PUNCH_HOLE,
                                FALLOC_ZERO_RANGE,
                                FALLOC_ZERO_RANGE | FALLOC_KEEP_SIZE,
                                FALLOC_COLLAPSE_RANGE,
                                FALLOC_INSERT_RANGE};

step make_step()
{
    step s;
    s.kind = SINGLE_KINDS[rnd(sizeof SINGLE_KINDS - 1)];
    s.variant = (char)rnd(3);
    s.slot = (char)rnd(SLOTS);
    if (!S->f[(int)s.slot].open || s.kind == 'N' || s.kind == 'U' || s.kind == 'C')
        s.slot = (char)rnd(2);
    int align = 0;
    if (s.kind == 'D' || s.kind == 'E')
        align = R->dio && rnd(2) ? R->dio : 4096;
    pick_range(S->f[(int)s.slot].size, align, &s.off, &s.len);
    if (s.kind == 'F')
        s.variant = (char)rnd(sizeof FALLOC_MODES / sizeof FALLOC_MODES[0]);
    return s;
}

// The other named file, for transfers between the two.
int other_of(int k) { return k == 0 ? 1 : 0; }

// A filesystem without direct I/O refuses the flag on an open file too.
fail direct_refused(const mfile& m)
{
    int err = sys(NR_FCNTL64, m.fd, F_SETFL, O_DIRECT);
    FAILS(fail::call, err == -EINVAL);
    S->checked++;
    return fail::none;
}

fail apply(const step& s, int fill)
{
    int k = s.slot, o = other_of(k);
    mfile& m = S->f[k];
    switch (s.kind) {
    case 'W': {
        for (int i = 0; i < s.len; i++)
            buf[i] = data_byte(s.off + i, fill);
        long got = pwrite(m.fd, buf, s.len, s.off);
        if (!count_ok(got, s.len))
            printf("    pwrite gave %ld\n", got);
        FAILS(fail::call, count_ok(got, s.len));
        model_write(k, s.off, buf, (int)(got > 0 ? got : 0));
        return fail::none;
    }
    case 'R': {
        int want = s.off < m.size ? (m.size - s.off < s.len ? m.size - s.off : s.len) : 0;
        int got = pread(m.fd, back, s.len, s.off);
        if (got != want)
            printf("    pread of %d at %d gave %d, not %d\n", s.len, s.off, got, want);
        FAILS(fail::size, got == want);
        FAILS(fail::content, !memcmp(back, S->bytes[k] + s.off, want));
        S->checked++;
        return fail::none;
    }
    case 'D': {
        if (!R->dio)
            return direct_refused(m);
        const unsigned char* src = buf;
        if (s.variant == 1 && S->f[o].open && s.off + s.len <= end_of(o)) {
            // The other file's bytes, read through its mapping while the
            // direct write pins its pages.
            src = (const unsigned char*)(S->f[o].map + s.off);
        } else {
            for (int i = 0; i < s.len; i++)
                buf[i] = data_byte(s.off + i, fill);
        }
        static unsigned char copy[MAXSZ];
        memcpy(copy, src == buf ? buf : S->bytes[o] + s.off, s.len);
        long got = pwrite(m.dfd, src, s.len, s.off);
        if (!count_ok(got, s.len))
            printf("    direct pwrite of %d at %d gave %ld\n", s.len, s.off, got);
        FAILS(fail::call, count_ok(got, s.len));
        model_write(k, s.off, copy, (int)(got > 0 ? got : 0));
        return fail::none;
    }
    case 'E': {
        if (!R->dio)
            return direct_refused(m);
        int want = s.off < m.size ? (m.size - s.off < s.len ? m.size - s.off : s.len) : 0;
        if (s.variant == 0) {
            int got = pread(m.dfd, back, s.len, s.off);
            if (got != want)
                printf("    direct pread of %d at %d gave %d, not %d\n", s.len, s.off, got, want);
            FAILS(fail::size, got == want);
            for (int i = 0; i < want; i++)
                if (back[i] != S->bytes[k][s.off + i]) {
                    printf("    direct pread: byte %d reads %02x, not %02x\n", s.off + i, back[i],
                           S->bytes[k][s.off + i]);
                    return fail::content;
                }
            S->checked++;
            return fail::none;
        }
        // Into a mapping: the file's own at the offsets read, or the
        // other's; only over bytes both files have, so that no page the
        // copy meets lies past an end.
        int dest = s.variant == 1 ? k : o;
        if (!S->f[dest].open || s.off + s.len > m.size || s.off + s.len > end_of(dest))
            return fail::none;
        long got = pread(m.dfd, (void*)(S->f[dest].map + s.off), s.len, s.off);
        bool ok = got == s.len || (tight && ((got >= 0 && got < s.len) || got == -ENOSPC || got == -EFAULT));
        if (!ok)
            printf("    direct pread into the mapping of slot %d gave %ld\n", dest, got);
        FAILS(fail::call, ok);
        if (got > 0)
            memcpy(S->bytes[dest] + s.off, S->bytes[k] + s.off, got);
        return fail::none;
    }
    case 'M':
    case 'K': {
        int to = s.off + s.len < m.size ? s.off + s.len : m.size;
        if (to <= s.off)
            return fail::none;
        int stopped = store_bytes(m.map, s.off, to, fill, tight || s.kind == 'K');
        FAILS(fail::crash, stopped >= 0);
        if (stopped != to && !tight)
            printf("    stores stopped at %d of %d..%d\n", stopped, s.off, to);
        FAILS(fail::call, stopped == to || tight);
        for (int i = s.off; i < stopped; i++)
            S->bytes[k][i] = data_byte(i, fill);
        return fail::none;
    }
    case 'F':
        return do_fallocate(k, FALLOC_MODES[(int)s.variant], s.off, s.len);
    case 'T': {
        int size = s.variant == 0 && m.size ? (int)rnd(m.size) : m.size + (int)rnd(32768);
        if (size > MAXSZ)
            size = MAXSZ;
        int err = sys(NR_FTRUNCATE, m.fd, size);
        bool ok = err == 0 || (tight && err == -ENOSPC && size > m.size);
        if (!ok)
            printf("    ftruncate to %d gave %d\n", size, err);
        FAILS(fail::call, ok);
        if (!err)
            model_size(k, size);
        return fail::none;
    }
    case 'N': {
        // A new file renamed over the open one, which stays open unnamed.
        char path[24];
        snprintf(path, sizeof path, "%s/n", DIR);
        int nfd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
        FAILS(fail::call, nfd >= 0 || (tight && nfd == -ENOSPC));
        if (nfd < 0)
            return fail::none;
        int size = (int)rnd(8192);
        for (int i = 0; i < size; i++)
            buf[i] = data_byte(i, fill);
        long got = size ? pwrite(nfd, buf, size, 0) : 0;
        close(nfd);
        FAILS(fail::call, count_ok(got, size));
        FAILS(fail::call, sys(NR_RENAME, (long)path, (long)m.path) == 0);
        make_orphan(k);
        FAILS(fail::call, open_slot(k, 0) == 0);
        m.named = true;
        m.size = 0;
        memset(S->bytes[k], 0, MAXSZ);
        model_write(k, 0, buf, (int)(got > 0 ? got : 0));
        return fail::none;
    }
    case 'U': {
        FAILS(fail::call, sys(NR_UNLINK, (long)m.path) == 0);
        make_orphan(k);
        return new_file(k, 0, fill);
    }
    case 'O':
        if (k >= 2)
            close_slot(k);
        return fail::none;
    case 'C': {
        close_slot(k);
        FAILS(fail::call, open_slot(k, 0) == 0);
        return fail::none;
    }
    case 'S': {
        int err = s.variant == 1 ? sys(NR_FDATASYNC_, m.fd) : fsync(m.fd);
        if (err)
            printf("    %s gave %d\n", s.variant == 1 ? "fdatasync" : "fsync", err);
        FAILS(fail::call, err == 0);
        return check_blocks(k);
    }
    case 'Q': {
        int to = s.off + s.len < m.size ? s.off + s.len : m.size;
        for (int i = s.off; i < to; i++)
            if (m.map[i] != S->bytes[k][i]) {
                printf("    the mapping of slot %d reads %02x at %d, not %02x\n", k, m.map[i], i, S->bytes[k][i]);
                return fail::content;
            }
        S->checked++;
        return fail::none;
    }
    }
    return fail::call;
}

// The watch on a hang: when the calls of a stream's processes stop for a
// minute, the tasks that wait are printed and the boot ends (init exits),
// so that the host goes on with the next stream at once.
template <typename Done>
void watch(volatile int* calls, int stream, Done done)
{
    for (int last = -1, quiet = 0; !done();) {
        long ts[2] = {0, 100 * 1000000};
        sys(nr::nanosleep, (long)ts, 0);
        quiet = *calls == last ? quiet + 1 : 0;
        last = *calls;
        if (quiet == 600) {
            printf("    no call for a minute in stream %d after %d calls; the tasks that wait:\n", stream, last);
            print_stuck_tasks();
            record("mix: FAIL hang %d", stream);
            drain_records();
            exit_(1);
        }
    }
}

// Runs fn in a child as uid on cpu; its fail kind, or crash.
template <typename Fn>
fail in_child(unsigned uid, int cpu, int stream, Fn fn)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (!become_user_on(uid, cpu))
            exit_(EXIT_STATUS_BASE + (int)fail::call);
        exit_(EXIT_STATUS_BASE + (int)fn());
    }
    if (pid < 0)
        return fail::crash;
    int status = -1;
    bool ended = false;
    watch(&S->calls, stream, [&] {
        if (!ended && waitpid(pid, &status, WNOHANG) != 0)
            ended = true;
        return ended;
    });
    if (!wifexited(status) || wexitstatus(status) < EXIT_STATUS_BASE ||
        wexitstatus(status) >= EXIT_STATUS_BASE + (int)fail::count) {
        printf("    the stream's process ended with status 0x%x\n", status);
        return fail::crash;
    }
    return (fail)(wexitstatus(status) - EXIT_STATUS_BASE);
}

fail fsync_and_read_back()
{
    for (int k = 0; k < SLOTS; k++) {
        if (!S->f[k].open)
            continue;
        int err = fsync(S->f[k].fd);
        if (err)
            printf("    the stream's fsync of slot %d gave %d\n", k, err);
        FAILS(fail::call, err == 0);
        if (fail kind = verify(k, "after the fsync"); kind != fail::none)
            return kind;
        if (fail kind = check_blocks(k); kind != fail::none)
            return kind;
        if (!R->dio)
            continue;
        // From the disk: whole blocks, the last one past the end.
        int len = (S->f[k].size + 4095) & ~4095;
        int got = pread(S->f[k].dfd, back, len ? len : 4096, 0);
        if (got != S->f[k].size)
            printf("    the direct read of slot %d gave %d, not %d\n", k, got, S->f[k].size);
        FAILS(fail::size, got == S->f[k].size);
        for (int i = 0; i < got; i++)
            if (back[i] != S->bytes[k][i]) {
                printf("    after the fsync, byte %d of slot %d reads %02x from the disk, not %02x\n", i, k, back[i],
                       S->bytes[k][i]);
                return fail::content;
            }
        S->checked++;
    }
    return fail::none;
}

// ---- Kept files ----------------------------------------------------------

int kept_streams[KEPT], nkept;

void tell_file(const char* what, const char* name, const unsigned char* bytes, int size)
{
    quiet_console();
    int n = snprintf(record_line, sizeof record_line, "mix: %s %s %d ", what, name, size);
    n += format_segments(record_line + n, sizeof record_line - 1 - n, bytes, size);
    emit_record(n);
}

// Slot 0's file goes to /m/kK, fsync'd with its directory; the oldest kept
// file goes when there are KEPT.
fail keep_file(int stream)
{
    if (nkept == KEPT) {
        char old[24];
        snprintf(old, sizeof old, "%s/k%d", DIR, kept_streams[0]);
        FAILS(fail::call, sys(NR_UNLINK, (long)old) == 0);
        record("mix: drop k%d", kept_streams[0]);
        memmove(kept_streams, kept_streams + 1, sizeof kept_streams[0] * (KEPT - 1));
        nkept--;
    }
    char path[24];
    snprintf(path, sizeof path, "%s/k%d", DIR, stream);
    FAILS(fail::call, sys(NR_RENAME, (long)S->f[0].path, (long)path) == 0);
    int fd = open(path, O_RDWR);
    FAILS(fail::call, fd >= 0);
    int err = fsync(fd);
    close(fd);
    int dir_err = sync_dir(DIR);
    if (err || dir_err)
        printf("    the kept file's fsync gave %d, its directory's %d\n", err, dir_err);
    FAILS(fail::call, err == 0 && dir_err == 0);
    kept_streams[nkept++] = stream;
    char name[12];
    snprintf(name, sizeof name, "k%d", stream);
    tell_file("keep", name, S->bytes[0], S->f[0].size);
    return fail::none;
}

// Every kept file of the volume, as "file" lines.
int list_kept()
{
    static char names[4096];
    int count = list_names(DIR, names, sizeof names);
    int told = 0;
    for (char* p = names; count > 0 && *p;) {
        char* end = strchr(p, '/');
        if (end)
            *end = 0;
        if (p[0] == 'k' && p[1] >= '0' && p[1] <= '9') {
            char path[48];
            snprintf(path, sizeof path, "%s/%s", DIR, p);
            int fd = open(path, O_RDONLY);
            int got = fd >= 0 ? pread(fd, back, MAXSZ + 1, 0) : fd;
            if (fd >= 0)
                close(fd);
            if (got < 0)
                record("mix: file %s unreadable %d", p, got);
            else
                tell_file("file", p, back, got);
            told++;
        }
        if (!end)
            break;
        p = end + 1;
    }
    return told;
}

// ---- Streams -------------------------------------------------------------

// After a cut is announced: writes and fsyncs of another file, and names
// made and renamed over, until the medium's power goes.
[[noreturn]] void await_cut(int stream)
{
    quiet_console();
    record("mix: ran %d %d %d", counts.streams, counts.steps, counts.checked);
    drain_records();
    // The host's script cuts at the words "cut now", which come last.
    record("mix: stream %d cut now", stream);
    char path[32], tmp[32];
    snprintf(path, sizeof path, "%s/after-cut", DIR);
    snprintf(tmp, sizeof tmp, "%s/after-tmp", DIR);
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    for (int k = 0;; k++) {
        memset(buf, k, 4096);
        if (fd >= 0) {
            pwrite(fd, buf, 4096, (k % 48) * 4096);
            fsync(fd);
        }
        if (k % 4 == 3) {
            int t = open(tmp, O_RDWR | O_CREAT | O_TRUNC, 0644);
            if (t >= 0) {
                pwrite(t, buf, 1000 + k % 3000, 0);
                fsync(t);
                close(t);
                sys(NR_RENAME, (long)tmp, (long)path);
                sync_dir(DIR);
                if (fd >= 0)
                    close(fd);
                fd = open(path, O_RDWR);
            }
        }
        if (fd < 0)
            sys(NR_SYNC);
    }
}

void stream_seed(int seed, int stream)
{
    rng_state = (u32)(seed * 7919 + stream * 104729 + 12345) | 1;
    // Nearby seeds start far apart.
    for (int k = 0; k < 8; k++)
        rnd(2);
}

void reset_state()
{
    memset(S->f, 0, sizeof S->f);
    for (mfile& m : S->f)
        m.fd = m.dfd = -1;
    S->steps = S->checked = S->nlog = 0;
}

// ---- The single user's stream ---------------------------------------------

// In the child, as the ordinary user: the files made, the steps drawn one
// at a time against the model (their ranges follow the sizes) and each
// followed by the comparison, then fsync, the read-back from the disk, the
// orphans closed and the last close.
fail run_steps(int nsteps, int fill_base, bool trace)
{
    for (int k = 0; k < 2; k++) {
        snprintf(S->f[k].path, sizeof S->f[k].path, "%s/%c", DIR, 'a' + k);
        if (fail kind = new_file(k, (int)rnd(3) * 4096 + (int)rnd(5000), fill_base + 60 + k); kind != fail::none)
            return kind;
    }
    for (int i = 0; i < nsteps; i++) {
        __atomic_fetch_add(&S->calls, 1, __ATOMIC_RELAXED);
        step s = make_step();
        S->log[S->nlog++] = s;
        if (trace) {
            printf("  step %d:", i);
            print_step(s);
            printf("\n");
        }
        S->steps++;
        fail kind = apply(s, (fill_base + i) & 0xff);
        if (kind == fail::none)
            kind = verify_all("after the step");
        if (kind != fail::none)
            return kind;
    }
    if (fail kind = fsync_and_read_back(); kind != fail::none)
        return kind;
    for (int k = 2; k < SLOTS; k++)
        close_slot(k);
    for (int k = 0; k < 2; k++)
        close_slot(k);
    for (int k = 0; k < 2; k++) {
        FAILS(fail::call, open_slot(k, 0) == 0);
        if (fail kind = verify(k, "after the last close"); kind != fail::none)
            return kind;
        close_slot(k);
    }
    return fail::none;
}

// In the parent, after the child's part: the volume unmounted and mounted
// again and both files compared once more.
fail after_remount(const char* what)
{
    int err = remount_fs();
    if (err)
        printf("    the %s gave %d\n", what, err);
    FAILS(fail::mount, err == 0);
    for (int k = 0; k < 2; k++) {
        mfile& m = S->f[k];
        m.fd = open(m.path, O_RDONLY);
        FAILS(fail::call, m.fd >= 0);
        m.open = true;
        fail kind = verify(k, what);
        close(m.fd);
        m.open = false;
        m.fd = -1;
        if (kind != fail::none)
            return kind;
    }
    return fail::none;
}

// ---- Two or three users at once --------------------------------------------

// Each user's calls on the shared files: no model, but every answer one
// the filesystem may give.  The letters as above; a mapped read or store
// runs in a child, since another user may cut the file under it.
constexpr char MULTI_KINDS[] = "WWWRDDEEMMFFFTTNUSQ";

bool answer_ok(char kind, long got)
{
    if (got >= 0)
        return true;
    if (got == -ENOSPC)
        return tight || kind == 'W' || kind == 'D' || kind == 'T' || kind == 'F' || kind == 'N' || kind == 'U';
    // A direct transfer into or out of a mapping whose page another user
    // cut away.
    if (got == -EFAULT)
        return kind == 'E' || kind == 'D';
    return false;
}

fail user_calls(int user, int ncalls, int seed, int stream, bool trace)
{
    rng_state = (u32)(seed * 31 + stream * 7717 + user * 104729) | 1;
    int fd[2], dfd[2];
    volatile unsigned char* map[2];
    const char* names[2] = {"/m/a", "/m/b"};
    for (int f = 0; f < 2; f++) {
        // Another user may have unlinked the file and not made it again yet.
        fd[f] = open(names[f], O_RDWR | O_CREAT, 0666);
        dfd[f] = R->dio ? open(names[f], O_RDWR | O_DIRECT | O_CREAT, 0666) : -1;
        FAILS(fail::call, fd[f] >= 0 && (!R->dio || dfd[f] >= 0));
        map[f] = (volatile unsigned char*)mmap(nullptr, MAXSZ, PROT_READ | PROT_WRITE, MAP_SHARED, fd[f], 0);
        FAILS(fail::call, !mmap_failed((void*)map[f]));
    }
    for (int i = 0; i < ncalls; i++) {
        __atomic_fetch_add(&S->calls, 1, __ATOMIC_RELAXED);
        char kind = MULTI_KINDS[rnd(sizeof MULTI_KINDS - 1)];
        int f = (int)rnd(2), o = 1 - f;
        long size = file_size(fd[f]);
        int off, len;
        int align = (kind == 'D' || kind == 'E') ? (R->dio && rnd(2) ? R->dio : 4096) : 0;
        pick_range((int)(size > 0 ? size : 0), align, &off, &len);
        int fill = (stream * 13 + user * 64 + i) & 0xff;
        long got = 0;
        switch (kind) {
        case 'W':
            for (int k = 0; k < len; k++)
                buf[k] = data_byte(off + k, fill);
            got = pwrite(fd[f], buf, len, off);
            break;
        case 'R':
            got = pread(fd[f], back, len, off);
            break;
        case 'D':
            if (!R->dio)
                break;
            got = pwrite(dfd[f], rnd(2) ? (const void*)buf : (const void*)(map[o] + off), len, off);
            break;
        case 'E':
            if (!R->dio)
                break;
            got = pread(dfd[f], rnd(2) ? (void*)back : (void*)(map[rnd(2) ? f : o] + off), len, off);
            break;
        case 'M': {
            int stopped = store_bytes(map[f], off, off + len, fill, true);
            FAILS(fail::crash, stopped >= 0);
            break;
        }
        case 'Q': {
            pid_t pid = fork();
            if (pid == 0) {
                unsigned sum = 0;
                for (int k = off; k < off + len; k++)
                    sum += map[f][k];
                exit_(sum & 1);
            }
            int status = -1;
            FAILS(fail::crash, pid > 0 && waitpid(pid, &status, 0) == pid);
            FAILS(fail::crash, wifexited(status) || (wifsignaled(status) && wtermsig(status) == SIGBUS));
            break;
        }
        case 'F': {
            int mode = FALLOC_MODES[rnd(sizeof FALLOC_MODES / sizeof FALLOC_MODES[0])];
            got = fallocate(fd[f], mode, off, len);
            bool served = (mode == 0 && (R->falloc & FA_PLAIN)) || (mode == FALLOC_KEEP_SIZE && (R->falloc & FA_KEEP)) ||
                          (mode == (FALLOC_PUNCH_HOLE | FALLOC_KEEP_SIZE) && (R->falloc & FA_PUNCH));
            if (!served && got != -EOPNOTSUPP) {
                printf("    user %d: fallocate(mode %d) gave %ld, not EOPNOTSUPP\n", user, mode, got);
                return fail::call;
            }
            if (!served)
                got = 0;
            break;
        }
        case 'T':
            got = sys(NR_FTRUNCATE, fd[f], rnd(2) && size > 0 ? rnd((u32)size) : size + rnd(32768));
            break;
        case 'N':
        case 'U': {
            // A new file renamed over the shared one, or the shared one
            // unlinked and made anew; every user keeps what it has open.
            char path[24];
            snprintf(path, sizeof path, "/m/n%d", user);
            const char* to = kind == 'N' ? names[f] : path;
            if (kind == 'U') {
                got = sys(NR_UNLINK, (long)names[f]);
                if (got == -ENOENT)
                    got = 0;
                path[0] = 0;
                to = names[f];
            }
            int nfd = open(kind == 'N' ? path : to, O_RDWR | O_CREAT, 0666);
            if (nfd < 0) {
                got = nfd;
                break;
            }
            got = pwrite(nfd, buf, 1 + rnd(4096), 0);
            close(nfd);
            if (got >= 0 && kind == 'N')
                got = sys(NR_RENAME, (long)path, (long)to);
            break;
        }
        case 'S':
            got = rnd(2) ? fsync(fd[f]) : sys(NR_FDATASYNC_, fd[f]);
            break;
        }
        if (trace)
            printf("  user %d call %d: %c%c %d+%d gave %ld\n", user, i, kind, "ab"[f], off, len, got);
        if (!answer_ok(kind, got)) {
            printf("    user %d, call %d: %c on /m/%c, %d+%d, gave %ld\n", user, i, kind, "ab"[f], off, len, got);
            return fail::call;
        }
        __atomic_fetch_add(&S->steps, 1, __ATOMIC_RELAXED);
    }
    return fail::none;
}

// The files must read the same through the cache and from the disk once
// the users are done, and again after a remount.
fail settle_shared(bool remount)
{
    static unsigned char cached[2][MAXSZ + 4096];
    int sizes[2];
    const char* names[2] = {"/m/a", "/m/b"};
    for (int f = 0; f < 2; f++) {
        int fd = open(names[f], O_RDWR);
        FAILS(fail::call, fd >= 0);
        int err = fsync(fd);
        if (err)
            printf("    the fsync of %s after the users gave %d\n", names[f], err);
        FAILS(fail::call, err == 0);
        long long size = file_size(fd);
        sizes[f] = pread(fd, cached[f], MAXSZ + 4096, 0);
        close(fd);
        if (sizes[f] != size)
            printf("    %s reads %d bytes, its size is %lld\n", names[f], sizes[f], size);
        FAILS(fail::size, sizes[f] == size);
        if (R->dio) {
            int dfd = open(names[f], O_RDONLY | O_DIRECT);
            FAILS(fail::call, dfd >= 0);
            int got = pread(dfd, back, (sizes[f] + 4095 + 4096) & ~4095, 0);
            close(dfd);
            if (got != sizes[f])
                printf("    %s reads %d bytes from the disk, %d through the cache\n", names[f], got, sizes[f]);
            FAILS(fail::size, got == sizes[f]);
            for (int k = 0; k < got; k++)
                if (back[k] != cached[f][k]) {
                    printf("    byte %d of %s reads %02x from the disk, %02x through the cache\n", k, names[f],
                           back[k], cached[f][k]);
                    return fail::content;
                }
        }
        S->checked++;
    }
    if (!remount)
        return fail::none;
    int err = remount_fs();
    if (err)
        printf("    the remount after the users gave %d\n", err);
    FAILS(fail::mount, err == 0);
    for (int f = 0; f < 2; f++) {
        int fd = open(names[f], O_RDONLY);
        FAILS(fail::call, fd >= 0);
        int got = pread(fd, back, MAXSZ + 4096, 0);
        close(fd);
        if (got != sizes[f] || memcmp(back, cached[f], got)) {
            printf("    %s reads %d bytes after the remount, %d before it%s\n", names[f], got, sizes[f],
                   got == sizes[f] ? ", other bytes" : "");
            return got == sizes[f] ? fail::content : fail::size;
        }
        S->checked++;
    }
    return fail::none;
}

fail multi_stream(int seed, int stream, int ncalls, bool trace)
{
    stream_seed(seed, stream);
    int users = 2 + (int)rnd(2);
    const char* names[2] = {"/m/a", "/m/b"};
    for (int f = 0; f < 2; f++) {
        int fd = open(names[f], O_RDWR | O_CREAT | O_TRUNC, 0666);
        FAILS(fail::call, fd >= 0 || (tight && fd == -ENOSPC));
        if (fd < 0)
            return fail::nospace;
        long got = pwrite(fd, buf, 4096 + rnd(60000), 0);
        FAILS(fail::call, got > 0 || (tight && got == -ENOSPC));
        if (R->owners)
            FAILS(fail::call, sys(NR_FCHMOD, fd, 0666) == 0);
        close(fd);
    }
    pid_t pid[3];
    for (int u = 0; u < users; u++) {
        pid[u] = fork();
        if (pid[u] == 0) {
            // Every user may open what another made.
            sys(NR_UMASK, 0);
            if (!become_user_on(NOBODY - u, u & 1))
                exit_(EXIT_STATUS_BASE + (int)fail::call);
            exit_(EXIT_STATUS_BASE + (int)user_calls(u, ncalls, seed, stream, trace));
        }
    }
    int status[3] = {-1, -1, -1};
    bool ended[3] = {users < 1, users < 2, users < 3};
    watch(&S->calls, stream, [&] {
        for (int u = 0; u < users; u++)
            if (!ended[u] && waitpid(pid[u], &status[u], WNOHANG) != 0)
                ended[u] = true;
        return ended[0] && ended[1] && ended[2];
    });
    fail worst = fail::none;
    for (int u = 0; u < users; u++) {
        if (!wifexited(status[u]) || wexitstatus(status[u]) < EXIT_STATUS_BASE ||
            wexitstatus(status[u]) >= EXIT_STATUS_BASE + (int)fail::count) {
            printf("    user %d ended with status 0x%x\n", u, status[u]);
            worst = fail::crash;
        } else if (worst == fail::none) {
            worst = (fail)(wexitstatus(status[u]) - EXIT_STATUS_BASE);
        }
    }
    if (worst != fail::none)
        return worst;
    return settle_shared(true);
}

// ---- The run ---------------------------------------------------------------

constexpr const char* stream_names[] = {"/m/a", "/m/b", "/m/n", "/m/n0", "/m/n1", "/m/n2"};

void remove_stream_files()
{
    for (const char* path : stream_names)
        sys(NR_UNLINK, (long)path);
}

void count_failure(fail kind, int stream)
{
    counts.failures++;
    counts.by_kind[(int)kind]++;
    record("mix: FAIL %s %d", fail_names[(int)kind], stream);
}

fail one_stream(int seed, int stream, bool full, int nsteps, int cut_every, bool trace)
{
    stream_seed(seed, stream);
    bool multi = stream % 4 == 3;
    bool keep = !multi && stream % 3 == 0;
    bool cut = !multi && R->cuts != cut_rule::none && cut_every && rnd((u32)cut_every) == 0;
    long free_blocks = statfs_free(DIR);
    tight = full || free_blocks < 1024;
    record("mix: stream %d%s%s%s", stream, multi ? " users" : "", full ? " full" : "", cut ? " cut" : "");
    if (multi) {
        fail kind = multi_stream(seed, stream, 4 * nsteps, trace);
        counts.steps += S->steps;
        counts.checked += S->checked;
        S->steps = S->checked = 0;
        remove_stream_files();
        if (kind == fail::nospace)
            record("mix: stream %d ended early: no room for a new file", stream);
        return kind == fail::nospace ? fail::none : kind;
    }
    reset_state();
    u32 start = rng_state + 1;
    int fill_base = (stream * 37) & 0xff;
    fail kind = in_child(NOBODY, (int)(stream & 1), stream, [&] {
        rng_state = start | 1;
        return run_steps(nsteps, fill_base, trace);
    });
    if (kind == fail::none)
        kind = after_remount("remount");
    counts.steps += S->steps;
    counts.checked += S->checked;
    if (kind == fail::nospace) {
        record("mix: stream %d ended early: no room for a new file", stream);
        remove_stream_files();
        return fail::none;
    }
    if (kind != fail::none) {
        printf("    stream %d (seed %d) on %s%s:", stream, seed, R->mode, full ? " nearly full" : "");
        for (int i = 0; i < S->nlog; i++)
            print_step(S->log[i]);
        printf("\n");
        remove_stream_files();
        return kind;
    }
    if (keep || cut)
        if (fail k = keep_file(stream); k != fail::none) {
            remove_stream_files();
            return k;
        }
    if (cut) {
        counts.streams++;
        await_cut(stream);
    }
    remove_stream_files();
    return fail::none;
}

void run(int seed, int from, int streams, int full_from, int nsteps, int cut_every, bool trace)
{
    int err = first_mount();
    if (err) {
        printf("mix: mount of %s failed: %d\n", R->mode, err);
        count_failure(fail::mount, from);
        return;
    }
    remove_stream_files();
    sys(NR_UNLINK, (long)"/m/after-cut");
    sys(NR_UNLINK, (long)"/m/after-tmp");
    // Kept files the last boots left (a run resumed after a cut).
    static char names[4096];
    int count = list_names(DIR, names, sizeof names);
    for (char* p = names; count > 0 && *p;) {
        char* end = strchr(p, '/');
        if (end)
            *end = 0;
        if (p[0] == 'k' && p[1] >= '0' && p[1] <= '9' && nkept < KEPT) {
            int n = 0;
            for (const char* q = p + 1; *q >= '0' && *q <= '9'; q++)
                n = n * 10 + (*q - '0');
            int at = nkept++;
            while (at > 0 && kept_streams[at - 1] > n) {
                kept_streams[at] = kept_streams[at - 1];
                at--;
            }
            kept_streams[at] = n;
        }
        if (!end)
            break;
        p = end + 1;
    }
    bool filled = false;
    for (int k = from; k < streams; k++) {
        bool full = k >= full_from;
        if (full && !filled) {
            if (fill_volume(3 * MAXSZ, DIR, R->owners, true)) {
                printf("mix: the filler failed\n");
                count_failure(fail::call, k);
            }
            filled = true;
        }
        fail kind = one_stream(seed, k, full, nsteps, cut_every, trace);
        counts.streams++;
        if (kind != fail::none) {
            count_failure(kind, k);
            if (remount_fs()) {
                printf("    the volume could not be mounted again\n");
                break;
            }
        }
    }
    sys(NR_UNLINK, (long)"/m/filler");
    // What the kept files hold once mounted again.
    if (remount_fs() == 0)
        list_kept();
    if (unmount_fs())
        printf("mix: the last unmount failed\n");
    quiet_console();
    int n = snprintf(record_line, sizeof record_line, "mix: done %d %d %d %d", counts.streams, counts.failures,
                     counts.steps, counts.checked);
    for (int k = 1; k < (int)fail::count; k++)
        if (counts.by_kind[k])
            n += snprintf(record_line + n, sizeof record_line - n, " %s=%d", fail_names[k], counts.by_kind[k]);
    emit_record(n);
}

// ---- A direct read against a truncation -----------------------------------

// "race MODE ROUNDS": direct reads of a page inside a file on one CPU while
// a child on the other CPU cuts the file short below that page and grows it
// again: a read must give between 0 and its length, never a count below
// zero, whatever size it met.
int race_read_truncate(int rounds)
{
    constexpr int SPAN = 65536, AT = 2560, LEN = 512;
    volatile int* stop = (volatile int*)shared_page(4096);
    int fd = open("/m/r", O_RDWR | O_CREAT | O_TRUNC, 0666);
    if (!stop || fd < 0 || !R->dio)
        return -1;
    memset(buf, 0x5d, SPAN);
    if (pwrite(fd, buf, SPAN, 0) != SPAN || fsync(fd))
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        pin_to(1);
        while (!*stop) {
            sys(NR_FTRUNCATE, fd, AT - 1107);
            sys(NR_FTRUNCATE, fd, SPAN);
        }
        exit_(0);
    }
    pin_to(0);
    int dfd = open("/m/r", O_RDONLY | O_DIRECT);
    int bad = 0, short_reads = 0;
    for (int k = 0; k < rounds && dfd >= 0; k++) {
        int got = pread(dfd, back, LEN, AT);
        if (got < 0 || got > LEN) {
            if (bad++ < 4)
                printf("    round %d: a direct read of %d at %d gave %d\n", k, LEN, AT, got);
        } else if (got < LEN) {
            short_reads++;
        }
    }
    *stop = 1;
    int status;
    waitpid(pid, &status, 0);
    close(dfd);
    close(fd);
    sys(NR_UNLINK, (long)"/m/r");
    record("mix: race %d rounds, %d short, %d bad", rounds, short_reads, bad);
    return bad;
}

// The orders: words and numbers of one line.
struct order_line {
    char words[3][24];
    int nums[5];
    bool trace;
    bool list_first;  // "list-first": the cut volume on /dev/sdb is listed before the run
};

order_line read_order()
{
    static char line[120];
    read_orders_line("mix: orders?", line, sizeof line);
    order_line o{};
    const char* p = line;
    int w = 0, k = 0;
    while (*p) {
        while (*p == ' ' || *p == '\r')
            p++;
        if (!*p)
            break;
        if (*p >= '0' && *p <= '9') {
            int v = 0;
            while (*p >= '0' && *p <= '9')
                v = v * 10 + (*p++ - '0');
            if (k < 5)
                o.nums[k++] = v;
            continue;
        }
        int l = 0;
        char word[24];
        while (*p && *p != ' ' && *p != '\r' && l < 23)
            word[l++] = *p++;
        word[l] = 0;
        while (*p && *p != ' ')
            p++;
        if (!strcmp(word, "trace"))
            o.trace = true;
        else if (!strcmp(word, "list-first"))
            o.list_first = true;
        else if (w < 3)
            memcpy(o.words[w++], word, l + 1);
    }
    return o;
}

}  // namespace

int main(int, char**, char**)
{
    if (set_up_root() || mkdir(DIR)) {
        printf("mix: set-up failed\n");
        return 100;
    }
    constexpr int O_NOCTTY = 0x800;
    records_fd = open("/dev/ttyS1", O_WRONLY | O_NOCTTY);
    S = (stream_state*)shared_page(sizeof(stream_state));
    if (!S)
        return 101;
    order_line o = read_order();
    R = rules_named(o.words[1]);
    if (!R) {
        printf("mix: no rules for '%s'\n", o.words[1]);
        return 102;
    }
    // What a cut may cost, for the host's judgement of the files after one.
    constexpr const char* cut_rule_names[] = {"none", "keeps", "torn-may-lose"};
    record("mix: rules %s cuts %s", R->mode, cut_rule_names[(int)R->cuts]);
    source = R->source;
    if (!strcmp(o.words[0], "list") || o.list_first) {
        if (o.list_first)
            source = "/dev/sdb";
        int err = mount_fs(false);
        if (err) {
            printf("mix: mount of %s failed: %d\n", R->mode, err);
            record("mix: not listed");
            if (!o.list_first)
                return 103;
        } else {
            long ts[2] = {5, 0};
            sys(nr::nanosleep, (long)ts, 0);
            int n = list_kept();
            record("mix: listed %d, unmount %d", n, unmount_fs());
        }
        source = R->source;
        if (!o.list_first) {
            drain_records();
            return 0;
        }
    }
    if (!strcmp(o.words[0], "race")) {
        if (first_mount())
            return 103;
        race_read_truncate(o.nums[0] ? o.nums[0] : 20000);
        unmount_fs();
        drain_records();
        return 0;
    }
    // go MODE SEED FROM STREAMS FULL
    int streams = o.nums[2] ? o.nums[2] : 8;
    run(o.nums[0], o.nums[1], streams, o.nums[3] ? o.nums[3] : streams / 2, setting("mix", "steps", 30),
        setting("mix", "cut_every", 6), o.trace);
    drain_records();
    return 0;
}
