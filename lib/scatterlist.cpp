// Scatter-gather tables: allocation as one array of at most 256 entries,
// the page and mapping iterators, and copies to and from linear buffers.
#include <drelm/scatterlist.h>
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/uaccess.h>

namespace {

unsigned int sg_page_count(scatterlist* sg) { return PAGE_ALIGN(sg->offset + sg->length) >> PAGE_SHIFT; }

void sg_kfree(scatterlist* sg, unsigned int nents)
{
    if (nents == SG_MAX_SINGLE_ALLOC)
        free_page((unsigned long)sg);
    else
        kfree(sg);
}

size_t sg_copy_buffer(scatterlist* sgl, unsigned int nents, void* buf, size_t buflen, bool to_buffer)
{
    unsigned int offset = 0;
    sg_mapping_iter miter;
    unsigned int sg_flags = SG_MITER_ATOMIC | (to_buffer ? SG_MITER_FROM_SG : SG_MITER_TO_SG);

    sg_miter_start(&miter, sgl, nents, sg_flags);
    irq_save_guard irqs;
    while (sg_miter_next(&miter) && offset < buflen) {
        unsigned int len = min(miter.length, buflen - offset);
        if (to_buffer)
            memcpy(static_cast<char*>(buf) + offset, miter.addr, len);
        else
            memcpy(miter.addr, static_cast<char*>(buf) + offset, len);
        offset += len;
    }
    sg_miter_stop(&miter);
    return offset;
}

}  // namespace

extern "C" {

// The next entry, following a chain entry; NULL after the last one.
scatterlist* sg_next(scatterlist* sg)
{
    if (sg_is_last(sg))
        return nullptr;
    sg++;
    if (unlikely(sg_is_chain(sg)))
        sg = sg_chain_ptr(sg);
    return sg;
}

int sg_nents(scatterlist* sg)
{
    int nents;
    for (nents = 0; sg; sg = sg_next(sg))
        nents++;
    return nents;
}

scatterlist* sg_last(scatterlist* sgl, unsigned int nents) { return &sgl[nents - 1]; }

void sg_init_table(scatterlist* sgl, unsigned int nents)
{
    memset(sgl, 0, sizeof(*sgl) * nents);
    sg_mark_end(&sgl[nents - 1]);
}

void sg_init_one(scatterlist* sg, const void* buf, unsigned int buflen)
{
    sg_init_table(sg, 1);
    sg_set_buf(sg, buf, buflen);
}

scatterlist* sg_kmalloc(unsigned int nents, gfp_t gfp_mask)
{
    if (nents == SG_MAX_SINGLE_ALLOC)
        return reinterpret_cast<scatterlist*>(__get_free_page(gfp_mask));
    return static_cast<scatterlist*>(kmalloc(nents * sizeof(scatterlist), gfp_mask));
}

// Arrays are never chained here: a request above max_ents is refused, and
// so is an empty one, which has no entry to mark as the last.
int __sg_alloc_table(sg_table* table, unsigned int nents, unsigned int max_ents, gfp_t gfp_mask,
                     sg_alloc_fn* alloc_fn)
{
    if (WARN_ON_ONCE(nents > max_ents) || nents == 0)
        return -EINVAL;
    memset(table, 0, sizeof(*table));
    scatterlist* sg = alloc_fn(nents, gfp_mask);
    if (unlikely(!sg))
        return -ENOMEM;
    sg_init_table(sg, nents);
    table->sgl = sg;
    table->nents = table->orig_nents = nents;
    return 0;
}

int sg_alloc_table(sg_table* table, unsigned int nents, gfp_t gfp_mask)
{
    int ret = __sg_alloc_table(table, nents, SG_MAX_SINGLE_ALLOC, gfp_mask, sg_kmalloc);
    // A refused request left the caller's table alone: nothing to free.
    if (unlikely(ret == -ENOMEM))
        __sg_free_table(table, SG_MAX_SINGLE_ALLOC, sg_kfree);
    return ret;
}

void __sg_free_table(sg_table* table, unsigned int max_ents, sg_free_fn* free_fn)
{
    if (unlikely(!table->sgl))
        return;
    scatterlist* sgl = table->sgl;
    while (table->orig_nents) {
        unsigned int alloc_size = table->orig_nents;
        unsigned int sg_size;
        scatterlist* next;
        // A full array ends in a chain entry to the next one.
        if (alloc_size > max_ents) {
            next = sg_chain_ptr(&sgl[max_ents - 1]);
            alloc_size = max_ents;
            sg_size = alloc_size - 1;
        } else {
            sg_size = alloc_size;
            next = nullptr;
        }
        table->orig_nents -= sg_size;
        free_fn(sgl, alloc_size);
        sgl = next;
    }
    table->sgl = nullptr;
}

void sg_free_table(sg_table* table) { __sg_free_table(table, SG_MAX_SINGLE_ALLOC, sg_kfree); }

// One entry per run of physically consecutive pages.
int sg_alloc_table_from_pages(sg_table* sgt, page** pages, unsigned int n_pages, unsigned long offset,
                              unsigned long size, gfp_t gfp_mask)
{
    unsigned int chunks = 1;
    for (unsigned int i = 1; i < n_pages; ++i)
        if (page_to_pfn(pages[i]) != page_to_pfn(pages[i - 1]) + 1)
            ++chunks;

    int ret = sg_alloc_table(sgt, chunks, gfp_mask);
    if (unlikely(ret))
        return ret;

    unsigned int cur_page = 0;
    scatterlist* s;
    unsigned int i;
    for_each_sg(sgt->sgl, s, sgt->orig_nents, i) {
        unsigned int j;
        for (j = cur_page + 1; j < n_pages; ++j)
            if (page_to_pfn(pages[j]) != page_to_pfn(pages[j - 1]) + 1)
                break;
        unsigned long chunk_size = ((unsigned long)(j - cur_page) << PAGE_SHIFT) - offset;
        sg_set_page(s, pages[cur_page], min(size, chunk_size), offset);
        size -= min(size, chunk_size);
        offset = 0;
        cur_page = j;
    }
    return 0;
}

void __sg_page_iter_start(sg_page_iter* piter, scatterlist* sglist, unsigned int nents,
                          unsigned long pgoffset)
{
    piter->__pg_advance = 0;
    piter->__nents = nents;
    piter->page = nullptr;
    piter->sg = sglist;
    piter->sg_pgoffset = pgoffset;
}

bool __sg_page_iter_next(sg_page_iter* piter)
{
    if (!piter->__nents || !piter->sg)
        return false;

    piter->sg_pgoffset += piter->__pg_advance;
    piter->__pg_advance = 1;

    while (piter->sg_pgoffset >= sg_page_count(piter->sg)) {
        piter->sg_pgoffset -= sg_page_count(piter->sg);
        piter->sg = sg_next(piter->sg);
        if (!--piter->__nents || !piter->sg)
            return false;
    }
    piter->page = sg_page_iter_page(piter);
    return true;
}

void sg_miter_start(sg_mapping_iter* miter, scatterlist* sgl, unsigned int nents, unsigned int flags)
{
    memset(miter, 0, sizeof(*miter));
    __sg_page_iter_start(&miter->piter, sgl, nents, 0);
    WARN_ON(!(flags & (SG_MITER_TO_SG | SG_MITER_FROM_SG)));
    miter->__flags = flags;
}

// All memory is directly addressable: a piece is the page's kernel address
// plus the offset.
bool sg_miter_next(sg_mapping_iter* miter)
{
    sg_miter_stop(miter);

    if (!miter->__remaining) {
        if (!__sg_page_iter_next(&miter->piter))
            return false;
        scatterlist* sg = miter->piter.sg;
        unsigned int pgoffset = miter->piter.sg_pgoffset;
        miter->__offset = pgoffset ? 0 : sg->offset;
        miter->__remaining = sg->offset + sg->length - (pgoffset << PAGE_SHIFT) - miter->__offset;
        miter->__remaining = min<unsigned long>(miter->__remaining, PAGE_SIZE - miter->__offset);
    }

    miter->page = sg_page_iter_page(&miter->piter);
    miter->consumed = miter->length = miter->__remaining;
    if (miter->__flags & SG_MITER_ATOMIC)
        pagefault_disable();
    miter->addr = static_cast<char*>(page_address(miter->page)) + miter->__offset;
    return true;
}

void sg_miter_stop(sg_mapping_iter* miter)
{
    WARN_ON(miter->consumed > miter->length);
    if (!miter->addr)
        return;
    miter->__offset += miter->consumed;
    miter->__remaining -= miter->consumed;
    if (miter->__flags & SG_MITER_ATOMIC)
        pagefault_enable();
    miter->page = nullptr;
    miter->addr = nullptr;
    miter->length = 0;
    miter->consumed = 0;
}

size_t sg_copy_from_buffer(scatterlist* sgl, unsigned int nents, void* buf, size_t buflen)
{
    return sg_copy_buffer(sgl, nents, buf, buflen, false);
}

size_t sg_copy_to_buffer(scatterlist* sgl, unsigned int nents, void* buf, size_t buflen)
{
    return sg_copy_buffer(sgl, nents, buf, buflen, true);
}

}  // extern "C"
