// Power cuts during a file write load, on a RAM flash whose cut leaves the
// page (or block) being programmed (erased) half done: after every cut the
// flash is attached and mounted again, every file whose last change was
// made durable (fsync, sync, a synchronous mount) holds exactly those bytes,
// and no file holds a byte the load never wrote.
#define MODULE_PARAM_PREFIX "ktubifs."

#include <drelm/file.h>
#include <drelm/moduleparam.h>
#include <drelm/mount.h>
#include <drelm/vmalloc.h>
#include <drelm/writeback.h>

#include "ubifs_fixture.h"
#include "../fs/fs_test_util.h"

namespace {

// Cut points are taken every cut_stride operations; 0 chooses a stride
// that gives about forty.
int cut_stride;
module_param(cut_stride, int, 0);

constexpr int FILES = 4;
constexpr int STEPS = 60;

u8 pattern(int id, u32 i) { return (u8)(id * 31 + i * 7 + (i >> 9) + (i >> 13)); }

const char* fname(int id)
{
    static char name[32];
    snprintf(name, sizeof(name), "/kt-ubifs/l%d", id);
    return name;
}

// What the checker may rely on: a file's size after its last durable
// change, -1 when it was durably removed, or unknown while a change is
// under way (or was not made durable).
struct model {
    long size[FILES];
    bool known[FILES];
};

static u8 buf[24 * 1024];

long fsync_fd(long fd)
{
    file* f = fget(fd);
    if (!f)
        return -EBADF;
    long err = vfs_fsync(f, 0);
    fput(f);
    return err;
}

super_block* load_sb;

// sync_filesystem does not report a failure of the filesystem's own sync:
// that answer is asked for once more.
long sync_all()
{
    sync_filesystem(load_sb);
    return load_sb->s_op->sync_fs(load_sb, 1);
}

// Writes the bytes [from, to) of file id's pattern into path.
long write_range(const char* path, int id, long from, long to, bool durable, int flags = 0)
{
    long fd = sys_open(path, O_WRONLY | O_CREAT | flags, 0644);
    if (fd < 0)
        return fd;
    long err = sys_lseek(fd, from, 0) == from ? 0 : -EIO;
    for (long off = from; !err && off < to;) {
        long n = min<long>(to - off, sizeof(buf));
        for (long k = 0; k < n; k++)
            buf[k] = pattern(id, off + k);
        long w = sys_write(fd, reinterpret_cast<char*>(buf), n);
        err = w == n ? 0 : (w < 0 ? w : -EIO);
        off += n;
    }
    if (!err && durable)
        err = fsync_fd(fd);
    sys_close(fd);
    fs_settle();
    return err;
}

// Runs the load until an operation fails (the power is gone); the model
// tells what survived.
void run_load(model* m, bool sync_mount)
{
    u32 seed = 4321;
    auto rnd = [&seed](u32 n) {
        seed = seed * 1103515245 + 12345;
        return (seed >> 16) % n;
    };
    long cur[FILES] = {};
    for (int id = 0; id < FILES; id++) {
        m->size[id] = -1;
        m->known[id] = true;
    }
    for (int step = 0; step < STEPS; step++) {
        int id = rnd(FILES), op = rnd(6);
        long err = 0;
        bool was_known = m->known[id];
        m->known[id] = false;
        switch (op) {
        case 0:  // a small append, made durable
        case 1: {  // a large one, durable only half the time (always on a synchronous mount)
            long to = cur[id] + (op ? 3000 + rnd(12000) : 1 + rnd(300));
            bool durable = op == 0 || rnd(2);
            err = write_range(fname(id), id, cur[id], to, durable);
            cur[id] = to;
            if (!err && (durable || sync_mount)) {
                m->size[id] = cur[id];
                m->known[id] = true;
            }
            break;
        }
        case 2: {  // truncation to half
            long fd = sys_open(fname(id), O_WRONLY, 0);
            if (fd < 0) {
                m->known[id] = was_known;
                break;
            }
            cur[id] /= 2;
            err = sys_ftruncate(fd, cur[id]);
            if (!err)
                err = fsync_fd(fd);
            sys_close(fd);
            fs_settle();
            if (!err) {
                m->size[id] = cur[id];
                m->known[id] = true;
            }
            break;
        }
        case 3:  // removal, durable by the synchronous directory update or a sync
            err = sys_unlink(fname(id));
            cur[id] = 0;
            if (err == -ENOENT)
                err = 0;
            if (!err && !sync_mount)
                err = sync_all();
            break;
        case 4: {  // a new version under a temporary name, renamed over
            long n = rnd(20000);
            err = write_range("/kt-ubifs/tmp", id, 0, n, true, O_TRUNC);
            if (!err)
                err = sys_rename("/kt-ubifs/tmp", fname(id));
            if (!err && !sync_mount)
                err = sync_all();
            cur[id] = n;
            break;
        }
        default:  // the whole filesystem made durable
            err = sync_all();
            if (!err)
                for (int k = 0; k < FILES; k++) {
                    m->size[k] = sys_access(fname(k), 0) ? -1 : cur[k];
                    m->known[k] = true;
                }
            break;
        }
        if (err)
            return;
        if (op == 3) {
            m->size[id] = -1;
            m->known[id] = true;
        } else if (op == 4) {
            m->size[id] = cur[id];
            m->known[id] = true;
        }
    }
}

// Checks the files against the model; the number of problems.
int check_files(ktest_ctx* __ktest, const model* m, const char* what, long cut)
{
    int problems = 0;
    for (int id = 0; id < FILES; id++) {
        long err;
        stat_result st = fs_lstat(fname(id), &err);
        long size = err ? -1 : (long)st.sr_size;
        if (err && err != -ENOENT) {
            ktest_fail(__ktest, __FILE__, __LINE__, "%s cut %ld: l%d: stat %ld", what, cut, id, err);
            problems++;
            continue;
        }
        if (m->known[id] && size != m->size[id]) {
            ktest_fail(__ktest, __FILE__, __LINE__, "%s cut %ld: l%d has %ld bytes, %ld were made durable", what,
                       cut, id, size, m->size[id]);
            problems++;
        }
        if (size <= 0)
            continue;
        long fd = sys_open(fname(id), O_RDONLY, 0);
        long off = 0, bad = -1;
        u8 found = 0;
        while (fd >= 0) {
            long n = sys_read(fd, reinterpret_cast<char*>(buf), sizeof(buf));
            if (n <= 0) {
                if (n < 0)
                    bad = off;
                break;
            }
            for (long k = 0; k < n && bad < 0; k++)
                if (buf[k] != pattern(id, off + k)) {
                    bad = off + k;
                    found = buf[k];
                }
            off += n;
        }
        if (fd >= 0)
            sys_close(fd);
        fs_settle();
        if (bad >= 0 || off != size) {
            ktest_fail(__ktest, __FILE__, __LINE__, "%s cut %ld: l%d of %ld bytes wrong from %ld (%#x, not %#x; read %ld)",
                       what, cut, id, size, bad, found, bad >= 0 ? pattern(id, bad) : 0, off);
            problems++;
        }
    }
    return problems;
}

void campaign(ktest_ctx* __ktest, bool sync_mount)
{
    const unsigned long flags = sync_mount ? MS_SYNCHRONOUS : 0;
    const char* what = sync_mount ? "sync" : "async";
    ubifs_fix f;
    KASSERT_EQ(ufix_create(&f, 40), 0);
    KASSERT_EQ(ufix_mount(&f, flags), 0L);
    KASSERT_EQ(ufix_umount(&f), 0L);
    KASSERT_EQ(fix_detach(&f.u), 0);
    ramflash_snapshot snap(f.u.rf);
    KASSERT_TRUE(snap.ok());
    kernel_ds_guard ds;

    // A run without a cut counts the programs and erases of the load.
    static model m;
    KASSERT_TRUE(fix_attach(&f.u) >= 0);
    KASSERT_EQ(ufix_mount(&f, flags), 0L);
    load_sb = ufix_sb(&f);
    u32 ops0 = f.u.rf->writes + f.u.rf->erases;
    run_load(&m, sync_mount);
    long total = f.u.rf->writes + f.u.rf->erases - ops0;
    check_files(__ktest, &m, what, -1);
    KASSERT_EQ(ufix_umount(&f), 0L);
    KASSERT_EQ(fix_detach(&f.u), 0);

    long stride = cut_stride > 0 ? cut_stride : total / 40 + 1;
    int points = 0, cut_runs = 0, recovered = 0;
    for (long cut = 0; cut <= total; cut += stride, points++) {
        snap.restore(f.u.rf);
        u64 iteration = klog_mark();
        if (!KEXPECT_TRUE(fix_attach(&f.u) >= 0))
            break;
        KASSERT_EQ(ufix_mount(&f, flags), 0L);
        load_sb = ufix_sb(&f);
        f.u.rf->ops_left = cut;
        run_load(&m, sync_mount);
        cut_runs += f.u.rf->cut;
        // What the cut left in memory is lost with the power.
        ufix_umount(&f);
        fix_detach(&f.u);
        ramflash_power_on(f.u.rf);

        if (!KEXPECT_TRUE(fix_attach(&f.u) >= 0))
            break;
        u64 mark = klog_mark();
        long err = ufix_mount(&f, flags);
        if (err) {
            ktest_fail(__ktest, __FILE__, __LINE__, "%s cut %ld: mount failed with %ld", what, cut, err);
            fix_detach(&f.u);
            continue;
        }
        recovered += klog_has(mark, "UBIFS: recovery completed");
        KEXPECT_FALSE(klog_has(iteration, "UBIFS assert failed"));
        check_files(__ktest, &m, what, cut);
        // The recovered filesystem is writable and mounts cleanly.
        KEXPECT_EQ(ufix_write_file("/kt-ubifs/after", "after", 5), 0L);
        KEXPECT_EQ(ufix_umount(&f), 0L);
        mark = klog_mark();
        KEXPECT_EQ(ufix_mount(&f, flags), 0L);
        KEXPECT_FALSE(klog_has(mark, "recovery needed"));
        KEXPECT_EQ(ufix_umount(&f), 0L);
        KEXPECT_EQ(fix_detach(&f.u), 0);
        if (__ktest->failures > 8)
            break;
    }
    printk(KERN_INFO "ubifs power cut (%s): %d cut points of %ld operations, %d cut, %d recovered\n", what,
           points, total, cut_runs, recovered);
    KEXPECT_TRUE(ufix_destroy(&f));
}

}  // namespace

KTEST_STAGE(KTEST_LATE, ubifs_powercut, synchronous_mount)
{
    campaign(__ktest, true);
}

KTEST_STAGE(KTEST_LATE, ubifs_powercut, asynchronous_mount)
{
    campaign(__ktest, false);
}
