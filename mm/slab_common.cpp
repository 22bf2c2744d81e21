// The registry of slab caches: creation, destruction and shrinking of named
// caches.
#include <drelm/kernel.h>
#include <drelm/preempt.h>
#include <drelm/rcupdate.h>
#include <drelm/string.h>
#include "slab_internal.h"
#include <drelm/printk.h>

// Line-aligned objects get the cache line, halved while the object still
// fits in half of it; never below 8 and always a multiple of 4.
unsigned long calculate_alignment(unsigned long flags, unsigned long align, unsigned long size)
{
    if (flags & SLAB_ALIGN_LINE) {
        unsigned long ralign = cache_line_size();
        while (size <= ralign / 2)
            ralign /= 2;
        align = max(align, ralign);
    }
    if (align < ARCH_SLAB_MINALIGN)
        align = ARCH_SLAB_MINALIGN;
    return ALIGN(align, sizeof(void*));
}

extern "C" struct kmem_cache* kmem_cache_create(const char* name, size_t size, size_t align,
                                                unsigned long flags, void (*ctor)(void*))
{
    struct kmem_cache* s;
    int err = 0;

    mutex_lock(&slab_mutex);

    s = (struct kmem_cache*)kmem_cache_zalloc(kmem_cache, GFP_KERNEL);
    if (!s) {
        err = -ENOMEM;
        goto out_locked;
    }
    s->objsize = s->request_size = (unsigned int)size;
    s->alignment = (unsigned int)calculate_alignment(flags, align, size);
    s->constructor = ctor;
    s->name = kstrdup(name, GFP_KERNEL);
    if (!s->name) {
        kmem_cache_free(kmem_cache, s);
        err = -ENOMEM;
        goto out_locked;
    }

    err = __kmem_cache_create(s, flags & SLAB_CREATE_MASK);
    if (!err) {
        s->ref_count = 1;
        list_add(&s->cache_link, &slab_caches);
    } else {
        kfree(s->name);
        kmem_cache_free(kmem_cache, s);
    }

out_locked:
    mutex_unlock(&slab_mutex);

    if (err) {
        if (flags & SLAB_PANIC_ON_FAIL)
            panic("%s: Failed to create slab '%s'. Error %d\n", __func__, name, err);
        printk(KERN_WARNING "%s(%s) failed with error %d", __func__, name, err);
        dump_stack();
        return nullptr;
    }
    return s;
}

// A cache that still has objects stays registered and usable; it keeps its
// reference so that a later destroy, once the objects are gone, succeeds.
extern "C" void kmem_cache_destroy(struct kmem_cache* s)
{
    mutex_lock(&slab_mutex);
    s->ref_count--;
    if (s->ref_count) {
        mutex_unlock(&slab_mutex);
        return;
    }

    list_del(&s->cache_link);
    if (__kmem_cache_shutdown(s)) {
        list_add(&s->cache_link, &slab_caches);
        s->ref_count++;
        mutex_unlock(&slab_mutex);
        printk(KERN_ERR "%s %s: Slab cache still has objects\n", __func__, s->name);
        dump_stack();
        return;
    }
    mutex_unlock(&slab_mutex);

    // Delayed slab releases must not outlive the cache record.
    if (s->flags & SLAB_RCU_FREE)
        rcu_barrier();
    kfree(s->name);
    kmem_cache_free(kmem_cache, s);
}

extern "C" int kmem_cache_shrink(struct kmem_cache* cachep)
{
    BUG_ON(!cachep || in_interrupt());
    mutex_guard g(&slab_mutex);
    return __cache_shrink(cachep);
}
