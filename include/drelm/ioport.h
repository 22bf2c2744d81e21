// The resource tree: which ranges of physical addresses and I/O ports
// belong to whom.
#pragma once

#include <drelm/types.h>

extern "C" {
struct device;

struct resource {
    resource_size_t start;
    resource_size_t end;  // inclusive
    const char* name;
    unsigned long flags;
    resource* parent;
    resource* sibling;
    resource* child;
};
static_assert(sizeof(resource) == 28);

// Types, and the bits of requests.
#define IORESOURCE_BITS 0x000000ff
#define IORESOURCE_TYPE_BITS 0x00001f00
#define IORESOURCE_IO 0x00000100
#define IORESOURCE_MEM 0x00000200
#define IORESOURCE_IRQ 0x00000400
#define IORESOURCE_DMA 0x00000800
#define IORESOURCE_BUS 0x00001000
#define IORESOURCE_PREFETCH 0x00002000
#define IORESOURCE_SIZEALIGN 0x00040000
#define IORESOURCE_STARTALIGN 0x00080000
#define IORESOURCE_MEM_64 0x00100000
#define IORESOURCE_WINDOW 0x00200000
#define IORESOURCE_MUXED 0x00400000
#define IORESOURCE_EXCLUSIVE 0x08000000
#define IORESOURCE_DISABLED 0x10000000
#define IORESOURCE_BUSY 0x80000000

extern resource ioport_resource;
extern resource iomem_resource;

resource* request_resource_conflict(resource* root, resource* new_res);
int request_resource(resource* root, resource* new_res);
int release_resource(resource* old);
void release_child_resources(resource* r);
resource* insert_resource_conflict(resource* parent, resource* new_res);
int insert_resource(resource* parent, resource* new_res);
void insert_resource_expand_to_fit(resource* root, resource* new_res);
int allocate_resource(resource* root, resource* new_res, resource_size_t size, resource_size_t min,
                      resource_size_t max, resource_size_t align,
                      resource_size_t (*alignf)(void*, const resource*, resource_size_t,
                                                resource_size_t),
                      void* alignf_data);
int adjust_resource(resource* res, resource_size_t start, resource_size_t size);
resource* lookup_resource(resource* root, resource_size_t start);
resource_size_t resource_alignment(const resource* res);
void reserve_region_with_split(resource* root, resource_size_t start, resource_size_t end,
                               const char* name);
int __check_region(resource* parent, resource_size_t start, resource_size_t n);
int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void* arg,
                          int (*func)(unsigned long, unsigned long, void*));
int iomem_map_sanity_check(resource_size_t addr, unsigned long size);
int iomem_is_exclusive(u64 addr);
resource* __request_region(resource* parent, resource_size_t start, resource_size_t n,
                           const char* name, int flags);
void __release_region(resource* parent, resource_size_t start, resource_size_t n);
resource* __devm_request_region(device* dev, resource* parent, resource_size_t start,
                                resource_size_t n, const char* name);
void __devm_release_region(device* dev, resource* parent, resource_size_t start,
                           resource_size_t n);
}

static inline resource_size_t resource_size(const resource* res) { return res->end - res->start + 1; }
static inline unsigned long resource_type(const resource* res) { return res->flags & IORESOURCE_TYPE_BITS; }

#define request_region(start, n, name) __request_region(&ioport_resource, (start), (n), (name), 0)
#define request_mem_region(start, n, name) __request_region(&iomem_resource, (start), (n), (name), 0)
#define release_region(start, n) __release_region(&ioport_resource, (start), (n))
#define release_mem_region(start, n) __release_region(&iomem_resource, (start), (n))
#define check_region(start, n) __check_region(&ioport_resource, (start), (n))
#define request_muxed_region(start, n, name)                                  \
    __request_region(&ioport_resource, (start), (n), (name), IORESOURCE_MUXED)
#define devm_request_mem_region(dev, start, n, name)                          \
    __devm_request_region(dev, &iomem_resource, (start), (n), (name))
#define devm_release_mem_region(dev, start, n) __devm_release_region(dev, &iomem_resource, (start), (n))
