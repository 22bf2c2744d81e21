// Unwritten extents met by block mapping: reported to lookups, split
// around a direct write before its I/O and converted when it completes,
// and converted at once for buffered write-out, by splitting or, for
// short extents inside the file, by writing zeroes over the rest.
#include "extents_internal.h"
#include "extents_status.h"
#include <drelm/blkdev.h>
#include <drelm/buffer_head.h>

namespace {

// The block past the file's data, raised to the end of the request.
ext4_lblk_t eof_block_of(inode* i, ext4_map_request* map)
{
    // The size is rounded up to whole blocks: with 4096-byte blocks a size of 5000 gives (5000 +
    // 4095) >> 12 = 2. A request for 4 blocks at block 10 then lifts the result to 14, so an
    // extent that ends at block 14 or before still counts as inside the file.
    ext4_lblk_t eof_block = (ext4_lblk_t)((i_size_read(i) + i->i_sb->s_blocksize - 1) >> i->i_sb->s_blocksize_bits);
    if (eof_block < map->m_lblk + map->m_len)
        eof_block = map->m_lblk + map->m_len;
    return eof_block;
}

// Isolates the request with up to two cuts, the one at its end first and then the one at its
// start. For an extent of 50 blocks at 100 and a request for 10 at 110, it cuts at 120, then at
// 110, and returns 10. A request for 20 at 140 runs past the extent, so it gets the start cut
// alone and returns 50 - 40 = 10. The path must lead to the extent that holds m_lblk.
int ext4_split_extent(handle_t* handle, inode* i, ext4_ext_path* path, ext4_map_request* map, int split_flag,
                      int flags)
{
    ext4_lblk_t ee_block;
    ext4_extent* ex;
    unsigned int ee_len, depth;
    int err = 0;
    int uninitialized;
    int split_flag1, flags1;
    int allocated = map->m_len;

    depth = ext_depth(i);
    ex = path[depth].p_ext;
    ee_block = le32_to_cpu(ex->ee_block);
    ee_len = ext4_ext_get_actual_len(ex);
    uninitialized = ext4_ext_is_uninitialized(ex);

    if (map->m_lblk + map->m_len < ee_block + ee_len) {
        split_flag1 = split_flag & EXT4_EXT_MAY_ZEROOUT;
        flags1 = flags | EXT4_GET_BLOCKS_PRE_IO;
        // Both halves keep the unwritten mark here, because the left one still holds the blocks
        // before the request; the second cut settles the final state.
        if (uninitialized)
            split_flag1 |= EXT4_EXT_MARK_UNINIT1 | EXT4_EXT_MARK_UNINIT2;
        // Seen from the end cut, the request lies in the left half, so the caller's mark for valid
        // data moves from the second half to the first. Without this the zeroing fallback would
        // overwrite data already on disk.
        if (split_flag & EXT4_EXT_DATA_VALID2)
            split_flag1 |= EXT4_EXT_DATA_VALID1;
        err = ext4_split_extent_at(handle, i, path, map->m_lblk + map->m_len, split_flag1, flags1);
        if (err)
            return err;
    } else {
        allocated = ee_len - (map->m_lblk - ee_block);
    }

    // The first cut may have inserted an extent, so the old path can't be trusted for the second.
    // The unwritten state is read again too: if the first cut fell back to zeroing, the extent is
    // now written and must not be marked unwritten below.
    ext4_ext_drop_refs(path);
    path = ext4_ext_find_extent(i, map->m_lblk, path);
    if (IS_ERR(path))
        return (int)PTR_ERR(path);
    depth = ext_depth(i);
    ex = path[depth].p_ext;
    uninitialized = ext4_ext_is_uninitialized(ex);
    split_flag1 = 0;

    // Equality matters here: when the request starts with the extent there is nothing to cut, but
    // ext4_split_extent_at still has to set or clear the unwritten mark of the front piece.
    if (map->m_lblk >= ee_block) {
        split_flag1 = split_flag & EXT4_EXT_DATA_VALID2;
        if (uninitialized) {
            split_flag1 |= EXT4_EXT_MARK_UNINIT1;
            // EXT4_EXT_MARK_UNINIT2 decides the fate of the piece that starts at m_lblk.
            // ext4_split_unwritten_extents passes it and the piece stays unwritten;
            // ext4_ext_convert_to_initialized leaves it out and the piece turns written.
            split_flag1 |= split_flag & (EXT4_EXT_MAY_ZEROOUT | EXT4_EXT_MARK_UNINIT2);
        }
        err = ext4_split_extent_at(handle, i, path, map->m_lblk, split_flag1, flags);
        if (err)
            return err;
    }
    return allocated;
}

// Cuts the request out as an extent of its own but leaves it unwritten, unless the split falls
// back to zeroing. It serves both the preparation of a direct write and its completion, where
// EXT4_GET_BLOCKS_CONVERT tells that the data is already on disk.
int ext4_split_unwritten_extents(handle_t* handle, inode* i, ext4_map_request* map, ext4_ext_path* path,
                                 int flags)
{
    ext4_lblk_t eof_block = eof_block_of(i, map);
    int depth = ext_depth(i);
    ext4_extent* ex = path[depth].p_ext;
    ext4_lblk_t ee_block = le32_to_cpu(ex->ee_block);
    unsigned int ee_len = ext4_ext_get_actual_len(ex);

    // The zeroing fallback turns the whole extent written, so it is allowed just for extents that
    // end by eof_block. An extent of 50 blocks at 100 ends at 150: with eof_block 140 the split
    // has to succeed or fail with its error.
    int split_flag = ee_block + ee_len <= eof_block ? EXT4_EXT_MAY_ZEROOUT : 0;
    split_flag |= EXT4_EXT_MARK_UNINIT2;
    if (flags & EXT4_GET_BLOCKS_CONVERT)
        split_flag |= EXT4_EXT_DATA_VALID2;
    // With this flag ext4_split_extent_at skips the merge when there is nothing to cut, so the
    // range isn't joined to a neighbour before its conversion.
    flags |= EXT4_GET_BLOCKS_PRE_IO;
    return ext4_split_extent(handle, i, path, map, split_flag, flags);
}

// Converts the written range of a buffered write out of an unwritten
// extent; returns the blocks now written from m_lblk.  Of the mapping's
// flags only the tree blocks' source reaches the split.
int ext4_ext_convert_to_initialized(handle_t* handle, inode* i, ext4_map_request* map, ext4_ext_path* path,
                                    int flags)
{
    ext4_incore_super* sbi = EXT4_SB(i->i_sb);
    ext4_extent_header* eh;
    ext4_map_request split_map;
    ext4_extent zero_ex;
    ext4_extent *ex, *abut_ex;
    ext4_lblk_t ee_block, eof_block;
    unsigned int ee_len, depth, map_len = map->m_len;
    int allocated = 0, max_zeroout = 0;
    int err = 0;
    int split_flag = 0;

    eof_block = eof_block_of(i, map);
    depth = ext_depth(i);
    eh = path[depth].p_hdr;
    ex = path[depth].p_ext;
    ee_block = le32_to_cpu(ex->ee_block);
    ee_len = ext4_ext_get_actual_len(ex);
    // Blocks from the write's start to the extent's end: 50 blocks at 100 and a write at 110 leave
    // 40.
    allocated = ee_len - (map->m_lblk - ee_block);
    // A zero length means that nothing was zeroed; the exit path tests it before it updates the
    // status cache.
    zero_ex.ee_len = 0;

    // A written left neighbour that ends where the write begins simply
    // grows over it.
    if (map->m_lblk == ee_block && map_len < ee_len && ex > EXT_FIRST_EXTENT(eh)) {
        abut_ex = ex - 1;
        ext4_lblk_t prev_lblk = le32_to_cpu(abut_ex->ee_block);
        unsigned int prev_len = ext4_ext_get_actual_len(abut_ex);
        ext4_fsblk_t prev_pblk = ext4_ext_pblock(abut_ex);
        ext4_fsblk_t ee_pblk = ext4_ext_pblock(ex);
        // The neighbour must touch the extent both in the file and on disk, and the sum must stay
        // below the limit for a written extent. Example: with 10 written blocks at 90 and 50
        // unwritten at 100, a write of 8 at 100 leaves 18 at 90 and 42 at 108. No extent is
        // inserted, and since map_len < ee_len the right one never becomes empty.
        if (!ext4_ext_is_uninitialized(abut_ex) && prev_lblk + prev_len == ee_block &&
            prev_pblk + prev_len == ee_pblk && prev_len < (EXT_INIT_MAX_LEN - map_len)) {
            err = ext4_ext_get_access(handle, i, path + depth);
            if (err)
                return err;
            ex->ee_block = cpu_to_le32(ee_block + map_len);
            ext4_ext_store_pblock(ex, ee_pblk + map_len);
            ex->ee_len = cpu_to_le16(ee_len - map_len);
            // The mark shares the length field, so storing the plain length has just dropped it.
            ext4_ext_mark_uninitialized(ex);
            abut_ex->ee_len = cpu_to_le16(prev_len + map_len);
            ext4_ext_dirty(handle, i, path + depth);
            // The written blocks now belong to the neighbour, so the path has to point there.
            path[depth].p_ext = abut_ex;
            return (int)map_len;
        }
    }

    // Converts kilobytes to blocks: 32 KB with 4096-byte blocks is 32 >> 2 = 8. For an extent that
    // reaches past eof_block the limit stays 0, which turns off each zeroing choice below and the
    // split's fallback.
    if (ee_block + ee_len <= eof_block)
        max_zeroout = (int)(sbi->s_extent_max_zeroout_kb >> (i->i_sb->s_blocksize_bits - 10));

    // A short extent turns written whole.
    if (max_zeroout && ee_len <= (unsigned)max_zeroout) {
        // The zeroes go to disk before the extent is marked written. If they fail, it is still
        // unwritten and reads can't expose old disk contents.
        err = ext4_ext_zeroout(i, ex);
        if (err)
            goto out;
        // The range is noted before the merge, which may change the extent that ex points to.
        zero_ex.ee_block = ex->ee_block;
        zero_ex.ee_len = cpu_to_le16(ext4_ext_get_actual_len(ex));
        ext4_ext_store_pblock(&zero_ex, ext4_ext_pblock(ex));

        err = ext4_ext_get_access(handle, i, path + depth);
        if (err)
            goto out;
        ext4_ext_mark_initialized(ex);
        ext4_ext_try_to_merge(handle, i, path, ex);
        err = ext4_ext_dirty(handle, i, path + path->p_depth);
        goto out;
    }

    // A copy is widened below, so the caller's request keeps its own start and length.
    split_map.m_lblk = map->m_lblk;
    split_map.m_len = map->m_len;
    // Zeroing a short side saves one of the two cuts. With a limit of 8 and 50 blocks at 100, a
    // write of 2 at 145 has 5 blocks left, so 145 to 149 turn written with one cut. A write of 2
    // at 103 has 3 + 2 = 5 below 8, so 100 to 104 do. A write of 2 at 120 fits neither case and
    // needs both cuts.
    if (max_zeroout && (unsigned)allocated > map->m_len) {
        if (allocated <= max_zeroout) {
            // Zeroes over the rest of the extent after the write.
            zero_ex.ee_block = cpu_to_le32(map->m_lblk);
            // The zeroed range starts at m_lblk and so covers the write's own blocks; this must
            // run before their data goes to disk.
            zero_ex.ee_len = cpu_to_le16(allocated);
            ext4_ext_store_pblock(&zero_ex, ext4_ext_pblock(ex) + map->m_lblk - ee_block);
            err = ext4_ext_zeroout(i, &zero_ex);
            if (err)
                goto out;
            split_map.m_lblk = map->m_lblk;
            split_map.m_len = allocated;
        } else if ((map->m_lblk - ee_block + map->m_len < (unsigned)max_zeroout)) {
            // Zeroes over the head of the extent before the write.
            if (map->m_lblk != ee_block) {
                zero_ex.ee_block = ex->ee_block;
                zero_ex.ee_len = cpu_to_le16(map->m_lblk - ee_block);
                ext4_ext_store_pblock(&zero_ex, ext4_ext_pblock(ex));
                err = ext4_ext_zeroout(i, &zero_ex);
                if (err)
                    goto out;
            }
            split_map.m_lblk = ee_block;
            split_map.m_len = map->m_lblk - ee_block + map->m_len;
        }
    }

    split_flag |= max_zeroout ? EXT4_EXT_MAY_ZEROOUT : 0;
    allocated = ext4_split_extent(handle, i, path, &split_map, split_flag, flags & EXT4_GET_BLOCKS_METADATA_NOFAIL);
    if (allocated < 0)
        err = allocated;

out:
    // The status cache learns of the zeroed blocks after the tree change has succeeded, so a
    // failed conversion doesn't leave them cached as written.
    if (!err && zero_ex.ee_len)
        err = ext4_es_zeroout(i, &zero_ex);
    return err ? err : allocated;
}

// Marks the finished range written once its data is on disk. The path is refilled in place and
// stays the caller's to free.
int ext4_convert_unwritten_extents_endio(handle_t* handle, inode* i, ext4_map_request* map,
                                         ext4_ext_path* path)
{
    int depth = ext_depth(i);
    ext4_extent* ex = path[depth].p_ext;
    ext4_lblk_t ee_block = le32_to_cpu(ex->ee_block);
    unsigned int ee_len = ext4_ext_get_actual_len(ex);
    int err;

    // An extent that starts at m_lblk and is no longer than the request needs no cut. Otherwise
    // the range is cut out first, still unwritten, and the path is looked up again so that the
    // mark is cleared on the right piece.
    if (ee_block != map->m_lblk || ee_len > map->m_len) {
        err = ext4_split_unwritten_extents(handle, i, map, path, EXT4_GET_BLOCKS_CONVERT);
        if (err < 0)
            return err;
        ext4_ext_drop_refs(path);
        path = ext4_ext_find_extent(i, map->m_lblk, path);
        if (IS_ERR(path))
            return (int)PTR_ERR(path);
        depth = ext_depth(i);
        ex = path[depth].p_ext;
    }

    err = ext4_ext_get_access(handle, i, path + depth);
    if (err)
        return err;
    ext4_ext_mark_initialized(ex);
    ext4_ext_try_to_merge(handle, i, path, ex);
    return ext4_ext_dirty(handle, i, path + path->p_depth);
}

// Records that an I/O covers unwritten blocks. With an I/O descriptor the flag is tested first, so
// i_unwritten rises once per I/O even if it maps several extents; without one the inode's state
// bit carries the news.
void ext4_ext_flag_unwritten_io(inode* i)
{
    ext4_io_end* io = EXT4_I(i)->cur_aio_dio;
    if (io && !(io->flag & EXT4_IO_END_UNWRITTEN)) {
        io->flag |= EXT4_IO_END_UNWRITTEN;
        atomic_inc(&EXT4_I(i)->i_unwritten);
    } else if (!io) {
        ext4_set_inode_state(i, EXT4_STATE_DIO_UNWRITTEN);
    }
}

}  // namespace

// Picks the treatment of an unwritten extent from the flags and returns an error or the number of
// blocks mapped from m_lblk. newblock is the disk block of m_lblk. The path is freed here on
// success and on failure alike, so the caller must not use it afterwards.
int ext4_ext_handle_uninitialized_extents(handle_t* handle, inode* i, ext4_map_request* map,
                                          ext4_ext_path* path, int flags, unsigned int allocated,
                                          ext4_fsblk_t newblock)
{
    int ret = 0;
    int err = 0;

    if (flags & EXT4_GET_BLOCKS_PRE_IO) {
        ret = ext4_split_unwritten_extents(handle, i, map, path, flags);
        if (ret <= 0)
            goto out;
        ext4_ext_flag_unwritten_io(i);
        map->m_flags |= EXT4_MAP_UNWRITTEN;
        if (ext4_should_dioread_nolock(i))
            map->m_flags |= EXT4_MAP_UNINIT;
        // The blocks stay unwritten, yet a successful split still goes through the common exit and
        // is reported as new and mapped as well.
        goto out;
    }

    if (flags & EXT4_GET_BLOCKS_CONVERT) {
        ret = ext4_convert_unwritten_extents_endio(handle, i, map, path);
        if (ret >= 0) {
            ext4_update_inode_fsync_trans(handle, i, 1);
            ext4_ext_drop_refs(path);
            // The search refills the same path array; p serves to catch an error, while path
            // remains the pointer that is freed at the end.
            ext4_ext_path* p = ext4_ext_find_extent(i, map->m_lblk, path);
            if (IS_ERR(p))
                err = (int)PTR_ERR(p);
            else
                err = check_eofblocks_fl(handle, i, map->m_lblk, path, map->m_len);
        } else {
            err = ret;
        }
        map->m_flags |= EXT4_MAP_MAPPED;
        map->m_pblk = newblock;
        if (allocated > map->m_len)
            allocated = map->m_len;
        map->m_len = allocated;
        goto out2;
    }

    // The caller accepts unwritten blocks, so the extent is left alone and the blocks are not
    // reported as new.
    if (flags & EXT4_GET_BLOCKS_UNINIT_EXT) {
        map->m_flags |= EXT4_MAP_UNWRITTEN;
        goto map_out;
    }

    if ((flags & EXT4_GET_BLOCKS_CREATE) == 0) {
        // A read: the blocks exist but hold nothing yet.
        map->m_flags |= EXT4_MAP_UNWRITTEN;
        // This skips the mapped flag, but the disk block and the trimmed length are still filled
        // in.
        goto out1;
    }

    ret = ext4_ext_convert_to_initialized(handle, i, map, path, flags);
    if (ret >= 0)
        ext4_update_inode_fsync_trans(handle, i, 1);

out:
    if (ret <= 0) {
        err = ret;
        goto out2;
    }
    allocated = (unsigned int)ret;
    map->m_flags |= EXT4_MAP_NEW;
    // Zeroing can convert more than was asked for: with 5 blocks converted for a request of 2,
    // newblock + 2 to newblock + 4 are handled here and the result is cut back to 2.
    if (allocated > map->m_len) {
        // Stale metadata buffers of these blocks must not be written
        // over the data.
        for (unsigned int k = map->m_len; k < allocated; k++)
            unmap_underlying_metadata(i->i_sb->s_bdev, newblock + k);
        allocated = map->m_len;
    }
    map->m_len = allocated;

    if (flags & EXT4_GET_BLOCKS_DELALLOC_RESERVE) {
        // Also with no cluster to give back: tree blocks the split took
        // count against the metadata reserved for it.
        unsigned int reserved_clusters = get_reserved_cluster_alloc(i, map->m_lblk, map->m_len);
        ext4_da_update_reserve_space(i, (int)reserved_clusters, 0);
    }

map_out:
    map->m_flags |= EXT4_MAP_MAPPED;
    if ((flags & EXT4_GET_BLOCKS_KEEP_SIZE) == 0) {
        // The conversion may have rebuilt the tree: look again.
        ext4_ext_drop_refs(path);
        ext4_ext_path* p = ext4_ext_find_extent(i, map->m_lblk, path);
        if (IS_ERR(p)) {
            err = (int)PTR_ERR(p);
            goto out2;
        }
        err = check_eofblocks_fl(handle, i, map->m_lblk, path, map->m_len);
        if (err < 0)
            goto out2;
    }
out1:
    if (allocated > map->m_len)
        allocated = map->m_len;
    map->m_pblk = newblock;
    map->m_len = allocated;
out2:
    ext4_ext_free_path(path);
    return err ? err : (int)allocated;
}

extern "C" {

// Writes zeroes over the extent's disk blocks without touching the extent itself; callers mark it
// afterwards. Blocks become 512-byte sectors: with 4096-byte blocks the shift is 3, so 2 blocks at
// 1000 are 16 sectors at 8000. GFP_NOFS keeps memory reclaim from re-entering the filesystem.
int ext4_ext_zeroout(inode* i, ext4_extent* ex)
{
    unsigned int shift = i->i_sb->s_blocksize_bits - 9;
    ext4_fsblk_t ee_pblock = ext4_ext_pblock(ex);
    unsigned int ee_len = ext4_ext_get_actual_len(ex);
    int ret = blkdev_issue_zeroout(i->i_sb->s_bdev, (sector_t)ee_pblock << shift, (sector_t)ee_len << shift,
                                   GFP_NOFS);
    return ret > 0 ? 0 : ret;
}

// Cuts one extent in two at split, each half marked unwritten or not by its own flag. With 50
// blocks at 100 on disk block 5000, a cut at 120 leaves 20 at 100 and adds 30 at 120 on disk block
// 5020. The cut must fall inside the extent: 149 is the last one allowed here.
int ext4_split_extent_at(handle_t* handle, inode* i, ext4_ext_path* path, ext4_lblk_t split, int split_flag,
                         int flags)
{
    ext4_fsblk_t newblock;
    ext4_lblk_t ee_block;
    ext4_extent *ex, newex, orig_ex, zero_ex;
    ext4_extent* ex2 = nullptr;
    unsigned int ee_len, depth;
    int err = 0;

    // Each of these flags names a half that already holds data, and the fallback zeroes the other
    // half. With both set there would be nothing it may zero.
    BUG_ON((split_flag & (EXT4_EXT_DATA_VALID1 | EXT4_EXT_DATA_VALID2)) ==
           (EXT4_EXT_DATA_VALID1 | EXT4_EXT_DATA_VALID2));

    depth = ext_depth(i);
    ex = path[depth].p_ext;
    ee_block = le32_to_cpu(ex->ee_block);
    ee_len = ext4_ext_get_actual_len(ex);
    newblock = split - ee_block + ext4_ext_pblock(ex);

    BUG_ON(split < ee_block || split >= (ee_block + ee_len));

    err = ext4_ext_get_access(handle, i, path + depth);
    if (err)
        return err;

    if (split == ee_block) {
        // Nothing to cut: only the written state changes.
        if (split_flag & EXT4_EXT_MARK_UNINIT2)
            ext4_ext_mark_uninitialized(ex);
        else
            ext4_ext_mark_initialized(ex);
        if (!(flags & EXT4_GET_BLOCKS_PRE_IO))
            ext4_ext_try_to_merge(handle, i, path, ex);
        return ext4_ext_dirty(handle, i, path + path->p_depth);
    }

    // The copy keeps the old length together with its unwritten mark, for the undo and for zeroing
    // the full range. The extent is shortened before the insertion so that the new one doesn't
    // overlap it.
    memcpy(&orig_ex, ex, sizeof(orig_ex));
    ex->ee_len = cpu_to_le16(split - ee_block);
    if (split_flag & EXT4_EXT_MARK_UNINIT1)
        ext4_ext_mark_uninitialized(ex);

    err = ext4_ext_dirty(handle, i, path + depth);
    if (err)
        goto fix_extent_len;

    ex2 = &newex;
    ex2->ee_block = cpu_to_le32(split);
    ex2->ee_len = cpu_to_le16(ee_len - (split - ee_block));
    ext4_ext_store_pblock(ex2, newblock);
    if (split_flag & EXT4_EXT_MARK_UNINIT2)
        ext4_ext_mark_uninitialized(ex2);

    err = ext4_ext_insert_extent(handle, i, path, &newex, flags);
    // When there is no space for the tree to grow, zeroes take the place of the cut. A half with
    // valid data is spared and the other one zeroed; with neither flag set the whole old range is
    // zeroed. zero_ex records what was zeroed for the status cache.
    if (err == -ENOSPC && (EXT4_EXT_MAY_ZEROOUT & split_flag)) {
        if (split_flag & (EXT4_EXT_DATA_VALID1 | EXT4_EXT_DATA_VALID2)) {
            if (split_flag & EXT4_EXT_DATA_VALID1) {
                err = ext4_ext_zeroout(i, ex2);
                zero_ex.ee_block = ex2->ee_block;
                zero_ex.ee_len = cpu_to_le16(ext4_ext_get_actual_len(ex2));
                ext4_ext_store_pblock(&zero_ex, ext4_ext_pblock(ex2));
            } else {
                err = ext4_ext_zeroout(i, ex);
                zero_ex.ee_block = ex->ee_block;
                zero_ex.ee_len = cpu_to_le16(ext4_ext_get_actual_len(ex));
                ext4_ext_store_pblock(&zero_ex, ext4_ext_pblock(ex));
            }
        } else {
            err = ext4_ext_zeroout(i, &orig_ex);
            zero_ex.ee_block = orig_ex.ee_block;
            zero_ex.ee_len = cpu_to_le16(ext4_ext_get_actual_len(&orig_ex));
            ext4_ext_store_pblock(&zero_ex, ext4_ext_pblock(&orig_ex));
        }
        if (err)
            goto fix_extent_len;
        // The whole extent is now one written extent.
        ex->ee_len = cpu_to_le16(ee_len);
        ext4_ext_try_to_merge(handle, i, path, ex);
        err = ext4_ext_dirty(handle, i, path + path->p_depth);
        if (err)
            goto fix_extent_len;
        return ext4_es_zeroout(i, &zero_ex);
    } else if (err) {
        goto fix_extent_len;
    }
    return 0;

fix_extent_len:
    // The start and disk block were never changed, so putting back the length field restores both
    // the extent's size and its unwritten mark.
    ex->ee_len = orig_ex.ee_len;
    ext4_ext_dirty(handle, i, path + depth);
    return err;
}

}  // extern "C"
