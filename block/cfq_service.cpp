// The service side of the completely-fair-queuing scheduler: which queue
// may use the disk and for how long, moving its requests to the dispatch
// list, ending slices and charging the group, idling after completions,
// and merging the queues of processes that work on the same area.
#include "cfq.h"
#include <drelm/printk.h>
#include <drelm/bug.h>
#include <drelm/kernel.h>
#include <limits.h>

void cfq_schedule_dispatch(cfq_state* cfqd)
{
    if (cfqd->busy_queues)
        kblockd_schedule_work(cfqd->queue, &cfqd->unplug_work);
}

void cfq_kick_queue(work_struct* work)
{
    cfq_state* cfqd = container_of(work, cfq_state, unplug_work);
    request_queue* q = cfqd->queue;
    spin_lock_irq(q->queue_lock);
    __blk_run_queue(q);
    spin_unlock_irq(q->queue_lock);
}

// ---------------------------------------------------------------------------
// Ending a slice.

static unsigned int cfq_cfqq_slice_usage(cfq_queue* cfqq)
{
    // Expired before its first completion, or right at it: charge the time
    // since the first dispatch, so that seeks are paid for too.
    if (!cfqq->slice_start || cfqq->slice_start == jiffies) {
        unsigned long used = jiffies - cfqq->dispatch_start;
        return used > 1 ? used : 1;
    }
    unsigned long used = jiffies - cfqq->slice_start;
    return used > cfqq->allocated_slice ? cfqq->allocated_slice : used;
}

static bool iops_mode(cfq_state* cfqd) { return !cfqd->cfq_slice_idle && cfqd->hw_tag == 1; }

static void cfq_group_served(cfq_state* cfqd, cfq_group_state* cfqg, cfq_queue* cfqq)
{
    cfq_service_tree* st = &cfqd->grp_service_tree;
    int nr_sync = cfqg->nr_cfqq - cfqg_busy_async_queues(cfqg) - cfqg->service_tree_idle.count;
    BUG_ON(nr_sync < 0);

    unsigned int charge = cfq_cfqq_slice_usage(cfqq);
    if (iops_mode(cfqd))
        charge = cfqq->slice_dispatch;
    else if (!cfq_cfqq_sync(cfqq) && !nr_sync)
        charge = cfqq->allocated_slice;

    // The share is valid only while the group is on the tree: keep it,
    // leave the tree, move the virtual time and go back.
    if (!RB_EMPTY_NODE(&cfqg->rb_node)) {
        unsigned int vfr = cfqg->vfraction ? cfqg->vfraction : 1;
        cfq_group_service_tree_del(st, cfqg);
        cfqg->vdisktime += ((u64)charge << (2 * CFQ_SERVICE_SHIFT)) / vfr;
        cfq_group_service_tree_add(st, cfqg);
    }

    if (time_after(cfqd->workload_expires, jiffies)) {
        cfqg->saved_wl_slice = cfqd->workload_expires - jiffies;
        cfqg->saved_wl_type = cfqd->serving_wl_type;
        cfqg->saved_wl_class = cfqd->serving_wl_class;
    } else {
        cfqg->saved_wl_slice = 0;
    }
}

void __cfq_slice_expired(cfq_state* cfqd, cfq_queue* cfqq, bool timed_out)
{
    if (cfqq_flag(cfqq, QF_WAIT_REQUEST))
        del_timer(&cfqd->idle_slice_timer);
    cfqq_clear(cfqq, QF_WAIT_REQUEST | QF_WAIT_BUSY);

    // Processes sharing a queue that no longer issue nearby requests are
    // split apart at their next allocation.
    if (cfqq_flag(cfqq, QF_COOP) && cfqq_seeky(cfqq))
        cfqq_mark(cfqq, QF_SPLIT_COOP);

    if (timed_out) {
        if (cfqq_flag(cfqq, QF_SLICE_NEW))
            cfqq->slice_resid = cfq_scaled_cfqq_slice(cfqd, cfqq);
        else
            cfqq->slice_resid = (long)(cfqq->slice_end - jiffies);
    }

    cfq_group_served(cfqd, cfqq->cfqg, cfqq);

    if (cfqq_flag(cfqq, QF_ON_RR) && RB_EMPTY_ROOT(&cfqq->sort_list))
        cfq_del_cfqq_rr(cfqd, cfqq);
    cfq_resort_rr_list(cfqd, cfqq);

    if (cfqq == cfqd->active_queue)
        cfqd->active_queue = nullptr;
    if (cfqd->active_cic) {
        put_io_context(cfqd->active_cic->icq.ioc);
        cfqd->active_cic = nullptr;
    }
}

void cfq_slice_expired(cfq_state* cfqd, bool timed_out)
{
    if (cfqd->active_queue)
        __cfq_slice_expired(cfqd, cfqd->active_queue, timed_out);
}

// ---------------------------------------------------------------------------
// Choosing the next queue.

static void __cfq_set_active_queue(cfq_state* cfqd, cfq_queue* cfqq)
{
    if (cfqq) {
        cfqq->slice_start = 0;
        cfqq->dispatch_start = jiffies;
        cfqq->allocated_slice = 0;
        cfqq->slice_end = 0;
        cfqq->slice_dispatch = 0;
        cfqq->nr_sectors = 0;
        cfqq_clear(cfqq, QF_WAIT_REQUEST | QF_MUST_DISPATCH | QF_MUST_ALLOC_SLICE | QF_FIFO_EXPIRE);
        cfqq_mark(cfqq, QF_SLICE_NEW);
        del_timer(&cfqd->idle_slice_timer);
    }
    cfqd->active_queue = cfqq;
}

static cfq_group_state* cfq_get_next_cfqg(cfq_state* cfqd)
{
    cfq_service_tree* st = &cfqd->grp_service_tree;
    if (RB_EMPTY_ROOT(&st->rb))
        return nullptr;
    if (!st->left)
        st->left = rb_first(&st->rb);
    cfq_group_state* cfqg = rb_entry(st->left, cfq_group_state, rb_node);
    if ((s64)(cfqg->vdisktime - st->min_vdisktime) > 0)
        st->min_vdisktime = cfqg->vdisktime;
    return cfqg;
}

static cfq_queue* cfq_get_next_queue(cfq_state* cfqd)
{
    cfq_service_tree* st = st_for(cfqd->serving_group, cfqd->serving_wl_class, cfqd->serving_wl_type);
    if (!cfqd->rq_queued || !st || RB_EMPTY_ROOT(&st->rb))
        return nullptr;
    return cfq_rb_first(st);
}

static int cfq_choose_wl_type(cfq_group_state* cfqg, int wl_class)
{
    int cur_best = SYNC_NOIDLE_WORKLOAD;
    bool key_valid = false;
    unsigned long lowest_key = 0;
    for (int i = ASYNC_WORKLOAD; i <= SYNC_WORKLOAD; i++) {
        cfq_queue* q = cfq_rb_first(st_for(cfqg, wl_class, i));
        if (q && (!key_valid || time_before(q->rb_key, lowest_key))) {
            lowest_key = q->rb_key;
            cur_best = i;
            key_valid = true;
        }
    }
    return cur_best;
}

static void choose_wl_class_and_type(cfq_state* cfqd, cfq_group_state* cfqg)
{
    int original_class = cfqd->serving_wl_class;

    if (cfq_group_busy_queues_wl(RT_WORKLOAD, cfqg)) {
        cfqd->serving_wl_class = RT_WORKLOAD;
    } else if (cfq_group_busy_queues_wl(BE_WORKLOAD, cfqg)) {
        cfqd->serving_wl_class = BE_WORKLOAD;
    } else {
        cfqd->serving_wl_class = IDLE_WORKLOAD;
        cfqd->workload_expires = jiffies + 1;
        return;
    }

    if (original_class == cfqd->serving_wl_class) {
        cfq_service_tree* st = st_for(cfqg, cfqd->serving_wl_class, cfqd->serving_wl_type);
        if (st->count && !time_after(jiffies, cfqd->workload_expires))
            return;
    }

    // A new workload: its slice is the part of the latency target that its
    // queues make up among the busy queues of the class.
    cfqd->serving_wl_type = cfq_choose_wl_type(cfqg, cfqd->serving_wl_class);
    cfq_service_tree* st = st_for(cfqg, cfqd->serving_wl_class, cfqd->serving_wl_type);
    unsigned int count = st->count;
    unsigned int group_slice = (unsigned long long)cfqd->cfq_target_latency * cfqg->vfraction >> CFQ_SERVICE_SHIFT;
    unsigned int busy = cfq_group_busy_queues_wl(cfqd->serving_wl_class, cfqg);
    unsigned int avg = cfqg->busy_queues_avg[cfqd->serving_wl_class];
    unsigned int denom = avg > busy ? avg : busy;
    unsigned int slice = denom ? group_slice * count / denom : group_slice;

    if (cfqd->serving_wl_type == ASYNC_WORKLOAD) {
        // Asynchronous queues are shared system-wide: limit them by their
        // share of all busy queues, scaled by the async/sync slice ratio.
        unsigned int tmp = cfqd->cfq_target_latency * cfqg_busy_async_queues(cfqg);
        tmp = cfqd->busy_queues ? tmp / cfqd->busy_queues : tmp;
        if (tmp < slice)
            slice = tmp;
        slice = slice * cfqd->cfq_slice[0] / cfqd->cfq_slice[1];
    } else if (slice < 2 * cfqd->cfq_slice_idle) {
        slice = 2 * cfqd->cfq_slice_idle;
    }
    if (slice < CFQ_MIN_TT)
        slice = CFQ_MIN_TT;
    cfqd->workload_expires = jiffies + slice;
}

static void cfq_choose_cfqg(cfq_state* cfqd)
{
    cfq_group_state* cfqg = cfq_get_next_cfqg(cfqd);
    cfqd->serving_group = cfqg;
    if (!cfqg)
        return;
    if (cfqg->saved_wl_slice) {
        cfqd->workload_expires = jiffies + cfqg->saved_wl_slice;
        cfqd->serving_wl_type = cfqg->saved_wl_type;
        cfqd->serving_wl_class = cfqg->saved_wl_class;
    } else {
        cfqd->workload_expires = jiffies - 1;
    }
    choose_wl_class_and_type(cfqd, cfqg);
}

// A queue of another process whose next request lies near the head.
static cfq_queue* cfqq_close(cfq_state* cfqd, cfq_queue* cur)
{
    rb_root* root = &cfqd->prio_trees[cur->org_ioprio < CFQ_PRIO_LISTS ? cur->org_ioprio : CFQ_PRIO_LISTS - 1];
    sector_t sector = cfqd->last_position;
    if (RB_EMPTY_ROOT(root))
        return nullptr;

    rb_node* parent;
    cfq_queue* q = cfq_prio_tree_lookup(root, sector, &parent, nullptr);
    if (q)
        return q;
    // The parent of the empty leaf holds the nearest sector; its neighbour
    // on the other side of the head may be nearer.
    q = rb_entry(parent, cfq_queue, p_node);
    if (cfq_rq_close(cfqd, q->next_rq))
        return q;
    rb_node* node = blk_rq_pos(q->next_rq) < sector ? rb_next(&q->p_node) : rb_prev(&q->p_node);
    if (!node)
        return nullptr;
    q = rb_entry(node, cfq_queue, p_node);
    return cfq_rq_close(cfqd, q->next_rq) ? q : nullptr;
}

cfq_queue* cfq_close_cooperator(cfq_state* cfqd, cfq_queue* cur)
{
    if (cfq_class_idle(cur) || !cfq_cfqq_sync(cur) || cfqq_seeky(cur))
        return nullptr;
    if (cur->cfqg->nr_cfqq == 1)
        return nullptr;
    cfq_queue* q = cfqq_close(cfqd, cur);
    if (!q || q == cur)
        return nullptr;
    if (cur->cfqg != q->cfqg || !cfq_cfqq_sync(q) || cfqq_seeky(q))
        return nullptr;
    if (cfq_class_rt(q) != cfq_class_rt(cur))
        return nullptr;
    return q;
}

void cfq_setup_merge(cfq_queue* cfqq, cfq_queue* new_cfqq)
{
    // Without process references the chain may lead to freed queues.
    if (!cfqq_process_refs(new_cfqq))
        return;
    while (cfq_queue* next = new_cfqq->new_cfqq) {
        if (next == cfqq)
            return;
        new_cfqq = next;
    }
    int refs = cfqq_process_refs(cfqq);
    int new_refs = cfqq_process_refs(new_cfqq);
    if (refs == 0 || new_refs == 0)
        return;
    // Merge in the direction of the lesser amount of work.
    if (new_refs >= refs) {
        cfqq->new_cfqq = new_cfqq;
        new_cfqq->ref += refs;
    } else {
        new_cfqq->new_cfqq = cfqq;
        cfqq->ref += new_refs;
    }
}

static bool cfq_should_wait_busy(cfq_state* cfqd, cfq_queue* cfqq)
{
    if (!RB_EMPTY_ROOT(&cfqq->sort_list) || cfqq->cfqg->nr_cfqq > 1)
        return false;
    if (cfq_slice_used(cfqq))
        return true;
    if (cfqd->active_cic && sample_valid(cfqd->active_cic->ttime.ttime_samples) &&
        cfqq->slice_end - jiffies < cfqd->active_cic->ttime.ttime_mean)
        return true;
    // Think times below a jiffy read as 0: wait when one jiffy is left.
    return cfqq->slice_end - jiffies == 1;
}

static cfq_queue* cfq_select_queue(cfq_state* cfqd)
{
    cfq_queue* cfqq = cfqd->active_queue;
    cfq_queue* new_cfqq = nullptr;

    if (!cfqq)
        goto new_queue;
    if (!cfqd->rq_queued)
        return nullptr;

    // The group became busy again while the queue waited for it.
    if (cfqq_flag(cfqq, QF_WAIT_BUSY) && !RB_EMPTY_ROOT(&cfqq->sort_list))
        goto expire;

    if (cfq_slice_used(cfqq) && !cfqq_flag(cfqq, QF_MUST_DISPATCH)) {
        // Used up while idling for the group: let the last request finish.
        if (cfqq->cfqg->nr_cfqq == 1 && RB_EMPTY_ROOT(&cfqq->sort_list) && cfqq->dispatched &&
            cfq_should_idle(cfqd, cfqq))
            return nullptr;
        goto check_group_idle;
    }

    if (!RB_EMPTY_ROOT(&cfqq->sort_list))
        return cfqq;

    new_cfqq = cfq_close_cooperator(cfqd, cfqq);
    if (new_cfqq) {
        if (!cfqq->new_cfqq)
            cfq_setup_merge(cfqq, new_cfqq);
        goto expire;
    }

    if (timer_pending(&cfqd->idle_slice_timer))
        return nullptr;

    // A seeky queue on a device faster than the process: stop idling.
    if (cfqq_seeky(cfqq) && cfqq_flag(cfqq, QF_IDLE_WINDOW) &&
        (cfqq_flag(cfqq, QF_SLICE_NEW) || (cfqq->slice_end - jiffies > jiffies - cfqq->slice_start)))
        cfqq_clear(cfqq, QF_DEEP | QF_IDLE_WINDOW);

    if (cfqq->dispatched && cfq_should_idle(cfqd, cfqq))
        return nullptr;

check_group_idle:
    if (cfqd->cfq_group_idle && cfqq->cfqg->nr_cfqq == 1 && cfqq->cfqg->dispatched &&
        !cfq_io_thinktime_big(cfqd, &cfqq->cfqg->ttime, true))
        return nullptr;

expire:
    cfq_slice_expired(cfqd, false);
new_queue:
    if (!new_cfqq)
        cfq_choose_cfqg(cfqd);
    if (!new_cfqq)
        new_cfqq = cfq_get_next_queue(cfqd);
    __cfq_set_active_queue(cfqd, new_cfqq);
    return new_cfqq;
}

// ---------------------------------------------------------------------------
// Dispatch.

static void cfq_dispatch_insert(request_queue* q, request* rq)
{
    cfq_state* cfqd = static_cast<cfq_state*>(q->elevator->elevator_data);
    cfq_queue* cfqq = RQ_CFQQ(rq);

    cfqq->next_rq = cfq_find_next_rq(cfqd, cfqq, rq);
    cfq_remove_request(rq);
    cfqq->dispatched++;
    RQ_CFQG(rq)->dispatched++;
    elv_dispatch_sort(q, rq);
    cfqd->rq_in_flight[cfq_cfqq_sync(cfqq)]++;
    cfqq->nr_sectors += blk_rq_sectors(rq);
}

static bool cfq_slice_used_soon(cfq_state* cfqd, cfq_queue* cfqq)
{
    if (cfqq_flag(cfqq, QF_SLICE_NEW))
        return true;
    return time_after(jiffies + cfqd->cfq_slice_idle * cfqq->dispatched, cfqq->slice_end);
}

static bool cfq_may_dispatch(cfq_state* cfqd, cfq_queue* cfqq)
{
    // Asynchronous requests drain before a queue that idles starts, and
    // an asynchronous queue waits while synchronous requests run.
    if (cfq_should_idle(cfqd, cfqq) && cfqd->rq_in_flight[0])
        return false;
    if (cfqd->rq_in_flight[1] && !cfq_cfqq_sync(cfqq))
        return false;

    unsigned int max_dispatch = cfqd->cfq_quantum / 2 > 1 ? cfqd->cfq_quantum / 2 : 1;
    if (cfq_class_idle(cfqq))
        max_dispatch = 1;

    if ((unsigned int)cfqq->dispatched >= max_dispatch) {
        if (cfq_class_idle(cfqq))
            return false;
        // A lone synchronous queue may drive the device as deep as it
        // likes: it can preempt any asynchronous one anyway.
        bool promote_sync = cfq_cfqq_sync(cfqq) && cfqd->busy_sync_queues == 1;
        if (cfqd->busy_queues > 1 && cfq_slice_used_soon(cfqd, cfqq) && !promote_sync)
            return false;
        if (cfqd->busy_queues == 1 || promote_sync)
            max_dispatch = UINT_MAX;
        else
            max_dispatch = cfqd->cfq_quantum;
    }

    // Asynchronous dispatch depth grows with the time since a synchronous
    // request last completed late.
    if (!cfq_cfqq_sync(cfqq) && cfqd->cfq_latency) {
        unsigned long last_sync = jiffies - cfqd->last_delayed_sync;
        unsigned long depth = last_sync / cfqd->cfq_slice[1];
        if (!depth && !cfqq->dispatched)
            depth = 1;
        if (depth < max_dispatch)
            max_dispatch = depth;
    }
    return (unsigned int)cfqq->dispatched < max_dispatch;
}

// Once per slice the oldest request goes first when its deadline passed.
static request* cfq_check_fifo(cfq_queue* cfqq)
{
    if (cfqq_flag(cfqq, QF_FIFO_EXPIRE))
        return nullptr;
    cfqq_mark(cfqq, QF_FIFO_EXPIRE);
    if (list_empty(&cfqq->fifo))
        return nullptr;
    request* rq = rq_entry(cfqq->fifo.next);
    if (time_before(jiffies, rq_fifo_time(rq)))
        return nullptr;
    return rq;
}

static bool cfq_dispatch_request(cfq_state* cfqd, cfq_queue* cfqq)
{
    BUG_ON(RB_EMPTY_ROOT(&cfqq->sort_list));
    if (!cfq_may_dispatch(cfqd, cfqq))
        return false;
    request* rq = cfq_check_fifo(cfqq);
    if (!rq)
        rq = cfqq->next_rq;
    cfq_dispatch_insert(cfqd->queue, rq);
    if (!cfqd->active_cic) {
        cfq_icq* cic = RQ_CIC(rq);
        get_io_context(cic->icq.ioc);
        cfqd->active_cic = cic;
    }
    return true;
}

static int __cfq_forced_dispatch_cfqq(cfq_queue* cfqq)
{
    int dispatched = 0;
    while (cfqq->next_rq) {
        cfq_dispatch_insert(cfqq->cfqd->queue, cfqq->next_rq);
        dispatched++;
    }
    BUG_ON(!list_empty(&cfqq->fifo));
    // An emptied queue is not expired by itself.
    __cfq_slice_expired(cfqq->cfqd, cfqq, false);
    return dispatched;
}

static cfq_queue* cfq_get_next_queue_forced(cfq_state* cfqd)
{
    if (!cfqd->rq_queued)
        return nullptr;
    cfq_group_state* cfqg = cfq_get_next_cfqg(cfqd);
    if (!cfqg)
        return nullptr;
    for (auto& row : cfqg->service_trees)
        for (cfq_service_tree& st : row)
            if (cfq_queue* q = cfq_rb_first(&st))
                return q;
    return cfq_rb_first(&cfqg->service_tree_idle);
}

static int cfq_forced_dispatch(cfq_state* cfqd)
{
    int dispatched = 0;
    cfq_slice_expired(cfqd, false);
    while (cfq_queue* cfqq = cfq_get_next_queue_forced(cfqd)) {
        __cfq_set_active_queue(cfqd, cfqq);
        dispatched += __cfq_forced_dispatch_cfqq(cfqq);
    }
    BUG_ON(cfqd->busy_queues);
    return dispatched;
}

static unsigned int cfq_prio_to_maxrq(cfq_state* cfqd, cfq_queue* cfqq)
{
    WARN_ON(cfqq->ioprio >= IOPRIO_BE_NR);
    return 2 * cfqd->cfq_slice_async_rq * (IOPRIO_BE_NR - cfqq->ioprio);
}

int cfq_dispatch_requests(request_queue* q, int force)
{
    cfq_state* cfqd = static_cast<cfq_state*>(q->elevator->elevator_data);
    if (!cfqd->busy_queues)
        return 0;
    if (unlikely(force))
        return cfq_forced_dispatch(cfqd);

    cfq_queue* cfqq = cfq_select_queue(cfqd);
    if (!cfqq || !cfq_dispatch_request(cfqd, cfqq))
        return 0;

    cfqq->slice_dispatch++;
    cfqq_clear(cfqq, QF_MUST_DISPATCH);

    // An asynchronous queue ends its slice at its request budget and an
    // idle-class queue after every dispatch while others wait.
    if (cfqd->busy_queues > 1 &&
        ((!cfq_cfqq_sync(cfqq) && cfqq->slice_dispatch >= cfq_prio_to_maxrq(cfqd, cfqq)) || cfq_class_idle(cfqq))) {
        cfqq->slice_end = jiffies + 1;
        cfq_slice_expired(cfqd, false);
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Completion and idling.

static void cfq_update_hw_tag(cfq_state* cfqd)
{
    cfq_queue* cfqq = cfqd->active_queue;
    if (cfqd->rq_in_driver > cfqd->hw_tag_est_depth)
        cfqd->hw_tag_est_depth = cfqd->rq_in_driver;
    if (cfqd->hw_tag == 1)
        return;
    if (cfqd->rq_queued <= (int)CFQ_HW_QUEUE_MIN && cfqd->rq_in_driver <= (int)CFQ_HW_QUEUE_MIN)
        return;
    // A queue that idles may not feed the device deep enough to tell.
    if (cfqq && cfqq_flag(cfqq, QF_IDLE_WINDOW) &&
        cfqq->dispatched + cfqq->queued[0] + cfqq->queued[1] < (int)CFQ_HW_QUEUE_MIN &&
        cfqd->rq_in_driver < (int)CFQ_HW_QUEUE_MIN)
        return;
    if (cfqd->hw_tag_samples++ < 50)
        return;
    cfqd->hw_tag = cfqd->hw_tag_est_depth >= (int)CFQ_HW_QUEUE_MIN ? 1 : 0;
}

static void cfq_set_prio_slice(cfq_state* cfqd, cfq_queue* cfqq)
{
    unsigned int slice = cfq_scaled_cfqq_slice(cfqd, cfqq);
    cfqq->slice_start = jiffies;
    cfqq->slice_end = jiffies + slice;
    cfqq->allocated_slice = slice;
}

static void cfq_arm_slice_timer(cfq_state* cfqd)
{
    cfq_queue* cfqq = cfqd->active_queue;
    unsigned long group_idle = 0;

    // A device that does not seek and queues commands: never idle.
    if (blk_queue_flag(cfqd->queue, QUEUE_FLAG_NONROT) && cfqd->hw_tag == 1)
        return;
    WARN_ON(!RB_EMPTY_ROOT(&cfqq->sort_list));
    WARN_ON(cfqq_flag(cfqq, QF_SLICE_NEW));

    if (!cfq_should_idle(cfqd, cfqq)) {
        if (!cfqd->cfq_group_idle)
            return;
        group_idle = cfqd->cfq_group_idle;
    }
    if (cfqq->dispatched)
        return;
    cfq_icq* cic = cfqd->active_cic;
    if (!cic || !atomic_read(&cic->icq.ioc->active_ref))
        return;
    // Idling longer than the rest of the slice would overrun it.
    if (sample_valid(cic->ttime.ttime_samples) && cfqq->slice_end - jiffies < cic->ttime.ttime_mean)
        return;
    if (group_idle && cfqq->cfqg->nr_cfqq > 1)
        return;

    cfqq_mark(cfqq, QF_WAIT_REQUEST);
    unsigned long sl = group_idle ? cfqd->cfq_group_idle : cfqd->cfq_slice_idle;
    mod_timer(&cfqd->idle_slice_timer, jiffies + sl);
}

void cfq_completed_request(request_queue*, request* rq)
{
    cfq_queue* cfqq = RQ_CFQQ(rq);
    cfq_state* cfqd = cfqq->cfqd;
    const bool sync = rq_is_sync(rq);
    unsigned long now = jiffies;

    cfq_update_hw_tag(cfqd);

    WARN_ON(!cfqd->rq_in_driver);
    WARN_ON(!cfqq->dispatched);
    cfqd->rq_in_driver--;
    cfqq->dispatched--;
    RQ_CFQG(rq)->dispatched--;
    cfqd->rq_in_flight[cfq_cfqq_sync(cfqq)]--;

    if (sync) {
        RQ_CIC(rq)->ttime.last_end_request = now;
        cfq_service_tree* st =
            cfqq_flag(cfqq, QF_ON_RR) ? cfqq->service_tree : st_for(cfqq->cfqg, cfqq_class(cfqq), cfqq_type(cfqq));
        st->ttime.last_end_request = now;
        if (!time_after(rq->start_time + cfqd->cfq_fifo_expire[1], now))
            cfqd->last_delayed_sync = now;
    }

    if (cfqd->active_queue == cfqq) {
        const bool empty = RB_EMPTY_ROOT(&cfqq->sort_list);
        if (cfqq_flag(cfqq, QF_SLICE_NEW)) {
            cfq_set_prio_slice(cfqd, cfqq);
            cfqq_clear(cfqq, QF_SLICE_NEW);
        }
        // The group's only queue keeps the disk a little longer so that the
        // group does not lose its share between two requests.
        if (cfq_should_wait_busy(cfqd, cfqq)) {
            unsigned long extend = cfqd->cfq_slice_idle ? cfqd->cfq_slice_idle : cfqd->cfq_group_idle;
            cfqq->slice_end = jiffies + extend;
            cfqq_mark(cfqq, QF_WAIT_BUSY);
        }
        if (cfq_slice_used(cfqq) || cfq_class_idle(cfqq))
            cfq_slice_expired(cfqd, true);
        else if (sync && empty && !cfq_close_cooperator(cfqd, cfqq))
            cfq_arm_slice_timer(cfqd);
    }

    if (!cfqd->rq_in_driver)
        cfq_schedule_dispatch(cfqd);
}

void cfq_idle_slice_timer(unsigned long data)
{
    cfq_state* cfqd = reinterpret_cast<cfq_state*>(data);
    unsigned long flags;
    spin_lock_irqsave(cfqd->queue->queue_lock, flags);

    bool timed_out = true;
    cfq_queue* cfqq = cfqd->active_queue;
    if (cfqq) {
        timed_out = false;
        // A request came while the timer ran: let it through.
        if (cfqq_flag(cfqq, QF_MUST_DISPATCH))
            goto out_kick;
        if (cfq_slice_used(cfqq))
            goto expire;
        if (!cfqd->busy_queues)
            goto out;
        if (!RB_EMPTY_ROOT(&cfqq->sort_list))
            goto out_kick;
        // The idling did not pay off: the queue's depth flag goes.
        cfqq_clear(cfqq, QF_DEEP);
    }
expire:
    cfq_slice_expired(cfqd, timed_out);
out_kick:
    cfq_schedule_dispatch(cfqd);
out:
    spin_unlock_irqrestore(cfqd->queue->queue_lock, flags);
}
