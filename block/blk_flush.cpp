// Cache flushes and forced-unit-access writes on devices with a volatile
// write cache: a request is taken through pre-flush, data and post-flush
// steps, and flushes of many requests are shared.
#include <drelm/blkdev.h>
#include <drelm/elevator.h>
#include <drelm/jiffies.h>
#include <drelm/bio.h>
#include <drelm/completion.h>
#include <drelm/bug.h>
#include <drelm/init.h>
#include <drelm/errno.h>
#include "blk.h"

namespace {

// The bits are in order of execution, and flush.seq collects those done or not needed. With all
// three actions set it is 7, and the next free bit is REQ_FSEQ_DONE.
enum {
    REQ_FSEQ_PREFLUSH = 1 << 0,
    REQ_FSEQ_DATA = 1 << 1,
    REQ_FSEQ_POSTFLUSH = 1 << 2,
    REQ_FSEQ_DONE = 1 << 3,
    REQ_FSEQ_ACTIONS = REQ_FSEQ_PREFLUSH | REQ_FSEQ_DATA | REQ_FSEQ_POSTFLUSH,
};

// A flush waits this long for more requests to share it.
constexpr unsigned long FLUSH_PENDING_TIMEOUT = 5 * HZ;

// A data write with REQ_FLUSH and REQ_FUA needs all three steps (7) on a device that has flush but
// no FUA, and 3 where FUA is native. Without flush support at most the data step is left.
unsigned int blk_flush_policy(unsigned int fflags, request* rq)
{
    unsigned int policy = 0;
    if (blk_rq_sectors(rq))
        policy |= REQ_FSEQ_DATA;
    if (fflags & REQ_FLUSH) {
        if (rq->cmd_flags & REQ_FLUSH)
            policy |= REQ_FSEQ_PREFLUSH;
        if (!(fflags & REQ_FUA) && (rq->cmd_flags & REQ_FUA))
            policy |= REQ_FSEQ_POSTFLUSH;
    }
    return policy;
}

// The lowest clear bit is the next step: a seq of 1 gives 2, the data step.
unsigned int blk_flush_cur_seq(request* rq)
{
    return 1u << __builtin_ctz(~rq->flush.seq);
}

void blk_flush_restore_request(request* rq)
{
    // The data step's completion cleared the bio pointer.
    rq->bio = rq->biotail;
    // With the flag gone, the next completion ends the bio and is accounted, and reaches the
    // caller's own end_io.
    rq->cmd_flags &= ~REQ_FLUSH_SEQ;
    rq->end_io = rq->flush.saved_end_io;
}

// Declared ahead: flush_end_io and blk_kick_flush refer to each other.
void flush_end_io(request* flush_rq, int error);

// One list gathers requests while the other belongs to the flush in flight; equal indexes mean
// none is running. This check also protects the queue's single flush_rq from being reinitialised
// while in use. True means that a flush was queued and the queue needs a run.
bool blk_kick_flush(request_queue* q)
{
    list_head* pending = &q->flush_queue[q->flush_pending_idx];
    if (q->flush_pending_idx != q->flush_running_idx || list_empty(pending))
        return false;
    // While data steps are in flight the flush waits, for at most five seconds, so that they can
    // share it.
    if (!list_empty(&q->flush_data_in_flight) &&
        time_before(jiffies, q->flush_pending_since + FLUSH_PENDING_TIMEOUT))
        return false;

    request* first_rq = list_first_entry(pending, request, flush.list);
    blk_rq_init(q, &q->flush_rq);
    q->flush_rq.cmd_type = REQ_TYPE_FS;
    q->flush_rq.cmd_flags = REQ_WRITE | REQ_SYNC | REQ_NOIDLE | REQ_FLUSH | REQ_FLUSH_SEQ;
    static_assert((REQ_WRITE | REQ_SYNC | REQ_NOIDLE | REQ_FLUSH | REQ_FLUSH_SEQ) == 0x8001411);
    q->flush_rq.rq_disk = first_rq->rq_disk;
    q->flush_rq.end_io = flush_end_io;

    // From 0 and 0 the pending index becomes 1: list 0 now belongs to this flush, and newcomers
    // gather on list 1.
    q->flush_pending_idx ^= 1;
    list_add_tail(&q->flush_rq.queuelist, &q->queue_head);
    return true;
}

// Marks the given steps done and moves the request to its next one; an error skips straight to the
// end. Runs under the queue lock.
bool blk_flush_complete_seq(request* rq, unsigned int seq, int error)
{
    request_queue* q = rq->q;
    list_head* pending = &q->flush_queue[q->flush_pending_idx];
    bool queued = false;

    BUG_ON(rq->flush.seq & seq);
    rq->flush.seq |= seq;
    if (likely(!error))
        seq = blk_flush_cur_seq(rq);
    else
        seq = REQ_FSEQ_DONE;

    switch (seq) {
    case REQ_FSEQ_PREFLUSH:
    case REQ_FSEQ_POSTFLUSH:
        if (list_empty(pending))
            q->flush_pending_since = jiffies;
        list_move_tail(&rq->flush.list, pending);
        break;
    case REQ_FSEQ_DATA:
        list_move_tail(&rq->flush.list, &q->flush_data_in_flight);
        list_add(&rq->queuelist, &q->queue_head);
        queued = true;
        break;
    case REQ_FSEQ_DONE:
        BUG_ON(!list_empty(&rq->queuelist));
        list_del_init(&rq->flush.list);
        blk_flush_restore_request(rq);
        __blk_end_request_all(rq, error);
        break;
    default:
        BUG();
    }
    // The bitwise or makes sure that blk_kick_flush runs even when queued is already true.
    return blk_kick_flush(q) | queued;
}

void flush_end_io(request* flush_rq, int error)
{
    request_queue* q = flush_rq->q;
    bool queued = false;

    BUG_ON(q->flush_pending_idx == q->flush_running_idx);
    list_head* running = &q->flush_queue[q->flush_running_idx];
    // Toggled before the walk, so that the indexes match again and blk_kick_flush can issue the
    // next flush. Requests needing another flush move to the other list, hence the safe iteration.
    q->flush_running_idx ^= 1;
    elv_completed_request(q, flush_rq);

    list_head* pos;
    list_head* n;
    list_for_each_safe(pos, n, running) {
        request* rq = list_entry(pos, request, flush.list);
        unsigned int seq = blk_flush_cur_seq(rq);
        BUG_ON(seq != REQ_FSEQ_PREFLUSH && seq != REQ_FSEQ_POSTFLUSH);
        queued |= blk_flush_complete_seq(rq, seq, error);
    }
    if (queued || q->flush_queue_delayed)
        blk_run_queue_async(q);
    q->flush_queue_delayed = 0;
}

void flush_data_end_io(request* rq, int error)
{
    request_queue* q = rq->q;
    if (blk_flush_complete_seq(rq, REQ_FSEQ_DATA, error))
        blk_run_queue_async(q);
}

}  // namespace

void blk_insert_flush(request* rq)
{
    request_queue* q = rq->q;
    unsigned int fflags = q->flush_flags;
    unsigned int policy = blk_flush_policy(fflags, rq);

    // The driver sees REQ_FLUSH only on the shared flush request, and REQ_FUA only if the device
    // supports it.
    rq->cmd_flags &= ~REQ_FLUSH;
    if (!(fflags & REQ_FUA))
        rq->cmd_flags &= ~REQ_FUA;

    if (!policy) {
        __blk_end_request_all(rq, 0);
        return;
    }

    // blk_flush_restore_request recovers the bio from biotail, which works only for a single bio.
    BUG_ON(rq->bio != rq->biotail);

    if ((policy & REQ_FSEQ_DATA) && !(policy & (REQ_FSEQ_PREFLUSH | REQ_FSEQ_POSTFLUSH))) {
        list_add_tail(&rq->queuelist, &q->queue_head);
        return;
    }

    rq->flush.seq = 0;
    INIT_LIST_HEAD(&rq->flush.list);
    rq->cmd_flags |= REQ_FLUSH_SEQ;
    rq->flush.saved_end_io = rq->end_io;
    rq->end_io = flush_data_end_io;

    // Unneeded steps count as done from the start: a policy of 6 gives a seq of 1, so the data
    // step comes first.
    blk_flush_complete_seq(rq, REQ_FSEQ_ACTIONS & ~policy, 0);
}

// Requests waiting for a flush go back to the dispatch list as ordinary ones. Those in their data
// step have already been dispatched, so they are only restored.
void blk_abort_flushes(request_queue* q)
{
    list_head* pos;
    list_head* n;
    list_for_each_safe(pos, n, &q->flush_data_in_flight) {
        request* rq = list_entry(pos, request, flush.list);
        list_del_init(&rq->flush.list);
        blk_flush_restore_request(rq);
    }
    for (int i = 0; i < 2; i++) {
        list_for_each_safe(pos, n, &q->flush_queue[i]) {
            request* rq = list_entry(pos, request, flush.list);
            list_del_init(&rq->flush.list);
            blk_flush_restore_request(rq);
            list_add_tail(&rq->queuelist, &q->queue_head);
        }
    }
}

static void bio_end_flush(bio* b, int err)
{
    if (err)
        bio_clear_flag(b, BIO_UPTODATE);
    if (b->bi_private)
        complete(static_cast<completion*>(b->bi_private));
    bio_put(b);
}

// Empties the device's write cache and waits for it.  A device without one
// completes the empty flush at once.
int blkdev_issue_flush(block_device* bdev, gfp_t gfp_mask, sector_t* error_sector)
{
    if (!bdev->bd_disk)
        return -ENXIO;
    request_queue* q = bdev_get_queue(bdev);
    if (!q || !q->make_request_fn)
        return -ENXIO;

    DECLARE_COMPLETION_ONSTACK(wait);
    bio* b = bio_alloc(gfp_mask, 0);
    b->bi_end_io = bio_end_flush;
    b->bi_bdev = bdev;
    b->bi_private = &wait;

    // The completion handler drops one reference; this second one keeps the bio readable after the
    // wait.
    bio_get(b);
    submit_bio(WRITE_FLUSH, b);
    wait_for_completion_io(&wait);

    // Drivers that know the failing sector leave it in the bio.
    if (error_sector)
        *error_sector = b->bi_sector;
    int ret = bio_flagged(b, BIO_UPTODATE) ? 0 : -EIO;
    bio_put(b);
    return ret;
}
