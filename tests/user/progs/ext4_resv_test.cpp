// Delayed-allocation space accounting on ext4 (resvcheck.py): sequences of
// buffered writes (also cut short by a fault in the source), stores through
// a shared mapping, direct reads and writes, fallocate, hole punching,
// truncation, writes by an ordinary user into a set-id file and two such
// users at once on the two CPUs, on a file of each volume of the campaign
// (ext4_campaign.h): 1 KiB blocks, 4 KiB blocks, 1 KiB blocks mapped by
// indirect blocks (which refuse fallocate), and 1 KiB and 4 KiB blocks in
// clusters of 16 (which refuse to punch holes), each also nearly full,
// where the calls run as an ordinary user and may meet ENOSPC.  After each
// sequence and its fsync (and after every fsync inside it) FIEMAP shows no
// delayed extent, no block is counted as delayed, the file reads back what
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
// CPUs, each with calls of its own in its half of the range.
enum class op : char { write, dread, falloc, keep, punch, trunc, sync, shortw, store, dwrite, setid, pair };

struct step {
    op kind;
    int off, len;  // trunc: the new size in off
};

// What the file must hold: its bytes and size as the calls left them.
unsigned char model[SPAN];
int model_size;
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

// After a fsync: no delayed extent anywhere in the file.
fail check_no_delayed_extent(int fd)
{
    long long at = 0, len = 0;
    bool delayed = delayed_extent(fd, 0, 2 * SPAN, &at, &len);
    if (delayed)
        printf("    FIEMAP shows %lld bytes at %lld delayed after fsync\n", len, at);
    FAILS(fail::fiemap, !delayed);
    return fail::none;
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
        return check_no_delayed_extent(fd);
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
    fail kind = check_no_delayed_extent(fd);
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
    FAILS(fail::size, stat("/mnt/r", &st) == 0 && st.st_size == model_size);
    long used = (long)(st.st_blocks * 512 / v.bsize);
    long free_now = statfs_free("/mnt");
    if (t.base_free - free_now != used)
        printf("    %ld blocks free, %ld before the file, which holds %ld\n", free_now, t.base_free, used);
    FAILS(fail::free_fsync, t.base_free - free_now == used);
    if (end != ending::remove) {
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
static_assert((int)op::pair == 11, "one letter of WRFKPTSVMDCX per kind");
constexpr op W = op::write, R = op::dread, F = op::falloc, K = op::keep, P = op::punch, T = op::trunc, S = op::sync,
             V = op::shortw, M = op::store, D = op::dwrite, C = op::setid, X = op::pair;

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
    // The short copy's last block, past the size, is allocated when the
    // punch flushes the page, and the truncation upwards brings it into the
    // file; the blocks a synced and truncated file gave back hold data.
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
};

u32 rng_state;

u32 rnd(u32 n)
{
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 17;
    rng_state ^= rng_state << 5;
    return rng_state % n;
}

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
        printf(" %c:%d+%d", "WRFKPTSVMDCX"[(int)steps[j].kind], steps[j].off, steps[j].len);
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

}  // namespace

int main(int, char**, char**)
{
    if (set_up_root()) {
        printf("ext4-resv: set-up failed\n");
        return 100;
    }
    orders o = read_orders();
    if (o.kind == order_kind::recover)
        return recover(o.pass);
    int seed = (o.seed ? o.seed : setting("resv", "seed", 1));
    int streams = setting("resv", "streams", 200);
    if (o.kind == order_kind::go && o.pass == 0 && o.stream == 0)
        run_table(setting("resv", "pair_loops", 8));
    run_mix(o, seed, streams, setting("resv", "cut_every", 0));
    print_summary();
    return 0;
}
