// The time system calls, called from a kernel thread (whose address limit
// admits kernel buffers).
#include <drelm/errno.h>
#include <drelm/hrtimer.h>
#include <drelm/ktest.h>
#include <drelm/string.h>
#include <drelm/sysinfo.h>
#include <drelm/time.h>
#include <drelm/timekeeping.h>
#include <drelm/timex.h>

KTEST_STAGE(KTEST_LATE, time_syscalls, time_and_gettimeofday)
{
    time_t t = 0;
    long s = sys_time(&t);
    KEXPECT_EQ((long)t, s);
    KEXPECT_EQ((unsigned long)s, get_seconds());
    KEXPECT_EQ(sys_time(nullptr), (long)get_seconds());

    timeval tv = {-1, -1};
    struct timezone tz = {-1, -1};
    KEXPECT_EQ(sys_gettimeofday(&tv, &tz), 0L);
    KEXPECT_GE(tv.tv_sec, 0L);
    KEXPECT_LT(tv.tv_usec, 1000000L);
    KEXPECT_EQ(tz.tz_minuteswest, sys_tz.tz_minuteswest);
    KEXPECT_EQ(sys_gettimeofday(nullptr, nullptr), 0L);
}

KTEST_STAGE(KTEST_LATE, time_syscalls, settimeofday_checks)
{
    timeval now;
    do_gettimeofday(&now);
    struct {
        time_t sec;
        suseconds_t usec;
        long result;
    } const cases[] = {
        {now.tv_sec, 1000000, -EINVAL},
        {-1, 0, -EINVAL},
        {0x7FFFFFFF, 0, -EINVAL},
        {now.tv_sec + 10, now.tv_usec, 0},
    };
    for (const auto& c : cases) {
        timeval tv = {c.sec, c.usec};
        KEXPECT_EQ(sys_settimeofday(&tv, nullptr), c.result);
    }
    timeval after;
    do_gettimeofday(&after);
    KEXPECT_GE(after.tv_sec, now.tv_sec + 10);
    KEXPECT_LE(after.tv_sec, now.tv_sec + 11);

    // The first call with a zone and no time moves the clock by the zone
    // once: 60 minutes west makes it an hour later.
    struct timezone zone = {60, 0};
    KEXPECT_EQ(sys_settimeofday(nullptr, &zone), 0L);
    do_gettimeofday(&after);
    KEXPECT_GE(after.tv_sec, now.tv_sec + 10 + 3600);
    KEXPECT_EQ(persistent_clock_is_local, 1);
    KEXPECT_EQ(sys_tz.tz_minuteswest, 60);
    // A second one only stores the zone.
    zone = {0, 0};
    KEXPECT_EQ(sys_settimeofday(nullptr, &zone), 0L);
    timeval again;
    do_gettimeofday(&again);
    KEXPECT_LT(again.tv_sec - after.tv_sec, 2L);
    KEXPECT_EQ(sys_tz.tz_minuteswest, 0);

    timeval back = {now.tv_sec, now.tv_usec};
    KEXPECT_EQ(sys_settimeofday(&back, nullptr), 0L);
}

KTEST_STAGE(KTEST_LATE, time_syscalls, nanosleep_and_adjtimex)
{
    timespec bad = {0, 1000000000};
    KEXPECT_EQ(sys_nanosleep(&bad, nullptr), (long)-EINVAL);
    timespec negative = {-1, 0};
    KEXPECT_EQ(sys_nanosleep(&negative, nullptr), (long)-EINVAL);
    timespec shortest = {0, 1000};
    timespec rem = {7, 7};
    KEXPECT_EQ(sys_nanosleep(&shortest, &rem), 0L);
    // Nothing was left, so nothing was written.
    KEXPECT_EQ(rem.tv_sec, 7L);

    timex t = {};
    KEXPECT_EQ(sys_adjtimex(&t), (long)TIME_ERROR);
    KEXPECT_EQ(t.tick, 10000L);
}

KTEST_STAGE(KTEST_LATE, time_syscalls, sysinfo_reports_bytes)
{
    struct sysinfo info;
    memset(&info, 0xff, sizeof(info));
    KEXPECT_EQ(sys_sysinfo(&info), 0L);
    // RAM and swap of this board fit in 32 bits as bytes: unit 1.
    KEXPECT_EQ(info.mem_unit, 1U);
    KEXPECT_GT(info.totalram, 0UL);
    KEXPECT_EQ(info.totalram % 4096, 0UL);
    KEXPECT_LE(info.freeram, info.totalram);
    KEXPECT_EQ(info.sharedram, 0UL);
    KEXPECT_EQ(info.totalhigh, 0UL);
    KEXPECT_GE(info.uptime, 1L);
    KEXPECT_GE(info.procs, (unsigned short)1);
    const char zero[8] = {};
    KEXPECT_MEMEQ(info._f, zero, 8);
}
