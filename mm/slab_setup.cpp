// The per-CPU and shared object arrays of the slab caches: their sizing and
// replacement, the periodic reaper, the staged start-up of the allocator
// (which must allocate its own records from caches that do not exist yet)
// and CPU bring-up.
#include <drelm/cpumask.h>
#include <drelm/init.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/kstrtox.h>
#include <drelm/notifier.h>
#include <drelm/sched.h>
#include <drelm/string.h>
#include <drelm/timer.h>
#include <drelm/workqueue.h>
#include "late_services.h"
#include "slab_internal.h"

// A one-entry array for the first caches, before any array can be
// allocated: the header and one entry (24 bytes).
constexpr size_t ARRAYCACHE_INIT_SIZE = sizeof(array_cache) + sizeof(void*);
static_assert(ARRAYCACHE_INIT_SIZE == 24);

alignas(array_cache) static u32 initarray_storage[ARRAYCACHE_INIT_SIZE / sizeof(u32)] = {0, 1, 1, 0};
static array_cache* const initarray_generic = (array_cache*)initarray_storage;

// Node lists of the cache of caches, "size-32" and "size-64" until the
// general caches can hold them.
enum { CACHE_CACHE = 0, SIZE_AC = 1, SIZE_L3 = 2, NUM_INIT_LISTS = 3 };
static kmem_list3 initkmem_list3[NUM_INIT_LISTS] __initdata;

// The cache of caches, with room for the CPU array slots and the node slot.
alignas(struct kmem_cache) static char
    kmem_cache_boot[sizeof(struct kmem_cache) + (NR_CPUS + 1) * sizeof(void*)];

static DEFINE_PER_CPU(delayed_work, slab_reap_work);

static int cpuup_callback(notifier_block* nb, unsigned long action, void* hcpu);
static notifier_block cpucache_notifier __initdata = {cpuup_callback, nullptr, 0};

static inline unsigned long reap_due_first(struct kmem_cache* cachep)
{
    return jiffies + REAPTIMEOUT_LIST3 + ((unsigned long)cachep) % REAPTIMEOUT_LIST3;
}

static int online_cpus(void) { return (int)cpumask_weight(cpu_online_mask); }

// Holder of the arrays being swapped in: the cache, then one array per CPU.
struct ccupdate_struct {
    struct kmem_cache* cachep;
    array_cache* arrays[];
};

static void do_ccupdate_local(void* info, int cpu)
{
    ccupdate_struct* update = (ccupdate_struct*)info;
    array_cache* old = update->cachep->cpu_arrays[cpu];
    update->cachep->cpu_arrays[cpu] = update->arrays[cpu];
    update->arrays[cpu] = old;
}

// Gives the node its shared array and, when missing, its node lists.
static int alloc_kmemlist(struct kmem_cache* cachep, gfp_t gfp)
{
    array_cache* new_shared = nullptr;
    if (cachep->sharedfactor) {
        new_shared = alloc_arraycache(0, (int)(cachep->sharedfactor * cachep->batchcount),
                                      SHARED_ARRAY_MARK, gfp);
        if (!new_shared)
            return -ENOMEM;
    }

    unsigned int free_cap = (1 + online_cpus()) * cachep->batchcount + cachep->objperslab;
    kmem_list3* l3 = cache_node(cachep);
    if (l3) {
        spin_lock_irq(&l3->lock);
        array_cache* shared = l3->shared_array;
        if (shared)
            free_block(cachep, shared->entries, (int)shared->nr_held, 0);
        l3->shared_array = new_shared;
        l3->free_cap = free_cap;
        spin_unlock_irq(&l3->lock);
        kfree(shared);
        return 0;
    }

    l3 = (kmem_list3*)kmalloc(sizeof(kmem_list3), gfp);
    if (!l3) {
        kfree(new_shared);
        return -ENOMEM;
    }
    kmem_list3_init(l3);
    l3->reap_due = reap_due_first(cachep);
    l3->shared_array = new_shared;
    l3->free_cap = free_cap;
    cachep->node_lists[0] = l3;
    return 0;
}

int __do_tune_cpucache(struct kmem_cache* cachep, int limit, int batchcount, int shared, gfp_t gfp)
{
    int cpu;
    ccupdate_struct* update = (ccupdate_struct*)kzalloc(
        sizeof(*update) + nr_cpu_ids * sizeof(array_cache*), gfp);
    if (!update)
        return -ENOMEM;

    for_each_online_cpu(cpu) {
        update->arrays[cpu] = alloc_arraycache(0, limit, (unsigned int)batchcount, gfp);
        if (!update->arrays[cpu]) {
            for (int i = 0; i < nr_cpu_ids; i++)
                kfree(update->arrays[i]);
            kfree(update);
            return -ENOMEM;
        }
    }
    update->cachep = cachep;

    // Each CPU swaps its own array with interrupts off.
    mm_on_each_cpu(do_ccupdate_local, update);

    cachep->batchcount = batchcount;
    cachep->limit = limit;
    cachep->sharedfactor = shared;

    for_each_online_cpu(cpu) {
        array_cache* ccold = update->arrays[cpu];
        if (!ccold)
            continue;
        kmem_list3* l3 = cache_node(cachep);
        spin_lock_irq(&l3->lock);
        free_block(cachep, ccold->entries, (int)ccold->nr_held, 0);
        spin_unlock_irq(&l3->lock);
        kfree(ccold);
    }
    kfree(update);
    return alloc_kmemlist(cachep, gfp);
}

// Array sizes by object size: small objects get long arrays, very large
// ones a single slot; a shared array only with more than one CPU.
int enable_cpucache(struct kmem_cache* cachep, gfp_t gfp)
{
    int limit;
    if (cachep->objsize > 131072)
        limit = 1;
    else if (cachep->objsize > PAGE_SIZE)
        limit = 8;
    else if (cachep->objsize > 1024)
        limit = 24;
    else if (cachep->objsize > 256)
        limit = 54;
    else
        limit = 120;

    int shared = 0;
    if (cachep->objsize <= PAGE_SIZE && cpumask_weight(cpu_possible_mask) > 1)
        shared = 8;

    int batchcount = (limit + 1) / 2;
    int err = __do_tune_cpucache(cachep, limit, batchcount, shared, gfp);
    if (err)
        printk(KERN_ERR "%s failed for %s, error %d.\n", __func__, cachep->name, -err);
    return err;
}

static void set_up_list3s(struct kmem_cache* cachep, int index)
{
    cachep->node_lists[0] = &initkmem_list3[index];
    cachep->node_lists[0]->reap_due = reap_due_first(cachep);
}

int setup_cpu_cache(struct kmem_cache* cachep, gfp_t gfp)
{
    if (slab_state >= BOOT_FULL)
        return enable_cpucache(cachep, gfp);

    int cpu = smp_processor_id();
    if (slab_state == BOOT_DOWN) {
        // The cache of caches; its node lists are set by kmem_cache_init.
        cachep->cpu_arrays[cpu] = initarray_generic;
        slab_state = BOOT_FIRST_CACHE;
    } else if (slab_state == BOOT_FIRST_CACHE) {
        cachep->cpu_arrays[cpu] = initarray_generic;
        set_up_list3s(cachep, SIZE_AC);
        slab_state = BOOT_ARRAY_CACHE;
    } else if (slab_state == BOOT_ARRAY_CACHE) {
        cachep->cpu_arrays[cpu] = (array_cache*)kmalloc(ARRAYCACHE_INIT_SIZE, gfp);
        set_up_list3s(cachep, SIZE_L3);
        slab_state = BOOT_LIST_CACHE;
    } else {
        cachep->cpu_arrays[cpu] = (array_cache*)kmalloc(ARRAYCACHE_INIT_SIZE, gfp);
        kmem_list3* l3 = (kmem_list3*)kmalloc(sizeof(kmem_list3), gfp);
        BUG_ON(!l3);
        kmem_list3_init(l3);
        cachep->node_lists[0] = l3;
    }
    BUG_ON(!cachep->cpu_arrays[cpu]);

    cache_node(cachep)->reap_due = reap_due_first(cachep);
    array_cache* ac = cpu_cache_get(cachep);
    ac->nr_held = 0;
    ac->limit = 1;
    ac->batchcount = 1;
    ac->recently_used = 0;
    cachep->batchcount = 1;
    cachep->limit = 1;
    return 0;
}

static void create_boot_cache(struct kmem_cache* s, const char* name, size_t size,
                              unsigned long flags)
{
    s->name = name;
    s->objsize = s->request_size = (unsigned int)size;
    s->alignment = (unsigned int)calculate_alignment(flags, ARCH_KMALLOC_MINALIGN, size);
    int err = __kmem_cache_create(s, flags);
    if (err)
        panic("Creation of kmalloc slab %s size=%zd failed. Reason %d\n", name, size, err);
    s->ref_count = -1;
}

static struct kmem_cache* create_kmalloc_cache(const char* name, size_t size, unsigned long flags)
{
    struct kmem_cache* s = (struct kmem_cache*)kmem_cache_zalloc(kmem_cache, GFP_NOWAIT);
    if (!s)
        panic("Out of memory when creating slab %s\n", name);
    create_boot_cache(s, name, size, flags | SLAB_NATURAL_ALIGN);
    list_add(&s->cache_link, &slab_caches);
    s->ref_count = 1;
    return s;
}

static const char* const cache_names[] = {
    "size-32",     "size-64",     "size-96",     "size-128",     "size-192",
    "size-256",    "size-512",    "size-1024",   "size-2048",    "size-4096",
    "size-8192",   "size-16384",  "size-32768",  "size-65536",   "size-131072",
    "size-262144", "size-524288", "size-1048576", "size-2097152", "size-4194304",
};
static_assert(ARRAY_SIZE(cache_names) == 20);

// Moves a static start-up node list into a "size-64" object.
static void __init init_list(struct kmem_cache* cachep, kmem_list3* list)
{
    kmem_list3* ptr = (kmem_list3*)kmalloc(sizeof(kmem_list3), GFP_NOWAIT);
    BUG_ON(!ptr);
    memcpy(ptr, list, sizeof(kmem_list3));
    spin_lock_init(&ptr->lock);
    INIT_LIST_HEAD(&ptr->slabs_full);
    list_splice(&cache_node(cachep)->slabs_full, &ptr->slabs_full);
    INIT_LIST_HEAD(&ptr->slabs_partial);
    list_splice(&cache_node(cachep)->slabs_partial, &ptr->slabs_partial);
    INIT_LIST_HEAD(&ptr->slabs_free);
    list_splice(&cache_node(cachep)->slabs_free, &ptr->slabs_free);
    cachep->node_lists[0] = ptr;
}

// Replaces a start-up array with a private "size-32" copy.
static void __init replace_boot_array(struct kmem_cache* cachep)
{
    array_cache* ptr = (array_cache*)kmalloc(ARRAYCACHE_INIT_SIZE, GFP_NOWAIT);
    BUG_ON(!ptr);
    memcpy(ptr, cpu_cache_get(cachep), ARRAYCACHE_INIT_SIZE);
    spin_lock_init(&ptr->lock);
    cachep->cpu_arrays[smp_processor_id()] = ptr;
}

extern "C" void __init kmem_cache_init(void)
{
    kmem_cache = (struct kmem_cache*)kmem_cache_boot;
    kmem_cache->node_lists = (kmem_list3**)&kmem_cache->cpu_arrays[nr_cpu_ids];
    use_alien_caches = 0;

    for (int i = 0; i < NUM_INIT_LISTS; i++)
        kmem_list3_init(&initkmem_list3[i]);
    set_up_list3s(kmem_cache, CACHE_CACHE);

    // Above 32 MB of memory, slabs may be two pages to waste less.
    if (!slab_max_order_set && totalram_pages > (32ul << 20) >> PAGE_SHIFT)
        slab_max_order = 1;

    create_boot_cache(kmem_cache, "kmem_cache",
                      offsetof(struct kmem_cache, cpu_arrays) +
                          (nr_cpu_ids + 1) * sizeof(void*),
                      SLAB_ALIGN_LINE);
    list_add(&kmem_cache->cache_link, &slab_caches);

    // The caches that hold arrays and node lists come first.
    malloc_sizes[INDEX_AC].cs_cachep =
        create_kmalloc_cache(cache_names[INDEX_AC], malloc_sizes[INDEX_AC].cs_size, SLAB_ALIGN_LINE);
    malloc_sizes[INDEX_L3].cs_cachep =
        create_kmalloc_cache(cache_names[INDEX_L3], malloc_sizes[INDEX_L3].cs_size, SLAB_ALIGN_LINE);
    slab_early_init = 0;

    for (int i = 0; malloc_sizes[i].cs_size != 0xffffffff; i++)
        if (!malloc_sizes[i].cs_cachep)
            malloc_sizes[i].cs_cachep =
                create_kmalloc_cache(cache_names[i], malloc_sizes[i].cs_size, SLAB_ALIGN_LINE);

    replace_boot_array(kmem_cache);
    BUG_ON(cpu_cache_get(malloc_sizes[INDEX_AC].cs_cachep) != initarray_generic);
    replace_boot_array(malloc_sizes[INDEX_AC].cs_cachep);

    init_list(kmem_cache, &initkmem_list3[CACHE_CACHE]);
    init_list(malloc_sizes[INDEX_AC].cs_cachep, &initkmem_list3[SIZE_AC]);
    init_list(malloc_sizes[INDEX_L3].cs_cachep, &initkmem_list3[SIZE_L3]);

    slab_state = BOOT_UP;
}

extern "C" void __init kmem_cache_init_late(void)
{
    slab_state = BOOT_UP;

    mutex_lock(&slab_mutex);
    for (struct kmem_cache* cachep : list_entries(&slab_caches, &kmem_cache::cache_link))
        if (enable_cpucache(cachep, 0))
            BUG();
    mutex_unlock(&slab_mutex);

    slab_state = BOOT_FULL;
    // CPUs brought up from now on get their arrays before they run.
    mm_register_cpu_notifier(&cpucache_notifier);
}

// The reaper: gives idle array objects back and destroys free slabs slowly.
static void cache_reap(work_struct* w)
{
    delayed_work* work = container_of(w, delayed_work, work);

    if (mutex_trylock(&slab_mutex)) {
        for (struct kmem_cache* searchp : list_entries(&slab_caches, &kmem_cache::cache_link)) {
            kmem_list3* l3 = cache_node(searchp);

            drain_array(searchp, l3, cpu_cache_get(searchp), 0, 0);

            if (time_after(l3->reap_due, jiffies))
                goto next;
            l3->reap_due = jiffies + REAPTIMEOUT_LIST3;

            drain_array(searchp, l3, l3->shared_array, 0, 0);

            // A refill just took from a free slab: keep the free slabs one
            // more round.
            if (l3->free_recent) {
                l3->free_recent = 0;
            } else {
                drain_freelist(searchp, l3,
                               (int)((l3->free_cap + 5 * searchp->objperslab - 1) /
                                     (5 * searchp->objperslab)));
            }
        next:
            cond_resched();
        }
        mutex_unlock(&slab_mutex);
    }
    schedule_delayed_work(work, round_jiffies_relative(REAPTIMEOUT_CPUC));
}

// Starts a CPU's reaper once the system workqueue runs, at a moment of its
// own so that the CPUs do not reap together.
static void start_cpu_timer(int cpu)
{
    delayed_work* reap_work = &per_cpu(slab_reap_work, cpu);
    if (mm_workqueue_up() && reap_work->work.func == nullptr) {
        mm_init_deferrable_work(reap_work, cache_reap);
        schedule_delayed_work_on(cpu, reap_work, __round_jiffies_relative(HZ, cpu));
    }
}

static void cpuup_canceled(int cpu)
{
    for (struct kmem_cache* cachep : list_entries(&slab_caches, &kmem_cache::cache_link)) {
        array_cache* nc = cachep->cpu_arrays[cpu];
        cachep->cpu_arrays[cpu] = nullptr;
        kmem_list3* l3 = cache_node(cachep);
        if (!l3) {
            kfree(nc);
            continue;
        }

        spin_lock_irq(&l3->lock);
        l3->free_cap -= cachep->batchcount;
        if (nc)
            free_block(cachep, nc->entries, (int)nc->nr_held, 0);

        if (!cpumask_empty(cpu_online_mask)) {
            spin_unlock_irq(&l3->lock);
            kfree(nc);
            continue;
        }

        array_cache* shared = l3->shared_array;
        if (shared) {
            free_block(cachep, shared->entries, (int)shared->nr_held, 0);
            l3->shared_array = nullptr;
        }
        l3->alien_arrays = nullptr;
        spin_unlock_irq(&l3->lock);
        kfree(shared);
        kfree(nc);
    }

    for (struct kmem_cache* cachep : list_entries(&slab_caches, &kmem_cache::cache_link)) {
        kmem_list3* l3 = cache_node(cachep);
        if (l3)
            drain_freelist(cachep, l3, (int)l3->free_objects);
    }
}

static int cpuup_prepare(int cpu)
{
    for (struct kmem_cache* cachep : list_entries(&slab_caches, &kmem_cache::cache_link)) {
        if (!cache_node(cachep)) {
            kmem_list3* l3 = (kmem_list3*)kmalloc(sizeof(kmem_list3), GFP_KERNEL);
            if (!l3)
                goto bad;
            kmem_list3_init(l3);
            l3->reap_due = reap_due_first(cachep);
            cachep->node_lists[0] = l3;
        }
        kmem_list3* l3 = cache_node(cachep);
        spin_lock_irq(&l3->lock);
        l3->free_cap = (1 + online_cpus()) * cachep->batchcount + cachep->objperslab;
        spin_unlock_irq(&l3->lock);
    }

    for (struct kmem_cache* cachep : list_entries(&slab_caches, &kmem_cache::cache_link)) {
        array_cache* nc = alloc_arraycache(0, (int)cachep->limit, cachep->batchcount, GFP_KERNEL);
        array_cache* shared = nullptr;
        if (!nc)
            goto bad;
        if (cachep->sharedfactor) {
            shared = alloc_arraycache(0, (int)(cachep->sharedfactor * cachep->batchcount),
                                      SHARED_ARRAY_MARK, GFP_KERNEL);
            if (!shared) {
                kfree(nc);
                goto bad;
            }
        }
        cachep->cpu_arrays[cpu] = nc;
        kmem_list3* l3 = cache_node(cachep);
        BUG_ON(!l3);
        spin_lock_irq(&l3->lock);
        if (!l3->shared_array) {
            l3->shared_array = shared;
            shared = nullptr;
        }
        spin_unlock_irq(&l3->lock);
        kfree(shared);
    }
    return 0;
bad:
    cpuup_canceled(cpu);
    return -ENOMEM;
}

static int cpuup_callback(notifier_block*, unsigned long action, void* hcpu)
{
    int cpu = (int)(long)hcpu;
    int err = 0;

    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_UP_PREPARE:
        mutex_lock(&slab_mutex);
        err = cpuup_prepare(cpu);
        mutex_unlock(&slab_mutex);
        break;
    case CPU_ONLINE:
        start_cpu_timer(cpu);
        break;
    case CPU_UP_CANCELED:
        mutex_lock(&slab_mutex);
        cpuup_canceled(cpu);
        mutex_unlock(&slab_mutex);
        break;
    }
    return notifier_from_errno(err);
}

static int __init cpucache_init(void)
{
    int cpu;
    for_each_online_cpu(cpu)
        start_cpu_timer(cpu);
    slab_state = BOOT_FULL;
    return 0;
}
device_initcall(cpucache_init);

static int __init slab_max_order_setup(char* str)
{
    get_option(&str, &slab_max_order);
    slab_max_order = slab_max_order < 0 ? 0 : min(slab_max_order, MAX_ORDER - 1);
    slab_max_order_set = true;
    return 1;
}
__setup("slab_max_order=", slab_max_order_setup);

static int __init noaliencache_setup(char*)
{
    use_alien_caches = 0;
    return 1;
}
__setup("noaliencache", noaliencache_setup);
