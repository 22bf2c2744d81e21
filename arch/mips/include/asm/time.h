// The count/compare clock-event device, the KTR clock source and the time
// set-up of the platform.
#pragma once

#include <drelm/types.h>

extern "C" {
struct clock_event_device;

extern u32 mips_hpt_frequency;
extern u32 qrnl_cpu_khz;
extern int cp0_compare_irq, cp0_compare_irq_shift, cp0_perfcount_irq;
extern int cp0_timer_irq_installed;
extern int (*perf_irq)(void);

void time_init(void);
void plat_time_init(void);
int r4k_clockevent_init(void);
int mips_next_event(unsigned long delta, clock_event_device* evt);
int c0_compare_int_usable(void);
int null_perf_irq(void);
int rtc_mips_set_time(unsigned long sec);
int rtc_mips_set_mmss(unsigned long sec);
u64 ktr_cs_read(void);

// The platform's conversion of a tick count while the CPU clock is divided.
unsigned long qrnl_fixup_ticks(unsigned long delta);
// The platform timer hook of other boards; here time_init sets the timer up.
void plat_timer_setup(void);
}
