// HFS+ commits: the volume's metadata made durable as a whole.  The format
// has no journal, and a power cut may keep any part of what was written
// since the disk last flushed its cache, so nothing the disk's volume
// header names as a tree is ever written over.  Each tree file keeps two
// copies, both listed by its fork in the header: the tree (the first
// blocks, as many as its size needs) and a spare (the blocks past them).
// A commit writes into the spare the pages it lacks (those the last commit
// wrote and those changed since), with the allocation bits of any blocks
// it took, and flushes; it then writes the volume header, a single sector
// whose forks list the spares first, and flushes; the old copies become
// the spares, lacking only what this commit wrote, and the blocks freed
// since the last commit are cleared in the bitmap.  A cut leaves either
// the trees before the commit or those after it, and at most blocks that
// are marked used and belong to nothing.  A refused flush stops the
// commit; after one that followed the header, the disk may hold that
// header or the one before, and the next commit writes it again and
// flushes before it writes into any spare.
#include "hfsplus_fs.h"
#include <drelm/blkdev.h>
#include <drelm/pagemap.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/writeback.h>

namespace {

constexpr int TREES = 3;
// A commit's trees, by their places in its array.
constexpr int CAT = 0, EXT = 1, ATTR = 2;
constexpr int RUNS = 8;

struct tree_copy {
    hfsplus_btree* tree = nullptr;
    hfsplus_fork_raw* fork = nullptr;
    bool dirty = false;
    // Set when the tree is written to other blocks than those the disk's
    // header names as the tree; old_ext then holds those.
    bool moved = false;
    // The blocks written to were the spare's (else taken by this commit).
    bool from_spare = false;
    // Whether old_ext is given back after the header (else it becomes
    // the spare).
    bool drop_old = false;
    hfsplus_extent_rec old_ext = {};
    // A spare the commit could not use, given back after the header.
    hfsplus_extent_rec drop = {};
    // The pages changed since the last commit: what the old copy lacks.
    page_set changed = {};

    ~tree_copy() { page_set_release(&changed); }
};

// The disk asked to empty its write cache into stable storage; a volume
// mounted "nobarrier" asked for none.
int issue_flush(super_block* sb)
{
    if (test_bit(HFSPLUS_SB_NOBARRIER, &HFSPLUS_SB(sb)->flags))
        return 0;
    return blkdev_issue_flush(sb->s_bdev, GFP_KERNEL, nullptr);
}

// A failure of the commit's own writes (or of a read they need): every
// descriptor of the volume hears of it once at its next fsync, and syncfs
// too, as of a failed write of the trees, whose pages record their own.
int report(super_block* sb, int err)
{
    mapping_set_error(sb->s_bdev->bd_inode->i_mapping, err);
    return err;
}

// The volume header's sector, from the buffer it was read into.
int write_primary(super_block* sb)
{
    hfsplus_volume* sbi = HFSPLUS_SB(sb);
    return hfsplus_submit_bio(sb, sbi->part_start + HFSPLUS_VOLHEAD_SECTOR, sbi->header_buf, nullptr, HFSPLUS_RW_WRITE);
}

// A commit's flush.  After a refusal nobody knows which of the writes since
// the last flush the disk keeps, the header's among them: the next commit
// writes the backup header again.  The caller holds vh_mutex.
int flush(super_block* sb)
{
    hfsplus_volume* sbi = HFSPLUS_SB(sb);
    int err = issue_flush(sb);
    if (!err) {
        clear_bit(HFSPLUS_SB_UNSETTLED, &sbi->flags);
        return 0;
    }
    set_bit(HFSPLUS_SB_WRITEBACKUP, &sbi->flags);
    return report(sb, err);
}

// Until a flush after it works, the disk may hold the header last written
// or the one before, which name other copies of the trees: each copy is
// then named by one of them, and no spare may be written into.  That
// header is written again and flushed first, with what it held then; the
// caller holds vh_mutex.
int settle_header(super_block* sb)
{
    hfsplus_volume* sbi = HFSPLUS_SB(sb);
    if (!test_bit(HFSPLUS_SB_UNSETTLED, &sbi->flags))
        return 0;
    auto* live = static_cast<hfsplus_vh*>(kmalloc(sizeof(hfsplus_vh), GFP_NOFS));
    if (!live)
        return -ENOMEM;
    memcpy(live, sbi->header, sizeof(*live));
    memcpy(sbi->header, &sbi->durable_header, sizeof(*live));
    int err = write_primary(sb);
    memcpy(sbi->header, live, sizeof(*live));
    kfree(live);
    return err ? report(sb, err) : flush(sb);
}

// A run freed now whose bits cannot be cleared stays marked used, a leak
// the volume's check finds, and is reported; one that waits for the next
// commit has nothing to report (without memory for the list it stays
// marked used as well, and says so).
void free_runs(super_block* sb, const hfsplus_extent* ext, bool now)
{
    for (int k = 0; k < RUNS; k++) {
        u32 start = be32_to_cpu(ext[k].start_block), count = be32_to_cpu(ext[k].block_count);
        if (!count)
            continue;
        if (!now)
            hfsplus_block_free(sb, start, count);
        else if (int err = hfsplus_block_free_now(sb, start, count))
            report(sb, err);
    }
}

int run_count(const hfsplus_extent* ext)
{
    int n = 0;
    while (n < RUNS && ext[n].block_count)
        n++;
    return n;
}

// Appends the runs of more to ext, joining a run that continues the last
// one; false, with ext unchanged, when the record has no room for them.
bool append_runs(hfsplus_extent* ext, const hfsplus_extent* more)
{
    hfsplus_extent_rec out;
    memcpy(out, ext, sizeof(out));
    int n = run_count(out);
    for (int k = 0; k < RUNS && more[k].block_count; k++) {
        u32 start = be32_to_cpu(more[k].start_block), count = be32_to_cpu(more[k].block_count);
        if (n && be32_to_cpu(out[n - 1].start_block) + be32_to_cpu(out[n - 1].block_count) == start) {
            out[n - 1].block_count = cpu_to_be32(be32_to_cpu(out[n - 1].block_count) + count);
            continue;
        }
        if (n == RUNS)
            return false;
        out[n].start_block = cpu_to_be32(start);
        out[n++].block_count = cpu_to_be32(count);
    }
    memcpy(ext, out, sizeof(out));
    return true;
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
    for (int k = 0; k < RUNS && got < blocks; k++) {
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

void forget_spare(hfsplus_btree* tree)
{
    memset(tree->spare_ext, 0, sizeof(tree->spare_ext));
    tree->spare_blocks = 0;
    page_set_release(&tree->stale);
    tree->stale_all = false;
}

// The spare, written over the tree: it now lacks the pages written too.
void add_stale(hfsplus_btree* tree, const page_set* written)
{
    if (!tree->spare_blocks || tree->stale_all)
        return;
    if (tree->stale.pages < written->pages) {
        tree->stale_all = true;
        return;
    }
    for (u32 idx = page_set_next(written, 0); idx < written->pages; idx = page_set_next(written, idx + 1))
        page_set_add(&tree->stale, idx);
}

// The blocks the tree is written to: the spare, grown to the tree's size,
// or blocks taken now; false when neither can be had (the tree is then
// written over itself).
bool pick_target(super_block* sb, tree_copy* c, hfsplus_extent* target)
{
    hfsplus_btree* tree = c->tree;
    u32 blocks = HFSPLUS_I(tree->tree_inode)->alloc_blocks;
    if (tree->spare_blocks && tree->spare_blocks <= blocks) {
        memcpy(target, tree->spare_ext, sizeof(hfsplus_extent_rec));
        bool ok = tree->spare_blocks == blocks;
        hfsplus_extent_rec more;
        if (!ok && allocate_runs(sb, blocks - tree->spare_blocks, more)) {
            ok = append_runs(target, more);
            if (!ok)
                free_runs(sb, more, true);
        }
        if (ok) {
            c->from_spare = true;
            return true;
        }
    }
    // A spare that cannot serve is given back once the header no longer
    // lists it.
    if (tree->spare_blocks) {
        memcpy(c->drop, tree->spare_ext, sizeof(c->drop));
        forget_spare(tree);
    }
    if (!allocate_runs(sb, blocks, target))
        return false;
    tree->stale_all = true;
    return true;
}

// Gives back the blocks picked for a copy not made: a spare stays the
// spare, with all its pages to be written again.
void undo_target(super_block* sb, tree_copy* c, const hfsplus_extent* target)
{
    hfsplus_btree* tree = c->tree;
    if (!c->from_spare) {
        free_runs(sb, target, true);
        return;
    }
    memcpy(tree->spare_ext, target, sizeof(tree->spare_ext));
    tree->spare_blocks = hfsplus_ext_block_sum(target);
    tree->stale_all = true;
}

// The pages a copy in the spare must be given: the changed ones, and those
// of the spare's stale set that hold nodes in use (a free node's bytes
// mean nothing).
int wanted_pages(hfsplus_btree* tree, const page_set* changed, page_set* want)
{
    for (u32 idx = page_set_next(changed, 0); idx < changed->pages; idx = page_set_next(changed, idx + 1))
        page_set_add(want, idx);
    bool stale = tree->stale_all || tree->stale.pages < want->pages ||
                 page_set_next(&tree->stale, 0) < tree->stale.pages;
    if (!stale)
        return 0;
    page_set_scope used;
    int err = page_set_init(used.get(), want->pages, GFP_NOFS);
    if (err)
        return err;
    if (hfsplus_btree_used_pages(tree, used.get())) {
        // A map that cannot be read: every page.
        for (u32 idx = 0; idx < want->pages; idx++)
            page_set_add(want, idx);
        return 0;
    }
    for (u32 idx = page_set_next(used.get(), 0); idx < used->pages; idx = page_set_next(used.get(), idx + 1))
        if (tree->stale_all || idx >= tree->stale.pages || page_set_test(&tree->stale, idx))
            page_set_add(want, idx);
    return 0;
}

// Points the tree file at its other copy, with the pages that copy lacks
// dirty in the cache to be written there.  A tree with extents in the
// overflow tree, or without room for a copy, stays where it is.
int copy_tree(super_block* sb, tree_copy* c)
{
    hfsplus_btree* tree = c->tree;
    inode* ti = tree->tree_inode;
    hfsplus_inode* hip = HFSPLUS_I(ti);
    address_space* mapping = ti->i_mapping;
    u32 pages = (u32)((i_size_read(ti) + PAGE_SIZE - 1) >> PAGE_SHIFT);
    int err = page_set_init(&c->changed, pages, GFP_NOFS);
    if (err)
        return err;
    page_set_add_dirty(&c->changed, mapping);
    u32 blocks = hip->alloc_blocks;
    if (blocks && blocks != hip->first_blocks && tree->spare_blocks) {
        memcpy(c->drop, tree->spare_ext, sizeof(c->drop));
        forget_spare(tree);
    }
    hfsplus_extent_rec target;
    if (!blocks || blocks != hip->first_blocks || !pick_target(sb, c, target)) {
        add_stale(tree, &c->changed);
        return 0;
    }
    // Each page is read from the present copy before the fork leaves it;
    // a dirty page stays in the cache until it is written.
    page_set_scope want;
    err = page_set_init(want.get(), pages, GFP_NOFS);
    if (!err)
        err = wanted_pages(tree, &c->changed, want.get());
    if (!err)
        err = mapping_dirty_pages(mapping, want.get());
    if (err) {
        undo_target(sb, c, target);
        return err;
    }
    {
        mutex_guard g(&hip->extents_lock);
        memcpy(c->old_ext, hip->first_extents, sizeof(hfsplus_extent_rec));
        memcpy(hip->first_extents, target, sizeof(hfsplus_extent_rec));
        hip->cached_start = hip->cached_blocks = 0;
    }
    if (c->from_spare)
        forget_spare(tree);
    c->moved = true;
    mapping_unmap_pages(mapping, want.get());
    return 0;
}

// Back to the copy the disk's header names, after a failed write.
void unmove_tree(super_block* sb, tree_copy* c)
{
    inode* ti = c->tree->tree_inode;
    hfsplus_inode* hip = HFSPLUS_I(ti);
    hfsplus_extent_rec target;
    {
        mutex_guard g(&hip->extents_lock);
        memcpy(target, hip->first_extents, sizeof(hfsplus_extent_rec));
        memcpy(hip->first_extents, c->old_ext, sizeof(hfsplus_extent_rec));
        hip->cached_start = hip->cached_blocks = 0;
    }
    mapping_unmap_pages(ti->i_mapping, &c->changed);
    undo_target(sb, c, target);
    c->moved = false;
}

// The copies were not all written, or the flush after them was refused:
// the header is not written, and each tree goes back to the copy the disk
// names, its changed pages to be written again by the next commit.
void abandon(super_block* sb, tree_copy* copies)
{
    for (int k = 0; k < TREES; k++)
        if (copies[k].moved)
            unmove_tree(sb, &copies[k]);
    for (int k = 0; k < TREES; k++)
        free_runs(sb, copies[k].drop, false);
}

// After the copies are on the disk: each old copy becomes its tree's
// spare, lacking the pages changed, unless the header's eight runs cannot
// list both copies.
void keep_spares(tree_copy* copies)
{
    for (int k = 0; k < TREES; k++) {
        tree_copy* c = &copies[k];
        if (!c->moved)
            continue;
        hfsplus_btree* tree = c->tree;
        if (run_count(HFSPLUS_I(tree->tree_inode)->first_extents) + run_count(c->old_ext) > RUNS) {
            c->drop_old = true;
            continue;
        }
        memcpy(tree->spare_ext, c->old_ext, sizeof(tree->spare_ext));
        tree->spare_blocks = hfsplus_ext_block_sum(c->old_ext);
        page_set_release(&tree->stale);
        tree->stale = c->changed;
        c->changed = {};
        tree->stale_all = false;
    }
}

// The header could not be written, or was and the flush after it was
// refused: the disk may name the old copies or the new.  The old ones stay
// the spares the header lists, written into only once that header is
// settled; those it does not list, and the spares this commit dropped,
// are given back only after a later commit's header and flush.
void header_failed(super_block* sb, tree_copy* copies)
{
    for (int k = 0; k < TREES; k++) {
        tree_copy* c = &copies[k];
        if (c->moved && c->drop_old)
            free_runs(sb, c->old_ext, false);
        free_runs(sb, c->drop, false);
    }
}

// The tree's fork as the header lists it: the tree, then its spare.
void write_tree_fork(super_block* sb, hfsplus_btree* tree, hfsplus_fork_raw* fork)
{
    inode* ti = tree->tree_inode;
    hfsplus_inode_write_fork(ti, fork);
    if (!tree->spare_blocks)
        return;
    if (!append_runs(fork->extents, tree->spare_ext)) {
        // No room to list it: it goes after the next commit.
        free_runs(sb, tree->spare_ext, false);
        forget_spare(tree);
        return;
    }
    fork->total_blocks = cpu_to_be32(HFSPLUS_I(ti)->alloc_blocks + tree->spare_blocks);
}

int write_tree(tree_copy* c)
{
    WRITE_ONCE(c->tree->committing, true);
    int err = filemap_write_and_wait(c->tree->tree_inode->i_mapping);
    WRITE_ONCE(c->tree->committing, false);
    return err;
}

// The volume header with the present counters and forks, written when it
// differs from what the disk holds, and the backup header after it when
// the forks changed or its last write failed.  Only the header decides the
// commit: a failure of the backup's write is reported and kept in
// *backup_err, and the backup written again by the next commit.  The
// caller holds vh_mutex.
int write_header(super_block* sb, const tree_copy* copies, bool* written, int* backup_err)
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
        write_tree_fork(sb, copies[k].tree, copies[k].fork);
        // The backup header names the trees as well.
        if (memcmp(&was, copies[k].fork, sizeof(was)))
            backup = true;
    }
    *written = false;
    if (!backup && !memcmp(vhdr, &sbi->durable_header, sizeof(*vhdr)))
        return 0;
    *written = true;
    // Also when the write fails: the disk may hold it all the same.
    memcpy(&sbi->durable_header, vhdr, sizeof(*vhdr));
    set_bit(HFSPLUS_SB_UNSETTLED, &sbi->flags);
    int err = write_primary(sb);
    if (err) {
        if (backup)
            set_bit(HFSPLUS_SB_WRITEBACKUP, &sbi->flags);
        return report(sb, err);
    }
    if (!backup)
        return 0;
    memcpy(sbi->backup_header, sbi->header, sizeof(*sbi->header));
    err = hfsplus_submit_bio(sb, sbi->part_start + sbi->part_sectors - 2, sbi->backup_header_buf, nullptr,
                             HFSPLUS_RW_WRITE);
    if (err) {
        set_bit(HFSPLUS_SB_WRITEBACKUP, &sbi->flags);
        if (!*backup_err)
            *backup_err = report(sb, err);
    }
    return 0;
}

// The tree locks of a commit, taken in the order the other code takes
// them: the catalog, the attributes tree (set under the catalog's lock),
// then the extents tree, which a look-up of either's blocks past its
// header's eight runs searches while it holds its own.
class [[nodiscard]] tree_locks {
public:
    explicit tree_locks(tree_copy* c) : c_(c)
    {
        take(CAT);
        take(ATTR);
    }
    void take_extents() { take(EXT); }
    ~tree_locks()
    {
        for (int k : {EXT, ATTR, CAT})
            if (held_[k])
                mutex_unlock(&c_[k].tree->tree_lock);
    }
    tree_locks(const tree_locks&) = delete;
    tree_locks& operator=(const tree_locks&) = delete;

private:
    void take(int k)
    {
        if (!c_[k].tree)
            return;
        mutex_lock(&c_[k].tree->tree_lock);
        held_[k] = true;
    }
    tree_copy* c_;
    bool held_[TREES] = {};
};

}  // namespace

int hfsplus_commit(super_block* sb)
{
    hfsplus_volume* sbi = HFSPLUS_SB(sb);
    // A read-only mount writes nothing, whatever its counters say (a
    // damaged header may hold sizes the inodes were clamped from).
    if (sb->s_flags & MS_RDONLY)
        return issue_flush(sb);
    mutex_guard commit(&sbi->commit_mutex);
    // The runs freed so far are no longer named by the records the sweep
    // below writes; those freed later wait for the next commit.
    u32 frees = hfsplus_pending_frees(sb);
    int error = sync_sb_inodes_metadata(sb);

    mutex_guard vh(&sbi->vh_mutex);
    tree_copy copies[TREES];
    copies[CAT].tree = sbi->cat_tree;
    copies[CAT].fork = &sbi->header->cat_file;
    copies[EXT].tree = sbi->ext_tree;
    copies[EXT].fork = &sbi->header->ext_file;
    copies[ATTR].tree = sbi->attr_tree;
    copies[ATTR].fork = &sbi->header->attr_file;
    tree_locks locks(copies);
    // The write-out of a tree written where it is (one with runs in the
    // extents tree) holds the extents tree, where its blocks past the
    // header's eight runs are looked up: such blocks of its dirty pages (a
    // page that straddled an older end of the file has them) are mapped
    // now, while the tree cannot grow.
    int err = 0;
    for (int k : {CAT, ATTR}) {
        if (copies[k].tree && !err)
            err = mapping_map_dirty_pages(copies[k].tree->tree_inode->i_mapping, hfsplus_get_block);
    }
    if (err)
        return report(sb, err);
    locks.take_extents();
    err = settle_header(sb);
    if (err)
        return err;

    // The first flush: the copy of each changed tree in its spare (or, in
    // want of one, over itself), and the bitmap with the bits of any
    // blocks taken.
    for (tree_copy& c : copies) {
        if (!c.tree)
            continue;
        // A header node that cannot be read would leave the copy with
        // the root and counts of the one before.
        if (int e = hfsplus_btree_write(c.tree); e && !err)
            err = report(sb, e);
        c.dirty = mapping_tagged(c.tree->tree_inode->i_mapping, PAGECACHE_TAG_DIRTY);
        if (c.dirty && !err)
            err = copy_tree(sb, &c);
    }
    for (tree_copy& c : copies) {
        if (c.dirty && !err)
            err = write_tree(&c);
    }
    if (!err && mapping_tagged(sbi->alloc_file->i_mapping, PAGECACHE_TAG_DIRTY))
        err = filemap_write_and_wait(sbi->alloc_file->i_mapping);
    // Also when nothing was written here: the caller's data must be on
    // the disk before a header that names it.
    if (!err)
        err = flush(sb);
    if (err) {
        abandon(sb, copies);
        return err;
    }

    // The second: the header, which switches to the new copies at once.
    keep_spares(copies);
    bool written = false;
    int backup_err = 0;
    err = write_header(sb, copies, &written, &backup_err);
    if (!err && written)
        err = flush(sb);
    if (err) {
        header_failed(sb, copies);
        return err;
    }

    // The third: what the durable trees no longer name is free.
    bool freed = frees > 0;
    for (tree_copy& c : copies) {
        if (c.drop_old) {
            free_runs(sb, c.old_ext, true);
            freed = true;
        }
        if (c.drop[0].block_count) {
            free_runs(sb, c.drop, true);
            freed = true;
        }
    }
    if (freed) {
        // Bits that cannot be cleared leave their blocks marked used.
        err = hfsplus_apply_pending_frees(sb, frees);
        if (err)
            report(sb, err);
        int err2 = filemap_write_and_wait(sbi->alloc_file->i_mapping);
        if (!err)
            err = err2;
        err2 = write_header(sb, copies, &written, &backup_err);
        if (!err)
            err = err2;
        // The header names the same copies as the durable one: a refusal
        // here leaves at most the freed blocks marked used on the disk.
        err2 = flush(sb);
        if (!err)
            err = err2;
    }
    return error ? error : err ? err : backup_err;
}

// At the mount: blocks the fork of a tree file lists past the tree's size
// are its spare, whose pages are all to be written before it is used.
void hfsplus_spare_from_fork(hfsplus_btree* tree)
{
    inode* ti = tree->tree_inode;
    hfsplus_inode* hip = HFSPLUS_I(ti);
    hfsplus_volume* sbi = HFSPLUS_SB(tree->sb);
    u64 block = 1ULL << sbi->alloc_block_shift;
    u32 used = (u32)(((u64)i_size_read(ti) + block - 1) >> sbi->alloc_block_shift);
    if (!used || hip->alloc_blocks != hip->first_blocks || hip->alloc_blocks <= used)
        return;
    hfsplus_extent_rec head = {}, tail = {};
    u32 left = used;
    for (int k = 0, h = 0, t = 0; k < RUNS; k++) {
        u32 start = be32_to_cpu(hip->first_extents[k].start_block);
        u32 count = be32_to_cpu(hip->first_extents[k].block_count);
        if (!count)
            continue;
        u32 take = count < left ? count : left;
        if (take) {
            head[h].start_block = cpu_to_be32(start);
            head[h++].block_count = cpu_to_be32(take);
            left -= take;
        }
        if (take < count) {
            tail[t].start_block = cpu_to_be32(start + take);
            tail[t++].block_count = cpu_to_be32(count - take);
        }
    }
    memcpy(hip->first_extents, head, sizeof(head));
    memcpy(tree->spare_ext, tail, sizeof(tail));
    tree->spare_blocks = hip->alloc_blocks - used;
    hip->first_blocks = hip->alloc_blocks = used;
    tree->stale_all = true;
}
