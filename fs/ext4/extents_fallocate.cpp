// File services on top of the extent map: preallocation of unwritten
// extents (fallocate), their conversion to written ones once I/O has put
// data there, and extent reports to user space that merge the tree with
// the delayed-allocation runs not yet on disk.
#include <drelm/fcntl.h>
#include <drelm/pagemap.h>
#include <drelm/fiemap.h>
#include <drelm/slab.h>

#include "extents_internal.h"
#include "extents_status.h"
#include "xattr.h"

namespace {

// The request flags ext4_fiemap accepts for an extent-mapped file. With any other flag set,
// fiemap_check_flags fails and the caller gets -EBADR.
constexpr u32 EXT4_FIEMAP_FLAGS = FIEMAP_FLAG_SYNC | FIEMAP_FLAG_XATTR;

// Logical blocks from offset's block to the block holding the last byte
// of [offset, offset + len).
unsigned int blocks_spanned(loff_t offset, loff_t len, unsigned blkbits, ext4_lblk_t first)
{
    // Rounding up the end, not the length, counts a block that is only touched at its edge. With
    // 4096-byte blocks, offset 4000 and len 200 give end = (4200 + 4095) >> 12 = 2, so two blocks
    // from first = 0, though 200 bytes would fit in one. With first = 0 the result is the absolute
    // block number just past the range.
    loff_t end = (offset + len + (1LL << blkbits) - 1) >> blkbits;
    return (unsigned int)(end - first);
}

void ext4_falloc_update_inode(inode* i, int mode, loff_t new_size, bool update_ctime)
{
    if (update_ctime) {
        timespec now = ext4_current_time(i);
        if (i->i_ctime.tv_sec != now.tv_sec || i->i_ctime.tv_nsec != now.tv_nsec)
            i->i_ctime = now;
    }
    if (!(mode & FALLOC_FL_KEEP_SIZE)) {
        if (new_size > i_size_read(i))
            i_size_write(i, new_size);
        if (new_size > EXT4_I(i)->i_disksize) {
            // The test above runs without the semaphore, so it is repeated under it. i_disksize
            // therefore only grows here, even if another path raised it in between.
            down_write(&EXT4_I(i)->i_data_sem);
            if (new_size > EXT4_I(i)->i_disksize)
                EXT4_I(i)->i_disksize = new_size;
            up_write(&EXT4_I(i)->i_data_sem);
        }
    } else if (new_size > i_size_read(i)) {
        // Blocks past the size: truncate must remove them even when the
        // size does not change.
        ext4_set_inode_flag(i, EXT4_INODE_EOFBLOCKS);
    }
}

// The extended attributes as one extent: in the inode's own record, or
// its external block.
int ext4_xattr_fiemap(inode* i, fiemap_extent_info* fieinfo)
{
    u64 physical = 0;
    u64 length;
    u32 flags = FIEMAP_EXTENT_LAST;
    int blockbits = i->i_sb->s_blocksize_bits;
    int error = 0;

    if (ext4_test_inode_state(i, EXT4_STATE_XATTR)) {
        ext4_iloc iloc;
        error = ext4_get_inode_loc(i, &iloc);
        if (error)
            return error;
        // Attributes kept in the inode start after the fixed part and the extra fields, and run to
        // the end of the on-disk record.
        int offset = EXT4_GOOD_OLD_INODE_SIZE + EXT4_I(i)->i_extra_isize;
        // The inode's own record within its table block.
        physical = ((u64)iloc.bh->b_blocknr << blockbits) + iloc.offset + offset;
        length = EXT4_SB(i->i_sb)->s_inode_size - offset;
        flags |= FIEMAP_EXTENT_DATA_INLINE;
        brelse(iloc.bh);
    } else {
        physical = (u64)EXT4_I(i)->i_file_acl << blockbits;
        length = i->i_sb->s_blocksize;
    }
    // A zero i_file_acl means there is no external attribute block, so nothing is reported and the
    // call succeeds.
    if (physical)
        error = fiemap_fill_next_extent(fieinfo, 0, physical, length, flags);
    // fiemap_fill_next_extent returns 1 when no further extents are wanted, which is not an error
    // for the caller.
    return error < 0 ? error : 0;
}

// Widens a hole [es_lblk, +es_len) (es_pblk 0) to the delayed run that
// starts it, or cuts it where one begins; returns where the next delayed
// run after the (possibly widened) run starts: 0 for a plain hole,
// EXT_MAX_BLOCKS when there is none.
ext4_lblk_t ext4_find_delayed_extent(inode* i, extent_status* newes)
{
    extent_status es;

    // A nonzero es_pblk is a run found in the tree. Its length is left alone and only the search
    // for what follows it is done.
    if (newes->es_pblk == 0) {
        ext4_es_find_delayed_extent(i, newes->es_lblk, &es);
        if (es.es_len == 0)
            return 0;
        if (es.es_lblk > newes->es_lblk) {
            // For a hole [10, +20) with delayed data from block 15, the length becomes 5. The
            // caller then resumes at 15 and finds the delayed run on its next pass.
            ext4_lblk_t gap = es.es_lblk - newes->es_lblk;
            if (gap < newes->es_len)
                newes->es_len = gap;
            return 0;
        }
        // The delayed run may start before the hole's first block and end past its last. For a
        // hole [10, +20) and a delayed run [8, +30) the length becomes 8 + 30 - 10 = 28.
        newes->es_len = es.es_lblk + es.es_len - newes->es_lblk;
    }

    ext4_es_find_delayed_extent(i, newes->es_lblk + newes->es_len, &es);
    return es.es_len == 0 ? EXT_MAX_BLOCKS : es.es_lblk;
}

// Walks [block, block + num) one run at a time: the tree gives an extent or a gap, then the
// delayed-extent lookup refines it. The caller keeps block + num within EXT_MAX_BLOCKS, so the sum
// does not wrap. The semaphore is taken afresh for each run, so the tree may change between runs,
// but the two lookups for one run see the same state.
int ext4_fill_fiemap_extents(inode* i, ext4_lblk_t block, ext4_lblk_t num, fiemap_extent_info* fieinfo)
{
    ext4_ext_path* path = nullptr;
    extent_status es;
    ext4_lblk_t last = block + num;
    int depth = 0, err = 0;
    unsigned char blksize_bits = i->i_sb->s_blocksize_bits;

    while (block < last && block != EXT_MAX_BLOCKS) {
        ext4_lblk_t start, end, next, next_del;
        unsigned int flags = 0;
        bool exists = false;
        num = last - block;

        down_read(&EXT4_I(i)->i_data_sem);
        // A path sized for another depth cannot be reused.
        if (path && ext_depth(i) != depth) {
            kfree(path);
            path = nullptr;
        }
        // The result goes into a separate variable so that an error pointer does not overwrite
        // path, which still has to be freed.
        ext4_ext_path* found = ext4_ext_find_extent(i, block, path);
        if (IS_ERR(found)) {
            up_read(&EXT4_I(i)->i_data_sem);
            kfree(path);
            path = nullptr;
            err = (int)PTR_ERR(found);
            break;
        }
        path = found;
        depth = ext_depth(i);
        if (unlikely(path[depth].p_hdr == nullptr)) {
            up_read(&EXT4_I(i)->i_data_sem);
            EXT4_ERROR_INODE(i, "path[%d].p_hdr == NULL", depth);
            err = -EIO;
            break;
        }
        ext4_extent* ex = path[depth].p_ext;
        next = ext4_ext_next_allocated_block(path);
        ext4_ext_drop_refs(path);

        // The lookup yields the extent at or before block, or the first one if block precedes them
        // all. The four cases are an empty tree, a gap before the extent, a gap after it, and a
        // block inside it.
        if (!ex) {
            start = block;
            end = block + num;
        } else if (le32_to_cpu(ex->ee_block) > block) {
            start = block;
            end = le32_to_cpu(ex->ee_block);
            if (block + num < end)
                end = block + num;
        } else if (block >= le32_to_cpu(ex->ee_block) + ext4_ext_get_actual_len(ex)) {
            // With extents [0, +8) and [100, +4), block 8 and num 200, end is first 208 and is
            // then cut to next = 100.
            start = block;
            end = block + num;
            if (end >= next)
                end = next;
        } else {
            start = block;
            end = le32_to_cpu(ex->ee_block) + ext4_ext_get_actual_len(ex);
            if (block + num < end)
                end = block + num;
            exists = true;
        }
        // The range has to be non-empty, or the walk would make no progress.
        BUG_ON(end <= start);

        if (!exists) {
            es.es_lblk = start;
            es.es_len = end - start;
            es.es_pblk = 0;
        } else {
            // The whole extent is reported, not just the part asked for, so the first run can
            // start before the requested block.
            es.es_lblk = le32_to_cpu(ex->ee_block);
            es.es_len = ext4_ext_get_actual_len(ex);
            es.es_pblk = ext4_ext_pblock(ex);
            if (ext4_ext_is_uninitialized(ex))
                flags |= FIEMAP_EXTENT_UNWRITTEN;
        }

        // Even an existing run asks: whether delayed data follows decides
        // whether it is the last.
        next_del = ext4_find_delayed_extent(i, &es);
        // For a range absent from the tree, a nonzero next_del means it is delayed data. It is
        // reported with physical address 0, as it has no blocks yet. A plain hole gives 0 and is
        // skipped.
        if (!exists && next_del) {
            exists = true;
            flags |= FIEMAP_EXTENT_DELALLOC;
        }
        // Released before the fill below, which copies to user memory and can fault.
        up_read(&EXT4_I(i)->i_data_sem);

        if (unlikely(es.es_len == 0)) {
            EXT4_ERROR_INODE(i, "es.es_len == 0");
            err = -EIO;
            break;
        }
        if (next == EXT_MAX_BLOCKS && next_del == EXT_MAX_BLOCKS)
            flags |= FIEMAP_EXTENT_LAST;

        if (exists) {
            err = fiemap_fill_next_extent(fieinfo, (u64)es.es_lblk << blksize_bits,
                                          (u64)ext4_es_pblock(&es) << blksize_bits,
                                          (u64)es.es_len << blksize_bits, flags);
            if (err < 0)
                break;
            // The caller's array is full or the last extent was delivered, so the walk ends
            // successfully.
            if (err == 1) {
                err = 0;
                break;
            }
        }
        // Continues from es and not from end, because the delayed lookup may have shortened or
        // widened the run.
        block = es.es_lblk + es.es_len;
    }

    ext4_ext_free_path(path);
    return err;
}

}  // namespace

extern "C" {

// Allocates in rounds, each under its own journal handle, because one ext4_map_blocks call may
// cover only part of the request. Blocks and size from finished rounds stay in place if a later
// round fails.
long ext4_fallocate(file* f, int mode, loff_t offset, loff_t len)
{
    inode* i = f->f_inode;
    unsigned int blkbits = i->i_blkbits;
    ext4_map_request map;
    unsigned int max_blocks, credits;
    loff_t new_size = 0;
    int ret = 0, ret2 = 0, retries = 0;
    int flags;

    if (mode & ~(FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE))
        return -EOPNOTSUPP;
    if (mode & FALLOC_FL_PUNCH_HOLE)
        return ext4_punch_hole(f, offset, len);

    ret = ext4_convert_inline_data(i);
    if (ret)
        return ret;
    if (!ext4_test_inode_flag(i, EXT4_INODE_EXTENTS))
        return -EOPNOTSUPP;

    map.m_lblk = (ext4_lblk_t)(offset >> blkbits);
    max_blocks = blocks_spanned(offset, len, blkbits, map.m_lblk);
    credits = ext4_chunk_trans_blocks(i, max_blocks);

    // Held until the end, so old_size remains the size from before this call when the page cache
    // is told of the growth.
    mutex_lock(&i->i_mutex);
    loff_t old_size = i_size_read(i);
    ret = inode_newsize_ok(i, len + offset);
    if (!ret)
        ret = file_remove_suid(f);
    if (ret) {
        mutex_unlock(&i->i_mutex);
        return ret;
    }
    flags = EXT4_GET_BLOCKS_CREATE_UNINIT_EXT;
    if (mode & FALLOC_FL_KEEP_SIZE)
        flags |= EXT4_GET_BLOCKS_KEEP_SIZE;
    // A request that fits one unwritten extent is not rounded up into more.
    if (len <= (loff_t)EXT_UNINIT_MAX_LEN << blkbits)
        flags |= EXT4_GET_BLOCKS_NO_NORMALIZE;

retry:
    while (ret >= 0 && (unsigned)ret < max_blocks) {
        // ret is the number of blocks mapped by the previous round, so the start moves up and the
        // remainder shrinks by the same amount.
        map.m_lblk = map.m_lblk + ret;
        map.m_len = max_blocks = max_blocks - ret;
        handle_t* handle = ext4_journal_start(i, EXT4_HT_MAP_BLOCKS, credits);
        if (IS_ERR(handle)) {
            ret = (int)PTR_ERR(handle);
            break;
        }
        ret = ext4_map_blocks(handle, i, &map, flags);
        if (ret <= 0) {
            ext4_mark_inode_dirty(handle, i);
            ret2 = ext4_journal_stop(handle);
            break;
        }
        // With 4096-byte blocks, offset 0 and len 10000, the end block is 3. A round that reaches
        // block 2 sets the size to 8192, and the one that reaches block 3 sets it to 10000, not
        // 12288. The size thus never covers blocks still to be allocated.
        if ((u64)map.m_lblk + ret >= (u64)blocks_spanned(offset, len, blkbits, 0))
            new_size = offset + len;
        else
            new_size = ((loff_t)map.m_lblk + ret) << blkbits;

        // Blocks that were already allocated leave the ctime alone, but can still raise the size.
        ext4_falloc_update_inode(i, mode, new_size, (map.m_flags & EXT4_MAP_NEW) != 0);
        ext4_mark_inode_dirty(handle, i);
        // Only the round that completes the request is made synchronous. The journal commits
        // transactions in order, so the earlier rounds reach disk with it.
        if ((f->f_flags & O_SYNC) && (unsigned)ret >= max_blocks)
            ext4_handle_sync(handle);
        ret2 = ext4_journal_stop(handle);
        if (ret2)
            break;
    }
    // Blocks freed by running transactions come back once they commit.
    if (ret == -ENOSPC && ext4_should_retry_alloc(i->i_sb, &retries)) {
        // Zero makes the loop resume at the same m_lblk with the same remainder, keeping what
        // earlier rounds allocated.
        ret = 0;
        goto retry;
    }
    // Once every handle is stopped: this locks the old last page.
    pagecache_isize_extended(i, old_size, i_size_read(i));
    mutex_unlock(&i->i_mutex);
    return ret > 0 ? ret2 : ret;
}

// Uses the same round-by-round scheme as ext4_fallocate, but does not touch the size. A failure
// midway leaves the earlier part of the range converted.
int ext4_convert_unwritten_extents(inode* i, loff_t offset, ssize_t len)
{
    unsigned int blkbits = i->i_blkbits;
    ext4_map_request map;
    unsigned int max_blocks, credits;
    int ret = 0, ret2 = 0;

    map.m_lblk = (ext4_lblk_t)(offset >> blkbits);
    max_blocks = blocks_spanned(offset, len, blkbits, map.m_lblk);
    credits = ext4_chunk_trans_blocks(i, max_blocks);

    while (ret >= 0 && (unsigned)ret < max_blocks) {
        map.m_lblk += ret;
        map.m_len = (max_blocks -= ret);
        handle_t* handle = ext4_journal_start(i, EXT4_HT_MAP_BLOCKS, credits);
        if (IS_ERR(handle))
            return (int)PTR_ERR(handle);
        ret = ext4_map_blocks(handle, i, &map, EXT4_GET_BLOCKS_IO_CONVERT_EXT);
        if (ret <= 0)
            ext4_warning(i->i_sb, "inode #%lu: block %u: len %u: ext4_ext_map_blocks returned %d", i->i_ino,
                         map.m_lblk, map.m_len, ret);
        ext4_mark_inode_dirty(handle, i);
        ret2 = ext4_journal_stop(handle);
        // The break waits until the handle is stopped, since a failed mapping still has an open
        // handle to close.
        if (ret <= 0 || ret2)
            break;
    }
    return ret > 0 ? ret2 : ret;
}

int ext4_fiemap(inode* i, fiemap_extent_info* fieinfo, u64 start, u64 len)
{
    if (ext4_has_inline_data(i)) {
        int has_inline = 1;
        int error = ext4_inline_data_fiemap(i, fieinfo, &has_inline);
        // If the helper clears has_inline, the data is no longer inline, and the request goes on
        // to the block-based paths.
        if (has_inline)
            return error;
    }

    if (!ext4_test_inode_flag(i, EXT4_INODE_EXTENTS))
        return generic_block_fiemap(i, fieinfo, start, len, ext4_get_block);

    if (fiemap_check_flags(fieinfo, EXT4_FIEMAP_FLAGS))
        return -EBADR;

    if (fieinfo->fi_flags & FIEMAP_FLAG_XATTR)
        return ext4_xattr_fiemap(i, fieinfo);

    ext4_lblk_t start_blk = (ext4_lblk_t)(start >> i->i_sb->s_blocksize_bits);
    // Kept in 64 bits until clamped, so a huge length cannot be truncated into a small block
    // number. Taking the last byte makes the range inclusive: start 5000 and len 4000 with
    // 4096-byte blocks give blocks 1 to 2, a count of 2.
    u64 last_blk = (start + len - 1) >> i->i_sb->s_blocksize_bits;
    if (last_blk >= EXT_MAX_BLOCKS)
        last_blk = EXT_MAX_BLOCKS - 1;
    // Without this test the unsigned count below would wrap.
    if (last_blk < start_blk)
        return 0;
    return ext4_fill_fiemap_extents(i, start_blk, (ext4_lblk_t)last_blk - start_blk + 1, fieinfo);
}

}  // extern "C"
