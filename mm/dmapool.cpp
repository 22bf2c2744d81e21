// DMA pools.  Each pool takes whole coherent DMA pages from its device and
// threads a free chain through the unused blocks of each page; blocks never
// straddle a multiple of the pool's boundary, since some controllers cannot
// cross one within a transfer descriptor.
#include <asm/dma-mapping.h>
#include <asm/page.h>
#include <drelm/device.h>
#include <drelm/dmapool.h>
#include <drelm/kernel.h>
#include <drelm/log2.h>
#include <drelm/mutex.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>

// The device's own DMA operations when it has them, else the platform's.
static dma_map_ops* get_dma_ops(device* dev)
{
    // A null dev is accepted, so a pool created without a device still goes through the platform's
    // operations.
    if (dev && dev->archdata.dma_ops)
        return dev->archdata.dma_ops;
    return mips_dma_map_ops;
}

// Guards the devices' lists of pools and their "pools" files.
static DEFINE_MUTEX(pools_lock);

extern "C" ssize_t show_pools(device* dev, device_attribute*, char* buf)
{
    size_t size = PAGE_SIZE;
    char* next = buf;
    // scnprintf returns the count it stored, without the terminating zero, so size never falls
    // below 1 and next stays inside the page even when the list is cut short.
    int n = scnprintf(next, size, "poolinfo - 0.1\n");
    size -= n;
    next += n;

    mutex_guard g(&pools_lock);
    for (dma_pool* pool : list_entries(&dev->dma_pools, &dma_pool::pool_link)) {
        unsigned int pages = 0;
        unsigned int blocks = 0;
        {
            // pool->lock nests inside pools_lock and covers only the counting, not the formatting.
            // The reverse nesting is impossible, since a mutex may sleep and a spinlock holder
            // must not.
            spin_lock_irqsave_guard pg(&pool->lock);
            for (dma_pool_page* page : list_entries(&pool->pages, &dma_pool_page::link)) {
                pages++;
                blocks += page->used_blocks;
            }
        }
        // The total is an upper limit, as gaps left at boundaries are not subtracted: a 4096-byte
        // page of 768-byte blocks with a 2048 boundary counts as 5 blocks but holds 4.
        n = scnprintf(next, size, "%-16s %4u %4zu %4zu %2u\n", pool->name, blocks,
                      (size_t)pages * (pool->alloc_size / pool->block_size),
                      (size_t)pool->block_size, pages);
        size -= n;
        next += n;
    }
    return PAGE_SIZE - size;
}

static DEVICE_ATTR(pools, 0444, show_pools, nullptr);

// Sets up an empty pool; the first DMA page is taken by the first dma_pool_alloc. Null means a
// rejected argument, no memory, or a "pools" file that could not be created.
extern "C" dma_pool* dma_pool_create(const char* name, device* dev, size_t size, size_t align,
                                     size_t boundary)
{
    if (align == 0)
        align = 1;
    else if (!is_power_of_2(align))
        return nullptr;

    if (size == 0)
        return nullptr;
    // A free block keeps the u32 offset of the next one in its own first word, so it needs at
    // least four bytes.
    if (size < 4)
        size = 4;
    // ALIGN rounds up with a mask, hence the power-of-two test above: size 100 with align 64
    // becomes 128. The boundary is checked against the rounded size.
    size = ALIGN(size, align);

    size_t allocation = max_t(size_t, size, PAGE_SIZE);
    // With no boundary given, the allocation's end acts as one, so the same test in
    // pool_initialise_page also ends the chain there.
    if (!boundary)
        boundary = allocation;
    else if (boundary < size || !is_power_of_2(boundary))
        return nullptr;

    dma_pool* pool = (dma_pool*)kmalloc(sizeof(*pool), GFP_KERNEL | GFP_ZEROED);
    if (!pool)
        return nullptr;

    strlcpy(pool->name, name, sizeof(pool->name));
    INIT_LIST_HEAD(&pool->pages);
    spin_lock_init(&pool->lock);
    pool->block_size = size;
    pool->dev = dev;
    pool->alloc_size = allocation;
    pool->boundary = boundary;
    // dma_pool_destroy calls list_del on this link even for a pool without a device, so it must
    // point at itself.
    INIT_LIST_HEAD(&pool->pool_link);

    if (dev) {
        mutex_guard g(&pools_lock);
        // The first pool of a device creates the file. The emptiness test and the list_add share
        // one hold of pools_lock, or two first pools could both try to create it.
        if (list_empty(&dev->dma_pools) && device_create_file(dev, &dev_attr_pools)) {
            kfree(pool);
            return nullptr;
        }
        list_add(&pool->pool_link, &dev->dma_pools);
    }
    return pool;
}

// Threads the free chain through a fresh page: each free block's first
// word is the offset of the next; a block that would cross the boundary
// moves up to start on it.
static void pool_initialise_page(dma_pool* pool, dma_pool_page* page)
{
    // With 768-byte blocks, a 2048 boundary and a 4096-byte allocation, the chain runs 0, 768,
    // 2048, 2816, 4096: a block at 1536 would end at 2304, so it moves to 2048. The final 4096
    // equals alloc_size and marks the end.
    unsigned int offset = 0;
    unsigned int next_boundary = pool->boundary;

    do {
        unsigned int next = offset + pool->block_size;
        if (unlikely(next + pool->block_size > next_boundary)) {
            next = next_boundary;
            next_boundary += pool->boundary;
        }
        *(u32*)((char*)page->vaddr + offset) = next;
        offset = next;
    } while (offset < pool->alloc_size);
}

static dma_pool_page* pool_alloc_page(dma_pool* pool, gfp_t mem_flags)
{
    dma_pool_page* page = (dma_pool_page*)kmalloc(sizeof(*page), mem_flags);
    if (!page)
        return nullptr;
    page->vaddr = get_dma_ops(pool->dev)->alloc(pool->dev, pool->alloc_size, &page->dma_addr,
                                                mem_flags, 0);
    if (!page->vaddr) {
        kfree(page);
        return nullptr;
    }
    // The page is not on pool->pages yet, so its chain can be written without the lock.
    pool_initialise_page(pool, page);
    page->used_blocks = 0;
    page->free_offset = 0;
    return page;
}

static void pool_free_page(dma_pool* pool, dma_pool_page* page)
{
    get_dma_ops(pool->dev)->free(pool->dev, pool->alloc_size, page->vaddr, page->dma_addr, 0);
    list_del(&page->link);
    kfree(page);
}

extern "C" void* dma_pool_alloc(dma_pool* pool, gfp_t mem_flags, dma_addr_t* handle)
{
    unsigned long flags;
    dma_pool_page* page = nullptr;

    spin_lock_irqsave(&pool->lock, flags);
    for (dma_pool_page* p : list_entries(&pool->pages, &dma_pool_page::link)) {
        // A free_offset at or past alloc_size means the page has no free block.
        if (p->free_offset < pool->alloc_size) {
            page = p;
            break;
        }
    }
    if (!page) {
        // The page allocation may sleep, so it runs without the lock.
        spin_unlock_irqrestore(&pool->lock, flags);
        page = pool_alloc_page(pool, mem_flags);
        if (!page)
            return nullptr;
        // Others may have freed blocks or added pages meanwhile; the new page is used anyway. Its
        // first block is taken under this same hold of the lock, so nobody can empty the page
        // first.
        spin_lock_irqsave(&pool->lock, flags);
        list_add(&page->link, &pool->pages);
    }

    page->used_blocks++;
    unsigned int offset = page->free_offset;
    // The link must be read before the block is handed out, because it lies in memory the caller
    // will overwrite.
    page->free_offset = *(u32*)((char*)page->vaddr + offset);
    *handle = page->dma_addr + offset;
    spin_unlock_irqrestore(&pool->lock, flags);
    return (char*)page->vaddr + offset;
}

// The caller holds pool->lock, which keeps the list stable during the walk.
static dma_pool_page* pool_find_page(dma_pool* pool, dma_addr_t dma)
{
    for (dma_pool_page* page : list_entries(&pool->pages, &dma_pool_page::link)) {
        if (dma >= page->dma_addr && dma < page->dma_addr + pool->alloc_size)
            return page;
    }
    return nullptr;
}

extern "C" void dma_pool_free(dma_pool* pool, void* vaddr, dma_addr_t dma)
{
    unsigned long flags;

    spin_lock_irqsave(&pool->lock, flags);
    dma_pool_page* page = pool_find_page(pool, dma);
    if (!page) {
        spin_unlock_irqrestore(&pool->lock, flags);
        if (pool->dev)
            dev_err(pool->dev, "%s %s, %p/%lx (bad dma)\n", __func__, pool->name, vaddr, (unsigned long)dma);
        else
            printk(KERN_ERR "%s %s, %p/%lx (bad dma)\n", __func__, pool->name, vaddr, (unsigned long)dma);
        return;
    }

    // The page was found through dma but the offset comes from vaddr, so both must be the pair
    // that dma_pool_alloc returned.
    unsigned int offset = (char*)vaddr - (char*)page->vaddr;
    page->used_blocks--;
    *(u32*)vaddr = page->free_offset;
    // The block becomes the head of the chain: with free_offset 768, freeing the block at 2048
    // stores 768 in it and sets free_offset to 2048, so it is the page's next block to go out.
    page->free_offset = offset;
    // Empty pages stay: the next allocation would only ask for one again.
    spin_unlock_irqrestore(&pool->lock, flags);
}

// The page walk takes no pool->lock, so no other caller may still be allocating from or freeing to
// this pool.
extern "C" void dma_pool_destroy(dma_pool* pool)
{
    {
        mutex_guard g(&pools_lock);
        list_del(&pool->pool_link);
        if (pool->dev && list_empty(&pool->dev->dma_pools))
            device_remove_file(pool->dev, &dev_attr_pools);
    }

    dma_pool_page* page;
    dma_pool_page* next;
    list_for_each_entry_safe(page, next, &pool->pages, link) {
        if (page->used_blocks) {
            if (pool->dev)
                dev_err(pool->dev, "%s %s, %p busy\n", __func__, pool->name, page->vaddr);
            else
                printk(KERN_ERR "%s %s, %p busy\n", __func__, pool->name, page->vaddr);
            // The device may still be using the blocks: leak the DMA area
            // rather than hand it to someone else.
            list_del(&page->link);
            kfree(page);
        } else {
            pool_free_page(pool, page);
        }
    }
    kfree(pool);
}

static void dmam_pool_release(device*, void* res) { dma_pool_destroy(*(dma_pool**)res); }

static int dmam_pool_match(device*, void* res, void* match_data)
{
    return *(dma_pool**)res == match_data;
}

extern "C" dma_pool* dmam_pool_create(const char* name, device* dev, size_t size, size_t align,
                                      size_t allocation)
{
    // The record is allocated before the pool, so no later failure requires destroying a finished
    // pool. The allocation argument is passed on as the boundary.
    dma_pool** ptr = (dma_pool**)devres_alloc(dmam_pool_release, sizeof(*ptr), GFP_KERNEL);
    if (!ptr)
        return nullptr;
    dma_pool* pool = *ptr = dma_pool_create(name, dev, size, align, allocation);
    if (pool)
        devres_add(dev, ptr);
    else
        devres_free(ptr);
    return pool;
}

extern "C" void dmam_pool_destroy(dma_pool* pool)
{
    device* dev = pool->dev;
    // devres_destroy drops the record without calling its release function, so the pool is
    // destroyed once, by the call below. A nonzero result means no record matched.
    WARN_ON(devres_destroy(dev, dmam_pool_release, dmam_pool_match, pool));
    dma_pool_destroy(pool);
}
