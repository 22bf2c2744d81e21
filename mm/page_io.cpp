// Swap I/O: one page a request for areas on block devices, or the
// filesystem's own direct I/O for swap files whose filesystem does it.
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

namespace {

// A direct write from a kernel buffer.
constexpr int KERNEL_WRITE = 0x40000001;

}  // namespace

extern "C" {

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

        test_set_page_writeback(pg);
        unlock_page(pg);
        ret = mapping->a_ops->direct_IO(KERNEL_WRITE, &kiocb, &iov, kiocb.ki_pos, 1);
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

    // Block-device areas: the request comes from get_swap_bio(GFP_NOIO,
    // pg, end_swap_bio_write) and is submitted as a write, synchronous
    // when wbc->sync_mode is WB_SYNC_ALL, after counting PSWPOUT and
    // setting writeback.  Until the block layer's requests exist none can
    // be had, which is handled as a failed allocation.
    (void)wbc;
    set_page_dirty(pg);
    unlock_page(pg);
    return -ENOMEM;
}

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

    // Block-device areas read through get_swap_bio(GFP_KERNEL, pg,
    // end_swap_bio_read), counted as PSWPIN and submitted as a read.
    // Without the block layer's requests the read fails as an allocation
    // failure would.
    unlock_page(pg);
    return -ENOMEM;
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
