// Per-controller pools of small DMA-consistent buffers, and the platform's
// DMA allocator for larger ones.
#include "usb.h"

#include <drelm/dma-mapping.h>
#include <drelm/dmapool.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>

namespace {

// The sizes must stay in ascending order, because hcd_buffer_alloc and hcd_buffer_free both take
// the first entry that is not below the requested size. A request for 100 bytes lands in the
// 128-byte pool, while 2049 bytes matches no entry and goes to the platform allocator.
constexpr size_t pool_max[HCD_BUFFER_POOLS] = {32, 128, 512, 2048};

// Controllers without a DMA mask that also lack memory of their own move
// their data by programmed I/O from plain memory.
bool no_dma(usb_hcd* hcd)
{
    return !hcd->self.controller->dma_mask && !(hcd->driver->flags & HCD_LOCAL_MEM);
}

} // namespace

extern "C" {

int hcd_buffer_create(usb_hcd* hcd)
{
    char name[16];
    if (no_dma(hcd))
        return 0;
    for (int i = 0; i < HCD_BUFFER_POOLS; i++) {
        size_t size = pool_max[i];
        snprintf(name, sizeof(name), "buffer-%d", (int)size);
        // Passing size as the alignment too places each block on a multiple of its own size; the
        // final 0 sets no boundary that blocks must not cross.
        hcd->pool[i] = dma_pool_create(name, hcd->self.controller, size, size, 0);
        if (!hcd->pool[i]) {
            // Destroying skips null slots, so it can undo a partial setup, provided the slots not
            // yet reached were null on entry.
            hcd_buffer_destroy(hcd);
            return -ENOMEM;
        }
    }
    return 0;
}

void hcd_buffer_destroy(usb_hcd* hcd)
{
    for (int i = 0; i < HCD_BUFFER_POOLS; i++) {
        if (hcd->pool[i]) {
            dma_pool_destroy(hcd->pool[i]);
            hcd->pool[i] = nullptr;
        }
    }
}

void* hcd_buffer_alloc(usb_bus* bus, size_t size, gfp_t mem_flags, dma_addr_t* dma)
{
    usb_hcd* hcd = bus_to_hcd(bus);
    // There is no bus address to report in this case, so the caller gets all ones in *dma.
    if (no_dma(hcd)) {
        *dma = ~(dma_addr_t)0;
        return kmalloc(size, mem_flags);
    }
    for (int i = 0; i < HCD_BUFFER_POOLS; i++)
        if (size <= pool_max[i])
            return dma_pool_alloc(hcd->pool[i], mem_flags, dma);
    return dma_alloc_coherent(hcd->self.controller, size, dma, mem_flags);
}

// The size must be the one given at allocation, since it alone selects where the memory goes back:
// a 100-byte buffer freed as 600 bytes would be handed to the 2048-byte pool.
void hcd_buffer_free(usb_bus* bus, size_t size, void* addr, dma_addr_t dma)
{
    usb_hcd* hcd = bus_to_hcd(bus);
    if (!addr)
        return;
    if (no_dma(hcd)) {
        kfree(addr);
        return;
    }
    for (int i = 0; i < HCD_BUFFER_POOLS; i++) {
        if (size <= pool_max[i]) {
            dma_pool_free(hcd->pool[i], addr, dma);
            return;
        }
    }
    dma_free_coherent(hcd->self.controller, size, addr, dma);
}

void* usb_alloc_coherent(usb_device* dev, size_t size, gfp_t mem_flags, dma_addr_t* dma)
{
    if (!dev || !dev->bus)
        return nullptr;
    return hcd_buffer_alloc(dev->bus, size, mem_flags, dma);
}

void usb_free_coherent(usb_device* dev, size_t size, void* addr, dma_addr_t dma)
{
    if (!dev || !dev->bus || !addr)
        return;
    hcd_buffer_free(dev->bus, size, addr, dma);
}

} // extern "C"
