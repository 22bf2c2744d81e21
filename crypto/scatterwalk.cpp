// Walking scatter lists a page piece at a time: the cursor every kind's
// walks are built on, and copies between a list and a linear buffer.
#include "internal.h"
#include <drelm/export.h>
#include <drelm/mm.h>
#include <drelm/page-flags.h>
#include <drelm/string.h>
#include <asm/cacheflush.h>

namespace {

// Keeps a position in a scatter list as an entry plus an offset counted from the start of that
// entry's first page, so the offset alone gives both the page and the place in it. Callers map the
// current piece, use it, advance past it, then finish it with scatterwalk_pagedone or
// scatterwalk_done. The copy functions run that cycle themselves; a nonzero out means from the
// buffer into the list.
void memcpy_dir(void* buf, void* sgdata, size_t nbytes, int out)
{
    void* src = out ? buf : sgdata;
    void* dst = out ? sgdata : buf;
    memcpy(dst, src, nbytes);
}


inline page* scatterwalk_page(scatter_walk* walk) { return sg_page(walk->sg) + (walk->offset >> PAGE_SHIFT); }

// The next entry, following chain links; none after the entry marked last.
inline scatterlist* scatterwalk_sg_next(scatterlist* sg) { return sg_next(sg); }

}  // namespace

extern "C" {

void scatterwalk_start(scatter_walk* walk, scatterlist* sg)
{
    walk->sg = sg;
    BUG_ON(!sg->length);
    walk->offset = sg->offset;
}

void* scatterwalk_map(scatter_walk* walk)
{
    return static_cast<char*>(page_address(scatterwalk_page(walk))) + offset_in_page(walk->offset);
}

void scatterwalk_pagedone(scatter_walk* walk, int out, unsigned int more)
{
    if (out) {
        // After an advance the offset may already stand on the next page, hence the minus one:
        // with 4096-byte pages, offset 4096 still flushes page 0.
        page* pg = sg_page(walk->sg) + ((walk->offset - 1) >> PAGE_SHIFT);
        // Slab pages are never mapped to user space: no alias to clean.
        if (!PageSlab(pg))
            flush_dcache_page(pg);
    }

    if (more) {
        // Rounds up to a page start: with 4096-byte pages, 300 becomes 4096 and 4096 stays. If
        // that reaches the entry's end, the walk goes on to the next entry.
        walk->offset += PAGE_SIZE - 1;
        walk->offset &= PAGE_MASK;
        if (walk->offset >= walk->sg->offset + walk->sg->length) {
            scatterlist* next = scatterwalk_sg_next(walk->sg);
            if (next)
                scatterwalk_start(walk, next);
        }
    }
}

void scatterwalk_done(scatter_walk* walk, int out, int more)
{
    if (!(scatterwalk_pagelen(walk) & (PAGE_SIZE - 1)) || !more)
        scatterwalk_pagedone(walk, out, more);
}

void scatterwalk_copychunks(void* buf, scatter_walk* walk, size_t nbytes, int out)
{
    for (;;) {
        unsigned int len_this_page = scatterwalk_pagelen(walk);

        if (len_this_page > nbytes)
            len_this_page = nbytes;

        u8* vaddr = static_cast<u8*>(scatterwalk_map(walk));
        memcpy_dir(buf, vaddr, len_this_page, out);

        scatterwalk_advance(walk, len_this_page);

        // Leaves without scatterwalk_pagedone, so the caller must finish the last piece, as
        // scatterwalk_map_and_copy does.
        if (nbytes == len_this_page)
            break;

        buf = static_cast<u8*>(buf) + len_this_page;
        nbytes -= len_this_page;

        scatterwalk_pagedone(walk, out, 1);
    }
}

void scatterwalk_map_and_copy(void* buf, scatterlist* sg, unsigned int start, unsigned int nbytes, int out)
{
    scatter_walk walk;

    if (!nbytes)
        return;

    for (;;) {
        scatterwalk_start(&walk, sg);
        // start counts from the beginning of the list: 5000 over two 4096-byte entries becomes 904
        // in the second.
        if (start < sg->length)
            break;
        start -= sg->length;
        sg = scatterwalk_sg_next(sg);
    }

    scatterwalk_advance(&walk, start);
    scatterwalk_copychunks(buf, &walk, nbytes, out);
    scatterwalk_done(&walk, out, 0);
}

}  // extern "C"

EXPORT_SYMBOL_GPL(scatterwalk_start);
EXPORT_SYMBOL_GPL(scatterwalk_map);
EXPORT_SYMBOL_GPL(scatterwalk_pagedone);
EXPORT_SYMBOL_GPL(scatterwalk_done);
EXPORT_SYMBOL_GPL(scatterwalk_copychunks);
EXPORT_SYMBOL_GPL(scatterwalk_map_and_copy);
