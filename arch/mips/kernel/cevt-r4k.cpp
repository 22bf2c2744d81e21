// The count/compare pair of each CPU as its clock-event device on
// processor line 7 (interrupt 104).
#include <asm/cpu-features.h>
#include <asm/irq.h>
#include <asm/mipsregs.h>
#include <asm/time.h>
#include <drelm/clockchips.h>
#include <drelm/clocksource.h>
#include <drelm/cpumask.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/interrupt.h>
#include <drelm/kernel.h>

extern "C" {
int cp0_timer_irq_installed;
int (*perf_irq)(void) = null_perf_irq;
clock_event_device mips_clockevent_device[NR_CPUS];
}

static inline void ehb(void) { __asm__ __volatile__("sll $0, $0, 3" ::: "memory"); }

// Cause bit 15: the compare interrupt is pending.
static inline bool compare_pending(void)
{
    return (read_c0_cause() >> cp0_compare_irq_shift) & (1u << 8);
}

extern "C" int null_perf_irq(void) { return 0; }

extern "C" int mips_next_event(unsigned long delta, clock_event_device*)
{
    unsigned int cnt = read_c0_count();
    cnt += qrnl_fixup_ticks(delta);
    write_c0_compare(cnt);
    ehb();
    int res = (int)(read_c0_count() - cnt) >= 0 ? -ETIME : 0;
    return res;
}

static void mips_set_clock_mode(enum clock_event_mode, clock_event_device*) {}

static void mips_event_handler(clock_event_device*) {}

static irqreturn_t c0_compare_interrupt(int, void*)
{
    if (cp0_perfcount_irq < 0 && perf_irq() == 1)
        return IRQ_HANDLED;

    // Writing Compare acknowledges the interrupt.
    write_c0_compare(read_c0_compare());
    clock_event_device* cd = &mips_clockevent_device[current_thread_info()->cpu];
    cd->event_handler(cd);
    return IRQ_HANDLED;
}

static irqaction c0_compare_irqaction = {
    .handler = c0_compare_interrupt,
    .flags = 0x14600,
    .name = "timer",
};

// Proves that the pair raises its interrupt when Count passes Compare and
// drops it when Compare is written.
extern "C" int c0_compare_int_usable(void)
{
    unsigned int cnt;

    if (compare_pending()) {
        cnt = read_c0_count();
        write_c0_compare(cnt);
        ehb();
        while (read_c0_count() < cnt + 50 && compare_pending())
            ;
        if (compare_pending())
            return 0;
    }

    for (unsigned int delta = 0x10; delta <= 0x400000; delta <<= 1) {
        cnt = read_c0_count() + delta;
        write_c0_compare(cnt);
        ehb();
        if ((int)(read_c0_count() - cnt) < 0)
            break;
    }

    while ((int)(read_c0_count() - cnt) <= 0)
        ;
    while (read_c0_count() < cnt + 50 && !compare_pending())
        ;
    if (!compare_pending())
        return 0;

    cnt = read_c0_count();
    write_c0_compare(cnt);
    ehb();
    while (read_c0_count() < cnt + 50 && compare_pending())
        ;
    return !compare_pending();
}

extern "C" int r4k_clockevent_init(void)
{
    unsigned int cpu = current_thread_info()->cpu;
    if (!cpu_has_counter || !mips_hpt_frequency)
        return -ENXIO;
    if (!c0_compare_int_usable())
        return -ENXIO;

    unsigned int irq = MIPS_CPU_IRQ_BASE + cp0_compare_irq;
    clock_event_device* cd = &mips_clockevent_device[cpu];

    cd->name = "MIPS";
    cd->features = CLOCK_EVT_FEAT_ONESHOT;
    // Factors from nanoseconds to counter ticks: ticks = (ns * mult) >> shift.
    clocks_calc_mult_shift(&cd->mult, &cd->shift, 1000000000, mips_hpt_frequency, 4);
    cd->max_delta_ns = clockevent_delta2ns(0x7fffffff, cd);
    cd->min_delta_ns = clockevent_delta2ns(0x300, cd);
    cd->rating = 300;
    cd->irq = irq;
    cd->cpumask = cpumask_of(cpu);
    cd->set_next_event = mips_next_event;
    cd->set_mode = mips_set_clock_mode;
    cd->event_handler = mips_event_handler;

    clockevents_register_device(cd);

    if (cp0_timer_irq_installed)
        return 0;
    cp0_timer_irq_installed = 1;
    setup_irq(irq, &c0_compare_irqaction);
    return 0;
}
