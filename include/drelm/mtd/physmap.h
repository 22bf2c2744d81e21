// Platform data of memory-mapped NOR flash devices ("physmap-flash").
#pragma once

#include <drelm/mtd/partitions.h>

extern "C" {
struct platform_device;

struct physmap_flash_data {
    unsigned int width;
    int (*init)(platform_device* pdev);
    void (*exit)(platform_device* pdev);
    void (*set_vpp)(platform_device* pdev, int on);
    unsigned int nr_parts;
    unsigned int pfow_base;
    char* probe_type;
    mtd_partition* parts;
    const char* const* part_probe_types;
};
static_assert(sizeof(physmap_flash_data) == 36);
}
