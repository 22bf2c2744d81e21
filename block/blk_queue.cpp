// The life of a request queue: allocation, request-based set-up, references,
// bypass with draining, and tear-down.
#include <drelm/blkdev.h>
#include <drelm/elevator.h>
#include <drelm/slab.h>
#include <drelm/idr.h>
#include <drelm/timer.h>
#include <drelm/rcupdate.h>
#include <drelm/writeback.h>
#include <drelm/bug.h>
#include <limits.h>
#include <drelm/init.h>
#include <drelm/errno.h>
#include "blk.h"

request_queue* blk_alloc_queue_node(gfp_t gfp_mask, int node_id)
{
    request_queue* q = static_cast<request_queue*>(kmem_cache_zalloc(blk_requestq_cachep, gfp_mask));
    if (!q)
        return nullptr;

    q->id = ida_simple_get(&blk_queue_ida, 0, 0, gfp_mask);
    if (q->id < 0)
        goto fail_q;

    q->backing_dev_info.readahead_pages = 32;
    q->backing_dev_info.caps = 4;
    q->backing_dev_info.dev_label = "block";
    q->node = node_id;
    if (bdi_init(&q->backing_dev_info))
        goto fail_id;

    setup_timer(&q->backing_dev_info.laptop_timer, laptop_mode_timer_fn, reinterpret_cast<unsigned long>(q));
    setup_timer(&q->timeout, blk_rq_timed_out_timer, reinterpret_cast<unsigned long>(q));
    INIT_LIST_HEAD(&q->queue_head);
    INIT_LIST_HEAD(&q->timeout_list);
    INIT_LIST_HEAD(&q->icq_list);
    INIT_LIST_HEAD(&q->flush_queue[0]);
    INIT_LIST_HEAD(&q->flush_queue[1]);
    INIT_LIST_HEAD(&q->flush_data_in_flight);
    INIT_LIST_HEAD(&q->tag_busy_list);
    INIT_DELAYED_WORK(&q->delay_work, blk_delay_work);

    kobject_init(&q->kobj, &blk_queue_ktype);
    mutex_init(&q->sysfs_lock);
    spin_lock_init(&q->__queue_lock);
    q->queue_lock = &q->__queue_lock;

    // A queue is born in bypass: its disk's registration ends it.
    q->bypass_depth = 1;
    queue_flag_set_unlocked(QUEUE_FLAG_BYPASS, q);
    return q;

fail_id:
    ida_simple_remove(&blk_queue_ida, q->id);
fail_q:
    kmem_cache_free(blk_requestq_cachep, q);
    return nullptr;
}

request_queue* blk_alloc_queue(gfp_t gfp_mask)
{
    return blk_alloc_queue_node(gfp_mask, -1);
}

request_queue* blk_init_allocated_queue(request_queue* q, request_fn_proc* rfn, spinlock_t* lock)
{
    if (!q)
        return nullptr;
    if (blk_init_rl(&q->root_rl, q, GFP_KERNEL))
        return nullptr;

    q->request_fn = rfn;
    q->prep_rq_fn = nullptr;
    q->unprep_rq_fn = nullptr;
    q->queue_flags |= QUEUE_FLAG_DEFAULT;
    if (lock)
        q->queue_lock = lock;

    blk_queue_make_request(q, blk_queue_bio);
    q->sg_reserved_size = INT_MAX;

    if (elevator_init(q, nullptr))
        return nullptr;
    return q;
}

request_queue* blk_init_queue_node(request_fn_proc* rfn, spinlock_t* lock, int node_id)
{
    request_queue* uninit_q = blk_alloc_queue_node(GFP_KERNEL, node_id);
    if (!uninit_q)
        return nullptr;
    request_queue* q = blk_init_allocated_queue(uninit_q, rfn, lock);
    if (!q)
        blk_cleanup_queue(uninit_q);
    return q;
}

request_queue* blk_init_queue(request_fn_proc* rfn, spinlock_t* lock)
{
    return blk_init_queue_node(rfn, lock, -1);
}

bool blk_get_queue(request_queue* q)
{
    if (likely(!blk_queue_dying(q))) {
        kobject_get(&q->kobj);
        return true;
    }
    return false;
}

void blk_put_queue(request_queue* q)
{
    kobject_put(&q->kobj);
}

void __blk_drain_queue(request_queue* q, bool drain_all)
{
    for (;;) {
        bool drain = false;

        if (q->elevator)
            elv_drain_elevator(q);

        // Requests may sit on the dispatch list without the driver having
        // been told, e.g. after a requeue; run the queue for them.
        if (!list_empty(&q->queue_head) && q->request_fn)
            __blk_run_queue(q);

        drain |= q->nr_rqs_elvpriv != 0;
        drain |= q->request_fn_active != 0;

        if (drain_all) {
            drain |= !list_empty(&q->queue_head);
            for (int i = 0; i < 2; i++) {
                drain |= q->nr_rqs[i] != 0;
                drain |= q->in_flight[i] != 0;
                drain |= !list_empty(&q->flush_queue[i]);
            }
        }

        if (!drain)
            break;

        spin_unlock_irq(q->queue_lock);
        msleep(10);
        spin_lock_irq(q->queue_lock);
    }

    // Allocators waiting for a request find the queue dying and give up.
    if (q->request_fn) {
        for (int i = 0; i < 2; i++)
            wake_up_all(&q->root_rl.wait[i]);
    }
}

void blk_queue_bypass_start(request_queue* q)
{
    spin_lock_irq(q->queue_lock);
    bool drain = !q->bypass_depth++;
    queue_flag_set(QUEUE_FLAG_BYPASS, q);

    if (drain) {
        __blk_drain_queue(q, false);
        spin_unlock_irq(q->queue_lock);
        // Every allocator sees the flag after this grace period.
        synchronize_sched();
    } else {
        spin_unlock_irq(q->queue_lock);
    }
}

void blk_queue_bypass_end(request_queue* q)
{
    spin_lock_irq(q->queue_lock);
    if (!--q->bypass_depth)
        queue_flag_clear(QUEUE_FLAG_BYPASS, q);
    WARN_ON_ONCE(q->bypass_depth < 0);
    spin_unlock_irq(q->queue_lock);
}

void blk_cleanup_queue(request_queue* q)
{
    spinlock_t* lock = q->queue_lock;

    mutex_lock(&q->sysfs_lock);
    queue_flag_set_unlocked(QUEUE_FLAG_DYING, q);
    spin_lock_irq(lock);
    q->bypass_depth++;
    queue_flag_set(QUEUE_FLAG_BYPASS, q);
    queue_flag_set(QUEUE_FLAG_NOMERGES, q);
    queue_flag_set(QUEUE_FLAG_NOXMERGES, q);
    queue_flag_set(QUEUE_FLAG_DYING, q);
    spin_unlock_irq(lock);
    mutex_unlock(&q->sysfs_lock);

    spin_lock_irq(lock);
    __blk_drain_queue(q, true);
    queue_flag_set(QUEUE_FLAG_DEAD, q);
    spin_unlock_irq(lock);

    del_timer_sync(&q->backing_dev_info.laptop_timer);
    blk_sync_queue(q);

    // The driver's lock may go away now.
    spin_lock_irq(lock);
    if (q->queue_lock != &q->__queue_lock)
        q->queue_lock = &q->__queue_lock;
    spin_unlock_irq(lock);

    blk_put_queue(q);
}

backing_dev_info* blk_get_backing_dev_info(block_device* bdev)
{
    request_queue* q = bdev_get_queue(bdev);
    return q ? &q->backing_dev_info : nullptr;
}
