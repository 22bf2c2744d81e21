// Calendar arithmetic for real-time-clock drivers: unsigned seconds since
// 1970 to and from broken-down time, with validity checks.
#pragma once

#include <drelm/types.h>
#include <drelm/ktime.h>

extern "C" {

struct rtc_time {
    int tm_sec;
    int tm_min;
    int tm_hour;
    int tm_mday;
    int tm_mon;
    int tm_year;
    int tm_wday;
    int tm_yday;
    int tm_isdst;
};

int rtc_month_days(unsigned int month, unsigned int year);
int rtc_year_days(unsigned int day, unsigned int month, unsigned int year);
void rtc_time_to_tm(unsigned long time, rtc_time* tm);
int rtc_valid_tm(rtc_time* tm);
int rtc_tm_to_time(rtc_time* tm, unsigned long* time);
ktime_t rtc_tm_to_ktime(rtc_time tm);
rtc_time rtc_ktime_to_tm(ktime_t kt);
}
