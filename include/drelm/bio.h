// Building, referencing and completing bios.
#pragma once

#include <drelm/blk_types.h>
#include <drelm/gfp.h>

struct request_queue;
struct mempool;
struct kmem_cache;

extern "C" {

// Bios of up to this many vectors need no second allocation.
constexpr int BIO_INLINE_VECS = 4;
constexpr int BIO_MAX_PAGES = 256;
// Flag bits from here up survive bio_reset (the pool index among them).
constexpr unsigned BIO_RESET_BITS = 12;

// A source of bios: a slab of objects (front pad, bio, inline vectors) with
// a reserve of bios and of 256-vector arrays, so that sleeping allocations
// never fail.
struct bio_set {
    kmem_cache* bs_bio_slab;
    unsigned int bs_front_pad;
    mempool* bs_bio_pool;
    mempool* bs_bvec_pool;
};

// The two halves of a split one-page bio; the parent completes once both
// halves and the splitter's reference are done.
struct bio_pair {
    bio bp_bio1;
    bio bp_bio2;
    bio_vec bp_bv1;
    bio_vec bp_bv2;
    atomic_t bp_cnt;
    int bp_error;
};

// The shared bio set of filesystems and the block layer.
extern bio_set* fs_bio_set;

void bio_init(bio* b);
void bio_reset(bio* b);
bio* bio_alloc_bioset(gfp_t gfp_mask, int nr_iovecs, bio_set* bs);
bio* bio_kmalloc(gfp_t gfp_mask, unsigned int nr_iovecs);
void bio_get(bio* b);
void bio_put(bio* b);
void bio_endio(bio* b, int error);
bio_set* bioset_create(unsigned int pool_size, unsigned int front_pad);
void bioset_free(bio_set* bs);
bio_vec* bvec_alloc_bs(gfp_t gfp_mask, int nr, unsigned long* idx, bio_set* bs);
void bvec_free_bs(bio_set* bs, bio_vec* bv, unsigned int idx);
unsigned int bvec_nr_vecs(unsigned short idx);
int bio_get_nr_vecs(block_device* bdev);
int bio_add_page(bio* b, page* pg, unsigned int len, unsigned int offset);
int bio_add_pc_page(request_queue* q, bio* b, page* pg, unsigned int len, unsigned int offset);
int bio_phys_segments(request_queue* q, bio* b);
void __bio_clone(bio* dst, bio* src);
bio* bio_clone_bioset(bio* b, gfp_t gfp_mask, bio_set* bs);
bio_pair* bio_split(bio* bi, int first_sectors);
void bio_pair_release(bio_pair* bp);
sector_t bio_sector_offset(bio* b, unsigned short index, unsigned int offset);
void zero_fill_bio(bio* b);
void bio_flush_dcache_pages(bio* b);
// Re-dirtying the user pages of a direct read around its completion.
// bio_set_pages_dirty gives the first refusal of a page's filesystem (no
// room to write the page back), or 0.  bio_check_pages_dirty, at the
// completion (perhaps in interrupt context), releases the pages still dirty
// that no file holds and has a worker dirty again the others, through
// their mapping under the page lock (write-back may have cleaned the page,
// or some of its buffers, meanwhile); then done(b, first refusal or 0) is
// called, in the completion or in the worker, and the bio is put.
int bio_set_pages_dirty(bio* b);
void bio_check_pages_dirty(bio* b, bio_end_io_t* done);

// One user vector of a pass-through caller: address and length.
struct sg_iovec {
    void* iov_base;
    size_t iov_len;
};
static_assert(sizeof(sg_iovec) == 8);

// Pages a pass-through caller supplies for bounce copies: groups of
// 2^page_order pages, consumed from the byte offset on.
struct rq_map_data {
    page** pages;
    int page_order;
    int nr_entries;
    unsigned long offset;
    int null_mapped;
    int from_user;
};

// Mapping caller memory into bios: pinned user pages, the pages of a
// kernel buffer, or bounce pages copied from and back to either.
bio* bio_map_user(request_queue* q, block_device* bdev, unsigned long uaddr, unsigned int len,
                  int write_to_vm, gfp_t gfp_mask);
bio* bio_map_user_iov(request_queue* q, block_device* bdev, const sg_iovec* iov, int iov_count,
                      int write_to_vm, gfp_t gfp_mask);
int bio_unmap_user(bio* b);  // the first page refused dirty, or 0
bio* bio_copy_user(request_queue* q, rq_map_data* map_data, unsigned long uaddr, unsigned int len,
                   int write_to_vm, gfp_t gfp_mask);
bio* bio_copy_user_iov(request_queue* q, rq_map_data* map_data, const sg_iovec* iov, int iov_count,
                       int write_to_vm, gfp_t gfp_mask);
int bio_uncopy_user(bio* b);
bio* bio_map_kern(request_queue* q, void* data, unsigned int len, gfp_t gfp_mask);
bio* bio_copy_kern(request_queue* q, void* data, unsigned int len, gfp_t gfp_mask, int reading);

}  // extern "C"

static inline bio* bio_alloc(gfp_t gfp_mask, unsigned int nr_iovecs)
{
    return bio_alloc_bioset(gfp_mask, nr_iovecs, fs_bio_set);
}

static inline bool bio_flagged(const bio* b, unsigned int bit) { return (b->bi_flags & (1ul << bit)) != 0; }
static inline void bio_set_flag(bio* b, unsigned int bit) { b->bi_flags |= 1ul << bit; }
static inline void bio_clear_flag(bio* b, unsigned int bit) { b->bi_flags &= ~(1ul << bit); }

static inline unsigned int bio_sectors(const bio* b) { return b->bi_size >> 9; }
static inline sector_t bio_end_sector(const bio* b) { return b->bi_sector + bio_sectors(b); }
static inline bool bio_has_data(const bio* b) { return b && b->bi_vcnt != 0; }
static inline bool bio_is_write(const bio* b) { return (b->bi_rw & REQ_WRITE) != 0; }
static inline bio_vec* bio_iovec_idx(bio* b, unsigned int idx) { return &b->bi_io_vec[idx]; }
static inline bio_vec* bio_iovec(bio* b) { return bio_iovec_idx(b, b->bi_idx); }
static inline unsigned int bio_cur_bytes(bio* b)
{
    return b->bi_vcnt ? bio_iovec(b)->bv_len : b->bi_size;
}
static inline unsigned short bio_prio(const bio* b) { return (unsigned short)(b->bi_rw >> 16); }
// The kernel address of the bio's current data.
void* bio_data(bio* b);

// A bio list: first and last, chained through bi_next.
struct bio_list {
    bio* head;
    bio* tail;
};

static inline void bio_list_init(bio_list* bl) { bl->head = bl->tail = nullptr; }
static inline bool bio_list_empty(const bio_list* bl) { return bl->head == nullptr; }
static inline void bio_list_add(bio_list* bl, bio* b)
{
    b->bi_next = nullptr;
    if (bl->tail)
        bl->tail->bi_next = b;
    else
        bl->head = b;
    bl->tail = b;
}
static inline bio* bio_list_pop(bio_list* bl)
{
    bio* b = bl->head;
    if (b) {
        bl->head = b->bi_next;
        if (!bl->head)
            bl->tail = nullptr;
        b->bi_next = nullptr;
    }
    return b;
}

// The more urgent of two I/O priorities: the lower class wins, counting
// no class as best-effort; within a class the smaller value.
static inline unsigned short ioprio_best(unsigned short a, unsigned short b)
{
    unsigned short ca = a >> 13 ? a >> 13 : 2;
    unsigned short cb = b >> 13 ? b >> 13 : 2;
    if (ca == cb)
        return a < b ? a : b;
    return ca > cb ? b : a;
}
