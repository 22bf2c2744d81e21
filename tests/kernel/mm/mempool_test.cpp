// Memory pools: the reserve, the allocator tried before it, frees that
// refill it, and resizing.  DMA pools: block sizes and alignment, the
// boundary rule of the free chain, block reuse, what the device sees of each
// block, and the coherent buffers under them.
#include <asm/dma-mapping.h>
#include <asm/page.h>
#include <drelm/dmapool.h>
#include <drelm/gfp.h>
#include <drelm/ktest.h>
#include <drelm/mempool.h>
#include <drelm/mm.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include "mm_test.h"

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

KTEST_STAGE(KTEST_CORE, dma, coherent_buffers)
{
    struct size_case {
        size_t size;
        unsigned long pages;
    };
    // 5000 bytes need an order-1 block.
    constexpr size_case cases[] = {{1, 1}, {4096, 1}, {5000, 2}, {16384, 4}};

    for (const size_case& c : cases) {
        unsigned long before = exact_free_pages();
        dma_addr_t handle = 0;
        void* v = mips_dma_map_ops->alloc(nullptr, c.size, &handle, GFP_KERNEL, 0);
        KASSERT_NE(v, (void*)nullptr);
        unsigned long addr = (unsigned long)v;
        // Low memory is reached through kernel segment 1, upper memory
        // through the uncached copy of its window.
        if (handle < UPPERMEM_PHYS)
            KEXPECT_EQ(addr, handle + 0xa0000000UL);
        else
            KEXPECT_EQ(addr, handle - UPPERMEM_PHYS + UPPERMEM_UNCACHED_VIRT);
        KEXPECT_EQ(handle & (PAGE_SIZE - 1), 0u);
        KEXPECT_EQ(exact_free_pages() + c.pages, before);

        bool zero = true;
        for (size_t i = 0; i < c.size; i++)
            zero &= ((volatile unsigned char*)v)[i] == 0;
        KEXPECT_TRUE(zero);

        mips_dma_map_ops->free(nullptr, c.size, v, handle, 0);
        KEXPECT_EQ(exact_free_pages(), before);
    }
}

namespace {

// The uncached kernel address of a device address: kernel segment 1 below
// the upper-memory window, the window's uncached copy above it.
unsigned long uncached_address_of(dma_addr_t dma)
{
    return dma < UPPERMEM_PHYS ? dma + 0xa0000000UL
                               : dma - UPPERMEM_PHYS + UPPERMEM_UNCACHED_VIRT;
}

struct create_case {
    size_t size;
    size_t align;
    size_t boundary;
    bool ok;
    unsigned int block_size;
    unsigned int alloc_size;
    unsigned int boundary_used;
};

constexpr create_case create_cases[] = {
    {3, 0, 0, true, 4, 4096, 4096},        // below the minimum, no alignment
    {6, 4, 0, true, 8, 4096, 4096},        // rounded up to the alignment
    {6, 6, 0, false, 0, 0, 0},             // alignment not a power of two
    {0, 8, 0, false, 0, 0, 0},             // nothing to hand out
    {64, 8, 1024, true, 64, 4096, 1024},
    {5000, 8, 0, true, 5000, 5000, 5000},  // one block per DMA page
    {128, 8, 64, false, 0, 0, 0},          // boundary below the block size
    {64, 8, 3000, false, 0, 0, 0},         // boundary not a power of two
};

}  // namespace

KTEST_STAGE(KTEST_CORE, dmapool, create_sizes_and_refusals)
{
    for (const create_case& c : create_cases) {
        dma_pool* pool = dma_pool_create("test", nullptr, c.size, c.align, c.boundary);
        KEXPECT_EQ(pool != nullptr, c.ok);
        if (!pool)
            continue;
        KEXPECT_EQ(pool->block_size, c.block_size);
        KEXPECT_EQ(pool->alloc_size, c.alloc_size);
        KEXPECT_EQ(pool->boundary, c.boundary_used);
        dma_pool_destroy(pool);
    }

    // Long names are cut to 31 characters.
    dma_pool* pool = dma_pool_create("a-pool-name-longer-than-the-record-holds", nullptr, 16, 0, 0);
    KASSERT_NE(pool, (dma_pool*)nullptr);
    KEXPECT_STREQ(pool->name, "a-pool-name-longer-than-the-rec");
    dma_pool_destroy(pool);
}

// Blocks are laid out one after another within a page; a block that would
// cross the boundary starts on it instead.  64-byte blocks end exactly on
// every 1 KB mark, so both boundaries give 64 blocks a page; 96-byte blocks
// fit ten to a KB.
KTEST_STAGE(KTEST_CORE, dmapool, blocks_respect_the_boundary)
{
    struct layout_case {
        size_t size;
        size_t boundary;
        unsigned int per_page;
    };
    constexpr layout_case layouts[] = {{64, 4096, 64}, {64, 1024, 64}, {96, 1024, 40}};

    for (const layout_case& l : layouts) {
        dma_pool* pool = dma_pool_create("layout", nullptr, l.size, 0, l.boundary);
        KASSERT_NE(pool, (dma_pool*)nullptr);

        dma_addr_t first = 0;
        unsigned int in_first_page = 0;
        static void* vaddrs[65];
        static dma_addr_t handles[65];
        for (unsigned int i = 0; i <= l.per_page; i++) {
            dma_addr_t h = 0;
            void* v = dma_pool_alloc(pool, GFP_KERNEL, &h);
            KASSERT_NE(v, (void*)nullptr);
            vaddrs[i] = v;
            handles[i] = h;
            if (i == 0)
                first = h;
            // What the processor writes through is what the device reads.
            KEXPECT_EQ((unsigned long)v, uncached_address_of(h));
            if (h >= first && h < first + pool->alloc_size) {
                in_first_page++;
                unsigned int offset = h - first;
                unsigned int expected = (i / (l.boundary / l.size)) * l.boundary +
                                        (i % (l.boundary / l.size)) * l.size;
                KEXPECT_EQ(offset, expected);
                KEXPECT_EQ(offset / l.boundary, (offset + l.size - 1) / l.boundary);
            }
        }
        // The page held exactly per_page blocks; one more took a new page.
        KEXPECT_EQ(in_first_page, l.per_page);
        KEXPECT_EQ(first & (PAGE_SIZE - 1), 0u);

        for (unsigned int i = 0; i <= l.per_page; i++)
            dma_pool_free(pool, vaddrs[i], handles[i]);
        dma_pool_destroy(pool);
    }
}

// A freed block is the next one handed out; blocks larger than a page get
// a DMA page each.
KTEST_STAGE(KTEST_CORE, dmapool, reuse_and_large_blocks)
{
    dma_pool* pool = dma_pool_create("reuse", nullptr, 32, 32, 0);
    KASSERT_NE(pool, (dma_pool*)nullptr);
    dma_addr_t ha, hb, hc;
    void* a = dma_pool_alloc(pool, GFP_KERNEL, &ha);
    void* b = dma_pool_alloc(pool, GFP_ATOMIC, &hb);
    KASSERT_NE(a, (void*)nullptr);
    KASSERT_NE(b, (void*)nullptr);
    KEXPECT_EQ(hb, ha + 32);
    KEXPECT_EQ(ha % 32, 0u);
    dma_pool_free(pool, a, ha);
    void* c = dma_pool_alloc(pool, GFP_KERNEL, &hc);
    KEXPECT_EQ(c, a);
    KEXPECT_EQ(hc, ha);

    // A device address outside every page is refused and changes nothing.
    dma_pool_free(pool, b, 0x10);
    dma_addr_t hd;
    void* d = dma_pool_alloc(pool, GFP_KERNEL, &hd);
    KEXPECT_EQ(hd, hb + 32);
    dma_pool_free(pool, b, hb);
    dma_pool_free(pool, c, hc);
    dma_pool_free(pool, d, hd);
    dma_pool_destroy(pool);

    pool = dma_pool_create("large", nullptr, 5000, 8, 0);
    KASSERT_NE(pool, (dma_pool*)nullptr);
    void* x = dma_pool_alloc(pool, GFP_KERNEL, &ha);
    void* y = dma_pool_alloc(pool, GFP_KERNEL, &hb);
    KASSERT_NE(x, (void*)nullptr);
    KASSERT_NE(y, (void*)nullptr);
    KEXPECT_EQ(ha & (PAGE_SIZE - 1), 0u);
    KEXPECT_EQ(hb & (PAGE_SIZE - 1), 0u);
    KEXPECT_TRUE(hb >= ha + 8192 || ha >= hb + 8192);
    // The whole block is usable memory.
    memset(x, 0x5a, 5000);
    KEXPECT_EQ(((unsigned char*)x)[4999], 0x5a);
    dma_pool_free(pool, x, ha);
    dma_pool_free(pool, y, hb);
    dma_pool_destroy(pool);
}

// Destroying a pool gives its DMA pages back; a page still in use is kept
// away from the page allocator.
KTEST_STAGE(KTEST_CORE, dmapool, destroy_returns_pages_but_not_busy_ones)
{
    unsigned long before = exact_free_pages();
    dma_pool* pool = dma_pool_create("pages", nullptr, 2048, 0, 0);
    KASSERT_NE(pool, (dma_pool*)nullptr);
    dma_addr_t h[3];
    void* v[3];
    for (int i = 0; i < 3; i++)
        v[i] = dma_pool_alloc(pool, GFP_KERNEL, &h[i]);
    KEXPECT_LE(exact_free_pages() + 2, before);
    for (int i = 0; i < 3; i++)
        dma_pool_free(pool, v[i], h[i]);
    dma_pool_destroy(pool);
    KEXPECT_EQ(exact_free_pages(), before);

    pool = dma_pool_create("busy", nullptr, 4096, 0, 0);
    KASSERT_NE(pool, (dma_pool*)nullptr);
    dma_addr_t busy;
    void* kept = dma_pool_alloc(pool, GFP_KERNEL, &busy);
    KASSERT_NE(kept, (void*)nullptr);
    unsigned long with_block = exact_free_pages();
    dma_pool_destroy(pool);
    KEXPECT_EQ(exact_free_pages(), with_block);
    // The block stays writable for the device that still owns it.
    *(volatile u32*)kept = 0x12345678;
    KEXPECT_EQ(*(volatile u32*)kept, 0x12345678u);
}
