// The page-frame record and the other records the memory manager shares
// with the rest of the kernel.
#pragma once

#include <drelm/types.h>
#include <drelm/compiler.h>

struct address_space;
struct kmem_cache;

// One record per 4 KB frame of physical memory, 32 bytes, in the page
// array of the frame's memory section.
struct page {
    // Bits 0-20: page flags (page-flags.h); bit 24: zone; bits 25-31: section.
    unsigned long flags;
    // The file's page cache, or for anonymous pages the anon_vma with bit 0
    // set; null for a free page.
    address_space* mapping;
    // Index in the mapping.  A freed block keeps its migration type here,
    // and the low byte of a fresh allocation marks pages taken from the
    // emergency reserve.
    unsigned long index;
    // Page-table mappings minus one; -1 unmapped, -128 heads a free block.
    atomic_t _mapcount;
    // References; 0 for free pages and for the tail pages of a compound page.
    atomic_t _count;
    // LRU, buddy and per-CPU lists.  A slab page keeps its slab record in the
    // first word; the first tail page of a compound page keeps the compound
    // destructor and order.
    list_head lru;
    // Order of a free block; the head page in every tail page; otherwise the
    // owner's (the cache of a slab page, buffer ring, swap entry).
    unsigned long private_;
};
static_assert(sizeof(page) == 32);
static_assert(offsetof(page, mapping) == 4 && offsetof(page, index) == 8 &&
              offsetof(page, _mapcount) == 12 && offsetof(page, _count) == 16 &&
              offsetof(page, lru) == 20 && offsetof(page, private_) == 28);

// The head page of a free buddy block carries this map count.
constexpr int PAGE_BUDDY_MAPCOUNT_VALUE = -128;

typedef void (*compound_page_dtor)(page*);
