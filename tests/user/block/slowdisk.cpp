// A slow RAM disk for the CFQ fairness benchmark: it serves one request at
// a time, each for a fixed time, like a drive that cannot queue commands.
// Its character device /dev/ktslow-read turns reads into block reads of the
// disk in the reader's own context, so that the reader's I/O priority
// decides its share of the disk.
#include <drelm/blkdev.h>
#include <drelm/elevator.h>
#include <drelm/bio.h>
#include <drelm/fs.h>
#include <drelm/miscdevice.h>
#include <drelm/completion.h>
#include <drelm/timer.h>
#include <drelm/vmalloc.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/mm.h>
#include <drelm/init.h>
#include <drelm/errno.h>
#include <asm/uaccess.h>

namespace {

// Block requests and character-device reads meet in the single global sd. The queue's request
// function takes one request and arms a timer; when it fires, the handler copies the data, ends
// the request and runs the queue again. A read on the character device builds a one-page bio for
// the same disk, submits it and sleeps until that cycle completes it. The queue lock guards the
// request in service.
constexpr sector_t SLOW_SECTORS = 32768;
// Service time of one request.
constexpr unsigned long SLOW_JIFFIES = 1;

struct slowdisk {
    request_queue* q;
    gendisk* disk;
    char* data;
    block_device bdev;
    inode bd_inode;
    // The request in service, or null when idle; changed only under the queue lock.
    request* busy;
    timer_list timer;
};
slowdisk sd;

void slow_transfer(request* rq)
{
    sector_t sector = blk_rq_pos(rq);
    // A request's bios cover consecutive sectors, so one running position serves them all: a
    // 4096-byte segment at sector 8 moves it to 16.
    for (bio* b = rq->bio; b; b = b->bi_next) {
        for (unsigned int i = b->bi_idx; i < b->bi_vcnt; i++) {
            bio_vec* bv = &b->bi_io_vec[i];
            char* mem = static_cast<char*>(page_address(bv->bv_page)) + bv->bv_offset;
            if (rq_data_dir(rq))
                memcpy(sd.data + (sector << 9), mem, bv->bv_len);
            else
                memcpy(mem, sd.data + (sector << 9), bv->bv_len);
            sector += bv->bv_len >> 9;
        }
    }
}

void slow_request_fn(request_queue* q)
{
    // Nothing is lost by returning here: the request stays queued and slow_done runs the queue
    // again.
    if (sd.busy)
        return;
    sd.busy = blk_fetch_request(q);
    if (sd.busy)
        mod_timer(&sd.timer, jiffies + SLOW_JIFFIES);
}

void slow_done(unsigned long)
{
    unsigned long flags;
    spin_lock_irqsave(sd.q->queue_lock, flags);
    request* rq = sd.busy;
    // Must be cleared before the queue is run below, or slow_request_fn would see a busy disk and
    // fetch nothing.
    sd.busy = nullptr;
    if (rq) {
        slow_transfer(rq);
        __blk_end_request_all(rq, 0);
    }
    __blk_run_queue(sd.q);
    spin_unlock_irqrestore(sd.q->queue_lock, flags);
}

// The error argument is ignored because slow_read checks the bio's BIO_UPTODATE flag.
void slow_bio_done(bio* b, int)
{
    complete(static_cast<completion*>(b->bi_private));
}

ssize_t slow_read(file*, char* ubuf, size_t count, loff_t* ppos)
{
    if (count > PAGE_SIZE)
        count = PAGE_SIZE;
    // Rounds down to whole sectors: 1000 becomes 512, while 300 becomes 0 and is refused. A read
    // at the end of the disk also gets -EINVAL, not 0.
    count &= ~511u;
    if (!count || *ppos < 0 || (*ppos & 511) || (u64)*ppos + count > (u64)SLOW_SECTORS << 9)
        return -EINVAL;
    page* pg = alloc_page(GFP_KERNEL);
    bio* b = bio_kmalloc(GFP_KERNEL, 1);
    if (!pg || !b) {
        if (pg)
            __free_page(pg);
        if (b)
            bio_put(b);
        return -ENOMEM;
    }
    DECLARE_COMPLETION_ONSTACK(done);
    b->bi_io_vec[0] = {pg, (unsigned int)count, 0};
    b->bi_vcnt = 1;
    b->bi_size = count;
    b->bi_sector = *ppos >> 9;
    b->bi_bdev = &sd.bdev;
    b->bi_end_io = slow_bio_done;
    b->bi_private = &done;
    submit_bio(READ, b);
    // The bio points to a completion on this stack, so the function cannot return before it is
    // signalled.
    wait_for_completion_io(&done);
    ssize_t ret = bio_flagged(b, BIO_UPTODATE) ? (ssize_t)count : -EIO;
    if (ret > 0 && copy_to_user(ubuf, page_address(pg), count))
        ret = -EFAULT;
    if (ret > 0)
        *ppos += count;
    bio_put(b);
    __free_page(pg);
    return ret;
}

loff_t slow_llseek(file* f, loff_t offset, int whence)
{
    // Only absolute positions are taken; slow_read checks alignment and the upper bound.
    if (whence != 0 || offset < 0)
        return -EINVAL;
    f->f_pos = offset;
    return offset;
}

const file_operations slow_fops = {.llseek = slow_llseek, .read = slow_read};

miscdevice slow_misc = {.minor = 255, .name = "ktslow-read", .fops = &slow_fops};

const block_device_operations slow_bdops = {};

int __init slowdisk_init(void)
{
    sd.data = static_cast<char*>(vzalloc(SLOW_SECTORS << 9));
    sd.q = blk_init_queue(slow_request_fn, nullptr);
    sd.disk = alloc_disk(1);
    int major = register_blkdev(0, "ktslow");
    if (!sd.data || !sd.q || !sd.disk || major < 0)
        return -ENOMEM;
    setup_timer(&sd.timer, slow_done, 0);
    sd.disk->major = major;
    sd.disk->first_minor = 0;
    sd.disk->fops = &slow_bdops;
    sd.disk->queue = sd.q;
    strlcpy(sd.disk->disk_name, "ktslow", sizeof(sd.disk->disk_name));
    set_capacity(sd.disk, SLOW_SECTORS);
    // The disk can receive requests from here on, so the timer, queue and capacity are set first.
    add_disk(sd.disk);

    inode_init_once(&sd.bd_inode);
    sd.bd_inode.i_size = SLOW_SECTORS << 9;
    sd.bdev.bd_inode = &sd.bd_inode;
    // Marks this hand-filled block device as the whole disk, letting slow_read submit bios without
    // opening a device node.
    sd.bdev.bd_contains = &sd.bdev;
    sd.bdev.bd_disk = sd.disk;
    sd.bdev.bd_part = &sd.disk->part0;
    sd.bdev.bd_block_size = 512;
    sd.bdev.bd_dev = disk_devt(sd.disk);
    // Registered last, since a reader may arrive at once and needs sd.bdev complete.
    return misc_register(&slow_misc);
}
late_initcall(slowdisk_init);

}  // namespace
