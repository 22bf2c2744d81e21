// Multi-page and direct I/O on a block-stored test file: pages whose blocks
// continue each other share bios, holes and scattered blocks fall back to
// buffer heads, writeback builds bios of whole pages; direct transfers
// between pinned user pages and the disk with their alignment rules, holes,
// the end of file and the zeroing of new blocks.
#include "blockfs.h"
#include <drelm/blkdev.h>
#include <drelm/aio.h>
#include <drelm/uio.h>
#include <drelm/mm.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/err.h>
#include <asm/uaccess.h>

namespace {

unsigned sectors_logged(ramdisk* rd, unsigned from_log)
{
    unsigned n = 0;
    for (unsigned k = from_log; k < rd->nr_log; k++)
        n += rd->log[k].sectors;
    return n;
}

bool all_bytes(const void* p, unsigned from, unsigned to, unsigned char v)
{
    const unsigned char* c = static_cast<const unsigned char*>(p);
    for (unsigned k = from; k < to; k++)
        if (c[k] != v)
            return false;
    return true;
}

bool holds_disk(blockfs* fs, const void* p, unsigned len, unsigned long disk_off)
{
    const unsigned char* c = static_cast<const unsigned char*>(p);
    for (unsigned k = 0; k < len; k++)
        if (c[k] != (unsigned char)fs->rd.data[disk_off + k])
            return false;
    return true;
}

// Pages [0, n) of the file, up to date and dirty without buffers, page k
// filled with the byte first + k.
bool dirty_pages(blockfs* fs, pgoff_t n, unsigned char first)
{
    for (pgoff_t k = 0; k < n; k++) {
        page* pg = blockfs_page(fs, k);
        if (!pg)
            return false;
        memset(page_address(pg), first + k, PAGE_SIZE);
        SetPageUptodate(pg);
        set_page_dirty(pg);
        unlock_page(pg);
        page_cache_release(pg);
    }
    return true;
}

// Reads pages [first, first + nr) the way readahead does.
void readahead(blockfs* fs, pgoff_t first, unsigned nr)
{
    address_space* mapping = fs->ino->i_mapping;
    LIST_HEAD(pages);
    for (unsigned k = 0; k < nr; k++) {
        page* pg = page_cache_alloc_cold(mapping);
        pg->index = first + k;
        list_add(&pg->lru, &pages);
    }
    mpage_readpages(mapping, &pages, nr, blockfs_get_block);
}

page* settled_page(blockfs* fs, pgoff_t index)
{
    page* pg = find_get_page(fs->ino->i_mapping, index);
    if (pg)
        wait_on_page_locked(pg);
    return pg;
}

// A fresh address space borrowed by this kernel thread, with an anonymous
// mapping for user buffers.
struct [[nodiscard]] user_area {
    mm_struct* mm;
    unsigned long base = 0;
    explicit user_area(unsigned long len)
    {
        mm = mm_alloc();
        if (!mm)
            return;
        arch_pick_mmap_layout(mm);
        use_mm(mm);
        unsigned long addr = vm_mmap(nullptr, 0, len, 0x3, 0x802, 0);
        if (!IS_ERR_VALUE(addr))
            base = addr;
    }
    ~user_area()
    {
        if (mm) {
            unuse_mm(mm);
            mmput(mm);
        }
    }
};

ssize_t dio(int rw, blockfs* fs, block_device* bdev, unsigned long uaddr, size_t len, loff_t pos, int flags = 0)
{
    kiocb iocb;
    init_sync_kiocb(&iocb, nullptr);
    iovec iov = {reinterpret_cast<void*>(uaddr), len};
    return __blockdev_direct_IO(rw, &iocb, fs->ino, bdev, &iov, pos, 1, blockfs_get_block, nullptr, nullptr,
                                flags);
}

}  // namespace

KTEST_STAGE(KTEST_LATE, mpage, reads_share_bios)
{
    // 6000 bytes of 4 KiB blocks on disk blocks 5 and 6: one mapping call
    // and one bio for both pages; the third page is past the end of file.
    blockfs fs;
    KASSERT_EQ(blockfs_create(&fs, 256, 12, 6000, "ktmp0"), 0);
    blockfs_fill_disk(&fs);
    fs.extents = true;
    blockfs_map(&fs, 0, 2, 5);
    readahead(&fs, 0, 3);
    page* pgs[3];
    for (int k = 0; k < 3; k++) {
        pgs[k] = settled_page(&fs, k);
        KASSERT_TRUE(pgs[k]);
        KEXPECT_TRUE(PageUptodate(pgs[k]));
        KEXPECT_FALSE(page_has_buffers(pgs[k]));
    }
    KEXPECT_EQ(fs.get_block_calls, 1u);
    KEXPECT_EQ(fs.rd.nr_log, 1u);
    KEXPECT_EQ(fs.rd.log[0].sector, 40u);
    KEXPECT_EQ(fs.rd.log[0].sectors, 16u);
    KEXPECT_TRUE(holds_disk(&fs, page_address(pgs[1]), PAGE_SIZE, 6 * 4096));
    KEXPECT_TRUE(all_bytes(page_address(pgs[2]), 0, PAGE_SIZE, 0));
    for (auto* pg : pgs)
        page_cache_release(pg);
    blockfs_destroy(&fs);

    // Two pages on blocks 100-103 and 200-203 take a bio each.
    KASSERT_EQ(blockfs_create(&fs, 512, 10, 8192, "ktmp1"), 0);
    blockfs_fill_disk(&fs);
    fs.extents = true;
    blockfs_map(&fs, 0, 4, 100);
    blockfs_map(&fs, 4, 4, 200);
    readahead(&fs, 0, 2);
    for (int k = 0; k < 2; k++) {
        page* pg = settled_page(&fs, k);
        KASSERT_TRUE(pg);
        KEXPECT_TRUE(holds_disk(&fs, page_address(pg), PAGE_SIZE, (k ? 200 : 100) * 1024));
        page_cache_release(pg);
    }
    KEXPECT_EQ(fs.rd.nr_log, 2u);
    blockfs_destroy(&fs);
}

KTEST_STAGE(KTEST_LATE, mpage, holes_and_fallbacks)
{
    blockfs fs;
    KASSERT_EQ(blockfs_create(&fs, 256, 10, 16384, "ktmp2"), 0);
    blockfs_fill_disk(&fs);
    fs.extents = true;

    // Holes at the end of a page: the mapped part goes out at once, the
    // rest is zeroed.
    blockfs_map(&fs, 0, 2, 20);
    page* pg = blockfs_page(&fs, 0);
    KASSERT_TRUE(pg);
    memset(page_address(pg), 0xee, PAGE_SIZE);
    mpage_readpage(pg, blockfs_get_block);
    wait_on_page_locked(pg);
    KEXPECT_TRUE(PageUptodate(pg));
    KEXPECT_EQ(fs.rd.nr_log, 1u);
    KEXPECT_EQ(fs.rd.log[0].sectors, 4u);
    KEXPECT_TRUE(holds_disk(&fs, page_address(pg), 2048, 20 * 1024));
    KEXPECT_TRUE(all_bytes(page_address(pg), 2048, PAGE_SIZE, 0));
    KEXPECT_FALSE(page_has_buffers(pg));
    page_cache_release(pg);

    // A hole before a mapped block: the buffer-head path reads the page.
    blockfs_map(&fs, 5, 1, 40);
    pg = blockfs_page(&fs, 1);
    mpage_readpage(pg, blockfs_get_block);
    wait_on_page_locked(pg);
    KEXPECT_TRUE(PageUptodate(pg));
    KEXPECT_TRUE(page_has_buffers(pg));
    KEXPECT_TRUE(all_bytes(page_address(pg), 0, 1024, 0));
    KEXPECT_TRUE(holds_disk(&fs, static_cast<char*>(page_address(pg)) + 1024, 1024, 40 * 1024));

    // A page with buffer heads always goes that way too.
    ClearPageUptodate(pg);
    lock_page(pg);
    unsigned calls = fs.get_block_calls;
    mpage_readpage(pg, blockfs_get_block);
    wait_on_page_locked(pg);
    KEXPECT_TRUE(PageUptodate(pg));
    KEXPECT_EQ(fs.get_block_calls, calls);

    // A dirty buffer without a disk place: the bufferless write refuses the
    // page.
    lock_page(pg);
    buffer_head* bh = page_buffers(pg);
    clear_buffer_mapped(bh);
    set_buffer_dirty(bh);
    writeback_control wbc = {};
    wbc.sync_mode = WB_SYNC_ALL;
    KEXPECT_EQ(mpage_writepage(pg, blockfs_get_block, &wbc), -EAGAIN);
    KEXPECT_TRUE(PageLocked(pg));
    clear_buffer_dirty(bh);
    unlock_page(pg);
    page_cache_release(pg);
    blockfs_destroy(&fs);
}

KTEST_STAGE(KTEST_LATE, mpage, writeback_of_contiguous_pages)
{
    // Two dirty pages of a 6000-byte file on contiguous blocks: one write,
    // with the end of the second page zeroed past the end of file.
    blockfs fs;
    KASSERT_EQ(blockfs_create(&fs, 256, 12, 6000, "ktmp3"), 0);
    blockfs_map(&fs, 0, 2, 8);
    address_space* mapping = fs.ino->i_mapping;
    KASSERT_TRUE(dirty_pages(&fs, 2, 0x70));
    KEXPECT_EQ(filemap_write_and_wait(mapping), 0);
    KEXPECT_EQ(fs.rd.nr_log, 1u);
    KEXPECT_EQ(fs.rd.log[0].sector, 64u);
    KEXPECT_EQ(fs.rd.log[0].sectors, 16u);
    KEXPECT_TRUE(all_bytes(fs.rd.data + 8 * 4096, 0, 4096, 0x70));
    KEXPECT_TRUE(all_bytes(fs.rd.data + 9 * 4096, 0, 1904, 0x71));
    KEXPECT_TRUE(all_bytes(fs.rd.data + 9 * 4096, 1904, 4096, 0));
    blockfs_destroy(&fs);
}

KTEST_STAGE(KTEST_LATE, mpage, writeback_past_a_cut_maps_nothing)
{
    // Two dirty pages without buffers of a 7000-byte file on 1 KiB blocks
    // 0-6, the size then cut to 3406 as a truncation does before it takes
    // the pages' locks: the write-out maps no block of the page wholly past
    // the cut (block 7, a hole, would be allocated), and the page holding
    // the cut goes out zeroed past it.
    blockfs fs;
    KASSERT_EQ(blockfs_create(&fs, 256, 10, 7000, "ktmp4"), 0);
    blockfs_map(&fs, 0, 7, 8);
    KASSERT_TRUE(dirty_pages(&fs, 2, 0x50));
    i_size_write(fs.ino, 3406);
    sector_t next_alloc = fs.next_alloc;
    KEXPECT_EQ(filemap_write_and_wait(fs.ino->i_mapping), 0);
    KEXPECT_EQ(fs.map[7], BLOCKFS_HOLE);
    KEXPECT_EQ(fs.next_alloc, next_alloc);
    KEXPECT_TRUE(all_bytes(fs.rd.data + 8 * 1024, 0, 3406, 0x50));
    KEXPECT_TRUE(all_bytes(fs.rd.data + 8 * 1024, 3406, 4096, 0));
    KEXPECT_TRUE(all_bytes(fs.rd.data + 12 * 1024, 0, 3072, 0));
    blockfs_destroy(&fs);
}

KTEST_STAGE(KTEST_LATE, dio, alignment_end_of_file_and_holes)
{
    user_area ua(32 * PAGE_SIZE);
    KASSERT_NE(ua.base, 0ul);
    static char kbuf[8192];

    // 4 KiB filesystem blocks on a disk of 512-byte sectors.
    blockfs fs;
    KASSERT_EQ(blockfs_create(&fs, 256, 12, 6000, "ktdio0"), 0);
    blockfs_fill_disk(&fs);
    blockfs_map(&fs, 0, 2, 10);
    KEXPECT_EQ(dio(READ, &fs, fs.bdev, ua.base, 512, 512), 512);
    KASSERT_EQ(copy_from_user(kbuf, reinterpret_cast<void*>(ua.base), 512), 0ul);
    KEXPECT_TRUE(holds_disk(&fs, kbuf, 512, 10 * 4096 + 512));
    KEXPECT_EQ(dio(READ, &fs, fs.bdev, ua.base, 512, 256), -EINVAL);
    KEXPECT_EQ(dio(READ, &fs, fs.bdev, ua.base + 100, 512, 0), -EINVAL);
    KEXPECT_EQ(dio(READ, &fs, nullptr, ua.base, 512, 512), -EINVAL);
    KEXPECT_EQ(dio(READ, &fs, fs.bdev, ua.base, 0, 0), 0);

    // A read across the end of file stops at the size seen at submission.
    KEXPECT_EQ(dio(READ, &fs, fs.bdev, ua.base, 8192, 4096), 1904);
    KASSERT_EQ(copy_from_user(kbuf, reinterpret_cast<void*>(ua.base), 1904), 0ul);
    KEXPECT_TRUE(holds_disk(&fs, kbuf, 1904, 11 * 4096));
    KEXPECT_EQ(atomic_read(&fs.ino->i_dio_count), 0);
    blockfs_destroy(&fs);

    // A hole reads as zeros without I/O.
    KASSERT_EQ(blockfs_create(&fs, 256, 12, 8192, "ktdio1"), 0);
    blockfs_fill_disk(&fs);
    blockfs_map(&fs, 1, 1, 20);
    KEXPECT_EQ(dio(READ, &fs, fs.bdev, ua.base, 8192, 0), 8192);
    KASSERT_EQ(copy_from_user(kbuf, reinterpret_cast<void*>(ua.base), 8192), 0ul);
    KEXPECT_TRUE(all_bytes(kbuf, 0, 4096, 0));
    KEXPECT_TRUE(holds_disk(&fs, kbuf + 4096, 4096, 20 * 4096));
    KEXPECT_EQ(sectors_logged(&fs.rd, 0), 8u);

    // Writes do not fill holes inside the file when asked to skip them;
    // beyond the end of file they allocate.
    unsigned before = fs.rd.nr_log;
    KEXPECT_EQ(dio(WRITE, &fs, fs.bdev, ua.base, 4096, 0, DIO_SKIP_HOLES), 0);
    KEXPECT_EQ(fs.rd.nr_log, before);
    KEXPECT_EQ(fs.map[0], BLOCKFS_HOLE);
    KEXPECT_EQ(dio(WRITE, &fs, fs.bdev, ua.base, 4096, 8192, DIO_SKIP_HOLES), 4096);
    KEXPECT_NE(fs.map[2], BLOCKFS_HOLE);
    blockfs_destroy(&fs);
}

KTEST_STAGE(KTEST_LATE, dio, new_blocks_and_long_requests)
{
    user_area ua(80 * PAGE_SIZE);
    KASSERT_NE(ua.base, 0ul);
    static char kbuf[512];

    // A 512-byte write at offset 512 of an empty file: its new 4 KiB block
    // gets zeros around the data.
    blockfs fs;
    KASSERT_EQ(blockfs_create(&fs, 256, 12, 0, "ktdio2"), 0);
    blockfs_fill_disk(&fs);
    fs.next_alloc = 3;
    memset(kbuf, 0x99, sizeof kbuf);
    KASSERT_EQ(copy_to_user(reinterpret_cast<void*>(ua.base), kbuf, 512), 0ul);
    KEXPECT_EQ(dio(WRITE, &fs, fs.bdev, ua.base, 512, 512), 512);
    KEXPECT_EQ(fs.map[0], 3u);
    KEXPECT_TRUE(all_bytes(fs.rd.data + 3 * 4096, 0, 512, 0));
    KEXPECT_TRUE(all_bytes(fs.rd.data + 3 * 4096, 512, 1024, 0x99));
    KEXPECT_TRUE(all_bytes(fs.rd.data + 3 * 4096, 1024, 4096, 0));
    blockfs_destroy(&fs);

    // 75 pages, each on a block of its own: the pages are pinned in
    // batches and the finished bios reaped while the request goes on.
    KASSERT_EQ(blockfs_create(&fs, 2048, 12, 75 * 4096, "ktdio3"), 0);
    blockfs_fill_disk(&fs);
    for (int k = 0; k < 75; k++)
        fs.map[k] = 2 * k + 1;
    KEXPECT_EQ(dio(READ, &fs, fs.bdev, ua.base, 75 * 4096, 0), 75 * 4096);
    bool same = true;
    for (int k = 0; k < 75 && same; k++) {
        KASSERT_EQ(copy_from_user(kbuf, reinterpret_cast<void*>(ua.base + k * 4096 + 1000), 512), 0ul);
        same = holds_disk(&fs, kbuf, 512, (2 * k + 1) * 4096 + 1000);
    }
    KEXPECT_TRUE(same);
    blockfs_destroy(&fs);
}
