// The boot-time page bitmap allocator: one bit per frame, set = reserved,
// used from the platform's memory set-up until the hand-over to the page
// allocator.
#pragma once

#include <drelm/types.h>
#include <drelm/list.h>
#include <drelm/mmzone.h>

// reserve_bootmem flag: fail with -EBUSY on an already reserved frame.
constexpr int BOOTMEM_DEFAULT = 0;
constexpr int BOOTMEM_EXCLUSIVE = 1 << 0;
constexpr int RESERVE_EXCLUSIVE = BOOTMEM_EXCLUSIVE;

constexpr unsigned long BOOTMEM_LOW_LIMIT = 0x1000000;  // the usual goal: above 16 MB

struct bootmem_node {
    unsigned long min_pfn;   // first frame covered
    unsigned long end_pfn;   // frame after the last
    unsigned long* bitmap;   // bit i for frame min_pfn + i; 1 = reserved
    unsigned long last_end;  // byte offset of the end of the last allocation
    unsigned long hint;      // map index where the next search starts
    list_head link;          // in bdata_list, by min_pfn
};

struct page;

extern "C" {
extern bootmem_node bootmem_node_data[1];
extern int bootmem_debug;

unsigned long bootmem_bootmap_pages(unsigned long pages);
unsigned long init_bootmem_node(struct pgdat* pgdat, unsigned long freepfn,
                                unsigned long startpfn, unsigned long endpfn);
unsigned long init_bootmem(unsigned long start, unsigned long pages);

void free_bootmem(unsigned long addr, unsigned long size);
void free_bootmem_node(struct pgdat* pgdat, unsigned long physaddr, unsigned long size);
void free_bootmem_late(unsigned long addr, unsigned long size);
int reserve_bootmem(unsigned long addr, unsigned long size, int flags);
int reserve_bootmem_node(struct pgdat* pgdat, unsigned long physaddr, unsigned long size,
                         int flags);
void free_bootmem_with_active_regions(int nid, unsigned long max_low_pfn);

unsigned long free_all_bootmem(void);
unsigned long free_all_bootmem_node(struct pgdat* pgdat);
void __free_pages_bootmem(page* page, unsigned int order);

void* __alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal);
void* __alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long goal);
void* __alloc_bootmem_low(unsigned long size, unsigned long align, unsigned long goal);
void* __alloc_bootmem_low_nopanic(unsigned long size, unsigned long align, unsigned long goal);
void* ___alloc_bootmem_node_nopanic(struct pgdat* pgdat, unsigned long size, unsigned long align,
                                    unsigned long goal, unsigned long limit);
void* __alloc_bootmem_node_nopanic(struct pgdat* pgdat, unsigned long size, unsigned long align,
                                   unsigned long goal);
void* ___alloc_bootmem_node(struct pgdat* pgdat, unsigned long size, unsigned long align,
                            unsigned long goal, unsigned long limit);
void* __alloc_bootmem_node(struct pgdat* pgdat, unsigned long size, unsigned long align,
                           unsigned long goal);
void* __alloc_bootmem_low_node(struct pgdat* pgdat, unsigned long size, unsigned long align,
                               unsigned long goal);
void* __alloc_bootmem_node_high(struct pgdat* pgdat, unsigned long size, unsigned long align,
                                unsigned long goal);
}

#define SMP_CACHE_BYTES 32
#define alloc_bootmem(x) __alloc_bootmem(x, SMP_CACHE_BYTES, BOOTMEM_LOW_LIMIT)
#define alloc_bootmem_nopanic(x) __alloc_bootmem_nopanic(x, SMP_CACHE_BYTES, BOOTMEM_LOW_LIMIT)
#define alloc_bootmem_pages(x) __alloc_bootmem(x, PAGE_SIZE, BOOTMEM_LOW_LIMIT)
#define alloc_bootmem_node(pgdat, x) __alloc_bootmem_node(pgdat, x, SMP_CACHE_BYTES, BOOTMEM_LOW_LIMIT)
