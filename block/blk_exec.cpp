// Executing requests built by their callers: inserted at the head or the
// tail of the queue, completed through a callback or waited for.
#include <drelm/blkdev.h>
#include <drelm/elevator.h>
#include <drelm/completion.h>
#include <drelm/string.h>
#include <drelm/bug.h>
#include <drelm/errno.h>
#include "blk.h"

void blk_end_sync_rq(request* rq, int)
{
    completion* waiting = static_cast<completion*>(rq->end_io_data);
    rq->end_io_data = nullptr;
    __blk_put_request(rq->q, rq);
    // The waiter may free its completion as soon as it is woken.
    complete(waiting);
}

void blk_execute_rq_nowait(request_queue* q, gendisk* bd_disk, request* rq, int at_head, rq_end_io_fn* done)
{
    int where = at_head ? ELEVATOR_INSERT_FRONT : ELEVATOR_INSERT_BACK;
    WARN_ON(irqs_disabled());
    rq->rq_disk = bd_disk;
    rq->end_io = done;
    // A resume request runs even on a stopped queue; note it before the
    // request may be completed and reused.
    bool is_pm_resume = rq->cmd_type == REQ_TYPE_PM_RESUME;

    spin_lock_irq(q->queue_lock);
    if (unlikely(blk_queue_dying(q))) {
        rq->errors = -ENXIO;
        if (rq->end_io)
            rq->end_io(rq, rq->errors);
        spin_unlock_irq(q->queue_lock);
        return;
    }
    __elv_add_request(q, rq, where);
    __blk_run_queue(q);
    if (is_pm_resume)
        __blk_run_queue_uncond(q);
    spin_unlock_irq(q->queue_lock);
}

int blk_execute_rq(request_queue* q, gendisk* bd_disk, request* rq, int at_head)
{
    DECLARE_COMPLETION_ONSTACK(wait);
    char sense[96];
    int err = 0;

    // The extra reference keeps the request for the caller's look at it.
    rq->ref_count++;
    if (!rq->sense) {
        memset(sense, 0, sizeof(sense));
        rq->sense = sense;
        rq->sense_len = 0;
    }
    rq->end_io_data = &wait;
    blk_execute_rq_nowait(q, bd_disk, rq, at_head, blk_end_sync_rq);
    wait_for_completion_io(&wait);
    if (rq->errors)
        err = -EIO;
    if (rq->sense == sense) {
        rq->sense = nullptr;
        rq->sense_len = 0;
    }
    return err;
}
