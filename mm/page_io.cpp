// Swap I/O: one page a request to the device blocks that the area's extents
// name, or the filesystem's own I/O for swap files whose filesystem does it.
#include <drelm/swap.h>
#include <drelm/swapops.h>
#include <drelm/mm.h>
#include <drelm/fs.h>
#include <drelm/aio.h>
#include <drelm/pagemap.h>
#include <drelm/uio.h>
#include <drelm/writeback.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/ratelimit.h>
#include <drelm/vmstat.h>
#include <drelm/bug.h>
#include <drelm/bio.h>
#include <drelm/blkdev.h>
#include <drelm/kdev_t.h>

namespace {

// A direct write from a kernel buffer.
constexpr int KERNEL_WRITE = 0x40000001;

}  // namespace

extern "C" {

// Wraps one page in a single-segment request. The result is null when no bio can be allocated, and
// the caller must then undo its own page state; otherwise the end_io handler drops the bio.
bio* get_swap_bio(gfp_t gfp_flags, page* pg, void (*end_io)(bio*, int))
{
    bio* b = bio_alloc(gfp_flags, 1);
    if (b) {
        // map_swap_page fills in the device and yields a block number in page units, which the
        // shift turns into 512-byte sectors. With 4096-byte pages the shift is 3, so block 10
        // becomes sector 80.
        b->bi_sector = map_swap_page(pg, &b->bi_bdev) << (PAGE_SHIFT - 9);
        b->bi_io_vec[0].bv_page = pg;
        b->bi_io_vec[0].bv_len = PAGE_SIZE;
        b->bi_io_vec[0].bv_offset = 0;
        b->bi_vcnt = 1;
        b->bi_idx = 0;
        b->bi_size = PAGE_SIZE;
        b->bi_end_io = end_io;
    }
    return b;
}

void end_swap_bio_write(bio* b, int)
{
    page* pg = b->bi_io_vec[0].bv_page;

    if (!test_bit(BIO_UPTODATE, &b->bi_flags)) {
        // Keep the data: the page must not be freed without it.  It is not
        // rotated for immediate reclaim either.
        SetPageError(pg);
        set_page_dirty(pg);
        printk(KERN_ALERT "Write-error on swap-device (%u:%u:%Lu)\n", MAJOR(b->bi_bdev->bd_dev),
               MINOR(b->bi_bdev->bd_dev), (unsigned long long)b->bi_sector);
        ClearPageReclaim(pg);
    }
    // Writeback ends only after the error handling, since waiters may act on the page's flags as
    // soon as it is over.
    end_page_writeback(pg);
    bio_put(b);
}

void end_swap_bio_read(bio* b, int)
{
    page* pg = b->bi_io_vec[0].bv_page;

    if (!test_bit(BIO_UPTODATE, &b->bi_flags)) {
        SetPageError(pg);
        ClearPageUptodate(pg);
        printk(KERN_ALERT "Read-error on swap-device (%u:%u:%Lu)\n", MAJOR(b->bi_bdev->bd_dev),
               MINOR(b->bi_bdev->bd_dev), (unsigned long long)b->bi_sector);
    } else {
        SetPageUptodate(pg);
    }
    // Readers wait on the page lock, so the uptodate or error state must be set before it is
    // released.
    unlock_page(pg);
    bio_put(b);
}

// Takes a locked page and unlocks it on each path. The bio path returns once the request is
// submitted and leaves the rest to end_swap_bio_write; the swap-file path knows its result before
// it returns.
int swap_writepage(page* pg, writeback_control* wbc)
{
    int ret = 0;

    // Nobody refers to the slot any more: there is nothing to write.
    if (try_to_free_swap(pg)) {
        unlock_page(pg);
        return 0;
    }

    swap_info_struct* sis = page_swap_info(pg);
    if (sis->flags & SWP_FILE) {
        file* swap_file = sis->swap_file;
        address_space* mapping = swap_file->f_mapping;
        kiocb kiocb;
        iovec iov = {page_address(pg), PAGE_SIZE};
        loff_t pos = (loff_t)__page_file_index(pg) << PAGE_SHIFT;

        init_sync_kiocb(&kiocb, swap_file);
        kiocb.ki_pos = pos;
        kiocb.ki_left = PAGE_SIZE;
        kiocb.ki_nbytes = PAGE_SIZE;

        // Writeback is marked before the lock is dropped, so the page is never seen as neither
        // locked nor under I/O.
        test_set_page_writeback(pg);
        unlock_page(pg);
        ret = mapping->a_ops->direct_IO(KERNEL_WRITE, &kiocb, &iov, kiocb.ki_pos, 1);
        // Only a full page is success; a shorter count or an error takes the other branch.
        if (ret == PAGE_SIZE) {
            count_vm_event(PSWPOUT);
            ret = 0;
        } else {
            // The data stays in memory until a later write succeeds.
            static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
            set_page_dirty(pg);
            ClearPageReclaim(pg);
            if (__ratelimit(&rs))
                printk(KERN_ERR "Write error on dio swapfile (%Lu)\n", (unsigned long long)pos);
        }
        end_page_writeback(pg);
        return ret;
    }

    // GFP_NOIO keeps this allocation from starting more I/O in the middle of writing a page out.
    bio* b = get_swap_bio(GFP_NOIO, pg, end_swap_bio_write);
    if (!b) {
        set_page_dirty(pg);
        unlock_page(pg);
        return -ENOMEM;
    }
    int rw = WRITE;
    if (wbc->sync_mode == WB_SYNC_ALL)
        rw |= REQ_SYNC;
    count_vm_event(PSWPOUT);
    test_set_page_writeback(pg);
    unlock_page(pg);
    submit_bio(rw, b);
    return 0;
}

// Needs a locked page that is not up to date. On the bio path 0 means only that the read was
// submitted; end_swap_bio_read records the outcome and unlocks the page.
int swap_readpage(page* pg)
{
    int ret = 0;
    swap_info_struct* sis = page_swap_info(pg);

    BUG_ON(!PageLocked(pg));
    BUG_ON(PageUptodate(pg));

    if (sis->flags & SWP_FILE) {
        file* swap_file = sis->swap_file;
        address_space* mapping = swap_file->f_mapping;
        ret = mapping->a_ops->readpage(swap_file, pg);
        if (!ret)
            count_vm_event(PSWPIN);
        return ret;
    }

    bio* b = get_swap_bio(GFP_KERNEL, pg, end_swap_bio_read);
    if (!b) {
        unlock_page(pg);
        return -ENOMEM;
    }
    count_vm_event(PSWPIN);
    submit_bio(READ, b);
    return ret;
}

int swap_set_page_dirty(page* pg)
{
    swap_info_struct* sis = page_swap_info(pg);

    if (sis->flags & SWP_FILE) {
        address_space* mapping = sis->swap_file->f_mapping;
        return mapping->a_ops->set_page_dirty(pg);
    }
    return __set_page_dirty_no_writeback(pg);
}

}  // extern "C"
