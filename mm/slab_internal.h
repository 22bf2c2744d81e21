// The slab allocator's records and the operations its three files share:
// the allocator proper, its start-up and per-CPU arrays, and the registry.
#pragma once

#include <drelm/jiffies.h>
#include <drelm/list.h>
#include <drelm/mm.h>
#include <drelm/mutex.h>
#include <drelm/preempt.h>
#include <drelm/slab.h>

// Start-up stages; each only ever advances.
enum slab_boot_state {
    BOOT_DOWN = 0,         // nothing yet
    BOOT_FIRST_CACHE = 1,  // the cache of caches has its first array
    BOOT_ARRAY_CACHE = 2,  // "size-32", which holds array records, exists
    BOOT_LIST_CACHE = 3,   // "size-64", which holds node-list records, exists
    BOOT_UP = 4,           // all general caches exist; slab_is_available()
    BOOT_FULL = 5,         // every cache has its tuned arrays
};

// One slab: a 28-byte header, then one free-chain index per object.
struct slab {
    list_head slab_link;
    unsigned long colour_offset;  // bytes from the slab's pages to object 0
    void* first_object;
    unsigned int inuse;           // objects handed out, including those in arrays
    u32 next_free;                // first free object, or SLAB_END
    u16 node_id;
    u16 fill;
    u32 free_index[];
};
static_assert(sizeof(slab) == 28);

constexpr u32 SLAB_END = 0xffffffff;
constexpr u32 SHARED_ARRAY_MARK = 0xbaadf00d;
constexpr unsigned long SLAB_OBJ_RESERVE = 1;  // pointer tag: object from a reserve page
constexpr unsigned int BATCHREFILL_LIMIT = 16;
constexpr unsigned long REAPTIMEOUT_CPUC = 2 * HZ;
constexpr unsigned long REAPTIMEOUT_LIST3 = 4 * HZ;

// The general cache indices of the start-up caches.
constexpr int INDEX_AC = 0;  // "size-32": array records
constexpr int INDEX_L3 = 1;  // "size-64": node-list records

extern "C" {
extern struct kmem_cache* kmem_cache;  // the cache of caches
extern int slab_state;
extern list_head slab_caches;
extern mutex slab_mutex;
extern int slab_max_order;
extern bool slab_max_order_set;
extern int slab_early_init;
extern bool pfmemalloc_active;
extern int memalloc_socks;
extern int use_alien_caches;
// Set in the images that check every slab object (the test images).
extern const bool slab_debug_image;
}

static inline array_cache* cpu_cache_get(struct kmem_cache* cachep)
{
    return cachep->cpu_arrays[smp_processor_id()];
}

static inline kmem_list3* cache_node(struct kmem_cache* cachep) { return cachep->node_lists[0]; }

static inline bool off_slab(const struct kmem_cache* cachep)
{
    return cachep->flags & SLAB_MGMT_OFF_SLAB;
}

// The page of an object and the records it names.
static inline page* virt_to_head_page(const void* x) { return compound_head(virt_to_page(x)); }
static inline struct kmem_cache* page_slab_cache(page* page) { return (struct kmem_cache*)page->private_; }
static inline slab* page_slab(page* page) { return (slab*)page->lru.next; }
static inline struct kmem_cache* virt_to_cache(const void* obj) { return page_slab_cache(virt_to_head_page(obj)); }
static inline slab* virt_to_slab(const void* obj) { return page_slab(virt_to_head_page(obj)); }

static inline void* index_to_obj(struct kmem_cache* cache, slab* slabp, unsigned int idx)
{
    return (char*)slabp->first_object + cache->objsize * idx;
}

// Division by the slot size through its reciprocal.
static inline unsigned int obj_to_index(const struct kmem_cache* cache, const slab* slabp, void* obj)
{
    u32 offset = (u32)((char*)obj - (char*)slabp->first_object);
    return (unsigned int)(((u64)offset * cache->objsize_recip) >> 32);
}

// Allocator proper.
int __kmem_cache_create(struct kmem_cache* cachep, unsigned long flags);
int __kmem_cache_shutdown(struct kmem_cache* cachep);
int __cache_shrink(struct kmem_cache* cachep);
void free_block(struct kmem_cache* cachep, void** objpp, int nr_objects, int node);
void drain_array(struct kmem_cache* cachep, kmem_list3* l3, array_cache* ac, int force, int node);
int drain_freelist(struct kmem_cache* cache, kmem_list3* l3, int tofree);
void slab_destroy(struct kmem_cache* cachep, slab* slabp);
array_cache* alloc_arraycache(int node, int entries, unsigned int batchcount, gfp_t gfp);
void kmem_list3_init(kmem_list3* parent);
struct kmem_cache* kmem_find_general_cachep(size_t size);

// Arrays, reaper and start-up.
int setup_cpu_cache(struct kmem_cache* cachep, gfp_t gfp);
int enable_cpucache(struct kmem_cache* cachep, gfp_t gfp);
int __do_tune_cpucache(struct kmem_cache* cachep, int limit, int batchcount, int shared, gfp_t gfp);
unsigned long calculate_alignment(unsigned long flags, unsigned long align, unsigned long size);

// Counts of one cache, as /proc/slabinfo shows them.
struct slabinfo {
    unsigned long active_objs;
    unsigned long num_objs;
    unsigned long active_slabs;
    unsigned long num_slabs;
    unsigned long shared_avail;
    unsigned int limit;
    unsigned int batchcount;
    unsigned int shared;
    unsigned int objects_per_slab;
    unsigned int cache_order;
};
// Returns the first accounting inconsistency found, or null.
const char* get_slabinfo(struct kmem_cache* cachep, slabinfo* sinfo);

// /proc/slabinfo.
struct seq_operations;
extern "C" const seq_operations slabinfo_op;
ssize_t slabinfo_write_text(const char* text);
