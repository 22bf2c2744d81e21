// The request pool of a queue: allocation with the congestion marks and the
// per-class limits, and release of requests.
#include <drelm/blkdev.h>
#include <drelm/elevator.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/mempool.h>
#include <drelm/ratelimit.h>
#include <drelm/printk.h>
#include <drelm/jiffies.h>
#include <drelm/string.h>
#include <drelm/bug.h>
#include <drelm/init.h>
#include <drelm/errno.h>
#include "blk.h"

void blk_rq_init(request_queue* q, request* rq)
{
    memset(rq, 0, sizeof(*rq));
    INIT_LIST_HEAD(&rq->queuelist);
    INIT_LIST_HEAD(&rq->timeout_list);
    rq->cpu = -1;
    rq->q = q;
    rq->__sector = (sector_t)-1;
    INIT_HLIST_NODE(&rq->hash);
    RB_CLEAR_NODE(&rq->rb_node);
    rq->cmd = rq->__cmd;
    rq->cmd_len = sizeof(rq->__cmd);
    rq->tag = -1;
    rq->ref_count = 1;
    rq->start_time = jiffies;
    rq->part = nullptr;
}

void blk_queue_congestion_threshold(request_queue* q)
{
    unsigned long nr = q->nr_requests - (q->nr_requests / 8) + 1;
    if (nr > q->nr_requests)
        nr = q->nr_requests;
    q->nr_congestion_on = nr;

    long off = (long)q->nr_requests - (long)(q->nr_requests / 8) - (long)(q->nr_requests / 16) - 1;
    if (off < 1)
        off = 1;
    q->nr_congestion_off = off;
}

static void* alloc_request_struct(gfp_t gfp_mask, void* data)
{
    return kmem_cache_alloc(static_cast<kmem_cache*>(data), gfp_mask);
}

static void free_request_struct(void* element, void* data)
{
    kmem_cache_free(static_cast<kmem_cache*>(data), element);
}

int blk_init_rl(request_list* rl, request_queue* q, gfp_t)
{
    if (rl->rq_pool)
        return 0;
    rl->q = q;
    rl->count[0] = rl->count[1] = 0;
    rl->starved[0] = rl->starved[1] = 0;
    init_waitqueue_head(&rl->wait[0]);
    init_waitqueue_head(&rl->wait[1]);
    rl->rq_pool = mempool_create_node(BLKDEV_MIN_RQ, alloc_request_struct, free_request_struct,
                                      request_cachep, GFP_KERNEL, q->node);
    return rl->rq_pool ? 0 : -ENOMEM;
}

void blk_exit_rl(request_list* rl)
{
    if (rl->rq_pool)
        mempool_destroy(rl->rq_pool);
}

static void __freed_request(request_list* rl, int sync)
{
    request_queue* q = rl->q;
    if (rl->count[sync] < (int)q->nr_congestion_off)
        clear_bdi_congested(&q->backing_dev_info, sync);
    if (rl->count[sync] + 1 <= (int)q->nr_requests) {
        if (waitqueue_active(&rl->wait[sync]))
            wake_up(&rl->wait[sync]);
        rl->flags &= ~(1u << (sync ? BLK_RL_SYNCFULL : BLK_RL_ASYNCFULL));
    }
}

static void freed_request(request_list* rl, unsigned int flags)
{
    request_queue* q = rl->q;
    int sync = rw_is_sync(flags);
    q->nr_rqs[sync]--;
    rl->count[sync]--;
    if (flags & REQ_ELVPRIV)
        q->nr_rqs_elvpriv--;
    __freed_request(rl, sync);
    if (unlikely(rl->starved[sync ^ 1]))
        __freed_request(rl, sync ^ 1);
}

// A task that had to wait for a request may go on allocating past the
// limit for a short while, so that it finishes its batch before others
// overtake it.
constexpr unsigned long BLK_BATCH_TIME = 20;

static bool ioc_batching(request_queue* q, io_context* ioc)
{
    if (!ioc)
        return false;
    return ioc->nr_batch_requests == (int)q->nr_batching ||
           (ioc->nr_batch_requests > 0 && time_before(jiffies, ioc->last_waited + BLK_BATCH_TIME));
}

static void ioc_set_batching(request_queue* q, io_context* ioc)
{
    if (!ioc || ioc_batching(q, ioc))
        return;
    ioc->nr_batch_requests = q->nr_batching;
    ioc->last_waited = jiffies;
}

static void blk_free_request(request_list* rl, request* rq)
{
    if (rq->cmd_flags & REQ_ELVPRIV) {
        elv_put_request(rl->q, rq);
        if (rq->elv.icq)
            put_io_context(rq->elv.icq->ioc);
    }
    mempool_free(rq, rl->rq_pool);
}

// One attempt, queue lock held; returns with the lock released on success.
static request* __get_request(request_list* rl, unsigned int rw_flags, bio* b, gfp_t gfp_mask)
{
    request_queue* q = rl->q;
    elevator_type* et = q->elevator->type;
    io_context* ioc = current->io_ctx;
    io_cq* icq = nullptr;
    const int is_sync = rw_is_sync(rw_flags);
    request* rq;

    if (unlikely(blk_queue_dying(q)))
        return nullptr;

    int may_queue = elv_may_queue(q, rw_flags);
    if (may_queue == ELV_MQUEUE_NO)
        goto rq_starved;

    if (rl->count[is_sync] + 1 >= (int)q->nr_congestion_on) {
        if (rl->count[is_sync] + 1 >= (int)q->nr_requests) {
            // The first task to fill the class becomes a batcher; the
            // others wait unless the scheduler insists.
            unsigned int full = 1u << (is_sync ? BLK_RL_SYNCFULL : BLK_RL_ASYNCFULL);
            if (!(rl->flags & full)) {
                ioc_set_batching(q, ioc);
                rl->flags |= full;
            } else if (may_queue != ELV_MQUEUE_MUST && !ioc_batching(q, ioc)) {
                return nullptr;
            }
        }
        set_bdi_congested(&q->backing_dev_info, is_sync);
    }

    // Batchers may exceed the limit by half of it, nobody more.
    if (rl->count[is_sync] >= (int)(3 * q->nr_requests / 2))
        return nullptr;

    q->nr_rqs[is_sync]++;
    rl->count[is_sync]++;
    rl->starved[is_sync] = 0;

    if (!(b && (b->bi_rw & (REQ_FLUSH | REQ_FUA))) && !blk_queue_bypass(q)) {
        rw_flags |= REQ_ELVPRIV;
        q->nr_rqs_elvpriv++;
        if (et->icq_cache && ioc)
            icq = ioc_lookup_icq(ioc, q);
    }
    if (blk_queue_io_stat(q))
        rw_flags |= REQ_IO_STAT;
    spin_unlock_irq(q->queue_lock);

    rq = static_cast<request*>(mempool_alloc(rl->rq_pool, gfp_mask));
    if (!rq) {
        spin_lock_irq(q->queue_lock);
        freed_request(rl, rw_flags);
        goto rq_starved;
    }
    blk_rq_init(q, rq);
    rq->cmd_flags = rw_flags | REQ_ALLOCED;

    if (rw_flags & REQ_ELVPRIV) {
        if (et->icq_cache && !icq && ioc)
            icq = ioc_create_icq(ioc, q, gfp_mask);
        bool failed = et->icq_cache && !icq;
        if (!failed) {
            rq->elv.icq = icq;
            failed = elv_set_request(q, rq, b, gfp_mask) != 0;
        }
        if (unlikely(failed)) {
            // The request goes on without scheduler data rather than block.
            static DEFINE_RATELIMIT_STATE(aux_rs, 5 * HZ, 10);
            if (__ratelimit(&aux_rs))
                printk(KERN_WARNING "%s: request aux data allocation failed, iosched may be disturbed\n",
                       q->backing_dev_info.dev_label ? q->backing_dev_info.dev_label : "block");
            rq->cmd_flags &= ~REQ_ELVPRIV;
            rq->elv.icq = nullptr;
            spin_lock_irq(q->queue_lock);
            q->nr_rqs_elvpriv--;
            spin_unlock_irq(q->queue_lock);
        } else if (icq) {
            get_io_context(icq->ioc);
        }
    }

    if (ioc_batching(q, ioc))
        ioc->nr_batch_requests--;
    return rq;

rq_starved:
    if (unlikely(rl->count[is_sync] == 0))
        rl->starved[is_sync] = 1;
    return nullptr;
}

request* get_request(request_queue* q, unsigned int rw_flags, bio* b, gfp_t gfp_mask)
{
    const int is_sync = rw_is_sync(rw_flags);
    request_list* rl = &q->root_rl;
    for (;;) {
        request* rq = __get_request(rl, rw_flags, b, gfp_mask);
        if (rq)
            return rq;
        if (!(gfp_mask & GFP_CAN_SLEEP) || unlikely(blk_queue_dying(q)))
            return nullptr;

        DEFINE_WAIT(wait);
        prepare_to_wait_exclusive(&rl->wait[is_sync], &wait, TASK_UNINTERRUPTIBLE);
        spin_unlock_irq(q->queue_lock);
        io_schedule();
        // Having waited, the task may finish its batch without waiting again.
        ioc_set_batching(q, current->io_ctx);
        spin_lock_irq(q->queue_lock);
        finish_wait(&rl->wait[is_sync], &wait);
    }
}

request* blk_get_request(request_queue* q, int rw, gfp_t gfp_mask)
{
    BUG_ON(rw != READ && rw != WRITE);
    create_io_context(gfp_mask, q->node);
    spin_lock_irq(q->queue_lock);
    request* rq = get_request(q, rw, nullptr, gfp_mask);
    if (!rq)
        spin_unlock_irq(q->queue_lock);
    return rq;
}

void __blk_put_request(request_queue* q, request* req)
{
    if (unlikely(!q))
        return;
    if (--req->ref_count)
        return;

    elv_completed_request(q, req);
    WARN_ON(req->bio != nullptr);

    if (req->cmd_flags & REQ_ALLOCED) {
        unsigned int flags = req->cmd_flags;
        BUG_ON(!list_empty(&req->queuelist));
        BUG_ON(!hlist_unhashed(&req->hash));
        blk_free_request(&q->root_rl, req);
        freed_request(&q->root_rl, flags);
    }
}

void blk_put_request(request* req)
{
    request_queue* q = req->q;
    if (q) {
        unsigned long flags;
        spin_lock_irqsave(q->queue_lock, flags);
        __blk_put_request(q, req);
        spin_unlock_irqrestore(q->queue_lock, flags);
    }
}
