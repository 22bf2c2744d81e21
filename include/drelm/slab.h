// Slab caches of equal objects and the general kmalloc caches.
#pragma once

#include <drelm/types.h>
#include <drelm/compiler.h>
#include <drelm/gfp.h>
#include <drelm/list.h>
#include <drelm/spinlock.h>
#include <drelm/holder.h>

// Creation flags of kmem_cache_create.
constexpr unsigned long SLAB_ALIGN_LINE = 0x2000;       // align objects to the cache line
constexpr unsigned long SLAB_ZONE_DMA = 0x4000;         // accepted, no effect
constexpr unsigned long SLAB_RECLAIMABLE = 0x20000;     // pages count as reclaimable
constexpr unsigned long SLAB_PANIC_ON_FAIL = 0x40000;   // creation failure panics
constexpr unsigned long SLAB_RCU_FREE = 0x80000;        // pages freed after an RCU grace period
constexpr unsigned long SLAB_SPREAD = 0x100000;         // accepted, no effect on one node
constexpr unsigned long SLAB_NO_LEAK_TRACE = 0x800000;  // management record stays on-slab
constexpr unsigned long SLAB_MGMT_OFF_SLAB = 0x80000000;  // internal
constexpr unsigned long SLAB_DEBUG_RED_ZONE = 0x40000000;  // internal: a guard word pair after each object
constexpr unsigned long SLAB_DEBUG_POISON = 0x20000000;    // internal: free objects filled and checked
constexpr unsigned long SLAB_NATURAL_ALIGN = 0x10000000;   // internal: general caches keep their slots
constexpr unsigned long SLAB_CREATE_MASK = SLAB_ALIGN_LINE | SLAB_ZONE_DMA | SLAB_RECLAIMABLE |
                                           SLAB_PANIC_ON_FAIL | SLAB_RCU_FREE | SLAB_SPREAD |
                                           SLAB_NO_LEAK_TRACE;

// The usual names of the creation flags.
constexpr unsigned long SLAB_HWCACHE_ALIGN = SLAB_ALIGN_LINE;
constexpr unsigned long SLAB_CACHE_DMA = SLAB_ZONE_DMA;
constexpr unsigned long SLAB_RECLAIM_ACCOUNT = SLAB_RECLAIMABLE;
constexpr unsigned long SLAB_PANIC = SLAB_PANIC_ON_FAIL;
constexpr unsigned long SLAB_DESTROY_BY_RCU = SLAB_RCU_FREE;
constexpr unsigned long SLAB_MEM_SPREAD = SLAB_SPREAD;
constexpr unsigned long SLAB_NOLEAKTRACE = SLAB_NO_LEAK_TRACE;

// kmalloc(0) returns this non-null pointer, which kfree ignores.
#define ZERO_SIZE_PTR ((void*)16)
#define ZERO_OR_NULL_PTR(x) ((unsigned long)(x) <= (unsigned long)ZERO_SIZE_PTR)

constexpr int KMALLOC_SHIFT_HIGH = 22;
constexpr size_t KMALLOC_MAX_SIZE = 1ul << KMALLOC_SHIFT_HIGH;  // 4 MB
constexpr size_t KMALLOC_MIN_SIZE = 32;
constexpr int ARCH_KMALLOC_MINALIGN = 128;  // alignment of the general caches
constexpr int ARCH_SLAB_MINALIGN = 8;
constexpr int cache_line_size() { return 32; }

// Per-CPU (and one shared) stack of free object pointers of a cache.
struct array_cache {
    unsigned int nr_held;
    unsigned int limit;
    unsigned int batchcount;  // 0xbaadf00d in a shared array
    unsigned int recently_used;
    spinlock_t lock;
    void* entries[];
};
static_assert(sizeof(array_cache) == 20);

// Per node: the slabs of a cache by fullness.
struct kmem_list3 {
    list_head slabs_partial;
    list_head slabs_full;
    list_head slabs_free;
    unsigned long free_objects;
    unsigned int free_cap;
    unsigned int next_colour;
    spinlock_t lock;
    array_cache* shared_array;
    array_cache** alien_arrays;
    unsigned long reap_due;
    int free_recent;
};

struct kmem_cache {
    unsigned int batchcount;
    unsigned int limit;
    unsigned int sharedfactor;
    unsigned int objsize;
    u32 objsize_recip;
    unsigned int flags;
    unsigned int objperslab;
    unsigned int page_order;
    gfp_t page_gfp;
    unsigned int colour_count;
    unsigned int colour_step;
    kmem_cache* mgmt_cache;
    unsigned int mgmt_size;
    void (*constructor)(void* obj);
    const char* name;
    list_head cache_link;
    int ref_count;
    unsigned int request_size;
    unsigned int alignment;
    kmem_list3** node_lists;
    // One pointer per CPU id, then the node-list slot of node 0.
    array_cache* cpu_arrays[];
};

// Entry of the general-cache table.
struct cache_sizes {
    size_t cs_size;
    kmem_cache* cs_cachep;
};

extern "C" {
extern cache_sizes malloc_sizes[];

struct kmem_cache* kmem_cache_create(const char* name, size_t size, size_t align,
                                     unsigned long flags, void (*ctor)(void*));
void kmem_cache_destroy(struct kmem_cache* cachep);
int kmem_cache_shrink(struct kmem_cache* cachep);
void* kmem_cache_alloc(struct kmem_cache* cachep, gfp_t flags) __attribute__((malloc));
void kmem_cache_free(struct kmem_cache* cachep, void* objp);
unsigned int kmem_cache_size(struct kmem_cache* cachep);

void* __kmalloc(size_t size, gfp_t flags) __attribute__((malloc));
void kfree(const void* objp);
size_t ksize(const void* objp);
bool slab_is_available(void);

void kmem_cache_init(void);
void kmem_cache_init_late(void);

// Test images only (elsewhere it does nothing): the next `count`
// allocations from the cache called `name` that are allowed to fail do
// fail, so that the error paths of the cache's users can be driven.
void slab_fail_next(const char* name, int count);

// Memory utility routines.
char* kstrdup(const char* s, gfp_t gfp);
char* kstrndup(const char* s, size_t max, gfp_t gfp);
void* kmemdup(const void* src, size_t len, gfp_t gfp);
void* memdup_user(const void* src, size_t len);
char* strndup_user(const char* s, long n);
void* __krealloc(const void* p, size_t new_size, gfp_t flags);
void* krealloc(const void* p, size_t new_size, gfp_t flags);
void kzfree(const void* p);
}

// The general cache of a size class, or null above 4 MB.  A size known at
// compile time resolves to its class without a search.
static __always_inline constexpr int kmalloc_index(size_t size)
{
    if (size <= 32) return 0;
    if (size <= 64) return 1;
    if (size <= 96) return 2;
    if (size <= 128) return 3;
    if (size <= 192) return 4;
    if (size <= 256) return 5;
    for (int i = 9; i <= KMALLOC_SHIFT_HIGH; i++)
        if (size <= (1ul << i))
            return i - 3;
    return 20;  // the terminator: no cache
}

static __always_inline void* kmalloc(size_t size, gfp_t flags)
{
    if (__builtin_constant_p(size) && size != 0) {
        int i = kmalloc_index(size);
        if (i >= 20)
            return nullptr;
        return kmem_cache_alloc(malloc_sizes[i].cs_cachep, flags);
    }
    return __kmalloc(size, flags);
}

static __always_inline void* kzalloc(size_t size, gfp_t flags) { return kmalloc(size, flags | GFP_ZEROED); }

static inline void* kmalloc_array(size_t n, size_t size, gfp_t flags)
{
    if (size != 0 && n > SIZE_MAX / size)
        return nullptr;
    return __kmalloc(n * size, flags);
}
static inline void* kcalloc(size_t n, size_t size, gfp_t flags)
{
    return kmalloc_array(n, size, flags | GFP_ZEROED);
}
static inline void* kmalloc_node(size_t size, gfp_t flags, int) { return kmalloc(size, flags); }
static inline void* kzalloc_node(size_t size, gfp_t flags, int) { return kzalloc(size, flags); }
static inline void* kmem_cache_alloc_node(struct kmem_cache* c, gfp_t flags, int)
{
    return kmem_cache_alloc(c, flags);
}
static inline void* kmem_cache_zalloc(struct kmem_cache* c, gfp_t flags)
{
    return kmem_cache_alloc(c, flags | GFP_ZEROED);
}

// A cache named after a record type, sized and aligned for it.
#define KMEM_CACHE(type, flags) \
    kmem_cache_create(#type, sizeof(type), __alignof__(type), (flags), nullptr)

// Owns kmalloc memory: kfree at the end of a scope unless handed on with release().
struct kfree_fn {
    void operator()(const void* p) const { kfree(p); }
};
template <class T = void>
class [[nodiscard]] kmalloc_ptr : public unique_holder<T, kfree_fn> {
public:
    constexpr kmalloc_ptr() = default;
    // Takes what kmalloc, kzalloc or kcalloc returned (null or ZERO_SIZE_PTR included).
    constexpr explicit kmalloc_ptr(void* p) : unique_holder<T, kfree_fn>(static_cast<T*>(p)) {}
};
static_assert(is_scope_holder_v<kmalloc_ptr<u32>> && std::is_move_constructible_v<kmalloc_ptr<u32>> &&
              sizeof(kmalloc_ptr<u32>) == sizeof(void*));
