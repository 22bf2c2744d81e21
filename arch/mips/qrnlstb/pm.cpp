// Power management of the SoC: the stored standby settings, the CPU clock
// divider with the correction of delay loops and timer ticks it needs, and
// the memory-to-memory transfer engine, which this chip does not offer.
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/printk.h>
#include <drelm/smp.h>
#include <asm/addrspace.h>
#include <asm/barrier.h>
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/qrnlstb.h>
#include <asm/qrnlstb_pm.h>
#include <asm/time.h>

extern "C" {
int qrnl_pm_hash_enabled = 1;
int cpu_div = 1;
unsigned long qrnl_pm_standby_flags;
unsigned long qrnl_pm_standby_timeout;
int qrnl_pm_ddr_timeout;
int qrnl_pm_halt_mode;
u32 qrnl_adj_cpu_khz;
unsigned long fixup_ticks_ratio;
int fixed_counter_freq;
}

namespace {

unsigned long orig_udelay_val[NR_CPUS];

struct spd_change {
    int old_div;
    int new_div;
    u32 old_khz;
    u32 new_khz;
};

int log2_div(int div)
{
    int n = 0;
    while (div > 1) {
        div >>= 1;
        n++;
    }
    return n;
}

// Runs on each CPU with its interrupts off.
void qrnl_set_cpu_speed(void* arg)
{
    const spd_change* c = (const spd_change*)arg;
    int cpu = smp_processor_id();

    if (!orig_udelay_val[cpu])
        orig_udelay_val[cpu] = cpu_data[cpu].delay_loops;
    if (c->new_khz == qrnl_cpu_khz)
        cpu_data[cpu].delay_loops = orig_udelay_val[cpu] / c->new_div;
    else
        cpu_data[cpu].delay_loops =
            (u32)((u64)orig_udelay_val[cpu] * c->new_khz / ((u64)c->new_div * c->old_khz));

    // The pending timer interval was counted at the old speed.
    u32 count = read_c0_count();
    s32 left = (s32)(read_c0_compare() - count);
    if (left > 0) {
        u64 scaled;
        if (!fixed_counter_freq)
            scaled = (u64)left * c->new_khz * c->old_div / ((u64)c->old_khz * c->new_div);
        else
            scaled = (u64)left * c->new_khz / c->old_khz;
        write_c0_compare(count + (u32)scaled);
    }

    if (cpu != 0)
        return;

    if (qrnl_adj_cpu_khz == qrnl_cpu_khz) {
        fixup_ticks_ratio = (c->new_div == 1 || fixed_counter_freq) ? 0 : 65536 / c->new_div;
    } else {
        fixup_ticks_ratio = (unsigned long)(((u64)qrnl_adj_cpu_khz << 16) / qrnl_cpu_khz);
        if (!fixed_counter_freq)
            fixup_ticks_ratio /= c->new_div;
    }
    printk(KERN_DEBUG "ratio=%lu adj=%lu freq=%lu new_div=%d\n", fixup_ticks_ratio,
           (unsigned long)qrnl_adj_cpu_khz, (unsigned long)qrnl_cpu_khz, c->new_div);

    // Bit 28 announces the change; the core register access between the
    // two writes lets the core see it before the new divisor lands.
    u32 n = log2_div(c->new_div);
    u32 reg = __read_32bit_c0_register(22, 5);
    reg &= ~(7u << 28);
    reg |= 1u << 28;
    __write_32bit_c0_register(22, 5, reg);
    mb();
    volatile u32* word = (volatile u32*)KSEG1ADDR(qrnl_core_base() + 4);
    *word = *word;
    mb();
    reg &= ~(7u << 28);
    reg |= n << 29;
    __write_32bit_c0_register(22, 5, reg);
}

int nopm_setup(char*)
{
    qrnl_pm_enabled = 0;
    return 0;
}
__setup("nopm", nopm_setup);

int nohash_setup(char*)
{
    qrnl_pm_hash_enabled = 0;
    return 0;
}
__setup("nohash", nohash_setup);

int m2m_prepare(void*) { return -1; }
void m2m_start(void*) {}
int m2m_complete(void*) { return -1; }

qrnl_mem_dma_ops m2m_ops = {m2m_prepare, m2m_start, m2m_complete};

} // namespace

extern "C" {

int qrnl_pm_set_cpu_div(int div)
{
    if (div != 1 && div != 2 && div != 4 && div != 8)
        return -EINVAL;
    if (!qrnl_adj_cpu_khz)
        qrnl_adj_cpu_khz = qrnl_cpu_khz;
    spd_change c = {cpu_div, div, qrnl_adj_cpu_khz, qrnl_adj_cpu_khz};
    on_each_cpu(qrnl_set_cpu_speed, &c, 1);
    cpu_div = div;
    return 0;
}

unsigned long qrnl_fixup_ticks(unsigned long ticks)
{
    if (!qrnl_adj_cpu_khz)
        qrnl_adj_cpu_khz = qrnl_cpu_khz;
    if (!fixup_ticks_ratio)
        return ticks;
    return (unsigned long)(((u64)ticks * fixup_ticks_ratio) >> 16);
}

int qrnl_pm_deep_sleep(void) { return 0; }

void qrnl_pm_set_dram_encoder(qrnl_mem_dma_ops*) {}

void qrnl_pm_save_restore_rts(unsigned long reg_base, u32* buf, int restore)
{
    volatile u32* regs = (volatile u32*)KSEG1ADDR(reg_base);
    for (int i = 0; i < 128; i++) {
        if (restore)
            regs[i] = buf[i];
        else
            buf[i] = regs[i];
    }
}

int qrnl_mem_dma_simple_transfer(unsigned long, unsigned long, unsigned int) { return -1; }
int qrnl_mem_dma_transfer(void*) { return -1; }

static int __init qrnl_pm_init(void) { return 0; }
early_initcall(qrnl_pm_init);

static int __init qrnl_pm_check_caps(void)
{
    fixed_counter_freq = (__read_32bit_c0_register(22, 0) >> 6) & 1;
    printk(KERN_INFO "PM: CP0 COUNT/COMPARE frequency %s on divisor\n",
           fixed_counter_freq ? "does not depend" : "depends");
    return 0;
}
late_initcall(qrnl_pm_check_caps);

static int __init qrnl_mem_dma_init(void)
{
    qrnl_pm_set_dram_encoder(&m2m_ops);
    return 0;
}
late_initcall(qrnl_mem_dma_init);

} // extern "C"
