// Page LRU lists and release, swap areas and entries, and the swap cache.
#pragma once

#include <drelm/types.h>
#include <drelm/list.h>
#include <drelm/spinlock.h>
#include <drelm/mmzone.h>
#include <drelm/pagevec.h>
#include <asm/atomic.h>

struct page;
struct file;
struct block_device;
struct address_space;
struct vm_area_struct;
struct mm_struct;
struct writeback_control;
struct sysinfo;
struct bio;

// A swapped-out page's handle: area in bits 25-31, slot in bits 0-24.
struct swp_entry_t {
    unsigned long val;
};

constexpr int MAX_SWAPFILES_SHIFT = 5;
constexpr int MAX_SWAPFILES = 1 << MAX_SWAPFILES_SHIFT;
constexpr int SWP_TYPE_SHIFT = 25;
constexpr unsigned long SWP_OFFSET_MASK = (1UL << SWP_TYPE_SHIFT) - 1;

static inline swp_entry_t swp_entry(unsigned long type, pgoff_t offset)
{
    return {(type << SWP_TYPE_SHIFT) | (offset & SWP_OFFSET_MASK)};
}
static inline unsigned swp_type(swp_entry_t entry) { return (unsigned)(entry.val >> SWP_TYPE_SHIFT); }
static inline pgoff_t swp_offset(swp_entry_t entry) { return entry.val & SWP_OFFSET_MASK; }

// Per-slot count bytes.
constexpr unsigned char SWAP_HAS_CACHE = 0x40;
constexpr unsigned char COUNT_CONTINUED = 0x80;
constexpr unsigned char SWAP_MAP_MAX = 0x3e;
constexpr unsigned char SWAP_MAP_BAD = 0x3f;
constexpr unsigned char SWAP_MAP_SHMEM = 0xbf;
constexpr unsigned char SWAP_CONT_MAX = 0x7f;
constexpr unsigned long SWAP_MAP_CONT_MARK = 0x20;  // private word of a map page with continuations
constexpr unsigned long SWAP_FLAG_SCAN_ONE = 0x100;
constexpr unsigned long SWAP_CLUSTER_MAX = 32;
constexpr int SWAPFILE_CLUSTER = 256;

// Area flags.
enum {
    SWP_USED = 1 << 0,
    SWP_WRITEOK = 1 << 1,
    SWP_DISCARDABLE = 1 << 2,
    SWP_DISCARDING = 1 << 3,
    SWP_SOLIDSTATE = 1 << 4,
    SWP_CONTINUED = 1 << 5,
    SWP_BLKDEV = 1 << 6,
    SWP_FILE = 1 << 7,
    SWP_SCANNING = 1 << 8,
};

struct swap_extent {
    list_head list;
    pgoff_t start_slot;
    pgoff_t nr_slots;
    u64 first_block;
};

// One swap area; never freed once created.  The count of running slot
// scans sits in flags from bit 8 up.
struct swap_info_struct {
    unsigned long flags;
    signed short priority;
    signed char type;
    signed char next;
    unsigned int max_slots;
    unsigned char* swap_map;
    unsigned int lowest_free;
    unsigned int highest_free;
    unsigned int usable_slots;
    unsigned int used_slots;
    unsigned int next_slot;
    unsigned int cluster_left;
    unsigned int discard_low;
    unsigned int discard_high;
    swap_extent* cur_extent;
    swap_extent first_extent;
    block_device* bdev;
    file* swap_file;
    unsigned int saved_block_size;
    spinlock_t lock;
};

struct swap_list_t {
    int head;
    int next;
};

extern "C" {
// LRU lists and page release (swap.cpp).
extern int page_cluster;
void put_compound_page(page* pg);
void put_pages_list(list_head* pages);
void release_pages(page** pages, int nr, int cold);
void __lru_cache_add(page* pg, int lru);
void lru_cache_add_lru(page* pg, int lru);
void add_page_to_unevictable_list(page* pg);
void rotate_reclaimable_page(page* pg);
void activate_page(page* pg);
void mark_page_accessed(page* pg);
void deactivate_page(page* pg);
void lru_add_drain_cpu(int cpu);
void lru_add_drain(void);
int lru_add_drain_all(void);
int isolate_lru_page(page* pg);
void putback_lru_page(page* pg);
int page_evictable(page* pg);
void check_move_unevictable_pages(page** pages, int nr_pages);
void swap_setup(void);
struct kvec;
int get_kernel_pages(const kvec* kiov, int nr_pages, int write, page** pages);
int get_kernel_page(unsigned long start, int write, page** pages);

// Swap areas and slots (swapfile.cpp).
extern swap_info_struct* swap_info[MAX_SWAPFILES];
extern int nr_swapfiles;
extern swap_list_t swap_list;
extern spinlock_t swap_lock;
extern atomic_long_t nr_swap_pages;
extern long total_swap_pages;
extern spinlock_t mmlist_lock;
extern int least_priority;
extern atomic_t highest_priority_index;
swap_info_struct* swap_info_get(swp_entry_t entry);
swap_info_struct* page_swap_info(page* pg);
address_space* __page_file_mapping(page* pg);
pgoff_t __page_file_index(page* pg);
sector_t map_swap_page(page* pg, block_device** bdev);
void si_swapinfo(sysinfo* val);
swp_entry_t get_swap_page(void);
swp_entry_t get_swap_page_of_type(int type);
unsigned long scan_swap_map(swap_info_struct* si, unsigned char usage);
int swap_duplicate(swp_entry_t entry);
int swapcache_prepare(swp_entry_t entry);
void swap_shmem_alloc(swp_entry_t entry);
int add_swap_count_continuation(swp_entry_t entry, gfp_t gfp_mask);
void swap_free(swp_entry_t entry);
void swapcache_free(swp_entry_t entry, page* pg);
int page_swapcount(page* pg);
int reuse_swap_page(page* pg);
int try_to_free_swap(page* pg);
int free_swap_and_cache(swp_entry_t entry);
int __swap_duplicate(swp_entry_t entry, unsigned char usage);

// Activation and deactivation of areas (swapon.cpp).
long sys_swapon(const char* specialfile, int swap_flags);
long sys_swapoff(const char* specialfile);

// The swap cache and swap I/O (swap_state.cpp, page_io.cpp).
int __add_to_swap_cache(page* pg, swp_entry_t entry);
int add_to_swap_cache(page* pg, swp_entry_t entry, gfp_t gfp_mask);
int add_to_swap(page* pg);
void __delete_from_swap_cache(page* pg);
void delete_from_swap_cache(page* pg);
void free_page_and_swap_cache(page* pg);
void free_pages_and_swap_cache(page** pages, int nr);
page* lookup_swap_cache(swp_entry_t entry);
page* read_swap_cache_async(swp_entry_t entry, gfp_t gfp_mask, vm_area_struct* vma, unsigned long addr);
page* swapin_readahead(swp_entry_t entry, gfp_t gfp_mask, vm_area_struct* vma, unsigned long addr);
unsigned long total_swapcache_pages(void);
void show_swap_cache_info(void);
int swap_writepage(page* pg, writeback_control* wbc);
int swap_readpage(page* pg);
int swap_set_page_dirty(page* pg);
bio* get_swap_bio(gfp_t gfp_flags, page* pg, void (*end_io)(bio*, int));
void end_swap_bio_write(bio* b, int err);
void end_swap_bio_read(bio* b, int err);
}

static inline long get_nr_swap_pages(void)
{
    long n = atomic_long_read(&nr_swap_pages);
    return n < 0 ? 0 : n;
}
static inline bool vm_swap_full(void) { return atomic_long_read(&nr_swap_pages) * 2 < total_swap_pages; }

// Page reclaim (vmscan.cpp, reclaim.cpp).  Caches that free pages while a
// task reclaims add them to its record.
struct reclaim_state {
    unsigned long slab_freed;
};
extern "C" {
extern int vm_swappiness;
unsigned long try_to_free_pages(zonelist* zonelist, int order, gfp_t gfp_mask, nodemask_t* nodemask);
void wakeup_kswapd(struct zone* zone, int order, int class_zone_index);
int kswapd_run(int nid);
void kswapd_stop(int nid);
unsigned long global_reclaimable_pages(void);
unsigned long zone_reclaimable_pages(struct zone* zone);
bool pgdat_balanced(pgdat* pgdat, int order, int class_zone_index);
bool pfmemalloc_watermark_ok(pgdat* pgdat);
unsigned long reclaim_clean_pages_from_list(struct zone* zone, list_head* page_list);
}

// The swap address space of each area (swapper_spaces in swap_state.cpp).
extern "C" {
extern struct backing_dev_info swap_backing_dev_info;
address_space* swapper_space_of(int type);
// The obsolete "scan_unevictable_pages" sysctl: warns once and does nothing.
struct ctl_table;
int scan_unevictable_handler(ctl_table* table, int write, void* buffer, size_t* length, loff_t* ppos);
}
static inline address_space* swap_address_space(swp_entry_t entry) { return swapper_space_of(swp_type(entry)); }

static inline void lru_cache_add_anon(page* pg) { __lru_cache_add(pg, LRU_INACTIVE_ANON); }
static inline void lru_cache_add_file(page* pg) { __lru_cache_add(pg, LRU_INACTIVE_FILE); }
