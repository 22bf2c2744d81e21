// Floating proportions: each local counter's share of the events counted
// in recent periods, with older periods aged away by halving.  Fractions
// are against 1024.
#pragma once

#include <drelm/percpu_counter.h>
#include <drelm/seqlock.h>

#define FPROP_FRAC_SHIFT 10
#define FPROP_FRAC_BASE (1UL << FPROP_FRAC_SHIFT)

extern "C" {
struct fprop_global {
    percpu_counter events;  // starts at 1: a period never begins with 0 events
    unsigned int period;
    seqcount_t sequence;    // odd while a new period is being declared
};

struct fprop_local_single {
    unsigned long events;
    unsigned int period;  // the global period last caught up with
    raw_spinlock_t lock;
};

struct fprop_local_percpu {
    percpu_counter events;
    unsigned int period;
    raw_spinlock_t lock;
};

int fprop_global_init(fprop_global* p);
void fprop_global_destroy(fprop_global* p);
bool fprop_new_period(fprop_global* p, int periods);

int fprop_local_init_single(fprop_local_single* pl);
void fprop_local_destroy_single(fprop_local_single* pl);
void __fprop_inc_single(fprop_global* p, fprop_local_single* pl);
void fprop_fraction_single(fprop_global* p, fprop_local_single* pl, unsigned long* numerator,
                           unsigned long* denominator);

int fprop_local_init_percpu(fprop_local_percpu* pl);
void fprop_local_destroy_percpu(fprop_local_percpu* pl);
void __fprop_inc_percpu(fprop_global* p, fprop_local_percpu* pl);
void __fprop_inc_percpu_max(fprop_global* p, fprop_local_percpu* pl, int max_frac);
void fprop_fraction_percpu(fprop_global* p, fprop_local_percpu* pl, unsigned long* numerator,
                           unsigned long* denominator);
}

static inline void fprop_inc_single(fprop_global* p, fprop_local_single* pl)
{
    irq_save_guard irqs;
    __fprop_inc_single(p, pl);
}

static inline void fprop_inc_percpu(fprop_global* p, fprop_local_percpu* pl)
{
    irq_save_guard irqs;
    __fprop_inc_percpu(p, pl);
}
