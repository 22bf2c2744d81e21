// Processor identification and the record it fills.
#include <asm/cpu-features.h>
#include <asm/cpu-info.h>
#include <drelm/ktest.h>

KTEST(cpu, identification_rows)
{
    const struct {
        u32 prid;
        u32 type;
        const char* name;
    } cases[] = {
        {0x0002a03f, CPU_QMIPS1200, "Quarnell QMIPS1200"},
        {0x0002a040, CPU_QMIPS1300, "Qrnl1300"},
        {0x0002a044, CPU_QMIPS1300, "Qrnl1300"},
        {0x0002a06f, CPU_QMIPS1300, "Qrnl1300"},
        {0x0002a070, CPU_QMIPS1200, "Quarnell QMIPS1200"},
        {0x00020000, CPU_QMIPS1100, "Quarnell QMIPS1100"},
        {0x00024000, CPU_QMIPS1000, "Quarnell QMIPS1000"},
        {0x00025a00, CPU_QMIPS1400, "Quarnell QMIPS1400"},
        {0x00019500, CPU_QRNL1300_MIPS, "Qrnl1300"},
        {0x00029900, CPU_UNKNOWN, nullptr},
        {0x00ee0000, CPU_UNKNOWN, nullptr},
    };
    for (const auto& c : cases) {
        const char* name;
        KEXPECT_EQ(mips_cpu_type_of(c.prid, &name), c.type);
        KEXPECT_STREQ(name, c.name);
    }
}

// The emulated board's core: MIPS32 release 1 with TLB and ll/sc, no FPU.
KTEST(cpu, boot_cpu_record)
{
    const cpuinfo_mips& c = cpu_data[0];
    KEXPECT_EQ(c.prid, 0x0002a044u);
    KEXPECT_EQ(c.cpu_type, (u32)CPU_QMIPS1300);
    KEXPECT_EQ(c.isa_levels, 0x23u);
    KEXPECT_EQ(c.options & 0x1228b, 0x1228bu);
    KEXPECT_EQ(c.options & MIPS_CPU_FPU, 0u);
    KEXPECT_EQ(c.fir, 0u);
    KEXPECT_EQ(c.tlb_entries, 32);
    KEXPECT_EQ(c.shadow_sets, 1);
    KEXPECT_EQ(c.scache.flags & MIPS_CACHE_NOT_PRESENT, (u8)MIPS_CACHE_NOT_PRESENT);
    KEXPECT_STREQ(__cpu_name[0], "Qrnl1300");
    KEXPECT_STREQ(__elf_platform, "qmips1300");
}

KTEST_STAGE(KTEST_CORE, cpu, idles_in_r4k_wait)
{
    KEXPECT_EQ((void*)cpu_wait, (void*)r4k_wait);
}
