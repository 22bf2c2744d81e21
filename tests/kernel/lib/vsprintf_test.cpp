// The printf engine: conversions, flags, truncation, pointer extensions and
// scanning.
#include <drelm/ktest.h>
#include <drelm/kernel.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/kallsyms.h>

// Several cases feed the engine formats and argument types that the
// compiler's format check rightly frowns upon.
#pragma clang diagnostic ignored "-Wformat"
#pragma clang diagnostic ignored "-Wformat-invalid-specifier"

namespace {

// Formats into a roomy buffer and checks both the text and the returned
// length; `line` names the caller in a failure.
__printf(4, 5) void expect_fmt(ktest_ctx* t, int line, const char* expected, const char* fmt, ...)
{
    char buf[256];
    // The fill keeps old stack contents from passing as output.
    memset(buf, 'Z', sizeof(buf));
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    // The length is checked apart from the text, because the engine returns what it would have
    // written, which can differ from what is stored.
    if (strcmp(buf, expected) != 0 || n != (int)strlen(expected))
        ktest_fail(t, __FILE__, line, "format \"%s\": got \"%s\" (%d), expected \"%s\" (%u)", fmt,
                   buf, n, expected, (unsigned)strlen(expected));
}

// Takes `__ktest` from the scope where it is used, so it works only where that name is visible, as
// in a test body.
#define EXPECT_FMT(expected, ...) expect_fmt(__ktest, __LINE__, expected, __VA_ARGS__)

}  // namespace

KTEST(vsprintf, integers_and_flags)
{
    EXPECT_FMT("42|   42|42   |00042|+42| 42", "%d|%5d|%-5d|%05d|%+d|% d", 42, 42, 42, 42, 42, 42);
    EXPECT_FMT("ff|FF|0xff|0XFF|010", "%x|%X|%#x|%#X|%#o", 255, 255, 255, 255, 8);
    // Zero keeps its "0x" prefix here, whereas standard C drops it.
    EXPECT_FMT("  0x0", "%#5x", 0);
    EXPECT_FMT("0", "%#o", 0);
    // The octal prefix is added in front of the three digits that the precision asks for, giving
    // four.
    EXPECT_FMT("0001", "%#.3o", 1);
    // A precision does not switch off the zero flag: the sign and seven digits fill the eight
    // columns.
    EXPECT_FMT("-0000007", "%08.3d", -7);
    // Zero with precision 0 still prints a digit, unlike in standard C.
    EXPECT_FMT("0", "%.0d", 0);
    // The argument is narrowed first: 0x1FF becomes 0xFF, which is -1 as a signed char. Likewise
    // 0x18000 becomes 0x8000, or 32768.
    EXPECT_FMT("-1", "%hhd", 0x1FF);
    EXPECT_FMT("32768", "%hu", 0x18000);
    // This value, 2^32 - 5, assumes a 32-bit size_t.
    EXPECT_FMT("4294967291", "%zu", (size_t)-5);
    EXPECT_FMT("-5", "%zd", (ssize_t)-5);
    EXPECT_FMT("18446744073709551615", "%llu", ~0ULL);
    // The long run of inner zeros must survive the conversion.
    EXPECT_FMT("10000000000000007", "%llu", 10000000000000007ULL);
    EXPECT_FMT("-9223372036854775808", "%lld", (long long)(1ULL << 63));
    EXPECT_FMT("100000000|99999999|4294967295", "%llu|%u|%lu", 100000000ULL, 99999999u, 4294967295ul);
    EXPECT_FMT("123456789012", "%llu", 123456789012ULL);
    EXPECT_FMT("-2147483648", "%ld", (long)INT_MIN);
    EXPECT_FMT("ffffffff", "%tx", (ptrdiff_t)-1);
    EXPECT_FMT("-1", "%td", (ptrdiff_t)-1);
    EXPECT_FMT("1234", "%llx", 0x1234ULL);
    EXPECT_FMT("5|5", "%+u|% u", 5u, 5u);  // signs only for signed conversions
}

KTEST(vsprintf, decimal_conversion_matches_every_magnitude)
{
    // Every power of ten and its neighbours across the whole 64-bit range
    // goes through the reciprocal multiplications.
    unsigned long long p = 1;
    // Twenty rounds take p from 1 to 10^19, the largest power of ten that fits in 64 bits.
    for (int digits = 1; digits <= 20; digits++) {
        // p * 7 + 3 wraps for the largest p, which does no harm because the reference converts the
        // same wrapped value.
        const unsigned long long values[] = {p, p - 1, p + 1, p * 7 + 3, ~0ULL - p};
        for (unsigned long long v : values) {
            char buf[32], expected[32];
            int n = snprintf(buf, sizeof(buf), "%llu", v);
            // Reference: long division by 10.
            char tmp[32];
            int len = 0;
            unsigned long long x = v;
            // Testing after the first digit makes 0 come out as "0" and not as an empty string.
            do {
                tmp[len++] = '0' + x % 10;
                x /= 10;
            } while (x);
            // The divisions deliver the lowest digit first, so the text is reversed.
            for (int i = 0; i < len; i++)
                expected[i] = tmp[len - 1 - i];
            expected[len] = '\0';
            KEXPECT_STREQ(buf, expected);
            KEXPECT_EQ(n, len);
        }
        // Another multiplication after the last round would wrap.
        if (digits < 20)
            p *= 10;
    }
}

KTEST(vsprintf, width_precision_and_characters)
{
    // A negative width argument means left alignment in that many columns.
    EXPECT_FMT("     7|7     ", "%*d|%*d", 6, 7, -6, 7);
    // The precision also cuts the text that replaces a null string.
    EXPECT_FMT("(nu", "%.*s", 3, (char*)nullptr);
    EXPECT_FMT("  B", "%3c", 'B');
    EXPECT_FMT("D  ", "%-3c", 'D');
    // The zero flag has no effect on characters, which are padded with spaces.
    EXPECT_FMT("    A", "%05c", 'A');
    EXPECT_FMT("  abc|abc  |ab", "%5s|%-5s|%.2s", "abc", "abc", "abc");
    EXPECT_FMT("(null)", "%s", (char*)nullptr);
    // An address this small is treated like null and is not read.
    EXPECT_FMT("(null)", "%s", (char*)4095);
    EXPECT_FMT("%", "%5%");
    // An unknown conversion is copied out as a percent sign and its letter, without the width. In
    // "%qd" the "d" is then ordinary text.
    EXPECT_FMT("%y", "%y");
    EXPECT_FMT("%y", "%5y");
    EXPECT_FMT("%qd", "%qd");
    EXPECT_FMT("a%", "a%");
    EXPECT_FMT("7", "%.*d", -3, 7);
}

KTEST(vsprintf, width_is_sixteen_bits)
{
    // 70000 - 65536 = 4464. The result counts all those columns although only 8 bytes can be
    // stored.
    char buf[8];
    // 70000 is taken as 4464 columns.
    KEXPECT_EQ(snprintf(buf, sizeof(buf), "%70000d", 1), 4464);
}

KTEST(vsprintf, truncation_and_return_values)
{
    char buf[16];
    memset(buf, 'x', sizeof(buf));
    // With size 0 nothing is written, not even a terminator, yet the full length 6 + 5 is
    // returned.
    KEXPECT_EQ(snprintf(buf, 0, "hello %d", 12345), 11);
    KEXPECT_EQ(buf[0], 'x');

    KEXPECT_EQ(snprintf(buf, 1, "hello"), 5);
    KEXPECT_EQ(buf[0], '\0');
    KEXPECT_EQ(buf[1], 'x');

    memset(buf, 'x', sizeof(buf));
    KEXPECT_EQ(snprintf(buf, 6, "hello %d", 12345), 11);
    KEXPECT_STREQ(buf, "hello");
    // The terminator went into buf[5], the last byte allowed.
    KEXPECT_EQ(buf[6], 'x');

    // scnprintf returns the characters actually stored, 5 here where snprintf gives 11.
    KEXPECT_EQ(scnprintf(buf, 6, "hello %d", 12345), 5);
    KEXPECT_EQ(scnprintf(buf, 0, "hello"), 0);
    KEXPECT_EQ(scnprintf(buf, sizeof(buf), "hi"), 2);

    // A size that is negative as an int is refused without touching the buffer.
    memset(buf, 'x', sizeof(buf));
    KEXPECT_EQ(snprintf(buf, (size_t)-1, "abc"), 0);
    KEXPECT_EQ(buf[0], 'x');
}

KTEST(vsprintf, count_store)
{
    char buf[16];
    int n = -1;
    // The conversion prints nothing and stores the number of characters produced before it.
    snprintf(buf, sizeof(buf), "ab%ncd", &n);
    KEXPECT_EQ(n, 2);
    // The count keeps growing past the end of a small buffer.
    snprintf(buf, 3, "abcdef%n", &n);
    KEXPECT_EQ(n, 6);
}

KTEST(vsprintf, plain_pointers)
{
    EXPECT_FMT("80001000", "%p", (void*)0x80001000);
    EXPECT_FMT("0x00001234", "%#p", (void*)0x1234);
    // Without a width a pointer is zero-padded to eight digits. A width given in the format pads
    // with spaces instead.
    EXPECT_FMT("      1234", "%10p", (void*)0x1234);
    // Null is padded to the same eight columns, two spaces and six characters.
    EXPECT_FMT("  (null)", "%p", (void*)nullptr);
    EXPECT_FMT("(null)  |", "%-8p|", (void*)nullptr);
    // Letters and digits right after the extension are swallowed.
    EXPECT_FMT("00001234-", "%pZZ9-", (void*)0x1234);
    // "I" and "N" without their second letter are plain pointers.
    EXPECT_FMT("00001234", "%pI", (void*)0x1234);
    EXPECT_FMT("00001234", "%pN", (void*)0x1234);
}

KTEST(vsprintf, restricted_pointers)
{
    // The setting is global, so the old value is put back at the end for whatever runs next.
    int saved = kptr_restrict;
    kptr_restrict = 0;
    // Unlike plain "%p", this form prints null as zeros.
    EXPECT_FMT("00000000", "%pK", (void*)nullptr);
    EXPECT_FMT("00001234", "%pK", (void*)0x1234);
    kptr_restrict = 2;
    EXPECT_FMT("00000000", "%pK", (void*)0x1234);
    kptr_restrict = saved;
}

KTEST(vsprintf, addresses)
{
    static const u8 mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    EXPECT_FMT("00:1a:2b:3c:4d:5e", "%pM", mac);
    EXPECT_FMT("00-1a-2b-3c-4d-5e", "%pMF", mac);
    EXPECT_FMT("001a2b3c4d5e", "%pm", mac);
    // "R" reverses the byte order, and the small "m" leaves out the separators.
    EXPECT_FMT("5e:4d:3c:2b:1a:00", "%pMR", mac);
    EXPECT_FMT("5e4d3c2b1a00", "%pmR", mac);

    static const u8 ip4[4] = {192, 168, 1, 10};
    EXPECT_FMT("192.168.1.10", "%pI4", ip4);
    EXPECT_FMT("192.168.001.010", "%pi4", ip4);
    // "h" and "l" read the address as a host or little-endian number, so the bytes come out
    // reversed; for "h" this presumes a little-endian machine.
    EXPECT_FMT("10.1.168.192", "%pI4h", ip4);
    EXPECT_FMT("10.1.168.192", "%pI4l", ip4);
    EXPECT_FMT("192.168.1.10", "%pI4n", ip4);
    EXPECT_FMT("   192.168.1.10", "%15pI4", ip4);
    // The precision cuts the finished address text.
    EXPECT_FMT("192", "%.3pI4", ip4);

    static const u8 ip6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a, 0, 0x01};
    EXPECT_FMT("2001:0db8:0000:0000:0000:0000:000a:0001", "%pI6", ip6);
    EXPECT_FMT("20010db80000000000000000000a0001", "%pi6", ip6);
}

KTEST(vsprintf, compressed_ipv6)
{
    // The longest run of zero groups becomes "::", and the first one wins a tie, as in
    // "2001::1:0:0:1:1". A single zero group stays "0". The last four bytes appear in dotted form
    // after ffff or 5efe in the positions shown, but not in "::c000:201".
    struct {
        u8 addr[16];
        const char* text;
    } const cases[] = {
        {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
        {{0}, "::"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}, "::ffff:192.0.2.1"},
        {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0, 0x5e, 0xfe, 10, 1, 2, 3}, "fe80::200:5efe:10.1.2.3"},
        {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0x5e, 0xfe, 10, 1, 2, 3}, "fe80::5efe:10.1.2.3"},
        {{0x20, 0x01, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:0:0:1::1"},
        {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}, "2001:db8:0:1:0:1:0:1"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xc0, 0, 2, 1}, "::c000:201"},
        {{0x20, 0x01, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1}, "2001::1:0:0:1:1"},
        {{0x20, 0x01, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0}, "2001:0:0:1:1::"},
    };
    for (const auto& c : cases)
        EXPECT_FMT(c.text, "%pI6c", c.addr);
}

KTEST(vsprintf, uuids_and_features)
{
    u8 uuid[16];
    for (int i = 0; i < 16; i++)
        uuid[i] = 0x10 + i;
    // The little-endian forms reverse the bytes inside the first three fields (4, 2 and 2 bytes)
    // and keep the last eight in order. A capital suffix gives capital digits, and a bare "%pU"
    // equals "%pUb".
    EXPECT_FMT("13121110-1514-1716-1819-1a1b1c1d1e1f", "%pUl", uuid);
    EXPECT_FMT("13121110-1514-1716-1819-1A1B1C1D1E1F", "%pUL", uuid);
    EXPECT_FMT("10111213-1415-1617-1819-1a1b1c1d1e1f", "%pUb", uuid);
    EXPECT_FMT("10111213-1415-1617-1819-1A1B1C1D1E1F", "%pUB", uuid);
    EXPECT_FMT("10111213-1415-1617-1819-1a1b1c1d1e1f", "%pU", uuid);

    // The eight bytes are read as one 64-bit number, hence the alignment. On a little-endian
    // machine the first byte is the lowest.
    const u8 feature_bytes[8] __aligned(8) = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_FMT("0x0807060504030201", "%pNF", feature_bytes);

    // "%pa" takes the address of the variable, not its value. The output keeps its ten characters
    // whatever the width.
    phys_addr_t phys = 0x1234;
    EXPECT_FMT("0x00001234", "%pa", &phys);
    EXPECT_FMT("0x00001234", "%20pa", &phys);
    EXPECT_FMT("0x00001234", "%pabc", &phys);
}

KTEST(vsprintf, hex_strings)
{
    u8 bytes[100];
    for (int i = 0; i < 100; i++)
        bytes[i] = 0xf0 + (i & 0xf);
    // The width counts bytes, not columns, and without one a single byte is printed.
    EXPECT_FMT("f0", "%ph", bytes);
    EXPECT_FMT("f0", "%0ph", bytes);
    EXPECT_FMT("f0 f1 f2", "%3ph", bytes);
    EXPECT_FMT("f0:f1:f2", "%3phC", bytes);
    EXPECT_FMT("f0-f1-f2", "%3phD", bytes);
    EXPECT_FMT("f0f1f2", "%3phN", bytes);
    // A count of 0 passed through the star prints nothing, while the 0 in "%0ph" is a flag and
    // leaves the default of one byte.
    EXPECT_FMT("", "%*ph", 0, bytes);
    EXPECT_FMT("(null)", "%ph", (void*)16);

    char buf[160];
    // At most 64 bytes are dumped, two digits each, so asking for 100 gives 128 characters.
    KEXPECT_EQ(snprintf(buf, sizeof(buf), "%100phN", bytes), 128);

    // A cut '%ph' stops early and counts only what it wrote.
    memset(buf, 'x', sizeof(buf));
    // Size 4 leaves room for three characters. The uncut text would have 4 * 2 + 3 = 11, but that
    // length is not reported here.
    KEXPECT_EQ(snprintf(buf, 4, "%*ph", 4, bytes), 3);
    KEXPECT_STREQ(buf, "f0 ");
}

KTEST(vsprintf, resources)
{
    // The engine reads this through a bare pointer, so the order and types of the fields must
    // match what "%pR" expects.
    struct res {
        u32 start, end;
        const char* name;
        unsigned long flags;
    };
    // "%pR" spells the flags out and "%pr" prints them as a number, as "%pR" also does for an
    // unknown type. Equal start and end shrink to one number, and the digit count depends on the
    // type.
    struct {
        res r;
        const char* fmt;
        const char* text;
    } const cases[] = {
        {{0x10000000, 0x1000ffff, nullptr, 0x200}, "%pR", "[mem 0x10000000-0x1000ffff]"},
        {{0x3f8, 0x3ff, nullptr, 0x100}, "%pr", "[io  0x03f8-0x03ff flags 0x100]"},
        {{5, 5, nullptr, 0x400}, "%pR", "[irq 5]"},
        {{1, 3, nullptr, 0x800}, "%pR", "[dma 1-3]"},
        {{0, 0xff, nullptr, 0x1000}, "%pR", "[bus 00-ff]"},
        {{0x10, 0x20, nullptr, 0}, "%pR", "[??? 0x00000010-0x00000020 flags 0x0]"},
        {{0x10000000, 0x10000000, nullptr, 0x200 | 0x100000 | 0x2000 | 0x200000 | 0x10000000}, "%pR",
         "[mem 0x10000000 64bit pref window disabled]"},
    };
    for (const auto& c : cases)
        EXPECT_FMT(c.text, c.fmt, &c.r);
}

namespace {
__printf(2, 3) int nested(char* buf, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    // Only a pointer to args is stored, so va_end must wait until snprintf has finished with it.
    va_format vaf = {fmt, &args};
    // The limit of 12 is less than the caller's 16 bytes, so a long argument is sure to be cut.
    int n = snprintf(buf, 12, "<%pV>", &vaf);
    va_end(args);
    return n;
}
}  // namespace

KTEST(vsprintf, nested_format)
{
    char buf[16];
    KEXPECT_EQ(nested(buf, "%d-%s", 12, "ab"), 7);
    KEXPECT_STREQ(buf, "<12-ab>");
    // The outer count stays exact when the nested text is cut.
    KEXPECT_EQ(nested(buf, "%s", "0123456789abcdef"), 18);
    // Eleven characters fit before the terminator, so the closing bracket is lost although the
    // count of 18 = 16 + 2 includes it.
    KEXPECT_STREQ(buf, "<0123456789");
}

KTEST(vsprintf, symbols)
{
    char buf[240];
    snprintf(buf, sizeof(buf), "%pS", (void*)0x80001234);
    // The function may be absent and its address null. Reading it through a volatile pointer keeps
    // the compiler from assuming otherwise and dropping the test.
    int (*volatile lookup)(char*, unsigned long) = sprint_symbol;
    if (!lookup) {
        // Without a symbol table the address is printed as a lookup prints
        // an address that has no symbol.
        KEXPECT_STREQ(buf, "0x80001234");
    } else {
        char expected[240];
        // The name depends on the kernel being run, so the expected text comes from a direct
        // lookup.
        lookup(expected, 0x80001234);
        KEXPECT_STREQ(buf, expected);
    }
}

KTEST(vsscanf, conversions)
{
    char a[8] = "zzzzzzz", b[8] = "zzzzzzz";
    // "%3c" stores exactly three characters without a terminator, which the untouched 'z' bytes
    // confirm.
    KEXPECT_EQ(sscanf("abcdef", "%3c%c", a, b), 2);
    KEXPECT_MEMEQ(a, "abczzzz", 7);
    KEXPECT_MEMEQ(b, "dzzzzzz", 7);

    unsigned char hh = 0;
    unsigned short h = 0;
    KEXPECT_EQ(sscanf("300 70000", "%hhu %hu", &hh, &h), 2);
    // The values are cut to the size of the target: 300 - 256 = 44 and 70000 - 65536 = 4464.
    KEXPECT_EQ(hh, 44);
    KEXPECT_EQ(h, 4464);

    int x = 0, y = 0;
    // A width of 0 allows no digits, so nothing is converted.
    KEXPECT_EQ(sscanf("12", "%0d", &x), 0);
    // The comma in the format does not match the space, which ends the scan after one value.
    KEXPECT_EQ(sscanf("1 2", "%d,%d", &x, &y), 1);
    KEXPECT_EQ(x, 1);
    // The sign counts towards the width, so the first field is "-12" and the second gets "345".
    KEXPECT_EQ(sscanf("-12345", "%3d%d", &x, &y), 2);
    KEXPECT_EQ(x, -12);
    KEXPECT_EQ(y, 345);
    KEXPECT_EQ(sscanf("0x1f 017 z", "%i %i", &x, &y), 2);
    KEXPECT_EQ(x, 31);
    KEXPECT_EQ(y, 15);
    // 8 is not an octal digit, so only the first conversion counts.
    KEXPECT_EQ(sscanf("ff 8", "%x %o", &x, &y), 1);
    KEXPECT_EQ(x, 255);

    char word[8];
    int n = -1;
    // "%n" is not counted in the result. It stores 7, the two skipped spaces and the five letters.
    KEXPECT_EQ(sscanf("  hello world", "%s%n", word, &n), 1);
    KEXPECT_STREQ(word, "hello");
    KEXPECT_EQ(n, 7);
    KEXPECT_EQ(sscanf("abc def", "%*s %s", word), 1);
    KEXPECT_STREQ(word, "def");
    KEXPECT_EQ(sscanf("5%", "%d%%", &x), 1);

    unsigned long long big = 0;
    KEXPECT_EQ(sscanf("18446744073709551615", "%llu", &big), 1);
    KEXPECT_EQ(big, ~0ULL);
}

KTEST(vsscanf, simple_strto)
{
    // Leading spaces and a plus sign are not accepted, so nothing is consumed. With base 16 the
    // "0x" is skipped even if no digit follows, giving 2 for "0xg".
    struct {
        const char* text;
        unsigned int base;
        unsigned long long value;
        int consumed;
    } const cases[] = {
        {"0x1f", 0, 31, 4},
        {"0777", 0, 511, 4},
        {"0x", 0, 0, 1},          // octal 0, the end stands on the "x"
        {"0xg", 16, 0, 2},
        {"12abc", 10, 12, 2},
        {" 12", 10, 0, 0},
        {"+5", 10, 0, 0},
        {"18446744073709551616", 10, 0, 20},  // wraps
    };
    for (const auto& c : cases) {
        char* end;
        KEXPECT_EQ(simple_strtoull(c.text, &end, c.base), c.value);
        KEXPECT_EQ((int)(end - c.text), c.consumed);
    }
    char* end;
    KEXPECT_EQ(simple_strtol("-", &end, 0), 0);
    // A lone minus is consumed although no digits follow, so the end is at the terminator.
    KEXPECT_EQ(*end, '\0');
    KEXPECT_EQ(simple_strtol("-42x", &end, 10), -42);
    KEXPECT_EQ(*end, 'x');
    KEXPECT_EQ(simple_strtoll("-9223372036854775808", nullptr, 10), (long long)(1ULL << 63));
    // 4294967297 is 2^32 + 1, which leaves 1 in a 32-bit unsigned long.
    KEXPECT_EQ(simple_strtoul("4294967297", nullptr, 10), 1ul);
}

KTEST(vsprintf, num_to_str)
{
    char buf[12];
    memset(buf, 'x', sizeof(buf));
    // Ten digits do not fit in 9 bytes, so the result is 0 and nothing is written, not even a
    // part.
    KEXPECT_EQ(num_to_str(buf, 9, 1234567890ULL), 0);
    KEXPECT_EQ(buf[0], 'x');
    // An exact fit is enough because no terminator is added, as the 'x' left after the digits
    // shows.
    KEXPECT_EQ(num_to_str(buf, 10, 1234567890ULL), 10);
    KEXPECT_MEMEQ(buf, "1234567890x", 11);
    KEXPECT_EQ(num_to_str(buf, 1, 7), 1);
    KEXPECT_EQ(buf[0], '7');
    KEXPECT_EQ(num_to_str(buf, 1, 0), 1);
    KEXPECT_EQ(buf[0], '0');
}
