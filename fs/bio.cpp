// bios and bio sets: allocation from shared slabs with reserve pools, the
// vector-array pools, adding pages under the queue's limits, cloning,
// splitting a one-page bio, completion, and re-dirtying the user pages of a
// direct read after it completes.
#include <drelm/bio.h>
#include <drelm/blkdev.h>
#include <drelm/mempool.h>
#include <drelm/mm.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/sprintf.h>
#include <drelm/mutex.h>
#include <drelm/spinlock.h>
#include <drelm/workqueue.h>
#include <drelm/writeback.h>
#include <drelm/printk.h>
#include <drelm/kernel.h>
#include <drelm/bug.h>
#include <drelm/init.h>
#include <drelm/errno.h>
#include <asm/cacheflush.h>

// The vector-array pools; arrays of up to 4 vectors are always inline, so
// the first two never get a slab.
struct biovec_slab {
    int nr_vecs;
    const char* name;
    kmem_cache* slab;
};
constexpr int BIOVEC_NR_POOLS = 6;
constexpr unsigned BIOVEC_POOL_MAX = BIOVEC_NR_POOLS - 1;
static constinit biovec_slab bvec_slabs[BIOVEC_NR_POOLS] = {
    {1, "biovec-1", nullptr},    {4, "biovec-4", nullptr},     {16, "biovec-16", nullptr},
    {64, "biovec-64", nullptr},  {128, "biovec-128", nullptr}, {256, "biovec-256", nullptr},
};

// Bio sets with the same object size share one slab of this registry.
struct bio_slab {
    kmem_cache* bslab_slab;
    unsigned int bslab_ref;
    unsigned int bslab_size;
    char bslab_name[8];
};
static DEFINE_MUTEX(bio_slab_lock);
static bio_slab* bio_slabs;
static unsigned int bio_slab_nr, bio_slab_max;

bio_set* fs_bio_set;
static mempool_t* bio_split_pool;

static unsigned long bio_pool_idx(const bio* b) { return b->bi_flags >> BIO_POOL_OFFSET; }

// ---------------------------------------------------------------------------
// Vector arrays.

unsigned int bvec_nr_vecs(unsigned short idx)
{
    return bvec_slabs[idx].nr_vecs;
}

bio_vec* bvec_alloc_bs(gfp_t gfp_mask, int nr, unsigned long* idx, bio_set* bs)
{
    if (nr < 1)
        return nullptr;
    if (nr == 1)
        *idx = 0;
    else if (nr <= 4)
        *idx = 1;
    else if (nr <= 16)
        *idx = 2;
    else if (nr <= 64)
        *idx = 3;
    else if (nr <= 128)
        *idx = 4;
    else if (nr <= BIO_MAX_PAGES)
        *idx = 5;
    else
        return nullptr;

    // Smaller arrays are tried from their slab without sleeping or
    // reserves; a caller that may sleep then waits on the 256-vector pool.
    if (*idx != BIOVEC_POOL_MAX) {
        biovec_slab* bvs = &bvec_slabs[*idx];
        bio_vec* bvl = nullptr;
        if (bvs->slab) {
            gfp_t gfp = gfp_mask & ~(GFP_CAN_SLEEP | GFP_CAN_IO);
            gfp |= GFP_NO_RESERVE | GFP_NO_RETRY | GFP_QUIET;
            bvl = static_cast<bio_vec*>(kmem_cache_alloc(bvs->slab, gfp));
        }
        if (bvl || !(gfp_mask & GFP_CAN_SLEEP))
            return bvl;
        *idx = BIOVEC_POOL_MAX;
    }
    return static_cast<bio_vec*>(mempool_alloc(bs->bs_bvec_pool, gfp_mask));
}

void bvec_free_bs(bio_set* bs, bio_vec* bv, unsigned int idx)
{
    BUG_ON(idx >= BIOVEC_NR_POOLS);
    if (idx == BIOVEC_POOL_MAX)
        mempool_free(bv, bs->bs_bvec_pool);
    else
        kmem_cache_free(bvec_slabs[idx].slab, bv);
}

// ---------------------------------------------------------------------------
// Allocation and references.

void bio_init(bio* b)
{
    memset(b, 0, sizeof(*b));
    b->bi_flags = 1ul << BIO_UPTODATE;
    atomic_set(&b->bi_cnt, 1);
}

void bio_reset(bio* b)
{
    unsigned long flags = b->bi_flags & (~0ul << BIO_RESET_BITS);
    memset(b, 0, offsetof(bio, bi_max_vecs));
    b->bi_flags = flags | (1ul << BIO_UPTODATE);
}

bio* bio_alloc_bioset(gfp_t gfp_mask, int nr_iovecs, bio_set* bs)
{
    unsigned front_pad;
    int inline_vecs;
    void* p;

    if (nr_iovecs < 0)
        return nullptr;
    if (!bs) {
        if (nr_iovecs > 1024)
            return nullptr;
        p = kmalloc(sizeof(bio) + nr_iovecs * sizeof(bio_vec), gfp_mask);
        front_pad = 0;
        inline_vecs = nr_iovecs;
    } else {
        p = mempool_alloc(bs->bs_bio_pool, gfp_mask);
        front_pad = bs->bs_front_pad;
        inline_vecs = BIO_INLINE_VECS;
    }
    if (unlikely(!p))
        return nullptr;

    bio* b = reinterpret_cast<bio*>(static_cast<char*>(p) + front_pad);
    bio_init(b);

    unsigned long idx = BIO_POOL_NONE;
    bio_vec* bvl = nullptr;
    if (nr_iovecs > inline_vecs) {
        bvl = bvec_alloc_bs(gfp_mask, nr_iovecs, &idx, bs);
        if (unlikely(!bvl)) {
            mempool_free(p, bs->bs_bio_pool);
            return nullptr;
        }
    } else if (nr_iovecs) {
        bvl = b->bi_inline_vecs;
    }

    b->bi_pool = bs;
    b->bi_flags |= idx << BIO_POOL_OFFSET;
    b->bi_max_vecs = nr_iovecs;
    b->bi_io_vec = bvl;
    return b;
}

bio* bio_kmalloc(gfp_t gfp_mask, unsigned int nr_iovecs)
{
    if (nr_iovecs > 1024)
        return nullptr;
    return bio_alloc_bioset(gfp_mask, (int)nr_iovecs, nullptr);
}

void bio_get(bio* b)
{
    atomic_inc(&b->bi_cnt);
}

static void bio_free(bio* b)
{
    bio_set* bs = b->bi_pool;
    if (bs) {
        if (b->bi_io_vec && b->bi_io_vec != b->bi_inline_vecs)
            bvec_free_bs(bs, b->bi_io_vec, bio_pool_idx(b));
        mempool_free(reinterpret_cast<char*>(b) - bs->bs_front_pad, bs->bs_bio_pool);
    } else {
        kfree(b);
    }
}

void bio_put(bio* b)
{
    BUG_ON(!atomic_read(&b->bi_cnt));
    if (atomic_dec_and_test(&b->bi_cnt))
        bio_free(b);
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

// ---------------------------------------------------------------------------
// Bio sets and their slab registry.

static kmem_cache* bio_find_or_create_slab(unsigned int size)
{
    kmem_cache* slab = nullptr;
    int entry = -1;

    mutex_guard g(&bio_slab_lock);
    for (unsigned i = 0; i < bio_slab_nr; i++) {
        bio_slab* bslab = &bio_slabs[i];
        if (!bslab->bslab_slab) {
            if (entry == -1)
                entry = i;
        } else if (bslab->bslab_size == size) {
            slab = bslab->bslab_slab;
            bslab->bslab_ref++;
            return slab;
        }
    }

    if (bio_slab_nr == bio_slab_max && entry == -1) {
        unsigned new_max = bio_slab_max << 1;
        bio_slab* grown = static_cast<bio_slab*>(krealloc(bio_slabs, new_max * sizeof(bio_slab), GFP_KERNEL));
        if (!grown)
            return slab;
        bio_slab_max = new_max;
        bio_slabs = grown;
    }
    if (entry == -1)
        entry = bio_slab_nr++;

    {
        bio_slab* bslab = &bio_slabs[entry];
        snprintf(bslab->bslab_name, sizeof(bslab->bslab_name), "bio-%d", entry);
        slab = kmem_cache_create(bslab->bslab_name, size, 0, SLAB_HWCACHE_ALIGN, nullptr);
        if (!slab)
            return slab;
        printk(KERN_INFO "bio: create slab <%s> at %d\n", bslab->bslab_name, entry);
        bslab->bslab_slab = slab;
        bslab->bslab_ref = 1;
        bslab->bslab_size = size;
    }
    return slab;
}

static void bio_put_slab(bio_set* bs)
{
    mutex_guard g(&bio_slab_lock);
    bio_slab* bslab = nullptr;
    for (unsigned i = 0; i < bio_slab_nr; i++) {
        if (bs->bs_bio_slab && bio_slabs[i].bslab_slab == bs->bs_bio_slab) {
            bslab = &bio_slabs[i];
            break;
        }
    }
    if (WARN(!bslab, KERN_ERR "bio: unable to find slab!\n"))
        return;
    WARN_ON(!bslab->bslab_ref);
    if (--bslab->bslab_ref)
        return;
    kmem_cache_destroy(bslab->bslab_slab);
    bslab->bslab_slab = nullptr;
}

void bioset_free(bio_set* bs)
{
    if (bs->bs_bio_pool)
        mempool_destroy(bs->bs_bio_pool);
    if (bs->bs_bvec_pool)
        mempool_destroy(bs->bs_bvec_pool);
    bio_put_slab(bs);
    kfree(bs);
}

bio_set* bioset_create(unsigned int pool_size, unsigned int front_pad)
{
    bio_set* bs = static_cast<bio_set*>(kzalloc(sizeof(*bs), GFP_KERNEL));
    if (!bs)
        return nullptr;
    bs->bs_front_pad = front_pad;

    unsigned size = front_pad + sizeof(bio) + BIO_INLINE_VECS * sizeof(bio_vec);
    bs->bs_bio_slab = bio_find_or_create_slab(size);
    if (!bs->bs_bio_slab) {
        kfree(bs);
        return nullptr;
    }
    bs->bs_bio_pool = mempool_create_slab_pool(pool_size, bs->bs_bio_slab);
    bs->bs_bvec_pool = mempool_create_slab_pool(pool_size, bvec_slabs[BIOVEC_POOL_MAX].slab);
    if (!bs->bs_bio_pool || !bs->bs_bvec_pool) {
        bioset_free(bs);
        return nullptr;
    }
    return bs;
}

// ---------------------------------------------------------------------------
// Building bios.

int bio_get_nr_vecs(block_device* bdev)
{
    request_queue* q = bdev_get_queue(bdev);
    int nr_pages = queue_max_sectors(q) / 8 + 1;
    if (nr_pages > queue_max_segments(q))
        nr_pages = queue_max_segments(q);
    return nr_pages < BIO_MAX_PAGES ? nr_pages : BIO_MAX_PAGES;
}

static bool bvec_phys_contiguous(const bio_vec* prev, const bio_vec* next)
{
    return page_to_phys(prev->bv_page) + prev->bv_offset + prev->bv_len ==
           page_to_phys(next->bv_page) + next->bv_offset;
}

static int __bio_add_page(request_queue* q, bio* b, page* pg, unsigned int len, unsigned int offset,
                          unsigned int max_sectors)
{
    if (unlikely(bio_flagged(b, BIO_CLONED)))
        return 0;
    if (((b->bi_size + len) >> 9) > max_sectors)
        return 0;

    // The next fragment of the last vector's page grows that vector.
    if (b->bi_vcnt > 0) {
        bio_vec* prev = &b->bi_io_vec[b->bi_vcnt - 1];
        if (pg == prev->bv_page && offset == prev->bv_offset + prev->bv_len) {
            unsigned int prev_bv_len = prev->bv_len;
            prev->bv_len += len;
            if (q->merge_bvec_fn) {
                bvec_merge_data bvm = {b->bi_bdev, b->bi_sector, b->bi_size - prev_bv_len, b->bi_rw};
                if ((unsigned)q->merge_bvec_fn(q, &bvm, prev) < prev->bv_len) {
                    prev->bv_len -= len;
                    return 0;
                }
            }
            b->bi_size += len;
            return len;
        }
    }

    if (b->bi_vcnt >= b->bi_max_vecs)
        return 0;
    if (b->bi_phys_segments >= queue_max_segments(q)) {
        blk_recount_segments(q, b);
        if (b->bi_phys_segments >= queue_max_segments(q))
            return 0;
    }

    bio_vec* bvec = &b->bi_io_vec[b->bi_vcnt];
    bvec->bv_page = pg;
    bvec->bv_len = len;
    bvec->bv_offset = offset;
    if (q->merge_bvec_fn) {
        bvec_merge_data bvm = {b->bi_bdev, b->bi_sector, b->bi_size, b->bi_rw};
        if ((unsigned)q->merge_bvec_fn(q, &bvm, bvec) < bvec->bv_len) {
            bvec->bv_page = nullptr;
            bvec->bv_len = 0;
            bvec->bv_offset = 0;
            return 0;
        }
    }

    // Physically contiguous with the previous fragment: the segment count
    // must be worked out again.
    if (b->bi_vcnt && bvec_phys_contiguous(bvec - 1, bvec))
        bio_clear_flag(b, BIO_SEG_VALID);

    b->bi_vcnt++;
    b->bi_phys_segments++;
    b->bi_size += len;
    return len;
}

int bio_add_pc_page(request_queue* q, bio* b, page* pg, unsigned int len, unsigned int offset)
{
    return __bio_add_page(q, b, pg, len, offset, queue_max_hw_sectors(q));
}

int bio_add_page(bio* b, page* pg, unsigned int len, unsigned int offset)
{
    request_queue* q = bdev_get_queue(b->bi_bdev);
    return __bio_add_page(q, b, pg, len, offset, queue_max_sectors(q));
}

int bio_phys_segments(request_queue* q, bio* b)
{
    if (unlikely(!bio_flagged(b, BIO_SEG_VALID)))
        blk_recount_segments(q, b);
    return b->bi_phys_segments;
}

void __bio_clone(bio* dst, bio* src)
{
    memcpy(dst->bi_io_vec, src->bi_io_vec, src->bi_max_vecs * sizeof(bio_vec));
    dst->bi_sector = src->bi_sector;
    dst->bi_bdev = src->bi_bdev;
    dst->bi_flags |= 1ul << BIO_CLONED;
    dst->bi_rw = src->bi_rw;
    dst->bi_vcnt = src->bi_vcnt;
    dst->bi_size = src->bi_size;
    dst->bi_idx = src->bi_idx;
}

bio* bio_clone_bioset(bio* b, gfp_t gfp_mask, bio_set* bs)
{
    bio* c = bio_alloc_bioset(gfp_mask, b->bi_max_vecs, bs);
    if (!c)
        return nullptr;
    __bio_clone(c, b);
    return c;
}

// ---------------------------------------------------------------------------
// Splitting a one-page bio.

void bio_pair_release(bio_pair* bp)
{
    if (atomic_dec_and_test(&bp->bp_cnt)) {
        bio* master = static_cast<bio*>(bp->bp_bio1.bi_private);
        bio_endio(master, bp->bp_error);
        mempool_free(bp, static_cast<mempool_t*>(bp->bp_bio2.bi_private));
    }
}

static void bio_pair_end_1(bio* bi, int err)
{
    bio_pair* bp = container_of(bi, bio_pair, bp_bio1);
    if (err)
        bp->bp_error = err;
    bio_pair_release(bp);
}

static void bio_pair_end_2(bio* bi, int err)
{
    bio_pair* bp = container_of(bi, bio_pair, bp_bio2);
    if (err)
        bp->bp_error = err;
    bio_pair_release(bp);
}

bio_pair* bio_split(bio* bi, int first_sectors)
{
    bio_pair* bp = static_cast<bio_pair*>(mempool_alloc(bio_split_pool, GFP_NOIO));
    if (!bp)
        return nullptr;

    BUG_ON(bi->bi_vcnt != 1 && bi->bi_vcnt != 0);
    BUG_ON(bi->bi_idx != 0);
    atomic_set(&bp->bp_cnt, 3);
    bp->bp_error = 0;
    bp->bp_bio1 = *bi;
    bp->bp_bio2 = *bi;
    unsigned bytes = first_sectors << 9;
    bp->bp_bio2.bi_sector += first_sectors;
    bp->bp_bio2.bi_size -= bytes;
    bp->bp_bio1.bi_size = bytes;

    if (bi->bi_vcnt != 0) {
        bp->bp_bv1 = bi->bi_io_vec[0];
        bp->bp_bv2 = bi->bi_io_vec[0];
        // A write-same bio carries one block for the whole range.
        if (!(bi->bi_rw & REQ_WRITE_SAME)) {
            bp->bp_bv2.bv_offset += bytes;
            bp->bp_bv2.bv_len -= bytes;
            bp->bp_bv1.bv_len = bytes;
        }
        bp->bp_bio1.bi_io_vec = &bp->bp_bv1;
        bp->bp_bio2.bi_io_vec = &bp->bp_bv2;
        bp->bp_bio1.bi_max_vecs = 1;
        bp->bp_bio2.bi_max_vecs = 1;
    }

    bp->bp_bio1.bi_end_io = bio_pair_end_1;
    bp->bp_bio2.bi_end_io = bio_pair_end_2;
    bp->bp_bio1.bi_private = bi;
    bp->bp_bio2.bi_private = bio_split_pool;
    return bp;
}

// ---------------------------------------------------------------------------
// Data helpers.

sector_t bio_sector_offset(bio* b, unsigned short index, unsigned int offset)
{
    request_queue* q = b->bi_bdev && b->bi_bdev->bd_disk ? b->bi_bdev->bd_disk->queue : nullptr;
    unsigned int sector_sz = queue_logical_block_size(q);
    sector_t sectors = 0;
    int last = index;
    if (index >= b->bi_idx)
        last = b->bi_vcnt - 1;

    for (int i = 0; i < b->bi_vcnt; i++) {
        bio_vec* bv = &b->bi_io_vec[i];
        if (i == last) {
            if (offset > bv->bv_offset)
                sectors += (offset - bv->bv_offset) / sector_sz;
            break;
        }
        sectors += bv->bv_len / sector_sz;
    }
    return sectors;
}

void zero_fill_bio(bio* b)
{
    for (unsigned i = b->bi_idx; i < b->bi_vcnt; i++) {
        bio_vec* bv = &b->bi_io_vec[i];
        memset(static_cast<char*>(page_address(bv->bv_page)) + bv->bv_offset, 0, bv->bv_len);
        flush_dcache_page(bv->bv_page);
    }
}

void bio_flush_dcache_pages(bio* b)
{
    for (unsigned i = b->bi_idx; i < b->bi_vcnt; i++)
        flush_dcache_page(b->bi_io_vec[i].bv_page);
}

// ---------------------------------------------------------------------------
// Re-dirtying user pages of direct reads.  Completion may run where pages
// cannot be dirtied, so clean pages and files' pages are handed to a work
// item; the bios wait on the list chained through bi_next, bi_private
// staying the owner's, and the owner learns of refused pages before the
// bio goes.

static DEFINE_SPINLOCK(bio_dirty_lock);
static bio* bio_dirty_list;
static void bio_dirty_fn(work_struct* work);
static DECLARE_WORK(bio_dirty_work, bio_dirty_fn);

int bio_set_pages_dirty(bio* b)
{
    int refused = 0;
    for (unsigned i = 0; i < b->bi_vcnt; i++) {
        page* pg = b->bi_io_vec[i].bv_page;
        if (pg && !PageCompound(pg)) {
            int err = set_page_dirty_lock(pg);
            if (err < 0 && !refused)
                refused = err;
        }
    }
    return refused;
}

static void bio_release_pages(bio* b)
{
    for (unsigned i = 0; i < b->bi_vcnt; i++) {
        page* pg = b->bi_io_vec[i].bv_page;
        if (pg)
            put_page(pg);
    }
}

// The bio's pages are dirty or released: its owner is told, and it goes.
static void bio_dirtied(bio* b, bio_end_io_t* done, int refused)
{
    if (done)
        done(b, refused);
    bio_put(b);
}

static void bio_dirty_fn(work_struct*)
{
    unsigned long flags;
    spin_lock_irqsave(&bio_dirty_lock, flags);
    bio* b = bio_dirty_list;
    bio_dirty_list = nullptr;
    spin_unlock_irqrestore(&bio_dirty_lock, flags);

    while (b) {
        bio* next = b->bi_next;
        b->bi_next = nullptr;
        int refused = bio_set_pages_dirty(b);
        bio_release_pages(b);
        bio_dirtied(b, b->bi_end_io, refused);
        b = next;
    }
}

// A file's page still dirty may have lost the dirty mark of buffers a
// write-out found holding zeroes while the read was in flight: its
// mapping's set_page_dirty marks them again, as at a synchronous read's
// end.  A page no file holds needs only its own mark.
static bool bio_page_to_dirty(page* pg)
{
    if (PageCompound(pg))
        return false;
    return !PageDirty(pg) || (pg->mapping && !PageAnon(pg));
}

void bio_check_pages_dirty(bio* b, bio_end_io_t* done)
{
    int nr_to_dirty = 0;
    for (unsigned i = 0; i < b->bi_vcnt; i++) {
        page* pg = b->bi_io_vec[i].bv_page;
        if (!bio_page_to_dirty(pg)) {
            put_page(pg);
            b->bi_io_vec[i].bv_page = nullptr;
        } else {
            nr_to_dirty++;
        }
    }

    if (!nr_to_dirty) {
        bio_dirtied(b, done, 0);
        return;
    }
    // The bio has ended: its end routine slot carries the owner's.
    b->bi_end_io = done;
    unsigned long flags;
    spin_lock_irqsave(&bio_dirty_lock, flags);
    b->bi_next = bio_dirty_list;
    bio_dirty_list = b;
    spin_unlock_irqrestore(&bio_dirty_lock, flags);
    schedule_work(&bio_dirty_work);
}

// ---------------------------------------------------------------------------
// Start-up.

static int __init init_bio(void)
{
    bio_slab_max = 2;
    bio_slab_nr = 0;
    bio_slabs = static_cast<bio_slab*>(kzalloc(bio_slab_max * sizeof(bio_slab), GFP_KERNEL));
    if (!bio_slabs)
        panic("bio: can't allocate bios\n");

    for (auto& bvs : bvec_slabs) {
        if (bvs.nr_vecs <= BIO_INLINE_VECS)
            continue;
        bvs.slab = kmem_cache_create(bvs.name, bvs.nr_vecs * sizeof(bio_vec), 0,
                                     SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    }

    fs_bio_set = bioset_create(2, 0);
    if (!fs_bio_set)
        panic("bio: can't allocate bios\n");

    bio_split_pool = mempool_create_kmalloc_pool(2, sizeof(bio_pair));
    if (!bio_split_pool)
        panic("bio: can't create split pool\n");
    return 0;
}
subsys_initcall(init_bio);
