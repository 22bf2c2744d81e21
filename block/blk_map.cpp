// Attaching bios to requests.
#include <drelm/blkdev.h>
#include <drelm/init.h>
#include <drelm/errno.h>
#include "blk.h"

void blk_rq_bio_prep(request_queue* q, request* rq, bio* b)
{
    // The kind of transfer comes from the bio.
    rq->cmd_flags |= b->bi_rw & REQ_WRITE;
    if (bio_has_data(b)) {
        rq->nr_phys_segments = b->bi_phys_segments = 0;
        rq->buffer = static_cast<char*>(bio_data(b));
        bio_clear_flag(b, BIO_SEG_VALID);
        blk_recount_segments(q, b);
        rq->nr_phys_segments = b->bi_phys_segments;
    }
    rq->__data_len = b->bi_size;
    rq->bio = rq->biotail = b;
    if (b->bi_bdev)
        rq->rq_disk = b->bi_bdev->bd_disk;
}
