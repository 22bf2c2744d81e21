// Request timeouts: one timer per queue serves every started request.
#include <drelm/blkdev.h>
#include <drelm/jiffies.h>
#include <drelm/timer.h>
#include <drelm/printk.h>
#include <drelm/bug.h>
#include <drelm/init.h>
#include <drelm/errno.h>
#include "blk.h"

bool blk_mark_rq_complete(request* rq)
{
    return test_and_set_bit(REQ_ATOM_COMPLETE, &rq->atomic_flags);
}

void blk_clear_rq_complete(request* rq)
{
    clear_bit(REQ_ATOM_COMPLETE, &rq->atomic_flags);
}

void blk_delete_timer(request* req)
{
    list_del_init(&req->timeout_list);
}

void blk_add_timer(request* req)
{
    request_queue* q = req->q;
    if (!q->rq_timed_out_fn)
        return;
    BUG_ON(!list_empty(&req->timeout_list));
    BUG_ON(test_bit(REQ_ATOM_COMPLETE, &req->atomic_flags));

    if (!req->timeout)
        req->timeout = q->rq_timeout;
    req->deadline = jiffies + req->timeout;
    list_add_tail(&req->timeout_list, &q->timeout_list);

    // Whole-second expiries let the timers of many requests batch.
    unsigned long expiry = round_jiffies_up(req->deadline);
    if (!timer_pending(&q->timeout) || time_before(expiry, q->timeout.expires))
        mod_timer(&q->timeout, expiry);
}

void blk_rq_timed_out(request* req)
{
    request_queue* q = req->q;
    int ret = q->rq_timed_out_fn(req);
    switch (ret) {
    case BLK_EH_HANDLED:
        __blk_complete_request(req);
        break;
    case BLK_EH_RESET_TIMER:
        blk_clear_rq_complete(req);
        blk_add_timer(req);
        break;
    case BLK_EH_NOT_HANDLED:
        // The driver completes the request itself.
        break;
    default:
        printk(KERN_ERR "block: bad eh return: %d\n", ret);
        break;
    }
}

void blk_rq_timed_out_timer(unsigned long data)
{
    request_queue* q = reinterpret_cast<request_queue*>(data);
    unsigned long flags, next = 0;
    bool next_set = false;

    spin_lock_irqsave(q->queue_lock, flags);
    list_head* pos;
    list_head* tmp;
    list_for_each_safe(pos, tmp, &q->timeout_list) {
        request* rq = list_entry(pos, request, timeout_list);
        if (time_after_eq(jiffies, rq->deadline)) {
            list_del_init(&rq->timeout_list);
            // A request already claimed by its completion is left to it.
            if (!blk_mark_rq_complete(rq))
                blk_rq_timed_out(rq);
        } else if (!next_set || time_after(next, rq->deadline)) {
            next = rq->deadline;
            next_set = true;
        }
    }
    if (next_set)
        mod_timer(&q->timeout, round_jiffies_up(next));
    spin_unlock_irqrestore(q->queue_lock, flags);
}

void blk_abort_request(request* req)
{
    if (blk_mark_rq_complete(req))
        return;
    blk_delete_timer(req);
    blk_rq_timed_out(req);
}
