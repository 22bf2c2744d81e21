// A small batch of page pointers, declared on callers' stacks, so that
// work on many pages takes each lock once per batch.
#pragma once

#include <drelm/types.h>

struct page;
struct address_space;

constexpr unsigned int PAGEVEC_SIZE = 14;

struct pagevec {
    unsigned long nr;
    unsigned long cold;
    page* pages[PAGEVEC_SIZE];
};

extern "C" {
void __pagevec_release(pagevec* pvec);
void __pagevec_lru_add(pagevec* pvec, int lru);
unsigned pagevec_lookup(pagevec* pvec, address_space* mapping, pgoff_t start, unsigned nr_pages);
unsigned pagevec_lookup_tag(pagevec* pvec, address_space* mapping, pgoff_t* index, int tag,
                            unsigned nr_pages);
}

static inline void pagevec_init(pagevec* pvec, int cold)
{
    pvec->nr = 0;
    pvec->cold = cold;
}
static inline void pagevec_reinit(pagevec* pvec) { pvec->nr = 0; }
static inline unsigned pagevec_count(const pagevec* pvec) { return pvec->nr; }
static inline unsigned pagevec_space(const pagevec* pvec) { return PAGEVEC_SIZE - pvec->nr; }
// Adds a page; returns the room left (0: the batch is now full).
static inline unsigned pagevec_add(pagevec* pvec, page* pg)
{
    pvec->pages[pvec->nr++] = pg;
    return pagevec_space(pvec);
}
static inline void pagevec_release(pagevec* pvec)
{
    if (pagevec_count(pvec))
        __pagevec_release(pvec);
}
