// The CFQ scheduler on the RAM test disk, driven by kernel threads that
// stand for processes of different priorities, with the test taking the
// requests itself as a driver would: tunables, priorities, the choice of
// the next request, preemption, idling and the dispatch limits.
#include "ramdisk.h"
#include "../../../block/cfq.h"
#include <drelm/bio.h>
#include <drelm/kthread.h>
#include <drelm/completion.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/sched.h>
#include <drelm/mm.h>
#include <drelm/errno.h>
#include <drelm/kernel.h>

namespace {

char io_buf[8192] __attribute__((aligned(4096)));

// A process issuing I/O from a priority of its own.
struct proc {
    ramdisk* rd;
    unsigned short ioprio;
    sector_t sector;
    unsigned int count, len, stride;
    int rw;
    bool quit;
    completion go, ack;
    task_struct* task;
    io_context* ioc;
    unsigned int nr_bios;
    bio* bios[64];
    ramdisk_bio_done done[64];
};

int proc_fn(void* p)
{
    proc* pr = static_cast<proc*>(p);
    create_task_io_context(current, GFP_KERNEL, -1);
    pr->ioc = current->io_ctx;
    if (pr->ioc)
        pr->ioc->ioprio = pr->ioprio;
    complete(&pr->ack);
    for (;;) {
        wait_for_completion(&pr->go);
        if (pr->quit)
            break;
        for (unsigned int i = 0; i < pr->count && pr->nr_bios < ARRAY_SIZE(pr->bios); i++) {
            bio* b = ramdisk_bio(pr->rd, pr->sector + i * pr->stride, io_buf, pr->len);
            if (!b)
                break;
            b->bi_private = &pr->done[pr->nr_bios];
            pr->bios[pr->nr_bios++] = b;
            submit_bio(pr->rw, b);
        }
        complete(&pr->ack);
    }
    return 0;
}

bool proc_start(proc* pr, ramdisk* rd, unsigned short ioprio)
{
    memset(pr, 0, sizeof(*pr));
    pr->rd = rd;
    pr->ioprio = ioprio;
    init_completion(&pr->go);
    init_completion(&pr->ack);
    pr->task = kthread_run(proc_fn, pr, "kt-cfq-proc");
    if (IS_ERR(pr->task))
        return false;
    get_task_struct(pr->task);
    wait_for_completion(&pr->ack);
    return pr->ioc != nullptr;
}

// Submits count bios of len bytes, stride sectors apart, from the process.
void proc_io(proc* pr, int rw, sector_t sector, unsigned int count, unsigned int len = 512,
             unsigned int stride = 16)
{
    pr->rw = rw;
    pr->sector = sector;
    pr->count = count;
    pr->len = len;
    pr->stride = stride;
    complete(&pr->go);
    wait_for_completion(&pr->ack);
}

void proc_stop(proc* pr)
{
    pr->quit = true;
    complete(&pr->go);
    kthread_stop(pr->task);
    put_task_struct(pr->task);
}

void proc_put_bios(proc* pr)
{
    for (unsigned int i = 0; i < pr->nr_bios; i++)
        bio_put(pr->bios[i]);
    pr->nr_bios = 0;
}

bool proc_all_done(proc* pr)
{
    for (unsigned int i = 0; i < pr->nr_bios; i++)
        if (!pr->done[i].done)
            return false;
    return true;
}

request* fetch(ramdisk* rd)
{
    spin_lock_irq(rd->q->queue_lock);
    request* rq = blk_fetch_request(rd->q);
    spin_unlock_irq(rd->q->queue_lock);
    return rq;
}

void finish(ramdisk* rd, request* rq)
{
    spin_lock_irq(rd->q->queue_lock);
    __blk_end_request_all(rq, 0);
    spin_unlock_irq(rd->q->queue_lock);
}

cfq_state* cfqd_of(ramdisk* rd) { return static_cast<cfq_state*>(rd->q->elevator->elevator_data); }

cfq_queue* sync_queue_of(ramdisk* rd, proc* pr)
{
    spin_lock_irq(rd->q->queue_lock);
    io_cq* icq = ioc_lookup_icq(pr->ioc, rd->q);
    spin_unlock_irq(rd->q->queue_lock);
    return icq ? icq_to_cic(icq)->cfqq[1] : nullptr;
}

// A CFQ disk driven by hand, and the processes on it; everything still
// queued is served before the processes and the disk go.
struct [[nodiscard]] cfq_disk {
    ramdisk rd;
    int err;
    proc* procs[4];
    int nr_procs = 0;

    explicit cfq_disk(sector_t sectors = 2048)
    {
        err = ramdisk_create(&rd, sectors, false, "ktcfq0", "cfq");
        rd.hold = true;
    }
    proc* add(proc* pr, unsigned short ioprio)
    {
        if (!proc_start(pr, &rd, ioprio))
            return nullptr;
        procs[nr_procs++] = pr;
        return pr;
    }
    ~cfq_disk()
    {
        if (!err) {
            rd.hold = false;
            blk_run_queue(rd.q);
            for (int i = 0; i < 500; i++) {
                bool all = true;
                for (int p = 0; p < nr_procs; p++)
                    all &= proc_all_done(procs[p]);
                if (all)
                    break;
                msleep(2);
                blk_run_queue(rd.q);
            }
        }
        for (int p = 0; p < nr_procs; p++) {
            proc_stop(procs[p]);
            proc_put_bios(procs[p]);
        }
        ramdisk_destroy(&rd);
    }
};

elv_fs_entry* cfq_attr(request_queue* q, const char* name)
{
    for (elv_fs_entry* e = q->elevator->type->elevator_attrs; e->attr.name; e++)
        if (!strcmp(e->attr.name, name))
            return e;
    return nullptr;
}

constexpr unsigned short prio(int cls, int level) { return (unsigned short)((cls << 13) | level); }

}  // namespace

KTEST_STAGE(KTEST_LATE, cfq, tunables)
{
    cfq_disk d;
    KASSERT_EQ(d.err, 0);
    request_queue* q = d.rd.q;
    char page[64];

    struct {
        const char* file;
        const char* shows;
        const char* write;
        const char* then;
    } const cases[] = {
        {"quantum", "8\n", "0", "1\n"},
        {"fifo_expire_sync", "125\n", "0", "1\n"},
        {"fifo_expire_async", "250\n", "300", "300\n"},
        {"back_seek_max", "16384\n", "0", "0\n"},
        {"back_seek_penalty", "2\n", "0", "1\n"},
        {"slice_sync", "100\n", "120 ms", "120\n"},
        {"slice_async", "40\n", "0", "1\n"},
        {"slice_async_rq", "2\n", "0", "1\n"},
        {"slice_idle", "8\n", "0", "0\n"},
        {"group_idle", "0\n", "4", "4\n"},
        {"low_latency", "1\n", "7", "1\n"},
        {"target_latency", "300\n", "0", "1\n"},
    };
    for (const auto& c : cases) {
        elv_fs_entry* e = cfq_attr(q, c.file);
        KASSERT_TRUE(e != nullptr);
        KEXPECT_EQ(e->attr.mode, (umode_t)0644);
        memset(page, 0, sizeof(page));
        e->show(q->elevator, page);
        KEXPECT_STREQ(page, c.shows);
        KEXPECT_EQ(e->store(q->elevator, c.write, strlen(c.write)), (ssize_t)strlen(c.write));
        memset(page, 0, sizeof(page));
        e->show(q->elevator, page);
        KEXPECT_STREQ(page, c.then);
    }
    KEXPECT_EQ(cfqd_of(&d.rd)->cfq_slice_idle, 0u);
}

KTEST_STAGE(KTEST_LATE, cfq, priorities_of_queues)
{
    cfq_disk d;
    KASSERT_EQ(d.err, 0);
    proc p_none, p_rt, p_idle, p_be;
    struct {
        proc* pr;
        unsigned short ioprio;
        unsigned short cls, level;
        bool idle_window;
    } const cases[] = {
        // No priority set: best-effort, level from nice 0.
        {&p_none, 0, IOPRIO_CLASS_BE, 4, true},
        {&p_rt, prio(IOPRIO_CLASS_RT, 2), IOPRIO_CLASS_RT, 2, true},
        {&p_idle, prio(IOPRIO_CLASS_IDLE, 0), IOPRIO_CLASS_IDLE, 7, false},
        {&p_be, prio(IOPRIO_CLASS_BE, 6), IOPRIO_CLASS_BE, 6, true},
    };
    sector_t sector = 0;
    for (const auto& c : cases) {
        KASSERT_TRUE(d.add(c.pr, c.ioprio) != nullptr);
        proc_io(c.pr, READ, sector, 1);
        sector += 64;
        cfq_queue* cfqq = sync_queue_of(&d.rd, c.pr);
        KASSERT_TRUE(cfqq != nullptr);
        KEXPECT_EQ(cfqq->ioprio_class, c.cls);
        KEXPECT_EQ(cfqq->ioprio, c.level);
        KEXPECT_EQ(cfqq_flag(cfqq, QF_IDLE_WINDOW), c.idle_window);
        KEXPECT_TRUE(cfq_cfqq_sync(cfqq));
    }

    // Priority slices: level 0 gets 1.8 times the base, level 7 0.4 times.
    cfq_state* cfqd = cfqd_of(&d.rd);
    KEXPECT_EQ(cfq_prio_slice(cfqd, true, 0), 180u);
    KEXPECT_EQ(cfq_prio_slice(cfqd, true, 4), 100u);
    KEXPECT_EQ(cfq_prio_slice(cfqd, true, 7), 40u);
    KEXPECT_EQ(cfq_prio_slice(cfqd, false, 4), 40u);
}

KTEST_STAGE(KTEST_LATE, cfq, choosing_the_next_request)
{
    cfq_disk d;
    KASSERT_EQ(d.err, 0);
    cfq_state* cfqd = cfqd_of(&d.rd);
    static request a, b;
    constexpr sector_t head = 100000;
    // back_seek_max is 16384 KiB: 32768 sectors behind are still served
    // in order, at twice the distance.
    struct {
        sector_t a, b;
        unsigned int a_flags, b_flags;
        bool a_wins;
    } const cases[] = {
        {head - 32768, head + 1, 0, 0, false},
        {head - 10, head + 25, 0, 0, true},
        {head - 10, head + 15, 0, 0, false},
        {head - 40000, head + 500000, 0, 0, false},
        {head - 40000, head - 50000, 0, 0, false},
        {head + 9, head + 9, 0, 0, true},
        {head + 5000, head + 1, 0, REQ_WRITE, true},
        {head + 5000, head + 1, REQ_PRIO, 0, true},
    };
    for (const auto& c : cases) {
        blk_rq_init(d.rd.q, &a);
        blk_rq_init(d.rd.q, &b);
        a.__sector = c.a;
        b.__sector = c.b;
        a.cmd_flags = c.a_flags;
        b.cmd_flags = c.b_flags;
        KEXPECT_EQ(cfq_choose_req(cfqd, &a, &b, head), c.a_wins ? &a : &b);
    }
    KEXPECT_EQ(cfq_choose_req(cfqd, nullptr, &b, head), &b);
    KEXPECT_EQ(cfq_choose_req(cfqd, &a, nullptr, head), &a);
}

KTEST_STAGE(KTEST_LATE, cfq, sync_request_preempts_async_queue)
{
    cfq_disk d;
    KASSERT_EQ(d.err, 0);
    cfq_state* cfqd = cfqd_of(&d.rd);
    proc w, r;
    KASSERT_TRUE(d.add(&w, 0) && d.add(&r, 0));

    proc_io(&w, WRITE, 0, 2);
    request* wrq = fetch(&d.rd);
    KASSERT_TRUE(wrq != nullptr);
    KEXPECT_TRUE(rq_data_dir(wrq));
    cfq_queue* async_q = RQ_CFQQ(wrq);
    KEXPECT_EQ(cfqd->active_queue, async_q);

    // The reader's request ends the writer's slice; the reader's queue
    // waits at the front of its tree to be chosen next.
    proc_io(&r, READ, 512, 1);
    cfq_queue* rq_q = sync_queue_of(&d.rd, &r);
    KASSERT_TRUE(rq_q != nullptr);
    KEXPECT_EQ(cfqd->active_queue, nullptr);
    KEXPECT_TRUE(cfqq_flag(rq_q, QF_SLICE_NEW));
    KEXPECT_EQ(cfq_rb_first(rq_q->service_tree), rq_q);

    // The asynchronous write still in flight drains before the reader,
    // which may idle, starts.
    KEXPECT_EQ(fetch(&d.rd), nullptr);
    finish(&d.rd, wrq);
    request* rrq = fetch(&d.rd);
    KASSERT_TRUE(rrq != nullptr);
    KEXPECT_EQ(blk_rq_pos(rrq), (sector_t)512);
    KEXPECT_EQ(cfqd->active_queue, rq_q);
    finish(&d.rd, rrq);
}

KTEST_STAGE(KTEST_LATE, cfq, idling_queue_and_new_requests)
{
    cfq_disk d;
    KASSERT_EQ(d.err, 0);
    cfq_state* cfqd = cfqd_of(&d.rd);
    proc r;
    KASSERT_TRUE(d.add(&r, 0));
    cfqd->cfq_slice_idle = 100;

    proc_io(&r, READ, 0, 1);
    request* rq = fetch(&d.rd);
    KASSERT_TRUE(rq != nullptr);
    cfq_queue* cfqq = RQ_CFQQ(rq);
    finish(&d.rd, rq);
    // The emptied queue keeps the disk and waits for its process.
    KEXPECT_EQ(cfqd->active_queue, cfqq);
    KEXPECT_TRUE(cfqq_flag(cfqq, QF_WAIT_REQUEST));
    KEXPECT_TRUE(timer_pending(&cfqd->idle_slice_timer));
    KEXPECT_EQ(fetch(&d.rd), nullptr);

    // A small request only marks the queue: more may be merged into it.
    proc_io(&r, READ, 64, 1, 4096);
    KEXPECT_TRUE(cfqq_flag(cfqq, QF_MUST_DISPATCH));
    KEXPECT_TRUE(timer_pending(&cfqd->idle_slice_timer));

    // A larger one ends the wait at once.
    proc_io(&r, READ, 256, 1, 8192);
    KEXPECT_FALSE(cfqq_flag(cfqq, QF_WAIT_REQUEST));
    KEXPECT_FALSE(timer_pending(&cfqd->idle_slice_timer));
    for (int i = 0; i < 2; i++) {
        request* next = fetch(&d.rd);
        KASSERT_TRUE(next != nullptr);
        finish(&d.rd, next);
    }
}

KTEST_STAGE(KTEST_LATE, cfq, dispatch_limits)
{
    cfq_disk d;
    KASSERT_EQ(d.err, 0);
    cfq_state* cfqd = cfqd_of(&d.rd);
    proc r, w;
    KASSERT_TRUE(d.add(&r, 0) && d.add(&w, 0));

    // The only busy synchronous queue goes past quantum/2 in flight.
    proc_io(&r, READ, 0, 8);
    request* rqs[8];
    int n = 0;
    while (n < 8 && (rqs[n] = fetch(&d.rd)))
        n++;
    KEXPECT_EQ(n, 8);

    // A writer's queue waits while synchronous requests are in flight.
    cfqd->cfq_slice_idle = 0;
    proc_io(&w, WRITE, 1024, 3);
    KEXPECT_EQ(fetch(&d.rd), nullptr);
    while (n)
        finish(&d.rd, rqs[--n]);

    // Latency mode: an asynchronous queue may have as many requests out
    // as slice_sync periods passed since a synchronous request completed
    // late, one when none did and it has nothing out.
    cfqd->last_delayed_sync = jiffies;
    request* first = fetch(&d.rd);
    KASSERT_TRUE(first != nullptr);
    KEXPECT_TRUE(rq_data_dir(first));
    KEXPECT_EQ(fetch(&d.rd), nullptr);
    cfqd->last_delayed_sync = jiffies - 2 * cfqd->cfq_slice[1];
    request* second = fetch(&d.rd);
    KEXPECT_TRUE(second != nullptr);
    KEXPECT_EQ(fetch(&d.rd), nullptr);
    finish(&d.rd, first);
    if (second)
        finish(&d.rd, second);
}

KTEST_STAGE(KTEST_LATE, cfq, async_budget_and_idle_class)
{
    cfq_disk d;
    KASSERT_EQ(d.err, 0);
    cfq_state* cfqd = cfqd_of(&d.rd);
    proc w4, w0;
    KASSERT_TRUE(d.add(&w4, prio(IOPRIO_CLASS_BE, 4)) && d.add(&w0, prio(IOPRIO_CLASS_BE, 0)));

    // A level-4 writer's queue is expired after 2 * 2 * (8 - 4) dispatches
    // while another queue waits.
    proc_io(&w4, WRITE, 0, 20);
    proc_io(&w0, WRITE, 1024, 4);
    request* rq = fetch(&d.rd);
    KASSERT_TRUE(rq != nullptr);
    cfq_queue* q4 = RQ_CFQQ(rq);
    KASSERT_EQ(q4->ioprio, 4);
    int run = 1;
    finish(&d.rd, rq);
    while ((rq = fetch(&d.rd)) && RQ_CFQQ(rq) == q4) {
        run++;
        finish(&d.rd, rq);
    }
    KEXPECT_EQ(run, 16);
    if (rq)
        finish(&d.rd, rq);

    // Idle-class queues: one request out at a time, expired after each
    // dispatch while another queue waits.
    proc i1, i2;
    KASSERT_TRUE(d.add(&i1, prio(IOPRIO_CLASS_IDLE, 0)) && d.add(&i2, prio(IOPRIO_CLASS_IDLE, 0)));
    while ((rq = fetch(&d.rd)))
        finish(&d.rd, rq);
    proc_io(&i1, READ, 1536, 3);
    proc_io(&i2, READ, 1800, 3);
    rq = fetch(&d.rd);
    KASSERT_TRUE(rq != nullptr);
    KEXPECT_TRUE(cfq_class_idle(RQ_CFQQ(rq)));
    KEXPECT_EQ(cfqd->active_queue, nullptr);
    finish(&d.rd, rq);
    while ((rq = fetch(&d.rd)))
        finish(&d.rd, rq);
    proc_io(&i1, READ, 1600, 3);
    rq = fetch(&d.rd);
    KASSERT_TRUE(rq != nullptr);
    KEXPECT_EQ(fetch(&d.rd), nullptr);
    finish(&d.rd, rq);
}

KTEST_STAGE(KTEST_LATE, cfq, tagging_estimate_and_forced_dispatch)
{
    cfq_disk d;
    KASSERT_EQ(d.err, 0);
    cfq_state* cfqd = cfqd_of(&d.rd);
    proc r;
    KASSERT_TRUE(d.add(&r, 0));

    // Six requests in the driver at every completion: after 50 samples
    // the device counts as queueing commands.
    KEXPECT_EQ(cfqd->hw_tag, -1);
    request* out[6];
    int n = 0;
    for (int batch = 0; batch < 2; batch++) {
        proc_io(&r, READ, batch * 1024, 32);
        if (!n)
            while (n < 6 && (out[n] = fetch(&d.rd)))
                n++;
        while (request* next = fetch(&d.rd)) {
            finish(&d.rd, out[0]);
            memmove(out, out + 1, 5 * sizeof(out[0]));
            out[5] = next;
        }
    }
    KEXPECT_EQ(cfqd->hw_tag, 1);
    while (n)
        finish(&d.rd, out[--n]);

    // Forced dispatch empties every queue: best-effort (writes), then
    // real-time (reads), then idle (writes); directions keep the order
    // visible on the sorted dispatch list.
    proc be, rt, idle;
    KASSERT_TRUE(d.add(&be, prio(IOPRIO_CLASS_BE, 4)) && d.add(&rt, prio(IOPRIO_CLASS_RT, 4)) &&
                 d.add(&idle, prio(IOPRIO_CLASS_IDLE, 0)));
    proc_io(&idle, WRITE, 1500, 2);
    proc_io(&rt, READ, 1600, 2);
    proc_io(&be, WRITE, 1700, 2);
    request_queue* q = d.rd.q;
    spin_lock_irq(q->queue_lock);
    KEXPECT_EQ(q->elevator->type->ops.elevator_dispatch_fn(q, 1), 6);
    KEXPECT_EQ(cfqd->busy_queues, 0u);
    int dirs[6], i = 0;
    for (list_head* p = q->queue_head.next; p != &q->queue_head && i < 6; p = p->next)
        dirs[i++] = rq_data_dir(rq_entry(p));
    spin_unlock_irq(q->queue_lock);
    KASSERT_EQ(i, 6);
    const int expect[6] = {1, 1, 0, 0, 1, 1};
    for (int k = 0; k < 6; k++)
        KEXPECT_EQ(dirs[k], expect[k]);
    KEXPECT_TRUE(cfq_class_idle(RQ_CFQQ(rq_entry(q->queue_head.prev))));
}

namespace {

// A worker writing its own region in batches of bios and reading it back.
struct load_worker {
    ramdisk* rd;
    sector_t base;
    int rounds;
    int errors;
    int mismatches;
    int progress;
    bool stop;
    completion done;
};

int load_fn(void* p)
{
    load_worker* w = static_cast<load_worker*>(p);
    constexpr int batch = 8;
    char* out = static_cast<char*>(kmalloc(batch * 1024, GFP_KERNEL));
    char* in = static_cast<char*>(kmalloc(batch * 1024, GFP_KERNEL));
    for (int r = 0; out && in && r < w->rounds && !READ_ONCE(w->stop); r++) {
        for (int i = 0; i < batch * 1024; i++)
            out[i] = (char)(r * 31 + i + w->base);
        for (int rw = WRITE; rw >= READ; rw--) {
            ramdisk_bio_done done[batch] = {};
            bio* bios[batch];
            blk_plug plug;
            blk_start_plug(&plug);
            for (int i = 0; i < batch; i++) {
                // Every other 2-sector block: nothing merges across bios.
                bios[i] = ramdisk_bio(w->rd, w->base + 4 * i, (rw ? out : in) + i * 1024, 1024);
                bios[i]->bi_private = &done[i];
                submit_bio(rw, bios[i]);
            }
            blk_finish_plug(&plug);
            for (int i = 0; i < batch; i++) {
                for (int t = 0; t < 2000 && !done[i].done; t++)
                    msleep(1);
                if (!done[i].done || done[i].error)
                    w->errors++;
                else
                    bio_put(bios[i]);
            }
        }
        if (memcmp(out, in, batch * 1024))
            w->mismatches++;
        WRITE_ONCE(w->progress, r + 1);
        // The RAM disk completes at once: without a pause the worker would
        // hold its CPU and keep grace periods from ending.
        msleep(1);
    }
    kfree(out);
    kfree(in);
    complete(&w->done);
    return 0;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, cfq, scheduler_switches_under_load)
{
    ramdisk rd;
    KASSERT_EQ(ramdisk_create(&rd, 1024, false, "ktsw0", "cfq"), 0);
    request_queue* q = rd.q;
    attribute* sched = nullptr;
    for (attribute** a = blk_queue_ktype.default_attrs; *a; a++)
        if (!strcmp((*a)->name, "scheduler"))
            sched = *a;
    KASSERT_TRUE(sched != nullptr);

    load_worker w[3];
    for (int i = 0; i < 3; i++) {
        w[i] = {&rd, (sector_t)(i * 64), 100000, 0, 0, 0, false, {}};
        init_completion(&w[i].done);
        KASSERT_FALSE(IS_ERR(kthread_run(load_fn, &w[i], "kt-load")));
    }
    // Switch back and forth through the queue's file while they work.
    int switches = 0;
    for (int i = 0; i < 20; i++) {
        const char* name = i % 2 ? "cfq\n" : "noop\n";
        KEXPECT_EQ(blk_queue_ktype.sysfs_ops->store(&q->kobj, sched, name, strlen(name)), (ssize_t)strlen(name));
        switches++;
        msleep(3);
    }
    // The switches happened while the workers were busy.
    for (auto& x : w) {
        KEXPECT_GT(READ_ONCE(x.progress), 0);
        WRITE_ONCE(x.stop, true);
    }
    for (auto& x : w) {
        wait_for_completion(&x.done);
        KEXPECT_EQ(x.errors, 0);
        KEXPECT_EQ(x.mismatches, 0);
    }
    KEXPECT_EQ(switches, 20);
    KEXPECT_STREQ(q->elevator->type->elevator_name, "cfq");
    KEXPECT_EQ(q->nr_rqs[0] + q->nr_rqs[1], 0);
    ramdisk_destroy(&rd);
}

KTEST_STAGE(KTEST_LATE, cfq, cooperating_processes_share_a_queue)
{
    cfq_disk d(8192);
    KASSERT_EQ(d.err, 0);
    proc a, b;
    KASSERT_TRUE(d.add(&a, 0) && d.add(&b, 0));

    // Two processes reading next to each other: when the first runs dry,
    // the second's nearby request is served instead of idling, and the
    // first's queue is set to merge into the second's.
    proc_io(&a, READ, 0, 1);
    request* rq = fetch(&d.rd);
    KASSERT_TRUE(rq != nullptr);
    cfq_queue* qa = RQ_CFQQ(rq);
    proc_io(&b, READ, 8, 1);
    cfq_queue* qb = sync_queue_of(&d.rd, &b);
    KASSERT_TRUE(qb != nullptr && qb != qa);
    finish(&d.rd, rq);
    rq = fetch(&d.rd);
    KASSERT_TRUE(rq != nullptr);
    KEXPECT_EQ(RQ_CFQQ(rq), qb);
    KEXPECT_EQ(qa->new_cfqq, qb);
    finish(&d.rd, rq);

    // The first process's next request goes to the shared queue.
    proc_io(&a, READ, 16, 1);
    KEXPECT_EQ(sync_queue_of(&d.rd, &a), qb);
    KEXPECT_TRUE(cfqq_flag(qb, QF_COOP));
    while ((rq = fetch(&d.rd)))
        finish(&d.rd, rq);

    // Once the shared queue seeks, it is split at its next expiry and the
    // process gets a queue of its own again.
    qb->seek_history = ~0u;
    cfq_state* cfqd = cfqd_of(&d.rd);
    KASSERT_EQ(cfqd->active_queue, qb);
    spin_lock_irq(d.rd.q->queue_lock);
    cfq_slice_expired(cfqd, false);
    spin_unlock_irq(d.rd.q->queue_lock);
    KEXPECT_TRUE(cfqq_flag(qb, QF_SPLIT_COOP));
    proc_io(&a, READ, 4000, 1);
    cfq_queue* own = sync_queue_of(&d.rd, &a);
    KEXPECT_TRUE(own != nullptr && own != qb);
    KEXPECT_EQ(sync_queue_of(&d.rd, &b), qb);
}
