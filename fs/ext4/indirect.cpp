// The direct/indirect block map of inodes without the extents flag: the
// path of a logical block through the 15 inode slots and up to three
// levels of indirect blocks, lookup, allocation of missing branches (made
// visible only by the final splice), direct I/O, the reservation and
// credit estimates, truncation and hole punching.
#include <drelm/bug.h>
#include <drelm/pagemap.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/string.h>
#include <drelm/uio.h>
#include <drelm/aio.h>
#include <drelm/blkdev.h>

#include "ext4.h"
#include "ext4_extents.h"
#include "ext4_jbd2.h"
#include "extents_status.h"
#include "indirect.h"
#include "mballoc.h"

namespace {

// One level of a looked-up path: the slot, its value as read, and the
// buffer holding it (none for the inode's own slots).  A chain owns one
// reference on each buffer.
struct ind_chain_entry {
    __le32* p;
    __le32 key;
    buffer_head* bh;
};

constexpr int IND_MAX_DEPTH = 4;

void add_chain(ind_chain_entry* e, buffer_head* bh, __le32* slot)
{
    e->p = slot;
    e->key = *slot;
    e->bh = bh;
}

// Drops the buffers of the chain from 'last' up to (not including) the
// inode level.
void release_chain(ind_chain_entry* chain, ind_chain_entry* last)
{
    for (; last > chain; last--)
        brelse(last->bh);
}

bool all_zeroes(const __le32* p, const __le32* q)
{
    for (; p < q; p++)
        if (*p)
            return false;
    return true;
}

int ext4_block_to_path(inode* i, ext4_lblk_t i_block, ext4_lblk_t offsets[IND_MAX_DEPTH], int* boundary)
{
    const u64 ptrs = EXT4_ADDR_PER_BLOCK(i->i_sb);
    const int ptrs_bits = EXT4_ADDR_PER_BLOCK_BITS(i->i_sb);
    const u64 double_blocks = 1ULL << (ptrs_bits * 2);
    u64 b = i_block;
    int n = 0;
    u64 final = 0;

    if (b < EXT4_NDIR_BLOCKS) {
        offsets[n++] = (ext4_lblk_t)b;
        final = EXT4_NDIR_BLOCKS;
    } else if ((b -= EXT4_NDIR_BLOCKS) < ptrs) {
        offsets[n++] = EXT4_IND_BLOCK;
        offsets[n++] = (ext4_lblk_t)b;
        final = ptrs;
    } else if ((b -= ptrs) < double_blocks) {
        offsets[n++] = EXT4_DIND_BLOCK;
        offsets[n++] = (ext4_lblk_t)(b >> ptrs_bits);
        offsets[n++] = (ext4_lblk_t)(b & (ptrs - 1));
        final = ptrs;
    } else if (((b -= double_blocks) >> (ptrs_bits * 2)) < ptrs) {
        offsets[n++] = EXT4_TIND_BLOCK;
        offsets[n++] = (ext4_lblk_t)(b >> (ptrs_bits * 2));
        offsets[n++] = (ext4_lblk_t)((b >> ptrs_bits) & (ptrs - 1));
        offsets[n++] = (ext4_lblk_t)(b & (ptrs - 1));
        final = ptrs;
    } else {
        ext4_warning(i->i_sb, "block %lu > max in inode %lu", (unsigned long)i_block, i->i_ino);
    }
    if (boundary)
        *boundary = (int)(final - 1 - (b & (ptrs - 1)));
    return n;
}

// Walks the path as far as it is present.  Returns null when every level
// is there, else the entry where the walk stopped: the first empty slot,
// or (with *err set) the level whose next block could not be had.
ind_chain_entry* ext4_get_branch(inode* i, int depth, const ext4_lblk_t* offsets, ind_chain_entry chain[], int* err)
{
    super_block* sb = i->i_sb;
    ind_chain_entry* p = chain;

    *err = 0;
    add_chain(chain, nullptr, EXT4_I(i)->i_data + *offsets);
    if (!p->key)
        return p;
    while (--depth) {
        buffer_head* bh = sb_getblk(sb, le32_to_cpu(p->key));
        if (unlikely(!bh)) {
            *err = -ENOMEM;
            return p;
        }
        if (!bh_uptodate_or_lock(bh)) {
            if (bh_submit_read(bh) < 0) {
                put_bh(bh);
                *err = -EIO;
                return p;
            }
            // Blocks read from disk are checked once; cached ones were.
            if (ext4_check_indirect_blockref(i, bh)) {
                put_bh(bh);
                *err = -EIO;
                return p;
            }
        }
        add_chain(++p, bh, (__le32*)bh->b_data + *++offsets);
        if (!p->key)
            return p;
    }
    return nullptr;
}

// Where new blocks for the missing level should go: next to the nearest
// block before it, else next to the indirect block that will hold it.
ext4_fsblk_t ext4_find_goal(inode* i, ind_chain_entry* ind)
{
    __le32* start = ind->bh ? (__le32*)ind->bh->b_data : EXT4_I(i)->i_data;
    ext4_fsblk_t goal;

    for (__le32* p = ind->p - 1; p >= start; p--) {
        if (*p)
            return le32_to_cpu(*p) & EXT4_MAX_BLOCK_FILE_PHYS;
    }
    goal = ind->bh ? ind->bh->b_blocknr : ext4_inode_to_goal_block(i);
    return goal & EXT4_MAX_BLOCK_FILE_PHYS;
}

// How many data blocks to ask for: with indirect blocks to create, up to
// the end of the new indirect block; else the run of empty slots.
unsigned int ext4_blks_to_allocate(ind_chain_entry* branch, int k, unsigned int blks, int blocks_to_boundary)
{
    unsigned int count = 0;

    if (k > 0)
        return blks < (unsigned)blocks_to_boundary + 1 ? blks : (unsigned)blocks_to_boundary + 1;
    count++;
    while (count < blks && count <= (unsigned)blocks_to_boundary && le32_to_cpu(*(branch[0].p + count)) == 0)
        count++;
    return count;
}

// Flags for giving back data blocks of a failed mapping: the allocator
// charges the inode for no delayed data block, so none is uncharged.
static unsigned int data_free_flags(inode* i)
{
    return ext4_test_inode_state(i, EXT4_STATE_DELALLOC_RESERVED) ? EXT4_FREE_NO_QUOTA_UPDATE : 0;
}

// Allocates the indirect blocks of a branch and its data blocks.  The new
// indirect blocks go to new_blocks[0..indirect_blks-1] and the first data
// block to new_blocks[indirect_blks]; returns the number of data blocks
// (0 with *err set on failure, every block of this call freed again).
int ext4_alloc_blocks(handle_t* handle, inode* i, ext4_lblk_t iblock, ext4_fsblk_t goal, int indirect_blks,
                      int blks, ext4_fsblk_t new_blocks[IND_MAX_DEPTH], int* err)
{
    ext4_alloc_request ar;
    int target = indirect_blks;
    int index = 0;
    unsigned long count = 0;
    ext4_fsblk_t current_block = 0;

    while (target > 0) {
        count = target;
        current_block = ext4_new_meta_blocks(handle, i, goal, 0, &count, err);
        if (*err) {
            count = 0;
            goto failed_out;
        }
        if (unlikely(current_block + count > EXT4_MAX_BLOCK_FILE_PHYS)) {
            EXT4_ERROR_INODE(i, "current_block %llu + count %lu > %d!", (unsigned long long)current_block, count,
                             (int)EXT4_MAX_BLOCK_FILE_PHYS);
            ext4_free_blocks(handle, i, nullptr, current_block, count, 0);
            ext4_unclaim_meta_blocks(i, count);
            count = 0;
            *err = -EIO;
            goto failed_out;
        }
        target -= count;
        while (index < indirect_blks && count) {
            new_blocks[index++] = current_block++;
            count--;
        }
        if (count > 0) {
            // The surplus becomes the first data block.
            new_blocks[index] = current_block;
            WARN(1, KERN_INFO "%s returned more blocks than requested\n", __func__);
            break;
        }
    }

    target = blks - (int)count;
    if (target > 0) {
        memset(&ar, 0, sizeof(ar));
        ar.inode = i;
        ar.goal = goal;
        ar.len = target;
        ar.logical = iblock;
        if (S_ISREG(i->i_mode))
            ar.flags = EXT4_ALLOC_DATA;
        current_block = ext4_mb_new_blocks(handle, &ar, err);
        if (*err) {
            if (count == 0)
                goto failed_out;
            // The surplus block alone will do.
            *err = 0;
        } else {
            if (unlikely(current_block + ar.len > EXT4_MAX_BLOCK_FILE_PHYS)) {
                EXT4_ERROR_INODE(i, "current_block %llu + ar.len %d > %d!", (unsigned long long)current_block,
                                 (int)ar.len, (int)EXT4_MAX_BLOCK_FILE_PHYS);
                ext4_free_blocks(handle, i, nullptr, current_block, ar.len, data_free_flags(i));
                *err = -EIO;
                goto failed_out;
            }
            if (count == 0)
                new_blocks[index] = current_block;
            count += ar.len;
        }
    }
    return (int)count;

failed_out:
    for (int k = 0; k < index; k++)
        ext4_free_blocks(handle, i, nullptr, new_blocks[k], 1, 0);
    ext4_unclaim_meta_blocks(i, index);
    if (count)
        ext4_free_blocks(handle, i, nullptr, new_blocks[index], count, 0);
    return 0;
}

// Allocates and fills a new branch from the stopping entry 'branch' down:
// zeroed indirect blocks, each pointing to the next, the last one to the
// data run.  Nothing points at the branch yet.
int ext4_alloc_branch(handle_t* handle, inode* i, ext4_lblk_t iblock, int indirect_blks, int* blks,
                      ext4_fsblk_t goal, const ext4_lblk_t* offsets, ind_chain_entry* branch)
{
    int blocksize = i->i_sb->s_blocksize;
    ext4_fsblk_t new_blocks[IND_MAX_DEPTH] = {};
    int err = 0;
    int n = 0;

    int num = ext4_alloc_blocks(handle, i, iblock, goal, indirect_blks, *blks, new_blocks, &err);
    if (err)
        return err;

    branch[0].key = cpu_to_le32((u32)new_blocks[0]);
    for (n = 1; n <= indirect_blks; n++) {
        buffer_head* bh = sb_getblk(i->i_sb, new_blocks[n - 1]);
        if (unlikely(!bh)) {
            err = -ENOMEM;
            goto failed;
        }
        branch[n].bh = bh;
        lock_buffer(bh);
        err = ext4_journal_get_create_access(handle, bh);
        if (err) {
            unlock_buffer(bh);
            n++;
            goto failed;
        }
        memset(bh->b_data, 0, blocksize);
        branch[n].p = (__le32*)bh->b_data + offsets[n];
        branch[n].key = cpu_to_le32((u32)new_blocks[n]);
        *branch[n].p = branch[n].key;
        if (n == indirect_blks) {
            ext4_fsblk_t current_block = new_blocks[n] + 1;
            for (int k = 1; k < num; k++)
                *(branch[n].p + k) = cpu_to_le32((u32)current_block++);
        }
        set_buffer_uptodate(bh);
        unlock_buffer(bh);
        err = ext4_handle_dirty_metadata(handle, i, bh);
        if (err) {
            n++;
            goto failed;
        }
    }
    *blks = num;
    return 0;

failed:
    // Levels below n hold a buffer; each indirect block is freed once,
    // its journal buffer dropped with it.
    for (int k = 1; k <= indirect_blks; k++) {
        if (k < n) {
            ext4_free_blocks(handle, i, branch[k].bh, new_blocks[k - 1], 1, EXT4_FREE_FORGET);
            branch[k].bh = nullptr;
        } else {
            ext4_free_blocks(handle, i, nullptr, new_blocks[k - 1], 1, EXT4_FREE_FORGET);
        }
    }
    ext4_unclaim_meta_blocks(i, indirect_blks);
    ext4_free_blocks(handle, i, nullptr, new_blocks[indirect_blks], num, data_free_flags(i));
    return err;
}

// Makes a new branch visible by storing its first block in the stopping
// slot (and, without new indirect blocks, the further data blocks in the
// slots after it).
int ext4_splice_branch(handle_t* handle, inode* i, ind_chain_entry* where, int num, int blks)
{
    int err = 0;
    bool stored = false;

    if (where->bh) {
        err = ext4_journal_get_write_access(handle, where->bh);
        if (err)
            goto err_out;
    }
    *where->p = where->key;
    if (num == 0 && blks > 1) {
        ext4_fsblk_t current_block = le32_to_cpu(where->key) + 1;
        for (int k = 1; k < blks; k++)
            *(where->p + k) = cpu_to_le32((u32)current_block++);
    }
    stored = true;
    if (where->bh) {
        err = ext4_handle_dirty_metadata(handle, i, where->bh);
        if (err)
            goto err_out;
    } else {
        ext4_mark_inode_dirty(handle, i);
    }
    return 0;

err_out:
    // The blocks go back: no slot may be left naming them.
    if (stored) {
        int n = num == 0 ? blks : 1;
        for (int k = 0; k < n; k++)
            where->p[k] = 0;
    }
    for (int k = 1; k <= num; k++) {
        ext4_free_blocks(handle, i, where[k].bh, 0, 1, EXT4_FREE_FORGET);
        where[k].bh = nullptr;
    }
    ext4_unclaim_meta_blocks(i, num);
    ext4_free_blocks(handle, i, nullptr, le32_to_cpu(where[num].key), blks, data_free_flags(i));
    return err;
}

// ---------------------------------------------------------------------------
// Truncation and hole punching.

// Credits of one truncate transaction: the blocks the inode holds, within
// [2, 64], plus the metadata of one data-block change.
int ext4_blocks_for_truncate(inode* i)
{
    u64 needed = (u64)i->i_blocks >> (i->i_sb->s_blocksize_bits - 9);
    if (needed < 2)
        needed = 2;
    if (needed > EXT4_MAX_TRANS_DATA)
        needed = EXT4_MAX_TRANS_DATA;
    return ext4_data_trans_credits(i->i_sb) + (int)needed;
}

handle_t* start_transaction(inode* i)
{
    handle_t* result = ext4_journal_start(i, EXT4_HT_TRUNCATE, ext4_blocks_for_truncate(i));
    if (IS_ERR(result))
        ext4_std_error(i->i_sb, (int)PTR_ERR(result));
    return result;
}

// 1 when the handle is running short and could not be extended: the
// caller must restart it.
int try_to_extend_transaction(handle_t* handle, inode* i)
{
    if (!ext4_handle_valid(handle))
        return 0;
    if (ext4_handle_has_enough_credits(handle, EXT4_RESERVE_TRANS_BLOCKS + 1))
        return 0;
    if (!ext4_journal_extend(handle, ext4_blocks_for_truncate(i)))
        return 0;
    return 1;
}

// Frees one contiguous run named by the slots [first, last) and zeroes
// the slots; 1 when the run is not valid data space (left alone).
int ext4_clear_blocks(handle_t* handle, inode* i, buffer_head* bh, ext4_fsblk_t block_to_free, unsigned long count,
                      __le32* first, __le32* last)
{
    int flags = EXT4_FREE_FORGET | EXT4_FREE_VALIDATED;
    int err;

    if (S_ISDIR(i->i_mode) || S_ISLNK(i->i_mode))
        flags |= EXT4_FREE_METADATA;

    if (!ext4_data_block_valid(EXT4_SB(i->i_sb), block_to_free, count)) {
        EXT4_ERROR_INODE(i, "attempt to clear invalid blocks %llu len %lu", (unsigned long long)block_to_free,
                         count);
        return 1;
    }

    if (try_to_extend_transaction(handle, i)) {
        if (bh) {
            err = ext4_handle_dirty_metadata(handle, i, bh);
            if (unlikely(err))
                goto out_err;
        }
        err = ext4_mark_inode_dirty(handle, i);
        if (unlikely(err))
            goto out_err;
        err = ext4_truncate_restart_trans(handle, i, ext4_blocks_for_truncate(i));
        if (unlikely(err))
            goto out_err;
        if (bh) {
            err = ext4_journal_get_write_access(handle, bh);
            if (unlikely(err))
                goto out_err;
        }
    }

    for (__le32* p = first; p < last; p++)
        *p = 0;
    ext4_free_blocks(handle, i, nullptr, block_to_free, count, flags);
    return 0;

out_err:
    ext4_std_error(i->i_sb, err);
    return err;
}

// Frees the data blocks named by the slots [first, last) of this_bh (or
// of the inode), in maximal contiguous runs.
void ext4_free_ind_data(handle_t* handle, inode* i, buffer_head* this_bh, __le32* first, __le32* last)
{
    ext4_fsblk_t block_to_free = 0;
    unsigned long count = 0;
    __le32* block_to_free_p = nullptr;
    __le32* p;
    int err = 0;

    if (this_bh) {
        // Slots that cannot be updated must keep naming their blocks.
        err = ext4_journal_get_write_access(handle, this_bh);
        if (err)
            return;
    }

    for (p = first; p < last; p++) {
        ext4_fsblk_t nr = le32_to_cpu(*p);
        if (!nr)
            continue;
        if (count == 0) {
            block_to_free = nr;
            block_to_free_p = p;
            count = 1;
        } else if (nr == block_to_free + count) {
            count++;
        } else {
            err = ext4_clear_blocks(handle, i, this_bh, block_to_free, count, block_to_free_p, p);
            if (err)
                break;
            block_to_free = nr;
            block_to_free_p = p;
            count = 1;
        }
    }
    if (!err && count > 0)
        err = ext4_clear_blocks(handle, i, this_bh, block_to_free, count, block_to_free_p, p);
    if (err < 0)
        return;

    if (this_bh) {
        // A block that pointed to itself was freed (and forgotten) above.
        if (ext4_handle_valid(handle) && !buffer_jbd(this_bh))
            EXT4_ERROR_INODE_BLOCK(i, this_bh->b_blocknr, "circular indirect block detected at block %llu",
                                   (unsigned long long)this_bh->b_blocknr);
        else
            ext4_handle_dirty_metadata(handle, i, this_bh);
    }
}

// Frees the whole subtrees named by the slots [first, last) of parent_bh
// (or of the inode), 'depth' levels of indirect blocks deep.
void ext4_free_branches(handle_t* handle, inode* i, buffer_head* parent_bh, __le32* first, __le32* last, int depth)
{
    if (ext4_handle_is_aborted(handle))
        return;

    if (depth-- == 0) {
        ext4_free_ind_data(handle, i, parent_bh, first, last);
        return;
    }

    int addr_per_block = EXT4_ADDR_PER_BLOCK(i->i_sb);
    __le32* p = last;
    while (--p >= first) {
        ext4_fsblk_t nr = le32_to_cpu(*p);
        if (!nr)
            continue;
        if (!ext4_data_block_valid(EXT4_SB(i->i_sb), nr, 1)) {
            EXT4_ERROR_INODE(i, "invalid indirect mapped block %lu (level %d)", (unsigned long)nr, depth);
            break;
        }
        buffer_head* bh = sb_bread(i->i_sb, nr);
        if (!bh) {
            EXT4_ERROR_INODE_BLOCK(i, nr, "Read failure");
            continue;
        }
        ext4_free_branches(handle, i, bh, (__le32*)bh->b_data, (__le32*)bh->b_data + addr_per_block, depth);
        brelse(bh);

        if (ext4_handle_is_aborted(handle))
            return;
        if (try_to_extend_transaction(handle, i)) {
            ext4_mark_inode_dirty(handle, i);
            ext4_truncate_restart_trans(handle, i, ext4_blocks_for_truncate(i));
        }

        // The block goes first, the pointer to it after: a crash between
        // the two transactions leaves a pointer recovery frees again.
        ext4_free_map_block(handle, i, nr, EXT4_FREE_FORGET);
        if (parent_bh && !ext4_journal_get_write_access(handle, parent_bh)) {
            *p = 0;
            ext4_handle_dirty_metadata(handle, i, parent_bh);
        }
    }
}

// Finds the part of the path to the first block to free that other
// blocks still share.  Returns the deepest entry that survives; *top gets
// the block of the subtree below its slot that holds nothing before the
// cut (0 when none).
ind_chain_entry* ext4_find_shared(inode* i, int depth, const ext4_lblk_t offsets[], ind_chain_entry chain[],
                                  __le32* top)
{
    ind_chain_entry *partial, *p;
    int k, err;

    *top = 0;
    for (k = depth; k > 1 && !offsets[k - 1]; k--)
        ;
    partial = ext4_get_branch(i, k, offsets, chain, &err);
    if (!partial)
        partial = chain + k - 1;
    // The branch grew meanwhile: all of it survives.
    if (!partial->key && *partial->p)
        return partial;
    for (p = partial; p > chain && all_zeroes((__le32*)p->bh->b_data, p->p); p--)
        ;
    // The rest below the survivor holds nothing before the cut.  When it
    // hangs from the deepest looked-up indirect block, stepping its slot
    // back one frees everything after it; otherwise the subtree at *top
    // goes from the cut on.
    if (p == chain + k - 1 && p > chain)
        p->p--;
    else
        *top = *p->p;
    while (partial > p) {
        brelse(partial->bh);
        partial--;
    }
    return partial;
}

// Frees the blocks of [first, first + count) below the slots of one level;
// each slot covers P^level blocks, counted from the slots' start.
int free_hole_blocks(handle_t* handle, inode* i, buffer_head* parent_bh, __le32* i_data, int level, u64 first,
                     u64 count, int max)
{
    if (level == 0) {
        // One call for the span, so that runs are freed together.
        u64 end = first + count < (u64)max ? first + count : (u64)max;
        if (first < end)
            ext4_free_ind_data(handle, i, parent_bh, i_data + first, i_data + end);
        return 0;
    }

    const int addr_per_block = EXT4_ADDR_PER_BLOCK(i->i_sb);
    const u64 inc = 1ULL << (EXT4_ADDR_PER_BLOCK_BITS(i->i_sb) * level);
    u64 offset = 0;

    for (int k = 0; k < max; k++, i_data++, offset += inc) {
        if (offset >= first + count)
            break;
        if (*i_data == 0 || offset + inc <= first)
            continue;
        ext4_fsblk_t blk = le32_to_cpu(*i_data);
        if (!ext4_data_block_valid(EXT4_SB(i->i_sb), blk, 1)) {
            EXT4_ERROR_INODE(i, "invalid indirect mapped block %lu (level %d)", (unsigned long)blk, level - 1);
            return -EIO;
        }
        buffer_head* bh = sb_bread(i->i_sb, blk);
        if (!bh) {
            EXT4_ERROR_INODE_BLOCK(i, blk, "Read failure");
            return -EIO;
        }
        u64 first2 = first > offset ? first - offset : 0;
        u64 end = first + count < offset + inc ? first + count : offset + inc;
        int ret = free_hole_blocks(handle, i, bh, (__le32*)bh->b_data, level - 1, first2, end - offset - first2,
                                   addr_per_block);
        if (ret) {
            brelse(bh);
            return ret;
        }
        // A restart drops the data lock, and a write-out may meanwhile map
        // a hole of this block outside the range: the block is found empty,
        // unhooked and freed after it, under the lock, in one handle.
        if (try_to_extend_transaction(handle, i)) {
            ext4_mark_inode_dirty(handle, i);
            ext4_truncate_restart_trans(handle, i, ext4_blocks_for_truncate(i));
        }
        bool empty = all_zeroes((__le32*)bh->b_data, (__le32*)bh->b_data + addr_per_block);
        brelse(bh);
        if (!empty)
            continue;
        if (parent_bh) {
            int err = ext4_journal_get_write_access(handle, parent_bh);
            if (err)
                return err;
        }
        *i_data = 0;
        if (parent_bh)
            ext4_handle_dirty_metadata(handle, i, parent_bh);
        // An emptied indirect block is metadata: it is revoked, so that
        // replaying an older copy cannot land on its next use.
        ext4_free_map_block(handle, i, blk, EXT4_FREE_FORGET);
    }
    return 0;
}

// Frees the blocks of the logical range [first, stop) level by level.
int ext4_free_hole_blocks(handle_t* handle, inode* i, ext4_lblk_t first_block, ext4_lblk_t stop)
{
    const u64 addr_per_block = EXT4_ADDR_PER_BLOCK(i->i_sb);
    __le32* i_data = EXT4_I(i)->i_data;
    u64 first = first_block;
    u64 count = stop - first_block;
    u64 span = EXT4_NDIR_BLOCKS;
    int num = EXT4_NDIR_BLOCKS;

    for (int level = 0; level < IND_MAX_DEPTH; level++) {
        if (first < span) {
            int ret = free_hole_blocks(handle, i, nullptr, i_data, level, first, count, num);
            if (ret)
                return ret;
            if (count <= span - first)
                break;
            count -= span - first;
            first = 0;
        } else {
            first -= span;
        }
        i_data += num;
        num = 1;
        span = level == 0 ? addr_per_block : span * addr_per_block;
    }
    return 0;
}

// ceil(log2(n)) over the low 32 bits, 0 for n <= 1.
int log2_ceil(u32 n) { return n <= 1 ? 0 : 32 - __builtin_clz(n - 1); }

}  // namespace

extern "C" {

int ext4_ind_map_blocks(handle_t* handle, inode* i, ext4_map_request* map, int flags)
{
    int err = -EIO;
    ext4_lblk_t offsets[IND_MAX_DEPTH];
    ind_chain_entry chain[IND_MAX_DEPTH];
    ind_chain_entry* partial;
    int blocks_to_boundary = 0;
    int depth, indirect_blks;
    int count = 0;

    BUG_ON(ext4_test_inode_flag(i, EXT4_INODE_EXTENTS));
    BUG_ON(handle == nullptr && (flags & EXT4_GET_BLOCKS_CREATE));

    depth = ext4_block_to_path(i, map->m_lblk, offsets, &blocks_to_boundary);
    if (depth == 0)
        return -EIO;

    partial = ext4_get_branch(i, depth, offsets, chain, &err);
    if (!partial) {
        // The whole path is there: map the run that follows on disk.
        ext4_fsblk_t first_block = le32_to_cpu(chain[depth - 1].key);
        count++;
        while ((unsigned)count < map->m_len && count <= blocks_to_boundary) {
            ext4_fsblk_t blk = le32_to_cpu(*(chain[depth - 1].p + count));
            if (blk != first_block + count)
                break;
            count++;
        }
        goto got_it;
    }

    // A hole, or a failed lookup: allocation starts only at a real hole.
    if ((flags & EXT4_GET_BLOCKS_CREATE) == 0 || err == -EIO || err == -ENOMEM)
        goto cleanup;

    if (EXT4_HAS_RO_COMPAT_FEATURE(i->i_sb, EXT4_FEATURE_RO_COMPAT_BIGALLOC)) {
        EXT4_ERROR_INODE(i, "Can't allocate blocks for non-extent mapped inodes with bigalloc");
        err = -ENOSPC;
        goto cleanup;
    }

    {
        ext4_fsblk_t goal = ext4_find_goal(i, partial);
        indirect_blks = (int)((chain + depth) - partial - 1);
        count = (int)ext4_blks_to_allocate(partial, indirect_blks, map->m_len, blocks_to_boundary);
        err = ext4_alloc_branch(handle, i, map->m_lblk, indirect_blks, &count, goal, offsets + (partial - chain),
                                partial);
        if (!err)
            err = ext4_splice_branch(handle, i, partial, indirect_blks, count);
        if (err)
            goto cleanup;
    }
    map->m_flags |= EXT4_MAP_NEW;
    ext4_update_inode_fsync_trans(handle, i, 1);

got_it:
    map->m_flags |= EXT4_MAP_MAPPED;
    map->m_pblk = le32_to_cpu(chain[depth - 1].key);
    map->m_len = count;
    if (count > blocks_to_boundary)
        map->m_flags |= EXT4_MAP_BOUNDARY;
    err = count;
    partial = chain + depth - 1;
cleanup:
    release_chain(chain, partial);
    return err;
}

ssize_t ext4_ind_direct_IO(int rw, kiocb* iocb, const iovec* iov, loff_t offset, unsigned long nr_segs)
{
    file* f = iocb->ki_filp;
    inode* i = f->f_mapping->a_host;
    ext4_incore_inode* ei = EXT4_I(i);
    handle_t* handle;
    ssize_t ret;
    bool orphan = false;
    size_t count = iov_length(iov, nr_segs);
    int retries = 0;

    if (rw == WRITE && offset + (loff_t)count > i->i_size) {
        // Blocks instantiated past the size by a crash mid-write are
        // found and freed through the orphan list.
        handle = ext4_journal_start(i, EXT4_HT_INODE, 2);
        if (IS_ERR(handle))
            return PTR_ERR(handle);
        ret = ext4_orphan_add(handle, i);
        if (ret) {
            ext4_journal_stop(handle);
            return ret;
        }
        orphan = true;
        ei->i_disksize = i->i_size;
        ext4_journal_stop(handle);
    }

retry:
    if (rw == READ && ext4_should_dioread_nolock(i)) {
        if (unlikely(atomic_read(&ei->i_unwritten))) {
            mutex_lock(&i->i_mutex);
            ext4_flush_unwritten_io(i);
            mutex_unlock(&i->i_mutex);
        }
        atomic_inc(&i->i_dio_count);
        smp_mb();
        if (unlikely(ext4_test_inode_state(i, EXT4_STATE_DIOREAD_LOCK))) {
            inode_dio_done(i);
            goto locked;
        }
        ret = __blockdev_direct_IO(rw, iocb, i, i->i_sb->s_bdev, iov, offset, nr_segs, ext4_get_block, nullptr,
                                   nullptr, 0);
        inode_dio_done(i);
    } else {
    locked:
        ret = __blockdev_direct_IO(rw, iocb, i, i->i_sb->s_bdev, iov, offset, nr_segs, ext4_get_block, nullptr,
                                   nullptr, DIO_LOCKING | DIO_SKIP_HOLES);
        if (unlikely(rw == WRITE && ret < 0)) {
            loff_t isize = i_size_read(i);
            loff_t end = offset + (loff_t)count;
            if (end > isize)
                ext4_truncate_failed_write(i);
        }
    }
    if (ret == -ENOSPC && ext4_should_retry_alloc(i->i_sb, &retries))
        goto retry;

    if (orphan) {
        handle = ext4_journal_start(i, EXT4_HT_INODE, 2);
        if (IS_ERR(handle)) {
            // The entry must go even so: remove it without a handle.
            ret = PTR_ERR(handle);
            if (i->i_nlink)
                ext4_orphan_del(nullptr, i);
            return ret;
        }
        if (i->i_nlink)
            ext4_orphan_del(handle, i);
        if (ret > 0) {
            loff_t end = offset + ret;
            if (end > i->i_size) {
                ei->i_disksize = end;
                i_size_write(i, end);
                // The count is returned either way; a failed inode update
                // is the journal's to report.
                ext4_mark_inode_dirty(handle, i);
            }
        }
        int err = ext4_journal_stop(handle);
        if (ret == 0)
            ret = err;
    }
    return ret;
}

int ext4_ind_calc_metadata_amount(inode* i, sector_t lblock)
{
    ext4_incore_inode* ei = EXT4_I(i);
    sector_t dind_mask = ~((sector_t)EXT4_ADDR_PER_BLOCK(i->i_sb) - 1);

    if (lblock < EXT4_NDIR_BLOCKS)
        return 0;
    lblock -= EXT4_NDIR_BLOCKS;

    // Blocks within one indirect block's span need it only once.
    if (ei->i_da_metadata_calc_len && (lblock & dind_mask) == ei->i_da_metadata_calc_last_lblock) {
        ei->i_da_metadata_calc_len++;
        return 0;
    }
    ei->i_da_metadata_calc_last_lblock = (ext4_lblk_t)(lblock & dind_mask);
    ei->i_da_metadata_calc_len = 1;
    return log2_ceil((u32)lblock) / EXT4_ADDR_PER_BLOCK_BITS(i->i_sb) + 1;
}

int ext4_ind_trans_blocks(inode* i, int nrblocks, int chunk)
{
    // A contiguous run touches its own indirect blocks, two
    // double-indirect blocks and the triple-indirect one; scattered blocks
    // may each need an indirect and a double-indirect block.
    if (chunk)
        return (nrblocks + EXT4_ADDR_PER_BLOCK(i->i_sb) - 1) / EXT4_ADDR_PER_BLOCK(i->i_sb) + 4;
    return nrblocks * 2 + 1;
}

void ext4_ind_truncate(inode* i)
{
    ext4_incore_inode* ei = EXT4_I(i);
    __le32* i_data = ei->i_data;
    int addr_per_block = EXT4_ADDR_PER_BLOCK(i->i_sb);
    address_space* mapping = i->i_mapping;
    ext4_lblk_t offsets[IND_MAX_DEPTH];
    ind_chain_entry chain[IND_MAX_DEPTH];
    ind_chain_entry* partial;
    __le32 nr = 0;
    int n = 0;
    u64 last_block, max_block;
    unsigned blocksize = i->i_sb->s_blocksize;

    handle_t* handle = start_transaction(i);
    if (IS_ERR(handle))
        return;

    last_block = ((u64)i->i_size + blocksize - 1) >> EXT4_BLOCK_SIZE_BITS(i->i_sb);
    max_block = ((u64)EXT4_SB(i->i_sb)->s_bitmap_maxbytes + blocksize - 1) >> EXT4_BLOCK_SIZE_BITS(i->i_sb);

    if (i->i_size % PAGE_SIZE != 0) {
        loff_t page_len = PAGE_SIZE - (i->i_size & (PAGE_SIZE - 1));
        if (ext4_discard_partial_page_buffers(handle, mapping, i->i_size, page_len, 0))
            goto out_stop;
    }

    if (last_block != max_block) {
        n = ext4_block_to_path(i, (ext4_lblk_t)last_block, offsets, nullptr);
        if (n == 0)
            goto out_stop;
    }

    // A truncation spanning several transactions is finished by recovery
    // should the system stop half-way.
    if (ext4_orphan_add(handle, i))
        goto out_stop;

    down_write(&ei->i_data_sem);
    ext4_discard_preallocations(i);
    if (last_block < EXT_MAX_BLOCKS)
        ext4_es_remove_extent(i, (ext4_lblk_t)last_block, EXT_MAX_BLOCKS - (ext4_lblk_t)last_block);
    ei->i_disksize = i->i_size;

    if (last_block == max_block)
        goto out_unlock;
    if (n == 1) {
        ext4_free_ind_data(handle, i, nullptr, i_data + offsets[0], i_data + EXT4_NDIR_BLOCKS);
        goto do_indirects;
    }

    partial = ext4_find_shared(i, n, offsets, chain, &nr);
    if (nr) {
        // The slots before the cut in this subtree are holes below the
        // size, which a write-out may fill whenever a restart drops the
        // lock: the subtree goes by range, from the cut on.
        int depth = (int)((chain + n - 1) - partial);
        u64 from = 0;
        for (int m = (int)(partial - chain) + 1; m < n; m++)
            from = (from << EXT4_ADDR_PER_BLOCK_BITS(i->i_sb)) + offsets[m];
        u64 span = 1ULL << (EXT4_ADDR_PER_BLOCK_BITS(i->i_sb) * depth);
        free_hole_blocks(handle, i, partial == chain ? nullptr : partial->bh, partial->p, depth, from, span - from, 1);
    }
    // Everything after the path in the indirect blocks along it.
    while (partial > chain) {
        ext4_free_branches(handle, i, partial->bh, partial->p + 1, (__le32*)partial->bh->b_data + addr_per_block,
                           (int)((chain + n - 1) - partial));
        brelse(partial->bh);
        partial--;
    }

do_indirects:
    // The whole trees that lie beyond the path.
    for (int slot = offsets[0] < EXT4_IND_BLOCK ? EXT4_IND_BLOCK : (int)offsets[0] + 1; slot <= EXT4_TIND_BLOCK;
         slot++) {
        nr = i_data[slot];
        if (nr) {
            ext4_free_branches(handle, i, nullptr, &nr, &nr + 1, slot - EXT4_IND_BLOCK + 1);
            i_data[slot] = 0;
        }
    }

out_unlock:
    up_write(&ei->i_data_sem);
    i->i_mtime = i->i_ctime = ext4_current_time(i);
    ext4_mark_inode_dirty(handle, i);
    // Only the last transaction of a long truncation is synchronous.
    if (IS_SYNC(i))
        ext4_handle_sync(handle);
out_stop:
    // An unlinked inode keeps its entry: eviction removes it.
    if (i->i_nlink)
        ext4_orphan_del(handle, i);
    ext4_journal_stop(handle);
}

// The punch proper, under i_mutex and the invalidation lock.
static int ext4_ind_punch_hole_locked(inode* i, loff_t offset, loff_t length)
{
    super_block* sb = i->i_sb;
    address_space* mapping = i->i_mapping;
    ext4_lblk_t first_block, stop_block;
    loff_t first_page, last_page, page_len;
    loff_t first_page_offset, last_page_offset;
    handle_t* handle;
    int err = 0;

    first_page = (offset + PAGE_SIZE - 1) >> PAGE_SHIFT;
    last_page = (offset + length) >> PAGE_SHIFT;
    first_page_offset = first_page << PAGE_SHIFT;
    last_page_offset = last_page << PAGE_SHIFT;
    if (last_page_offset > first_page_offset)
        truncate_pagecache_range(i, first_page_offset, last_page_offset - 1);

    handle = start_transaction(i);
    if (IS_ERR(handle))
        return (int)PTR_ERR(handle);

    if (first_page > last_page) {
        err = ext4_discard_partial_page_buffers(handle, mapping, offset, length, 0);
        if (err)
            goto out;
    } else {
        page_len = first_page_offset - offset;
        if (page_len > 0) {
            err = ext4_discard_partial_page_buffers(handle, mapping, offset, page_len, 0);
            if (err)
                goto out;
        }
        page_len = offset + length - last_page_offset;
        if (page_len > 0) {
            err = ext4_discard_partial_page_buffers(handle, mapping, last_page_offset, page_len, 0);
            if (err)
                goto out;
        }
    }
    if (i->i_size >> PAGE_SHIFT == last_page && i->i_size % PAGE_SIZE != 0) {
        page_len = PAGE_SIZE - (i->i_size & (PAGE_SIZE - 1));
        err = ext4_discard_partial_page_buffers(handle, mapping, i->i_size, page_len, 0);
        if (err)
            goto out;
    }

    first_block = (ext4_lblk_t)((offset + sb->s_blocksize - 1) >> EXT4_BLOCK_SIZE_BITS(sb));
    stop_block = (ext4_lblk_t)((offset + length) >> EXT4_BLOCK_SIZE_BITS(sb));
    if (first_block >= stop_block)
        goto out;

    down_write(&EXT4_I(i)->i_data_sem);
    ext4_discard_preallocations(i);
    ext4_es_remove_extent(i, first_block, stop_block - first_block);
    err = ext4_free_hole_blocks(handle, i, first_block, stop_block);
    ext4_discard_preallocations(i);
    if (IS_SYNC(i))
        ext4_handle_sync(handle);
    up_write(&EXT4_I(i)->i_data_sem);

out:
    i->i_mtime = i->i_ctime = ext4_current_time(i);
    ext4_mark_inode_dirty(handle, i);
    ext4_journal_stop(handle);
    return err;
}

int ext4_ind_punch_hole(file* f, loff_t offset, loff_t length)
{
    inode* i = f->f_inode;
    address_space* mapping = i->i_mapping;
    int err = 0;

    if (mapping->a_nrpages && mapping_tagged(mapping, PAGECACHE_TAG_DIRTY)) {
        err = filemap_write_and_wait_range(mapping, offset, offset + length - 1);
        if (err)
            return err;
    }

    mutex_guard guard(&i->i_mutex);
    if (IS_APPEND(i) || IS_IMMUTABLE(i))
        return -EPERM;
    if (IS_SWAPFILE(i))
        return -ETXTBSY;
    err = file_remove_suid(f);
    if (err)
        return err;
    if (offset >= i->i_size)
        return 0;

    // Past the size the hole ends with the page that holds the last byte.
    if (offset + length > i->i_size)
        length = i->i_size + PAGE_SIZE - (i->i_size & (PAGE_SIZE - 1)) - offset;

    // Direct I/O started before us finishes (new requests wait on the
    // mutex) before the invalidation lock, which its page pins may fault on.
    inode_dio_wait(i);
    // No fault, read or readahead brings a page of the range back, nor maps
    // a block to it, from before the pages go until the blocks do.
    invalidate_lock_guard inval(mapping);
    return ext4_ind_punch_hole_locked(i, offset, length);
}

}  // extern "C"
