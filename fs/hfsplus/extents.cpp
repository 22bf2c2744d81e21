// HFS+ forks: their extent records (eight in the catalog record or volume
// header, more in the extents overflow tree, one of those cached per
// inode), mapping file blocks to disk, growing a fork by clumps and
// shrinking or freeing it.
#include "hfsplus_fs.h"
#include <drelm/pagemap.h>
#include <drelm/string.h>

namespace {

void hfsplus_ext_build_key(hfsplus_btree_key* key, u32 cnid, u32 block, u8 type)
{
    key->key_len = cpu_to_be16(HFSPLUS_EXT_KEYLEN - 2);
    key->ext.cnid = cpu_to_be32(cnid);
    key->ext.start_block = cpu_to_be32(block);
    key->ext.fork_type = type;
    key->ext.pad = 0;
}

u8 fork_type(const inode* i) { return HFSPLUS_IS_RSRC(i) ? HFSPLUS_TYPE_RSRC : HFSPLUS_TYPE_DATA; }

u32 hfsplus_ext_find_block(const hfsplus_extent* ext, u32 off)
{
    for (int i = 0; i < 8; ext++, i++) {
        u32 count = be32_to_cpu(ext->block_count);
        if (off < count)
            return be32_to_cpu(ext->start_block) + off;
        off -= count;
    }
    return 0;
}

u32 hfsplus_ext_lastblock(const hfsplus_extent* ext)
{
    ext += 7;
    for (int i = 0; i < 7; ext--, i++)
        if (ext->block_count)
            break;
    return be32_to_cpu(ext->start_block) + be32_to_cpu(ext->block_count);
}

int __hfsplus_ext_write_extent(inode* i, hfsplus_find_data* fd)
{
    hfsplus_inode* hip = HFSPLUS_I(i);
    hfsplus_ext_build_key(fd->search_key, (u32)i->i_ino, hip->cached_start, fork_type(i));
    int res = hfsplus_brec_find(fd, hfs_find_rec_by_key);
    if (hip->extent_state & HFSPLUS_EXT_NEW) {
        if (res != -ENOENT)
            return res ? res : -EEXIST;
        res = hfsplus_brec_insert(fd, hip->cached_extents, sizeof(hfsplus_extent_rec));
        if (res)
            return res;
        hip->extent_state &= ~(HFSPLUS_EXT_DIRTY | HFSPLUS_EXT_NEW);
    } else {
        if (res)
            return res;
        int len = fd->entrylength < (int)sizeof(hfsplus_extent_rec) ? fd->entrylength : (int)sizeof(hfsplus_extent_rec);
        hfsplus_bnode_write(fd->bnode, hip->cached_extents, fd->entryoffset, len);
        hip->extent_state &= ~HFSPLUS_EXT_DIRTY;
    }
    // The record reached the extents tree: fsync must write that tree.
    set_bit(HFSPLUS_I_EXT_DIRTY, &hip->flags);
    return 0;
}

int __hfsplus_ext_read_extent(hfsplus_find_data* fd, hfsplus_extent* extent, u32 cnid, u32 block, u8 type)
{
    hfsplus_ext_build_key(fd->search_key, cnid, block, type);
    fd->key->ext.cnid = 0;
    int res = hfsplus_brec_find(fd, hfs_find_rec_by_key);
    if (res && res != -ENOENT)
        return res;
    if (!fd->bnode || fd->record < 0 || fd->key->ext.cnid != fd->search_key->ext.cnid ||
        fd->key->ext.fork_type != fd->search_key->ext.fork_type)
        return -ENOENT;
    if (fd->entrylength != sizeof(hfsplus_extent_rec))
        return -EIO;
    hfsplus_bnode_read(fd->bnode, extent, fd->entryoffset, sizeof(hfsplus_extent_rec));
    return 0;
}

// Loads the overflow record covering block into the inode's cache, first
// writing a changed cached record; the caller holds extents_lock.
int __hfsplus_ext_cache_extent(hfsplus_find_data* fd, inode* i, u32 block)
{
    hfsplus_inode* hip = HFSPLUS_I(i);
    if (hip->extent_state & HFSPLUS_EXT_DIRTY) {
        int res = __hfsplus_ext_write_extent(i, fd);
        if (res)
            return res;
    }
    int res = __hfsplus_ext_read_extent(fd, hip->cached_extents, (u32)i->i_ino, block, fork_type(i));
    if (!res) {
        hip->cached_start = be32_to_cpu(fd->key->ext.start_block);
        hip->cached_blocks = hfsplus_ext_block_sum(hip->cached_extents);
    } else {
        hip->cached_start = hip->cached_blocks = 0;
        hip->extent_state &= ~(HFSPLUS_EXT_DIRTY | HFSPLUS_EXT_NEW);
    }
    return res;
}

int hfsplus_ext_read_extent(inode* i, u32 block)
{
    hfsplus_inode* hip = HFSPLUS_I(i);
    if (block >= hip->cached_start && block < hip->cached_start + hip->cached_blocks)
        return 0;
    hfsplus_btree* tree = HFSPLUS_SB(i->i_sb)->ext_tree;
    // The thread growing the extents tree reads the bitmap, whose blocks
    // may lie in an overflow record: it cannot search the tree it holds.
    if (READ_ONCE(tree->tree_lock.owner) == current)
        return -EIO;
    hfsplus_find_guard fd(tree);
    if (fd.error())
        return fd.error();
    return __hfsplus_ext_cache_extent(fd.get(), i, block);
}

// Appends a run to a record whose used descriptors cover offset blocks.
int hfsplus_add_extent(hfsplus_extent* extent, u32 offset, u32 alloc_block, u32 block_count)
{
    for (int i = 0; i < 8; extent++, i++) {
        u32 count = be32_to_cpu(extent->block_count);
        if (offset == count) {
            u32 start = be32_to_cpu(extent->start_block);
            if (alloc_block != start + count) {
                if (++i >= 8)
                    return -ENOSPC;
                extent++;
                extent->start_block = cpu_to_be32(alloc_block);
            } else {
                block_count += count;
            }
            extent->block_count = cpu_to_be32(block_count);
            return 0;
        }
        if (offset < count)
            break;
        offset -= count;
    }
    return -EIO;
}

// Frees the last block_nr blocks of a record whose used descriptors cover
// offset blocks.
int hfsplus_free_extents(super_block* sb, hfsplus_extent* extent, u32 offset, u32 block_nr)
{
    u32 count = 0;
    int i;
    for (i = 0; i < 8; extent++, i++) {
        count = be32_to_cpu(extent->block_count);
        if (offset == count)
            break;
        if (offset < count)
            return -EIO;
        offset -= count;
    }
    if (i == 8)
        return -EIO;

    int err = 0;
    for (;;) {
        u32 start = be32_to_cpu(extent->start_block);
        int res;
        if (count <= block_nr) {
            res = hfsplus_block_free(sb, start, count);
            extent->block_count = 0;
            extent->start_block = 0;
            block_nr -= count;
        } else {
            count -= block_nr;
            res = hfsplus_block_free(sb, start + count, block_nr);
            extent->block_count = cpu_to_be32(count);
            block_nr = 0;
        }
        if (res) {
            pr_err("hfs: can't free extent\n");
            err = res;
        }
        if (!block_nr || !i)
            return err;
        i--;
        extent--;
        count = be32_to_cpu(extent->block_count);
    }
}

}  // namespace

// The caller holds extents_lock.
int hfsplus_ext_write_extent(inode* i)
{
    hfsplus_inode* hip = HFSPLUS_I(i);
    if (!(hip->extent_state & HFSPLUS_EXT_DIRTY))
        return 0;
    hfsplus_find_guard fd(HFSPLUS_SB(i->i_sb)->ext_tree);
    if (fd.error())
        return fd.error();
    return __hfsplus_ext_write_extent(i, fd.get());
}

int hfsplus_get_block(inode* i, sector_t iblock, buffer_head* bh_result, int create)
{
    super_block* sb = i->i_sb;
    hfsplus_volume* sbi = HFSPLUS_SB(sb);
    hfsplus_inode* hip = HFSPLUS_I(i);
    int shift = sbi->alloc_dev_shift;
    sector_t ablock64 = iblock >> shift;
    if (ablock64 > 0xffffffffULL)
        return -EIO;
    u32 ablock = (u32)ablock64;

    if (iblock >= hip->dev_blocks) {
        // Past the written blocks a look-up finds a hole (a read there
        // stops at the end of the file); only the next block can be added.
        if (!create)
            return 0;
        if (iblock > hip->dev_blocks)
            return -EIO;
        if (ablock >= hip->alloc_blocks) {
            int res = hfsplus_file_extend(i);
            if (res)
                return res;
        }
    } else {
        create = 0;
    }

    u32 dblock;
    bool was_dirty = false;
    if (ablock < hip->first_blocks) {
        dblock = hfsplus_ext_find_block(hip->first_extents, ablock);
    } else {
        if (i->i_ino == HFSPLUS_EXT_CNID)
            return -EIO;
        mutex_guard g(&hip->extents_lock);
        was_dirty = hip->extent_state & HFSPLUS_EXT_DIRTY;
        if (hfsplus_ext_read_extent(i, ablock))
            return -EIO;
        // A record that does not reach this block would map it to the
        // volume's first blocks.
        if (ablock - hip->cached_start >= hip->cached_blocks)
            return -EIO;
        dblock = hfsplus_ext_find_block(hip->cached_extents, ablock - hip->cached_start);
    }
    // On a writable volume every block lies inside it.
    if (!(sb->s_flags & MS_RDONLY) && dblock >= sbi->total_blocks)
        return -EIO;

    map_bh(bh_result, sb, ((sector_t)dblock << shift) + sbi->block_offset + (iblock & ((1u << shift) - 1)));
    if (create) {
        set_buffer_new(bh_result);
        hip->mapped_size += sb->s_blocksize;
        hip->dev_blocks++;
        i->i_blocks += sb->s_blocksize >> 9;
    }
    if (create || was_dirty)
        mark_inode_dirty(i);
    return 0;
}

int hfsplus_free_fork(super_block* sb, u32 cnid, hfsplus_fork_raw* fork, int type)
{
    u32 total_blocks = be32_to_cpu(fork->total_blocks);
    if (!total_blocks)
        return 0;
    u32 blocks = hfsplus_ext_block_sum(fork->extents);
    int res = hfsplus_free_extents(sb, fork->extents, blocks, blocks);
    if (res)
        return res;
    if (total_blocks == blocks)
        return 0;

    hfsplus_find_guard fd(HFSPLUS_SB(sb)->ext_tree);
    if (fd.error())
        return fd.error();
    hfsplus_extent_rec ext_entry;
    do {
        res = __hfsplus_ext_read_extent(fd.get(), ext_entry, cnid, total_blocks, (u8)type);
        if (res)
            break;
        u32 start = be32_to_cpu(fd->key->ext.start_block);
        hfsplus_free_extents(sb, ext_entry, total_blocks - start, total_blocks);
        res = hfsplus_brec_remove(fd.get());
        if (res)
            break;
        total_blocks = start;
    } while (total_blocks > blocks);
    return res;
}

int hfsplus_file_extend(inode* i)
{
    super_block* sb = i->i_sb;
    hfsplus_volume* sbi = HFSPLUS_SB(sb);
    hfsplus_inode* hip = HFSPLUS_I(i);

    // The allocator gives only blocks the allocation file has a bit for:
    // on a damaged volume whose file is shorter than the volume, the rest
    // is never used, which is said once a mount.
    u64 bitmap_bits = (u64)i_size_read(sbi->alloc_file) * 8;
    if (bitmap_bits < sbi->total_blocks && !test_and_set_bit(HFSPLUS_SB_SHORT_BITMAP, &sbi->flags))
        pr_err("hfs: extend alloc file! (%llu,%u,%u)\n", (unsigned long long)bitmap_bits, sbi->total_blocks,
               sbi->free_blocks);

    u32 start, len;
    int res = 0;
    {
        mutex_guard g(&hip->extents_lock);
        u32 goal;
        if (hip->alloc_blocks == hip->first_blocks) {
            goal = hfsplus_ext_lastblock(hip->first_extents);
        } else {
            res = hfsplus_ext_read_extent(i, hip->alloc_blocks);
            if (res)
                return res;
            goal = hfsplus_ext_lastblock(hip->cached_extents);
        }

        len = hip->clump_blocks ? hip->clump_blocks : 1;
        start = hfsplus_block_allocate(sb, sbi->total_blocks, goal, &len);
        if (start >= sbi->total_blocks) {
            start = hfsplus_block_allocate(sb, goal, 0, &len);
            if (start >= goal)
                return -ENOSPC;
        }

        if (hip->alloc_blocks <= hip->first_blocks) {
            if (!hip->first_blocks) {
                hip->first_extents[0].start_block = cpu_to_be32(start);
                hip->first_extents[0].block_count = cpu_to_be32(len);
                res = 0;
            } else {
                res = hfsplus_add_extent(hip->first_extents, hip->alloc_blocks, start, len);
            }
            if (!res)
                hip->first_blocks += len;
        } else {
            res = hfsplus_add_extent(hip->cached_extents, hip->alloc_blocks - hip->cached_start, start, len);
            if (!res) {
                hip->extent_state |= HFSPLUS_EXT_DIRTY;
                hip->cached_blocks += len;
            }
        }

        if (res == -ENOSPC) {
            // The record is full: the run starts a new overflow record.
            res = 0;
            if (hip->extent_state & HFSPLUS_EXT_DIRTY) {
                hfsplus_find_guard fd(sbi->ext_tree);
                res = fd.error();
                if (!res)
                    res = __hfsplus_ext_write_extent(i, fd.get());
            }
            if (!res) {
                memset(hip->cached_extents, 0, sizeof(hfsplus_extent_rec));
                hip->cached_extents[0].start_block = cpu_to_be32(start);
                hip->cached_extents[0].block_count = cpu_to_be32(len);
                hip->extent_state |= HFSPLUS_EXT_DIRTY | HFSPLUS_EXT_NEW;
                hip->cached_start = hip->alloc_blocks;
                hip->cached_blocks = len;
            }
        }
        if (!res)
            hip->alloc_blocks += len;
    }
    if (res) {
        // The run could not be recorded: give it back.
        hfsplus_block_free(sb, start, len);
        return res;
    }
    set_bit(HFSPLUS_I_ALLOC_DIRTY, &hip->flags);
    mark_inode_dirty(i);
    return 0;
}

int hfsplus_file_truncate(inode* i)
{
    super_block* sb = i->i_sb;
    hfsplus_volume* sbi = HFSPLUS_SB(sb);
    hfsplus_inode* hip = HFSPLUS_I(i);
    loff_t size = i->i_size;

    if (size > hip->mapped_size) {
        address_space* mapping = i->i_mapping;
        page* pg;
        void* fsdata;
        int res = pagecache_write_begin(nullptr, mapping, size, 0, AOP_FLAG_UNINTERRUPTIBLE, &pg, &fsdata);
        if (res)
            return res;
        res = pagecache_write_end(nullptr, mapping, size, 0, 0, pg, fsdata);
        if (res < 0)
            return res;
        mark_inode_dirty(i);
        return 0;
    }
    // A size that ends exactly where the written blocks end still gives
    // back the rest of the clump: a fork holds no blocks past its last one.
    u32 blk_cnt = (u32)((size + sbi->alloc_block_size - 1) >> sbi->alloc_block_shift);
    u32 alloc_cnt = hip->alloc_blocks;
    if (size == hip->mapped_size && blk_cnt == alloc_cnt)
        return 0;
    auto set_length = [&] {
        hip->alloc_blocks = blk_cnt;
        hip->mapped_size = size;
        hip->dev_blocks = (u64)(size + sb->s_blocksize - 1) >> sb->s_blocksize_bits;
        i->i_blocks = (blkcnt_t)(hip->dev_blocks << (sb->s_blocksize_bits - 9));
        set_bit(HFSPLUS_I_ALLOC_DIRTY, &hip->flags);
        mark_inode_dirty(i);
    };
    mutex_guard g(&hip->extents_lock);
    if (blk_cnt == alloc_cnt) {
        set_length();
        return 0;
    }
    hfsplus_find_guard fd(sbi->ext_tree);
    if (fd.error())
        return fd.error();
    // The fork's new length is in the inode, and the inode dirty, before a
    // block is queued to be freed: a commit that counts the free writes a
    // record without the block (its copy of the fork waits for this lock).
    set_length();
    for (;;) {
        if (alloc_cnt == hip->first_blocks) {
            hfsplus_free_extents(sb, hip->first_extents, alloc_cnt, alloc_cnt - blk_cnt);
            hip->first_blocks = blk_cnt;
            break;
        }
        if (__hfsplus_ext_cache_extent(fd.get(), i, alloc_cnt))
            break;
        hfsplus_free_extents(sb, hip->cached_extents, alloc_cnt - hip->cached_start, alloc_cnt - blk_cnt);
        if (blk_cnt > hip->cached_start) {
            hip->extent_state |= HFSPLUS_EXT_DIRTY;
            break;
        }
        alloc_cnt = hip->cached_start;
        hip->cached_start = hip->cached_blocks = 0;
        hip->extent_state &= ~(HFSPLUS_EXT_DIRTY | HFSPLUS_EXT_NEW);
        if (hfsplus_brec_remove(fd.get()))
            break;
    }
    return 0;
}
