// Clusters a file lets go of, by a truncation or by its removal, are freed
// in the allocation table only once the disk holds what stopped naming
// them: the entry's removal or its new start and size, and the new end of
// a shortened chain.  Until then they stay allocated, so that neither the
// table on the disk nor another file can have them while an entry on the
// disk still leads there.  Waiting frees go after the cache flush of the
// next fsync (which writes the blocks they wait for first), at a sync or
// an unmount, when an allocation or statfs needs them, and when many wait.
//
// The blocks waited for are directory blocks, which may also hold new
// entries: like an fsync, a commit of its own first puts the allocation
// table and new directories' clusters on the disk, which such entries name.
#include <drelm/blkdev.h>
#include <drelm/kernel.h>
#include <drelm/list.h>
#include <drelm/slab.h>
#include <drelm/spinlock.h>

#include "fat.h"

namespace {

constexpr int FAT_WAITING_MAX = 64;

// A chain to free and the blocks the disk must hold first.
struct fat_waiting_free {
    list_head link;
    int cluster;
    int count;
    buffer_head* after[FAT_FREE_AFTER];
};

void release(fat_waiting_free* w)
{
    for (buffer_head* bh : w->after)
        brelse(bh);
    kfree(w);
}

// Writes each block still dirty and waits for writes others started, then
// flushes the disk's cache: after it the disk holds every block given.
// Outside an fsync, which has done so, the allocation table and new
// directories' clusters go out and are flushed first.
int write_and_flush(super_block* sb, list_head* batch, bool in_fsync)
{
    int err = 0;
    if (!in_fsync) {
        err = fat_sync_table(sb, false);
        if (!err)
            err = fat_flush_disk_cache(sb);
        if (err)
            return err;
    }
    for (fat_waiting_free* w : list_entries(batch, &fat_waiting_free::link)) {
        for (buffer_head* bh : w->after) {
            if (!bh)
                continue;
            int e = sync_dirty_buffer(bh);
            if (!err)
                err = e ? e : buffer_uptodate(bh) ? 0 : -EIO;
        }
    }
    int e = fat_flush_disk_cache(sb);
    return err ? err : e;
}

// The batch goes back to the head of the waiting list and is left empty:
// a caller that walks it after (an fsync's flush) finds nothing there.
void put_back(fat_sb_info* sbi, list_head* batch, int count)
{
    spin_lock_guard guard(&sbi->waiting_lock);
    list_splice_init(batch, &sbi->waiting_frees);
    sbi->waiting_count += count;
}

}  // namespace

extern "C" int fat_flush_disk_cache(super_block* sb)
{
    return blkdev_flush_or_lose(sb->s_bdev, nullptr);
}

extern "C" void fat_init_frees(fat_sb_info* sbi)
{
    spin_lock_init(&sbi->waiting_lock);
    INIT_LIST_HEAD(&sbi->waiting_frees);
    sbi->waiting_count = 0;
}

extern "C" int fat_commit_frees(super_block* sb, bool in_fsync)
{
    fat_sb_info* sbi = MSDOS_SB(sb);
    LIST_HEAD(batch);
    int count;
    // An undone rename's target may still name a chain on the disk that a
    // removal since let go: no such chain is freed before that entry is put
    // right.
    int undone = fat_finish_undos(sb);
    {
        spin_lock_guard guard(&sbi->waiting_lock);
        list_splice_init(&sbi->waiting_frees, &batch);
        count = sbi->waiting_count;
        sbi->waiting_count = 0;
    }
    // A rename undone, and its moved file removed, since the check: the
    // removal's free may be in the batch.
    if (!undone && fat_undos_waiting(sb))
        undone = -EIO;
    if (count && undone) {
        // The chains wait; an fsync still gets its flush.
        put_back(sbi, &batch, count);
        if (!in_fsync)
            return undone;
        count = 0;
    }
    if (!count && !in_fsync)
        return 0;
    // A read-only volume gets no writes (errors=remount-ro made it so with
    // frees waiting): they stay allocated, lost until the checker frees
    // them, and the volume stays marked dirty.
    if (count && (sb->s_flags & MS_RDONLY)) {
        put_back(sbi, &batch, count);
        return -EROFS;
    }
    int err = write_and_flush(sb, &batch, in_fsync);
    if (err) {
        // The blocks stay dirty for write-back; the frees wait for a later try.
        put_back(sbi, &batch, count);
        return err;
    }
    while (!list_empty(&batch)) {
        fat_waiting_free* w = list_first_entry(&batch, fat_waiting_free, link);
        list_del(&w->link);
        // A broken chain is reported as the volume's error; the rest still go.
        (void)fat_free_chain(sbi->fat_inode, w->cluster, w->count);
        release(w);
    }
    return count;
}

extern "C" int fat_free_after(inode* i, int cluster, int count, buffer_head* const* after, bool now)
{
    super_block* sb = i->i_sb;
    fat_sb_info* sbi = MSDOS_SB(sb);
    auto* w = static_cast<fat_waiting_free*>(kzalloc(sizeof(fat_waiting_free), GFP_NOFS));
    if (!w) {
        if (sb->s_flags & MS_RDONLY)
            return -EROFS;
        // An undone rename's entry may name the chain on the disk: it
        // stays allocated, named by nothing.
        int err = fat_finish_undos(sb);
        if (err)
            return err;
        // No room to wait: the blocks go out and the chain is freed now.
        fat_waiting_free alone = {};
        LIST_HEAD(batch);
        alone.cluster = cluster;
        alone.count = count;
        for (int k = 0; k < FAT_FREE_AFTER; k++)
            alone.after[k] = after[k];
        list_add(&alone.link, &batch);
        err = write_and_flush(sb, &batch, false);
        return err ? err : fat_free_chain(i, cluster, count);
    }
    w->cluster = cluster;
    w->count = count;
    for (int k = 0; k < FAT_FREE_AFTER; k++) {
        if (after[k])
            get_bh(after[k]);
        w->after[k] = after[k];
    }
    bool many;
    {
        spin_lock_guard guard(&sbi->waiting_lock);
        list_add_tail(&w->link, &sbi->waiting_frees);
        many = ++sbi->waiting_count > FAT_WAITING_MAX;
    }
    if (!now && !many)
        return 0;
    int err = fat_commit_frees(sb, false);
    return err < 0 ? err : 0;
}

extern "C" void fat_drop_frees(super_block* sb)
{
    fat_sb_info* sbi = MSDOS_SB(sb);
    if (fat_commit_frees(sb, false) >= 0)
        return;
    // The chains stay allocated on the disk, lost until its checker frees them.
    fat_msg(sb, KERN_WARNING, "unable to free %d cluster chains", sbi->waiting_count);
    while (!list_empty(&sbi->waiting_frees)) {
        fat_waiting_free* w = list_first_entry(&sbi->waiting_frees, fat_waiting_free, link);
        list_del(&w->link);
        release(w);
    }
    sbi->waiting_count = 0;
}
