// Calendar arithmetic shared by real-time-clock drivers.
#include <drelm/rtc.h>
#include <drelm/errno.h>
#include <drelm/time.h>

namespace {

const unsigned char rtc_days_in_month[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

const unsigned short rtc_ydays[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

bool is_leap_year(unsigned int year) { return (!(year % 4) && (year % 100)) || !(year % 400); }

int leaps_thru_end_of(int y) { return y / 4 - y / 100 + y / 400; }

}  // namespace

extern "C" {

int rtc_month_days(unsigned int month, unsigned int year)
{
    return rtc_days_in_month[month] + (is_leap_year(year) && month == 1);
}

int rtc_year_days(unsigned int day, unsigned int month, unsigned int year)
{
    return rtc_ydays[is_leap_year(year)][month] + day - 1;
}

void rtc_time_to_tm(unsigned long time, rtc_time* tm)
{
    unsigned int month, year;
    int days;

    days = time / 86400;
    time -= (unsigned int)days * 86400;

    tm->tm_wday = (days + 4) % 7;

    year = 1970 + days / 365;
    days -= (year - 1970) * 365 + leaps_thru_end_of(year - 1) - leaps_thru_end_of(1970 - 1);
    if (days < 0) {
        year -= 1;
        days += 365 + is_leap_year(year);
    }
    tm->tm_year = year - 1900;
    tm->tm_yday = days + 1;

    for (month = 0; month < 11; month++) {
        int newdays = days - rtc_month_days(month, year);
        if (newdays < 0)
            break;
        days = newdays;
    }
    tm->tm_mon = month;
    tm->tm_mday = days + 1;

    tm->tm_hour = time / 3600;
    time -= tm->tm_hour * 3600;
    tm->tm_min = time / 60;
    tm->tm_sec = time - tm->tm_min * 60;
    tm->tm_isdst = 0;
}

int rtc_valid_tm(rtc_time* tm)
{
    if (tm->tm_year < 70 || ((unsigned)tm->tm_mon) >= 12 || tm->tm_mday < 1 ||
        tm->tm_mday > rtc_month_days(tm->tm_mon, tm->tm_year + 1900) || ((unsigned)tm->tm_hour) >= 24 ||
        ((unsigned)tm->tm_min) >= 60 || ((unsigned)tm->tm_sec) >= 60)
        return -EINVAL;
    return 0;
}

int rtc_tm_to_time(rtc_time* tm, unsigned long* time)
{
    *time = mktime(tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec);
    return 0;
}

ktime_t rtc_tm_to_ktime(rtc_time tm)
{
    unsigned long time;
    rtc_tm_to_time(&tm, &time);
    return ktime_set(time, 0);
}

rtc_time rtc_ktime_to_tm(ktime_t kt)
{
    timespec ts = ktime_to_timespec(kt);
    rtc_time ret;

    // Round up to the next whole second.
    if (ts.tv_nsec)
        ts.tv_sec++;
    rtc_time_to_tm(ts.tv_sec, &ret);
    return ret;
}

}  // extern "C"
