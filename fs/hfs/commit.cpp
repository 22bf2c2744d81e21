// HFS commits: the volume's metadata made durable as a whole.  The format
// has no journal, and a power cut may keep any part of what was written
// since the disk last flushed its cache, so no node of the trees the disk's
// master directory block names is ever written over.  A commit writes each
// changed tree into other blocks (the copy the last commit switched away
// from, brought up to date with the pages it lacks, or blocks taken now),
// with the bitmap holding the bits of any blocks it took, and flushes; it
// then writes the master directory block, one sector naming the new
// copies, and flushes; only then are the blocks freed since the last
// commit cleared in the bitmap.  The old copies stay allocated as spares
// for the next commit until the unmount gives them back; the disk names
// them nowhere, so a cut leaves them, and at most those, marked used.  A
// refused flush stops the commit; after one that followed the master
// directory block, the disk may hold that block or the one before, and
// the next commit writes it again and flushes before it writes into a
// spare.
#include "hfs_fs.h"
#include <drelm/blkdev.h>
#include <drelm/pagemap.h>
#include <drelm/string.h>
#include <drelm/writeback.h>

namespace {

constexpr int RUNS = 3;

struct tree_copy {
    hfs_btree* tree = nullptr;
    bool dirty = false;
    // Set when the tree is written to other blocks than those the disk's
    // master directory block names; old_ext then holds those.
    bool moved = false;
    // The blocks written to were the spare's (else taken by this commit).
    bool from_spare = false;
    hfs_extent_rec old_ext = {};
    // The pages changed since the last commit: what the old copy lacks.
    page_set changed = {};

    ~tree_copy() { page_set_release(&changed); }
};

u16 run_blocks(const hfs_extent* ext)
{
    u32 n = 0;
    for (int k = 0; k < RUNS; k++)
        n += be16_to_cpu(ext[k].count);
    return (u16)n;
}

void free_runs(super_block* sb, const hfs_extent* ext, bool now)
{
    for (int k = 0; k < RUNS; k++) {
        u16 start = be16_to_cpu(ext[k].block), count = be16_to_cpu(ext[k].count);
        if (count)
            now ? hfs_clear_vbm_bits_now(sb, start, count) : (void)hfs_clear_vbm_bits(sb, start, count);
    }
}

// At most three runs of free blocks, blocks in all.
bool allocate_runs(super_block* sb, u16 blocks, hfs_extent* ext)
{
    memset(ext, 0, sizeof(hfs_extent_rec));
    u32 got = 0, goal = 0;
    for (int k = 0; k < RUNS && got < blocks; k++) {
        u32 len = blocks - got;
        u32 start = hfs_vbm_search_free(sb, goal, &len);
        if (!len)
            break;
        ext[k].block = cpu_to_be16((u16)start);
        ext[k].count = cpu_to_be16((u16)len);
        got += len;
        goal = start + len;
    }
    if (got == blocks)
        return true;
    free_runs(sb, ext, true);
    return false;
}

void forget_spare(hfs_btree* tree)
{
    memset(tree->spare_ext, 0, sizeof(tree->spare_ext));
    tree->spare_blocks = 0;
    page_set_release(&tree->stale);
    tree->stale_all = false;
}

// The blocks the tree is written to: its spare if that is of the tree's
// size (else given back: the disk names it nowhere), or blocks taken now.
bool pick_target(super_block* sb, tree_copy* c, hfs_extent* target)
{
    hfs_btree* tree = c->tree;
    u16 blocks = HFS_I(tree->tree_inode)->alloc_blocks;
    if (tree->spare_blocks == blocks) {
        memcpy(target, tree->spare_ext, sizeof(hfs_extent_rec));
        c->from_spare = true;
        return true;
    }
    free_runs(sb, tree->spare_ext, true);
    forget_spare(tree);
    if (!allocate_runs(sb, blocks, target))
        return false;
    tree->stale_all = true;
    return true;
}

// Gives back the blocks picked for a copy not made: a spare stays the
// spare, with all its pages to be written again.
void undo_target(super_block* sb, tree_copy* c, const hfs_extent* target)
{
    if (!c->from_spare) {
        free_runs(sb, target, true);
        return;
    }
    memcpy(c->tree->spare_ext, target, sizeof(hfs_extent_rec));
    c->tree->spare_blocks = run_blocks(target);
    c->tree->stale_all = true;
}

// Points the tree file at its other copy, with the pages that copy lacks
// dirty in the cache to be written there.  A tree with extents in the
// overflow tree, or without room for a copy, stays where it is.
int copy_tree(super_block* sb, tree_copy* c)
{
    hfs_btree* tree = c->tree;
    inode* ti = tree->tree_inode;
    hfs_inode_data* hip = HFS_I(ti);
    address_space* mapping = ti->i_mapping;
    u32 pages = (u32)((i_size_read(ti) + PAGE_SIZE - 1) >> PAGE_SHIFT);
    int err = page_set_init(&c->changed, pages, GFP_NOFS);
    if (err)
        return err;
    page_set_add_dirty(&c->changed, mapping);
    hfs_extent_rec target;
    if (!hip->alloc_blocks || hip->alloc_blocks != hip->first_blocks || !pick_target(sb, c, target)) {
        // Written over itself: the spare goes, as it would lack those pages.
        free_runs(sb, tree->spare_ext, true);
        forget_spare(tree);
        return 0;
    }
    // The changed pages and those the copy lacks.  Each is read from the
    // present copy before the fork leaves it; a dirty page stays in the
    // cache until it is written.
    page_set_scope want;
    err = page_set_init(want.get(), pages, GFP_NOFS);
    for (u32 idx = 0; !err && idx < pages; idx++)
        if (page_set_test(&c->changed, idx) || tree->stale_all || idx >= tree->stale.pages ||
            page_set_test(&tree->stale, idx))
            page_set_add(want.get(), idx);
    if (!err)
        err = mapping_dirty_pages(mapping, want.get());
    if (err) {
        undo_target(sb, c, target);
        return err;
    }
    {
        mutex_guard g(&hip->extents_lock);
        memcpy(c->old_ext, hip->first_extents, sizeof(hfs_extent_rec));
        memcpy(hip->first_extents, target, sizeof(hfs_extent_rec));
        hip->cached_start = hip->cached_blocks = 0;
    }
    if (c->from_spare)
        forget_spare(tree);
    c->moved = true;
    mapping_unmap_pages(mapping, want.get());
    return 0;
}

// Back to the copy the disk names, after a failed write.
void unmove_tree(super_block* sb, tree_copy* c)
{
    inode* ti = c->tree->tree_inode;
    hfs_inode_data* hip = HFS_I(ti);
    hfs_extent_rec target;
    {
        mutex_guard g(&hip->extents_lock);
        memcpy(target, hip->first_extents, sizeof(hfs_extent_rec));
        memcpy(hip->first_extents, c->old_ext, sizeof(hfs_extent_rec));
        hip->cached_start = hip->cached_blocks = 0;
    }
    mapping_unmap_pages(ti->i_mapping, &c->changed);
    undo_target(sb, c, target);
    c->moved = false;
}

// A buffer of the commit's own sectors, written and waited for.  After a
// failed write its bytes are still what the volume holds, though the block
// layer marks it out of date: a read would put the disk's older ones over
// them (the master directory block's among them, where the bitmap shares
// its buffer).
int write_buffer(buffer_head* bh)
{
    mark_buffer_dirty(bh);
    int err = sync_dirty_buffer(bh);
    if (err)
        set_buffer_uptodate(bh);
    return err;
}

// A refused flush, or a failed write or read of the commit's own sectors
// (the bitmap, the master directory block and its alternate): every
// descriptor of the volume hears of it once at its next fsync, and syncfs
// too, as of a failed write of the trees, whose pages record their own.
int report(super_block* sb, int err)
{
    mapping_set_error(sb->s_bdev->bd_inode->i_mapping, err);
    return err;
}

int write_tree(tree_copy* c)
{
    WRITE_ONCE(c->tree->committing, true);
    int err = filemap_write_and_wait(c->tree->tree_inode->i_mapping);
    WRITE_ONCE(c->tree->committing, false);
    return err;
}

// The bitmap in memory to its sectors on the disk, written and waited for.
// With blocks above 512 bytes its first sectors share the master directory
// block's buffer, whose sector keeps what the last commit wrote there.
int write_bitmap(super_block* sb)
{
    hfs_volume_info* hsb = HFS_SB(sb);
    if (!test_and_clear_bit(HFS_FLG_BITMAP_DIRTY, &hsb->flags))
        return 0;
    sector_t block = be16_to_cpu(hsb->mdb->drVBMSt) + hsb->part_start;
    unsigned int off = (unsigned int)((block << HFS_SECTOR_SIZE_BITS) & (sb->s_blocksize - 1));
    block >>= sb->s_blocksize_bits - HFS_SECTOR_SIZE_BITS;
    unsigned int bytes = (hsb->fs_ablocks + 7) / 8;
    const char* ptr = reinterpret_cast<const char*>(hsb->bitmap);
    int err = 0;
    while (bytes) {
        buffer_head* bh = sb_bread(sb, block);
        if (!bh) {
            pr_err("hfs: unable to read volume bitmap\n");
            set_bit(HFS_FLG_BITMAP_DIRTY, &hsb->flags);
            return report(sb, -EIO);
        }
        unsigned int len = sb->s_blocksize - off < bytes ? (unsigned int)sb->s_blocksize - off : bytes;
        lock_buffer(bh);
        {
            mutex_guard g(&hsb->bitmap_lock);
            memcpy(bh->b_data + off, ptr, len);
        }
        unlock_buffer(bh);
        int err2 = write_buffer(bh);
        if (!err)
            err = err2;
        brelse(bh);
        block++;
        off = 0;
        ptr += len;
        bytes -= len;
    }
    if (err) {
        set_bit(HFS_FLG_BITMAP_DIRTY, &hsb->flags);
        report(sb, err);
    }
    return err;
}

// The master directory block with the present counters and tree forks
// (and, when clean, marked unmounted cleanly), written and waited for; the
// alternate copy follows when the forks moved, or after its own write
// failed.  Only the master block decides the commit: a failure of the
// alternate's write is kept in *alt_err, and the copy written again by the
// next commit.
int write_mdb(super_block* sb, bool moved, bool clean, int* alt_err)
{
    hfs_volume_info* hsb = HFS_SB(sb);
    hfs_mdb* mdb = hsb->mdb;
    lock_buffer(hsb->mdb_bh);
    if (clean) {
        mdb->drAtrb |= cpu_to_be16(HFS_SB_ATTRIB_UNMNT);
        mdb->drAtrb &= cpu_to_be16((u16)~HFS_SB_ATTRIB_INCNSTNT);
    }
    {
        spin_lock_guard g(&hsb->counter_lock);
        mdb->drLsMod = hfs_mtime();
        mdb->drFreeBks = cpu_to_be16(hsb->free_ablocks);
        mdb->drNxtCNID = cpu_to_be32(hsb->next_id);
        mdb->drNmFls = cpu_to_be16(hsb->root_files);
        mdb->drNmRtDirs = cpu_to_be16(hsb->root_dirs);
        mdb->drFilCnt = cpu_to_be32(hsb->file_count);
        mdb->drDirCnt = cpu_to_be32(hsb->folder_count);
    }
    if (test_and_clear_bit(HFS_FLG_ALT_MDB_DIRTY, &hsb->flags))
        moved = true;
    hfs_inode_write_fork(hsb->ext_tree->tree_inode, mdb->drXTExtRec,
                         reinterpret_cast<char*>(mdb) + __builtin_offsetof(hfs_mdb, drXTFlSize), nullptr);
    hfs_inode_write_fork(hsb->cat_tree->tree_inode, mdb->drCTExtRec,
                         reinterpret_cast<char*>(mdb) + __builtin_offsetof(hfs_mdb, drCTFlSize), nullptr);
    unlock_buffer(hsb->mdb_bh);
    int err = write_buffer(hsb->mdb_bh);
    if (err) {
        if (moved)
            set_bit(HFS_FLG_ALT_MDB_DIRTY, &hsb->flags);
        return report(sb, err);
    }
    if (!moved || !hsb->alt_mdb)
        return 0;
    lock_buffer(hsb->alt_mdb_bh);
    memcpy(hsb->alt_mdb, hsb->mdb, HFS_SECTOR_SIZE);
    hsb->alt_mdb->drAtrb |= cpu_to_be16(HFS_SB_ATTRIB_UNMNT);
    hsb->alt_mdb->drAtrb &= cpu_to_be16((u16)~HFS_SB_ATTRIB_INCNSTNT);
    unlock_buffer(hsb->alt_mdb_bh);
    int alt = write_buffer(hsb->alt_mdb_bh);
    if (alt) {
        set_bit(HFS_FLG_ALT_MDB_DIRTY, &hsb->flags);
        if (!*alt_err)
            *alt_err = report(sb, alt);
    }
    return 0;
}

// The disk asked to empty its write cache into stable storage.  A refusal
// leaves unknown which of the writes since the last flush the disk keeps.
int flush(super_block* sb)
{
    int err = blkdev_issue_flush(sb->s_bdev, GFP_KERNEL, nullptr);
    return err ? report(sb, err) : 0;
}

// Back to the copies the disk names, after a failed write or a refused
// flush: the master directory block is not written, and the changed pages
// go to the spares again at the next commit.
void abandon(super_block* sb, tree_copy (&copies)[2])
{
    for (tree_copy& c : copies)
        if (c.moved)
            unmove_tree(sb, &c);
}

// After the master directory block that names the new copies: the old
// ones become the spares, lacking the pages changed.
void keep_spares(tree_copy (&copies)[2])
{
    for (tree_copy& c : copies) {
        if (!c.moved)
            continue;
        hfs_btree* tree = c.tree;
        memcpy(tree->spare_ext, c.old_ext, sizeof(tree->spare_ext));
        tree->spare_blocks = run_blocks(c.old_ext);
        page_set_release(&tree->stale);
        tree->stale = c.changed;
        c.changed = {};
        tree->stale_all = false;
    }
}

// Until a flush after it works, the disk may hold the master directory
// block last written or the one before: each copy of a tree is named by
// one of them, and no spare may be written into.  The block is written
// again as it was (nothing changes it between commits but its attributes)
// and flushed first.
int settle_mdb(super_block* sb)
{
    hfs_volume_info* hsb = HFS_SB(sb);
    if (!test_bit(HFS_FLG_MDB_UNSETTLED, &hsb->flags))
        return 0;
    int err = write_buffer(hsb->mdb_bh);
    err = err ? report(sb, err) : flush(sb);
    if (!err)
        clear_bit(HFS_FLG_MDB_UNSETTLED, &hsb->flags);
    return err;
}

}  // namespace

int hfs_commit(super_block* sb, bool release, bool last)
{
    if (sb->s_flags & MS_RDONLY)
        return 0;
    hfs_volume_info* hsb = HFS_SB(sb);
    mutex_guard commit(&hsb->commit_mutex);
    clear_bit(HFS_FLG_MDB_DIRTY, &hsb->flags);
    // The runs freed so far are no longer named by the records the sweep
    // below writes; those freed later wait for the next commit.
    u32 frees = hfs_pending_frees(sb);
    int error = sync_sb_inodes_metadata(sb);

    // The catalog's lock before the extents tree's, as the catalog code
    // takes them.
    tree_copy copies[2];
    copies[0].tree = hsb->cat_tree;
    copies[1].tree = hsb->ext_tree;
    mutex_guard cat(&copies[0].tree->tree_lock);
    // The catalog's write-out below holds the extents tree, where a block
    // past the fork's three runs is looked up: such blocks of its dirty
    // pages (a page that straddled an older end of the file has them) are
    // mapped now, while the catalog cannot grow.
    int err = mapping_map_dirty_pages(copies[0].tree->tree_inode->i_mapping, hfs_get_block);
    if (err)
        err = report(sb, err);
    mutex_guard ext(&copies[1].tree->tree_lock);
    if (!err)
        err = settle_mdb(sb);
    if (err)
        return err;

    // The first flush: the copy of each changed tree, and the bitmap with
    // the bits of any blocks taken.
    bool moved = false;
    for (tree_copy& c : copies) {
        // A header node that cannot be read would leave the copy with the
        // root and counts of the one before.
        if (int e = hfs_btree_write(c.tree); e && !err)
            err = report(sb, e);
        c.dirty = mapping_tagged(c.tree->tree_inode->i_mapping, PAGECACHE_TAG_DIRTY);
        if (c.dirty && !err)
            err = copy_tree(sb, &c);
    }
    for (tree_copy& c : copies) {
        if (c.dirty && !err)
            err = write_tree(&c);
        moved |= c.moved;
    }
    if (!err)
        err = write_bitmap(sb);
    if (!err)
        err = flush(sb);
    if (err) {
        abandon(sb, copies);
        return err;
    }

    // The second: the master directory block, which switches to the new
    // copies at once (and marks the volume unmounted cleanly, when the
    // commit is the last).
    int alt_err = 0;
    err = write_mdb(sb, moved, last, &alt_err);
    if (!err)
        err = flush(sb);
    // The third: the old copies become the spares.  When the block was
    // not written, or its flush was refused, the disk may still name them:
    // the next commit settles the block before it writes into one.
    keep_spares(copies);
    if (err) {
        set_bit(HFS_FLG_MDB_UNSETTLED, &hsb->flags);
        set_bit(HFS_FLG_ALT_MDB_DIRTY, &hsb->flags);
        return err;
    }

    // What the durable trees no longer name is free.
    bool freed = frees > 0;
    if (release) {
        for (tree_copy& c : copies) {
            freed |= c.tree->spare_blocks > 0;
            free_runs(sb, c.tree->spare_ext, true);
            forget_spare(c.tree);
        }
    }
    if (freed) {
        hfs_apply_pending_frees(sb, frees);
        err = write_bitmap(sb);
        int err2 = write_mdb(sb, false, false, &alt_err);
        if (!err)
            err = err2;
        // The block names the copies the last one did: a refusal here
        // leaves at most the freed blocks marked used on the disk.
        err2 = flush(sb);
        if (!err)
            err = err2;
    }
    return error ? error : err ? err : alt_err;
}

// Nodes reach the disk only in a commit, which writes the tree into other
// blocks before the master directory block names them: a node written
// over its durable self could be torn by a power cut.  Write-back at any
// other time leaves the page dirty and asks for a commit.
int hfs_btree_writepage(page* pg, writeback_control* wbc)
{
    inode* i = pg->mapping->a_host;
    hfs_volume_info* hsb = HFS_SB(i->i_sb);
    hfs_btree* tree = i->i_ino == HFS_CAT_CNID ? hsb->cat_tree : i->i_ino == HFS_EXT_CNID ? hsb->ext_tree : nullptr;
    if (tree && !READ_ONCE(tree->committing)) {
        redirty_page_for_writepage(wbc, pg);
        unlock_page(pg);
        set_bit(HFS_FLG_MDB_DIRTY, &hsb->flags);
        hfs_mark_mdb_dirty(i->i_sb);
        return 0;
    }
    return block_write_full_page(pg, hfs_get_block, wbc);
}
