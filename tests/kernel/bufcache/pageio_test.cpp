// Block-mapped page I/O on a block-stored test file: reading pages with
// holes and an end of file, writing pages around the end of file, busy
// buffers and mapping failures during writeback, write_begin/write_end on
// new blocks and short copies, and the extension, truncation and bufferless
// helpers.
#include "blockfs.h"
#include <drelm/blkdev.h>
#include <drelm/string.h>
#include <drelm/cpp.h>

namespace {

bool all_bytes(const page* pg, unsigned from, unsigned to, unsigned char v)
{
    const unsigned char* p = static_cast<const unsigned char*>(page_address(pg));
    for (unsigned k = from; k < to; k++)
        if (p[k] != v)
            return false;
    return true;
}

bool disk_bytes(blockfs* fs, unsigned long from, unsigned long len, unsigned char v)
{
    for (unsigned long k = 0; k < len; k++)
        if ((unsigned char)fs->rd.data[from + k] != v)
            return false;
    return true;
}

unsigned sectors_logged(ramdisk* rd, unsigned from_log)
{
    unsigned n = 0;
    for (unsigned k = from_log; k < rd->nr_log; k++)
        n += rd->log[k].sectors;
    return n;
}

writeback_control wbc_of(writeback_sync_modes mode)
{
    writeback_control wbc = {};
    wbc.sync_mode = mode;
    wbc.nr_to_write = 1024;
    return wbc;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, pageio, read_of_a_page_past_the_end_of_file)
{
    blockfs fs;
    KASSERT_EQ(blockfs_create(&fs, 128, 10, 3000, "ktpio0"), 0);
    blockfs_fill_disk(&fs);
    blockfs_map(&fs, 0, 4, 10);

    page* pg = read_mapping_page(fs.ino->i_mapping, 0, nullptr);
    KASSERT_TRUE(!IS_ERR(pg));
    KEXPECT_TRUE(PageUptodate(pg));
    // Blocks 0-2 come from disk blocks 10-12; block 3 lies past the end of
    // file: zeros, no mapping call and no I/O for it.
    KEXPECT_EQ(fs.get_block_calls, 3u);
    KEXPECT_EQ(sectors_logged(&fs.rd, 0), 6u);
    const unsigned char* p = static_cast<const unsigned char*>(page_address(pg));
    KEXPECT_EQ(p[0], blockfs_pattern(10 * 1024));
    KEXPECT_EQ(p[3071], blockfs_pattern(13 * 1024 - 1));
    KEXPECT_TRUE(all_bytes(pg, 3072, 4096, 0));
    KEXPECT_FALSE(PageMappedToDisk(pg));
    page_cache_release(pg);

    // A hole inside the file reads as zeros; a failing mapping marks the
    // page with an error and leaves it not up to date.
    blockfs_destroy(&fs);
    KASSERT_EQ(blockfs_create(&fs, 128, 10, 8192, "ktpio1"), 0);
    blockfs_fill_disk(&fs);
    blockfs_map(&fs, 0, 1, 20);
    blockfs_map(&fs, 2, 2, 22);
    pg = read_mapping_page(fs.ino->i_mapping, 0, nullptr);
    KASSERT_TRUE(!IS_ERR(pg));
    KEXPECT_TRUE(all_bytes(pg, 1024, 2048, 0));
    KEXPECT_EQ(static_cast<unsigned char*>(page_address(pg))[2048], blockfs_pattern(22 * 1024));
    page_cache_release(pg);
    fs.fail_block = 5;
    fs.fail_err = -EIO;
    pg = read_mapping_page(fs.ino->i_mapping, 1, nullptr);
    KEXPECT_TRUE(IS_ERR(pg));
    blockfs_destroy(&fs);
}

KTEST_STAGE(KTEST_LATE, pageio, writeback_around_the_end_of_file)
{
    // 5000 bytes of 1 KiB blocks: page 1 holds bytes 4096-4999.
    blockfs fs;
    KASSERT_EQ(blockfs_create(&fs, 128, 10, 5000, "ktpio2"), 0);
    blockfs_map(&fs, 0, 8, 40);
    for (pgoff_t index : {(pgoff_t)1, (pgoff_t)2}) {
        page* pg = blockfs_page(&fs, index);
        KASSERT_TRUE(pg);
        memset(page_address(pg), 0xff, PAGE_SIZE);
        SetPageUptodate(pg);
        create_empty_buffers(pg, 1024, (1ul << BH_Dirty) | (1ul << BH_Uptodate));
        SetPageDirty(pg);
        writeback_control wbc = wbc_of(WB_SYNC_ALL);
        unsigned log_before = fs.rd.nr_log;
        clear_page_dirty_for_io(pg);
        KEXPECT_EQ(fs.ino->i_mapping->a_ops->writepage(pg, &wbc), 0);
        wait_on_page_writeback(pg);
        if (index == 1) {
            // The part past the end of file is zeroed before the write; only
            // the block holding the end is written.
            KEXPECT_TRUE(all_bytes(pg, 904, 4096, 0));
            KEXPECT_EQ(sectors_logged(&fs.rd, log_before), 2u);
            KEXPECT_TRUE(disk_bytes(&fs, 44 * 1024, 904, 0xff));
            KEXPECT_TRUE(disk_bytes(&fs, 44 * 1024 + 904, 120, 0));
            buffer_head* bh = page_buffers(pg)->b_this_page;
            KEXPECT_FALSE(buffer_dirty(bh));
        } else {
            // Wholly past the end: dropped, not written.
            KEXPECT_EQ(sectors_logged(&fs.rd, log_before), 0u);
            KEXPECT_FALSE(PageLocked(pg));
            KEXPECT_FALSE(page_has_buffers(pg));
        }
        page_cache_release(pg);
    }
    blockfs_destroy(&fs);
}

KTEST_STAGE(KTEST_LATE, pageio, writeback_of_busy_and_unmappable_buffers)
{
    blockfs fs;
    KASSERT_EQ(blockfs_create(&fs, 128, 10, 16384, "ktpio3"), 0);
    blockfs_map(&fs, 0, 8, 20);

    // Without data integrity a locked buffer is left for a later pass and
    // the page stays dirty; the other buffers are written.
    page* pg = blockfs_page(&fs, 0);
    KASSERT_TRUE(pg);
    SetPageUptodate(pg);
    create_empty_buffers(pg, 1024, (1ul << BH_Dirty) | (1ul << BH_Uptodate));
    buffer_head* busy = page_buffers(pg)->b_this_page->b_this_page;
    lock_buffer(busy);
    writeback_control wbc = wbc_of(WB_SYNC_NONE);
    unsigned log_before = fs.rd.nr_log;
    KEXPECT_EQ(block_write_full_page(pg, blockfs_get_block, &wbc), 0);
    wait_on_page_writeback(pg);
    KEXPECT_EQ(sectors_logged(&fs.rd, log_before), 6u);
    KEXPECT_TRUE(PageDirty(pg));
    KEXPECT_TRUE(buffer_dirty(busy));
    unlock_buffer(busy);
    page_cache_release(pg);

    // A mapping that fails for lack of space: recorded as such, and the
    // mapped dirty buffers are still written.
    fs.map[6] = BLOCKFS_HOLE;
    fs.fail_block = 6;
    fs.fail_err = -ENOSPC;
    pg = blockfs_page(&fs, 1);
    KASSERT_TRUE(pg);
    SetPageUptodate(pg);
    create_empty_buffers(pg, 1024, (1ul << BH_Dirty) | (1ul << BH_Uptodate));
    wbc = wbc_of(WB_SYNC_ALL);
    log_before = fs.rd.nr_log;
    errseq_t since = filemap_sample_wb_err(fs.ino->i_mapping);
    KEXPECT_EQ(block_write_full_page(pg, blockfs_get_block, &wbc), -ENOSPC);
    wait_on_page_writeback(pg);
    KEXPECT_EQ(filemap_check_wb_err(fs.ino->i_mapping, since), -ENOSPC);
    KEXPECT_TRUE(PageError(pg));
    KEXPECT_EQ(sectors_logged(&fs.rd, log_before), 4u);
    page_cache_release(pg);
    blockfs_destroy(&fs);
}

// A write-out that waits reports a page whose write failed before the
// wait began (this disk ends each request as it is handed over), also
// when the file held the same error from before, heard by nobody.
KTEST_STAGE(KTEST_LATE, pageio, waiting_write_out_hears_what_failed_before_its_wait)
{
    constexpr struct {
        const char* name;
        int (*run)(inode*);
    } ways[] = {
        {"write and wait", [](inode* i) { return filemap_write_and_wait(i->i_mapping); }},
        {"inode write-back", [](inode* i) { return write_inode_now(i, 1); }},
    };
    for (const auto& w : ways)
        for (int before : {0, -EIO}) {
            blockfs fs;
            KASSERT_EQ(blockfs_create(&fs, 256, 12, 4096, "ktpio7"), 0);
            blockfs_map(&fs, 0, 1, 8);
            mapping_set_error(fs.ino->i_mapping, before);
            page* pg = blockfs_page(&fs, 0);
            KASSERT_TRUE(pg);
            SetPageUptodate(pg);
            set_page_dirty(pg);
            unlock_page(pg);
            page_cache_release(pg);
            fs.rd.fail_from = 64;
            fs.rd.fail_to = 72;
            if (!KEXPECT_EQ(w.run(fs.ino), -EIO))
                ktest_fail(__ktest, __FILE__, __LINE__, "case: %s, error before %d", w.name, before);
            blockfs_destroy(&fs);
        }
}

KTEST_STAGE(KTEST_LATE, pageio, write_begin_and_write_end)
{
    // A 100-byte write at offset 10 of a new 4 KiB block: the block is
    // allocated, bytes 0-9 and 110-4095 zeroed, nothing read.
    blockfs fs;
    KASSERT_EQ(blockfs_create(&fs, 128, 12, 0, "ktpio4"), 0);
    address_space* mapping = fs.ino->i_mapping;
    page* pg = nullptr;
    unsigned before = fs.rd.nr_requests;
    KASSERT_EQ(block_write_begin(mapping, 10, 100, 0, &pg, blockfs_get_block), 0);
    KASSERT_TRUE(pg);
    KEXPECT_EQ(fs.rd.nr_requests, before);
    KEXPECT_EQ(fs.map[0], 1u);
    KEXPECT_TRUE(buffer_new(page_buffers(pg)));
    KEXPECT_TRUE(all_bytes(pg, 0, 10, 0));
    KEXPECT_TRUE(all_bytes(pg, 110, 4096, 0));
    // A short copy into a page that is not up to date counts as no copy.
    KEXPECT_EQ(block_write_end(nullptr, mapping, 10, 100, 50, pg, nullptr), 0);
    // A full copy commits the range and grows the file.
    memset(static_cast<char*>(page_address(pg)) + 10, 0x41, 100);
    KEXPECT_EQ(generic_write_end(nullptr, mapping, 10, 100, 100, pg, nullptr), 100);
    KEXPECT_EQ(i_size_read(fs.ino), 110);
    KEXPECT_TRUE(PageUptodate(pg));
    KEXPECT_TRUE(PageDirty(pg));

    // A range that reaches into the first and the last block of the page is
    // never partly up to date.
    read_descriptor_t desc = {};
    desc.count = PAGE_SIZE;
    KEXPECT_EQ(block_is_partially_uptodate(pg, &desc, 0), 0);
    blockfs_destroy(&fs);

    // With 1 KiB blocks: a partly overwritten existing block is read first,
    // and a failed read makes write_begin fail.
    KASSERT_EQ(blockfs_create(&fs, 128, 10, 4096, "ktpio5"), 0);
    blockfs_fill_disk(&fs);
    blockfs_map(&fs, 0, 4, 8);
    mapping = fs.ino->i_mapping;
    KASSERT_EQ(block_write_begin(mapping, 1500, 100, 0, &pg, blockfs_get_block), 0);
    KEXPECT_EQ(static_cast<unsigned char*>(page_address(pg))[1024], blockfs_pattern(9 * 1024));
    desc.count = 100;
    KEXPECT_EQ(block_is_partially_uptodate(pg, &desc, 1500), 1);
    KEXPECT_EQ(block_is_partially_uptodate(pg, &desc, 2500), 0);
    KEXPECT_EQ(generic_write_end(nullptr, mapping, 1500, 100, 100, pg, nullptr), 100);
    fs.rd.fail_from = 22;
    fs.rd.fail_to = 24;
    KEXPECT_EQ(block_write_begin(mapping, 3500, 10, 0, &pg, blockfs_get_block), -EIO);
    KEXPECT_EQ(pg, nullptr);
    fs.rd.fail_from = fs.rd.fail_to = 0;

    // bmap answers the disk block, 0 for a hole.
    fs.map[6] = BLOCKFS_HOLE;
    KEXPECT_EQ(bmap(fs.ino, 2), 10u);
    KEXPECT_EQ(bmap(fs.ino, 6), 0u);
    blockfs_destroy(&fs);
}

// A whole-page write into a page of 1 KiB blocks whose block 0 alone is up
// to date, its copy cut short: what the page holds of the copy is what
// the write counts, so a write that cannot go on leaves no bytes it did
// not report.
KTEST_STAGE(KTEST_LATE, pageio, short_copy_counts_the_blocks_it_filled)
{
    static const struct {
        unsigned copied, kept;
    } cases[] = {
        {500, 500},    // inside the up-to-date block
        {2500, 2048},  // into a new block: up to it, the rest zeroed
        {3072, 3072},  // ending on a block boundary
    };
    for (const auto& c : cases) {
        blockfs fs;
        KASSERT_EQ(blockfs_create(&fs, 128, 10, 0, "ktpio8"), 0);
        address_space* mapping = fs.ino->i_mapping;
        page* pg = nullptr;
        KASSERT_EQ(block_write_begin(mapping, 0, 100, 0, &pg, blockfs_get_block), 0);
        memset(page_address(pg), 0x41, 100);
        // A failed check evaluates its operands again: each write end runs
        // once, outside the check, or a failure would release the page twice.
        int kept = generic_write_end(nullptr, mapping, 0, 100, 100, pg, nullptr);
        KEXPECT_EQ(kept, 100);

        KASSERT_EQ(block_write_begin(mapping, 0, PAGE_SIZE, 0, &pg, blockfs_get_block), 0);
        KEXPECT_FALSE(PageUptodate(pg));
        memset(page_address(pg), 0x42, c.copied);
        kept = generic_write_end(nullptr, mapping, 0, PAGE_SIZE, c.copied, pg, nullptr);
        KEXPECT_EQ(kept, (int)c.kept);
        KEXPECT_EQ(i_size_read(fs.ino), (loff_t)(c.kept > 100 ? c.kept : 100));
        KEXPECT_TRUE(all_bytes(pg, 0, c.kept, 0x42));
        if (c.kept >= 1024)
            KEXPECT_TRUE(all_bytes(pg, c.kept, PAGE_SIZE, 0));
        blockfs_destroy(&fs);
    }
}

KTEST_STAGE(KTEST_LATE, pageio, extension_truncation_and_bufferless_pages)
{
    blockfs fs;
    KASSERT_EQ(blockfs_create(&fs, 256, 9, 1000, "ktpio6"), 0);
    address_space* mapping = fs.ino->i_mapping;
    // Blocks 0-1 hold the first 1000 bytes.
    blockfs_map(&fs, 0, 2, 100);
    fs.next_alloc = 102;
    fs.zeroed_to = 1000;

    // A write in a later page zero-fills up to it through the cache.
    page* pg = nullptr;
    void* fsdata = nullptr;
    KASSERT_EQ(cont_write_begin(nullptr, mapping, 5000, 100, 0, &pg, &fsdata, blockfs_get_block, &fs.zeroed_to), 0);
    KASSERT_TRUE(pg);
    KEXPECT_EQ(cont_write_end(nullptr, mapping, 5000, 100, 100, pg, fsdata), 100);
    page* first = find_lock_page(mapping, 0);
    KASSERT_TRUE(first);
    KEXPECT_TRUE(all_bytes(first, 1000, 4096, 0));
    unlock_page(first);
    page_cache_release(first);
    KEXPECT_EQ(i_size_read(fs.ino), 5100);

    // Truncation zeroes the rest of the last block; an aligned size or a
    // hole needs nothing.
    page* p1 = find_lock_page(mapping, 1);
    KASSERT_TRUE(p1);
    memset(page_address(p1), 0x55, PAGE_SIZE);
    unlock_page(p1);
    KEXPECT_EQ(block_truncate_page(mapping, 4096 + 200, blockfs_get_block), 0);
    KEXPECT_TRUE(all_bytes(p1, 0, 200, 0x55));
    KEXPECT_TRUE(all_bytes(p1, 200, 512, 0));
    KEXPECT_TRUE(all_bytes(p1, 512, 1024, 0x55));
    KEXPECT_EQ(block_truncate_page(mapping, 4096 + 512, blockfs_get_block), 0);
    KEXPECT_TRUE(all_bytes(p1, 512, 1024, 0x55));
    page_cache_release(p1);
    unsigned before = fs.rd.nr_requests;
    KEXPECT_EQ(block_truncate_page(mapping, 100 * 512 + 17, blockfs_get_block), 0);
    KEXPECT_EQ(fs.rd.nr_requests, before);

    // A page known to be mapped on disk takes a bufferless write_begin at
    // once, without a chain of buffers.
    pg = blockfs_page(&fs, 3);
    KASSERT_TRUE(pg);
    SetPageMappedToDisk(pg);
    unlock_page(pg);
    page* got = nullptr;
    fsdata = reinterpret_cast<void*>(1);
    KEXPECT_EQ(nobh_write_begin(mapping, 3 * 4096 + 10, 10, 0, &got, &fsdata, blockfs_get_block), 0);
    KEXPECT_EQ(got, pg);
    KEXPECT_EQ(fsdata, nullptr);
    KEXPECT_FALSE(page_has_buffers(pg));
    unlock_page(pg);
    page_cache_release(got);

    // A bufferless write of a page beyond the end of file only unlocks it.
    writeback_control wbc = wbc_of(WB_SYNC_ALL);
    lock_page(pg);
    KEXPECT_EQ(nobh_writepage(pg, blockfs_get_block, &wbc), 0);
    KEXPECT_FALSE(PageLocked(pg));
    KEXPECT_FALSE(PageWriteback(pg));
    page_cache_release(pg);

    // A write fault on a page past the end of file is refused.
    file f = {};
    f.f_inode = fs.ino;
    vm_area_struct vma = {};
    vma.vm_file = &f;
    pg = blockfs_page(&fs, 9);
    unlock_page(pg);
    vm_fault vmf = {};
    vmf.page = pg;
    KEXPECT_EQ(__block_page_mkwrite(&vma, &vmf, blockfs_get_block), -EFAULT);
    KEXPECT_FALSE(PageLocked(pg));
    page_cache_release(pg);
    blockfs_destroy(&fs);
}

KTEST_STAGE(KTEST_LATE, pageio, bufferless_writes_and_write_faults)
{
    blockfs fs;
    KASSERT_EQ(blockfs_create(&fs, 256, 10, 4096, "ktpio7"), 0);
    blockfs_fill_disk(&fs);
    blockfs_map(&fs, 0, 2, 8);
    fs.next_alloc = 40;
    address_space* mapping = fs.ino->i_mapping;

    // A bufferless write into the middle of an existing block reads the
    // blocks it covers partly, zeroes the holes, and leaves no buffers on
    // the page once the copy is whole.
    page* pg = nullptr;
    void* fsdata = nullptr;
    unsigned before = fs.rd.nr_requests;
    int err = nobh_write_begin(mapping, 1500, 100, 0, &pg, &fsdata, blockfs_get_block);
    KASSERT_EQ(err, 0);
    KASSERT_TRUE(pg);
    KEXPECT_NE(fsdata, nullptr);
    KEXPECT_FALSE(page_has_buffers(pg));
    KEXPECT_EQ(fs.rd.nr_requests, before + 2);
    KEXPECT_EQ(static_cast<unsigned char*>(page_address(pg))[1024], blockfs_pattern(9 * 1024));
    KEXPECT_TRUE(all_bytes(pg, 2048, 4096, 0));
    KEXPECT_FALSE(PageMappedToDisk(pg));
    memset(static_cast<char*>(page_address(pg)) + 1500, 0x5a, 100);
    KEXPECT_EQ(nobh_write_end(nullptr, mapping, 1500, 100, 100, pg, fsdata), 100);
    pg = find_get_page(mapping, 0);
    KASSERT_TRUE(pg);
    KEXPECT_FALSE(page_has_buffers(pg));
    KEXPECT_TRUE(PageUptodate(pg));
    KEXPECT_TRUE(PageDirty(pg));
    KEXPECT_FALSE(PageLocked(pg));

    // Truncating inside a mapped block zeroes the rest of that block only;
    // a block-aligned size needs nothing.
    KEXPECT_EQ(nobh_truncate_page(mapping, 1100, blockfs_get_block), 0);
    KEXPECT_EQ(static_cast<unsigned char*>(page_address(pg))[1099], blockfs_pattern(9 * 1024 + 75));
    KEXPECT_TRUE(all_bytes(pg, 1100, 2048, 0));
    KEXPECT_FALSE(page_has_buffers(pg));
    KEXPECT_EQ(nobh_truncate_page(mapping, 2048 + 10, blockfs_get_block), 0);
    KEXPECT_EQ(nobh_truncate_page(mapping, 3072, blockfs_get_block), 0);
    KEXPECT_EQ(fs.map[2], BLOCKFS_HOLE);

    // A short copy into a fresh block keeps the chain as the page's
    // buffers, zeroes and dirties the new block and accepts nothing.
    page* p1 = nullptr;
    err = nobh_write_begin(mapping, 4096 + 100, 200, 0, &p1, &fsdata, blockfs_get_block);
    KASSERT_EQ(err, 0);
    KEXPECT_EQ(fs.map[4], 40u);
    KEXPECT_TRUE(all_bytes(p1, 0, 100, 0));
    KEXPECT_TRUE(all_bytes(p1, 300, 4096, 0));
    KEXPECT_EQ(nobh_write_end(nullptr, mapping, 4096 + 100, 200, 50, p1, fsdata), 0);
    p1 = find_get_page(mapping, 1);
    KASSERT_TRUE(p1);
    KASSERT_TRUE(page_has_buffers(p1));
    buffer_head* head = page_buffers(p1);
    KEXPECT_TRUE(buffer_dirty(head) && buffer_uptodate(head));
    KEXPECT_FALSE(buffer_new(head));
    KEXPECT_TRUE(all_bytes(p1, 0, 1024, 0));

    // A write fault on the page that straddles the end of the file maps
    // only what lies before the end, and returns the page locked.
    fs.ino->i_flags |= S_NOCMTIME;
    file f = {};
    f.f_inode = fs.ino;
    vm_area_struct vma = {};
    vma.vm_file = &f;
    vm_fault vmf = {};
    vmf.page = p1;
    KEXPECT_EQ(block_page_mkwrite(&vma, &vmf, blockfs_get_block), FAULT_RES_LOCKED);
    KEXPECT_TRUE(PageLocked(p1));
    KEXPECT_EQ(fs.map[5], BLOCKFS_HOLE);
    unlock_page(p1);

    // Extending the file through write_begin/write_end; then a fault on a
    // whole page inside the file maps all its blocks and dirties it.
    KEXPECT_EQ(generic_cont_expand_simple(fs.ino, 3 * 4096), 0);
    KEXPECT_EQ(i_size_read(fs.ino), 3 * 4096);
    vmf.page = pg;
    KEXPECT_EQ(block_page_mkwrite(&vma, &vmf, blockfs_get_block), FAULT_RES_LOCKED);
    KEXPECT_TRUE(PageLocked(pg));
    KEXPECT_TRUE(PageDirty(pg));
    KASSERT_TRUE(page_has_buffers(pg));
    KEXPECT_TRUE(buffer_mapped(page_buffers(pg)));
    KEXPECT_EQ(fs.map[2], 41u);
    KEXPECT_EQ(fs.map[3], 42u);
    unlock_page(pg);

    // A failed read of a partly written block fails the bufferless write;
    // the page keeps what the chain knew as its buffers.
    blockfs_map(&fs, 8, 1, 60);
    fs.rd.fail_from = 120;
    fs.rd.fail_to = 122;
    page* p2 = nullptr;
    err = nobh_write_begin(mapping, 2 * 4096 + 100, 100, 0, &p2, &fsdata, blockfs_get_block);
    KEXPECT_EQ(err, -EIO);
    KEXPECT_EQ(p2, nullptr);
    fs.rd.fail_from = fs.rd.fail_to = 0;
    p2 = find_get_page(mapping, 2);
    KASSERT_TRUE(p2);
    KEXPECT_TRUE(page_has_buffers(p2));
    page_cache_release(p2);
    page_cache_release(pg);
    page_cache_release(p1);
    blockfs_destroy(&fs);
}

// A file cut inside a block (a truncation left its zeroed size there)
// grows again: a write past the zeroed size in that block, one across it,
// and an extension by size take the block as zeroed to its end, and what
// the disk still held of it past them comes back as zeros, in the page and
// on the disk.
KTEST_STAGE(KTEST_LATE, pageio, growth_zeroes_the_rest_of_a_cut_block)
{
    static const struct {
        loff_t pos;
        unsigned len;
    } cases[] = {
        {300, 10},   // past the zeroed size
        {150, 100},  // across it
        {400, 0},    // an extension by size, a write of nothing
    };
    constexpr loff_t cut = 200;
    constexpr sector_t disk_block = 10;
    for (const auto& c : cases) {
        blockfs fs;
        KASSERT_EQ(blockfs_create(&fs, 64, 9, cut, "ktpio7"), 0);
        blockfs_fill_disk(&fs);
        blockfs_map(&fs, 0, 2, disk_block);
        fs.next_alloc = 20;
        fs.zeroed_to = cut;
        address_space* mapping = fs.ino->i_mapping;
        page* pg = nullptr;
        void* fsdata = nullptr;
        KASSERT_EQ(cont_write_begin(nullptr, mapping, c.pos, c.len, 0, &pg, &fsdata, blockfs_get_block, &fs.zeroed_to),
                   0);
        KEXPECT_EQ(fs.zeroed_to, 512);
        unsigned end = (unsigned)(c.pos + c.len);
        if (c.pos > cut)
            KEXPECT_TRUE(all_bytes(pg, cut, (unsigned)c.pos, 0));
        KEXPECT_TRUE(all_bytes(pg, end, 512, 0));
        KEXPECT_EQ(cont_write_end(nullptr, mapping, c.pos, c.len, c.len, pg, fsdata), (int)c.len);
        // The file grows on past the block before it is written back.
        i_size_write(fs.ino, PAGE_SIZE);
        KEXPECT_EQ(filemap_write_and_wait(mapping), 0);
        KEXPECT_TRUE(disk_bytes(&fs, disk_block * 512 + end, 512 - end, 0));
        blockfs_destroy(&fs);
    }
}
