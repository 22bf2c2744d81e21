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

// Gives the current task an I/O context when it has none; the result may
// still be NULL when the allocation failed.
static inline io_context* create_io_context(gfp_t gfp_mask, int node)
{
    WARN_ON_ONCE(irqs_disabled());
    if (unlikely(!current->io_ctx))
        create_task_io_context(current, gfp_mask, node);
    return current->io_ctx;
}
