// Reserved regions carved out while the boot allocator is filled, on a
// memory map of two ranges given with "mem=": a region that crosses the
// end of the first range is neither reserved nor kept out, one at the start
// of the second range is reserved.
#include <asm/qmem.h>
#include <drelm/ioport.h>
#include <drelm/kernel.h>
#include <drelm/ktest.h>
#include <drelm/string.h>

KTEST(qmem_ranges, regions_inside_a_range_only)
{
    KASSERT_EQ(n_qmem_regions, 2);
    KEXPECT_EQ(qmem_regions[0].start, 0x4800000U);
    KEXPECT_EQ(qmem_regions[0].valid, 0);
    KEXPECT_EQ(qmem_regions[1].start, 0x8000000U);
    KEXPECT_EQ(qmem_regions[1].valid, 1);
    // Lookups count only the reserved region.
    KEXPECT_EQ(qmem_find_region(0x4800000, 0x1000), -2);
    KEXPECT_EQ(qmem_find_region(0x8001000, 0x1000), 0);
    unsigned long start = 0, size = 0;
    KEXPECT_EQ(qmem_region_info(0, &start, &size), 0);
    KEXPECT_EQ(start, 0x8000000UL);
    KEXPECT_EQ(size, 0x800000UL);
    KEXPECT_EQ(qmem_region_info(1, &start, &size), -2);
    // No default region when regions were asked for.
    KEXPECT_EQ(qmem_defaults_set, 0);
}

// Published at start-up in the memory resource tree, numbered among the
// reserved regions only.
static resource* next_in_tree(resource* r)
{
    if (r->child)
        return r->child;
    while (r && !r->sibling)
        r = r->parent;
    return r ? r->sibling : nullptr;
}

KTEST_STAGE(KTEST_LATE, qmem_ranges, resource_records)
{
    int found = 0;
    for (resource* r = iomem_resource.child; r; r = next_in_tree(r)) {
        if (!r->name || strncmp(r->name, "qmem.", 5))
            continue;
        found++;
        KEXPECT_EQ(strcmp(r->name, "qmem.0"), 0);
        KEXPECT_EQ(r->start, 0x8000000U);
        KEXPECT_EQ(r->end, 0x87fffffU);
        KEXPECT_EQ(r->flags & IORESOURCE_TYPE_BITS, (unsigned long)IORESOURCE_MEM);
    }
    KEXPECT_EQ(found, 1);
}
