// Page records and their memory sections, page <-> frame <-> address
// conversions, and the memory manager's global counters.
#pragma once

#include <drelm/types.h>
#include <drelm/compiler.h>
#include <drelm/bug.h>
#include <drelm/mm_types.h>
#include <drelm/page-flags.h>
#include <drelm/mmzone.h>
#include <drelm/gfp.h>
#include <asm/atomic.h>
#include <asm/page.h>

// Memory sections: 256 MB each, 128 of them cover the 35-bit physical space.
constexpr int SECTION_SIZE_BITS = 28;
constexpr int PFN_SECTION_SHIFT = SECTION_SIZE_BITS - PAGE_SHIFT;  // 16
constexpr unsigned long PAGES_PER_SECTION = 1ul << PFN_SECTION_SHIFT;
constexpr unsigned long PAGE_SECTION_MASK = ~(PAGES_PER_SECTION - 1);
constexpr int SECTIONS_SHIFT = 7;
constexpr unsigned long NR_MEM_SECTIONS = 1ul << SECTIONS_SHIFT;
constexpr int MAX_PHYSMEM_BITS = 35;
constexpr unsigned long MAX_PHYS_PFN = 1ul << (MAX_PHYSMEM_BITS - PAGE_SHIFT);  // 0x800000

// The zone and section of a frame, written once into its page's flags.
constexpr int ZONES_PGSHIFT = 24;
constexpr int SECTIONS_PGSHIFT = 25;
constexpr unsigned long ZONES_MASK = 1;
constexpr unsigned long SECTIONS_MASK = (1ul << SECTIONS_SHIFT) - 1;

// Bits of a section's map word.
constexpr unsigned long SECTION_MARKED_PRESENT = 1ul << 0;
constexpr unsigned long SECTION_HAS_MEM_MAP = 1ul << 1;
constexpr unsigned long SECTION_MAP_MASK = ~3ul;
constexpr int SECTION_NID_SHIFT = 2;

struct mem_section {
    // Before sparse_init: node << 2 | present.  After: address of the
    // section's page array minus 32 x its first frame, plus the two flag bits.
    unsigned long section_map;
    unsigned long* pageblock_bits;  // 24 bytes: 3 bits per pageblock
};
static_assert(sizeof(mem_section) == 8);

struct kobject;
struct sysinfo;

extern "C" {
extern struct mem_section mem_section[NR_MEM_SECTIONS];
extern kobject* mm_kobj;
extern unsigned long totalram_pages;
extern unsigned long max_mapnr;
extern unsigned long num_physpages;
extern void* high_memory;
extern unsigned long min_low_pfn, max_low_pfn, max_pfn;
extern const struct pageflag_name { unsigned long mask; const char* name; } pageflag_names[NR_PAGEFLAGS];

void memory_present(int nid, unsigned long start, unsigned long end);
void mminit_validate_memmodel_limits(unsigned long* start_pfn, unsigned long* end_pfn);
void sparse_init(void);
page* sparse_mem_map_populate(unsigned long pnum, int nid);
void sparse_mem_maps_populate_node(page** map_map, unsigned long pnum_begin,
                                   unsigned long pnum_end, unsigned long map_count, int nodeid);
unsigned long node_memmap_size_bytes(int nid, unsigned long start_pfn, unsigned long end_pfn);
page* sparse_decode_mem_map(unsigned long coded_mem_map, unsigned long pnum);
int __section_nr(struct mem_section* ms);
unsigned long usemap_size(void);
void vmemmap_populate_print_last(void);
void dump_page(page* page);
int mm_sysfs_init(void);

void si_meminfo(struct sysinfo* val);
void show_free_areas(unsigned int filter);
bool skip_free_areas_node(unsigned int flags, int nid);
}

static inline struct mem_section* __pfn_to_section(unsigned long pfn)
{
    return &mem_section[pfn >> PFN_SECTION_SHIFT];
}

static inline bool pfn_valid(unsigned long pfn)
{
    unsigned long nr = pfn >> PFN_SECTION_SHIFT;
    return nr < NR_MEM_SECTIONS && (mem_section[nr].section_map & SECTION_HAS_MEM_MAP);
}

static inline bool pfn_present(unsigned long pfn)
{
    unsigned long nr = pfn >> PFN_SECTION_SHIFT;
    return nr < NR_MEM_SECTIONS && (mem_section[nr].section_map & SECTION_MARKED_PRESENT);
}

static inline unsigned long page_to_section(const page* p)
{
    return (p->flags >> SECTIONS_PGSHIFT) & SECTIONS_MASK;
}

static inline page* pfn_to_page(unsigned long pfn)
{
    if (pfn >= MAX_PHYS_PFN)
        return nullptr;
    unsigned long map = mem_section[pfn >> PFN_SECTION_SHIFT].section_map & SECTION_MAP_MASK;
    return (page*)(map + sizeof(page) * pfn);
}

static inline unsigned long page_to_pfn(const page* p)
{
    unsigned long map = mem_section[page_to_section(p)].section_map & SECTION_MAP_MASK;
    return ((unsigned long)p - map) / sizeof(page);
}

static inline enum zone_type page_zonenum(const page* p)
{
    return (enum zone_type)((p->flags >> ZONES_PGSHIFT) & ZONES_MASK);
}

static inline struct zone* page_zone(const page* p) { return &contig_page_data.zones[page_zonenum(p)]; }

static inline void set_page_links(page* p, enum zone_type zone, int, unsigned long pfn)
{
    p->flags &= ~((ZONES_MASK << ZONES_PGSHIFT) | (SECTIONS_MASK << SECTIONS_PGSHIFT));
    p->flags |= ((unsigned long)zone & ZONES_MASK) << ZONES_PGSHIFT;
    p->flags |= ((pfn >> PFN_SECTION_SHIFT) & SECTIONS_MASK) << SECTIONS_PGSHIFT;
}

static inline void* lowmem_page_address(const page* p) { return __va(PFN_PHYS(page_to_pfn(p))); }
static inline void* page_address(const page* p) { return lowmem_page_address(p); }
#define page_to_virt(p) page_address(p)
#define page_to_phys(p) PFN_PHYS(page_to_pfn(p))

// Reference and map counts.
static inline page* compound_head(page* p)
{
    if (unlikely(PageTail(p)))
        return (page*)p->private_;
    return p;
}
static inline const page* compound_head(const page* p) { return compound_head(const_cast<page*>(p)); }

static inline int page_count(const page* p) { return atomic_read(&compound_head(p)->_count); }
static inline void set_page_count(page* p, int v) { atomic_set(&p->_count, v); }
static inline void init_page_count(page* p) { atomic_set(&p->_count, 1); }
static inline int put_page_testzero(page* p) { return atomic_dec_and_test(&p->_count); }

static inline int page_mapcount(const page* p) { return atomic_read(&p->_mapcount) + 1; }
static inline void reset_page_mapcount(page* p) { atomic_set(&p->_mapcount, -1); }
static inline bool page_mapped(const page* p) { return atomic_read(&p->_mapcount) >= 0; }

// Head of a free buddy block, and its order.
static inline bool PageBuddy(const page* p)
{
    return atomic_read(&p->_mapcount) == PAGE_BUDDY_MAPCOUNT_VALUE;
}
static inline void __SetPageBuddy(page* p) { atomic_set(&p->_mapcount, PAGE_BUDDY_MAPCOUNT_VALUE); }
static inline void __ClearPageBuddy(page* p) { atomic_set(&p->_mapcount, -1); }
static inline unsigned long page_order(const page* p) { return p->private_; }
static inline void set_page_private(page* p, unsigned long v) { p->private_ = v; }
static inline unsigned long page_private(const page* p) { return p->private_; }

// The first tail page of a compound page keeps the destructor and the order.
static inline void set_compound_page_dtor(page* p, compound_page_dtor dtor)
{
    p[1].lru.next = (list_head*)dtor;
}
static inline compound_page_dtor get_compound_page_dtor(page* p)
{
    return (compound_page_dtor)p[1].lru.next;
}
static inline int compound_order(const page* p)
{
    if (!PageHead(p))
        return 0;
    return (int)(unsigned long)p[1].lru.prev;
}
static inline void set_compound_order(page* p, unsigned long order)
{
    p[1].lru.prev = (list_head*)order;
}

// Pages a block of the given byte size needs, as a page order.
static inline int get_order(unsigned long size)
{
    int order = 0;
    size = (size - 1) >> PAGE_SHIFT;
    while (size) {
        order++;
        size >>= 1;
    }
    return order;
}

#define offset_in_page(p) ((unsigned long)(p) & ~PAGE_MASK)
