// The DMA mapping operation table.  Devices on this SoC do not snoop the
// caches, so every buffer a device sees passes through these operations;
// a device may carry a table of its own, otherwise the platform's is used.
#pragma once

#include <drelm/types.h>

struct device;
struct page;
struct scatterlist;

// Transfer directions.
enum dma_data_direction {
    DMA_BIDIRECTIONAL = 0,
    DMA_TO_DEVICE = 1,
    DMA_FROM_DEVICE = 2,
    DMA_NONE = 3,
};

// Sixteen slots in a fixed order; the empty ones are never read.
struct dma_map_ops {
    void* (*alloc)(device* dev, size_t size, dma_addr_t* dma_handle, gfp_t gfp, unsigned long attrs);
    void (*free)(device* dev, size_t size, void* vaddr, dma_addr_t dma_handle, unsigned long attrs);
    void* unused2;
    void* unused3;
    dma_addr_t (*map_page)(device* dev, page* page, unsigned long offset, size_t size,
                           int direction, unsigned long attrs);
    void (*unmap_page)(device* dev, dma_addr_t dma_handle, size_t size, int direction,
                       unsigned long attrs);
    int (*map_sg)(device* dev, scatterlist* sg, int nents, int direction, unsigned long attrs);
    void (*unmap_sg)(device* dev, scatterlist* sg, int nents, int direction, unsigned long attrs);
    void (*sync_single_for_cpu)(device* dev, dma_addr_t dma_handle, size_t size, int direction);
    void (*sync_single_for_device)(device* dev, dma_addr_t dma_handle, size_t size, int direction);
    void (*sync_sg_for_cpu)(device* dev, scatterlist* sg, int nents, int direction);
    void (*sync_sg_for_device)(device* dev, scatterlist* sg, int nents, int direction);
    int (*mapping_error)(device* dev, dma_addr_t dma_addr);
    int (*dma_supported)(device* dev, u64 mask);
    void* unused14;
    void* unused15;
};
static_assert(sizeof(dma_map_ops) == 16 * sizeof(void*));

// Physical address of a kernel address of memory: cached or uncached, in
// kernel segment 0/1 or in the upper-memory window and its uncached twin.
static inline unsigned long dma_kaddr_to_phys(const void* kaddr)
{
    unsigned long a = (unsigned long)kaddr;
    if (a >= 0xd0000000UL && a < 0xe0000000UL)
        return a - 0xb0000000UL;
    return a < 0xa0000000UL ? a - 0x80000000UL : a - 0xa0000000UL;
}

extern "C" {
extern dma_map_ops* mips_dma_map_ops;

void* mips_dma_alloc_coherent(device* dev, size_t size, dma_addr_t* dma_handle, gfp_t gfp,
                              unsigned long attrs);
void mips_dma_free_coherent(device* dev, size_t size, void* vaddr, dma_addr_t dma_handle,
                            unsigned long attrs);
dma_addr_t mips_dma_map_page(device* dev, page* page, unsigned long offset, size_t size, int direction,
                             unsigned long attrs);
void mips_dma_unmap_page(device* dev, dma_addr_t dma_addr, size_t size, int direction, unsigned long attrs);
int mips_dma_map_sg(device* dev, scatterlist* sg, int nents, int direction, unsigned long attrs);
void mips_dma_unmap_sg(device* dev, scatterlist* sg, int nents, int direction, unsigned long attrs);
void mips_dma_sync_single_for_cpu(device* dev, dma_addr_t dma_handle, size_t size, int direction);
void mips_dma_sync_single_for_device(device* dev, dma_addr_t dma_handle, size_t size, int direction);
void mips_dma_sync_sg_for_cpu(device* dev, scatterlist* sg, int nents, int direction);
void mips_dma_sync_sg_for_device(device* dev, scatterlist* sg, int nents, int direction);
int mips_dma_mapping_error(device* dev, dma_addr_t dma_addr);
int mips_dma_supported(device* dev, u64 mask);
// The platform's for-CPU syncs: only the read-ahead buffer is dropped.
void qrnl_dma_sync_single_for_cpu(device* dev, dma_addr_t dma_handle, size_t size, int direction);
void qrnl_dma_sync_sg_for_cpu(device* dev, scatterlist* sg, int nents, int direction);

// Platform address translation between kernel and device addresses.
dma_addr_t plat_map_dma_mem(device* dev, void* vaddr, size_t size);
dma_addr_t plat_map_dma_mem_page(device* dev, page* page);
unsigned long plat_dma_addr_to_phys(device* dev, dma_addr_t dma_addr);
void plat_unmap_dma_mem(device* dev, dma_addr_t dma_addr, size_t size, int direction);
}
