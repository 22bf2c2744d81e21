// Strict number conversion, boot-option numbers and sizes.
#include <drelm/ktest.h>
#include <drelm/kernel.h>
#include <drelm/kstrtox.h>
#include <drelm/string.h>

// Checks text-to-number conversion, from the strict functions to the lenient boot-option parsers.
// The strict ones return 0, -22 for malformed text or -34 for a value out of range, and they
// accept a single trailing newline. memparse and get_option stop at what they cannot use and move
// a pointer to it. The final test covers the strict functions that read user memory.
KTEST(kstrtox, unsigned_64)
{
    struct {
        const char* text;
        unsigned int base;
        int result;
        unsigned long long value;
    } const cases[] = {
        {"5\n", 10, 0, 5},
        {"5\n\n", 10, -22, 0},
        {" 5", 10, -22, 0},
        {"5 ", 10, -22, 0},
        {"+5", 10, 0, 5},
        {"++5", 10, -22, 0},
        {"0x1f", 0, 0, 31},
        {"0777", 0, 0, 511},
        {"08", 0, -22, 0},
        {"0x", 0, -22, 0},
        {"0X1F", 16, 0, 31},
        {"1F", 16, 0, 31},
        {"", 10, -22, 0},
        {"18446744073709551615", 10, 0, ~0ULL},
        {"18446744073709551616", 10, -34, 0},
        {"99999999999999999999", 10, -34, 0},
        {"-1", 10, -22, 0},
    };
    // v is cleared before each call and failing rows expect 0, so this also checks that a failure
    // stores nothing. "08" fails because base 0 takes the leading 0 as octal.
    for (const auto& c : cases) {
        unsigned long long v = 0;
        KEXPECT_EQ(kstrtoull(c.text, c.base, &v), c.result);
        KEXPECT_EQ(v, c.value);
    }
}

KTEST(kstrtox, signed_64)
{
    struct {
        const char* text;
        int result;
        long long value;
    } const cases[] = {
        {"-9223372036854775808", 0, (long long)(1ULL << 63)},
        {"-9223372036854775809", -34, 0},
        {"9223372036854775807", 0, 0x7fffffffffffffffLL},
        {"9223372036854775808", -34, 0},
        {"+-1", -22, 0},
        {"-+1", -22, 0},
        {"-0", 0, 0},
        {"+7", 0, 7},
        {"-", -22, 0},
    };
    // The negative side reaches one further: 2^63 is accepted with a minus sign and is out of
    // range without one.
    for (const auto& c : cases) {
        long long v = 0;
        KEXPECT_EQ(kstrtoll(c.text, 10, &v), c.result);
        KEXPECT_EQ(v, c.value);
    }
}

KTEST(kstrtox, narrow_types_keep_their_range)
{
    unsigned int ui = 7;
    // A minus sign is malformed text for an unsigned type, hence -22 and not -34. Neither failure
    // changes the 7.
    KEXPECT_EQ(kstrtouint("-1", 10, &ui), -22);
    KEXPECT_EQ(kstrtouint("4294967296", 10, &ui), -34);
    KEXPECT_EQ(ui, 7u);
    KEXPECT_EQ(kstrtouint("4294967295", 10, &ui), 0);
    KEXPECT_EQ(ui, 4294967295u);

    int i = 0;
    KEXPECT_EQ(kstrtoint("-2147483648", 10, &i), 0);
    KEXPECT_EQ(i, INT_MIN);
    KEXPECT_EQ(kstrtoint("2147483648", 10, &i), -34);

    s8 s8v = 1;
    KEXPECT_EQ(kstrtos8("-129", 10, &s8v), -34);
    KEXPECT_EQ(kstrtos8("-128", 10, &s8v), 0);
    KEXPECT_EQ(s8v, -128);
    KEXPECT_EQ(kstrtos8("128", 10, &s8v), -34);
    u8 u8v = 1;
    KEXPECT_EQ(kstrtou8("256", 10, &u8v), -34);
    KEXPECT_EQ(kstrtou8("0xff", 0, &u8v), 0);
    KEXPECT_EQ(u8v, 255);
    u16 u16v = 0;
    KEXPECT_EQ(kstrtou16("65536", 10, &u16v), -34);
    s16 s16v = 0;
    KEXPECT_EQ(kstrtos16("-32768", 10, &s16v), 0);
    KEXPECT_EQ(s16v, -32768);
    unsigned long ul = 0;
    KEXPECT_EQ(kstrtoul("4294967295\n", 10, &ul), 0);
    long l = 0;
    // A long has 32 bits here, and this value is one below its minimum.
    KEXPECT_EQ(kstrtol("-2147483649", 10, &l), -34);
}

KTEST(kstrtox, memparse)
{
    struct {
        const char* text;
        unsigned long long value;
        int consumed;
    } const cases[] = {
        {"64M", 64ULL << 20, 3}, {"232M", 232ULL << 20, 4}, {"1T", 1, 1},
        {"4k", 4096, 2},         {"2G", 2ULL << 30, 2},     {"0x10K", 16 << 10, 5},
        {"100", 100, 3},
    };
    // The suffix counts as consumed, so "64M" uses 3 characters. T is not a known suffix: "1T"
    // yields 1 and the end pointer stays on the T.
    for (const auto& c : cases) {
        char* end;
        KEXPECT_EQ(memparse(c.text, &end), c.value);
        KEXPECT_EQ((int)(end - c.text), c.consumed);
    }
}

KTEST(kstrtox, get_option)
{
    char text[] = "12,-3-7";
    char* cur = text;
    int v = 0;
    // 2 means that a comma followed the number and was skipped. 3 means that a hyphen follows; it
    // is left in place so that get_options can expand the range. 0 means no number was found.
    KEXPECT_EQ(get_option(&cur, &v), 2);
    KEXPECT_EQ(v, 12);
    KEXPECT_EQ(get_option(&cur, &v), 3);
    KEXPECT_EQ(v, -3);
    KEXPECT_EQ(*cur, '-');
    char none[] = "x";
    cur = none;
    KEXPECT_EQ(get_option(&cur, &v), 0);
    cur = nullptr;
    KEXPECT_EQ(get_option(&cur, &v), 0);
}

KTEST(kstrtox, get_options)
{
    struct {
        const char* text;
        int size;
        int count;
        int values[8];
    } const cases[] = {
        {"1,3-6,8", 10, 6, {1, 3, 4, 5, 6, 8}},
        {"1-1", 10, 1, {1}},
        {"5-3", 10, 0, {}},
        {"1,2,3", 3, 2, {1, 2}},
        {"1-100", 5, 4, {1, 2, 3, 4}},  // a range past the array is cut
        {"7,x", 10, 1, {7}},
    };
    // The size includes slot 0, which holds the count, so a size of 3 leaves room for two values.
    // A descending range such as 5-3 adds none.
    for (const auto& c : cases) {
        // 12 slots exceed the largest size of 10, and the fill value reveals any write past the
        // size.
        int ints[12];
        for (int& x : ints)
            x = 0x5a5a;
        get_options(c.text, c.size, ints);
        KEXPECT_EQ(ints[0], c.count);
        for (int k = 0; k < c.count; k++)
            KEXPECT_EQ(ints[1 + k], c.values[k]);
        // Nothing beyond the array.
        for (int k = c.size; k < 12; k++)
            KEXPECT_EQ(ints[k], 0x5a5a);
    }
}

// At start-up the address limit admits every address, so kernel text
// stands in for user memory.
KTEST(kstrtox, from_user_reads_a_bounded_prefix)
{
    // The longest text for a u8 is binary: a sign, 8 digits and a newline, 10 bytes. "0000000255"
    // is exactly that long, so the xyz after it is not seen.
    u8 v8 = 0;
    // Only 1 + 8 + 1 bytes are read: the garbage after them never counts.
    KEXPECT_EQ(kstrtou8_from_user("0000000255xyz", 50, 10, &v8), 0);
    KEXPECT_EQ(v8, 255);
    KEXPECT_EQ(kstrtou8_from_user("0000000256", 50, 10, &v8), -34);
    KEXPECT_EQ(kstrtou8_from_user("12\n", 3, 10, &v8), 0);
    KEXPECT_EQ(v8, 12);
    // The count bounds the read: with 1 the text is just "1", whatever follows it.
    KEXPECT_EQ(kstrtou8_from_user("12", 1, 10, &v8), 0);
    KEXPECT_EQ(v8, 1);
    int i = 0;
    KEXPECT_EQ(kstrtoint_from_user("-42\n", 4, 10, &i), 0);
    KEXPECT_EQ(i, -42);
    unsigned long long u = 0;
    KEXPECT_EQ(kstrtoull_from_user("18446744073709551615", 20, 10, &u), 0);
    KEXPECT_EQ(u, ~0ULL);
}
