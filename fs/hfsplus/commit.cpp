// HFS+ commits: the volume's metadata made durable as a whole.  The format
// has no journal, and a power cut may keep any part of what was written
// since the disk last flushed its cache, so nothing the disk's volume
// header names is ever written over.  A commit writes each changed B-tree
// whole into free blocks, with the allocation bits of those blocks, and
// flushes; it then writes the volume header, a single sector naming the
// new copies, and flushes; only then are the old copies and the blocks
// freed since the last commit cleared in the bitmap.  A cut leaves either
// the trees before the commit or those after it, and at most blocks that
// are marked used and belong to nothing.
#include "hfsplus_fs.h"
#include <drelm/blkdev.h>
#include <drelm/pagemap.h>
#include <drelm/string.h>
#include <drelm/writeback.h>

namespace {

constexpr int TREES = 3;

struct tree_copy {
    hfsplus_btree* tree = nullptr;
    hfsplus_fork_raw* fork = nullptr;
    bool dirty = false;
    // Set when the tree is written to new blocks; old then holds the
    // extents the disk's header still names.
    bool moved = false;
    hfsplus_extent_rec old_ext = {};
};

void flush(super_block* sb)
{
    if (!test_bit(HFSPLUS_SB_NOBARRIER, &HFSPLUS_SB(sb)->flags))
        blkdev_issue_flush(sb->s_bdev, GFP_KERNEL, nullptr);
}

void free_runs(super_block* sb, const hfsplus_extent* ext, bool now)
{
    for (int k = 0; k < 8; k++) {
        u32 start = be32_to_cpu(ext[k].start_block), count = be32_to_cpu(ext[k].block_count);
        if (count)
            now ? hfsplus_block_free_now(sb, start, count) : hfsplus_block_free(sb, start, count);
    }
}

// At most eight runs of free blocks, blocks in all: one if the volume has
// such a run.
bool allocate_runs(super_block* sb, u32 blocks, hfsplus_extent* ext)
{
    hfsplus_volume* sbi = HFSPLUS_SB(sb);
    memset(ext, 0, sizeof(hfsplus_extent_rec));
    u32 start = hfsplus_block_allocate_run(sb, blocks);
    if (start < sbi->total_blocks) {
        ext[0].start_block = cpu_to_be32(start);
        ext[0].block_count = cpu_to_be32(blocks);
        return true;
    }
    u32 got = 0, goal = 0;
    for (int k = 0; k < 8 && got < blocks; k++) {
        u32 len = blocks - got;
        start = hfsplus_block_allocate(sb, sbi->total_blocks, goal, &len);
        if (start >= sbi->total_blocks || !len)
            break;
        ext[k].start_block = cpu_to_be32(start);
        ext[k].block_count = cpu_to_be32(len);
        got += len;
        goal = start + len;
    }
    if (got == blocks)
        return true;
    free_runs(sb, ext, true);
    return false;
}

// Every page of the tree file dirty and its buffers unmapped, so that the
// next write-out maps each block through the fork's present extents.
int remap_pages(inode* i)
{
    address_space* mapping = i->i_mapping;
    pgoff_t pages = (pgoff_t)((i_size_read(i) + PAGE_SIZE - 1) >> PAGE_SHIFT);
    for (pgoff_t idx = 0; idx < pages; idx++) {
        page* pg = find_lock_page(mapping, idx);
        if (!pg)
            return -EIO;
        if (page_has_buffers(pg)) {
            buffer_head* head = page_buffers(pg);
            buffer_head* bh = head;
            do {
                clear_buffer_mapped(bh);
                set_buffer_dirty(bh);
                bh = bh->b_this_page;
            } while (bh != head);
        }
        set_page_dirty(pg);
        unlock_page(pg);
        page_cache_release(pg);
    }
    return 0;
}

// Points the tree file at new blocks holding room for all of it, its pages
// all in the cache to be written there.  A tree that does not fit in the
// eight extents of the header, or finds no room, stays where it is.
int move_tree(super_block* sb, tree_copy* c)
{
    inode* ti = c->tree->tree_inode;
    hfsplus_inode* hip = HFSPLUS_I(ti);
    u32 blocks = hip->alloc_blocks;
    if (!blocks || blocks != hip->first_blocks)
        return 0;
    // Each node is read from the old copy before the fork leaves it; a
    // dirty page stays in the cache until it is written.
    pgoff_t pages = (pgoff_t)((i_size_read(ti) + PAGE_SIZE - 1) >> PAGE_SHIFT);
    for (pgoff_t idx = 0; idx < pages; idx++) {
        page* pg = read_mapping_page(ti->i_mapping, idx, nullptr);
        if (IS_ERR(pg))
            return (int)PTR_ERR(pg);
        set_page_dirty(pg);
        page_cache_release(pg);
    }
    hfsplus_extent_rec ext;
    if (!allocate_runs(sb, blocks, ext))
        return 0;
    {
        mutex_guard g(&hip->extents_lock);
        memcpy(c->old_ext, hip->first_extents, sizeof(hfsplus_extent_rec));
        memcpy(hip->first_extents, ext, sizeof(hfsplus_extent_rec));
        hip->cached_start = hip->cached_blocks = 0;
    }
    c->moved = true;
    return remap_pages(ti);
}

// Back to the copy the disk's header names, after a failed write.
void unmove_tree(super_block* sb, tree_copy* c)
{
    inode* ti = c->tree->tree_inode;
    hfsplus_inode* hip = HFSPLUS_I(ti);
    hfsplus_extent_rec ext;
    {
        mutex_guard g(&hip->extents_lock);
        memcpy(ext, hip->first_extents, sizeof(hfsplus_extent_rec));
        memcpy(hip->first_extents, c->old_ext, sizeof(hfsplus_extent_rec));
    }
    remap_pages(ti);
    free_runs(sb, ext, true);
    c->moved = false;
}

int write_tree(tree_copy* c)
{
    WRITE_ONCE(c->tree->committing, true);
    int err = filemap_write_and_wait(c->tree->tree_inode->i_mapping);
    WRITE_ONCE(c->tree->committing, false);
    return err;
}

// The volume header with the present counters and forks, written when it
// differs from what the disk holds.  The caller holds vh_mutex.
int write_header(super_block* sb, const tree_copy* copies, bool* written)
{
    hfsplus_volume* sbi = HFSPLUS_SB(sb);
    hfsplus_vh* vhdr = sbi->header;
    {
        mutex_guard alloc(&sbi->alloc_mutex);
        vhdr->free_blocks = cpu_to_be32(sbi->free_blocks);
    }
    vhdr->next_cnid = cpu_to_be32(sbi->next_cnid);
    vhdr->folder_count = cpu_to_be32(sbi->folder_count);
    vhdr->file_count = cpu_to_be32(sbi->file_count);
    bool backup = test_and_clear_bit(HFSPLUS_SB_WRITEBACKUP, &sbi->flags);
    for (int k = 0; k < TREES; k++) {
        if (!copies[k].tree)
            continue;
        hfsplus_fork_raw was = *copies[k].fork;
        hfsplus_inode_write_fork(copies[k].tree->tree_inode, copies[k].fork);
        // The backup header names the trees as well.
        if (memcmp(&was, copies[k].fork, sizeof(was)))
            backup = true;
    }
    *written = false;
    if (!backup && !memcmp(vhdr, &sbi->durable_header, sizeof(*vhdr)))
        return 0;
    *written = true;
    int err = hfsplus_submit_bio(sb, sbi->part_start + HFSPLUS_VOLHEAD_SECTOR, sbi->header_buf, nullptr,
                                 HFSPLUS_RW_WRITE);
    if (err) {
        if (backup)
            set_bit(HFSPLUS_SB_WRITEBACKUP, &sbi->flags);
        return err;
    }
    memcpy(&sbi->durable_header, vhdr, sizeof(*vhdr));
    if (backup) {
        memcpy(sbi->backup_header, sbi->header, sizeof(*sbi->header));
        hfsplus_submit_bio(sb, sbi->part_start + sbi->part_sectors - 2, sbi->backup_header_buf, nullptr,
                           HFSPLUS_RW_WRITE);
    }
    return 0;
}

// The tree locks of a commit, taken in the order the catalog code takes
// them (catalog, then extents, then attributes).
class [[nodiscard]] tree_locks {
public:
    explicit tree_locks(tree_copy* c) : c_(c)
    {
        for (int k = 0; k < TREES; k++)
            if (c_[k].tree)
                mutex_lock(&c_[k].tree->tree_lock);
    }
    ~tree_locks()
    {
        for (int k = TREES; k--;)
            if (c_[k].tree)
                mutex_unlock(&c_[k].tree->tree_lock);
    }
    tree_locks(const tree_locks&) = delete;
    tree_locks& operator=(const tree_locks&) = delete;

private:
    tree_copy* c_;
};

}  // namespace

int hfsplus_commit(super_block* sb)
{
    hfsplus_volume* sbi = HFSPLUS_SB(sb);
    // A read-only mount writes nothing, whatever its counters say (a
    // damaged header may hold sizes the inodes were clamped from).
    if (sb->s_flags & MS_RDONLY) {
        flush(sb);
        return 0;
    }
    mutex_guard commit(&sbi->commit_mutex);
    // The runs freed so far are no longer named by the records the sweep
    // below writes; those freed later wait for the next commit.
    u32 frees = hfsplus_pending_frees(sb);
    int error = sync_sb_inodes_metadata(sb);

    mutex_guard vh(&sbi->vh_mutex);
    tree_copy copies[TREES];
    copies[0].tree = sbi->cat_tree;
    copies[0].fork = &sbi->header->cat_file;
    copies[1].tree = sbi->ext_tree;
    copies[1].fork = &sbi->header->ext_file;
    copies[2].tree = sbi->attr_tree;
    copies[2].fork = &sbi->header->attr_file;
    tree_locks locks(copies);

    // The first flush: each changed tree whole in new blocks (or, without
    // room, over itself), and the bitmap with the bits of those blocks.
    int err = 0;
    for (tree_copy& c : copies) {
        if (!c.tree)
            continue;
        hfsplus_btree_write(c.tree);
        c.dirty = mapping_tagged(c.tree->tree_inode->i_mapping, PAGECACHE_TAG_DIRTY);
        if (c.dirty && !err)
            err = move_tree(sb, &c);
    }
    for (tree_copy& c : copies) {
        if (c.dirty && !err) {
            err = write_tree(&c);
        }
    }
    if (!err && mapping_tagged(sbi->alloc_file->i_mapping, PAGECACHE_TAG_DIRTY)) {
        err = filemap_write_and_wait(sbi->alloc_file->i_mapping);
    }
    if (err) {
        for (tree_copy& c : copies)
            if (c.moved)
                unmove_tree(sb, &c);
        return err;
    }
    // Also when nothing was written here: the caller's data must be on
    // the disk before a header that names it.
    flush(sb);

    // The second: the header, which switches to the new copies at once.
    bool written = false;
    err = write_header(sb, copies, &written);
    if (err) {
        // The disk still names the old copies: they are freed only by a
        // later commit that gets its header written.
        for (tree_copy& c : copies)
            if (c.moved)
                free_runs(sb, c.old_ext, false);
        return err;
    }
    if (written)
        flush(sb);

    // The third: what the durable trees no longer name is free.
    bool freed = frees > 0;
    for (tree_copy& c : copies) {
        if (c.moved) {
            free_runs(sb, c.old_ext, true);
            freed = true;
        }
    }
    if (!freed)
        return error;
    err = hfsplus_apply_pending_frees(sb, frees);
    int err2 = filemap_write_and_wait(sbi->alloc_file->i_mapping);
    if (!err)
        err = err2;
    err2 = write_header(sb, copies, &written);
    if (!err)
        err = err2;
    flush(sb);
    return error ? error : err;
}
