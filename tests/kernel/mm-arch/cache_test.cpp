// What the cache and memory start-up left behind on the default board
// (32 KB 2-way caches with 64-byte lines, 512 MB of DRAM0, "qmem=232M"),
// and the cacheflush system call.
#include <asm/bootinfo.h>
#include <asm/cacheflush.h>
#include <asm/cpu-features.h>
#include <asm/mipsregs.h>
#include <asm/page-gen.h>
#include <asm/pgtable.h>
#include <asm/qmem.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <drelm/errno.h>
#include <drelm/gfp.h>
#include <drelm/ktest.h>
#include <drelm/mm.h>
#include <drelm/string.h>

extern "C" {
extern u32 except_vec2_generic[];
}

KTEST_STAGE(KTEST_CORE, cache, geometry_of_the_default_board)
{
    const cpuinfo_mips& c = current_cpu_data;
    const cache_desc* caches[] = {&c.icache, &c.dcache};
    for (const cache_desc* d : caches) {
        KEXPECT_EQ(d->line_size, 64);
        KEXPECT_EQ(d->ways, 2);
        KEXPECT_EQ(d->sets, 256);
        KEXPECT_EQ(d->way_size, 16384U);
        KEXPECT_EQ(d->way_bit, 14);
    }
    KEXPECT_EQ(icache_size, 32768UL);
    KEXPECT_EQ(dcache_size, 32768UL);
    KEXPECT_EQ(scache_size, 0UL);
    KEXPECT_EQ(c.dcache.flags & (MIPS_CACHE_ALIASES | MIPS_CACHE_PINDEX), (u8)MIPS_CACHE_ALIASES);
    KEXPECT_EQ(c.icache.flags & MIPS_CACHE_VTAG, 0);
    KEXPECT_TRUE(c.options & MIPS_CPU_PREFETCH);
    // A 16 KB way makes four colours of 4 KB pages.
    KEXPECT_EQ(shm_align_mask, 0x3fffUL);
}

KTEST_STAGE(KTEST_CORE, cache, cache_attribute_and_protections)
{
    KEXPECT_EQ(read_c0_config() & 7, 3U);
    KEXPECT_EQ(_page_cachable_default, 0x300UL);
    const unsigned long expected[16] = {
        0x301, 0x303, 0x303, 0x303, 0x303, 0x303, 0x303, 0x303,
        0x301, 0x303, 0x307, 0x307, 0x303, 0x303, 0x307, 0x307,
    };
    for (int i = 0; i < 16; i++)
        KEXPECT_EQ(pgprot_val(protection_map[i]), expected[i]);
}

KTEST_STAGE(KTEST_CORE, cache, installed_page_routines)
{
    // The generated routines end in jr ra and a no-op after 43 and 119 words.
    KEXPECT_EQ(__clear_page_start[41], 0x03e00008U);
    KEXPECT_EQ(__clear_page_start[42], 0U);
    KEXPECT_EQ(__copy_page_start[117], 0x03e00008U);

    unsigned long a = __get_free_page(GFP_KERNEL);
    unsigned long b = __get_free_page(GFP_KERNEL);
    KASSERT_TRUE(a && b);
    memset((void*)a, 0x77, PAGE_SIZE);
    for (unsigned long i = 0; i < PAGE_SIZE; i++)
        ((u8*)b)[i] = (u8)(i ^ (i >> 8));
    copy_page((void*)a, (void*)b);
    KEXPECT_MEMEQ((void*)a, (void*)b, PAGE_SIZE);
    clear_page((void*)b);
    bool zero = true;
    for (unsigned long i = 0; i < PAGE_SIZE / 4; i++)
        zero &= ((u32*)b)[i] == 0;
    KEXPECT_TRUE(zero);
    free_page(a);
    free_page(b);
}

KTEST_STAGE(KTEST_CORE, cache, cacheflush_checks_its_range)
{
    mm_segment_t fs = get_fs();
    set_fs(USER_DS);
    long empty = sys_cacheflush(0x7ffff000, 0, BCACHE);
    long beyond = sys_cacheflush(0x7ffff000, 0x2000, DCACHE);
    long huge = sys_cacheflush(0x10000000, 0x80000000, ICACHE);
    set_fs(fs);
    KEXPECT_EQ(empty, 0L);
    KEXPECT_EQ(beyond, (long)-EFAULT);
    KEXPECT_EQ(huge, (long)-EFAULT);

    // The whole data cache and the read-ahead buffer need no page tables.
    KEXPECT_EQ(qrnl_cacheflush(0, dcache_size, DCACHE), 0);
    KEXPECT_EQ(qrnl_cacheflush(0, 64, PREFETCH_BUFFER), 0);
    KEXPECT_EQ(qrnl_inv_prefetch(0, 0) & 0x100, 0U);

    qrnl_cache_info info;
    qrnl_get_cache_info(&info);
    KEXPECT_EQ(info.max_writeback, 64U);
    KEXPECT_EQ(info.max_writethrough, 256U);
    KEXPECT_EQ(info.prefetch_enabled, 1U);
}

KTEST_STAGE(KTEST_CORE, memory, boot_map_and_reserved_region)
{
    // DRAM0 of 512 MB: the first 256 MB at 0 and the rest at 512 MB.
    KASSERT_EQ(boot_mem_map.nr_map, 2);
    KEXPECT_EQ(boot_mem_map.map[0].addr, 0U);
    KEXPECT_EQ(boot_mem_map.map[0].size, 0x10000000U);
    KEXPECT_EQ(boot_mem_map.map[1].addr, 0x20000000U);
    KEXPECT_EQ(boot_mem_map.map[1].size, 0x10000000U);
    KEXPECT_EQ(max_low_pfn, 0x30000UL);

    // "qmem=232M" keeps 232 MB at the top of the first 256 MB.
    KASSERT_EQ(n_qmem_regions, 1);
    KEXPECT_EQ(qmem_regions[0].start, 24U << 20);
    KEXPECT_EQ(qmem_regions[0].size, 232U << 20);
    KEXPECT_EQ(qmem_regions[0].valid, 1);
    KEXPECT_EQ(qmem_find_region(24U << 20, PAGE_SIZE), 0);
    // Its pages never reached the page allocator.
    KEXPECT_TRUE(PageReserved(pfn_to_page((64U << 20) >> PAGE_SHIFT)));

    const struct {
        unsigned long pfn;
        int ram;
    } frames[] = {{0, 1}, {0xffff, 1}, {0x10000, 0}, {0x20000, 1}, {0x2ffff, 1}, {0x30000, 0}};
    for (const auto& f : frames)
        KEXPECT_EQ(page_is_ram(f.pfn), f.ram);

    KEXPECT_EQ(__virt_addr_valid((void*)0x80001000), 1);
    KEXPECT_EQ(__virt_addr_valid((void*)0xc0001000), 1);
    KEXPECT_EQ(__virt_addr_valid((void*)0xe0001000), 0);
    KEXPECT_EQ((unsigned long)high_memory, 0xd0000000UL);
}

KTEST_STAGE(KTEST_CORE, cache, cache_error_vector_is_installed_uncached)
{
    // The vector makes kernel segment 0 uncached and goes to the report.
    const u32* vec = (const u32*)(((ebase & 0x1fffffff) | 0xa0000000) + 0x100);
    KEXPECT_MEMEQ(vec, except_vec2_generic, 10 * sizeof(u32));
    KEXPECT_EQ(vec[0], 0x401a8000U);  // mfc0 k0, Config
    KEXPECT_EQ(vec[4], 0x409a8000U);  // mtc0 k0, Config
}
