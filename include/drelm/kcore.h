// The memory areas /proc/kcore shows as load segments of its core file.
#pragma once

#include <drelm/list.h>
#include <drelm/types.h>

enum kcore_type {
    KCORE_TEXT,
    KCORE_VMALLOC,
    KCORE_RAM,
    KCORE_VMEMMAP,
    KCORE_OTHER,
};

extern "C" {
struct kcore_list {
    list_head list;
    unsigned long addr;
    size_t size;
    int type;
};

void kclist_add(kcore_list* new_area, void* addr, size_t size, int type);
int kcore_update_ram(void);
}
