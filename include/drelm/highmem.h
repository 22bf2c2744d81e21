// Zeroing parts of a page through its kernel address.  Every page of this
// system is addressed directly, so no temporary mapping is needed; the data
// cache is flushed for user mappings of the page.
#pragma once

#include <drelm/mm.h>
#include <drelm/string.h>
#include <asm/cacheflush.h>

static inline void zero_user_segments(page* pg, unsigned start1, unsigned end1, unsigned start2, unsigned end2)
{
    char* kaddr = static_cast<char*>(page_address(pg));
    if (end1 > start1)
        memset(kaddr + start1, 0, end1 - start1);
    if (end2 > start2)
        memset(kaddr + start2, 0, end2 - start2);
    flush_dcache_page(pg);
}

static inline void zero_user_segment(page* pg, unsigned start, unsigned end)
{
    zero_user_segments(pg, start, end, 0, 0);
}

static inline void zero_user(page* pg, unsigned start, unsigned size)
{
    zero_user_segments(pg, start, start + size, 0, 0);
}
