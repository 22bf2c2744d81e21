// The count/compare pair and the KTR clock source on the emulated board
// (270 MHz core, Count at half of it, KTR at 27 MHz).
#include <asm/mipsregs.h>
#include <asm/time.h>
#include <drelm/irqflags.h>
#include <drelm/ktest.h>

KTEST_STAGE(KTEST_CORE, timer, measured_frequencies)
{
    irq_save_guard g;
    // The start-up measures once; a second registration of the clock
    // source is not allowed.
    if (!mips_hpt_frequency)
        plat_time_init();
    // The 20 ms window is counted in Count ticks: 2,700,000 of them, plus
    // the few the polling loop spends noticing that the period is over.
    KEXPECT_GE(mips_hpt_frequency, 135000000u);
    KEXPECT_LE(mips_hpt_frequency, 135000500u);
    KEXPECT_GE(qrnl_cpu_khz, 269999u);
    KEXPECT_LE(qrnl_cpu_khz, 270001u);

    u64 a = ktr_cs_read();
    for (int i = 0; i < 1000; i++)
        barrier();
    u64 b = ktr_cs_read();
    KEXPECT_NE(a, b);
    KEXPECT_LE(b, 0x3fffffffull);
}

KTEST_STAGE(KTEST_CORE, timer, compare_interrupt_and_next_event)
{
    irq_save_guard g;
    KEXPECT_EQ(c0_compare_int_usable(), 1);
    // An event that lies behind the second Count read has passed already.
    KEXPECT_EQ(mips_next_event(0, nullptr), -62);
    KEXPECT_EQ(mips_next_event(1000000, nullptr), 0);
    KEXPECT_EQ(read_c0_cause() & CAUSEF_IP7, 0u);
    write_c0_compare(read_c0_count() + 0x10000000);
}
