// Buffer heads over a RAM test disk: block sizes and the device's end,
// reads and writes of single buffers with their errors, the per-CPU
// lookaside, reads that straddle the device's end, asynchronous page reads
// with a failing block, and the dirty and inode-associated buffers.
#include "blockfs.h"
#include <drelm/blkdev.h>
#include <drelm/string.h>
#include <drelm/cpp.h>

namespace {

struct [[nodiscard]] disk {
    ramdisk rd;
    block_device* bdev = nullptr;
    disk(sector_t sectors, const char* name)
    {
        if (ramdisk_create(&rd, sectors, true, name) == 0)
            bdev = ramdisk_open(&rd, FMODE_READ | FMODE_WRITE);
        for (unsigned long off = 0; bdev && off < (sectors << 9); off++)
            rd.data[off] = blockfs_pattern(off);
    }
    ~disk()
    {
        if (bdev)
            blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
        ramdisk_destroy(&rd);
    }
};

bool holds_pattern(const char* p, unsigned len, unsigned long disk_off)
{
    for (unsigned k = 0; k < len; k++)
        if ((unsigned char)p[k] != blockfs_pattern(disk_off + k))
            return false;
    return true;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, buffer, block_sizes_and_the_device_end)
{
    {
        disk d(64, "ktbh0");
        KASSERT_NE(d.bdev, nullptr);
        KEXPECT_EQ(d.bdev->bd_block_size, 4096u);
        for (unsigned size : {256u, 768u, 8192u})
            KEXPECT_EQ(__getblk(d.bdev, 0, size), nullptr);
        KEXPECT_EQ(set_blocksize(d.bdev, 4096), 0);
        buffer_head* bh = __getblk(d.bdev, 7, 4096);
        KASSERT_NE(bh, nullptr);
        KEXPECT_EQ(bh->b_size, 4096u);
        KEXPECT_EQ(bh->b_blocknr, 7u);
        brelse(bh);
        // Block 8 of 4096 bytes lies at the end of the 32 KiB disk.
        KEXPECT_EQ(__getblk(d.bdev, 8, 4096), nullptr);
    }
    {
        // 3072 bytes: a page of 512-byte blocks holds blocks 0-7, of which
        // 6 and 7 lie beyond the device and stay unmapped.
        disk d(6, "ktbh1");
        KASSERT_NE(d.bdev, nullptr);
        KEXPECT_EQ(d.bdev->bd_block_size, 1024u);
        KEXPECT_EQ(set_blocksize(d.bdev, 512), 0);
        buffer_head* bh = __getblk(d.bdev, 5, 512);
        KASSERT_NE(bh, nullptr);
        page* pg = bh->b_page;
        KEXPECT_EQ(pg->index, 0u);
        buffer_head* head = page_buffers(pg);
        int n = 0;
        for (buffer_head* b = head;; b = b->b_this_page) {
            KEXPECT_EQ(buffer_mapped(b), n < 6);
            if (n < 6)
                KEXPECT_EQ(b->b_blocknr, (sector_t)n);
            n++;
            if (b->b_this_page == head)
                break;
        }
        KEXPECT_EQ(n, 8);
        brelse(bh);
        KEXPECT_EQ(__getblk(d.bdev, 6, 512), nullptr);
    }
    {
        // A logical block size of 2048 refuses smaller buffers.
        disk d(64, "ktbh2");
        KASSERT_NE(d.bdev, nullptr);
        blk_queue_logical_block_size(d.rd.q, 2048);
        KEXPECT_EQ(__getblk(d.bdev, 0, 1024), nullptr);
        KEXPECT_EQ(set_blocksize(d.bdev, 1024), -EINVAL);
        KEXPECT_EQ(set_blocksize(d.bdev, 2048), 0);
        buffer_head* bh = __getblk(d.bdev, 1, 2048);
        KEXPECT_NE(bh, nullptr);
        brelse(bh);
    }
}

KTEST_STAGE(KTEST_LATE, buffer, reads_writes_and_errors)
{
    disk d(64, "ktbh3");
    KASSERT_NE(d.bdev, nullptr);
    KASSERT_EQ(set_blocksize(d.bdev, 1024), 0);

    buffer_head* bh = __bread(d.bdev, 3, 1024);
    KASSERT_NE(bh, nullptr);
    KEXPECT_TRUE(buffer_uptodate(bh));
    KEXPECT_TRUE(holds_pattern(bh->b_data, 1024, 3072));
    // A second read is served from the cache.
    unsigned before = d.rd.nr_requests;
    buffer_head* again = __bread(d.bdev, 3, 1024);
    KEXPECT_EQ(again, bh);
    KEXPECT_EQ(d.rd.nr_requests, before);
    brelse(again);

    // A dirty buffer written synchronously reaches the disk; a clean one
    // is not written at all.
    memset(bh->b_data, 0x6b, 1024);
    mark_buffer_dirty(bh);
    KEXPECT_TRUE(PageDirty(bh->b_page));
    KEXPECT_EQ(sync_dirty_buffer(bh), 0);
    KEXPECT_FALSE(buffer_dirty(bh));
    KEXPECT_EQ((unsigned char)d.rd.data[3072], 0x6b);
    KEXPECT_EQ((unsigned char)d.rd.data[4095], 0x6b);
    before = d.rd.nr_requests;
    KEXPECT_EQ(sync_dirty_buffer(bh), 0);
    KEXPECT_EQ(d.rd.nr_requests, before);

    // ll_rw_block skips locked buffers, clean ones for writing and up to
    // date ones for reading.
    buffer_head* arr[1] = {bh};
    ll_rw_block(WRITE, 1, arr);
    ll_rw_block(READ, 1, arr);
    KEXPECT_EQ(d.rd.nr_requests, before);
    mark_buffer_dirty(bh);
    lock_buffer(bh);
    ll_rw_block(WRITE, 1, arr);
    KEXPECT_TRUE(buffer_dirty(bh));
    unlock_buffer(bh);
    ll_rw_block(WRITE, 1, arr);
    wait_on_buffer(bh);
    KEXPECT_FALSE(buffer_dirty(bh));
    KEXPECT_EQ(d.rd.nr_requests, before + 1);
    brelse(bh);

    // A failed read leaves the buffer not up to date; a failed write sets
    // the write error and clears up to date.
    d.rd.fail_from = 10;
    d.rd.fail_to = 12;
    KEXPECT_EQ(__bread(d.bdev, 5, 1024), nullptr);
    bh = __getblk(d.bdev, 5, 1024);
    KASSERT_NE(bh, nullptr);
    KEXPECT_FALSE(buffer_uptodate(bh));
    lock_buffer(bh);
    KEXPECT_EQ(bh_submit_read(bh), -EIO);
    set_buffer_uptodate(bh);
    mark_buffer_dirty(bh);
    KEXPECT_EQ(sync_dirty_buffer(bh), -EIO);
    KEXPECT_TRUE(buffer_write_io_error(bh));
    KEXPECT_FALSE(buffer_uptodate(bh));
    d.rd.fail_from = d.rd.fail_to = 0;
    // The next write starts with a clean error state.
    set_buffer_uptodate(bh);
    mark_buffer_dirty(bh);
    KEXPECT_EQ(sync_dirty_buffer(bh), 0);
    KEXPECT_FALSE(buffer_write_io_error(bh));
    brelse(bh);

    // Beyond the device: no buffer.
    KEXPECT_EQ(__bread(d.bdev, 32, 1024), nullptr);

    // Releasing a buffer nobody holds warns and changes nothing.
    buffer_head* loose = alloc_buffer_head(GFP_KERNEL);
    KASSERT_NE(loose, nullptr);
    __brelse(loose);
    KEXPECT_EQ(atomic_read(&loose->b_count), 0);
    free_buffer_head(loose);
}

KTEST_STAGE(KTEST_LATE, buffer, per_cpu_lookaside)
{
    disk d(64, "ktbh4");
    KASSERT_NE(d.bdev, nullptr);
    KASSERT_EQ(set_blocksize(d.bdev, 512), 0);
    // Blocks 0-8: the first two pages of the device's cache.
    buffer_head* bhs[9];
    for (int k = 0; k < 9; k++) {
        bhs[k] = __getblk(d.bdev, k, 512);
        KASSERT_NE(bhs[k], nullptr);
    }
    invalidate_bh_lrus();
    for (auto* bh : bhs)
        KEXPECT_EQ(atomic_read(&bh->b_count), 1);

    // The lookups below never sleep, so they all meet this CPU's lookaside:
    // each slot holds one reference.
    auto look = [&](int k) {
        buffer_head* bh = __find_get_block(d.bdev, k, 512);
        KEXPECT_EQ(bh, bhs[k]);
        brelse(bh);
    };
    for (auto* bh : bhs)
        brelse(bh);
    for (int k = 1; k <= 8; k++)
        look(k);
    for (int k = 1; k <= 8; k++)
        KEXPECT_EQ(atomic_read(&bhs[k]->b_count), 1);
    // A hit moves its buffer to the front; the least recently used one is
    // evicted by a ninth buffer.
    look(5);
    look(0);
    KEXPECT_EQ(atomic_read(&bhs[0]->b_count), 1);
    KEXPECT_EQ(atomic_read(&bhs[1]->b_count), 0);
    KEXPECT_EQ(atomic_read(&bhs[5]->b_count), 1);
    invalidate_bh_lrus();
    for (auto* bh : bhs)
        KEXPECT_EQ(atomic_read(&bh->b_count), 0);
}

KTEST_STAGE(KTEST_LATE, buffer, reads_at_the_device_end)
{
    // 1536 bytes: a 1024-byte buffer at block 1 straddles the end.
    disk d(3, "ktbh5");
    KASSERT_NE(d.bdev, nullptr);
    page* pg = alloc_page(GFP_KERNEL);
    KASSERT_TRUE(pg);
    memset(page_address(pg), 0xee, PAGE_SIZE);
    buffer_head* bh = alloc_buffer_head(GFP_KERNEL);
    KASSERT_NE(bh, nullptr);
    set_bh_page(bh, pg, 0);
    bh->b_size = 1024;
    bh->b_bdev = d.bdev;
    set_buffer_mapped(bh);

    // The straddling read is sent shortened and its tail zeroed.
    for (sector_t block : {(sector_t)1, (sector_t)2}) {
        bh->b_blocknr = block;
        unsigned before = d.rd.nr_log;
        lock_buffer(bh);
        int ret = bh_submit_read(bh);
        if (block == 1) {
            KEXPECT_EQ(ret, 0);
            KEXPECT_EQ(d.rd.nr_log, before + 1);
            KEXPECT_EQ(d.rd.log[before].sector, 2u);
            KEXPECT_EQ(d.rd.log[before].sectors, 1u);
            KEXPECT_TRUE(holds_pattern(bh->b_data, 512, 1024));
            char* tail = bh->b_data + 512;
            bool zero = true;
            for (int k = 0; k < 512; k++)
                zero &= tail[k] == 0;
            KEXPECT_TRUE(zero);
            clear_buffer_uptodate(bh);
        } else {
            // One that starts beyond the end goes out as it is and fails.
            KEXPECT_EQ(ret, -EIO);
            KEXPECT_EQ(d.rd.nr_log, before);
        }
    }
    free_buffer_head(bh);
    __free_page(pg);
}

KTEST_STAGE(KTEST_LATE, buffer, async_page_read_with_a_failing_block)
{
    disk d(64, "ktbh6");
    KASSERT_NE(d.bdev, nullptr);
    KASSERT_EQ(set_blocksize(d.bdev, 1024), 0);
    address_space* mapping = d.bdev->bd_inode->i_mapping;

    // The second of four buffers fails: once all four are done the page is
    // unlocked, not up to date and marked with an error.
    d.rd.fail_from = 2;
    d.rd.fail_to = 4;
    page* pg = find_or_create_page(mapping, 0, GFP_KERNEL);
    KASSERT_TRUE(pg);
    KEXPECT_EQ(mapping->a_ops->readpage(nullptr, pg), 0);
    wait_on_page_locked(pg);
    KEXPECT_FALSE(PageUptodate(pg));
    KEXPECT_TRUE(PageError(pg));
    buffer_head* bh = page_buffers(pg);
    bool expect[4] = {true, false, true, true};
    for (int k = 0; k < 4; k++, bh = bh->b_this_page) {
        KEXPECT_EQ(buffer_uptodate(bh), expect[k]);
        KEXPECT_FALSE(buffer_async_read(bh));
        KEXPECT_FALSE(buffer_locked(bh));
    }

    // Read again: only the failed block goes to the disk.
    d.rd.fail_from = d.rd.fail_to = 0;
    ClearPageError(pg);
    unsigned before = d.rd.nr_requests;
    lock_page(pg);
    KEXPECT_EQ(mapping->a_ops->readpage(nullptr, pg), 0);
    wait_on_page_locked(pg);
    KEXPECT_TRUE(PageUptodate(pg));
    KEXPECT_EQ(d.rd.nr_requests, before + 1);
    KEXPECT_TRUE(holds_pattern(static_cast<char*>(page_address(pg)), PAGE_SIZE, 0));
    page_cache_release(pg);
}

KTEST_STAGE(KTEST_LATE, buffer, dirty_and_associated_buffers)
{
    blockfs fs;
    KASSERT_EQ(blockfs_create(&fs, 64, 10, 8192, "ktbh7"), 0);
    KASSERT_EQ(set_blocksize(fs.bdev, 1024), 0);
    inode* ino = fs.ino;

    // A buffer of a page outside any cache dirties buffer and page only.
    page* loose = alloc_page(GFP_KERNEL);
    KASSERT_TRUE(loose);
    loose->mapping = nullptr;
    buffer_head* lb = alloc_buffer_head(GFP_KERNEL);
    set_bh_page(lb, loose, 0);
    set_buffer_uptodate(lb);
    mark_buffer_dirty(lb);
    KEXPECT_TRUE(buffer_dirty(lb));
    KEXPECT_TRUE(PageDirty(loose));
    ClearPageDirty(loose);
    free_buffer_head(lb);
    __free_page(loose);

    // Metadata buffers tied to the inode: each queued once, in order.
    buffer_head* a = __bread(fs.bdev, 4, 1024);
    buffer_head* b = __bread(fs.bdev, 9, 1024);
    KASSERT_TRUE(a && b);
    mark_buffer_dirty_inode(a, ino);
    mark_buffer_dirty_inode(a, ino);
    mark_buffer_dirty_inode(b, ino);
    KEXPECT_TRUE(inode_has_buffers(ino));
    KEXPECT_EQ(ino->i_data.a_assoc_mapping, fs.bdev->bd_inode->i_mapping);
    KEXPECT_EQ(ino->i_data.a_private_list.next, &a->b_assoc_buffers);
    KEXPECT_EQ(a->b_assoc_buffers.next, &b->b_assoc_buffers);
    KEXPECT_EQ(remove_inode_buffers(ino), 0);
    KEXPECT_TRUE(inode_has_buffers(ino));

    // fsync's write of the list: both written, the list empty.
    unsigned before = fs.rd.nr_requests;
    KEXPECT_EQ(sync_mapping_buffers(&ino->i_data), 0);
    KEXPECT_EQ(fs.rd.nr_requests, before + 2);
    KEXPECT_FALSE(inode_has_buffers(ino));
    KEXPECT_EQ(a->b_assoc_map, nullptr);
    KEXPECT_FALSE(buffer_dirty(a));

    // A write error of a listed buffer reaches the inode's mapping.
    mark_buffer_dirty_inode(a, ino);
    fs.rd.fail_from = 8;
    fs.rd.fail_to = 10;
    errseq_t since = filemap_sample_wb_err(&ino->i_data);
    KEXPECT_EQ(sync_mapping_buffers(&ino->i_data), -EIO);
    KEXPECT_EQ(filemap_check_wb_err(&ino->i_data, since), -EIO);
    fs.rd.fail_from = fs.rd.fail_to = 0;

    // Forgetting leaves the buffer clean, unlisted, with one reference less.
    set_buffer_uptodate(b);
    mark_buffer_dirty_inode(b, ino);
    int count = atomic_read(&b->b_count);
    bforget(b);
    KEXPECT_FALSE(buffer_dirty(b));
    KEXPECT_EQ(b->b_assoc_map, nullptr);
    KEXPECT_FALSE(inode_has_buffers(ino));
    KEXPECT_EQ(atomic_read(&b->b_count), count - 1);

    // Clean listed buffers are dropped by remove_inode_buffers.
    set_buffer_uptodate(a);
    mark_buffer_dirty_inode(a, ino);
    clear_buffer_dirty(a);
    KEXPECT_EQ(remove_inode_buffers(ino), 1);
    KEXPECT_FALSE(inode_has_buffers(ino));
    brelse(a);
    blockfs_destroy(&fs);
}
