// Memory start-up on the architecture side: the zones at the end of the
// architecture set-up, the hand-over of boot memory with the memory report,
// the zero pages, and the release of start-up memory and the RAM disk.
#include <asm/bootinfo.h>
#include <asm/cpu-features.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <drelm/bootmem.h>
#include <drelm/gfp.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/mm.h>
#include <drelm/string.h>
#include <drelm/vmstat.h>
#include <drelm/export.h>

extern "C" {
extern char _text[], _etext[], _edata[];

unsigned long empty_zero_page;
unsigned long zero_page_mask;
}

namespace {

constexpr u8 POISON_FREE_INITMEM = 0xcc;

// The kernel view of an address being released: segment 0 below the
// upper-memory window, the window above it.
unsigned long release_phys(unsigned long kaddr)
{
    return kaddr < 0xc0000000UL ? kaddr - 0x80000000UL : kaddr - 0xa0000000UL;
}

}  // namespace

extern "C" {

void __init paging_init(void)
{
    pagetable_init();
    unsigned long max_zone_pfns[MAX_NR_ZONES] = {};
    max_zone_pfns[ZONE_NORMAL] = max_low_pfn;
    free_area_init_nodes(max_zone_pfns);
}

// One zero page per cache colour when the processor can take
// virtual-coherency exceptions, otherwise one.
static unsigned long __init setup_zero_pages(void)
{
    unsigned int order = cpu_has_vce ? 3 : 0;
    empty_zero_page = __get_free_pages(GFP_KERNEL | GFP_ZEROED, order);
    if (!empty_zero_page)
        panic("Oh boy, that early out of memory?");
    page* pg = virt_to_page((void*)empty_zero_page);
    split_page(pg, order);
    for (unsigned long i = 0; i < (1UL << order); i++, pg++)
        SetPageReserved(pg);
    zero_page_mask = ((PAGE_SIZE << order) - 1) & PAGE_MASK;
    return 1UL << order;
}

int page_is_ram(unsigned long pagenr)
{
    for (int i = 0; i < boot_mem_map.nr_map; i++) {
        const boot_mem_map_entry& e = boot_mem_map.map[i];
        if (e.type != BOOT_MEM_RAM && e.type != BOOT_MEM_INIT_RAM)
            continue;
        unsigned long start = PFN_UP(e.addr);
        unsigned long end = PFN_DOWN(e.addr + e.size);
        if (pagenr >= start && pagenr < end)
            return 1;
    }
    return 0;
}

// The whole page frames of map entry i that are RAM, below limit: false
// when there are none.
static bool __init ram_range(int i, unsigned long limit, unsigned long* start, unsigned long* end)
{
    const boot_mem_map_entry& e = boot_mem_map.map[i];
    if (e.type != BOOT_MEM_RAM && e.type != BOOT_MEM_INIT_RAM)
        return false;
    *start = PFN_UP(e.addr);
    *end = PFN_DOWN(e.addr + e.size);
    if (*end > limit)
        *end = limit;
    return *start < *end;
}

void __init mem_init(void)
{
    max_mapnr = max_low_pfn;
    high_memory = __va(max_low_pfn << PAGE_SHIFT);

    totalram_pages += free_all_bootmem();
    totalram_pages -= setup_zero_pages();

    // The map's RAM ranges page by page, each page once where two ranges
    // overlap: asking page_is_ram about every frame below max_low_pfn was
    // a twentieth of a test boot.
    unsigned long ram = 0, reserved = 0;
    for (int i = 0; i < boot_mem_map.nr_map; i++) {
        unsigned long start, end;
        if (!ram_range(i, max_low_pfn, &start, &end))
            continue;
        int earlier[BOOT_MEM_MAP_MAX], nr_earlier = 0;
        for (int j = 0; j < i; j++) {
            unsigned long s, e;
            if (ram_range(j, max_low_pfn, &s, &e) && s < end && start < e)
                earlier[nr_earlier++] = j;
        }
        for (unsigned long pfn = start; pfn < end; pfn++) {
            bool counted = false;
            for (int k = 0; k < nr_earlier && !counted; k++) {
                unsigned long s, e;
                ram_range(earlier[k], max_low_pfn, &s, &e);
                counted = pfn >= s && pfn < e;
            }
            if (counted || !pfn_valid(pfn))
                continue;
            ram++;
            if (PageReserved(pfn_to_page(pfn)))
                reserved++;
        }
    }
    num_physpages = ram;

    long free_pages = atomic_read(&vm_stat[NR_FREE_PAGES]);
    if (free_pages < 0)
        free_pages = 0;
    unsigned long codesize = _etext - _text;
    unsigned long datasize = _edata - _etext;
    unsigned long initsize = __init_end - __init_begin;
    printk(KERN_INFO "Memory: %luk/%luk available (%ldk kernel code, %ldk reserved, %ldk data, "
                     "%ldk init, %ldk highmem)\n",
           (unsigned long)free_pages << (PAGE_SHIFT - 10), ram << (PAGE_SHIFT - 10),
           (long)(codesize >> 10), (long)(reserved << (PAGE_SHIFT - 10)), (long)(datasize >> 10),
           (long)(initsize >> 10), 0L);
}

// Gives whole pages of [begin, end) to the page allocator, poisoned, and
// reports the byte size of the range as given.
void free_init_pages(const char* what, unsigned long begin, unsigned long end)
{
    for (unsigned long pfn = PFN_UP(begin); pfn < PFN_DOWN(end); pfn++) {
        page* pg = pfn_to_page(pfn);
        ClearPageReserved(pg);
        init_page_count(pg);
        memset(pfn_to_virt(pfn), POISON_FREE_INITMEM, PAGE_SIZE);
        __free_page(pg);
        totalram_pages++;
    }
    printk(KERN_INFO "Freeing %s: %ldk freed\n", what, (long)((end - begin) >> 10));
}

void free_initmem(void)
{
    prom_free_prom_memory();
    free_init_pages("unused kernel memory", __pa_symbol(__init_begin), __pa_symbol(__init_end));
}

void free_initrd_mem(unsigned long start, unsigned long end)
{
    free_init_pages("initrd memory", release_phys(start), release_phys(end));
}

int __virt_addr_valid(const volatile void* kaddr)
{
    return pfn_valid(PFN_DOWN(__pa(kaddr)));
}

}  // extern "C"

EXPORT_SYMBOL(__virt_addr_valid);
EXPORT_SYMBOL(empty_zero_page);
