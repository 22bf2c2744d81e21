// Allocation flags and the page allocator's entry points.
#pragma once

#include <drelm/types.h>
#include <drelm/mmzone.h>

struct page;

// The bits of an allocation-flags word (25 bits used).
constexpr gfp_t GFP_ZONE_DMA = 0x01;       // zone modifier: Normal zone
constexpr gfp_t GFP_ZONE_HIGH = 0x02;      // with GFP_MOVABLE alone: Movable zone
constexpr gfp_t GFP_ZONE_DMA32 = 0x04;     // zone modifier: Normal zone
constexpr gfp_t GFP_MOVABLE = 0x08;        // migration type "Movable"
constexpr gfp_t GFP_CAN_SLEEP = 0x10;      // reclaim, waits and retries allowed
constexpr gfp_t GFP_URGENT = 0x20;         // watermark halved
constexpr gfp_t GFP_CAN_IO = 0x40;         // reclaim may start I/O
constexpr gfp_t GFP_CAN_FS = 0x80;         // reclaim may call filesystems
constexpr gfp_t GFP_COLD = 0x100;          // order-0 pages from the list's cold end
constexpr gfp_t GFP_QUIET = 0x200;         // no failure report
constexpr gfp_t GFP_REPEAT = 0x400;        // large orders retry while reclaim helps
constexpr gfp_t GFP_MUST_SUCCEED = 0x800;  // never fail
constexpr gfp_t GFP_NO_RETRY = 0x1000;     // one reclaim round, no OOM kill
constexpr gfp_t GFP_RESERVE_OK = 0x2000;   // may ignore the watermarks
constexpr gfp_t GFP_COMPOUND = 0x4000;     // blocks of order >= 1 become compound pages
constexpr gfp_t GFP_ZEROED = 0x8000;       // zero-filled memory
constexpr gfp_t GFP_NO_RESERVE = 0x10000;  // never ignore watermarks, never "harder"
constexpr gfp_t GFP_HARDWALL = 0x20000;    // node-set strictness (no effect on one node)
constexpr gfp_t GFP_THIS_NODE = 0x40000;   // small failing orders skip the OOM killer
constexpr gfp_t GFP_RECLAIMABLE = 0x80000; // migration type "Reclaimable"
constexpr gfp_t GFP_NOTRACK = 0x200000;    // not tested by the page allocator
constexpr gfp_t GFP_NO_KSWAPD = 0x400000;  // the reclaim thread is not woken
constexpr gfp_t GFP_FOR_WRITE = 0x1000000; // page-cache page for writing
constexpr gfp_t GFP_BITS_MASK = 0x1ffffff;

constexpr gfp_t GFP_ZONEMASK = GFP_ZONE_DMA | GFP_ZONE_HIGH | GFP_ZONE_DMA32 | GFP_MOVABLE;

// The combinations the rest of the system uses.
constexpr gfp_t GFP_ATOMIC = GFP_URGENT;                               // 0x20
constexpr gfp_t GFP_NOWAIT = 0;
constexpr gfp_t GFP_NOIO = GFP_CAN_SLEEP;                              // 0x10
constexpr gfp_t GFP_NOFS = GFP_CAN_SLEEP | GFP_CAN_IO;                 // 0x50
constexpr gfp_t GFP_KERNEL = GFP_CAN_SLEEP | GFP_CAN_IO | GFP_CAN_FS;  // 0xd0
constexpr gfp_t GFP_TEMPORARY = GFP_KERNEL | GFP_RECLAIMABLE;
constexpr gfp_t GFP_USER = GFP_KERNEL | GFP_HARDWALL;                  // 0x200d0
constexpr gfp_t GFP_HIGHUSER = GFP_USER | GFP_ZONE_HIGH;               // 0x200d2
constexpr gfp_t GFP_HIGHUSER_MOVABLE = GFP_HIGHUSER | GFP_MOVABLE;     // 0x200da
constexpr gfp_t GFP_IOFS = GFP_CAN_IO | GFP_CAN_FS;

// The mask bits that may not be used before the scheduler runs.
constexpr gfp_t GFP_BOOT_MASK = GFP_BITS_MASK & ~(GFP_CAN_SLEEP | GFP_CAN_IO | GFP_CAN_FS);

// Highest zone an allocation may use: Movable only for exactly the low four
// bits 0xa (high-memory modifier plus movable).
static inline zone_type gfp_zone(gfp_t flags)
{
    return (0x400u >> (flags & 0xf)) & 1 ? ZONE_MOVABLE : ZONE_NORMAL;
}

static inline bool gfpflags_allow_sleep(gfp_t flags) { return flags & GFP_CAN_SLEEP; }

extern "C" {
extern gfp_t gfp_allowed_mask;

page* __alloc_pages_nodemask(gfp_t gfp_mask, unsigned int order, zonelist* zonelist,
                             nodemask_t* nodemask);
unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order);
unsigned long get_zeroed_page(gfp_t gfp_mask);
void* alloc_pages_exact(size_t size, gfp_t gfp_mask);
void* alloc_pages_exact_nid(int nid, size_t size, gfp_t gfp_mask);
void free_pages_exact(void* virt, size_t size);
void split_page(page* page, unsigned int order);

void __free_pages(page* page, unsigned int order);
void free_pages(unsigned long addr, unsigned int order);
void __free_memcg_kmem_pages(page* page, unsigned int order);
void free_memcg_kmem_pages(unsigned long addr, unsigned int order);
void free_hot_cold_page(page* page, int cold);
void free_hot_cold_page_list(list_head* list, int cold);
void free_compound_page(page* page);
void prep_compound_page(page* page, unsigned long order);

void drain_local_pages(void* arg);
void drain_all_pages(void);
bool gfp_pfmemalloc_allowed(gfp_t gfp_mask);
__printf(3, 4) void warn_alloc_failed(gfp_t gfp_mask, int order, const char* fmt, ...);
}

static inline page* __alloc_pages(gfp_t gfp_mask, unsigned int order, zonelist* zl)
{
    return __alloc_pages_nodemask(gfp_mask, order, zl, nullptr);
}

static inline page* alloc_pages(gfp_t gfp_mask, unsigned int order)
{
    return __alloc_pages(gfp_mask, order, &contig_page_data.zonelist);
}

static inline page* alloc_pages_node(int, gfp_t gfp_mask, unsigned int order)
{
    return alloc_pages(gfp_mask, order);
}

static inline page* alloc_page(gfp_t gfp_mask) { return alloc_pages(gfp_mask, 0); }

static inline unsigned long __get_free_page(gfp_t gfp_mask) { return __get_free_pages(gfp_mask, 0); }

static inline void __free_page(page* p) { __free_pages(p, 0); }
static inline void free_page(unsigned long addr) { free_pages(addr, 0); }
