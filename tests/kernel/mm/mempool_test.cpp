// Memory pools: the reserve, the allocator tried before it, frees that
// refill it, and resizing.
#include <drelm/ktest.h>
#include <drelm/gfp.h>
#include <drelm/mempool.h>
#include <drelm/slab.h>

namespace {

// An element allocator that can be told to fail, and counts its calls.
struct fake_allocator {
    bool fail;
    int allocs;
    int frees;
    gfp_t last_mask;
};

void* fake_alloc(gfp_t gfp, void* data)
{
    fake_allocator* f = (fake_allocator*)data;
    f->allocs++;
    f->last_mask = gfp;
    return f->fail ? nullptr : __kmalloc(32, GFP_KERNEL);
}

void fake_free(void* element, void* data)
{
    ((fake_allocator*)data)->frees++;
    kfree(element);
}

}  // namespace

KTEST_STAGE(KTEST_CORE, mempool, reserve_behind_the_allocator)
{
    fake_allocator f = {};
    mempool_t* pool = mempool_create(3, fake_alloc, fake_free, &f);
    KASSERT_NE(pool, (mempool_t*)nullptr);
    KEXPECT_EQ(pool->count, 3);
    KEXPECT_EQ(f.allocs, 3);

    // While the allocator works, the reserve is not touched; its flags keep
    // it from reserves, retries and warnings, and the first try may not
    // sleep.
    void* a = mempool_alloc(pool, GFP_KERNEL);
    KEXPECT_NE(a, (void*)nullptr);
    KEXPECT_EQ(pool->count, 3);
    KEXPECT_EQ(f.last_mask & (GFP_NO_RESERVE | GFP_NO_RETRY | GFP_QUIET),
               GFP_NO_RESERVE | GFP_NO_RETRY | GFP_QUIET);
    KEXPECT_EQ(f.last_mask & (GFP_CAN_SLEEP | GFP_CAN_IO), 0u);

    // With the allocator failing, elements come from the reserve.
    f.fail = true;
    int before = f.allocs;
    void* b = mempool_alloc(pool, GFP_ATOMIC);
    KEXPECT_NE(b, (void*)nullptr);
    KEXPECT_EQ(pool->count, 2);
    KEXPECT_EQ(f.allocs, before + 1);

    void* c = mempool_alloc(pool, GFP_ATOMIC);
    void* d = mempool_alloc(pool, GFP_ATOMIC);
    KEXPECT_TRUE(c && d);
    KEXPECT_EQ(pool->count, 0);
    // An empty reserve: the allocator is tried twice, then null.
    before = f.allocs;
    KEXPECT_EQ(mempool_alloc(pool, GFP_ATOMIC), (void*)nullptr);
    KEXPECT_EQ(f.allocs, before + 2);

    // Freeing below the minimum refills the reserve; at the minimum the
    // element goes to the free callback.
    mempool_free(b, pool);
    mempool_free(c, pool);
    mempool_free(d, pool);
    KEXPECT_EQ(pool->count, 3);
    KEXPECT_EQ(f.frees, 0);
    mempool_free(a, pool);
    KEXPECT_EQ(f.frees, 1);
    mempool_free(nullptr, pool);

    mempool_destroy(pool);
    KEXPECT_EQ(f.frees, 4);
}

KTEST_STAGE(KTEST_CORE, mempool, resize_and_failed_fill)
{
    fake_allocator f = {};
    mempool_t* pool = mempool_create(4, fake_alloc, fake_free, &f);
    KASSERT_NE(pool, (mempool_t*)nullptr);

    // Shrinking frees the surplus at once.
    KEXPECT_EQ(mempool_resize(pool, 2, GFP_KERNEL), 0);
    KEXPECT_EQ(pool->min_count, 2);
    KEXPECT_EQ(pool->count, 2);
    KEXPECT_EQ(f.frees, 2);

    // Growing fills what it can and succeeds anyway.
    f.fail = true;
    KEXPECT_EQ(mempool_resize(pool, 6, GFP_KERNEL), 0);
    KEXPECT_EQ(pool->min_count, 6);
    KEXPECT_EQ(pool->count, 2);
    f.fail = false;
    KEXPECT_EQ(mempool_resize(pool, 8, GFP_KERNEL), 0);
    KEXPECT_EQ(pool->count, 8);
    mempool_destroy(pool);

    // A reserve that cannot be filled gives no pool.
    f.fail = true;
    KEXPECT_EQ(mempool_create(1, fake_alloc, fake_free, &f), (mempool_t*)nullptr);
}

KTEST_STAGE(KTEST_CORE, mempool, ready_made_callbacks)
{
    mempool_t* kp = mempool_create_kmalloc_pool(2, 200);
    KASSERT_NE(kp, (mempool_t*)nullptr);
    void* e = mempool_alloc(kp, GFP_KERNEL);
    KEXPECT_EQ(ksize(e), 256u);
    mempool_free(e, kp);
    mempool_destroy(kp);

    mempool_t* pp = mempool_create_page_pool(1, 2);
    KASSERT_NE(pp, (mempool_t*)nullptr);
    page* pg = (page*)mempool_alloc(pp, GFP_KERNEL);
    KEXPECT_NE(pg, (page*)nullptr);
    mempool_free(pg, pp);
    mempool_destroy(pp);
}
