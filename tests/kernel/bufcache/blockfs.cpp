/*
 * Gives page-cache tests a regular file whose block layout is a table in memory and whose data
 * lives on a RAM disk. The address-space operations pass page I/O to the kernel's generic buffer
 * and mpage helpers, which call back into blockfs_get_block. That callback finds its fixture
 * through the inode's i_private and answers from the map, allocating a block or returning a chosen
 * error on the way. blockfs_create must come before the other fixture calls; the mount it makes is
 * shared by later fixtures and stays up.
 */
#include "blockfs.h"
#include <drelm/blkdev.h>
#include <drelm/mount.h>
#include <drelm/err.h>
#include <drelm/string.h>

namespace {

dentry* blockfs_mount(file_system_type* type, int, const char*, void*)
{
    return mount_pseudo(type, "ktblockfs:", nullptr, nullptr, 0x6b74626c);
}

file_system_type blockfs_type = {.name = "ktblockfs", .mount = blockfs_mount, .kill_sb = kill_anon_super};
vfsmount* blockfs_mnt;

int blockfs_readpage(file*, page* pg) { return block_read_full_page(pg, blockfs_get_block); }
int blockfs_writepage(page* pg, writeback_control* wbc) { return block_write_full_page(pg, blockfs_get_block, wbc); }
int blockfs_readpages(file*, address_space* mapping, list_head* pages, unsigned nr)
{
    return mpage_readpages(mapping, pages, nr, blockfs_get_block);
}
int blockfs_writepages(address_space* mapping, writeback_control* wbc)
{
    return mpage_writepages(mapping, wbc, blockfs_get_block);
}
int blockfs_write_begin(file*, address_space* mapping, loff_t pos, unsigned len, unsigned flags, page** pagep,
                        void**)
{
    return block_write_begin(mapping, pos, len, flags, pagep, blockfs_get_block);
}
sector_t blockfs_bmap(address_space* mapping, sector_t block)
{
    return generic_block_bmap(mapping, block, blockfs_get_block);
}

const address_space_operations blockfs_aops = {
    .writepage = blockfs_writepage,
    .readpage = blockfs_readpage,
    .writepages = blockfs_writepages,
    .set_page_dirty = nullptr,
    .readpages = blockfs_readpages,
    .write_begin = blockfs_write_begin,
    .write_end = generic_write_end,
    .bmap = blockfs_bmap,
    .invalidatepage = block_invalidatepage,
    .releasepage = nullptr,
    .freepage = nullptr,
    .direct_IO = nullptr,
    .direct_mem = nullptr,
    .migratepage = nullptr,
    .launder_page = nullptr,
    .is_partially_uptodate = block_is_partially_uptodate,
};

}  // namespace

// The product alone repeats every 256 bytes; the shifted term makes neighbouring 1 KiB blocks
// differ, as offset 0 gives 0 and offset 1024 gives 1.
unsigned char blockfs_pattern(unsigned long offset) { return (unsigned char)(offset * 13 + (offset >> 10)); }

int blockfs_create(blockfs* fs, sector_t disk_sectors, unsigned blkbits, loff_t size, const char* name)
{
    memset(fs, 0, sizeof(*fs));
    if (!blockfs_mnt) {
        int err = register_filesystem(&blockfs_type);
        if (err)
            return err;
        blockfs_mnt = kern_mount(&blockfs_type);
        if (IS_ERR(blockfs_mnt)) {
            int e = PTR_ERR(blockfs_mnt);
            // An error pointer left here would pass the null test above as a finished mount.
            blockfs_mnt = nullptr;
            return e;
        }
    }
    int err = ramdisk_create(&fs->rd, disk_sectors, true, name);
    if (err)
        return err;
    fs->bdev = ramdisk_open(&fs->rd, FMODE_READ | FMODE_WRITE);
    if (!fs->bdev)
        return -ENXIO;
    // Only the I/O of the test counts: registration read the partition
    // table.
    fs->rd.nr_log = 0;
    fs->rd.nr_requests = 0;
    fs->ino = new_inode(blockfs_mnt->mnt_sb);
    if (!fs->ino)
        return -ENOMEM;
    inode* i = fs->ino;
    i->i_mode = S_IFREG | 0644;
    // Set per inode, so fixtures with different block sizes can share the one mount.
    i->i_blkbits = blkbits;
    i->i_private = fs;
    i->i_data.a_ops = &blockfs_aops;
    i_size_write(i, size);
    for (auto& m : fs->map)
        m = BLOCKFS_HOLE;
    fs->next_alloc = 1;
    fs->fail_block = BLOCKFS_HOLE;
    fs->boundary_block = BLOCKFS_HOLE;
    return 0;
}

void blockfs_destroy(blockfs* fs)
{
    if (fs->ino) {
        // Cached pages go first, while the device their buffers point to is still open; dirty ones
        // are discarded, not written.
        truncate_inode_pages(&fs->ino->i_data, 0);
        clear_nlink(fs->ino);
        iput(fs->ino);
    }
    if (fs->bdev)
        blkdev_put(fs->bdev, FMODE_READ | FMODE_WRITE);
    ramdisk_destroy(&fs->rd);
}

// Disk numbers count blocks of the inode's size, not sectors. The range is not checked against the
// map.
void blockfs_map(blockfs* fs, sector_t first, unsigned n, sector_t disk)
{
    for (unsigned k = 0; k < n; k++)
        fs->map[first + k] = disk + k;
}

void blockfs_fill_disk(blockfs* fs)
{
    for (unsigned long off = 0; off < (fs->rd.nr_sectors << 9); off++)
        fs->rd.data[off] = blockfs_pattern(off);
}

int blockfs_get_block(inode* i, sector_t iblock, buffer_head* bh, int create)
{
    blockfs* fs = static_cast<blockfs*>(i->i_private);
    fs->get_block_calls++;
    if (iblock == fs->fail_block)
        return fs->fail_err;
    if (iblock >= BLOCKFS_MAX_BLOCKS)
        return 0;

    sector_t d = fs->map[iblock];
    unsigned n = 1;
    if (d == BLOCKFS_HOLE) {
        if (!create)
            return 0;
        // Allocation only counts up and never consults the map, so blocks placed by blockfs_map
        // must be kept clear of it.
        d = fs->map[iblock] = fs->next_alloc++;
        fs->zeroed_to += 1u << i->i_blkbits;
        set_buffer_new(bh);
    } else if (fs->extents) {
        // On entry b_size is the room the caller offers. With 4096 bytes, 1 KiB blocks and a map
        // of 10, 11, 12, 20, the run stops at three and b_size becomes 3072.
        unsigned max = bh->b_size >> i->i_blkbits;
        while (n < max && iblock + n < BLOCKFS_MAX_BLOCKS && fs->map[iblock + n] == d + n)
            n++;
    }
    bh->b_bdev = fs->bdev;
    bh->b_blocknr = d;
    set_buffer_mapped(bh);
    bh->b_size = n << i->i_blkbits;
    if (iblock + n - 1 == fs->boundary_block)
        set_buffer_boundary(bh);
    return 0;
}

// The page comes back locked and with a reference, both for the caller to drop, or null if memory
// runs out.
page* blockfs_page(blockfs* fs, pgoff_t index)
{
    return find_or_create_page(fs->ino->i_mapping, index, GFP_KERNEL);
}
