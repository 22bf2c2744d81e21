// The driver side: progress in parts of a vector, failing the leading bios
// of a mixed request, prepare answers, requeueing, timeouts and completion
// through the block softirq.
#include "ramdisk.h"
#include <drelm/bio.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/timer.h>
#include <drelm/jiffies.h>

namespace {

struct [[nodiscard]] ramdisk_guard {
    ramdisk rd;
    int err;
    explicit ramdisk_guard(sector_t sectors) { err = ramdisk_create(&rd, sectors, false); }
    ~ramdisk_guard() { ramdisk_destroy(&rd); }
};

// A filesystem request of the queue over one bio; statistics stay off
// because the request never passed admission.
request* make_fs_request(ramdisk* rd, bio* b)
{
    request* rq = blk_get_request(rd->q, b->bi_rw & REQ_WRITE ? WRITE : READ, GFP_KERNEL);
    if (!rq)
        return nullptr;
    rq->cmd_type = REQ_TYPE_FS;
    rq->cmd_flags &= ~REQ_IO_STAT;
    rq->__sector = b->bi_sector;
    blk_rq_bio_prep(rd->q, rq, b);
    return rq;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, blk_dispatch, vector_completed_in_two_halves)
{
    ramdisk_guard g(64);
    KASSERT_EQ(g.err, 0);
    char* buf = static_cast<char*>(kzalloc(1024, GFP_KERNEL));
    bio* b = ramdisk_bio(&g.rd, 4, buf, 1024);
    KASSERT_TRUE(b != nullptr);
    ramdisk_bio_done done = {0, 0};
    b->bi_private = &done;
    unsigned int offset0 = b->bi_io_vec[0].bv_offset;

    request* rq = make_fs_request(&g.rd, b);
    KASSERT_TRUE(rq != nullptr);
    KEXPECT_EQ(blk_rq_bytes(rq), 1024u);

    KEXPECT_TRUE(blk_update_request(rq, 0, 512));
    KEXPECT_EQ(done.done, 0);
    KEXPECT_EQ(b->bi_io_vec[0].bv_offset, offset0 + 512);
    KEXPECT_EQ(b->bi_io_vec[0].bv_len, 512u);
    KEXPECT_EQ(b->bi_size, 512u);
    KEXPECT_EQ(blk_rq_bytes(rq), 512u);
    KEXPECT_EQ(blk_rq_pos(rq), (sector_t)5);

    KEXPECT_FALSE(blk_end_request(rq, 0, 512));
    KEXPECT_EQ(done.done, 1);
    KEXPECT_EQ(done.error, 0);
    bio_put(b);
    kfree(buf);
}

KTEST_STAGE(KTEST_LATE, blk_dispatch, error_bytes_of_mixed_requests)
{
    request rq;
    blk_rq_init(nullptr, &rq);
    bio bios[3];
    const unsigned int ff[3] = {REQ_FAILFAST_DEV | REQ_FAILFAST_DRIVER, REQ_FAILFAST_DEV, 0};
    for (int i = 0; i < 3; i++) {
        bio_init(&bios[i]);
        bios[i].bi_size = 512 * (i + 1);
        bios[i].bi_rw = ff[i];
        bios[i].bi_next = i < 2 ? &bios[i + 1] : nullptr;
    }
    rq.bio = &bios[0];
    rq.biotail = &bios[2];
    rq.__data_len = 512 * 6;

    // Without a mixed merge every byte fails.
    rq.cmd_flags = REQ_FAILFAST_DEV;
    KEXPECT_EQ(blk_rq_err_bytes(&rq), 3072u);
    // Mixed: the leading bios that carry the request's bits fail.
    rq.cmd_flags = REQ_FAILFAST_DEV | REQ_MIXED_MERGE;
    KEXPECT_EQ(blk_rq_err_bytes(&rq), 1536u);
    rq.cmd_flags = REQ_FAILFAST_DEV | REQ_FAILFAST_DRIVER | REQ_MIXED_MERGE;
    KEXPECT_EQ(blk_rq_err_bytes(&rq), 512u);
}

namespace {

int prep_answers[4];
int prep_calls;

int test_prep(request_queue*, request* rq)
{
    int ret = prep_answers[prep_calls++ & 3];
    if (ret == BLKPREP_OK)
        rq->cmd_flags |= REQ_DONTPREP;
    return ret;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, blk_dispatch, prepare_defer_kill_and_requeue)
{
    ramdisk_guard g(64);
    KASSERT_EQ(g.err, 0);
    request_queue* q = g.rd.q;
    char* buf = static_cast<char*>(kzalloc(2048, GFP_KERNEL));
    static char drain[512];
    blk_queue_max_segments(q, 8);
    KASSERT_EQ(blk_queue_dma_drain(q, nullptr, drain, sizeof(drain)), 0);
    blk_queue_prep_rq(q, test_prep);

    g.rd.hold = true;
    ramdisk_bio_done done[2] = {};
    bio* b0 = ramdisk_bio(&g.rd, 0, buf, 512);
    bio* b1 = ramdisk_bio(&g.rd, 30, buf + 1024, 512);
    b0->bi_private = &done[0];
    b1->bi_private = &done[1];
    submit_bio(WRITE, b0);
    submit_bio(WRITE, b1);

    // The first request is killed quietly with -EIO, the second deferred
    // once (its drain segment taken back) and then accepted.
    prep_answers[0] = BLKPREP_KILL;
    prep_answers[1] = BLKPREP_DEFER;
    prep_answers[2] = BLKPREP_OK;
    prep_calls = 0;
    spin_lock_irq(q->queue_lock);
    KEXPECT_TRUE(blk_peek_request(q) == nullptr);
    spin_unlock_irq(q->queue_lock);
    KEXPECT_EQ(done[0].done, 1);
    KEXPECT_EQ(done[0].error, -EIO);
    KEXPECT_EQ(prep_calls, 2);

    spin_lock_irq(q->queue_lock);
    request* rq = rq_entry(q->queue_head.next);
    unsigned short segs = rq->nr_phys_segments;
    KEXPECT_TRUE(rq->cmd_flags & REQ_STARTED);
    request* got = blk_peek_request(q);
    KEXPECT_TRUE(got == rq);
    KEXPECT_EQ(rq->nr_phys_segments, (unsigned short)(segs + 1));

    // Started, requeued, and handed out again first.
    blk_start_request(rq);
    KEXPECT_EQ(q->in_flight[0], 1u);  // an ordinary write is asynchronous
    blk_requeue_request(q, rq);
    KEXPECT_EQ(q->in_flight[0], 0u);
    KEXPECT_TRUE(q->queue_head.next == &rq->queuelist);
    KEXPECT_FALSE(rq->cmd_flags & REQ_STARTED);
    KEXPECT_TRUE(blk_fetch_request(q) == rq);
    __blk_end_request_all(rq, 0);
    spin_unlock_irq(q->queue_lock);
    KEXPECT_EQ(done[1].done, 1);
    KEXPECT_EQ(done[1].error, 0);
    blk_queue_prep_rq(q, nullptr);
    g.rd.hold = false;
    bio_put(b0);
    bio_put(b1);
    kfree(buf);
}

namespace {

int timeout_answer;
int timeout_calls;
int softirq_calls;

blk_eh_timer_return test_timed_out(request*)
{
    timeout_calls++;
    return (blk_eh_timer_return)timeout_answer;
}

void test_softirq_done(request* rq)
{
    softirq_calls++;
    blk_end_request_all(rq, 0);
}

request* start_held_request(ramdisk* rd, bio* b)
{
    request* rq = make_fs_request(rd, b);
    if (!rq)
        return nullptr;
    rq->timeout = 1;
    elv_add_request(rd->q, rq, ELEVATOR_INSERT_BACK);
    spin_lock_irq(rd->q->queue_lock);
    request* got = blk_fetch_request(rd->q);
    spin_unlock_irq(rd->q->queue_lock);
    return got;
}

void wait_for(volatile int* counter, int value)
{
    for (int i = 0; i < 3000 && *counter < value; i++)
        msleep(1);
}

}  // namespace

KTEST_STAGE(KTEST_LATE, blk_dispatch, timeouts_and_softirq_completion)
{
    ramdisk_guard g(64);
    KASSERT_EQ(g.err, 0);
    request_queue* q = g.rd.q;
    blk_queue_rq_timed_out(q, test_timed_out);
    blk_queue_softirq_done(q, test_softirq_done);
    blk_queue_rq_timeout(q, 5 * HZ);
    g.rd.hold = true;
    char* buf = static_cast<char*>(kzalloc(512, GFP_KERNEL));
    ramdisk_bio_done done = {0, 0};
    bio* b = ramdisk_bio(&g.rd, 0, buf, 512);
    b->bi_private = &done;

    timeout_calls = softirq_calls = 0;
    request* rq = start_held_request(&g.rd, b);
    KASSERT_TRUE(rq != nullptr);
    KEXPECT_FALSE(list_empty(&rq->timeout_list));
    KEXPECT_TRUE(timer_pending(&q->timeout));

    // "Reset the timer": the request is armed again with a fresh deadline.
    timeout_answer = BLK_EH_RESET_TIMER;
    spin_lock_irq(q->queue_lock);
    blk_abort_request(rq);
    spin_unlock_irq(q->queue_lock);
    KEXPECT_EQ(timeout_calls, 1);
    KEXPECT_FALSE(list_empty(&rq->timeout_list));
    KEXPECT_FALSE(test_bit(REQ_ATOM_COMPLETE, &rq->atomic_flags));

    // "Not handled": the request stays claimed, so a completion from the
    // driver's interrupt path is ignored.
    timeout_answer = BLK_EH_NOT_HANDLED;
    spin_lock_irq(q->queue_lock);
    blk_abort_request(rq);
    spin_unlock_irq(q->queue_lock);
    KEXPECT_EQ(timeout_calls, 2);
    blk_complete_request(rq);
    msleep(5);
    KEXPECT_EQ(softirq_calls, 0);
    // The driver finishes it itself through the softirq path.
    __blk_complete_request(rq);
    wait_for(&softirq_calls, 1);
    KEXPECT_EQ(softirq_calls, 1);
    KEXPECT_EQ(done.done, 1);
    bio_put(b);

    // The queue's timer fires once the deadline, rounded to a second, passed.
    ramdisk_bio_done done2 = {0, 0};
    b = ramdisk_bio(&g.rd, 1, buf, 512);
    b->bi_private = &done2;
    rq = start_held_request(&g.rd, b);
    KASSERT_TRUE(rq != nullptr);
    timeout_answer = BLK_EH_HANDLED;
    wait_for(&softirq_calls, 2);
    KEXPECT_EQ(timeout_calls, 3);
    KEXPECT_EQ(softirq_calls, 2);
    KEXPECT_EQ(done2.done, 1);
    bio_put(b);

    // A completion that gets there first leaves the timeout nothing to do.
    ramdisk_bio_done done3 = {0, 0};
    b = ramdisk_bio(&g.rd, 2, buf, 512);
    b->bi_private = &done3;
    rq = start_held_request(&g.rd, b);
    KASSERT_TRUE(rq != nullptr);
    blk_complete_request(rq);
    wait_for(&softirq_calls, 3);
    msleep(2100);
    KEXPECT_EQ(softirq_calls, 3);
    KEXPECT_EQ(timeout_calls, 3);
    KEXPECT_EQ(done3.done, 1);
    bio_put(b);
    g.rd.hold = false;
    kfree(buf);
}
