// DMA buffers tied to a driver's binding (freed when it detaches), and the
// operations DMA-mapping implementations share: a coherent buffer as a
// one-entry scatter table, and mapping one into a user process.
#include <asm/page.h>
#include <asm/pgtable.h>
#include <drelm/bug.h>
#include <drelm/device.h>
#include <drelm/dma-mapping.h>
#include <drelm/mm.h>

namespace {

struct dma_devres {
    size_t size;
    void* vaddr;
    dma_addr_t dma_handle;
};

void dmam_coherent_release(device* dev, void* res)
{
    auto* self = (dma_devres*)res;
    dma_free_coherent(dev, self->size, self->vaddr, self->dma_handle);
}

void dmam_noncoherent_release(device* dev, void* res)
{
    auto* self = (dma_devres*)res;
    dma_free_noncoherent(dev, self->size, self->vaddr, self->dma_handle);
}

// The CPU address identifies the buffer; other differences are the
// caller's mistake, reported but still a match.
int dmam_match(device*, void* res, void* match_data)
{
    auto* self = (dma_devres*)res;
    auto* match = (dma_devres*)match_data;
    if (self->vaddr != match->vaddr)
        return 0;
    if (self->size != match->size || self->dma_handle != match->dma_handle)
        warn_slowpath_null("drivers/base/dma-mapping.cpp", 43);
    return 1;
}

void dmam_coherent_decl_release(device* dev, void*) { dma_release_declared_memory(dev); }

void* dmam_alloc(dr_release_t release, device* dev, size_t size, dma_addr_t* dma_handle, gfp_t gfp,
                 void* (*alloc)(device*, size_t, dma_addr_t*, gfp_t))
{
    auto* dr = (dma_devres*)devres_alloc(release, sizeof(dma_devres), gfp);
    if (!dr)
        return nullptr;
    void* vaddr = alloc(dev, size, dma_handle, gfp);
    if (!vaddr) {
        devres_free(dr);
        return nullptr;
    }
    dr->vaddr = vaddr;
    dr->dma_handle = *dma_handle;
    dr->size = size;
    devres_add(dev, dr);
    return vaddr;
}

void* coherent_alloc(device* dev, size_t size, dma_addr_t* handle, gfp_t gfp)
{
    return dma_alloc_coherent(dev, size, handle, gfp);
}

}  // namespace

extern "C" {
void* dmam_alloc_coherent(device* dev, size_t size, dma_addr_t* dma_handle, gfp_t gfp)
{
    return dmam_alloc(dmam_coherent_release, dev, size, dma_handle, gfp, coherent_alloc);
}

void dmam_free_coherent(device* dev, size_t size, void* vaddr, dma_addr_t dma_handle)
{
    dma_devres match_data = {size, vaddr, dma_handle};
    dma_free_coherent(dev, size, vaddr, dma_handle);
    if (devres_destroy(dev, dmam_coherent_release, dmam_match, &match_data))
        warn_slowpath_null("drivers/base/dma-mapping.cpp", 104);
}

void* dmam_alloc_noncoherent(device* dev, size_t size, dma_addr_t* dma_handle, gfp_t gfp)
{
    return dmam_alloc(dmam_noncoherent_release, dev, size, dma_handle, gfp, dma_alloc_noncoherent);
}

void dmam_free_noncoherent(device* dev, size_t size, void* vaddr, dma_addr_t dma_handle)
{
    dma_devres match_data = {size, vaddr, dma_handle};
    dma_free_noncoherent(dev, size, vaddr, dma_handle);
    if (devres_destroy(dev, dmam_noncoherent_release, dmam_match, &match_data))
        warn_slowpath_null("drivers/base/dma-mapping.cpp", 163);
}

int dmam_declare_coherent_memory(device* dev, dma_addr_t bus_addr, dma_addr_t device_addr, size_t size, int flags)
{
    void* res = devres_alloc(dmam_coherent_decl_release, 0, GFP_KERNEL);
    if (!res)
        return -ENOMEM;
    int rc = dma_declare_coherent_memory(dev, bus_addr, device_addr, size, flags);
    if (rc)
        devres_add(dev, res);
    else
        devres_free(res);
    return rc;
}

void dmam_release_declared_memory(device* dev)
{
    if (devres_release(dev, dmam_coherent_decl_release, nullptr, nullptr))
        warn_slowpath_null("drivers/base/dma-mapping.cpp", 217);
}

int dma_common_get_sgtable(device*, sg_table* sgt, void* cpu_addr, dma_addr_t, size_t size)
{
    page* pg = pfn_to_page(PFN_DOWN(dma_kaddr_to_phys(cpu_addr)));
    int ret = sg_alloc_table(sgt, 1, GFP_KERNEL);
    if (ret)
        return ret;
    sg_set_page(sgt->sgl, pg, PAGE_ALIGN(size), 0);
    return 0;
}

int dma_common_mmap(device* dev, vm_area_struct* vma, void* cpu_addr, dma_addr_t, size_t size)
{
    int ret = -ENXIO;
    unsigned long user_count = (vma->end - vma->start) >> PAGE_SHIFT;
    unsigned long count = PAGE_ALIGN(size) >> PAGE_SHIFT;
    unsigned long pfn = PFN_DOWN(dma_kaddr_to_phys(cpu_addr));
    unsigned long off = vma->pgoff;
    vma->page_prot = pgprot_noncached(vma->page_prot);
    if (dma_mmap_from_coherent(dev, vma, cpu_addr, size, &ret))
        return ret;
    if (off < count && user_count <= count - off)
        ret = remap_pfn_range(vma, vma->start, pfn + off, user_count << PAGE_SHIFT, vma->page_prot);
    return ret;
}
}
