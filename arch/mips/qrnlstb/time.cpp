// The KTR block's free-running timer as clock source, and the measurement
// of the CPU clock against it.
#include <asm/io.h>
#include <asm/mipsregs.h>
#include <asm/time.h>
#include <drelm/clocksource.h>
#include <drelm/init.h>
#include <drelm/kernel.h>

#define KTR_STATUS 0xb04007c0
#define KTR_TIMER0_CTRL 0xb04007c8
#define KTR_TIMER3_CTRL 0xb04007d4
#define KTR_TIMER3_COUNT 0xb04007e4
#define KTR_HZ 27000000

extern "C" {
u32 mips_hpt_frequency;
u32 qrnl_cpu_khz;
}

static void ktr_write(unsigned long reg, u32 value, bool read_back)
{
    writel(value, (void*)reg);
    if (read_back)
        (void)readl((void*)reg);
}

// Sets the status bit that lets timer 3 be reprogrammed.
static void ktr_status_set_bit3(void)
{
    ktr_write(KTR_STATUS, readl((void*)KTR_STATUS) | (1u << 3), true);
}

extern "C" u64 ktr_cs_read(void) { return readl((void*)KTR_TIMER3_COUNT) & 0x3fffffff; }

static cycle_t ktr_read(clocksource*) { return ktr_cs_read(); }

extern "C" clocksource clocksource_ktr;
clocksource clocksource_ktr = {
    .read = ktr_read,
    .mask = CLOCKSOURCE_MASK(30),
    .name = "ktr",
    .rating = 250,
    .flags = CLOCK_SOURCE_IS_CONTINUOUS,
};

// The Count register runs at half the CPU clock; 20 ms of the 27 MHz timer
// give the CPU clock to the kilohertz.
extern "C" void __init plat_time_init(void)
{
    printk(KERN_DEBUG "Measuring MIPS counter frequency...\n");

    ktr_write(KTR_TIMER3_CTRL, 0, true);
    ktr_status_set_bit3();
    ktr_write(KTR_TIMER0_CTRL, 0xc0083d60, false);

    write_c0_count(0);
    while (!(readl((void*)KTR_STATUS) & 1))
        ;
    u32 c = read_c0_count();
    ktr_write(KTR_TIMER0_CTRL, 0, false);

    mips_hpt_frequency = c * 50;
    qrnl_cpu_khz = c * 100 / 1000;
    printk(KERN_INFO "Detected MIPS clock frequency: %lu MHz (%u.%03u MHz counter)\n",
           (unsigned long)(c * 100 / 1000000), c * 50 / 1000000, (c * 50 / 1000) % 1000);

    ktr_write(KTR_TIMER3_CTRL, 0, true);
    ktr_status_set_bit3();
    ktr_write(KTR_TIMER3_CTRL, 0xbfffffff, true);

    clocksource_ktr.rating = 250;
    __clocksource_register_scale(&clocksource_ktr, 1, KTR_HZ);
}

extern "C" __weak unsigned long qrnl_fixup_ticks(unsigned long delta) { return delta; }
