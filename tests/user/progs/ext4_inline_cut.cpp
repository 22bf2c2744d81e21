// ext4 power-cut rows on volumes made with inline data (resvcheck.py
// --inline-data): block 0 allocated at once for a file's inline bytes must
// hold them on the disk before a commit makes it the file's, and a growth
// refused for want of a block must leave the inline bytes where they were.
#include "ext4_campaign.h"

namespace {

using namespace campaign;

constexpr int INLINE_BYTES = 40, GROWN_AT = 4096, GROWN_BYTES = 4096, DELAYED_BYTES = 2000;
unsigned char model[GROWN_AT + GROWN_BYTES];
int model_size;

// The keep line of a row: the state after the growth, or before it where
// the cut came before the growth was committed.
void announce_either(const volume& v, const char* name, const unsigned char* old_bytes, int old_size)
{
    printf("ext4 campaign: keep %s %s %d ", v.dev, name, model_size);
    print_segments(model, model_size);
    printf(" %d ", old_size);
    print_segments(old_bytes, old_size);
    printf("\n");
}

// Power-cut rows on volumes made with inline data: a file whose 40 bytes sit
// in its inode outgrows it.  Where block 0 is allocated for them at once,
// from free blocks that all hold a deleted file's bytes: a write (mounted
// nodelalloc, or the volume nearly full) while the other CPU commits another
// file's change, or with journalled data, or mounted nodelalloc and
// dioread_nolock (4 KiB blocks only), before a directory's commit; stores
// through a shared mapping; fallocate, then a write over the old bytes.
// With delayed allocation, where the new bytes wait in the page cache and
// the disk size must wait with them: a write before a directory's commit or
// beside the other CPU's, cut short by its source, its new page written out
// before page 0, or finished without delayed allocation once the volume is
// nearly full; a delayed write, then fallocate past the end, or writes that
// find the volume filled meanwhile, or stores through a shared mapping
// from both CPUs; mounted dioread_nolock (4 KiB blocks only), a write whose
// pages a direct read writes out, before a directory's commit or beside the
// other CPU's, which may then come before the write-out's I/O has ended.
// The cut comes right after the commit.
// The host must find either the inline bytes alone or those and the new ones
// (what was fsync'd, where it was), never the deleted file's bytes nor a
// size past the bytes.  Run on the volumes as made, a row a boot ("go P K":
// stream K of pass P).
enum class growth : char {
    write_beside_commit,  // the other CPU's fsync of another file
    write_alone,          // then a directory's commit
    write_then_fsync,     // then the file's fsync and a directory's commit
    write_then_direct_read, // then a direct read of the new page, which
                            // writes it out alone, and a directory's commit
    direct_read_beside_commit, // then that direct read, beside the other CPU's fsync
    short_write,          // whose source faults half-way, then a directory's commit
    write_in_block0,      // of bytes that all land in block 0, then a directory's commit
    write_then_fallback,  // half, the volume filled, the other half without
                          // delayed allocation, then fsync
    mapped_stores,        // into the page past the inline bytes, then fsync
    fallocate_then_write, // over the inline bytes, then fsync
    delayed_then_fallocate, // a delayed write in page 0, then fallocate past the end
    delayed_then_full_write, // a delayed write in page 0, the volume filled, a write of page 1
    delayed_then_stores,     // a delayed write in page 0, then stores into it from both CPUs
    // The volume full: each must be refused and leave the inline bytes.
    refused_write,        // past the inline room: ENOSPC
    refused_writes_beside_commits, // the same, again and again, while the other CPU commits
    refused_store,        // through a shared mapping: SIGBUS
    refused_fallocate,    // ENOSPC
};
enum class filler : char {
    user,  // the ordinary user, root's reserve left
    root,  // nothing left
};
struct inline_cut_row {
    const char* name;
    const char* options;
    long room;  // blocks left free
    growth how;
    filler who = filler::root;
    int only_bsize = 0;  // the options mount only volumes of this block size
};
const inline_cut_row inline_cut_rows[] = {
    {"inline-nodelalloc-other-cpu", "nodelalloc", 1024, growth::write_beside_commit},
    {"inline-nearly-full-other-cpu", nullptr, 32, growth::write_beside_commit},
    {"inline-journal-data-dir-commit", "data=journal", 1024, growth::write_alone},
    {"inline-delayed-dir-commit", nullptr, 1024, growth::write_alone},
    {"inline-delayed-fsync", nullptr, 1024, growth::write_then_fsync},
    {"inline-delayed-direct-read", nullptr, 1024, growth::write_then_direct_read},
    {"inline-delayed-short-write", nullptr, 1024, growth::short_write},
    {"inline-delayed-then-nearly-full", nullptr, 1024, growth::write_then_fallback},
    {"inline-delayed-other-cpu", nullptr, 1024, growth::write_beside_commit},
    {"inline-mapped-stores", nullptr, 1024, growth::mapped_stores},
    {"inline-mapped-stores-nodelalloc", "nodelalloc", 1024, growth::mapped_stores},
    {"inline-fallocate-then-write", nullptr, 1024, growth::fallocate_then_write},
    {"inline-delayed-then-fallocate", nullptr, 1024, growth::delayed_then_fallocate},
    {"inline-refused-write-nodelalloc-user", "nodelalloc", 0, growth::refused_write, filler::user},
    {"inline-refused-write-nodelalloc-root", "nodelalloc", 0, growth::refused_write, filler::root},
    {"inline-refused-write-user", nullptr, 0, growth::refused_write, filler::user},
    {"inline-refused-write-root", nullptr, 0, growth::refused_write, filler::root},
    {"inline-refused-store-nodelalloc-user", "nodelalloc", 0, growth::refused_store, filler::user},
    {"inline-refused-store-nodelalloc-root", "nodelalloc", 0, growth::refused_store, filler::root},
    {"inline-refused-store-user", nullptr, 0, growth::refused_store, filler::user},
    {"inline-refused-store-root", nullptr, 0, growth::refused_store, filler::root},
    {"inline-refused-fallocate-nodelalloc-user", "nodelalloc", 0, growth::refused_fallocate, filler::user},
    {"inline-refused-fallocate-nodelalloc-root", "nodelalloc", 0, growth::refused_fallocate, filler::root},
    {"inline-refused-fallocate-user", nullptr, 0, growth::refused_fallocate, filler::user},
    {"inline-refused-fallocate-root", nullptr, 0, growth::refused_fallocate, filler::root},
    {"inline-delayed-then-nearly-full-write", nullptr, 1024, growth::delayed_then_full_write},
    {"inline-delayed-then-stores-both-cpus", nullptr, 1024, growth::delayed_then_stores},
    {"inline-nodelalloc-dioread-nolock-dir-commit", "nodelalloc,dioread_nolock", 1024, growth::write_in_block0,
     filler::root, 4096},
    {"inline-delayed-dioread-nolock-direct-read", "dioread_nolock", 1024, growth::write_then_direct_read,
     filler::root, 4096},
    {"inline-delayed-dioread-nolock-direct-read-other-cpu", "dioread_nolock", 1024,
     growth::direct_read_beside_commit, filler::root, 4096},
    // On 4 KiB blocks the filler may leave a block that the conversion takes.
    {"inline-refused-writes-beside-commits-user", nullptr, 0, growth::refused_writes_beside_commits, filler::user,
     1024},
};
// A row with the other CPU runs as "inline_steps=N" streams (12), its
// fsync later in each, by steps that span SPIN_SPAN spins whatever N.
constexpr int SPIN_SPAN = 12 * 1500;

int inline_cut_steps()
{
    static int steps = setting("inline", "steps", 12);
    return steps > 0 ? steps : 1;
}

bool beside_commit(growth how)
{
    return how == growth::write_beside_commit || how == growth::direct_read_beside_commit;
}

struct inline_cut_stream {
    const inline_cut_row& row;
    int spins;
};
inline_cut_stream inline_cut_stream_at(int k)
{
    for (const inline_cut_row& row : inline_cut_rows) {
        int streams = beside_commit(row.how) ? inline_cut_steps() : 1;
        if (k < streams)
            return {row, k * (SPIN_SPAN / streams)};
        k -= streams;
    }
    return {inline_cut_rows[0], -1};
}
constexpr unsigned FIEMAP_EXTENT_DATA_INLINE = 0x200;

// Whether FIEMAP shows the file's bytes held in its inode; the flags of
// its first extent in *flags.
bool held_inline(int fd, u32* flags)
{
    fiemap_request<1> fm = {};
    fm.length = ~0ULL;
    fm.count = 1;
    *flags = 0;
    if (sys(NR_IOCTL, fd, FS_IOC_FIEMAP, (long)&fm) || fm.mapped != 1)
        return false;
    *flags = fm.ext[0].flags;
    return *flags & FIEMAP_EXTENT_DATA_INLINE;
}

// Reads the grown page of the file directly, which writes the file's
// dirty pages out first; whether it gives the bytes written.
bool direct_read_gives_grown(const char* path)
{
    alignas(4096) static unsigned char back[GROWN_BYTES];
    int dfd = open(path, O_RDONLY | O_DIRECT);
    int got = dfd < 0 ? dfd : pread(dfd, back, GROWN_BYTES, GROWN_AT);
    if (dfd >= 0)
        close(dfd);
    if (got != GROWN_BYTES || memcmp(back, model + GROWN_AT, GROWN_BYTES))
        printf("    the direct read gave %d%s\n", got, got == GROWN_BYTES ? ", not the bytes written" : "");
    return got == GROWN_BYTES && memcmp(back, model + GROWN_AT, GROWN_BYTES) == 0;
}

// Grows the inline file while the other CPU commits a change of another
// file, starting its fsync the given spins after the growth began: the
// streams of a row step through the growth, so that one of them requests
// the commit while the growth allocates block 0.  With a path, the growth
// goes on with a direct read of the new page there.
fail grow_beside_commit(int fd, int spins, int fill, const char* direct_read_path)
{
    static unsigned char buf[GROWN_BYTES];
    for (int at = 0; at < GROWN_BYTES; at++)
        buf[at] = data_byte(GROWN_AT + at, fill);
    volatile int* go = (volatile int*)shared_page(4096);
    FAILS(fail::call, go != nullptr);
    *go = 0;
    pid_t pid = fork();
    if (pid == 0) {
        pin_to(1);
        int ofd = open("/mnt/other", O_RDWR);
        while (!*go)
            ;
        for (int spin = spins; spin; spin--)
            asm volatile("");
        int err = ofd < 0 || sys(NR_FCHMOD, ofd, 0600) || fsync(ofd);
        exit_(err);
    }
    pin_to(0);
    *go = 1;
    int got = pwrite(fd, buf, sizeof buf, GROWN_AT);
    bool read_back = got != GROWN_BYTES || !direct_read_path || direct_read_gives_grown(direct_read_path);
    int status = -1;
    bool reaped = pid > 0 && waitpid(pid, &status, 0) == pid;
    munmap((void*)go, 4096);
    pin_to(-1);
    if (got != GROWN_BYTES)
        printf("    the growing write gave %d\n", got);
    FAILS(fail::call, reaped && status == 0 && got == GROWN_BYTES);
    FAILS(fail::content, read_back);
    return fail::none;
}

// Writes the grown bytes from GROWN_AT with a source whose second part is
// unmapped, so that the copy stops part-way through a block; gives what
// the write returned.
int short_write_at(int fd, int fill)
{
    constexpr int BEFORE_FAULT = 1551, AFTER_FAULT = 1549;
    unsigned char* src = (unsigned char*)mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mmap_failed(src))
        return -1;
    munmap(src + 4096, 4096);
    for (int at = 0; at < BEFORE_FAULT; at++)
        src[4096 - BEFORE_FAULT + at] = data_byte(GROWN_AT + at, fill);
    struct {
        void* base;
        long len;
    } iov[2] = {{src + 4096 - BEFORE_FAULT, BEFORE_FAULT}, {src + 4096, AFTER_FAULT}};
    int got = -1;
    if (sys(NR_LSEEK, fd, GROWN_AT, 0) == GROWN_AT)
        got = sys(NR_WRITEV, fd, (long)iov, 2);
    munmap(src, 4096);
    if (got != BEFORE_FAULT)
        printf("    the short write gave %d\n", got);
    return got;
}

// Whether the file holds just its inline bytes: its size, what a read
// gives and where FIEMAP finds them.
bool holds_inline_bytes(int fd, const unsigned char* old_bytes, const char* when)
{
    static unsigned char got[4096];
    long long size = file_size(fd);
    int n = pread(fd, got, sizeof got, 0);
    u32 flags;
    bool held = held_inline(fd, &flags);
    bool same = n == INLINE_BYTES && memcmp(got, old_bytes, INLINE_BYTES) == 0;
    if (size != INLINE_BYTES || !same || !held)
        printf("    %s: size %lld, a read gives %d bytes%s, FIEMAP flags %x\n", when, size, n,
               n == INLINE_BYTES && !same ? " not the old ones" : "", flags);
    return size == INLINE_BYTES && same && held;
}

// The file the other CPU changes and fsyncs while the refused writes repeat.
int commits_fd = -1;

bool refused_growth(growth how, int fd, int fill)
{
    if (how == growth::refused_store) {
        volatile unsigned char* map =
            (volatile unsigned char*)mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (mmap_failed((void*)map))
            return false;
        int stopped = store_bytes(map, 0, INLINE_BYTES, fill, true);
        munmap((void*)map, 4096);
        if (stopped)
            printf("    the stores stopped at %d\n", stopped);
        return stopped == 0;
    }
    int got;
    if (how == growth::refused_writes_beside_commits) {
        // A commit that starts between the write's update of the inode's
        // times and its refusal leaves the refusal an empty transaction.
        int ofd = commits_fd;
        volatile int* stop = (volatile int*)shared_page(4096);
        if (ofd < 0 || !stop)
            return false;
        *stop = 0;
        pid_t pid = fork();
        if (pid == 0) {
            pin_to(1);
            for (int n = 0; !*stop; n++)
                if (sys(NR_FCHMOD, ofd, n & 1 ? 0600 : 0644) || fsync(ofd))
                    exit_(1);
            exit_(0);
        }
        pin_to(0);
        static unsigned char buf[GROWN_BYTES];
        got = -ENOSPC;
        for (int round = 0; round < 200 && got == -ENOSPC; round++) {
            got = pwrite(fd, buf, sizeof buf, GROWN_AT);
            if (got != -ENOSPC)
                printf("    round %d: the growth gave %d\n", round, got);
        }
        *stop = 1;
        int status = -1;
        bool reaped = pid > 0 && waitpid(pid, &status, 0) == pid;
        pin_to(-1);
        munmap((void*)stop, 4096);
        close(ofd);
        if (!reaped || status)
            printf("    the committing process ended with status 0x%x\n", status);
        return got == -ENOSPC && reaped && status == 0;
    }
    if (how == growth::refused_write) {
        static unsigned char buf[GROWN_BYTES];
        for (int at = 0; at < GROWN_BYTES; at++)
            buf[at] = data_byte(GROWN_AT + at, fill);
        got = pwrite(fd, buf, sizeof buf, GROWN_AT);
    } else {
        got = fallocate(fd, 0, 0, GROWN_AT + GROWN_BYTES);
    }
    if (got != -ENOSPC)
        printf("    the growth gave %d\n", got);
    return got == -ENOSPC;
}

// The filler takes every block the user may have: written, then
// preallocated block by block, since a delayed write needs more room
// than its block.  Then the inline file may not grow.
int refused_row_child(const inline_cut_row& row, int bsize, const char* path, const unsigned char* old_bytes,
                      int fill)
{
    if (row.who == filler::user && !become_nobody_on(-1))
        return 10;
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || pwrite(fd, old_bytes, INLINE_BYTES, 0) != INLINE_BYTES || fsync(fd))
        return 11;
    if (!holds_inline_bytes(fd, old_bytes, "before the growth"))
        return 12;
    // Made before the volume fills: its name may need a directory block.
    if (row.how == growth::refused_writes_beside_commits) {
        commits_fd = open("/mnt/commits", O_RDWR | O_CREAT | O_TRUNC, 0644);
        if (commits_fd < 0)
            return 17;
    }
    // Written directly: a buffered write without delayed allocation
    // allocates block by block.
    int ffd = open("/mnt/filler", O_RDWR | O_CREAT | O_TRUNC | O_DIRECT, 0644);
    if (ffd < 0)
        return 13;
    alignas(4096) static unsigned char buf[65536];
    memset(buf, 0x5b, sizeof buf);
    for (int chunk = sizeof buf; chunk >= bsize;) {
        if (write(ffd, buf, chunk) <= 0)
            chunk /= 2;
    }
    fsync(ffd);
    for (int chunk = sizeof buf; chunk >= bsize;) {
        if (fallocate(ffd, 0, (int)file_size(ffd), chunk))
            chunk /= 2;
    }
    close(ffd);
    sys(NR_SYNC);
    if (!refused_growth(row.how, fd, fill))
        return 14;
    if (!holds_inline_bytes(fd, old_bytes, "after the refusal"))
        return 15;
    if (fsync(fd))
        return 16;
    close(fd);
    return 0;
}

bool refused(growth how)
{
    return how == growth::refused_write || how == growth::refused_writes_beside_commits ||
           how == growth::refused_store || how == growth::refused_fallocate;
}

// Whether the stream after k that this pass's volume runs is also a
// refused row.  A refused row remounts before its cut, which leaves on the
// disk all it did: the refused rows in a row share a boot, the last one's
// cut checking each one's file ("one P K" runs stream K alone).
bool one_stream;
bool refused_row_follows(int pass, int k)
{
    if (one_stream)
        return false;
    for (int next = k + 1; inline_cut_stream_at(next).spins >= 0; next++) {
        const inline_cut_row& row = inline_cut_stream_at(next).row;
        if (!row.only_bsize || row.only_bsize == pass_volume(pass).bsize)
            return refused(row.how);
    }
    return false;
}

fail run_refused_row(const inline_cut_row& row, const volume& v, int pass, int k)
{
    char name[32], path[48];
    snprintf(name, sizeof name, "k%d-%d", pass, k);
    snprintf(path, sizeof path, "/mnt/%s", name);
    static unsigned char old_bytes[INLINE_BYTES];
    for (int b = 0; b < INLINE_BYTES; b++)
        old_bytes[b] = data_byte(b, k + 1);
    FAILS(fail::call, sys(NR_CHMOD, (long)"/mnt", 0777) == 0);
    pid_t pid = fork();
    if (pid == 0)
        exit_(refused_row_child(row, v.bsize, path, old_bytes, k + 2));
    int status = -1;
    FAILS(fail::call, pid > 0 && waitpid(pid, &status, 0) == pid);
    if (status)
        printf("    the refused row's process ended with status 0x%x\n", status);
    FAILS(fail::content, status == 0);

    char dev[32];
    snprintf(dev, sizeof dev, "/dev/%s", v.dev);
    FAILS(fail::call, unmount_volume(v) == 0 && mount(dev, "/mnt", "ext4", 0, row.options) == 0);
    int fd = open(path, O_RDONLY);
    FAILS(fail::call, fd >= 0);
    bool held = holds_inline_bytes(fd, old_bytes, "after a remount");
    close(fd);
    FAILS(fail::content, held);
    printf("ext4 campaign: calls %s %s: %s\n", v.dev, name, row.name);
    announce_keep(v, name, old_bytes, INLINE_BYTES);
    if (refused_row_follows(pass, k))
        return fail::none;
    count(fail::none);
    await_cut(v, pass, k, counts.streams);
}

fail run_inline_cut(const inline_cut_stream& stream, int pass, int k)
{
    const inline_cut_row& row = stream.row;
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
    sys(NR_UNLINK, (long)"/mnt/other");
    sys(NR_UNLINK, (long)"/mnt/filler");
    // The refused rows fill the volume themselves; the others keep the
    // deleted file's bytes of the row before and write the free blocks.
    if (refused(row.how))
        sys(NR_UNLINK, (long)"/mnt/deleted");
    sys(NR_SYNC);
    if (refused(row.how))
        return run_refused_row(row, v, pass, k);
    int ofd = open("/mnt/other", O_RDWR | O_CREAT | O_TRUNC, 0644);
    FAILS(fail::call, ofd >= 0);
    close(ofd);
    fail kind = fill_free_blocks_then_free(v, row.room, row.options);
    if (kind != fail::none)
        return kind;

    char name[32], path[48];
    snprintf(name, sizeof name, "k%d-%d", pass, k);
    snprintf(path, sizeof path, "/mnt/%s", name);
    int fill = k + 1;
    static unsigned char old_bytes[INLINE_BYTES];
    for (int b = 0; b < INLINE_BYTES; b++)
        old_bytes[b] = data_byte(b, fill);
    memset(model, 0, sizeof model);
    memcpy(model, old_bytes, INLINE_BYTES);
    for (int b = 0; b < GROWN_BYTES; b++)
        model[GROWN_AT + b] = data_byte(GROWN_AT + b, fill + 1);
    model_size = GROWN_AT + GROWN_BYTES;
    const char* at = beside_commit(row.how) ? path : "/mnt/r";
    int fd = open(at, O_RDWR | O_CREAT | O_TRUNC, 0644);
    u32 flags;
    FAILS(fail::call, fd >= 0 && pwrite(fd, old_bytes, INLINE_BYTES, 0) == INLINE_BYTES && fsync(fd) == 0);
    bool held = held_inline(fd, &flags);
    if (!held)
        printf("    %d bytes are not held inline (flags %x)\n", INLINE_BYTES, flags);
    FAILS(fail::call, held);
    switch (row.how) {
    case growth::write_beside_commit:
    case growth::direct_read_beside_commit:
        kind = grow_beside_commit(fd, stream.spins, fill + 1,
                                  row.how == growth::direct_read_beside_commit ? at : nullptr);
        if (kind != fail::none)
            return kind;
        break;
    case growth::write_alone:
        FAILS(fail::call, pwrite(fd, model + GROWN_AT, GROWN_BYTES, GROWN_AT) == GROWN_BYTES);
        break;
    case growth::write_in_block0: {
        constexpr int BLOCK0_BYTES = 1000;
        memset(model + GROWN_AT, 0, GROWN_BYTES);
        for (int b = INLINE_BYTES; b < BLOCK0_BYTES; b++)
            model[b] = data_byte(b, fill + 1);
        model_size = BLOCK0_BYTES;
        int grown = BLOCK0_BYTES - INLINE_BYTES;
        FAILS(fail::call, pwrite(fd, model + INLINE_BYTES, grown, INLINE_BYTES) == grown);
        break;
    }
    case growth::write_then_fsync:
        FAILS(fail::call, pwrite(fd, model + GROWN_AT, GROWN_BYTES, GROWN_AT) == GROWN_BYTES && fsync(fd) == 0);
        break;
    case growth::write_then_direct_read:
        FAILS(fail::call, pwrite(fd, model + GROWN_AT, GROWN_BYTES, GROWN_AT) == GROWN_BYTES);
        FAILS(fail::content, direct_read_gives_grown(at));
        break;
    case growth::short_write: {
        int got = short_write_at(fd, fill + 1);
        FAILS(fail::call, got > 0);
        model_size = GROWN_AT + got;
        break;
    }
    case growth::write_then_fallback: {
        constexpr int HALF = GROWN_BYTES / 2;
        FAILS(fail::call, pwrite(fd, model + GROWN_AT, HALF, GROWN_AT) == HALF);
        // Delayed blocks of another file promise most of what is free.
        int ffd = open("/mnt/filler", O_RDWR | O_CREAT | O_TRUNC, 0644);
        FAILS(fail::call, ffd >= 0);
        static unsigned char fbuf[65536];
        memset(fbuf, 0x5b, sizeof fbuf);
        for (long put = 0; put < 900L * v.bsize; put += sizeof fbuf)
            FAILS(fail::call, write(ffd, fbuf, sizeof fbuf) == (int)sizeof fbuf);
        close(ffd);
        int got = pwrite(fd, model + GROWN_AT + HALF, HALF, GROWN_AT + HALF);
        if (got != HALF)
            printf("    the write on the nearly full volume gave %d\n", got);
        FAILS(fail::call, got == HALF && fsync(fd) == 0);
        break;
    }
    case growth::mapped_stores: {
        FAILS(fail::call, sys(NR_FTRUNCATE, fd, model_size) == 0);
        volatile unsigned char* map =
            (volatile unsigned char*)mmap(nullptr, model_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        FAILS(fail::call, !mmap_failed((void*)map));
        int stopped = store_bytes(map, GROWN_AT, GROWN_AT + GROWN_BYTES, fill + 1, true);
        munmap((void*)map, model_size);
        if (stopped != GROWN_AT + GROWN_BYTES)
            printf("    the stores stopped at %d\n", stopped);
        FAILS(fail::call, stopped == GROWN_AT + GROWN_BYTES && fsync(fd) == 0);
        break;
    }
    case growth::fallocate_then_write:
        FAILS(fail::call, fallocate(fd, 0, 0, model_size) == 0);
        memset(model, 0, sizeof model);
        for (int b = 0; b < GROWN_BYTES; b++)
            model[b] = data_byte(b, fill + 1);
        FAILS(fail::call, pwrite(fd, model, GROWN_BYTES, 0) == GROWN_BYTES && fsync(fd) == 0);
        break;
    case growth::delayed_then_fallocate:
        // Nothing fsync'd after the inline bytes: page 0 holds them and the
        // new ones with its blocks only reserved when fallocate comes.
        memset(model + INLINE_BYTES, 0, sizeof model - INLINE_BYTES);
        for (int b = INLINE_BYTES; b < INLINE_BYTES + DELAYED_BYTES; b++)
            model[b] = data_byte(b, fill + 1);
        model_size = INLINE_BYTES + DELAYED_BYTES;
        FAILS(fail::call, pwrite(fd, model + INLINE_BYTES, DELAYED_BYTES, INLINE_BYTES) == DELAYED_BYTES);
        FAILS(fail::call, fallocate(fd, FALLOC_KEEP_SIZE, 2 * GROWN_AT, GROWN_AT) == 0);
        break;
    case growth::delayed_then_full_write: {
        // Page 0 delayed as above; then the free space is taken without a
        // sync (a sync would write page 0 out), so that the next write
        // allocates at once.
        for (int b = INLINE_BYTES; b < INLINE_BYTES + DELAYED_BYTES; b++)
            model[b] = data_byte(b, fill + 2);
        FAILS(fail::call, pwrite(fd, model + INLINE_BYTES, DELAYED_BYTES, INLINE_BYTES) == DELAYED_BYTES);
        int ffd = open("/mnt/filler", O_RDWR | O_CREAT | O_TRUNC, 0644);
        FAILS(fail::call, ffd >= 0);
        long taken = 0;
        for (long chunk = 1 << 20; chunk >= v.bsize;) {
            if (fallocate(ffd, 0, taken, chunk) == 0)
                taken += chunk;
            else
                chunk /= 2;
        }
        long back = 64L * v.bsize * v.cluster;
        FAILS(fail::call, taken > back && fallocate(ffd, FALLOC_PUNCH_HOLE | FALLOC_KEEP_SIZE, 0, back) == 0);
        close(ffd);
        // Into the delayed page 0, then page 1.
        for (int b = 100; b < 150; b++)
            model[b] = data_byte(b, fill + 3);
        int wrote = pwrite(fd, model + 100, 50, 100);
        if (wrote != 50)
            printf("    the write into page 0 gave %d\n", wrote);
        FAILS(fail::call, wrote == 50);
        wrote = pwrite(fd, model + GROWN_AT, GROWN_BYTES, GROWN_AT);
        if (wrote != GROWN_BYTES)
            printf("    the write of page 1 gave %d\n", wrote);
        FAILS(fail::call, wrote == GROWN_BYTES);
        break;
    }
    case growth::delayed_then_stores: {
        // Page 0 delayed as above; the stores put back the bytes it holds,
        // so that the file is the same whether or not they reach the disk
        // before the cut, and both CPUs take the write fault at once.
        memset(model + INLINE_BYTES, 0, sizeof model - INLINE_BYTES);
        for (int b = INLINE_BYTES; b < INLINE_BYTES + DELAYED_BYTES; b++)
            model[b] = data_byte(b, fill + 1);
        model_size = INLINE_BYTES + DELAYED_BYTES;
        FAILS(fail::call, pwrite(fd, model + INLINE_BYTES, DELAYED_BYTES, INLINE_BYTES) == DELAYED_BYTES);
        volatile unsigned char* map =
            (volatile unsigned char*)mmap(nullptr, GROWN_AT, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        volatile int* go = (volatile int*)shared_page(4096);
        FAILS(fail::call, !mmap_failed((void*)map) && go != nullptr);
        *go = 0;
        pid_t pid = fork();
        if (pid == 0) {
            pin_to(1);
            while (!*go)
                ;
            store_bytes(map, 1000, 1100, fill + 1, false);
            exit_(0);
        }
        pin_to(0);
        *go = 1;
        store_bytes(map, 100, 150, fill + 1, false);
        int status = -1;
        bool reaped = pid > 0 && waitpid(pid, &status, 0) == pid;
        pin_to(-1);
        munmap((void*)go, 4096);
        munmap((void*)map, GROWN_AT);
        FAILS(fail::call, reaped && status == 0);
        break;
    }
    case growth::refused_write:
    case growth::refused_writes_beside_commits:
    case growth::refused_store:
    case growth::refused_fallocate:
        break;
    }
    if (!beside_commit(row.how)) {
        // The rename's commit, not the file's own fsync, carries the mapping.
        FAILS(fail::call, sys(NR_RENAME, (long)at, (long)path) == 0 && sync_dir("/mnt") == 0);
    }
    printf("ext4 campaign: calls %s %s: %s\n", v.dev, name, row.name);
    if (row.how == growth::write_then_fsync || row.how == growth::write_then_fallback)
        announce_keep(v, name, model, model_size);
    else
        announce_either(v, name, old_bytes, INLINE_BYTES);
    count(fail::none);
    await_cut(v, pass, k, counts.streams);
}

void run_inline_cuts(const orders& o)
{
    one_stream = o.kind == order_kind::one;
    for (int pass = o.pass; pass < o.last; pass++) {
        if (pass_full(pass))
            continue;
        for (int k = pass == o.pass ? o.stream : 0; inline_cut_stream_at(k).spins >= 0; k++) {
            inline_cut_stream stream = inline_cut_stream_at(k);
            if (stream.row.only_bsize && stream.row.only_bsize != pass_volume(pass).bsize)
                continue;
            printf("ext4 campaign: pass %d %s from %d\n", pass, pass_volume(pass).dev, k);
            fail kind = run_inline_cut(stream, pass, k);
            count(kind);
            if (kind == fail::none)
                continue;  // a refused row whose boot goes on with the next
            printf("    row %s (%d spins) on %s\n", stream.row.name, stream.spins, pass_volume(pass).dev);
            report_failure(kind, pass, k);
            umount("/mnt");
        }
    }
}

}  // namespace

int main(int, char**, char**)
{
    if (set_up_root()) {
        printf("ext4-inline-cut: set-up failed\n");
        return 100;
    }
    orders o = read_orders();
    if (int status; !recovered_then(o, &status))
        return status;
    run_inline_cuts(o);
    print_summary();
    return 0;
}
