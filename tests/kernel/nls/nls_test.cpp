// Character sets: the registry, the UTF-8/UTF-16 conversions with their
// invalid sequences, and the built-in code pages both ways.
#include <drelm/errno.h>
#include <drelm/ktest.h>
#include <drelm/nls.h>
#include <drelm/string.h>

namespace {

// A row gives the decoder len bytes of the literal, which may be fewer than it holds: the euro
// sign E2 82 AC appears once cut to 2 bytes (refused) and once whole (3 bytes, 0x20AC).
struct utf8_case {
    const char* bytes;
    int len;
    int ret;
    // Compared only when ret is positive; the 0 in refused rows is a filler, not an expected
    // output.
    unicode_t cp;
};

// Decoding: over-long forms, surrogates, values past the Unicode range,
// cut sequences and stray continuation or lead bytes are refused.
constexpr utf8_case decode_cases[] = {
    {"A", 1, 1, 'A'},
    {"A", 0, 1, 'A'},  // one byte never needs more
    {"\xC3\xA9", 2, 2, 0xE9},
    {"\xC0\x80", 2, -1, 0},
    {"\xE0\x80\x80", 3, -1, 0},
    {"\xED\xA0\x80", 3, -1, 0},
    {"\xF4\x90\x80\x80", 4, -1, 0},
    {"\xF4\x8F\xBF\xBF", 4, 4, 0x10FFFF},
    {"\xE2\x82\xAC", 2, -1, 0},
    {"\xE2\x82\xAC", 3, 3, 0x20AC},
    {"\xE2\x02\xAC", 3, -1, 0},
    {"\x80", 1, -1, 0},
    {"\xBF", 1, -1, 0},
    {"\xFE", 1, -1, 0},
    {"\xFF", 1, -1, 0},
    {"\xF8\x88\x80\x80\x80", 5, -1, 0},
    {"\xF0\x9F\x98\x80", 4, 4, 0x1F600},
};

}  // namespace

KTEST(nls, utf8_decoding_refuses_invalid_sequences)
{
    for (const utf8_case& c : decode_cases) {
        // The start value lies above 0x10FFFF, so no successful decode could produce it and any
        // write on failure shows.
        unicode_t u = 0xdeadbeef;
        int ret = utf8_to_utf32(reinterpret_cast<const u8*>(c.bytes), c.len, &u);
        KEXPECT_EQ(ret, c.ret);
        KEXPECT_EQ(u, c.ret > 0 ? c.cp : 0xdeadbeefu);  // untouched on failure
    }
}

KTEST(nls, utf8_encoding_checks_room_and_range)
{
    // Refused rows isolate one cause: 0x20AC fails with 2 bytes because it needs 3, while 0x110000
    // and the surrogates get ample room, so that only their value can be the reason.
    struct {
        unicode_t u;
        int maxlen, ret;
        const char* out;
    } const cases[] = {
        {0x20AC, 2, -1, ""},
        {0x20AC, 3, 3, "\xE2\x82\xAC"},
        {0x41, 1, 1, "A"},
        {0x7FF, 2, 2, "\xDF\xBF"},
        {0x10000, 4, 4, "\xF0\x90\x80\x80"},
        {0x10FFFF, 4, 4, "\xF4\x8F\xBF\xBF"},
        {0x110000, 6, -1, ""},
        {0xD800, 4, -1, ""},
        {0xDFFF, 4, -1, ""},
        {0x41, 0, -1, ""},
    };
    for (const auto& c : cases) {
        u8 buf[8];
        memset(buf, 0xAA, sizeof(buf));
        KEXPECT_EQ(utf32_to_utf8(c.u, buf, c.maxlen), c.ret);
        // A refused value counts as 0 bytes, so the check of buf[n] below then covers buf[0]: a
        // failed call must not write even the first byte. The longest result is 4, which keeps n
        // inside the 8-byte buffer.
        int n = c.ret > 0 ? c.ret : 0;
        KEXPECT_MEMEQ(buf, c.out, n);
        KEXPECT_EQ(buf[n], 0xAA);  // nothing past what was reported
    }
    // A null output is answered with 0 before the range is looked at; the same value with a real
    // buffer gives -1 in the table above.
    KEXPECT_EQ(utf32_to_utf8(0x110000, nullptr, 4), 0);
}

KTEST(nls, utf8_strings_to_utf16)
{
    u16 out[8];
    // U+1F600 needs a surrogate pair: less 0x10000 it is 0xF600, whose upper ten bits 0x3D give
    // 0xD83D and whose lower ten bits 0x200 give 0xDE00.
    const u8 smile[] = {0xF0, 0x9F, 0x98, 0x80};
    KEXPECT_EQ(utf8s_to_utf16s(smile, 4, UTF16_BIG_ENDIAN, out, 8), 2);
    // The big-endian result is compared as bytes in memory, whereas the little-endian one below is
    // compared as u16 values, which holds on a little-endian host.
    KEXPECT_MEMEQ(out, "\xD8\x3D\xDE\x00", 4);
    KEXPECT_EQ(utf8s_to_utf16s(smile, 4, UTF16_LITTLE_ENDIAN, out, 8), 2);
    KEXPECT_EQ(out[0], 0xD83D);
    KEXPECT_EQ(out[1], 0xDE00);
    // With room for one unit the pair is not split: nothing is converted, and the result is 0
    // rather than an error.
    KEXPECT_EQ(utf8s_to_utf16s(smile, 4, UTF16_BIG_ENDIAN, out, 1), 0);

    // Stops at the first NUL even when the length allows more.
    const u8 nul[] = {'a', 0, 'b'};
    KEXPECT_EQ(utf8s_to_utf16s(nul, 3, UTF16_HOST_ENDIAN, out, 8), 1);

    // An invalid sequence fails the whole call; the units before stay.
    const u8 bad[] = {'x', 0xC0, 0x80, 'y'};
    out[0] = 0;
    KEXPECT_EQ(utf8s_to_utf16s(bad, 4, UTF16_HOST_ENDIAN, out, 8), -EINVAL);
    KEXPECT_EQ(out[0], 'x');

    // Three characters meet room for two units. 'A' and 0xE9 are stored and the euro sign is left
    // out; running out of room is not an error.
    const u8 mixed[] = {'A', 0xC3, 0xA9, 0xE2, 0x82, 0xAC};
    KEXPECT_EQ(utf8s_to_utf16s(mixed, 6, UTF16_HOST_ENDIAN, out, 2), 2);
    KEXPECT_EQ(out[1], 0xE9);
}

KTEST(nls, utf16_strings_to_utf8)
{
    u8 out[16];
    // A low surrogate with no high one before it is skipped, and conversion goes on: 'A' and 'B'
    // remain.
    const u16 lone_low[] = {0x0041, 0xDC00, 0x0042};
    KEXPECT_EQ(utf16s_to_utf8s(lone_low, 3, UTF16_HOST_ENDIAN, out, 16), 2);
    KEXPECT_MEMEQ(out, "AB", 2);

    // The unit after an unpaired high surrogate is not swallowed with it; 'A' is still converted
    // on its own.
    const u16 unpaired_high[] = {0xD800, 0x0041};
    KEXPECT_EQ(utf16s_to_utf8s(unpaired_high, 2, UTF16_HOST_ENDIAN, out, 16), 1);
    KEXPECT_EQ(out[0], 'A');

    const u16 high_at_end[] = {0x0043, 0xD800};
    KEXPECT_EQ(utf16s_to_utf8s(high_at_end, 2, UTF16_HOST_ENDIAN, out, 16), 1);

    // The euro sign needs 3 bytes and only 2 are free, so it is skipped, but the shorter 'A' after
    // it still fits and lands at out[0].
    const u16 euro_then_a[] = {0x20AC, 0x0041};
    KEXPECT_EQ(utf16s_to_utf8s(euro_then_a, 2, UTF16_HOST_ENDIAN, out, 2), 1);
    KEXPECT_EQ(out[0], 'A');

    // A pair in big-endian order, and the NUL unit ending the string.
    const u16 pair_be[] = {0x3DD8, 0x00DE, 0x0000, 0x4100};
    // On a little-endian host 0x3DD8 lies in memory as D8 3D, the big-endian form of 0xD83D. The
    // fourth unit is a big-endian 'A'; a result of 5 would mean that the NUL had not ended the
    // string.
    KEXPECT_EQ(utf16s_to_utf8s(pair_be, 4, UTF16_BIG_ENDIAN, out, 16), 4);
    KEXPECT_MEMEQ(out, "\xF0\x9F\x98\x80", 4);
}

KTEST_STAGE(KTEST_LATE, nls, registry_order_and_lookup)
{
    // Newest first: utf8, iso8859-15, iso8859-1, ascii, cp437.
    const char* const names[] = {"utf8", "iso8859-15", "iso8859-1", "ascii", "cp437"};
    // Neighbours are compared through next, so a table registered between two of these breaks the
    // test, while one ahead of utf8 or behind cp437 does not.
    nls_table* prev = nullptr;
    for (const char* name : names) {
        nls_table* t = load_nls(name);
        KASSERT_TRUE(t != nullptr);
        KEXPECT_STREQ(t->charset, name);
        KEXPECT_TRUE(t->alias == nullptr);
        if (prev)
            KEXPECT_TRUE(prev->next == t);
        prev = t;
        unload_nls(t);
    }
    KEXPECT_TRUE(load_nls("UTF8") == nullptr);  // names compare with case
    KEXPECT_TRUE(load_nls("koi8-r") == nullptr);
    KEXPECT_STREQ(load_nls_default()->charset, "utf8");
    unload_nls(nullptr);
}

KTEST_STAGE(KTEST_LATE, nls, registration_errors_and_default_table)
{
    // Static because the registry links the table itself instead of a copy: load_nls below returns
    // &extra.
    static nls_table extra = {"test-extra", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    KEXPECT_EQ(unregister_nls(&extra), -EINVAL);
    KEXPECT_EQ(register_nls(&extra), 0);
    KEXPECT_EQ(register_nls(&extra), -EBUSY);
    KEXPECT_TRUE(load_nls("test-extra") == &extra);
    KEXPECT_EQ(unregister_nls(&extra), 0);
    KEXPECT_TRUE(load_nls("test-extra") == nullptr);
    // It had a successor, so its link stays set and it cannot come back.
    KEXPECT_EQ(register_nls(&extra), -EBUSY);

    // Without "utf8" the built-in fallback answers.
    nls_table* utf8 = load_nls("utf8");
    KASSERT_TRUE(utf8 != nullptr);
    // From here until utf8 is registered again, the shared registry lacks it, and the pointer held
    // here is what brings it back.
    KEXPECT_EQ(unregister_nls(utf8), 0);
    nls_table* def = load_nls_default();
    KEXPECT_STREQ(def->charset, "default");
    unsigned char b = 0x55;
    u16 u = 0x55;
    // The fallback maps 0x00 to 0xFF straight through, as with 0xE9, so 0x0100 is the first value
    // it must refuse.
    KEXPECT_EQ(def->uni2char(0x0100, &b, 1), -EINVAL);
    KEXPECT_EQ(def->uni2char(0x00E9, &b, 1), 1);
    KEXPECT_EQ(b, 0xE9);
    KEXPECT_EQ(def->char2uni((const unsigned char*)"\xFF", 1, &u), 1);
    KEXPECT_EQ(u, 0xFF);
    // Case mapping covers ASCII letters only: 0xC0 stays as it is, although U+00C0 has a
    // lower-case form, while 'Q' becomes 'q'.
    KEXPECT_EQ(def->charset2lower[0xC0], 0xC0);
    KEXPECT_EQ(def->charset2lower[u8('Q')], 'q');
    KEXPECT_EQ(def->charset2upper[u8('q')], 'Q');
    unload_nls(def);
    // The link still points at the old successor, and register_nls answers a set link with -EBUSY,
    // as it did for extra. Once cleared, the table goes back in as the newest, ahead of
    // iso8859-15.
    utf8->next = nullptr;
    KEXPECT_EQ(register_nls(utf8), 0);
    KEXPECT_STREQ(load_nls_default()->charset, "utf8");
}

namespace {

struct cp_case {
    const char* set;
    u8 byte;
    u16 uni;      // 0: the byte has no character
    // 0 means that the partner is not in the set: 0xFF in iso8859-1 has no upper case there, but
    // in iso8859-15 it has 0xBE. Characters without case, such as cp437 0xC4, map to themselves.
    u8 lower, upper;
};

// Both directions per row, and the case partners the code pages define.
constexpr cp_case codepage_cases[] = {
    {"cp437", 0x80, 0x00C7, 0x87, 0x80},
    {"cp437", 0x83, 0x00E2, 0x83, 0},
    {"cp437", 0xE1, 0x00DF, 0xE1, 0xE1},
    {"cp437", 0xE2, 0x0393, 0, 0xE2},
    {"cp437", 0xE6, 0x00B5, 0xE6, 0},
    {"cp437", 0xE4, 0x03A3, 0xE5, 0xE4},
    {"cp437", 0xC4, 0x2500, 0xC4, 0xC4},
    {"cp437", 0x9F, 0x0192, 0x9F, 0},
    {"cp437", 'a', 'a', 'a', 'A'},
    {"ascii", 0xE9, 0, 0, 0},
    {"ascii", 0x7F, 0x7F, 0x7F, 0x7F},
    {"iso8859-1", 0xB5, 0x00B5, 0xB5, 0},
    {"iso8859-1", 0xFF, 0x00FF, 0xFF, 0},
    {"iso8859-1", 0xDF, 0x00DF, 0xDF, 0xDF},
    {"iso8859-1", 0xC9, 0x00C9, 0xE9, 0xC9},
    {"iso8859-1", 0xA4, 0x00A4, 0xA4, 0xA4},
    {"iso8859-15", 0xFF, 0x00FF, 0xFF, 0xBE},
    {"iso8859-15", 0xBE, 0x0178, 0xFF, 0xBE},
    {"iso8859-15", 0xA6, 0x0160, 0xA8, 0xA6},
    {"iso8859-15", 0xA4, 0x20AC, 0xA4, 0xA4},
    {"iso8859-15", 0xBC, 0x0152, 0xBD, 0xBC},
};

}  // namespace

KTEST_STAGE(KTEST_LATE, nls, code_pages_both_ways)
{
    for (const cp_case& c : codepage_cases) {
        nls_table* t = load_nls(c.set);
        KASSERT_TRUE(t != nullptr);
        u16 u = 0x1234;
        unsigned char out = 0x55;
        if (c.uni) {
            KEXPECT_EQ(t->char2uni(&c.byte, 1, &u), 1);
            KEXPECT_EQ(u, c.uni);
            KEXPECT_EQ(t->uni2char(c.uni, &out, 1), 1);
            KEXPECT_EQ(out, c.byte);
        } else {
            // A byte without a character fails but still stores 0, replacing the 0x1234 set above;
            // utf8_to_utf32 by contrast leaves its output alone.
            KEXPECT_EQ(t->char2uni(&c.byte, 1, &u), -EINVAL);
            KEXPECT_EQ(u, 0);
        }
        KEXPECT_EQ(t->charset2lower[c.byte], c.lower);
        KEXPECT_EQ(t->charset2upper[c.byte], c.upper);
        unload_nls(t);
    }
}

KTEST_STAGE(KTEST_LATE, nls, code_pages_are_exact_inverses)
{
    static const char* const codepages[] = {"cp437", "ascii", "iso8859-1", "iso8859-15"};
    for (const char* name : codepages) {
        nls_table* t = load_nls(name);
        KASSERT_TRUE(t != nullptr);
        unsigned char zero = 0, out = 0x55;
        u16 u = 0x1234;
        // These sets refuse NUL in both directions, so the counting loops below start at 1.
        KEXPECT_EQ(t->char2uni(&zero, 1, &u), -EINVAL);
        KEXPECT_EQ(u, 0);
        KEXPECT_EQ(t->uni2char(0, &out, 1), -EINVAL);
        KEXPECT_EQ(t->uni2char('A', &out, 0), -ENAMETOOLONG);
        KEXPECT_EQ(out, 0x55);
        KEXPECT_EQ(t->charset2lower[0], 0);
        KEXPECT_EQ(t->charset2upper[0], 0);
        int mapped = 0;
        for (int b = 1; b < 256; b++) {
            unsigned char byte = (unsigned char)b;
            if (t->char2uni(&byte, 1, &u) != 1)
                continue;
            mapped++;
            KEXPECT_EQ(t->uni2char(u, &out, 1), 1);
            KEXPECT_EQ(out, byte);
        }
        // Every Unicode value the pages answer for maps back the same way.
        int answered = 0;
        // The counter is wider than u16, since a 16-bit one would wrap to 0 and never reach
        // 0x10000.
        for (unsigned v = 1; v < 0x10000; v++) {
            if (t->uni2char((u16)v, &out, 1) != 1)
                continue;
            answered++;
            KEXPECT_EQ(t->char2uni(&out, 1, &u), 1);
            KEXPECT_EQ(u, v);
        }
        KEXPECT_EQ(answered, mapped);
        // Only "ascii" starts with 'a': bytes 1 to 127 are mapped there, and 1 to 255 in the other
        // three.
        KEXPECT_EQ(mapped, name[0] == 'a' ? 127 : 255);
        unload_nls(t);
    }
    nls_table* t = load_nls("iso8859-15");
    unsigned char out;
    // This set has the euro sign at 0xA4, so U+00A4, which iso8859-1 keeps there, has no byte.
    KEXPECT_EQ(t->uni2char(0x00A4, &out, 1), -EINVAL);
}

KTEST_STAGE(KTEST_LATE, nls, utf8_set)
{
    nls_table* t = load_nls("utf8");
    KASSERT_TRUE(t != nullptr);
    u16 u = 0x1234;
    unsigned char out[4] = {0x55, 0x55, 0x55, 0x55};
    unsigned char zero = 0;
    // Unlike the code pages, this set converts NUL, both ways.
    KEXPECT_EQ(t->char2uni(&zero, 1, &u), 1);
    KEXPECT_EQ(u, 0);
    KEXPECT_EQ(t->uni2char(0, out, 4), 1);
    KEXPECT_EQ(out[0], 0);
    // The sequence is valid UTF-8, but U+1F600 does not fit in the single u16, so the call fails
    // and stores '?' (0x3F).
    KEXPECT_EQ(t->char2uni((const unsigned char*)"\xF0\x9F\x98\x80", 4, &u), -EINVAL);
    KEXPECT_EQ(u, 0x3F);
    KEXPECT_EQ(t->char2uni((const unsigned char*)"\xC0\x80", 2, &u), -EINVAL);
    KEXPECT_EQ(u, 0x3F);
    KEXPECT_EQ(t->char2uni((const unsigned char*)"\xE2\x82\xAC", 3, &u), 3);
    KEXPECT_EQ(u, 0x20AC);
    out[0] = 0;
    KEXPECT_EQ(t->uni2char(0xD800, out, 4), -EINVAL);
    KEXPECT_EQ(out[0], '?');
    out[0] = 0;
    // Too little room also leaves a '?' in the first byte; with no room at all, as in the call
    // after this, the error is -ENAMETOOLONG instead.
    KEXPECT_EQ(t->uni2char(0x20AC, out, 2), -EINVAL);
    KEXPECT_EQ(out[0], '?');
    KEXPECT_EQ(t->uni2char(0x20AC, out, 0), -ENAMETOOLONG);
    KEXPECT_EQ(t->uni2char(0x20AC, out, 3), 3);
    KEXPECT_MEMEQ(out, "\xE2\x82\xAC", 3);
    // The case tables are the identity even for ASCII letters, unlike those of the fallback table.
    for (int i = 0; i < 256; i++) {
        KEXPECT_EQ(t->charset2lower[i], i);
        KEXPECT_EQ(t->charset2upper[i], i);
    }
}
