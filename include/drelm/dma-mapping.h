// DMA mapping for drivers: coherent buffers, streaming mappings of single
// buffers, pages and scatter lists with their syncs, masks and segment
// limits, managed buffers and per-device coherent pools.  Every call goes
// through the device's own operation table or the platform's.
#pragma once

#include <asm/dma-mapping.h>
#include <drelm/bug.h>
#include <drelm/device.h>
#include <drelm/errno.h>
#include <drelm/mm.h>
#include <drelm/scatterlist.h>

extern "C" {
struct device_dma_parameters {
    unsigned int max_segment_size;
    unsigned long segment_boundary_mask;
};
}

#define DMA_BIT_MASK(n) (((n) == 64) ? ~0ULL : ((1ULL << (n)) - 1))

// Flags of dma_declare_coherent_memory.
#define DMA_MEMORY_MAP 0x01
#define DMA_MEMORY_IO 0x02
#define DMA_MEMORY_INCLUDES_CHILDREN 0x04
#define DMA_MEMORY_EXCLUSIVE 0x08

static inline dma_map_ops* get_dma_ops(device* dev)
{
    if (dev && dev->archdata.dma_ops)
        return dev->archdata.dma_ops;
    return mips_dma_map_ops;
}

static inline bool valid_dma_direction(int dir)
{
    return dir == DMA_BIDIRECTIONAL || dir == DMA_TO_DEVICE || dir == DMA_FROM_DEVICE;
}

static inline void* dma_alloc_attrs(device* dev, size_t size, dma_addr_t* handle, gfp_t gfp, unsigned long attrs)
{
    return get_dma_ops(dev)->alloc(dev, size, handle, gfp, attrs);
}
static inline void dma_free_attrs(device* dev, size_t size, void* vaddr, dma_addr_t handle, unsigned long attrs)
{
    get_dma_ops(dev)->free(dev, size, vaddr, handle, attrs);
}
static inline void* dma_alloc_coherent(device* dev, size_t size, dma_addr_t* handle, gfp_t gfp)
{
    return dma_alloc_attrs(dev, size, handle, gfp, 0);
}
static inline void dma_free_coherent(device* dev, size_t size, void* vaddr, dma_addr_t handle)
{
    dma_free_attrs(dev, size, vaddr, handle, 0);
}

static inline dma_addr_t dma_map_page(device* dev, page* pg, size_t offset, size_t size, int dir)
{
    BUG_ON(!valid_dma_direction(dir));
    return get_dma_ops(dev)->map_page(dev, pg, offset, size, dir, 0);
}
static inline void dma_unmap_page(device* dev, dma_addr_t addr, size_t size, int dir)
{
    dma_map_ops* ops = get_dma_ops(dev);
    BUG_ON(!valid_dma_direction(dir));
    if (ops->unmap_page)
        ops->unmap_page(dev, addr, size, dir, 0);
}
static inline dma_addr_t dma_map_single(device* dev, void* ptr, size_t size, int dir)
{
    return dma_map_page(dev, virt_to_page(ptr), offset_in_page(ptr), size, dir);
}
static inline void dma_unmap_single(device* dev, dma_addr_t addr, size_t size, int dir)
{
    dma_unmap_page(dev, addr, size, dir);
}
static inline int dma_map_sg(device* dev, scatterlist* sg, int nents, int dir)
{
    BUG_ON(!valid_dma_direction(dir));
    return get_dma_ops(dev)->map_sg(dev, sg, nents, dir, 0);
}
static inline void dma_unmap_sg(device* dev, scatterlist* sg, int nents, int dir)
{
    dma_map_ops* ops = get_dma_ops(dev);
    BUG_ON(!valid_dma_direction(dir));
    if (ops->unmap_sg)
        ops->unmap_sg(dev, sg, nents, dir, 0);
}
static inline void dma_sync_single_for_cpu(device* dev, dma_addr_t addr, size_t size, int dir)
{
    BUG_ON(!valid_dma_direction(dir));
    get_dma_ops(dev)->sync_single_for_cpu(dev, addr, size, dir);
}
static inline void dma_sync_single_for_device(device* dev, dma_addr_t addr, size_t size, int dir)
{
    BUG_ON(!valid_dma_direction(dir));
    get_dma_ops(dev)->sync_single_for_device(dev, addr, size, dir);
}
static inline void dma_sync_sg_for_cpu(device* dev, scatterlist* sg, int nents, int dir)
{
    BUG_ON(!valid_dma_direction(dir));
    get_dma_ops(dev)->sync_sg_for_cpu(dev, sg, nents, dir);
}
static inline void dma_sync_sg_for_device(device* dev, scatterlist* sg, int nents, int dir)
{
    BUG_ON(!valid_dma_direction(dir));
    get_dma_ops(dev)->sync_sg_for_device(dev, sg, nents, dir);
}
static inline int dma_mapping_error(device* dev, dma_addr_t addr)
{
    return get_dma_ops(dev)->mapping_error(dev, addr);
}
static inline int dma_supported(device* dev, u64 mask) { return get_dma_ops(dev)->dma_supported(dev, mask); }

static inline int dma_set_mask(device* dev, u64 mask)
{
    if (!dev->dma_mask || !dma_supported(dev, mask))
        return -EIO;
    *dev->dma_mask = mask;
    return 0;
}
static inline int dma_set_coherent_mask(device* dev, u64 mask)
{
    if (!dma_supported(dev, mask))
        return -EIO;
    dev->coherent_dma_mask = mask;
    return 0;
}

static inline unsigned int dma_get_max_seg_size(device* dev)
{
    return dev->dma_parms ? dev->dma_parms->max_segment_size : 65536;
}
static inline int dma_set_max_seg_size(device* dev, unsigned int size)
{
    if (!dev->dma_parms)
        return -EIO;
    dev->dma_parms->max_segment_size = size;
    return 0;
}
static inline unsigned long dma_get_seg_boundary(device* dev)
{
    return dev->dma_parms ? dev->dma_parms->segment_boundary_mask : 0xffffffffUL;
}
static inline int dma_set_seg_boundary(device* dev, unsigned long mask)
{
    if (!dev->dma_parms)
        return -EIO;
    dev->dma_parms->segment_boundary_mask = mask;
    return 0;
}

extern "C" {
// Cached buffers whose cache maintenance is the caller's (dma_cache_sync).
void* dma_alloc_noncoherent(device* dev, size_t size, dma_addr_t* handle, gfp_t gfp);
void dma_free_noncoherent(device* dev, size_t size, void* vaddr, dma_addr_t handle);
void dma_cache_sync(device* dev, void* vaddr, size_t size, int direction);

// Managed buffers, released when the driver detaches.
void* dmam_alloc_coherent(device* dev, size_t size, dma_addr_t* handle, gfp_t gfp);
void dmam_free_coherent(device* dev, size_t size, void* vaddr, dma_addr_t handle);
void* dmam_alloc_noncoherent(device* dev, size_t size, dma_addr_t* handle, gfp_t gfp);
void dmam_free_noncoherent(device* dev, size_t size, void* vaddr, dma_addr_t handle);
int dmam_declare_coherent_memory(device* dev, dma_addr_t bus_addr, dma_addr_t device_addr, size_t size,
                                 int flags);
void dmam_release_declared_memory(device* dev);

// Shared by mapping implementations.
int dma_common_get_sgtable(device* dev, sg_table* sgt, void* cpu_addr, dma_addr_t handle, size_t size);
int dma_common_mmap(device* dev, vm_area_struct* vma, void* cpu_addr, dma_addr_t dma_addr, size_t size);

// Per-device coherent pools.
int dma_declare_coherent_memory(device* dev, dma_addr_t bus_addr, dma_addr_t device_addr, size_t size,
                                int flags);
void dma_release_declared_memory(device* dev);
void* dma_mark_declared_memory_occupied(device* dev, dma_addr_t device_addr, size_t size);
int dma_alloc_from_coherent(device* dev, ssize_t size, dma_addr_t* dma_handle, void** ret);
int dma_release_from_coherent(device* dev, int order, void* vaddr);
int dma_mmap_from_coherent(device* dev, vm_area_struct* vma, void* vaddr, size_t size, int* ret);
}
