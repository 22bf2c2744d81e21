// Reserved memory regions ("qmem") kept away from the kernel's allocators
// for media hardware and user-space drivers.
#pragma once

#include <drelm/types.h>

struct mm_struct;
struct vm_area_struct;
struct page;

#define QMEM_MAX_REGIONS 4

extern "C" {
struct qmem_region {
    u32 start;
    u32 size;
    int valid;  // 1 once the region was actually reserved at start-up
};

extern qmem_region qmem_regions[QMEM_MAX_REGIONS];
extern int n_qmem_regions;
extern int qmem_disabled;
extern int qmem_defaults_set;

// The "qmem=size[@start]" boot option.
int qmem_setup(char* str);
int qmem_find_region(unsigned long start, unsigned long size);
int qmem_region_info(int index, unsigned long* start, unsigned long* size);
int qmem_get_page(mm_struct* mm, vm_area_struct* vma, unsigned long addr, page** pagep);
int qmem_region_setup(void);
}
