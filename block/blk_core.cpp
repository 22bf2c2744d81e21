// The road of a bio into a request queue: submission checks, merging into a
// plugged or scheduled request, new requests, plugging and queue runs.
#include <drelm/blkdev.h>
#include <drelm/elevator.h>
#include <drelm/bio.h>
#include <drelm/fs.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/printk.h>
#include <drelm/bug.h>
#include <drelm/jiffies.h>
#include <drelm/vmstat.h>
#include <drelm/writeback.h>
#include <drelm/list_sort.h>
#include <drelm/irqflags.h>
#include <drelm/string.h>
#include <drelm/kernel.h>
#include <drelm/init.h>
#include <drelm/errno.h>
#include "blk.h"

workqueue_struct* kblockd_workqueue;
kmem_cache* request_cachep;
kmem_cache* blk_requestq_cachep;
constinit ida blk_queue_ida = IDA_INIT(blk_queue_ida);

int kblockd_schedule_work(request_queue*, work_struct* work)
{
    return queue_work(kblockd_workqueue, work);
}

int kblockd_schedule_delayed_work(request_queue*, delayed_work* dwork, unsigned long delay)
{
    return queue_delayed_work(kblockd_workqueue, dwork, delay);
}

// ---------------------------------------------------------------------------
// I/O statistics.

static void part_round_stats_single(int cpu, hd_struct* part, unsigned long now)
{
    if (now == part->stamp)
        return;
    int inflight = part_in_flight(part);
    if (inflight) {
        __part_stat_add(cpu, part, time_in_queue, inflight * (now - part->stamp));
        __part_stat_add(cpu, part, io_ticks, (now - part->stamp));
    }
    part->stamp = now;
}

void part_round_stats(int cpu, hd_struct* part)
{
    unsigned long now = jiffies;
    if (part->partno)
        part_round_stats_single(cpu, &part_to_disk(part)->part0, now);
    part_round_stats_single(cpu, part, now);
}

void blk_account_io_start(request* rq, bool new_io)
{
    if (!blk_rq_accounted(rq))
        return;
    int rw = rq_data_dir(rq);
    unsigned long flags;
    local_irq_save(flags);
    int cpu = smp_processor_id();
    if (!new_io) {
        part_stat_inc(cpu, rq->part, merges[rw]);
    } else {
        rcu_read_lock();
        hd_struct* part = disk_map_sector_rcu(rq->rq_disk, blk_rq_pos(rq));
        if (!hd_struct_try_get(part)) {
            // The partition is going away: charge the whole disk instead.
            part = &rq->rq_disk->part0;
            hd_struct_try_get(part);
        }
        rcu_read_unlock();
        part_round_stats(cpu, part);
        part_inc_in_flight(part, rw);
        rq->part = part;
    }
    local_irq_restore(flags);
}

// ---------------------------------------------------------------------------
// Running the queue.

void __blk_run_queue_uncond(request_queue* q)
{
    if (unlikely(blk_queue_dead(q)))
        return;
    q->request_fn_active++;
    q->request_fn(q);
    q->request_fn_active--;
}

void __blk_run_queue(request_queue* q)
{
    if (unlikely(blk_queue_stopped(q)))
        return;
    __blk_run_queue_uncond(q);
}

void blk_run_queue(request_queue* q)
{
    unsigned long flags;
    spin_lock_irqsave(q->queue_lock, flags);
    __blk_run_queue(q);
    spin_unlock_irqrestore(q->queue_lock, flags);
}

void blk_run_queue_async(request_queue* q)
{
    if (likely(!blk_queue_stopped(q) && !blk_queue_dead(q)))
        mod_delayed_work(kblockd_workqueue, &q->delay_work, 0);
}

void blk_delay_work(work_struct* work)
{
    request_queue* q = container_of(work, request_queue, delay_work.work);
    spin_lock_irq(q->queue_lock);
    __blk_run_queue(q);
    spin_unlock_irq(q->queue_lock);
}

void blk_delay_queue(request_queue* q, unsigned long msecs)
{
    if (likely(!blk_queue_dead(q)))
        queue_delayed_work(kblockd_workqueue, &q->delay_work, msecs_to_jiffies(msecs));
}

void blk_stop_queue(request_queue* q)
{
    cancel_delayed_work(&q->delay_work);
    queue_flag_set(QUEUE_FLAG_STOPPED, q);
}

void blk_start_queue(request_queue* q)
{
    WARN_ON(!irqs_disabled());
    queue_flag_clear(QUEUE_FLAG_STOPPED, q);
    __blk_run_queue_uncond(q);
}

void blk_sync_queue(request_queue* q)
{
    del_timer_sync(&q->timeout);
    cancel_delayed_work_sync(&q->delay_work);
}

// ---------------------------------------------------------------------------
// Submission checks.

static void handle_bad_sector(bio* b)
{
    char name[BDEVNAME_SIZE];
    pr_info("attempt to access beyond end of device\n");
    pr_info("%s: rw=%ld, want=%Lu, limit=%Lu\n", bdevname(b->bi_bdev, name), (long)b->bi_rw,
            (unsigned long long)bio_end_sector(b),
            (unsigned long long)(i_size_read(b->bi_bdev->bd_inode) >> 9));
    bio_set_flag(b, BIO_EOF);
}

// Refuses a bio that reaches past the end of its device; a device of size 0
// is not checked.
static int bio_check_eod(bio* b, unsigned int nr_sectors)
{
    if (!nr_sectors || !b->bi_bdev->bd_inode)
        return 0;
    sector_t maxsector = i_size_read(b->bi_bdev->bd_inode) >> 9;
    if (maxsector) {
        sector_t sector = b->bi_sector;
        if (maxsector < nr_sectors || maxsector - nr_sectors < sector) {
            handle_bad_sector(b);
            return 1;
        }
    }
    return 0;
}

// Points a partition's bio at its whole disk.
static void blk_partition_remap(bio* b)
{
    block_device* bdev = b->bi_bdev;
    if (bio_sectors(b) && bdev != bdev->bd_contains) {
        hd_struct* p = bdev->bd_part;
        b->bi_sector += p->start_sect;
        b->bi_bdev = bdev->bd_contains;
    }
}

static bool generic_make_request_checks(bio* b)
{
    char name[BDEVNAME_SIZE];
    int err = -EIO;
    unsigned int nr_sectors = bio_sectors(b);
    request_queue* q;

    if (bio_check_eod(b, nr_sectors))
        goto end_io;

    q = b->bi_bdev->bd_disk ? bdev_get_queue(b->bi_bdev) : nullptr;
    if (unlikely(!q)) {
        pr_err("generic_make_request: Trying to access nonexistent block-device %s (%Lu)\n",
               bdevname(b->bi_bdev, name), (unsigned long long)b->bi_sector);
        goto end_io;
    }

    if (likely(bio_has_data(b) && !(b->bi_rw & REQ_WRITE_SAME) && nr_sectors > queue_max_hw_sectors(q))) {
        pr_err("bio too big device %s (%u > %u)\n", bdevname(b->bi_bdev, name), nr_sectors,
               queue_max_hw_sectors(q));
        goto end_io;
    }

    blk_partition_remap(b);
    if (bio_check_eod(b, nr_sectors))
        goto end_io;

    // A device without a volatile cache needs no flush: strip the bits and
    // complete an empty flush at once.
    if ((b->bi_rw & (REQ_FLUSH | REQ_FUA)) && !q->flush_flags) {
        b->bi_rw &= ~(REQ_FLUSH | REQ_FUA);
        if (!nr_sectors) {
            err = 0;
            goto end_io;
        }
    }

    if ((b->bi_rw & REQ_DISCARD) &&
        (!blk_queue_discard(q) || ((b->bi_rw & REQ_SECURE) && !blk_queue_secdiscard(q)))) {
        err = -EOPNOTSUPP;
        goto end_io;
    }

    if ((b->bi_rw & REQ_WRITE_SAME) && !q->limits.max_write_same_sectors) {
        err = -EOPNOTSUPP;
        goto end_io;
    }

    create_io_context(GFP_ATOMIC, q->node);
    return true;

end_io:
    bio_endio(b, err);
    return false;
}

void generic_make_request(bio* b)
{
    if (!generic_make_request_checks(b))
        return;

    // A make-request function further up this task's stack collects the bio;
    // it is processed once that function returns, never by recursion.
    if (current->bio_list) {
        bio_list_add(current->bio_list, b);
        return;
    }

    BUG_ON(b->bi_next);
    bio_list pending;
    bio_list_init(&pending);
    current->bio_list = &pending;
    do {
        request_queue* q = bdev_get_queue(b->bi_bdev);
        q->make_request_fn(q, b);
        b = bio_list_pop(current->bio_list);
    } while (b);
    current->bio_list = nullptr;
}

void submit_bio(int rw, bio* b)
{
    b->bi_rw |= rw;

    if (bio_has_data(b)) {
        unsigned int count;
        if (unlikely(rw & REQ_WRITE_SAME)) {
            request_queue* q = b->bi_bdev->bd_disk ? bdev_get_queue(b->bi_bdev) : nullptr;
            count = q ? queue_logical_block_size(q) >> 9 : 1;
            if (!count)
                count = 1;
        } else {
            count = bio_sectors(b);
        }
        unsigned long flags;
        local_irq_save(flags);
        __count_vm_events((rw & WRITE) ? PGPGOUT : PGPGIN, count);
        local_irq_restore(flags);

        if (unlikely(block_dump)) {
            char name[BDEVNAME_SIZE];
            printk(KERN_DEBUG "%s(%d): %s block %Lu on %s (%u sectors)\n", current->exe_name,
                   current->tid, (rw & WRITE) ? "WRITE" : "READ", (unsigned long long)b->bi_sector,
                   bdevname(b->bi_bdev, name), count);
        }
    }
    generic_make_request(b);
}

// ---------------------------------------------------------------------------
// Bios into requests.

static bool bio_attempt_back_merge(request_queue* q, request* req, bio* b)
{
    unsigned int ff = b->bi_rw & REQ_FAILFAST_MASK;
    if (!ll_back_merge_fn(q, req, b))
        return false;
    if ((req->cmd_flags & REQ_FAILFAST_MASK) != ff)
        blk_rq_set_mixed_merge(req);
    req->biotail->bi_next = b;
    req->biotail = b;
    req->__data_len += b->bi_size;
    req->ioprio = ioprio_best(req->ioprio, bio_prio(b));
    blk_account_io_start(req, false);
    return true;
}

static bool bio_attempt_front_merge(request_queue* q, request* req, bio* b)
{
    unsigned int ff = b->bi_rw & REQ_FAILFAST_MASK;
    if (!ll_front_merge_fn(q, req, b))
        return false;
    if ((req->cmd_flags & REQ_FAILFAST_MASK) != ff)
        blk_rq_set_mixed_merge(req);
    b->bi_next = req->bio;
    req->bio = b;
    req->buffer = bio_has_data(b) ? static_cast<char*>(bio_data(b)) : nullptr;
    req->__sector = b->bi_sector;
    req->__data_len += b->bi_size;
    req->ioprio = ioprio_best(req->ioprio, bio_prio(b));
    blk_account_io_start(req, false);
    return true;
}

// Tries to merge the bio into a request on the task's plug, newest first,
// counting the plugged requests of this queue on the way.
static bool attempt_plug_merge(request_queue* q, bio* b, unsigned int* request_count)
{
    blk_plug* plug = current->plug;
    if (!plug)
        return false;
    *request_count = 0;
    for (list_head* pos = plug->list.prev; pos != &plug->list; pos = pos->prev) {
        request* rq = rq_entry(pos);
        if (rq->q != q)
            continue;
        (*request_count)++;
        if (!blk_rq_merge_ok(rq, b))
            continue;
        int el_ret = blk_try_merge(rq, b);
        if (el_ret == ELEVATOR_BACK_MERGE) {
            if (bio_attempt_back_merge(q, rq, b))
                return true;
        } else if (el_ret == ELEVATOR_FRONT_MERGE) {
            if (bio_attempt_front_merge(q, rq, b))
                return true;
        }
    }
    return false;
}

static void init_request_from_bio(request* req, bio* b)
{
    req->cmd_type = REQ_TYPE_FS;
    req->cmd_flags |= b->bi_rw & REQ_COMMON_MASK;
    if (b->bi_rw & REQ_RAHEAD)
        req->cmd_flags |= REQ_FAILFAST_MASK;
    req->errors = 0;
    req->__sector = b->bi_sector;
    req->ioprio = bio_prio(b);
    blk_rq_bio_prep(req->q, req, b);
}

static void add_acct_request(request_queue* q, request* rq, int where)
{
    blk_account_io_start(rq, true);
    __elv_add_request(q, rq, where);
}

void blk_queue_bio(request_queue* q, bio* b)
{
    int where = ELEVATOR_INSERT_SORT;
    unsigned int request_count = 0;
    unsigned int rw_flags;
    request* req;
    blk_plug* plug;

    if (b->bi_rw & (REQ_FLUSH | REQ_FUA)) {
        spin_lock_irq(q->queue_lock);
        where = ELEVATOR_INSERT_FLUSH;
        goto get_rq;
    }

    if (attempt_plug_merge(q, b, &request_count))
        return;

    spin_lock_irq(q->queue_lock);
    {
        int el_ret = elv_merge(q, &req, b);
        if (el_ret == ELEVATOR_BACK_MERGE) {
            if (bio_attempt_back_merge(q, req, b)) {
                elv_bio_merged(q, req, b);
                if (!attempt_back_merge(q, req))
                    elv_merged_request(q, req, el_ret);
                spin_unlock_irq(q->queue_lock);
                return;
            }
        } else if (el_ret == ELEVATOR_FRONT_MERGE) {
            if (bio_attempt_front_merge(q, req, b)) {
                elv_bio_merged(q, req, b);
                if (!attempt_front_merge(q, req))
                    elv_merged_request(q, req, el_ret);
                spin_unlock_irq(q->queue_lock);
                return;
            }
        }
    }

get_rq:
    rw_flags = b->bi_rw & (REQ_WRITE | REQ_SYNC);
    req = get_request(q, rw_flags, b, GFP_NOIO);
    if (unlikely(!req)) {
        // Only a dying queue refuses a request to a caller that may sleep.
        bio_endio(b, -ENODEV);
        spin_unlock_irq(q->queue_lock);
        return;
    }

    init_request_from_bio(req, b);
    if (blk_queue_flag(q, QUEUE_FLAG_SAME_COMP))
        req->cpu = raw_smp_processor_id();

    plug = current->plug;
    if (plug) {
        if (!list_empty(&plug->list) && request_count >= BLK_MAX_REQUEST_COUNT)
            blk_flush_plug_list(plug, false);
        list_add_tail(&req->queuelist, &plug->list);
        blk_account_io_start(req, true);
    } else {
        spin_lock_irq(q->queue_lock);
        add_acct_request(q, req, where);
        __blk_run_queue(q);
        spin_unlock_irq(q->queue_lock);
    }
}

// ---------------------------------------------------------------------------
// Plugging.

void blk_start_plug(blk_plug* plug)
{
    plug->magic = BLK_PLUG_MAGIC;
    INIT_LIST_HEAD(&plug->list);
    INIT_LIST_HEAD(&plug->cb_list);
    // Nested plugs are collected by the outermost one.
    if (!current->plug)
        current->plug = plug;
}

static int plug_rq_cmp(void*, list_head* a, list_head* b)
{
    request* rqa = rq_entry(a);
    request* rqb = rq_entry(b);
    if (rqa->q != rqb->q)
        return rqa->q < rqb->q ? -1 : 1;
    if (blk_rq_pos(rqa) != blk_rq_pos(rqb))
        return blk_rq_pos(rqa) < blk_rq_pos(rqb) ? -1 : 1;
    return 0;
}

static void queue_unplugged(request_queue* q, bool from_schedule)
{
    if (from_schedule)
        blk_run_queue_async(q);
    else
        __blk_run_queue(q);
    spin_unlock(q->queue_lock);
}

static void flush_plug_callbacks(blk_plug* plug, bool from_schedule)
{
    while (!list_empty(&plug->cb_list)) {
        LIST_HEAD(callbacks);
        list_splice_init(&plug->cb_list, &callbacks);
        while (!list_empty(&callbacks)) {
            blk_plug_cb* cb = list_first_entry(&callbacks, blk_plug_cb, list);
            list_del(&cb->list);
            cb->callback(cb, from_schedule);
        }
    }
}

blk_plug_cb* blk_check_plugged(blk_plug_cb_fn unplug, void* data, int size)
{
    blk_plug* plug = current->plug;
    if (!plug)
        return nullptr;
    for (blk_plug_cb* cb : list_entries(&plug->cb_list, &blk_plug_cb::list))
        if (cb->callback == unplug && cb->data == data)
            return cb;
    BUG_ON(size < (int)sizeof(blk_plug_cb));
    blk_plug_cb* cb = static_cast<blk_plug_cb*>(kzalloc(size, GFP_ATOMIC));
    if (cb) {
        cb->data = data;
        cb->callback = unplug;
        list_add(&cb->list, &plug->cb_list);
    }
    return cb;
}

void blk_flush_plug_list(blk_plug* plug, bool from_schedule)
{
    BUG_ON(plug->magic != BLK_PLUG_MAGIC);

    flush_plug_callbacks(plug, from_schedule);
    if (list_empty(&plug->list))
        return;

    LIST_HEAD(list);
    list_splice_init(&plug->list, &list);
    list_sort(nullptr, &list, plug_rq_cmp);

    request_queue* q = nullptr;
    unsigned long flags;
    local_irq_save(flags);
    while (!list_empty(&list)) {
        request* rq = rq_entry(list.next);
        list_del_init(&rq->queuelist);
        BUG_ON(!rq->q);
        if (rq->q != q) {
            if (q)
                queue_unplugged(q, from_schedule);
            q = rq->q;
            spin_lock(q->queue_lock);
        }
        if (unlikely(blk_queue_dying(q))) {
            __blk_end_request_all(rq, -ENODEV);
            continue;
        }
        if (rq->cmd_flags & (REQ_FLUSH | REQ_FUA))
            __elv_add_request(q, rq, ELEVATOR_INSERT_FLUSH);
        else
            __elv_add_request(q, rq, ELEVATOR_INSERT_SORT_MERGE);
    }
    if (q)
        queue_unplugged(q, from_schedule);
    local_irq_restore(flags);
}

void blk_finish_plug(blk_plug* plug)
{
    blk_flush_plug_list(plug, false);
    if (plug == current->plug)
        current->plug = nullptr;
}

// ---------------------------------------------------------------------------
// Start-up.

int __init blk_dev_init(void)
{
    kblockd_workqueue = alloc_workqueue("kblockd", WQ_MEM_RECLAIM | WQ_HIGHPRI, 0);
    if (!kblockd_workqueue)
        panic("Failed to create kblockd\n");
    request_cachep = kmem_cache_create("blkdev_requests", sizeof(request), 0, SLAB_PANIC_ON_FAIL, nullptr);
    blk_requestq_cachep = kmem_cache_create("blkdev_queue", sizeof(request_queue), 0, SLAB_PANIC_ON_FAIL, nullptr);
    return 0;
}
