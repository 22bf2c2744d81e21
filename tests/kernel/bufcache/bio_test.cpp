// bios and bio sets: vector pools, the slab registry shared by sets of one
// object size, adding pages under the queue's limits, completion, splitting
// a one-page bio, clones and resets.
#include "../block/ramdisk.h"
#include <drelm/bio.h>
#include <drelm/mempool.h>
#include <drelm/mm.h>
#include <drelm/slab.h>
#include <drelm/string.h>

namespace {

unsigned long pool_index(const bio* b) { return b->bi_flags >> BIO_POOL_OFFSET; }

struct end_record {
    int calls;
    int error;
};

void record_end(bio* b, int error)
{
    end_record* r = static_cast<end_record*>(b->bi_private);
    r->calls++;
    r->error = error;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, bio, allocation_from_vector_pools)
{
    struct {
        int nr;
        unsigned long idx;
        bool inline_vecs;
    } const cases[] = {
        {0, BIO_POOL_NONE, false}, {1, BIO_POOL_NONE, true}, {4, BIO_POOL_NONE, true},
        {5, 2, false},             {64, 3, false},           {65, 4, false},
        {256, 5, false},
    };
    for (const auto& c : cases) {
        bio* b = bio_alloc_bioset(GFP_KERNEL, c.nr, fs_bio_set);
        KASSERT_NE(b, nullptr);
        KEXPECT_EQ(pool_index(b), c.idx);
        KEXPECT_EQ(b->bi_max_vecs, (unsigned)c.nr);
        KEXPECT_EQ(b->bi_pool, fs_bio_set);
        KEXPECT_EQ(b->bi_io_vec == b->bi_inline_vecs, c.inline_vecs);
        KEXPECT_EQ(atomic_read(&b->bi_cnt), 1);
        KEXPECT_TRUE(bio_flagged(b, BIO_UPTODATE));
        bio_put(b);
    }
    KEXPECT_EQ(bio_alloc_bioset(GFP_KERNEL, 300, fs_bio_set), nullptr);

    // The general allocator carries every vector inline, up to 1024.
    bio* k = bio_kmalloc(GFP_KERNEL, 1024);
    KASSERT_NE(k, nullptr);
    KEXPECT_EQ(k->bi_io_vec, &k->bi_inline_vecs[0]);
    KEXPECT_EQ(k->bi_pool, nullptr);
    KEXPECT_EQ(pool_index(k), BIO_POOL_NONE);
    bio_put(k);
    KEXPECT_EQ(bio_kmalloc(GFP_KERNEL, 1025), nullptr);

    // A reset keeps the vectors, their pool and the count.
    bio* b = bio_alloc(GFP_KERNEL, 16);
    KASSERT_NE(b, nullptr);
    bio_vec* vecs = b->bi_io_vec;
    b->bi_sector = 99;
    b->bi_size = 4096;
    bio_clear_flag(b, BIO_UPTODATE);
    bio_set_flag(b, BIO_QUIET);
    bio_reset(b);
    KEXPECT_EQ(b->bi_sector, 0u);
    KEXPECT_EQ(b->bi_size, 0u);
    KEXPECT_TRUE(bio_flagged(b, BIO_UPTODATE));
    KEXPECT_FALSE(bio_flagged(b, BIO_QUIET));
    KEXPECT_EQ(b->bi_io_vec, vecs);
    KEXPECT_EQ(b->bi_max_vecs, 16u);
    KEXPECT_EQ(pool_index(b), 2u);
    bio_put(b);
}

KTEST_STAGE(KTEST_LATE, bio, sets_share_slabs_by_size)
{
    // The shared set holds registry entry 0; the next size gets entry 1.
    KEXPECT_STREQ(fs_bio_set->bs_bio_slab->name, "bio-0");
    bio_set* a = bioset_create(2, 8);
    KASSERT_NE(a, nullptr);
    KEXPECT_STREQ(a->bs_bio_slab->name, "bio-1");
    bio_set* b = bioset_create(4, 8);
    KASSERT_NE(b, nullptr);
    KEXPECT_EQ(b->bs_bio_slab, a->bs_bio_slab);

    // A bio of a set with a front pad starts that far into its object.
    bio* x = bio_alloc_bioset(GFP_KERNEL, 2, b);
    KASSERT_NE(x, nullptr);
    KEXPECT_EQ(x->bi_pool, b);
    memset(reinterpret_cast<char*>(x) - 8, 0x5a, 8);
    bio_put(x);

    bioset_free(a);
    bioset_free(b);
    // Entry 1 is free again and taken by the next set of another size.
    bio_set* c = bioset_create(2, 64);
    KASSERT_NE(c, nullptr);
    KEXPECT_STREQ(c->bs_bio_slab->name, "bio-1");
    bio_set* d = bioset_create(2, 128);
    KASSERT_NE(d, nullptr);
    KEXPECT_STREQ(d->bs_bio_slab->name, "bio-2");
    bioset_free(d);
    bioset_free(c);
}

KTEST_STAGE(KTEST_LATE, bio, adding_pages_and_completion)
{
    ramdisk rd;
    KASSERT_EQ(ramdisk_create(&rd, 64, false, "ktbio0"), 0);
    page* pg = alloc_page(GFP_KERNEL);
    page* pg2 = alloc_page(GFP_KERNEL);
    KASSERT_TRUE(pg && pg2);

    bio* b = bio_alloc(GFP_KERNEL, 2);
    b->bi_bdev = &rd.bdev;
    KEXPECT_EQ(bio_add_page(b, pg, 512, 0), 512);
    // The next fragment of the same page grows the last vector.
    KEXPECT_EQ(bio_add_page(b, pg, 512, 512), 512);
    KEXPECT_EQ(b->bi_vcnt, 1);
    KEXPECT_EQ(b->bi_io_vec[0].bv_len, 1024u);
    KEXPECT_EQ(bio_add_page(b, pg2, 4096, 0), 4096);
    KEXPECT_EQ(b->bi_vcnt, 2);
    KEXPECT_EQ(b->bi_size, 5120u);
    // Full: no third vector.
    KEXPECT_EQ(bio_add_page(b, pg, 512, 2048), 0);

    // A clone shares the data and takes no pages.
    bio* c = bio_clone_bioset(b, GFP_KERNEL, fs_bio_set);
    KASSERT_NE(c, nullptr);
    KEXPECT_TRUE(bio_flagged(c, BIO_CLONED));
    KEXPECT_EQ(c->bi_vcnt, 2);
    KEXPECT_EQ(c->bi_size, 5120u);
    KEXPECT_EQ(c->bi_io_vec[1].bv_page, pg2);
    KEXPECT_EQ(bio_add_page(c, pg, 512, 1024), 0);
    bio_put(c);
    bio_put(b);

    // The queue's sector limit bounds a bio.
    blk_queue_max_hw_sectors(rd.q, 8);
    b = bio_alloc(GFP_KERNEL, 4);
    b->bi_bdev = &rd.bdev;
    KEXPECT_EQ(bio_add_page(b, pg, 4096, 0), 4096);
    KEXPECT_EQ(bio_add_page(b, pg2, 512, 0), 0);

    // Completion: an error clears uptodate, and a later success on such a
    // bio is reported as an I/O error.
    end_record r = {0, 0};
    b->bi_end_io = record_end;
    b->bi_private = &r;
    bio_endio(b, -EIO);
    KEXPECT_EQ(r.error, -EIO);
    KEXPECT_FALSE(bio_flagged(b, BIO_UPTODATE));
    bio_endio(b, 0);
    KEXPECT_EQ(r.error, -EIO);
    KEXPECT_EQ(r.calls, 2);
    bio_put(b);

    __free_page(pg);
    __free_page(pg2);
    ramdisk_destroy(&rd);
}

KTEST_STAGE(KTEST_LATE, bio, split_of_a_one_page_bio)
{
    page* pg = alloc_page(GFP_KERNEL);
    KASSERT_TRUE(pg);
    bio* parent = bio_kmalloc(GFP_KERNEL, 1);
    parent->bi_io_vec[0] = {pg, 4096, 0};
    parent->bi_vcnt = 1;
    parent->bi_size = 4096;
    parent->bi_sector = 100;
    end_record r = {0, 0};
    parent->bi_end_io = record_end;
    parent->bi_private = &r;

    bio_pair* bp = bio_split(parent, 2);
    KASSERT_NE(bp, nullptr);
    KEXPECT_EQ(bp->bp_bio1.bi_size, 1024u);
    KEXPECT_EQ(bp->bp_bio1.bi_sector, 100u);
    KEXPECT_EQ(bp->bp_bio1.bi_io_vec[0].bv_len, 1024u);
    KEXPECT_EQ(bp->bp_bio2.bi_size, 3072u);
    KEXPECT_EQ(bp->bp_bio2.bi_sector, 102u);
    KEXPECT_EQ(bp->bp_bio2.bi_io_vec[0].bv_offset, 1024u);
    KEXPECT_EQ(bp->bp_bio2.bi_io_vec[0].bv_len, 3072u);

    // The parent completes once, after both halves and the splitter's
    // release, with the last error reported.
    bio_endio(&bp->bp_bio2, -EIO);
    bio_endio(&bp->bp_bio1, 0);
    KEXPECT_EQ(r.calls, 0);
    bio_pair_release(bp);
    KEXPECT_EQ(r.calls, 1);
    KEXPECT_EQ(r.error, -EIO);
    bio_put(parent);
    __free_page(pg);
}
