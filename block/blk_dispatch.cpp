// The driver side of a request queue: taking requests off the dispatch list,
// reporting progress byte by byte and finishing requests.
#include <drelm/blkdev.h>
#include <drelm/elevator.h>
#include <drelm/bio.h>
#include <drelm/mm.h>
#include <drelm/printk.h>
#include <drelm/ratelimit.h>
#include <drelm/bug.h>
#include <drelm/jiffies.h>
#include <drelm/writeback.h>
#include <drelm/irqflags.h>
#include <drelm/kernel.h>
#include <drelm/random.h>
#include <asm/cacheflush.h>
#include <drelm/init.h>
#include <drelm/errno.h>
#include "blk.h"

// ---------------------------------------------------------------------------
// Dispatch.

request* blk_peek_request(request_queue* q)
{
    request* rq;
    for (;;) {
        if (list_empty(&q->queue_head)) {
            // A flush waiting behind a running one on a device that cannot
            // queue flushes holds everything back until the first ends.
            if (q->flush_pending_idx != q->flush_running_idx && q->flush_not_queueable) {
                // flush_end_io looks at this mark and restarts the queue, so requests held back
                // here do not wait for an unrelated queue run.
                q->flush_queue_delayed = 1;
                return nullptr;
            }
            // A scheduler being switched in holds nothing until its data
            // are set up.
            if (unlikely(blk_queue_dying(q)) || !q->elevator || !q->elevator->elevator_data ||
                !q->elevator->type->ops.elevator_dispatch_fn(q, 0))
                return nullptr;
            continue;
        }
        rq = rq_entry(q->queue_head.next);

        // A request stays at the head until blk_start_request takes it off, so it may be peeked
        // repeatedly. REQ_STARTED keeps the scheduler's activation hook to the first look.
        if (!(rq->cmd_flags & REQ_STARTED)) {
            if (rq->cmd_flags & REQ_SORTED) {
                elevator_queue* e = q->elevator;
                if (e->type->ops.elevator_activate_req_fn)
                    e->type->ops.elevator_activate_req_fn(q, rq);
            }
            rq->cmd_flags |= REQ_STARTED;
        }

        // While a boundary request is set, end_sector stays put until that request itself is
        // reached, which also clears the boundary.
        if (!q->boundary_rq || q->boundary_rq == rq) {
            q->end_sector = rq_end_sector(rq);
            q->boundary_rq = nullptr;
        }

        if (rq->cmd_flags & REQ_DONTPREP)
            return rq;

        // Room for the drain segment, taken back when the request is deferred.
        if (q->dma_drain_size && blk_rq_bytes(rq))
            rq->nr_phys_segments++;

        if (!q->prep_rq_fn)
            return rq;

        int ret = q->prep_rq_fn(q, rq);
        if (ret == BLKPREP_OK)
            return rq;
        // A deferred request stays queued and comes through here again. Three segments became four
        // above and go back to three, or the next try would reach five. If the hook set
        // REQ_DONTPREP, the next peek returns before the increment, so the extra segment must
        // stay.
        if (ret == BLKPREP_DEFER) {
            if (q->dma_drain_size && blk_rq_bytes(rq) && !(rq->cmd_flags & REQ_DONTPREP))
                rq->nr_phys_segments--;
            return nullptr;
        }
        if (ret == BLKPREP_KILL) {
            rq->cmd_flags |= REQ_QUIET;
            // Starting the request takes it off the dispatch list, without which
            // blk_finish_request would hit its BUG_ON. The ending call takes no lock, so callers
            // of the peek must already hold the queue lock.
            blk_start_request(rq);
            __blk_end_request_all(rq, -EIO);
            continue;
        }
        printk(KERN_ERR "%s: bad return=%d\n", __func__, ret);
        return rq;
    }
}

// list_del_init leaves queuelist empty, which is how blk_requeue_request and blk_finish_request
// recognise a request that is no longer queued.
static void blk_dequeue_request(request* rq)
{
    request_queue* q = rq->q;
    BUG_ON(list_empty(&rq->queuelist));
    BUG_ON(!hlist_unhashed(&rq->hash));
    list_del_init(&rq->queuelist);
    if (blk_rq_is_fs(rq) && blk_rq_started(rq))
        q->in_flight[rq_is_sync(rq)]++;
}

// Hands the request to the driver, which then owes a completion or a requeue; both delete the
// timer armed here. The residual count starts at the full length, also for the paired request.
void blk_start_request(request* req)
{
    blk_dequeue_request(req);
    req->resid_len = blk_rq_bytes(req);
    if (req->next_rq)
        req->next_rq->resid_len = blk_rq_bytes(req->next_rq);
    blk_add_timer(req);
}

// Null does not mean that the queue is empty: the prep hook may have deferred the head request, or
// a running flush may be holding the queue back.
request* blk_fetch_request(request_queue* q)
{
    request* rq = blk_peek_request(q);
    if (rq)
        blk_start_request(rq);
    return rq;
}

// Undoes the start of a request that is off the dispatch list. The timer goes first, then the
// completion mark is cleared so that the request can be completed after its next start.
void blk_requeue_request(request_queue* q, request* rq)
{
    blk_delete_timer(rq);
    blk_clear_rq_complete(rq);
    if (blk_rq_tagged(rq))
        blk_queue_end_tag(q, rq);
    BUG_ON(!list_empty(&rq->queuelist));
    elv_requeue_request(q, rq);
}

void blk_unprep_request(request* req)
{
    request_queue* q = req->q;
    req->cmd_flags &= ~REQ_DONTPREP;
    if (q->unprep_rq_fn)
        q->unprep_rq_fn(q, req);
}

int blk_lld_busy(request_queue* q)
{
    return q->lld_busy_fn ? q->lld_busy_fn(q) : 0;
}

// ---------------------------------------------------------------------------
// Progress.

static void req_bio_endio(request* rq, bio* b, unsigned int nbytes, int error)
{
    // A cleared BIO_UPTODATE outlives partial completions: if the first half of a bio fails and
    // the second succeeds, the bio still ends with -EIO.
    if (error)
        bio_clear_flag(b, BIO_UPTODATE);
    else if (!bio_flagged(b, BIO_UPTODATE))
        error = -EIO;

    // bi_size is unsigned, so subtracting more than is left would wrap to a huge remainder.
    if (unlikely(nbytes > b->bi_size)) {
        printk(KERN_ERR "%s: want %u bytes done, %u left\n", __func__, nbytes, b->bi_size);
        nbytes = b->bi_size;
    }
    if (unlikely(rq->cmd_flags & REQ_QUIET))
        bio_set_flag(b, BIO_QUIET);

    // With 4096 of 8192 bytes done, a bio at sector 100 becomes 4096 bytes at sector 108.
    b->bi_size -= nbytes;
    b->bi_sector += nbytes >> 9;

    // Within a flush sequence a finished bio is held back. blk_flush_complete_seq later restores
    // the request and completes it again with no bytes left, which comes through here with the
    // flag cleared and ends the bio.
    if (b->bi_size == 0 && !(rq->cmd_flags & REQ_FLUSH_SEQ))
        bio_endio(b, error);
}

struct end_request_kind {
    int error;
    const char* text;
};
static constexpr end_request_kind end_request_kinds[] = {
    {-ENOLINK, "recoverable transport"},
    {-EREMOTEIO, "critical target"},
    {-EBADE, "critical nexus"},
};

// Interrupts stay off so that the CPU number and the counter update belong together.
static void blk_account_io_completion(request* req, unsigned int bytes)
{
    if (!blk_rq_accounted(req))
        return;
    int rw = rq_data_dir(req);
    unsigned long flags;
    local_irq_save(flags);
    part_stat_add(smp_processor_id(), req->part, sectors[rw], bytes >> 9);
    local_irq_restore(flags);
}

// Ends finished bios from the front and trims the first unfinished one in place, so the request
// then describes just the remaining data. Returns true while data are left. The request is neither
// freed nor finished here; on false the callers go on to blk_finish_request.
bool blk_update_request(request* req, int error, unsigned int nr_bytes)
{
    int total_bytes = 0, bio_nbytes = 0, next_idx = 0;
    bio* b;

    if (!req->bio)
        return false;

    if (req->cmd_type == REQ_TYPE_FS)
        req->errors = 0;

    if (error && req->cmd_type == REQ_TYPE_FS && !(req->cmd_flags & REQ_QUIET)) {
        // The limiter is static, so all devices share its ten messages per five seconds.
        static DEFINE_RATELIMIT_STATE(end_rs, 5 * HZ, 10);
        const char* kind = "I/O";
        for (const end_request_kind& k : end_request_kinds)
            if (k.error == error)
                kind = k.text;
        if (__ratelimit(&end_rs))
            printk(KERN_ERR "end_request: %s error, dev %s, sector %llu\n", kind,
                   req->rq_disk ? req->rq_disk->disk_name : "?", (unsigned long long)blk_rq_pos(req));
    }

    blk_account_io_completion(req, nr_bytes);

    // Take one bio with two 4096-byte vectors and nr_bytes of 6144. The first pass consumes vector
    // 0, leaving next_idx 1 and nr_bytes 2048. The second finds vector 1 larger than that, raises
    // bio_nbytes and total_bytes to 6144 and leaves the loop with nr_bytes still 2048.
    while ((b = req->bio) != nullptr) {
        int nbytes;
        if (nr_bytes >= b->bi_size) {
            // The request moves on before the bio is ended, because the bio may be gone once its
            // owner has been told.
            req->bio = b->bi_next;
            nbytes = b->bi_size;
            req_bio_endio(req, b, nbytes, error);
            next_idx = 0;
            bio_nbytes = 0;
        } else {
            int idx = b->bi_idx + next_idx;
            // bi_size promises more data than the vectors hold; stopping avoids reading past the
            // vector table.
            if (unlikely(idx >= b->bi_vcnt)) {
                blk_dump_rq_flags(req, "__end_that");
                printk(KERN_ERR "%s: bio idx %d >= vcnt %d\n", __func__, idx, b->bi_vcnt);
                break;
            }
            nbytes = bio_iovec_idx(b, idx)->bv_len;
            if (unlikely(nbytes > (int)nr_bytes)) {
                // Part of this vector is done; the rest stays in the bio.
                bio_nbytes += nr_bytes;
                total_bytes += nr_bytes;
                break;
            }
            next_idx++;
            bio_nbytes += nbytes;
        }
        total_bytes += nbytes;
        nr_bytes -= nbytes;

        b = req->bio;
        if (b && unlikely(nr_bytes <= 0))
            break;
    }

    if (!req->bio) {
        req->__data_len = 0;
        return false;
    }

    // In the example above, bi_idx moves up by one and vector 1 is left with offset and length
    // changed by 2048. If the bytes ran out exactly at a vector's end, nr_bytes is zero and the
    // next vector stays whole.
    if (bio_nbytes) {
        req_bio_endio(req, b, bio_nbytes, error);
        b->bi_idx += next_idx;
        bio_iovec(b)->bv_offset += nr_bytes;
        bio_iovec(b)->bv_len -= nr_bytes;
    }

    req->__data_len -= total_bytes;
    req->buffer = bio_has_data(req->bio) ? static_cast<char*>(bio_data(req->bio)) : nullptr;
    if (req->cmd_type == REQ_TYPE_FS)
        req->__sector += total_bytes >> 9;
    // Merged bios may differ in their fail-fast bits, so the request takes over those of the bio
    // now in front.
    if (req->cmd_flags & REQ_MIXED_MERGE) {
        req->cmd_flags &= ~REQ_FAILFAST_MASK;
        req->cmd_flags |= req->bio->bi_rw & REQ_FAILFAST_MASK;
    }
    // The total can never be less than the current segment. If it is, the length is raised to that
    // segment after logging.
    if (blk_rq_bytes(req) < blk_rq_cur_bytes(req)) {
        blk_dump_rq_flags(req, "request botched");
        req->__data_len = blk_rq_cur_bytes(req);
    }
    blk_recalc_rq_segments(req);
    return true;
}

// The paired request makes no progress until the main one is wholly done, since the first return
// skips it.
static bool blk_update_bidi_request(request* rq, int error, unsigned int nr_bytes, unsigned int bidi_bytes)
{
    if (blk_update_request(rq, error, nr_bytes))
        return true;
    if (unlikely(rq->next_rq) && blk_update_request(rq->next_rq, error, bidi_bytes))
        return true;
    // The completion time of the whole request feeds the random pool.
    if (blk_queue_add_random(rq->q))
        add_disk_randomness(rq->rq_disk);
    return false;
}

// The data step of a flush sequence also passes through blk_finish_request. Skipping it here means
// the request is counted, and its partition reference dropped, just once, at the real end.
static void blk_account_io_done(request* req)
{
    if (!blk_rq_accounted(req) || (req->cmd_flags & REQ_FLUSH_SEQ))
        return;
    unsigned long duration = jiffies - req->start_time;
    int rw = rq_data_dir(req);
    hd_struct* part = req->part;
    unsigned long flags;
    local_irq_save(flags);
    int cpu = smp_processor_id();
    part_stat_inc(cpu, part, ios[rw]);
    part_stat_add(cpu, part, ticks[rw], duration);
    part_round_stats(cpu, part);
    part_dec_in_flight(part, rw);
    hd_struct_put(part);
    local_irq_restore(flags);
}

// Needs the queue lock. Tag, timer, preparation and accounting are dealt with before end_io,
// because that callback may drop the last reference, as blk_end_sync_rq can. Without a callback
// the references are dropped here, the paired request's first, as its pointer lives in this one.
void blk_finish_request(request* req, int error)
{
    if (blk_rq_tagged(req))
        blk_queue_end_tag(req->q, req);
    BUG_ON(!list_empty(&req->queuelist));

    if (unlikely(laptop_mode) && req->cmd_type == REQ_TYPE_FS)
        laptop_io_completion(&req->q->backing_dev_info);

    blk_delete_timer(req);

    if (req->cmd_flags & REQ_DONTPREP)
        blk_unprep_request(req);

    blk_account_io_done(req);

    if (req->end_io) {
        req->end_io(req, error);
    } else {
        if (req->next_rq)
            __blk_put_request(req->next_rq->q, req->next_rq);
        __blk_put_request(req->q, req);
    }
}

static bool blk_end_bidi_request(request* rq, int error, unsigned int nr_bytes, unsigned int bidi_bytes)
{
    // The queue is read up front: the request may be freed by the time the lock is released. The
    // lock is taken only once no data are left.
    request_queue* q = rq->q;
    if (blk_update_bidi_request(rq, error, nr_bytes, bidi_bytes))
        return true;
    unsigned long flags;
    spin_lock_irqsave(q->queue_lock, flags);
    blk_finish_request(rq, error);
    spin_unlock_irqrestore(q->queue_lock, flags);
    return false;
}

// For callers that already hold the queue lock.
static bool __blk_end_bidi_request(request* rq, int error, unsigned int nr_bytes, unsigned int bidi_bytes)
{
    if (blk_update_bidi_request(rq, error, nr_bytes, bidi_bytes))
        return true;
    blk_finish_request(rq, error);
    return false;
}

// Gives the bytes that may be failed together. With three 4096-byte bios of which only the first
// two carry the request's fail-fast bits, the result is 8192. Without mixed merging it is the
// whole request.
unsigned int blk_rq_err_bytes(const request* rq)
{
    unsigned int ff = rq->cmd_flags & REQ_FAILFAST_MASK;
    if (!(rq->cmd_flags & REQ_MIXED_MERGE))
        return blk_rq_bytes(rq);
    // Fail the leading bios that carry at least the request's fail-fast bits.
    unsigned int bytes = 0;
    for (bio* b = rq->bio; b; b = b->bi_next) {
        if ((b->bi_rw & ff) != ff)
            break;
        bytes += b->bi_size;
    }
    // A zero result would let a caller that fails piece by piece loop without progress.
    BUG_ON(blk_rq_bytes(rq) && !bytes);
    return bytes;
}

static unsigned int bidi_bytes_of(request* rq) { return rq->next_rq ? blk_rq_bytes(rq->next_rq) : 0; }

// The paired request is passed zero bytes, so a pair with data in both directions stays pending
// here; blk_end_request_all covers both.
bool blk_end_request(request* rq, int error, unsigned int nr_bytes)
{
    return blk_end_bidi_request(rq, error, nr_bytes, 0);
}

void blk_end_request_all(request* rq, int error)
{
    bool pending = blk_end_bidi_request(rq, error, blk_rq_bytes(rq), bidi_bytes_of(rq));
    BUG_ON(pending);
}

bool blk_end_request_cur(request* rq, int error)
{
    return blk_end_request(rq, error, blk_rq_cur_bytes(rq));
}

bool blk_end_request_err(request* rq, int error)
{
    WARN_ON(error >= 0);
    return blk_end_request(rq, error, blk_rq_err_bytes(rq));
}

bool __blk_end_request(request* rq, int error, unsigned int nr_bytes)
{
    return __blk_end_bidi_request(rq, error, nr_bytes, 0);
}

void __blk_end_request_all(request* rq, int error)
{
    bool pending = __blk_end_bidi_request(rq, error, blk_rq_bytes(rq), bidi_bytes_of(rq));
    BUG_ON(pending);
}

bool __blk_end_request_cur(request* rq, int error)
{
    return __blk_end_request(rq, error, blk_rq_cur_bytes(rq));
}

bool __blk_end_request_err(request* rq, int error)
{
    WARN_ON(error >= 0);
    return __blk_end_request(rq, error, blk_rq_err_bytes(rq));
}

// ---------------------------------------------------------------------------
// Stacking drivers and small helpers.

int blk_rq_check_limits(request_queue* q, request* rq)
{
    if (!rq_mergeable(rq))
        return 0;
    if (blk_rq_sectors(rq) > blk_queue_get_max_sectors(q, rq->cmd_flags)) {
        printk(KERN_ERR "%s: over max size limit.\n", __func__);
        return -EIO;
    }
    // The stored count may have been made for another queue, so it is redone before being compared
    // with this one's limit.
    blk_recalc_rq_segments(rq);
    if (rq->nr_phys_segments > queue_max_segments(q)) {
        printk(KERN_ERR "%s: over max segments limit.\n", __func__);
        return -EIO;
    }
    return 0;
}

// Limits are checked before the lock is taken. On -EIO or -ENODEV the request has not been queued
// and remains the caller's.
int blk_insert_cloned_request(request_queue* q, request* rq)
{
    if (blk_rq_check_limits(q, rq))
        return -EIO;
    unsigned long flags;
    spin_lock_irqsave(q->queue_lock, flags);
    if (unlikely(blk_queue_dying(q))) {
        spin_unlock_irqrestore(q->queue_lock, flags);
        return -ENODEV;
    }
    BUG_ON(!list_empty(&rq->queuelist));
    blk_account_io_start(rq, true);
    int where = (rq->cmd_flags & (REQ_FLUSH | REQ_FUA)) ? ELEVATOR_INSERT_FLUSH : ELEVATOR_INSERT_BACK;
    __elv_add_request(q, rq, where);
    if (where == ELEVATOR_INSERT_FLUSH)
        __blk_run_queue(q);
    spin_unlock_irqrestore(q->queue_lock, flags);
    return 0;
}

// A clone of a request for a stacking driver: its own bios, cloned from a
// bio set, over the source's data.

int blk_rq_prep_clone(request* rq, request* rq_src, bio_set* bs, gfp_t gfp_mask,
                      int (*bio_ctr)(bio* clone, bio* src, void* data), void* data)
{
    blk_rq_init(nullptr, rq);
    if (!bs)
        bs = fs_bio_set;

    for (bio* bio_src = rq_src->bio; bio_src; bio_src = bio_src->bi_next) {
        bio* clone = bio_clone_bioset(bio_src, gfp_mask, bs);
        if (!clone)
            goto free_and_out;
        // The clone is not linked to the request yet, so the cleanup below would miss it.
        if (bio_ctr && bio_ctr(clone, bio_src, data)) {
            bio_put(clone);
            goto free_and_out;
        }
        if (rq->bio) {
            rq->biotail->bi_next = clone;
            rq->biotail = clone;
        } else {
            rq->bio = rq->biotail = clone;
        }
    }

    // The source's attributes, without the flags that tie it to its queue.
    rq->cpu = rq_src->cpu;
    // REQ_NOMERGE keeps other bios from being merged into the clone, which must go on matching its
    // source.
    rq->cmd_flags |= (rq_src->cmd_flags & REQ_COMMON_MASK) | REQ_NOMERGE;
    rq->cmd_type = rq_src->cmd_type;
    rq->__sector = blk_rq_pos(rq_src);
    rq->__data_len = blk_rq_bytes(rq_src);
    rq->nr_phys_segments = rq_src->nr_phys_segments;
    rq->ioprio = rq_src->ioprio;
    rq->extra_len = rq_src->extra_len;
    return 0;

// A refusal by the constructor is reported as -ENOMEM too, whatever it returned.
free_and_out:
    blk_rq_unprep_clone(rq);
    return -ENOMEM;
}

// Drops the clones' references and leaves rq->bio null, so a second call does nothing.
void blk_rq_unprep_clone(request* rq)
{
    bio* b;
    while ((b = rq->bio) != nullptr) {
        rq->bio = b->bi_next;
        bio_put(b);
    }
}

// The request must already have a bio with room for one vector. Every length and count is set to
// match the single page, on which no reference is taken here.
void blk_add_request_payload(request* rq, page* pg, unsigned int len)
{
    bio* b = rq->bio;
    b->bi_io_vec->bv_page = pg;
    b->bi_io_vec->bv_offset = 0;
    b->bi_io_vec->bv_len = len;
    b->bi_size = len;
    b->bi_vcnt = 1;
    b->bi_phys_segments = 1;
    rq->__data_len = rq->resid_len = len;
    rq->nr_phys_segments = 1;
    rq->buffer = static_cast<char*>(page_address(pg));
}

void blk_dump_rq_flags(request* rq, const char* msg)
{
    printk(KERN_INFO "%s: dev %s: type=%x, flags=%x\n", msg, rq->rq_disk ? rq->rq_disk->disk_name : "?",
           rq->cmd_type, rq->cmd_flags);
    printk(KERN_INFO "  sector %llu, nr/cnr %u/%u\n", (unsigned long long)blk_rq_pos(rq), blk_rq_sectors(rq),
           blk_rq_cur_sectors(rq));
    printk(KERN_INFO "  bio %p, biotail %p, buffer %p, len %u\n", rq->bio, rq->biotail, rq->buffer,
           blk_rq_bytes(rq));
    if (rq->cmd_type == REQ_TYPE_BLOCK_PC) {
        printk(KERN_INFO "  cdb: ");
        for (int bit = 0; bit < 16; bit++)
            printk(KERN_CONT "%02x ", rq->cmd[bit]);
        printk(KERN_CONT "\n");
    }
}

// Starting at bi_idx skips vectors that have already been completed.
void rq_flush_dcache_pages(request* rq)
{
    for (bio* b = rq->bio; b; b = b->bi_next)
        for (unsigned int i = b->bi_idx; i < b->bi_vcnt; i++)
            __flush_dcache_page(b->bi_io_vec[i].bv_page);
}
