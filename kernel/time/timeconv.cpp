// Seconds since 1970 to broken-down Gregorian time, for any year.
#include <drelm/time.h>

namespace {

// Row 1 serves leap years; each entry is the number of days before that month, so the last is the
// year's length.
const unsigned short __mon_yday[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

constexpr long SECS_PER_HOUR = 60 * 60;
constexpr long SECS_PER_DAY = SECS_PER_HOUR * 24;

bool is_leap(long year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Division rounding towards minus infinity.
long math_div(long a, long b) { return a / b - (a % b < 0); }

// Counts leap years from y1 up to but excluding y2, negative when y2 is earlier: 1970 to 1973
// gives 478 - 477 = 1, for 1972.
long leaps_between(long y1, long y2)
{
    long leaps1 = math_div(y1 - 1, 4) - math_div(y1 - 1, 100) + math_div(y1 - 1, 400);
    long leaps2 = math_div(y2 - 1, 4) - math_div(y2 - 1, 100) + math_div(y2 - 1, 400);
    return leaps2 - leaps1;
}

}  // namespace

extern "C" void time_to_tm(time_t totalsecs, int offset, struct tm* result)
{
    long days = totalsecs / SECS_PER_DAY;
    long rem = totalsecs % SECS_PER_DAY;
    rem += offset;
    // The offset can push the remainder outside one day, so whole days are carried either way.
    while (rem < 0) {
        rem += SECS_PER_DAY;
        --days;
    }
    while (rem >= SECS_PER_DAY) {
        rem -= SECS_PER_DAY;
        ++days;
    }

    result->tm_hour = rem / SECS_PER_HOUR;
    rem %= SECS_PER_HOUR;
    result->tm_min = rem / 60;
    result->tm_sec = rem % 60;

    // 1970-01-01 was a Thursday.
    result->tm_wday = (4 + days) % 7;
    // The remainder takes the sign of the dividend: days = -5 gives -1, then 6, a Saturday.
    if (result->tm_wday < 0)
        result->tm_wday += 7;

    long y = 1970;
    // Guesses the year with 365-day years, then removes the days actually spanned, repeating until
    // the rest fits year y. For days = -1, y becomes 1969 and days 364.
    while (days < 0 || days >= (is_leap(y) ? 366 : 365)) {
        long yg = y + math_div(days, 365);
        days -= (yg - y) * 365 + leaps_between(y, yg);
        y = yg;
    }
    result->tm_year = y - 1900;
    result->tm_yday = days;

    const unsigned short* ip = __mon_yday[is_leap(y)];
    int m;
    // Stops by m = 0 at the latest, because days is no longer negative and ip[0] is 0.
    for (m = 11; days < ip[m]; m--)
        continue;
    days -= ip[m];
    result->tm_mon = m;
    result->tm_mday = days + 1;
}
