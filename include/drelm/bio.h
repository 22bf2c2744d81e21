// Building, referencing and completing bios.
#pragma once

#include <drelm/blk_types.h>
#include <drelm/gfp.h>

struct request_queue;

extern "C" {

void bio_init(bio* b);
bio* bio_kmalloc(gfp_t gfp_mask, unsigned int nr_iovecs);
void bio_get(bio* b);
void bio_put(bio* b);
void bio_endio(bio* b, int error);

}  // extern "C"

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
