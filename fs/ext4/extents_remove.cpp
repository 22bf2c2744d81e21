// Removing a logical range from an extent tree: the walk from the right
// that frees blocks leaf by leaf, drops emptied tree blocks and resets an
// emptied tree, in one handle that is extended or restarted as it runs
// short; truncation to the file size and hole punching built on it.
#include "extents_internal.h"
#include "extents_status.h"
#include "mballoc.h"
#include <drelm/slab.h>
#include <drelm/pagemap.h>
#include <drelm/printk.h>

namespace {

// Flags for freeing this inode's data blocks.
int data_free_flags(inode* i)
{
    int flags = EXT4_FREE_FORGET;
    if (S_ISDIR(i->i_mode) || S_ISLNK(i->i_mode))
        flags |= EXT4_FREE_METADATA;
    return flags;
}

int ext4_ext_rm_idx(handle_t* handle, inode* i, ext4_ext_path* path, int depth)
{
    // The index entry lives one level above the emptied node.
    depth--;
    path = path + depth;
    ext4_fsblk_t leaf = ext4_idx_pblock(path->p_idx);
    if (unlikely(path->p_hdr->eh_entries == 0)) {
        EXT4_ERROR_INODE(i, "path->p_hdr->eh_entries == 0");
        return -EIO;
    }
    int err = ext4_ext_get_access(handle, i, path);
    if (err)
        return err;

    if (path->p_idx != EXT_LAST_INDEX(path->p_hdr)) {
        int len = (int)(EXT_LAST_INDEX(path->p_hdr) - path->p_idx);
        memmove(path->p_idx, path->p_idx + 1, len * sizeof(ext4_extent_idx));
    }
    le16_add_cpu(&path->p_hdr->eh_entries, -1);
    err = ext4_ext_dirty(handle, i, path);
    if (err)
        return err;
    ext4_free_map_block(handle, i, leaf, EXT4_FREE_FORGET);

    while (--depth >= 0) {
        if (path->p_idx != EXT_FIRST_INDEX(path->p_hdr))
            break;
        path--;
        err = ext4_ext_get_access(handle, i, path);
        if (err)
            break;
        path->p_idx->ei_block = (path + 1)->p_idx->ei_block;
        err = ext4_ext_dirty(handle, i, path);
        if (err)
            break;
    }
    return err;
}

// Whether blocks [pblk, pblk + len) hold a node of the tree on `path`: a
// damaged extent may claim them, and freeing them as data would take the
// node being edited out of this handle's transaction.
bool ext4_ext_covers_path(ext4_ext_path* path, int depth, ext4_fsblk_t pblk, unsigned len)
{
    for (int k = 1; k <= depth; k++) {
        if (path[k].p_bh && path[k].p_bh->b_blocknr >= pblk && path[k].p_bh->b_blocknr - pblk < len)
            return true;
    }
    return false;
}

// Frees the blocks of `ex` from logical block `from` to its end.
int ext4_remove_blocks(handle_t* handle, inode* i, ext4_extent* ex, ext4_fsblk_t* partial_cluster,
                       ext4_lblk_t from, ext4_lblk_t)
{
    ext4_incore_super* sbi = EXT4_SB(i->i_sb);
    unsigned short ee_len = (unsigned short)ext4_ext_get_actual_len(ex);
    int flags = data_free_flags(i) | EXT4_FREE_KEEP_FIRST_CLUSTER;
    if (S_ISREG(i->i_mode) && ext4_should_journal_data(i))
        flags = EXT4_FREE_FORGET | EXT4_FREE_KEEP_FIRST_CLUSTER;

    // A pending partial cluster that this extent does not reach is wholly
    // free now.
    ext4_fsblk_t pblk = ext4_ext_pblock(ex) + ee_len - 1;
    if (*partial_cluster && (EXT4_B2C(sbi, pblk) != *partial_cluster)) {
        ext4_free_blocks(handle, i, nullptr, EXT4_C2B(sbi, *partial_cluster), sbi->s_cluster_ratio, flags);
        *partial_cluster = 0;
    }

    ext4_lblk_t num = le32_to_cpu(ex->ee_block) + ee_len - from;
    pblk = ext4_ext_pblock(ex) + ee_len - num;
    ext4_free_blocks(handle, i, nullptr, pblk, num, flags);
    // The first cluster may still hold blocks of the extent to the left.
    if ((pblk & (sbi->s_cluster_ratio - 1)) && (ee_len == num))
        *partial_cluster = EXT4_B2C(sbi, pblk);
    else
        *partial_cluster = 0;
    return 0;
}

int ext4_ext_rm_leaf(handle_t* handle, inode* i, ext4_ext_path* path, ext4_fsblk_t* partial_cluster,
                     ext4_lblk_t start, ext4_lblk_t end)
{
    ext4_incore_super* sbi = EXT4_SB(i->i_sb);
    int err = 0, correct_index = 0;
    int depth = ext_depth(i), credits;
    ext4_extent_header* eh;
    ext4_lblk_t a, b;
    unsigned num;
    ext4_lblk_t ex_ee_block;
    unsigned short ex_ee_len;
    unsigned uninitialized = 0;
    ext4_extent* ex;

    if (!path[depth].p_hdr)
        path[depth].p_hdr = ext_block_hdr(path[depth].p_bh);
    eh = path[depth].p_hdr;
    if (unlikely(path[depth].p_hdr == nullptr)) {
        EXT4_ERROR_INODE(i, "path[%d].p_hdr == NULL", depth);
        return -EIO;
    }
    ex = path[depth].p_ext;
    if (!ex)
        ex = EXT_LAST_EXTENT(eh);

    ex_ee_block = le32_to_cpu(ex->ee_block);
    ex_ee_len = (unsigned short)ext4_ext_get_actual_len(ex);

    while (ex >= EXT_FIRST_EXTENT(eh) && ex_ee_block + ex_ee_len > start) {
        uninitialized = ext4_ext_is_uninitialized(ex) ? 1 : 0;
        path[depth].p_ext = ex;

        a = ex_ee_block > start ? ex_ee_block : start;
        b = ex_ee_block + ex_ee_len - 1 < end ? ex_ee_block + ex_ee_len - 1 : end;

        if (end < ex_ee_block) {
            ex--;
            ex_ee_block = le32_to_cpu(ex->ee_block);
            ex_ee_len = (unsigned short)ext4_ext_get_actual_len(ex);
            continue;
        } else if (b != ex_ee_block + ex_ee_len - 1) {
            EXT4_ERROR_INODE(i, "can not handle truncate %u:%u on extent %u:%u", start, end, ex_ee_block,
                             ex_ee_block + ex_ee_len - 1);
            err = -EIO;
            goto out;
        } else if (a != ex_ee_block) {
            // The head survives.
            num = a - ex_ee_block;
        } else {
            num = 0;
        }

        if (ext4_ext_covers_path(path, depth, ext4_ext_pblock(ex) + num, ex_ee_len - num)) {
            EXT4_ERROR_INODE(i, "extent %u:%u holds a block of its own tree", ex_ee_block,
                             ex_ee_block + ex_ee_len - 1);
            err = -EIO;
            goto out;
        }

        credits = 7 + 2 * (ex_ee_len / EXT4_BLOCKS_PER_GROUP(i->i_sb));
        if (ex == EXT_FIRST_EXTENT(eh)) {
            correct_index = 1;
            credits += (ext_depth(i)) + 1;
        }
        err = ext4_ext_truncate_extend_restart(handle, i, credits);
        if (err)
            goto out;

        err = ext4_ext_get_access(handle, i, path + depth);
        if (err)
            goto out;

        err = ext4_remove_blocks(handle, i, ex, partial_cluster, a, b);
        if (err)
            goto out;

        if (num == 0)
            ext4_ext_store_pblock(ex, 0);

        ex->ee_len = cpu_to_le16(num);
        if (uninitialized && num)
            ext4_ext_mark_uninitialized(ex);

        if (num == 0) {
            if (end != EXT_TRUNCATE_END) {
                // A hole in the middle: close the gap in the leaf.
                memmove(ex, ex + 1, (EXT_LAST_EXTENT(eh) - ex) * sizeof(ext4_extent));
                memset(EXT_LAST_EXTENT(eh), 0, sizeof(ext4_extent));
            }
            le16_add_cpu(&eh->eh_entries, -1);
        } else {
            *partial_cluster = 0;
        }

        err = ext4_ext_dirty(handle, i, path + depth);
        if (err)
            goto out;

        ex--;
        ex_ee_block = le32_to_cpu(ex->ee_block);
        ex_ee_len = (unsigned short)ext4_ext_get_actual_len(ex);
    }

    if (correct_index && eh->eh_entries)
        err = ext4_ext_correct_indexes(handle, i, path);

    // The partial cluster is free when the extent to the left ends in
    // another cluster.
    if (*partial_cluster && ex >= EXT_FIRST_EXTENT(eh) &&
        (EXT4_B2C(sbi, ext4_ext_pblock(ex) + ex_ee_len - 1) != *partial_cluster)) {
        ext4_free_blocks(handle, i, nullptr, EXT4_C2B(sbi, *partial_cluster), sbi->s_cluster_ratio,
                         data_free_flags(i));
        *partial_cluster = 0;
    }

    if (err == 0 && eh->eh_entries == 0 && path[depth].p_bh != nullptr)
        err = ext4_ext_rm_idx(handle, i, path, depth);

out:
    return err;
}

// Whether the walk should descend into the child of this index level.
bool ext4_ext_more_to_rm(ext4_ext_path* path)
{
    BUG_ON(path->p_idx == nullptr);
    if (path->p_idx < EXT_FIRST_INDEX(path->p_hdr))
        return false;
    // Unchanged entry count since the last descent: nothing more to do.
    if (le16_to_cpu(path->p_hdr->eh_entries) == path->p_block)
        return false;
    return true;
}

}  // namespace

// Makes sure the handle holds `needed` credits: extends it, or restarts it
// (returning -EAGAIN so the walk starts over from the root).
int ext4_ext_truncate_extend_restart(handle_t* handle, inode* i, int needed)
{
    if (!ext4_handle_valid(handle))
        return 0;
    if (handle->h_buffer_credits > needed)
        return 0;
    int err = ext4_journal_extend(handle, needed);
    if (err <= 0)
        return err;
    err = ext4_truncate_restart_trans(handle, i, needed);
    if (err == 0)
        err = -EAGAIN;
    return err;
}

extern "C" {

int ext4_ext_remove_space(inode* i, ext4_lblk_t start, ext4_lblk_t end)
{
    super_block* sb = i->i_sb;
    int depth = ext_depth(i);
    ext4_ext_path* path = nullptr;
    ext4_fsblk_t partial_cluster = 0;
    handle_t* handle;
    int k, err = 0;

    handle = ext4_journal_start(i, EXT4_HT_TRUNCATE, depth + 1);
    if (IS_ERR(handle))
        return (int)PTR_ERR(handle);

again:
    depth = ext_depth(i);
    if (end < EXT_TRUNCATE_END) {
        // A hole: the extent holding its end is split there first.
        path = ext4_ext_find_extent(i, end, nullptr);
        if (IS_ERR(path)) {
            ext4_journal_stop(handle);
            return (int)PTR_ERR(path);
        }
        depth = ext_depth(i);
        ext4_extent* ex = path[depth].p_ext;
        if (!ex) {
            if (depth) {
                EXT4_ERROR_INODE(i, "path[%d].p_hdr == NULL", depth);
                err = -EIO;
            }
            goto out;
        }

        ext4_lblk_t ee_block = le32_to_cpu(ex->ee_block);
        if (end >= ee_block && end < ee_block + ext4_ext_get_actual_len(ex) - 1) {
            int split_flag = 0;
            if (ext4_ext_is_uninitialized(ex))
                split_flag = EXT4_EXT_MARK_UNINIT1 | EXT4_EXT_MARK_UNINIT2;
            err = ext4_split_extent_at(handle, i, path, end + 1, split_flag,
                                       EXT4_GET_BLOCKS_PRE_IO | EXT4_GET_BLOCKS_METADATA_NOFAIL);
            if (err < 0)
                goto out;
            // The split may have reshaped the tree: walk from a fresh path.
            ext4_ext_drop_refs(path);
            if (IS_ERR(ext4_ext_find_extent(i, end, path))) {
                kfree(path);
                path = nullptr;
                err = -EIO;
                goto out;
            }
            depth = ext_depth(i);
        }
        // The walk starts at the leaf; every index level is visited again
        // (a saved count one above the real one; the root keeps the child
        // block number, which no entry count equals).
        for (k = 1; k < depth; k++)
            path[k].p_block = le16_to_cpu(path[k].p_hdr->eh_entries) + 1;
        k = depth;
    } else {
        path = static_cast<ext4_ext_path*>(kzalloc(sizeof(ext4_ext_path) * (depth + 1), GFP_NOFS));
        if (path == nullptr) {
            ext4_journal_stop(handle);
            return -ENOMEM;
        }
        path[0].p_depth = (u16)depth;
        path[0].p_hdr = ext_inode_hdr(i);
        k = 0;
        if (__ext4_ext_check(__func__, __LINE__, i, path[0].p_hdr, depth)) {
            err = -EIO;
            goto out;
        }
    }
    err = 0;

    while (k >= 0 && err == 0) {
        if (k == depth) {
            err = ext4_ext_rm_leaf(handle, i, path, &partial_cluster, start, end);
            brelse(path[k].p_bh);
            path[k].p_bh = nullptr;
            k--;
            continue;
        }

        if (!path[k].p_hdr)
            path[k].p_hdr = ext_block_hdr(path[k].p_bh);

        if (!path[k].p_idx) {
            path[k].p_idx = EXT_LAST_INDEX(path[k].p_hdr);
            path[k].p_block = le16_to_cpu(path[k].p_hdr->eh_entries) + 1;
        } else {
            path[k].p_idx--;
        }

        if (ext4_ext_more_to_rm(path + k)) {
            memset(path + k + 1, 0, sizeof(*path));
            buffer_head* bh = sb_bread(sb, ext4_idx_pblock(path[k].p_idx));
            if (!bh) {
                err = -EIO;
                break;
            }
            if (WARN_ON(k + 1 > depth)) {
                brelse(bh);
                err = -EIO;
                break;
            }
            if (ext4_ext_check_node(__func__, __LINE__, i, path, k + 1, bh, depth - k - 1)) {
                brelse(bh);
                err = -EIO;
                break;
            }
            path[k + 1].p_bh = bh;
            path[k].p_block = le16_to_cpu(path[k].p_hdr->eh_entries);
            k++;
        } else {
            if (path[k].p_hdr->eh_entries == 0 && k > 0)
                err = ext4_ext_rm_idx(handle, i, path, k);
            if (k > 0) {
                brelse(path[k].p_bh);
                path[k].p_bh = nullptr;
            }
            k--;
        }
    }

    if (partial_cluster && path->p_hdr->eh_entries == 0) {
        ext4_incore_super* sbi = EXT4_SB(sb);
        int flags = EXT4_FREE_FORGET;
        if (S_ISDIR(i->i_mode) || S_ISLNK(i->i_mode))
            flags |= EXT4_FREE_METADATA;
        ext4_free_blocks(handle, i, nullptr, EXT4_C2B(sbi, partial_cluster), sbi->s_cluster_ratio, flags);
        partial_cluster = 0;
    }

    // An emptied tree goes back to an empty root.
    if (path->p_hdr->eh_entries == 0) {
        err = ext4_ext_get_access(handle, i, path);
        if (err == 0) {
            ext_inode_hdr(i)->eh_depth = 0;
            ext_inode_hdr(i)->eh_max = cpu_to_le16(4);
            err = ext4_ext_dirty(handle, i, path);
        }
    }
out:
    ext4_ext_free_path(path);
    path = nullptr;
    if (err == -EAGAIN)
        goto again;
    ext4_journal_stop(handle);
    return err;
}

// The written extents from block from on: what a failed write past the
// end of file instantiated there, a preallocation's unwritten extents
// left alone.  Each goes whole, or its tail past the size: no split.
static int ext4_ext_remove_written(inode* i, ext4_lblk_t from)
{
    while (from < EXT_MAX_BLOCKS) {
        ext4_lblk_t start, end;
        {
            ext4_ext_path_ref path(ext4_ext_find_extent(i, from, nullptr));
            if (IS_ERR(path.get()))
                return (int)PTR_ERR(path.get());
            const ext4_extent* ex = path.get()[ext_depth(i)].p_ext;
            ext4_lblk_t ee_block = ex ? le32_to_cpu(ex->ee_block) : 0;
            ext4_lblk_t ee_end = ex ? ee_block + ext4_ext_get_actual_len(ex) : 0;
            if (!ex || ee_end <= from) {
                const ext4_lblk_t next = ext4_ext_next_allocated_block(path.get());
                if (next <= from)
                    return 0;
                from = next;
                continue;
            }
            start = max(from, ee_block);
            end = ee_end - 1;
            if (ext4_ext_is_uninitialized(ex)) {
                from = ee_end;
                continue;
            }
        }
        ext4_es_remove_extent(i, start, end - start + 1);
        if (int err = ext4_ext_remove_space(i, start, end))
            return err;
        from = end + 1;
    }
    return 0;
}

void ext4_ext_truncate(inode* i, bool failed_write)
{
    address_space* mapping = i->i_mapping;
    super_block* sb = i->i_sb;
    ext4_lblk_t last_block;
    handle_t* handle;
    loff_t page_len;
    int err = 0;

    // No completion may convert blocks that are about to go.
    ext4_flush_unwritten_io(i);

    int credits = ext4_writepage_trans_blocks(i);
    handle = ext4_journal_start(i, EXT4_HT_TRUNCATE, credits);
    if (IS_ERR(handle))
        return;

    if (i->i_size % PAGE_SIZE != 0) {
        page_len = PAGE_SIZE - (i->i_size & (PAGE_SIZE - 1));
        err = ext4_discard_partial_page_buffers(handle, mapping, i->i_size, page_len, 0);
        if (err)
            goto out_stop;
    }

    if (ext4_orphan_add(handle, i))
        goto out_stop;

    down_write(&EXT4_I(i)->i_data_sem);
    ext4_discard_preallocations(i);
    EXT4_I(i)->i_disksize = i->i_size;
    ext4_mark_inode_dirty(handle, i);

    last_block = (ext4_lblk_t)((i->i_size + sb->s_blocksize - 1) >> EXT4_BLOCK_SIZE_BITS(sb));
    // The removal runs in its own handle, nested in this one.  Clusters
    // are shared at the edges of a removed range: there the failed write
    // cuts everything, as a truncation does.
    if (failed_write && EXT4_SB(sb)->s_cluster_ratio == 1) {
        err = ext4_ext_remove_written(i, last_block);
    } else {
        ext4_es_remove_extent(i, last_block, EXT_MAX_BLOCKS - last_block);
        err = ext4_ext_remove_space(i, last_block, EXT_TRUNCATE_END);
    }
    if (IS_SYNC(i))
        ext4_handle_sync(handle);
    up_write(&EXT4_I(i)->i_data_sem);

out_stop:
    if (i->i_nlink)
        ext4_orphan_del(handle, i);
    i->i_mtime = i->i_ctime = ext4_current_time(i);
    ext4_mark_inode_dirty(handle, i);
    ext4_journal_stop(handle);
    (void)err;
}

// The punch proper, under i_mutex and the invalidation lock: the pages of
// the range go, then the partial blocks at its ends are zeroed and the
// blocks freed.
static int ext4_ext_punch_hole_locked(inode* i, loff_t offset, loff_t length)
{
    super_block* sb = i->i_sb;
    ext4_lblk_t first_block, stop_block;
    address_space* mapping = i->i_mapping;
    handle_t* handle;
    loff_t first_page, last_page, page_len;
    loff_t first_page_offset, last_page_offset;
    int credits, err = 0;

    first_page = (offset + PAGE_SIZE - 1) >> PAGE_SHIFT;
    last_page = (offset + length) >> PAGE_SHIFT;
    first_page_offset = first_page << PAGE_SHIFT;
    last_page_offset = last_page << PAGE_SHIFT;

    if (last_page_offset > first_page_offset)
        truncate_pagecache_range(i, first_page_offset, last_page_offset - 1);

    err = ext4_flush_unwritten_io(i);
    if (err)
        return err;

    credits = ext4_writepage_trans_blocks(i);
    handle = ext4_journal_start(i, EXT4_HT_TRUNCATE, credits);
    if (IS_ERR(handle))
        return (int)PTR_ERR(handle);

    // Zero the partial pages at both ends.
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
    // The rest of the page after the size.
    if (i->i_size >> PAGE_SHIFT == last_page && i->i_size % PAGE_SIZE != 0) {
        page_len = PAGE_SIZE - (i->i_size & (PAGE_SIZE - 1));
        if (page_len > 0) {
            err = ext4_discard_partial_page_buffers(handle, mapping, i->i_size, page_len, 0);
            if (err)
                goto out;
        }
    }

    first_block = (ext4_lblk_t)((offset + sb->s_blocksize - 1) >> EXT4_BLOCK_SIZE_BITS(sb));
    stop_block = (ext4_lblk_t)((offset + length) >> EXT4_BLOCK_SIZE_BITS(sb));
    if (first_block >= stop_block)
        goto out;

    down_write(&EXT4_I(i)->i_data_sem);
    ext4_discard_preallocations(i);
    ext4_es_remove_extent(i, first_block, stop_block - first_block);
    err = ext4_ext_remove_space(i, first_block, stop_block - 1);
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

int ext4_ext_punch_hole(file* f, loff_t offset, loff_t length)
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

    if (offset + length > i->i_size)
        length = (i->i_size & ~(loff_t)(PAGE_SIZE - 1)) + PAGE_SIZE - offset;

    // No unlocked direct I/O while blocks go away; what is in flight ends
    // first, before the invalidation lock, which its page pins may fault on.
    ext4_set_inode_state(i, EXT4_STATE_DIOREAD_LOCK);
    smp_mb();
    inode_dio_wait(i);
    {
        // No fault, read or readahead brings a page of the range back, nor
        // maps a block to it, from before the pages go until the blocks do.
        invalidate_lock_guard inval(mapping);
        err = ext4_ext_punch_hole_locked(i, offset, length);
    }
    ext4_clear_inode_state(i, EXT4_STATE_DIOREAD_LOCK);
    return err;
}

}  // extern "C"
