// Declarations shared by the memory manager's own files.
#pragma once

#include <drelm/mm.h>

extern "C" {
extern unsigned long nr_kernel_pages;
extern unsigned long nr_all_pages;
extern int hashdist;
}

// Internal allocation flags of the zone walk.
constexpr int ALLOC_WMARK_MIN = WMARK_MIN;
constexpr int ALLOC_WMARK_LOW = WMARK_LOW;
constexpr int ALLOC_WMARK_HIGH = WMARK_HIGH;
constexpr int ALLOC_NO_WATERMARKS = 0x04;
constexpr int ALLOC_WMARK_MASK = ALLOC_NO_WATERMARKS - 1;
constexpr int ALLOC_HARDER = 0x10;
constexpr int ALLOC_HIGH = 0x20;
constexpr int ALLOC_CPUSET = 0x40;

// The pageblock's migration type, from the section's pageblock bitmap.
static inline int get_pageblock_migratetype(page* page)
{
    return (int)get_pageblock_flags_group(page, 0, PB_migratetype_bits - 1);
}

// The migration type an allocation mask asks for.
static inline int allocflags_to_migratetype(gfp_t gfp_flags)
{
    if (unlikely(page_group_by_mobility_disabled))
        return MIGRATE_UNMOVABLE;
    return (((gfp_flags & GFP_MOVABLE) != 0) << 1) | ((gfp_flags & GFP_RECLAIMABLE) != 0);
}

// A free block is marked by its head page; its buddies are found by frame.
static inline bool page_is_buddy(page* p, page* buddy, unsigned int order)
{
    if (page_zonenum(p) != page_zonenum(buddy))
        return false;
    return PageBuddy(buddy) && page_order(buddy) == order;
}

void prep_new_page_range(page* page, unsigned int order, gfp_t gfp_flags);
bool free_pages_prepare(page* page, unsigned int order);
void __free_one_page(page* page, struct zone* zone, unsigned int order, int migratetype);
int rmqueue_bulk(struct zone* zone, unsigned int order, unsigned long count, list_head* list,
                 int migratetype, int cold);
void free_pcppages_bulk(struct zone* zone, int count, zone_pageset* pcp);
void setup_pageset(zone_pageset* p, unsigned long batch);
void pageset_set_high(zone_pageset* p, unsigned long high);
bool check_new_page(page* page);
