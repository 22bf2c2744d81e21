// /proc/cpuinfo: one block per online CPU from its processor record.
#include <asm/cpu-features.h>
#include <asm/cpu-info.h>
#include <asm/smp.h>
#include <asm/time.h>
#include <drelm/kernel.h>
#include <drelm/seq_file.h>
#include <drelm/sprintf.h>
#include <asm/qrnlstb.h>

extern "C" {
extern unsigned long vced_count, vcei_count;
// The platform's current CPU clock (divided or not), in kHz.
__weak extern u32 qrnl_adj_cpu_khz;
}

struct ase_word {
    u32 bit;
    const char* word;
};

static constexpr ase_word isa_words[] = {
    {MIPS_CPU_ISA_I, " mips1"}, {MIPS_CPU_ISA_II, " mips2"}, {MIPS_CPU_ISA_III, " mips3"},
    {MIPS_CPU_ISA_IV, " mips4"}, {MIPS_CPU_ISA_V, " mips5"},
};

static constexpr ase_word ase_words[] = {
    {MIPS_ASE_MIPS16, " mips16"}, {MIPS_ASE_MDMX, " mdmx"},   {MIPS_ASE_MIPS3D, " mips3d"},
    {MIPS_ASE_SMARTMIPS, " smartmips"}, {MIPS_ASE_DSP, " dsp"}, {MIPS_ASE_DSP2P, " dsp2"},
    {MIPS_ASE_MIPSMT, " mt"},
};

static int show_cpuinfo(seq_file* m, void* v)
{
    unsigned long n = (unsigned long)v - 1;
    const cpuinfo_mips& c = cpu_data[n];
    const cpuinfo_mips& c0 = cpu_data[0];
    char fmt[64];

    if (!mips_cpu_is_online(n))
        return 0;

    if (n == 0)
        seq_printf(m, "system type\t\t: %s\n", get_system_type());
    seq_printf(m, "processor\t\t: %ld\n", n);

    snprintf(fmt, sizeof(fmt), "cpu model\t\t: %%s V%%d.%%d%s\n",
             (c.options & MIPS_CPU_FPU) ? "  FPU V%d.%d" : "");
    seq_printf(m, fmt, __cpu_name[n], (c.prid >> 4) & 0x0f, c.prid & 0x0f, (c.fir >> 4) & 0x0f, c.fir & 0x0f);
    seq_printf(m, "BogoMIPS\t\t: %u.%02u\n", c.delay_loops / 500, (c.delay_loops / 5) % 100);

    u32 khz = &qrnl_adj_cpu_khz ? qrnl_adj_cpu_khz : qrnl_cpu_khz;
    seq_printf(m, "cpu MHz\t\t\t: %lu.%03lu\n", (unsigned long)khz / 1000, (unsigned long)khz % 1000);
    seq_printf(m, "wait instruction\t: %s\n", cpu_wait ? "yes" : "no");
    seq_printf(m, "microsecond timers\t: %s\n", (c0.options & MIPS_CPU_COUNTER) ? "yes" : "no");
    seq_printf(m, "tlb_entries\t\t: %d\n", c.tlb_entries);
    seq_printf(m, "extra interrupt vector\t: %s\n", (c0.options & MIPS_CPU_DIVEC) ? "yes" : "no");
    seq_printf(m, "hardware watchpoint\t: %s", (c0.options & MIPS_CPU_WATCH) ? "yes, " : "no\n");
    if (c0.options & MIPS_CPU_WATCH) {
        seq_printf(m, "count: %d, address/irw mask: [", c.watch_count);
        for (u32 i = 0; i < c.watch_count && i < 4; i++)
            seq_printf(m, "%s0x%04x", i ? ", " : "", c.watch_masks[i]);
        seq_printf(m, "]\n");
    }

    seq_printf(m, "isa\t\t\t:");
    for (const auto& w : isa_words)
        if (c0.isa_levels & w.bit)
            seq_printf(m, "%s", w.word);
    // This build runs on MIPS32 release 1 compatible cores only.
    seq_printf(m, "%s", " mips32r1");
    seq_printf(m, "\n");

    seq_printf(m, "ASEs implemented\t:");
    for (const auto& w : ase_words)
        if (c0.extensions & w.bit)
            seq_printf(m, "%s", w.word);
    if (c0.options & MIPS_CPU_MICROMIPS)
        seq_printf(m, "%s", " micromips");
    if (c0.extensions & MIPS_ASE_VZ)
        seq_printf(m, "%s", " vz");
    seq_printf(m, "\n");

    seq_printf(m, "shadow register sets\t: %d\n", c.shadow_sets);
    seq_printf(m, "kscratch registers\t: %d\n", __builtin_popcount(c.kscratch_mask));
    seq_printf(m, "core\t\t\t: %d\n", c.core);

    snprintf(fmt, sizeof(fmt), "VCE%%c exceptions\t\t: %s\n",
             (c0.options & MIPS_CPU_VCE) ? "%u" : "not available");
    seq_printf(m, fmt, 'D', (unsigned)vced_count);
    seq_printf(m, fmt, 'I', (unsigned)vcei_count);
    seq_printf(m, "\n");
    return 0;
}

static void* c_start(seq_file*, loff_t* pos)
{
    unsigned long i = *pos;
    return i < NR_CPUS ? (void*)(i + 1) : nullptr;
}

static void* c_next(seq_file* m, void*, loff_t* pos)
{
    ++*pos;
    return c_start(m, pos);
}

static void c_stop(seq_file*, void*) {}

extern "C" const seq_operations cpuinfo_op = {
    .start = c_start,
    .stop = c_stop,
    .next = c_next,
    .show = show_cpuinfo,
};
