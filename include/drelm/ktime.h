// Time values of the timers and the timekeeping core: seconds and
// nanoseconds packed into 64 bits.  The nanoseconds word comes first in
// memory, so the 64-bit view of a normalised value orders like the time it
// stands for, and every comparison is one signed 64-bit comparison.  The
// two halves are never merged into one nanosecond count: a 32-bit processor
// adds and subtracts the halves much faster than it multiplies.
#pragma once

#include <limits.h>
#include <drelm/time.h>
#include <drelm/jiffies.h>

extern "C" {
union ktime {
    s64 tv64;
    struct {
        s32 nsec;
        s32 sec;
    } tv;
};
}
typedef union ktime ktime_t;
static_assert(sizeof(ktime_t) == 8 && alignof(ktime_t) == 8);
static_assert(offsetof(ktime_t, tv.nsec) == 0 && offsetof(ktime_t, tv.sec) == 4);

// "Never": the largest 64-bit view.
#define KTIME_MAX ((s64)~((u64)1 << 63))
// The largest whole second: where saturating additions end.
#define KTIME_SEC_MAX LONG_MAX

// Resolutions of the high-resolution timer bases.
#define KTIME_LOW_RES (ktime_t{.tv64 = TICK_NSEC})
#define KTIME_HIGH_RES (ktime_t{.tv64 = 1})

static inline ktime_t ktime_set(const long secs, const unsigned long nsecs)
{
    ktime_t kt;
    kt.tv.sec = secs;
    kt.tv.nsec = nsecs;
    return kt;
}

static inline ktime_t ktime_zero(void) { return ktime_t{.tv64 = 0}; }
static inline ktime_t ktime_max(void) { return ktime_t{.tv64 = KTIME_MAX}; }

// The borrow of the 64-bit subtraction has already come out of the seconds
// word; only a negative nanoseconds word needs one second added back.
static inline ktime_t ktime_sub(const ktime_t lhs, const ktime_t rhs)
{
    ktime_t res;
    res.tv64 = lhs.tv64 - rhs.tv64;
    if (res.tv.nsec < 0)
        res.tv.nsec += NSEC_PER_SEC;
    return res;
}

// Adding (u32)-NSEC_PER_SEC to the 64-bit view takes 10^9 from the
// nanoseconds word and carries one into the seconds word.
static inline ktime_t ktime_add(const ktime_t add1, const ktime_t add2)
{
    ktime_t res;
    res.tv64 = add1.tv64 + add2.tv64;
    if (res.tv.nsec >= NSEC_PER_SEC)
        res.tv64 += (u32)-NSEC_PER_SEC;
    return res;
}

static inline ktime_t timespec_to_ktime(const timespec ts)
{
    return ktime_t{.tv = {.nsec = (s32)ts.tv_nsec, .sec = (s32)ts.tv_sec}};
}

static inline ktime_t timeval_to_ktime(const timeval tv)
{
    return ktime_t{.tv = {.nsec = (s32)(tv.tv_usec * NSEC_PER_USEC), .sec = (s32)tv.tv_sec}};
}

static inline timespec ktime_to_timespec(const ktime_t kt)
{
    return timespec{.tv_sec = (time_t)kt.tv.sec, .tv_nsec = (long)kt.tv.nsec};
}

static inline timeval ktime_to_timeval(const ktime_t kt)
{
    return timeval{.tv_sec = (time_t)kt.tv.sec, .tv_usec = (suseconds_t)(kt.tv.nsec / NSEC_PER_USEC)};
}

static inline s64 ktime_to_ns(const ktime_t kt)
{
    return (s64)kt.tv.sec * NSEC_PER_SEC + kt.tv.nsec;
}

static inline ktime_t ns_to_ktime(u64 ns)
{
    return timespec_to_ktime(ns_to_timespec((s64)ns));
}

static inline int ktime_equal(const ktime_t cmp1, const ktime_t cmp2)
{
    return cmp1.tv64 == cmp2.tv64;
}

// cmp1 < cmp2: -1; equal: 0; cmp1 > cmp2: 1.
static inline int ktime_compare(const ktime_t cmp1, const ktime_t cmp2)
{
    if (cmp1.tv64 < cmp2.tv64)
        return -1;
    if (cmp1.tv64 > cmp2.tv64)
        return 1;
    return 0;
}

static inline s64 ktime_to_us(const ktime_t kt)
{
    return ktime_to_ns(kt) / NSEC_PER_USEC;
}

static inline s64 ktime_to_ms(const ktime_t kt)
{
    return ktime_to_ns(kt) / NSEC_PER_MSEC;
}

static inline s64 ktime_us_delta(const ktime_t later, const ktime_t earlier)
{
    return ktime_to_us(ktime_sub(later, earlier));
}

extern "C" {
ktime_t ktime_add_ns(const ktime_t kt, u64 nsec);
ktime_t ktime_sub_ns(const ktime_t kt, u64 nsec);
ktime_t ktime_add_safe(const ktime_t lhs, const ktime_t rhs);
u64 ktime_divns(const ktime_t kt, s64 div);
}

static inline ktime_t ktime_add_us(const ktime_t kt, const u64 usec)
{
    return ktime_add_ns(kt, usec * NSEC_PER_USEC);
}

static inline ktime_t ktime_sub_us(const ktime_t kt, const u64 usec)
{
    return ktime_sub_ns(kt, usec * NSEC_PER_USEC);
}

static inline ktime_t ms_to_ktime(u64 ms)
{
    return ktime_add_ns(ktime_zero(), ms * NSEC_PER_MSEC);
}
