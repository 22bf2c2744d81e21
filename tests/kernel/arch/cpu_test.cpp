// Processor identification and the record it fills.
#include <asm/cpu-features.h>
#include <asm/cpu-info.h>
#include <drelm/ktest.h>

KTEST(cpu, identification_rows)
{
    // Config0 bit 17 set: no secondary cache (the R4x00 "PC" models).
    constexpr u32 NO_SC = 1u << 17;
    const struct {
        u32 prid;
        u32 type;
        const char* name;
        u32 config0 = 0x80000083;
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
        // Legacy company-0 rows.
        {0x00000110, CPU_R2000, "R2000"},
        {0x00000230, CPU_R3000A, "R3000A"},
        {0x00000220, CPU_R3000, "R3000"},
        {0x00000300, CPU_R6000, "R6000"},
        {0x00000600, CPU_R6000A, "R6000A"},
        {0x00000430, CPU_R4000SC, "R4000SC"},
        {0x00000430, CPU_R4000PC, "R4000PC", 0x80000083 | NO_SC},
        {0x00000440, CPU_R4400SC, "R4400SC"},
        {0x00000440, CPU_R4400PC, "R4400PC", 0x80000083 | NO_SC},
        {0x00000b22, CPU_R4300, "R4300"},
        {0x00000c50, CPU_VR4111, "NEC VR4111"},
        {0x00000c61, CPU_VR4121, "NEC VR4121"},
        {0x00000c72, CPU_VR4122, "NEC VR4122"},
        {0x00000c73, CPU_VR4181A, "NEC VR4181A"},
        {0x00000c83, CPU_VR4131, "NEC VR4131"},
        {0x00000c84, CPU_VR4133, "NEC VR4133"},
        {0x00000c20, CPU_VR41XX, "NEC Vr41xx"},
        {0x00001000, CPU_R8000, "RM8000"},
        {0x00002010, CPU_R4600, "R4600"},
        {0x00002100, CPU_R4700, "R4700"},
        {0x00002210, CPU_TX3912, "TX3912"},
        {0x00002230, CPU_TX3922, "TX3922"},
        {0x00002244, CPU_TX3927, "TX3927"},
        {0x00002320, CPU_R5000, "R5000"},
        {0x00002700, CPU_RM7000, "RM7000"},
        {0x00002800, CPU_NEVADA, "Nevada"},
        {0x00003400, CPU_RM9000, "RM9000"},
        {0x00000900, CPU_R10000, "R10000"},
        {0x00000e00, CPU_R12000, "R12000"},
        {0x00000f00, CPU_R14000, "R14000"},
        {0x00005400, CPU_R5432, "R5432"},
        {0x00005500, CPU_R5500, "R5500"},
        {0x00002d30, CPU_R49XX, "R49XX"},
        {0x00006302, CPU_LOONGSON2, "ICT Loongson-2"},
        {0x00006303, CPU_LOONGSON2, "ICT Loongson-2"},
        {0x00004220, CPU_LOONGSON1, "Loongson 1B"},
        {0x00004221, CPU_UNKNOWN, nullptr},
        {0x00007700, CPU_UNKNOWN, nullptr},
    };
    for (const auto& c : cases) {
        const char* name;
        bool ok = KEXPECT_EQ(mips_cpu_type_of(c.prid, c.config0, &name), c.type);
        ok = KEXPECT_STREQ(name, c.name) && ok;
        if (!ok)
            ktest_fail(__ktest, __FILE__, __LINE__, "PRId %08x", c.prid);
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
