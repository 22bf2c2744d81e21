// Memory pools: a reserve of preallocated elements so that allocations on
// the way to freeing memory can always make progress.
#pragma once

#include <drelm/gfp.h>
#include <drelm/spinlock.h>
#include <drelm/wait.h>

struct kmem_cache;

typedef void* mempool_alloc_t(gfp_t gfp_mask, void* pool_data);
typedef void mempool_free_t(void* element, void* pool_data);

struct mempool {
    spinlock_t lock;
    int min_count;  // the reserve is kept at this many elements
    int count;      // elements held: slots[0 .. count - 1], a stack
    void** slots;
    void* callback_data;
    mempool_alloc_t* alloc_fn;
    mempool_free_t* free_fn;
    wait_queue_head_t wait;  // tasks waiting for an element
};
typedef struct mempool mempool_t;

extern "C" {
mempool_t* mempool_create(int min_nr, mempool_alloc_t* alloc_fn, mempool_free_t* free_fn,
                          void* pool_data);
mempool_t* mempool_create_node(int min_nr, mempool_alloc_t* alloc_fn, mempool_free_t* free_fn,
                               void* pool_data, gfp_t gfp_mask, int nid);
int mempool_resize(mempool_t* pool, int new_min_nr, gfp_t gfp_mask);
void mempool_destroy(mempool_t* pool);
void* mempool_alloc(mempool_t* pool, gfp_t gfp_mask);
void mempool_free(void* element, mempool_t* pool);

// Ready-made callbacks: the pool data is the cache, the size in bytes or
// the page order.
void* mempool_alloc_slab(gfp_t gfp_mask, void* pool_data);
void mempool_free_slab(void* element, void* pool_data);
void* mempool_kmalloc(gfp_t gfp_mask, void* pool_data);
void mempool_kfree(void* element, void* pool_data);
void* mempool_alloc_pages(gfp_t gfp_mask, void* pool_data);
void mempool_free_pages(void* element, void* pool_data);
}

static inline mempool_t* mempool_create_slab_pool(int min_nr, struct kmem_cache* kc)
{
    return mempool_create(min_nr, mempool_alloc_slab, mempool_free_slab, (void*)kc);
}
static inline mempool_t* mempool_create_kmalloc_pool(int min_nr, size_t size)
{
    return mempool_create(min_nr, mempool_kmalloc, mempool_kfree, (void*)size);
}
static inline mempool_t* mempool_create_page_pool(int min_nr, int order)
{
    return mempool_create(min_nr, mempool_alloc_pages, mempool_free_pages, (void*)(long)order);
}
