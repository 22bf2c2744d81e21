// The tick counter and the conversions between jiffies and other units.
// One jiffy is one millisecond (HZ 1000); the user-visible clock tick is
// 1/100 s.
#pragma once

#include <limits.h>
#include <drelm/types.h>
#include <drelm/seqlock.h>
#include <drelm/time.h>

#define HZ 1000
#define USER_HZ 100
#define CLOCKS_PER_SEC USER_HZ

#define TICK_NSEC 1000000UL
#define TICK_USEC 1000UL

// The counter starts 300 s before its 32-bit wrap, so that code comparing
// jiffies without the wrap-safe helpers fails early.
#define INITIAL_JIFFIES ((unsigned long)(unsigned int)(-300 * HZ))

// Relative timeouts saturate here; twice this still fits in a long.
#define MAX_JIFFY_OFFSET ((LONG_MAX >> 1) - 1)
// The largest whole number of seconds that fits in MAX_JIFFY_OFFSET.
#define MAX_SEC_IN_JIFFIES 1073741L

extern "C" {
// jiffies is the low word of jiffies_64 (the same storage).
extern u64 jiffies_64;
extern volatile unsigned long jiffies;
extern seqlock_t jiffies_lock;

u64 get_jiffies_64(void);

unsigned int jiffies_to_msecs(const unsigned long j);
unsigned int jiffies_to_usecs(const unsigned long j);
unsigned long msecs_to_jiffies(const unsigned int m);
unsigned long usecs_to_jiffies(const unsigned int u);
unsigned long timespec_to_jiffies(const timespec* value);
void jiffies_to_timespec(const unsigned long jiffies, timespec* value);
unsigned long timeval_to_jiffies(const timeval* value);
void jiffies_to_timeval(const unsigned long jiffies, timeval* value);
clock_t jiffies_to_clock_t(unsigned long x);
unsigned long clock_t_to_jiffies(unsigned long x);
u64 jiffies_64_to_clock_t(u64 x);
u64 nsec_to_clock_t(u64 x);
u64 nsecs_to_jiffies64(u64 n);
unsigned long nsecs_to_jiffies(u64 n);
}

// Wrap-safe ordering of jiffies values: a is after b when the signed
// difference b - a is negative.
#define time_after(a, b) ((long)((unsigned long)(b) - (unsigned long)(a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((unsigned long)(a) - (unsigned long)(b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)
#define time_in_range(a, b, c) (time_after_eq(a, b) && time_before_eq(a, c))
#define time_in_range_open(a, b, c) (time_after_eq(a, b) && time_before(a, c))

#define time_after64(a, b) ((s64)((u64)(b) - (u64)(a)) < 0)
#define time_before64(a, b) time_after64(b, a)
#define time_after_eq64(a, b) ((s64)((u64)(a) - (u64)(b)) >= 0)
#define time_before_eq64(a, b) time_after_eq64(b, a)

#define time_is_before_jiffies(a) time_after(jiffies, a)
#define time_is_after_jiffies(a) time_before(jiffies, a)
#define time_is_before_eq_jiffies(a) time_after_eq(jiffies, a)
#define time_is_after_eq_jiffies(a) time_before_eq(jiffies, a)
