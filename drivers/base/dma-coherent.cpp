// Per-device coherent memory: a window of bus memory a device declares,
// from which its coherent allocations are then served in aligned runs of
// pages tracked by a bitmap.  The driver that owns the device serialises
// the allocations.
#include <asm/io.h>
#include <asm/page.h>
#include <drelm/bitmap.h>
#include <drelm/device.h>
#include <drelm/dma-mapping.h>
#include <drelm/err.h>
#include <drelm/mm.h>
#include <drelm/slab.h>
#include <drelm/string.h>

struct dma_coherent_mem {
    void* virt_base;
    dma_addr_t device_base;
    unsigned long pfn_base;
    int size;   // pages
    int flags;
    unsigned long* bitmap;
};

extern "C" {
int dma_declare_coherent_memory(device* dev, dma_addr_t bus_addr, dma_addr_t device_addr, size_t size, int flags)
{
    int pages = size >> PAGE_SHIFT;
    int bitmap_size = BITS_TO_LONGS(pages) * sizeof(long);
    if (!(flags & (DMA_MEMORY_MAP | DMA_MEMORY_IO)) || !size || dev->dma_mem)
        return 0;
    // DMA_MEMORY_INCLUDES_CHILDREN is accepted and has no effect.
    void* mem_base = ioremap(bus_addr, size);
    if (!mem_base)
        return 0;
    auto* mem = (dma_coherent_mem*)kzalloc(sizeof(dma_coherent_mem), GFP_KERNEL);
    unsigned long* bitmap = mem ? (unsigned long*)kzalloc(bitmap_size, GFP_KERNEL) : nullptr;
    if (!bitmap) {
        kfree(mem);
        iounmap(mem_base);
        return 0;
    }
    mem->virt_base = mem_base;
    mem->device_base = device_addr;
    mem->pfn_base = PFN_DOWN(bus_addr);
    mem->size = pages;
    mem->flags = flags;
    mem->bitmap = bitmap;
    dev->dma_mem = mem;
    return (flags & DMA_MEMORY_MAP) ? DMA_MEMORY_MAP : DMA_MEMORY_IO;
}

void dma_release_declared_memory(device* dev)
{
    dma_coherent_mem* mem = dev->dma_mem;
    if (!mem)
        return;
    dev->dma_mem = nullptr;
    iounmap(mem->virt_base);
    kfree(mem->bitmap);
    kfree(mem);
}

void* dma_mark_declared_memory_occupied(device* dev, dma_addr_t device_addr, size_t size)
{
    dma_coherent_mem* mem = dev->dma_mem;
    if (!mem)
        return ERR_PTR(-EINVAL);
    // The region must lie in the pool: the bitmap covers nothing else.
    if (device_addr < mem->device_base)
        return ERR_PTR(-EINVAL);
    dma_addr_t first = (device_addr - mem->device_base) >> PAGE_SHIFT;
    size += device_addr & ~PAGE_MASK;
    int order = get_order(size);
    if (first >= (dma_addr_t)mem->size || (1u << order) > mem->size - first)
        return ERR_PTR(-EINVAL);
    int pos = (int)first;
    int err = bitmap_allocate_region(mem->bitmap, pos, order);
    if (err)
        return ERR_PTR(err);
    return (char*)mem->virt_base + (pos << PAGE_SHIFT);
}

int dma_alloc_from_coherent(device* dev, ssize_t size, dma_addr_t* dma_handle, void** ret)
{
    if (!dev || !dev->dma_mem)
        return 0;
    dma_coherent_mem* mem = dev->dma_mem;
    *ret = nullptr;
    if (size <= ((ssize_t)mem->size << PAGE_SHIFT)) {
        int pageno = bitmap_find_free_region(mem->bitmap, mem->size, get_order(size));
        if (pageno >= 0) {
            *dma_handle = mem->device_base + (pageno << PAGE_SHIFT);
            *ret = (char*)mem->virt_base + (pageno << PAGE_SHIFT);
            memset(*ret, 0, size);
            return 1;
        }
    }
    // An exclusive pool makes the allocation fail; otherwise the caller
    // falls back to ordinary memory.
    return mem->flags & DMA_MEMORY_EXCLUSIVE;
}

int dma_release_from_coherent(device* dev, int order, void* vaddr)
{
    dma_coherent_mem* mem = dev ? dev->dma_mem : nullptr;
    char* v = (char*)vaddr;
    char* base = mem ? (char*)mem->virt_base : nullptr;
    if (mem && v >= base && v < base + ((long)mem->size << PAGE_SHIFT)) {
        int page = (v - base) >> PAGE_SHIFT;
        bitmap_release_region(mem->bitmap, page, order);
        return 1;
    }
    return 0;
}

int dma_mmap_from_coherent(device* dev, vm_area_struct* vma, void* vaddr, size_t size, int* ret)
{
    dma_coherent_mem* mem = dev ? dev->dma_mem : nullptr;
    char* v = (char*)vaddr;
    char* base = mem ? (char*)mem->virt_base : nullptr;
    if (!mem || v < base || v + size > base + ((long)mem->size << PAGE_SHIFT))
        return 0;
    unsigned long off = vma->pgoff;
    int start = (v - base) >> PAGE_SHIFT;
    unsigned long user_count = (vma->end - vma->start) >> PAGE_SHIFT;
    unsigned long count = size >> PAGE_SHIFT;
    *ret = -ENXIO;
    if (off < count && user_count <= count - off) {
        unsigned long pfn = mem->pfn_base + start + off;
        *ret = remap_pfn_range(vma, vma->start, pfn, user_count << PAGE_SHIFT, vma->page_prot);
    }
    return 1;
}
}
