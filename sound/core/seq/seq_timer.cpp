// The queue timer: a sound timer instance advances a queue's real-time
// clock and its tick clock, whose tick length follows tempo and ppq.
#include "seq_queue.h"
#include "seq_clientmgr.h"
// Puts the parameters below under the snd_seq name, as in snd_seq.seq_default_timer_card.
#define MODULE_PARAM_PREFIX "snd_seq."
#include <drelm/errno.h>
#include <drelm/moduleparam.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/timekeeping.h>

namespace {

// Half a second per quarter note, or 120 beats per minute.
constexpr unsigned int DEFAULT_TEMPO = 500000;
constexpr int DEFAULT_PPQ = 96;
// Skew is a fixed-point factor with 16 fraction bits, so this value stands for normal speed.
constexpr unsigned int SKEW_BASE = 0x10000;
constexpr int MIN_FREQUENCY = 10, MAX_FREQUENCY = 6250, DEFAULT_FREQUENCY = 1000;
constexpr u32 NSEC_PER_SEC_U = 1000000000u;

// The parameters are read in snd_seq_timer_defaults, so a change reaches a queue only when its
// defaults are next loaded.
int seq_default_timer_class = SNDRV_TIMER_CLASS_GLOBAL;
int seq_default_timer_sclass = SNDRV_TIMER_SCLASS_NONE;
int seq_default_timer_card = -1;
int seq_default_timer_device = SNDRV_TIMER_GLOBAL_SYSTEM;
int seq_default_timer_subdevice = 0;
int seq_default_timer_resolution = 0;

void normalize_time(snd_seq_real_time* t)
{
    while (t->tv_nsec >= NSEC_PER_SEC_U) {
        t->tv_nsec -= NSEC_PER_SEC_U;
        t->tv_sec++;
    }
}

void inc_time_nsec(snd_seq_real_time* t, u32 nsec)
{
    // Splitting off whole seconds first keeps the sum of two parts below one second each, which
    // fits in 32 bits.
    t->tv_nsec += nsec % NSEC_PER_SEC_U;
    t->tv_sec += nsec / NSEC_PER_SEC_U;
    normalize_time(t);
}

// Whole ticks of the accumulated nanoseconds go into the tick count.
void update_tick(snd_seq_timer_tick* tick, u32 nsec)
{
    // With a resolution of 5208333, a fraction of 5000000 plus 1000000 gives one tick and leaves
    // 791667 for the next call, so no time is lost to rounding between interrupts.
    tick->fraction += nsec;
    if (tick->fraction >= tick->resolution) {
        tick->cur_tick += tick->fraction / tick->resolution;
        tick->fraction %= tick->resolution;
    }
}

// The lock is held.
void set_tick_resolution(snd_seq_timer* tmr)
{
    // Nanoseconds per tick are tempo * 1000 / ppq; 500000 at 96 gives 5208333. From a tempo of
    // 1000000 on, the division comes first, since tempo * 1000 would pass 32 bits above 4294967.
    // The remainder is scaled separately to keep the precision: 1000000 at 96 gives 10416000 +
    // 666.
    u32 tempo = tmr->tempo, ppq = (u32)tmr->ppq, res;
    if (tempo < 1000000)
        res = tempo * 1000 / ppq;
    else
        res = (tempo / ppq) * 1000 + (tempo % ppq) * 1000 / ppq;
    tmr->tick.resolution = res ? res : 1;
    // A shorter tick may already be covered by the stored fraction. Going from 5208333 to 2604166
    // with 5000000 stored, this counts one tick at once and keeps 2395834.
    update_tick(&tmr->tick, 0);
}

void seq_timer_reset_locked(snd_seq_timer* tmr)
{
    tmr->cur_time.tv_sec = 0;
    tmr->cur_time.tv_nsec = 0;
    tmr->tick.cur_tick = 0;
    tmr->tick.fraction = 0;
}

// Runs on each timer callback: converts the ticks passed into nanoseconds, applies the skew,
// advances both clocks by the same amount and then dispatches what has become due.
void snd_seq_timer_interrupt(snd_timer_instance* timeri, unsigned long resolution, unsigned long ticks)
{
    auto* q = (snd_seq_queue*)timeri->callback_data;
    if (!q)
        return;
    snd_seq_timer* tmr = q->timer;
    if (!tmr || !tmr->running)
        return;
    u32 elapsed = (u32)(resolution * ticks);
    // Multiplies by skew / 65536 in two halves to stay within 32 bits for ordinary values. With
    // 1000000 ns and a skew of 0x8000 the halves give 491520 + 8480 = 500000.
    if (tmr->skew != tmr->skew_base)
        elapsed = (elapsed >> 16) * tmr->skew + (((elapsed & 0xffff) * tmr->skew) >> 16);
    {
        spin_lock_irqsave_guard g(&tmr->lock);
        inc_time_nsec(&tmr->cur_time, elapsed);
        update_tick(&tmr->tick, elapsed);
        do_gettimeofday(&tmr->last_update);
    }
    // Called after the lock is released, because the pass reads the current time and that takes
    // the same lock.
    snd_seq_check_queue(q, 1, 0);
}

// Works out how many timer ticks make one callback period, so it needs an open instance with a
// timer attached. A slave timer, or one that reports no resolution, keeps the value 1.
int initialize_timer(snd_seq_timer* tmr)
{
    snd_timer* t = tmr->timeri ? tmr->timeri->timer : nullptr;
    if (!t)
        return -EINVAL;
    unsigned long freq = tmr->preferred_resolution;
    if (!freq)
        freq = DEFAULT_FREQUENCY;
    else if (freq < MIN_FREQUENCY)
        freq = MIN_FREQUENCY;
    else if (freq > MAX_FREQUENCY)
        freq = MAX_FREQUENCY;
    tmr->ticks = 1;
    if (!(t->hw.flags & SNDRV_TIMER_HW_SLAVE)) {
        unsigned long r = t->hw.resolution;
        if (!r && t->hw.c_resolution)
            r = t->hw.c_resolution(t);
        if (r) {
            // With a resolution of 250000 ns and 1000 Hz this is 1000000000 / 250000000 = 4 ticks.
            // A timer slower than the wanted rate gives 0, which is raised to 1.
            tmr->ticks = (unsigned int)(1000000000uL / (r * freq));
            if (!tmr->ticks)
                tmr->ticks = 1;
        }
    }
    tmr->initialized = true;
    return 0;
}

}  // namespace

module_param(seq_default_timer_class, int, 0644);
module_param(seq_default_timer_sclass, int, 0644);
module_param(seq_default_timer_card, int, 0644);
module_param(seq_default_timer_device, int, 0644);
module_param(seq_default_timer_subdevice, int, 0644);
module_param(seq_default_timer_resolution, int, 0644);

extern "C" {

snd_seq_timer* snd_seq_timer_new(void)
{
    auto* tmr = (snd_seq_timer*)kzalloc(sizeof(snd_seq_timer), GFP_KERNEL);
    if (!tmr)
        return nullptr;
    // The lock has to be ready first, since both calls below take it.
    spin_lock_init(&tmr->lock);
    snd_seq_timer_defaults(tmr);
    snd_seq_timer_reset(tmr);
    return tmr;
}

void snd_seq_timer_delete(snd_seq_timer** tmr)
{
    snd_seq_timer* t = *tmr;
    *tmr = nullptr;
    if (!t)
        return;
    t->running = false;
    snd_seq_timer_stop(t);
    snd_seq_timer_reset(t);
    kfree(t);
}

// Restores tempo, ppq, timer choice and skew and marks the timer as not running. The two clocks
// keep their positions; snd_seq_timer_reset clears those.
void snd_seq_timer_defaults(snd_seq_timer* tmr)
{
    spin_lock_irqsave_guard g(&tmr->lock);
    tmr->ppq = DEFAULT_PPQ;
    tmr->tempo = DEFAULT_TEMPO;
    // Needs tempo and ppq in place, as the tick length is computed from both.
    set_tick_resolution(tmr);
    tmr->running = false;
    tmr->type = SNDRV_SEQ_TIMER_SOUND_CORE;
    tmr->core_id.dev_class = seq_default_timer_class;
    tmr->core_id.dev_sclass = seq_default_timer_sclass;
    tmr->core_id.card = seq_default_timer_card;
    tmr->core_id.device = seq_default_timer_device;
    tmr->core_id.subdevice = seq_default_timer_subdevice;
    tmr->preferred_resolution = (unsigned long)seq_default_timer_resolution;
    tmr->skew = tmr->skew_base = SKEW_BASE;
}

void snd_seq_timer_reset(snd_seq_timer* tmr)
{
    spin_lock_irqsave_guard g(&tmr->lock);
    seq_timer_reset_locked(tmr);
}

int snd_seq_timer_set_tempo(snd_seq_timer* tmr, int tempo)
{
    if (!tmr)
        return -EINVAL;
    // A tempo change is allowed while running; only the length of the coming ticks changes, and
    // the tick count goes on from where it is.
    if (tempo <= 0)
        return -EINVAL;
    spin_lock_irqsave_guard g(&tmr->lock);
    if ((unsigned int)tempo != tmr->tempo) {
        tmr->tempo = (unsigned int)tempo;
        set_tick_resolution(tmr);
    }
    return 0;
}

int snd_seq_timer_set_ppq(snd_seq_timer* tmr, int ppq)
{
    if (!tmr)
        return -EINVAL;
    // Zero would divide by zero in set_tick_resolution.
    if (ppq <= 0)
        return -EINVAL;
    spin_lock_irqsave_guard g(&tmr->lock);
    // Unlike tempo, ppq is fixed while the timer runs; setting the same value again is accepted.
    if (tmr->running && ppq != tmr->ppq)
        return -EBUSY;
    tmr->ppq = ppq;
    set_tick_resolution(tmr);
    return 0;
}

int snd_seq_timer_set_position_tick(snd_seq_timer* tmr, u32 position)
{
    if (!tmr)
        return -EINVAL;
    spin_lock_irqsave_guard g(&tmr->lock);
    // Moves the tick clock alone and drops the part of a tick already gathered. The real-time
    // clock is set separately.
    tmr->tick.cur_tick = position;
    tmr->tick.fraction = 0;
    return 0;
}

int snd_seq_timer_set_position_time(snd_seq_timer* tmr, snd_seq_real_time position)
{
    if (!tmr)
        return -EINVAL;
    normalize_time(&position);
    spin_lock_irqsave_guard g(&tmr->lock);
    tmr->cur_time = position;
    return 0;
}

int snd_seq_timer_set_skew(snd_seq_timer* tmr, unsigned int skew, unsigned int base)
{
    if (!tmr)
        return -EINVAL;
    // The interrupt shifts by 16 bits to apply the skew, so no other base can be used.
    if (base != SKEW_BASE)
        return -EINVAL;
    spin_lock_irqsave_guard g(&tmr->lock);
    tmr->skew = skew;
    return 0;
}

// Opens the chosen sound timer for the queue and falls back to the global system timer if that
// fails. A slave timer gets no fallback. The clocks do not move until a start or continue.
int snd_seq_timer_open(snd_seq_queue* q)
{
    snd_seq_timer* tmr = q->timer;
    if (tmr->timeri)
        return -EBUSY;
    if (tmr->type != SNDRV_SEQ_TIMER_SOUND_CORE)
        return -EINVAL;
    char str[32];
    snprintf(str, sizeof(str), "sequencer queue %i", q->queue);
    // A copy, so that the fallback does not change the timer the queue is configured for.
    snd_timer_id tid = tmr->core_id;
    if (tid.dev_class != SNDRV_TIMER_CLASS_SLAVE)
        tid.dev_sclass = SNDRV_TIMER_SCLASS_SEQUENCER;
    snd_timer_instance* t;
    int err = snd_timer_open(&t, str, &tid, q->queue);
    if (err < 0 && tid.dev_class != SNDRV_TIMER_CLASS_SLAVE) {
        // Skips the second try when the system timer is the one that has just failed.
        if (tid.dev_class != SNDRV_TIMER_CLASS_GLOBAL || tid.device != SNDRV_TIMER_GLOBAL_SYSTEM) {
            tid.dev_class = SNDRV_TIMER_CLASS_GLOBAL;
            tid.dev_sclass = SNDRV_TIMER_SCLASS_SEQUENCER;
            tid.card = -1;
            tid.device = SNDRV_TIMER_GLOBAL_SYSTEM;
            tid.subdevice = 0;
            err = snd_timer_open(&t, str, &tid, q->queue);
        }
    }
    if (err < 0) {
        printk(KERN_ERR "seq fatal error: cannot create timer (%i)\n", err);
        return err;
    }
    // The callback is set before the instance is published in timeri. A start needs timeri, so it
    // cannot run the timer without its callback.
    t->callback = snd_seq_timer_interrupt;
    t->callback_data = q;
    t->flags |= SNDRV_TIMER_IFLG_AUTO;
    spin_lock_irqsave_guard g(&tmr->lock);
    tmr->timeri = t;
    return 0;
}

int snd_seq_timer_close(snd_seq_queue* q)
{
    snd_seq_timer* tmr = q->timer;
    snd_timer_instance* t;
    {
        // Detaching under the lock means that of two closers only one gets the instance, and the
        // other finds null. The stop and close run outside the lock, which the callback takes too.
        spin_lock_irqsave_guard g(&tmr->lock);
        t = tmr->timeri;
        tmr->timeri = nullptr;
    }
    if (t) {
        snd_timer_stop(t);
        snd_timer_close(t);
    }
    return 0;
}

int snd_seq_timer_stop(snd_seq_timer* tmr)
{
    if (!tmr->timeri)
        return -EINVAL;
    if (!tmr->running)
        return 0;
    // Cleared ahead of the pause, so a callback that still arrives returns without advancing the
    // clocks.
    tmr->running = false;
    snd_timer_pause(tmr->timeri);
    return 0;
}

// Starts from zero: a running timer is stopped first and both clocks are reset.
// snd_seq_timer_continue goes on from the current position instead.
int snd_seq_timer_start(snd_seq_timer* tmr)
{
    if (!tmr->timeri)
        return -EINVAL;
    if (tmr->running)
        snd_seq_timer_stop(tmr);
    snd_seq_timer_reset(tmr);
    if (initialize_timer(tmr) < 0)
        return -EINVAL;
    snd_timer_start(tmr->timeri, tmr->ticks);
    tmr->running = true;
    // Gives interpolation a starting point before the first interrupt has come.
    do_gettimeofday(&tmr->last_update);
    return 0;
}

int snd_seq_timer_continue(snd_seq_timer* tmr)
{
    if (!tmr->timeri)
        return -EINVAL;
    if (tmr->running)
        return -EBUSY;
    // A timer that was never started has no period worked out yet, so the first continue acts like
    // a start.
    if (!tmr->initialized) {
        snd_seq_timer_reset(tmr);
        if (initialize_timer(tmr) < 0)
            return -EINVAL;
    }
    snd_timer_start(tmr->timeri, tmr->ticks);
    tmr->running = true;
    do_gettimeofday(&tmr->last_update);
    return 0;
}

snd_seq_real_time snd_seq_timer_get_cur_time(snd_seq_timer* tmr)
{
    spin_lock_irqsave_guard g(&tmr->lock);
    snd_seq_real_time cur = tmr->cur_time;
    // Between interrupts the wall clock time since last_update is added on, so callers see a finer
    // clock than the callback rate. A stopped timer returns its stored time.
    if (tmr->running) {
        timeval now;
        do_gettimeofday(&now);
        long sec = now.tv_sec - tmr->last_update.tv_sec;
        long usec = now.tv_usec - tmr->last_update.tv_usec;
        // Borrows a second: from 10.900000 to 11.100000 the difference is 1 s and -800000 us,
        // which becomes 0 s and 200000 us.
        if (usec < 0) {
            usec += 1000000;
            sec--;
        }
        // If the wall clock was set back, the difference is negative and the stored time is
        // returned as it is.
        if (sec >= 0) {
            cur.tv_nsec += (u32)usec * 1000;
            cur.tv_sec += (u32)sec;
            normalize_time(&cur);
        }
    }
    return cur;
}

// Ticks are not interpolated; the count moves with interrupts and position or tempo changes.
u32 snd_seq_timer_get_cur_tick(snd_seq_timer* tmr) { return tmr->tick.cur_tick; }

void snd_seq_info_timer_read(snd_info_entry*, snd_info_buffer* buffer)
{
    for (int idx = 0; idx < SNDRV_SEQ_MAX_QUEUES; idx++) {
        snd_seq_queue* q = queueptr(idx);
        if (!q)
            continue;
        {
            // Keeps queue_use from closing the timer instance while it is being printed.
            mutex_guard g(&q->timer_mutex);
            snd_seq_timer* tmr = q->timer;
            snd_timer_instance* ti = tmr ? tmr->timeri : nullptr;
            if (ti) {
                snd_iprintf(buffer, "Timer for queue %i : %s\n", q->queue, ti->timer ? ti->timer->name : "slave");
                // Length of one callback period in nanoseconds; 1000000 prints as 0.001000000.
                unsigned long resolution = snd_timer_resolution(ti) * tmr->ticks;
                snd_iprintf(buffer, "  Period time : %lu.%09lu\n", resolution / 1000000000uL,
                            resolution % 1000000000uL);
                snd_iprintf(buffer, "  Skew : %u / %u\n", tmr->skew, tmr->skew_base);
            }
        }
        queuefree(q);
    }
}

}  // extern "C"
