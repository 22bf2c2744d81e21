// The timekeeping core: wall, monotonic, raw monotonic and boot-based time,
// all derived from one record that the CPU with the tick duty advances once
// per tick and everybody else reads without locking.
#include <drelm/clockchips.h>
#include <drelm/clocksource.h>
#include <drelm/hrtimer.h>
#include <drelm/init.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/notifier.h>
#include <drelm/seqlock.h>
#include <drelm/syscore_ops.h>
#include <drelm/tick.h>
#include <drelm/timekeeping.h>

#include "warn_at.h"
#include <drelm/sched.h>

// Wall time in nanoseconds shifted left by the clock's shift; NTP values
// are shifted by 32.
constexpr int NTP_SCALE_SHIFT = 32;
// The length of one tick, the interval NTP steers.
constexpr u64 NTP_INTERVAL_LENGTH = NSEC_PER_SEC / HZ;

struct timekeeper {
    clocksource* clock;
    u32 mult;               // steered by the NTP error correction
    u32 shift;
    cycle_t cycle_interval; // clock cycles in one tick
    u64 xtime_interval;     // cycle_interval * mult: shifted ns per tick
    s64 xtime_remainder;    // what a whole number of cycles misses of a tick
    u32 raw_interval;       // raw ns per tick
    u64 xtime_sec;
    u64 xtime_nsec;         // ns within the second, shifted
    s64 ntp_error;          // ideal minus accumulated, ns << 32
    int ntp_error_shift;
    timespec wall_to_monotonic;
    ktime_t offs_real;      // always -wall_to_monotonic
    timespec total_sleep_time;
    ktime_t offs_boot;      // always total_sleep_time
    timespec raw_time;
    seqlock_t lock;         // the sequence count, then the writers' lock
};

static timekeeper timekeeper;

extern "C" {

u64 jiffies_64 __aligned(8) = INITIAL_JIFFIES;
extern volatile unsigned long jiffies __attribute__((alias("jiffies_64")));
DEFINE_SEQLOCK(jiffies_lock);

int timekeeping_suspended;
// Set when the persistent clock gave a time at boot or at a suspend.
bool persistent_clock_exist;

}  // extern "C"

static RAW_NOTIFIER_HEAD(pvclock_gtod_chain);

static inline timespec tk_xtime(const struct timekeeper* tk)
{
    timespec ts;
    ts.tv_sec = (time_t)tk->xtime_sec;
    ts.tv_nsec = (long)(tk->xtime_nsec >> tk->shift);
    return ts;
}

static void tk_set_xtime(struct timekeeper* tk, const timespec* ts)
{
    tk->xtime_sec = ts->tv_sec;
    tk->xtime_nsec = (u64)ts->tv_nsec << tk->shift;
}

static void tk_xtime_add(struct timekeeper* tk, const timespec* ts)
{
    tk->xtime_sec += ts->tv_sec;
    tk->xtime_nsec += (u64)ts->tv_nsec << tk->shift;
}

// The offsets of the high-resolution timer bases follow the timespecs they
// mirror; finding them out of step means some writer bypassed this.
static void tk_set_wall_to_mono(struct timekeeper* tk, timespec wtm)
{
    timespec tmp;

    set_normalized_timespec(&tmp, -tk->wall_to_monotonic.tv_sec, -(s64)tk->wall_to_monotonic.tv_nsec);
    WARN_ONCE_AT(tk->offs_real.tv64 != timespec_to_ktime(tmp).tv64, "kernel/time/timekeeping", 66);
    tk->wall_to_monotonic = wtm;
    set_normalized_timespec(&tmp, -wtm.tv_sec, -(s64)wtm.tv_nsec);
    tk->offs_real = timespec_to_ktime(tmp);
}

static void tk_set_sleep_time(struct timekeeper* tk, timespec t)
{
    WARN_ONCE_AT(tk->offs_boot.tv64 != timespec_to_ktime(tk->total_sleep_time).tv64,
                 "kernel/time/timekeeping", 75);
    tk->total_sleep_time = t;
    tk->offs_boot = timespec_to_ktime(t);
}

// Installs a clock source: the tick expressed in its cycles, and the parts
// of a tick a whole number of cycles cannot represent.
static void tk_setup_internals(struct timekeeper* tk, clocksource* clock)
{
    clocksource* old_clock = tk->clock;

    tk->clock = clock;
    clock->cycle_last = clock->read(clock);

    u64 tmp = (u64)NTP_INTERVAL_LENGTH << clock->shift;
    tmp += clock->mult / 2;
    tmp /= clock->mult;
    if (tmp == 0)
        tmp = 1;

    cycle_t interval = tmp;
    tk->cycle_interval = interval;
    tk->xtime_interval = (u64)interval * clock->mult;
    tk->xtime_remainder = ((u64)NTP_INTERVAL_LENGTH << clock->shift) - tk->xtime_interval;
    tk->raw_interval = ((u64)interval * clock->mult) >> clock->shift;

    // Wall time keeps its sub-nanosecond bits across the change of scale.
    if (old_clock) {
        int shift_change = (int)clock->shift - (int)old_clock->shift;
        if (shift_change < 0)
            tk->xtime_nsec >>= -shift_change;
        else
            tk->xtime_nsec <<= shift_change;
    }
    tk->shift = clock->shift;
    tk->ntp_error = 0;
    tk->ntp_error_shift = NTP_SCALE_SHIFT - clock->shift;
    tk->mult = clock->mult;
}

// Nanoseconds since the last accumulation, plus the accumulated fraction.
static inline s64 timekeeping_get_ns(const struct timekeeper* tk)
{
    clocksource* clock = tk->clock;
    cycle_t cycle_now = clock->read(clock);
    cycle_t cycle_delta = (cycle_now - clock->cycle_last) & clock->mask;

    u64 nsec = cycle_delta * tk->mult + tk->xtime_nsec;
    return (s64)(nsec >> tk->shift);
}

static inline s64 timekeeping_get_ns_raw(const struct timekeeper* tk)
{
    clocksource* clock = tk->clock;
    cycle_t cycle_now = clock->read(clock);
    cycle_t cycle_delta = (cycle_now - clock->cycle_last) & clock->mask;

    return clocksource_cyc2ns(cycle_delta, clock->mult, clock->shift);
}

static void update_pvclock_gtod(struct timekeeper* tk)
{
    raw_notifier_call_chain(&pvclock_gtod_chain, 0, tk);
}

static void timekeeping_update(struct timekeeper* tk, bool clearntp)
{
    if (clearntp) {
        tk->ntp_error = 0;
        ntp_clear();
    }
    update_pvclock_gtod(tk);
}

// Brings the record up to the current instant before a writer changes it.
static void timekeeping_forward_now(struct timekeeper* tk)
{
    clocksource* clock = tk->clock;
    cycle_t cycle_now = clock->read(clock);
    cycle_t cycle_delta = (cycle_now - clock->cycle_last) & clock->mask;
    clock->cycle_last = cycle_now;

    tk->xtime_nsec += cycle_delta * tk->mult;
    while (tk->xtime_nsec >= ((u64)NSEC_PER_SEC << tk->shift)) {
        tk->xtime_nsec -= (u64)NSEC_PER_SEC << tk->shift;
        tk->xtime_sec++;
    }

    s64 nsec = clocksource_cyc2ns(cycle_delta, clock->mult, clock->shift);
    timespec_add_ns(&tk->raw_time, nsec);
}

extern "C" {

int pvclock_gtod_register_notifier(notifier_block* nb)
{
    struct timekeeper* tk = &timekeeper;
    unsigned long flags;

    write_seqlock_irqsave(&tk->lock, flags);
    int ret = raw_notifier_chain_register(&pvclock_gtod_chain, nb);
    update_pvclock_gtod(tk);
    write_sequnlock_irqrestore(&tk->lock, flags);
    return ret;
}

int pvclock_gtod_unregister_notifier(notifier_block* nb)
{
    struct timekeeper* tk = &timekeeper;
    unsigned long flags;

    write_seqlock_irqsave(&tk->lock, flags);
    int ret = raw_notifier_chain_unregister(&pvclock_gtod_chain, nb);
    write_sequnlock_irqrestore(&tk->lock, flags);
    return ret;
}

int __getnstimeofday(timespec* ts)
{
    struct timekeeper* tk = &timekeeper;
    unsigned seq;
    s64 nsecs;

    do {
        seq = read_seqbegin(&tk->lock);
        ts->tv_sec = (time_t)tk->xtime_sec;
        nsecs = timekeeping_get_ns(tk);
    } while (read_seqretry(&tk->lock, seq));

    ts->tv_nsec = 0;
    timespec_add_ns(ts, nsecs);

    if (unlikely(timekeeping_suspended))
        return -EAGAIN;
    return 0;
}

void getnstimeofday(timespec* ts)
{
    WARN_AT(__getnstimeofday(ts), "kernel/time/timekeeping", 325);
}

ktime_t ktime_get(void)
{
    struct timekeeper* tk = &timekeeper;
    unsigned seq;
    s64 secs, nsecs;

    WARN_AT(timekeeping_suspended, "kernel/time/timekeeping", 335);

    do {
        seq = read_seqbegin(&tk->lock);
        secs = tk->xtime_sec + tk->wall_to_monotonic.tv_sec;
        nsecs = timekeeping_get_ns(tk) + tk->wall_to_monotonic.tv_nsec;
    } while (read_seqretry(&tk->lock, seq));

    return ktime_add_ns(ktime_set((long)secs, 0), (u64)nsecs);
}

void ktime_get_ts(timespec* ts)
{
    struct timekeeper* tk = &timekeeper;
    timespec tomono;
    s64 nsec;
    unsigned seq;

    WARN_AT(timekeeping_suspended, "kernel/time/timekeeping", 366);

    do {
        seq = read_seqbegin(&tk->lock);
        ts->tv_sec = (time_t)tk->xtime_sec;
        nsec = timekeeping_get_ns(tk);
        tomono = tk->wall_to_monotonic;
    } while (read_seqretry(&tk->lock, seq));

    ts->tv_sec += tomono.tv_sec;
    ts->tv_nsec = 0;
    timespec_add_ns(ts, nsec + tomono.tv_nsec);
}

void get_monotonic_boottime(timespec* ts)
{
    struct timekeeper* tk = &timekeeper;
    timespec tomono, sleep;
    s64 nsec;
    unsigned seq;

    WARN_AT(timekeeping_suspended, "kernel/time/timekeeping", 1297);

    do {
        seq = read_seqbegin(&tk->lock);
        ts->tv_sec = (time_t)tk->xtime_sec;
        nsec = timekeeping_get_ns(tk);
        tomono = tk->wall_to_monotonic;
        sleep = tk->total_sleep_time;
    } while (read_seqretry(&tk->lock, seq));

    ts->tv_sec += tomono.tv_sec + sleep.tv_sec;
    ts->tv_nsec = 0;
    timespec_add_ns(ts, nsec + tomono.tv_nsec + sleep.tv_nsec);
}

ktime_t ktime_get_boottime(void)
{
    timespec ts;
    get_monotonic_boottime(&ts);
    return timespec_to_ktime(ts);
}

ktime_t ktime_get_real(void)
{
    timespec now;
    getnstimeofday(&now);
    return timespec_to_ktime(now);
}

void do_gettimeofday(timeval* tv)
{
    timespec now;
    getnstimeofday(&now);
    tv->tv_sec = now.tv_sec;
    tv->tv_usec = now.tv_nsec / 1000;
}

void getrawmonotonic(timespec* ts)
{
    struct timekeeper* tk = &timekeeper;
    unsigned seq;
    s64 nsecs;

    do {
        seq = read_seqbegin(&tk->lock);
        nsecs = timekeeping_get_ns_raw(tk);
        *ts = tk->raw_time;
    } while (read_seqretry(&tk->lock, seq));

    timespec_add_ns(ts, nsecs);
}

unsigned long get_seconds(void) { return (unsigned long)timekeeper.xtime_sec; }

timespec __current_kernel_time(void) { return tk_xtime(&timekeeper); }

timespec current_kernel_time(void)
{
    struct timekeeper* tk = &timekeeper;
    timespec now;
    unsigned seq;

    do {
        seq = read_seqbegin(&tk->lock);
        now = tk_xtime(tk);
    } while (read_seqretry(&tk->lock, seq));
    return now;
}

timespec get_monotonic_coarse(void)
{
    struct timekeeper* tk = &timekeeper;
    timespec now, mono;
    unsigned seq;

    do {
        seq = read_seqbegin(&tk->lock);
        now = tk_xtime(tk);
        mono = tk->wall_to_monotonic;
    } while (read_seqretry(&tk->lock, seq));

    set_normalized_timespec(&now, now.tv_sec + mono.tv_sec, (s64)now.tv_nsec + mono.tv_nsec);
    return now;
}

ktime_t ktime_get_monotonic_offset(void)
{
    struct timekeeper* tk = &timekeeper;
    timespec wtom;
    unsigned seq;

    do {
        seq = read_seqbegin(&tk->lock);
        wtom = tk->wall_to_monotonic;
    } while (read_seqretry(&tk->lock, seq));
    return timespec_to_ktime(wtom);
}

void monotonic_to_bootbased(timespec* ts)
{
    *ts = timespec_add(*ts, timekeeper.total_sleep_time);
}

void getboottime(timespec* ts)
{
    struct timekeeper* tk = &timekeeper;
    timespec boottime = {
        tk->wall_to_monotonic.tv_sec + tk->total_sleep_time.tv_sec,
        tk->wall_to_monotonic.tv_nsec + tk->total_sleep_time.tv_nsec,
    };
    set_normalized_timespec(ts, -boottime.tv_sec, -(s64)boottime.tv_nsec);
}

void get_xtime_and_monotonic_and_sleep_offset(timespec* xtim, timespec* wtom, timespec* sleep)
{
    struct timekeeper* tk = &timekeeper;
    unsigned seq;

    do {
        seq = read_seqbegin(&tk->lock);
        *xtim = tk_xtime(tk);
        *wtom = tk->wall_to_monotonic;
        *sleep = tk->total_sleep_time;
    } while (read_seqretry(&tk->lock, seq));
}

ktime_t ktime_get_update_offsets(ktime_t* offs_real, ktime_t* offs_boot)
{
    struct timekeeper* tk = &timekeeper;
    u64 secs, nsecs;
    unsigned seq;

    do {
        seq = read_seqbegin(&tk->lock);
        secs = tk->xtime_sec;
        nsecs = timekeeping_get_ns(tk);
        *offs_real = tk->offs_real;
        *offs_boot = tk->offs_boot;
    } while (read_seqretry(&tk->lock, seq));

    ktime_t now = ktime_add_ns(ktime_set((long)secs, 0), nsecs);
    return ktime_sub(now, *offs_real);
}

int timekeeping_valid_for_hres(void)
{
    struct timekeeper* tk = &timekeeper;
    unsigned seq;
    int ret;

    do {
        seq = read_seqbegin(&tk->lock);
        ret = tk->clock->flags & CLOCK_SOURCE_VALID_FOR_HRES;
    } while (read_seqretry(&tk->lock, seq));
    return ret;
}

u64 timekeeping_max_deferment(void)
{
    struct timekeeper* tk = &timekeeper;
    unsigned seq;
    u64 ret;

    do {
        seq = read_seqbegin(&tk->lock);
        ret = tk->clock->max_idle_ns;
    } while (read_seqretry(&tk->lock, seq));
    return ret;
}

}  // extern "C"

// ---- Accumulation ----------------------------------------------------------

// Steers the multiplier after large errors: the correction is estimated
// from where the error is heading over the next ticks rather than from its
// current value alone, so that it does not overshoot.
static int timekeeping_bigadjust(struct timekeeper* tk, s64 error, s64* interval, s64* offset)
{
    s64 error2 = tk->ntp_error >> (NTP_SCALE_SHIFT + 22 - 2 * 10);
    if (error2 < 0)
        error2 = -error2;
    u32 look_ahead = 0;
    for (; error2 > 0; look_ahead++)
        error2 >>= 2;

    s64 tick_error = (s64)(ntp_tick_length() >> (tk->ntp_error_shift + 1));
    tick_error -= (s64)(tk->xtime_interval >> 1);
    error = ((error - tick_error) >> look_ahead) + tick_error;

    s64 i = *interval;
    int mult = 1;
    if (error < 0) {
        error = -error;
        *interval = -*interval;
        *offset = -*offset;
        mult = -1;
    }
    u32 adj = 0;
    for (; error > i; adj++)
        error >>= 1;

    *interval <<= adj;
    *offset <<= adj;
    return mult << adj;
}

// Corrects the working multiplier so that the accumulated time follows the
// tick length NTP asks for.
static void timekeeping_adjust(struct timekeeper* tk, s64 offset)
{
    s64 interval = tk->cycle_interval;
    s64 error = tk->ntp_error >> (tk->ntp_error_shift - 1);
    int adj;

    if (error > interval) {
        error >>= 2;
        if (likely(error <= interval))
            adj = 1;
        else
            adj = timekeeping_bigadjust(tk, error, &interval, &offset);
    } else if (error < -interval) {
        error >>= 2;
        if (likely(error >= -interval)) {
            adj = -1;
            interval = -interval;
            offset = -offset;
        } else {
            adj = timekeeping_bigadjust(tk, error, &interval, &offset);
        }
    } else {
        return;
    }

    static bool warned;
    if (unlikely(tk->clock->maxadj &&
                 (u32)(tk->mult + adj) > (u32)(tk->clock->mult + tk->clock->maxadj)) &&
        !warned) {
        warned = true;
        printk(KERN_WARNING "Adjusting %s more than 11%% (%ld vs %ld)\n", tk->clock->name,
               (long)tk->mult + adj, (long)tk->clock->mult + tk->clock->maxadj);
    }

    tk->mult += adj;
    tk->xtime_interval += interval;
    tk->xtime_nsec -= offset;
    tk->ntp_error -= (interval - offset) << tk->ntp_error_shift;
}

// Carries whole seconds, giving NTP its chance at each second boundary to
// insert or delete a leap second.
static void accumulate_nsecs_to_secs(struct timekeeper* tk)
{
    u64 nsecps = (u64)NSEC_PER_SEC << tk->shift;

    while (tk->xtime_nsec >= nsecps) {
        tk->xtime_nsec -= nsecps;
        tk->xtime_sec++;

        int leap = second_overflow((unsigned long)tk->xtime_sec);
        if (unlikely(leap)) {
            tk->xtime_sec += leap;
            timespec ts = {leap, 0};
            tk_set_wall_to_mono(tk, timespec_sub(tk->wall_to_monotonic, ts));
            clock_was_set_delayed();
        }
    }
}

// Accumulates a chunk of 2^shift ticks.
static cycle_t logarithmic_accumulation(struct timekeeper* tk, cycle_t offset, u32 shift)
{
    if (offset < tk->cycle_interval << shift)
        return offset;

    offset -= tk->cycle_interval << shift;
    tk->clock->cycle_last += tk->cycle_interval << shift;

    tk->xtime_nsec += tk->xtime_interval << shift;
    accumulate_nsecs_to_secs(tk);

    u64 raw_nsecs = ((u64)tk->raw_interval << shift) + tk->raw_time.tv_nsec;
    if (raw_nsecs >= (u64)NSEC_PER_SEC) {
        u64 raw_secs = raw_nsecs / NSEC_PER_SEC;
        raw_nsecs -= raw_secs * NSEC_PER_SEC;
        tk->raw_time.tv_sec += (time_t)raw_secs;
    }
    tk->raw_time.tv_nsec = (long)raw_nsecs;

    tk->ntp_error += ntp_tick_length() << shift;
    tk->ntp_error -= (tk->xtime_interval + tk->xtime_remainder) << (tk->ntp_error_shift + shift);
    return offset;
}

static inline int fls64_of(u64 x) { return x ? 64 - __builtin_clzll(x) : 0; }

// Advances the record by the whole ticks of cycles that passed.  After a
// long gap the ticks are taken in chunks of 2^k that shrink with the rest,
// so catching up costs a logarithmic number of steps.
static void update_wall_time(void)
{
    struct timekeeper* tk = &timekeeper;
    unsigned long flags;

    write_seqlock_irqsave(&tk->lock, flags);

    if (unlikely(timekeeping_suspended)) {
        write_sequnlock_irqrestore(&tk->lock, flags);
        return;
    }

    clocksource* clock = tk->clock;
    cycle_t offset = (clock->read(clock) - clock->cycle_last) & clock->mask;
    if (offset < tk->cycle_interval) {
        write_sequnlock_irqrestore(&tk->lock, flags);
        return;
    }

    int shift = fls64_of(offset) - fls64_of(tk->cycle_interval);
    shift = max(0, shift);
    int maxshift = 63 - fls64_of(ntp_tick_length());
    shift = min(shift, maxshift);
    while (offset >= tk->cycle_interval) {
        offset = logarithmic_accumulation(tk, offset, shift);
        if (offset < tk->cycle_interval << shift)
            shift--;
    }

    timekeeping_adjust(tk, (s64)offset);

    // The correction may take more than the accumulated fraction; the
    // difference becomes NTP error instead of a negative time.
    if (unlikely((s64)tk->xtime_nsec < 0)) {
        s64 neg = -(s64)tk->xtime_nsec;
        tk->xtime_nsec = 0;
        tk->ntp_error += neg << tk->ntp_error_shift;
    }

    accumulate_nsecs_to_secs(tk);
    timekeeping_update(tk, false);
    write_sequnlock_irqrestore(&tk->lock, flags);
}

extern "C" {

void do_timer(unsigned long ticks)
{
    jiffies_64 += ticks;
    update_wall_time();
    calc_global_load(ticks);
}

void xtime_update(unsigned long ticks)
{
    write_seqlock(&jiffies_lock);
    do_timer(ticks);
    write_sequnlock(&jiffies_lock);
}

u64 get_jiffies_64(void)
{
    unsigned seq;
    u64 ret;

    do {
        seq = read_seqbegin(&jiffies_lock);
        ret = jiffies_64;
    } while (read_seqretry(&jiffies_lock, seq));
    return ret;
}

// ---- Writers -----------------------------------------------------------------

int do_settimeofday(const timespec* tv)
{
    struct timekeeper* tk = &timekeeper;
    unsigned long flags;

    if (!timespec_valid_strict(tv))
        return -EINVAL;

    write_seqlock_irqsave(&tk->lock, flags);
    timekeeping_forward_now(tk);

    timespec xt = tk_xtime(tk);
    timespec ts_delta;
    ts_delta.tv_sec = tv->tv_sec - xt.tv_sec;
    ts_delta.tv_nsec = tv->tv_nsec - xt.tv_nsec;

    tk_set_wall_to_mono(tk, timespec_sub(tk->wall_to_monotonic, ts_delta));
    tk_set_xtime(tk, tv);
    timekeeping_update(tk, true);
    write_sequnlock_irqrestore(&tk->lock, flags);

    clock_was_set();
    return 0;
}

int timekeeping_inject_offset(timespec* ts)
{
    struct timekeeper* tk = &timekeeper;
    unsigned long flags;
    int ret = 0;

    if ((unsigned long)ts->tv_nsec >= NSEC_PER_SEC)
        return -EINVAL;

    write_seqlock_irqsave(&tk->lock, flags);
    timekeeping_forward_now(tk);

    // Stepping to an invalid time changes nothing but still resets NTP and
    // reports a clock change.
    timespec tmp = timespec_add(tk_xtime(tk), *ts);
    if (!timespec_valid_strict(&tmp)) {
        ret = -EINVAL;
    } else {
        tk_xtime_add(tk, ts);
        accumulate_nsecs_to_secs(tk);
        tk_set_wall_to_mono(tk, timespec_sub(tk->wall_to_monotonic, *ts));
    }

    timekeeping_update(tk, true);
    write_sequnlock_irqrestore(&tk->lock, flags);

    clock_was_set();
    return ret;
}

}  // extern "C"

static void __timekeeping_inject_sleeptime(struct timekeeper* tk, const timespec* delta)
{
    if (!timespec_valid_strict(delta)) {
        printk(KERN_WARNING "%s: Invalid sleep delta value!\n", __func__);
        return;
    }
    tk_xtime_add(tk, delta);
    tk_set_wall_to_mono(tk, timespec_sub(tk->wall_to_monotonic, *delta));
    tk_set_sleep_time(tk, timespec_add(tk->total_sleep_time, *delta));
}

extern "C" {

void timekeeping_inject_sleeptime(timespec* delta)
{
    struct timekeeper* tk = &timekeeper;
    unsigned long flags;

    // With a persistent clock, resume measures the sleep itself.
    if (persistent_clock_exist)
        return;

    write_seqlock_irqsave(&tk->lock, flags);
    timekeeping_forward_now(tk);
    __timekeeping_inject_sleeptime(tk, delta);
    timekeeping_update(tk, true);
    write_sequnlock_irqrestore(&tk->lock, flags);

    clock_was_set();
}

}  // extern "C"

// Runs while no other CPU reads the record (under stop-machine).
static int change_clocksource(void* data)
{
    struct timekeeper* tk = &timekeeper;
    clocksource* new_clock = static_cast<clocksource*>(data);
    unsigned long flags;

    write_seqlock_irqsave(&tk->lock, flags);
    timekeeping_forward_now(tk);
    if (!new_clock->enable || new_clock->enable(new_clock) == 0) {
        clocksource* old = tk->clock;
        tk_setup_internals(tk, new_clock);
        if (old->disable)
            old->disable(old);
    }
    timekeeping_update(tk, true);
    write_sequnlock_irqrestore(&tk->lock, flags);
    return 0;
}

extern "C" {

// Switches the timekeeper to another clock source and has every CPU's tick
// look again at its clocks.  The switch belongs under stop_machine; until
// that exists it runs here with interrupts off, which the sequence count
// makes safe for readers on the other CPU.
int timekeeping_notify(clocksource* clock)
{
    struct timekeeper* tk = &timekeeper;

    if (tk->clock == clock)
        return 0;
    change_clocksource(clock);
    tick_clock_notify();
    return tk->clock == clock ? 0 : -1;
}

// ---- Suspend and resume ------------------------------------------------------

// The persistent-clock time read at suspend, corrected for drift, and the
// wall-minus-persistent difference of the previous suspend.
static timespec timekeeping_suspend_time;
static timespec old_delta;

// The system-core suspend operation.  The difference between wall and
// persistent time is compared with the previous suspend's: a change of
// less than 2 s is drift of the persistent clock's reading, taken out of
// the suspend time so that it does not build up over many suspends.
int timekeeping_suspend(void)
{
    struct timekeeper* tk = &timekeeper;
    unsigned long flags;

    read_persistent_clock(&timekeeping_suspend_time);
    if (timekeeping_suspend_time.tv_sec || timekeeping_suspend_time.tv_nsec)
        persistent_clock_exist = true;

    write_seqlock_irqsave(&tk->lock, flags);
    timekeeping_forward_now(tk);
    timekeeping_suspended = 1;

    timespec delta = timespec_sub(tk_xtime(tk), timekeeping_suspend_time);
    timespec delta_delta = timespec_sub(delta, old_delta);
    if (abs(delta_delta.tv_sec) >= 2)
        old_delta = delta;
    else
        timekeeping_suspend_time = timespec_add(timekeeping_suspend_time, delta_delta);
    write_sequnlock_irqrestore(&tk->lock, flags);

    clockevents_notify(CLOCK_EVT_NOTIFY_SUSPEND, nullptr);
    clocksource_suspend();
    clockevents_suspend();
    return 0;
}

void timekeeping_resume(void)
{
    struct timekeeper* tk = &timekeeper;
    unsigned long flags;
    timespec ts;

    read_persistent_clock(&ts);
    clockevents_resume();
    clocksource_resume();

    write_seqlock_irqsave(&tk->lock, flags);
    if (timespec_compare(&ts, &timekeeping_suspend_time) > 0) {
        ts = timespec_sub(ts, timekeeping_suspend_time);
        __timekeeping_inject_sleeptime(tk, &ts);
    }
    // The time spent suspended is not counted through the clock source.
    tk->clock->cycle_last = tk->clock->read(tk->clock);
    tk->ntp_error = 0;
    timekeeping_suspended = 0;
    timekeeping_update(tk, false);
    write_sequnlock_irqrestore(&tk->lock, flags);

    clockevents_notify(CLOCK_EVT_NOTIFY_RESUME, nullptr);
    hrtimers_resume();
}

syscore_ops timekeeping_syscore_ops = {
    .node = LIST_HEAD_INIT(timekeeping_syscore_ops.node),
    .suspend = timekeeping_suspend,
    .resume = timekeeping_resume,
    .shutdown = nullptr,
};

}  // extern "C"

static int __init timekeeping_init_ops(void)
{
    register_syscore_ops(&timekeeping_syscore_ops);
    return 0;
}
device_initcall(timekeeping_init_ops);

extern "C" {

// Platform hooks: no battery-backed clock on this board.
__weak void read_persistent_clock(timespec* ts)
{
    ts->tv_sec = 0;
    ts->tv_nsec = 0;
}

__weak void read_boot_clock(timespec* ts)
{
    ts->tv_sec = 0;
    ts->tv_nsec = 0;
}

void __init timekeeping_init(void)
{
    struct timekeeper* tk = &timekeeper;
    timespec now, boot;
    unsigned long flags;

    read_persistent_clock(&now);
    if (!timespec_valid_strict(&now)) {
        printk(KERN_WARNING "WARNING: Persistent clock returned invalid value!\n"
                            "         Check your CMOS/BIOS settings.\n");
        now.tv_sec = 0;
        now.tv_nsec = 0;
    } else if (now.tv_sec || now.tv_nsec) {
        persistent_clock_exist = true;
    }

    read_boot_clock(&boot);
    if (!timespec_valid_strict(&boot)) {
        printk(KERN_WARNING "WARNING: Boot clock returned invalid value!\n"
                            "         Check your CMOS/BIOS settings.\n");
        boot.tv_sec = 0;
        boot.tv_nsec = 0;
    }

    seqlock_init(&tk->lock);
    ntp_init();

    write_seqlock_irqsave(&tk->lock, flags);
    clocksource* clock = clocksource_default_clock();
    if (clock->enable)
        clock->enable(clock);
    tk_setup_internals(tk, clock);

    tk_set_xtime(tk, &now);
    tk->raw_time.tv_sec = 0;
    tk->raw_time.tv_nsec = 0;
    if (boot.tv_sec == 0 && boot.tv_nsec == 0)
        boot = tk_xtime(tk);

    timespec tmp;
    set_normalized_timespec(&tmp, -boot.tv_sec, -(s64)boot.tv_nsec);
    tk_set_wall_to_mono(tk, tmp);

    tmp.tv_sec = 0;
    tmp.tv_nsec = 0;
    tk_set_sleep_time(tk, tmp);

    write_sequnlock_irqrestore(&tk->lock, flags);
}

}  // extern "C"
