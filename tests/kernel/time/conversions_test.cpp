// Conversions between jiffies and other units: rounding up and saturation.
#include <drelm/jiffies.h>
#include <drelm/ktest.h>
#include <drelm/fs.h>
#include <drelm/time.h>
#include <drelm/timekeeping.h>

// Table-driven checks of conversions among jiffies, clock_t, timespec, timeval, nanosecond counts
// and calendar dates. The expected values are literals that hold for 1 ms jiffies, 10 ms clock_t
// units and a 32-bit unsigned long, so another tick rate or word size needs new tables. All tests
// but the last work from constants; the last reads the live clock, so it is tied to a kernel
// stage.
KTEST(time_conv, msecs_and_usecs_to_jiffies)
{
    struct {
        unsigned int in;
        bool usecs;
        unsigned long jiffies;
    } const cases[] = {
        {0, false, 0},
        {5, false, 5},
        {0x7fffffff, false, 0x7fffffff},
        {0x80000000, false, 0x3FFFFFFE},
        {0, true, 0},
        {1, true, 1},
        {1000, true, 1},
        {1001, true, 2},
        {4294965296U, true, 4294966},
        {4294965297U, true, 0x3FFFFFFE},
    };
    for (const auto& c : cases)
        KEXPECT_EQ(c.usecs ? usecs_to_jiffies(c.in) : msecs_to_jiffies(c.in), c.jiffies);
    KEXPECT_EQ(jiffies_to_msecs(17), 17U);
    KEXPECT_EQ(jiffies_to_usecs(17), 17000U);
    // The product wraps at 32 bits: 1073741822 * 1000 leaves 4294965296. That is also the largest
    // microsecond input in the table above that still converts; one more gives the ceiling
    // 0x3FFFFFFE.
    KEXPECT_EQ(jiffies_to_usecs(0x3FFFFFFE), 4294965296U);
}

KTEST(time_conv, timespec_and_timeval_to_jiffies_round_up)
{
    struct {
        long sec, nsec;
        unsigned long jiffies;
    } const spec_cases[] = {
        {0, 0, 0},
        {0, 1, 1},
        {0, 1000000, 1},
        {0, 1000001, 2},
        {1, 0, 1000},
        {0, 999999999, 1000},
        {1073741, 5, 1073741000},
        {0x7fffffff, 999, 1073741000},
    };
    // From 1073741 s on, the result is held at 1073741000 and the nanoseconds are dropped, which
    // keeps it below 0x3FFFFFFE (1073741822).
    for (const auto& c : spec_cases) {
        timespec ts = {c.sec, c.nsec};
        KEXPECT_EQ(timespec_to_jiffies(&ts), c.jiffies);
    }
    // The timeval form gives exact milliseconds one jiffy more.
    struct {
        long sec, usec;
        unsigned long jiffies;
    } const val_cases[] = {
        {0, 0, 0},
        {0, 1, 1},
        {0, 999, 1},
        {0, 1000, 2},
        {0, 999999, 1000},
        {1, 0, 1000},
        {2, 500000, 2501},
        {1073741, 5, 1073741000},
    };
    for (const auto& c : val_cases) {
        timeval tv = {c.sec, c.usec};
        KEXPECT_EQ(timeval_to_jiffies(&tv), c.jiffies);
    }
}

KTEST(time_conv, jiffies_to_timespec_timeval_and_clock_t)
{
    timespec ts;
    jiffies_to_timespec(2500, &ts);
    KEXPECT_EQ(ts.tv_sec, 2L);
    KEXPECT_EQ(ts.tv_nsec, 500000000L);
    timeval tv;
    jiffies_to_timeval(0xFFFFFFFF, &tv);
    KEXPECT_EQ(tv.tv_sec, 4294967L);
    KEXPECT_EQ(tv.tv_usec, 295000L);

    KEXPECT_EQ(jiffies_to_clock_t(15), 1L);
    KEXPECT_EQ(jiffies_to_clock_t(0xFFFFFFFF), 429496729L);
    KEXPECT_EQ(clock_t_to_jiffies(429496728), 4294967280UL);
    // Saturation starts at 429496729 itself, although 429496729 * 10 = 4294967290 would still fit.
    KEXPECT_EQ(clock_t_to_jiffies(429496729), 0xFFFFFFFFUL);
    KEXPECT_EQ(jiffies_64_to_clock_t(12345678901ULL), 1234567890ULL);
    KEXPECT_EQ(nsec_to_clock_t(25000000ULL), 2ULL);
    KEXPECT_EQ(nsecs_to_jiffies64(5000000000ULL), 5000ULL);
    // The full count is 2^32 + 7 jiffies; the unsigned long result keeps the low 32 bits, 7.
    KEXPECT_EQ(nsecs_to_jiffies(0x100000000ULL * 1000000ULL + 7000000ULL), 7UL);
}

KTEST(time_conv, ns_to_timespec_and_normalising)
{
    struct {
        s64 ns;
        long sec, nsec;
    } const cases[] = {
        {0, 0, 0},
        {-1, -1, 999999999},
        {1999999999LL, 1, 999999999},
        {-1000000000LL, -1, 0},
        {-1500000000LL, -2, 500000000},
    };
    // Seconds round towards minus infinity so that nsec stays in 0..999999999: -1.5 s becomes -2 s
    // plus 500000000 ns.
    for (const auto& c : cases) {
        timespec ts = ns_to_timespec(c.ns);
        KEXPECT_EQ(ts.tv_sec, c.sec);
        KEXPECT_EQ(ts.tv_nsec, c.nsec);
    }
    timeval tv = ns_to_timeval(-1);
    KEXPECT_EQ(tv.tv_sec, -1L);
    KEXPECT_EQ(tv.tv_usec, 999999L);

    timespec ts;
    set_normalized_timespec(&ts, 5, -1);
    KEXPECT_EQ(ts.tv_sec, 4L);
    KEXPECT_EQ(ts.tv_nsec, 999999999L);
    // Three whole seconds carry over, 5 + 3 = 8, leaving 1 ns. The argument is too large for a
    // signed 32-bit value.
    set_normalized_timespec(&ts, 5, 3000000001LL);
    KEXPECT_EQ(ts.tv_sec, 8L);
    KEXPECT_EQ(ts.tv_nsec, 1L);
}

KTEST(time_conv, timespec_add_safe_and_trunc)
{
    // The seconds add up to 0x80000010, past the signed 32-bit range, so the sum is clamped. Only
    // tv_sec is checked for that case.
    timespec a = {0x7ffffff0, 600000000}, b = {0x20, 500000000};
    timespec r = timespec_add_safe(a, b);
    KEXPECT_EQ(r.tv_sec, 0x7fffffffL);
    r = timespec_add_safe(timespec{1, 600000000}, timespec{2, 500000000});
    KEXPECT_EQ(r.tv_sec, 4L);
    KEXPECT_EQ(r.tv_nsec, 100000000L);

    struct {
        unsigned gran;
        long nsec;
    } const truncs[] = {
        {1, 123456789},
        {1000000, 123456789},
        {1000000000, 0},
        {2000000, 122000000},
        {100000000, 100000000},
    };
    // Granularities up to one jiffy (1000000 ns) leave the time unchanged. Coarser ones round
    // down: 123456789 % 2000000 = 1456789, which leaves 122000000.
    for (const auto& c : truncs) {
        timespec t = timespec_trunc(timespec{5, 123456789}, c.gran);
        KEXPECT_EQ(t.tv_sec, 5L);
        KEXPECT_EQ(t.tv_nsec, c.nsec);
    }
}

KTEST(time_conv, mktime_counts_from_the_epoch)
{
    struct {
        unsigned year, mon, day, hour, min, sec;
        unsigned long result;
    } const cases[] = {
        {1970, 1, 1, 0, 0, 0, 0},
        {1970, 1, 2, 0, 0, 1, 86401},
        {2000, 2, 29, 0, 0, 0, 951782400},
        {2000, 3, 1, 0, 0, 0, 951868800},
        {2038, 1, 19, 3, 14, 7, 0x7fffffff},
        {2106, 2, 7, 6, 28, 15, 0xffffffff},
    };
    // The cases step over a leap day (86400 s between 29 February and 1 March 2000) and end at the
    // last seconds that signed and unsigned 32-bit counts can hold.
    for (const auto& c : cases)
        KEXPECT_EQ(mktime(c.year, c.mon, c.day, c.hour, c.min, c.sec), c.result);
}

KTEST_STAGE(KTEST_CORE, time_conv, filesystem_time_at_its_granularity)
{
    // Static storage zeroes the other fields and keeps the object off the stack.
    static super_block sb;
    struct {
        u32 gran;
        long nsec_step;
    } const cases[] = {
        {1000000000, 1000000000},
        {2000000, 2000000},
    };
    for (const auto& c : cases) {
        sb.s_time_gran = c.gran;
        timespec t = current_fs_time(&sb);
        KEXPECT_EQ(t.tv_nsec % c.nsec_step, 0L);
        timespec now = current_kernel_time();
        // The file time is read first, so it must not be later than now; one second of slack
        // covers a second boundary between the two reads.
        KEXPECT_LE(t.tv_sec, now.tv_sec);
        KEXPECT_GE(t.tv_sec, now.tv_sec - 1);
    }
}
