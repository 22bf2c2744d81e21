// The kernel's own virtual range: vmalloc, vmap and reserved areas.
#pragma once

#include <drelm/types.h>
#include <drelm/compiler.h>
#include <drelm/list.h>
#include <drelm/rbtree.h>
#include <asm/page.h>

constexpr unsigned long VMALLOC_START = 0xe0000000;
constexpr unsigned long VMALLOC_END = 0xfffcd000;  // exclusive

// Flags of a vm_area.
constexpr unsigned long VMAREA_IOREMAP = 0x1;   // device memory: aligned by size, holes for vread
constexpr unsigned long VMAREA_VMALLOC = 0x2;   // memory of the vmalloc family
constexpr unsigned long VMAREA_VMAP = 0x4;      // pages mapped by vmap
constexpr unsigned long VMAREA_USER = 0x8;      // may be mapped into user space
constexpr unsigned long VMAREA_VPAGES = 0x10;   // page array came from vmalloc
constexpr unsigned long VMAREA_UNLISTED = 0x20; // not (yet) on vmlist

// The usual names of the same flags.
constexpr unsigned long VM_IOREMAP = VMAREA_IOREMAP;
constexpr unsigned long VM_ALLOC = VMAREA_VMALLOC;
constexpr unsigned long VM_MAP = VMAREA_VMAP;
constexpr unsigned long VM_USERMAP = VMAREA_USER;
constexpr unsigned long VM_VPAGES = VMAREA_VPAGES;
constexpr unsigned long VM_UNLIST = VMAREA_UNLISTED;

struct page;
struct vm_area_struct;

// One area handed out through the area interfaces; on vmlist by address.
struct vm_area {
    vm_area* next_area;
    void* addr;
    unsigned long size;  // with one unmapped guard page
    unsigned long flags;
    page** pages;
    unsigned int nr_pages;
    phys_addr_t phys_addr;
    const void* caller;
};
typedef struct vm_area vm_struct;

// One allocated range of the kernel virtual range.
struct vmap_area {
    unsigned long range_start;
    unsigned long range_end;
    unsigned long flags;
    rb_node tree_link;
    list_head list_link;
    list_head purge_link;
    vm_area* area;
    rcu_head rcu;
};

// Flags of a vmap_area.
constexpr unsigned long VA_LAZY_FREE = 0x1;
constexpr unsigned long VA_LAZY_FREEING = 0x2;
constexpr unsigned long VA_HAS_AREA = 0x4;


extern "C" {
extern vm_area* vmlist;

void* vmalloc(unsigned long size);
void* vzalloc(unsigned long size);
void* vmalloc_user(unsigned long size);
void* vmalloc_node(unsigned long size, int node);
void* vzalloc_node(unsigned long size, int node);
void* vmalloc_exec(unsigned long size);
void* vmalloc_32(unsigned long size);
void* vmalloc_32_user(unsigned long size);
void* __vmalloc(unsigned long size, gfp_t gfp_mask, pgprot_t prot);
void* __vmalloc_node_range(unsigned long size, unsigned long align, unsigned long start,
                           unsigned long end, gfp_t gfp_mask, pgprot_t prot, int node,
                           const void* caller);
void vfree(const void* addr);

void* vmap(page** pages, unsigned int count, unsigned long flags, pgprot_t prot);
void vunmap(const void* addr);
void* vm_map_ram(page** pages, unsigned int count, int node, pgprot_t prot);
void vm_unmap_ram(const void* mem, unsigned int count);
void vm_unmap_aliases(void);

int remap_vmalloc_range(vm_area_struct* vma, void* addr, unsigned long pgoff);

vm_area* get_vm_area(unsigned long size, unsigned long flags);
vm_area* get_vm_area_caller(unsigned long size, unsigned long flags, const void* caller);
vm_area* __get_vm_area(unsigned long size, unsigned long flags, unsigned long start,
                       unsigned long end);
vm_area* __get_vm_area_caller(unsigned long size, unsigned long flags, unsigned long start,
                              unsigned long end, const void* caller);
vm_area* find_vm_area(const void* addr);
vm_area* remove_vm_area(const void* addr);
void free_vm_area(vm_area* area);
vm_area* alloc_vm_area(size_t size, pte_t** ptes);
int map_vm_area(vm_area* area, pgprot_t prot, page*** pages);
int map_kernel_range_noflush(unsigned long start, unsigned long size, pgprot_t prot,
                             page** pages);
void unmap_kernel_range_noflush(unsigned long addr, unsigned long size);
void unmap_kernel_range(unsigned long addr, unsigned long size);

page* vmalloc_to_page(const void* addr);
unsigned long vmalloc_to_pfn(const void* addr);
bool is_vmalloc_or_module_addr(const void* x);
long vread(char* buf, char* addr, unsigned long count);
long vwrite(char* buf, char* addr, unsigned long count);
void set_iounmap_nonlazy(void);
void vmalloc_sync_all(void);

void vm_area_add_early(vm_area* vm);
void vm_area_register_early(vm_area* vm, size_t align);
void vmalloc_init(void);

vm_area** pcpu_get_vm_areas(const unsigned long* offsets, const size_t* sizes, int nr_vms,
                            size_t align);
void pcpu_free_vm_areas(vm_area** vms, int nr_vms);
}

static inline bool is_vmalloc_addr(const void* x)
{
    unsigned long addr = (unsigned long)x;
    return addr >= VMALLOC_START && addr < VMALLOC_END;
}
