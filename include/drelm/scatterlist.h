// Scatter-gather lists: a byte range spread over pages as entries of
// (page, offset, length), and iterators over their pages and pieces.
#pragma once

#include <drelm/bug.h>
#include <drelm/gfp.h>
#include <drelm/mm.h>
#include <asm/page.h>

extern "C" {
// page_link is the first page's record with two flags in its low bits:
// bit 0 a chain entry (the word then points at the next array), bit 1 the
// last entry of the list.
struct scatterlist {
    unsigned long page_link;
    unsigned int offset;
    unsigned int length;
    dma_addr_t dma_address;
};
static_assert(sizeof(scatterlist) == 16);

struct sg_table {
    scatterlist* sgl;
    unsigned int nents;       // in use after DMA mapping
    unsigned int orig_nents;  // allocated
};

struct sg_page_iter {
    page* page;
    scatterlist* sg;
    unsigned int sg_pgoffset;  // pages into the entry
    unsigned int __nents;      // entries left
    int __pg_advance;          // pages to advance at the next step
};

#define SG_MITER_ATOMIC (1 << 0)   // pieces are held with page faults disabled
#define SG_MITER_TO_SG (1 << 1)    // the CPU writes to the list
#define SG_MITER_FROM_SG (1 << 2)  // the CPU reads from the list

struct sg_mapping_iter {
    page* page;
    void* addr;
    size_t length;
    size_t consumed;  // the caller may lower it to say how much it used
    sg_page_iter piter;
    unsigned int __offset;
    unsigned int __remaining;
    unsigned int __flags;
};

// One page of entries: the largest array the allocator hands out.
#define SG_MAX_SINGLE_ALLOC (PAGE_SIZE / sizeof(scatterlist))

typedef scatterlist*(sg_alloc_fn)(unsigned int nents, gfp_t gfp_mask);
typedef void(sg_free_fn)(scatterlist* sgl, unsigned int nents);

scatterlist* sg_next(scatterlist* sg);
int sg_nents(scatterlist* sg);
scatterlist* sg_last(scatterlist* s, unsigned int nents);
void sg_init_table(scatterlist* sgl, unsigned int nents);
void sg_init_one(scatterlist* sg, const void* buf, unsigned int buflen);
int __sg_alloc_table(sg_table* table, unsigned int nents, unsigned int max_ents, gfp_t gfp_mask,
                     sg_alloc_fn* alloc_fn);
int sg_alloc_table(sg_table* table, unsigned int nents, gfp_t gfp_mask);
scatterlist* sg_kmalloc(unsigned int nents, gfp_t gfp_mask);
void __sg_free_table(sg_table* table, unsigned int max_ents, sg_free_fn* free_fn);
void sg_free_table(sg_table* table);
int sg_alloc_table_from_pages(sg_table* sgt, page** pages, unsigned int n_pages, unsigned long offset,
                              unsigned long size, gfp_t gfp_mask);
void __sg_page_iter_start(sg_page_iter* piter, scatterlist* sglist, unsigned int nents,
                          unsigned long pgoffset);
bool __sg_page_iter_next(sg_page_iter* piter);
void sg_miter_start(sg_mapping_iter* miter, scatterlist* sgl, unsigned int nents, unsigned int flags);
bool sg_miter_next(sg_mapping_iter* miter);
void sg_miter_stop(sg_mapping_iter* miter);
size_t sg_copy_from_buffer(scatterlist* sgl, unsigned int nents, void* buf, size_t buflen);
size_t sg_copy_to_buffer(scatterlist* sgl, unsigned int nents, void* buf, size_t buflen);
}

#define sg_is_chain(sg) ((sg)->page_link & 0x01)
#define sg_is_last(sg) ((sg)->page_link & 0x02)
#define sg_chain_ptr(sg) ((scatterlist*)((sg)->page_link & ~0x03))
#define sg_dma_address(sg) ((sg)->dma_address)
#define sg_dma_len(sg) ((sg)->length)

// Sets the page, keeping the two flag bits.
static inline void sg_assign_page(scatterlist* sg, page* p)
{
    unsigned long page_link = sg->page_link & 0x3;
    BUG_ON((unsigned long)p & 0x03);
    sg->page_link = page_link | (unsigned long)p;
}

static inline void sg_set_page(scatterlist* sg, page* p, unsigned int len, unsigned int offset)
{
    sg_assign_page(sg, p);
    sg->offset = offset;
    sg->length = len;
}

static inline page* sg_page(scatterlist* sg) { return (page*)(sg->page_link & ~0x3); }

static inline void sg_set_buf(scatterlist* sg, const void* buf, unsigned int buflen)
{
    sg_set_page(sg, virt_to_page(buf), buflen, (unsigned long)buf & ~PAGE_MASK);
}

static inline void sg_mark_end(scatterlist* sg)
{
    sg->page_link |= 0x02;
    sg->page_link &= ~0x01;
}

static inline void sg_unmark_end(scatterlist* sg) { sg->page_link &= ~0x02; }

// Turns the last of prv's nents entries into a link to sgl.
static inline void sg_chain(scatterlist* prv, unsigned int prv_nents, scatterlist* sgl)
{
    prv[prv_nents - 1].offset = 0;
    prv[prv_nents - 1].length = 0;
    prv[prv_nents - 1].page_link = ((unsigned long)sgl | 0x01) & ~0x02UL;
}

static inline dma_addr_t sg_phys(scatterlist* sg) { return page_to_phys(sg_page(sg)) + sg->offset; }
static inline void* sg_virt(scatterlist* sg) { return (char*)page_address(sg_page(sg)) + sg->offset; }

#define for_each_sg(sglist, sg, nr, __i) \
    for (__i = 0, sg = (sglist); __i < (nr); __i++, sg = sg_next(sg))

static inline page* sg_page_iter_page(sg_page_iter* piter)
{
    return pfn_to_page(page_to_pfn(sg_page(piter->sg)) + piter->sg_pgoffset);
}
