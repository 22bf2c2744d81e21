// Delayed-allocation space accounting on ext4 (resvcheck.py): sequences of
// buffered writes (also cut short by a fault in the source), stores through
// a shared mapping, direct reads and writes, fallocate, hole punching,
// truncation, writes by an ordinary user into a set-id file and two such
// users at once on the two CPUs, on a file of each volume of the campaign
// (ext4_campaign.h): 1 KiB blocks, 4 KiB blocks, 1 KiB blocks mapped by
// indirect blocks (which refuse fallocate), and 1 KiB and 4 KiB blocks in
// clusters of 16 (which refuse to punch holes), each also nearly full,
// where the calls run as an ordinary user and may meet ENOSPC.  Some rows of
// the table add fsyncs under journal commits forced from the other CPU,
// direct writes when only root's blocks are left, new files renamed over
// the open one, stores racing a direct write or each other on the two
// CPUs, and files written until the volume is full.  After each sequence
// and its fsync (and after every fsync inside it) FIEMAP shows no delayed
// extent and no written one past the end of file, no block is counted as
// delayed, the file reads back what
// the calls left in it, the free blocks have dropped by exactly the blocks
// it holds, and deleting it gives every one of them back.  Some files are
// kept for the host's e2fsck (every one with a short copy among them), and
// some streams end in a power cut right after their fsyncs, after which the
// host compares the kept files with what they held.  A table of sequences
// comes first; then a seeded random mix ("resv_streams=N resv_seed=S
// resv_cut_every=C resv_pair_loops=L" on the command line), whose failed
// streams are reported with their calls while the run goes on.
#include "ext4_campaign.h"

namespace {

using namespace campaign;

constexpr unsigned S_ISUID = 04000, S_ISGID = 02000;

// Every call stays below this offset.
constexpr int SPAN = 128 * 1024;

// short: a writev whose second buffer is unmapped, so that the copy
// stops short inside a page whose blocks write_begin reserved; store:
// through the shared mapping, within the size; dwrite: direct, on block
// boundaries; setid: the file made set-id, then written by an ordinary
// user, which drops the bits; pair: two ordinary users at once on the two
// CPUs, each with calls of its own in its half of the range; commits:
// rounds of writes into every other page of the range, each ending in an
// fsync and its checks, while the other CPU forces journal commits;
// fulldw: a direct write by an ordinary user while a file takes every
// block that user may still have; rename: a new file of one byte renamed
// over the file, whose calls then go on in the open one; race: rounds of a
// direct write into a new file while the other CPU stores into the same
// page; pagestores: rounds of stores from both CPUs at once into pages of
// the same runs; fill: files of off bytes written until the volume is
// full, then deleted; droprace: rounds in which the delayed blocks past a
// new end of file go while the other CPU's store faults in a block of the
// same cluster; syncdrop: rounds of an fsync while the other CPU's
// truncation drops delayed blocks of a cluster whose other delayed block
// the fsync is writing out; fulldr, fulldra: a direct read by an
// ordinary user, synchronous or asynchronous, into a shared mapping of
// another file whose pages find no block; ownread: a direct read of the
// file into its own shared mapping at the same offsets, whose pinning
// faults give the holes there blocks; holeread: rounds of a direct read
// of a file of holes into a shared mapping of another file just stored
// into, while the other CPU writes that file back; holecache: rounds of
// writes into a file's holes while the other CPU's buffered read looks one
// of its holes up; syncprealloc: rounds of an fsync writing delayed blocks
// out into preallocated space while the other CPU writes a block of their
// cluster past it.  The table alone has the last fourteen.
enum class op : char {
    write, dread, falloc, keep, punch, trunc, sync, shortw, store, dwrite, setid, pair, commits, fulldw, rename, race,
    pagestores, fill, droprace, syncdrop, fulldr, fulldra, ownread, holeread, holecache, syncprealloc
};

struct step {
    op kind;
    int off, len;  // trunc: the new size in off
};

// What the file must hold: its bytes and size as the calls left them.
unsigned char model[SPAN];
int model_size;
// The size of the file renamed over the one the calls go to, or -1.
int renamed_size;
int seq_fill;

// The volume a stream runs on and how: nearly full, its calls may meet
// ENOSPC and the model follows what they report.
struct target {
    const volume* v;
    bool full;
    long base_free;
};

// The file through one shared mapping of the whole span, for op::store.
volatile unsigned char* mapped;

// Direct writes go on whole blocks.
step block_aligned(const volume& v, step s)
{
    s.off &= ~(v.bsize - 1);
    s.len = (s.len + v.bsize - 1) & ~(v.bsize - 1);
    if (s.off + s.len > SPAN)
        s.len = SPAN - s.off;
    return s;
}

// What a call that wrote bytes [off, off + len) with data of fill leaves
// in the model.
void model_write(int off, int len, int fill, bool grows)
{
    for (int k = 0; k < len; k++)
        model[off + k] = data_byte(off + k, fill);
    if (grows && len > 0 && off + len > model_size)
        model_size = off + len;
}

// The stores of op::store stay within the size as it stood before.
int store_end(const step& s, int size) { return s.off + s.len < size ? s.off + s.len : size; }

// What one call of a writer did: the bytes it wrote (write, store,
// dwrite), or for a punch that met ENOSPC -1, its range left unknown.
struct outcome {
    fail kind;
    int done;
    outcome(fail k, int d = 0) : kind(k), done(d) {}
};

// A count a call returned: all of it, or on a nearly full volume any part
// of it or ENOSPC.
bool count_ok(const target& t, long got, int want)
{
    return got == want || (t.full && (got == -ENOSPC || (got >= 0 && got < want)));
}

// One call of a writer: done by the caller's process, its effect on the
// model applied by apply_effect with what the call did.
outcome perform(const target& t, int fd, int dfd, const step& s, int fill, int size)
{
    static unsigned char buf[SPAN];
    static unsigned char dbuf[SPAN] __attribute__((aligned(4096)));
    const volume& v = *t.v;
    switch (s.kind) {
    case op::write: {
        for (int k = 0; k < s.len; k++)
            buf[k] = data_byte(s.off + k, fill);
        long got = pwrite(fd, buf, s.len, s.off);
        if (!count_ok(t, got, s.len))
            printf("    pwrite of %d at %d gave %ld\n", s.len, s.off, got);
        FAILS(fail::call, count_ok(t, got, s.len));
        return {fail::none, got > 0 ? (int)got : 0};
    }
    case op::store: {
        int end = store_end(s, size);
        if (end <= s.off)
            return {fail::none, 0};
        int stopped = store_bytes(mapped, s.off, end, fill, t.full);
        FAILS(fail::call, stopped == end || (t.full && stopped >= s.off));
        return {fail::none, stopped - s.off};
    }
    case op::dwrite: {
        step a = block_aligned(v, s);
        for (int k = 0; k < a.len; k++)
            dbuf[k] = data_byte(a.off + k, fill);
        long got = pwrite(dfd, dbuf, a.len, a.off);
        if (!count_ok(t, got, a.len))
            printf("    direct pwrite of %d at %d gave %ld\n", a.len, a.off, got);
        FAILS(fail::call, count_ok(t, got, a.len));
        return {fail::none, got > 0 ? (int)got : 0};
    }
    case op::keep: {
        if (!v.extents)
            return {fail::none, 0};
        int err = fallocate(fd, FALLOC_KEEP_SIZE, s.off, s.len);
        FAILS(fail::call, err == 0 || (t.full && err == -ENOSPC));
        return {fail::none, 0};
    }
    case op::punch: {
        // Clustered volumes refuse to punch holes.
        int err = fallocate(fd, FALLOC_PUNCH_HOLE | FALLOC_KEEP_SIZE, s.off, s.len);
        if (v.cluster > 1)
            FAILS(fail::call, err == -EOPNOTSUPP);
        else
            FAILS(fail::call, err == 0 || (t.full && err == -ENOSPC));
        return {fail::none, err == -ENOSPC ? -1 : 0};
    }
    default:
        return {fail::call, 0};
    }
}

// A punch that failed for want of space may have zeroed any of its range:
// every byte must hold what it held or zero, and the model takes what it
// finds.
fail adopt_punched(int fd, int off, int len)
{
    static unsigned char back[SPAN];
    int end = off + len < model_size ? off + len : model_size;
    if (end <= off)
        return fail::none;
    FAILS(fail::call, pread(fd, back, end - off, off) == end - off);
    for (int k = off; k < end; k++) {
        if (back[k - off] && back[k - off] != model[k])
            printf("    byte %d reads %02x after a failed punch, not %02x or 00\n", k, back[k - off], model[k]);
        FAILS(fail::content, !back[k - off] || back[k - off] == model[k]);
        model[k] = back[k - off];
    }
    return fail::none;
}

fail apply_effect(const target& t, int fd, const step& s, int fill, int done)
{
    switch (s.kind) {
    case op::write:
        model_write(s.off, done, fill, true);
        break;
    case op::store:
        model_write(s.off, done, fill, false);
        break;
    case op::dwrite:
        model_write(block_aligned(*t.v, s).off, done, fill, true);
        break;
    case op::punch: {
        if (t.v->cluster > 1)
            break;
        if (done < 0)
            return adopt_punched(fd, s.off, s.len);
        int end = s.off + s.len < model_size ? s.off + s.len : model_size;
        if (end > s.off)
            memset(model + s.off, 0, end - s.off);
        break;
    }
    default:
        break;
    }
    return fail::none;
}

// The calls of one writer of op::pair, all within [from, to).
constexpr int PAIR_CALLS = 4;

void pair_calls(const step& s, int half, step* out)
{
    static const op kinds[] = {op::write, op::write, op::store, op::punch, op::dwrite, op::keep};
    int mid = (s.off + s.len / 2 + 4095) & ~4095;
    int from = half ? mid : s.off, to = half ? s.off + s.len : mid;
    u32 r = (u32)(s.off * 131 + s.len * 7 + half) | 1;
    for (int j = 0; j < PAIR_CALLS; j++) {
        r ^= r << 13;
        r ^= r >> 17;
        r ^= r << 5;
        step& c = out[j];
        c.kind = kinds[r % 6];
        if (to <= from) {
            c.kind = op::keep;
            c.off = from;
            c.len = 1;
            continue;
        }
        c.off = from + (int)((r >> 8) % (u32)(to - from));
        c.len = 1 + (int)((r >> 4) % (u32)(to - c.off));
        if (c.kind == op::dwrite) {
            // Whole pages, so that both volumes' blocks stay in the half.
            c.off &= ~4095;
            if (c.off < from)
                c.off = from;
            c.len = ((c.off + c.len + 4095) & ~4095) - c.off;
            if (c.off + c.len > to)
                c.kind = op::write, c.len = to - c.off;
        }
    }
}

// After a fsync: no delayed extent anywhere in the file, and nothing
// written past the end of file.
fail check_extents(const target& t, int fd)
{
    bad_extent e;
    bool bad = find_bad_extent(fd, 0, 2 * SPAN, model_size, t.v->bsize, &e);
    if (bad)
        printf("    FIEMAP shows %lld bytes at %lld (flags %x) %s after fsync, size %d\n", e.length, e.at, e.flags,
               e.delayed() ? "delayed" : "written past the end of file", model_size);
    FAILS(fail::fiemap, !bad);
    return fail::none;
}

long statfs_avail(const char* path)
{
    unsigned int buf[17];
    if (sys(NR_STATFS, (long)path, (long)buf))
        return -1;
    return buf[7];  // f_bavail
}

long statfs_blocks(const char* path)
{
    unsigned int buf[17];
    if (sys(NR_STATFS, (long)path, (long)buf))
        return -1;
    return buf[3];
}

// Each gap between the written pages ends a run of the fsync's write-out;
// a commit forced in between writes what it can of the file's ordered
// pages and passes over the delayed ones, which the fsync must still write.
constexpr int COMMIT_ROUNDS = 8;

fail fsync_under_commits(const target& t, int fd, const step& s, int fill)
{
    static unsigned char buf[4096];
    int ofd = open("/mnt/y", O_RDWR | O_CREAT | O_TRUNC, 0644);
    FAILS(fail::call, ofd >= 0);
    pin_to(0);
    pid_t pid = fork();
    if (pid == 0) {
        pin_to(1);
        // A pause of varying length, so that the commits start at every
        // point of the other CPU's write-out.
        for (u32 k = 1;; k++) {
            for (u32 spin = (k * 2654435761u) >> 20; spin; spin--)
                asm volatile("");
            if (sys(NR_FCHMOD, ofd, k & 1 ? 0600 : 0644) || fsync(ofd))
                exit_(251);
        }
    }
    fail kind = pid > 0 ? fail::none : fail::call;
    for (int round = 0; round < COMMIT_ROUNDS && kind == fail::none; round++) {
        // Fresh delayed blocks each round.
        if (sys(NR_FTRUNCATE, fd, 0)) {
            kind = fail::call;
            break;
        }
        memset(model, 0, sizeof model);
        model_size = 0;
        for (int at = s.off & ~4095; at < s.off + s.len && at + 4096 <= SPAN; at += 2 * 4096) {
            for (int k = 0; k < 4096; k++)
                buf[k] = data_byte(at + k, fill + round);
            long got = pwrite(fd, buf, 4096, at);
            if (!count_ok(t, got, 4096)) {
                printf("    round %d: pwrite of 4096 at %d gave %ld\n", round, at, got);
                kind = fail::call;
                break;
            }
            model_write(at, got > 0 ? (int)got : 0, fill + round, true);
        }
        if (kind != fail::none)
            break;
        if (fsync(fd)) {
            printf("    round %d: fsync failed\n", round);
            kind = fail::call;
            break;
        }
        long delayed = delayed_blocks(*t.v);
        if (delayed) {
            printf("    round %d: %ld blocks still counted as delayed after the fsync\n", round, delayed);
            kind = fail::delayed;
            break;
        }
        kind = check_extents(t, fd);
    }
    int status = 0;
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    pin_to(-1);
    close(ofd);
    FAILS(fail::call, sys(NR_UNLINK, (long)"/mnt/y") == 0);
    if (kind == fail::none && !wifsignaled(status))
        printf("    the process forcing commits ended with status 0x%x\n", status);
    FAILS(fail::call, kind != fail::none || wifsignaled(status));
    return kind;
}

// /mnt/fill takes every block the ordinary user may still have (root's
// file leaves the blocks reserved for root); the caller deletes it.
fail fill_for_user(const target& t)
{
    static unsigned char chunk[65536];
    const volume& v = *t.v;
    int ffd = open("/mnt/fill", O_RDWR | O_CREAT | O_TRUNC, 0600);
    FAILS(fail::call, ffd >= 0);
    memset(chunk, 0x5a, sizeof chunk);
    // Preallocated, or written where files cannot preallocate (their
    // write-out gives back what the reservations overestimated); root may
    // take reserved blocks for the file's map, an ordinary user (a nearly
    // full pass's) may not and meets ENOSPC first.
    fail kind = fail::none;
    long end = 0;
    for (long left; kind == fail::none && (left = statfs_avail("/mnt") * v.bsize) > 0;) {
        if (v.extents && fallocate(ffd, 0, (int)end, (int)left) == 0) {
            end += left;
            continue;
        }
        int n = left < (long)sizeof chunk ? (int)left : (int)sizeof chunk;
        int got = pwrite(ffd, chunk, n, (int)end);
        if (t.full && got == -ENOSPC)
            break;
        if (got <= 0 || (got < n && !t.full)) {
            printf("    the file filling the volume: pwrite of %d at %ld gave %d\n", n, end, got);
            kind = fail::call;
            break;
        }
        end += got;
        if (got == left && fsync(ffd))
            kind = fail::call;
    }
    close(ffd);
    return kind;
}

// With the volume full for the ordinary user, that user's direct write
// either fails with ENOSPC having changed nothing, or writes a part (into
// blocks the file has already) and says how much.
fail direct_write_when_full(const target& t, int fd, const step& s, int fill)
{
    static unsigned char dbuf[SPAN] __attribute__((aligned(4096)));
    const volume& v = *t.v;
    step a = block_aligned(v, s);
    fail kind = fill_for_user(t);
    pid_t pid = -1;
    if (kind == fail::none && sys(NR_FCHMOD, fd, 0666) == 0) {
        for (int k = 0; k < a.len; k++)
            dbuf[k] = data_byte(a.off + k, fill);
        pid = fork();
        if (pid == 0) {
            if (!become_nobody_on(1))
                exit_(250);
            int ufd = open("/mnt/r", O_RDWR | O_DIRECT);
            long got = ufd < 0 ? -1 : pwrite(ufd, dbuf, a.len, a.off);
            exit_(got == -ENOSPC ? 200 : got >= 0 && got <= a.len && got % v.bsize == 0 ? got / v.bsize : 251);
        }
    }
    int status = -1;
    bool waited = pid > 0 && waitpid(pid, &status, 0) == pid && wifexited(status);
    FAILS(fail::call, sys(NR_UNLINK, (long)"/mnt/fill") == 0);
    if (kind != fail::none)
        return kind;
    int code = waited ? wexitstatus(status) : 251;
    if (code != 200 && code > a.len / v.bsize)
        printf("    the direct write of %d at %d by an ordinary user ended with status 0x%x\n", a.len, a.off, status);
    FAILS(fail::call, code <= a.len / v.bsize || code == 200);
    if (code != 200)
        model_write(a.off, code * v.bsize, fill, true);
    return fail::none;
}

// With the volume full for the ordinary user, that user reads [s.off,
// s.off + s.len) of the file directly into the same range of a shared
// mapping of /mnt/e, whose first page there holds data and whose pages
// after it are holes (a cluster further on): their faults find no block,
// so the read stops after the first page.  It must say how far it got: the
// pages of /mnt/e hold the file's bytes exactly that far and their own
// after it.
namespace aio {
constexpr long NR_IO_SETUP = 4241, NR_IO_GETEVENTS = 4243, NR_IO_SUBMIT = 4244;
constexpr unsigned short PREAD = 0;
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

// The result of one asynchronous read, as its completion gives it.
long pread_async(int fd, void* buf, long len, long off)
{
    unsigned long ctx = 0;
    if (sys(NR_IO_SETUP, 1, (long)&ctx))
        return 1;
    iocb cb = {};
    cb.opcode = PREAD;
    cb.fd = fd;
    cb.buf = (unsigned long)buf;
    cb.nbytes = len;
    cb.offset = off;
    iocb* cbs[1] = {&cb};
    io_event ev = {};
    if (sys(NR_IO_SUBMIT, ctx, 1, (long)cbs) != 1 || sys(NR_IO_GETEVENTS, ctx, 1, 1, (long)&ev, 0) != 1)
        return 1;
    return (long)ev.res;
}
}  // namespace aio

fail direct_read_when_full(const target& t, const step& s, bool async)
{
    static unsigned char before[SPAN], back[SPAN];
    FAILS(fail::call, s.off % 4096 == 0 && s.len > 4096 && s.off + s.len <= SPAN);
    int size = s.off + s.len;
    for (int k = 0; k < 4096; k++)
        before[k] = 0x0b;
    memset(before + 4096, 0, s.len - 4096);
    int efd = open("/mnt/e", O_RDWR | O_CREAT | O_TRUNC, 0666);
    FAILS(fail::call, efd >= 0);
    bool made = sys(NR_FCHMOD, efd, 0666) == 0 && sys(NR_FTRUNCATE, efd, size) == 0 &&
                pwrite(efd, before, 4096, s.off) == 4096 && fsync(efd) == 0;
    fail kind = made ? fill_for_user(t) : fail::call;
    auto* result = (volatile long*)shared_page(4096);
    pid_t pid = -1;
    if (kind == fail::none && result) {
        *result = 1;
        pid = fork();
        if (pid == 0) {
            if (!become_nobody_on(1))
                exit_(250);
            int ufd = open("/mnt/e", O_RDWR), rfd = open("/mnt/r", O_RDONLY | O_DIRECT);
            auto* map = (unsigned char*)mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, ufd, 0);
            if (ufd < 0 || rfd < 0 || mmap_failed(map))
                exit_(251);
            *result = async ? aio::pread_async(rfd, map + s.off, s.len, s.off) : pread(rfd, map + s.off, s.len, s.off);
            exit_(0);
        }
    }
    int status = -1;
    bool ran = pid > 0 && waitpid(pid, &status, 0) == pid && status == 0;
    long got = result ? *result : 1;
    int back_len = pread(efd, back, s.len, s.off);
    close(efd);
    FAILS(fail::call, sys(NR_UNLINK, (long)"/mnt/fill") == 0 || kind != fail::none);
    FAILS(fail::call, sys(NR_UNLINK, (long)"/mnt/e") == 0);
    if (result)
        munmap((void*)result, 4096);
    if (kind != fail::none)
        return kind;
    if (!ran || !(got == -EFAULT || (got >= 0 && got <= s.len)))
        printf("    the %sdirect read of %d at %d into the other file's mapping gave %ld (status 0x%x)\n",
               async ? "asynchronous " : "", s.len, s.off, got, status);
    FAILS(fail::call, ran && (got == -EFAULT || (got >= 0 && got <= s.len)));
    FAILS(fail::call, back_len == s.len);
    int done = got > 0 ? (int)got : 0;
    for (int k = 0; k < s.len; k++) {
        unsigned char want = k < done ? model[s.off + k] : before[k];
        if (back[k] != want) {
            printf("    the direct read gave %ld, yet byte %d of the other file reads %02x, not %02x\n", got,
                   s.off + k, back[k], want);
            return fail::content;
        }
    }
    return fail::none;
}

// The volume left with only the blocks of a deleted file of other bytes
// free (too few for delayed allocation), the file is read directly into
// its own shared mapping at the same offsets: the pin's write faults give
// the holes there blocks, and the read must still bring the file's bytes
// (zeroes in a hole), not what those blocks held.
fail direct_read_into_own_mapping(const target& t, int dfd, const step& s)
{
    static unsigned char chunk[65536];
    const volume& v = *t.v;
    FAILS(fail::call, s.off % 4096 == 0 && s.len % 4096 == 0 && s.off + s.len <= model_size);
    long cluster = (long)v.bsize * v.cluster;
    long room = 160 * 1024 > 4 * cluster ? 160 * 1024 : 4 * cluster;
    memset(chunk, 0xc3, sizeof chunk);
    int sfd = open("/mnt/stale", O_RDWR | O_CREAT | O_TRUNC, 0600);
    FAILS(fail::call, sfd >= 0);
    bool made = true;
    for (long at = 0; made && at < room; at += sizeof chunk)
        made = pwrite(sfd, chunk, sizeof chunk, at) == (long)sizeof chunk;
    made = made && fsync(sfd) == 0;
    close(sfd);
    // Every other block taken, the reserved ones too.
    int ffd = open("/mnt/fill", O_RDWR | O_CREAT | O_TRUNC, 0600);
    FAILS(fail::call, made && ffd >= 0);
    memset(chunk, 0x5a, sizeof chunk);
    long end = 0;
    for (long want = statfs_free("/mnt") * v.bsize; want >= v.bsize;) {
        long got = v.extents ? (fallocate(ffd, 0, (int)end, (int)want) == 0 ? want : -ENOSPC)
                             : pwrite(ffd, chunk, want < (long)sizeof chunk ? want : (long)sizeof chunk, end);
        if (got > 0) {
            end += got;
            want = statfs_free("/mnt") * v.bsize;
        } else {
            want /= 2;
        }
    }
    made = fsync(ffd) == 0 && sys(NR_UNLINK, (long)"/mnt/stale") == 0;
    close(ffd);
    sys(NR_SYNC);
    long got = made ? pread(dfd, (void*)(mapped + s.off), s.len, s.off) : 0;
    FAILS(fail::call, sys(NR_UNLINK, (long)"/mnt/fill") == 0 && made);
    if (!count_ok(t, got, s.len))
        printf("    direct pread of %d at %d into its own mapping gave %ld\n", s.len, s.off, got);
    FAILS(fail::call, count_ok(t, got, s.len));
    for (int k = s.off; k < s.off + s.len; k++)
        if (mapped[k] != model[k]) {
            printf("    the direct read into its own mapping gave %ld, yet byte %d reads %02x, not %02x\n", got, k,
                   mapped[k], model[k]);
            return fail::content;
        }
    return fail::none;
}

// A direct write into a hole of a new file while the other CPU stores
// into the same page through a shared mapping: the store's fault finds the
// hole cached and reserves a delayed block there while the direct write,
// which waits for its source page (another file's mapping, not cached) to
// be read in, allocates the block.  Nearly full, the direct write may
// meet ENOSPC and the store SIGBUS, and the rounds end when the files find
// no room.
constexpr int RACE_ROUNDS = 24;

fail store_while_direct_write(const target& t, const step& s, int fill)
{
    static unsigned char buf[4096] __attribute__((aligned(4096)));
    for (int k = 0; k < 4096; k++)
        buf[k] = data_byte(k, fill);
    int size = s.off + 8192;
    fail kind = fail::none;
    for (int round = 0; round < RACE_ROUNDS && kind == fail::none; round++) {
        int sfd = open("/mnt/src", O_RDWR | O_CREAT | O_TRUNC | O_DIRECT, 0644);
        int ufd = open("/mnt/u", O_RDWR | O_CREAT | O_TRUNC, 0644);
        int udfd = open("/mnt/u", O_RDWR | O_DIRECT);
        unsigned char* src = nullptr;
        volatile unsigned char* um = nullptr;
        bool room = true;
        if (sfd < 0 || ufd < 0 || udfd < 0 || sys(NR_FTRUNCATE, ufd, size)) {
            kind = fail::call;
        } else {
            // A first block, so that lookups cache the holes after it.
            int put = pwrite(sfd, buf, 4096, 0), first = write(ufd, buf, 1);
            room = put == 4096 && first == 1;
            if (!room && !(t.full && count_ok(t, put, 4096) && count_ok(t, first, 1)))
                kind = fail::call;
            if (room && fsync(ufd))
                kind = fail::call;
        }
        if (kind == fail::none && room) {
            src = (unsigned char*)mmap(nullptr, 4096, PROT_READ, MAP_SHARED, sfd, 0);
            um = (volatile unsigned char*)mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, ufd, 0);
            if (mmap_failed(src) || mmap_failed((void*)um) || um[s.off] != 0)
                kind = fail::call;
        }
        if (kind == fail::none && room) {
            pin_to(0);
            pid_t pid = fork();
            if (pid == 0) {
                pin_to(1);
                for (u32 spin = ((u32)round * 2654435761u) % 60000; spin; spin--)
                    asm volatile("");
                for (int k = 685; k < 4096; k += 1024)
                    um[s.off + k] = buf[k];
                exit_(0);
            }
            long got = pwrite(udfd, src, 4096, s.off);
            if (!count_ok(t, got, 4096))
                printf("    round %d: the direct write gave %ld\n", round, got);
            int status = -1;
            bool stored = pid > 0 && waitpid(pid, &status, 0) == pid &&
                          (status == 0 || (t.full && wifsignaled(status) && wtermsig(status) == SIGBUS));
            pin_to(-1);
            if (!stored)
                printf("    round %d: the stores ended with status 0x%x\n", round, status);
            // Which of the two lands last is the race's; the kernel must
            // only keep the block's mapping right (the host fails the run on
            // any error it reports).
            if (!stored || !count_ok(t, got, 4096) || fsync(ufd))
                kind = fail::call;
        }
        if (um && !mmap_failed((void*)um))
            munmap((void*)um, size);
        if (src && !mmap_failed(src))
            munmap(src, 4096);
        close(udfd);
        close(ufd);
        close(sfd);
        FAILS(fail::call, sys(NR_UNLINK, (long)"/mnt/u") == 0 && sys(NR_UNLINK, (long)"/mnt/src") == 0);
        if (!room)
            break;
    }
    return kind;
}

// Files of s.off bytes written until the volume is full for the writer:
// once synced, what it may still take is no more than one file's worth
// and a hundredth of the volume.
fail fill_with_files(const target& t, const step& s)
{
    static unsigned char chunk[65536];
    const volume& v = *t.v;
    memset(chunk, 0xa5, sizeof chunk);
    char path[32];
    int files = 0;
    bool full = false, opened = true;
    while (!full && opened && files < 200) {
        snprintf(path, sizeof path, "/mnt/f%d", files++);
        int ffd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
        opened = ffd >= 0;
        for (int at = 0; opened && at < s.off && !full; at += (int)sizeof chunk)
            full = pwrite(ffd, chunk, sizeof chunk, at) != (int)sizeof chunk;
        close(ffd);
    }
    sys(NR_SYNC);
    long left = t.full ? statfs_avail("/mnt") : statfs_free("/mnt"), total = statfs_blocks("/mnt");
    bool tight = files < 200 && left * v.bsize <= s.off + total * v.bsize / 100;
    if (!tight)
        printf("    %d files of %d bytes: %ld of %ld blocks free once synced\n", files, s.off, left, total);
    bool removed = true;
    for (int k = 0; k < files - !opened; k++) {
        snprintf(path, sizeof path, "/mnt/f%d", k);
        removed &= sys(NR_UNLINK, (long)path) == 0;
    }
    FAILS(fail::call, opened && removed);
    FAILS(fail::call, tight);
    return fail::none;
}

// Rounds of stores into the holes of [0, s.off) from both CPUs at once:
// for each run of four pages, a store into its first page from CPU 0 and
// into its third from CPU 1, started together, each round ending in an
// fsync that must leave nothing counted as delayed.  On a clustered
// volume the two fault blocks of one cluster in together.  Nearly full,
// a store may find no block (SIGBUS): the other writer then stops too.
constexpr int PAGESTORE_ROUNDS = 8;

int pagestore_at(int cpu, int n) { return 1000 + cpu * 2 * 4096 + (n - 1) * 4 * 4096; }

fail stores_from_both_cpus(const target& t, int fd, const step& s, int fill)
{
    // go: the store CPU 0 has started; done: the last store each made;
    // quit: one of them is gone.
    struct sync_words {
        int go, done[2], quit;
    };
    auto* w = (volatile sync_words*)shared_page(4096);
    FAILS(fail::call, w != nullptr);
    fail kind = fail::none;
    for (int round = 0; round < PAGESTORE_ROUNDS && kind == fail::none; round++) {
        if (sys(NR_FTRUNCATE, fd, 0) || sys(NR_FTRUNCATE, fd, s.off)) {
            kind = fail::call;
            break;
        }
        memset(model, 0, sizeof model);
        model_size = s.off;
        w->go = 0;
        w->done[0] = 0;
        w->done[1] = 0;
        w->quit = 0;
        pid_t pid[2];
        for (int cpu = 0; cpu < 2; cpu++) {
            pid[cpu] = fork();
            if (pid[cpu] != 0)
                continue;
            pin_to(cpu);
            for (int n = 1, at; (at = pagestore_at(cpu, n)) < s.off; n++) {
                if (cpu == 0) {
                    w->go = n;
                } else {
                    while (w->go != n && !w->quit)
                        ;
                    for (int spin = (n + round) % 5 * 40; spin; spin--)
                        asm volatile("");
                }
                if (w->quit)
                    break;
                mapped[at] = data_byte(at, fill + round);
                w->done[cpu] = n;
                if (cpu == 0 && pagestore_at(1, n) < s.off)
                    while (w->done[1] != n && !w->quit)
                        ;
            }
            exit_(0);
        }
        int status[2] = {-1, -1};
        for (int left = (pid[0] > 0) + (pid[1] > 0); left > 0; left--) {
            int st = -1;
            pid_t p = waitpid(-1, &st, 0);
            if (p <= 0)
                break;
            status[p == pid[1]] = st;
            w->quit = 1;
        }
        bool ok = true;
        for (int cpu = 0; cpu < 2; cpu++) {
            bool fine = status[cpu] == 0 || (t.full && wifsignaled(status[cpu]) && wtermsig(status[cpu]) == SIGBUS);
            if (!fine)
                printf("    round %d: the writer on CPU %d ended with status 0x%x\n", round, cpu, status[cpu]);
            ok &= fine;
            for (int n = 1; n <= w->done[cpu]; n++) {
                int at = pagestore_at(cpu, n);
                model[at] = data_byte(at, fill + round);
            }
        }
        if (!ok || fsync(fd)) {
            kind = fail::call;
            break;
        }
        long delayed = delayed_blocks(*t.v);
        if (delayed) {
            printf("    round %d: %ld blocks still counted as delayed after the fsync\n", round, delayed);
            kind = fail::delayed;
            break;
        }
        kind = check_extents(t, fd);
    }
    munmap((void*)w, 4096);
    return kind;
}

// Rounds on a file of its own: its block at 12288 written, the size
// ending 924 bytes into it, a write there reserving the blocks after it,
// which then go again past the new end of file (a short copy of 100
// bytes, or a full one and a truncation to 13312), while the other CPU
// stores into a hole in one of the first pages.  On a clustered volume all
// those blocks lie in one cluster: the fault decides whether the cluster
// is reserved already while the dropped blocks give it back.
constexpr int DROPRACE_ROUNDS = 300;

fail drop_while_storing(const target& t)
{
    struct sync_words {
        int go, done;
    };
    static unsigned char buf[3172];
    static unsigned char* area;
    if (!area) {
        area = (unsigned char*)mmap(nullptr, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        FAILS(fail::call, !mmap_failed(area) && mprotect(area + 4096, 4096, PROT_NONE) == 0);
    }
    memset(buf, 0x5a, sizeof buf);
    auto* w = (volatile sync_words*)shared_page(4096);
    FAILS(fail::call, w != nullptr);
    int cfd = open("/mnt/c", O_RDWR | O_CREAT | O_TRUNC, 0644);
    FAILS(fail::call, cfd >= 0);
    auto* cm = (volatile unsigned char*)mmap(nullptr, 16384, PROT_READ | PROT_WRITE, MAP_SHARED, cfd, 0);
    FAILS(fail::call, !mmap_failed((void*)cm));
    pin_to(0);
    pid_t pid = fork();
    if (pid == 0) {
        pin_to(1);
        for (int n = 1;; n++) {
            while (w->go != n)
                if (w->go < 0)
                    exit_(0);
            for (u32 spin = (u32)(n * 2654435761u) % 20000; spin; spin--)
                asm volatile("");
            cm[100 + 4096 * (n % 3)] = 0x34;
            w->done = n;
        }
    }
    fail kind = pid > 0 ? fail::none : fail::call;
    u32 r = 0x9e3779b9;
    for (int round = 1; round <= DROPRACE_ROUNDS && kind == fail::none; round++) {
        if (sys(NR_FTRUNCATE, cfd, 0) || pwrite(cfd, buf, 1024, 12288) != 1024 || fsync(cfd) ||
            sys(NR_FTRUNCATE, cfd, 12288 + 924)) {
            kind = fail::call;
            break;
        }
        w->go = round;
        r ^= r << 13;
        r ^= r >> 17;
        r ^= r << 5;
        for (u32 spin = r % (round & 1 ? 4000 : 20000); spin; spin--)
            asm volatile("");
        if (round & 1) {
            memcpy(area + 4096 - 100, buf, 100);
            long iov[4] = {(long)(area + 4096 - 100), 100, (long)(area + 4096), 3072};
            if (sys(NR_LSEEK, cfd, 12288 + 924, 0) != 12288 + 924 || sys(NR_WRITEV, cfd, (long)iov, 2) != 100)
                kind = fail::call;
        } else if (pwrite(cfd, buf, sizeof buf, 12288 + 924) != (long)sizeof buf ||
                   sys(NR_FTRUNCATE, cfd, 12288 + 1024)) {
            kind = fail::call;
        }
        while (w->done != round)
            ;
        if (kind != fail::none || fsync(cfd)) {
            printf("    round %d: a call failed\n", round);
            kind = fail::call;
            break;
        }
        long delayed = delayed_blocks(*t.v);
        if (delayed) {
            printf("    round %d: %ld blocks still counted as delayed after the fsync\n", round, delayed);
            kind = fail::delayed;
        }
    }
    w->go = -1;
    int status = -1;
    if (pid > 0)
        waitpid(pid, &status, 0);
    pin_to(-1);
    munmap((void*)cm, 16384);
    munmap((void*)w, 4096);
    close(cfd);
    FAILS(fail::call, pid > 0 && status == 0);
    FAILS(fail::call, sys(NR_UNLINK, (long)"/mnt/c") == 0);
    return kind;
}

// Rounds on a file of its own, /mnt/c: `prepare` sets it up, then an fsync
// runs while the other CPU, after a spin that differs from round to round,
// calls `other`; once both are done and a second fsync has returned,
// nothing may be counted as delayed.
template <class Prepare, class Other>
fail fsync_rounds_beside_other_cpu(const target& t, int rounds, Prepare prepare, Other other)
{
    struct sync_words {
        int go, done;
    };
    auto* w = (volatile sync_words*)shared_page(4096);
    FAILS(fail::call, w != nullptr);
    int cfd = open("/mnt/c", O_RDWR | O_CREAT | O_TRUNC, 0644);
    FAILS(fail::call, cfd >= 0);
    pin_to(0);
    pid_t pid = fork();
    if (pid == 0) {
        pin_to(1);
        for (int n = 1;; n++) {
            while (w->go != n)
                if (w->go < 0)
                    exit_(0);
            for (u32 spin = (u32)(n * 2654435761u) % 20000; spin; spin--)
                asm volatile("");
            if (!other(cfd))
                exit_(251);
            w->done = n;
        }
    }
    fail kind = pid > 0 ? fail::none : fail::call;
    for (int round = 1; round <= rounds && kind == fail::none; round++) {
        if (!prepare(cfd)) {
            kind = fail::call;
            break;
        }
        w->go = round;
        bool synced = fsync(cfd) == 0;
        while (w->done != round)
            ;
        if (!synced || fsync(cfd)) {
            printf("    round %d: fsync failed\n", round);
            kind = fail::call;
            break;
        }
        long delayed = delayed_blocks(*t.v);
        if (delayed) {
            printf("    round %d: %ld blocks still counted as delayed after the fsync\n", round, delayed);
            kind = fail::delayed;
        }
    }
    w->go = -1;
    int status = -1;
    if (pid > 0)
        waitpid(pid, &status, 0);
    pin_to(-1);
    munmap((void*)w, 4096);
    close(cfd);
    FAILS(fail::call, pid > 0 && status == 0);
    FAILS(fail::call, sys(NR_UNLINK, (long)"/mnt/c") == 0);
    return kind;
}

// A byte at 100 and one at 12388, so that on a clustered volume the blocks
// of both lie in one cluster, then an fsync while the other CPU truncates
// the file to 12288.  The write-out of the first keeps the cluster
// reserved for the second; the truncation must not find the first still
// delayed and keep the reservation too.
fail fsync_while_dropping(const target& t)
{
    return fsync_rounds_beside_other_cpu(
        t, 100,
        [](int fd) { return sys(NR_FTRUNCATE, fd, 0) == 0 && pwrite(fd, "a", 1, 100) == 1 && pwrite(fd, "b", 1, 12388) == 1; },
        [](int fd) { return sys(NR_FTRUNCATE, fd, 12288) == 0; });
}

// Delayed blocks, preallocated over, then an fsync while the other CPU
// writes the cluster's last block, beyond the preallocation.  The
// write-out finds its delayed blocks in preallocated space: their
// cluster's reservation goes back unless the other write's delayed block
// keeps it.  That block must not find the cluster without delayed blocks
// meanwhile and reserve it again, or one of the two reservations stays
// when nothing is delayed.  In the first shape the delayed blocks (half a
// cluster) are converted from unwritten; in the second a write into the
// preallocation before them is written out first, and its conversion
// writes zeroes over the whole short extent, so the delayed blocks are
// found written already; the window there is shorter, hence more rounds.
struct syncprealloc_shape {
    int delayed_from, delayed_to, prealloc_to;  // blocks
    bool write_into_prealloc;
    int rounds;
};

// The faults of these rounds (a cluster reserved twice, or given back
// while another block of it is delayed) need clusters: on the volumes
// without them the rows run a share of their rounds, in percent
// ("resv_unclustered_rounds", 100; 10 in ext4-resv, whose long form has
// them all), and on the clustered ones "resv_clustered_rounds" (100; 50
// in ext4-resv).
int rounds_on(const volume& v, int rounds)
{
    static int share = setting("resv", "unclustered_rounds", 100);
    static int clustered = setting("resv", "clustered_rounds", 100);
    int n = rounds * (v.cluster > 1 ? clustered : share) / 100;
    return n > 0 ? n : 1;
}

fail fsync_into_preallocation_while_writing(const target& t, int shape_index)
{
    static unsigned char buf[8 * 4096];
    const volume& v = *t.v;
    if (!v.extents)
        return fail::none;
    const int half = v.cluster > 1 ? v.cluster / 2 : 1;
    const syncprealloc_shape shapes[] = {{0, half, half + 3, false, 300}, {2, 6, 6, true, 1000}};
    const syncprealloc_shape& shape = shapes[shape_index];
    const long last = (long)(v.cluster > 1 ? v.cluster - 1 : shape.prealloc_to + 1) * v.bsize;
    memset(buf, 0x6b, sizeof buf);
    return fsync_rounds_beside_other_cpu(
        t, rounds_on(v, shape.rounds),
        [&](int fd) {
            int len = (shape.delayed_to - shape.delayed_from) * v.bsize;
            return sys(NR_FTRUNCATE, fd, 0) == 0 && pwrite(fd, buf, len, (long)shape.delayed_from * v.bsize) == len &&
                   fallocate(fd, FALLOC_KEEP_SIZE, 0, shape.prealloc_to * v.bsize) == 0 &&
                   (!shape.write_into_prealloc || pwrite(fd, buf, v.bsize, 0) == v.bsize);
        },
        [last](int fd) { return pwrite(fd, "z", 1, last) == 1; });
}

// The read's zeroes land in pages its pin found dirty.  Here the pin waits
// for the later pages of the mapping to be read in, and a write-back on
// the other CPU meanwhile cleans the first ones before their zeroes are in:
// the disk must still get them.  A direct read of the file, which reads its
// disk once its dirty pages are out, shows what a clean page would hide.
constexpr int HOLEREAD_ROUNDS = 100;
constexpr int HOLEREAD_SPAN = 65536;
constexpr int HOLEREAD_STORED = 8192;

fail hole_read_beside_writeback()
{
    static unsigned char back[HOLEREAD_SPAN] __attribute__((aligned(4096)));
    struct sync_words {
        int go, done;
    };
    auto* w = (volatile sync_words*)shared_page(4096);
    FAILS(fail::call, w != nullptr);
    int hfd = open("/mnt/h", O_RDWR | O_CREAT | O_TRUNC, 0644);
    int cfd = open("/mnt/c", O_RDWR | O_CREAT | O_TRUNC, 0644);
    FAILS(fail::call, hfd >= 0 && cfd >= 0);
    memset(back, 0xbf, sizeof back);
    bool made = sys(NR_FTRUNCATE, hfd, HOLEREAD_SPAN) == 0 && pwrite(cfd, back, HOLEREAD_SPAN, 0) == HOLEREAD_SPAN &&
                fsync(cfd) == 0;
    int hdfd = open("/mnt/h", O_RDONLY | O_DIRECT), cdfd = open("/mnt/c", O_RDONLY | O_DIRECT);
    int drop = open("/proc/sys/vm/drop_caches", O_WRONLY);
    FAILS(fail::call, made && hdfd >= 0 && cdfd >= 0 && drop >= 0);
    pin_to(0);
    // Forked before any mapping of the file, so that its pages can be dropped.
    pid_t pid = fork();
    if (pid == 0) {
        pin_to(1);
        for (int n = 1;; n++) {
            while (w->go != n)
                if (w->go < 0)
                    exit_(0);
            for (u32 spin = (u32)(n * 2654435761u) % 20000; spin; spin--)
                asm volatile("");
            if (fsync(cfd))
                exit_(251);
            w->done = n;
        }
    }
    fail kind = pid > 0 ? fail::none : fail::call;
    for (int round = 1; round <= HOLEREAD_ROUNDS && kind == fail::none; round++) {
        auto* map = (unsigned char*)mmap(nullptr, HOLEREAD_SPAN, PROT_READ | PROT_WRITE, MAP_SHARED, cfd, 0);
        if (map == MAP_FAILED || write(drop, "1", 1) != 1) {
            kind = fail::call;
            break;
        }
        memset(map, 0x40 + round % 64, HOLEREAD_STORED);
        w->go = round;
        long got = pread(hdfd, map, HOLEREAD_SPAN, 0);
        while (w->done != round)
            ;
        long disk = pread(cdfd, back, HOLEREAD_SPAN, 0);
        if (got != HOLEREAD_SPAN || disk != HOLEREAD_SPAN) {
            printf("    round %d: the direct reads gave %ld and %ld\n", round, got, disk);
            kind = fail::call;
        }
        for (int k = 0; k < HOLEREAD_SPAN && kind == fail::none; k++)
            if (map[k] || back[k]) {
                printf("    round %d: byte %d of /mnt/c reads %02x through its mapping, %02x from its disk, not 00\n",
                       round, k, map[k], back[k]);
                kind = fail::content;
            }
        munmap(map, HOLEREAD_SPAN);
    }
    w->go = -1;
    int status = -1;
    if (pid > 0)
        waitpid(pid, &status, 0);
    pin_to(-1);
    munmap((void*)w, 4096);
    close(drop);
    close(hdfd);
    close(cdfd);
    close(hfd);
    close(cfd);
    FAILS(fail::call, pid > 0 && status == 0);
    FAILS(fail::call, sys(NR_UNLINK, (long)"/mnt/h") == 0 && sys(NR_UNLINK, (long)"/mnt/c") == 0);
    return kind;
}

// A buffered read's lookup of a hole caches the whole gap around it, while
// a write on the other CPU may be reserving a block of that gap (a direct
// read would wait for the writer's mutex): the written blocks must
// still show as delayed (FIEMAP), and on clustered volumes the second
// write must find its cluster reserved by the first.
// "resv_holecache_rounds=N" (1000; 300 in ext4-resv).
int holecache_rounds()
{
    static int rounds = setting("resv", "holecache_rounds", 1000);
    return rounds;
}
constexpr int HOLECACHE_SPAN = 131072;

fail hole_lookup_beside_reservation(const target& t)
{
    static unsigned char buf[4096] __attribute__((aligned(4096)));
    const volume& v = *t.v;
    if (!v.extents)
        return fail::none;  // block-mapped files cache no holes
    struct sync_words {
        int go, done;
    };
    auto* w = (volatile sync_words*)shared_page(4096);
    FAILS(fail::call, w != nullptr);
    int fd = open("/mnt/j", O_RDWR | O_CREAT | O_TRUNC, 0644);
    FAILS(fail::call, fd >= 0);
    memset(buf, 0x6a, sizeof buf);
    int rfd = -1;
    bool made = pwrite(fd, buf, 4096, 0) == 4096 && fsync(fd) == 0 &&
                (rfd = open("/mnt/j", O_RDONLY)) >= 0;
    FAILS(fail::call, made);
    int cluster = v.bsize * v.cluster;
    pin_to(0);
    pid_t pid = fork();
    if (pid == 0) {
        pin_to(1);
        for (int n = 1;; n++) {
            while (w->go != n)
                if (w->go < 0)
                    exit_(0);
            for (u32 spin = (u32)(n * 2654435761u) % 3000; spin; spin--)
                asm volatile("");
            if (pread(rfd, buf, 4096, HOLECACHE_SPAN - 4096) != 4096)
                exit_(251);
            w->done = n;
        }
    }
    fail kind = pid > 0 ? fail::none : fail::call;
    for (int round = 1; round <= holecache_rounds() && kind == fail::none; round++) {
        // Cut back to the written block and grown again: the range has no
        // cached extent and no page, so the child's read looks its hole up.
        int at = 4 * cluster + (round % 4) * cluster;
        if (sys(NR_FTRUNCATE, fd, 4096) || sys(NR_FTRUNCATE, fd, HOLECACHE_SPAN)) {
            kind = fail::call;
            break;
        }
        long left = delayed_blocks(v);
        if (left) {
            printf("    round %d: %ld blocks counted as delayed with none in the file\n", round, left);
            kind = fail::delayed_delete;
            break;
        }
        w->go = round;
        for (u32 spin = (u32)(round * 40503u) % 3000; spin; spin--)
            asm volatile("");
        if (pwrite(fd, buf, 1, at) != 1 || pwrite(fd, buf, 1, at + v.bsize) != 1) {
            kind = fail::call;
            break;
        }
        while (w->done != round)
            ;
        for (int k = 0; k < 2 && kind == fail::none; k++) {
            long long e_at, e_len;
            int off = at + k * v.bsize;
            if (!delayed_extent(fd, off, v.bsize, &e_at, &e_len) || e_at > off || e_at + e_len < off + v.bsize) {
                printf("    round %d: FIEMAP shows no delayed block at %d, just written\n", round, off);
                kind = fail::fiemap;
            }
        }
    }
    w->go = -1;
    int status = -1;
    if (pid > 0)
        waitpid(pid, &status, 0);
    pin_to(-1);
    munmap((void*)w, 4096);
    close(rfd);
    close(fd);
    FAILS(fail::call, pid > 0 && status == 0);
    FAILS(fail::call, sys(NR_UNLINK, (long)"/mnt/j") == 0);
    return kind;
}

fail apply(const target& t, int fd, int dfd, const step& s)
{
    static unsigned char dbuf[SPAN] __attribute__((aligned(4096)));
    const volume& v = *t.v;
    int fill = ++seq_fill;
    switch (s.kind) {
    case op::write:
    case op::store:
    case op::dwrite:
    case op::punch: {
        outcome o = perform(t, fd, dfd, s, fill, model_size);
        if (o.kind != fail::none)
            return o.kind;
        return apply_effect(t, fd, s, fill, o.done);
    }
    case op::shortw: {
        // The first buffer ends inside the page the write starts in, or
        // at most a page later; the second lies in memory mapped with no
        // access.
        static unsigned char* area;
        if (!area) {
            area = (unsigned char*)mmap(nullptr, 3 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            FAILS(fail::call, !mmap_failed(area) && mprotect(area + 2 * 4096, 4096, PROT_NONE) == 0);
        }
        int first = s.len < 2 * 4096 ? s.len / 2 + 1 : 2 * 4096;
        if (first > s.len)
            first = s.len;
        unsigned char* src = area + 2 * 4096 - first;
        for (int k = 0; k < first; k++)
            src[k] = data_byte(s.off + k, fill);
        long iov[4] = {(long)src, first, (long)(area + 2 * 4096), s.len - first};
        FAILS(fail::call, sys(NR_LSEEK, fd, s.off, 0) == s.off);
        long got = sys(NR_WRITEV, fd, (long)iov, s.len > first ? 2 : 1);
        if (!count_ok(t, got, first))
            printf("    writev of %d+%d at %d gave %ld\n", first, s.len - first, s.off, got);
        FAILS(fail::call, count_ok(t, got, first));
        model_write(s.off, got > 0 ? (int)got : 0, fill, true);
        return fail::none;
    }
    case op::dread: {
        int want = s.off >= model_size ? 0 : (s.off + s.len > model_size ? model_size - s.off : s.len);
        int got = pread(dfd, dbuf, s.len, s.off);
        if (got != want)
            printf("    direct pread of %d at %d gave %d, not %d\n", s.len, s.off, got, want);
        FAILS(fail::call, got == want);
        int same = 0;
        while (same < want && dbuf[same] == model[s.off + same])
            same++;
        if (same < want)
            printf("    direct read: byte %d reads %02x, not %02x\n", s.off + same, dbuf[same], model[s.off + same]);
        FAILS(fail::content, same == want);
        return fail::none;
    }
    case op::falloc:
    case op::keep: {
        int mode = s.kind == op::keep ? FALLOC_KEEP_SIZE : 0;
        int err = fallocate(fd, mode, s.off, s.len);
        if (!v.extents) {
            FAILS(fail::call, err == -EOPNOTSUPP);
            return fail::none;
        }
        FAILS(fail::call, err == 0 || (t.full && err == -ENOSPC));
        if (s.kind == op::falloc) {
            // A preallocation that ran out of space keeps the size it reached.
            long long grown = model_size > s.off + s.len ? model_size : s.off + s.len;
            long long size = err ? file_size(fd) : grown;
            if (size < model_size || size > grown)
                printf("    the size is %lld after fallocate of %d+%d, %d before\n", size, s.off, s.len, model_size);
            FAILS(fail::size, size >= model_size && size <= grown);
            model_size = (int)size;
        }
        return fail::none;
    }
    case op::trunc:
        FAILS(fail::call, sys(NR_FTRUNCATE, fd, s.off) == 0);
        if (s.off < model_size)
            memset(model + s.off, 0, model_size - s.off);
        model_size = s.off;
        return fail::none;
    case op::sync:
        FAILS(fail::call, fsync(fd) == 0);
        return check_extents(t, fd);
    case op::setid: {
        // On a nearly full volume the stream's own user is already the
        // ordinary one: the set-id write is then a plain write.
        if (t.full)
            return apply(t, fd, dfd, step{op::write, s.off, s.len});
        FAILS(fail::call, sys(NR_FCHMOD, fd, 06777) == 0);
        pid_t pid = fork();
        if (pid == 0) {
            if (!become_nobody_on(1))
                exit_(250);
            int ufd = open("/mnt/r", O_RDWR);
            exit_(ufd < 0 || perform(t, ufd, dfd, step{op::write, s.off, s.len}, fill, 0).kind != fail::none ? 251
                                                                                                                : 0);
        }
        int status = -1;
        FAILS(fail::call, pid > 0 && waitpid(pid, &status, 0) == pid && status == 0);
        model_write(s.off, s.len, fill, true);
        stat64 st;
        FAILS(fail::call, stat("/mnt/r", &st) == 0 && (st.st_mode & (S_ISUID | S_ISGID)) == 0);
        return fail::none;
    }
    case op::pair: {
        step calls[2][PAIR_CALLS];
        pid_t pid[2];
        volatile int* done = (volatile int*)shared_page(4096);
        FAILS(fail::call, done != nullptr);
        FAILS(fail::call, sys(NR_FCHMOD, fd, 06777) == 0);
        for (int half = 0; half < 2; half++) {
            pair_calls(s, half, calls[half]);
            // Nearly full, a store could leave a gap the other half's calls
            // do not see; the halves write instead.
            if (t.full)
                for (step& c : calls[half])
                    if (c.kind == op::store)
                        c.kind = op::write;
            pid[half] = fork();
            if (pid[half] == 0) {
                if (!become_nobody_on(half))
                    exit_(250);
                for (int j = 0; j < PAIR_CALLS; j++) {
                    outcome o = perform(t, fd, dfd, calls[half][j], fill + 1 + half * PAIR_CALLS + j, model_size);
                    if (o.kind != fail::none)
                        exit_(251);
                    done[half * PAIR_CALLS + j] = o.done;
                }
                exit_(0);
            }
        }
        int bad = 0;
        for (pid_t p : pid) {
            int status = -1;
            bad |= p <= 0 || waitpid(p, &status, 0) != p || status != 0;
        }
        FAILS(fail::call, !bad);
        // The halves do not overlap: each half's calls in its own order.
        fail kind = fail::none;
        for (int half = 0; half < 2; half++)
            for (int j = 0; j < PAIR_CALLS && kind == fail::none; j++)
                kind = apply_effect(t, fd, calls[half][j], fill + 1 + half * PAIR_CALLS + j,
                                    done[half * PAIR_CALLS + j]);
        munmap((void*)done, 4096);
        seq_fill += 2 * PAIR_CALLS;
        return kind;
    }
    case op::commits: {
        fail kind = fsync_under_commits(t, fd, s, fill);
        seq_fill += COMMIT_ROUNDS;
        return kind;
    }
    case op::fulldw:
        return direct_write_when_full(t, fd, s, fill);
    case op::race:
        return store_while_direct_write(t, s, fill);
    case op::fill:
        return fill_with_files(t, s);
    case op::droprace:
        return drop_while_storing(t);
    case op::fulldr:
    case op::fulldra:
        return direct_read_when_full(t, s, s.kind == op::fulldra);
    case op::ownread:
        return direct_read_into_own_mapping(t, dfd, s);
    case op::syncdrop:
        return fsync_while_dropping(t);
    case op::holeread:
        return hole_read_beside_writeback();
    case op::holecache:
        return hole_lookup_beside_reservation(t);
    case op::syncprealloc:
        return fsync_into_preallocation_while_writing(t, s.off);
    case op::pagestores: {
        fail kind = stores_from_both_cpus(t, fd, s, fill);
        seq_fill += PAGESTORE_ROUNDS;
        return kind;
    }
    case op::rename: {
        int nfd = open("/mnt/n", O_RDWR | O_CREAT | O_TRUNC, 0644);
        FAILS(fail::call, nfd >= 0);
        int got = write(nfd, "n", 1);
        FAILS(fail::call, close(nfd) == 0 && (got == 1 || (t.full && got == -ENOSPC)));
        FAILS(fail::call, sys(NR_RENAME, (long)"/mnt/n", (long)"/mnt/r") == 0);
        renamed_size = got == 1 ? 1 : 0;
        return fail::none;
    }
    }
    return fail::call;
}


// How a sequence ends: its file deleted, kept for the host, or kept and
// the power cut right after.
enum class ending { remove, keep, cut };

// Runs the steps on a new file /mnt/r, opened once buffered and once for
// direct I/O, then checks the file's contents and the volume's counts.
fail run_sequence(const target& t, const step* steps, int n, ending end, int pass, int stream)
{
    const volume& v = *t.v;
    memset(model, 0, sizeof model);
    model_size = 0;
    renamed_size = -1;
    int fd = open("/mnt/r", O_RDWR | O_CREAT | O_TRUNC, 0644);
    int dfd = open("/mnt/r", O_RDWR | O_DIRECT);
    FAILS(fail::call, fd >= 0 && dfd >= 0);
    mapped = (volatile unsigned char*)mmap(nullptr, SPAN, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    FAILS(fail::call, !mmap_failed((void*)mapped));
    for (int k = 0; k < n; k++) {
        fail kind = apply(t, fd, dfd, steps[k]);
        if (kind != fail::none) {
            printf("    at step %d\n", k);
            return kind;
        }
    }
    FAILS(fail::call, munmap((void*)mapped, SPAN) == 0);
    FAILS(fail::call, fsync(fd) == 0);
    // Every delayed block of the file has been allocated now.
    fail kind = check_extents(t, fd);
    if (kind != fail::none)
        return kind;
    long delayed = delayed_blocks(v);
    if (delayed)
        printf("    %ld blocks still counted as delayed\n", delayed);
    FAILS(fail::delayed, delayed == 0);

    static unsigned char back[SPAN + 1];
    int got = pread(fd, back, sizeof back, 0);
    if (got != model_size)
        printf("    the file reads %d bytes, not %d\n", got, model_size);
    FAILS(fail::size, got == model_size);
    int same = 0;
    while (same < model_size && back[same] == model[same])
        same++;
    if (same < model_size)
        printf("    byte %d reads %02x, not %02x\n", same, back[same], model[same]);
    FAILS(fail::content, same == model_size);
    close(dfd);
    close(fd);

    // With its last writer gone the file keeps no preallocation: what is
    // not free is exactly what it holds, data and tree blocks.
    stat64 st;
    FAILS(fail::size, stat("/mnt/r", &st) == 0 && st.st_size == (renamed_size >= 0 ? renamed_size : model_size));
    long used = (long)(st.st_blocks * 512 / v.bsize);
    long free_now = statfs_free("/mnt");
    if (t.base_free - free_now != used)
        printf("    %ld blocks free, %ld before the file, which holds %ld\n", free_now, t.base_free, used);
    FAILS(fail::free_fsync, t.base_free - free_now == used);
    // The name no longer holds what the calls wrote: nothing to keep.
    if (end != ending::remove && renamed_size < 0) {
        kind = drop_oldest_kept(v);
        if (kind != fail::none)
            return kind;
        char name[32], path[48];
        snprintf(name, sizeof name, "k%d-%d", pass, stream);
        snprintf(path, sizeof path, "/mnt/%s", name);
        FAILS(fail::call, sys(NR_RENAME, (long)"/mnt/r", (long)path) == 0 && sync_dir("/mnt") == 0);
        announce_keep(v, name, model, model_size);
        if (end == ending::cut)
            await_cut(v, pass, stream, counts.streams + 1);
        return fail::none;
    }
    FAILS(fail::call, sys(NR_UNLINK, (long)"/mnt/r") == 0);
    free_now = statfs_free("/mnt");
    if (free_now != t.base_free)
        printf("    %ld blocks free once the file is deleted, %ld before it\n", free_now, t.base_free);
    FAILS(fail::free_delete, free_now == t.base_free);
    delayed = delayed_blocks(v);
    if (delayed)
        printf("    %ld blocks counted as delayed once the file is deleted\n", delayed);
    FAILS(fail::delayed_delete, delayed == 0);
    return fail::none;
}

// The letters name the kinds in the order of op, as a failed stream prints them.
static_assert((int)op::syncprealloc == 25, "one letter of WRFKPTSVMDCXYZNUGQLBEAOHJI per kind");
constexpr op W = op::write, R = op::dread, F = op::falloc, K = op::keep, P = op::punch, T = op::trunc, S = op::sync,
             V = op::shortw, M = op::store, D = op::dwrite, C = op::setid, X = op::pair, Y = op::commits,
             Z = op::fulldw, N = op::rename, U = op::race, G = op::pagestores, Q = op::fill, L = op::droprace, B = op::syncdrop,
             E = op::fulldr, A = op::fulldra, O = op::ownread, H = op::holeread,
             J = op::holecache, I = op::syncprealloc;

struct sequence {
    const char* name;
    step steps[12];
    int count;
};

// Each names what its calls do to delayed pages; all end in the fsync
// that run_sequence adds.
const sequence table[] = {
    // The direct read writes out one page of the delayed write; both
    // preallocations cover delayed pages and the second also extends
    // into the written one, under a size the truncation raised.
    {"write-dread-falloc-trunc-falloc",
     {{W, 0, 32768}, {R, 20480, 4096}, {F, 2048, 16692}, {T, 38552, 0}, {F, 18432, 8926}}, 5},
    // Preallocation under delayed pages, then a punch and a truncation
    // that drop delayed pages whose blocks the preallocation allocated.
    {"falloc-under-delayed-punch", {{W, 0, 32768}, {F, 0, 32768}, {P, 4096, 8192}}, 3},
    {"falloc-under-delayed-trunc", {{W, 0, 32768}, {F, 2048, 20000}, {T, 6000, 0}}, 3},
    {"keep-under-delayed-trunc", {{W, 0, 20000}, {K, 0, 40960}, {T, 3000, 0}, {W, 10000, 5000}}, 4},
    // A punch and a truncation through pages only partly delayed.
    {"punch-partial-pages", {{W, 1000, 30000}, {P, 3000, 5000}, {W, 6000, 100}, {P, 0, 7000}}, 4},
    {"trunc-partial-page-twice", {{W, 0, 9000}, {T, 5000, 0}, {W, 4500, 3000}, {T, 1025, 0}}, 4},
    // Delayed writes into preallocated space, flushed piece by piece by
    // direct reads.
    {"falloc-then-write-dread",
     {{F, 0, 65536}, {W, 5000, 20000}, {R, 8192, 4096}, {W, 30000, 3000}, {R, 0, 16384}, {P, 12288, 4096}}, 6},
    {"keep-beyond-size-write", {{W, 0, 4096}, {K, 4096, 61440}, {W, 40000, 9000}, {R, 36864, 8192}}, 4},
    // Many small unwritten and written extents: the tree leaves the
    // inode while delayed blocks are converted.
    {"scattered-falloc-writes",
     {{W, 0, 60000}, {F, 1024, 1024}, {F, 5120, 1024}, {F, 9216, 1024}, {F, 13312, 1024}, {F, 17408, 3000},
      {R, 4096, 4096}, {T, 50000, 0}},
     8},
    // A sync in the middle, then the same calls again over written and
    // unwritten blocks.
    {"sync-between", {{W, 0, 16384}, {F, 0, 24576}, {S, 0, 0}, {W, 8192, 12000}, {P, 4096, 10000}, {T, 22000, 0}},
     6},
    // Short copies leave delayed blocks past the size in the page; a
    // truncation upwards then drops them.
    {"short-copy", {{V, 0, 3100}}, 1},
    {"short-copy-trunc-up-write", {{V, 0, 3100}, {T, 3000, 0}, {W, 3072, 100}}, 3},
    {"short-copy-write-over", {{V, 1000, 5000}, {W, 0, 8192}}, 2},
    // The short copy's blocks past the size go at once, before the punch
    // flushes the page, and the truncation upwards brings zeroes into the
    // file there; the blocks a synced and truncated file gave back hold data.
    {"short-copy-punch-trunc-up",
     {{W, 0, 65536}, {S, 0, 0}, {T, 0, 0}, {S, 0, 0}, {V, 35840, 3072}, {P, 33467, 3534}, {T, 66560, 0}},
     7},
    // A punch inside the size drops the short copy's delayed blocks past
    // it from the last page.
    {"short-copy-punch-tail", {{T, 27648, 0}, {V, 20784, 10827}, {P, 27648, 1024}}, 3},
    // Preallocation over delayed blocks and past them; a short write
    // into the preallocated blocks past them, written out apart, and a
    // direct write that falls back to buffered writing over a hole inside
    // the size, which lands in those blocks again.
    {"falloc-over-delayed-short-direct", {{W, 37888, 1166}, {K, 38900, 4737}, {V, 38912, 4096}, {D, 36864, 10240}}, 4},
    // The same blocks written out by a direct read, the page of the
    // short write's last blocks dropped by a direct write beside them, then
    // a buffered write into it, dropped by a truncation or a punch.
    {"falloc-over-delayed-rewrite-trunc",
     {{W, 37888, 1166}, {K, 38900, 4737}, {V, 38912, 4096}, {R, 36864, 8192}, {D, 40960, 1024}, {W, 41984, 100},
      {T, 36000, 0}},
     7},
    {"falloc-over-delayed-rewrite-punch",
     {{W, 37888, 1166}, {K, 38900, 4737}, {V, 38912, 4096}, {R, 36864, 8192}, {D, 40960, 1024}, {W, 41984, 100},
      {P, 36864, 10240}},
     7},
    // Stores through a mapping into holes and over delayed blocks.
    {"store-holes-delayed", {{T, 20000, 0}, {W, 4096, 3000}, {M, 0, 20000}, {P, 2048, 4096}, {M, 1000, 9000}}, 5},
    // The last page is mapped writable while the size ends in its first
    // block; the size then grows over its other blocks, and stores into
    // them must fault again to get their blocks counted as delayed.
    {"store-past-old-end-after-truncate-up",
     {{W, 40960, 1024}, {M, 40960, 1024}, {T, 49152, 0}, {M, 40960, 4096}, {R, 40960, 4096}}, 5},
    {"store-past-old-end-after-falloc",
     {{W, 40960, 1024}, {M, 40960, 1024}, {F, 45056, 4096}, {M, 40960, 4096}, {R, 40960, 4096}}, 5},
    {"store-past-old-end-after-write-on",
     {{W, 40960, 1024}, {M, 40960, 1024}, {W, 49152, 100}, {M, 40960, 4096}, {R, 40960, 4096}}, 5},
    {"store-past-old-end-after-direct-write-on",
     {{W, 40960, 1024}, {M, 40960, 1024}, {D, 49152, 1024}, {M, 40960, 4096}, {R, 40960, 4096}}, 5},
    // Two users at once punch in the two halves of space preallocated
    // under delayed pages: each punch writes out its pages first, and the
    // conversion of one half writes zeroes over the whole unwritten
    // extent while the other half's writeback waits to convert its part.
    {"pair-punch-keep-under-delayed", {{W, 12288, 24576}, {K, 12288, 24576}, {X, 25600, 14336}}, 3},
    // Clusters of several blocks: delayed blocks of one cluster share its
    // reservation.  The first page of a cluster written out alone, the
    // second page's blocks keeping the reservation.
    {"cluster-first-page-out", {{W, 0, 4097}, {R, 0, 1024}}, 2},
    // A truncation inside a page drops the delayed blocks past it only.
    {"cluster-trunc-inside-page", {{W, 0, 8192}, {F, 0, 4096}, {T, 5120, 0}}, 3},
    // Preallocation over one delayed block and one past the size: only the
    // delayed one counts as delayed.
    {"cluster-keep-over-delayed", {{W, 0, 1}, {K, 0, 1025}}, 2},
    // The direct read caches the gap before the written block as a hole;
    // two delayed blocks of one cluster later land in it.
    {"cluster-cached-hole", {{K, 0, 1}, {W, 61440, 1}, {R, 57344, 8192}, {V, 4949, 253}}, 4},
    // The conversion of the first delayed block writes zeroes over the
    // whole preallocated extent, which holds the second one too.
    {"cluster-zeroout-delayed", {{W, 0, 1}, {W, 3072, 1}, {F, 0, 4096}, {W, 16384, 1}}, 4},
    // Each fsync writes out its runs of delayed pages one by one while
    // commits forced from the other CPU pass over the pages of the runs
    // still to come.
    {"fsync-while-commits", {{Y, 0, SPAN}}, 1},
    // The direct write goes past the end of file, into the file's last
    // block and new ones, which the user may not have.
    {"direct-write-full", {{W, 0, 83825}, {S, 0, 0}, {Z, 81920, 12288}}, 3},
    // Stores fault a page in over a cached hole while a direct write
    // allocates its blocks and converts them once written.
    {"store-while-direct-write", {{U, 28672, 0}}, 1},
    // Faults on both CPUs reserve blocks of one cluster at once.
    {"stores-from-both-cpus", {{G, SPAN, 0}}, 1},
    // Files written until the volume is full: reservations for the worst
    // case of the metadata must not keep much of it from them.  The write
    // after them needs an indirect block from blocks the deleted files
    // give back only at the next commit: its write-out fails for want of
    // space once, having taken the indirect block, and is tried again.
    {"fill-with-files-then-write", {{Q, 524288, 0}, {N, 0, 0}, {V, 22528, 4097}}, 3},
    // Short copies that leave reserved blocks past the new end of file:
    // in a file that another was renamed over while it was open, under a
    // direct write that flushes them and goes past them, and under stores
    // and a direct write elsewhere.
    {"rename-over-open-short-copy", {{N, 0, 0}, {V, 22528, 4097}}, 2},
    {"short-copy-direct-write-over", {{V, 70280, 34999}, {D, 23552, 57344}}, 2},
    {"short-copy-stores-direct", {{V, 120202, 890}, {M, 11209, 19051}, {D, 20480, 24576}}, 3},
    // The delayed blocks past a new end of file go, by a short copy or a
    // truncation, while a fault on the other CPU reserves a block of their
    // cluster.
    {"drop-past-end-while-storing", {{L, 0, 0}}, 1},
    // A truncation drops delayed blocks of a cluster while an fsync writes
    // out another delayed block of it.
    {"fsync-while-truncating-cluster", {{B, 0, 0}}, 1},
    // An fsync writes delayed blocks out into preallocated space while a
    // write on the other CPU reserves a block of their cluster past it.
    {"fsync-into-preallocation-while-writing-cluster", {{I, 0, 0}}, 1},
    // The same, with the delayed blocks written with zeroes already by the
    // conversion of a write before them in the preallocation.
    {"fsync-into-zeroed-preallocation-while-writing-cluster", {{I, 1, 0}}, 1},
    // The direct read pins the other file's pages one by one and meets
    // one that can get no block after it has read into the first.
    {"direct-read-into-full-mapping", {{W, 57344, 16384}, {S, 0, 0}, {E, 61440, 8192}}, 3},
    {"async-direct-read-into-full-mapping", {{W, 57344, 16384}, {S, 0, 0}, {A, 61440, 8192}}, 3},
    // The first delayed block's write-out writes zeroes over the whole
    // preallocated cluster and leaves the other two marked delayed; a
    // preallocation over the second must keep its mark, or the third's
    // write-out gives the cluster's reservation back and the second's
    // finds none.
    {"cluster-keep-over-zeroed-delayed",
     {{W, 0, 1}, {W, 4096, 1}, {W, 8192, 1}, {F, 0, 16384}, {R, 0, 1024}, {K, 4096, 1024}, {R, 8192, 1024}},
     7},
    // The pin of the file's own pages faults them writable: with too few
    // free blocks for delayed allocation the holes get blocks at once,
    // which the read must not map before the pages' zeroes reach them.
    {"direct-read-into-own-mapping-over-holes", {{W, 0, 4096}, {T, 131072, 0}, {S, 0, 0}, {O, 0, 131072}}, 4},
    // The read zeroes pages a write-back on the other CPU may have cleaned
    // since the pin.
    {"hole-read-into-mapping-beside-writeback", {{H, 0, 0}}, 1},
    // A write reserves a block of a gap the other CPU's lookup is caching.
    {"hole-lookup-beside-reservation", {{J, 0, 0}}, 1},
};

// A random call within the span: offsets on block boundaries half of the
// time, direct reads always on them.
step random_step()
{
    static const op kinds[] = {W, W, W, R, F, K, P, T, S, V, M, M, D, C, X};
    step s;
    s.kind = kinds[rnd(sizeof kinds / sizeof kinds[0])];
    s.off = (int)rnd(SPAN / 2);
    s.len = 1 + (int)rnd(rnd(2) ? 4096 : SPAN / 4);
    if (s.kind == R || rnd(2)) {
        s.off &= ~1023;
        s.len = (s.len + 1023) & ~1023;
    }
    if (s.kind == T)
        s.len = 0;
    return s;
}

void print_steps(const step* steps, int n)
{
    for (int j = 0; j < n; j++)
        printf(" %c:%d+%d", "WRFKPTSVMDCXYZNUGQLBEAOHJI"[(int)steps[j].kind], steps[j].off, steps[j].len);
    printf("\n");
}


// Runs one sequence in a child (a nearly full pass's as the ordinary
// user), so that a stream a signal or a kernel fault ends is reported
// like any other failure; the failure's kind, fail::none when it passed.
fail run_isolated(target& t, const step* steps, int n, ending end, int pass, int stream)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (t.full && !become_nobody_on(-1))
            exit_((int)fail::call);
        exit_((int)run_sequence(t, steps, n, end, pass, stream));
    }
    int status = -1;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid)
        return fail::crash;
    if (wifsignaled(status)) {
        printf("    the stream's process was killed by signal %d\n", wtermsig(status));
        return fail::crash;
    }
    int code = wexitstatus(status);
    return code < (int)fail::count ? (fail)code : fail::crash;
}

// Settles the volume after a failed stream: the file deleted, the volume
// mounted again, its free count taken anew.
bool settle(target& t)
{
    sys(NR_UNLINK, (long)"/mnt/r");
    if (unmount_volume(*t.v) || mount_volume(*t.v)) {
        printf("    the volume %s could not be mounted again\n", t.v->dev);
        return false;
    }
    t.base_free = statfs_free("/mnt");
    return true;
}

bool contains(const step* steps, int n, op kind)
{
    for (int k = 0; k < n; k++)
        if (steps[k].kind == kind)
            return true;
    return false;
}

// Mounts the pass's volume (nearly full: filled as the ordinary user) and
// tunes it: allocations take inode preallocations only, which the file
// gives back when it is closed, so that the free count then shows exactly
// what the file holds.
bool start_pass(target& t, int pass)
{
    t.v = &pass_volume(pass);
    t.full = pass_full(pass);
    int err = mount_volume(*t.v);
    if (err) {
        printf("    mount of %s failed: %d\n", t.v->dev, err);
        return false;
    }
    char path[64];
    snprintf(path, sizeof path, "/sys/fs/ext4/%s/mb_stream_req", t.v->dev);
    if (write_text(path, "0") != 1)
        return false;
    sys(NR_UNLINK, (long)"/mnt/r");
    sys(NR_UNLINK, (long)"/mnt/after-cut");
    if (t.full) {
        long cluster = (long)t.v->bsize * t.v->cluster;
        long room = 160 * 1024 > 4 * cluster ? 160 * 1024 : 4 * cluster;
        if (fill_volume(room))
            return false;
    } else {
        sys(NR_UNLINK, (long)"/mnt/filler");
    }
    t.base_free = statfs_free("/mnt");
    return t.base_free > 0;
}

void end_pass(target& t)
{
    if (t.full)
        sys(NR_UNLINK, (long)"/mnt/filler");
    if (unmount_volume(*t.v))
        printf("    umount of %s failed\n", t.v->dev);
}

void run_table(int pair_loops)
{
    for (int v = 0; v < NVOLUMES; v++) {
        target t{};
        if (!start_pass(t, 2 * v)) {
            count(fail::mount);
            report_failure(fail::mount, 2 * v, -1);
            continue;
        }
        for (const sequence& s : table) {
            // Pairs depend on the timing of the two CPUs: they run again and again.
            int loops = contains(s.steps, s.count, X) ? pair_loops : 1;
            for (int l = 0; l < loops; l++) {
                seq_fill = 0;
                fail kind = run_isolated(t, s.steps, s.count, ending::remove, 2 * v, -1);
                count(kind);
                if (kind == fail::none)
                    continue;
                printf("    sequence %s on %s (round %d):", s.name, t.v->dev, l);
                print_steps(s.steps, s.count);
                report_failure(kind, 2 * v, -1);
                if (!settle(t))
                    break;
            }
        }
        end_pass(t);
    }
}

// The stream's calls follow from the seed, the pass and the stream's
// number alone, so that a stream replays by itself.
int make_stream(int seed, int pass, int stream, step* steps)
{
    const volume& v = pass_volume(pass);
    rng_state = (u32)(seed * 7919 + stream * 104729 + v.bsize * v.cluster + (pass_full(pass) ? 1000003 : 0)) | 1;
    int n = 3 + (int)rnd(10);
    for (int j = 0; j < n; j++)
        steps[j] = random_step();
    return n;
}

void run_mix(const orders& o, int seed, int streams, int cut_every)
{
    for (int pass = o.pass; pass < o.last; pass++) {
        int first = pass == o.pass ? o.stream : 0;
        int last = o.kind == order_kind::one ? first + 1 : streams;
        if (first >= last)
            continue;
        target t{};
        printf("ext4 campaign: pass %d %s%s from %d\n", pass, pass_volume(pass).dev, pass_full(pass) ? "-full" : "",
               first);
        if (!start_pass(t, pass)) {
            count(fail::mount);
            report_failure(fail::mount, pass, first);
            continue;
        }
        for (int k = first; k < last; k++) {
            step steps[12];
            int n = make_stream(seed, pass, k, steps);
            u32 pick = rnd(1u << 30);
            ending end = ending::remove;
            if (cut_every && pick % (u32)cut_every == 0)
                end = ending::cut;
            else if (!t.full && (contains(steps, n, V) || pick % 8 == 1))
                end = ending::keep;
            if (end != ending::remove || o.trace) {
                printf("ext4 campaign: calls %s k%d-%d:", t.v->dev, pass, k);
                print_steps(steps, n);
            }
            // A stream of pairs runs twice: they depend on the timing of the two CPUs.
            int rounds = contains(steps, n, X) ? 2 : 1;
            for (int round = 0; round < rounds; round++) {
                seq_fill = k * 64;
                fail kind = run_isolated(t, steps, n, round + 1 == rounds ? end : ending::remove, pass, k);
                count(kind);
                if (kind == fail::none) {
                    // What a kept file holds is no longer free.
                    t.base_free = statfs_free("/mnt");
                    continue;
                }
                printf("    stream %d (seed %d) on %s%s:", k, seed, t.v->dev, t.full ? " nearly full" : "");
                print_steps(steps, n);
                report_failure(kind, pass, k);
                if (!settle(t)) {
                    k = last;
                    break;
                }
            }
            if (k % 100 == 99)
                printf("ext4 campaign: at %d %d\n", pass, k + 1);
        }
        end_pass(t);
        if (o.kind == order_kind::one)
            break;
    }
}


// Power-cut rows: calls that allocate blocks in a hole at once (the
// volume nearly full, or mounted nodelalloc), from free blocks that all
// hold a deleted file's bytes: write faults, or a write whose second block
// of a page finds no space after the first got the last free one.  Only
// commits for other calls make them the file's; the cut comes right after
// one, before the page is written out by itself.  The host then finds the
// stores and zeroes there, never the deleted file's bytes.  Run on each
// volume as made, a row a boot ("go P K": row K of pass P).
struct fault_cut_row {
    const char* name;
    const char* options;
    long room;  // blocks left free (faults: at least four clusters)
    bool faults;
};
const fault_cut_row fault_cut_rows[] = {
    {"fault-nearly-full", nullptr, 32, true},
    {"fault-nodelalloc", "nodelalloc", 1024, true},
    {"write-out-of-space-in-page", nullptr, 1, false},
};
constexpr int NFAULT_CUT_ROWS = sizeof fault_cut_rows / sizeof fault_cut_rows[0];
// Stores into two pages of one cluster, so that on a clustered volume
// the second fault maps blocks of the cluster the first one allocated.
fail store_into_holes(const volume& v, int fd, int size, int fill)
{
    constexpr int FIRST = 4096 + 100, SECOND = 8192;
    volatile unsigned char* map =
        (volatile unsigned char*)mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    FAILS(fail::call, !mmap_failed((void*)map));
    store_bytes(map, FIRST, FIRST + 200, fill, false);
    store_bytes(map, SECOND, SECOND + 50, fill, false);
    for (int at = FIRST; at < FIRST + 200; at++)
        model[at] = data_byte(at, fill);
    for (int at = SECOND; at < SECOND + 50; at++)
        model[at] = data_byte(at, fill);
    // The row is about faults that allocate: none may have been delayed.
    bad_extent e;
    bool delayed = find_bad_extent(fd, 0, size, size, v.bsize, &e);
    if (delayed)
        printf("    the faults left %lld bytes at %lld delayed (flags %x)\n", e.length, e.at, e.flags);
    FAILS(fail::fiemap, !delayed);
    FAILS(fail::call, munmap((void*)map, size) == 0);
    return fail::none;
}

// A page's write into a hole with one block free: where a page has
// several blocks the first takes it and the second finds none.  Any
// count: the whole page fits where blocks are 4 KiB or clusters.
fail write_out_of_space(int fd, int fill)
{
    static unsigned char buf[4096];
    for (int at = 0; at < 4096; at++)
        buf[at] = data_byte(4096 + at, fill);
    int got = pwrite(fd, buf, sizeof buf, 4096);
    if (got != 4096)
        printf("    the write into the hole gave %d\n", got);
    FAILS(fail::call, got == -ENOSPC || (got > 0 && got <= 4096));
    if (got > 0)
        memcpy(model + 4096, buf, got);
    // Where the volume still had room for delayed allocation the bytes
    // wait for write-out, which no commit promises before the cut: they
    // are made durable, and the row has nothing to show there.
    long long at, length;
    if (got > 0 && delayed_extent(fd, 4096, got, &at, &length)) {
        printf("    the write into the hole was delayed (%lld bytes at %lld)\n", length, at);
        FAILS(fail::call, fsync(fd) == 0);
    }
    return fail::none;
}

fail run_fault_cut(const fault_cut_row& row, int pass, int k)
{
    const volume& v = pass_volume(pass);
    char dev[32];
    snprintf(dev, sizeof dev, "/dev/%s", v.dev);
    umount("/mnt");
    int err = mount(dev, "/mnt", "ext4", 0, row.options);
    if (err)
        printf("    mount of %s (%s) failed: %d\n", v.dev, row.options ? row.options : "defaults", err);
    FAILS(fail::mount, err == 0);
    sys(NR_UNLINK, (long)"/mnt/after-cut");
    sys(NR_UNLINK, (long)"/mnt/r");
    sys(NR_SYNC);
    long room = !row.faults || row.room > 4L * v.cluster ? row.room : 4L * v.cluster;
    fail kind = fill_free_blocks_then_free(v, room, row.options);
    if (kind != fail::none)
        return kind;

    constexpr int SIZE = 16384;
    memset(model, 0, sizeof model);
    model_size = SIZE;
    int fd = open("/mnt/r", O_RDWR | O_CREAT | O_TRUNC, 0644);
    FAILS(fail::call, fd >= 0 && sys(NR_FTRUNCATE, fd, SIZE) == 0);
    int fill = k + 1;
    kind = row.faults ? store_into_holes(v, fd, SIZE, fill) : write_out_of_space(fd, fill);
    if (kind != fail::none)
        return kind;

    // The rename's commit, not the file's own fsync, carries the mapping.
    char name[32], path[48];
    snprintf(name, sizeof name, "k%d-%d", pass, k);
    snprintf(path, sizeof path, "/mnt/%s", name);
    FAILS(fail::call, sys(NR_RENAME, (long)"/mnt/r", (long)path) == 0 && sync_dir("/mnt") == 0);
    printf("ext4 campaign: calls %s %s: %s\n", v.dev, name, row.name);
    announce_keep(v, name, model, model_size);
    count(fail::none);
    await_cut(v, pass, k, counts.streams);
}

void run_fault_cuts(const orders& o)
{
    for (int pass = o.pass; pass < o.last; pass++) {
        if (pass_full(pass))
            continue;
        for (int k = pass == o.pass ? o.stream : 0; k < NFAULT_CUT_ROWS; k++) {
            printf("ext4 campaign: pass %d %s from %d\n", pass, pass_volume(pass).dev, k);
            fail kind = run_fault_cut(fault_cut_rows[k], pass, k);
            count(kind);
            printf("    row %s on %s\n", fault_cut_rows[k].name, pass_volume(pass).dev);
            report_failure(kind, pass, k);
            sys(NR_UNLINK, (long)"/mnt/r");
            umount("/mnt");
        }
    }
}

}  // namespace

int main(int, char**, char**)
{
    if (set_up_root()) {
        printf("ext4-resv: set-up failed\n");
        return 100;
    }
    orders o = read_orders();
    if (int status; !recovered_then(o, &status))
        return status;
    if (setting("resv", "fault_cuts", 0)) {
        run_fault_cuts(o);
        print_summary();
        return 0;
    }
    int seed = (o.seed ? o.seed : setting("resv", "seed", 1));
    int streams = setting("resv", "streams", 200);
    if (o.kind == order_kind::go && o.pass == 0 && o.stream == 0)
        run_table(setting("resv", "pair_loops", 8));
    run_mix(o, seed, streams, setting("resv", "cut_every", 0));
    print_summary();
    return 0;
}
