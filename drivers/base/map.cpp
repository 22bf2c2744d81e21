// Device-number maps: one bucket per major modulo 255, each holding the
// ranges that touch such a major, narrowest first, and the table's base
// entry (the fallback probe) at the end of every bucket.
#include <drelm/errno.h>
#include <drelm/kdev_t.h>
#include <drelm/kernel.h>
#include <drelm/kobj_map.h>
#include <drelm/module.h>
#include <drelm/slab.h>

#define KOBJ_MAP_BUCKETS 255

struct kobj_probe_entry {
    kobj_probe_entry* next;
    dev_t dev;
    unsigned long range;
    module* owner;
    kobj_probe_t* get;
    int (*lock)(dev_t dev, void* data);
    void* data;
};

struct kobj_map_table {
    kobj_probe_entry* probes[KOBJ_MAP_BUCKETS];
    mutex* lock;
};

extern "C" int kobj_map(kobj_map_table* domain, dev_t dev, unsigned long range, module* module,
                        kobj_probe_t* probe, int (*lock)(dev_t, void*), void* data)
{
    unsigned n = MAJOR(dev + range - 1) - MAJOR(dev) + 1;
    unsigned index = MAJOR(dev);
    if (n > KOBJ_MAP_BUCKETS)
        n = KOBJ_MAP_BUCKETS;

    kobj_probe_entry* p = static_cast<kobj_probe_entry*>(kmalloc(sizeof(*p) * n, GFP_KERNEL));
    if (!p)
        return -ENOMEM;

    for (unsigned i = 0; i < n; i++) {
        p[i].owner = module;
        p[i].get = probe;
        p[i].lock = lock;
        p[i].dev = dev;
        p[i].range = range;
        p[i].data = data;
    }
    mutex_lock(domain->lock);
    for (unsigned i = 0; i < n; i++, index++) {
        kobj_probe_entry** s = &domain->probes[index % KOBJ_MAP_BUCKETS];
        // Before the first entry that is not narrower: a later registration
        // of an equal range is found first.
        while (*s && (*s)->range < range)
            s = &(*s)->next;
        p[i].next = *s;
        *s = &p[i];
    }
    mutex_unlock(domain->lock);
    return 0;
}

extern "C" void kobj_unmap(kobj_map_table* domain, dev_t dev, unsigned long range)
{
    unsigned n = MAJOR(dev + range - 1) - MAJOR(dev) + 1;
    unsigned index = MAJOR(dev);
    kobj_probe_entry* found = nullptr;
    if (n > KOBJ_MAP_BUCKETS)
        n = KOBJ_MAP_BUCKETS;

    mutex_lock(domain->lock);
    for (unsigned i = 0; i < n; i++, index++) {
        for (kobj_probe_entry** s = &domain->probes[index % KOBJ_MAP_BUCKETS]; *s; s = &(*s)->next) {
            kobj_probe_entry* p = *s;
            if (p->dev == dev && p->range == range) {
                *s = p->next;
                // The first one unlinked starts the block of the registration.
                if (!found)
                    found = p;
                break;
            }
        }
    }
    mutex_unlock(domain->lock);
    kfree(found);
}

extern "C" kobject* kobj_lookup(kobj_map_table* domain, dev_t dev, int* index)
{
    unsigned long best = ~0UL;

retry:
    mutex_lock(domain->lock);
    for (kobj_probe_entry* p = domain->probes[MAJOR(dev) % KOBJ_MAP_BUCKETS]; p; p = p->next) {
        if (p->dev > dev || p->dev + p->range - 1 < dev)
            continue;
        // Sorted narrowest first: nothing narrower follows.
        if (p->range - 1 >= best)
            break;
        if (!try_module_get(p->owner))
            continue;
        module* owner = p->owner;
        void* data = p->data;
        kobj_probe_t* probe = p->get;
        best = p->range - 1;
        *index = dev - p->dev;
        if (p->lock && p->lock(dev, data) < 0) {
            module_put(owner);
            continue;
        }
        mutex_unlock(domain->lock);
        // The probe may sleep and register new ranges: afterwards only
        // strictly narrower ranges are tried again.
        kobject* kobj = probe(dev, index, data);
        module_put(owner);
        if (kobj)
            return kobj;
        goto retry;
    }
    mutex_unlock(domain->lock);
    return nullptr;
}

extern "C" kobj_map_table* kobj_map_init(kobj_probe_t* base_probe, mutex* lock)
{
    kobj_map_table* p = static_cast<kobj_map_table*>(kmalloc(sizeof(kobj_map_table), GFP_KERNEL));
    kobj_probe_entry* base = static_cast<kobj_probe_entry*>(kzalloc(sizeof(*base), GFP_KERNEL));
    if (!p || !base) {
        kfree(p);
        kfree(base);
        return nullptr;
    }

    base->dev = 1;
    base->range = ~0UL;
    base->get = base_probe;
    for (int i = 0; i < KOBJ_MAP_BUCKETS; i++)
        p->probes[i] = base;
    p->lock = lock;
    return p;
}
