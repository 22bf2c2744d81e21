// Time records shared with user space, unit constants and the conversions
// between them.
#pragma once

#include <drelm/types.h>
#include <drelm/compiler.h>

#define MSEC_PER_SEC 1000L
#define USEC_PER_MSEC 1000L
#define NSEC_PER_USEC 1000L
#define NSEC_PER_MSEC 1000000L
#define USEC_PER_SEC 1000000L
#define NSEC_PER_SEC 1000000000L
#define FSEC_PER_SEC 1000000000000000LL

// Largest value of time_t; timespecs at or beyond it are not valid times.
#define TIME_T_MAX ((time_t)((1UL << ((sizeof(time_t) << 3) - 1)) - 1))

// Clock ids of the clock system calls.
#define CLOCK_REALTIME 0
#define CLOCK_MONOTONIC 1
#define CLOCK_PROCESS_CPUTIME_ID 2
#define CLOCK_THREAD_CPUTIME_ID 3
#define CLOCK_MONOTONIC_RAW 4
#define CLOCK_REALTIME_COARSE 5
#define CLOCK_MONOTONIC_COARSE 6
#define CLOCK_BOOTTIME 7
#define CLOCK_REALTIME_ALARM 8
#define CLOCK_BOOTTIME_ALARM 9
#define MAX_CLOCKS 16

#define TIMER_ABSTIME 0x01

typedef long suseconds_t;

extern "C" {

struct timespec {
    time_t tv_sec;
    long tv_nsec;
};

struct timeval {
    time_t tv_sec;
    suseconds_t tv_usec;
};

struct timezone {
    int tz_minuteswest;
    int tz_dsttime;
};

struct itimerspec {
    timespec it_interval;
    timespec it_value;
};

struct itimerval {
    timeval it_interval;
    timeval it_value;
};

struct super_block;
struct timex;

extern struct timezone sys_tz;
extern int persistent_clock_is_local;

void set_normalized_timespec(timespec* ts, time_t sec, s64 nsec);
timespec timespec_add_safe(const timespec lhs, const timespec rhs);
timespec timespec_trunc(timespec t, unsigned gran);
timespec current_fs_time(super_block* sb);
// Broken-down Gregorian time; year counts from 1900, day of year from 0.
struct tm {
    int tm_sec;
    int tm_min;
    int tm_hour;
    int tm_mday;
    int tm_mon;
    long tm_year;
    int tm_wday;
    int tm_yday;
};
void time_to_tm(time_t totalsecs, int offset, struct tm* result);
unsigned long mktime(const unsigned int year, const unsigned int mon, const unsigned int day,
                     const unsigned int hour, const unsigned int min, const unsigned int sec);

timespec ns_to_timespec(const s64 nsec);
timeval ns_to_timeval(const s64 nsec);

int do_sys_settimeofday(const timespec* tv, const struct timezone* tz);

long sys_time(time_t* tloc);
long sys_stime(time_t* tptr);
long sys_gettimeofday(timeval* tv, struct timezone* tz);
long sys_settimeofday(timeval* tv, struct timezone* tz);
long sys_adjtimex(struct timex* txc_p);
}

static_assert(sizeof(timespec) == 8 && offsetof(timespec, tv_nsec) == 4);
static_assert(sizeof(timeval) == 8 && offsetof(timeval, tv_usec) == 4);
static_assert(sizeof(struct timezone) == 8);
static_assert(sizeof(itimerspec) == 16 && sizeof(itimerval) == 16);

static inline int timespec_equal(const timespec* a, const timespec* b)
{
    return a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}

// lhs < rhs: negative; lhs == rhs: 0; lhs > rhs: positive.
static inline int timespec_compare(const timespec* lhs, const timespec* rhs)
{
    if (lhs->tv_sec < rhs->tv_sec)
        return -1;
    if (lhs->tv_sec > rhs->tv_sec)
        return 1;
    return lhs->tv_nsec - rhs->tv_nsec;
}

static inline int timeval_compare(const timeval* lhs, const timeval* rhs)
{
    if (lhs->tv_sec < rhs->tv_sec)
        return -1;
    if (lhs->tv_sec > rhs->tv_sec)
        return 1;
    return lhs->tv_usec - rhs->tv_usec;
}

static inline timespec timespec_add(timespec lhs, timespec rhs)
{
    timespec ts;
    set_normalized_timespec(&ts, lhs.tv_sec + rhs.tv_sec, (s64)lhs.tv_nsec + rhs.tv_nsec);
    return ts;
}

static inline timespec timespec_sub(timespec lhs, timespec rhs)
{
    timespec ts;
    set_normalized_timespec(&ts, lhs.tv_sec - rhs.tv_sec, (s64)lhs.tv_nsec - rhs.tv_nsec);
    return ts;
}

static inline bool timespec_valid(const timespec* ts)
{
    if (ts->tv_sec < 0)
        return false;
    if ((unsigned long)ts->tv_nsec >= NSEC_PER_SEC)
        return false;
    return true;
}

// Valid and not at the very end of the range, where adding any offset would
// overflow time_t.
static inline bool timespec_valid_strict(const timespec* ts)
{
    if (!timespec_valid(ts))
        return false;
    if ((unsigned long long)ts->tv_sec >= (unsigned long long)TIME_T_MAX)
        return false;
    return true;
}

static inline s64 timespec_to_ns(const timespec* ts)
{
    return ((s64)ts->tv_sec * NSEC_PER_SEC) + ts->tv_nsec;
}

static inline s64 timeval_to_ns(const timeval* tv)
{
    return ((s64)tv->tv_sec * NSEC_PER_SEC) + tv->tv_usec * NSEC_PER_USEC;
}

// Adds ns to a normalised timespec; the loop is cheap because ns is small
// in every caller.
static inline void timespec_add_ns(timespec* a, u64 ns)
{
    ns += (u64)a->tv_nsec;
    time_t sec = 0;
    while (ns >= (u64)NSEC_PER_SEC) {
        ns -= NSEC_PER_SEC;
        sec++;
    }
    a->tv_sec += sec;
    a->tv_nsec = (long)ns;
}
