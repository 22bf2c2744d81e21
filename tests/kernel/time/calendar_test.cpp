// Seconds to and from broken-down calendar time, at the year, leap-day and
// epoch boundaries.
#include <drelm/ktest.h>
#include <drelm/rtc.h>
#include <drelm/time.h>

KTEST(calendar, time_to_tm_around_the_epoch)
{
    struct {
        long secs;
        int offset;
        long year;
        int mon, mday, hour, min, sec, wday, yday;
    } const cases[] = {
        {0, 0, 70, 0, 1, 0, 0, 0, 4, 0},
        {0, -1, 69, 11, 31, 23, 59, 59, 3, 364},
        {951782400, 0, 100, 1, 29, 0, 0, 0, 2, 59},
        {951782399, 3600, 100, 1, 29, 0, 59, 59, 2, 59},
        {-86400 * 366, 0, 68, 11, 31, 0, 0, 0, 2, 365},
        {0x7fffffff, 0, 138, 0, 19, 3, 14, 7, 2, 18},
        {-0x7fffffff - 1, 0, 1, 11, 13, 20, 45, 52, 5, 346},
    };
    for (const auto& c : cases) {
        struct tm t;
        time_to_tm(c.secs, c.offset, &t);
        KEXPECT_EQ(t.tm_year, c.year);
        KEXPECT_EQ(t.tm_mon, c.mon);
        KEXPECT_EQ(t.tm_mday, c.mday);
        KEXPECT_EQ(t.tm_hour, c.hour);
        KEXPECT_EQ(t.tm_min, c.min);
        KEXPECT_EQ(t.tm_sec, c.sec);
        KEXPECT_EQ(t.tm_wday, c.wday);
        KEXPECT_EQ(t.tm_yday, c.yday);
    }
}

KTEST(calendar, rtc_conversions_and_validity)
{
    rtc_time tm;
    rtc_time_to_tm(951782400, &tm);
    KEXPECT_EQ(tm.tm_year, 100);
    KEXPECT_EQ(tm.tm_mon, 1);
    KEXPECT_EQ(tm.tm_mday, 29);
    KEXPECT_EQ(tm.tm_yday, 60);
    KEXPECT_EQ(tm.tm_wday, 2);
    rtc_time_to_tm(0, &tm);
    KEXPECT_EQ(tm.tm_yday, 1);
    KEXPECT_EQ(tm.tm_isdst, 0);
    KEXPECT_EQ(tm.tm_wday, 4);
    rtc_time_to_tm(0xffffffffUL, &tm);
    KEXPECT_EQ(tm.tm_year, 206);
    KEXPECT_EQ(tm.tm_mon, 1);
    KEXPECT_EQ(tm.tm_mday, 7);
    KEXPECT_EQ(tm.tm_hour, 6);
    KEXPECT_EQ(rtc_valid_tm(&tm), 0);
    unsigned long back;
    KEXPECT_EQ(rtc_tm_to_time(&tm, &back), 0);
    KEXPECT_EQ(back, 0xffffffffUL);

    tm = rtc_ktime_to_tm(ktime_set(59, 500000000));
    KEXPECT_EQ(tm.tm_min, 1);
    KEXPECT_EQ(tm.tm_sec, 0);
    KEXPECT_EQ(ktime_to_ns(rtc_tm_to_ktime(tm)), 60LL * 1000000000LL);

    KEXPECT_EQ(rtc_year_days(1, 2, 2004), 60);
    KEXPECT_EQ(rtc_month_days(1, 2000), 29);
    KEXPECT_EQ(rtc_month_days(1, 2100), 28);

    struct {
        int year, mon, mday, hour, min, sec;
        int valid;
    } const checks[] = {
        {100, 1, 29, 0, 0, 0, 0},
        {200, 1, 29, 0, 0, 0, -22},
        {69, 11, 31, 23, 59, 59, -22},
        {70, 12, 1, 0, 0, 0, -22},
        {70, 0, 0, 0, 0, 0, -22},
        {70, 0, 1, 24, 0, 0, -22},
        {70, 0, 1, 0, 60, 0, -22},
        {70, 0, 1, 0, 0, -1, -22},
    };
    for (const auto& c : checks) {
        rtc_time t = {c.sec, c.min, c.hour, c.mday, c.mon, c.year, 0, 0, 0};
        KEXPECT_EQ(rtc_valid_tm(&t), c.valid);
    }
}
