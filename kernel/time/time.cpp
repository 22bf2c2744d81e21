// Conversions between jiffies, milliseconds, microseconds, nanoseconds,
// timespecs, timevals and user clock ticks.  Their rounding and saturation
// are relied on everywhere: conversions to jiffies round up, so that a
// timeout never expires early, and saturate instead of wrapping.
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/time.h>
#include <drelm/fs.h>
#include <drelm/timekeeping.h>
#include <drelm/export.h>

namespace {

// timespec and timeval to jiffies in fixed point: seconds are scaled by
// 1000 << 22 and the sub-second part by the rounded-up reciprocal, so the
// whole conversion is two multiplications and shifts.
constexpr int SEC_JIFFIE_SC = 22;
constexpr u64 SEC_CONVERSION = (u64)HZ << SEC_JIFFIE_SC;  // 0xFA000000
constexpr int NSEC_JIFFIE_SC = SEC_JIFFIE_SC + 29;
constexpr u64 NSEC_CONVERSION = 2251799814ULL;  // ceil(2^51 / 10^6)
constexpr int USEC_JIFFIE_SC = SEC_JIFFIE_SC + 19;
constexpr u64 USEC_CONVERSION = 2199023256ULL;  // ceil(2^41 / 1000)
constexpr u64 USEC_ROUND = (1ULL << USEC_JIFFIE_SC) - 1;

static_assert(SEC_CONVERSION == 0xFA000000ULL);

}  // namespace

extern "C" {

// The time zone set by settimeofday, and whether the persistent clock was
// found to keep local time.
struct timezone sys_tz;
int persistent_clock_is_local;

unsigned int jiffies_to_msecs(const unsigned long j) { return j; }

unsigned int jiffies_to_usecs(const unsigned long j) { return j * (USEC_PER_SEC / HZ); }

unsigned long msecs_to_jiffies(const unsigned int m)
{
    if ((int)m < 0)
        return MAX_JIFFY_OFFSET;
    return m;
}

unsigned long usecs_to_jiffies(const unsigned int u)
{
    if (u > jiffies_to_usecs(MAX_JIFFY_OFFSET))
        return MAX_JIFFY_OFFSET;
    return (u + (USEC_PER_SEC / HZ) - 1) / (USEC_PER_SEC / HZ);
}

unsigned long timespec_to_jiffies(const timespec* value)
{
    unsigned long sec = value->tv_sec;
    long nsec = value->tv_nsec;

    if (sec >= MAX_SEC_IN_JIFFIES) {
        sec = MAX_SEC_IN_JIFFIES;
        nsec = 0;
    }
    return (((u64)sec * SEC_CONVERSION) +
            (((u64)nsec + NSEC_PER_SEC / HZ - 1) * NSEC_CONVERSION >> (NSEC_JIFFIE_SC - SEC_JIFFIE_SC))) >>
           SEC_JIFFIE_SC;
}

void jiffies_to_timespec(const unsigned long jiffies, timespec* value)
{
    u64 nsec = (u64)jiffies * TICK_NSEC;
    u64 sec = nsec / NSEC_PER_SEC;
    value->tv_sec = (time_t)sec;
    value->tv_nsec = (long)(nsec - sec * NSEC_PER_SEC);
}

// Unlike the timespec form this adds a whole jiffy to exact multiples of a
// millisecond; kept as it is because interval timers depend on it.
unsigned long timeval_to_jiffies(const timeval* value)
{
    unsigned long sec = value->tv_sec;
    long usec = value->tv_usec;

    if (sec >= MAX_SEC_IN_JIFFIES) {
        sec = MAX_SEC_IN_JIFFIES;
        usec = 0;
    }
    return (((u64)sec * SEC_CONVERSION) +
            (((u64)usec * USEC_CONVERSION + USEC_ROUND) >> (USEC_JIFFIE_SC - SEC_JIFFIE_SC))) >>
           SEC_JIFFIE_SC;
}

void jiffies_to_timeval(const unsigned long jiffies, timeval* value)
{
    u64 nsec = (u64)jiffies * TICK_NSEC;
    u64 sec = nsec / NSEC_PER_SEC;
    value->tv_sec = (time_t)sec;
    value->tv_usec = (suseconds_t)((nsec - sec * NSEC_PER_SEC) / NSEC_PER_USEC);
}

clock_t jiffies_to_clock_t(unsigned long x)
{
    return (clock_t)(((u64)x * TICK_NSEC) / (NSEC_PER_SEC / USER_HZ));
}

unsigned long clock_t_to_jiffies(unsigned long x)
{
    if (x >= ~0UL / (HZ / USER_HZ))
        return ~0UL;
    return x * (HZ / USER_HZ);
}

u64 jiffies_64_to_clock_t(u64 x)
{
    return (x * TICK_NSEC) / (NSEC_PER_SEC / USER_HZ);
}

u64 nsec_to_clock_t(u64 x) { return x / (NSEC_PER_SEC / USER_HZ); }

u64 nsecs_to_jiffies64(u64 n) { return n / (NSEC_PER_SEC / HZ); }

unsigned long nsecs_to_jiffies(u64 n) { return (unsigned long)nsecs_to_jiffies64(n); }

// Both parts are truncated towards zero first; a negative remainder then
// borrows a second, so nanoseconds always end up in [0, 10^9).
timespec ns_to_timespec(const s64 nsec)
{
    timespec ts;

    if (!nsec)
        return timespec{0, 0};

    s64 sec = nsec / NSEC_PER_SEC;
    s32 rem = (s32)(nsec - sec * NSEC_PER_SEC);
    if (unlikely(rem < 0)) {
        sec--;
        rem += NSEC_PER_SEC;
    }
    ts.tv_sec = (time_t)sec;
    ts.tv_nsec = rem;
    return ts;
}

timeval ns_to_timeval(const s64 nsec)
{
    timespec ts = ns_to_timespec(nsec);
    timeval tv;

    tv.tv_sec = ts.tv_sec;
    tv.tv_usec = (suseconds_t)ts.tv_nsec / 1000;
    return tv;
}

void set_normalized_timespec(timespec* ts, time_t sec, s64 nsec)
{
    while (nsec >= NSEC_PER_SEC) {
        nsec -= NSEC_PER_SEC;
        ++sec;
    }
    while (nsec < 0) {
        nsec += NSEC_PER_SEC;
        --sec;
    }
    ts->tv_sec = sec;
    ts->tv_nsec = (long)nsec;
}

// A sum whose seconds fall below either summand's has overflowed; it
// saturates at the largest time_t.
timespec timespec_add_safe(const timespec lhs, const timespec rhs)
{
    timespec res;

    set_normalized_timespec(&res, (time_t)((unsigned long)lhs.tv_sec + (unsigned long)rhs.tv_sec),
                            (s64)lhs.tv_nsec + rhs.tv_nsec);
    if (res.tv_sec < lhs.tv_sec || res.tv_sec < rhs.tv_sec)
        res.tv_sec = TIME_T_MAX;
    return res;
}

// Truncates to a filesystem's time granularity.  Granularities finer than a
// jiffy cannot be told apart from the tick-based kernel time anyway.
timespec timespec_trunc(timespec t, unsigned gran)
{
    if (gran <= jiffies_to_usecs(1) * 1000) {
        // Nothing to do.
    } else if (gran == NSEC_PER_SEC) {
        t.tv_nsec = 0;
    } else {
        t.tv_nsec -= t.tv_nsec % gran;
    }
    return t;
}

// The time a filesystem records, at its own granularity.
timespec current_fs_time(super_block* sb)
{
    return timespec_trunc(current_kernel_time(), sb->s_time_gran);
}

// Gregorian date and time to seconds since 1970-01-01 00:00:00.  Months are
// counted from March so that the leap day falls at the end of the year.
unsigned long mktime(const unsigned int year0, const unsigned int mon0, const unsigned int day,
                     const unsigned int hour, const unsigned int min, const unsigned int sec)
{
    unsigned int mon = mon0, year = year0;

    if (0 >= (int)(mon -= 2)) {
        mon += 12;
        year -= 1;
    }
    return ((((unsigned long)(year / 4 - year / 100 + year / 400 + 367 * mon / 12 + day) +
              year * 365 - 719499) *
                 24 +
             hour) *
                60 +
            min) *
               60 +
           sec;
}

}  // extern "C"

EXPORT_SYMBOL(sys_tz);
