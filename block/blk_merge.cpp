// Whether bios and requests may become one, and the physical segments a
// request needs.
#include <drelm/blkdev.h>
#include <drelm/elevator.h>
#include <drelm/mm.h>
#include <drelm/scatterlist.h>
#include <drelm/string.h>
#include <drelm/jiffies.h>
#include <drelm/bug.h>
#include <drelm/init.h>
#include <drelm/errno.h>
#include "blk.h"

// Decides whether a bio may join a request or two requests may become one, keeps the segment
// count, and turns the result into a scatter list. blk_rq_merge_ok and blk_try_merge check kind
// and position; ll_back_merge_fn and ll_front_merge_fn check size and segment limits and raise the
// count, but leave linking the bio to their caller. attempt_merge joins two requests completely
// and releases the second. The request merge relies on the front and back segment sizes that
// __blk_recalc_rq_segments caches in the bios.
static phys_addr_t bvec_phys(const bio_vec* v)
{
    return (phys_addr_t)page_to_pfn(v->bv_page) * PAGE_SIZE + v->bv_offset;
}

// Order matters: b must begin at the very byte where a ends.
static bool biovec_phys_mergeable(const bio_vec* a, const bio_vec* b)
{
    return bvec_phys(a) + a->bv_len == bvec_phys(b);
}

// The joined run of the two vectors stays inside one boundary of the mask.
static bool biovec_seg_boundary(request_queue* q, const bio_vec* a, const bio_vec* b)
{
    // With a mask of 0xffff, two 0x1000-byte vectors from 0xf000 end at 0x10fff and cross a
    // boundary, so they may not join; two of 0x800 bytes end at 0xffff and may.
    unsigned long mask = queue_segment_boundary(q);
    unsigned long start = (unsigned long)bvec_phys(a);
    unsigned long end = start + a->bv_len + b->bv_len - 1;
    return (start | mask) == (end | mask);
}

// Counts over the whole chain from first, joining vectors across bio borders too. As a side effect
// it records the first segment's size in the first bio and the last segment's size in the last
// bio, which ll_merge_requests_fn uses to judge the seam.
static unsigned int __blk_recalc_rq_segments(request_queue* q, bio* first)
{
    if (!first)
        return 0;
    const bool cluster = q->limits.cluster;
    unsigned int seg_size = 0, nr_phys_segs = 0;
    bio_vec* bvprv = nullptr;
    bool high = false, highprv = true;
    bio* fbio = first;
    bio* bbio = first;

    for (bio* b = first; b; b = b->bi_next) {
        bbio = b;
        for (unsigned int i = b->bi_idx; i < b->bi_vcnt; i++) {
            bio_vec* bv = &b->bi_io_vec[i];
            // A page above the bounce limit, and the one after it, always
            // start a segment of their own.
            high = page_to_pfn(bv->bv_page) > queue_bounce_pfn(q);
            if (!high && !highprv && cluster && bvprv) {
                if (seg_size + bv->bv_len <= queue_max_segment_size(q) && biovec_phys_mergeable(bvprv, bv) &&
                    biovec_seg_boundary(q, bvprv, bv)) {
                    seg_size += bv->bv_len;
                    bvprv = bv;
                    continue;
                }
            }
            // The first segment's final size is known only when a second one opens, so it is
            // stored then; the same test after the loop serves a chain with a single segment.
            if (nr_phys_segs == 1 && seg_size > fbio->bi_seg_front_size)
                fbio->bi_seg_front_size = seg_size;
            nr_phys_segs++;
            bvprv = bv;
            seg_size = bv->bv_len;
            highprv = high;
        }
    }
    if (nr_phys_segs == 1 && seg_size > fbio->bi_seg_front_size)
        fbio->bi_seg_front_size = seg_size;
    if (seg_size > bbio->bi_seg_back_size)
        bbio->bi_seg_back_size = seg_size;
    return nr_phys_segs;
}

void blk_recalc_rq_segments(request* rq)
{
    rq->nr_phys_segments = __blk_recalc_rq_segments(rq->q, rq->bio);
}

// The bio is unlinked for the count, as the walk would otherwise run on into the bios behind it.
void blk_recount_segments(request_queue* q, bio* b)
{
    bio* next = b->bi_next;
    b->bi_next = nullptr;
    b->bi_phys_segments = __blk_recalc_rq_segments(q, b);
    b->bi_next = next;
    bio_set_flag(b, BIO_SEG_VALID);
}

static unsigned int bio_phys_segs(request_queue* q, bio* b)
{
    if (!bio_flagged(b, BIO_SEG_VALID))
        blk_recount_segments(q, b);
    return b->bi_phys_segments;
}

static unsigned int rq_sector_limit(request_queue* q, request* rq)
{
    if (rq->cmd_type == REQ_TYPE_BLOCK_PC)
        return queue_max_hw_sectors(q);
    return blk_queue_get_max_sectors(q, rq->cmd_flags);
}

// Adds the bio's segments in full, without credit for a join at the seam, so the count may be too
// high but not too low for it. With a limit of 128, a request of 127 refuses a bio of 2.
static int ll_new_hw_segment(request_queue* q, request* req, bio* b)
{
    unsigned int nr = bio_phys_segs(q, b);
    if (req->nr_phys_segments + nr > queue_max_segments(q)) {
        // A full request is marked and dropped as the queue's merge hint, so that it is not
        // offered for merging again.
        req->cmd_flags |= REQ_NOMERGE;
        if (req == q->last_merge)
            q->last_merge = nullptr;
        return 0;
    }
    req->nr_phys_segments += nr;
    return 1;
}

int ll_back_merge_fn(request_queue* q, request* req, bio* b)
{
    if (blk_rq_sectors(req) + bio_sectors(b) > rq_sector_limit(q, req)) {
        req->cmd_flags |= REQ_NOMERGE;
        if (req == q->last_merge)
            q->last_merge = nullptr;
        return 0;
    }
    // Called for its side effect: if the tail bio's count is stale, the recount also fills in its
    // cached segment sizes.
    bio_phys_segs(q, req->biotail);
    return ll_new_hw_segment(q, req, b);
}

int ll_front_merge_fn(request_queue* q, request* req, bio* b)
{
    if (blk_rq_sectors(req) + bio_sectors(b) > rq_sector_limit(q, req)) {
        req->cmd_flags |= REQ_NOMERGE;
        if (req == q->last_merge)
            q->last_merge = nullptr;
        return 0;
    }
    // The front merge refreshes the head bio instead, the one the new bio will sit next to.
    bio_phys_segs(q, req->bio);
    return ll_new_hw_segment(q, req, b);
}

// WRITE SAME repeats one block over its range, so two of them can merge only if they point at the
// same page and offset; comparing addresses avoids reading the data.
static bool same_write_same_data(bio* a, bio* b)
{
    if (!bio_has_data(a) && !bio_has_data(b))
        return true;
    if (!bio_has_data(a) || !bio_has_data(b))
        return false;
    return a->bi_io_vec->bv_page == b->bi_io_vec->bv_page && a->bi_io_vec->bv_offset == b->bi_io_vec->bv_offset;
}

static constexpr unsigned int KIND_BITS = REQ_WRITE | REQ_DISCARD | REQ_SECURE | REQ_WRITE_SAME;

// Checks kind, disk and flags only. Position is left to blk_try_merge and the size limits to the
// ll_ functions.
bool blk_rq_merge_ok(request* rq, bio* b)
{
    if (!rq_mergeable(rq) || (b->bi_rw & REQ_NOMERGE_FLAGS))
        return false;
    if ((rq->cmd_flags & KIND_BITS) != (b->bi_rw & KIND_BITS))
        return false;
    if (!b->bi_bdev || rq->rq_disk != b->bi_bdev->bd_disk || rq->special)
        return false;
    if ((rq->cmd_flags & REQ_WRITE_SAME) && !same_write_same_data(rq->bio, b))
        return false;
    return true;
}

// For a request at sector 100 with 8 sectors, a bio at 108 is a back merge and an 8-sector bio at
// 92 is a front merge.
int blk_try_merge(request* rq, bio* b)
{
    if (blk_rq_pos(rq) + blk_rq_sectors(rq) == b->bi_sector)
        return ELEVATOR_BACK_MERGE;
    if (blk_rq_pos(rq) - bio_sectors(b) == b->bi_sector)
        return ELEVATOR_FRONT_MERGE;
    return ELEVATOR_NO_MERGE;
}

// Copies the request's fail-fast bits into its bios, so that they survive a merge with a request
// whose bits differ. A request already marked is left alone, as its bios may differ from one
// another.
void blk_rq_set_mixed_merge(request* rq)
{
    unsigned int ff = rq->cmd_flags & REQ_FAILFAST_MASK;
    if (rq->cmd_flags & REQ_MIXED_MERGE)
        return;
    // From now on every bio carries its own fail-fast bits.
    for (bio* b = rq->bio; b; b = b->bi_next) {
        WARN_ON_ONCE((b->bi_rw & REQ_FAILFAST_MASK) && (b->bi_rw & REQ_FAILFAST_MASK) != ff);
        b->bi_rw |= ff;
    }
    rq->cmd_flags |= REQ_MIXED_MERGE;
}

static int ll_merge_requests_fn(request_queue* q, request* req, request* next)
{
    if (req->special || next->special)
        return 0;
    if (blk_rq_sectors(req) + blk_rq_sectors(next) > rq_sector_limit(q, req))
        return 0;

    int total = req->nr_phys_segments + next->nr_phys_segments;
    if (q->limits.cluster) {
        // Only the segments that meet at the seam matter: the last of req and the first of next.
        unsigned int seg_size = req->biotail->bi_seg_back_size + next->bio->bi_seg_front_size;
        bool join = seg_size <= queue_max_segment_size(q);
        if (join && bio_has_data(req->biotail)) {
            bio_vec* last = &req->biotail->bi_io_vec[req->biotail->bi_vcnt - 1];
            bio_vec* first = bio_iovec(next->bio);
            join = bio_has_data(next->bio) && biovec_phys_mergeable(last, first) &&
                   biovec_seg_boundary(q, last, first);
        }
        if (join) {
            // If req is a single segment, its front segment is now the joined one, so its cached
            // front size grows; likewise the back size for next. Segments of 4096 and 8192 bytes
            // give 12288.
            if (req->nr_phys_segments == 1)
                req->bio->bi_seg_front_size = seg_size;
            if (next->nr_phys_segments == 1)
                next->biotail->bi_seg_back_size = seg_size;
            // Joined at the seam, requests of 3 and 2 segments need 4 entries rather than 5.
            total--;
        }
    }
    if (total > queue_max_segments(q))
        return 0;
    req->nr_phys_segments = total;
    return 1;
}

// The absorbed request will not complete by itself, so its in-flight count and its partition
// reference are given up here.
static void blk_account_io_merge(request* req)
{
    if (!blk_rq_accounted(req))
        return;
    unsigned long flags;
    local_irq_save(flags);
    hd_struct* part = req->part;
    part_round_stats(smp_processor_id(), part);
    part_dec_in_flight(part, rq_data_dir(req));
    hd_struct_put(part);
    local_irq_restore(flags);
}

// Returns 1 if next was absorbed, after which the caller must not use next; 0 means that the two
// stay separate. The checks that can refuse all come before the bio lists are touched.
static int attempt_merge(request_queue* q, request* req, request* next)
{
    if (!rq_mergeable(req) || !rq_mergeable(next))
        return 0;
    constexpr unsigned int kinds = REQ_DISCARD | REQ_SECURE | REQ_WRITE_SAME;
    if ((req->cmd_flags & kinds) != (next->cmd_flags & kinds))
        return 0;
    if (blk_rq_pos(req) + blk_rq_sectors(req) != blk_rq_pos(next))
        return 0;
    if (rq_data_dir(req) != rq_data_dir(next) || req->rq_disk != next->rq_disk || next->special)
        return 0;
    if ((req->cmd_flags & REQ_WRITE_SAME) && !same_write_same_data(req->bio, next->bio))
        return 0;
    if (!ll_merge_requests_fn(q, req, next))
        return 0;

    // Fail-fast bits need not match: when they differ, or either side is already mixed, both
    // requests move them into their bios first.
    if (((req->cmd_flags | next->cmd_flags) & REQ_MIXED_MERGE) ||
        (req->cmd_flags & REQ_FAILFAST_MASK) != (next->cmd_flags & REQ_FAILFAST_MASK)) {
        blk_rq_set_mixed_merge(req);
        blk_rq_set_mixed_merge(next);
    }

    // The merged request keeps the earlier start time, so the older I/O does not look younger than
    // it is.
    if (time_after(req->start_time, next->start_time))
        req->start_time = next->start_time;

    req->biotail->bi_next = next->bio;
    req->biotail = next->biotail;
    req->__data_len += blk_rq_bytes(next);

    // The elevator and the accounting still need next, so both run before it is put.
    elv_merge_requests(q, req, next);
    blk_account_io_merge(next);

    req->ioprio = ioprio_best(req->ioprio, next->ioprio);
    if (next->cpu != -1)
        req->cpu = next->cpu;

    // The bios now belong to req, so next must let go of them before it is released.
    next->bio = nullptr;
    __blk_put_request(q, next);
    return 1;
}

int attempt_back_merge(request_queue* q, request* rq)
{
    request* next = elv_latter_request(q, rq);
    return next ? attempt_merge(q, rq, next) : 0;
}

// Here the earlier request survives and rq is the one absorbed, so after a return of 1 the caller
// must not touch rq.
int attempt_front_merge(request_queue* q, request* rq)
{
    request* prev = elv_former_request(q, rq);
    return prev ? attempt_merge(q, prev, rq) : 0;
}

int blk_attempt_req_merge(request_queue* q, request* rq, request* next)
{
    return attempt_merge(q, rq, next);
}

// ---------------------------------------------------------------------------
// Scatter lists.

// Appends one vector: it extends the current entry where the device would
// see one run of memory, else it takes the next entry.
static void blk_segment_map_sg(request_queue* q, bio_vec* bvec, scatterlist* sglist, bio_vec** bvprv,
                               scatterlist** sg, int* nsegs)
{
    // Without clustering, or with no previous vector, the first test fails and each vector gets an
    // entry of its own.
    unsigned int nbytes = bvec->bv_len;
    if (*bvprv && q->limits.cluster && (*sg)->length + nbytes <= queue_max_segment_size(q) &&
        biovec_phys_mergeable(*bvprv, bvec) && biovec_seg_boundary(q, *bvprv, bvec)) {
        (*sg)->length += nbytes;
    } else {
        if (!*sg) {
            *sg = sglist;
        } else {
            // A table used before may still carry an end mark at this entry, and sg_next would
            // then return null.
            sg_unmark_end(*sg);
            *sg = sg_next(*sg);
        }
        sg_set_page(*sg, bvec->bv_page, nbytes, bvec->bv_offset);
        (*nsegs)++;
    }
    *bvprv = bvec;
}

// sglist must have room for the request's segments, plus one entry if the drain buffer is added.
// Returns the number of entries used, which is 0 for a request without data or drain.
int blk_rq_map_sg(request_queue* q, request* rq, scatterlist* sglist)
{
    bio_vec* bvprv = nullptr;
    scatterlist* sg = nullptr;
    int nsegs = 0;

    for (bio* b = rq->bio; b; b = b->bi_next)
        for (unsigned int i = b->bi_idx; i < b->bi_vcnt; i++)
            blk_segment_map_sg(q, &b->bi_io_vec[i], sglist, &bvprv, &sg, &nsegs);

    if (unlikely(rq->cmd_flags & REQ_COPY_USER) && (blk_rq_bytes(rq) & q->dma_pad_mask) && sg) {
        // Rounds the length up to the pad boundary: with a mask of 3 and 510 bytes, 3 & ~510 is 1,
        // so 2 bytes are added, giving 512. The extra goes into extra_len and leaves the data
        // length as it was.
        unsigned int pad_len = (q->dma_pad_mask & ~blk_rq_bytes(rq)) + 1;
        sg->length += pad_len;
        rq->extra_len += pad_len;
    }

    // The drain buffer gets an entry of its own after the data. It is zeroed for writes, since the
    // device may read from it.
    if (q->dma_drain_size && q->dma_drain_needed && q->dma_drain_needed(rq)) {
        if (rq->cmd_flags & REQ_WRITE)
            memset(q->dma_drain_buffer, 0, q->dma_drain_size);
        if (!sg) {
            sg = sglist;
        } else {
            sg_unmark_end(sg);
            sg = sg_next(sg);
        }
        sg_set_page(sg, virt_to_page(q->dma_drain_buffer), q->dma_drain_size,
                    (unsigned long)q->dma_drain_buffer & (PAGE_SIZE - 1));
        nsegs++;
        rq->extra_len += q->dma_drain_size;
    }

    // sg is null when nothing was mapped, and then there is no entry to mark.
    if (sg)
        sg_mark_end(sg);
    return nsegs;
}

int blk_bio_map_sg(request_queue* q, bio* b, scatterlist* sglist)
{
    bio_vec* bvprv = nullptr;
    scatterlist* sg = nullptr;
    int nsegs = 0;
    for (unsigned int i = b->bi_idx; i < b->bi_vcnt; i++)
        blk_segment_map_sg(q, &b->bi_io_vec[i], sglist, &bvprv, &sg, &nsegs);
    if (sg)
        sg_mark_end(sg);
    // More entries than the bio's cached count could overrun a table sized by it; a count of zero
    // skips the check.
    BUG_ON(b->bi_phys_segments && nsegs > (int)b->bi_phys_segments);
    return nsegs;
}
