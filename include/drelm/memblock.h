// Boot memory regions: what physical memory exists and what early start-up
// has taken of it, before any page record exists.
#pragma once

#include <drelm/types.h>
#include <drelm/init.h>

constexpr int INIT_MEMBLOCK_REGIONS = 128;
#define NID_ANY 1
constexpr phys_addr_t MEMBLOCK_ALLOC_ANYWHERE = ~(phys_addr_t)0;
constexpr phys_addr_t MEMBLOCK_ALLOC_ACCESSIBLE = 0;

struct boot_region {
    phys_addr_t base;
    phys_addr_t size;
    int nid;
};

struct boot_region_array {
    unsigned long cnt;       // regions in use, at least 1
    unsigned long capacity;
    phys_addr_t total_bytes;
    boot_region* entries;
};

struct memblock_t {
    phys_addr_t alloc_limit;  // highest end of an allocation
    boot_region_array memory;
    boot_region_array reserved;
};

extern "C" {
extern memblock_t memblock;
extern int memblock_debug;

int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid);
int memblock_add(phys_addr_t base, phys_addr_t size);
int memblock_remove(phys_addr_t base, phys_addr_t size);
int memblock_free(phys_addr_t base, phys_addr_t size);
int memblock_reserve(phys_addr_t base, phys_addr_t size);
int memblock_set_node(phys_addr_t base, phys_addr_t size, int nid);
void memblock_trim_memory(phys_addr_t align);
void memblock_enforce_memory_limit(phys_addr_t memory_limit);
void memblock_set_current_limit(phys_addr_t limit);
void memblock_allow_resize(void);

phys_addr_t memblock_find_in_range_node(phys_addr_t start, phys_addr_t end, phys_addr_t size,
                                        phys_addr_t align, int nid);
phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size,
                                   phys_addr_t align);
phys_addr_t memblock_alloc_base_nid(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr,
                                    int nid);
phys_addr_t memblock_alloc_nid(phys_addr_t size, phys_addr_t align, int nid);
phys_addr_t __memblock_alloc_base(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr);
phys_addr_t memblock_alloc_base(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr);
phys_addr_t memblock_alloc(phys_addr_t size, phys_addr_t align);
phys_addr_t memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, int nid);

phys_addr_t memblock_phys_mem_size(void);
phys_addr_t memblock_mem_size(unsigned long limit_pfn);
phys_addr_t memblock_start_of_DRAM(void);
phys_addr_t memblock_end_of_DRAM(void);
int memblock_is_memory(phys_addr_t addr);
int memblock_is_reserved(phys_addr_t addr);
int memblock_is_region_memory(phys_addr_t base, phys_addr_t size);
int memblock_is_region_reserved(phys_addr_t base, phys_addr_t size);
phys_addr_t get_allocated_memblock_reserved_regions_info(phys_addr_t* addr);

void __next_mem_pfn_range(int* idx, int nid, unsigned long* out_start_pfn,
                          unsigned long* out_end_pfn, int* out_nid);
void __next_free_mem_range(u64* idx, int nid, phys_addr_t* out_start, phys_addr_t* out_end,
                           int* out_nid);
void __next_free_mem_range_rev(u64* idx, int nid, phys_addr_t* out_start, phys_addr_t* out_end,
                               int* out_nid);
void sparse_memory_present_with_active_regions(int nid);
void __memblock_dump_all(void);
}

// Every memory range (of a node, or of any with NID_ANY) as whole frames.
#define for_each_mem_pfn_range(i, nid, p_start, p_end, p_nid)                 \
    for (i = -1, __next_mem_pfn_range(&i, nid, p_start, p_end, p_nid); i >= 0; \
         __next_mem_pfn_range(&i, nid, p_start, p_end, p_nid))

// Free ranges (memory minus reserved), ascending or descending.
#define for_each_free_mem_range(i, nid, p_start, p_end, p_nid)                \
    for (i = ~(u64)0, __next_free_mem_range(&i, nid, p_start, p_end, p_nid);  \
         i != ~(u64)0; __next_free_mem_range(&i, nid, p_start, p_end, p_nid))
#define for_each_free_mem_range_reverse(i, nid, p_start, p_end, p_nid)        \
    for (i = ~(u64)0, __next_free_mem_range_rev(&i, nid, p_start, p_end, p_nid); \
         i != ~(u64)0; __next_free_mem_range_rev(&i, nid, p_start, p_end, p_nid))
