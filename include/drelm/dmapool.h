// DMA pools: small fixed-size blocks of device-visible coherent memory,
// carved from whole DMA pages of one device.
#pragma once

#include <drelm/gfp.h>
#include <drelm/list.h>
#include <drelm/spinlock.h>
#include <drelm/types.h>

struct device;
struct device_attribute;

struct dma_pool {
    list_head pages;  // dma_pool_page records, newest first
    spinlock_t lock;
    unsigned int block_size;  // at least 4, a multiple of the alignment
    device* dev;
    unsigned int alloc_size;  // bytes of one DMA page: max(block_size, 4096)
    unsigned int boundary;    // no block crosses a multiple of it
    char name[32];
    list_head pool_link;  // in the device's list of pools
};

// The first word of every free block holds the offset of the next one.
struct dma_pool_page {
    list_head link;
    void* vaddr;
    dma_addr_t dma_addr;
    unsigned int used_blocks;
    unsigned int free_offset;  // alloc_size or more: the page is full
};

extern "C" {
dma_pool* dma_pool_create(const char* name, device* dev, size_t size, size_t align,
                          size_t boundary);
void dma_pool_destroy(dma_pool* pool);
void* dma_pool_alloc(dma_pool* pool, gfp_t mem_flags, dma_addr_t* handle);
void dma_pool_free(dma_pool* pool, void* vaddr, dma_addr_t dma);

// The same tied to the device's binding: released with its resources.
dma_pool* dmam_pool_create(const char* name, device* dev, size_t size, size_t align,
                           size_t allocation);
void dmam_pool_destroy(dma_pool* pool);

ssize_t show_pools(device* dev, device_attribute* attr, char* buf);
}
