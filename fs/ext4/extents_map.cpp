// Mapping logical blocks of an extent-mapped file: lookups (with holes
// cached in the extent status tree), allocation of new extents between
// their neighbours, clusters shared with neighbouring extents under
// bigalloc, and the settling of delayed-allocation reservations.
#include "extents_internal.h"
#include "extents_status.h"
#include "mballoc.h"
#include <drelm/slab.h>
#include <drelm/printk.h>

namespace {

// The left neighbour of a hole at *logical: the last block of the found
// extent and its physical block, or 0/0.
int ext4_ext_search_left(inode* i, ext4_ext_path* path, ext4_lblk_t* logical, ext4_fsblk_t* phys)
{
    if (unlikely(path == nullptr)) {
        EXT4_ERROR_INODE(i, "path == NULL *logical %d!", *logical);
        return -EIO;
    }
    int depth = path->p_depth;
    *phys = 0;
    if (depth == 0 && path->p_ext == nullptr)
        return 0;

    ext4_extent* ex = path[depth].p_ext;
    int ee_len = ext4_ext_get_actual_len(ex);
    if (*logical < le32_to_cpu(ex->ee_block)) {
        if (unlikely(EXT_FIRST_EXTENT(path[depth].p_hdr) != ex)) {
            EXT4_ERROR_INODE(i, "EXT_FIRST_EXTENT != ex *logical %d ee_block %d!", *logical,
                             le32_to_cpu(ex->ee_block));
            return -EIO;
        }
        while (--depth >= 0) {
            ext4_extent_idx* ix = path[depth].p_idx;
            if (unlikely(ix != EXT_FIRST_INDEX(path[depth].p_hdr))) {
                EXT4_ERROR_INODE(i, "ix (%d) != EXT_FIRST_INDEX (%d) (depth %d)!",
                                 ix != nullptr ? le32_to_cpu(ix->ei_block) : 0,
                                 EXT_FIRST_INDEX(path[depth].p_hdr) != nullptr
                                     ? le32_to_cpu(EXT_FIRST_INDEX(path[depth].p_hdr)->ei_block)
                                     : 0,
                                 depth);
                return -EIO;
            }
        }
        return 0;
    }

    if (unlikely(*logical < (le32_to_cpu(ex->ee_block) + ee_len))) {
        EXT4_ERROR_INODE(i, "logical %d < ee_block %d + ee_len %d!", *logical, le32_to_cpu(ex->ee_block),
                         ee_len);
        return -EIO;
    }
    *logical = le32_to_cpu(ex->ee_block) + ee_len - 1;
    *phys = ext4_ext_pblock(ex) + ee_len - 1;
    return 0;
}

// The right neighbour of a hole at *logical: the first extent after it,
// reading the leftmost path of the next subtree when the leaf is done.
int ext4_ext_search_right(inode* i, ext4_ext_path* path, ext4_lblk_t* logical, ext4_fsblk_t* phys,
                          ext4_extent* ret_ex, bool* found)
{
    if (unlikely(path == nullptr)) {
        EXT4_ERROR_INODE(i, "path == NULL *logical %d!", *logical);
        return -EIO;
    }
    int depth = path->p_depth;
    *phys = 0;
    if (depth == 0 && path->p_ext == nullptr)
        return 0;

    ext4_extent* ex = path[depth].p_ext;
    int ee_len = ext4_ext_get_actual_len(ex);
    if (*logical < le32_to_cpu(ex->ee_block)) {
        if (unlikely(EXT_FIRST_EXTENT(path[depth].p_hdr) != ex)) {
            EXT4_ERROR_INODE(i, "first_extent(path[%d].p_hdr) != ex", depth);
            return -EIO;
        }
        while (--depth >= 0) {
            ext4_extent_idx* ix = path[depth].p_idx;
            if (unlikely(ix != EXT_FIRST_INDEX(path[depth].p_hdr))) {
                EXT4_ERROR_INODE(i, "ix != EXT_FIRST_INDEX *logical %d!", *logical);
                return -EIO;
            }
        }
        goto found_extent;
    }

    if (unlikely(*logical < (le32_to_cpu(ex->ee_block) + ee_len))) {
        EXT4_ERROR_INODE(i, "logical %d < ee_block %d + ee_len %d!", *logical, le32_to_cpu(ex->ee_block),
                         ee_len);
        return -EIO;
    }

    if (ex != EXT_LAST_EXTENT(path[depth].p_hdr)) {
        ex++;
        goto found_extent;
    }

    {
        // The leaf is done: climb to an index level with a next entry.
        ext4_extent_idx* ix = nullptr;
        while (--depth >= 0) {
            ix = path[depth].p_idx;
            if (ix != EXT_LAST_INDEX(path[depth].p_hdr))
                break;
        }
        if (depth < 0)
            return 0;

        ix++;
        ext4_fsblk_t block = ext4_idx_pblock(ix);
        ext4_extent_header* eh;
        buffer_head* bh;
        while (++depth < path->p_depth) {
            bh = sb_bread(i->i_sb, block);
            if (bh == nullptr)
                return -EIO;
            eh = ext_block_hdr(bh);
            if (__ext4_ext_check_block(__func__, __LINE__, i, eh, path->p_depth - depth, bh)) {
                put_bh(bh);
                return -EIO;
            }
            ix = EXT_FIRST_INDEX(eh);
            block = ext4_idx_pblock(ix);
            put_bh(bh);
        }

        bh = sb_bread(i->i_sb, block);
        if (bh == nullptr)
            return -EIO;
        eh = ext_block_hdr(bh);
        if (__ext4_ext_check_block(__func__, __LINE__, i, eh, path->p_depth - depth, bh)) {
            put_bh(bh);
            return -EIO;
        }
        ex = EXT_FIRST_EXTENT(eh);
        *logical = le32_to_cpu(ex->ee_block);
        *phys = ext4_ext_pblock(ex);
        // The buffer goes: the caller keeps a copy.
        *ret_ex = *ex;
        *found = true;
        put_bh(bh);
        return 0;
    }

found_extent:
    *logical = le32_to_cpu(ex->ee_block);
    *phys = ext4_ext_pblock(ex);
    *ret_ex = *ex;
    *found = true;
    return 0;
}

// Caches the hole around `block` found by a lookup.
void ext4_ext_put_gap_in_cache(inode* i, ext4_ext_path* path, ext4_lblk_t block)
{
    int depth = ext_depth(i);
    ext4_extent* ex = path[depth].p_ext;
    ext4_lblk_t lblock, len;
    if (ex == nullptr)
        return;

    if (block < le32_to_cpu(ex->ee_block)) {
        lblock = block;
        len = le32_to_cpu(ex->ee_block) - block;
    } else if (block >= le32_to_cpu(ex->ee_block) + ext4_ext_get_actual_len(ex)) {
        lblock = le32_to_cpu(ex->ee_block) + ext4_ext_get_actual_len(ex);
        ext4_lblk_t next = ext4_ext_next_allocated_block(path);
        if (next == lblock)
            return;
        len = next - lblock;
    } else {
        return;
    }

    // A delayed run inside the gap is newer than the tree.
    ext4_es_cache_hole(i, lblock, len);
}

// Serves a request from a cluster that the extent already occupies.
int get_implied_cluster_alloc(super_block* sb, ext4_map_request* map, ext4_extent* ex, ext4_ext_path* path)
{
    ext4_incore_super* sbi = EXT4_SB(sb);
    ext4_lblk_t c_offset = map->m_lblk & (sbi->s_cluster_ratio - 1);
    ext4_lblk_t ex_cluster_start = EXT4_B2C(sbi, le32_to_cpu(ex->ee_block));
    ext4_lblk_t ex_cluster_end = EXT4_B2C(sbi, le32_to_cpu(ex->ee_block) + ext4_ext_get_actual_len(ex) - 1);
    ext4_lblk_t rr_cluster_start = EXT4_B2C(sbi, map->m_lblk);

    if (ex_cluster_start == rr_cluster_start || ex_cluster_end == rr_cluster_start) {
        ext4_fsblk_t pblk = ext4_ext_pblock(ex);
        if (ex_cluster_end == rr_cluster_start)
            pblk += ext4_ext_get_actual_len(ex) - 1;
        map->m_pblk = (pblk & ~((ext4_fsblk_t)sbi->s_cluster_ratio - 1)) + c_offset;
        map->m_len = min(map->m_len, (unsigned)sbi->s_cluster_ratio - c_offset);

        ext4_lblk_t ee_start = le32_to_cpu(ex->ee_block);
        if (map->m_lblk < ee_start)
            map->m_len = min(map->m_len, ee_start - map->m_lblk);
        else if (map->m_lblk > ee_start) {
            ext4_lblk_t next = ext4_ext_next_allocated_block(path);
            map->m_len = min(map->m_len, next - map->m_lblk);
        }
        return 1;
    }
    return 0;
}

}  // namespace

extern "C" {

unsigned int get_reserved_cluster_alloc(inode* i, ext4_lblk_t lblk_start, unsigned int num_blks)
{
    ext4_incore_super* sbi = EXT4_SB(i->i_sb);
    if (num_blks == 0)
        return 0;
    ext4_lblk_t alloc_cluster_start = EXT4_B2C(sbi, lblk_start);
    ext4_lblk_t alloc_cluster_end = EXT4_B2C(sbi, lblk_start + num_blks - 1);
    unsigned int allocated_clusters = alloc_cluster_end - alloc_cluster_start + 1;

    // A delayed block before the range in its first cluster keeps that
    // cluster's reservation; likewise after the range in its last.
    ext4_lblk_t lblk_from = lblk_start & ~((ext4_lblk_t)sbi->s_cluster_ratio - 1);
    ext4_lblk_t lblk_to = lblk_start - 1;
    if (lblk_from < lblk_start && ext4_find_delalloc_range(i, lblk_from, lblk_to))
        allocated_clusters--;

    lblk_from = lblk_start + num_blks;
    lblk_to = lblk_from + (sbi->s_cluster_ratio - (lblk_from & (sbi->s_cluster_ratio - 1))) %
                              sbi->s_cluster_ratio;
    if (allocated_clusters && (lblk_from & (sbi->s_cluster_ratio - 1)) && lblk_to > lblk_from &&
        ext4_find_delalloc_range(i, lblk_from, lblk_to - 1))
        allocated_clusters--;
    return allocated_clusters;
}

int check_eofblocks_fl(handle_t* handle, inode* i, ext4_lblk_t lblk, ext4_ext_path* path, unsigned int len)
{
    if (!ext4_test_inode_flag(i, EXT4_INODE_EOFBLOCKS))
        return 0;

    int depth = ext_depth(i);
    ext4_extent_header* eh = path[depth].p_hdr;
    if (unlikely(!eh->eh_entries))
        goto out;

    {
        ext4_extent* last_ex = EXT_LAST_EXTENT(eh);
        // Only a write reaching the end of the file's last extent clears
        // the flag: every index level must sit on its last entry.
        if (lblk + len < le32_to_cpu(last_ex->ee_block) + ext4_ext_get_actual_len(last_ex))
            return 0;
        for (int d = depth - 1; d >= 0; d--)
            if (path[d].p_idx != EXT_LAST_INDEX(path[d].p_hdr))
                return 0;
    }
out:
    ext4_clear_inode_flag(i, EXT4_INODE_EOFBLOCKS);
    return ext4_mark_inode_dirty(handle, i);
}

int ext4_find_delalloc_range(inode* i, ext4_lblk_t lblk_start, ext4_lblk_t lblk_end)
{
    extent_status es;
    ext4_es_find_delayed_extent(i, lblk_start, &es);
    if (es.es_len == 0)
        return 0;
    if (es.es_lblk <= lblk_start && lblk_start < es.es_lblk + es.es_len)
        return 1;
    if (lblk_start <= es.es_lblk && es.es_lblk <= lblk_end)
        return 1;
    return 0;
}

int ext4_find_delalloc_cluster(inode* i, ext4_lblk_t lblk)
{
    ext4_incore_super* sbi = EXT4_SB(i->i_sb);
    ext4_lblk_t lblk_start = EXT4_LBLK_CMASK(sbi, lblk);
    ext4_lblk_t lblk_end = lblk_start + sbi->s_cluster_ratio - 1;
    return ext4_find_delalloc_range(i, lblk_start, lblk_end);
}

int ext4_ext_map_blocks(handle_t* handle, inode* i, ext4_map_request* map, int flags)
{
    ext4_ext_path* path = nullptr;
    ext4_extent newex, *ex, right_ex;
    bool have_right = false;
    ext4_incore_super* sbi = EXT4_SB(i->i_sb);
    ext4_fsblk_t newblock = 0;
    int free_on_err = 0, err = 0, depth, ret;
    unsigned int allocated = 0, offset = 0;
    unsigned int allocated_clusters = 0;
    ext4_alloc_request ar;
    ext4_io_end* io = EXT4_I(i)->cur_aio_dio;
    ext4_lblk_t cluster_offset;
    int set_unwritten = 0;
    bh_ref record;  // the inode's record, while an allocation changes the tree

    path = ext4_ext_find_extent(i, map->m_lblk, nullptr);
    if (IS_ERR(path)) {
        err = (int)PTR_ERR(path);
        path = nullptr;
        goto out2;
    }

    depth = ext_depth(i);
    if (unlikely(path[depth].p_ext == nullptr && depth != 0)) {
        EXT4_ERROR_INODE(i, "bad extent address lblock: %lu, depth: %d pblock %lld",
                         (unsigned long)map->m_lblk, depth, (long long)path[depth].p_block);
        err = -EIO;
        goto out2;
    }

    ex = path[depth].p_ext;
    if (ex) {
        ext4_lblk_t ee_block = le32_to_cpu(ex->ee_block);
        ext4_fsblk_t ee_start = ext4_ext_pblock(ex);
        unsigned short ee_len = (unsigned short)ext4_ext_get_actual_len(ex);

        if (ext4_in_range(map->m_lblk, ee_block, ee_len)) {
            newblock = map->m_lblk - ee_block + ee_start;
            allocated = ee_len - (map->m_lblk - ee_block);
            if (!ext4_ext_is_uninitialized(ex)) {
                map->m_flags |= EXT4_MAP_MAPPED;
                map->m_pblk = newblock;
                if (allocated > map->m_len)
                    allocated = map->m_len;
                map->m_len = allocated;
                goto out2;
            }
            ret = ext4_ext_handle_uninitialized_extents(handle, i, map, path, flags, allocated, newblock);
            // The handler released the path it was given.
            path = nullptr;
            return ret;
        }
    }

    if ((sbi->s_cluster_ratio > 1) && ext4_find_delalloc_cluster(i, map->m_lblk))
        map->m_flags |= EXT4_MAP_FROM_CLUSTER;

    if ((flags & EXT4_GET_BLOCKS_CREATE) == 0) {
        if ((flags & EXT4_GET_BLOCKS_NO_PUT_HOLE) == 0)
            ext4_ext_put_gap_in_cache(i, path, map->m_lblk);
        goto out2;
    }

    // Allocation.  The inode's record is read and held first: once the
    // extent is in the root or a leaf, failing to read the record to
    // update it would free blocks the tree in memory still names, and the
    // next inode write would store them.  Read, never made up: should the
    // allocation fail, nothing writes the record over a made-up block.
    {
        ext4_iloc iloc;
        err = __ext4_get_inode_loc(i, &iloc, 0);
        if (err)
            goto out2;
        record.reset(iloc.bh);
    }
    map->m_flags &= ~EXT4_MAP_FROM_CLUSTER;
    newex.ee_block = cpu_to_le32(map->m_lblk);
    cluster_offset = map->m_lblk & (sbi->s_cluster_ratio - 1);

    if (cluster_offset && ex && get_implied_cluster_alloc(i->i_sb, map, ex, path)) {
        ar.len = allocated = map->m_len;
        newblock = map->m_pblk;
        map->m_flags |= EXT4_MAP_FROM_CLUSTER;
        goto got_allocated_blocks;
    }

    ar.lleft = map->m_lblk;
    err = ext4_ext_search_left(i, path, &ar.lleft, &ar.pleft);
    if (err)
        goto out2;
    ar.lright = map->m_lblk;
    err = ext4_ext_search_right(i, path, &ar.lright, &ar.pright, &right_ex, &have_right);
    if (err)
        goto out2;

    if ((sbi->s_cluster_ratio > 1) && have_right && get_implied_cluster_alloc(i->i_sb, map, &right_ex, path)) {
        ar.len = allocated = map->m_len;
        newblock = map->m_pblk;
        map->m_flags |= EXT4_MAP_FROM_CLUSTER;
        goto got_allocated_blocks;
    }

    if (map->m_len > EXT_INIT_MAX_LEN && !(flags & EXT4_GET_BLOCKS_UNINIT_EXT))
        map->m_len = EXT_INIT_MAX_LEN;
    else if (map->m_len > EXT_UNINIT_MAX_LEN && (flags & EXT4_GET_BLOCKS_UNINIT_EXT))
        map->m_len = EXT_UNINIT_MAX_LEN;

    // The new extent must not run into the next one.
    newex.ee_len = cpu_to_le16(map->m_len);
    {
        ext4_lblk_t b1 = le32_to_cpu(newex.ee_block);
        unsigned int len1 = ext4_ext_get_actual_len(&newex);
        ext4_lblk_t b2;
        if (ex) {
            b2 = EXT4_LBLK_CMASK(sbi, le32_to_cpu(ex->ee_block));
            if (b2 < b1) {
                b2 = ext4_ext_next_allocated_block(path);
                if (b2 != EXT_MAX_BLOCKS)
                    b2 = EXT4_LBLK_CMASK(sbi, b2);
            }
        } else {
            b2 = EXT_MAX_BLOCKS;
        }
        if (b1 + len1 < b1) {
            len1 = EXT_MAX_BLOCKS - b1;
            newex.ee_len = cpu_to_le16(len1);
        }
        if (b2 != EXT_MAX_BLOCKS && b1 + len1 > b2)
            len1 = b2 - b1;
        allocated = len1;
    }

    ar.inode = i;
    ar.goal = ext4_ext_find_goal(i, path, map->m_lblk);
    ar.logical = map->m_lblk;
    // Clusters are allocated whole, aligned to the logical offset.
    offset = map->m_lblk & (sbi->s_cluster_ratio - 1);
    ar.len = EXT4_NUM_B2C(sbi, offset + allocated);
    ar.goal -= offset;
    ar.logical -= offset;
    if (S_ISREG(i->i_mode))
        ar.flags = EXT4_ALLOC_DATA;
    else
        ar.flags = 0;
    if (flags & EXT4_GET_BLOCKS_NO_NORMALIZE)
        ar.flags |= EXT4_ALLOC_NO_PREALLOC;
    newblock = ext4_mb_new_blocks(handle, &ar, &err);
    if (!newblock)
        goto out2;
    free_on_err = 1;
    allocated_clusters = ar.len;
    ar.len = EXT4_C2B(sbi, ar.len) - offset;
    if (ar.len > allocated)
        ar.len = allocated;

got_allocated_blocks:
    ext4_ext_store_pblock(&newex, newblock + offset);
    newex.ee_len = cpu_to_le16(ar.len);
    if (flags & EXT4_GET_BLOCKS_UNINIT_EXT) {
        ext4_ext_mark_uninitialized(&newex);
        map->m_flags |= EXT4_MAP_UNWRITTEN;
        if (flags & EXT4_GET_BLOCKS_PRE_IO)
            set_unwritten = 1;
        if (ext4_should_dioread_nolock(i))
            map->m_flags |= EXT4_MAP_UNINIT;
    }

    err = 0;
    if ((flags & EXT4_GET_BLOCKS_KEEP_SIZE) == 0)
        err = check_eofblocks_fl(handle, i, map->m_lblk, path, ar.len);
    if (!err)
        err = ext4_ext_insert_extent(handle, i, path, &newex, flags);

    if (!err && set_unwritten) {
        if (io && !(io->flag & EXT4_IO_END_UNWRITTEN)) {
            io->flag |= EXT4_IO_END_UNWRITTEN;
            atomic_inc(&EXT4_I(i)->i_unwritten);
        } else if (!io) {
            ext4_set_inode_state(i, EXT4_STATE_DIO_UNWRITTEN);
        }
    }

    if (err) {
        // Blocks of a cluster the file held already are not ours to free.
        // Either way the delayed blocks stay delayed and keep their
        // reservation for the pass that maps them, or the page release
        // that drops them.
        if (free_on_err) {
            int fb_flags = (flags & EXT4_GET_BLOCKS_DELALLOC_RESERVE) ? EXT4_FREE_NO_QUOTA_UPDATE : 0;
            ext4_discard_preallocations(i);
            ext4_free_blocks(handle, i, nullptr, ext4_ext_pblock(&newex), ext4_ext_get_actual_len(&newex),
                             fb_flags);
        }
        goto out2;
    }

    // The extent may have merged into a neighbour: report what was asked.
    newblock = ext4_ext_pblock(&newex);
    allocated = ext4_ext_get_actual_len(&newex);
    if (allocated > map->m_len)
        allocated = map->m_len;
    map->m_flags |= EXT4_MAP_NEW;

    if (flags & EXT4_GET_BLOCKS_DELALLOC_RESERVE) {
        unsigned int reserved_clusters = get_reserved_cluster_alloc(i, map->m_lblk, allocated);
        if (map->m_flags & EXT4_MAP_FROM_CLUSTER) {
            // Also with no cluster to give back: tree blocks the insert
            // took count against the metadata reserved for it.
            ext4_da_update_reserve_space(i, (int)reserved_clusters, 0);
        } else {
            BUG_ON(allocated_clusters < reserved_clusters);
            // A cluster whose reservation delayed blocks outside the
            // range still hold keeps it, on the volume's count as well,
            // until they are written or dropped.
            if (reserved_clusters < allocated_clusters) {
                ext4_incore_inode* ei = EXT4_I(i);
                int reservation = (int)(allocated_clusters - reserved_clusters);
                spin_lock(&ei->i_block_reservation_lock);
                ei->i_reserved_data_blocks += reservation;
                percpu_counter_add(&sbi->s_dirtyclusters_counter, reservation);
                spin_unlock(&ei->i_block_reservation_lock);
            }
            ext4_da_update_reserve_space(i, (int)allocated_clusters, 1);
        }
    }

    if ((flags & EXT4_GET_BLOCKS_UNINIT_EXT) == 0)
        ext4_update_inode_fsync_trans(handle, i, 1);
    else
        ext4_update_inode_fsync_trans(handle, i, 0);

    map->m_flags |= EXT4_MAP_MAPPED;
    map->m_pblk = newblock;
    map->m_len = allocated;

out2:
    ext4_ext_free_path(path);
    return err ? err : (int)allocated;
}

}  // extern "C"
