// bios: initialisation, references and completion.  Bio sets with their
// reserve pools build on these.
#include <drelm/bio.h>
#include <drelm/mm.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/bug.h>
#include <drelm/errno.h>

void bio_init(bio* b)
{
    memset(b, 0, sizeof(*b));
    b->bi_flags = 1ul << BIO_UPTODATE;
    atomic_set(&b->bi_cnt, 1);
}

// A bio from the general allocator with its vectors inline.
bio* bio_kmalloc(gfp_t gfp_mask, unsigned int nr_iovecs)
{
    if (nr_iovecs > 1024)
        return nullptr;
    bio* b = static_cast<bio*>(kmalloc(sizeof(bio) + nr_iovecs * sizeof(bio_vec), gfp_mask));
    if (unlikely(!b))
        return nullptr;
    bio_init(b);
    b->bi_flags |= BIO_POOL_NONE << BIO_POOL_OFFSET;
    b->bi_max_vecs = nr_iovecs;
    b->bi_io_vec = b->bi_inline_vecs;
    return b;
}

void bio_get(bio* b)
{
    atomic_inc(&b->bi_cnt);
}

void bio_put(bio* b)
{
    BUG_ON(!atomic_read(&b->bi_cnt));
    if (atomic_dec_and_test(&b->bi_cnt)) {
        // Bios of bio sets are returned to their pools by their set.
        BUG_ON(b->bi_pool);
        kfree(b);
    }
}

void bio_endio(bio* b, int error)
{
    if (error)
        bio_clear_flag(b, BIO_UPTODATE);
    else if (!bio_flagged(b, BIO_UPTODATE))
        error = -EIO;
    if (b->bi_end_io)
        b->bi_end_io(b, error);
}

void* bio_data(bio* b)
{
    return static_cast<char*>(page_address(bio_iovec(b)->bv_page)) + bio_iovec(b)->bv_offset;
}
