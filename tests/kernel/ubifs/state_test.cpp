// A mounted filesystem on a UBI volume: switching between read-only and
// read-write, freezing, the write-buffer timers served by the background
// thread, the index-cache shrinker, and data nodes stored with each
// compressor.
#include <drelm/timer.h>
#include <drelm/bio.h>
#include <drelm/file.h>
#include <drelm/kdev_t.h>
#include <drelm/stat.h>
#include <drelm/syscalls.h>
#include <drelm/kthread.h>
#include <drelm/mm.h>
#include <drelm/mount.h>
#include <drelm/pagemap.h>
#include <drelm/shrinker.h>
#include <drelm/statfs.h>
#include <drelm/writeback.h>
#include <asm/uaccess.h>

#include "ubifs_fixture.h"
#include "../klog.h"
#include "../block/ramdisk.h"
#include "../other_cpu.h"
#include "../fs/fs_test_util.h"
#include "../../../fs/fuse/fuse_i.h"

namespace {

long remount(ubifs_fix* f, unsigned long flags)
{
    kernel_ds_guard ds;
    return sys_mount(nullptr, f->dir, nullptr, MS_REMOUNT | flags, nullptr);
}

int wbufs_used(ubifs_info* c)
{
    int used = 0;
    for (int i = 0; i < c->jhead_cnt; i++)
        used += c->jheads[i].wbuf.used;
    return used;
}

struct writer_state {
    super_block* sb;
    volatile int entered;
};

int blocked_writer(void* arg)
{
    writer_state* w = static_cast<writer_state*>(arg);
    sb_start_write(w->sb);
    w->entered = 1;
    sb_end_write(w->sb);
    return 0;
}

}  // namespace

// Read-only and read-write switches of a mounted filesystem, and the refusal
// of both after an error made it read-only.
KTEST_STAGE(KTEST_LATE, ubifs_state, remount_both_ways)
{
    ubifs_fix f;
    KASSERT_EQ(ufix_create(&f, 24), 0);
    KASSERT_EQ(ufix_mount(&f), 0L);
    ubifs_info* c = ufix_info(&f);
    KEXPECT_TRUE(c->bgt);
    KEXPECT_EQ(ufix_write_file("/kt-ubifs/a", "first", 5), 0L);
    KEXPECT_EQ(remount(&f, MS_RDONLY), 0L);
    KEXPECT_TRUE(c->ro_mount);
    KEXPECT_FALSE(c->bgt);
    // The master node of a read-only filesystem is clean.
    KEXPECT_FALSE(c->mst_node->flags & UBIFS_MST_DIRTY);
    KEXPECT_EQ(ufix_write_file("/kt-ubifs/b", "x", 1), (long)-EROFS);
    KEXPECT_EQ(remount(&f, 0), 0L);
    KEXPECT_FALSE(c->ro_mount);
    KEXPECT_TRUE(c->bgt);
    KEXPECT_TRUE(c->mst_node->flags & UBIFS_MST_DIRTY);
    KEXPECT_EQ(ufix_write_file("/kt-ubifs/b", "second", 6), 0L);
    KEXPECT_EQ(sync_filesystem(ufix_sb(&f)), 0);

    // After an error switched it to read-only, neither way is open.
    ubifs_ro_mode(c, -EIO);
    u64 mark = klog_mark();
    KEXPECT_EQ(remount(&f, MS_RDONLY), (long)-EROFS);
    KEXPECT_TRUE(klog_has(mark, "UBIFS: cannot re-mount R/O due to prior errors"));
    KEXPECT_EQ(ufix_umount(&f), 0L);
    // Nothing was written after the error: the next mount recovers from
    // the unclean state and finds both files.
    mark = klog_mark();
    KASSERT_EQ(ufix_mount(&f, MS_RDONLY), 0L);
    KEXPECT_TRUE(klog_has(mark, "UBIFS: recovery needed"));
    c = ufix_info(&f);
    ubifs_ro_mode(c, -EIO);
    KEXPECT_EQ(remount(&f, 0), (long)-EROFS);
    KEXPECT_TRUE(klog_has(mark, "UBIFS: cannot re-mount R/W due to prior errors"));
    KEXPECT_EQ(ufix_umount(&f), 0L);
    KASSERT_EQ(ufix_mount(&f), 0L);
    char buf[8];
    KEXPECT_EQ(ufix_read_file("/kt-ubifs/a", buf, sizeof(buf)), 5L);
    KEXPECT_EQ(ufix_read_file("/kt-ubifs/b", buf, sizeof(buf)), 6L);
    KEXPECT_TRUE(ufix_destroy(&f));
}

// fsync on a read-only mount writes nothing, but still tells the
// descriptor, once, of a failed write-out of its file it has not heard
// (recorded as write-back records one), as on every other filesystem.
KTEST_STAGE(KTEST_LATE, ubifs_state, read_only_fsync_reports_what_was_not_heard)
{
    ubifs_fix f;
    KASSERT_EQ(ufix_create(&f, 24), 0);
    KASSERT_EQ(ufix_mount(&f), 0L);
    KASSERT_EQ(ufix_write_file("/kt-ubifs/r", "data", 4), 0L);
    file* fl = filp_open("/kt-ubifs/r", O_RDONLY, 0);
    KASSERT_FALSE(IS_ERR(fl));
    mapping_set_error(fl->f_mapping, -EIO);
    KEXPECT_EQ(remount(&f, MS_RDONLY), 0L);
    KEXPECT_EQ(vfs_fsync(fl, 0), -EIO);
    KEXPECT_EQ(vfs_fsync(fl, 0), 0);
    filp_close(fl, nullptr);
    KEXPECT_EQ(ufix_umount(&f), 0L);
    KEXPECT_TRUE(ufix_destroy(&f));
}

// Freezing stops writers until the thaw after everything written reached
// the flash; a frozen filesystem refuses a second freeze and remounts.
KTEST_STAGE(KTEST_LATE, ubifs_state, freeze_and_thaw)
{
    ubifs_fix f;
    KASSERT_EQ(ufix_create(&f, 24), 0);
    KASSERT_EQ(ufix_mount(&f), 0L);
    super_block* sb = ufix_sb(&f);
    ubifs_info* c = ufix_info(&f);
    static char data[10000];
    memset(data, 'd', sizeof(data));
    KEXPECT_EQ(ufix_write_file("/kt-ubifs/a", data, sizeof(data)), 0L);
    KEXPECT_GT(atomic_long_read(&c->dirty_pg_cnt), 0L);

    KASSERT_EQ(freeze_super(sb), 0);
    KEXPECT_EQ(sb->s_writers.frozen, SB_FREEZE_COMPLETE);
    // Every page was written and every write-buffer flushed.
    KEXPECT_EQ(atomic_long_read(&c->dirty_pg_cnt), 0L);
    KEXPECT_EQ(wbufs_used(c), 0);
    KEXPECT_EQ(__sb_start_write(sb, SB_FREEZE_WRITE, false), 0);
    KEXPECT_EQ(__sb_start_write(sb, SB_FREEZE_FS, false), 0);
    KEXPECT_EQ(freeze_super(sb), -EBUSY);
    KEXPECT_EQ(remount(&f, MS_RDONLY), (long)-EBUSY);

    // A writer waits for the thaw.
    static writer_state w;
    w.sb = sb;
    w.entered = 0;
    task_struct* t = kthread_run(blocked_writer, &w, "kt-writer");
    KASSERT_FALSE(IS_ERR(t));
    msleep(50);
    KEXPECT_EQ(w.entered, 0);
    KEXPECT_EQ(thaw_super(sb), 0);
    for (int i = 0; i < 100 && !w.entered; i++)
        msleep(10);
    KEXPECT_EQ(w.entered, 1);
    KEXPECT_EQ(thaw_super(sb), -EINVAL);
    KEXPECT_EQ(ufix_write_file("/kt-ubifs/b", "after", 5), 0L);

    // A read-only filesystem freezes at once.
    KEXPECT_EQ(remount(&f, MS_RDONLY), 0L);
    KEXPECT_EQ(freeze_super(sb), 0);
    KEXPECT_EQ(sb->s_writers.frozen, SB_FREEZE_COMPLETE);
    KEXPECT_EQ(thaw_super(sb), 0);
    KEXPECT_EQ(sb->s_writers.frozen, SB_UNFROZEN);

    KEXPECT_TRUE(ufix_destroy(&f));
}

// Nodes of a non-synchronous mount wait in the write-buffers; their timers
// (3 to 5 seconds) hand them to the background thread, which writes them.
KTEST_STAGE(KTEST_LATE, ubifs_state, background_thread_flushes_write_buffers)
{
    ubifs_fix f;
    KASSERT_EQ(ufix_create(&f, 24), 0);
    KASSERT_EQ(ufix_mount(&f), 0L);
    ubifs_info* c = ufix_info(&f);
    {
        kernel_ds_guard ds;
        KEXPECT_EQ(sys_mkdir("/kt-ubifs/d", 0755), 0L);
    }
    ubifs_wbuf* base = &c->jheads[BASEHD].wbuf;
    KEXPECT_GT(base->used, 0);
    KEXPECT_TRUE(hrtimer_active(&base->timer));
    msleep(2500);
    KEXPECT_GT(base->used, 0);
    msleep(3000);
    KEXPECT_EQ(base->used, 0);
    KEXPECT_EQ(base->need_sync, 0u);
    KEXPECT_FALSE(hrtimer_active(&base->timer));
    // The GC head has no timer.
    KEXPECT_TRUE(c->jheads[GC_HEAD].wbuf.no_timer);

    // A synchronous mount leaves nothing behind.
    KEXPECT_EQ(ufix_umount(&f), 0L);
    KASSERT_EQ(ufix_mount(&f, MS_SYNCHRONOUS), 0L);
    c = ufix_info(&f);
    {
        kernel_ds_guard ds;
        KEXPECT_EQ(sys_mkdir("/kt-ubifs/e", 0755), 0L);
    }
    KEXPECT_EQ(wbufs_used(c), 0);
    KEXPECT_TRUE(ufix_destroy(&f));
}

// The memory shrinker frees clean index nodes of every mounted filesystem;
// lookups load them again. With only dirty ones it asks for a commit.
KTEST_STAGE(KTEST_LATE, ubifs_state, shrinker_frees_clean_znodes)
{
    ubifs_fix f;
    KASSERT_EQ(ufix_create(&f, 30), 0);
    KASSERT_EQ(ufix_mount(&f), 0L);
    char name[48];
    for (int i = 0; i < 60; i++) {
        snprintf(name, sizeof(name), "/kt-ubifs/f%02d", i);
        KASSERT_EQ(ufix_write_file(name, name, 12), 0L);
    }
    super_block* sb = ufix_sb(&f);
    ubifs_info* c = ufix_info(&f);
    KASSERT_EQ(sync_filesystem(sb), 0);
    KEXPECT_GT(atomic_long_read(&c->clean_zn_cnt), 8L);
    KEXPECT_EQ(atomic_long_read(&c->dirty_zn_cnt), 0L);
    KEXPECT_GT(c->zroot.znode->level, 0);

    shrinker* s = &ubifs_shrinker_info;
    shrink_args query = {GFP_KERNEL, 0};
    long count = s->shrink(s, &query);
    KEXPECT_EQ(count, atomic_long_read(&ubifs_clean_zn_cnt));
    shrink_args scan = {GFP_KERNEL, (unsigned long)count};
    KEXPECT_EQ(s->shrink(s, &scan), (int)count);
    KEXPECT_EQ(atomic_long_read(&c->clean_zn_cnt), 0L);
    KEXPECT_FALSE(c->zroot.znode);

    // Everything is found again: the index nodes come back from flash.
    static u8 node[UBIFS_MAX_INO_NODE_SZ];
    for (int i = 0; i < 60; i += 7) {
        snprintf(name, sizeof(name), "/kt-ubifs/f%02d", i);
        path p;
        KASSERT_EQ(kern_path(name, 0, &p), 0);
        ubifs_key key;
        ino_key_init(c, &key, p.dentry->d_inode->i_ino);
        path_put(&p);
        KEXPECT_EQ(ubifs_tnc_lookup(c, &key, node), 0);
        KEXPECT_EQ(reinterpret_cast<ubifs_ino_node*>(node)->size, 12ull);
    }
    KEXPECT_TRUE(c->zroot.znode);
    KEXPECT_GT(atomic_long_read(&c->clean_zn_cnt), 0L);

    // Only dirty znodes left: a background commit is requested, which
    // cleans them.
    s->shrink(s, &scan);
    KEXPECT_EQ(atomic_long_read(&ubifs_clean_zn_cnt), 0L);
    KEXPECT_EQ(ufix_write_file("/kt-ubifs/new", "n", 1), 0L);
    KEXPECT_EQ(atomic_long_read(&ubifs_clean_zn_cnt), 0L);
    unsigned long long cmt_no = c->cmt_no;
    KEXPECT_EQ(s->shrink(s, &scan), -1);
    for (int i = 0; i < 100 && c->cmt_no == cmt_no; i++)
        msleep(10);
    KEXPECT_EQ(c->cmt_no, cmt_no + 1);
    KEXPECT_EQ(atomic_long_read(&c->dirty_zn_cnt), 0L);
    KEXPECT_TRUE(ufix_destroy(&f));
}

// Data written under each compressor is stored with it (when it pays) and
// reads back byte for byte from the flash after a new mount.
KTEST_STAGE(KTEST_LATE, ubifs_state, compressors_on_flash)
{
    static char text[3 * 4096 + 100];
    for (size_t i = 0; i < sizeof(text); i++)
        text[i] = "the flash filesystem compresses this line\n"[i % 42];
    struct {
        const char* opts;
        int type;
    } const cases[] = {{"compr=none", UBIFS_COMPR_NONE}, {"compr=lzo", UBIFS_COMPR_LZO},
                       {"compr=zlib", UBIFS_COMPR_ZLIB}, {nullptr, UBIFS_COMPR_LZO}};
    for (const auto& t : cases) {
        ubifs_fix f;
        KASSERT_EQ(ufix_create(&f, 24), 0);
        KASSERT_EQ(ufix_mount(&f, 0, t.opts), 0L);
        KEXPECT_EQ(ufix_write_file("/kt-ubifs/text", text, sizeof(text)), 0L);
        KEXPECT_EQ(ufix_umount(&f), 0L);
        KASSERT_EQ(ufix_mount(&f, MS_RDONLY), 0L);
        static char back[sizeof(text) + 8];
        KEXPECT_EQ(ufix_read_file("/kt-ubifs/text", back, sizeof(back)), (long)sizeof(text));
        KEXPECT_MEMEQ(back, text, sizeof(text));

        // The data nodes as the index finds them.
        ubifs_info* c = ufix_info(&f);
        path p;
        KASSERT_EQ(kern_path("/kt-ubifs/text", 0, &p), 0);
        static u8 node[UBIFS_MAX_DATA_NODE_SZ];
        ubifs_data_node* dn = reinterpret_cast<ubifs_data_node*>(node);
        for (unsigned block = 0; block < 4; block++) {
            ubifs_key key;
            data_key_init(c, &key, p.dentry->d_inode->i_ino, block);
            KEXPECT_EQ(ubifs_tnc_lookup(c, &key, dn), 0);
            // The short last block stays uncompressed only without a
            // compressor; 100 bytes are below the compression threshold.
            int want = block == 3 ? UBIFS_COMPR_NONE : t.type;
            KEXPECT_EQ((int)dn->compr_type, want);
            KEXPECT_EQ(dn->size, block == 3 ? 100u : 4096u);
            if (want != UBIFS_COMPR_NONE)
                KEXPECT_LT(dn->ch.len, (u32)UBIFS_DATA_NODE_SZ + 4096 - 64);
        }
        path_put(&p);
        KEXPECT_TRUE(ufix_destroy(&f));
    }
}

namespace {

void fill_pattern(u8* p, size_t n, u32 seed)
{
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245 + 12345;
        p[i] = (u8)(seed >> 24);
    }
}

}  // namespace

// A filesystem written full, half emptied and written full again, several
// times: the space of the removed files comes back only through garbage
// collection of partly dirty LEBs, and every file left reads back after a
// new mount.
KTEST_STAGE(KTEST_LATE, ubifs_state, full_filesystem_reused)
{
    ubifs_fix f;
    KASSERT_EQ(ufix_create(&f, 24), 0);
    KASSERT_EQ(ufix_mount(&f), 0L);
    constexpr int MAX = 64, SIZE = 6000;
    static u8 data[SIZE], back[SIZE];
    static bool present[MAX];
    memset(present, 0, sizeof(present));
    char name[40];
    int written[3] = {};
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < MAX; i++) {
            if (present[i])
                continue;
            snprintf(name, sizeof(name), "/kt-ubifs/g%02d", i);
            fill_pattern(data, SIZE, i);
            long err = ufix_write_file(name, data, SIZE);
            if (err) {
                // A file that did not fit must not stay half there.
                KEXPECT_EQ(err, (long)-ENOSPC);
                kernel_ds_guard ds;
                sys_unlink(name);
                break;
            }
            present[i] = true;
            written[round]++;
        }
        // Remove every other file.
        kernel_ds_guard ds;
        for (int i = round & 1; i < MAX; i += 2)
            if (present[i]) {
                snprintf(name, sizeof(name), "/kt-ubifs/g%02d", i);
                KEXPECT_EQ(sys_unlink(name), 0L);
                present[i] = false;
            }
    }
    printk(KERN_INFO "ubifs fill: %d, %d and %d files written\n", written[0], written[1], written[2]);
    // The first round filled the filesystem; the later ones found room
    // again in what the removals left dirty.
    KEXPECT_GT(written[0], 10);
    KEXPECT_GT(written[1], 3);
    KEXPECT_GT(written[2], 3);
    KEXPECT_EQ(ufix_umount(&f), 0L);
    KASSERT_EQ(ufix_mount(&f), 0L);
    for (int i = 0; i < MAX; i++) {
        if (!present[i])
            continue;
        snprintf(name, sizeof(name), "/kt-ubifs/g%02d", i);
        fill_pattern(data, SIZE, i);
        KEXPECT_EQ(ufix_read_file(name, back, SIZE), (long)SIZE);
        KEXPECT_MEMEQ(back, data, SIZE);
    }
    KEXPECT_TRUE(ufix_destroy(&f));
}

namespace {

struct listing {
    char names[8][16];
    loff_t offs[8];
    int n, room;
};

int collect(void* ctx, const char* name, int namlen, loff_t offset, u64, unsigned int)
{
    listing* l = static_cast<listing*>(ctx);
    if (l->n == l->room)
        return -EINVAL;
    memcpy(l->names[l->n], name, namlen);
    l->names[l->n][namlen] = 0;
    l->offs[l->n++] = offset;
    return 0;
}

// Lists a directory through its readdir operation, room entries per call.
int list_dir(file* f, listing* l, int room)
{
    l->n = 0;
    l->room = room;
    return f->f_op->readdir(f, l, collect);
}

}  // namespace

// Directory sizes, block counts, listings resumed after a full buffer and
// after a seek, and the inode-number watermarks.
KTEST_STAGE(KTEST_LATE, ubifs_state, directories)
{
    ubifs_fix f;
    KASSERT_EQ(ufix_create(&f, 24), 0);
    KASSERT_EQ(ufix_mount(&f), 0L);
    kernel_ds_guard ds;
    KASSERT_EQ(sys_mkdir("/kt-ubifs/d", 0755), 0L);
    stat_result st;
    KASSERT_EQ(vfs_stat("/kt-ubifs/d", &st), 0);
    KEXPECT_EQ(st.sr_size, (loff_t)UBIFS_INO_NODE_SZ);
    KEXPECT_EQ(ufix_write_file("/kt-ubifs/d/a", "x", 1), 0L);
    KASSERT_EQ(vfs_stat("/kt-ubifs/d", &st), 0);
    KEXPECT_EQ(st.sr_size, 224ll);  // an entry with a 1-byte name takes 64 bytes
    KASSERT_EQ(vfs_stat("/kt-ubifs/d/a", &st), 0);
    KEXPECT_EQ(st.sr_blocks, 8ull);

    // An empty directory: ".", "..", then the end position.
    KASSERT_EQ(sys_mkdir("/kt-ubifs/e", 0755), 0L);
    file* e = filp_open("/kt-ubifs/e", O_RDONLY, 0);
    KASSERT_FALSE(IS_ERR(e));
    static listing l;
    KEXPECT_EQ(list_dir(e, &l, 8), 0);
    KEXPECT_EQ(l.n, 2);
    KEXPECT_STREQ(l.names[0], ".");
    KEXPECT_STREQ(l.names[1], "..");
    KEXPECT_EQ(e->f_pos, 2ll);
    KEXPECT_EQ(list_dir(e, &l, 8), 0);
    KEXPECT_EQ(l.n, 0);
    filp_close(e, nullptr);

    // Five entries listed two at a time resume where the buffer was full.
    for (const char* n : {"b", "c", "dd", "eee"})
        KEXPECT_EQ(ufix_write_file(scratch_path("/kt-ubifs/d", n), n, 1), 0L);
    file* d = filp_open("/kt-ubifs/d", O_RDONLY, 0);
    KASSERT_FALSE(IS_ERR(d));
    int seen = 0;
    static char names[8][16];
    for (int call = 0; call < 8; call++) {
        KEXPECT_EQ(list_dir(d, &l, 2), 0);
        if (!l.n)
            break;
        for (int i = 0; i < l.n; i++)
            if (seen < 8)
                memcpy(names[seen++], l.names[i], 16);
    }
    KEXPECT_EQ(seen, 7);
    int found = 0;
    for (int i = 2; i < seen; i++)
        for (const char* n : {"a", "b", "c", "dd", "eee"})
            found += !strcmp(names[i], n);
    KEXPECT_EQ(found, 5);
    // A seek to a hash position lists from the first entry at or after it.
    u32 hash_c = key_r5_hash("c", 1);
    KEXPECT_EQ(d->f_op->llseek(d, hash_c, 0), (loff_t)hash_c);
    KEXPECT_EQ(list_dir(d, &l, 8), 0);
    for (int i = 0; i < l.n; i++)
        KEXPECT_GE(l.offs[i], (loff_t)hash_c);
    bool has_c = false;
    for (int i = 0; i < l.n; i++)
        has_c |= !strcmp(l.names[i], "c");
    KEXPECT_TRUE(has_c);
    filp_close(d, nullptr);

    // Inode numbers running out: a warning near the end, a refusal at it.
    ubifs_info* c = ufix_info(&f);
    spin_lock(&c->cnt_lock);
    c->highest_inum = INUM_WARN_WATERMARK;
    spin_unlock(&c->cnt_lock);
    u64 mark = klog_mark();
    KEXPECT_EQ(ufix_write_file("/kt-ubifs/late", "l", 1), 0L);
    KEXPECT_TRUE(klog_has(mark, "running out of inode numbers"));
    spin_lock(&c->cnt_lock);
    ino_t saved = c->highest_inum;
    c->highest_inum = INUM_WATERMARK;
    spin_unlock(&c->cnt_lock);
    mark = klog_mark();
    KEXPECT_EQ(ufix_write_file("/kt-ubifs/none", "n", 1), (long)-EINVAL);
    KEXPECT_TRUE(klog_has(mark, "out of inode numbers"));
    spin_lock(&c->cnt_lock);
    c->highest_inum = saved;
    spin_unlock(&c->cnt_lock);
    KEXPECT_EQ(ufix_umount(&f), 0L);
    KEXPECT_EQ(ufix_mount(&f), 0L);
    char b[4];
    KEXPECT_EQ(ufix_read_file("/kt-ubifs/late", b, sizeof(b)), 1L);
    KEXPECT_TRUE(ufix_destroy(&f));
}

// Synchronising with wait 0 is advisory and writes nothing: the journal
// heads' write-buffers keep their bytes and no commit runs; with wait 1
// they go to flash and a commit follows.  statfs reports no available blocks
// once free space is below the reported reserve, while free blocks stay.
KTEST_STAGE(KTEST_LATE, ubifs_state, sync_fs_and_statfs)
{
    ubifs_fix f;
    KASSERT_EQ(ufix_create(&f, 24), 0);
    KASSERT_EQ(ufix_mount(&f), 0L);
    super_block* sb = ufix_sb(&f);
    ubifs_info* c = ufix_info(&f);
    KASSERT_TRUE(sb && c);

    static u8 data[3000];
    fill_pattern(data, sizeof(data), 5);
    // Written and sent to the journal here, not left to the settling of
    // the fixture's writer, whose wait lets the write-buffer timer run.
    file* fp = filp_open("/kt-ubifs/s", O_WRONLY | O_CREAT, 0644);
    KASSERT_FALSE(IS_ERR(fp));
    loff_t pos = 0;
    {
        kernel_ds_guard ds;
        KEXPECT_EQ(vfs_write(fp, reinterpret_cast<const char*>(data), sizeof(data), &pos), (ssize_t)sizeof(data));
    }
    KEXPECT_EQ(filemap_fdatawrite(fp->f_mapping), 0);
    // What the journal heads' write-buffers hold (the new inode at least).
    auto buffered = [c] {
        int sum = 0;
        for (int i = 0; i < c->jhead_cnt; i++)
            sum += c->jheads[i].wbuf.used;
        return sum;
    };
    const int used = buffered();
    const unsigned long long commits = c->cmt_no;
    KEXPECT_GT(used, 0);
    KEXPECT_EQ(sb->s_op->sync_fs(sb, 0), 0);
    KEXPECT_EQ(buffered(), used);
    KEXPECT_EQ(c->cmt_no, commits);
    KEXPECT_EQ(sb->s_op->sync_fs(sb, 1), 0);
    KEXPECT_EQ(buffered(), 0);
    KEXPECT_EQ(c->cmt_no, commits + 1);
    fput(fp);

    statfs_result st;
    KEXPECT_EQ(sb->s_op->statfs(sb->s_root, &st), 0);
    KEXPECT_GT(st.sf_bfree, 0ull);
    KEXPECT_LE(st.sf_bavail, st.sf_bfree);
    const long long reserve = c->report_rp_size;
    c->report_rp_size = (long long)(st.sf_bfree + 2) << UBIFS_BLOCK_SHIFT;
    statfs_result low;
    KEXPECT_EQ(sb->s_op->statfs(sb->s_root, &low), 0);
    c->report_rp_size = reserve;
    KEXPECT_EQ(low.sf_bavail, 0ull);
    KEXPECT_GT(low.sf_bfree, 0ull);
    KEXPECT_TRUE(ufix_destroy(&f));
}

// A clean page dirtied from outside the write paths, as a direct read into
// a shared mapping dirties its page after write-back has cleaned it: the
// page gets its budget and is written back like any other, and with no
// space left it stays clean, holds the file's bytes again and the dirtying
// fails.  The budget is whole again at the end and the unmount finds
// nothing outstanding.
KTEST_STAGE(KTEST_LATE, ubifs_state, page_dirtied_by_a_transfer)
{
    ubifs_fix f;
    KASSERT_EQ(ufix_create(&f, 24), 0);
    KASSERT_EQ(ufix_mount(&f), 0L);
    ubifs_info* c = ufix_info(&f);
    static u8 data[8192], back[8192];
    fill_pattern(data, sizeof(data), 9);
    KASSERT_EQ(ufix_write_file("/kt-ubifs/t", data, sizeof(data)), 0L);
    path p;
    KASSERT_EQ(kern_path("/kt-ubifs/t", 0, &p), 0);
    address_space* mapping = p.dentry->d_inode->i_mapping;
    KASSERT_EQ(filemap_write_and_wait(mapping), 0);
    page* pg = read_mapping_page(mapping, 1, nullptr);
    KASSERT_FALSE(IS_ERR(pg));
    KEXPECT_FALSE(PageDirty(pg) || PagePrivate(pg));
    const long long dd = c->bi.dd_growth, idx = c->bi.idx_growth, data_growth = c->bi.data_growth;

    // The refused transfer's bytes leave the page, so that the write
    // elsewhere in it below does not take them to the flash.
    memcpy(page_address(pg), "refused", 7);
    c->bi.nospace = c->bi.nospace_rp = 1;
    // No room is the user's own affair: no warning for it.
    const u64 mark = klog_mark();
    KEXPECT_EQ(set_page_dirty_lock(pg), -ENOSPC);
    KEXPECT_FALSE(klog_has(mark, "UBIFS warning"));
    KEXPECT_FALSE(PageDirty(pg) || PagePrivate(pg));
    KEXPECT_EQ(c->bi.dd_growth, dd);
    KEXPECT_MEMEQ(page_address(pg), data + 4096, 4096);
    c->bi.nospace = c->bi.nospace_rp = 0;
    KEXPECT_EQ(ufix_pwrite("/kt-ubifs/t", "later", 5, 4096 + 100), 5L);
    memcpy(data + 4096 + 100, "later", 5);
    KEXPECT_EQ(filemap_write_and_wait(mapping), 0);
    KEXPECT_EQ(c->bi.dd_growth, dd);

    memcpy(page_address(pg), "transferred", 11);
    memcpy(data + 4096, "transferred", 11);
    KEXPECT_EQ(set_page_dirty_lock(pg), 1);
    KEXPECT_TRUE(PageDirty(pg) && PagePrivate(pg));
    KEXPECT_EQ(c->bi.dd_growth, dd + c->bi.page_budget);
    KEXPECT_EQ(set_page_dirty_lock(pg), 0);
    page_cache_release(pg);
    KEXPECT_EQ(filemap_write_and_wait(mapping), 0);
    KEXPECT_EQ(c->bi.dd_growth, dd);
    KEXPECT_EQ(c->bi.idx_growth, idx);
    KEXPECT_EQ(c->bi.data_growth, data_growth);
    path_put(&p);

    KEXPECT_EQ(ufix_umount(&f), 0L);
    KASSERT_EQ(ufix_mount(&f), 0L);
    KEXPECT_EQ(ufix_read_file("/kt-ubifs/t", back, sizeof(back)), (long)sizeof(back));
    KEXPECT_MEMEQ(back, data, sizeof(back));
    KEXPECT_TRUE(ufix_destroy(&f));
}

namespace {

// Budgets every later request out: no room, however write-back, garbage
// collection and commits try.
struct [[nodiscard]] no_room {
    ubifs_info* c;
    long long added;
    explicit no_room(ubifs_info* info) : c(info), added(info->main_bytes)
    {
        spin_lock_guard g(&c->space_lock);
        c->bi.data_growth += added;
    }
    ~no_room()
    {
        {
            spin_lock_guard g(&c->space_lock);
            c->bi.data_growth -= added;
        }
        c->bi.nospace = c->bi.nospace_rp = 0;
    }
};

}  // namespace

// A transfer's page refused while an unmount holds s_umount for writing and
// waits for that page's lock (as generic_shutdown_super evicts the files of
// a lazily unmounted volume): making room must not wait for s_umount under
// the page lock, or neither side goes on.
KTEST_STAGE(KTEST_LATE, ubifs_state, page_refused_while_unmount_waits)
{
    ubifs_fix f;
    KASSERT_EQ(ufix_create(&f, 24), 0);
    KASSERT_EQ(ufix_mount(&f), 0L);
    ubifs_info* c = ufix_info(&f);
    static u8 data[8192];
    fill_pattern(data, sizeof(data), 5);
    KASSERT_EQ(ufix_write_file("/kt-ubifs/u", data, sizeof(data)), 0L);
    path p;
    KASSERT_EQ(kern_path("/kt-ubifs/u", 0, &p), 0);
    address_space* mapping = p.dentry->d_inode->i_mapping;
    KASSERT_EQ(filemap_write_and_wait(mapping), 0);
    page* pg = read_mapping_page(mapping, 0, nullptr);
    KASSERT_FALSE(IS_ERR(pg));
    rw_semaphore* umount = &ufix_sb(&f)->s_umount;

    int dirtied = 1;
    bool got_page = false;
    {
        no_room full(c);
        down_write(umount);
        other_cpu side([&](const bool&) { dirtied = set_page_dirty_lock(pg); }, "kt-refuse");
        KEXPECT_TRUE(side.started());
        // The side takes the page first; then this side waits for it as
        // the unmount's eviction does, for five seconds.
        for (int waited = 0; waited < 5000 && !PageLocked(pg) && !side.finished(); waited += 10)
            msleep(10);
        for (int waited = 0; waited < 5000 && !got_page; waited += 10) {
            got_page = trylock_page(pg);
            if (!got_page)
                msleep(10);
        }
        if (got_page)
            unlock_page(pg);
        // Without the page the unmount would wait for good: let it go.
        up_write(umount);
        side.join();
    }
    KEXPECT_TRUE(got_page);
    KEXPECT_EQ(dirtied, -ENOSPC);
    KEXPECT_FALSE(PageDirty(pg) || PagePrivate(pg));
    page_cache_release(pg);
    path_put(&p);
    KEXPECT_EQ(ufix_umount(&f), 0L);
    KEXPECT_TRUE(ufix_destroy(&f));
}

namespace {

// Write-back on the other CPU, as it may come between a mapped write's
// budgeting and the fault making the entry writable: whenever the page is
// not locked it is written back, and its budget released, and then no room
// is left.  A page the fault still holds locked cannot be cleaned.
const vm_operations_struct* ubifs_vm_ops;
ubifs_info* raced_info;
int writebacks_between;

int mkwrite_then_write_back(vm_area_struct* vma, vm_fault* vmf)
{
    int ret = ubifs_vm_ops->page_mkwrite(vma, vmf);
    if (!(ret & FAULT_RES_ERROR) && trylock_page(vmf->page)) {
        writebacks_between++;
        if (PageDirty(vmf->page))
            write_one_page(vmf->page, 1);
        else
            unlock_page(vmf->page);
        raced_info->bi.nospace = raced_info->bi.nospace_rp = 1;
    }
    return ret;
}

vm_operations_struct raced_vm_ops;

}  // namespace

// Stores through a shared mapping of a file: the first fills an empty entry,
// the second makes a cleaned page's entry writable again.  Each page the
// stores leave behind a writable entry holds its budget and is dirty, so
// that unmapping it dirties nothing unbudgeted under the page-table lock,
// and the stored bytes reach the flash.
KTEST_STAGE(KTEST_LATE, ubifs_state, mapped_write_holds_its_budget)
{
    ubifs_fix f;
    KASSERT_EQ(ufix_create(&f, 24), 0);
    KASSERT_EQ(ufix_mount(&f), 0L);
    ubifs_info* c = ufix_info(&f);
    static u8 data[8192], back[8192];
    fill_pattern(data, sizeof(data), 7);
    KASSERT_EQ(ufix_write_file("/kt-ubifs/m", data, sizeof(data)), 0L);
    file* fl = filp_open("/kt-ubifs/m", O_RDWR, 0);
    KASSERT_FALSE(IS_ERR(fl));
    address_space* mapping = fl->f_mapping;
    KASSERT_EQ(vfs_fsync(fl, 0), 0);
    const long long dd = c->bi.dd_growth, idx = c->bi.idx_growth, data_growth = c->bi.data_growth;

    mm_struct* mm = mm_alloc();
    KASSERT_TRUE(mm);
    arch_pick_mmap_layout(mm);
    use_mm(mm);
    unsigned long a = vm_mmap(fl, 0, sizeof(data), 0x3 /* read, write */, 0x1 /* shared */, 0);
    KEXPECT_LT(a, (unsigned long)-4095);
    if (a < (unsigned long)-4095) {
        vm_area_struct* vma = find_vma(mm, a);
        ubifs_vm_ops = vma->vm_ops;
        raced_vm_ops = *vma->vm_ops;
        raced_vm_ops.page_mkwrite = mkwrite_then_write_back;
        vma->vm_ops = &raced_vm_ops;
        raced_info = c;
        writebacks_between = 0;
        for (int store = 0; store < 2; store++) {
            char text[] = "stored 0";
            text[7] += store;
            KEXPECT_EQ(copy_to_user((void*)(a + 4096 + 16 * store), text, 8), 0UL);
            memcpy(data + 4096 + 16 * store, text, 8);
            page* pg = find_get_page(mapping, 1);
            KEXPECT_TRUE(pg && PageDirty(pg) && PagePrivate(pg));
            if (pg)
                page_cache_release(pg);
            c->bi.nospace = c->bi.nospace_rp = 0;
            // Cleaned: the next store finds its entry write-protected.
            KEXPECT_EQ(filemap_write_and_wait(mapping), 0);
        }
        KEXPECT_EQ(writebacks_between, 0);
        KEXPECT_EQ(copy_to_user((void*)(a + 4096 + 40), "last", 4), 0UL);
        memcpy(data + 4096 + 40, "last", 4);
        KEXPECT_EQ(vm_munmap(a, sizeof(data)), 0);
    }
    unuse_mm(mm);
    mmput(mm);
    KEXPECT_EQ(vfs_fsync(fl, 0), 0);
    filp_close(fl, nullptr);
    fs_settle();
    KEXPECT_EQ(c->bi.dd_growth, dd);
    KEXPECT_EQ(c->bi.idx_growth, idx);
    KEXPECT_EQ(c->bi.data_growth, data_growth);

    KEXPECT_EQ(ufix_umount(&f), 0L);
    KASSERT_EQ(ufix_mount(&f), 0L);
    KEXPECT_EQ(ufix_read_file("/kt-ubifs/m", back, sizeof(back)), (long)sizeof(back));
    KEXPECT_MEMEQ(back, data, sizeof(back));
    KEXPECT_TRUE(ufix_destroy(&f));
}

namespace {

// The records of asynchronous I/O as user space lays them out.
struct user_iocb {
    u64 data;
    u32 key, reserved1;
    u16 opcode;
    s16 prio;
    u32 fd;
    u64 buf, nbytes;
    s64 offset;
    u64 reserved2;
    u32 flags, resfd;
};
static_assert(sizeof(user_iocb) == 64);
struct user_io_event {
    u64 data, obj;
    s64 res, res2;
};
static_assert(sizeof(user_io_event) == 32);
constexpr u16 IOCB_PREAD = 0;

}  // namespace

// An asynchronous direct read of a disk into a shared mapping of a file,
// whose page write-back cleans while the read is in flight on a volume
// that then fills: the page cannot get its budget back, so the read
// completes with ENOSPC, only once that is known, and the page holds the
// file's bytes.  Before, the completion reported the whole length and the
// bytes stayed in the clean cached page without reaching the file.
KTEST_STAGE(KTEST_LATE, ubifs_state, async_direct_read_into_a_refused_page)
{
    ubifs_fix f;
    KASSERT_EQ(ufix_create(&f, 24), 0);
    KASSERT_EQ(ufix_mount(&f), 0L);
    ubifs_info* c = ufix_info(&f);
    static u8 data[8192], back[8192];
    fill_pattern(data, sizeof(data), 11);
    KASSERT_EQ(ufix_write_file("/kt-ubifs/a", data, sizeof(data)), 0L);
    static ramdisk rd;
    KASSERT_EQ(ramdisk_create(&rd, 64, true, "ktram-aio"), 0);
    fill_pattern(reinterpret_cast<u8*>(rd.data), 4096, 12);
    {
        kernel_ds_guard ds;
        KASSERT_EQ(sys_mknod("/kt-aio-disk", S_IFBLK | 0600, new_encode_dev(disk_devt(rd.disk))), 0L);
    }
    file* fl = filp_open("/kt-ubifs/a", O_RDWR, 0);
    KASSERT_FALSE(IS_ERR(fl));
    address_space* mapping = fl->f_mapping;
    KASSERT_EQ(vfs_fsync(fl, 0), 0);
    const long long dd = c->bi.dd_growth, idx = c->bi.idx_growth, data_growth = c->bi.data_growth;

    mm_struct* mm = mm_alloc();
    KASSERT_TRUE(mm);
    arch_pick_mmap_layout(mm);
    use_mm(mm);
    unsigned long a = vm_mmap(fl, 0, sizeof(data), 0x3 /* read, write */, 0x1 /* shared */, 0);
    KEXPECT_LT(a, (unsigned long)-4095);
    if (a < (unsigned long)-4095) {
        kernel_ds_guard ds;
        long disk = sys_open("/kt-aio-disk", O_RDONLY | O_DIRECT, 0);
        unsigned long ctx = 0;
        KEXPECT_GE(disk, 0L);
        KEXPECT_EQ(sys_io_setup(4, &ctx), 0L);
        rd.park_sector = 0;
        rd.park = true;
        user_iocb cb = {};
        cb.opcode = IOCB_PREAD;
        cb.fd = u32(disk);
        cb.buf = a;
        cb.nbytes = 4096;
        user_iocb* cbs[1] = {&cb};
        KEXPECT_EQ(sys_io_submit(ctx, 1, reinterpret_cast<aio_request_block**>(cbs)), 1L);
        for (int waited = 0; waited < 5000 && !READ_ONCE(rd.nr_parked); waited += 10)
            msleep(10);
        KEXPECT_EQ(READ_ONCE(rd.nr_parked), 1u);

        // The pin's write fault budgeted the page; write-back cleans it
        // while the read is in flight, and then no room is left.
        page* pg = find_get_page(mapping, 0);
        KEXPECT_TRUE(pg && PageDirty(pg) && PagePrivate(pg));
        if (pg) {
            lock_page(pg);
            KEXPECT_EQ(write_one_page(pg, 1), 0);
            no_room full(c);
            ramdisk_finish_parked(&rd, 0);
            user_io_event ev = {};
            timespec wait = {5, 0};
            KEXPECT_EQ(sys_io_getevents(ctx, 1, 1, reinterpret_cast<aio_event*>(&ev), &wait), 1L);
            KEXPECT_EQ(ev.res, (s64)-ENOSPC);
            KEXPECT_FALSE(PageDirty(pg) || PagePrivate(pg));
            KEXPECT_MEMEQ(page_address(pg), data, 4096);
            page_cache_release(pg);
        }
        rd.park = false;
        KEXPECT_EQ(sys_io_destroy(ctx), 0L);
        if (disk >= 0)
            sys_close(disk);
        KEXPECT_EQ(vm_munmap(a, sizeof(data)), 0);
    }
    unuse_mm(mm);
    mmput(mm);
    KEXPECT_EQ(vfs_fsync(fl, 0), 0);
    filp_close(fl, nullptr);
    fs_settle();
    KEXPECT_EQ(c->bi.dd_growth, dd);
    KEXPECT_EQ(c->bi.idx_growth, idx);
    KEXPECT_EQ(c->bi.data_growth, data_growth);
    {
        kernel_ds_guard ds;
        KEXPECT_EQ(sys_unlink("/kt-aio-disk"), 0L);
    }
    ramdisk_destroy(&rd);

    KEXPECT_EQ(ufix_umount(&f), 0L);
    KASSERT_EQ(ufix_mount(&f), 0L);
    KEXPECT_EQ(ufix_read_file("/kt-ubifs/a", back, sizeof(back)), (long)sizeof(back));
    KEXPECT_MEMEQ(back, data, sizeof(back));
    KEXPECT_TRUE(ufix_destroy(&f));
}

// Pass-through and FUSE transfers into a shared mapping of a file, whose
// pages write-back cleans while they are pinned on a volume that then
// fills: the SG_IO unmapping of a read's pages and the end of a FUSE
// daemon's read of a request fail with ENOSPC, and the pages stay clean
// with the file's bytes, as the direct read's do.  Before, both dropped
// the refusal and reported the transfer whole.  A volume full before the
// pin refuses it instead (EFAULT).
KTEST_STAGE(KTEST_LATE, ubifs_state, pinned_transfers_into_refused_pages)
{
    ubifs_fix f;
    KASSERT_EQ(ufix_create(&f, 24), 0);
    KASSERT_EQ(ufix_mount(&f), 0L);
    ubifs_info* c = ufix_info(&f);
    static u8 data[8192], back[8192];
    fill_pattern(data, sizeof(data), 13);
    KASSERT_EQ(ufix_write_file("/kt-ubifs/p", data, sizeof(data)), 0L);
    file* fl = filp_open("/kt-ubifs/p", O_RDWR, 0);
    KASSERT_FALSE(IS_ERR(fl));
    KASSERT_EQ(vfs_fsync(fl, 0), 0);
    const long long dd = c->bi.dd_growth, idx = c->bi.idx_growth, data_growth = c->bi.data_growth;

    mm_struct* mm = mm_alloc();
    KASSERT_TRUE(mm);
    arch_pick_mmap_layout(mm);
    use_mm(mm);
    unsigned long a = vm_mmap(fl, 0, sizeof(data), 0x3 /* read, write */, 0x1 /* shared */, 0);
    KEXPECT_LT(a, (unsigned long)-4095);
    if (a < (unsigned long)-4095) {
        // SG_IO: the read's page pinned, cleaned, then filled by the device.
        page* pg = nullptr;
        KEXPECT_EQ(get_user_pages_fast(a, 1, 1, &pg), 1);
        bio* b = pg ? bio_kmalloc(GFP_KERNEL, 1) : nullptr;
        KEXPECT_TRUE(b);
        if (b) {
            b->bi_io_vec[0] = {pg, PAGE_SIZE, 0};
            b->bi_vcnt = 1;
            b->bi_size = PAGE_SIZE;
            bio_get(b);  // the mapper's own reference
            lock_page(pg);
            KEXPECT_EQ(write_one_page(pg, 1), 0);
            memcpy(page_address(pg), "from the disk", 13);
            page_cache_get(pg);
            {
                no_room full(c);
                KEXPECT_EQ(bio_unmap_user(b), -ENOSPC);
            }
            KEXPECT_FALSE(PageDirty(pg) || PagePrivate(pg));
            KEXPECT_MEMEQ(page_address(pg), data, 4096);
            page_cache_release(pg);
        }

        // A daemon's read of a request into the second page, which
        // write-back cleans before the copy ends.
        static char request[64];
        memset(request, 'q', sizeof(request));
        iovec iov = {reinterpret_cast<void*>(a + 4096), sizeof(request)};
        fuse_copy_state cs = {};
        cs.write = 1;
        cs.iov = &iov;
        cs.nr_segs = 1;
        KEXPECT_EQ(fuse_copy_one(&cs, request, sizeof(request)), 0);
        page* daemon_page = cs.pg;
        KEXPECT_TRUE(daemon_page && PageDirty(daemon_page));
        if (daemon_page) {
            lock_page(daemon_page);
            KEXPECT_EQ(write_one_page(daemon_page, 1), 0);
            memcpy(data + 4096, request, sizeof(request));
            page_cache_get(daemon_page);
            {
                no_room full(c);
                KEXPECT_EQ(fuse_copy_finish(&cs), -ENOSPC);
            }
            KEXPECT_FALSE(PageDirty(daemon_page) || PagePrivate(daemon_page));
            KEXPECT_MEMEQ(page_address(daemon_page), data + 4096, 4096);
            page_cache_release(daemon_page);
        }

        // A volume full before the pin refuses the pin's write fault.
        {
            no_room full(c);
            page* unpinned = nullptr;
            KEXPECT_EQ(get_user_pages_fast(a, 1, 1, &unpinned), -EFAULT);
        }
        KEXPECT_EQ(vm_munmap(a, sizeof(data)), 0);
    }
    unuse_mm(mm);
    mmput(mm);
    KEXPECT_EQ(vfs_fsync(fl, 0), 0);
    filp_close(fl, nullptr);
    fs_settle();
    KEXPECT_EQ(c->bi.dd_growth, dd);
    KEXPECT_EQ(c->bi.idx_growth, idx);
    KEXPECT_EQ(c->bi.data_growth, data_growth);

    KEXPECT_EQ(ufix_umount(&f), 0L);
    KASSERT_EQ(ufix_mount(&f), 0L);
    KEXPECT_EQ(ufix_read_file("/kt-ubifs/p", back, sizeof(back)), (long)sizeof(back));
    KEXPECT_MEMEQ(back, data, sizeof(back));
    KEXPECT_TRUE(ufix_destroy(&f));
}
