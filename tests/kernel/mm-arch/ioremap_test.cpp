// Remapping device registers and reserved memory: the fixed segments for
// everything below 512 MB, kernel page tables for the rest.
#include <asm/io.h>
#include <asm/pgtable.h>
#include <drelm/gfp.h>
#include <drelm/ktest.h>
#include <drelm/mm.h>

KTEST_STAGE(KTEST_CORE, ioremap, fixed_segments)
{
    const struct {
        phys_addr_t phys;
        unsigned long size, flags;
        unsigned long expected;
    } cases[] = {
        {0x10400000, 0x100, _CACHE_UNCACHED, 0xb0400000},
        {0x10400000, 0x100, _CACHE_CACHABLE_NONCOHERENT, 0x90400000},
        {0x1ffff000, 0x1000, _CACHE_UNCACHED, 0xbffff000},
        {0x1ffff000, 0x1001, _CACHE_UNCACHED, 0},  // reaches 512 MB
        {0x10400000, 0, _CACHE_UNCACHED, 0},
        {0xfffff000, 0x2000, _CACHE_UNCACHED, 0},  // wraps
        {0x10400000, 0x100, 7UL << 8, 0},          // another attribute
    };
    for (const auto& c : cases)
        KEXPECT_EQ((unsigned long)plat_ioremap(c.phys, c.size, c.flags), c.expected);
    KEXPECT_EQ(plat_iounmap((void*)0xb0400000), 1);
    KEXPECT_EQ(plat_iounmap((void*)0xe0001000), 0);
    KEXPECT_EQ((unsigned long)ioremap(0x10400b00, 0x40), 0xb0400b00UL);
}

KTEST_STAGE(KTEST_CORE, ioremap, reserved_upper_memory_through_page_tables)
{
    unsigned long kaddr = __get_free_page(GFP_KERNEL);
    KASSERT_TRUE(kaddr != 0);
    phys_addr_t phys = __pa(kaddr);
    page* pg = virt_to_page((void*)kaddr);
    ((u32*)kaddr)[3] = 0x600dcafe;

    if (phys >= 0x20000000) {
        // Usable RAM may not be remapped; reserved RAM may.
        KEXPECT_TRUE(__ioremap(phys, PAGE_SIZE, _CACHE_CACHABLE_NONCOHERENT) == nullptr);
        SetPageReserved(pg);
        volatile u32* mapped = (volatile u32*)__ioremap(phys + 8, 8, _CACHE_CACHABLE_NONCOHERENT);
        KEXPECT_TRUE(mapped != nullptr);
        if (mapped) {
            KEXPECT_GE((unsigned long)mapped, 0xe0000000UL);
            KEXPECT_EQ((unsigned long)mapped & ~PAGE_MASK, 8UL);
            KEXPECT_EQ(mapped[1], 0x600dcafeU);
            mapped[0] = 0x12345678;
            KEXPECT_EQ(((u32*)kaddr)[2], 0x12345678U);
            __iounmap(mapped);
        }
        ClearPageReserved(pg);
    } else {
        ktest_fail(__ktest, __FILE__, __LINE__, "no page of upper memory to remap (%08lx)",
                   (unsigned long)phys);
    }
    free_page(kaddr);
}
