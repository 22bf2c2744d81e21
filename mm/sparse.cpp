// Memory sections: the table that finds the page-record array of every
// 256 MB section, the per-section pageblock bitmaps, and the report of one
// page record.
#include <drelm/mm.h>
#include <drelm/kobject.h>
#include <drelm/bootmem.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/memblock.h>
#include <drelm/export.h>

extern "C" {
struct mem_section mem_section[NR_MEM_SECTIONS];
kobject* mm_kobj;

const pageflag_name pageflag_names[NR_PAGEFLAGS] = {
    {1ul << PG_locked, "locked"},
    {1ul << PG_error, "error"},
    {1ul << PG_referenced, "referenced"},
    {1ul << PG_uptodate, "uptodate"},
    {1ul << PG_dirty, "dirty"},
    {1ul << PG_lru, "lru"},
    {1ul << PG_active, "active"},
    {1ul << PG_slab, "slab"},
    {1ul << PG_owner_priv_1, "owner_priv_1"},
    {1ul << PG_arch_1, "arch_1"},
    {1ul << PG_reserved, "reserved"},
    {1ul << PG_private, "private"},
    {1ul << PG_private_2, "private_2"},
    {1ul << PG_writeback, "writeback"},
    {1ul << PG_compound, "compound"},
    {1ul << PG_swapcache, "swapcache"},
    {1ul << PG_mappedtodisk, "mappedtodisk"},
    {1ul << PG_reclaim, "reclaim"},
    {1ul << PG_swapbacked, "swapbacked"},
    {1ul << PG_unevictable, "unevictable"},
    {1ul << PG_mlocked, "mlocked"},
};
}

constexpr unsigned long USEMAP_BYTES = 24;  // 64 pageblocks x 3 bits
static_assert(USEMAP_BYTES * 8 >= (PAGES_PER_SECTION / pageblock_nr_pages) * PB_migratetype_bits);
constexpr unsigned long SECTION_MAP_BYTES = PAGES_PER_SECTION * sizeof(page);  // 2 MB

static inline unsigned long section_nr_to_pfn(unsigned long nr) { return nr << PFN_SECTION_SHIFT; }

static inline bool present_section_nr(unsigned long nr)
{
    return nr < NR_MEM_SECTIONS && (mem_section[nr].section_map & SECTION_MARKED_PRESENT);
}

static inline int sparse_early_nid(struct mem_section* ms)
{
    return (int)(ms->section_map >> SECTION_NID_SHIFT);
}

// Frame numbers beyond the 35-bit physical space have no section.
extern "C" void __init mminit_validate_memmodel_limits(unsigned long* start_pfn,
                                                       unsigned long* end_pfn)
{
    unsigned long max_sparsemem_pfn = MAX_PHYS_PFN;

    if (*start_pfn > max_sparsemem_pfn) {
        WARN_ONCE(1, "memory range [%#lx-%#lx) starts beyond the physical address space, "
                     "clamped to %#lx\n", *start_pfn, *end_pfn, max_sparsemem_pfn);
        *start_pfn = max_sparsemem_pfn;
        *end_pfn = max_sparsemem_pfn;
    } else if (*end_pfn > max_sparsemem_pfn) {
        WARN_ONCE(1, "memory range [%#lx-%#lx) ends beyond the physical address space, "
                     "clamped to %#lx\n", *start_pfn, *end_pfn, max_sparsemem_pfn);
        *end_pfn = max_sparsemem_pfn;
    }
}

extern "C" void __init memory_present(int nid, unsigned long start, unsigned long end)
{
    start &= PAGE_SECTION_MASK;
    mminit_validate_memmodel_limits(&start, &end);
    for (unsigned long pfn = start; pfn < end; pfn += PAGES_PER_SECTION) {
        struct mem_section* ms = __pfn_to_section(pfn);
        if (!ms->section_map)
            ms->section_map = ((unsigned long)nid << SECTION_NID_SHIFT) | SECTION_MARKED_PRESENT;
    }
}

extern "C" unsigned long __init node_memmap_size_bytes(int nid, unsigned long start_pfn,
                                                       unsigned long end_pfn)
{
    unsigned long nr_pages = 0;
    mminit_validate_memmodel_limits(&start_pfn, &end_pfn);
    for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += PAGES_PER_SECTION) {
        if (nid != early_pfn_to_nid(pfn))
            continue;
        if (pfn_present(pfn))
            nr_pages += PAGES_PER_SECTION;
    }
    return nr_pages * sizeof(page);
}

// The map word keeps the array address minus 32 x the section's first frame,
// so that adding 32 x any frame of the section gives that frame's record.
static unsigned long sparse_encode_mem_map(page* mem_map, unsigned long pnum)
{
    return (unsigned long)(mem_map - section_nr_to_pfn(pnum));
}

extern "C" page* sparse_decode_mem_map(unsigned long coded_mem_map, unsigned long pnum)
{
    coded_mem_map &= SECTION_MAP_MASK;
    return ((page*)coded_mem_map) + section_nr_to_pfn(pnum);
}

extern "C" int __section_nr(struct mem_section* ms) { return (int)(ms - mem_section); }

extern "C" unsigned long usemap_size(void) { return USEMAP_BYTES; }

extern "C" void __init vmemmap_populate_print_last(void) {}

static void __init sparse_init_one_section(struct mem_section* ms, unsigned long pnum,
                                           page* mem_map, unsigned long* pageblock_bitmap)
{
    ms->section_map &= ~SECTION_MAP_MASK;
    ms->section_map |= sparse_encode_mem_map(mem_map, pnum) | SECTION_HAS_MEM_MAP;
    ms->pageblock_bits = pageblock_bitmap;
}

// One block of bitmaps for a run of sections of the same node.
static void __init sparse_early_usemaps_alloc_node(unsigned long** usemap_map,
                                                   unsigned long pnum_begin,
                                                   unsigned long pnum_end,
                                                   unsigned long usemap_count, int nodeid)
{
    unsigned long* usemap = (unsigned long*)__alloc_bootmem_node_nopanic(
        NODE_DATA(nodeid), USEMAP_BYTES * usemap_count, SMP_CACHE_BYTES, BOOTMEM_LOW_LIMIT);
    if (!usemap) {
        printk(KERN_WARNING "%s: allocation failed\n", __func__);
        return;
    }
    for (unsigned long pnum = pnum_begin; pnum < pnum_end; pnum++) {
        if (!present_section_nr(pnum))
            continue;
        usemap_map[pnum] = usemap;
        usemap += USEMAP_BYTES / sizeof(unsigned long);
    }
}

extern "C" page* __init sparse_mem_map_populate(unsigned long, int nid)
{
    return (page*)__alloc_bootmem_node_high(NODE_DATA(nid), SECTION_MAP_BYTES, PAGE_SIZE,
                                            BOOTMEM_LOW_LIMIT);
}

static void __init report_map_failure(struct mem_section* ms)
{
    printk(KERN_ERR "%s: sparsemem memory map backing failed some memory will not be "
                    "available.\n", "sparse_early_mem_map_alloc");
    ms->section_map = 0;
}

extern "C" void __init sparse_mem_maps_populate_node(page** map_map, unsigned long pnum_begin,
                                                     unsigned long pnum_end,
                                                     unsigned long map_count, int nodeid)
{
    char* map = (char*)__alloc_bootmem_node_high(NODE_DATA(nodeid), SECTION_MAP_BYTES * map_count,
                                                 PAGE_SIZE, BOOTMEM_LOW_LIMIT);
    if (map) {
        for (unsigned long pnum = pnum_begin; pnum < pnum_end; pnum++) {
            if (!present_section_nr(pnum))
                continue;
            map_map[pnum] = (page*)map;
            map += SECTION_MAP_BYTES;
        }
        return;
    }

    for (unsigned long pnum = pnum_begin; pnum < pnum_end; pnum++) {
        if (!present_section_nr(pnum))
            continue;
        map_map[pnum] = sparse_mem_map_populate(pnum, nodeid);
        if (map_map[pnum])
            continue;
        report_map_failure(&mem_section[pnum]);
    }
}

static page* __init sparse_early_mem_map_alloc(unsigned long pnum)
{
    struct mem_section* ms = &mem_section[pnum];
    page* map = sparse_mem_map_populate(pnum, sparse_early_nid(ms));
    if (map)
        return map;
    report_map_failure(ms);
    return nullptr;
}

// Gives every present section its page array and pageblock bitmap.  The
// bitmaps are taken first, one block per run of sections of one node, so
// that the small blocks do not end up between the 2 MB arrays.
extern "C" void __init sparse_init(void)
{
    const unsigned long size = sizeof(unsigned long*) * NR_MEM_SECTIONS;
    unsigned long** usemap_map =
        (unsigned long**)__alloc_bootmem(size, SMP_CACHE_BYTES, BOOTMEM_LOW_LIMIT);
    if (!usemap_map)
        panic("can not allocate usemap_map\n");

    long pnum_begin = -1;
    int nodeid_begin = 0;
    unsigned long map_count = 0;
    for (unsigned long pnum = 0; pnum < NR_MEM_SECTIONS; pnum++) {
        if (!present_section_nr(pnum))
            continue;
        int nodeid = sparse_early_nid(&mem_section[pnum]);
        if (pnum_begin >= 0 && nodeid == nodeid_begin) {
            map_count++;
            continue;
        }
        if (pnum_begin >= 0)
            sparse_early_usemaps_alloc_node(usemap_map, pnum_begin, pnum, map_count,
                                            nodeid_begin);
        nodeid_begin = nodeid;
        pnum_begin = pnum;
        map_count = 1;
    }
    if (pnum_begin >= 0)
        sparse_early_usemaps_alloc_node(usemap_map, pnum_begin, NR_MEM_SECTIONS, map_count,
                                        nodeid_begin);

    for (unsigned long pnum = 0; pnum < NR_MEM_SECTIONS; pnum++) {
        if (!present_section_nr(pnum))
            continue;
        unsigned long* usemap = usemap_map[pnum];
        if (!usemap)
            continue;
        page* map = sparse_early_mem_map_alloc(pnum);
        if (!map)
            continue;
        sparse_init_one_section(&mem_section[pnum], pnum, map, usemap);
    }

    vmemmap_populate_print_last();
    free_bootmem(__pa(usemap_map), size);
}

static void dump_page_flags(unsigned long flags)
{
    const char* delim = "";

    printk(KERN_ALERT "page flags: %#lx(", flags);
    flags &= PAGE_FLAGS_MASK;
    for (size_t i = 0; i < ARRAY_SIZE(pageflag_names) && flags; i++) {
        unsigned long mask = pageflag_names[i].mask;
        if ((flags & mask) != mask)
            continue;
        flags &= ~mask;
        pr_cont("%s%s", delim, pageflag_names[i].name);
        delim = "|";
    }
    if (flags)
        pr_cont("%s%#lx", delim, flags);
    pr_cont(")\n");
}

extern "C" void dump_page(page* page)
{
    printk(KERN_ALERT "page:%p count:%d mapcount:%d mapping:%p index:%#lx\n", page,
           atomic_read(&page->_count), page_mapcount(page), page->mapping, page->index);
    dump_page_flags(page->flags);
}

// /sys/kernel/mm, for the subsystems that hang their attributes below it.
extern "C" int __init mm_sysfs_init(void)
{
    mm_kobj = kobject_create_and_add("mm", kernel_kobj);
    if (!mm_kobj)
        return -ENOMEM;
    return 0;
}
device_initcall(mm_sysfs_init);

EXPORT_SYMBOL(mm_kobj);
