// FAT on a RAM disk, where a test can refuse a block's write, run, in
// between two steps of the kernel's own, what another CPU could run there,
// and compare the disk's bytes: a removed directory's clusters freed by its
// eviction before its blocks leave its list, a table block whose write-back
// failed while a cursor held it, and volumes turned read-only with removed
// files' clusters not yet freed.
#include "../klog.h"
#include "ramdisk_volume.h"
#include <drelm/completion.h>
#include <drelm/file.h>
#include <drelm/kthread.h>
#include <drelm/pagemap.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/statfs.h>
#include <drelm/wait.h>
#include <drelm/writeback.h>

// A removed directory's eviction frees its clusters and only then takes its
// blocks off its list.  In between (a synchronous directory, or a sleep) a
// file may take the cluster, and sync(2) on another CPU keeps failed blocks
// on directories' lists: the directory's block whose write-back failed
// must not go over the file's data.  The test runs eviction's first step,
// then what the other CPU does, then lets eviction finish.
KTEST_STAGE(KTEST_LATE, fat, removed_directory_block_stays_off_its_freed_cluster)
{
    static fat_volume v;
    kernel_ds_guard ds;
    KASSERT_TRUE(v.mount(0));
    KASSERT_EQ(sys_mkdir(scratch_path(v.dir, "S"), 0755), 0L);
    KASSERT_EQ(fs_make_file(scratch_path(v.dir, "S/X"), nullptr), 0L);
    // S's fsync takes its new cluster off the FAT inode's list.
    long d = sys_open(scratch_path(v.dir, "S"), O_RDONLY | O_DIRECTORY, 0);
    KASSERT_TRUE(d >= 0);
    KEXPECT_EQ(sys_fsync(d), 0L);
    sys_close(d);
    fs_settle();
    inode* s = v.grab("S");
    KASSERT_NE(s, nullptr);
    int cluster = MSDOS_I(s)->start_cluster;
    sector_t block = cluster_block(cluster);

    // X's removal dirties S's block, S goes, and write-back's write of
    // S's block then fails: it stays on S's list, clean and failed.
    KASSERT_EQ(sys_unlink(scratch_path(v.dir, "S/X")), 0L);
    KASSERT_EQ(sys_rmdir(scratch_path(v.dir, "S")), 0L);
    buffer_head* bh = sb_find_get_block(v.sb, block);
    KASSERT_NE(bh, nullptr);
    KEXPECT_TRUE(buffer_dirty(bh));
    v.refused_write_back(bh);
    KEXPECT_FALSE(buffer_uptodate(bh));
    KEXPECT_TRUE(bh->b_assoc_map == s->i_mapping);

    // Eviction's first step on a synchronous directory: the cluster is free.
    s->i_flags |= S_DIRSYNC;
    fat_truncate_blocks(s, 0);

    // The other CPU: F takes the cluster, its data reaches the disk, and
    // sync(2) runs.
    MSDOS_SB(v.sb)->alloc_hint = cluster - 1;
    static char data[512];
    for (int k = 0; k < 512; k++)
        data[k] = (char)(k * 7 + 3);
    long fd = sys_open(scratch_path(v.dir, "F"), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    KASSERT_TRUE(fd >= 0);
    KEXPECT_EQ(sys_write(fd, data, 512), 512L);
    KEXPECT_EQ(sys_fsync(fd), 0L);
    sys_close(fd);
    fs_settle();
    inode* f = v.grab("F");
    KASSERT_NE(f, nullptr);
    KEXPECT_EQ(MSDOS_I(f)->start_cluster, cluster);
    iput(f);
    KEXPECT_EQ(sys_sync(), 0L);

    // Eviction ends; S's block must not have gone over F's data.
    brelse(bh);
    iput(s);
    KEXPECT_EQ(sys_sync(), 0L);
    KEXPECT_EQ(memcmp(v.on_disk(block), data, 512), 0);
    KEXPECT_EQ(sys_umount(v.dir, 0), 0L);
}

// A table block held by a cursor whose write-back failed, and which an
// fsync's write of the FAT inode's list took off the list (clean, and its
// failure handed to the next fsync): the cursor's next change must keep
// it up to date, or another cursor reads the disk's older table over the
// change while the block is dirty.
KTEST_STAGE(KTEST_LATE, fat, table_block_failed_under_a_cursor_keeps_its_changes)
{
    static fat_volume v;
    kernel_ds_guard ds;
    KASSERT_TRUE(v.mount(1));
    static char data[1536];
    long fd = sys_open(scratch_path(v.dir, "A"), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    KASSERT_TRUE(fd >= 0);
    KEXPECT_EQ(sys_write(fd, data, sizeof data), (long)sizeof data);
    KEXPECT_EQ(sys_fsync(fd), 0L);
    sys_close(fd);
    fs_settle();
    inode* a = v.grab("A");
    KASSERT_NE(a, nullptr);
    int spare = MSDOS_I(a)->start_cluster + 10;
    inode* fat_inode = MSDOS_SB(v.sb)->fat_inode;

    {
        fat_entry_scope cursor;
        KEXPECT_EQ(fat_ent_read(a, &cursor, spare), FAT_ENT_FREE);
        KEXPECT_EQ(fat_ent_write(a, &cursor, FAT_ENT_FREE, 0), 0);
        buffer_head* bh = cursor.buffers[0];
        v.refused_write_back(bh);
        KEXPECT_FALSE(buffer_uptodate(bh));
        sync_mapping_buffers(fat_inode->i_mapping);
        KEXPECT_EQ(bh->b_assoc_map, nullptr);

        // The held cursor changes the block again, and another reads it.
        KEXPECT_EQ(fat_ent_read(a, &cursor, spare), FAT_ENT_FREE);
        KEXPECT_EQ(fat_ent_write(a, &cursor, FAT_ENT_EOF, 0), 0);
        KEXPECT_TRUE(buffer_uptodate(bh));
        fat_entry_scope other;
        KEXPECT_EQ(fat_ent_read(a, &other, spare), FAT_ENT_EOF);
        KEXPECT_EQ(fat_ent_write(a, &other, FAT_ENT_FREE, 0), 0);
    }
    // The failure goes to one fsync, once.
    fd = sys_open(scratch_path(v.dir, "A"), O_WRONLY, 0);
    KASSERT_TRUE(fd >= 0);
    KEXPECT_EQ(sys_fsync(fd), (long)-EIO);
    KEXPECT_EQ(sys_fsync(fd), 0L);
    sys_close(fd);
    fs_settle();
    iput(a);
    KEXPECT_EQ(sys_umount(v.dir, 0), 0L);
}


// errors=remount-ro after a detected corruption, with a removed file still
// open and another's clusters waiting to be freed: from then on neither
// the file's close (its eviction), statfs, sync(2) nor the unmount may
// change the boot sector, a FAT or the root.  The clusters stay allocated
// and the volume marked dirty, for the checker.
KTEST_STAGE(KTEST_LATE, fat, volume_made_read_only_by_an_error_writes_nothing)
{
    static fat_volume v;
    kernel_ds_guard ds;
    KASSERT_TRUE(v.mount(2));
    KASSERT_TRUE(make_synced(scratch_path(v.dir, "OPEN")) && make_synced(scratch_path(v.dir, "GONE")));
    long fd = sys_open(scratch_path(v.dir, "OPEN"), O_RDONLY, 0);
    KASSERT_TRUE(fd >= 0);
    KEXPECT_EQ(sys_unlink(scratch_path(v.dir, "OPEN")), 0L);
    KEXPECT_EQ(sys_unlink(scratch_path(v.dir, "GONE")), 0L);
    fs_settle();
    // The root's block without both names reaches the disk; GONE's clusters
    // wait to be freed.
    KEXPECT_EQ(sync_mapping_buffers(v.sb->s_root->d_inode->i_mapping), 0);
    KEXPECT_GT(MSDOS_SB(v.sb)->waiting_count, 0);

    fat_fs_error(v.sb, "a corruption the test made up");
    KEXPECT_TRUE(v.sb->s_flags & MS_RDONLY);
    static u8 before[kDataStart * 512];
    memcpy(before, v.rd.data, sizeof before);
    sys_close(fd);
    fs_settle();
    statfs_result st;
    statfs_by_dentry(v.sb->s_root, &st);
    KEXPECT_EQ(sys_sync(), 0L);
    KEXPECT_EQ(sys_umount(v.dir, 0), 0L);
    KEXPECT_EQ(memcmp(before, v.rd.data, sizeof before), 0);
    KEXPECT_TRUE(marked_dirty(v));
}

// A forced remount read-only (the emergency remount's) with a removed file
// still open: its clusters will not be freed, so the volume stays marked
// dirty, now and after the unmount, and the kernel says so once.
KTEST_STAGE(KTEST_LATE, fat, forced_read_only_remount_with_a_removed_file_open_stays_dirty)
{
    static fat_volume v;
    kernel_ds_guard ds;
    KASSERT_TRUE(v.mount(3));
    KASSERT_TRUE(make_synced(scratch_path(v.dir, "OPEN")));
    KEXPECT_EQ(sys_sync(), 0L);
    long fd = sys_open(scratch_path(v.dir, "OPEN"), O_RDONLY, 0);
    KASSERT_TRUE(fd >= 0);
    KEXPECT_EQ(sys_unlink(scratch_path(v.dir, "OPEN")), 0L);
    KEXPECT_TRUE(marked_dirty(v));

    u64 mark = klog_mark();
    down_write(&v.sb->s_umount);
    KEXPECT_EQ(do_remount_sb(v.sb, MS_RDONLY, nullptr, 1), 0);
    up_write(&v.sb->s_umount);
    KEXPECT_TRUE(klog_has(mark, "clusters not yet freed: they stay allocated"));
    KEXPECT_TRUE(marked_dirty(v));
    sys_close(fd);
    fs_settle();
    KEXPECT_EQ(sys_umount(v.dir, 0), 0L);
    KEXPECT_TRUE(marked_dirty(v));
}

namespace {

// Whether the 32-byte entries of a block on the disk hold a live one named
// name11 (the 11 bytes of a short name).
bool live_on_disk(const fat_volume& v, sector_t block, const char* name11)
{
    const u8* e = v.on_disk(block);
    for (int k = 0; k < 512 / 32; k++, e += 32)
        if (e[0] != 0 && e[0] != 0xE5 && !memcmp(e, name11, 11))
            return true;
    return false;
}

}  // namespace

// A rename to a new name in another directory writes the new entry, out of
// the disk's cache, before the old entry's removal can reach the disk.
// The disk refusing that write (and the undo's), the rename fails and is
// undone: the old name stays, in memory and, once the writes work again,
// on the disk, and the new one is gone from both.
KTEST_STAGE(KTEST_LATE, fat, rename_whose_new_entry_is_refused_keeps_the_old_name)
{
    static fat_volume v;
    kernel_ds_guard ds;
    KASSERT_TRUE(v.mount(4));
    KASSERT_EQ(sys_mkdir(scratch_path(v.dir, "D"), 0755), 0L);
    KASSERT_TRUE(make_synced(scratch_path(v.dir, "F")));
    KEXPECT_EQ(sys_sync(), 0L);
    inode* d = v.grab("D");
    KASSERT_NE(d, nullptr);
    sector_t block = cluster_block(MSDOS_I(d)->start_cluster);
    iput(d);

    v.rd.fail_from = block;
    v.rd.fail_to = block + 1;
    KEXPECT_EQ(sys_rename(scratch_path(v.dir, "F"), scratch_path(v.dir, "D/G")), (long)-EIO);
    v.rd.fail_from = v.rd.fail_to = 0;
    long err;
    fs_lstat(scratch_path(v.dir, "F"), &err);
    KEXPECT_EQ(err, 0L);
    fs_lstat(scratch_path(v.dir, "D/G"), &err);
    KEXPECT_EQ(err, (long)-ENOENT);
    KEXPECT_EQ(sys_sync(), 0L);
    KEXPECT_TRUE(live_on_disk(v, kDataStart - kRootEntries * 32 / 512, "F          "));
    KEXPECT_FALSE(live_on_disk(v, block, "G          "));
    KEXPECT_EQ(sys_umount(v.dir, 0), 0L);
}

namespace {

// The entry at `index` of the root on the disk.
const u8* root_entry_on_disk(const fat_volume& v, int index)
{
    return v.on_disk(kDataStart - kRootEntries * 32 / 512) + index * 32;
}

int start_of(const u8* entry) { return entry[26] | entry[27] << 8; }

// S/B renamed over D/A (both files, or both directories), the disk
// refusing every write of S's block: the reused entry in D's block reaches
// the disk, naming B's clusters, then the old entry's removal and the
// undo's write of S's block are refused.  The rename fails, and A's entry
// waits for S's block.  Returns S's block.
sector_t undone_over(fat_volume& v, bool dirs)
{
    sys_mkdir(scratch_path(v.dir, "S"), 0755);
    sys_mkdir(scratch_path(v.dir, "D"), 0755);
    if (dirs) {
        sys_mkdir(scratch_path(v.dir, "S/B"), 0755);
        sys_mkdir(scratch_path(v.dir, "D/A"), 0755);
    } else if (!make_synced(scratch_path(v.dir, "S/B")) || !make_synced(scratch_path(v.dir, "D/A"))) {
        return 0;
    }
    if (sys_sync())
        return 0;
    inode* s = v.grab("S");
    if (!s)
        return 0;
    sector_t block = cluster_block(MSDOS_I(s)->start_cluster);
    iput(s);
    v.rd.fail_from = block;
    v.rd.fail_to = block + 1;
    if (sys_rename(scratch_path(v.dir, "S/B"), scratch_path(v.dir, "D/A")) != -EIO)
        return 0;
    return block;
}

}  // namespace

// A directory replaced by a rename that was undone, whose entry on the
// disk names the moved directory's clusters until the old entry is there
// (its own cluster named by nothing): a name put into it would be in no
// directory the disk knows, and lost at a power cut with its fsync'd data.
// Creates and renames into it fail until the old entry is on the disk.
KTEST_STAGE(KTEST_LATE, fat, directory_waiting_for_an_undone_rename_takes_no_name)
{
    static fat_volume v;
    kernel_ds_guard ds;
    KASSERT_TRUE(v.mount(5));
    KASSERT_TRUE(make_synced(scratch_path(v.dir, "X")));
    KASSERT_NE(undone_over(v, true), (sector_t)0);
    inode* a = v.grab("D/A");
    KASSERT_NE(a, nullptr);
    KEXPECT_TRUE(MSDOS_I(a)->entry_waits);
    KEXPECT_EQ(fs_make_file(scratch_path(v.dir, "D/A/F"), "lost"), (long)-EIO);
    KEXPECT_EQ(sys_mkdir(scratch_path(v.dir, "D/A/E"), 0755), (long)-EIO);
    KEXPECT_EQ(sys_rename(scratch_path(v.dir, "X"), scratch_path(v.dir, "D/A/X")), (long)-EIO);

    // S's block written, the undo is done and names go in again.
    v.rd.fail_from = v.rd.fail_to = 0;
    KEXPECT_EQ(fs_make_file(scratch_path(v.dir, "D/A/F"), "kept"), 0L);
    KEXPECT_FALSE(MSDOS_I(a)->entry_waits);
    iput(a);
    KEXPECT_EQ(sys_umount(v.dir, 0), 0L);
}

// A file replaced by a rename that was undone, whose entry still names the
// moved file's clusters: a truncation neither reports success nor frees
// anything.  Then the moved file and its directory are removed, and the
// unmount gives up on the undo: the frees of both chains, the directory's
// queued by its eviction when the undo's record lets go of it, stay
// undone (the entry may name one of them) and are dropped, not left
// behind with their blocks.
KTEST_STAGE(KTEST_LATE, fat, file_waiting_for_an_undone_rename_is_not_truncated)
{
    static fat_volume v;
    kernel_ds_guard ds;
    KASSERT_TRUE(v.mount(6));
    KASSERT_NE(undone_over(v, false), (sector_t)0);
    KEXPECT_EQ(sys_truncate(scratch_path(v.dir, "D/A"), 0), (long)-EIO);
    long err;
    stat_result st = fs_lstat(scratch_path(v.dir, "D/A"), &err);
    KEXPECT_EQ(err, 0L);
    KEXPECT_EQ(st.sr_size, (loff_t)1024);

    KEXPECT_EQ(sys_unlink(scratch_path(v.dir, "S/B")), 0L);
    KEXPECT_EQ(sys_rmdir(scratch_path(v.dir, "S")), 0L);
    fs_settle();
    u64 mark = klog_mark();
    KEXPECT_EQ(sys_umount(v.dir, 0), 0L);
    KEXPECT_TRUE(klog_has(mark, "an undone rename's old entries could not be written"));
    KEXPECT_TRUE(klog_has(mark, "unable to free 2 cluster chains"));
    KEXPECT_TRUE(marked_dirty(v));
}

// B's long-name slots end the root's first block, beside A.TXT's entry, and
// its short entry starts the second, whose writes the disk refuses: B
// renamed over A.TXT fails, and its undo cannot write the short entry back.
// The disk may hold the short entry's removal, so A.TXT's entry keeps
// naming B's clusters, though its block is one of the old name's, until
// the short entry is on the disk: write-back of the slots' block must not
// put A.TXT's own entry there before.
KTEST_STAGE(KTEST_LATE, fat, undone_rename_waits_for_the_short_entry_past_its_slots_block)
{
    static fat_volume v;
    kernel_ds_guard ds;
    KASSERT_TRUE(v.mount(7));
    KASSERT_TRUE(make_synced(scratch_path(v.dir, "A.TXT")));
    for (int k = 1; k <= 13; k++) {
        char name[8];
        snprintf(name, sizeof name, "F%02d", k);
        KASSERT_EQ(fs_make_file(scratch_path(v.dir, name), nullptr), 0L);
    }
    KASSERT_TRUE(make_synced(scratch_path(v.dir, "b long name 12345.txt")));
    KEXPECT_EQ(sys_sync(), 0L);
    const u8* a_entry = root_entry_on_disk(v, 0);
    KASSERT_EQ(memcmp(a_entry, "A       TXT", 11), 0);
    KASSERT_EQ(root_entry_on_disk(v, 14)[11], (u8)ATTR_EXT);
    KASSERT_EQ(root_entry_on_disk(v, 15)[11], (u8)ATTR_EXT);
    KASSERT_NE(root_entry_on_disk(v, 16)[11], (u8)ATTR_EXT);
    int a_start = start_of(a_entry), b_start = start_of(root_entry_on_disk(v, 16));

    sector_t short_block = kDataStart - kRootEntries * 32 / 512 + 1;
    v.rd.fail_from = short_block;
    v.rd.fail_to = short_block + 1;
    KEXPECT_EQ(sys_rename(scratch_path(v.dir, "b long name 12345.txt"), scratch_path(v.dir, "A.TXT")), (long)-EIO);
    // Write-back writes the slots' block alone.
    buffer_head* bh = sb_find_get_block(v.sb, short_block - 1);
    KASSERT_NE(bh, nullptr);
    write_dirty_buffer(bh, WRITE);
    wait_on_buffer(bh);
    brelse(bh);
    KEXPECT_EQ(start_of(a_entry), b_start);

    v.rd.fail_from = v.rd.fail_to = 0;
    long fd = sys_open(scratch_path(v.dir, "A.TXT"), O_RDONLY, 0);
    KASSERT_TRUE(fd >= 0);
    KEXPECT_EQ(sys_fsync(fd), 0L);
    sys_close(fd);
    fs_settle();
    KEXPECT_EQ(start_of(a_entry), a_start);
    KEXPECT_EQ(start_of(root_entry_on_disk(v, 16)), b_start);
    KEXPECT_EQ(sys_umount(v.dir, 0), 0L);
}

// A file's fsync on a volume errors=remount-ro made read-only, the file
// having data not yet written and its table block a failed write-back:
// the fsync writes nothing (neither the data nor the kept table block)
// and says the file is not on the disk.
KTEST_STAGE(KTEST_LATE, fat, fsync_on_a_volume_made_read_only_writes_nothing)
{
    static fat_volume v;
    kernel_ds_guard ds;
    KASSERT_TRUE(v.mount(8));
    KASSERT_TRUE(make_synced(scratch_path(v.dir, "F")));
    KEXPECT_EQ(sys_sync(), 0L);
    long fd = sys_open(scratch_path(v.dir, "F"), O_WRONLY | O_APPEND, 0);
    KASSERT_TRUE(fd >= 0);
    static char data[1024];
    memset(data, 0x5a, sizeof data);
    KEXPECT_EQ(sys_write(fd, data, sizeof data), (long)sizeof data);
    buffer_head* bh = sb_find_get_block(v.sb, 1);
    KASSERT_NE(bh, nullptr);
    KEXPECT_TRUE(buffer_dirty(bh));
    v.refused_write_back(bh);
    brelse(bh);

    fat_fs_error(v.sb, "a corruption the test made up");
    KEXPECT_TRUE(v.sb->s_flags & MS_RDONLY);
    static u8 before[kDataStart * 512 + 8 * 512];
    memcpy(before, v.rd.data, sizeof before);
    KEXPECT_EQ(sys_fsync(fd), (long)-EROFS);
    KEXPECT_EQ(memcmp(before, v.rd.data, sizeof before), 0);
    sys_close(fd);
    fs_settle();
    KEXPECT_EQ(sys_umount(v.dir, 0), 0L);
    KEXPECT_TRUE(marked_dirty(v));
}

// An fsync on a volume remounted read-only writes nothing and says what
// the disk lacks: 0 for directories whose blocks sync(2) wrote, and an
// error for a file whose table blocks' writes the disk refused before the
// remount.
KTEST_STAGE(KTEST_LATE, fat, fsync_on_a_read_only_volume_says_what_the_disk_lacks)
{
    static fat_volume v;
    kernel_ds_guard ds;
    KASSERT_TRUE(v.mount(9));
    KASSERT_EQ(sys_mkdir(scratch_path(v.dir, "D"), 0755), 0L);
    KASSERT_EQ(fs_make_file(scratch_path(v.dir, "D/X"), nullptr), 0L);
    KASSERT_TRUE(make_synced(scratch_path(v.dir, "F")));
    sys_sync();
    KEXPECT_EQ(sys_mount(nullptr, v.dir, nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0L);
    for (const char* dir : {"D", "."}) {
        long d = sys_open(scratch_path(v.dir, dir), O_RDONLY | O_DIRECTORY, 0);
        KASSERT_TRUE(d >= 0);
        long res = sys_fsync(d);
        KEXPECT_EQ(res, 0L);
        sys_close(d);
    }
    KEXPECT_EQ(sys_mount(nullptr, v.dir, nullptr, MS_REMOUNT, nullptr), 0L);

    long fd = sys_open(scratch_path(v.dir, "F"), O_WRONLY | O_APPEND, 0);
    KASSERT_TRUE(fd >= 0);
    static char data[1024];
    KEXPECT_EQ(sys_write(fd, data, sizeof data), (long)sizeof data);
    sys_close(fd);
    // Both FATs refuse their writes through sync(2) and the remount.
    v.rd.fail_from = 1;
    v.rd.fail_to = 1 + 2 * kFatLength;
    sys_sync();
    KEXPECT_EQ(sys_mount(nullptr, v.dir, nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0L);
    v.rd.fail_from = v.rd.fail_to = 0;
    KASSERT_TRUE(v.sb->s_flags & MS_RDONLY);
    static u8 before[kDataStart * 512 + 16 * 512];
    memcpy(before, v.rd.data, sizeof before);
    fd = sys_open(scratch_path(v.dir, "F"), O_RDONLY, 0);
    KASSERT_TRUE(fd >= 0);
    long res = sys_fsync(fd);
    KEXPECT_LT(res, 0L);
    sys_close(fd);
    KEXPECT_EQ(memcmp(before, v.rd.data, sizeof before), 0);
    fs_settle();
    KEXPECT_EQ(sys_umount(v.dir, 0), 0L);
}

// A volume mounted read-only has written nothing that the disk's cache
// could hold: its fsync sends the disk no flush, so a disk refusing
// flushes fails no fsync of a file or directory there (before, both got
// EIO).  Remounted writable and then read-only, the volume's fsync does
// send one, for what write-back wrote before, and a refused one is EIO.
KTEST_STAGE(KTEST_LATE, fat, fsync_on_a_volume_mounted_read_only_flushes_nothing)
{
    static fat_volume v;
    kernel_ds_guard ds;
    KASSERT_TRUE(v.mount(10));
    KASSERT_TRUE(make_synced(scratch_path(v.dir, "F")));
    KASSERT_EQ(sys_umount(v.dir, 0), 0L);
    KASSERT_EQ(sys_mount(v.dev, v.dir, "vfat", MS_RDONLY, nullptr), 0L);
    blk_queue_flush(v.rd.q, REQ_FLUSH);
    v.rd.fail_flags = REQ_FLUSH;
    for (const char* name : {"F", "."}) {
        long fd = sys_open(scratch_path(v.dir, name), O_RDONLY, 0);
        KASSERT_TRUE(fd >= 0);
        KEXPECT_EQ(sys_fsync(fd), 0L);
        sys_close(fd);
    }
    KEXPECT_EQ(sys_mount(nullptr, v.dir, nullptr, MS_REMOUNT, nullptr), 0L);
    KEXPECT_EQ(sys_mount(nullptr, v.dir, nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0L);
    long fd = sys_open(scratch_path(v.dir, "F"), O_RDONLY, 0);
    KASSERT_TRUE(fd >= 0);
    KEXPECT_EQ(sys_fsync(fd), (long)-EIO);
    v.rd.fail_flags = 0;
    KEXPECT_EQ(sys_fsync(fd), 0L);
    sys_close(fd);
    fs_settle();
    KEXPECT_EQ(sys_umount(v.dir, 0), 0L);
}

// Other systems end a directory at a never-used entry and may leave any
// bytes behind it in its block: such a block is no other file's data, and
// its files' entries are written, removed and added beside as anywhere
// (before, each such write failed and made the volume read-only).  An
// entry behind the end that this system reads as live, but whose name
// does not read as one, is still not changed.
KTEST_STAGE(KTEST_LATE, fat, block_with_bytes_behind_its_end_stays_writable)
{
    static fat_volume v;
    kernel_ds_guard ds;
    KASSERT_TRUE(v.mount(11));
    for (const char* f : {"A", "B", "C"})
        KASSERT_TRUE(make_synced(scratch_path(v.dir, f)));
    KASSERT_EQ(sys_umount(v.dir, 0), 0L);
    u8* root = reinterpret_cast<u8*>(v.rd.data) + (kDataStart - kRootEntries * 32 / 512) * 512;
    KASSERT_EQ(memcmp(root + 64, "C          ", 11), 0);
    KASSERT_EQ(root[96], 0);
    // Entry 3 ends the directory; behind it, bytes no name holds, and an
    // entry a lookup finds as "AB.TXT" whose name is padded with zeros.
    memset(root + 128, 0x01, 32);
    memcpy(root + 160, "AB\0\0\0\0\0\0TXT\x20", 12);
    KASSERT_EQ(sys_mount(v.dev, v.dir, "vfat", 0, nullptr), 0L);
    u64 mark = klog_mark();

    long fd = sys_open(scratch_path(v.dir, "A"), O_WRONLY | O_APPEND, 0);
    KASSERT_TRUE(fd >= 0);
    static char data[512];
    KEXPECT_EQ(sys_write(fd, data, sizeof data), (long)sizeof data);
    KEXPECT_EQ(sys_fsync(fd), 0L);
    sys_close(fd);
    KEXPECT_EQ(sys_unlink(scratch_path(v.dir, "B")), 0L);
    KEXPECT_EQ(fs_make_file(scratch_path(v.dir, "N"), "new"), 0L);
    KEXPECT_EQ(sys_truncate(scratch_path(v.dir, "C"), 0), 0L);
    KEXPECT_EQ(sys_sync(), 0L);
    KEXPECT_FALSE(klog_has(mark, "(ktfatv11): error"));
    KEXPECT_EQ(root[0 * 32 + 28] | root[0 * 32 + 29] << 8, 1536);
    KEXPECT_EQ(memcmp(root + 32, "N          ", 11), 0);

    KEXPECT_EQ(sys_unlink(scratch_path(v.dir, "AB.TXT")), (long)-EIO);
    KEXPECT_EQ(root[160], 'A');
    fs_settle();
    KEXPECT_EQ(sys_umount(v.dir, 0), 0L);
}

// A new name that takes the never-used entry ending a block's entries, or
// goes in behind bytes left beyond it, leaves a block of entries: the
// bytes it brings in front of the end end the entries again, or are marked
// deleted, and the block's later changes go in as anywhere (before, the
// next write into it failed and the volume went read-only).
KTEST_STAGE(KTEST_LATE, fat, new_names_beside_bytes_behind_the_end_keep_the_block_writable)
{
    static const struct {
        const char* name;
        u8 junk_after;   // entry 4's first byte once the name is on the disk
    } cases[] = {
        {"N", 0},                             // one entry, at 3: entry 4 ends the entries
        {"a longer name.txt", DELETED_FLAG},  // three, at 5 to 7, behind entry 4
    };
    static fat_volume v;
    kernel_ds_guard ds;
    int n = 12;
    for (const auto& c : cases) {
        printk(KERN_INFO "fat: new name %s beside bytes behind the end\n", c.name);
        KASSERT_TRUE(v.mount(n));
        for (const char* f : {"A", "B", "C"})
            KASSERT_TRUE(make_synced(scratch_path(v.dir, f)));
        KASSERT_EQ(sys_umount(v.dir, 0), 0L);
        u8* root = reinterpret_cast<u8*>(v.rd.data) + (kDataStart - kRootEntries * 32 / 512) * 512;
        KASSERT_EQ(root[96], 0);
        memset(root + 128, 0x01, 32);
        KASSERT_EQ(sys_mount(v.dev, v.dir, "vfat", 0, nullptr), 0L);
        u64 mark = klog_mark();

        KEXPECT_EQ(fs_make_file(scratch_path(v.dir, c.name), "new"), 0L);
        KEXPECT_EQ(sys_sync(), 0L);
        KEXPECT_EQ(root[128], c.junk_after);
        KEXPECT_EQ(fs_make_file(scratch_path(v.dir, "N2"), "new"), 0L);
        KEXPECT_EQ(sys_unlink(scratch_path(v.dir, "B")), 0L);
        KEXPECT_EQ(sys_truncate(scratch_path(v.dir, "C"), 0), 0L);
        KEXPECT_EQ(sys_unlink(scratch_path(v.dir, c.name)), 0L);
        KEXPECT_EQ(sys_sync(), 0L);
        char error[32];
        snprintf(error, sizeof error, "(ktfatv%d): error", n);
        KEXPECT_FALSE(klog_has(mark, error));
        fs_settle();
        KEXPECT_EQ(sys_umount(v.dir, 0), 0L);
        v.sb = nullptr;
        v.destroy();
        n++;
    }
}

// A directory whose chain runs on into a later cluster of another one (one
// FAT entry changed) meets that one's subdirectory Z as its own.  Z, known
// under its parent, is not taken up under the second one: through it the
// VFS would remove Z by the wrong parent (before, the kernel stopped in
// may_delete).  Where the other's later cluster follows the one below it in
// the table, the walk sees the join there and ends: Z is not found at all.
KTEST_STAGE(KTEST_LATE, fat, directory_met_under_a_second_parent)
{
    static const struct {
        bool apart;   // a file's cluster between Y's two
        long rmdir;
    } cases[] = {{true, -EIO}, {false, -ENOENT}};
    static fat_volume v;
    kernel_ds_guard ds;
    int n = 14;
    for (const auto& c : cases) {
        printk(KERN_INFO "fat: a second parent, Y's clusters %s\n", c.apart ? "apart" : "in a row");
        KASSERT_TRUE(v.mount(n++));
        KASSERT_EQ(sys_mkdir(scratch_path(v.dir, "Y"), 0755), 0L);
        if (c.apart)
            KASSERT_EQ(fs_make_file(scratch_path(v.dir, "DATA"), "data"), 0L);
        // "." and ".." and 14 names fill Y's first cluster (16 entries).
        for (int k = 0; k < 16; k++) {
            char name[8];
            snprintf(name, sizeof name, "Y/F%d", k);
            KASSERT_EQ(fs_make_file(scratch_path(v.dir, name), nullptr), 0L);
        }
        KASSERT_EQ(sys_mkdir(scratch_path(v.dir, "Y/Z"), 0755), 0L);
        KASSERT_EQ(sys_mkdir(scratch_path(v.dir, "X"), 0755), 0L);
        KASSERT_EQ(sys_umount(v.dir, 0), 0L);

        u8* disk = reinterpret_cast<u8*>(v.rd.data);
        const u8* root = disk + (kDataStart - kRootEntries * 32 / 512) * 512;
        int x = -1, y = -1;
        for (int k = 0; k < 16; k++) {
            const u8* e = root + 32 * k;
            if (!memcmp(e, "X          ", 11))
                x = e[26] | e[27] << 8;
            if (!memcmp(e, "Y          ", 11))
                y = e[26] | e[27] << 8;
        }
        KASSERT_TRUE(x >= 2 && y >= 2);
        u8* fat = disk + 512;
        int y2 = fat[2 * y] | fat[2 * y + 1] << 8;
        KASSERT_TRUE(y2 >= 2 && y2 < 0xFFF8);
        KASSERT_EQ(y2 == y + 1, !c.apart);
        KASSERT_EQ(memcmp(v.on_disk(cluster_block(y2)) + 2 * 32, "Z          ", 11), 0);
        for (int copy = 0; copy < 2; copy++)
            put16(fat + copy * kFatLength * 512 + 2 * x, (unsigned)y2);
        KASSERT_EQ(sys_mount(v.dev, v.dir, "vfat", 0, const_cast<char*>("errors=continue")), 0L);

        long fd = sys_open(scratch_path(v.dir, "Y/Z"), O_RDONLY | O_DIRECTORY, 0);
        KASSERT_TRUE(fd >= 0);
        sys_close(fd);
        KEXPECT_EQ(sys_rmdir(scratch_path(v.dir, "X/Z")), c.rmdir);
        fd = sys_open(scratch_path(v.dir, "Y/Z"), O_RDONLY | O_DIRECTORY, 0);
        KEXPECT_TRUE(fd >= 0);
        sys_close(fd);
        fs_settle();
        KEXPECT_EQ(sys_umount(v.dir, 0), 0L);
    }
}

// A removal in a directory of more than one cluster reads the table once
// for clusters that two chains reach, and the first removal in a directory
// reads its parent's entries for another naming its first cluster.  Short
// of memory for either read (the parent's first), the removal fails with
// ENOMEM; the volume is not taken for a damaged one (no error reported,
// still writable), and the next removal goes through.
KTEST_STAGE(KTEST_LATE, fat, removal_short_of_memory_for_the_table_read)
{
    static fat_volume v;
    kernel_ds_guard ds;
    KASSERT_TRUE(v.mount(30));
    KASSERT_EQ(sys_mkdir(scratch_path(v.dir, "D"), 0755), 0L);
    // "." and ".." and 14 names fill D's first cluster: F19 is in its second.
    for (int k = 0; k < 20; k++) {
        char name[8];
        snprintf(name, sizeof name, "D/F%d", k);
        KASSERT_EQ(fs_make_file(scratch_path(v.dir, name), nullptr), 0L);
    }
    for (int read = 0; read < 2; read++) {
        slab_fail_next("size-16384", 1);
        long err = sys_unlink(scratch_path(v.dir, "D/F19"));
        slab_fail_next(nullptr, 0);
        KEXPECT_EQ(err, (long)-ENOMEM);
        KEXPECT_FALSE(v.sb->s_flags & MS_RDONLY);
    }
    KEXPECT_EQ(sys_unlink(scratch_path(v.dir, "D/F19")), 0L);
    fs_settle();
    KEXPECT_EQ(sys_umount(v.dir, 0), 0L);
}

// A directory inode on its way out of the cache stays among the
// directories by first cluster until its eviction ends, while a look-up on
// the other CPU builds the directory a new inode: a removal through the
// new one is no removal in a directory that another shares.  The test
// holds the old inode marked as leaving, as eviction has it, meanwhile.
KTEST_STAGE(KTEST_LATE, fat, removal_beside_a_directory_inode_being_evicted)
{
    static fat_volume v;
    kernel_ds_guard ds;
    KASSERT_TRUE(v.mount(31));
    KASSERT_EQ(sys_mkdir(scratch_path(v.dir, "D"), 0755), 0L);
    KASSERT_EQ(fs_make_file(scratch_path(v.dir, "D/F"), nullptr), 0L);
    inode* old = v.grab("D");
    KASSERT_NE(old, nullptr);
    {
        leaving_inode leaving(v.sb, old);
        KEXPECT_EQ(sys_unlink(scratch_path(v.dir, "D/F")), 0L);
        inode* now = v.grab("D");
        KEXPECT_TRUE(now && now != old);
        if (now)
            iput(now);
    }
    iput(old);
    fs_settle();
    KEXPECT_FALSE(v.sb->s_flags & MS_RDONLY);
    KEXPECT_EQ(sys_umount(v.dir, 0), 0L);
}

// A file that takes the first cluster of a directory removed before finds
// that directory's "." and ".." still over it, in memory and on the disk
// (a cluster is not cleared when it is freed), and so does its removal's
// look at its first block: with no entry of the parent naming the cluster,
// it is the file's alone, freed with no error.
KTEST_STAGE(KTEST_LATE, fat, file_over_a_removed_directory_first_cluster_is_freed)
{
    static fat_volume v;
    kernel_ds_guard ds;
    KASSERT_TRUE(v.mount(40));
    KASSERT_EQ(sys_mkdir(scratch_path(v.dir, "D"), 0755), 0L);
    inode* d = v.grab("D");
    KASSERT_NE(d, nullptr);
    int cluster = MSDOS_I(d)->start_cluster;
    iput(d);
    sys_sync();
    KASSERT_EQ(sys_rmdir(scratch_path(v.dir, "D")), 0L);
    fs_settle();
    sys_sync();   // the removal's free waits for its entry's block
    MSDOS_SB(v.sb)->alloc_hint = (u32)cluster - 1;
    // Two clusters: a cut to one byte ends the chain at the first.
    static char data[601];
    memset(data, 'x', 600);
    KASSERT_EQ(fs_make_file(scratch_path(v.dir, "F"), data), 0L);
    inode* f = v.grab("F");
    KASSERT_NE(f, nullptr);
    KEXPECT_EQ(MSDOS_I(f)->start_cluster, cluster);
    iput(f);
    long fd = sys_open(scratch_path(v.dir, "F"), O_WRONLY, 0);
    KASSERT_TRUE(fd >= 0);
    KEXPECT_EQ(sys_ftruncate(fd, 1), 0L);
    sys_close(fd);
    KEXPECT_EQ(sys_unlink(scratch_path(v.dir, "F")), 0L);
    fs_settle();
    sys_sync();
    KEXPECT_FALSE(v.sb->s_flags & MS_RDONLY);
    const u8* fat = reinterpret_cast<const u8*>(v.rd.data) + 512;
    KEXPECT_EQ(fat[2 * cluster] | fat[2 * cluster + 1] << 8, 0);
    KEXPECT_EQ(sys_umount(v.dir, 0), 0L);
}

// A file of `size` bytes written, synced and unmounted with the volume.
static bool made_and_unmounted(fat_volume& v, const char* name, long size)
{
    static char data[8192];
    memset(data, 'd', sizeof data);
    long fd = sys_open(scratch_path(v.dir, name), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    bool ok = sys_write(fd, data, size) == size && sys_fsync(fd) == 0;
    sys_close(fd);
    fs_settle();
    return sys_umount(v.dir, 0) == 0 && ok;
}

// A power cut between an append's table write (another file's fsync writes
// every dirty table block) and its entry's leaves a chain longer than the
// size.  Its removal is no damage to report: on a small volume whose links
// and first clusters show nothing of another's in it, the whole chain goes,
// with a warning, and the volume stays writable.
KTEST_STAGE(KTEST_LATE, fat, chain_past_its_size_after_a_cut_is_freed_whole)
{
    static fat_volume v;
    kernel_ds_guard ds;
    KASSERT_TRUE(v.mount(41));
    KASSERT_TRUE(made_and_unmounted(v, "F.BIN", 2000));
    u8* de = root_entry(v, "F       BIN");
    KASSERT_NE(de, nullptr);
    int start = entry_start(de);
    put16(de + 28, 600);   // two of its four clusters
    put16(de + 30, 0);
    KASSERT_TRUE(v.attach());
    u64 mark = klog_mark();
    KEXPECT_EQ(sys_unlink(scratch_path(v.dir, "F.BIN")), 0L);
    fs_settle();
    KEXPECT_EQ(sys_sync(), 0L);
    KEXPECT_FALSE(v.sb->s_flags & MS_RDONLY);
    KEXPECT_FALSE(klog_has(mark, "error"));
    KEXPECT_TRUE(klog_has(mark, "runs on past the file's size (nothing of another's in it): all 4"));
    for (int k = 0; k < 4; k++)
        KEXPECT_EQ(disk_fat_entry(v, start + k), 0);
    KEXPECT_EQ(fs_make_file(scratch_path(v.dir, "AFTER"), nullptr), 0L);
    KEXPECT_EQ(sys_umount(v.dir, 0), 0L);
    v.sb = nullptr;
}

// A file whose last cluster leads on into another file's first: its unlink
// fails with EIO and names the volume, keeping the file and both chains; a
// cut of it to nothing (the damage met past its size) frees its own
// clusters, says so and fails; with errors=remount-ro the freed clusters
// reach the disk before the volume turns read-only.
KTEST_STAGE(KTEST_LATE, fat, chain_into_another_first_cluster_fails_its_removal)
{
    for (int ro = 0; ro < 2; ro++) {
        static fat_volume v;
        kernel_ds_guard ds;
        KASSERT_TRUE(v.mount(42 + ro, ro ? nullptr : "errors=continue"));
        KASSERT_TRUE(made_and_unmounted(v, "A.BIN", 1000));
        KASSERT_TRUE(v.attach());
        KASSERT_TRUE(made_and_unmounted(v, "B.BIN", 1000));
        int a = entry_start(root_entry(v, "A       BIN")), b = entry_start(root_entry(v, "B       BIN"));
        set_disk_fat_entry(v, a + 1, (unsigned)b);
        KASSERT_TRUE(v.attach());
        u64 mark = klog_mark();
        if (!ro) {
            KEXPECT_EQ(sys_unlink(scratch_path(v.dir, "A.BIN")), (long)-EIO);
            char said[64];
            snprintf(said, sizeof said, "FAT-fs (%s): error, fat_chain_removable", v.sb->s_id);
            KEXPECT_TRUE(klog_has(mark, said));
            stat_result st;
            KEXPECT_EQ(vfs_stat(scratch_path(v.dir, "A.BIN"), &st), 0);
        }
        KEXPECT_EQ(sys_truncate(scratch_path(v.dir, "A.BIN"), 0), (long)-EIO);
        KEXPECT_TRUE(klog_has(mark, "is not the file's alone (it runs into a cluster an entry names as its first): 2"));
        KEXPECT_EQ(!!(v.sb->s_flags & MS_RDONLY), ro);
        fs_settle();
        sys_sync();
        sys_umount(v.dir, 0);
        v.sb = nullptr;
        KEXPECT_FALSE(klog_has(mark, "unable to free"));
        KEXPECT_EQ(disk_fat_entry(v, a), 0);
        KEXPECT_EQ(disk_fat_entry(v, a + 1), 0);
        KEXPECT_EQ(disk_fat_entry(v, b), b + 1);
        KEXPECT_EQ(disk_fat_entry(v, b + 1), 0xffff);
    }
}

// A chain that a free names as allocated but is free in the table: the
// report names the free's entry point as the system has always named it.
KTEST_STAGE(KTEST_LATE, fat, free_of_a_free_entry_names_fat_free_clusters)
{
    static fat_volume v;
    kernel_ds_guard ds;
    KASSERT_TRUE(v.mount(44, "errors=continue"));
    u64 mark = klog_mark();
    KEXPECT_EQ(fat_free_chain(MSDOS_SB(v.sb)->fat_inode, 100, 1), -EIO);
    KEXPECT_TRUE(klog_has(mark, "fat_free_clusters: deleting FAT entry beyond EOF"));
    KEXPECT_EQ(sys_umount(v.dir, 0), 0L);
    v.sb = nullptr;
}

namespace {

struct fsync_job {
    file* f;
    int result;
    completion done;
};

int fsync_thread(void* p)
{
    auto* job = static_cast<fsync_job*>(p);
    job->result = vfs_fsync(job->f, 0);
    complete(&job->done);
    return 0;
}

}  // namespace

// An fsync that comes while write-back (sync(2), the flusher) writes the
// file's entry finds the inode clean: it must wait for that write and hear
// that it failed, not return at once.  The test takes the inode's dirty
// marks as write-back does, runs the fsync on another task, then writes the
// entry with the disk refusing its block.  The entry the fsync writes again
// names the file's new cluster: the disk's cache is flushed of it and of
// the table before that write.
KTEST_STAGE(KTEST_LATE, fat, fsync_beside_a_write_out_of_the_entry_hears_how_it_went)
{
    static fat_volume v;
    kernel_ds_guard ds;
    KASSERT_TRUE(v.mount(51));
    blk_queue_flush(v.rd.q, REQ_FLUSH);
    KASSERT_TRUE(make_synced(scratch_path(v.dir, "F")));
    long fd = sys_open(scratch_path(v.dir, "F"), O_WRONLY, 0);
    KASSERT_TRUE(fd >= 0);
    inode* i = v.grab("F");
    KASSERT_NE(i, nullptr);
    u8 before[32];
    memcpy(before, root_entry(v, "F          "), sizeof before);
    static char data[512];
    memset(data, 'd', sizeof data);
    KEXPECT_EQ(sys_write(fd, data, sizeof data), (long)sizeof data);

    // Read-only from now on: the entry's attribute byte changes.
    i->i_mode &= ~S_IWUGO;
    mark_inode_dirty(i);
    spin_lock(&i->i_lock);
    i->i_state |= I_SYNC;
    i->i_state &= ~I_DIRTY;
    spin_unlock(&i->i_lock);

    static fsync_job job;
    job.f = fget(fd);
    job.result = 1;
    init_completion(&job.done);
    v.rd.nr_log = 0;
    task_struct* t = kthread_run(fsync_thread, &job, "kt-fat-fsync");
    int tries = 0;
    while (!completion_done(&job.done) && !wait_task_inactive(t, TASK_UNINTERRUPTIBLE) && tries++ < 100)
        schedule_timeout_uninterruptible(1);
    KEXPECT_FALSE(completion_done(&job.done));

    sector_t block = (sector_t)(MSDOS_I(i)->i_pos >> MSDOS_SB(v.sb)->dir_per_block_bits);
    v.rd.fail_from = block;
    v.rd.fail_to = block + 1;
    writeback_control wbc = {};
    wbc.sync_mode = WB_SYNC_ALL;
    KEXPECT_EQ(v.sb->s_op->write_inode(i, &wbc), -EIO);
    spin_lock(&i->i_lock);
    i->i_state &= ~I_SYNC;
    spin_unlock(&i->i_lock);
    smp_mb();
    wake_up_bit(&i->i_state, __I_SYNC);

    wait_for_completion(&job.done);
    KEXPECT_EQ(job.result, -EIO);
    // Up to the fsync's own write of the entry (after the write-out's), a
    // flush came after every write of the data and the table.
    bool flushed = false;
    int entry_writes = 0;
    for (unsigned int k = 0; k < v.rd.nr_log && entry_writes < 2; k++) {
        const ramdisk_req_log& r = v.rd.log[k];
        if (r.flags & REQ_FLUSH)
            flushed = true;
        else if ((r.flags & REQ_WRITE) && r.sector == block)
            entry_writes++;
        else if ((r.flags & REQ_WRITE) && r.sectors)
            flushed = false;
    }
    KEXPECT_EQ(entry_writes, 2);
    KEXPECT_TRUE(flushed);
    fput(job.f);
    KEXPECT_EQ(memcmp(before, root_entry(v, "F          "), sizeof before), 0);
    // With the disk writing again, the next fsync puts the entry there.
    v.rd.fail_from = v.rd.fail_to = 0;
    KEXPECT_EQ(sys_fsync(fd), 0L);
    KEXPECT_NE(memcmp(before, root_entry(v, "F          "), sizeof before), 0);
    sys_close(fd);
    fs_settle();
    iput(i);
    KEXPECT_EQ(sys_umount(v.dir, 0), 0L);
    v.sb = nullptr;
}

// An entry in B naming the chain of a file in A: its removal fails and the
// chain is kept, when the first clusters of the volume's entries were read
// before the file's entry was moved by a rename, or before the file was
// made (B/COPY.BIN naming a free cluster, which A/NEW.BIN then takes), as
// well as with the file's entry in place.  The entry moved or made since
// is not in the directories as they were read: without it B's entry
// seemed the only one naming the chain, and its unlink freed it.
KTEST_STAGE(KTEST_LATE, fat, copy_of_an_entry_made_or_renamed_after_the_volume_was_read)
{
    static const struct {
        const char* what;
        bool renamed, made, unwritten, many_since;
        int volume;
    } cases[] = {{"in place", false, false, false, false, 45},
                 {"renamed", true, false, false, false, 46},
                 {"made since", false, true, false, false, 47},
                 {"made since, its entry not yet written", false, true, true, false, 49},
                 {"in place, more entries renamed since than are noted", false, false, false, true, 50}};
    static fat_volume v;
    kernel_ds_guard ds;
    for (const auto& c : cases) {
        printk(KERN_INFO "fat: an entry naming another's chain, the other %s\n", c.what);
        KASSERT_TRUE(v.mount(c.volume, "errors=continue"));
        KASSERT_EQ(sys_mkdir(scratch_path(v.dir, "A"), 0755), 0L);
        KASSERT_EQ(sys_mkdir(scratch_path(v.dir, "B"), 0755), 0L);
        KASSERT_EQ(sys_mkdir(scratch_path(v.dir, "C"), 0755), 0L);
        KASSERT_TRUE(make_synced(scratch_path(v.dir, "A/ORIG.BIN")));
        KASSERT_EQ(sys_umount(v.dir, 0), 0L);
        // ORIG's short entry copied into B's first never-used slot.
        const u8* a = v.on_disk(cluster_block(entry_start(root_entry(v, "A          "))));
        u8* b = v.on_disk(cluster_block(entry_start(root_entry(v, "B          "))));
        const u8* orig = nullptr;
        for (int k = 2; k < 16 && !orig; k++)
            if (!memcmp(a + 32 * k, "ORIG    BIN", 11))
                orig = a + 32 * k;
        KASSERT_NE(orig, nullptr);
        KASSERT_EQ(b[64], 0);
        memcpy(b + 64, orig, 32);
        memcpy(b + 64, "COPY    BIN", 11);
        int start = entry_start(orig);
        if (c.made) {
            // The first free cluster past the first, where the mount's
            // search for a free one begins: the next file takes it.
            start = 3;
            while (disk_fat_entry(v, start))
                start++;
            put16(b + 64 + 26, (unsigned)start);
        }
        KASSERT_TRUE(v.attach());
        // A removal in C reads the volume's first clusters.
        KASSERT_EQ(fs_make_file(scratch_path(v.dir, "C/X"), nullptr), 0L);
        KASSERT_EQ(sys_unlink(scratch_path(v.dir, "C/X")), 0L);
        if (c.many_since) {
            // A removal in B first: B's own check is not made again.
            // Then each rename writes an entry naming R's first cluster:
            // past the 2,048 noted, the record is read again, for the
            // next removal's look at B/COPY.BIN too.
            KASSERT_EQ(fs_make_file(scratch_path(v.dir, "B/Y"), nullptr), 0L);
            KASSERT_EQ(sys_unlink(scratch_path(v.dir, "B/Y")), 0L);
            KASSERT_TRUE(make_synced(scratch_path(v.dir, "C/R0")));
            for (int k = 0; k <= 2048; k++)
                KASSERT_EQ(sys_rename(scratch_path(v.dir, k & 1 ? "C/R1" : "C/R0"),
                                      scratch_path(v.dir, k & 1 ? "C/R0" : "C/R1")),
                           0L);
        }
        const char* other = "A/ORIG.BIN";
        if (c.renamed) {
            other = "A/orig renamed to a long name.bin";
            KASSERT_EQ(sys_rename(scratch_path(v.dir, "A/ORIG.BIN"), scratch_path(v.dir, other)), 0L);
        }
        if (c.made) {
            other = "A/NEW.BIN";
            if (c.unwritten) {
                // Written, not synced: the inode holds the first cluster,
                // its entry in the directory's block names none yet.
                static char data[1024];
                long fd = sys_open(scratch_path(v.dir, other), O_WRONLY | O_CREAT, 0644);
                KASSERT_TRUE(fd >= 0);
                KASSERT_EQ(sys_write(fd, data, sizeof data), (long)sizeof data);
                sys_close(fd);
            } else {
                KASSERT_TRUE(make_synced(scratch_path(v.dir, other)));
            }
            inode* made = v.grab(other);
            KASSERT_NE(made, nullptr);
            int taken = MSDOS_I(made)->logical_start;
            iput(made);
            KASSERT_EQ(taken, start);
        }
        u64 mark = klog_mark();
        KEXPECT_EQ(sys_unlink(scratch_path(v.dir, "B/COPY.BIN")), (long)-EIO);
        KEXPECT_TRUE(klog_has(mark, "fat_head_named_elsewhere"));
        stat_result st;
        KEXPECT_EQ(vfs_stat(scratch_path(v.dir, other), &st), 0);
        fs_settle();
        sys_sync();
        KEXPECT_EQ(sys_umount(v.dir, 0), 0L);
        v.sb = nullptr;
        KEXPECT_EQ(disk_fat_entry(v, start), start + 1);
        KEXPECT_EQ(disk_fat_entry(v, start + 1), 0xffff);
        v.destroy();
    }
}

// A copy of A/ORIG's entry in B, ORIG's ".." changed to name B: B/DUP looks
// B's own.  The first removal after the mount, in DUP before the table was
// read, must still look for another entry naming DUP's first cluster in
// every directory: before, that check was skipped until the table had been
// read, and the unlink marked ORIG's file deleted.
KTEST_STAGE(KTEST_LATE, fat, first_removal_in_a_copied_directory_reads_the_volume)
{
    static fat_volume v;
    kernel_ds_guard ds;
    KASSERT_TRUE(v.mount(48, "errors=continue"));
    KASSERT_EQ(sys_mkdir(scratch_path(v.dir, "A"), 0755), 0L);
    KASSERT_EQ(sys_mkdir(scratch_path(v.dir, "A/ORIG"), 0755), 0L);
    KASSERT_EQ(sys_mkdir(scratch_path(v.dir, "B"), 0755), 0L);
    KASSERT_TRUE(make_synced(scratch_path(v.dir, "A/ORIG/F.BIN")));
    KASSERT_EQ(sys_umount(v.dir, 0), 0L);
    int b_start = entry_start(root_entry(v, "B          "));
    const u8* a = v.on_disk(cluster_block(entry_start(root_entry(v, "A          "))));
    KASSERT_EQ(memcmp(a + 64, "ORIG       ", 11), 0);
    u8* b = v.on_disk(cluster_block(b_start));
    KASSERT_EQ(b[64], 0);
    memcpy(b + 64, a + 64, 32);
    memcpy(b + 64, "DUP        ", 11);
    u8* orig = v.on_disk(cluster_block(entry_start(a + 64)));
    KASSERT_EQ(memcmp(orig + 32, "..         ", 11), 0);
    put16(orig + 32 + 26, (unsigned)b_start);
    KASSERT_TRUE(v.attach());
    // Whatever the mount read of the table forgotten: the removal comes
    // first.
    fat_drop_joined(MSDOS_SB(v.sb));
    KEXPECT_EQ(sys_unlink(scratch_path(v.dir, "B/DUP/F.BIN")), (long)-EIO);
    stat_result st;
    KEXPECT_EQ(vfs_stat(scratch_path(v.dir, "A/ORIG/F.BIN"), &st), 0);
    fs_settle();
    KEXPECT_EQ(sys_umount(v.dir, 0), 0L);
    v.sb = nullptr;
}

// A table block whose write-back failed is clean and not up to date until
// the next fsync or read keeps it, dirty again: memory alone holds its
// change then.  Reclaim must leave its page, or the disk's older table is
// read over the change (a cluster the table gives a file reads as free)
// and no fsync writes it.
KTEST_STAGE(KTEST_LATE, fat, failed_table_block_stays_until_it_is_kept)
{
    static fat_volume v;
    kernel_ds_guard ds;
    KASSERT_TRUE(v.mount(60));
    KASSERT_TRUE(make_synced(scratch_path(v.dir, "A")));
    inode* a = v.grab("A");
    KASSERT_NE(a, nullptr);
    // In a page of the table that nothing else holds (the boot sector's
    // is held).
    const int spare = 2000;
    sector_t block;
    {
        fat_entry_scope cursor;
        KEXPECT_EQ(fat_ent_read(a, &cursor, spare), FAT_ENT_FREE);
        KEXPECT_EQ(fat_ent_write(a, &cursor, FAT_ENT_EOF, 0), 0);
        buffer_head* bh = cursor.buffers[0];
        block = bh->b_blocknr;
        v.refused_write_back(bh);
        KEXPECT_FALSE(buffer_uptodate(bh));
    }
    // An fsync's write of the FAT inode's list takes it off, clean.
    sync_mapping_buffers(MSDOS_SB(v.sb)->fat_inode->i_mapping);
    // Reclaim of its page, as memory pressure runs it: the page's write
    // (its buffers clean, nothing written) and its release.
    invalidate_bh_lrus();
    address_space* mapping = v.sb->s_bdev->bd_inode->i_mapping;
    pgoff_t index = (pgoff_t)(block >> (PAGE_SHIFT - 9));
    filemap_write_and_wait_range(mapping, (loff_t)index << PAGE_SHIFT, ((loff_t)(index + 1) << PAGE_SHIFT) - 1);
    invalidate_mapping_pages(mapping, index, index);
    {
        fat_entry_scope cursor;
        KEXPECT_EQ(fat_ent_read(a, &cursor, spare), FAT_ENT_EOF);
    }
    long fd = sys_open(scratch_path(v.dir, "A"), O_WRONLY, 0);
    KASSERT_TRUE(fd >= 0);
    KEXPECT_EQ(sys_fsync(fd), (long)-EIO);
    KEXPECT_EQ(sys_fsync(fd), 0L);
    sys_close(fd);
    fs_settle();
    const u8* table = v.on_disk(1);
    KEXPECT_EQ(table[2 * spare] | table[2 * spare + 1] << 8, 0xffff);
    iput(a);
    KEXPECT_EQ(sys_umount(v.dir, 0), 0L);
}

namespace {

struct mkdir_job {
    char path[64];
    long result;
    completion done;
};

int mkdir_thread(void* p)
{
    auto* job = static_cast<mkdir_job*>(p);
    kernel_ds_guard ds;
    job->result = sys_mkdir(job->path, 0755);
    complete(&job->done);
    return 0;
}

}  // namespace

// A read of a cluster's old bytes may still be on its way when the cluster
// becomes a new directory's: a reader of a directory removed meanwhile
// asked for the rest of its cluster ahead, and the read holds the block
// locked.  The new directory's "." and ".." are filled in after that read
// ends, not under it, where its end put the old bytes over them.
KTEST_STAGE(KTEST_LATE, fat, new_directory_waits_for_a_read_of_its_cluster_on_its_way)
{
    static fat_volume v;
    kernel_ds_guard ds;
    KASSERT_TRUE(v.mount(61));
    const int cluster = 3000;
    MSDOS_SB(v.sb)->alloc_hint = cluster - 1;
    buffer_head* bh = sb_getblk(v.sb, cluster_block(cluster));
    KASSERT_NE(bh, nullptr);
    lock_buffer(bh);
    static mkdir_job job;
    snprintf(job.path, sizeof job.path, "%s/D", v.dir);
    job.result = 1;
    init_completion(&job.done);
    kthread_run(mkdir_thread, &job, "kt-fat-mkdir");
    for (int tries = 0; tries < 20 && !completion_done(&job.done); tries++)
        schedule_timeout_uninterruptible(1);
    KEXPECT_FALSE(completion_done(&job.done));
    // The read ends with the removed directory's bytes.
    memset(bh->b_data, 'S', 512);
    set_buffer_uptodate(bh);
    unlock_buffer(bh);
    wait_for_completion(&job.done);
    KEXPECT_EQ(job.result, 0L);
    inode* d = v.grab("D");
    KASSERT_NE(d, nullptr);
    KEXPECT_EQ(MSDOS_I(d)->logical_start, cluster);
    auto* de = reinterpret_cast<const fat_dir_entry*>(bh->b_data);
    KEXPECT_EQ(memcmp(de[0].name, MSDOS_DOT, MSDOS_NAME), 0);
    KEXPECT_EQ(fat_get_start(MSDOS_SB(v.sb), &de[0]), cluster);
    KEXPECT_EQ(memcmp(de[1].name, MSDOS_DOTDOT, MSDOS_NAME), 0);
    KEXPECT_EQ(de[2].name[0], 0);
    brelse(bh);
    iput(d);
    KEXPECT_EQ(sys_umount(v.dir, 0), 0L);
    v.sb = nullptr;
}

// An fsync of a directory writes its list and only then, its lock taken
// again, keeps a block whose write failed: in between the block is off the
// list, clean and failed, memory alone holding its entries.  A removal on
// the other CPU then reads every directory for the first clusters their
// entries name.  That read must take the block as memory holds it and
// leave it failed, for the fsync to keep on the directory's list: kept by
// the read, it was dirty on no list, and the directory's next fsync
// returned 0 without writing it.
KTEST_STAGE(KTEST_LATE, fat, failed_directory_block_read_by_a_removal_stays_its_directorys)
{
    static fat_volume v;
    kernel_ds_guard ds;
    KASSERT_TRUE(v.mount(62));
    KASSERT_EQ(sys_mkdir(scratch_path(v.dir, "D"), 0755), 0L);
    KASSERT_EQ(sys_mkdir(scratch_path(v.dir, "C"), 0755), 0L);
    KASSERT_TRUE(make_synced(scratch_path(v.dir, "D/X")));
    // A mount that has not read the volume's first clusters yet.
    KASSERT_EQ(sys_umount(v.dir, 0), 0L);
    KASSERT_TRUE(v.attach());
    inode* d = v.grab("D");
    KASSERT_NE(d, nullptr);
    const sector_t block = cluster_block(MSDOS_I(d)->start_cluster);
    long fd = sys_open(scratch_path(v.dir, "D"), O_RDONLY | O_DIRECTORY, 0);
    KASSERT_TRUE(fd >= 0);
    KASSERT_EQ(fs_make_file(scratch_path(v.dir, "D/Y"), nullptr), 0L);
    buffer_head* bh = sb_find_get_block(v.sb, block);
    KASSERT_NE(bh, nullptr);
    KEXPECT_TRUE(buffer_dirty(bh));
    KEXPECT_TRUE(bh->b_assoc_map == d->i_mapping);
    static u8 entries[512];
    memcpy(entries, bh->b_data, sizeof entries);

    // D's fsync writes its list, the disk refusing the block.
    v.rd.fail_from = block;
    v.rd.fail_to = block + 1;
    {
        mutex_guard guard(&d->i_mutex);
        KEXPECT_EQ(sync_mapping_buffers(d->i_mapping), -EIO);
    }
    v.rd.fail_from = v.rd.fail_to = 0;
    KEXPECT_FALSE(buffer_uptodate(bh));
    KEXPECT_TRUE(bh->b_assoc_map == nullptr);

    // The other CPU: the first removal reads the volume, D's block among it.
    KASSERT_EQ(fs_make_file(scratch_path(v.dir, "C/Z"), nullptr), 0L);
    KASSERT_EQ(sys_unlink(scratch_path(v.dir, "C/Z")), 0L);
    KEXPECT_FALSE(buffer_dirty(bh));

    // D's fsync ends, keeping the block; the next one that says 0 has it
    // on the disk.
    {
        mutex_guard guard(&d->i_mutex);
        fat_keep_failed_dir(d);
    }
    KEXPECT_TRUE(bh->b_assoc_map == d->i_mapping);
    long r = -EIO;
    for (int tries = 0; tries < 3 && r; tries++)
        r = sys_fsync(fd);
    KEXPECT_EQ(r, 0L);
    KEXPECT_EQ(memcmp(v.on_disk(block), entries, sizeof entries), 0);
    sys_close(fd);
    brelse(bh);
    iput(d);
    fs_settle();
    KEXPECT_EQ(sys_umount(v.dir, 0), 0L);
    v.sb = nullptr;
}

// A block whose write-back the disk refused while memory changed it again,
// and which write-back then wrote again, successfully: the failure is
// still its owner's next fsync's to report, once.  The root's block of an
// unlinked name (the root's fsync), a table block of a new file's clusters
// (the file's fsync), and a file's data written again after its refused
// write-back (the file's fsync).  Before, the later write cleared the
// block's failure: both metadata fsyncs said 0.
KTEST_STAGE(KTEST_LATE, fat, failed_write_back_retried_later_still_reaches_the_next_fsync)
{
    enum class kind { dir, table, data };
    static const kind kinds[] = {kind::dir, kind::table, kind::data};
    static fat_volume v;
    kernel_ds_guard ds;
    for (int k = 0; k < 3; k++) {
        kind what = kinds[k];
        KASSERT_TRUE(v.mount(63 + k));
        KASSERT_TRUE(make_synced(scratch_path(v.dir, "F")));
        long root = sys_open(v.dir, O_RDONLY | O_DIRECTORY, 0);
        long fd = sys_open(scratch_path(v.dir, what == kind::table ? "G" : "F"), O_WRONLY | O_CREAT, 0644);
        KASSERT_TRUE(root >= 0 && fd >= 0);
        static char data[1024];
        inode* f = v.grab("F");
        KASSERT_NE(f, nullptr);
        sector_t block = what == kind::dir ? 1 + 2 * kFatLength : what == kind::table ? 1
                                                                 : cluster_block(MSDOS_I(f)->start_cluster);
        address_space* bdev = v.sb->s_bdev->bd_inode->i_mapping;
        if (what == kind::data) {
            // Write-back of the file's new data refused, then the data
            // written again and written back.
            KEXPECT_EQ(sys_write(fd, data, 512), 512L);
            v.rd.fail_from = block;
            v.rd.fail_to = block + 1;
            filemap_fdatawrite(f->i_mapping);
            filemap_fdatawait(f->i_mapping);
            v.rd.fail_from = v.rd.fail_to = 0;
            KEXPECT_EQ(sys_lseek(fd, 0, 0), 0L);
            KEXPECT_EQ(sys_write(fd, data, 512), 512L);
            filemap_fdatawrite(f->i_mapping);
            filemap_fdatawait(f->i_mapping);
        } else {
            if (what == kind::dir)
                KEXPECT_EQ(sys_unlink(scratch_path(v.dir, "F")), 0L);
            else
                KEXPECT_EQ(sys_write(fd, data, sizeof data), (long)sizeof data);
            buffer_head* bh = sb_find_get_block(v.sb, block);
            KASSERT_NE(bh, nullptr);
            KEXPECT_TRUE(v.refused_while_changed(bh));
            filemap_fdatawrite(bdev);
            filemap_fdatawait(bdev);
            KEXPECT_TRUE(buffer_uptodate(bh) && !buffer_dirty(bh));
            brelse(bh);
        }
        long target = what == kind::dir ? root : fd;
        KEXPECT_EQ(sys_fsync(target), (long)-EIO);
        KEXPECT_EQ(sys_fsync(target), 0L);
        iput(f);
        sys_close(fd);
        sys_close(root);
        fs_settle();
        KEXPECT_EQ(sys_umount(v.dir, 0), 0L);
        v.sb = nullptr;
        v.destroy();
    }
}

// A file grown on a volume mounted sync: FAT writes the zeroes, waits and
// reports a page that failed before its wait (this disk ends each request
// as it is handed over), also when the file held the same error from
// before that nobody heard.
KTEST_STAGE(KTEST_LATE, fat, sync_growth_hears_a_page_that_failed_before_its_wait)
{
    static fat_volume v;
    kernel_ds_guard ds;
    int n = 70;
    for (int before : {0, -EIO}) {
        v.flags = MS_SYNCHRONOUS;
        KASSERT_TRUE(v.mount(n++));
        KASSERT_TRUE(make_synced(scratch_path(v.dir, "F")));
        long fd = sys_open(scratch_path(v.dir, "F"), O_RDWR, 0);
        KASSERT_TRUE(fd >= 0);
        inode* f = v.grab("F");
        KASSERT_NE(f, nullptr);
        mapping_set_error(f->i_mapping, before);
        // Every data cluster past the file's two refuses its write.
        v.rd.fail_from = cluster_block(MSDOS_I(f)->start_cluster + 2);
        v.rd.fail_to = kSectors;
        if (!KEXPECT_EQ(sys_ftruncate(fd, 8192), (long)-EIO))
            ktest_fail(__ktest, __FILE__, __LINE__, "case: error before %d", before);
        v.rd.fail_from = v.rd.fail_to = 0;
        iput(f);
        sys_close(fd);
        fs_settle();
        KEXPECT_EQ(sys_umount(v.dir, 0), 0L);
        v.sb = nullptr;
        v.destroy();
    }
}

namespace {

// The clusters of the disk's chain from `start`, at most `most`.
int disk_chain_length(const fat_volume& v, int start, int most)
{
    int len = 0;
    for (int c = start; c >= 2 && c < 0xFFF8 && len < most; c = disk_fat_entry(v, c))
        len++;
    return len;
}

}  // namespace

// A file synced with two clusters grows to four in memory; then a rename
// in its own directory (one block holds both entries, nothing replaced) or
// a truncation to three writes its entry with the disk refusing the
// table's block.  The entry on the disk must not name more than the disk's
// chain: a power cut that keeps the entry's block and not the table's
// leaves a file mtools reads nothing of.
KTEST_STAGE(KTEST_LATE, fat, staged_entry_names_no_more_than_the_disks_chain)
{
    static fat_volume v;
    kernel_ds_guard ds;
    int n = 80;
    for (bool rename : {true, false}) {
        KASSERT_TRUE(v.mount(n++));
        KASSERT_TRUE(make_synced(scratch_path(v.dir, "F")));
        long fd = sys_open(scratch_path(v.dir, "F"), O_WRONLY | O_APPEND, 0);
        KASSERT_TRUE(fd >= 0);
        static char data[1024];
        KEXPECT_EQ(sys_write(fd, data, sizeof data), (long)sizeof data);
        v.rd.fail_from = 1;
        v.rd.fail_to = 2;
        if (rename)
            (void)sys_rename(scratch_path(v.dir, "F"), scratch_path(v.dir, "G"));
        else
            (void)sys_ftruncate(fd, 1536);
        (void)sys_sync();
        for (const char* name : {"F          ", "G          "}) {
            const u8* de = root_entry(v, name);
            if (!de)
                continue;
            u32 size = de[28] | de[29] << 8 | de[30] << 16 | (u32)de[31] << 24;
            if (!KEXPECT_TRUE(size <= (u32)disk_chain_length(v, entry_start(de), 8) * 512))
                ktest_fail(__ktest, __FILE__, __LINE__, "case: %s, size %u", rename ? "rename" : "truncate", size);
        }
        v.rd.fail_from = v.rd.fail_to = 0;
        sys_close(fd);
        fs_settle();
        KEXPECT_EQ(sys_umount(v.dir, 0), 0L);
        v.sb = nullptr;
        v.destroy();
    }
}
