// Start-up on processors other than the board's, given to the emulator
// with --prid (and --config0): each identifies by its row of the table
// and carries that row's settings.  The emulated core is none of these
// processors, so the run ends once the identification is checked, before
// the code that drives the caches and the TLB by the processor's type.
#include <asm/cpu-features.h>
#include <asm/cpu-info.h>
#include <drelm/kernel.h>
#include <drelm/ktest.h>

KTEST(cpu_ids, identified_by_its_row)
{
    static const struct {
        u32 prid;
        u32 type;
        const char* name;
        const char* platform;
        u32 isa_levels;
        s32 tlb_entries;
    } rows[] = {
        {0x00000c50, CPU_VR4111, "NEC VR4111", nullptr, 0x7, 32},
        {0x00000c20, CPU_VR41XX, "NEC Vr41xx", nullptr, 0x7, 32},
        {0x00000440, CPU_R4400PC, "R4400PC", nullptr, 0x7, 48},
        {0x00002244, CPU_TX3927, "TX3927", nullptr, 0x1, 64},
        {0x00006303, CPU_LOONGSON2, "ICT Loongson-2", "loongson2f", 0x7, 64},
        {0x00004220, CPU_LOONGSON1, "Loongson 1B", nullptr, 0x23, 32},
        {0x00019300, CPU_24K, "MIPS 24Kc", nullptr, 0x23, 32},
    };
    const cpuinfo_mips& c = cpu_data[0];
    const auto* row = &rows[0];
    while (row < rows + ARRAY_SIZE(rows) && row->prid != c.prid)
        row++;
    if (!KEXPECT_TRUE(row < rows + ARRAY_SIZE(rows)))
        return;
    KEXPECT_EQ(c.cpu_type, row->type);
    KEXPECT_STREQ(__cpu_name[0], row->name);
    KEXPECT_STREQ(__elf_platform, row->platform);
    KEXPECT_EQ(c.isa_levels, row->isa_levels);
    KEXPECT_EQ(c.tlb_entries, row->tlb_entries);
}

// Ends the run here: the remaining stages have no cases, so this reports
// and restarts the machine.
KTEST(cpu_ids, zz_end_after_identification)
{
    ktest_finish();
}
