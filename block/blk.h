// Helpers shared by the block layer's own files.
#pragma once

#include <drelm/blkdev.h>
#include <drelm/iocontext.h>
#include <drelm/sched.h>
#include <drelm/irqflags.h>
#include <drelm/bug.h>

request* get_request(request_queue* q, unsigned int rw_flags, bio* b, gfp_t gfp_mask);
void blk_account_io_start(request* rq, bool new_io);
void blk_delay_work(work_struct* work);
void blk_rq_timed_out(request* rq);
bool blk_mark_rq_complete(request* rq);
void blk_clear_rq_complete(request* rq);
void blk_queue_bypass_start_drain(request_queue* q);
void blk_unregister_queue(gendisk* disk);
int blk_register_queue(gendisk* disk);
void blk_exit_rl(request_list* rl);
int blk_init_rl(request_list* rl, request_queue* q, gfp_t gfp_mask);
void blk_release_queue(kobject* kobj);

// The media-event record's life with its disk.
void disk_alloc_events(gendisk* disk);
void disk_add_events(gendisk* disk);
void disk_del_events(gendisk* disk);
void disk_release_events(gendisk* disk);

// Services of the block-device file layer and of the discard helpers
// that later pieces provide.  Where one is absent its caller skips what
// needs it (a disk has no block device, so nothing is cached) or fails
// with an error.
extern "C" {
block_device* bdget(dev_t dev) __attribute__((weak));
void bdput(block_device* bdev) __attribute__((weak));
block_device* bdgrab(block_device* bdev) __attribute__((weak));
int blkdev_get(block_device* bdev, fmode_t mode, void* holder) __attribute__((weak));
void blkdev_put(block_device* bdev, fmode_t mode) __attribute__((weak));
int fsync_bdev(block_device* bdev) __attribute__((weak));
void invalidate_bdev(block_device* bdev) __attribute__((weak));
int __invalidate_device(block_device* bdev, bool kill_dirty) __attribute__((weak));
int set_blocksize(block_device* bdev, int size) __attribute__((weak));
void check_disk_size_change(gendisk* disk, block_device* bdev) __attribute__((weak));
int blkdev_issue_discard(block_device* bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask,
                         unsigned long flags) __attribute__((weak));
int blkdev_issue_zeroout(block_device* bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask)
    __attribute__((weak));
}

// Gives the current task an I/O context when it has none; the result may
// still be NULL when the allocation failed.
static inline io_context* create_io_context(gfp_t gfp_mask, int node)
{
    WARN_ON_ONCE(irqs_disabled());
    if (unlikely(!current->io_ctx))
        create_task_io_context(current, gfp_mask, node);
    return current->io_ctx;
}
