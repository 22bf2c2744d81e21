// Memory pools.  An allocation tries the underlying allocator first, then
// the reserve; a caller that may sleep waits for an element to come back.
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/mempool.h>
#include <drelm/mm.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/string.h>

static void add_element(mempool_t* pool, void* element)
{
    BUG_ON(pool->count >= pool->min_count);
    pool->slots[pool->count++] = element;
}

static void* remove_element(mempool_t* pool)
{
    BUG_ON(pool->count <= 0);
    return pool->slots[--pool->count];
}

static void free_pool(mempool_t* pool)
{
    while (pool->count)
        pool->free_fn(remove_element(pool), pool->callback_data);
    kfree(pool->slots);
    kfree(pool);
}

extern "C" mempool_t* mempool_create_node(int min_nr, mempool_alloc_t* alloc_fn,
                                          mempool_free_t* free_fn, void* pool_data,
                                          gfp_t gfp_mask, int)
{
    mempool_t* pool = (mempool_t*)kmalloc(sizeof(*pool), gfp_mask | GFP_ZEROED);
    if (!pool)
        return nullptr;
    pool->slots = (void**)kmalloc(min_nr * sizeof(void*), gfp_mask);
    if (!pool->slots) {
        kfree(pool);
        return nullptr;
    }
    spin_lock_init(&pool->lock);
    pool->min_count = min_nr;
    pool->callback_data = pool_data;
    init_waitqueue_head(&pool->wait);
    pool->alloc_fn = alloc_fn;
    pool->free_fn = free_fn;

    // Fill the reserve; one failure ends the pool.
    while (pool->count < pool->min_count) {
        void* element = pool->alloc_fn(gfp_mask, pool->callback_data);
        if (unlikely(!element)) {
            free_pool(pool);
            return nullptr;
        }
        add_element(pool, element);
    }
    return pool;
}

extern "C" mempool_t* mempool_create(int min_nr, mempool_alloc_t* alloc_fn,
                                     mempool_free_t* free_fn, void* pool_data)
{
    return mempool_create_node(min_nr, alloc_fn, free_fn, pool_data, GFP_KERNEL, NUMA_NO_NODE);
}

extern "C" void mempool_destroy(mempool_t* pool) { free_pool(pool); }

// Shrinking frees the surplus at once; growing allocates what is missing
// and succeeds even when some of it cannot be had.
extern "C" int mempool_resize(mempool_t* pool, int new_min_nr, gfp_t gfp_mask)
{
    unsigned long flags;

    BUG_ON(new_min_nr <= 0);

    spin_lock_irqsave(&pool->lock, flags);
    if (new_min_nr <= pool->min_count) {
        while (new_min_nr < pool->count) {
            void* element = remove_element(pool);
            spin_unlock_irqrestore(&pool->lock, flags);
            pool->free_fn(element, pool->callback_data);
            spin_lock_irqsave(&pool->lock, flags);
        }
        pool->min_count = new_min_nr;
        spin_unlock_irqrestore(&pool->lock, flags);
        return 0;
    }
    spin_unlock_irqrestore(&pool->lock, flags);

    void** new_slots = (void**)kmalloc(new_min_nr * sizeof(void*), gfp_mask);
    if (!new_slots)
        return -ENOMEM;

    spin_lock_irqsave(&pool->lock, flags);
    if (unlikely(new_min_nr <= pool->min_count)) {
        // Raced with another resize.
        spin_unlock_irqrestore(&pool->lock, flags);
        kfree(new_slots);
        return 0;
    }
    memcpy(new_slots, pool->slots, pool->count * sizeof(void*));
    kfree(pool->slots);
    pool->slots = new_slots;
    pool->min_count = new_min_nr;

    while (pool->count < pool->min_count) {
        spin_unlock_irqrestore(&pool->lock, flags);
        void* element = pool->alloc_fn(gfp_mask, pool->callback_data);
        if (!element)
            return 0;
        spin_lock_irqsave(&pool->lock, flags);
        if (pool->count < pool->min_count) {
            add_element(pool, element);
        } else {
            spin_unlock_irqrestore(&pool->lock, flags);
            pool->free_fn(element, pool->callback_data);
            return 0;
        }
    }
    spin_unlock_irqrestore(&pool->lock, flags);
    return 0;
}

extern "C" void* mempool_alloc(mempool_t* pool, gfp_t gfp_mask)
{
    unsigned long flags;

    // The pool is the fallback: the allocator must neither dig into the
    // reserves, retry nor warn.
    gfp_mask |= GFP_NO_RESERVE | GFP_NO_RETRY | GFP_QUIET;
    gfp_t gfp_temp = gfp_mask & ~(GFP_CAN_SLEEP | GFP_CAN_IO);
    bool reduced = true;

    for (;;) {
        void* element = pool->alloc_fn(gfp_temp, pool->callback_data);
        if (likely(element))
            return element;

        spin_lock_irqsave(&pool->lock, flags);
        if (likely(pool->count)) {
            element = remove_element(pool);
            spin_unlock_irqrestore(&pool->lock, flags);
            // The element's contents, written by the freeing side, must be
            // seen before it is used.
            smp_wmb();
            return element;
        }

        // The reserve is empty: try once more with the caller's full mask.
        if (reduced) {
            spin_unlock_irqrestore(&pool->lock, flags);
            gfp_temp = gfp_mask;
            reduced = false;
            continue;
        }

        if (!(gfp_mask & GFP_CAN_SLEEP)) {
            spin_unlock_irqrestore(&pool->lock, flags);
            return nullptr;
        }

        // Wait for an element to come back, looking again at least every 5 s.
        DEFINE_WAIT(wait);
        prepare_to_wait(&pool->wait, &wait, TASK_UNINTERRUPTIBLE);
        spin_unlock_irqrestore(&pool->lock, flags);
        io_schedule_timeout(5 * HZ);
        finish_wait(&pool->wait, &wait);
    }
}

extern "C" void mempool_free(void* element, mempool_t* pool)
{
    unsigned long flags;

    if (unlikely(!element))
        return;

    smp_rmb();
    if (unlikely(pool->count < pool->min_count)) {
        spin_lock_irqsave(&pool->lock, flags);
        if (likely(pool->count < pool->min_count)) {
            add_element(pool, element);
            spin_unlock_irqrestore(&pool->lock, flags);
            wake_up(&pool->wait);
            return;
        }
        spin_unlock_irqrestore(&pool->lock, flags);
    }
    pool->free_fn(element, pool->callback_data);
}

extern "C" void* mempool_alloc_slab(gfp_t gfp_mask, void* pool_data)
{
    return kmem_cache_alloc((struct kmem_cache*)pool_data, gfp_mask);
}

extern "C" void mempool_free_slab(void* element, void* pool_data)
{
    kmem_cache_free((struct kmem_cache*)pool_data, element);
}

extern "C" void* mempool_kmalloc(gfp_t gfp_mask, void* pool_data)
{
    return __kmalloc((size_t)pool_data, gfp_mask);
}

extern "C" void mempool_kfree(void* element, void*) { kfree(element); }

extern "C" void* mempool_alloc_pages(gfp_t gfp_mask, void* pool_data)
{
    return alloc_pages(gfp_mask, (unsigned int)(long)pool_data);
}

extern "C" void mempool_free_pages(void* element, void* pool_data)
{
    __free_pages((page*)element, (unsigned int)(long)pool_data);
}
