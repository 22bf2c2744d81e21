// The kernel half of the NTP clock discipline: the phase- and frequency-
// locked loops that turn a time daemon's offsets into the length of the
// next tick, one-shot slewing, leap seconds and the adjtimex interface.
#include <drelm/capability.h>
#include <drelm/init.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/spinlock.h>
#include <drelm/sprintf.h>
#include <drelm/timekeeping.h>
#include <drelm/timex.h>
#include <drelm/workqueue.h>

namespace {

constexpr int NTP_SCALE_SHIFT = 32;
constexpr long NTP_INTERVAL_FREQ = HZ;
constexpr int SHIFT_PLL = 2;
constexpr int SHIFT_FLL = 2;
constexpr long MAXTC = 10;
constexpr long MINSEC = 256;
constexpr long MAXSEC = 2048;
constexpr long MAXPHASE = 500000000L;     // ns
constexpr long MAXFREQ = 500000;          // ns/s
constexpr s64 MAXFREQ_SCALED = (s64)MAXFREQ << NTP_SCALE_SHIFT;
constexpr long NTP_PHASE_LIMIT = 16000000L;  // us
constexpr long MAX_TICKADJ = 500;            // us per second
constexpr s64 MAX_TICKADJ_SCALED = ((s64)MAX_TICKADJ * NSEC_PER_USEC << NTP_SCALE_SHIFT) / NTP_INTERVAL_FREQ;
constexpr s64 PPM_SCALE = (s64)NSEC_PER_USEC << 16;
constexpr int PPM_SCALE_INV_SHIFT = 19;
constexpr s64 PPM_SCALE_INV = 34359739;

static_assert(MAX_TICKADJ_SCALED == 500LL << 32);

}  // namespace

static DEFINE_SPINLOCK(ntp_lock);

extern "C" {
unsigned long tick_usec = TICK_USEC * 10;  // at the user tick rate of 100 Hz
unsigned long tick_nsec;
}

static u64 tick_length;
static u64 tick_length_base;
static s64 ntp_tick_adj;
static int time_state = TIME_OK;
static int time_status = STA_UNSYNC;
static int time_tai;
static s64 time_offset;
static long time_constant = 2;
static long time_maxerror = NTP_PHASE_LIMIT;
static long time_esterror = NTP_PHASE_LIMIT;
static s64 time_freq;
static long time_reftime;
static long time_adjust;

// A right shift that truncates towards zero for negative values too.
static inline s64 shift_right(s64 x, int s)
{
    return x < 0 ? -((-x) >> s) : x >> s;
}

// The nominal second plus the corrections, spread over the ticks of one
// second.  Caller holds ntp_lock.
static void ntp_update_frequency(void)
{
    u64 second_length = (u64)(tick_usec * NSEC_PER_USEC * USER_HZ) << NTP_SCALE_SHIFT;

    second_length += ntp_tick_adj;
    second_length += time_freq;

    tick_nsec = (unsigned long)((second_length / HZ) >> NTP_SCALE_SHIFT);
    u64 new_base = second_length / NTP_INTERVAL_FREQ;

    tick_length += new_base - tick_length_base;
    tick_length_base = new_base;
}

static s64 ntp_update_offset_fll(s64 offset64, long secs)
{
    time_status &= ~STA_MODE;

    if (secs < MINSEC)
        return 0;
    if (!(time_status & STA_FLL) && secs <= MAXSEC)
        return 0;

    time_status |= STA_MODE;
    return (offset64 << (NTP_SCALE_SHIFT - SHIFT_FLL)) / secs;
}

static void ntp_update_offset(long offset)
{
    if (!(time_status & STA_PLL))
        return;

    if (!(time_status & STA_NANO))
        offset *= NSEC_PER_USEC;
    offset = min(offset, MAXPHASE);
    offset = max(offset, -MAXPHASE);

    long secs = get_seconds() - time_reftime;
    if (unlikely(time_status & STA_FREQHOLD))
        secs = 0;
    time_reftime = get_seconds();

    s64 offset64 = offset;
    s64 freq_adj = ntp_update_offset_fll(offset64, secs);

    if (unlikely(secs > 1L << (SHIFT_PLL + 1 + time_constant)))
        secs = 1L << (SHIFT_PLL + 1 + time_constant);

    freq_adj += (offset64 * secs) << (NTP_SCALE_SHIFT - 2 * (SHIFT_PLL + 2 + time_constant));
    freq_adj = min(freq_adj + time_freq, MAXFREQ_SCALED);
    time_freq = max(freq_adj, -MAXFREQ_SCALED);

    time_offset = (offset64 << NTP_SCALE_SHIFT) / NTP_INTERVAL_FREQ;
}

extern "C" {

void ntp_clear(void)
{
    spin_lock_irqsave_guard guard(&ntp_lock);

    time_adjust = 0;
    time_status |= STA_UNSYNC;
    time_maxerror = NTP_PHASE_LIMIT;
    time_esterror = NTP_PHASE_LIMIT;

    ntp_update_frequency();

    tick_length = tick_length_base;
    time_offset = 0;
}

void ntp_init(void) { ntp_clear(); }

u64 ntp_tick_length(void)
{
    spin_lock_irqsave_guard guard(&ntp_lock);
    return tick_length;
}

// Per-second work: the leap-second state machine, the growth of the error
// bound, and the share of the phase and slew corrections for the next
// second.  Returns the leap adjustment of wall seconds.
int second_overflow(unsigned long secs)
{
    spin_lock_irqsave_guard guard(&ntp_lock);
    int leap = 0;

    switch (time_state) {
    case TIME_OK:
        if (time_status & STA_INS)
            time_state = TIME_INS;
        else if (time_status & STA_DEL)
            time_state = TIME_DEL;
        break;
    case TIME_INS:
        if (!(time_status & STA_INS)) {
            time_state = TIME_OK;
        } else if (secs % 86400 == 0) {
            leap = -1;
            time_state = TIME_OOP;
            time_tai++;
            printk(KERN_NOTICE "Clock: inserting leap second 23:59:60 UTC\n");
        }
        break;
    case TIME_DEL:
        if (!(time_status & STA_DEL)) {
            time_state = TIME_OK;
        } else if ((secs + 1) % 86400 == 0) {
            leap = 1;
            time_tai--;
            time_state = TIME_WAIT;
            printk(KERN_NOTICE "Clock: deleting leap second 23:59:59 UTC\n");
        }
        break;
    case TIME_OOP:
        time_state = TIME_WAIT;
        break;
    case TIME_WAIT:
        if (!(time_status & (STA_INS | STA_DEL)))
            time_state = TIME_OK;
        break;
    }

    time_maxerror += MAXFREQ / NSEC_PER_USEC;
    if (time_maxerror > NTP_PHASE_LIMIT) {
        time_maxerror = NTP_PHASE_LIMIT;
        time_status |= STA_UNSYNC;
    }

    s64 delta = shift_right(time_offset, SHIFT_PLL + time_constant);
    time_offset -= delta;
    tick_length = tick_length_base + delta;

    if (time_adjust > MAX_TICKADJ) {
        time_adjust -= MAX_TICKADJ;
        tick_length += MAX_TICKADJ_SCALED;
    } else if (time_adjust < -MAX_TICKADJ) {
        time_adjust += MAX_TICKADJ;
        tick_length -= MAX_TICKADJ_SCALED;
    } else {
        tick_length += (s64)(time_adjust * NSEC_PER_USEC / NTP_INTERVAL_FREQ) << NTP_SCALE_SHIFT;
        time_adjust = 0;
    }
    return leap;
}

}  // extern "C"

static void process_adj_status(timex* txc)
{
    // Leaving PLL mode forgets every status bit and the leap state.
    if ((time_status & STA_PLL) && !(txc->status & STA_PLL)) {
        time_state = TIME_OK;
        time_status = STA_UNSYNC;
    }
    // Entering it starts the reference time afresh.
    if (!(time_status & STA_PLL) && (txc->status & STA_PLL))
        time_reftime = get_seconds();

    time_status &= STA_RONLY;
    time_status |= txc->status & ~STA_RONLY;
}

static void process_adjtimex_modes(timex* txc)
{
    if (txc->modes & ADJ_STATUS)
        process_adj_status(txc);

    if (txc->modes & ADJ_NANO)
        time_status |= STA_NANO;
    if (txc->modes & ADJ_MICRO)
        time_status &= ~STA_NANO;

    if (txc->modes & ADJ_FREQUENCY) {
        time_freq = (s64)txc->freq * PPM_SCALE;
        time_freq = min(time_freq, MAXFREQ_SCALED);
        time_freq = max(time_freq, -MAXFREQ_SCALED);
    }

    if (txc->modes & ADJ_MAXERROR)
        time_maxerror = txc->maxerror;
    if (txc->modes & ADJ_ESTERROR)
        time_esterror = txc->esterror;

    if (txc->modes & ADJ_TIMECONST) {
        time_constant = txc->constant;
        if (!(time_status & STA_NANO))
            time_constant += 4;
        time_constant = min(time_constant, MAXTC);
        time_constant = max(time_constant, 0L);
    }

    if ((txc->modes & ADJ_TAI) && txc->constant > 0)
        time_tai = txc->constant;

    if (txc->modes & ADJ_OFFSET)
        ntp_update_offset(txc->offset);
    if (txc->modes & ADJ_TICK)
        tick_usec = txc->tick;

    if (txc->modes & (ADJ_TICK | ADJ_FREQUENCY | ADJ_OFFSET))
        ntp_update_frequency();
}

// Copies the system time into the persistent clock about every 11 minutes
// while the clock is synchronised, at the middle of a second; an
// unsynchronised clock ends the job at its next run.
static void sync_cmos_clock(work_struct*)
{
    if (time_status & STA_UNSYNC)
        return;

    timespec now;
    getnstimeofday(&now);
    int fail = 1;
    if (abs(now.tv_nsec - (NSEC_PER_SEC / 2)) <= (long)tick_nsec / 2) {
        timespec adjust = now;
        if (persistent_clock_is_local)
            adjust.tv_sec -= sys_tz.tz_minuteswest * 60;
        fail = update_persistent_clock(adjust);
    }

    timespec next;
    next.tv_nsec = (NSEC_PER_SEC / 2) - now.tv_nsec - (long)(TICK_NSEC / 2);
    if (next.tv_nsec <= 0)
        next.tv_nsec += NSEC_PER_SEC;
    next.tv_sec = (!fail || fail == -ENODEV) ? 659 : 0;
    if (next.tv_nsec >= NSEC_PER_SEC) {
        next.tv_sec++;
        next.tv_nsec -= NSEC_PER_SEC;
    }
    schedule_delayed_work(&sync_cmos_work, timespec_to_jiffies(&next));
}

extern "C" DECLARE_DELAYED_WORK(sync_cmos_work, sync_cmos_clock);

// The start-up tests call adjtimex before work queues exist; the job
// starts with the first call after that.
static void notify_cmos_timer(void)
{
    if (system_wq)
        schedule_delayed_work(&sync_cmos_work, 0);
}

extern "C" int do_adjtimex(timex* txc)
{
    timespec ts;
    int result;

    // Validation comes before any state changes.
    if (txc->modes & ADJ_ADJTIME) {
        if (!(txc->modes & ADJ_OFFSET))
            return -EINVAL;
        if (!(txc->modes & ADJ_NANO) && !capable(CAP_SYS_TIME))
            return -EPERM;
    } else {
        if (txc->modes && !capable(CAP_SYS_TIME))
            return -EPERM;
        if ((txc->modes & ADJ_TICK) &&
            (txc->tick < 900000 / USER_HZ || txc->tick > 1100000 / USER_HZ))
            return -EINVAL;
    }

    if (txc->modes & ADJ_SETOFFSET) {
        timespec delta;
        delta.tv_sec = txc->time.tv_sec;
        delta.tv_nsec = txc->time.tv_usec;
        if (!capable(CAP_SYS_TIME))
            return -EPERM;
        if (!(txc->modes & ADJ_NANO))
            delta.tv_nsec *= 1000;
        result = timekeeping_inject_offset(&delta);
        if (result)
            return result;
    }

    getnstimeofday(&ts);

    spin_lock_irq(&ntp_lock);

    if (txc->modes & ADJ_ADJTIME) {
        long save_adjust = time_adjust;
        // With ADJ_NANO the old interface only reads.
        if (!(txc->modes & ADJ_NANO)) {
            time_adjust = txc->offset;
            ntp_update_frequency();
        }
        txc->offset = save_adjust;
    } else {
        if (txc->modes)
            process_adjtimex_modes(txc);
        txc->offset = (long)shift_right(time_offset * NTP_INTERVAL_FREQ, NTP_SCALE_SHIFT);
        if (!(time_status & STA_NANO))
            txc->offset /= NSEC_PER_USEC;
    }

    result = time_state;
    if (time_status & (STA_UNSYNC | STA_CLOCKERR))
        result = TIME_ERROR;

    txc->freq = (long)shift_right((time_freq >> PPM_SCALE_INV_SHIFT) * PPM_SCALE_INV, NTP_SCALE_SHIFT);
    txc->maxerror = time_maxerror;
    txc->esterror = time_esterror;
    txc->status = time_status;
    txc->constant = time_constant;
    txc->precision = 1;
    txc->tolerance = MAXFREQ_SCALED / PPM_SCALE;
    txc->tick = tick_usec;
    txc->tai = time_tai;

    // No pulse-per-second discipline exists here.
    txc->ppsfreq = 0;
    txc->jitter = 0;
    txc->shift = 0;
    txc->stabil = 0;
    txc->jitcnt = 0;
    txc->calcnt = 0;
    txc->errcnt = 0;
    txc->stbcnt = 0;

    int nano = time_status & STA_NANO;
    spin_unlock_irq(&ntp_lock);

    txc->time.tv_sec = ts.tv_sec;
    txc->time.tv_usec = ts.tv_nsec;
    if (!nano)
        txc->time.tv_usec /= NSEC_PER_USEC;

    notify_cmos_timer();
    return result;
}

static int __init ntp_tick_adj_setup(char* str)
{
    ntp_tick_adj = simple_strtol(str, nullptr, 0);
    ntp_tick_adj <<= NTP_SCALE_SHIFT;
    return 1;
}
__setup("ntp_tick_adj=", ntp_tick_adj_setup);
