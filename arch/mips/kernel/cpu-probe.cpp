// Processor identification: the processor-id and Config registers into the
// CPU's record, its name and the ELF platform string.
#include <asm/cpu-features.h>
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <drelm/init.h>
#include <drelm/kernel.h>

extern "C" {
cpuinfo_mips cpu_data[NR_CPUS];
const char* __cpu_name[NR_CPUS];
const char* __elf_platform;
void (*cpu_wait)(void);
int nowait, mips_fpu_disabled, mips_dsp_disabled;
}

static int __init wait_disable(char*)
{
    nowait = 1;
    return 1;
}
__setup("nowait", wait_disable);

static int __init fpu_disable(char*)
{
    cpu_data[0].options &= ~MIPS_CPU_FPU;
    mips_fpu_disabled = 1;
    return 1;
}
__setup("nofpu", fpu_disable);

static int __init dsp_disable(char*)
{
    cpu_data[0].extensions &= ~(MIPS_ASE_DSP | MIPS_ASE_DSP2P);
    mips_dsp_disabled = 1;
    return 1;
}
__setup("nodsp", dsp_disable);

// ---------------------------------------------------------------------------
// The identification table.

enum class rev_test : u8 { any, in_range, below, at_least, equal };

// The R4000 and R4400 come with (SC) or without (PC) a secondary cache,
// which their Config register tells (bit 17 set: none).
enum class scache_test : u8 { any, absent, present };
constexpr u32 CONF_SC = 1u << 17;

struct cpu_row {
    u32 company;
    u8 imp;
    rev_test test;
    u8 rev_lo, rev_hi;
    u8 type;
    bool decode;  // decode the Config registers before applying the row
    const char* name;
    const char* platform;
    // Settings of legacy rows that do not decode Config registers.
    u32 isa_levels;
    u32 options;
    s32 tlb_entries;
    scache_test scache = scache_test::any;
};

#define LEGACY_R3K (MIPS_CPU_TLB | MIPS_CPU_3K_CACHE | MIPS_CPU_NOFPUEX)
#define LEGACY_R4K (MIPS_CPU_TLB | MIPS_CPU_4KEX | MIPS_CPU_4K_CACHE | MIPS_CPU_FPU | MIPS_CPU_32FPR | MIPS_CPU_WATCH | MIPS_CPU_VCE | MIPS_CPU_LLSC)
#define LEGACY_R5K (MIPS_CPU_TLB | MIPS_CPU_4KEX | MIPS_CPU_4K_CACHE | MIPS_CPU_FPU | MIPS_CPU_32FPR | MIPS_CPU_LLSC)
#define LEGACY_VR41 (MIPS_CPU_TLB | MIPS_CPU_4KEX | MIPS_CPU_4K_CACHE)
#define LEGACY_TX39 (MIPS_CPU_TLB | MIPS_CPU_TX39_CACHE)
#define LEGACY_R6K (MIPS_CPU_TLB | MIPS_CPU_FPU)
#define ISA_I MIPS_CPU_ISA_I
#define ISA_II (MIPS_CPU_ISA_I | MIPS_CPU_ISA_II)
#define ISA_III (ISA_II | MIPS_CPU_ISA_III)
#define ISA_IV (ISA_III | MIPS_CPU_ISA_IV)

static constexpr cpu_row cpu_rows[] = {
    // Company 2: the SoC's own cores.
    {PRID_COMP_QUARNELL, 0x00, rev_test::any, 0, 0, CPU_QMIPS1100, true, "Quarnell QMIPS1100", "qmips1100", 0, 0, 0},
    {PRID_COMP_QUARNELL, 0x90, rev_test::any, 0, 0, CPU_QMIPS1100, true, "Quarnell QMIPS1100", "qmips1100", 0, 0, 0},
    {PRID_COMP_QUARNELL, 0x91, rev_test::any, 0, 0, CPU_QMIPS1100, true, "Quarnell QMIPS1100", "qmips1100", 0, 0, 0},
    {PRID_COMP_QUARNELL, 0x40, rev_test::any, 0, 0, CPU_QMIPS1000, true, "Quarnell QMIPS1000", "qmips1000", 0, 0, 0},
    {PRID_COMP_QUARNELL, 0x80, rev_test::any, 0, 0, CPU_QMIPS1000, true, "Quarnell QMIPS1000", "qmips1000", 0, 0, 0},
    {PRID_COMP_QUARNELL, 0xa0, rev_test::in_range, 0x40, 0x6f, CPU_QMIPS1300, true, "Qrnl1300", "qmips1300", 0, 0, 0},
    {PRID_COMP_QUARNELL, 0xa0, rev_test::any, 0, 0, CPU_QMIPS1200, true, "Quarnell QMIPS1200", "qmips1200", 0, 0, 0},
    {PRID_COMP_QUARNELL, 0x5a, rev_test::any, 0, 0, CPU_QMIPS1400, true, "Quarnell QMIPS1400", "qmips1400", 0, MIPS_CPU_ULRI, 0},

    // Company 1.
    {PRID_COMP_MIPS, 0x80, rev_test::any, 0, 0, CPU_4KC, true, "MIPS 4Kc", nullptr, 0, 0, 0},
    {PRID_COMP_MIPS, 0x84, rev_test::any, 0, 0, CPU_4KC, true, "MIPS 4Kc", nullptr, 0, 0, 0},
    {PRID_COMP_MIPS, 0x90, rev_test::any, 0, 0, CPU_4KEC, true, "MIPS 4KEc", nullptr, 0, 0, 0},
    {PRID_COMP_MIPS, 0x91, rev_test::any, 0, 0, CPU_4KSC, true, "MIPS 4KSc", nullptr, 0, 0, 0},
    {PRID_COMP_MIPS, 0x81, rev_test::any, 0, 0, CPU_5KC, true, "MIPS 5Kc", nullptr, 0, 0, 0},
    {PRID_COMP_MIPS, 0x89, rev_test::any, 0, 0, CPU_5KE, true, "MIPS 5KE", nullptr, 0, 0, 0},
    {PRID_COMP_MIPS, 0x82, rev_test::any, 0, 0, CPU_20KC, true, "MIPS 20Kc", nullptr, 0, 0, 0},
    {PRID_COMP_MIPS, 0x93, rev_test::any, 0, 0, CPU_24K, true, "MIPS 24Kc", nullptr, 0, 0, 0},
    {PRID_COMP_MIPS, 0x96, rev_test::any, 0, 0, CPU_24K, true, "MIPS 24KEc", nullptr, 0, 0, 0},
    {PRID_COMP_MIPS, 0x88, rev_test::any, 0, 0, CPU_25KF, true, "MIPS 25Kc", nullptr, 0, 0, 0},
    {PRID_COMP_MIPS, 0x95, rev_test::any, 0, 0, CPU_QRNL1300_MIPS, true, "Qrnl1300", nullptr, 0, 0, 0},
    {PRID_COMP_MIPS, 0x97, rev_test::any, 0, 0, CPU_74K, true, "MIPS 74Kc", nullptr, 0, 0, 0},
    {PRID_COMP_MIPS, 0x9a, rev_test::any, 0, 0, CPU_74K, true, "MIPS 1074Kc", nullptr, 0, 0, 0},
    {PRID_COMP_MIPS, 0x99, rev_test::any, 0, 0, CPU_1004K, true, "MIPS 1004Kc", nullptr, 0, 0, 0},
    {PRID_COMP_MIPS, 0x9b, rev_test::any, 0, 0, CPU_M14KC, true, "MIPS M14Kc", nullptr, 0, 0, 0},
    {PRID_COMP_MIPS, 0x9e, rev_test::any, 0, 0, CPU_M14KEC, true, "MIPS M14KEc", nullptr, 0, 0, 0},

    // Company 3.
    {PRID_COMP_ALCHEMY, 0x00, rev_test::any, 0, 0, CPU_ALCHEMY, true, "Au1000", nullptr, 0, 0, 0},
    {PRID_COMP_ALCHEMY, 0x01, rev_test::any, 0, 0, CPU_ALCHEMY, true, "Au1500", nullptr, 0, 0, 0},
    {PRID_COMP_ALCHEMY, 0x02, rev_test::any, 0, 0, CPU_ALCHEMY, true, "Au1100", nullptr, 0, 0, 0},
    {PRID_COMP_ALCHEMY, 0x03, rev_test::any, 0, 0, CPU_ALCHEMY, true, "Au1550", nullptr, 0, 0, 0},
    {PRID_COMP_ALCHEMY, 0x04, rev_test::equal, 0x03, 0, CPU_ALCHEMY, true, "Au1250", nullptr, 0, 0, 0},
    {PRID_COMP_ALCHEMY, 0x04, rev_test::equal, 0x04, 0, CPU_ALCHEMY, true, "Au1210", nullptr, 0, 0, 0},
    {PRID_COMP_ALCHEMY, 0x04, rev_test::any, 0, 0, CPU_ALCHEMY, true, "Au1200", nullptr, 0, 0, 0},
    {PRID_COMP_ALCHEMY, 0x05, rev_test::any, 0, 0, CPU_ALCHEMY, true, "Au1xxx", nullptr, 0, 0, 0},

    // Companies 4, 5, 6.
    {PRID_COMP_SIBYTE, 0x01, rev_test::any, 0, 0, CPU_SB1, true, "SiByte SB1", nullptr, 0, 0, 0},
    {PRID_COMP_SIBYTE, 0x11, rev_test::any, 0, 0, CPU_SB1A, true, "SiByte SB1A", nullptr, 0, 0, 0},
    {PRID_COMP_SANDCRAFT, 0x04, rev_test::any, 0, 0, CPU_SR71000, true, "Sandcraft SR71000", nullptr, 0, 0, 0},
    {PRID_COMP_NXP, 0x1a, rev_test::any, 0, 0, CPU_PR4450, true, "Philips PR4450", nullptr, 0, 0, 0},

    // Company 0x0c.
    {PRID_COMP_NETLOGIC, 0x91, rev_test::any, 0, 0, CPU_ALCHEMY, true, "Au1300", nullptr, 0, 0, 0},
    {PRID_COMP_NETLOGIC, 0x00, rev_test::any, 0, 0, CPU_XLR, true, "Netlogic XLR", nullptr, 0, 0, 0},
    {PRID_COMP_NETLOGIC, 0x80, rev_test::any, 0, 0, CPU_XLR, true, "Netlogic XLS", nullptr, 0, 0, 0},
    {PRID_COMP_NETLOGIC, 0x10, rev_test::any, 0, 0, CPU_XLP, true, "Netlogic XLP", nullptr, 0, 0, 0},

    // Company 0x0d.
    {PRID_COMP_CAVIUM, 0x00, rev_test::any, 0, 0, CPU_CAVIUM_OCTEON, true, "Cavium Octeon", "octeon", 0, 0, 0},
    {PRID_COMP_CAVIUM, 0x02, rev_test::any, 0, 0, CPU_CAVIUM_OCTEON_PLUS, true, "Cavium Octeon+", "octeon", 0, 0, 0},
    {PRID_COMP_CAVIUM, 0x0d, rev_test::any, 0, 0, CPU_CAVIUM_OCTEON2, true, "Cavium Octeon II", "octeon2", 0, 0, 0},

    // Company 0xd0.
    {PRID_COMP_INGENIC, 0x02, rev_test::any, 0, 0, CPU_JZRISC, true, "Ingenic JZRISC", nullptr, 0, 0, 0},

    // Company 0: legacy cores describe themselves.
    {PRID_COMP_LEGACY, 0x01, rev_test::any, 0, 0, CPU_R2000, false, "R2000", nullptr, ISA_I, LEGACY_R3K, 64},
    {PRID_COMP_LEGACY, 0x02, rev_test::equal, 0x30, 0, CPU_R3000A, false, "R3000A", nullptr, ISA_I, LEGACY_R3K, 64},
    {PRID_COMP_LEGACY, 0x02, rev_test::any, 0, 0, CPU_R3000, false, "R3000", nullptr, ISA_I, LEGACY_R3K, 64},
    {PRID_COMP_LEGACY, 0x03, rev_test::any, 0, 0, CPU_R6000, false, "R6000", nullptr, ISA_II, LEGACY_R6K, 32},
    {PRID_COMP_LEGACY, 0x04, rev_test::at_least, 0x40, 0, CPU_R4400PC, false, "R4400PC", nullptr, ISA_III, LEGACY_R4K, 48, scache_test::absent},
    {PRID_COMP_LEGACY, 0x04, rev_test::at_least, 0x40, 0, CPU_R4400SC, false, "R4400SC", nullptr, ISA_III, LEGACY_R4K, 48},
    {PRID_COMP_LEGACY, 0x04, rev_test::any, 0, 0, CPU_R4000PC, false, "R4000PC", nullptr, ISA_III, LEGACY_R4K, 48, scache_test::absent},
    {PRID_COMP_LEGACY, 0x04, rev_test::any, 0, 0, CPU_R4000SC, false, "R4000SC", nullptr, ISA_III, LEGACY_R4K, 48},
    {PRID_COMP_LEGACY, 0x06, rev_test::any, 0, 0, CPU_R6000A, false, "R6000A", nullptr, ISA_II, LEGACY_R6K, 32},
    {PRID_COMP_LEGACY, 0x0b, rev_test::any, 0, 0, CPU_R4300, false, "R4300", nullptr, ISA_III, LEGACY_R5K, 32},
    // The VR41xx series tells its members apart by the revision.
    {PRID_COMP_LEGACY, 0x0c, rev_test::in_range, 0x50, 0x5f, CPU_VR4111, false, "NEC VR4111", nullptr, ISA_III, LEGACY_VR41, 32},
    {PRID_COMP_LEGACY, 0x0c, rev_test::in_range, 0x60, 0x6f, CPU_VR4121, false, "NEC VR4121", nullptr, ISA_III, LEGACY_VR41, 32},
    {PRID_COMP_LEGACY, 0x0c, rev_test::in_range, 0x70, 0x72, CPU_VR4122, false, "NEC VR4122", nullptr, ISA_III, LEGACY_VR41, 32},
    {PRID_COMP_LEGACY, 0x0c, rev_test::in_range, 0x73, 0x7f, CPU_VR4181A, false, "NEC VR4181A", nullptr, ISA_III, LEGACY_VR41, 32},
    {PRID_COMP_LEGACY, 0x0c, rev_test::in_range, 0x80, 0x83, CPU_VR4131, false, "NEC VR4131", nullptr, ISA_III, LEGACY_VR41, 32},
    {PRID_COMP_LEGACY, 0x0c, rev_test::in_range, 0x84, 0x8f, CPU_VR4133, false, "NEC VR4133", nullptr, ISA_III, LEGACY_VR41 | MIPS_CPU_LLSC, 32},
    {PRID_COMP_LEGACY, 0x0c, rev_test::any, 0, 0, CPU_VR41XX, false, "NEC Vr41xx", nullptr, ISA_III, LEGACY_VR41, 32},
    {PRID_COMP_LEGACY, 0x10, rev_test::any, 0, 0, CPU_R8000, false, "RM8000", nullptr, ISA_IV, LEGACY_R5K, 384},
    {PRID_COMP_LEGACY, 0x20, rev_test::any, 0, 0, CPU_R4600, false, "R4600", nullptr, ISA_III, LEGACY_R5K, 48},
    {PRID_COMP_LEGACY, 0x21, rev_test::any, 0, 0, CPU_R4700, false, "R4700", nullptr, ISA_III, LEGACY_R5K, 48},
    // TX39: the TX3927 by the upper revision digit, the others by the whole.
    {PRID_COMP_LEGACY, 0x22, rev_test::in_range, 0x40, 0x4f, CPU_TX3927, false, "TX3927", nullptr, ISA_I, LEGACY_TX39, 64},
    {PRID_COMP_LEGACY, 0x22, rev_test::equal, 0x30, 0, CPU_TX3922, false, "TX3922", nullptr, ISA_I, LEGACY_TX39, 32},
    {PRID_COMP_LEGACY, 0x22, rev_test::any, 0, 0, CPU_TX3912, false, "TX3912", nullptr, ISA_I, LEGACY_TX39, 32},
    {PRID_COMP_LEGACY, 0x23, rev_test::any, 0, 0, CPU_R5000, false, "R5000", nullptr, ISA_IV, LEGACY_R5K, 48},
    {PRID_COMP_LEGACY, 0x27, rev_test::any, 0, 0, CPU_RM7000, false, "RM7000", nullptr, ISA_IV, LEGACY_R5K, 48},
    {PRID_COMP_LEGACY, 0x28, rev_test::any, 0, 0, CPU_NEVADA, false, "Nevada", nullptr, ISA_IV, LEGACY_R5K, 48},
    {PRID_COMP_LEGACY, 0x34, rev_test::any, 0, 0, CPU_RM9000, false, "RM9000", nullptr, ISA_IV, LEGACY_R5K, 48},
    {PRID_COMP_LEGACY, 0x09, rev_test::any, 0, 0, CPU_R10000, false, "R10000", nullptr, ISA_IV, LEGACY_R5K, 64},
    {PRID_COMP_LEGACY, 0x0e, rev_test::any, 0, 0, CPU_R12000, false, "R12000", nullptr, ISA_IV, LEGACY_R5K, 64},
    {PRID_COMP_LEGACY, 0x0f, rev_test::any, 0, 0, CPU_R14000, false, "R14000", nullptr, ISA_IV, LEGACY_R5K, 64},
    {PRID_COMP_LEGACY, 0x54, rev_test::any, 0, 0, CPU_R5432, false, "R5432", nullptr, ISA_IV, LEGACY_R5K, 48},
    {PRID_COMP_LEGACY, 0x55, rev_test::any, 0, 0, CPU_R5500, false, "R5500", nullptr, ISA_IV, LEGACY_R5K, 48},
    {PRID_COMP_LEGACY, 0x2d, rev_test::any, 0, 0, CPU_R49XX, false, "R49XX", nullptr, ISA_III, LEGACY_R5K, 48},
    {PRID_COMP_LEGACY, 0x63, rev_test::equal, 0x02, 0, CPU_LOONGSON2, false, "ICT Loongson-2", "loongson2e", ISA_III, LEGACY_R5K, 64},
    {PRID_COMP_LEGACY, 0x63, rev_test::equal, 0x03, 0, CPU_LOONGSON2, false, "ICT Loongson-2", "loongson2f", ISA_III, LEGACY_R5K, 64},
    {PRID_COMP_LEGACY, 0x63, rev_test::any, 0, 0, CPU_LOONGSON2, false, "ICT Loongson-2", nullptr, ISA_III, LEGACY_R5K, 64},
    {PRID_COMP_LEGACY, 0x42, rev_test::equal, 0x20, 0, CPU_LOONGSON1, true, "Loongson 1B", nullptr, 0, 0, 0},
};

static bool row_matches(const cpu_row& r, u32 prid, u32 config0)
{
    if ((prid & PRID_COMP_MASK) != r.company || ((prid & PRID_IMP_MASK) >> 8) != r.imp)
        return false;
    if (r.scache == scache_test::absent && !(config0 & CONF_SC))
        return false;
    if (r.scache == scache_test::present && (config0 & CONF_SC))
        return false;
    const u32 rev = prid & PRID_REV_MASK;
    switch (r.test) {
    case rev_test::any:
        return true;
    case rev_test::in_range:
        return rev >= r.rev_lo && rev <= r.rev_hi;
    case rev_test::below:
        return rev < r.rev_lo;
    case rev_test::at_least:
        return rev >= r.rev_lo;
    case rev_test::equal:
        return rev == r.rev_lo;
    }
    return false;
}

static const cpu_row* find_cpu_row(u32 prid, u32 config0)
{
    for (const cpu_row& r : cpu_rows)
        if (row_matches(r, prid, config0))
            return &r;
    return nullptr;
}

extern "C" u32 mips_cpu_type_of(u32 prid, u32 config0, const char** name)
{
    const cpu_row* r = find_cpu_row(prid, config0);
    *name = r ? r->name : nullptr;
    return r ? r->type : CPU_UNKNOWN;
}

// ---------------------------------------------------------------------------
// Config decoding.

static void set_isa(cpuinfo_mips* c, unsigned int isa) { c->isa_levels |= isa; }

static unsigned int decode_config0(cpuinfo_mips* c)
{
    unsigned int config0 = read_c0_config();
    if (((config0 >> 7) & 7) == 1)
        c->options |= MIPS_CPU_TLB;
    unsigned int isa = (config0 >> 13) & 3;
    unsigned int rev = (config0 >> 10) & 7;
    if (isa == 0 && rev == 0)
        set_isa(c, MIPS_CPU_ISA_M32R1 | ISA_II);
    else if (isa == 0 && rev == 1)
        set_isa(c, MIPS_CPU_ISA_M32R2 | MIPS_CPU_ISA_M32R1 | ISA_II);
    else if (isa == 2 && rev == 0)
        set_isa(c, MIPS_CPU_ISA_M64R1 | MIPS_CPU_ISA_M32R1 | ISA_IV | MIPS_CPU_ISA_V);
    else if (isa == 2 && rev == 1)
        set_isa(c, MIPS_CPU_ISA_M64R2 | MIPS_CPU_ISA_M64R1 | MIPS_CPU_ISA_M32R2 | MIPS_CPU_ISA_M32R1 |
                       ISA_IV | MIPS_CPU_ISA_V);
    else
        panic("Unsupported ISA type, c0.config0: %d.", config0);
    return config0 & 0x80000000;
}

static unsigned int decode_config1(cpuinfo_mips* c)
{
    unsigned int config1 = read_c0_config1();
    if (config1 & (1 << 0))
        c->options |= MIPS_CPU_FPU | MIPS_CPU_32FPR;
    if (config1 & (1 << 1))
        c->options |= MIPS_CPU_EJTAG;
    if (config1 & (1 << 2))
        c->extensions |= MIPS_ASE_MIPS16;
    if (config1 & (1 << 3))
        c->options |= MIPS_CPU_WATCH;
    if (config1 & (1 << 5))
        c->extensions |= MIPS_ASE_MDMX;
    if (cpu_data[0].options & MIPS_CPU_TLB)
        c->tlb_entries = ((config1 >> 25) & 0x3f) + 1;
    return config1 & 0x80000000;
}

static unsigned int decode_config2(cpuinfo_mips* c)
{
    unsigned int config2 = read_c0_config2();
    c->scache.flags = (config2 & 0xf0) ? 0 : MIPS_CACHE_NOT_PRESENT;
    return config2 & 0x80000000;
}

static unsigned int decode_config3(cpuinfo_mips* c)
{
    static constexpr struct { u8 bit; u32 ext; u32 opt; } config3_bits[] = {
        {1, MIPS_ASE_SMARTMIPS, MIPS_CPU_RIXI}, {2, MIPS_ASE_MIPSMT, 0}, {5, 0, MIPS_CPU_VINT},
        {6, 0, MIPS_CPU_VEIC}, {10, MIPS_ASE_DSP, 0}, {11, MIPS_ASE_DSP2P, 0},
        {12, 0, MIPS_CPU_RIXI}, {13, 0, MIPS_CPU_ULRI}, {23, MIPS_ASE_VZ, 0},
    };
    unsigned int config3 = read_c0_config3();
    for (const auto& b : config3_bits) {
        if (config3 & (1u << b.bit)) {
            c->extensions |= b.ext;
            c->options |= b.opt;
        }
    }
    if (config3 & (3u << 14))
        c->options |= MIPS_CPU_MICROMIPS;
    return config3 & 0x80000000;
}

static void decode_config4(cpuinfo_mips* c)
{
    unsigned int config4 = __read_32bit_c0_register(16, 4);
    if ((config4 & (3u << 14)) == (1u << 14) && (cpu_data[0].options & MIPS_CPU_TLB))
        c->tlb_entries += (config4 & 0xff) * 64;
    c->kscratch_mask = (config4 >> 16) & 0xff;
}

extern "C" void decode_configs(cpuinfo_mips* c)
{
    c->options = MIPS_CPU_4KEX | MIPS_CPU_4K_CACHE | MIPS_CPU_COUNTER | MIPS_CPU_DIVEC | MIPS_CPU_LLSC |
                 MIPS_CPU_MCHECK;
    c->scache.flags = MIPS_CACHE_NOT_PRESENT;

    bool ok = decode_config0(c);
    if (ok)
        ok = decode_config1(c);
    if (ok)
        ok = decode_config2(c);
    if (ok)
        ok = decode_config3(c);
    if (ok)
        decode_config4(c);

    mips_probe_watch_registers(c);
}

static void report_unknown(cpuinfo_mips* c)
{
    switch (c->prid & PRID_COMP_MASK) {
    case PRID_COMP_LEGACY:
        if (((c->prid & PRID_IMP_MASK) >> 8) == 0x0c)
            printk(KERN_INFO "Unexpected CPU of NEC VR4100 series\n");
        break;
    case PRID_COMP_NETLOGIC:
        printk(KERN_INFO "Unknown Netlogic chip id [%02x]!\n", (c->prid & PRID_IMP_MASK) >> 8);
        break;
    case PRID_COMP_CAVIUM:
        printk(KERN_INFO "Unknown Octeon chip!\n");
        break;
    case PRID_COMP_INGENIC:
        panic("Unknown Ingenic Processor ID!");
    }
}

extern "C" void cpu_probe(void)
{
    unsigned int cpu = current_thread_info()->cpu;
    cpuinfo_mips* c = &cpu_data[cpu];

    c->fir = 0;
    c->cpu_type = CPU_UNKNOWN;
    c->prid = read_c0_prid();
    __cpu_name[cpu] = nullptr;

    const cpu_row* row = find_cpu_row(c->prid, read_c0_config());

    const u32 company = c->prid & PRID_COMP_MASK;
    const bool known_company = company == PRID_COMP_MIPS || company == PRID_COMP_QUARNELL ||
                               company == PRID_COMP_ALCHEMY || company == PRID_COMP_SIBYTE ||
                               company == PRID_COMP_SANDCRAFT || company == PRID_COMP_NXP ||
                               company == PRID_COMP_NETLOGIC || company == PRID_COMP_CAVIUM ||
                               company == PRID_COMP_INGENIC;
    if (known_company || (row && row->decode))
        decode_configs(c);

    if (row) {
        c->cpu_type = row->type;
        __cpu_name[cpu] = row->name;
        if (cpu == 0 && row->platform)
            __elf_platform = row->platform;
        if (!row->decode) {
            c->isa_levels = row->isa_levels;
            c->options = row->options;
            c->tlb_entries = row->tlb_entries;
        } else {
            c->options |= row->options;
        }
        // The series' catch-all row still names the processor, but says
        // that the revision was not expected.
        if (row->type == CPU_VR41XX)
            report_unknown(c);
    } else {
        report_unknown(c);
    }

    // Nothing can run on a processor the kernel does not know.
    BUG_ON(!__cpu_name[cpu]);
    BUG_ON(c->cpu_type == CPU_UNKNOWN);

    if (mips_fpu_disabled)
        c->options &= ~MIPS_CPU_FPU;
    if (mips_dsp_disabled)
        c->extensions &= ~(MIPS_ASE_DSP | MIPS_ASE_DSP2P);

    if (c->options & MIPS_CPU_FPU) {
        unsigned int status = read_c0_status();
        write_c0_status(status | ST0_CU1);
        unsigned int fir;
        __asm__ __volatile__(".set push\n\t.set hardfloat\n\tcfc1 %0, $0\n\t.set pop" : "=r"(fir));
        write_c0_status(status);
        c->fir = fir;
        if ((c->isa_levels & (MIPS_CPU_ISA_M32R1 | MIPS_CPU_ISA_M32R2 | MIPS_CPU_ISA_M64R1 |
                              MIPS_CPU_ISA_M64R2)) &&
            (fir & (1u << 19)))
            c->extensions |= MIPS_ASE_MIPS3D;
    }

    c->shadow_sets = 1;
}

extern "C" void cpu_report(void)
{
    cpuinfo_mips* c = &current_cpu_data;
    printk(KERN_INFO "CPU revision is: %08x (%s)\n", c->prid, cpu_name_string());
    if (c->options & MIPS_CPU_FPU)
        printk(KERN_INFO "FPU revision is: %08x\n", c->fir);
}

// ---------------------------------------------------------------------------
// The idle routine and the erratum setting.

struct wait_row {
    u8 type;
    void (*routine)(void);
};

extern "C" void __init check_wait(void)
{
    static constexpr u8 r4k_wait_types[] = {
        CPU_R4310, CPU_R6000A, CPU_R8000, CPU_R10000, CPU_R12000, CPU_R14000, CPU_R4640, CPU_R4650,
        CPU_4KC, CPU_4KEC, CPU_4KSC, CPU_PR4450, CPU_QMIPS1100, CPU_QMIPS1200, CPU_QMIPS1300,
        CPU_QMIPS1400, CPU_JZRISC, CPU_LOONGSON1, CPU_5KC, CPU_25KF, CPU_CAVIUM_OCTEON,
        CPU_CAVIUM_OCTEON_PLUS, CPU_CAVIUM_OCTEON2, CPU_XLR, CPU_XLP,
    };
    cpuinfo_mips* c = &current_cpu_data;

    if (nowait) {
        printk("Wait instruction disabled.\n");
        return;
    }

    for (u8 t : r4k_wait_types) {
        if (c->cpu_type == t) {
            cpu_wait = r4k_wait;
            return;
        }
    }

    const unsigned int rev = c->prid & PRID_REV_MASK;
    switch (c->cpu_type) {
    case CPU_R3081:
    case CPU_R3081E:
        cpu_wait = r3081_wait;
        break;
    case CPU_RM7000:
        cpu_wait = rm7k_wait_irqoff;
        break;
    case CPU_RM9000:
        if (rev >= 0x40)
            cpu_wait = r4k_wait;
        break;
    case CPU_R49XX:
        cpu_wait = r4k_wait_irqoff;
        break;
    case CPU_TX3927:
        cpu_wait = r39xx_wait;
        break;
    case CPU_24K:
    case CPU_QRNL1300_MIPS:
    case CPU_1004K:
    case CPU_M14KC:
    case CPU_M14KEC:
        cpu_wait = (read_c0_config7() & (1u << 31)) ? r4k_wait_irqoff : r4k_wait;
        break;
    case CPU_74K:
        cpu_wait = rev >= 0x44 ? r4k_wait_irqoff : r4k_wait;
        break;
    case CPU_ALCHEMY:
        cpu_wait = au1k_wait;
        break;
    default:
        break;
    }
}

extern "C" void __init check_bugs32(void)
{
    cpuinfo_mips* c = &current_cpu_data;
    if (c->cpu_type == CPU_QRNL1300_MIPS && (c->prid & PRID_REV_MASK) < 0x23)
        __write_32bit_c0_register(16, 7, read_c0_config7() | (1u << 2));
}
