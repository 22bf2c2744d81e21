// HFS forks: the first extent record in the catalog record (or the master
// directory block for the tree files), further records of three runs in
// the extents overflow tree with one cached per inode; mapping file blocks
// to device blocks, growing a fork by clumps, shrinking and freeing it.
#include "hfs_fs.h"
#include <drelm/pagemap.h>

namespace {

// Translates positions in a fork to allocation blocks and keeps the run lists in step with the
// volume bitmap. Blocks below first_blocks are found in first_extents; later ones go through the
// inode's single cached overflow record, which hfs_ext_read_extent swaps on demand. A changed
// cached record is marked dirty and written to the extents tree before the cache is reused or when
// hfs_ext_write_extent is called. The cache is used under extents_lock, which is taken before the
// tree. hfs_get_block calls hfs_extend_file to grow a fork, and hfs_file_truncate shrinks it from
// the end.
void hfs_ext_build_key(hfs_btree_key* key, u32 cnid, u16 block, u8 type)
{
    // The length leaves out its own byte: 1 for the type, 4 for the file number and 2 for the
    // block make 7.
    key->key_len = 7;
    key->ext.FkType = type;
    key->ext.FNum = cpu_to_be32(cnid);
    key->ext.FABN = cpu_to_be16(block);
}

u8 fork_type(const inode* i) { return HFS_IS_RSRC(i) ? HFS_FK_RSRC : HFS_FK_DATA; }

// Walks the runs, taking each count off the offset. With runs 100+4 and 200+2, offset 5 leaves 1
// in the second run and gives 201. An offset past the last run gives 0, which looks like a real
// block, so callers check the range first.
u16 hfs_ext_find_block(const hfs_extent* ext, u16 off)
{
    for (int i = 0; i < 3; ext++, i++) {
        u16 count = be16_to_cpu(ext->count);
        if (off < count)
            return (u16)(be16_to_cpu(ext->block) + off);
        off = (u16)(off - count);
    }
    return 0;
}

int hfs_ext_block_count(const hfs_extent* ext)
{
    int count = 0;
    for (int i = 0; i < 3; ext++, i++)
        count += be16_to_cpu(ext->count);
    return count;
}

// Gives the block just after the last used run, which hfs_extend_file takes as its search goal so
// that a fork stays contiguous where it can. It looks back from the third run and settles on the
// first even if that is empty, which gives 0 for a new fork.
u16 hfs_ext_lastblock(const hfs_extent* ext)
{
    ext += 2;
    for (int i = 0; i < 2; ext--, i++)
        if (ext->count)
            break;
    return (u16)(be16_to_cpu(ext->block) + be16_to_cpu(ext->count));
}

// Stores the cached record under cached_start; callers hold extents_lock. A record marked new must
// be absent from the tree and is inserted, while an existing one is overwritten in place. The
// flags are cleared after success, so a failed write leaves the record dirty.
int __hfs_ext_write_extent(inode* i, hfs_find_data* fd)
{
    hfs_inode_data* hip = HFS_I(i);
    hfs_ext_build_key(fd->search_key, (u32)i->i_ino, hip->cached_start, fork_type(i));
    int res = hfs_brec_find(fd);
    if (hip->flags & HFS_FLG_EXT_NEW) {
        if (res != -ENOENT)
            return res ? res : -EEXIST;
        res = hfs_brec_insert(fd, hip->cached_extents, sizeof(hfs_extent_rec));
        if (res)
            return res;
        hip->flags &= ~(HFS_FLG_EXT_DIRTY | HFS_FLG_EXT_NEW);
    } else {
        if (res)
            return res;
        int len = fd->entrylength < (int)sizeof(hfs_extent_rec) ? fd->entrylength : (int)sizeof(hfs_extent_rec);
        hfs_bnode_write(fd->bnode, hip->cached_extents, fd->entryoffset, len);
        hip->flags &= ~HFS_FLG_EXT_DIRTY;
    }
    return 0;
}

int __hfs_ext_read_extent(hfs_find_data* fd, hfs_extent* extent, u32 cnid, u32 block, u8 type)
{
    hfs_ext_build_key(fd->search_key, cnid, (u16)block, type);
    // Clears the key of an earlier search, so that it cannot pass the match below if this search
    // loads no key.
    fd->key->ext.FNum = 0;
    // Without an exact match the search stops on the nearest lower key. Block 25 thus finds the
    // record that starts at 20, and -ENOENT is no failure yet. The tests below reject a record of
    // another file or fork, but not one that ends before the block; that is left to the caller.
    int res = hfs_brec_find(fd);
    if (res && res != -ENOENT)
        return res;
    if (!fd->bnode || fd->record < 0 || fd->key->ext.FNum != fd->search_key->ext.FNum ||
        fd->key->ext.FkType != fd->search_key->ext.FkType)
        return -ENOENT;
    if (fd->entrylength != sizeof(hfs_extent_rec))
        return -EIO;
    hfs_bnode_read(fd->bnode, extent, fd->entryoffset, sizeof(hfs_extent_rec));
    return 0;
}

int __hfs_ext_cache_extent(hfs_find_data* fd, inode* i, u32 block)
{
    hfs_inode_data* hip = HFS_I(i);
    // The read below overwrites cached_extents, so unsaved changes must reach the tree first.
    if (hip->flags & HFS_FLG_EXT_DIRTY) {
        int res = __hfs_ext_write_extent(i, fd);
        if (res)
            return res;
    }
    int res = __hfs_ext_read_extent(fd, hip->cached_extents, (u32)i->i_ino, block, fork_type(i));
    if (!res) {
        hip->cached_start = be16_to_cpu(fd->key->ext.FABN);
        hip->cached_blocks = (u16)hfs_ext_block_count(hip->cached_extents);
    } else {
        // A count of 0 makes the range test in hfs_ext_read_extent fail for every block, so a
        // half-loaded record is not used.
        hip->cached_start = hip->cached_blocks = 0;
        hip->flags &= ~(HFS_FLG_EXT_DIRTY | HFS_FLG_EXT_NEW);
    }
    return res;
}

int hfs_ext_read_extent(inode* i, u16 block)
{
    hfs_inode_data* hip = HFS_I(i);
    if (block >= hip->cached_start && block < hip->cached_start + hip->cached_blocks)
        return 0;
    hfs_btree* tree = HFS_SB(i->i_sb)->ext_tree;
    // A thread changing the extents tree cannot search it again.
    if (READ_ONCE(tree->tree_lock.owner) == current)
        return -EIO;
    hfs_find_guard fd(tree);
    if (fd.error())
        return fd.error();
    return __hfs_ext_cache_extent(fd.get(), i, block);
}

// Appends a run to a record that holds offset blocks. Given 100+4 and offset 4, three blocks at
// 104 extend the run to 100+7, while three at 300 become a second run. A full record gives -ENOSPC
// and is left unchanged; an offset that does not fall on the end of a run gives -EIO.
int hfs_add_extent(hfs_extent* extent, u16 offset, u16 alloc_block, u16 block_count)
{
    for (int i = 0; i < 3; extent++, i++) {
        u16 count = be16_to_cpu(extent->count);
        if (offset == count) {
            u16 start = be16_to_cpu(extent->block);
            if (alloc_block != start + count) {
                if (++i >= 3)
                    return -ENOSPC;
                extent++;
                extent->block = cpu_to_be16(alloc_block);
            } else {
                block_count = (u16)(block_count + count);
            }
            extent->count = cpu_to_be16(block_count);
            return 0;
        }
        if (offset < count)
            break;
        offset = (u16)(offset - count);
    }
    return -EIO;
}

// Frees block_nr blocks from the tail of a record that holds offset blocks. With 100+4 and 200+2,
// offset 6 and block_nr 3, the second run goes whole and block 103 follows, leaving 100+3. A
// block_nr larger than the record empties it and stops at the first run, which the callers rely
// on.
int hfs_free_extents(super_block* sb, hfs_extent* extent, u16 offset, u16 block_nr)
{
    u16 count = 0;
    int i;
    for (i = 0; i < 3; extent++, i++) {
        count = be16_to_cpu(extent->count);
        if (offset == count)
            break;
        if (offset < count)
            return -EIO;
        offset = (u16)(offset - count);
    }
    if (i == 3)
        return -EIO;
    for (;;) {
        u16 start = be16_to_cpu(extent->block);
        if (count <= block_nr) {
            hfs_clear_vbm_bits(sb, start, count);
            extent->block = 0;
            extent->count = 0;
            block_nr = (u16)(block_nr - count);
        } else {
            count = (u16)(count - block_nr);
            hfs_clear_vbm_bits(sb, (u16)(start + count), block_nr);
            extent->count = cpu_to_be16(count);
            block_nr = 0;
        }
        if (!block_nr || !i)
            return 0;
        i--;
        extent--;
        count = be16_to_cpu(extent->count);
    }
}

}  // namespace

// Sorts by file, then fork, then first block, so the records of one fork lie together in ascending
// order. The nearest-lower search in __hfs_ext_read_extent needs this order.
int hfs_ext_keycmp(const hfs_btree_key* key1, const hfs_btree_key* key2)
{
    u32 id1 = be32_to_cpu(key1->ext.FNum), id2 = be32_to_cpu(key2->ext.FNum);
    if (id1 != id2)
        return id1 < id2 ? -1 : 1;
    if (key1->ext.FkType != key2->ext.FkType)
        return key1->ext.FkType < key2->ext.FkType ? -1 : 1;
    u16 b1 = be16_to_cpu(key1->ext.FABN), b2 = be16_to_cpu(key2->ext.FABN);
    if (b1 == b2)
        return 0;
    return b1 < b2 ? -1 : 1;
}

int hfs_ext_write_extent(inode* i)
{
    hfs_inode_data* hip = HFS_I(i);
    mutex_guard g(&hip->extents_lock);
    if (!(hip->flags & HFS_FLG_EXT_DIRTY))
        return 0;
    hfs_find_guard fd(HFS_SB(i->i_sb)->ext_tree);
    if (fd.error())
        return fd.error();
    return __hfs_ext_write_extent(i, fd.get());
}

// Frees the first record, then the overflow records from last to first, reusing the caller's
// extent array as buffer. With 30 blocks, 8 of them in the catalog and records at 8 and 20, it
// looks up 30 and removes the record at 20, then looks up 20 and removes the one at 8. Removing
// before the next lookup is what lets that search reach the earlier record.
int hfs_free_fork(super_block* sb, hfs_cat_file* file, int type)
{
    u32 cnid = be32_to_cpu(file->FlNum);
    hfs_extent* extent = type == HFS_FK_DATA ? file->ExtRec : file->RExtRec;
    u32 phys = be32_to_cpu(type == HFS_FK_DATA ? file->PyLen : file->RPyLen);
    u32 total_blocks = phys / HFS_SB(sb)->alloc_blksz;
    if (!total_blocks)
        return 0;
    int blocks = hfs_ext_block_count(extent);
    if (hfs_free_extents(sb, extent, (u16)blocks, (u16)blocks))
        return -EIO;
    if (total_blocks == (u32)blocks)
        return 0;

    hfs_find_guard fd(HFS_SB(sb)->ext_tree);
    if (fd.error())
        return fd.error();
    int res;
    do {
        res = __hfs_ext_read_extent(fd.get(), extent, cnid, total_blocks, (u8)type);
        if (res)
            break;
        u16 start = be16_to_cpu(fd->key->ext.FABN);
        hfs_free_extents(sb, extent, (u16)(total_blocks - start), (u16)total_blocks);
        res = hfs_brec_remove(fd.get());
        if (res)
            break;
        total_blocks = start;
    } while (total_blocks > (u32)blocks);
    return res;
}

int hfs_extend_file(inode* i)
{
    super_block* sb = i->i_sb;
    hfs_inode_data* hip = HFS_I(i);
    u32 start, len;
    int res;
    {
        mutex_guard g(&hip->extents_lock);
        u16 goal;
        if (hip->alloc_blocks == hip->first_blocks) {
            goal = hfs_ext_lastblock(hip->first_extents);
        } else {
            // alloc_blocks is one past the end of the fork, so the search lands on its last
            // record, the one to append to.
            res = hfs_ext_read_extent(i, hip->alloc_blocks);
            if (res)
                return res;
            goal = hfs_ext_lastblock(hip->cached_extents);
        }

        len = hip->clump_blocks ? hip->clump_blocks : 1;
        start = hfs_vbm_search_free(sb, goal, &len);
        if (!len)
            return -ENOSPC;

        if (hip->alloc_blocks == hip->first_blocks) {
            // An empty fork is filled here because hfs_add_extent would see an empty first run at
            // block 0 and put the new blocks in the second run.
            if (!hip->first_blocks) {
                hip->first_extents[0].block = cpu_to_be16((u16)start);
                hip->first_extents[0].count = cpu_to_be16((u16)len);
                res = 0;
            } else {
                res = hfs_add_extent(hip->first_extents, hip->alloc_blocks, (u16)start, (u16)len);
            }
            if (!res)
                hip->first_blocks = (u16)(hip->first_blocks + len);
        } else {
            res = hfs_add_extent(hip->cached_extents, (u16)(hip->alloc_blocks - hip->cached_start), (u16)start,
                                 (u16)len);
            if (!res) {
                hip->flags |= HFS_FLG_EXT_DIRTY;
                hip->cached_blocks = (u16)(hip->cached_blocks + len);
            }
        }
        if (res == -ENOSPC && i->i_ino == HFS_EXT_CNID)
            res = -ENOSPC;  // the extents file has no overflow records
        else if (res == -ENOSPC) {
            // The record is full: the run starts a new overflow record.
            res = 0;
            if (hip->flags & HFS_FLG_EXT_DIRTY) {
                hfs_find_guard fd(HFS_SB(sb)->ext_tree);
                res = fd.error();
                if (!res)
                    res = __hfs_ext_write_extent(i, fd.get());
            }
            if (!res) {
                memset(hip->cached_extents, 0, sizeof(hfs_extent_rec));
                hip->cached_extents[0].block = cpu_to_be16((u16)start);
                hip->cached_extents[0].count = cpu_to_be16((u16)len);
                // The new flag makes the later write insert instead of overwrite. If 12 blocks are
                // allocated and a run of 4 arrives, the record gets key 12 and alloc_blocks
                // becomes 16, while first_blocks stays as it was.
                hip->flags |= HFS_FLG_EXT_DIRTY | HFS_FLG_EXT_NEW;
                hip->cached_start = hip->alloc_blocks;
                hip->cached_blocks = (u16)len;
            }
        }
        if (!res)
            hip->alloc_blocks = (u16)(hip->alloc_blocks + len);
    }
    if (res) {
        // The run could not be recorded: give it back.
        hfs_clear_vbm_bits(sb, (u16)start, (u16)len);
        return res;
    }
    mark_inode_dirty(i);
    // The tree files keep their first extents in the master directory block, so its alternate copy
    // must be refreshed as well.
    if (i->i_ino < HFS_FIRSTUSER_CNID)
        set_bit(HFS_FLG_ALT_MDB_DIRTY, &HFS_SB(sb)->flags);
    set_bit(HFS_FLG_MDB_DIRTY, &HFS_SB(sb)->flags);
    hfs_mark_mdb_dirty(sb);
    return 0;
}

int hfs_get_block(inode* i, sector_t block, buffer_head* bh_result, int create)
{
    super_block* sb = i->i_sb;
    hfs_volume_info* sbi = HFS_SB(sb);
    hfs_inode_data* hip = HFS_I(i);
    sector_t ablock64 = block / sbi->fs_div;
    if (ablock64 > 0xffff)
        return -EIO;
    u16 ablock = (u16)ablock64;

    if (block >= hip->fs_blocks) {
        // Past the written blocks a look-up finds a hole (a read there
        // stops at the end of the file); only the next block can be added.
        if (!create)
            return 0;
        if (block > hip->fs_blocks)
            return -EIO;
        // An earlier clump may already cover this block, in which case no allocation is needed.
        // hfs_extend_file takes extents_lock itself, so it must run before the lock is taken
        // below.
        if (ablock >= hip->alloc_blocks) {
            int res = hfs_extend_file(i);
            if (res)
                return res;
        }
    } else {
        // The block is already counted, so it must not be marked new or added to the sizes again.
        create = 0;
    }

    u16 dblock;
    if (ablock < hip->first_blocks) {
        dblock = hfs_ext_find_block(hip->first_extents, ablock);
    } else {
        mutex_guard g(&hip->extents_lock);
        if (hfs_ext_read_extent(i, ablock))
            return -EIO;
        // A record that does not reach this block would map it to the
        // volume's first blocks.
        if (ablock - hip->cached_start >= hip->cached_blocks)
            return -EIO;
        dblock = hfs_ext_find_block(hip->cached_extents, (u16)(ablock - hip->cached_start));
    }
    if (dblock >= sbi->fs_ablocks)
        return -EIO;

    // With fs_div 4, block 10 is in allocation block 2 at remainder 2. If that maps to dblock 50,
    // the device block is fs_start + 200 + 2.
    map_bh(bh_result, sb, sbi->fs_start + (sector_t)dblock * sbi->fs_div + block % sbi->fs_div);
    if (create) {
        set_buffer_new(bh_result);
        hip->phys_size += sb->s_blocksize;
        hip->fs_blocks++;
        i->i_blocks += sb->s_blocksize >> 9;
        mark_inode_dirty(i);
    }
    return 0;
}

int hfs_file_truncate(inode* i)
{
    super_block* sb = i->i_sb;
    hfs_volume_info* sbi = HFS_SB(sb);
    hfs_inode_data* hip = HFS_I(i);
    loff_t size = i->i_size;

    if (size > hip->phys_size) {
        address_space* mapping = i->i_mapping;
        page* pg;
        void* fsdata;
        // A write of no bytes at the new size leaves filling the gap to the mapping's write path.
        // On failure i_size falls back to the length that has blocks.
        int res = pagecache_write_begin(nullptr, mapping, size, 0, AOP_FLAG_UNINTERRUPTIBLE, &pg, &fsdata);
        if (!res)
            res = pagecache_write_end(nullptr, mapping, size, 0, 0, pg, fsdata);
        if (res < 0) {
            i->i_size = hip->phys_size;
            return res;
        }
        return 0;
    }
    // A size that ends exactly where the written blocks end still gives
    // back the rest of the clump: a fork holds no blocks past its last one.
    u32 blk_cnt = (u32)((size + sbi->alloc_blksz - 1) / sbi->alloc_blksz);
    u32 alloc_cnt = hip->alloc_blocks;
    if (size == hip->phys_size && blk_cnt == alloc_cnt)
        return 0;

    if (blk_cnt != alloc_cnt) {
        mutex_guard g(&hip->extents_lock);
        hfs_find_guard fd(sbi->ext_tree);
        if (fd.error())
            return fd.error();
        // Works back from the last record. Cutting 30 blocks to 10, with 8 in the first record and
        // others at 8 and 20, empties and removes the record at 20, then trims the one at 8 to 2
        // blocks and marks it dirty.
        for (;;) {
            if (alloc_cnt == hip->first_blocks) {
                hfs_free_extents(sb, hip->first_extents, (u16)alloc_cnt, (u16)(alloc_cnt - blk_cnt));
                hip->first_blocks = (u16)blk_cnt;
                break;
            }
            if (__hfs_ext_cache_extent(fd.get(), i, alloc_cnt))
                break;
            hfs_free_extents(sb, hip->cached_extents, (u16)(alloc_cnt - hip->cached_start),
                             (u16)(alloc_cnt - blk_cnt));
            if (blk_cnt > hip->cached_start) {
                hip->flags |= HFS_FLG_EXT_DIRTY;
                break;
            }
            alloc_cnt = hip->cached_start;
            // This record is about to leave the tree, so the cache must forget it and its dirty
            // flag, or a later write would look for it. The cursor still points at it for the
            // removal.
            hip->cached_start = hip->cached_blocks = 0;
            hip->flags &= ~(HFS_FLG_EXT_DIRTY | HFS_FLG_EXT_NEW);
            if (hfs_brec_remove(fd.get()))
                break;
        }
        hip->alloc_blocks = (u16)blk_cnt;
    }
    hip->phys_size = size;
    // Sizes round up to whole blocks: 10000 bytes in 1024-byte blocks make 10, and i_blocks counts
    // 512-byte units, so 20.
    hip->fs_blocks = (u64)(size + sb->s_blocksize - 1) >> sb->s_blocksize_bits;
    i->i_blocks = (blkcnt_t)(hip->fs_blocks << (sb->s_blocksize_bits - 9));
    mark_inode_dirty(i);
    return 0;
}
