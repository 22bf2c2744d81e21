// Request queues around the scheduler: generic tags, per-task I/O
// contexts, the request pool's congestion and batching rules, scatter
// lists, flush sequencing and the queue's sysfs files.
#include "ramdisk.h"
#include <drelm/bio.h>
#include <drelm/iocontext.h>
#include <drelm/scatterlist.h>
#include <drelm/kthread.h>
#include <drelm/completion.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/sched.h>
#include <drelm/mm.h>
#include <drelm/errno.h>

namespace {

struct [[nodiscard]] ramdisk_guard {
    ramdisk rd;
    int err;
    explicit ramdisk_guard(sector_t sectors, const char* sched = "noop")
    {
        err = ramdisk_create(&rd, sectors, false, "ktram0", sched);
    }
    ~ramdisk_guard() { ramdisk_destroy(&rd); }
};

// A request as a driver sees it after peeking: on the dispatch list,
// started, a filesystem request of the given class.
void dispatch_list_request(request_queue* q, request* rq, bool sync)
{
    blk_rq_init(q, rq);
    rq->cmd_type = REQ_TYPE_FS;
    rq->cmd_flags = REQ_STARTED | (sync ? 0 : REQ_WRITE);
    list_add_tail(&rq->queuelist, &q->queue_head);
}

unsigned int list_length(const list_head* h)
{
    unsigned int n = 0;
    for (const list_head* p = h->next; p != h; p = p->next)
        n++;
    return n;
}

// kthread_stop returns before the thread's exit has dropped its I/O
// context; this waits for that.
bool wait_for(bool (*cond)(void*), void* arg)
{
    for (int i = 0; i < 200; i++) {
        if (cond(arg))
            return true;
        msleep(1);
    }
    return false;
}

bool ioc_gone(void* t) { return static_cast<task_struct*>(t)->io_ctx == nullptr; }
bool icq_exited(void* icq) { return static_cast<io_cq*>(icq)->flags & ICQ_EXITED; }

// Runs fn(arg) in a kernel thread and waits for it.
struct thread_call {
    void (*fn)(void*);
    void* arg;
    completion done;
};

int thread_call_fn(void* p)
{
    thread_call* c = static_cast<thread_call*>(p);
    c->fn(c->arg);
    complete(&c->done);
    return 0;
}

void run_in_thread(void (*fn)(void*), void* arg)
{
    thread_call c{fn, arg, {}};
    init_completion(&c.done);
    task_struct* t = kthread_run(thread_call_fn, &c, "kt-blkq");
    if (!IS_ERR(t))
        wait_for_completion(&c.done);
}

}  // namespace

// ---------------------------------------------------------------------------
// Tags.

KTEST_STAGE(KTEST_LATE, blk_tags, async_requests_leave_tags_for_sync)
{
    ramdisk_guard g(16);
    KASSERT_EQ(g.err, 0);
    request_queue* q = g.rd.q;
    static request rq[12];

    // Depth, asynchronous requests offered, tags they get, then synchronous
    // requests that still find a tag.
    struct {
        int depth, async, async_tagged, sync_tagged;
    } const cases[] = {{4, 3, 2, 2}, {2, 2, 1, 1}, {1, 2, 1, 0}};
    for (const auto& c : cases) {
        KASSERT_EQ(blk_queue_init_tags(q, c.depth, nullptr), 0);
        KEXPECT_TRUE(blk_queue_tagged(q));
        int n = 0, tagged = 0;
        spin_lock_irq(q->queue_lock);
        for (int i = 0; i < c.async; i++, n++) {
            dispatch_list_request(q, &rq[n], false);
            if (blk_queue_start_tag(q, &rq[n]) == 0)
                tagged++;
            else
                list_del_init(&rq[n].queuelist);
        }
        KEXPECT_EQ(tagged, c.async_tagged);
        tagged = 0;
        for (int i = 0; i < 3; i++, n++) {
            dispatch_list_request(q, &rq[n], true);
            if (blk_queue_start_tag(q, &rq[n]) == 0)
                tagged++;
            else
                list_del_init(&rq[n].queuelist);
        }
        KEXPECT_EQ(tagged, c.sync_tagged);
        // Every busy tag leads back to its request; the others to none.
        for (int t = 0; t < c.depth; t++) {
            request* found = blk_queue_find_tag(q, t);
            KEXPECT_TRUE(found != nullptr && found->tag == t && blk_rq_tagged(found));
        }
        KEXPECT_EQ(blk_queue_find_tag(q, c.depth + 5), nullptr);
        KEXPECT_EQ(blk_queue_find_tag(q, -1), nullptr);
        for (int i = 0; i < n; i++)
            if (blk_rq_tagged(&rq[i]))
                __blk_end_request_all(&rq[i], 0);
        KEXPECT_EQ(q->in_flight[0] + q->in_flight[1], 0u);
        spin_unlock_irq(q->queue_lock);
        __blk_queue_free_tags(q);
        KEXPECT_FALSE(blk_queue_tagged(q));
    }
}

KTEST_STAGE(KTEST_LATE, blk_tags, depth_limits_resizing_and_sharing)
{
    ramdisk_guard g(16);
    KASSERT_EQ(g.err, 0);
    request_queue* q = g.rd.q;

    // More than twice the request limit is cut back, with a message.
    KASSERT_EQ(blk_queue_init_tags(q, 300, nullptr), 0);
    KEXPECT_EQ(q->queue_tags->real_max_depth, 256);
    KEXPECT_EQ(q->queue_tags->max_depth, 256);
    // Shrinking keeps the arrays; growing within them too.
    KEXPECT_EQ(blk_queue_resize_tags(q, 8), 0);
    KEXPECT_EQ(q->queue_tags->max_depth, 8);
    KEXPECT_EQ(q->queue_tags->real_max_depth, 256);
    __blk_queue_free_tags(q);

    // Growing a private map copies the busy tags over.
    static request rq;
    KASSERT_EQ(blk_queue_init_tags(q, 4, nullptr), 0);
    spin_lock_irq(q->queue_lock);
    dispatch_list_request(q, &rq, true);
    KEXPECT_EQ(blk_queue_start_tag(q, &rq), 0);
    spin_unlock_irq(q->queue_lock);
    KEXPECT_EQ(blk_queue_resize_tags(q, 64), 0);
    KEXPECT_EQ(q->queue_tags->real_max_depth, 64);
    KEXPECT_EQ(blk_queue_find_tag(q, rq.tag), &rq);

    // Invalidation gives every tagged request back to the dispatch list.
    spin_lock_irq(q->queue_lock);
    blk_queue_invalidate_tags(q);
    KEXPECT_FALSE(blk_rq_tagged(&rq));
    KEXPECT_EQ(rq.tag, -1);
    KEXPECT_TRUE(q->queue_head.next == &rq.queuelist);
    list_del_init(&rq.queuelist);
    spin_unlock_irq(q->queue_lock);
    __blk_queue_free_tags(q);

    // A map shared by two queues cannot grow, only shrink.
    ramdisk_guard g2(16);
    KASSERT_EQ(g2.err, 0);
    blk_queue_tag* map = blk_init_tags(4);
    KASSERT_TRUE(map != nullptr);
    KEXPECT_EQ(blk_queue_init_tags(g2.rd.q, 4, map), 0);
    KEXPECT_EQ(atomic_read(&map->refcnt), 2);
    KEXPECT_EQ(blk_queue_resize_tags(g2.rd.q, 8), -EBUSY);
    KEXPECT_EQ(blk_queue_resize_tags(g2.rd.q, 2), 0);
    KEXPECT_EQ(map->max_depth, 2);
    KEXPECT_EQ(blk_queue_resize_tags(q, 8), -ENXIO);
    // The queue's release drops its reference; the last one frees the map.
    ramdisk_destroy(&g2.rd);
    KEXPECT_EQ(atomic_read(&map->refcnt), 1);
    blk_free_tags(map);
}

KTEST_STAGE(KTEST_LATE, blk_tags, ending_a_free_tag_is_reported)
{
    ramdisk_guard g(16);
    KASSERT_EQ(g.err, 0);
    request_queue* q = g.rd.q;
    static request rq;
    KASSERT_EQ(blk_queue_init_tags(q, 2, nullptr), 0);
    spin_lock_irq(q->queue_lock);
    dispatch_list_request(q, &rq, true);
    KASSERT_EQ(blk_queue_start_tag(q, &rq), 0);
    // Another path already gave the tag back: the map stays as it is.
    clear_bit(rq.tag, q->queue_tags->tag_map);
    blk_queue_end_tag(q, &rq);
    KEXPECT_FALSE(blk_rq_tagged(&rq));
    KEXPECT_EQ(q->queue_tags->tag_map[0], 0ul);
    q->in_flight[1]--;
    spin_unlock_irq(q->queue_lock);
}

// ---------------------------------------------------------------------------
// I/O contexts.

namespace {

int exit_at_once(void*) { return 0; }

struct create_race {
    task_struct* target;
    int result;
};

void create_for_target(void* p)
{
    create_race* r = static_cast<create_race*>(p);
    r->result = create_task_io_context(r->target, GFP_KERNEL, -1);
}

int sleep_until_stopped(void*)
{
    while (!kthread_should_stop())
        msleep(1);
    return 0;
}

// One read by a kernel thread of its own, leaving its context linked to
// the queue; the thread stays until told to stop.
struct reader {
    ramdisk* rd;
    sector_t sector;
    io_context* ioc;
    completion read_done;
};

int read_then_wait(void* p)
{
    reader* r = static_cast<reader*>(p);
    static char buf[2][512];
    ramdisk_submit_wait(r->rd, READ, r->sector, buf[r->sector & 1], 512);
    r->ioc = current->io_ctx;
    if (r->ioc)
        get_io_context(r->ioc);
    complete(&r->read_done);
    while (!kthread_should_stop())
        msleep(1);
    return 0;
}

task_struct* start_reader(reader* r, ramdisk* rd, sector_t sector)
{
    r->rd = rd;
    r->sector = sector;
    r->ioc = nullptr;
    init_completion(&r->read_done);
    task_struct* t = kthread_run(read_then_wait, r, "kt-reader");
    if (!IS_ERR(t)) {
        get_task_struct(t);
        wait_for_completion(&r->read_done);
    }
    return t;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, blk_ioc, creation_races_and_exiting_tasks)
{
    // Two creators for one task: one context is installed, both succeed.
    task_struct* target = kthread_run(sleep_until_stopped, nullptr, "kt-ioc-target");
    KASSERT_FALSE(IS_ERR(target));
    create_race a{target, 1}, b{target, 1};
    run_in_thread(create_for_target, &a);
    run_in_thread(create_for_target, &b);
    KEXPECT_EQ(a.result, 0);
    KEXPECT_EQ(b.result, 0);
    KASSERT_TRUE(target->io_ctx != nullptr);
    KEXPECT_EQ(atomic_long_read(&target->io_ctx->refcount), 1);
    io_context* ioc = get_task_io_context(target, GFP_KERNEL, -1);
    KEXPECT_EQ(ioc, target->io_ctx);
    KEXPECT_EQ(atomic_long_read(&ioc->refcount), 2);
    put_io_context(ioc);
    get_task_struct(target);
    kthread_stop(target);
    // Its exit takes the context away; an exited task gets none again.
    KEXPECT_TRUE(wait_for(ioc_gone, target));
    KEXPECT_EQ(create_task_io_context(target, GFP_KERNEL, -1), -EBUSY);
    KEXPECT_EQ(get_task_io_context(target, GFP_KERNEL, -1), nullptr);
    put_task_struct(target);

    task_struct* gone = kthread_create(exit_at_once, nullptr, "kt-ioc-gone");
    KASSERT_FALSE(IS_ERR(gone));
    get_task_struct(gone);
    kthread_stop(gone);
    KEXPECT_EQ(create_task_io_context(gone, GFP_KERNEL, -1), -EBUSY);
    put_task_struct(gone);
}

KTEST_STAGE(KTEST_LATE, blk_ioc, links_go_with_exit_switch_and_last_put)
{
    ramdisk_guard g(64, "cfq");
    KASSERT_EQ(g.err, 0);
    request_queue* q = g.rd.q;

    reader r1, r2;
    task_struct* t1 = start_reader(&r1, &g.rd, 2);
    task_struct* t2 = start_reader(&r2, &g.rd, 9);
    KASSERT_FALSE(IS_ERR(t1));
    KASSERT_FALSE(IS_ERR(t2));
    KASSERT_TRUE(r1.ioc && r2.ioc);
    spin_lock_irq(q->queue_lock);
    io_cq* icq1 = ioc_lookup_icq(r1.ioc, q);
    io_cq* icq2 = ioc_lookup_icq(r2.ioc, q);
    spin_unlock_irq(q->queue_lock);
    KASSERT_TRUE(icq1 && icq2);
    KEXPECT_EQ(icq1->ioc, r1.ioc);
    KEXPECT_EQ(list_length(&q->icq_list), 2u);

    // The first reader exits: the scheduler lets go of its data at once,
    // the link stays while our reference holds the context.
    kthread_stop(t1);
    KEXPECT_TRUE(wait_for(icq_exited, icq1));
    KEXPECT_EQ(atomic_read(&r1.ioc->active_ref), 0);
    KEXPECT_EQ(list_length(&q->icq_list), 2u);

    // Dropping the last reference defers the tear-down, which needs the
    // queue lock we hold here.
    spin_lock_irq(q->queue_lock);
    put_io_context(r1.ioc);
    KEXPECT_EQ(list_length(&q->icq_list), 2u);
    spin_unlock_irq(q->queue_lock);
    flush_scheduled_work();
    KEXPECT_EQ(list_length(&q->icq_list), 1u);

    // Switching the scheduler removes the queue's links from every context.
    KEXPECT_EQ(elevator_change(q, "noop"), 0);
    KEXPECT_TRUE(list_empty(&q->icq_list));
    KEXPECT_TRUE(hlist_empty(&r2.ioc->icq_list));
    kthread_stop(t2);
    wait_for(ioc_gone, t2);
    put_io_context(r2.ioc);
    put_task_struct(t1);
    put_task_struct(t2);
}

// ---------------------------------------------------------------------------
// The request pool.

namespace {

struct alloc_try {
    request_queue* q;
    gfp_t gfp;
    request* rq;
};

void alloc_one(void* p)
{
    alloc_try* a = static_cast<alloc_try*>(p);
    a->rq = blk_get_request(a->q, WRITE, a->gfp);
}

int alloc_one_thread(void* p)
{
    alloc_one(p);
    return 0;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, blk_rl, congestion_full_class_and_batching)
{
    ramdisk_guard g(16);
    KASSERT_EQ(g.err, 0);
    request_queue* q = g.rd.q;
    backing_dev_info* bdi = &q->backing_dev_info;
    KEXPECT_EQ(q->nr_congestion_on, 113u);
    KEXPECT_EQ(q->nr_congestion_off, 103u);

    constexpr int max = 200;
    request** rqs = static_cast<request**>(kzalloc(max * sizeof(request*), GFP_KERNEL));
    KASSERT_TRUE(rqs != nullptr);
    create_task_io_context(current, GFP_KERNEL, -1);
    KASSERT_TRUE(current->io_ctx != nullptr);
    int n = 0;
    for (; n < 112; n++)
        rqs[n] = blk_get_request(q, WRITE, GFP_ATOMIC);
    KEXPECT_FALSE(bdi_write_congested(bdi));
    rqs[n++] = blk_get_request(q, WRITE, GFP_ATOMIC);
    KEXPECT_TRUE(bdi_write_congested(bdi));
    KEXPECT_FALSE(bdi_read_congested(bdi));

    // The 128th fills the class and makes this task a batcher, with a
    // batch larger than the margin so that the hard limit shows.
    q->nr_batching = 128;
    for (; n < 127; n++)
        rqs[n] = blk_get_request(q, WRITE, GFP_ATOMIC);
    KEXPECT_FALSE(q->root_rl.flags & (1u << BLK_RL_ASYNCFULL));
    rqs[n++] = blk_get_request(q, WRITE, GFP_ATOMIC);
    KEXPECT_TRUE(q->root_rl.flags & (1u << BLK_RL_ASYNCFULL));
    for (int i = 0; i < n; i++)
        KASSERT_TRUE(rqs[i] != nullptr);

    // Another task that may not sleep gets nothing now.
    alloc_try other{q, GFP_ATOMIC, nullptr};
    run_in_thread(alloc_one, &other);
    KEXPECT_EQ(other.rq, nullptr);

    // The batcher goes on to half again the limit, nobody further.
    while (n < max && (rqs[n] = blk_get_request(q, WRITE, GFP_ATOMIC)))
        n++;
    KEXPECT_EQ(n, 192);
    KEXPECT_EQ(q->root_rl.count[0], 192);

    // A task that may sleep waits until a request is freed below the limit.
    alloc_try sleeper{q, GFP_KERNEL, nullptr};
    task_struct* t = kthread_run(alloc_one_thread, &sleeper, "kt-rl-sleeper");
    KASSERT_FALSE(IS_ERR(t));
    get_task_struct(t);
    msleep(20);
    KEXPECT_EQ(sleeper.rq, nullptr);
    while (n > 127)
        blk_put_request(rqs[--n]);
    for (int i = 0; i < 100 && !sleeper.rq; i++)
        msleep(1);
    KEXPECT_TRUE(sleeper.rq != nullptr);
    if (sleeper.rq)
        rqs[n++] = sleeper.rq;
    put_task_struct(t);

    // Congestion clears only below the off threshold.
    while (n > 103)
        blk_put_request(rqs[--n]);
    KEXPECT_TRUE(bdi_write_congested(bdi));
    blk_put_request(rqs[--n]);
    KEXPECT_FALSE(bdi_write_congested(bdi));
    while (n > 0)
        blk_put_request(rqs[--n]);
    KEXPECT_EQ(q->nr_rqs[0] + q->nr_rqs[1], 0);
    current->io_ctx->nr_batch_requests = 0;
    kfree(rqs);
}

KTEST_STAGE(KTEST_LATE, blk_rl, queue_files)
{
    ramdisk_guard g(16);
    KASSERT_EQ(g.err, 0);
    request_queue* q = g.rd.q;
    char* page = static_cast<char*>(kzalloc(PAGE_SIZE, GFP_KERNEL));
    KASSERT_TRUE(page != nullptr);
    auto find = [](const char* name) -> attribute* {
        for (attribute** a = blk_queue_ktype.default_attrs; *a; a++)
            if (!strcmp((*a)->name, name))
                return *a;
        return nullptr;
    };
    auto store = [&](const char* name, const char* text) {
        return blk_queue_ktype.sysfs_ops->store(&q->kobj, find(name), text, strlen(text));
    };
    auto show = [&](const char* name) {
        memset(page, 0, PAGE_SIZE);
        blk_queue_ktype.sysfs_ops->show(&q->kobj, find(name), page);
        return page;
    };

    struct {
        const char* file;
        const char* write;
        ssize_t result;
        const char* shows;
    } const cases[] = {
        {"nr_requests", "2\n", 2, "4\n"},
        {"nr_requests", "x", -EINVAL, "4\n"},
        {"nr_requests", "0000000000000000000000000128\n", -EINVAL, "4\n"},
        {"max_hw_sectors_kb", "1", -EIO, "127\n"},
        {"max_sectors_kb", "128", -EINVAL, "127\n"},
        {"max_sectors_kb", "3", -EINVAL, "127\n"},
        {"max_sectors_kb", "64", 2, "64\n"},
        {"rq_affinity", "3", 1, "1\n"},
        {"rq_affinity", "2", 1, "2\n"},
        {"nomerges", "1", 1, "1\n"},
        {"nomerges", "2", 1, "2\n"},
        {"rotational", "0", 1, "0\n"},
        {"read_ahead_kb", "256", 3, "256\n"},
        {"scheduler", "cfq", 3, "noop [cfq] \n"},
    };
    for (const auto& c : cases) {
        KEXPECT_EQ(store(c.file, c.write), c.result);
        KEXPECT_STREQ(show(c.file), c.shows);
    }
    KEXPECT_EQ(q->backing_dev_info.readahead_pages, 64ul);

    // Raising the limit while requests are out wakes the waiting classes.
    request* rq[6];
    for (auto*& r : rq)
        r = blk_get_request(q, READ, GFP_ATOMIC);
    KEXPECT_TRUE(q->root_rl.flags & (1u << BLK_RL_SYNCFULL));
    KEXPECT_EQ(store("nr_requests", "1000"), 4);
    KEXPECT_FALSE(q->root_rl.flags & (1u << BLK_RL_SYNCFULL));
    for (auto* r : rq)
        if (r)
            blk_put_request(r);

    // A queue on its way out answers no file any more.
    queue_flag_set_unlocked(QUEUE_FLAG_DYING, q);
    KEXPECT_EQ(blk_queue_ktype.sysfs_ops->show(&q->kobj, find("nr_requests"), page), -ENOENT);
    queue_flag_clear_unlocked(QUEUE_FLAG_DYING, q);

    // A bio-based queue has no request limit to change.
    request_queue* bq = blk_alloc_queue(GFP_KERNEL);
    KASSERT_TRUE(bq != nullptr);
    KEXPECT_EQ(blk_queue_ktype.sysfs_ops->store(&bq->kobj, find("nr_requests"), "8", 1), -EINVAL);
    blk_cleanup_queue(bq);
    kfree(page);
}

// ---------------------------------------------------------------------------
// Scatter lists.

KTEST_STAGE(KTEST_LATE, blk_sg, requests_become_device_segments)
{
    ramdisk_guard g(16);
    KASSERT_EQ(g.err, 0);
    request_queue* q = g.rd.q;
    char* buf = static_cast<char*>(kmalloc(2 * PAGE_SIZE, GFP_KERNEL));
    KASSERT_TRUE(buf != nullptr);
    static char drain[256];
    bio* b = bio_kmalloc(GFP_KERNEL, 2);
    KASSERT_TRUE(b != nullptr);
    // Two vectors that follow each other in memory.
    b->bi_io_vec[0] = {virt_to_page(buf), 512, 0};
    b->bi_io_vec[1] = {virt_to_page(buf), 513, 512};
    b->bi_vcnt = 2;
    b->bi_size = 1025;
    static request rq;
    scatterlist sg[4];

    struct {
        bool cluster;
        unsigned long boundary;
        unsigned int max_seg;
        unsigned int pad_mask;
        bool copy_user, drain;
        int nsegs;
        unsigned int last_len, extra;
    } const cases[] = {
        {true, 0xffffffff, 65536, 0, false, false, 1, 1025, 0},
        {false, 0xffffffff, 65536, 0, false, false, 2, 513, 0},
        {true, 511, 65536, 0, false, false, 2, 513, 0},
        {true, 0xffffffff, 1024, 0, false, false, 2, 513, 0},
        {true, 0xffffffff, 65536, 3, true, false, 1, 1028, 3},
        {true, 0xffffffff, 65536, 3, false, false, 1, 1025, 0},
        {true, 0xffffffff, 65536, 0, false, true, 2, 256, 256},
    };
    for (const auto& c : cases) {
        q->limits.cluster = c.cluster;
        q->limits.seg_boundary_mask = c.boundary;
        q->limits.max_segment_size = c.max_seg;
        q->dma_pad_mask = c.pad_mask;
        q->dma_drain_size = 0;
        if (c.drain)
            blk_queue_dma_drain(q, [](request*) { return 1; }, drain, sizeof(drain));
        blk_rq_init(q, &rq);
        rq.cmd_type = REQ_TYPE_FS;
        rq.cmd_flags = REQ_WRITE | (c.copy_user ? REQ_COPY_USER : 0);
        rq.bio = rq.biotail = b;
        rq.__data_len = b->bi_size;
        sg_init_table(sg, 4);
        memset(drain, 0xee, sizeof(drain));
        int n = blk_rq_map_sg(q, &rq, sg);
        KEXPECT_EQ(n, c.nsegs);
        KEXPECT_EQ(sg[n - 1].length, c.last_len);
        KEXPECT_TRUE(sg_is_last(&sg[n - 1]));
        KEXPECT_EQ(rq.extra_len, c.extra);
        if (c.drain) {
            KEXPECT_EQ(sg_virt(&sg[1]), (void*)drain);
            KEXPECT_EQ(drain[0], 0);
        }
    }
    q->dma_drain_size = 0;
    q->dma_drain_needed = nullptr;
    q->limits.seg_boundary_mask = 0xffffffff;
    q->limits.max_segment_size = 65536;
    KEXPECT_EQ(blk_bio_map_sg(q, b, sg), 1);
    bio_put(b);
    kfree(buf);
}

// ---------------------------------------------------------------------------
// Flush sequencing.

namespace {

struct flush_bio {
    bio* b;
    ramdisk_bio_done done;
};

void submit_flagged(ramdisk* rd, flush_bio* fb, unsigned int rw, sector_t sector, void* buf, unsigned int len)
{
    fb->done = {0, 0};
    fb->b = len ? ramdisk_bio(rd, sector, buf, len) : bio_kmalloc(GFP_KERNEL, 0);
    if (!len) {
        fb->b->bi_bdev = &rd->bdev;
        fb->b->bi_end_io = ramdisk_bio_end;
    }
    fb->b->bi_private = &fb->done;
    submit_bio(rw, fb->b);
}

bool wait_done(flush_bio* fb)
{
    for (int i = 0; i < 200 && !fb->done.done; i++)
        msleep(1);
    return fb->done.done;
}

unsigned int count_flushes(ramdisk* rd)
{
    unsigned int n = 0;
    for (unsigned int i = 0; i < rd->nr_log; i++)
        n += (rd->log[i].flags & REQ_FLUSH) != 0;
    return n;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, blk_flush, sequences_by_device_cache)
{
    ramdisk_guard g(128);
    KASSERT_EQ(g.err, 0);
    ramdisk* rd = &g.rd;
    static char buf[4][512];
    flush_bio a, b, c;

    // Without a cache a flush with data is plain data.
    submit_flagged(rd, &a, WRITE | REQ_FLUSH | REQ_FUA, 8, buf[0], 512);
    KEXPECT_TRUE(wait_done(&a));
    KASSERT_EQ(rd->nr_log, 1u);
    KEXPECT_FALSE(rd->log[0].flags & (REQ_FLUSH | REQ_FUA));
    bio_put(a.b);

    // Flushing a device without a cache completes at once.
    rd->nr_log = 0;
    KEXPECT_EQ(blkdev_issue_flush(&rd->bdev, GFP_KERNEL, nullptr), 0);
    KEXPECT_EQ(rd->nr_log, 0u);

    // A cache without forced unit access: the data, then a flush.
    blk_queue_flush(rd->q, REQ_FLUSH);
    sector_t error_sector = 77;
    KEXPECT_EQ(blkdev_issue_flush(&rd->bdev, GFP_KERNEL, &error_sector), 0);
    KEXPECT_EQ(rd->nr_log, 1u);
    KEXPECT_TRUE(rd->log[0].flags & REQ_FLUSH);
    KEXPECT_EQ(error_sector, (sector_t)0);
    rd->fail_sector = (sector_t)-1;
    rd->fail_error = -EIO;
    KEXPECT_EQ(blkdev_issue_flush(&rd->bdev, GFP_KERNEL, nullptr), -EIO);
    rd->fail_error = 0;
    rd->fail_sector = 32;
    rd->nr_log = 0;
    submit_flagged(rd, &a, WRITE | REQ_FUA, 8, buf[0], 512);
    KEXPECT_TRUE(wait_done(&a));
    KEXPECT_EQ(a.done.error, 0);
    KASSERT_EQ(rd->nr_log, 2u);
    KEXPECT_EQ(rd->log[0].sector, (sector_t)8);
    KEXPECT_FALSE(rd->log[0].flags & (REQ_FLUSH | REQ_FUA));
    KEXPECT_EQ(rd->log[1].sectors, 0u);
    KEXPECT_EQ(rd->log[1].flags & (REQ_WRITE | REQ_SYNC | REQ_NOIDLE | REQ_FLUSH | REQ_FLUSH_SEQ),
               REQ_WRITE | REQ_SYNC | REQ_NOIDLE | REQ_FLUSH | REQ_FLUSH_SEQ);
    bio_put(a.b);

    // Two requests arriving while a flush runs share the next one.
    rd->nr_log = 0;
    rd->park = true;
    rd->park_sector = (sector_t)-1;
    submit_flagged(rd, &a, WRITE | REQ_FLUSH, 0, nullptr, 0);
    KEXPECT_EQ(rd->nr_parked, 1u);
    submit_flagged(rd, &b, WRITE | REQ_FUA, 16, buf[1], 512);
    submit_flagged(rd, &c, WRITE | REQ_FUA, 24, buf[2], 512);
    KEXPECT_EQ(rd->nr_log, 3u);
    KEXPECT_FALSE(b.done.done || c.done.done || a.done.done);
    rd->park = false;
    ramdisk_finish_parked(rd, 0);
    KEXPECT_TRUE(wait_done(&a) && wait_done(&b) && wait_done(&c));
    KEXPECT_EQ(count_flushes(rd), 2u);
    KEXPECT_EQ(rd->nr_log, 4u);
    bio_put(a.b);
    bio_put(b.b);
    bio_put(c.b);

    // A data step that fails ends its request at once: no flush follows.
    rd->nr_log = 0;
    rd->fail_error = -EIO;
    submit_flagged(rd, &a, WRITE | REQ_FUA, 32, buf[0], 512);
    KEXPECT_TRUE(wait_done(&a));
    KEXPECT_EQ(a.done.error, -EIO);
    KEXPECT_EQ(rd->nr_log, 1u);
    rd->fail_error = 0;
    bio_put(a.b);
}

KTEST_STAGE(KTEST_LATE, blk_flush, pending_flush_waits_for_data_at_most_5s)
{
    ramdisk_guard g(128);
    KASSERT_EQ(g.err, 0);
    ramdisk* rd = &g.rd;
    static char buf[3][512];
    flush_bio a, b, c;
    blk_queue_flush(rd->q, REQ_FLUSH);

    // A forced-unit-access write whose data stays in flight.
    rd->park = true;
    rd->park_sector = 40;
    submit_flagged(rd, &a, WRITE | REQ_FUA, 40, buf[0], 512);
    KEXPECT_EQ(rd->nr_parked, 1u);
    // A flush before data joins the pending queue and waits for more.
    submit_flagged(rd, &b, WRITE | REQ_FLUSH, 48, buf[1], 512);
    KEXPECT_EQ(count_flushes(rd), 0u);
    KEXPECT_FALSE(b.done.done);
    submit_flagged(rd, &c, WRITE | REQ_FLUSH, 0, nullptr, 0);
    KEXPECT_EQ(count_flushes(rd), 0u);

    // Once 5 s passed the next arrival issues the flush anyway.
    msleep(5000);
    flush_bio d;
    submit_flagged(rd, &d, WRITE | REQ_FLUSH, 0, nullptr, 0);
    KEXPECT_TRUE(wait_done(&b) && wait_done(&c) && wait_done(&d));
    KEXPECT_EQ(count_flushes(rd), 1u);
    KEXPECT_FALSE(a.done.done);

    // The parked data completes; its own flush follows.
    ramdisk_finish_parked(rd, 0);
    KEXPECT_TRUE(wait_done(&a));
    KEXPECT_EQ(a.done.error, 0);
    KEXPECT_EQ(count_flushes(rd), 2u);
    flush_bio* all[] = {&a, &b, &c, &d};
    for (flush_bio* f : all)
        bio_put(f->b);
}
