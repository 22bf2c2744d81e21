// Physically contiguous sound buffers and the reserve of buffers kept by id.
#pragma once

#include <drelm/types.h>
#include <drelm/gfp.h>

extern "C" {

struct device;
struct pci_dev;
struct resource;

constexpr int SNDRV_DMA_TYPE_UNKNOWN = 0, SNDRV_DMA_TYPE_CONTINUOUS = 1, SNDRV_DMA_TYPE_DEV = 2,
              SNDRV_DMA_TYPE_DEV_SG = 3;

// For SNDRV_DMA_TYPE_CONTINUOUS the dev word holds allocation flags made by
// snd_dma_continuous_data, so check type before following it as a pointer.
struct snd_dma_device {
    int type;
    device* dev;
};

struct snd_dma_buffer {
    snd_dma_device dev;
    unsigned char* area;
    dma_addr_t addr;
    size_t bytes;
    void* private_data;
};

// The allocation flags of a type-1 buffer travel in the device word.
static inline device* snd_dma_continuous_data(gfp_t x) { return (device*)(unsigned long)x; }

extern long snd_allocated_pages;

// The block does not come with a record of its length, so snd_free_pages must get the same size
// that was passed here.
void* snd_malloc_pages(size_t size, gfp_t gfp_flags);
void snd_free_pages(void* ptr, size_t size);
int snd_dma_alloc_pages(int type, device* dev, size_t size, snd_dma_buffer* dmab);
int snd_dma_alloc_pages_fallback(int type, device* dev, size_t size, snd_dma_buffer* dmab);
void snd_dma_free_pages(snd_dma_buffer* dmab);
int snd_dma_reserve_buf(snd_dma_buffer* dmab, unsigned int id);
size_t snd_dma_get_reserved_buf(snd_dma_buffer* dmab, unsigned int id);

// Matches a PCI subsystem id to a driver-defined value. Lookups take a table without a length, so
// its end must be marked inside the table, by an entry with a zero subvendor. pad brings the four
// 16-bit fields to 8 bytes, and value makes 12.
struct snd_pci_quirk {
    unsigned short subvendor;
    unsigned short subdevice;
    unsigned short subdevice_mask;
    unsigned short pad;
    int value;
};
static_assert(sizeof(snd_pci_quirk) == 12);

const snd_pci_quirk* snd_pci_quirk_lookup_id(u16 vendor, u16 device, const snd_pci_quirk* list);
const snd_pci_quirk* snd_pci_quirk_lookup(pci_dev* pci, const snd_pci_quirk* list);
void release_and_free_resource(resource* res);

}  // extern "C"
