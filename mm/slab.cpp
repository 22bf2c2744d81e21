// The slab allocator: named caches of equal objects carved from runs of
// pages ("slabs"), with a per-CPU stack of free object pointers in front of
// the slab lists so that most allocations and frees touch no shared lock;
// and the general caches behind __kmalloc and kfree.
#include <drelm/swap.h>
#include <drelm/kernel.h>
#include <drelm/rcupdate.h>
#include <drelm/reciprocal_div.h>
#include <drelm/sched.h>
#include <drelm/string.h>
#include <drelm/vmstat.h>
#include "late_services.h"
#include "slab_internal.h"
#include <drelm/printk.h>
#include <drelm/log2.h>

extern "C" {
// The general caches, smallest first; the terminator has no cache.
cache_sizes malloc_sizes[] = {
    {32, nullptr},      {64, nullptr},      {96, nullptr},      {128, nullptr},
    {192, nullptr},     {256, nullptr},     {512, nullptr},     {1024, nullptr},
    {2048, nullptr},    {4096, nullptr},    {8192, nullptr},    {16384, nullptr},
    {32768, nullptr},   {65536, nullptr},   {131072, nullptr},  {262144, nullptr},
    {524288, nullptr},  {1048576, nullptr}, {2097152, nullptr}, {4194304, nullptr},
    {0xffffffff, nullptr},
};

list_head slab_caches = LIST_HEAD_INIT(slab_caches);
DEFINE_MUTEX(slab_mutex);
int slab_state;
struct kmem_cache* kmem_cache;
int slab_max_order;
bool slab_max_order_set;
int slab_early_init = 1;
bool pfmemalloc_active;
int use_alien_caches = 1;

// Sockets marked to use the memory reserves; the socket layer keeps the
// count, and objects are tagged only while it is non-zero.
int memalloc_socks;

}

constexpr unsigned TAINT_BAD_PAGE = 5;
constexpr int LOCKDEP_NOW_UNRELIABLE = 0;
constexpr size_t RED_ZONE_BYTES = 2 * sizeof(u32);
static_assert(ARRAY_SIZE(malloc_sizes) == 21);
static_assert(kmalloc_index(32) == 0 && kmalloc_index(33) == 1 && kmalloc_index(4096) == 9 &&
              kmalloc_index(4194304) == 19 && kmalloc_index(4194305) == 20);

extern "C" bool slab_is_available(void) { return slab_state >= BOOT_UP; }

extern "C" unsigned int kmem_cache_size(struct kmem_cache* cachep) { return cachep->request_size; }

void kmem_list3_init(kmem_list3* parent)
{
    INIT_LIST_HEAD(&parent->slabs_full);
    INIT_LIST_HEAD(&parent->slabs_partial);
    INIT_LIST_HEAD(&parent->slabs_free);
    parent->shared_array = nullptr;
    parent->alien_arrays = nullptr;
    parent->next_colour = 0;
    spin_lock_init(&parent->lock);
    parent->free_objects = 0;
    parent->free_recent = 0;
}

array_cache* alloc_arraycache(int node, int entries, unsigned int batchcount, gfp_t gfp)
{
    size_t memsize = sizeof(void*) * entries + sizeof(array_cache);
    array_cache* nc = (array_cache*)kmalloc_node(memsize, gfp, node);
    if (nc) {
        nc->nr_held = 0;
        nc->limit = entries;
        nc->batchcount = batchcount;
        nc->recently_used = 0;
        spin_lock_init(&nc->lock);
    }
    return nc;
}

struct kmem_cache* kmem_find_general_cachep(size_t size)
{
    cache_sizes* csizep = malloc_sizes;
    if (!size)
        return (struct kmem_cache*)ZERO_SIZE_PTR;
    while (size > csizep->cs_size)
        csizep++;
    return csizep->cs_cachep;
}

// The bytes of a management record kept on the slab: the record and the
// free index of nr_objs objects, up to the objects' alignment.
static inline size_t slab_mgmt_size(size_t nr_objs, size_t align)
{
    return ALIGN(sizeof(slab) + nr_objs * sizeof(u32), align);
}

// Objects per slab of 2^order pages, and the bytes left over.
static void cache_estimate(unsigned long order, size_t size, size_t align, unsigned long flags,
                           size_t* left_over, unsigned int* num)
{
    size_t slab_size = PAGE_SIZE << order;
    size_t nr_objs, mgmt_size;

    if (flags & SLAB_MGMT_OFF_SLAB) {
        mgmt_size = 0;
        nr_objs = slab_size / size;
    } else {
        nr_objs = (slab_size - sizeof(slab)) / (size + sizeof(u32));
        if (slab_mgmt_size(nr_objs, align) + nr_objs * size > slab_size)
            nr_objs--;
        mgmt_size = slab_mgmt_size(nr_objs, align);
    }
    *num = (unsigned int)nr_objs;
    *left_over = slab_size - nr_objs * size - mgmt_size;
}

// Picks the slab order: the smallest that wastes at most an eighth, within
// slab_max_order.
static size_t calculate_slab_order(struct kmem_cache* cachep, size_t size, size_t align,
                                   unsigned long flags)
{
    size_t left_over = 0;

    for (unsigned int order = 0; order < MAX_ORDER; order++) {
        unsigned int num;
        size_t remainder;

        cache_estimate(order, size, align, flags, &remainder, &num);
        if (!num)
            continue;

        // An off-slab record must not need more index entries than one
        // slot-sized object of the cache could hold.
        if (flags & SLAB_MGMT_OFF_SLAB) {
            size_t offslab_limit = (size - sizeof(slab)) / sizeof(u32);
            if (num > offslab_limit)
                break;
        }

        cachep->objperslab = num;
        cachep->page_order = order;
        left_over = remainder;

        if (flags & SLAB_RECLAIMABLE)
            break;
        if ((int)order >= slab_max_order)
            break;
        if (left_over * 8 <= (PAGE_SIZE << order))
            break;
    }
    return left_over;
}

int __kmem_cache_create(struct kmem_cache* cachep, unsigned long flags)
{
    size_t size = cachep->objsize;

    if (size & 3)
        size = ALIGN(size, 4);
    if (cachep->alignment < 4)
        cachep->alignment = 4;

    gfp_t gfp = slab_is_available() ? GFP_KERNEL : GFP_NOWAIT;
    cachep->node_lists = (kmem_list3**)&cachep->cpu_arrays[nr_cpu_ids];

    // Large objects keep their management record apart, so that slabs pack
    // whole objects.
    if (size >= (PAGE_SIZE >> 3) && !slab_early_init && !(flags & SLAB_NO_LEAK_TRACE))
        flags |= SLAB_MGMT_OFF_SLAB;

    // Test images check every object: a red zone after it, and poison in
    // it while free where the object keeps no state across a free (a
    // constructor's work, or readers of a type-stable RCU cache).  A
    // general cache's objects stay where callers expect them: one of a
    // power-of-two size never crosses a boundary of that size (kmalloc(4096)
    // is one page), so its slot doubles to hold the zone.
    size_t zone_align = cachep->alignment;
    if (flags & SLAB_NATURAL_ALIGN)
        zone_align = max(zone_align, (size_t)roundup_pow_of_two(size));
    size_t zoned = ALIGN(size + RED_ZONE_BYTES, zone_align);
    if (slab_debug_image && zoned <= (PAGE_SIZE << (MAX_ORDER - 1))) {
        cachep->alignment = (unsigned int)zone_align;
        flags |= SLAB_DEBUG_RED_ZONE;
        if (!cachep->constructor && !(flags & SLAB_RCU_FREE) && cachep->request_size)
            flags |= SLAB_DEBUG_POISON;
        size += RED_ZONE_BYTES;
    }
    size = ALIGN(size, cachep->alignment);

    size_t left_over = calculate_slab_order(cachep, size, cachep->alignment, flags);
    if (!cachep->objperslab)
        return -E2BIG;

    size_t mgmt = cachep->objperslab * sizeof(u32) + sizeof(slab);
    size_t mgmt_aligned = ALIGN(mgmt, cachep->alignment);

    // Off-slab after all only when the leftover cannot hold the record.
    if ((flags & SLAB_MGMT_OFF_SLAB) && left_over >= mgmt_aligned) {
        flags &= ~SLAB_MGMT_OFF_SLAB;
        left_over -= mgmt_aligned;
    }

    cachep->colour_step = max(32u, cachep->alignment);
    cachep->colour_count = (unsigned int)(left_over / cachep->colour_step);
    cachep->mgmt_size = (unsigned int)((flags & SLAB_MGMT_OFF_SLAB) ? mgmt : mgmt_aligned);
    cachep->flags = (unsigned int)flags;
    cachep->page_gfp = 0;
    cachep->objsize = (unsigned int)size;
    cachep->objsize_recip = reciprocal_value((u32)size);

    if (flags & SLAB_MGMT_OFF_SLAB) {
        cachep->mgmt_cache = kmem_find_general_cachep(mgmt);
        BUG_ON(ZERO_OR_NULL_PTR(cachep->mgmt_cache));
    }

    int err = setup_cpu_cache(cachep, gfp);
    if (err) {
        __kmem_cache_shutdown(cachep);
        return err;
    }
    return 0;
}

// What the three slab lists of a node hold.  Called with the node lock
// held; `error` names the first accounting fault seen on the way.
struct slab_counts {
    unsigned long active_objs = 0;
    unsigned long active_slabs = 0;
    unsigned long num_slabs = 0;  // active and free
    const char* error = nullptr;
};

static slab_counts count_slabs(struct kmem_cache* cachep, kmem_list3* l3)
{
    slab_counts n;
    for (slab* slabp : list_entries(&l3->slabs_full, &slab::slab_link)) {
        if (slabp->inuse != cachep->objperslab && !n.error)
            n.error = "slabs_full accounting error";
        n.active_objs += cachep->objperslab;
        n.active_slabs++;
    }
    for (slab* slabp : list_entries(&l3->slabs_partial, &slab::slab_link)) {
        if (slabp->inuse == cachep->objperslab && !n.error)
            n.error = "slabs_partial inuse accounting error";
        if (!slabp->inuse && !n.error)
            n.error = "slabs_partial/inuse accounting error";
        n.active_objs += slabp->inuse;
        n.active_slabs++;
    }
    for (slab* slabp : list_entries(&l3->slabs_free, &slab::slab_link)) {
        if (slabp->inuse && !n.error)
            n.error = "slabs_free/inuse accounting error";
        n.num_slabs++;
    }
    n.num_slabs += n.active_slabs;
    return n;
}

static void slab_out_of_memory(struct kmem_cache* cachep, gfp_t gfpflags, int nodeid)
{
    printk(KERN_WARNING "SLAB: Unable to allocate memory on node %d (gfp=0x%x)\n", nodeid,
           gfpflags);
    printk(KERN_WARNING "  cache: %s, object size: %d, order: %d\n", cachep->name,
           cachep->objsize, cachep->page_order);

    kmem_list3* l3 = cache_node(cachep);
    if (!l3)
        return;

    slab_counts n;
    unsigned long free_objects;
    {
        spin_lock_irqsave_guard g(&l3->lock);
        n = count_slabs(cachep, l3);
        free_objects = l3->free_objects;
    }

    unsigned long num_objs = n.num_slabs * cachep->objperslab;
    printk(KERN_WARNING "  node %d: slabs: %ld/%ld, objs: %ld/%ld, free: %ld\n", nodeid, (long)n.active_slabs,
           (long)n.num_slabs, (long)n.active_objs, (long)num_objs, (long)free_objects);
}

// The page counter a cache's slabs count in.
static zone_stat_item slab_page_state(const struct kmem_cache* cachep)
{
    return (cachep->flags & SLAB_RECLAIMABLE) ? NR_SLAB_RECLAIMABLE : NR_SLAB_UNRECLAIMABLE;
}

// Takes pages for a new slab from the page allocator.
static void* kmem_getpages(struct kmem_cache* cachep, gfp_t flags, int nodeid)
{
    flags = (flags & 0x73ef0) | cachep->page_gfp | GFP_NOTRACK;
    if (cachep->flags & SLAB_RECLAIMABLE)
        flags |= GFP_RECLAIMABLE;

    page* page = alloc_pages_node(nodeid, flags, cachep->page_order);
    if (!page) {
        if (!(flags & GFP_QUIET) && printk_ratelimit())
            slab_out_of_memory(cachep, flags, nodeid);
        return nullptr;
    }

    // Pages from the emergency reserve carry the reserve mark while they
    // belong to this slab.
    bool reserve = (page->index & 0xff) != 0;
    if (unlikely(reserve))
        pfmemalloc_active = true;

    unsigned long nr_pages = 1ul << cachep->page_order;
    mod_zone_page_state(page_zone(page), slab_page_state(cachep), (int)nr_pages);
    for (unsigned long i = 0; i < nr_pages; i++) {
        __SetPageSlab(page + i);
        if (reserve)
            SetPageSlabPfmemalloc(page + i);
    }
    return page_address(page);
}

static void kmem_freepages(struct kmem_cache* cachep, void* addr)
{
    unsigned long nr_freed = 1ul << cachep->page_order;
    page* page = virt_to_page(addr);

    mod_zone_page_state(page_zone(page), slab_page_state(cachep), -(int)nr_freed);
    for (unsigned long i = 0; i < nr_freed; i++) {
        BUG_ON(!PageSlab(page + i));
        __ClearPageSlabPfmemalloc(page + i);
        __ClearPageSlab(page + i);
    }
    if (current->reclaim_state)
        current->reclaim_state->slab_freed += nr_freed;
    free_memcg_kmem_pages((unsigned long)addr, cachep->page_order);
}

// Records handed to the RCU callback of a delayed slab release; they reuse
// the first words of the management record.
struct slab_rcu {
    rcu_head head;
    struct kmem_cache* cachep;
    void* addr;
};
static_assert(sizeof(slab_rcu) <= sizeof(slab));

static void kmem_rcu_free(rcu_head* head)
{
    slab_rcu* slab_rcu = (struct slab_rcu*)head;
    struct kmem_cache* cachep = slab_rcu->cachep;
    kmem_freepages(cachep, slab_rcu->addr);
    if (off_slab(cachep))
        kmem_cache_free(cachep->mgmt_cache, slab_rcu);
}

void slab_destroy(struct kmem_cache* cachep, slab* slabp)
{
    void* addr = (char*)slabp->first_object - slabp->colour_offset;

    if (unlikely(cachep->flags & SLAB_RCU_FREE)) {
        slab_rcu* rcu = (slab_rcu*)slabp;
        rcu->cachep = cachep;
        rcu->addr = addr;
        call_rcu_sched(&rcu->head, kmem_rcu_free);
    } else {
        kmem_freepages(cachep, addr);
        if (off_slab(cachep))
            kmem_cache_free(cachep->mgmt_cache, slabp);
    }
}

// The management record: an object of the management cache, or the first
// bytes of the slab after its colour area.
static slab* alloc_slabmgmt(struct kmem_cache* cachep, void* objp, unsigned long colour_off,
                            gfp_t local_flags, int nodeid)
{
    slab* slabp;
    if (off_slab(cachep)) {
        slabp = (slab*)kmem_cache_alloc_node(cachep->mgmt_cache, local_flags & 0x13ef0, nodeid);
        if (!slabp)
            return nullptr;
    } else {
        slabp = (slab*)((char*)objp + colour_off);
        colour_off += cachep->mgmt_size;
    }
    slabp->inuse = 0;
    slabp->colour_offset = colour_off;
    slabp->first_object = (char*)objp + colour_off;
    slabp->node_id = (u16)nodeid;
    slabp->next_free = 0;
    return slabp;
}

static void slab_map_pages(struct kmem_cache* cache, slab* slabp, void* addr)
{
    page* page = virt_to_head_page(addr);
    unsigned long nr_pages = 1;
    if (likely(!PageCompound(page)))
        nr_pages <<= cache->page_order;
    do {
        page->private_ = (unsigned long)cache;
        page->lru.next = (list_head*)slabp;
        page++;
    } while (--nr_pages);
}

// ---------------------------------------------------------------------------
// Debug checks of test images.

constexpr u32 RED_LIVE = 0xbb17a5e1;   // the guard words of an allocated object
constexpr u32 RED_FREE = 0x5aa5c33c;   // ... of a free one
constexpr u8 POISON_FREE = 0x6b;
constexpr u8 POISON_END = 0xa5;        // the last byte, so that a shortened fill shows

static u32* red_zone(struct kmem_cache* cachep, void* objp)
{
    return (u32*)((char*)objp + ALIGN(cachep->request_size, 4));
}

static void slab_report(struct kmem_cache* cachep, void* objp, const char* what)
{
    printk(KERN_ERR "BUG: slab: %s: object %p of cache %s (%u bytes)\n", what, objp, cachep->name,
           cachep->request_size);
    add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
    dump_stack();
}

static void poison_obj(struct kmem_cache* cachep, void* objp)
{
    memset(objp, POISON_FREE, cachep->request_size - 1);
    ((u8*)objp)[cachep->request_size - 1] = POISON_END;
}

// The offset of the first byte of a free object that is not its poison, or
// size when all are.  Every allocation of a test image passes here, so the
// fill is compared a word at a time, eight words a round; bytes are looked
// at only before the first aligned word, after the last whole one, and in
// the round that differs, so the first bad byte is the one a byte walk finds.
static unsigned int poison_mismatch(const u8* p, unsigned int size)
{
    typedef u32 __attribute__((may_alias)) poison_word;
    constexpr u32 FILL = POISON_FREE * 0x01010101u;
    unsigned int last = size - 1, i = 0;
    while (i < last && ((unsigned long)(p + i) & 3))
        if (p[i++] != POISON_FREE)
            return i - 1;
    const poison_word* w = (const poison_word*)(p + i);
    for (const poison_word* end = w + (last - i) / 32 * 8; w != end; w += 8)
        if ((w[0] ^ FILL) | (w[1] ^ FILL) | (w[2] ^ FILL) | (w[3] ^ FILL) | (w[4] ^ FILL) |
            (w[5] ^ FILL) | (w[6] ^ FILL) | (w[7] ^ FILL))
            break;
    i = (unsigned int)((const u8*)w - p);
    for (; i + 4 <= last; i += 4)
        if (*(const poison_word*)(p + i) != FILL)
            break;
    for (; i < last; i++)
        if (p[i] != POISON_FREE)
            return i;
    return p[last] == POISON_END ? size : last;
}

static void debug_init_obj(struct kmem_cache* cachep, void* objp)
{
    if (cachep->flags & SLAB_DEBUG_POISON)
        poison_obj(cachep, objp);
    u32* red = red_zone(cachep, objp);
    red[0] = red[1] = RED_FREE;
}

// Checks an object about to be handed out; it then counts as allocated.
static void debug_check_alloc(struct kmem_cache* cachep, void* objp)
{
    u32* red = red_zone(cachep, objp);
    if (red[0] != RED_FREE || red[1] != RED_FREE) {
        printk(KERN_ERR "slab: red zone %08x %08x\n", red[0], red[1]);
        slab_report(cachep, objp, "red zone of a free object overwritten");
    }
    if (cachep->flags & SLAB_DEBUG_POISON) {
        const u8* p = (const u8*)objp;
        unsigned int bad = poison_mismatch(p, cachep->request_size);
        if (bad < cachep->request_size) {
            printk(KERN_ERR "slab: byte %u of the free object is %02x\n", bad, p[bad]);
            slab_report(cachep, objp, "object written after it was freed");
        }
    }
    red[0] = red[1] = RED_LIVE;
}

// Checks an object being freed; false when it must not go back to the
// cache (freed twice, or not the start of an object).
static bool debug_check_free(struct kmem_cache* cachep, void* objp)
{
    slab* slabp = virt_to_slab(objp);
    u32 offset = (u32)((char*)objp - (char*)slabp->first_object);
    if ((char*)objp < (char*)slabp->first_object || offset % cachep->objsize ||
        offset / cachep->objsize >= cachep->objperslab) {
        slab_report(cachep, objp, "free of a pointer that is not an object's start");
        return false;
    }
    u32* red = red_zone(cachep, objp);
    if (red[0] == RED_FREE && red[1] == RED_FREE) {
        slab_report(cachep, objp, "object freed twice");
        return false;
    }
    if (red[0] != RED_LIVE || red[1] != RED_LIVE) {
        printk(KERN_ERR "slab: red zone %08x %08x\n", red[0], red[1]);
        slab_report(cachep, objp, "red zone overwritten");
    }
    if (cachep->flags & SLAB_DEBUG_POISON)
        poison_obj(cachep, objp);
    red[0] = red[1] = RED_FREE;
    return true;
}

static void cache_init_objs(struct kmem_cache* cachep, slab* slabp)
{
    for (unsigned int i = 0; i < cachep->objperslab; i++) {
        void* objp = index_to_obj(cachep, slabp, i);
        if (cachep->constructor)
            cachep->constructor(objp);
        if (cachep->flags & SLAB_DEBUG_RED_ZONE)
            debug_init_obj(cachep, objp);
        slabp->free_index[i] = i + 1;
    }
    slabp->free_index[cachep->objperslab - 1] = SLAB_END;
}

// Bits a slab allocation may never carry: high memory, DMA32, or beyond the
// defined flags.
constexpr gfp_t GFP_SLAB_BUG_MASK = GFP_ZONE_HIGH | GFP_ZONE_DMA32 | ~GFP_BITS_MASK;

// The colour (offset of the first object) of the node's next slab.
static unsigned long next_colour(struct kmem_cache* cachep, kmem_list3* l3)
{
    spin_lock_guard g(&l3->lock);
    unsigned long colour = l3->next_colour;
    l3->next_colour++;
    if (l3->next_colour >= cachep->colour_count)
        l3->next_colour = 0;
    return colour;
}

// Adds one slab to a cache.  Interrupts are disabled on entry and exit; they
// are enabled while memory is taken when the caller may sleep.
static int cache_grow(struct kmem_cache* cachep, gfp_t flags, int nodeid)
{
    BUG_ON(flags & GFP_SLAB_BUG_MASK);

    kmem_list3* l3 = cache_node(cachep);
    unsigned long offset = next_colour(cachep, l3) * cachep->colour_step;

    if (flags & GFP_CAN_SLEEP)
        local_irq_enable();

    void* objp = kmem_getpages(cachep, flags, nodeid);
    slab* slabp = objp ? alloc_slabmgmt(cachep, objp, offset, flags, nodeid) : nullptr;
    if (objp && !slabp)
        kmem_freepages(cachep, objp);
    if (slabp) {
        slab_map_pages(cachep, slabp, objp);
        cache_init_objs(cachep, slabp);
    }

    if (flags & GFP_CAN_SLEEP)
        local_irq_disable();
    if (!slabp)
        return 0;

    spin_lock_guard g(&l3->lock);
    list_add_tail(&slabp->slab_link, &l3->slabs_free);
    l3->free_objects += cachep->objperslab;
    return 1;
}

static void* slab_get_obj(struct kmem_cache* cachep, slab* slabp)
{
    void* objp = index_to_obj(cachep, slabp, slabp->next_free);
    slabp->inuse++;
    slabp->next_free = slabp->free_index[slabp->next_free];
    return objp;
}

static void slab_put_obj(struct kmem_cache* cachep, slab* slabp, void* objp)
{
    unsigned int objnr = obj_to_index(cachep, slabp, objp);
    slabp->free_index[objnr] = slabp->next_free;
    slabp->next_free = objnr;
    slabp->inuse--;
}

// Reserve tagging of object pointers while sockets may use the reserves.
static inline bool is_obj_pfmemalloc(void* objp)
{
    return (unsigned long)objp & SLAB_OBJ_RESERVE;
}
static inline void* set_obj_pfmemalloc(void* objp)
{
    return (void*)((unsigned long)objp | SLAB_OBJ_RESERVE);
}
static inline void* clear_obj_pfmemalloc(void* objp)
{
    return (void*)((unsigned long)objp & ~SLAB_OBJ_RESERVE);
}

static inline bool is_slab_pfmemalloc(slab* slabp)
{
    return PageSlabPfmemalloc(virt_to_head_page(slabp->first_object));
}

// Clears pfmemalloc_active once no slab of the cache is a reserve slab.
static void recheck_pfmemalloc_active(struct kmem_cache* cachep)
{
    kmem_list3* l3 = cache_node(cachep);

    if (!pfmemalloc_active)
        return;

    spin_lock_irqsave_guard g(&l3->lock);
    for (list_head* head : {&l3->slabs_full, &l3->slabs_partial, &l3->slabs_free})
        for (slab* slabp : list_entries(head, &slab::slab_link))
            if (is_slab_pfmemalloc(slabp))
                return;
    pfmemalloc_active = false;
}

static void* __ac_get_obj(struct kmem_cache* cachep, array_cache* ac, gfp_t flags,
                          bool force_refill)
{
    void* objp = ac->entries[--ac->nr_held];

    if (unlikely(is_obj_pfmemalloc(objp))) {
        if (gfp_pfmemalloc_allowed(flags))
            return clear_obj_pfmemalloc(objp);

        // Swap with an untagged object further down the stack.
        for (unsigned int i = 0; i < ac->nr_held; i++) {
            if (!is_obj_pfmemalloc(ac->entries[i])) {
                void* untagged = ac->entries[i];
                ac->entries[i] = ac->entries[ac->nr_held];
                ac->entries[ac->nr_held] = untagged;
                return untagged;
            }
        }

        // Forced to refill with free slabs at hand: this slab stops being a
        // reserve slab.
        kmem_list3* l3 = cache_node(cachep);
        if (!list_empty(&l3->slabs_free) && force_refill) {
            void* obj = clear_obj_pfmemalloc(objp);
            slab* slabp = virt_to_slab(obj);
            ClearPageSlabPfmemalloc(virt_to_head_page(slabp->first_object));
            recheck_pfmemalloc_active(cachep);
            return obj;
        }

        ac->nr_held++;
        objp = nullptr;
    }
    return objp;
}

static inline void* ac_get_obj(struct kmem_cache* cachep, array_cache* ac, gfp_t flags,
                               bool force_refill)
{
    if (unlikely(memalloc_socks))
        return __ac_get_obj(cachep, ac, flags, force_refill);
    return ac->entries[--ac->nr_held];
}

static inline void ac_put_obj(array_cache* ac, void* objp)
{
    if (unlikely(memalloc_socks) && unlikely(pfmemalloc_active)) {
        if (PageSlabPfmemalloc(virt_to_head_page(objp)))
            objp = set_obj_pfmemalloc(objp);
    }
    ac->entries[ac->nr_held++] = objp;
}

static unsigned int transfer_objects(array_cache* to, array_cache* from, unsigned int max)
{
    unsigned int nr = min(min(from->nr_held, max), to->limit - to->nr_held);
    if (!nr)
        return 0;
    memcpy(to->entries + to->nr_held, from->entries + from->nr_held - nr, sizeof(void*) * nr);
    from->nr_held -= nr;
    to->nr_held += nr;
    return nr;
}

// Fills the CPU's empty array with up to a batch of objects: from the
// node's shared array, else from its partial and then its free slabs.
// Returns the array, which may still be empty.
static array_cache* refill_from_node(struct kmem_cache* cachep)
{
    array_cache* ac = cpu_cache_get(cachep);
    int batchcount = (int)ac->batchcount;
    if (!ac->recently_used && batchcount > (int)BATCHREFILL_LIMIT)
        batchcount = BATCHREFILL_LIMIT;

    kmem_list3* l3 = cache_node(cachep);
    BUG_ON(ac->nr_held > 0 || !l3);
    spin_lock_guard g(&l3->lock);

    if (l3->shared_array && transfer_objects(ac, l3->shared_array, (unsigned int)batchcount)) {
        l3->shared_array->recently_used = 1;
        return ac;
    }
    while (batchcount > 0) {
        list_head* entry = l3->slabs_partial.next;
        if (entry == &l3->slabs_partial) {
            l3->free_recent = 1;
            entry = l3->slabs_free.next;
            if (entry == &l3->slabs_free)
                break;
        }
        slab* slabp = list_entry(entry, slab, slab_link);
        while (slabp->inuse < cachep->objperslab && batchcount--)
            ac_put_obj(ac, slab_get_obj(cachep, slabp));
        list_del(&slabp->slab_link);
        if (slabp->next_free == SLAB_END)
            list_add(&slabp->slab_link, &l3->slabs_full);
        else
            list_add(&slabp->slab_link, &l3->slabs_partial);
    }
    l3->free_objects -= ac->nr_held;
    return ac;
}

// Takes an object once the CPU's array is empty, or holds only reserve
// objects this caller may not use (force_refill): the array is refilled
// from the node, and the cache grows by a slab while the node has none to
// give (at once when forced).
static void* cache_alloc_refill(struct kmem_cache* cachep, gfp_t flags, bool force_refill)
{
    array_cache* ac = force_refill ? cpu_cache_get(cachep) : refill_from_node(cachep);
    for (bool grow = force_refill || !ac->nr_held; grow; grow = !ac->nr_held) {
        int grown = cache_grow(cachep, flags | GFP_THIS_NODE, 0);
        // An interrupt may have refilled or drained the array meanwhile.
        ac = cpu_cache_get(cachep);
        if (!grown && (ac->nr_held == 0 || force_refill))
            return nullptr;
        if (!ac->nr_held)
            ac = refill_from_node(cachep);
    }
    ac->recently_used = 1;
    return ac_get_obj(cachep, ac, flags, force_refill);
}

static inline void* ____cache_alloc(struct kmem_cache* cachep, gfp_t flags)
{
    bool force_refill = false;
    array_cache* ac = cpu_cache_get(cachep);

    if (likely(ac->nr_held)) {
        ac->recently_used = 1;
        void* objp = ac_get_obj(cachep, ac, flags, false);
        if (objp)
            return objp;
        // Only reserve objects are held, which this caller may not use.
        force_refill = true;
    }
    return cache_alloc_refill(cachep, flags, force_refill);
}

// The failures armed by slab_fail_next: one cache at a time.
static constinit const char* fail_cache_name;
static constinit atomic_t fail_count = ATOMIC_INIT(0);

extern "C" void slab_fail_next(const char* name, int count)
{
    if (!slab_debug_image)
        return;
    atomic_set(&fail_count, 0);
    smp_wmb();
    fail_cache_name = name;
    smp_wmb();
    atomic_set(&fail_count, count);
}

static bool slab_should_fail(struct kmem_cache* cachep, gfp_t flags)
{
    if (likely(!atomic_read(&fail_count)) || (flags & GFP_MUST_SUCCEED))
        return false;
    smp_rmb();
    const char* name = fail_cache_name;
    return name && !strcmp(cachep->name, name) && atomic_add_unless(&fail_count, -1, 0);
}

static __always_inline void* slab_alloc(struct kmem_cache* cachep, gfp_t flags)
{
    if (unlikely(slab_should_fail(cachep, flags)))
        return nullptr;
    flags &= gfp_allowed_mask;
    void* objp;
    {
        irq_save_guard irqs;
        objp = ____cache_alloc(cachep, flags);
        if (unlikely(cachep->flags & SLAB_DEBUG_RED_ZONE) && objp)
            debug_check_alloc(cachep, objp);
    }

    if (unlikely(flags & GFP_ZEROED) && objp)
        memset(objp, 0, cachep->request_size);
    return objp;
}

extern "C" void* kmem_cache_alloc(struct kmem_cache* cachep, gfp_t flags)
{
    return slab_alloc(cachep, flags);
}

extern "C" void* __kmalloc(size_t size, gfp_t flags)
{
    struct kmem_cache* cachep = kmem_find_general_cachep(size);
    if (unlikely(ZERO_OR_NULL_PTR(cachep)))
        return cachep;
    return slab_alloc(cachep, flags);
}

// Returns objects to their slabs.  Called with the node lock held.
void free_block(struct kmem_cache* cachep, void** objpp, int nr_objects, int)
{
    kmem_list3* l3 = cache_node(cachep);

    for (int i = 0; i < nr_objects; i++) {
        void* objp = clear_obj_pfmemalloc(objpp[i]);
        slab* slabp = virt_to_slab(objp);

        list_del(&slabp->slab_link);
        slab_put_obj(cachep, slabp, objp);
        l3->free_objects++;

        if (slabp->inuse == 0) {
            if (l3->free_objects > l3->free_cap) {
                l3->free_objects -= cachep->objperslab;
                slab_destroy(cachep, slabp);
            } else {
                list_add(&slabp->slab_link, &l3->slabs_free);
            }
        } else {
            // Partial slabs are refilled from the head: slabs that just got
            // an object back go to the tail.
            list_add_tail(&slabp->slab_link, &l3->slabs_partial);
        }
    }
}

// Moves the oldest batch of a full array to the shared array, or back to
// the slabs.
static void cache_flusharray(struct kmem_cache* cachep, array_cache* ac)
{
    unsigned int batchcount = ac->batchcount;
    kmem_list3* l3 = cache_node(cachep);

    {
        spin_lock_guard g(&l3->lock);
        array_cache* shared = l3->shared_array;
        if (shared && shared->limit > shared->nr_held) {
            unsigned int max = shared->limit - shared->nr_held;
            if (batchcount > max)
                batchcount = max;
            memcpy(&shared->entries[shared->nr_held], ac->entries, sizeof(void*) * batchcount);
            shared->nr_held += batchcount;
        } else {
            free_block(cachep, ac->entries, (int)batchcount, 0);
        }
    }

    ac->nr_held -= batchcount;
    memmove(ac->entries, &ac->entries[batchcount], sizeof(void*) * ac->nr_held);
}

static inline void __cache_free(struct kmem_cache* cachep, void* objp)
{
    if (unlikely(cachep->flags & SLAB_DEBUG_RED_ZONE) && !debug_check_free(cachep, objp))
        return;
    array_cache* ac = cpu_cache_get(cachep);
    if (unlikely(ac->nr_held >= ac->limit))
        cache_flusharray(cachep, ac);
    ac_put_obj(ac, objp);
}

extern "C" void kmem_cache_free(struct kmem_cache* cachep, void* objp)
{
    irq_save_guard irqs;
    __cache_free(cachep, objp);
}

extern "C" void kfree(const void* objp)
{
    if (unlikely(ZERO_OR_NULL_PTR(objp)))
        return;
    irq_save_guard irqs;
    __cache_free(virt_to_cache(objp), (void*)objp);
}

extern "C" size_t ksize(const void* objp)
{
    BUG_ON(!objp);
    if (unlikely(objp == ZERO_SIZE_PTR))
        return 0;
    return virt_to_cache(objp)->request_size;
}

// Gives back part of an array: all of it when forced, otherwise a fifth of
// its capacity, unless it was used since the last pass.
void drain_array(struct kmem_cache* cachep, kmem_list3* l3, array_cache* ac, int force, int node)
{
    if (!ac || !ac->nr_held)
        return;
    if (ac->recently_used && !force) {
        ac->recently_used = 0;
        return;
    }

    spin_lock_irq_guard g(&l3->lock);
    if (ac->nr_held) {
        unsigned int tofree = force ? ac->nr_held : (ac->limit + 4) / 5;
        if (tofree > ac->nr_held)
            tofree = (ac->nr_held + 1) / 2;
        free_block(cachep, ac->entries, (int)tofree, node);
        ac->nr_held -= tofree;
        memmove(ac->entries, &ac->entries[tofree], sizeof(void*) * ac->nr_held);
    }
}

// Takes the slab at the tail of the free list off the node, or nullptr.
static slab* take_free_slab(struct kmem_cache* cache, kmem_list3* l3)
{
    spin_lock_irq_guard g(&l3->lock);
    list_head* p = l3->slabs_free.prev;
    if (p == &l3->slabs_free)
        return nullptr;
    slab* slabp = list_entry(p, slab, slab_link);
    list_del(&slabp->slab_link);
    l3->free_objects -= cache->objperslab;
    return slabp;
}

// Destroys up to tofree slabs from the tail of the free list; returns how
// many.
int drain_freelist(struct kmem_cache* cache, kmem_list3* l3, int tofree)
{
    int nr_freed = 0;

    while (nr_freed < tofree && !list_empty(&l3->slabs_free)) {
        slab* slabp = take_free_slab(cache, l3);
        if (!slabp)
            break;
        slab_destroy(cache, slabp);
        nr_freed++;
    }
    return nr_freed;
}

// A cache whose creation failed half-way may lack the array or the node
// lists; an array that exists then holds nothing.
static void do_drain(void* arg, int cpu)
{
    struct kmem_cache* cachep = (struct kmem_cache*)arg;
    array_cache* ac = cachep->cpu_arrays[cpu];
    kmem_list3* l3 = cache_node(cachep);

    if (!ac || !l3)
        return;
    {
        spin_lock_guard g(&l3->lock);
        free_block(cachep, ac->entries, (int)ac->nr_held, 0);
    }
    ac->nr_held = 0;
}

static void drain_cpu_caches(struct kmem_cache* cachep)
{
    // Every CPU empties its own array.
    mm_on_each_cpu(do_drain, cachep);

    kmem_list3* l3 = cache_node(cachep);
    if (l3)
        drain_array(cachep, l3, l3->shared_array, 1, 0);
}

int __cache_shrink(struct kmem_cache* cachep)
{
    drain_cpu_caches(cachep);

    kmem_list3* l3 = cache_node(cachep);
    if (!l3)
        return 0;
    drain_freelist(cachep, l3, (int)l3->free_objects);
    return !list_empty(&l3->slabs_full) || !list_empty(&l3->slabs_partial);
}

int __kmem_cache_shutdown(struct kmem_cache* cachep)
{
    int rc = __cache_shrink(cachep);
    if (rc)
        return rc;

    int cpu;
    for_each_online_cpu(cpu) {
        kfree(cachep->cpu_arrays[cpu]);
        cachep->cpu_arrays[cpu] = nullptr;
    }
    kmem_list3* l3 = cache_node(cachep);
    if (l3) {
        kfree(l3->shared_array);
        kfree(l3);
        cachep->node_lists[0] = nullptr;
    }
    return 0;
}

const char* get_slabinfo(struct kmem_cache* cachep, slabinfo* sinfo)
{
    slab_counts n;
    unsigned long free_objects = 0, shared_avail = 0;
    kmem_list3* l3 = cache_node(cachep);

    if (l3) {
        spin_lock_irq_guard g(&l3->lock);
        n = count_slabs(cachep, l3);
        free_objects = l3->free_objects;
        if (l3->shared_array)
            shared_avail = l3->shared_array->nr_held;
    }

    unsigned long num_objs = n.num_slabs * cachep->objperslab;
    const char* error = n.error;
    if (num_objs - n.active_objs != free_objects && !error)
        error = "free_objects accounting error";
    if (error)
        printk(KERN_ERR "slab: cache %s error: %s\n", cachep->name, error);

    sinfo->active_objs = n.active_objs;
    sinfo->num_objs = num_objs;
    sinfo->active_slabs = n.active_slabs;
    sinfo->num_slabs = n.num_slabs;
    sinfo->shared_avail = shared_avail;
    sinfo->limit = cachep->limit;
    sinfo->batchcount = cachep->batchcount;
    sinfo->shared = cachep->sharedfactor;
    sinfo->objects_per_slab = cachep->objperslab;
    sinfo->cache_order = cachep->page_order;
    return error;
}
