// ktime arithmetic: normalisation, saturation and division.
#include <drelm/ktime.h>
#include <drelm/ktest.h>

namespace {

// Checks ktime_t arithmetic through both of its views: the sec/nsec pair in tv and the single
// 64-bit number in tv64. Results must come back with nsec in 0..999999999, because ordering by
// tv64 relies on it. The tests are independent and build their operands with this shorthand.
ktime_t kt(s32 sec, s32 nsec) { return ktime_set(sec, nsec); }

}  // namespace

KTEST(ktime, add_and_sub_stay_normalised)
{
    struct {
        ktime_t a, b;
        bool add;
        s32 sec, nsec;
    } const cases[] = {
        {kt(0, 900000000), kt(0, 200000000), true, 1, 100000000},
        {kt(1, 999999999), kt(0, 1), true, 2, 0},
        {kt(3, 500000000), kt(2, 499999999), true, 5, 999999999},
        {kt(1, 0), kt(0, 1), false, 0, 999999999},
        {kt(5, 100), kt(2, 200), false, 2, 999999900},
        {kt(0, 0), kt(0, 1), false, -1, 999999999},
    };
    // Addition carries and subtraction borrows a second: 5 s 100 ns less 2 s 200 ns gives 2 s
    // 999999900 ns, and 0 less 1 ns gives -1 s plus 999999999 ns.
    for (const auto& c : cases) {
        ktime_t r = c.add ? ktime_add(c.a, c.b) : ktime_sub(c.a, c.b);
        KEXPECT_EQ(r.tv.sec, c.sec);
        KEXPECT_EQ(r.tv.nsec, c.nsec);
    }
    // A negative time orders below zero in the 64-bit view.
    KEXPECT_LT(ktime_sub(kt(0, 0), kt(0, 1)).tv64, 0LL);
    // Seconds must outweigh nanoseconds in tv64, or this pair would compare the wrong way round.
    KEXPECT_LT(kt(1, 999999999).tv64, kt(2, 0).tv64);
}

KTEST(ktime, add_safe_saturates)
{
    ktime_t max_sec = ktime_set(KTIME_SEC_MAX, 0);
    ktime_t r = ktime_add_safe(max_sec, kt(1, 0));
    KEXPECT_EQ(r.tv64, max_sec.tv64);
    // Overflow yields KTIME_SEC_MAX seconds with zero nanoseconds, even when the first operand is
    // ktime_max().
    r = ktime_add_safe(ktime_max(), kt(0, 1));
    KEXPECT_EQ(r.tv64, max_sec.tv64);
    r = ktime_add_safe(kt(10, 5), kt(1, 999999999));
    KEXPECT_EQ(r.tv.sec, 12);
    KEXPECT_EQ(r.tv.nsec, 4);
}

KTEST(ktime, add_and_sub_ns_split)
{
    struct {
        ktime_t base;
        u64 ns;
        s32 sec, nsec;
    } const adds[] = {
        {kt(0, 0), 999999999ULL, 0, 999999999},        // below a second
        {kt(1, 500000000), 3000000000ULL, 4, 500000000}, // 32-bit split
        {kt(0, 1), 4294967296ULL, 4, 294967297},        // 64-bit split
        {kt(0, 999999999), 1ULL, 1, 0},
    };
    for (const auto& c : adds) {
        ktime_t r = ktime_add_ns(c.base, c.ns);
        KEXPECT_EQ(r.tv.sec, c.sec);
        KEXPECT_EQ(r.tv.nsec, c.nsec);
    }
    // Seconds that do not fit the seconds word mean "never".
    KEXPECT_EQ(ktime_add_ns(kt(0, 0), 1ULL << 63).tv64, KTIME_MAX);

    // Taking 3 s leaves 7 s, and the odd nanosecond borrows one more: 6 s 999999999 ns.
    ktime_t r = ktime_sub_ns(kt(10, 0), 3000000001ULL);
    KEXPECT_EQ(r.tv.sec, 6);
    KEXPECT_EQ(r.tv.nsec, 999999999);
    r = ktime_sub_ns(kt(10, 0), 5000000000ULL);
    KEXPECT_EQ(r.tv.sec, 5);
    KEXPECT_EQ(r.tv.nsec, 0);
}

KTEST(ktime, conversions)
{
    KEXPECT_EQ(ktime_to_ns(kt(2, 5)), 2000000005LL);
    // The nanosecond part counts upwards from a negative second: -1000000000 + 999999999 = -1.
    KEXPECT_EQ(ktime_to_ns(kt(-1, 999999999)), -1LL);
    ktime_t r = ns_to_ktime(3000000007ULL);
    KEXPECT_EQ(r.tv.sec, 3);
    KEXPECT_EQ(r.tv.nsec, 7);
    timeval tv = {7, 250};
    r = timeval_to_ktime(tv);
    KEXPECT_EQ(r.tv.sec, 7);
    KEXPECT_EQ(r.tv.nsec, 250000);
    timespec ts = ktime_to_timespec(kt(9, 8));
    KEXPECT_EQ(ts.tv_sec, 9L);
    KEXPECT_EQ(ts.tv_nsec, 8L);
    // The 999 ns left over are cut off, not rounded.
    KEXPECT_EQ(ktime_to_us(kt(1, 1999)), 1000001LL);
    KEXPECT_EQ(ktime_compare(kt(1, 0), kt(0, 999999999)), 1);
    KEXPECT_EQ(ktime_compare(kt(1, 0), kt(1, 0)), 0);
}

KTEST(ktime, divns)
{
    struct {
        ktime_t t;
        s64 div;
        u64 result;
    } const cases[] = {
        {kt(3, 500000000), 1000000, 3500},
        {kt(10, 0), 3, 3333333333ULL},
        // A divisor wider than 32 bits: both sides shift until it fits.
        {kt(100, 0), 10000000000LL, 10},
        {kt(0, 999999), 1000000, 0},
    };
    // Quotients are truncated, so 999999 / 1000000 is 0. For the wide divisor, two shifts turn
    // 10000000000 into 2500000000 and the dividend into 25000000000, which still gives 10.
    for (const auto& c : cases)
        KEXPECT_EQ(ktime_divns(c.t, c.div), c.result);
}
