// Memory boot options, given on this image's command line:
// "cca=5 ntlb=16 mem=64M@0x1000000 mem=32M@0x8000000 rd_size=0x1000
// rd_start=0x81100000".
#include <asm/bootinfo.h>
#include <asm/cacheflush.h>
#include <asm/mipsregs.h>
#include <asm/pgtable.h>
#include <drelm/ktest.h>
#include <drelm/mm.h>

KTEST_STAGE(KTEST_CORE, mm_options, cache_attribute_from_cca)
{
    KEXPECT_EQ(read_c0_config() & 7, 5U);
    KEXPECT_EQ(_page_cachable_default, 0x500UL);
    KEXPECT_EQ(pgprot_val(protection_map[1]), 0x503UL);
    KEXPECT_EQ(pgprot_val(protection_map[15]), 0x507UL);
    // The no-access protection keeps its fixed attribute.
    KEXPECT_EQ(pgprot_val(protection_map[0]), 0x301UL);
}

KTEST_STAGE(KTEST_CORE, mm_options, random_replacement_uses_the_last_16_entries)
{
    // 16 entries wired below the random ones, then the upper-memory window.
    KEXPECT_EQ(read_c0_wired(), 17U);
}

KTEST_STAGE(KTEST_CORE, mm_options, mem_replaces_the_firmware_ranges)
{
    // The two ranges, and the kernel's image that they leave out.
    KASSERT_EQ(boot_mem_map.nr_map, 3);
    KEXPECT_EQ(boot_mem_map.map[0].addr, 0x1000000U);
    KEXPECT_EQ(boot_mem_map.map[0].size, 0x4000000U);
    KEXPECT_EQ(boot_mem_map.map[1].addr, 0x8000000U);
    KEXPECT_EQ(boot_mem_map.map[1].size, 0x2000000U);
    KEXPECT_EQ(boot_mem_map.map[2].addr, 0x1000U);
    KEXPECT_EQ(max_low_pfn, 0xa000UL);
}

KTEST_STAGE(KTEST_CORE, mm_options, ram_disk_from_size_then_start)
{
    KEXPECT_EQ(initrd_start, 0x81100000UL);
    KEXPECT_EQ(initrd_end, 0x81101000UL);
    KEXPECT_EQ(initrd_below_start_ok, 1);
}
