// Memory start-up on the architecture side: the zero page, and the release
// of start-up memory to the page allocator.
#include <asm/cpu-features.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <drelm/gfp.h>
#include <drelm/kernel.h>
#include <drelm/ktest.h>
#include <drelm/mm.h>
#include <drelm/string.h>

KTEST_STAGE(KTEST_CORE, meminit, zero_page)
{
    // One zero page on a core without virtual-coherency exceptions.
    KASSERT_EQ(cpu_has_vce, 0);
    KEXPECT_EQ(zero_page_mask, 0UL);
    KASSERT_EQ(empty_zero_page != 0, true);
    KEXPECT_EQ(empty_zero_page & (PAGE_SIZE - 1), 0UL);
    page* zp = virt_to_page((void*)empty_zero_page);
    KEXPECT_EQ(PageReserved(zp), true);
    const u8* bytes = (const u8*)empty_zero_page;
    unsigned long nonzero = 0;
    for (unsigned long i = 0; i < PAGE_SIZE; i++)
        nonzero += bytes[i] != 0;
    KEXPECT_EQ(nonzero, 0UL);
    KEXPECT_EQ(ZERO_PAGE(0x00403123), zp);
}

KTEST_STAGE(KTEST_CORE, meminit, released_ranges_skip_partial_pages)
{
    // Two pages held as start-up memory is: reserved, outside the
    // allocator.
    page* pg = alloc_pages(GFP_KERNEL, 1);
    KASSERT_EQ(pg != nullptr, true);
    split_page(pg, 1);
    u8* first = (u8*)page_address(pg);
    u8* second = (u8*)page_address(pg + 1);
    memset(first, 0x5a, 2 * PAGE_SIZE);
    SetPageReserved(pg);
    SetPageReserved(pg + 1);

    // A range that starts 100 bytes into the first page: only the second,
    // whole page is released, poisoned; the size reported is the whole
    // byte difference.
    const unsigned long before = totalram_pages;
    const unsigned long start = __pa((unsigned long)first);
    free_init_pages("test range", start + 100, start + 2 * PAGE_SIZE);
    KEXPECT_EQ(totalram_pages, before + 1);
    KEXPECT_EQ(PageReserved(pg), true);
    KEXPECT_EQ(PageReserved(pg + 1), false);
    KEXPECT_EQ(first[0], 0x5a);
    KEXPECT_EQ(first[PAGE_SIZE - 1], 0x5a);
    KEXPECT_EQ(second[PAGE_SIZE / 2], 0xcc);

    // The first page goes back as it came.
    ClearPageReserved(pg);
    __free_page(pg);
}
