// The platform's DMA operations.  Devices on this SoC do not snoop the
// caches, and the core's read-ahead buffer may hold lines a device has
// since written: every buffer is cleaned or invalidated as its transfer
// direction requires.  Coherent buffers are ordinary pages written back and
// invalidated once, then used through their uncached twin.
#include <asm/cacheflush.h>
#include <asm/cpu-info.h>
#include <asm/cpu.h>
#include <asm/dma-mapping.h>
#include <asm/page.h>
#include <drelm/bug.h>
#include <drelm/dma-mapping.h>
#include <drelm/gfp.h>
#include <drelm/init.h>
#include <drelm/mm.h>
#include <drelm/string.h>
#include <drelm/export.h>

// Cache maintenance of a kernel range for a transfer direction.
static void dma_sync_range(unsigned long addr, size_t size, int direction)
{
    switch (direction) {
    case DMA_TO_DEVICE:
        // The device reads memory, so dirty lines must reach it first.
        _dma_cache_wback(addr, size);
        break;
    case DMA_FROM_DEVICE:
        // Lines are dropped without being written back; a dirty line evicted later would overwrite
        // what the device stored.
        _dma_cache_inv(addr, size);
        break;
    case DMA_BIDIRECTIONAL:
        // The device may both read and write, so the data goes out to memory and no stale line
        // stays behind.
        _dma_cache_wback_inv(addr, size);
        break;
    default:
        // DMA_NONE, or any other value, is a caller's error and stops here.
        BUG();
    }
}

static unsigned long dma_addr_to_virt(device* dev, dma_addr_t dma_addr)
{
    // Goes from bus to physical to kernel virtual address. __va holds only for directly mapped
    // memory, so the handle must refer to such memory.
    return (unsigned long)__va(plat_dma_addr_to_phys(dev, dma_addr));
}

// Only processors that fetch speculatively need the lines dropped again
// after a device wrote.
static bool cpu_needs_post_dma_flush(void)
{
    u32 type = current_cpu_data.cpu_type;
    // On every other processor type the callers of this test skip the cache work after a transfer.
    return type == CPU_R10000 || type == CPU_R12000;
}

static unsigned long dma_alloc_pages(device* dev, size_t size, dma_addr_t* dma_handle, gfp_t gfp)
{
    // Any zone will do; a failure must not trigger the OOM killer.
    gfp = (gfp & ~(gfp_t)0x7) | GFP_NO_RETRY;
    // get_order rounds up to a power of two pages: 5000 bytes with 4 KiB pages gives order 1, or
    // 8192 bytes. The free functions recompute the order, so they must be given the same size.
    unsigned long addr = __get_free_pages(gfp, get_order(size));
    if (!addr)
        return 0;
    // The zeros are written through the cached address and may still be only in the cache on
    // return. The coherent allocator writes them back itself; users of dma_alloc_noncoherent have
    // to sync.
    memset((void*)addr, 0, size);
    *dma_handle = plat_map_dma_mem(dev, (void*)addr, size);
    return addr;
}

extern "C" {
void* mips_dma_alloc_coherent(device* dev, size_t size, dma_addr_t* dma_handle, gfp_t gfp, unsigned long)
{
    void* ret;
    // A non-zero result means the device's own coherent pool has dealt with the request. ret is
    // then the answer, even if the pool was exhausted and it is null.
    if (dma_alloc_from_coherent(dev, size, dma_handle, &ret))
        return ret;
    unsigned long addr = dma_alloc_pages(dev, size, dma_handle, gfp);
    if (!addr)
        return nullptr;
    // Must come before the uncached twin is used. Otherwise uncached reads could miss the zeros,
    // and a dirty line evicted later could overwrite newer data.
    _dma_cache_wback_inv(addr, size);
    return (void*)uncached_twin(addr);
}

void mips_dma_free_coherent(device* dev, size_t size, void* vaddr, dma_addr_t dma_handle, unsigned long)
{
    int order = get_order(size);
    // Memory from the device's own pool goes back there and must not reach the page allocator.
    if (dma_release_from_coherent(dev, order, vaddr))
        return;
    // DMA_BIDIRECTIONAL makes the unmap drop the read-ahead buffer, so the next owner of the pages
    // does not read old data from it.
    plat_unmap_dma_mem(dev, dma_handle, size, DMA_BIDIRECTIONAL);
    // The caller holds the uncached address, while the page allocator expects the cached one it
    // handed out.
    free_pages(cached_twin((unsigned long)vaddr), order);
}

dma_addr_t mips_dma_map_page(device* dev, page* page, unsigned long offset, size_t size, int direction,
                             unsigned long)
{
    // The caches are settled before the bus address is returned, so the device cannot start too
    // early. From here until the unmap or a sync for the CPU, the buffer belongs to the device.
    dma_sync_range((unsigned long)page_address(page) + offset, size, direction);
    return plat_map_dma_mem_page(dev, page) + offset;
}

void mips_dma_unmap_page(device* dev, dma_addr_t dma_addr, size_t size, int direction, unsigned long)
{
    // The cache lines are handled only on speculating processors, but plat_unmap_dma_mem below
    // drops the read-ahead buffer on all of them when the device may have written.
    if (cpu_needs_post_dma_flush())
        dma_sync_range(dma_addr_to_virt(dev, dma_addr), size, direction);
    plat_unmap_dma_mem(dev, dma_addr, size, direction);
}

int mips_dma_map_sg(device* dev, scatterlist* sg, int nents, int direction, unsigned long)
{
    for (int i = 0; i < nents; i++, sg = sg_next(sg)) {
        dma_sync_range((unsigned long)sg_virt(sg), sg->length, direction);
        // The page's bus address plus the offset within it: a page at 0x1000000 with offset 0x200
        // gives 0x1000200. The unmap and the read-ahead sync rely on this stored value.
        sg->dma_address = plat_map_dma_mem_page(dev, sg_page(sg)) + sg->offset;
    }
    // Entries are never merged, so the count returned equals the count passed in.
    return nents;
}

void mips_dma_unmap_sg(device* dev, scatterlist* sg, int nents, int direction, unsigned long)
{
    for (int i = 0; i < nents; i++, sg = sg_next(sg)) {
        // Unlike the single-page unmap, this does not depend on the processor type. A buffer the
        // device only read has nothing stale in the cache and is skipped.
        if (direction != DMA_TO_DEVICE)
            dma_sync_range((unsigned long)sg_virt(sg), sg->length, direction);
        plat_unmap_dma_mem(dev, sg->dma_address, sg->length, direction);
    }
}

void mips_dma_sync_single_for_cpu(device* dev, dma_addr_t dma_handle, size_t size, int direction)
{
    // Serves the operations table only until qrnl_setup_dma_ops replaces its entry.
    if (cpu_needs_post_dma_flush())
        dma_sync_range(dma_addr_to_virt(dev, dma_handle), size, direction);
}

void mips_dma_sync_single_for_device(device* dev, dma_addr_t dma_handle, size_t size, int direction)
{
    // Runs on every processor type, because data the CPU has just written may still be only in the
    // cache. Call it after the CPU's last access and before the device resumes.
    dma_sync_range(dma_addr_to_virt(dev, dma_handle), size, direction);
}

void mips_dma_sync_sg_for_cpu(device*, scatterlist* sg, int nents, int direction)
{
    if (!cpu_needs_post_dma_flush())
        return;
    for (int i = 0; i < nents; i++, sg = sg_next(sg))
        dma_sync_range((unsigned long)sg_virt(sg), sg->length, direction);
}

void mips_dma_sync_sg_for_device(device*, scatterlist* sg, int nents, int direction)
{
    for (int i = 0; i < nents; i++, sg = sg_next(sg))
        dma_sync_range((unsigned long)sg_virt(sg), sg->length, direction);
}

int mips_dma_mapping_error(device*, dma_addr_t) { return 0; }

// The device must be able to address at least 24 bits: a mask of 0x00ffffff is accepted,
// 0x007fffff is not.
int mips_dma_supported(device*, u64 mask) { return mask >= 0x00ffffffULL; }

// The lines were dropped when the buffer was mapped or last synced for the
// device; only the read-ahead buffer may have fetched meanwhile.
void qrnl_dma_sync_single_for_cpu(device*, dma_addr_t dma_handle, size_t size, int direction)
{
    // The handle is a bus address and is passed on unconverted, which works because
    // qrnl_inv_prefetch ignores its range.
    if (direction != DMA_TO_DEVICE)
        qrnl_inv_prefetch(dma_handle, size);
}

void qrnl_dma_sync_sg_for_cpu(device*, scatterlist* sg, int nents, int direction)
{
    for (int i = 0; i < nents; i++, sg = sg_next(sg))
        if (direction != DMA_TO_DEVICE)
            qrnl_inv_prefetch(sg->dma_address, sg->length);
}

void plat_unmap_dma_mem(device*, dma_addr_t dma_addr, size_t size, int direction)
{
    // Every unmap and free path that does not return memory to a device pool ends here, so this is
    // where read-ahead data from before the device's writes is discarded.
    if (direction != DMA_TO_DEVICE)
        qrnl_inv_prefetch(dma_addr, size);
}

void* dma_alloc_noncoherent(device* dev, size_t size, dma_addr_t* dma_handle, gfp_t gfp)
{
    // Returns the cached address, so the caller must use dma_cache_sync whenever ownership passes
    // between CPU and device.
    return (void*)dma_alloc_pages(dev, size, dma_handle, gfp);
}

void dma_free_noncoherent(device* dev, size_t size, void* vaddr, dma_addr_t dma_handle)
{
    plat_unmap_dma_mem(dev, dma_handle, size, DMA_BIDIRECTIONAL);
    // vaddr is already the allocator's own cached address, so no twin conversion is needed.
    free_pages((unsigned long)vaddr, get_order(size));
}

void dma_cache_sync(device*, void* vaddr, size_t size, int direction)
{
    BUG_ON(direction == DMA_NONE);
    dma_sync_range((unsigned long)vaddr, size, direction);
}
}

// Not const, because qrnl_setup_dma_ops rewrites two entries at boot. constinit guarantees that
// the table is filled at compile time and usable before any initcall.
static constinit dma_map_ops mips_default_dma_map_ops = {
    .alloc = mips_dma_alloc_coherent,
    .free = mips_dma_free_coherent,
    .map_page = mips_dma_map_page,
    .unmap_page = mips_dma_unmap_page,
    .map_sg = mips_dma_map_sg,
    .unmap_sg = mips_dma_unmap_sg,
    .sync_single_for_cpu = mips_dma_sync_single_for_cpu,
    .sync_single_for_device = mips_dma_sync_single_for_device,
    .sync_sg_for_cpu = mips_dma_sync_sg_for_cpu,
    .sync_sg_for_device = mips_dma_sync_sg_for_device,
    .mapping_error = mips_dma_mapping_error,
    .dma_supported = mips_dma_supported,
};

constinit dma_map_ops* mips_dma_map_ops = &mips_default_dma_map_ops;

// The platform's for-CPU syncs replace the generic ones before any driver
// runs.
static int __init qrnl_setup_dma_ops(void)
{
    // Only the two for-CPU syncs change; unmapping still goes through the generic functions and
    // their processor test.
    mips_default_dma_map_ops.sync_single_for_cpu = qrnl_dma_sync_single_for_cpu;
    mips_default_dma_map_ops.sync_sg_for_cpu = qrnl_dma_sync_sg_for_cpu;
    return 0;
}
core_initcall(qrnl_setup_dma_ops);

static int __init mips_dma_init(void) { return 0; }
fs_initcall(mips_dma_init);

EXPORT_SYMBOL(dma_alloc_noncoherent);
EXPORT_SYMBOL(dma_cache_sync);
EXPORT_SYMBOL(dma_free_noncoherent);
EXPORT_SYMBOL(mips_dma_map_ops);
