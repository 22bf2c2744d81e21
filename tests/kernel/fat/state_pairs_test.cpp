// The states FAT's failure handling can hold at once, two at a time, with
// every entry point run in each: an undone rename waiting for its old
// entry (the disk refusing that block for the whole row), chains waiting
// to be freed, table and directory blocks kept after a failed write-back,
// and a forced read-only remount while those wait.  An undo given up at the
// unmount is the umount column of the undo rows.  Each row prints its
// status, which must be the table's; no row may report an error on the
// volume, and the disk left must name no free cluster and no cluster
// twice (but for the undone rename's two names, which the give-up leaves).
#include "../klog.h"
#include "ramdisk_volume.h"

namespace {

enum : unsigned { UNDO = 1, FREES = 2, KEPT = 4, RDONLY = 8 };

enum entry_point {
    FSYNC_FILE,
    FSYNC_DIR,
    SYNC,
    SYNCFS,
    UMOUNT,
    REMOUNT,
    EVICT,
    RENAME,
    UNLINK,
    TRUNCATE,
    WRITE,
    CREATE,
    MKDIR,
    NR_ENTRY_POINTS
};
constexpr const char* entry_names[NR_ENTRY_POINTS] = {"fsync-file", "fsync-dir", "sync",  "syncfs", "umount",
                                                      "remount",    "evict",     "rename", "unlink", "truncate",
                                                      "write",      "create",    "mkdir"};

constexpr long OK = 0, EIO_ = -EIO, ROFS = -EROFS, WROTE = 1024;

// The pairs and the status of each entry point in them.  On a read-only
// volume the remount makes it writable again; its syncfs reports the
// writes refused before the volume turned read-only, which nothing will
// write now.
struct pair_row {
    unsigned states;
    const char* name;
    long want[NR_ENTRY_POINTS];
};
constexpr pair_row pair_rows[] = {
    //                     fsync-f fsync-d sync syncfs umount remount evict rename unlink trunc write create mkdir
    {UNDO | FREES, "undo+frees", {OK, OK, OK, EIO_, OK, OK, OK, OK, OK, OK, WROTE, OK, OK}},
    {UNDO | KEPT, "undo+kept", {EIO_, EIO_, OK, EIO_, OK, OK, OK, OK, OK, OK, WROTE, OK, OK}},
    {UNDO | RDONLY, "undo+read-only", {OK, OK, OK, EIO_, OK, OK, OK, ROFS, ROFS, ROFS, ROFS, ROFS, ROFS}},
    // A grown entry waits for its chain: the kept table block that fails
    // again keeps it from syncfs's write-out, which says so.
    {FREES | KEPT, "frees+kept", {EIO_, EIO_, OK, EIO_, OK, OK, OK, OK, OK, OK, WROTE, OK, OK}},
    {FREES | RDONLY, "frees+read-only", {OK, EIO_, OK, EIO_, OK, OK, OK, ROFS, ROFS, ROFS, ROFS, ROFS, ROFS}},
    {KEPT | RDONLY, "kept+read-only", {EIO_, EIO_, OK, EIO_, OK, OK, OK, ROFS, ROFS, ROFS, ROFS, ROFS, ROFS}},
};

constexpr sector_t kRootStart = kDataStart - kRootEntries * 32 / 512;

// One row's volume: files P, P2 (the rename's target), O (open, unlinked:
// its eviction frees), G (unlinked for the waiting frees), H (appended to
// for the kept blocks), and S/B and D/A for the undone rename.
struct pair_volume {
    fat_volume v;
    long open_fd = -1;
    int b_start = 0;   // S/B's first cluster, which the undone rename's two names share

    scratch_path at(const char* rest) const { return scratch_path(v.dir, rest); }

    bool base()
    {
        for (const char* f : {"P", "P2", "O", "G", "H"})
            if (!make_synced(at(f)))
                return false;
        if (sys_mkdir(at("S"), 0755) || sys_mkdir(at("D"), 0755) || !make_synced(at("S/B")) ||
            !make_synced(at("D/A")) || sys_sync())
            return false;
        inode* b = v.grab("S/B");
        if (!b)
            return false;
        b_start = MSDOS_I(b)->start_cluster;
        iput(b);
        open_fd = sys_open(at("O"), O_RDONLY, 0);
        return open_fd >= 0 && sys_unlink(at("O")) == 0;
    }

    bool frees()
    {
        return sys_unlink(at("G")) == 0 && MSDOS_SB(v.sb)->waiting_count > 0;
    }

    // H grows by two clusters and K is made: the table block naming the
    // clusters and the root's block holding K's entry fail in write-back.
    bool kept()
    {
        static char data[1024];
        long fd = sys_open(at("H"), O_WRONLY | O_APPEND, 0);
        if (fd < 0)
            return false;
        bool ok = sys_write(fd, data, sizeof data) == (long)sizeof data;
        sys_close(fd);
        fs_settle();
        ok &= fs_make_file(at("K"), nullptr) == 0;
        for (sector_t block : {(sector_t)1, kRootStart}) {
            buffer_head* bh = sb_find_get_block(v.sb, block);
            if (!bh)
                return false;
            ok &= buffer_dirty(bh);
            v.refused_write_back(bh);
            ok &= !buffer_uptodate(bh);
            brelse(bh);
        }
        return ok;
    }

    // S/B over D/A, every write of S's block refused from now on.
    bool undo()
    {
        inode* s = v.grab("S");
        if (!s)
            return false;
        sector_t block = cluster_block(MSDOS_I(s)->start_cluster);
        iput(s);
        v.rd.fail_from = block;
        v.rd.fail_to = block + 1;
        if (sys_rename(at("S/B"), at("D/A")) != -EIO)
            return false;
        inode* a = v.grab("D/A");
        bool waits = a && MSDOS_I(a)->entry_waits;
        if (a)
            iput(a);
        return waits;
    }

    // A forced remount, as errors=remount-ro or the emergency remount make
    // it, with O still open; the blocks the other state waits for refused
    // through it, so that it still waits after.
    bool read_only(unsigned states)
    {
        sector_t from = v.rd.fail_from, to = v.rd.fail_to;
        if (states & KEPT) {
            v.rd.fail_from = 1;
            v.rd.fail_to = kDataStart;
        } else if (states & FREES) {
            v.rd.fail_from = kRootStart;
            v.rd.fail_to = kDataStart;
        }
        down_write(&v.sb->s_umount);
        int err = do_remount_sb(v.sb, MS_RDONLY, nullptr, 1);
        up_write(&v.sb->s_umount);
        v.rd.fail_from = from;
        v.rd.fail_to = to;
        bool waiting = !(states & FREES) || MSDOS_SB(v.sb)->waiting_count > 0;
        return !err && (v.sb->s_flags & MS_RDONLY) && waiting;
    }

    // The states set up, or the step that failed said.
    bool set_up(unsigned states)
    {
        const char* failed = !base()                              ? "the files"
                             : (states & FREES) && !frees()       ? "the waiting frees"
                             : (states & KEPT) && !kept()         ? "the kept blocks"
                             : (states & UNDO) && !undo()         ? "the undo"
                             : (states & RDONLY) && !read_only(states) ? "the read-only remount"
                                                                  : nullptr;
        if (failed)
            printk(KERN_ERR "fat pairs: %s could not be set up\n", failed);
        return !failed;
    }

    void close_open()
    {
        if (open_fd >= 0)
            sys_close(open_fd);
        open_fd = -1;
        fs_settle();
    }

    long run(entry_point e)
    {
        long fd, res;
        switch (e) {
        case FSYNC_FILE:
        case FSYNC_DIR:
        case SYNCFS:
            fd = e == FSYNC_FILE ? sys_open(at("P"), O_RDONLY, 0) : sys_open(v.dir, O_RDONLY | O_DIRECTORY, 0);
            if (fd < 0)
                return fd;
            res = e == SYNCFS ? sys_syncfs(fd) : sys_fsync(fd);
            sys_close(fd);
            fs_settle();
            return res;
        case SYNC:
            return sys_sync();
        case UMOUNT:
            close_open();
            res = sys_umount(v.dir, 0);
            if (!res)
                v.sb = nullptr;
            return res;
        case REMOUNT:
            // O, removed and open, would keep a writable volume writable.
            if (!(v.sb->s_flags & MS_RDONLY))
                close_open();
            return sys_mount(nullptr, v.dir, nullptr, MS_REMOUNT | (v.sb->s_flags & MS_RDONLY ? 0 : MS_RDONLY),
                             nullptr);
        case EVICT:
            close_open();
            return 0;
        case RENAME:
            return sys_rename(at("P"), at("P2"));
        case UNLINK:
            return sys_unlink(at("P"));
        case TRUNCATE:
            return sys_truncate(at("P"), 0);
        case WRITE: {
            static char data[1024];
            fd = sys_open(at("P"), O_WRONLY | O_APPEND, 0);
            if (fd < 0)
                return fd;
            res = sys_write(fd, data, sizeof data);
            sys_close(fd);
            fs_settle();
            return res;
        }
        case CREATE:
            return fs_make_file(at("N"), "new");
        case MKDIR:
            return sys_mkdir(at("M"), 0755);
        default:
            return -EINVAL;
        }
    }
};

// Problems with the disk's FAT16 volume: an entry whose chain leaves the
// volume, meets a free cluster or loops, and a cluster two chains name (a
// chain starting at `shared` may be named twice).
int disk_problems(const fat_volume& v, const char* row, int shared)
{
    constexpr int max_cluster = (int)(kSectors - kDataStart) + 2;
    static u8 named[max_cluster];
    memset(named, 0, sizeof named);
    const u8* fat = v.on_disk(1);
    auto next = [fat](int c) { return fat[2 * c] | fat[2 * c + 1] << 8; };
    // Directories still to walk: their first block and number of blocks
    // (the root's fixed area, or a subdirectory's chain of one-block
    // clusters, walked through the table).
    struct dir_at {
        int cluster;   // 0: the root
    } pending[64] = {{0}};
    int nr_pending = 1, problems = 0;
    while (nr_pending) {
        dir_at d = pending[--nr_pending];
        int blocks = d.cluster ? 1 : kRootEntries * 32 / 512;
        for (int c = d.cluster, steps = 0; steps < max_cluster; steps++) {
            const u8* block = v.on_disk(c ? cluster_block(c) : kRootStart);
            for (int k = 0; k < blocks * 16; k++) {
                const u8* e = block + 32 * k;
                if (e[0] == 0 || e[0] == DELETED_FLAG || e[11] == ATTR_EXT || (e[11] & ATTR_VOLUME) || e[0] == '.')
                    continue;
                int start = e[26] | e[27] << 8;
                for (int n = start, len = 0; n && n < 0xFFF8; n = next(n), len++) {
                    const char* fault = n < 2 || n >= max_cluster ? "leaves the volume"
                                        : !next(n)                 ? "names a free cluster"
                                        : len >= max_cluster       ? "loops"
                                        : named[n] && start != shared ? "names a cluster named before"
                                                                      : nullptr;
                    if (fault) {
                        printk(KERN_ERR "fat pairs: %s: the chain of %.11s from %d %s (%d)\n", row, e, start, fault, n);
                        problems++;
                        break;
                    }
                    named[n] = 1;
                }
                if ((e[11] & ATTR_DIR) && start && nr_pending < 64)
                    pending[nr_pending++] = {start};
            }
            if (!c)
                break;
            c = next(c);
            if (c >= 0xFFF8 || c < 2 || c >= max_cluster)
                break;
        }
    }
    return problems;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, fat, every_entry_point_in_every_pair_of_failure_states)
{
    static pair_volume pv;
    kernel_ds_guard ds;
    int n = 100;
    for (const pair_row& row : pair_rows) {
        for (int e = 0; e < NR_ENTRY_POINTS; e++, n++) {
            char name[64];
            snprintf(name, sizeof name, "%s %s", row.name, entry_names[e]);
            pv.open_fd = -1;
            bool ready = pv.v.mount(n) && pv.set_up(row.states);
            if (!KEXPECT_TRUE(ready)) {
                printk(KERN_ERR "fat pairs: %s: not run\n", name);
                pv.close_open();
                pv.v.rd.fail_from = pv.v.rd.fail_to = 0;
                pv.v.destroy();
                continue;
            }
            u64 mark = klog_mark();
            long res = pv.run((entry_point)e);
            printk(KERN_INFO "fat pairs: %s: %ld\n", name, res);
            KEXPECT_EQ(res, row.want[e]);
            // The row ends with the disk's writes working again.
            pv.close_open();
            pv.v.rd.fail_from = pv.v.rd.fail_to = 0;
            if (pv.v.sb)
                KEXPECT_EQ(sys_umount(pv.v.dir, 0), 0L);
            pv.v.sb = nullptr;
            char error[32];
            snprintf(error, sizeof error, "(ktfatv%d): error", n);
            KEXPECT_FALSE(klog_has(mark, error));
            KEXPECT_EQ(disk_problems(pv.v, name, row.states & UNDO ? pv.b_start : -1), 0);
            pv.v.destroy();
        }
    }
}
