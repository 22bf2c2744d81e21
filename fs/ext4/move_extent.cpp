// Exchanging the blocks of a range between two files (online
// defragmentation): the extent trees of both files are cut at the range's
// edges and the physical starts of the matching pieces are swapped, page
// by page, each page in one transaction; the target's data travels through
// its page cache into the blocks it now owns, so its contents never change.
#include <drelm/buffer_head.h>
#include <drelm/capability.h>
#include <drelm/highmem.h>
#include <drelm/kernel.h>
#include <drelm/pagemap.h>
#include <drelm/slab.h>

#include "ext4.h"
#include "ext4_extents.h"
#include "ext4_jbd2.h"
#include "extents_internal.h"
#include "extents_status.h"
#include "mballoc.h"
#include "move_extent.h"

namespace {

// The lower inode address first, for every pair of locks.
void order_pair(inode** first, inode** second)
{
    // Any fixed order would do, provided every path uses the same one: two callers passing the
    // same files in opposite roles then take the locks in the same sequence and cannot deadlock on
    // each other.
    if (*first > *second)
        swap(*first, *second);
}

// Both trees stay closed to readers and writers until double_up_write_data_sem. The two inodes
// must differ, or the second down_write would wait on the first.
void double_down_write_data_sem(inode* a, inode* b)
{
    order_pair(&a, &b);
    down_write(&EXT4_I(a)->i_data_sem);
    // Both semaphores share one lock class; the nesting level tells lockdep that taking the second
    // under the first is intended.
    down_write_nested(&EXT4_I(b)->i_data_sem, 1);
}

// Order matters for taking the locks, not for releasing them, so the pair is not sorted here.
void double_up_write_data_sem(inode* a, inode* b)
{
    up_write(&EXT4_I(a)->i_data_sem);
    up_write(&EXT4_I(b)->i_data_sem);
}

// The path to the extent at or before lblk; an error pointer on failure.
ext4_ext_path* get_ext_path(inode* i, ext4_lblk_t lblk)
{
    ext4_ext_path* path = ext4_ext_find_extent(i, lblk, nullptr);
    if (IS_ERR(path))
        return path;
    // An empty tree yields a path with no extent at the leaf level. It is turned into -ENODATA so
    // that callers can use p_ext without a null check. The extent returned may still end before
    // lblk, hence the ext_covers tests in the callers.
    if (path[ext_depth(i)].p_ext == nullptr) {
        ext4_ext_free_path(path);
        return (ext4_ext_path*)ERR_PTR(-ENODATA);
    }
    return path;
}

// The actual length is used because the raw ee_len field also encodes the unwritten state.
bool ext_covers(const ext4_extent* ex, ext4_lblk_t lblk)
{
    return ext4_in_range(lblk, le32_to_cpu(ex->ee_block), ext4_ext_get_actual_len(ex));
}

// 1 when every extent of [from, from + count) is unwritten, else 0 (and 0
// with *err set on a lookup failure).
int mext_check_coverage(inode* i, ext4_lblk_t from, ext4_lblk_t count, int* err)
{
    // One lookup per extent rather than per block: with from 10, count 6 and an unwritten extent
    // 8-12, the next lookup is at 13. The answer holds for as long as the caller keeps i_data_sem.
    ext4_lblk_t last = from + count;
    while (from < last) {
        ext4_ext_path* path = get_ext_path(i, from);
        if (IS_ERR(path)) {
            *err = PTR_ERR(path);
            return 0;
        }
        ext4_extent* ext = path[ext_depth(i)].p_ext;
        // A hole counts as not covered and gives 0 without an error, just like a written extent.
        if (!ext_covers(ext, from) || !ext4_ext_is_uninitialized(ext)) {
            ext4_ext_free_path(path);
            return 0;
        }
        // Extents may reach past the range, so from can end up beyond last; the loop condition
        // allows for that.
        from = le32_to_cpu(ext->ee_block) + ext4_ext_get_actual_len(ext);
        ext4_ext_free_path(path);
    }
    return 1;
}

// Makes lblk the first block of an extent (when an extent covers it).
int mext_split_at(handle_t* handle, inode* i, ext4_lblk_t lblk)
{
    ext4_ext_path* path = get_ext_path(i, lblk);
    // An empty tree has nothing to cut, so -ENODATA is success here.
    if (IS_ERR(path))
        return PTR_ERR(path) == -ENODATA ? 0 : PTR_ERR(path);
    ext4_extent* ex = path[ext_depth(i)].p_ext;
    int err = 0;
    // Nothing is done when lblk lies in a hole or already starts an extent. Cutting 8-15 at 12
    // gives 8-11 and 12-15; a second call at 12 changes nothing.
    if (ext_covers(ex, lblk) && le32_to_cpu(ex->ee_block) != lblk) {
        // Both halves of an unwritten extent must stay unwritten, or one of them would start to
        // expose whatever the disk holds there.
        int flags = ext4_ext_is_uninitialized(ex) ? EXT4_EXT_MARK_UNINIT1 | EXT4_EXT_MARK_UNINIT2 : 0;
        err = ext4_split_extent_at(handle, i, path, lblk, flags, EXT4_GET_BLOCKS_PRE_IO);
    }
    ext4_ext_free_path(path);
    return err;
}

// Joins the extent at lblk with its neighbours where they now line up.
int mext_merge_at(handle_t* handle, inode* i, ext4_lblk_t lblk)
{
    ext4_ext_path* path = get_ext_path(i, lblk);
    if (IS_ERR(path))
        return PTR_ERR(path);
    int depth = ext_depth(i);
    // The journal must have write access to the leaf before the merge alters it.
    int err = ext4_ext_get_access(handle, i, path + depth);
    if (!err) {
        ext4_ext_try_to_merge(handle, i, path, path[depth].p_ext);
        // The depth is read from the path again, not from the local, because a merge can leave the
        // tree shallower than it was at the lookup.
        err = ext4_ext_dirty(handle, i, path + path->p_depth);
    }
    ext4_ext_free_path(path);
    return err;
}

// Swaps the physical blocks of [from, from + count) between the two
// inodes' trees; the written state stays with each logical range.
// Returns the number of blocks exchanged; *err holds a failure.
int mext_replace_branches(handle_t* handle, inode* orig, inode* donor, ext4_lblk_t from, ext4_lblk_t count,
                          int* err)
{
    // The caller holds i_data_sem of both inodes for writing. The cached extent status of the
    // range goes first, since it records the physical blocks that are about to change hands.
    ext4_lblk_t replaced = 0;

    *err = ext4_es_remove_extent(orig, from, count);
    if (!*err)
        *err = ext4_es_remove_extent(donor, from, count);
    if (*err)
        return 0;

    // Each pass exchanges the longest piece that is contiguous in both trees, and replaced
    // advances only once that piece is done, so on failure it tells the caller how much really
    // moved.
    while (replaced < count) {
        ext4_lblk_t lblk = from + replaced;
        ext4_ext_path* opath = get_ext_path(orig, lblk);
        if (IS_ERR(opath)) {
            *err = PTR_ERR(opath);
            break;
        }
        // The plain lookup is used for the donor so that an empty tree shows up as a null extent
        // and is reported as -EIO below, instead of passing as -ENODATA.
        ext4_ext_path* dpath = ext4_ext_find_extent(donor, lblk, nullptr);
        if (IS_ERR(dpath)) {
            *err = PTR_ERR(dpath);
            ext4_ext_free_path(opath);
            break;
        }
        ext4_extent* oext = opath[ext_depth(orig)].p_ext;
        ext4_extent* dext = dpath[ext_depth(donor)].p_ext;
        if (!dext) {
            EXT4_ERROR_INODE(orig, "The extent for donor must be found");
            *err = -EIO;
        } else if (!ext_covers(oext, lblk) || !ext_covers(dext, lblk)) {
            *err = -ENODATA;
        }
        ext4_lblk_t len = 0;
        if (!*err) {
            ext4_lblk_t oend = le32_to_cpu(oext->ee_block) + ext4_ext_get_actual_len(oext);
            ext4_lblk_t dend = le32_to_cpu(dext->ee_block) + ext4_ext_get_actual_len(dext);
            // The piece stops at whichever comes first: the end of either extent or of the range.
            // For blocks 10-15, with the target's extent ending before 14 and the donor's before
            // 12, the first piece is 10-11, two blocks long.
            ext4_lblk_t end = min_t(ext4_lblk_t, min_t(ext4_lblk_t, oend, dend), from + count);
            len = end - lblk;
        }
        ext4_ext_free_path(opath);
        ext4_ext_free_path(dpath);
        if (*err)
            break;

        // Cut both trees so that the piece is a whole extent in each; each
        // cut may split a node on every level of its tree.
        int need = 2 * (ext_depth(orig) + ext_depth(donor) + 4) + 2;
        // With both trees at depth 1, need is 2 * (1 + 1 + 4) + 2 = 14 credits. The handle is
        // extended and not restarted, because a restart would let the transaction commit halfway
        // through a page.
        if (!ext4_handle_has_enough_credits(handle, need)) {
            *err = ext4_journal_extend(handle, need);
            // A positive result means the running transaction has no room for more credits; it
            // becomes an errno for the callers.
            if (*err > 0)
                *err = -ENOSPC;
            if (*err)
                break;
        }
        ext4_lblk_t end = lblk + len;
        // Cutting at the start and then at the end isolates [lblk, end) in each tree. A cut that
        // falls on an existing edge costs a lookup and nothing more.
        if ((*err = mext_split_at(handle, orig, lblk)) || (*err = mext_split_at(handle, orig, end)) ||
            (*err = mext_split_at(handle, donor, lblk)) || (*err = mext_split_at(handle, donor, end)))
            break;

        // The cuts may have moved extents to other leaves or added a level, so both paths and both
        // depths are taken anew.
        opath = get_ext_path(orig, lblk);
        if (IS_ERR(opath)) {
            *err = PTR_ERR(opath);
            break;
        }
        dpath = get_ext_path(donor, lblk);
        if (IS_ERR(dpath)) {
            *err = PTR_ERR(dpath);
            ext4_ext_free_path(opath);
            break;
        }
        int od = ext_depth(orig), dd = ext_depth(donor);
        oext = opath[od].p_ext;
        dext = dpath[dd].p_ext;
        // The exchange below swaps starting addresses and leaves lengths alone, so it is correct
        // only if both extents start at lblk and have the same length. Anything else is treated as
        // a damaged tree.
        if (le32_to_cpu(oext->ee_block) != lblk || le32_to_cpu(dext->ee_block) != lblk ||
            (ext4_lblk_t)ext4_ext_get_actual_len(oext) != len || (ext4_lblk_t)ext4_ext_get_actual_len(dext) != len) {
            EXT4_ERROR_INODE(orig, "Donor offset(%u) and the first block of donor extent(%u) should be equal", lblk,
                             le32_to_cpu(dext->ee_block));
            *err = -EIO;
        }
        // Write access to both leaves is obtained before either is touched, so a refusal leaves
        // the two trees consistent.
        if (!*err)
            *err = ext4_ext_get_access(handle, orig, opath + od);
        if (!*err)
            *err = ext4_ext_get_access(handle, donor, dpath + dd);
        if (!*err) {
            ext4_fsblk_t opblk = ext4_ext_pblock(oext);
            ext4_ext_store_pblock(oext, ext4_ext_pblock(dext));
            ext4_ext_store_pblock(dext, opblk);
            *err = ext4_ext_dirty(handle, orig, opath + od);
            // The donor's leaf is dirtied even if the target's failed, since both have been
            // modified by now; the first error is the one kept.
            int err2 = ext4_ext_dirty(handle, donor, dpath + dd);
            if (!*err)
                *err = err2;
        }
        ext4_ext_free_path(opath);
        ext4_ext_free_path(dpath);
        if (*err)
            break;
        replaced += len;
    }

    // Pieces that now line up physically become one extent again.
    if (replaced) {
        // The three positions are the left edge, the last exchanged block and the first block
        // after it. For from 8 and replaced 4 they are 8, 11 and 12, which reaches the neighbours
        // on both sides. A position in an empty tree gives -ENODATA, which is ignored.
        ext4_lblk_t pos[3] = {from, from + replaced - 1, from + replaced};
        for (ext4_lblk_t p : pos) {
            for (inode* i : {orig, donor}) {
                int e = mext_merge_at(handle, i, p);
                if (e && e != -ENODATA && !*err)
                    *err = e;
            }
        }
    }
    // A failed merge can set *err although all blocks were exchanged, so callers must look at this
    // count as well as at *err.
    return (int)replaced;
}

// Reads the blocks of [from, to) of the locked page that are not up to
// date from the file's current mapping.
int mext_page_mkuptodate(page* pg, unsigned from, unsigned to)
{
    inode* i = pg->mapping->a_host;
    unsigned blocksize = 1U << i->i_blkbits;
    bool partial = false;

    if (PageUptodate(pg))
        return 0;
    if (!page_has_buffers(pg))
        create_empty_buffers(pg, blocksize, 0);

    buffer_head* head = page_buffers(pg);
    // First file block of the page: with 4 KiB pages and 1 KiB blocks, page 3 starts at block 3 <<
    // 2 = 12.
    sector_t block = (sector_t)pg->index << (PAGE_SHIFT - i->i_blkbits);
    unsigned block_start = 0;
    buffer_head* bh = head;
    do {
        unsigned block_end = block_start + blocksize;
        // A block that the range touches even partly is read whole. One outside it is left alone,
        // but if it is not up to date the page as a whole may not be marked so.
        if (block_end <= from || block_start >= to) {
            if (!buffer_uptodate(bh))
                partial = true;
        } else if (!buffer_uptodate(bh)) {
            if (!buffer_mapped(bh)) {
                // A create argument of 0 makes this a pure lookup: a hole stays unmapped and no
                // block is allocated.
                int err = ext4_get_block(i, block, bh, 0);
                if (err)
                    return err;
            }
            // Holes and preallocated blocks read as zeros, whatever the
            // disk holds there.
            if (!buffer_mapped(bh) || buffer_unwritten(bh)) {
                zero_user_segment(pg, block_start, block_end);
                set_buffer_uptodate(bh);
            } else {
                // bh_submit_read expects a locked buffer, waits for the read and unlocks the
                // buffer itself.
                lock_buffer(bh);
                if (bh_submit_read(bh) < 0)
                    return -EIO;
            }
        }
        block_start = block_end;
        block++;
        bh = bh->b_this_page;
    } while (bh != head);

    if (!partial)
        SetPageUptodate(pg);
    return 0;
}

// lblk is the file block of buffer number first, not of the page's start. With first 1, count 2
// and lblk 13, the second and third buffers of the page are mapped to blocks 13 and 14.
int mext_map_page_buffers(page* pg, ext4_lblk_t lblk, int first, int count)
{
    inode* i = pg->mapping->a_host;
    if (!page_has_buffers(pg))
        create_empty_buffers(pg, 1U << i->i_blkbits, 0);
    buffer_head* bh = page_buffers(pg);
    for (int k = 0; k < first; k++)
        bh = bh->b_this_page;
    for (int k = 0; k < count; k++, bh = bh->b_this_page) {
        int err = ext4_get_block(i, lblk + k, bh, 0);
        if (err < 0)
            return err;
    }
    return 0;
}

// True when the page ends up without buffers. Old buffers remember the physical blocks from before
// the exchange, and writing through them would hit blocks the file no longer owns.
bool mext_release_buffers(page* pg)
{
    return !page_has_buffers(pg) || try_to_release_page(pg, 0);
}

// Exchanges the blocks [first, first + count) of page index between the
// files; returns the number of blocks exchanged.
int move_extent_per_page(file* o_filp, inode* donor, pgoff_t index, int first, int count, int unwritten, int* err)
{
    inode* orig = file_inode(o_filp);
    unsigned blkbits = orig->i_blkbits;
    unsigned blocksize = 1U << blkbits;
    unsigned blocks_per_page = PAGE_SIZE >> blkbits;
    // Doubled because the trees of two inodes are changed under this one handle.
    int jblocks = ext4_writepage_trans_blocks(orig) * 2;
    int retries = 0;
    int replaced = 0;

again:
    *err = 0;
    // A retry starts from scratch with a new handle and newly grabbed pages, so results of the
    // previous pass are reset.
    replaced = 0;
    handle_t* handle = ext4_journal_start(orig, EXT4_HT_MOVE_EXTENTS, jblocks);
    if (IS_ERR(handle)) {
        *err = PTR_ERR(handle);
        return 0;
    }

    ext4_lblk_t lblk = (ext4_lblk_t)(index * blocks_per_page + first);
    unsigned from = (unsigned)first << blkbits;
    unsigned replaced_size;
    // The last block of the file is carried only up to i_size. With 1 KiB blocks, i_size 6500 and
    // blocks 5-6, the size is 6500 & 1023 = 356 plus 1024 for block 5, 1380 bytes in all. A
    // remainder of 0 means the last block is full.
    if ((loff_t)(lblk + count - 1) == ((orig->i_size - 1) >> blkbits)) {
        replaced_size = orig->i_size & (blocksize - 1);
        if (!replaced_size)
            replaced_size = blocksize;
        replaced_size += (unsigned)(count - 1) << blkbits;
    } else {
        replaced_size = (unsigned)count << blkbits;
    }

    // Both pages, in inode order.
    page* pages[2] = {nullptr, nullptr};
    inode* first_inode = orig;
    inode* second_inode = donor;
    order_pair(&first_inode, &second_inode);
    // A handle is already open, so NOFS keeps the page allocation from re-entering the filesystem
    // through reclaim. The pages come back locked and referenced.
    page* p1 = grab_cache_page_write_begin(first_inode->i_mapping, index, AOP_FLAG_NOFS);
    page* p2 = p1 ? grab_cache_page_write_begin(second_inode->i_mapping, index, AOP_FLAG_NOFS) : nullptr;
    if (!p1 || !p2) {
        if (p1) {
            unlock_page(p1);
            page_cache_release(p1);
        }
        *err = -ENOMEM;
        // Neither page is held at this point, so the unlock step must be skipped; the handle still
        // has to be stopped.
        goto stop;
    }
    // The pages were taken in lock order; from here on index 0 is the target's and index 1 the
    // donor's.
    pages[0] = first_inode == orig ? p1 : p2;
    pages[1] = first_inode == orig ? p2 : p1;
    // Writeback in flight still aims at the old blocks and must finish before they change owner.
    wait_on_page_writeback(pages[0]);
    wait_on_page_writeback(pages[1]);

    // The caller read the unwritten flag before dropping i_data_sem, so it is only a hint. The
    // state is checked again under the semaphores, and if either side has a written block or a
    // hole the ordinary path with data is taken.
    if (unwritten) {
        double_down_write_data_sem(orig, donor);
        int o_all = mext_check_coverage(orig, lblk, count, err);
        int d_all = *err ? 0 : mext_check_coverage(donor, lblk, count, err);
        if (*err) {
            double_up_write_data_sem(orig, donor);
            goto unlock;
        }
        if (o_all && d_all) {
            // Nothing written on either side: no data to carry.
            if (!mext_release_buffers(pages[0]) || !mext_release_buffers(pages[1])) {
                *err = -EBUSY;
            } else {
                replaced = mext_replace_branches(handle, orig, donor, lblk, count, err);
            }
            double_up_write_data_sem(orig, donor);
            goto unlock;
        }
        // The semaphores are dropped because filling the page maps blocks through ext4_get_block,
        // which takes i_data_sem itself.
        double_up_write_data_sem(orig, donor);
    }

    *err = mext_page_mkuptodate(pages[0], from, from + replaced_size);
    if (*err)
        goto unlock;
    // This comes after the page was filled, since the fill creates buffers, and before the
    // exchange, so that no old mapping survives it.
    if (!mext_release_buffers(pages[0]) || !mext_release_buffers(pages[1])) {
        *err = -EBUSY;
        goto unlock;
    }

    double_down_write_data_sem(orig, donor);
    replaced = mext_replace_branches(handle, orig, donor, lblk, count, err);
    double_up_write_data_sem(orig, donor);
    if (*err) {
        // After a partial exchange the data of the moved blocks must still be carried: if 2 of 4
        // blocks of 1 KiB moved, count becomes 2 and 2048 bytes are committed. *err stays set and
        // is returned together with the count.
        if (!replaced)
            goto unlock;
        count = replaced;
        replaced_size = (unsigned)count << blkbits;
    }

    {
        // The page's data goes to the blocks the target owns now: its
        // buffers are mapped afresh (never read: the page holds the data)
        // and dirtied.
        int werr = mext_map_page_buffers(pages[0], lblk, first, count);
        if (!werr)
            werr = block_commit_write(pages[0], from, from + replaced_size);
        // In ordered mode this makes the data reach the disk before the transaction commits;
        // otherwise a crash could leave the target pointing at blocks that still hold the donor's
        // old contents.
        if (!werr && ext4_handle_valid(handle))
            werr = ext4_jbd2_file_inode(handle, orig);
        if (werr < 0) {
            int err2 = 0;
            double_down_write_data_sem(orig, donor);
            // Exchanging the same range a second time undoes the first exchange. If fewer blocks
            // come back than went out, part of the target no longer points at its data, and the
            // error is raised to -EIO.
            int back = mext_replace_branches(handle, donor, orig, lblk, count, &err2);
            double_up_write_data_sem(orig, donor);
            if (back != count) {
                EXT4_ERROR_INODE_BLOCK(orig, lblk, "Unable to copy data block, data will be lost.");
                werr = -EIO;
            }
            *err = werr;
            replaced = 0;
        }
    }

unlock:
    // The donor's cached page still holds its old data, which is no longer
    // what its blocks hold; it is clean (its buffers were released), so
    // dropping it loses nothing and the next read or fault maps it afresh.
    if (replaced)
        truncate_inode_page(donor->i_mapping, pages[1]);
    unlock_page(pages[0]);
    page_cache_release(pages[0]);
    unlock_page(pages[1]);
    page_cache_release(pages[1]);
stop: {
    // The handle is closed before the forced commit below, because a commit waits for open
    // handles. An error from closing it does not replace an earlier one.
    int err2 = ext4_journal_stop(handle);
    if (!*err && err2)
        *err = err2;
}
    // Buffers the journal still holds are let go once it commits: a few
    // commits are waited for, whether or not they free any blocks.
    jbd2_journal* journal = EXT4_SB(orig->i_sb)->s_journal;
    // At most four retries, so five passes in all. Without a journal there is no commit to wait
    // for and -EBUSY goes straight back to the caller.
    if (*err == -EBUSY && journal && retries++ < 4 && jbd2_journal_force_commit_nested(journal))
        goto again;
    return replaced;
}

// Called with both i_mutexes and both i_data_sems held, so sizes and flags cannot change between
// the checks and the first lookup. Offsets and *len are in blocks, and *len may be shortened.
int mext_check_arguments(inode* orig, inode* donor, u64 orig_start, u64 donor_start, u64* len)
{
    unsigned blkbits = orig->i_blkbits;

    if (donor->i_mode & (S_ISUID | S_ISGID))
        return -EINVAL;
    if (IS_IMMUTABLE(donor) || IS_APPEND(donor))
        return -EPERM;
    if (IS_SWAPFILE(orig) || IS_SWAPFILE(donor))
        return -EINVAL;
    // Everything here walks extent trees; i_data of a file without this flag holds a block map
    // instead.
    if (!ext4_test_inode_flag(orig, EXT4_INODE_EXTENTS) || !ext4_test_inode_flag(donor, EXT4_INODE_EXTENTS))
        return -EOPNOTSUPP;
    if (orig->i_size == 0 || donor->i_size == 0)
        return -EINVAL;
    // mext_replace_branches uses one logical position for both files, so the offsets have to
    // match.
    if (orig_start != donor_start)
        return -EINVAL;
    // Each value is bounded by itself first, which keeps the sum from wrapping around.
    if (orig_start >= EXT_MAX_BLOCKS || *len >= EXT_MAX_BLOCKS || orig_start + *len >= EXT_MAX_BLOCKS)
        return -EINVAL;

    // The smaller file sets the limit, rounded up to whole blocks: sizes 10000 and 6500 with 1 KiB
    // blocks give 7523 >> 10 = 7. A request for 10 blocks from block 5 is then cut to 2.
    u64 blocks = ((orig->i_size > donor->i_size ? donor->i_size : orig->i_size) + (1LL << blkbits) - 1) >> blkbits;
    if (orig_start >= blocks)
        return -EINVAL;
    if (orig_start + *len > blocks)
        *len = blocks - orig_start;
    if (!*len)
        return -EINVAL;
    return 0;
}

}  // namespace

// Locks nest as both i_mutexes, then the journal handle, then the page locks, then both
// i_data_sems. The semaphores are also held here for lookups, but must be released around
// move_extent_per_page, which takes all the inner ones. *moved_len is meaningful even when an
// error is returned.
extern "C" int ext4_move_extents(file* o_filp, file* d_filp, u64 orig_start, u64 donor_start, u64 len,
                                 u64* moved_len)
{
    inode* orig = file_inode(o_filp);
    inode* donor = file_inode(d_filp);
    unsigned blkbits = orig->i_blkbits;
    unsigned blocks_per_page = PAGE_SIZE >> blkbits;
    int ret = 0;

    *moved_len = 0;
    // Passing one file twice has to be refused before locking, as the second mutex_lock would wait
    // for the first forever.
    if (orig->i_sb != donor->i_sb || orig == donor || !S_ISREG(orig->i_mode) || !S_ISREG(donor->i_mode))
        return -EINVAL;
    if (ext4_should_journal_data(orig) || ext4_should_journal_data(donor))
        return -EINVAL;

    inode* first = orig;
    inode* second = donor;
    order_pair(&first, &second);
    mutex_lock(&first->i_mutex);
    mutex_lock_nested(&second->i_mutex, 1);

    for (inode* i : {orig, donor}) {
        // New direct reads see this state and fall back to taking the inode lock. The barrier
        // makes it visible before inode_dio_wait looks at the reads in flight, so none slips
        // through between the two.
        ext4_set_inode_state(i, EXT4_STATE_DIOREAD_LOCK);
        smp_mb();
    }
    inode_dio_wait(orig);
    inode_dio_wait(donor);

    double_down_write_data_sem(orig, donor);
    bool sem_held = true;

    ret = mext_check_arguments(orig, donor, orig_start, donor_start, &len);
    if (!ret) {
        ext4_lblk_t cur = (ext4_lblk_t)orig_start;
        ext4_lblk_t end = (ext4_lblk_t)(orig_start + len);
        ext4_lblk_t eof = (ext4_lblk_t)((orig->i_size - 1) >> blkbits);
        if (eof + 1 < end)
            end = eof + 1;
        bool found = false;

        while (cur < end) {
            ext4_ext_path* path = get_ext_path(orig, cur);
            if (IS_ERR(path)) {
                ret = PTR_ERR(path);
                break;
            }
            ext4_extent* ex = path[ext_depth(orig)].p_ext;
            ext4_lblk_t ex_start = le32_to_cpu(ex->ee_block);
            ext4_lblk_t ex_end = ex_start + ext4_ext_get_actual_len(ex);
            bool unwritten = ext4_ext_is_uninitialized(ex);
            // The next allocated block is fetched while the path still exists; the hole case below
            // needs it.
            ext4_lblk_t next = ext4_ext_next_allocated_block(path);
            ext4_ext_free_path(path);
            // With extents 0-3 and 8-11 and cur 5, the lookup returns 0-3, next is 8, and the walk
            // resumes there. The walk ends if nothing more is allocated before end.
            if (ex_end <= cur) {
                // cur lies in a hole after this extent.
                if (next == EXT_MAX_BLOCKS || next >= end)
                    break;
                cur = next;
                continue;
            }
            // A lookup ahead of the first extent returns that first extent, so cur moves up to its
            // start.
            if (ex_start > cur) {
                cur = ex_start;
                if (cur >= end)
                    break;
            }
            found = true;
            ext4_lblk_t run_end = min_t(ext4_lblk_t, ex_end, end);

            double_up_write_data_sem(orig, donor);
            sem_held = false;
            while (cur < run_end) {
                pgoff_t index = cur / blocks_per_page;
                int off = (int)(cur % blocks_per_page);
                // Pieces never cross a page or the end of the extent. With 4 blocks per page, cur
                // 6 and run_end 13, they are 2, 4 and 1 blocks long.
                int n = (int)min_t(ext4_lblk_t, blocks_per_page - off, run_end - cur);
                int err = 0;
                int done = move_extent_per_page(o_filp, donor, index, off, n, unwritten, &err);
                *moved_len += done;
                // The count was added before this test, so blocks moved by a piece that failed
                // partway are still reported.
                if (err) {
                    ret = err;
                    break;
                }
                if (*moved_len > len) {
                    EXT4_ERROR_INODE(orig, "We replaced blocks too much! sum of replaced: %llu requested: %llu",
                                     (unsigned long long)*moved_len, (unsigned long long)len);
                    ret = -EIO;
                    break;
                }
                cur += n;
            }
            // Retaken for the next lookup; the tree may have changed in the meantime, so nothing
            // from the old path is reused.
            double_down_write_data_sem(orig, donor);
            sem_held = true;
            if (ret)
                break;
        }
        // A range that is one single hole has nothing to exchange and is reported as an invalid
        // request.
        if (!ret && !found)
            ret = -EINVAL;
    }

    if (*moved_len) {
        ext4_discard_preallocations(orig);
        ext4_discard_preallocations(donor);
    }
    if (sem_held)
        double_up_write_data_sem(orig, donor);
    for (inode* i : {orig, donor}) {
        // The new mappings must be visible before direct reads are allowed to run without the
        // inode lock again.
        smp_mb();
        ext4_clear_inode_state(i, EXT4_STATE_DIOREAD_LOCK);
    }
    mutex_unlock(&orig->i_mutex);
    mutex_unlock(&donor->i_mutex);
    return ret;
}
