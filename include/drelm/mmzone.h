// Memory zones and the memory node: free lists, per-CPU page sets, zone
// statistics and the zone list that allocations walk.
#pragma once

#include <drelm/types.h>
#include <drelm/compiler.h>
#include <drelm/list.h>
#include <drelm/spinlock.h>
#include <drelm/wait.h>
#include <drelm/percpu-defs.h>

constexpr int MAX_ORDER = 11;                 // free-list orders 0 to 10
constexpr unsigned long MAX_ORDER_NR_PAGES = 1ul << (MAX_ORDER - 1);
constexpr int pageblock_order = 10;
constexpr unsigned long pageblock_nr_pages = 1ul << pageblock_order;
constexpr int PB_migratetype_bits = 3;
constexpr int MAX_NUMNODES = 1;
constexpr int NUMA_NO_NODE = -1;

// Migration types of pageblocks and free lists.
enum {
    MIGRATE_UNMOVABLE = 0,
    MIGRATE_RECLAIMABLE = 1,
    MIGRATE_MOVABLE = 2,
    MIGRATE_PCPTYPES = 3,  // types with per-CPU lists
    MIGRATE_RESERVE = 3,
    MIGRATE_TYPES = 4,
};

enum zone_type {
    ZONE_NORMAL = 0,
    ZONE_MOVABLE = 1,
    MAX_NR_ZONES = 2,
};

// Zone statistics items; their names are the first 28 lines of /proc/vmstat.
enum zone_stat_item {
    NR_FREE_PAGES,
    NR_LRU_BASE,
    NR_INACTIVE_ANON = NR_LRU_BASE,
    NR_ACTIVE_ANON,
    NR_INACTIVE_FILE,
    NR_ACTIVE_FILE,
    NR_UNEVICTABLE,
    NR_MLOCK,
    NR_ANON_PAGES,
    NR_MAPPED,
    NR_FILE_PAGES,
    NR_DIRTY,
    NR_WRITEBACK,
    NR_SLAB_RECLAIMABLE,
    NR_SLAB_UNRECLAIMABLE,
    NR_PAGE_TABLE_PAGES,
    NR_KERNEL_STACK,  // in 8 KB stacks
    NR_UNSTABLE,
    NR_BOUNCE,
    NR_VMSCAN_WRITE,
    NR_VMSCAN_IMMEDIATE_RECLAIM,
    NR_WRITEBACK_TEMP,
    NR_ISOLATED_ANON,
    NR_ISOLATED_FILE,
    NR_SHMEM,
    NR_DIRTIED,
    NR_WRITTEN,
    NR_ANON_TRANSPARENT_HUGEPAGES,
    NR_FREE_CMA,
    NR_DIRTY_KEPT,  // of NR_DIRTY, those their filesystem keeps back
    NR_VM_ZONE_STAT_ITEMS,
};
static_assert(NR_VM_ZONE_STAT_ITEMS == 29);

// LRU lists of a zone, in the order of their statistics items.
enum lru_list {
    LRU_INACTIVE_ANON = 0,
    LRU_ACTIVE_ANON = 1,
    LRU_INACTIVE_FILE = 2,
    LRU_ACTIVE_FILE = 3,
    LRU_UNEVICTABLE = 4,
    NR_LRU_LISTS = 5,
};

// Bits of zone_flags.
enum {
    ZONE_RECLAIM_LOCKED = 0,
    ZONE_OOM_LOCKED = 1,
    ZONE_CONGESTED = 2,
    ZONE_TAIL_LRU_DIRTY = 3,
    ZONE_WRITEBACK = 4,
};

// Watermark indices.
enum zone_watermarks {
    WMARK_MIN = 0,
    WMARK_LOW = 1,
    WMARK_HIGH = 2,
    NR_WMARK = 3,
};

struct page;
struct task_struct;
struct bootmem_node;

// Free blocks of one order: a list per migration type and their total.
struct free_area {
    list_head block_lists[MIGRATE_TYPES];
    unsigned long block_count;
};

struct lruvec {
    list_head lists[NR_LRU_LISTS];
    unsigned long rotated[2];  // 0 anonymous, 1 file
    unsigned long scanned[2];
};

// Per CPU and zone: the CPU's free single pages and its statistics deltas.
struct zone_pageset {
    int count;  // pages on the three lists
    int high;   // count at which pages go back to the buddy lists
    int batch;  // pages moved per refill or drain
    list_head lists[MIGRATE_PCPTYPES];
    s8 stats_threshold;
    s8 stat_diff[NR_VM_ZONE_STAT_ITEMS];
};
static_assert(sizeof(zone_pageset) == 68);

struct pgdat;

struct zone {
    unsigned long watermark[NR_WMARK];
    unsigned long drift_mark;  // free level below which free counts are summed exactly
    unsigned long lowmem_reserve[MAX_NR_ZONES];
    unsigned long dirty_reserve;
    zone_pageset __percpu* pageset;
    spinlock_t lock;  // free lists, all_unreclaimable, pages_scanned
    int all_unreclaimable;
    struct free_area free_area[MAX_ORDER];
    spinlock_t lru_list_lock;
    struct lruvec lruvec;
    unsigned long pages_scanned;
    unsigned long zone_flags;
    atomic_t stat[NR_VM_ZONE_STAT_ITEMS];
    unsigned int inactive_ratio;
    wait_queue_head_t* wait_table;
    unsigned long wait_table_size;
    unsigned long wait_table_shift;
    struct pgdat* node;
    unsigned long start_pfn;
    unsigned long spanned;  // frames from start_pfn to the end, holes included
    unsigned long present;  // frames that exist
    unsigned long managed;  // pages handed to the page allocator
    const char* name;
} __aligned(32);

struct zonelist_entry {
    struct zone* zone;
    int zone_index;
};

// Populated zones in fallback order, ended by {null, 0}.
struct zonelist {
    void* cache;  // always null
    zonelist_entry entries[MAX_NR_ZONES + 1];
};

// A one-word node mask.
struct nodemask_t {
    unsigned long bits[1];
};

enum node_states_index {
    N_POSSIBLE = 0,
    N_ONLINE = 1,
    N_MEMORY = 2,  // the default node mask of allocations
    N_CPU = 3,
    NR_NODE_STATES = 4,
};

// The single memory node.
struct pgdat {
    struct zone zones[MAX_NR_ZONES];
    struct zonelist zonelist;
    int zone_count;  // one more than the highest initialised zone index
    bootmem_node* boot_data;
    unsigned long first_pfn;
    unsigned long frames_present;
    unsigned long frames_spanned;
    int node_number;
    unsigned long reclaim_mask;
    wait_queue_head_t kswapd_wait;
    wait_queue_head_t pfmemalloc_wait;
    task_struct* kswapd_task;
    int kswapd_order;
    int kswapd_zone;
};
typedef struct pgdat pg_data_t;

extern "C" {
extern struct pgdat contig_page_data;
extern nodemask_t node_states[NR_NODE_STATES];
extern int movable_zone;
extern unsigned long vm_total_pages;
extern int page_group_by_mobility_disabled;
extern unsigned long highest_memmap_pfn;
extern const char* const zone_names[MAX_NR_ZONES];
extern const char* const migratetype_names[MIGRATE_TYPES];
DECLARE_PER_CPU(zone_pageset, boot_pageset);

struct pgdat* first_online_pgdat(void);
struct pgdat* next_online_pgdat(struct pgdat* pgdat);
struct zone* next_zone(struct zone* zone);
zonelist_entry* next_zones_zonelist(zonelist_entry* z, int highest_zoneidx, nodemask_t* nodes,
                                    struct zone** zone);
unsigned long nr_free_zone_pages(int offset);
unsigned long nr_free_buffer_pages(void);
unsigned long nr_free_pagecache_pages(void);

void free_area_init_nodes(unsigned long* max_zone_pfn);
void free_area_init(unsigned long* zones_size);
void free_area_init_node(int nid, unsigned long* zones_size, unsigned long node_start_pfn,
                         unsigned long* zholes_size);
void build_all_zonelists(struct pgdat* pgdat, struct zone* zone);
void page_alloc_init(void);
void lruvec_init(struct lruvec* lruvec);
int init_currently_empty_zone(struct zone* zone, unsigned long start_pfn, unsigned long size);
void memmap_init_zone(unsigned long size, int nid, unsigned long zone, unsigned long start_pfn);

unsigned long find_min_pfn_for_node(int nid);
unsigned long find_min_pfn_with_active_regions(void);
void get_pfn_range_for_nid(unsigned int nid, unsigned long* start_pfn, unsigned long* end_pfn);
unsigned long absent_pages_in_range(unsigned long start_pfn, unsigned long end_pfn);
unsigned long __absent_pages_in_range(int nid, unsigned long start_pfn, unsigned long end_pfn);
int early_pfn_to_nid(unsigned long pfn);
int __early_pfn_to_nid(unsigned long pfn);
unsigned long node_map_pfn_alignment(void);

void* alloc_large_system_hash(const char* tablename, unsigned long bucketsize,
                              unsigned long numentries, int scale, int flags,
                              unsigned int* hash_shift, unsigned int* hash_mask,
                              unsigned long low_limit, unsigned long high_limit);

// Watermarks, reserves and per-CPU sizing.
extern int min_free_kbytes;
extern int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES - 1];
extern int percpu_pagelist_fraction;
extern unsigned long totalreserve_pages;
extern unsigned long dirty_balance_reserve;
void setup_per_zone_wmarks(void);
void __setup_per_zone_wmarks(void);
void setup_per_zone_lowmem_reserve(void);
void calculate_totalreserve_pages(void);
void setup_per_cpu_pageset(void);
int zone_batchsize(struct zone* zone);
void zone_pcp_reset(struct zone* zone);
int init_per_zone_wmark_min(void);

// The sysctl handlers of "min_free_kbytes", "lowmem_reserve_ratio" and
// "percpu_pagelist_fraction" (directory vm).
struct ctl_table;
int min_free_kbytes_sysctl_handler(ctl_table* table, int write, void* buffer, size_t* lenp,
                                   loff_t* ppos);
int lowmem_reserve_ratio_sysctl_handler(ctl_table* table, int write, void* buffer, size_t* lenp,
                                        loff_t* ppos);
int percpu_pagelist_fraction_sysctl_handler(ctl_table* table, int write, void* buffer,
                                            size_t* lenp, loff_t* ppos);

bool zone_watermark_ok(struct zone* z, int order, unsigned long mark, int classzone_idx,
                       int alloc_flags);
bool zone_watermark_ok_safe(struct zone* z, int order, unsigned long mark, int classzone_idx,
                            int alloc_flags);

// Buddy lists.
page* __rmqueue(struct zone* zone, unsigned int order, int migratetype);
int move_freepages_block(struct zone* zone, page* page, int migratetype);
unsigned long get_pageblock_flags_group(page* page, int start_bitidx, int end_bitidx);
void set_pageblock_flags_group(page* page, unsigned long flags, int start_bitidx,
                               int end_bitidx);
void set_pageblock_migratetype(page* page, int migratetype);
int split_free_page(page* page);
bool has_unmovable_pages(struct zone* zone, page* page, int count, bool skip_hwpoisoned);
bool is_pageblock_removable_nolock(page* page);
void bad_page(page* page);
}

// Flags of alloc_large_system_hash: from boot memory; a table that may be small.
constexpr int HASH_EARLY = 0x1;
constexpr int HASH_SMALL = 0x2;

static inline bool populated_zone(const struct zone* z) { return z->present != 0; }
static inline int zone_idx(const struct zone* z) { return (int)(z - z->node->zones); }
static inline bool is_normal_idx(int idx) { return idx == ZONE_NORMAL; }
static inline unsigned long min_wmark_pages(const struct zone* z) { return z->watermark[WMARK_MIN]; }
static inline unsigned long low_wmark_pages(const struct zone* z) { return z->watermark[WMARK_LOW]; }
static inline unsigned long high_wmark_pages(const struct zone* z) { return z->watermark[WMARK_HIGH]; }
static inline struct pgdat* NODE_DATA(int) { return &contig_page_data; }
static inline zonelist* node_zonelist(int, unsigned int) { return &contig_page_data.zonelist; }
static inline int numa_node_id(void) { return 0; }
static inline int page_to_nid(const page*) { return 0; }
static inline bool node_isset(int node, const nodemask_t& mask) { return (mask.bits[0] >> node) & 1; }

static inline struct zone* zonelist_zone(zonelist_entry* z) { return z->zone; }
static inline int zonelist_zone_idx(zonelist_entry* z) { return z->zone_index; }

static inline zonelist_entry* first_zones_zonelist(zonelist* zl, int highest_zoneidx,
                                                   nodemask_t* nodes, struct zone** zone)
{
    return next_zones_zonelist(zl->entries, highest_zoneidx, nodes, zone);
}

// Walks the zones of a zone list up to a highest index.
#define for_each_zone_zonelist_nodemask(zone_, z, zlist, highidx, nodemask)   \
    for (z = first_zones_zonelist(zlist, highidx, nodemask, &zone_); zone_;   \
         z = next_zones_zonelist(++z, highidx, nodemask, &zone_))
#define for_each_zone_zonelist(zone_, z, zlist, highidx)                      \
    for_each_zone_zonelist_nodemask(zone_, z, zlist, highidx, nullptr)

#define for_each_online_pgdat(pgdat_) \
    for (pgdat_ = first_online_pgdat(); pgdat_; pgdat_ = next_online_pgdat(pgdat_))
#define for_each_zone(zone_) \
    for (zone_ = contig_page_data.zones; zone_; zone_ = next_zone(zone_))
#define for_each_populated_zone(zone_)                                        \
    for (zone_ = contig_page_data.zones; zone_; zone_ = next_zone(zone_))     \
        if (!populated_zone(zone_))                                           \
            ; /* skip */                                                      \
        else

#define for_each_migratetype_order(order, type)                               \
    for (order = 0; order < MAX_ORDER; order++)                               \
        for (type = 0; type < MIGRATE_TYPES; type++)
