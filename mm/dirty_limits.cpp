// Dirty limits and writer throttling: the global background and hard
// thresholds, their split among devices by write completions, per-device
// bandwidth estimates, and the pauses that keep writers between the two
// thresholds.  Also laptop mode and the zone dirty check of the allocator.
#include <drelm/writeback.h>
#include <drelm/backing-dev.h>
#include <drelm/pagemap.h>
#include <drelm/swap.h>
#include <drelm/mm.h>
#include <drelm/vmstat.h>
#include <drelm/percpu.h>
#include <drelm/notifier.h>
#include <drelm/jiffies.h>
#include <drelm/timer.h>
#include <drelm/math64.h>
#include <drelm/bitops.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/irqflags.h>
#include <drelm/kernel.h>
#include <drelm/init.h>
#include <drelm/errno.h>
#include <drelm/string.h>
#include <drelm/sprintf.h>
#include <drelm/sysctl.h>
#include <asm/uaccess.h>
#include <drelm/cpu.h>

extern "C" {
int dirty_background_ratio = 10;
unsigned long dirty_background_bytes;
int vm_dirty_ratio = 20;
unsigned long vm_dirty_bytes;
unsigned int dirty_writeback_interval = 5 * 100;
unsigned int dirty_expire_interval = 30 * 100;
int laptop_mode;
int block_dump;
// A smoothed copy of the hard threshold. writeback_set_ratelimit sets it outright, and
// update_dirty_limit then moves it, so after memory shrinks it can stay above the freshly computed
// threshold for a while.
unsigned long global_dirty_limit;
unsigned long dirty_bytes_min = 2 * PAGE_SIZE;
}

// Pages dirtied but not yet paid for by a pause, one count per CPU;
// balance_dirty_pages_ratelimited charges them to the writer running there.
DEFINE_PER_CPU(int, dirty_throttle_leaks);
DECLARE_PER_CPU(int, bdp_ratelimits);

// Dirtying on one CPU that forces a throttle check.
static unsigned long ratelimit_pages = 32;

// Completed writes, per device, in periods of 3 seconds.
constexpr unsigned long VM_COMPLETIONS_PERIOD_LEN = 3 * HZ;
static fprop_global writeout_completions;
// When the current period ends, in jiffies. Zero is reserved to mean that the timer is stopped, so
// a computed time that happens to be 0 is stored as 1.
static unsigned long writeout_period_time;
static timer_list writeout_period_timer;

// Sum of min_share_pct over the devices, in percent. bdi_set_min_ratio keeps it below 100, so
// bdi_dirty_limit has something left to share out by completions.
static unsigned int bdi_min_ratio;

constexpr unsigned long MAX_PAUSE = HZ / 5;
// 128 KiB expressed in pages: with 4 KiB pages (PAGE_SHIFT 12) this is 128 >> 2 = 32.
constexpr unsigned long DIRTY_POLL_THRESH = 128 >> (PAGE_SHIFT - 10);
constexpr unsigned long BANDWIDTH_INTERVAL = HZ / 5;
// Ratios are fixed point with 10 fraction bits, so 1024 stands for 1.0.
constexpr int RATELIMIT_CALC_SHIFT = 10;
constexpr int BDI_STAT_ERROR = 32;

static unsigned long min_ul(unsigned long a, unsigned long b) { return a < b ? a : b; }
static unsigned long max_ul(unsigned long a, unsigned long b) { return a > b ? a : b; }
// Index of the highest set bit; 0 gives -1 instead of an undefined result, which matters while a
// bandwidth is still 0.
static int ilog2_ul(unsigned long v) { return v ? fls(v) - 1 : -1; }
// Midpoint of the two thresholds: with 1000 and 500 pages writers run unthrottled up to 750.
static unsigned long dirty_freerun_ceiling(unsigned long thresh, unsigned long bg_thresh)
{
    return (thresh + bg_thresh) / 2;
}
// The larger of the two, so that a threshold that has just dropped does not at once put every
// writer above the limit and stop it.
static unsigned long hard_dirty_limit(unsigned long thresh) { return max_ul(thresh, global_dirty_limit); }


static unsigned long global_dirtyable_memory(void)
{
    unsigned long x = global_page_state(NR_FREE_PAGES) + global_reclaimable_pages();
    // Each reserve is clamped to what is left, since these are unsigned counts and a plain
    // subtraction could wrap to a huge value.
    x -= min_ul(x, dirty_balance_reserve);
    x -= min_ul(x, (unsigned long)min_free_kbytes / 4);
    // The extra page keeps the result above zero; zone_dirty_limit divides by it.
    return x + 1;
}

extern "C" {

void global_dirty_limits(unsigned long* pbackground, unsigned long* pdirty)
{
    unsigned long background, dirty;
    unsigned long available_memory = 0;
    task_struct* tsk;

    // The memory count is needed only if at least one limit is a ratio; with both given in bytes
    // it is skipped.
    if (!vm_dirty_bytes || !dirty_background_bytes)
        available_memory = global_dirtyable_memory();

    if (vm_dirty_bytes)
        dirty = DIV_ROUND_UP(vm_dirty_bytes, PAGE_SIZE);
    else
        dirty = (vm_dirty_ratio * available_memory) / 100;

    if (dirty_background_bytes)
        background = DIV_ROUND_UP(dirty_background_bytes, PAGE_SIZE);
    else
        background = (dirty_background_ratio * available_memory) / 100;

    // Background must stay below the hard threshold, or flushing would start no earlier than
    // throttling. Settings of 30 and 20 percent therefore act as 10 and 20.
    if (background >= dirty)
        background = dirty / 2;
    tsk = current;
    // These tasks see both thresholds a quarter higher, 1250 instead of 1000, so they are held
    // back later than ordinary writers. The result thus depends on the calling task.
    if ((tsk->task_flags & TSKF_LESS_THROTTLE) || rt_task(tsk)) {
        background += background / 4;
        dirty += dirty / 4;
    }
    *pbackground = background;
    *pdirty = dirty;
}

}  // extern "C"

static unsigned long zone_dirtyable_memory(zone* z)
{
    unsigned long nr = zone_page_state(z, NR_FREE_PAGES) + zone_page_state(z, NR_ACTIVE_FILE) +
                       zone_page_state(z, NR_INACTIVE_FILE);
    // Anonymous pages count only while swap has room, since without it they cannot be reclaimed to
    // make way for file pages.
    if (get_nr_swap_pages() > 0)
        nr += zone_page_state(z, NR_ACTIVE_ANON) + zone_page_state(z, NR_INACTIVE_ANON);
    nr -= min_ul(nr, z->dirty_reserve);
    return nr;
}

static unsigned long zone_dirty_limit(zone* z)
{
    unsigned long zone_memory = zone_dirtyable_memory(z);
    task_struct* tsk = current;
    unsigned long dirty;

    // A byte limit covers the whole system, so the zone gets the part that matches its memory: of
    // 1000 pages, a zone with a quarter of the dirtyable memory gets about 250.
    if (vm_dirty_bytes)
        dirty = DIV_ROUND_UP(vm_dirty_bytes, PAGE_SIZE) * zone_memory / global_dirtyable_memory();
    else
        dirty = vm_dirty_ratio * zone_memory / 100;
    // The same quarter as in global_dirty_limits, so that the zone check does not refuse pages to
    // a task whose global limit is higher.
    if ((tsk->task_flags & TSKF_LESS_THROTTLE) || rt_task(tsk))
        dirty += dirty / 4;
    return dirty;
}

extern "C" {

bool zone_dirty_ok(zone* z)
{
    unsigned long limit = zone_dirty_limit(z);
    return zone_page_state(z, NR_DIRTY) + zone_page_state(z, NR_UNSTABLE) + zone_page_state(z, NR_WRITEBACK) <=
           limit;
}

// ---------------------------------------------------------------------------
// Shares of devices.

void bdi_writeout_inc(backing_dev_info* bdi)
{
    // The double-underscore counter updates do not protect themselves: an interrupt that completes
    // another write on this CPU between load and store would lose a count.
    irq_save_guard irqs;
    __inc_bdi_stat(bdi, BDI_WRITTEN);
    // The device's cap is applied while counting: a device already at max_share_frac of the
    // completions gains no further share.
    __fprop_inc_percpu_max(&writeout_completions, &bdi->writeout_share, bdi->max_share_frac);
    // The period timer runs only while there are completions to age.
    if (!unlikely(writeout_period_time)) {
        writeout_period_time = jiffies + VM_COMPLETIONS_PERIOD_LEN;
        if (!writeout_period_time)
            writeout_period_time = 1;
        mod_timer(&writeout_period_timer, writeout_period_time);
    }
}

}  // extern "C"

static void bdi_writeout_fraction(backing_dev_info* bdi, unsigned long* numerator, unsigned long* denominator)
{
    fprop_fraction_percpu(&writeout_completions, &bdi->writeout_share, numerator, denominator);
}

static void writeout_period(unsigned long)
{
    // The timer may run late. If it fires 4 seconds after the end of a 3 second period, one period
    // was missed: two are aged, and the next end is set 6 seconds after the old one, which is 2
    // seconds from now.
    int miss_periods = (jiffies - writeout_period_time) / VM_COMPLETIONS_PERIOD_LEN;
    if (fprop_new_period(&writeout_completions, miss_periods + 1)) {
        writeout_period_time += (miss_periods + 1) * VM_COMPLETIONS_PERIOD_LEN;
        if (!writeout_period_time)
            writeout_period_time = 1;
        mod_timer(&writeout_period_timer, writeout_period_time);
    } else {
        // Nothing is left to age; the next completion restarts the timer.
        writeout_period_time = 0;
    }
}

extern "C" {

int bdi_set_min_ratio(backing_dev_info* bdi, unsigned int min_ratio)
{
    spin_lock_bh_guard g(&bdi_lock);
    if (min_ratio > bdi->max_share_pct)
        return -EINVAL;
    // Signed, because the minimum may also be lowered. With a sum of 30 of which this device holds
    // 10, a request for 25 gives a delta of 15 and a new sum of 45.
    int delta = (int)min_ratio - (int)bdi->min_share_pct;
    if (bdi_min_ratio + delta >= 100)
        return -EINVAL;
    bdi_min_ratio += delta;
    bdi->min_share_pct = min_ratio;
    return 0;
}

int bdi_set_max_ratio(backing_dev_info* bdi, unsigned int max_ratio)
{
    if (max_ratio > 100)
        return -EINVAL;
    spin_lock_bh_guard g(&bdi_lock);
    // Together with the check in bdi_set_min_ratio this keeps min_share_pct at or below
    // max_share_pct; bdi_lock makes the test and the store one step.
    if (bdi->min_share_pct > max_ratio)
        return -EINVAL;
    bdi->max_share_pct = max_ratio;
    // The same cap in 1024ths, as the completion counter takes it: 50 percent becomes 512. Both
    // fields must change together.
    bdi->max_share_frac = (1024 * max_ratio) / 100;
    return 0;
}

unsigned long bdi_dirty_limit(backing_dev_info* bdi, unsigned long dirty)
{
    u64 bdi_dirty;
    unsigned long numerator, denominator;

    // The device's share of recent completions, after the reserved minimums.
    bdi_writeout_fraction(bdi, &numerator, &denominator);
    // Example: dirty 100000, reserved minimums 10 percent in total, a quarter of the completions
    // and an own minimum of 5 percent. That is 90000 / 4 = 22500, plus 5000, so 27500; with a
    // maximum of 20 percent the result is cut to 20000.
    bdi_dirty = (u64)(dirty * (100 - bdi_min_ratio)) / 100;
    bdi_dirty *= numerator;
    // With no completions on record the share is 0, and the device gets just its minimum.
    bdi_dirty = denominator ? div64_u64(bdi_dirty, denominator) : 0;

    bdi_dirty += (u64)(dirty * bdi->min_share_pct) / 100;
    if (bdi_dirty > (u64)(dirty * bdi->max_share_pct) / 100)
        bdi_dirty = (u64)dirty * bdi->max_share_pct / 100;
    return (unsigned long)bdi_dirty;
}

}  // extern "C"

// The position ratio: 1.0 (1024) at the setpoint, 2.0 at the free-run
// ceiling, 0 at the hard limit; refined by the device's own position.
static unsigned long bdi_position_ratio(backing_dev_info* bdi, unsigned long thresh, unsigned long bg_thresh,
                                        unsigned long dirty, unsigned long bdi_thresh, unsigned long bdi_dirty)
{
    unsigned long write_bw = bdi->avg_write_bw;
    unsigned long freerun = dirty_freerun_ceiling(thresh, bg_thresh);
    unsigned long limit = hard_dirty_limit(thresh);
    unsigned long x_intercept;
    unsigned long setpoint;
    unsigned long bdi_setpoint;
    unsigned long span;
    long long pos_ratio;
    long x;

    // A ratio of 0 makes the task rate 0, which keeps writers looping in balance_dirty_pages. It
    // also guarantees that limit - dirty below does not wrap.
    if (unlikely(dirty >= limit))
        return 0;

    setpoint = (freerun + limit) / 2;
    // Distance from the setpoint, +1.0 at the free-run ceiling and close to -1.0 at the limit; it
    // is cubed and 1.0 is added. The cube is flat near the setpoint and steep at the ends.
    // Example: thresh 1000, background 500, setpoint 875, dirty 812 gives x = 516, then 260, then
    // 131, and 1155 in total, about 1.13. The | 1 prevents a division by zero.
    x = (long)div64_s64(((s64)setpoint - (s64)dirty) << RATELIMIT_CALC_SHIFT, (s64)(limit - setpoint) | 1);
    pos_ratio = x;
    pos_ratio = pos_ratio * x >> RATELIMIT_CALC_SHIFT;
    pos_ratio = pos_ratio * x >> RATELIMIT_CALC_SHIFT;
    pos_ratio += 1 << RATELIMIT_CALC_SHIFT;

    if (unlikely(bdi_thresh > thresh))
        bdi_thresh = thresh;
    // A device with hardly any completions would have a share near 0 and be throttled so hard that
    // it could never earn more. It is given at least an eighth of the room left below the limit.
    bdi_thresh = max_ul(bdi_thresh, (limit - dirty) / 8);
    // The device's part of the threshold in 16 bit fixed point. It scales the global setpoint down
    // to the device's own.
    x = (long)div_u64((u64)bdi_thresh << 16, thresh | 1);
    bdi_setpoint = setpoint * (u64)x >> 16;
    // The line through the device setpoint falls to zero one span further on. The span widens with
    // write bandwidth, so a fast device may swing further before it is slowed.
    span = (thresh - bdi_thresh + 8 * write_bw) * (u64)x >> 16;
    x_intercept = bdi_setpoint + span;

    // The factor is about 1 at bdi_setpoint and about 1/4 where this test turns false, so the
    // fixed quarter in the other branch joins without a jump and the unsigned difference cannot
    // wrap.
    if (bdi_dirty < x_intercept - span / 4) {
        pos_ratio = div_u64(pos_ratio * (x_intercept - bdi_dirty), x_intercept - bdi_setpoint + 1);
    } else {
        pos_ratio /= 4;
    }

    // The reserve area: a device well below its share runs faster.
    x_intercept = bdi_thresh / 2;
    // With bdi_thresh 800 the area begins at 400: 100 dirty pages give a factor of 4, and 50 or
    // fewer give 8. The inner test both caps the factor and keeps a count of 0 from being a
    // divisor.
    if (bdi_dirty < x_intercept) {
        if (bdi_dirty > x_intercept / 8)
            pos_ratio = div_u64(pos_ratio * x_intercept, bdi_dirty);
        else
            pos_ratio *= 8;
    }
    return pos_ratio;
}

static void bdi_update_write_bandwidth(backing_dev_info* bdi, unsigned long elapsed, unsigned long written)
{
    // A power of two, so the division in the weighted mean is a shift.
    constexpr unsigned long period = 1UL << 12;  // 4096 jiffies
    unsigned long avg = bdi->avg_write_bw;
    unsigned long old = bdi->write_bw;
    u64 bw;

    // New rate and old estimate are weighted by elapsed and period - elapsed. With HZ 1000, an old
    // value of 1000 and 400 pages written in 200 jiffies (2000 a second): (400 * 1000 + 1000 *
    // 3896) >> 12 = 1048.
    bw = (u64)(written - bdi->written_at_stamp) * HZ;
    // Beyond one period the old estimate has no weight left, and period - elapsed would wrap.
    if (unlikely(elapsed > period)) {
        bw = div_u64(bw, elapsed);
        avg = bw;
        goto out;
    }
    bw += (u64)bdi->write_bw * (period - elapsed);
    bw >>= ilog2_ul(period);

    // The average moves an eighth of the way, and only while the estimate lies on one side of it
    // and is not coming back. Short swings around the average therefore leave it alone.
    if (avg > old && old >= (unsigned long)bw)
        avg -= (avg - old) >> 3;
    if (avg < old && old <= (unsigned long)bw)
        avg += (old - avg) >> 3;
out:
    bdi->write_bw = bw;
    bdi->avg_write_bw = avg;
}

static void update_dirty_limit(unsigned long thresh, unsigned long dirty)
{
    unsigned long limit = global_dirty_limit;
    // Follows the threshold up at once and down slowly.
    if (limit < thresh) {
        limit = thresh;
        goto update;
    }
    // The limit is not pulled below the pages already dirty; otherwise the position ratio would
    // fall to 0 and all writers would stop until enough was written.
    thresh = max_ul(thresh, dirty);
    if (limit > thresh) {
        // One thirty-second of the gap per update: 3200 towards 1600 goes to 3150 first. A gap
        // under 32 pages shifts to 0 and stays.
        limit -= (limit - thresh) >> 5;
        goto update;
    }
    return;
update:
    global_dirty_limit = limit;
}

static void global_update_bandwidth(unsigned long thresh, unsigned long dirty, unsigned long now)
{
    static DEFINE_SPINLOCK(dirty_lock);
    static unsigned long update_time;

    if (time_before(now, update_time + BANDWIDTH_INTERVAL))
        return;
    spin_lock_guard g(&dirty_lock);
    // Tested again under the lock: callers for different devices hold different list locks and may
    // have passed the first test together, which would shrink the limit twice in one interval.
    if (time_after_eq(now, update_time + BANDWIDTH_INTERVAL)) {
        update_dirty_limit(thresh, dirty);
        update_time = now;
    }
}

static void bdi_update_dirty_ratelimit(backing_dev_info* bdi, unsigned long thresh, unsigned long bg_thresh,
                                       unsigned long dirty, unsigned long bdi_thresh, unsigned long bdi_dirty,
                                       unsigned long dirtied, unsigned long elapsed)
{
    unsigned long freerun = dirty_freerun_ceiling(thresh, bg_thresh);
    unsigned long limit = hard_dirty_limit(thresh);
    unsigned long setpoint = (freerun + limit) / 2;
    unsigned long write_bw = bdi->avg_write_bw;
    unsigned long dirty_ratelimit = bdi->dirty_rate_limit;
    unsigned long dirty_rate;
    unsigned long task_ratelimit;
    unsigned long balanced_dirty_ratelimit;
    unsigned long pos_ratio;
    unsigned long step;
    unsigned long x;

    // Pages dirtied per second since the last stamp. The caller has returned already if elapsed is
    // under BANDWIDTH_INTERVAL, so it is not 0 here.
    dirty_rate = (dirtied - bdi->dirtied_at_stamp) * HZ / elapsed;

    pos_ratio = bdi_position_ratio(bdi, thresh, bg_thresh, dirty, bdi_thresh, bdi_dirty);
    task_ratelimit = (u64)dirty_ratelimit * pos_ratio >> RATELIMIT_CALC_SHIFT;
    task_ratelimit++;

    // If every writer was held to task_ratelimit and together they dirtied dirty_rate, scaling by
    // write_bw / dirty_rate gives the rate at which dirtying matches writing. Example: four
    // writers at 100 pages a second dirty 400, the device writes 1000, so 100 * 1000 / 401 = 249
    // each.
    balanced_dirty_ratelimit = div_u64((u64)task_ratelimit * write_bw, dirty_rate | 1);
    // One writer alone can at most match the device, so no higher rate is balanced.
    if (unlikely(balanced_dirty_ratelimit > write_bw))
        balanced_dirty_ratelimit = write_bw;

    step = 0;
    // Below the setpoint the rate may only rise, above it only fall, and only if the last balanced
    // rate, the new one and the task rate all lie on that side. The nearest of the three bounds
    // the step, so one noisy sample does not move the rate.
    if (dirty < setpoint) {
        x = min_ul(bdi->balanced_rate_limit, min_ul(balanced_dirty_ratelimit, task_ratelimit));
        if (dirty_ratelimit < x)
            step = x - dirty_ratelimit;
    } else {
        x = max_ul(bdi->balanced_rate_limit, max_ul(balanced_dirty_ratelimit, task_ratelimit));
        if (dirty_ratelimit > x)
            step = dirty_ratelimit - x;
    }

    // Small steps when close to the balanced rate, large ones when far.
    step >>= dirty_ratelimit / (2 * step + 1);
    // An eighth of the step, rounded up so that a nonzero step still moves the rate by at least
    // one page.
    step = (step + 7) / 8;

    if (dirty_ratelimit < balanced_dirty_ratelimit)
        dirty_ratelimit += step;
    else
        dirty_ratelimit -= step;

    // Kept at 1 or more: task rates are products of this value, and from 0 they would be 0 at any
    // position.
    bdi->dirty_rate_limit = max_ul(dirty_ratelimit, 1UL);
    bdi->balanced_rate_limit = balanced_dirty_ratelimit;
}

extern "C" void __bdi_update_bandwidth(backing_dev_info* bdi, unsigned long thresh, unsigned long bg_thresh,
                                       unsigned long dirty, unsigned long bdi_thresh, unsigned long bdi_dirty,
                                       unsigned long start_time)
{
    unsigned long now = jiffies;
    unsigned long elapsed = now - bdi->bw_stamp;
    unsigned long dirtied;
    unsigned long written;

    // bdi_update_bandwidth makes its test without the lock, so another writer may have updated the
    // device meanwhile.
    if (elapsed < BANDWIDTH_INTERVAL)
        return;

    dirtied = percpu_counter_read(&bdi->stats[BDI_DIRTIED]);
    written = percpu_counter_read(&bdi->stats[BDI_WRITTEN]);

    // After a long idle time the old counts say nothing about the rate.
    if (elapsed > HZ && time_before(bdi->bw_stamp, start_time))
        goto snapshot;

    // With no threshold given just the write bandwidth is estimated. The order counts: the global
    // limit is moved first because the rate calculation reads it, and the write bandwidth comes
    // last, so the rate uses the average of the previous update.
    if (thresh) {
        global_update_bandwidth(thresh, dirty, now);
        bdi_update_dirty_ratelimit(bdi, thresh, bg_thresh, dirty, bdi_thresh, bdi_dirty, dirtied, elapsed);
    }
    bdi_update_write_bandwidth(bdi, elapsed, written);

// Counts and stamp move together; a new stamp with old counts would credit earlier pages to the
// next, shorter interval.
snapshot:
    bdi->dirtied_at_stamp = dirtied;
    bdi->written_at_stamp = written;
    bdi->bw_stamp = now;
}

static void bdi_update_bandwidth(backing_dev_info* bdi, unsigned long thresh, unsigned long bg_thresh,
                                 unsigned long dirty, unsigned long bdi_thresh, unsigned long bdi_dirty,
                                 unsigned long start_time)
{
    // Read without the lock, so that most calls from busy writers do not contend for lists_lock.
    if (time_is_after_eq_jiffies(bdi->bw_stamp + BANDWIDTH_INTERVAL))
        return;
    spin_lock_guard g(&bdi->flusher.lists_lock);
    __bdi_update_bandwidth(bdi, thresh, bg_thresh, dirty, bdi_thresh, bdi_dirty, start_time);
}

// How long a throttled task may sleep at most: enough for the device to
// write about an eighth of a second of its share.
static unsigned long bdi_max_pause(backing_dev_info* bdi, unsigned long bdi_dirty)
{
    unsigned long bw = bdi->avg_write_bw;
    // With a bandwidth of 12800 pages a second and 1010 dirty pages: 1010 / 101 = 10, plus 1, so
    // 11 jiffies. The added 1s avoid a zero divisor and a zero pause. Few dirty pages mean a short
    // sleep, so the device does not run dry meanwhile.
    unsigned long t = bdi_dirty / (1 + bw / 128);
    t++;
    return min_ul(t, MAX_PAUSE);
}

static long bdi_min_pause(backing_dev_info* bdi, long max_pause, unsigned long task_ratelimit,
                          unsigned long dirty_ratelimit, int* nr_dirtied_pause)
{
    long hi = ilog2_ul(bdi->avg_write_bw);
    long lo = ilog2_ul(bdi->dirty_rate_limit);
    long t;
    long pause;
    int pages;

    t = max(1, HZ / 100);
    // hi - lo is roughly the logarithm of the number of writers; the more there are, the longer
    // each sleeps, for fewer wakeups. With HZ 1000, bandwidth 25600 and rate 100 it is 14 - 6 = 8,
    // which adds 78 jiffies to the base of 10.
    if (hi > lo)
        t += (hi - lo) * (10 * HZ) / 1024;
    t = min(t, 1 + max_pause / 2);
    pages = dirty_ratelimit * t / 1024;

    // So few pages per pause make for small, scattered writes. The pause is stretched up to the
    // maximum, but no further than DIRTY_POLL_THRESH pages need.
    if (pages < (int)DIRTY_POLL_THRESH) {
        t = max_pause;
        pages = dirty_ratelimit * t / 1024;
        if (pages > (int)DIRTY_POLL_THRESH) {
            pages = DIRTY_POLL_THRESH;
            t = HZ * DIRTY_POLL_THRESH / dirty_ratelimit;
        }
    }

    // The pages were chosen from the base rate, but the task sleeps by its own rate, which may be
    // much lower. If that sleep would pass max_pause, the page count is cut to fit.
    pause = HZ * pages / (task_ratelimit + 1);
    if (pause > max_pause) {
        t = max_pause;
        pages = task_ratelimit * t / 1024;
    }
    *nr_dirtied_pause = pages;
    // For larger page counts half the target is accepted as the minimum, so a task that spent some
    // time between pauses still sleeps instead of skipping.
    return pages >= (int)DIRTY_POLL_THRESH ? 1 + t / 2 : t;
}

// ---------------------------------------------------------------------------
// Kept pages.  A dirty page its filesystem cannot write until it has room
// again would keep every writer of the system, and of its device, at its
// dirty limit for as long as the room does not come: it is counted apart
// and taken off the counts the limits are held to.

void account_page_kept(page* pg)
{
    unsigned long flags;
    // Both counters are updated with interrupts off, as the double-underscore forms require. Every
    // call needs its match in account_page_unkept, or the limits would go on ignoring the page.
    local_irq_save(flags);
    __inc_zone_page_state(pg, NR_DIRTY_KEPT);
    __inc_bdi_stat(pg->mapping->a_bdi, BDI_KEPT);
    local_irq_restore(flags);
}

void account_page_unkept(page* pg)
{
    unsigned long flags;
    local_irq_save(flags);
    __dec_zone_page_state(pg, NR_DIRTY_KEPT);
    __dec_bdi_stat(pg->mapping->a_bdi, BDI_KEPT);
    local_irq_restore(flags);
}

unsigned long global_writable_dirty(void)
{
    unsigned long dirty = global_page_state(NR_DIRTY);
    // The two counters are read one after the other and may disagree for a moment; the clamp
    // yields 0 where the unsigned difference would wrap.
    return dirty - min_ul(dirty, global_page_state(NR_DIRTY_KEPT)) + global_page_state(NR_UNSTABLE);
}

s64 bdi_writable_reclaimable(backing_dev_info* bdi, bool exact)
{
    // exact adds up the per-CPU parts, which costs more but is free of their pending error.
    // Callers with a small limit need it.
    s64 reclaimable = exact ? bdi_stat_sum(bdi, BDI_RECLAIMABLE) : bdi_stat(bdi, BDI_RECLAIMABLE);
    s64 kept = exact ? bdi_stat_sum(bdi, BDI_KEPT) : bdi_stat(bdi, BDI_KEPT);
    return reclaimable > kept ? reclaimable - kept : 0;
}

// Sleeps the writer that dirtied pages_dirtied pages as long as the device
// needs to write them at the rate the dirty position allows.
static void balance_dirty_pages(address_space* mapping, unsigned long pages_dirtied)
{
    unsigned long nr_reclaimable;
    unsigned long bdi_reclaimable;
    unsigned long nr_dirty;
    unsigned long bdi_dirty;
    unsigned long freerun;
    unsigned long background_thresh;
    unsigned long dirty_thresh;
    unsigned long bdi_thresh;
    long period;
    long pause;
    long max_pause;
    long min_pause;
    int nr_dirtied_pause;
    bool dirty_exceeded = false;
    unsigned long task_ratelimit;
    unsigned long dirty_ratelimit;
    unsigned long pos_ratio;
    backing_dev_info* bdi = mapping->a_bdi;
    unsigned long start_time = jiffies;

    // One pass is usual. The loop repeats only while the task rate is 0, and then recomputes all
    // counts and limits after each sleep.
    for (;;) {
        unsigned long now = jiffies;

        nr_reclaimable = global_writable_dirty();
        nr_dirty = nr_reclaimable + global_page_state(NR_WRITEBACK);

        global_dirty_limits(&background_thresh, &dirty_thresh);

        // Below the free-run ceiling nothing is throttled.
        freerun = dirty_freerun_ceiling(dirty_thresh, background_thresh);
        if (nr_dirty <= freerun) {
            current->dirty_paused_when = now;
            current->nr_dirtied = 0;
            // Pages until the next check, about the square root of the room left: 1024 pages of
            // room give 1 << 5 = 32. Closer to the threshold checks come more often.
            current->nr_dirtied_pause = dirty_thresh > nr_dirty ? 1 << (ilog2_ul(dirty_thresh - nr_dirty) / 2) : 1;
            break;
        }

        if (unlikely(!writeback_in_progress(bdi)))
            bdi_start_background_writeback(bdi);

        bdi_thresh = bdi_dirty_limit(bdi, dirty_thresh);
        // Near the device's limit the counters' error matters: sum them.
        if (bdi_thresh < 2 * BDI_STAT_ERROR) {
            bdi_reclaimable = bdi_writable_reclaimable(bdi, true);
            bdi_dirty = bdi_reclaimable + bdi_stat_sum(bdi, BDI_WRITEBACK);
        } else {
            bdi_reclaimable = bdi_writable_reclaimable(bdi, false);
            bdi_dirty = bdi_reclaimable + bdi_stat(bdi, BDI_WRITEBACK);
        }

        // Both limits must be passed: a device above its share harms no one while the system as a
        // whole has room.
        dirty_exceeded = (bdi_dirty > bdi_thresh) && (nr_dirty > dirty_thresh);
        if (dirty_exceeded && !bdi->over_limit)
            bdi->over_limit = 1;

        bdi_update_bandwidth(bdi, dirty_thresh, background_thresh, nr_dirty, bdi_thresh, bdi_dirty, start_time);

        dirty_ratelimit = bdi->dirty_rate_limit;
        pos_ratio = bdi_position_ratio(bdi, dirty_thresh, background_thresh, nr_dirty, bdi_thresh, bdi_dirty);
        task_ratelimit = ((u64)dirty_ratelimit * pos_ratio) >> RATELIMIT_CALC_SHIFT;
        max_pause = bdi_max_pause(bdi, bdi_dirty);
        min_pause = bdi_min_pause(bdi, max_pause, task_ratelimit, dirty_ratelimit, &nr_dirtied_pause);

        if (unlikely(task_ratelimit == 0)) {
            period = max_pause;
            pause = max_pause;
            goto pause;
        }
        // With HZ 1000, 32 pages at 400 a second are worth 80 jiffies. Time since the last pause
        // is taken off, so a writer that spent 30 of them computing sleeps 50.
        period = HZ * pages_dirtied / task_ratelimit;
        pause = period;
        if (current->dirty_paused_when)
            pause -= now - current->dirty_paused_when;

        if (pause < min_pause) {
            // More than a second behind its allowance, the task is slow by itself. The credit is
            // dropped, or it could later dirty a large burst without any pause.
            if (pause < -HZ) {
                current->dirty_paused_when = now;
                current->nr_dirtied = 0;
            } else if (period) {
                // Too short to be worth a sleep. The reference time advances by the period instead
                // of being set to now, so the unslept time is still owed at the next check.
                current->dirty_paused_when += period;
                current->nr_dirtied = 0;
            } else if (current->nr_dirtied_pause <= (int)pages_dirtied) {
                // The pages amount to less than one jiffy, so the task checks less often.
                // nr_dirtied is left alone and goes on adding up.
                current->nr_dirtied_pause += pages_dirtied;
            }
            break;
        }
        if (unlikely(pause > max_pause)) {
            // Up to max_pause of the cut part is carried over by placing dirty_paused_when in the
            // future. With pause 500 and maximum 200, the task sleeps 200 and another 200 is added
            // to its next pause.
            now += min(pause - max_pause, max_pause);
            pause = max_pause;
        }

pause:
        __set_current_state(TASK_KILLABLE);
        io_schedule_timeout(pause);

        current->dirty_paused_when = now + pause;
        current->nr_dirtied = 0;
        current->nr_dirtied_pause = nr_dirtied_pause;

        if (task_ratelimit)
            break;
        // With hardly anything dirty on this device the excess belongs to others, and a slow or
        // stuck device must not hold up writers of this one.
        if (bdi_dirty <= (unsigned long)BDI_STAT_ERROR)
            break;
        // A killed task has to leave, even with the limit still exceeded, so that it can exit.
        if (fatal_signal_pending(current))
            break;
    }

    if (!dirty_exceeded && bdi->over_limit)
        bdi->over_limit = 0;

    if (writeback_in_progress(bdi))
        return;
    // In laptop mode the disk is left alone between the background threshold and the free-run
    // ceiling; here writeback is then started only by the loop above, once the ceiling is passed.
    if (laptop_mode)
        return;
    if (nr_reclaimable > background_thresh)
        bdi_start_background_writeback(bdi);
}

extern "C" void balance_dirty_pages_ratelimited(address_space* mapping)
{
    backing_dev_info* bdi = mapping->a_bdi;
    int ratelimit;
    int* p;

    if (!bdi_cap_account_dirty(bdi))
        return;

    ratelimit = current->nr_dirtied_pause;
    // 32 KiB in pages, 8 with 4 KiB pages: while the device is over its limit, writers are checked
    // sooner than their own interval says.
    if (bdi->over_limit)
        ratelimit = min(ratelimit, 32 >> (PAGE_SHIFT - 10));

    // The per-CPU counters are read and written in several steps, so the task must stay on this
    // CPU until it is done with them.
    preempt_disable();
    p = &__get_cpu_var(bdp_ratelimits);
    if (unlikely(current->nr_dirtied >= ratelimit)) {
        *p = 0;
    } else if (unlikely(*p >= (int)ratelimit_pages)) {
        *p = 0;
        // Many tasks that each dirty a few pages would stay under their own intervals, so the
        // CPU's total forces a check. Zero makes the final test true and also skips taking over
        // leaked pages.
        ratelimit = 0;
    }
    // Pages left by exited tasks are taken over by the next writer.
    p = &__get_cpu_var(dirty_throttle_leaks);
    // At most enough is taken to reach the interval; the rest stays for later writers, so that one
    // task is not charged for everything.
    if (*p > 0 && current->nr_dirtied < ratelimit) {
        unsigned long nr_pages_dirtied = min(*p, ratelimit - current->nr_dirtied);
        *p -= nr_pages_dirtied;
        current->nr_dirtied += nr_pages_dirtied;
    }
    preempt_enable();

    if (unlikely(current->nr_dirtied >= ratelimit))
        balance_dirty_pages(mapping, current->nr_dirtied);
}

extern "C" {

void throttle_vm_writeout(gfp_t gfp_mask)
{
    unsigned long background_thresh;
    unsigned long dirty_thresh;

    for (;;) {
        global_dirty_limits(&background_thresh, &dirty_thresh);
        dirty_thresh = hard_dirty_limit(dirty_thresh);
        // A tenth of slack above the hard limit, so reclaim waits only when writeback is clearly
        // beyond what throttled writers produce.
        dirty_thresh += dirty_thresh / 10;
        if (global_page_state(NR_UNSTABLE) + global_page_state(NR_WRITEBACK) <= dirty_thresh)
            break;
        congestion_wait(0, HZ / 10);
        // Without I/O and filesystem calls allowed one wait is all.
        if ((gfp_mask & (GFP_CAN_FS | GFP_CAN_IO)) != (GFP_CAN_FS | GFP_CAN_IO))
            break;
    }
}

// ---------------------------------------------------------------------------
// Laptop mode.

void laptop_mode_timer_fn(unsigned long data)
{
    backing_dev_info* bdi = reinterpret_cast<backing_dev_info*>(data);
    // The page target is the system-wide count, enough to cover everything this device may hold.
    int nr_pages = global_page_state(NR_DIRTY) + global_page_state(NR_UNSTABLE);
    if (bdi_has_dirty_io(bdi))
        bdi_start_writeback(bdi, nr_pages, WB_REASON_LAPTOP_TIMER);
}

// Each call moves the timer back, so it fires only after laptop_mode jiffies without another
// completion, when the disk is likely still spinning.
void laptop_io_completion(backing_dev_info* info) { mod_timer(&info->laptop_timer, jiffies + laptop_mode); }

void laptop_sync_completion(void)
{
    // The read lock keeps list entries valid during the walk. del_timer does not wait for a timer
    // function already running.
    rcu_read_guard rcu;
    for (backing_dev_info* bdi : list_entries(&bdi_list, &backing_dev_info::all_devices_link))
        del_timer(&bdi->laptop_timer);
}

// ---------------------------------------------------------------------------
// The vm sysctl files.  Only one form of each pair is in force: writing
// one clears the other.

int dirty_background_ratio_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    // The per-CPU limit is not recomputed here: it depends on the hard threshold alone, and the
    // background value is worked out anew on each call of global_dirty_limits.
    if (ret == 0 && write)
        dirty_background_bytes = 0;
    return ret;
}

int dirty_background_bytes_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
    // A value out of range is passed over by the handler without an error;
    // the ratio stays in force then, or no background limit would be left.
    if (ret == 0 && write && dirty_background_bytes)
        dirty_background_ratio = 0;
    return ret;
}

// The other form is cleared before the limits are computed again, so that
// they follow the value just written.
int dirty_ratio_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    int old_ratio = vm_dirty_ratio;
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    // Writing the value already in force changes nothing, so it does not clear the byte form
    // either.
    if (ret == 0 && write && vm_dirty_ratio != old_ratio) {
        vm_dirty_bytes = 0;
        writeback_set_ratelimit();
    }
    return ret;
}

int dirty_bytes_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    unsigned long old_bytes = vm_dirty_bytes;
    int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
    if (ret == 0 && write && vm_dirty_bytes != old_bytes) {
        vm_dirty_ratio = 0;
        writeback_set_ratelimit();
    }
    return ret;
}

// The flushers read the interval when they next go to sleep.
int dirty_writeback_centisecs_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    return proc_dointvec(table, write, buffer, lenp, ppos);
}

// There are no pdflush threads: the file reads "0" for programs that still
// look.  Never more than the reader asked for is copied.
int pdflush_proc_obsolete(ctl_table* table, int, void* buffer, size_t* lenp, loff_t* ppos)
{
    static const char kbuf[] = "0\n";
    static bool warned;

    // A second read starts past the data and gets length 0, which ends the file for the reader.
    if (*ppos) {
        *lenp = 0;
        return 0;
    }
    // Two characters, the digit and the newline; the terminating zero is not copied.
    size_t n = *lenp < 2 ? *lenp : 2;
    if (copy_to_user(buffer, kbuf, n))
        return -EFAULT;
    if (!warned) {
        warned = true;
        printk(KERN_WARNING "%s exported in /proc is scheduled for removal\n", table->procname);
    }
    *lenp = n;
    *ppos += n;
    return 0;
}

// ---------------------------------------------------------------------------
// Start-up and CPU changes.

void writeback_set_ratelimit(void)
{
    unsigned long background_thresh;
    unsigned long dirty_thresh;
    global_dirty_limits(&background_thresh, &dirty_thresh);
    // Set outright, so a limit lowered by sysctl takes effect at once instead of sinking by
    // thirty-seconds.
    global_dirty_limit = dirty_thresh;
    // All CPUs together can dirty about 1/32 of the threshold between forced checks: 100000 pages
    // on 4 CPUs give 781 each. The floor of 16 keeps small machines from checking at nearly every
    // page.
    ratelimit_pages = dirty_thresh / (num_online_cpus() * 32);
    if (ratelimit_pages < 16)
        ratelimit_pages = 16;
}

}  // extern "C"

constexpr unsigned long CPU_ONLINE_EVENT = 2;
constexpr unsigned long CPU_DEAD_EVENT = 7;

static int ratelimit_handler(notifier_block*, unsigned long action, void*)
{
    // The frozen flag is masked off, so CPUs that come and go during suspend and resume are
    // handled like any other change.
    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_ONLINE_EVENT:
    case CPU_DEAD_EVENT:
        writeback_set_ratelimit();
        return NOTIFY_OK;
    default:
        return NOTIFY_DONE;
    }
}

static notifier_block ratelimit_nb = {ratelimit_handler, nullptr, 0};

extern "C" void __init page_writeback_init(void)
{
    writeback_set_ratelimit();
    register_cpu_notifier(&ratelimit_nb);
    fprop_global_init(&writeout_completions);
    // The counter and the timer must be set up before the first bdi_writeout_inc, which counts
    // into the one and arms the other.
    setup_timer(&writeout_period_timer, writeout_period, 0);
}
