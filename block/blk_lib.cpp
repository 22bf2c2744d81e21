// Discarding, writing one block over a range and zeroing a range of a
// block device: the range is split into bios within the queue's limits,
// all are submitted, and the caller waits for the last one, with a single
// result for the whole batch.
#include <drelm/bio.h>
#include <drelm/blkdev.h>
#include <drelm/completion.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/genhd.h>
#include <drelm/kernel.h>
#include <drelm/mm.h>
#include <drelm/printk.h>
#include <asm/pgtable.h>

namespace {

// The bios of one call: the count in flight (one extra held by the
// submitter until all are sent) and whether every one succeeded.
struct bio_batch {
    atomic_t done;
    unsigned long flags;
    completion* wait;

    explicit bio_batch(completion* w) : flags(1ul << BIO_UPTODATE), wait(w)
    {
        init_completion(w);
        atomic_set(&done, 1);
    }

    void add(bio* b)
    {
        b->bi_private = this;
        atomic_inc(&done);
    }

    // Drops the submitter's count and waits for the bios still in flight;
    // whether all of them succeeded.
    bool finish()
    {
        if (!atomic_dec_and_test(&done))
            wait_for_completion_io(wait);
        return test_bit(BIO_UPTODATE, &flags);
    }
};

void bio_batch_end_io(bio* b, int err)
{
    bio_batch* bb = static_cast<bio_batch*>(b->bi_private);

    // A piece the device does not support fails nothing by itself.
    if (err && err != -EOPNOTSUPP)
        clear_bit(BIO_UPTODATE, &bb->flags);
    if (atomic_dec_and_test(&bb->done))
        complete(bb->wait);
    bio_put(b);
}

// The discard alignment of the partition, or of the queue for a whole disk.
unsigned int discard_alignment_of(block_device* bdev, request_queue* q)
{
    if (bdev->bd_part && bdev->bd_part->partno)
        return bdev->bd_part->discard_alignment;
    return q->limits.discard_alignment;
}

// Writes zero pages over the range, as plain writes.
int write_zeroes(block_device* bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask)
{
    int ret = 0;
    completion wait;
    bio_batch bb(&wait);

    while (nr_sects != 0) {
        bio* b = bio_alloc(gfp_mask, (unsigned int)min<sector_t>(nr_sects, BIO_MAX_PAGES));
        if (!b) {
            ret = -ENOMEM;
            break;
        }
        b->bi_sector = sector;
        b->bi_bdev = bdev;
        b->bi_end_io = bio_batch_end_io;
        bb.add(b);

        while (nr_sects != 0) {
            unsigned int sz = (unsigned int)min<sector_t>(PAGE_SIZE >> 9, nr_sects);
            int added = bio_add_page(b, ZERO_PAGE(0), sz << 9, 0);
            nr_sects -= added >> 9;
            sector += added >> 9;
            if (added < (int)(sz << 9))
                break;
        }
        submit_bio(WRITE, b);
    }

    if (!bb.finish())
        return -EIO;
    return ret;
}

}  // namespace

extern "C" {

int blkdev_issue_discard(block_device* bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask,
                         unsigned long flags)
{
    request_queue* q = bdev_get_queue(bdev);
    if (!q)
        return -ENXIO;
    if (!blk_queue_discard(q))
        return -EOPNOTSUPP;

    // Pieces end on granularity boundaries shifted by the alignment.
    unsigned int granularity = max(q->limits.discard_granularity >> 9, 1u);
    unsigned int alignment = (discard_alignment_of(bdev, q) >> 9) % granularity;

    unsigned int max_discard_sectors = min(q->limits.max_discard_sectors, UINT_MAX >> 9);
    max_discard_sectors = min(max_discard_sectors, 0x7fffffu);
    max_discard_sectors -= max_discard_sectors % granularity;
    if (unlikely(!max_discard_sectors))
        return -EOPNOTSUPP;

    int type = REQ_WRITE | REQ_DISCARD;
    if (flags & BLKDEV_DISCARD_SECURE) {
        if (!blk_queue_secdiscard(q))
            return -EOPNOTSUPP;
        type |= REQ_SECURE;
    }

    int ret = 0;
    completion wait;
    bio_batch bb(&wait);
    blk_plug plug;
    blk_start_plug(&plug);
    while (nr_sects) {
        bio* b = bio_alloc(gfp_mask, 1);
        if (!b) {
            ret = -ENOMEM;
            break;
        }

        unsigned int req_sects = (unsigned int)min<sector_t>(nr_sects, max_discard_sectors);
        sector_t end_sect = sector + req_sects;
        if (req_sects < nr_sects && (end_sect % granularity) != alignment) {
            // Pull the end back to the boundary before it.
            sector_t rounded = end_sect - alignment;
            rounded -= rounded % granularity;
            end_sect = rounded + alignment;
            req_sects = (unsigned int)(end_sect - sector);
        }

        b->bi_sector = sector;
        b->bi_end_io = bio_batch_end_io;
        b->bi_bdev = bdev;
        b->bi_size = req_sects << 9;
        nr_sects -= req_sects;
        sector = end_sect;
        bb.add(b);
        submit_bio(type, b);
    }
    blk_finish_plug(&plug);

    if (!bb.finish())
        return -EIO;
    return ret;
}

int blkdev_issue_write_same(block_device* bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask, page* pg)
{
    request_queue* q = bdev_get_queue(bdev);
    if (!q)
        return -ENXIO;

    unsigned int max_write_same_sectors = min(q->limits.max_write_same_sectors, UINT_MAX >> 9);
    if (!max_write_same_sectors)
        return -EOPNOTSUPP;

    int ret = 0;
    completion wait;
    bio_batch bb(&wait);
    while (nr_sects) {
        bio* b = bio_alloc(gfp_mask, 1);
        if (!b) {
            ret = -ENOMEM;
            break;
        }

        b->bi_sector = sector;
        b->bi_end_io = bio_batch_end_io;
        b->bi_bdev = bdev;
        b->bi_vcnt = 1;
        b->bi_io_vec->bv_page = pg;
        b->bi_io_vec->bv_offset = 0;
        b->bi_io_vec->bv_len = bdev_logical_block_size(bdev);

        unsigned int n = (unsigned int)min<sector_t>(nr_sects, max_write_same_sectors);
        b->bi_size = n << 9;
        nr_sects -= n;
        sector += n;
        bb.add(b);
        submit_bio(REQ_WRITE | REQ_WRITE_SAME, b);
    }

    if (!bb.finish())
        return -ENOTSUPP;
    return ret;
}

// Uses WRITE SAME of the zero page where the device has it, and plain
// writes of zeros where it has not or where it failed.
int blkdev_issue_zeroout(block_device* bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask)
{
    request_queue* q = bdev_get_queue(bdev);
    if (q && q->limits.max_write_same_sectors) {
        if (!blkdev_issue_write_same(bdev, sector, nr_sects, gfp_mask, ZERO_PAGE(0)))
            return 0;
        // A device that refuses the command loses its limit and is zeroed
        // by plain writes from now on, as it is here: no fault.  One that
        // keeps it failed the writes themselves.
        if (q->limits.max_write_same_sectors) {
            char name[BDEVNAME_SIZE];
            bdevname(bdev, name);
            printk(KERN_WARNING "%s: WRITE SAME failed. Manually zeroing.\n", name);
        }
    }
    return write_zeroes(bdev, sector, nr_sects, gfp_mask);
}

}  // extern "C"

EXPORT_SYMBOL(blkdev_issue_discard);
EXPORT_SYMBOL(blkdev_issue_write_same);
EXPORT_SYMBOL(blkdev_issue_zeroout);
