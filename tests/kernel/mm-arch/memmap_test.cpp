// The boot memory map and the reserved-region option.  The cases work on
// saved copies of the live tables and put them back afterwards.
#include <asm/bootinfo.h>
#include <asm/qmem.h>
#include <drelm/ktest.h>
#include <drelm/string.h>

extern "C" unsigned long qrnl_dram0_size_mb;

namespace {

struct [[nodiscard]] saved_map {
    struct boot_mem_map map;
    saved_map()
    {
        map = boot_mem_map;
        boot_mem_map.nr_map = 0;
    }
    ~saved_map() { boot_mem_map = map; }
};

struct [[nodiscard]] saved_qmem {
    qmem_region regions[QMEM_MAX_REGIONS];
    int n, disabled;
    unsigned long dram0;
    saved_qmem()
    {
        memcpy(regions, qmem_regions, sizeof(regions));
        n = n_qmem_regions;
        disabled = qmem_disabled;
        dram0 = qrnl_dram0_size_mb;
        n_qmem_regions = 0;
        qmem_disabled = 0;
    }
    ~saved_qmem()
    {
        memcpy(qmem_regions, regions, sizeof(regions));
        n_qmem_regions = n;
        qmem_disabled = disabled;
        qrnl_dram0_size_mb = dram0;
    }
};

}  // namespace

KTEST(memmap, ranges_of_one_type_merge_when_they_touch)
{
    saved_map saved;
    add_memory_region(0, 0x1000000, BOOT_MEM_RAM);
    add_memory_region(0x1000000, 0x1000000, BOOT_MEM_RAM);
    KASSERT_EQ(boot_mem_map.nr_map, 1);
    KEXPECT_EQ(boot_mem_map.map[0].addr, 0U);
    KEXPECT_EQ(boot_mem_map.map[0].size, 0x2000000U);

    // An overlapping range extends the entry at both ends.
    add_memory_region(0x1800000, 0x1000000, BOOT_MEM_RAM);
    KEXPECT_EQ(boot_mem_map.map[0].size, 0x2800000U);

    // Another type never merges.
    add_memory_region(0x2800000, 0x100000, BOOT_MEM_RESERVED);
    KASSERT_EQ(boot_mem_map.nr_map, 2);
    KEXPECT_EQ(boot_mem_map.map[1].type, (long)BOOT_MEM_RESERVED);

    // A range that wraps around 4 GB is skipped.
    add_memory_region(0xfffff000, 0x2000, BOOT_MEM_RAM);
    KEXPECT_EQ(boot_mem_map.nr_map, 2);
}

KTEST(memmap, the_map_holds_thirty_two_ranges)
{
    saved_map saved;
    for (unsigned int i = 0; i < BOOT_MEM_MAP_MAX + 1; i++)
        add_memory_region(i * 0x200000, 0x100000, BOOT_MEM_RAM);
    KEXPECT_EQ(boot_mem_map.nr_map, BOOT_MEM_MAP_MAX);
    KEXPECT_EQ(boot_mem_map.map[BOOT_MEM_MAP_MAX - 1].addr, 31U * 0x200000);
}

KTEST(memmap, addpart_keeps_ranges_that_start_inside_the_map)
{
    saved_map saved;
    add_memory_region(0, 0x1000000, BOOT_MEM_RAM);
    arch_mem_addpart(0x1000, 0x400000, BOOT_MEM_INIT_RAM);
    KEXPECT_EQ(boot_mem_map.nr_map, 1);
    arch_mem_addpart(0x20000000, 0x20001000, BOOT_MEM_INIT_RAM);
    KASSERT_EQ(boot_mem_map.nr_map, 2);
    KEXPECT_EQ(boot_mem_map.map[1].size, 0x1000U);
    arch_mem_addpart(0x30000000, 0x30000000, BOOT_MEM_RAM);
    KEXPECT_EQ(boot_mem_map.nr_map, 2);
}

KTEST(qmem, option_values)
{
    const struct {
        unsigned long dram0_mb;
        const char* value;
        int regions;
        u32 start, size;
        int disabled;
    } cases[] = {
        {256, "232M", 1, 24 << 20, 232 << 20, 0},
        {512, "232M", 1, 24 << 20, 232 << 20, 0},  // low memory stops at 256 MB
        {256, "64M@0x1000000", 1, 16 << 20, 64 << 20, 0},
        {256, "64", 0, 0, 0, 0},                    // no suffix: not page-aligned
        {256, "0", 0, 0, 0, 1},
        {256, "2G", 0, 0, 0, 0},                    // out of range
        {256, "16M@3G", 0, 0, 0, 0},
        {256, "256M", 0, 0, 0, 0},                  // as large as low memory
        {128, "127M", 1, 1 << 20, 127 << 20, 0},
    };
    for (const auto& c : cases) {
        saved_qmem saved;
        qrnl_dram0_size_mb = c.dram0_mb;
        char value[32];
        strlcpy(value, c.value, sizeof(value));
        KEXPECT_EQ(qmem_setup(value), 0);
        KEXPECT_EQ(n_qmem_regions, c.regions);
        KEXPECT_EQ(qmem_disabled, c.disabled);
        if (c.regions) {
            KEXPECT_EQ(qmem_regions[0].start, c.start);
            KEXPECT_EQ(qmem_regions[0].size, c.size);
            KEXPECT_EQ(qmem_regions[0].valid, 0);
        }
    }
}

KTEST(qmem, five_options_keep_the_first_four)
{
    saved_qmem saved;
    qrnl_dram0_size_mb = 256;
    const char* values[] = {"1M@0x1000000", "1M@0x2000000", "1M@0x3000000", "1M@0x4000000",
                            "1M@0x5000000"};
    for (const char* v : values) {
        char value[32];
        strlcpy(value, v, sizeof(value));
        qmem_setup(value);
    }
    KEXPECT_EQ(n_qmem_regions, 4);
    KEXPECT_EQ(qmem_regions[3].start, 0x4000000U);
}

KTEST(qmem, lookups_see_only_reserved_regions)
{
    saved_qmem saved;
    qmem_regions[0] = {0x1000000, 0x100000, 0};
    qmem_regions[1] = {0x2000000, 0x200000, 1};
    qmem_regions[2] = {0x4000000, 0x400000, 1};
    n_qmem_regions = 3;

    KEXPECT_EQ(qmem_find_region(0x1000000, 0x1000), -2);
    KEXPECT_EQ(qmem_find_region(0x2000000, 0x200000), 0);
    KEXPECT_EQ(qmem_find_region(0x2100000, 0x100001), -2);
    KEXPECT_EQ(qmem_find_region(0x4001000, 0x1000), 1);

    unsigned long start = 0, size = 0;
    KEXPECT_EQ(qmem_region_info(1, &start, &size), 0);
    KEXPECT_EQ(start, 0x4000000UL);
    KEXPECT_EQ(size, 0x400000UL);
    KEXPECT_EQ(qmem_region_info(2, &start, &size), -2);
}
