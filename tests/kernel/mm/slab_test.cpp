// Slab caches: the layout of the general caches, kmalloc's size classes,
// zeroing, the per-CPU arrays, creation and destruction of named caches,
// shrinking, and the accounting behind /proc/slabinfo.
#include <drelm/ktest.h>
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/timer.h>
#include <drelm/vmstat.h>
#include "mm_test.h"
#include "../../../mm/slab_internal.h"

namespace {

struct kmem_cache* general(size_t size) { return kmem_find_general_cachep(size); }

// Free pages once every general cache has given its free slabs back.
unsigned long settled_free_pages()
{
    // Twice: destroying the slabs of one cache frees management records
    // into the small caches shrunk before it.
    for (int pass = 0; pass < 2; pass++) {
        kmem_cache_shrink(kmem_cache);
        for (int i = 0; malloc_sizes[i].cs_size != 0xffffffff; i++)
            kmem_cache_shrink(malloc_sizes[i].cs_cachep);
    }
    return exact_free_pages();
}

}  // namespace

KTEST_STAGE(KTEST_CORE, slab, general_cache_layouts)
{
    static const struct {
        size_t size;
        const char* name;
        unsigned int slot;
        unsigned int per_slab;
        unsigned int order;
        bool off_slab;
        unsigned int mgmt;
        unsigned int colours;
    } cases[] = {
        {32, "size-32", 128, 30, 0, false, 256, 0},
        {64, "size-64", 128, 30, 0, false, 256, 0},
        {96, "size-96", 128, 30, 0, false, 256, 0},
        {128, "size-128", 128, 30, 0, false, 256, 0},
        {192, "size-192", 256, 15, 0, false, 128, 1},
        {256, "size-256", 256, 15, 0, false, 128, 1},
        {512, "size-512", 512, 8, 0, true, 60, 0},
        {4096, "size-4096", 4096, 1, 0, true, 32, 0},
        {8192, "size-8192", 8192, 1, 1, true, 32, 0},
        {65536, "size-65536", 65536, 1, 4, true, 32, 0},
        {4194304, "size-4194304", 4194304, 1, 10, true, 32, 0},
    };
    for (const auto& c : cases) {
        struct kmem_cache* cp = general(c.size);
        if (!KEXPECT_NE(cp, (struct kmem_cache*)nullptr))
            continue;
        KEXPECT_STREQ(cp->name, c.name);
        KEXPECT_EQ(cp->request_size, (unsigned int)c.size);
        KEXPECT_EQ(cp->objsize, c.slot);
        KEXPECT_EQ(cp->objperslab, c.per_slab);
        KEXPECT_EQ(cp->page_order, c.order);
        KEXPECT_EQ(off_slab(cp), c.off_slab);
        KEXPECT_EQ(cp->mgmt_size, c.mgmt);
        KEXPECT_EQ(cp->colour_count, c.colours);
        KEXPECT_EQ(cp->ref_count, 1);
    }
    // Off-slab management records live in the smallest general cache that
    // holds them.
    KEXPECT_EQ(general(512)->mgmt_cache, general(64));
    KEXPECT_EQ(general(8192)->mgmt_cache, general(32));
    KEXPECT_EQ(kmem_cache->ref_count, -1);
}

KTEST_STAGE(KTEST_CORE, slab, kmalloc_size_classes)
{
    KEXPECT_EQ(__kmalloc(0, GFP_KERNEL), ZERO_SIZE_PTR);
    kfree(nullptr);
    kfree(ZERO_SIZE_PTR);
    KEXPECT_EQ(ksize(ZERO_SIZE_PTR), 0u);

    static const struct {
        size_t request;
        size_t class_size;
    } cases[] = {{1, 32}, {32, 32}, {33, 64}, {65, 96}, {100, 128}, {129, 192},
                 {257, 512}, {4097, 8192}, {70000, 131072}};
    for (const auto& c : cases) {
        void* p = __kmalloc(c.request, GFP_KERNEL);
        if (!KEXPECT_NE(p, (void*)nullptr))
            continue;
        KEXPECT_EQ(ksize(p), c.class_size);
        KEXPECT_EQ(virt_to_cache(p), general(c.class_size));
        memset(p, 0xa5, c.request);
        kfree(p);
    }

    // The largest class is served; one byte more is refused silently.
    void* big = __kmalloc(4194304, GFP_KERNEL);
    KEXPECT_NE(big, (void*)nullptr);
    kfree(big);
    KEXPECT_EQ(__kmalloc(4194305, GFP_KERNEL), (void*)nullptr);

    // A size known when the caller is built picks its class directly.
    void* fixed = kmalloc(40, GFP_KERNEL);
    KEXPECT_EQ(ksize(fixed), 64u);
    kfree(fixed);
}

KTEST_STAGE(KTEST_CORE, slab, zeroing_clears_the_request_only)
{
    struct kmem_cache* c = kmem_cache_create("ktest-zero", 20, 0, 0, nullptr);
    KASSERT_NE(c, (struct kmem_cache*)nullptr);
    KEXPECT_EQ(c->objsize, 24u);

    unsigned char* p = (unsigned char*)kmem_cache_alloc(c, GFP_KERNEL);
    KASSERT_NE(p, (unsigned char*)nullptr);
    memset(p, 0xff, c->objsize);
    kmem_cache_free(c, p);
    // The array is a stack: the same object comes back first.
    unsigned char* q = (unsigned char*)kmem_cache_zalloc(c, GFP_KERNEL);
    KEXPECT_EQ(q, p);
    bool zero = true;
    for (int i = 0; i < 20; i++)
        zero &= q[i] == 0;
    KEXPECT_TRUE(zero);
    KEXPECT_EQ(q[20], 0xff);
    KEXPECT_EQ(q[23], 0xff);
    kmem_cache_free(c, q);
    kmem_cache_destroy(c);
}

KTEST_STAGE(KTEST_CORE, slab, creation_alignment)
{
    static const struct {
        size_t size;
        size_t align;
        unsigned long flags;
        unsigned int alignment;
    } cases[] = {
        {20, 0, SLAB_ALIGN_LINE, 32},
        {12, 0, SLAB_ALIGN_LINE, 16},
        {6, 0, SLAB_ALIGN_LINE, 8},
        {20, 0, 0, 8},
        {20, 64, 0, 64},
        {100, 16, SLAB_ALIGN_LINE, 32},
        {20, 6, 0, 8},
    };
    for (const auto& c : cases) {
        KEXPECT_EQ(calculate_alignment(c.flags, c.align, c.size), (unsigned long)c.alignment);
        struct kmem_cache* cp = kmem_cache_create("ktest-align", c.size, c.align, c.flags, nullptr);
        if (!KEXPECT_NE(cp, (struct kmem_cache*)nullptr))
            continue;
        KEXPECT_EQ(cp->alignment, c.alignment);
        void* a = kmem_cache_alloc(cp, GFP_KERNEL);
        void* b = kmem_cache_alloc(cp, GFP_KERNEL);
        KEXPECT_EQ((unsigned long)a % c.alignment, 0ul);
        KEXPECT_EQ((unsigned long)b % c.alignment, 0ul);
        kmem_cache_free(cp, a);
        kmem_cache_free(cp, b);
        kmem_cache_destroy(cp);
    }
}

namespace {
int constructed;
void count_ctor(void* obj)
{
    constructed++;
    *(u32*)obj = 0xc0ffee;
}
}  // namespace

KTEST_STAGE(KTEST_CORE, slab, constructor_runs_once_per_object)
{
    constructed = 0;
    struct kmem_cache* c = kmem_cache_create("ktest-ctor", 100, 0, SLAB_ALIGN_LINE, count_ctor);
    KASSERT_NE(c, (struct kmem_cache*)nullptr);
    u32* a = (u32*)kmem_cache_alloc(c, GFP_KERNEL);
    KEXPECT_EQ(*a, 0xc0ffeeu);
    // The whole slab was built at once.
    KEXPECT_EQ(constructed, (int)c->objperslab);
    *a = 1;
    kmem_cache_free(c, a);
    a = (u32*)kmem_cache_alloc(c, GFP_KERNEL);
    KEXPECT_EQ(*a, 1u);  // not constructed again
    KEXPECT_EQ(constructed, (int)c->objperslab);
    kmem_cache_free(c, a);
    kmem_cache_destroy(c);
}

KTEST_STAGE(KTEST_CORE, slab, destroy_with_live_objects_keeps_the_cache)
{
    unsigned long before = settled_free_pages();
    struct kmem_cache* c = kmem_cache_create("ktest-live", 64, 0, 0, nullptr);
    KASSERT_NE(c, (struct kmem_cache*)nullptr);
    void* obj = kmem_cache_alloc(c, GFP_KERNEL);
    KASSERT_NE(obj, (void*)nullptr);

    kmem_cache_destroy(c);
    // Still registered and usable.
    bool listed = false;
    for (struct kmem_cache* s : list_entries(&slab_caches, &kmem_cache::cache_link))
        listed |= s == c;
    KEXPECT_TRUE(listed);
    void* other = kmem_cache_alloc(c, GFP_KERNEL);
    KEXPECT_NE(other, (void*)nullptr);
    kmem_cache_free(c, other);

    // With the object back, a second destroy succeeds.
    kmem_cache_free(c, obj);
    kmem_cache_destroy(c);
    listed = false;
    for (struct kmem_cache* s : list_entries(&slab_caches, &kmem_cache::cache_link))
        listed |= s == c;
    KEXPECT_FALSE(listed);
    KEXPECT_EQ(settled_free_pages(), before);
}

KTEST_STAGE(KTEST_CORE, slab, same_name_caches_coexist_newest_first)
{
    struct kmem_cache* a = kmem_cache_create("ktest-twin", 40, 0, 0, nullptr);
    struct kmem_cache* b = kmem_cache_create("ktest-twin", 40, 0, 0, nullptr);
    KASSERT_TRUE(a && b && a != b);
    KEXPECT_EQ(list_first_entry(&slab_caches, struct kmem_cache, cache_link), b);
    KEXPECT_NE((const void*)a->name, (const void*)b->name);  // each owns its copy of the name
    kmem_cache_destroy(b);
    kmem_cache_destroy(a);
}

KTEST_STAGE(KTEST_LATE, slab, refill_batches_and_shrink)
{
    struct kmem_cache* c = kmem_cache_create("ktest-batch", 32, 0, 0, nullptr);
    KASSERT_NE(c, (struct kmem_cache*)nullptr);
    array_cache* ac = cpu_cache_get(c);
    KEXPECT_EQ(c->limit, 120u);
    KEXPECT_EQ(c->batchcount, 60u);

    // A refill of an array not used recently moves at most 16 objects.
    void* first = kmem_cache_alloc(c, GFP_KERNEL);
    KEXPECT_EQ(ac->nr_held, 15u);
    // A used array refills a whole batch.
    void* objs[16];
    for (int i = 0; i < 15; i++)
        objs[i] = kmem_cache_alloc(c, GFP_KERNEL);
    objs[15] = kmem_cache_alloc(c, GFP_KERNEL);
    KEXPECT_EQ(ac->nr_held, 59u);

    slabinfo info;
    KEXPECT_EQ(get_slabinfo(c, &info), (const char*)nullptr);
    KEXPECT_EQ(info.active_objs, 17ul + 59);  // objects in arrays count as in use
    KEXPECT_EQ(info.limit, 120u);
    KEXPECT_EQ(info.objects_per_slab, c->objperslab);

    for (void* o : objs)
        kmem_cache_free(c, o);
    kmem_cache_free(c, first);
    // Shrinking empties the arrays and destroys the free slabs.
    KEXPECT_EQ(kmem_cache_shrink(c), 0);
    KEXPECT_EQ(ac->nr_held, 0u);
    KEXPECT_EQ(get_slabinfo(c, &info), (const char*)nullptr);
    KEXPECT_EQ(info.num_slabs, 0ul);
    kmem_cache_destroy(c);
}

KTEST_STAGE(KTEST_LATE, slab, array_sizes_by_object_size)
{
    static const struct {
        size_t size;
        unsigned int limit, batch;
    } cases[] = {{256, 120, 60}, {1024, 54, 27}, {4096, 24, 12}, {4100, 8, 4}, {131073, 1, 1}};
    for (const auto& c : cases) {
        struct kmem_cache* cp = kmem_cache_create("ktest-arrays", c.size, 8, 0, nullptr);
        if (!KEXPECT_NE(cp, (struct kmem_cache*)nullptr))
            continue;
        KEXPECT_EQ(cp->limit, c.limit);
        KEXPECT_EQ(cp->batchcount, c.batch);
        // A shared array only for objects up to a page, with two CPUs.
        unsigned int shared = (c.size <= PAGE_SIZE && cpumask_weight(cpu_possible_mask) > 1) ? 8 : 0;
        KEXPECT_EQ(cp->sharedfactor, shared);
        KEXPECT_EQ(cache_node(cp)->shared_array != nullptr, shared != 0);
        kmem_cache_destroy(cp);
    }
}

KTEST_STAGE(KTEST_CORE, slab, every_general_size_round_trip)
{
    unsigned long before = settled_free_pages();
    for (int i = 0; malloc_sizes[i].cs_size != 0xffffffff; i++) {
        size_t size = malloc_sizes[i].cs_size;
        void* objs[3];
        for (void*& o : objs) {
            o = __kmalloc(size, GFP_KERNEL);
            if (o)
                memset(o, i, size);
        }
        KEXPECT_TRUE(objs[0] && objs[1] && objs[2]);
        KEXPECT_NE(objs[0], objs[1]);
        for (void* o : objs)
            kfree(o);
    }
    KEXPECT_EQ(settled_free_pages(), before);
}

// Every CPU brought up after start-up has its arrays, in the caches made
// before it came up and in those made after; a cache made and destroyed
// with every CPU running leaves no array behind.
KTEST_STAGE(KTEST_LATE, slab, arrays_on_every_online_cpu)
{
    struct kmem_cache* made = kmem_cache_create("ktest-cpus", 200, 0, 0, nullptr);
    KASSERT_NE(made, (struct kmem_cache*)nullptr);
    struct kmem_cache* caches[] = {general(32), general(4096), made};
    int cpu;
    for (struct kmem_cache* c : caches) {
        for_each_online_cpu(cpu) {
            array_cache* ac = c->cpu_arrays[cpu];
            if (!KEXPECT_NE(ac, (array_cache*)nullptr))
                continue;
            KEXPECT_EQ(ac->limit, c->limit);
            KEXPECT_EQ(ac->batchcount, c->batchcount);
        }
    }

    // Objects held in the arrays go back with the cache.
    void* obj = kmem_cache_alloc(made, GFP_KERNEL);
    KEXPECT_NE(obj, nullptr);
    kmem_cache_free(made, obj);
    unsigned long before = exact_free_pages();
    kmem_cache_destroy(made);
    KEXPECT_GE(exact_free_pages(), before + 1);
}

namespace {

unsigned long held_in_arrays(struct kmem_cache* c)
{
    unsigned long sum = 0;
    int cpu;
    for_each_online_cpu(cpu)
        sum += c->cpu_arrays[cpu]->nr_held;
    return sum;
}

}  // namespace

// The reaper gives idle array objects back: a fifth of the limit per run,
// from the second run that finds the array unused.
KTEST_STAGE(KTEST_LATE, slab, reaper_drains_idle_arrays)
{
    struct kmem_cache* c = kmem_cache_create("ktest-reap", 64, 0, 0, nullptr);
    KASSERT_NE(c, (struct kmem_cache*)nullptr);
    void* objs[40];
    for (void*& o : objs)
        o = kmem_cache_alloc(c, GFP_KERNEL);
    for (void* o : objs)
        kmem_cache_free(c, o);
    unsigned long held = held_in_arrays(c);
    KEXPECT_GE(held, 40ul);

    for (int i = 0; i < 100 && held_in_arrays(c) >= held; i++)
        msleep(100);
    KEXPECT_LT(held_in_arrays(c), held);
    kmem_cache_destroy(c);
}
