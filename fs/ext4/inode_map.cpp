// Mapping file blocks to disk blocks: ext4_map_blocks over the extent
// status cache and the extent tree or indirect map, the block callbacks
// of the buffer and direct-I/O layers, delayed-allocation reservations
// and their accounting, directory block access, bmap and the journal
// credit estimates of data changes.
#include <drelm/pagemap.h>
#include <drelm/sched.h>
#include <drelm/string.h>
#include <drelm/writeback.h>

#include "ext4.h"
#include "ext4_extents.h"
#include "ext4_jbd2.h"
#include "extents_status.h"
#include "indirect.h"
#include "mballoc.h"
#include "xattr.h"

// A direct write maps at most this many blocks per call.
#define DIO_MAX_BLOCKS 4096

// Superblock, inode and attribute blocks of any change.
#define EXT4_META_TRANS_BLOCKS 6

static int check_block_validity(inode* i, const char* func, unsigned int line, ext4_map_request* map)
{
    if (!ext4_data_block_valid(EXT4_SB(i->i_sb), map->m_pblk, map->m_len)) {
        ext4_error_inode(i, func, line, map->m_pblk, "lblock %lu mapped to illegal pblock (length %d)",
                         (unsigned long)map->m_lblk, map->m_len);
        return -EIO;
    }
    return 0;
}

// Caches a fresh mapping, written or unwritten.  Delayed blocks inside it
// stay marked delayed (as unwritten and delayed) until the delayed
// write-out has settled their reservations, under the map lock held for
// writing (`settled`): a cluster keeps its reservation while any block of
// it is marked, and a preallocation, a direct write or the write-out's own
// first lookup over a block whose buffer is still delayed must not end
// that.  A fault on the other CPU that found those blocks unmarked before
// the allocation settled them would reserve their cluster a second time.
static int es_insert_mapping(inode* i, ext4_map_request* map, bool settled)
{
    ext4_fsblk_t status = (map->m_flags & EXT4_MAP_UNWRITTEN) ? EXTENT_STATUS_UNWRITTEN : EXTENT_STATUS_WRITTEN;
    if (settled)
        return ext4_es_insert_extent(i, map->m_lblk, map->m_len, map->m_pblk, status);
    return ext4_es_insert_keep_delayed(i, map->m_lblk, map->m_len, map->m_pblk, status);
}

// Delayed blocks written already: a conversion wrote zeroes over them
// together with the range it was asked for.  Their buffers stop being
// delayed now, and their reservations go with that.
static void release_written_delayed(inode* i, ext4_map_request* map, int blocks)
{
    unsigned int clusters = get_reserved_cluster_alloc(i, map->m_lblk, blocks);
    if (clusters)
        ext4_da_update_reserve_space(i, (int)clusters, 0);
}

int ext4_map_blocks(handle_t* handle, inode* i, ext4_map_request* map, int flags)
{
    extent_status es;
    int retval;

    map->m_flags = 0;

    // A block marked delayed inside allocated space is no cached mapping:
    // the mark stands for its buffer, and the extent may have been written,
    // split or converted around it since.  Such blocks are looked up.
    if (ext4_es_lookup_extent(i, map->m_lblk, &es) && !(ext4_es_is_delayed(&es) && ext4_es_is_unwritten(&es))) {
        if (ext4_es_is_written(&es) || ext4_es_is_unwritten(&es)) {
            map->m_pblk = ext4_es_pblock(&es) + map->m_lblk - es.es_lblk;
            map->m_flags |= ext4_es_is_written(&es) ? EXT4_MAP_MAPPED : EXT4_MAP_UNWRITTEN;
            retval = es.es_len - (map->m_lblk - es.es_lblk);
            if (retval > (int)map->m_len)
                retval = map->m_len;
            map->m_len = retval;
        } else if (ext4_es_is_delayed(&es) || ext4_es_is_hole(&es)) {
            retval = 0;
        } else {
            BUG();
        }
        goto found;
    }

    // A lookup first: the block may exist already.
    if (!(flags & EXT4_GET_BLOCKS_NO_LOCK))
        down_read(&EXT4_I(i)->i_data_sem);
    if (ext4_test_inode_flag(i, EXT4_INODE_EXTENTS))
        retval = ext4_ext_map_blocks(handle, i, map, flags & EXT4_GET_BLOCKS_KEEP_SIZE);
    else
        retval = ext4_ind_map_blocks(handle, i, map, flags & EXT4_GET_BLOCKS_KEEP_SIZE);
    if (retval > 0) {
        int ret = es_insert_mapping(i, map, false);
        if (ret < 0)
            retval = ret;
    }
    if (!(flags & EXT4_GET_BLOCKS_NO_LOCK))
        up_read(&EXT4_I(i)->i_data_sem);

found:
    if (retval > 0 && (map->m_flags & EXT4_MAP_MAPPED)) {
        int ret = check_block_validity(i, __func__, __LINE__, map);
        if (ret != 0)
            return ret;
    }

    if ((flags & EXT4_GET_BLOCKS_CREATE) == 0)
        return retval;

    // Already allocated; preallocated (unwritten) blocks go on to be
    // converted or split by the allocation below.
    if (retval > 0 && (map->m_flags & EXT4_MAP_MAPPED)) {
        if (!(flags & EXT4_GET_BLOCKS_DELALLOC_RESERVE))
            return retval;
        // The marks go before the reservations: should the cache refuse,
        // the write-out fails and its page release gives them back.
        down_write(&EXT4_I(i)->i_data_sem);
        int ret = es_insert_mapping(i, map, true);
        if (ret == 0)
            release_written_delayed(i, map, retval);
        up_write(&EXT4_I(i)->i_data_sem);
        return ret < 0 ? ret : retval;
    }

    map->m_flags &= ~EXT4_MAP_FLAGS;

    down_write(&EXT4_I(i)->i_data_sem);

    // Delayed-allocation writeback has its space reserved already: the
    // allocator must not count it again.
    if (flags & EXT4_GET_BLOCKS_DELALLOC_RESERVE)
        ext4_set_inode_state(i, EXT4_STATE_DELALLOC_RESERVED);
    // A migration may have changed the mapping kind meanwhile.
    if (ext4_test_inode_flag(i, EXT4_INODE_EXTENTS)) {
        retval = ext4_ext_map_blocks(handle, i, map, flags);
        // Unwritten when looked up above, written by now: the conversion
        // of a range beside them on another CPU zeroed them out meanwhile.
        if (retval > 0 && (flags & EXT4_GET_BLOCKS_DELALLOC_RESERVE) && (map->m_flags & EXT4_MAP_MAPPED) &&
            !(map->m_flags & EXT4_MAP_NEW))
            release_written_delayed(i, map, retval);
    } else {
        retval = ext4_ind_map_blocks(handle, i, map, flags);
        // New blocks change the block map under a pending migration:
        // make the migration fail.
        if (retval > 0 && (map->m_flags & EXT4_MAP_NEW))
            ext4_clear_inode_state(i, EXT4_STATE_EXT_MIGRATE);
        if ((retval > 0) && (flags & EXT4_GET_BLOCKS_DELALLOC_RESERVE))
            ext4_da_update_reserve_space(i, retval, 1);
    }
    if (flags & EXT4_GET_BLOCKS_DELALLOC_RESERVE)
        ext4_clear_inode_state(i, EXT4_STATE_DELALLOC_RESERVED);

    if (retval > 0) {
        // The extent code records a range it zeroed out itself.
        if ((flags & EXT4_GET_BLOCKS_PRE_IO) && ext4_es_lookup_extent(i, map->m_lblk, &es) &&
            ext4_es_is_written(&es))
            goto has_zeroout;
        int ret = es_insert_mapping(i, map, (flags & EXT4_GET_BLOCKS_DELALLOC_RESERVE) != 0);
        if (ret < 0)
            retval = ret;
    }

has_zeroout:
    up_write(&EXT4_I(i)->i_data_sem);
    if (retval > 0 && (map->m_flags & EXT4_MAP_MAPPED)) {
        int ret = check_block_validity(i, __func__, __LINE__, map);
        if (ret != 0)
            return ret;
    }
    return retval;
}

// ---------------------------------------------------------------------------
// Block callbacks.

static int _ext4_get_block(inode* i, sector_t iblock, buffer_head* bh, int flags)
{
    handle_t* handle = ext4_journal_current_handle();
    ext4_map_request map;
    int ret = 0, started = 0;

    if (ext4_has_inline_data(i))
        return -ERANGE;

    map.m_lblk = iblock;
    map.m_len = bh->b_size >> i->i_blkbits;

    // A direct write brings no handle: it gets one per chunk.
    if (flags && !(flags & EXT4_GET_BLOCKS_NO_LOCK) && !handle) {
        if (map.m_len > DIO_MAX_BLOCKS)
            map.m_len = DIO_MAX_BLOCKS;
        handle = ext4_journal_start(i, EXT4_HT_MAP_BLOCKS, ext4_chunk_trans_blocks(i, map.m_len));
        if (IS_ERR(handle))
            return PTR_ERR(handle);
        started = 1;
    }

    ret = ext4_map_blocks(handle, i, &map, flags);
    if (ret > 0) {
        map_bh(bh, i->i_sb, map.m_pblk);
        ext4_update_bh_state(bh, map.m_flags);
        bh->b_size = i->i_sb->s_blocksize * map.m_len;
        ret = 0;
    }
    if (started)
        ext4_journal_stop(handle);
    return ret;
}

int ext4_get_block(inode* i, sector_t iblock, buffer_head* bh, int create)
{
    return _ext4_get_block(i, iblock, bh, create ? EXT4_GET_BLOCKS_CREATE : 0);
}

int ext4_get_block_write(inode* i, sector_t iblock, buffer_head* bh, int)
{
    return _ext4_get_block(i, iblock, bh, EXT4_GET_BLOCKS_IO_CREATE_EXT);
}

// A write mapping its blocks at once: the tree blocks the conversion of a
// preallocated block needs may come from the reserve, as they may at
// write-out, since the data has its space already; a new block still
// needs the writer's room.
int ext4_get_block_into_prealloc(inode* i, sector_t iblock, buffer_head* bh, int)
{
    ext4_map_request map;
    map.m_lblk = (ext4_lblk_t)iblock;
    map.m_len = 1;
    int flags = EXT4_GET_BLOCKS_CREATE;
    int found = ext4_map_blocks(nullptr, i, &map, 0);
    if (found < 0)
        return found;
    if (found > 0 && (map.m_flags & EXT4_MAP_UNWRITTEN))
        flags |= EXT4_GET_BLOCKS_METADATA_NOFAIL;
    return _ext4_get_block(i, iblock, bh, flags);
}

// An overwrite maps blocks allocated already: a lookup, never an allocation.
int ext4_get_block_overwrite(inode* i, sector_t iblock, buffer_head* bh, int)
{
    return _ext4_get_block(i, iblock, bh, 0);
}

// ---------------------------------------------------------------------------
// Delayed-allocation reservations.

static int ext4_calc_metadata_amount(inode* i, ext4_lblk_t lblock)
{
    if (ext4_test_inode_flag(i, EXT4_INODE_EXTENTS))
        return ext4_ext_calc_metadata_amount(i, lblock);
    return ext4_ind_calc_metadata_amount(i, lblock);
}

// Reserves one data cluster (unless its cluster has one reserved already)
// and the metadata an allocation of the block may need, and marks the
// block delayed.  Whether the cluster has its reservation is decided with
// the claim and the mark under one lock: stores through a mapping fault
// blocks of one cluster in on both CPUs at once, and both would reserve it.
// Without the space it fails at once: its callers hold a page lock and the
// block-map lock, which the journal's commit may wait for, so the wait for
// blocks a commit gives back is theirs, once they have let those go.
static int ext4_da_reserve_space(inode* i, ext4_lblk_t lblock)
{
    ext4_incore_super* sbi = EXT4_SB(i->i_sb);
    ext4_incore_inode* ei = EXT4_I(i);

    spin_lock_guard g(&ei->i_block_reservation_lock);
    // The estimate updates its state; a failed claim undoes that.
    int save_len = ei->i_da_metadata_calc_len;
    ext4_lblk_t save_last_lblock = ei->i_da_metadata_calc_last_lblock;
    unsigned int md_needed = EXT4_NUM_B2C(sbi, ext4_calc_metadata_amount(i, lblock));
    bool from_cluster = sbi->s_cluster_ratio > 1 && ext4_find_delalloc_cluster(i, lblock);

    if (ext4_claim_free_clusters(sbi, md_needed + (from_cluster ? 0 : 1), 0)) {
        ei->i_da_metadata_calc_len = save_len;
        ei->i_da_metadata_calc_last_lblock = save_last_lblock;
        return -ENOSPC;
    }
    int err = ext4_es_insert_extent(i, lblock, 1, ~0ULL, EXTENT_STATUS_DELAYED);
    if (err) {
        percpu_counter_sub(&sbi->s_dirtyclusters_counter, md_needed + (from_cluster ? 0 : 1));
        ei->i_da_metadata_calc_len = save_len;
        ei->i_da_metadata_calc_last_lblock = save_last_lblock;
        return err;
    }
    if (!from_cluster)
        ei->i_reserved_data_blocks++;
    ei->i_reserved_meta_blocks += md_needed;
    return 0;
}

static int ext4_da_map_blocks(inode* i, sector_t iblock, ext4_map_request* map, buffer_head* bh)
{
    extent_status es;
    int retval;
    sector_t invalid_block = EXT4_DELAYED_FAKE_BLOCK;

    // The fake block must not be a real one.
    if (invalid_block < ext4_blocks_count(EXT4_SB(i->i_sb)->s_es))
        invalid_block = ~0ULL;

    map->m_flags = 0;

    if (ext4_es_lookup_extent(i, iblock, &es)) {
        if (ext4_es_is_hole(&es)) {
            retval = 0;
            down_read(&EXT4_I(i)->i_data_sem);
            goto add_delayed;
        }

        // Already reserved; a delayed range inside preallocated space is
        // mapped below instead.
        if (ext4_es_is_delayed(&es) && !ext4_es_is_unwritten(&es)) {
            map_bh(bh, i->i_sb, invalid_block);
            set_buffer_new(bh);
            set_buffer_delay(bh);
            return 0;
        }

        map->m_pblk = ext4_es_pblock(&es) + iblock - es.es_lblk;
        retval = es.es_len - (iblock - es.es_lblk);
        if (retval > (int)map->m_len)
            retval = map->m_len;
        map->m_len = retval;
        if (ext4_es_is_written(&es))
            map->m_flags |= EXT4_MAP_MAPPED;
        else if (ext4_es_is_unwritten(&es))
            map->m_flags |= EXT4_MAP_UNWRITTEN;
        else
            BUG();
        return retval;
    }

    down_read(&EXT4_I(i)->i_data_sem);
    if (ext4_has_inline_data(i)) {
        // Blocks will be created for this page: they count as not
        // allocated yet.
        retval = 0;
    } else if (ext4_test_inode_flag(i, EXT4_INODE_EXTENTS)) {
        retval = ext4_ext_map_blocks(nullptr, i, map, EXT4_GET_BLOCKS_NO_PUT_HOLE);
    } else {
        retval = ext4_ind_map_blocks(nullptr, i, map, EXT4_GET_BLOCKS_NO_PUT_HOLE);
    }

add_delayed:
    if (retval == 0) {
        int ret;

        ret = ext4_da_reserve_space(i, iblock);
        if (ret) {
            retval = ret;
            goto out_unlock;
        }

        map->m_flags &= ~EXT4_MAP_FROM_CLUSTER;

        map_bh(bh, i->i_sb, invalid_block);
        set_buffer_new(bh);
        set_buffer_delay(bh);
    } else if (retval > 0) {
        unsigned long long status =
            (map->m_flags & EXT4_MAP_UNWRITTEN) ? EXTENT_STATUS_UNWRITTEN : EXTENT_STATUS_WRITTEN;
        int ret = ext4_es_insert_extent(i, map->m_lblk, map->m_len, map->m_pblk, status);
        if (ret != 0)
            retval = ret;
    }

out_unlock:
    up_read(&EXT4_I(i)->i_data_sem);
    return retval;
}

int ext4_da_get_block_prep(inode* i, sector_t iblock, buffer_head* bh, int create)
{
    ext4_map_request map;
    int ret = 0;

    BUG_ON(create == 0);
    BUG_ON(bh->b_size != i->i_sb->s_blocksize);

    map.m_lblk = iblock;
    map.m_len = 1;

    ret = ext4_da_map_blocks(i, iblock, &map, bh);
    if (ret <= 0)
        return ret;

    map_bh(bh, i->i_sb, map.m_pblk);
    ext4_update_bh_state(bh, map.m_flags);

    if (buffer_unwritten(bh)) {
        // Mapped so that the block is not looked up again for the same
        // write; new so that a partial write zeroes the rest.
        set_buffer_new(bh);
        set_buffer_mapped(bh);
    }
    return 0;
}

// Whether a buffered write of [first, last] meets a preallocated extent that
// reaches past the end of file once the write is in (end_block, at least
// the block past last).  Converting such an extent at write-out may need a
// tree block for its split, which zeroing cannot stand in for there, and
// delayed allocation reserves none for it: the block would be found
// missing only when the write had long said it succeeded.  Such a write
// maps its blocks at once instead, where a split without room fails the
// write itself.
bool ext4_write_needs_conversion_room(inode* i, ext4_lblk_t first, ext4_lblk_t last, ext4_lblk_t end_block)
{
    if (!ext4_test_inode_flag(i, EXT4_INODE_EXTENTS))
        return false;
    // A write-begin covers one page: a few blocks.
    for (ext4_lblk_t lblk = first; lblk <= last; lblk++) {
        extent_status es;
        // The status tree caches pieces of extents: a block known as
        // written, delayed or a hole needs no look at the tree.
        if (ext4_es_lookup_extent(i, lblk, &es) && !ext4_es_is_unwritten(&es))
            continue;
        rwsem_read_guard g(&EXT4_I(i)->i_data_sem);
        ext4_ext_path_ref path(ext4_ext_find_extent(i, lblk, nullptr));
        // A tree that cannot be read fails the immediate mapping as well.
        if (IS_ERR(path.get()))
            return true;
        const ext4_extent* ex = path.get()[ext_depth(i)].p_ext;
        if (!ex)
            continue;
        ext4_lblk_t ee_block = le32_to_cpu(ex->ee_block);
        unsigned int ee_len = ext4_ext_get_actual_len(ex);
        if (lblk >= ee_block && lblk < ee_block + ee_len && ext4_ext_is_uninitialized(ex) &&
            ee_block + ee_len > end_block)
            return true;
    }
    return false;
}

void ext4_da_update_reserve_space(inode* i, int used, int quota_claim)
{
    ext4_incore_super* sbi = EXT4_SB(i->i_sb);
    ext4_incore_inode* ei = EXT4_I(i);

    spin_lock(&ei->i_block_reservation_lock);
    if (unlikely(used > (int)ei->i_reserved_data_blocks)) {
        ext4_warning(i->i_sb, "%s: ino %lu, used %d with only %d reserved data blocks", __func__, i->i_ino, used,
                     ei->i_reserved_data_blocks);
        WARN_ON(1);
        used = ei->i_reserved_data_blocks;
    }

    if (unlikely(ei->i_allocated_meta_blocks > ei->i_reserved_meta_blocks)) {
        ext4_warning(i->i_sb,
                     "ino %lu, allocated %d with only %d reserved metadata blocks (releasing %d blocks with "
                     "reserved %d data blocks)",
                     i->i_ino, ei->i_allocated_meta_blocks, ei->i_reserved_meta_blocks, used,
                     ei->i_reserved_data_blocks);
        WARN_ON(1);
        ei->i_allocated_meta_blocks = ei->i_reserved_meta_blocks;
    }

    ei->i_reserved_data_blocks -= used;
    ei->i_reserved_meta_blocks -= ei->i_allocated_meta_blocks;
    percpu_counter_sub(&sbi->s_dirtyclusters_counter, used + ei->i_allocated_meta_blocks);
    ei->i_allocated_meta_blocks = 0;

    if (ei->i_reserved_data_blocks == 0) {
        // The metadata estimate is only given back once no delayed block
        // is left: it covers the worst case of all of them together.
        percpu_counter_sub(&sbi->s_dirtyclusters_counter, ei->i_reserved_meta_blocks);
        ei->i_reserved_meta_blocks = 0;
        ei->i_da_metadata_calc_len = 0;
    }
    spin_unlock(&ei->i_block_reservation_lock);

    if (quota_claim) {
        inode_add_bytes(i, (loff_t)EXT4_C2B(sbi, used) << i->i_sb->s_blocksize_bits);
        mark_inode_dirty_sync(i);
    }

    if ((ei->i_reserved_data_blocks == 0) && (atomic_read(&i->i_writecount) == 0))
        ext4_discard_preallocations(i);
}

void ext4_free_map_block(handle_t* handle, inode* i, ext4_fsblk_t block, int flags)
{
    ext4_incore_inode* ei = EXT4_I(i);

    ext4_free_blocks(handle, i, nullptr, block, 1, EXT4_FREE_METADATA | flags);
    // The estimate made when the delayed blocks were written counted on
    // the map as it was then: they may need this block again.
    spin_lock_guard g(&ei->i_block_reservation_lock);
    if (ei->i_reserved_data_blocks) {
        ei->i_reserved_meta_blocks++;
        percpu_counter_add(&EXT4_SB(i->i_sb)->s_dirtyclusters_counter, 1);
    }
}

// ---------------------------------------------------------------------------
// Directory and metadata blocks.

buffer_head* ext4_getblk(handle_t* handle, inode* i, ext4_lblk_t block, int create, int* errp)
{
    ext4_map_request map;
    buffer_head* bh;
    int fatal = 0, err;

    BUG_ON(handle == nullptr && create != 0);

    map.m_lblk = block;
    map.m_len = 1;
    err = ext4_map_blocks(handle, i, &map, create ? EXT4_GET_BLOCKS_CREATE : 0);

    *errp = 0;
    if (create && err == 0)
        err = -ENOSPC;
    if (err < 0)
        *errp = err;
    if (err <= 0)
        return nullptr;

    bh = sb_getblk(i->i_sb, map.m_pblk);
    if (unlikely(!bh)) {
        *errp = -ENOMEM;
        return nullptr;
    }
    if (map.m_flags & EXT4_MAP_NEW) {
        BUG_ON(create == 0);
        BUG_ON(handle == nullptr);

        lock_buffer(bh);
        fatal = ext4_journal_get_create_access(handle, bh);
        if (!fatal && !buffer_uptodate(bh)) {
            memset(bh->b_data, 0, i->i_sb->s_blocksize);
            set_buffer_uptodate(bh);
        }
        unlock_buffer(bh);
        err = ext4_handle_dirty_metadata(handle, i, bh);
        if (!fatal)
            fatal = err;
    }
    if (fatal) {
        *errp = fatal;
        brelse(bh);
        bh = nullptr;
    }
    return bh;
}

buffer_head* ext4_bread(handle_t* handle, inode* i, ext4_lblk_t block, int create, int* err)
{
    buffer_head* bh;

    bh = ext4_getblk(handle, i, block, create, err);
    if (!bh)
        return bh;
    if (buffer_uptodate(bh))
        return bh;
    ll_rw_block(READ | REQ_PRIO, 1, &bh);
    wait_on_buffer(bh);
    if (buffer_uptodate(bh))
        return bh;
    put_bh(bh);
    *err = -EIO;
    return nullptr;
}

sector_t ext4_bmap(address_space* mapping, sector_t block)
{
    inode* i = mapping->a_host;
    jbd2_journal* journal;
    int err;

    if (ext4_has_inline_data(i))
        return 0;

    // Delayed blocks have no disk block yet: allocate them first.
    if (mapping_tagged(mapping, PAGECACHE_TAG_DIRTY) && test_opt(i->i_sb, DELALLOC))
        filemap_write_and_wait(mapping);

    // Journalled data may still sit only in the log; a caller of bmap
    // means to read the blocks behind the filesystem's back.
    if (EXT4_SB(i->i_sb)->s_journal && ext4_test_inode_state(i, EXT4_STATE_JDATA)) {
        ext4_clear_inode_state(i, EXT4_STATE_JDATA);
        journal = EXT4_SB(i->i_sb)->s_journal;
        jbd2_journal_lock_updates(journal);
        err = jbd2_journal_flush(journal);
        jbd2_journal_unlock_updates(journal);
        if (err)
            return 0;
    }
    return generic_block_bmap(mapping, block, ext4_get_block);
}

int ext4_alloc_da_blocks(inode* i)
{
    if (!EXT4_I(i)->i_reserved_data_blocks && !EXT4_I(i)->i_reserved_meta_blocks)
        return 0;
    return filemap_flush(i->i_mapping);
}

// ---------------------------------------------------------------------------
// Journal credits.

static int ext4_index_trans_blocks(inode* i, int nrblocks, int chunk)
{
    if (!ext4_test_inode_flag(i, EXT4_INODE_EXTENTS))
        return ext4_ind_trans_blocks(i, nrblocks, chunk);
    return ext4_ext_index_trans_blocks(i, nrblocks, chunk);
}

int ext4_meta_trans_blocks(inode* i, int nrblocks, int chunk)
{
    ext4_group_t groups, ngroups = EXT4_SB(i->i_sb)->s_groups_count;
    int gdpblocks;
    int idxblocks;
    int ret = 0;

    idxblocks = ext4_index_trans_blocks(i, nrblocks, chunk);
    ret = idxblocks;

    // Each group touched costs its bitmap and its descriptor block.
    groups = idxblocks;
    if (chunk)
        groups += 1;
    else
        groups += nrblocks;

    gdpblocks = groups;
    if (groups > ngroups)
        groups = ngroups;
    if (groups > EXT4_SB(i->i_sb)->s_gdb_count)
        gdpblocks = EXT4_SB(i->i_sb)->s_gdb_count;

    ret += groups + gdpblocks;
    ret += EXT4_META_TRANS_BLOCKS;
    return ret;
}

int ext4_chunk_trans_blocks(inode* i, int nrblocks) { return ext4_meta_trans_blocks(i, nrblocks, 1); }

int ext4_writepage_trans_blocks(inode* i)
{
    int bpp = EXT4_SB(i->i_sb)->s_journal ? (int)(PAGE_SIZE >> i->i_sb->s_blocksize_bits) : 0;
    int ret;

    ret = ext4_meta_trans_blocks(i, bpp, 0);
    if (ext4_should_journal_data(i))
        ret += bpp;
    return ret;
}
