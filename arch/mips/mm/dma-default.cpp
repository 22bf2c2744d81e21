// The platform's DMA operations.  Coherent buffers are ordinary pages
// written back and invalidated once, then used through their uncached
// twin, so that neither side ever sees a stale cache line.
#include <asm/cacheflush.h>
#include <asm/dma-mapping.h>
#include <asm/page.h>
#include <drelm/gfp.h>
#include <drelm/mm.h>
#include <drelm/string.h>

// Uncached twins: kernel segment 0 maps to segment 1, the upper-memory
// window at 0xc0000000 to its uncached copy at 0xd0000000.
static unsigned long uncached_twin(unsigned long addr)
{
    return addr < UPPERMEM_VIRT ? addr + 0x20000000UL : addr + 0x10000000UL;
}

static unsigned long cached_twin(unsigned long addr)
{
    return addr < UPPERMEM_UNCACHED_VIRT ? addr - 0x20000000UL : addr - 0x10000000UL;
}

static unsigned long dma_alloc_pages(device* dev, size_t size, dma_addr_t* dma_handle, gfp_t gfp)
{
    // The memory must be reachable by any device but the caller's zone
    // choice does not matter here; a failure must not trigger the OOM killer.
    gfp = (gfp & ~(gfp_t)0x7) | GFP_NO_RETRY;
    unsigned long addr = __get_free_pages(gfp, get_order(size));
    if (!addr)
        return 0;
    memset((void*)addr, 0, size);
    *dma_handle = plat_map_dma_mem(dev, (void*)addr, size);
    return addr;
}

extern "C" void* mips_dma_alloc_coherent(device* dev, size_t size, dma_addr_t* dma_handle,
                                         gfp_t gfp, unsigned long)
{
    // A device's own coherent memory (dma_alloc_from_coherent) is answered
    // first once devices can declare it.
    unsigned long addr = dma_alloc_pages(dev, size, dma_handle, gfp);
    if (!addr)
        return nullptr;
    _dma_cache_wback_inv(addr, size);
    return (void*)uncached_twin(addr);
}

extern "C" void mips_dma_free_coherent(device* dev, size_t size, void* vaddr,
                                       dma_addr_t dma_handle, unsigned long)
{
    plat_unmap_dma_mem(dev, dma_handle, size, DMA_BIDIRECTIONAL);
    free_pages(cached_twin((unsigned long)vaddr), get_order(size));
}

// Devices on the SoC's own buses see physical addresses: segment 0 starts
// at physical 0, the upper-memory window at 0x20000000.
extern "C" dma_addr_t plat_map_dma_mem(device*, void* vaddr, size_t)
{
    unsigned long addr = (unsigned long)vaddr;
    return addr < UPPERMEM_VIRT ? addr - PAGE_OFFSET : addr - (UPPERMEM_VIRT - UPPERMEM_PHYS);
}

extern "C" dma_addr_t plat_map_dma_mem_page(device*, page* page) { return page_to_phys(page); }

extern "C" unsigned long plat_dma_addr_to_phys(device*, dma_addr_t dma_addr) { return dma_addr; }

extern "C" void plat_unmap_dma_mem(device*, dma_addr_t dma_addr, size_t size, int direction)
{
    // The read-ahead buffer may hold lines fetched while the device wrote.
    if (direction != DMA_TO_DEVICE)
        qrnl_inv_prefetch(dma_addr, size);
}

// The remaining slots (page and scatter-list mapping, syncs, mapping errors
// and mask checks) are filled as drivers that stream DMA arrive.
static constinit dma_map_ops mips_default_dma_map_ops = {
    .alloc = mips_dma_alloc_coherent,
    .free = mips_dma_free_coherent,
};

constinit dma_map_ops* mips_dma_map_ops = &mips_default_dma_map_ops;
