// Writing zeros over a range of a block device, as bios of the shared
// zero page, waiting for all of them.
#include <drelm/bio.h>
#include <drelm/blkdev.h>
#include <drelm/completion.h>
#include <drelm/errno.h>
#include <drelm/mm.h>
#include <asm/pgtable.h>

namespace {

// The bios of one call: the count in flight (one extra held by the
// submitter until all are sent) and whether every one succeeded.
struct zeroout_batch {
    atomic_t in_flight;
    unsigned long flags;
    completion* wait;
};

void zeroout_end_io(bio* b, int err)
{
    zeroout_batch* bb = static_cast<zeroout_batch*>(b->bi_private);

    if (err)
        clear_bit(BIO_UPTODATE, &bb->flags);
    if (atomic_dec_and_test(&bb->in_flight))
        complete(bb->wait);
    bio_put(b);
}

}  // namespace

int blkdev_issue_zeroout(block_device* bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask)
{
    int ret = 0;
    zeroout_batch bb;
    completion wait;

    init_completion(&wait);
    atomic_set(&bb.in_flight, 1);
    bb.flags = 1UL << BIO_UPTODATE;
    bb.wait = &wait;

    while (nr_sects != 0) {
        sector_t vecs = (nr_sects + (PAGE_SIZE >> 9) - 1) / (PAGE_SIZE >> 9);
        bio* b = bio_alloc(gfp_mask, vecs < (sector_t)BIO_MAX_PAGES ? (unsigned)vecs : BIO_MAX_PAGES);
        if (!b) {
            ret = -ENOMEM;
            break;
        }

        b->bi_sector = sector;
        b->bi_bdev = bdev;
        b->bi_end_io = zeroout_end_io;
        b->bi_private = &bb;

        while (nr_sects != 0) {
            unsigned int sz = nr_sects < (sector_t)(PAGE_SIZE >> 9) ? (unsigned int)nr_sects : PAGE_SIZE >> 9;
            int added = bio_add_page(b, ZERO_PAGE(0), sz << 9, 0);
            nr_sects -= added >> 9;
            sector += added >> 9;
            if (added < (int)(sz << 9))
                break;
        }
        atomic_inc(&bb.in_flight);
        submit_bio(WRITE, b);
    }

    // Drop the submitter's count and wait for the bios still in flight.
    if (!atomic_dec_and_test(&bb.in_flight))
        wait_for_completion(&wait);

    if (!test_bit(BIO_UPTODATE, &bb.flags))
        ret = -EIO;
    return ret;
}
