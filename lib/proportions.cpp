// Floating proportions.  Aging is lazy: a local counter catches up with the
// periods declared since it was last used when it is next counted or read.
#include <drelm/proportions.h>
#include <drelm/cpumask.h>
#include <drelm/kernel.h>

namespace {

// The fold threshold of per-CPU local counters: 8 * (1 + log2 of the CPU ids).
s32 prop_batch() { return 8 * (1 + (fls(nr_cpu_ids) - 1)); }

void reflect_period_single(fprop_global* p, fprop_local_single* pl)
{
    unsigned int period = p->period;
    if (pl->period == period)
        return;
    unsigned long flags;
    raw_spin_lock_irqsave(&pl->lock, flags);
    // Someone may have caught up while we waited.
    if (pl->period < period) {
        unsigned int d = period - pl->period;
        if (d < BITS_PER_LONG)
            pl->events >>= d;
        else
            pl->events = 0;
        pl->period = period;
    }
    raw_spin_unlock_irqrestore(&pl->lock, flags);
}

void reflect_period_percpu(fprop_global* p, fprop_local_percpu* pl)
{
    unsigned int period = p->period;
    if (pl->period == period)
        return;
    unsigned long flags;
    raw_spin_lock_irqsave(&pl->lock, flags);
    if (pl->period < period) {
        unsigned int d = period - pl->period;
        if (d < BITS_PER_LONG) {
            s64 val = percpu_counter_read(&pl->events);
            if (val < (s64)nr_cpu_ids * prop_batch())
                val = percpu_counter_sum(&pl->events);
            __percpu_counter_add(&pl->events, -val + (val >> d), prop_batch());
        } else {
            percpu_counter_set(&pl->events, 0);
        }
        pl->period = period;
    }
    raw_spin_unlock_irqrestore(&pl->lock, flags);
}

// The fraction is at most 1 and the denominator never 0, even when the
// rough counts disagree.
void finish_fraction(s64 num, s64 den, unsigned long* numerator, unsigned long* denominator)
{
    if (den <= num)
        den = num ? num : 1;
    *denominator = den;
    *numerator = num;
}

}  // namespace

extern "C" {

int fprop_global_init(fprop_global* p)
{
    p->period = 0;
    int err = percpu_counter_init(&p->events, 1);
    if (err)
        return err;
    seqcount_init(&p->sequence);
    return 0;
}

void fprop_global_destroy(fprop_global* p) { percpu_counter_destroy(&p->events); }

// Ages every count by `periods` halvings.  Subtracting rather than setting
// keeps events counted meanwhile; the caller makes sure that declarations
// never run concurrently.
bool fprop_new_period(fprop_global* p, int periods)
{
    irq_save_guard irqs;
    s64 events = percpu_counter_sum(&p->events);
    if (events <= 1)
        return false;
    write_seqcount_begin(&p->sequence);
    if (periods < 64)
        events -= events >> periods;
    percpu_counter_add(&p->events, -events);
    p->period += periods;
    write_seqcount_end(&p->sequence);
    return true;
}

int fprop_local_init_single(fprop_local_single* pl)
{
    pl->events = 0;
    pl->period = 0;
    raw_spin_lock_init(&pl->lock);
    return 0;
}

void fprop_local_destroy_single(fprop_local_single*) {}

void __fprop_inc_single(fprop_global* p, fprop_local_single* pl)
{
    reflect_period_single(p, pl);
    pl->events++;
    percpu_counter_add(&p->events, 1);
}

void fprop_fraction_single(fprop_global* p, fprop_local_single* pl, unsigned long* numerator,
                           unsigned long* denominator)
{
    s64 num, den;
    unsigned int seq;
    do {
        seq = read_seqcount_begin(&p->sequence);
        reflect_period_single(p, pl);
        num = pl->events;
        den = percpu_counter_read_positive(&p->events);
    } while (read_seqcount_retry(&p->sequence, seq));
    finish_fraction(num, den, numerator, denominator);
}

int fprop_local_init_percpu(fprop_local_percpu* pl)
{
    int err = percpu_counter_init(&pl->events, 0);
    if (err)
        return err;
    pl->period = 0;
    raw_spin_lock_init(&pl->lock);
    return 0;
}

void fprop_local_destroy_percpu(fprop_local_percpu* pl) { percpu_counter_destroy(&pl->events); }

void __fprop_inc_percpu(fprop_global* p, fprop_local_percpu* pl)
{
    reflect_period_percpu(p, pl);
    __percpu_counter_add(&pl->events, 1, prop_batch());
    percpu_counter_add(&p->events, 1);
}

void fprop_fraction_percpu(fprop_global* p, fprop_local_percpu* pl, unsigned long* numerator,
                           unsigned long* denominator)
{
    s64 num, den;
    unsigned int seq;
    do {
        seq = read_seqcount_begin(&p->sequence);
        reflect_period_percpu(p, pl);
        num = percpu_counter_read_positive(&pl->events);
        den = percpu_counter_read_positive(&p->events);
    } while (read_seqcount_retry(&p->sequence, seq));
    finish_fraction(num, den, numerator, denominator);
}

// Counts unless the local share already exceeds max_frac / 1024.
void __fprop_inc_percpu_max(fprop_global* p, fprop_local_percpu* pl, int max_frac)
{
    if (unlikely(max_frac < (int)FPROP_FRAC_BASE)) {
        unsigned long numerator, denominator;
        fprop_fraction_percpu(p, pl, &numerator, &denominator);
        if (numerator > (((u64)denominator) * max_frac) >> FPROP_FRAC_SHIFT)
            return;
    } else {
        reflect_period_percpu(p, pl);
    }
    __percpu_counter_add(&pl->events, 1, prop_batch());
    percpu_counter_add(&p->events, 1);
}

}  // extern "C"
