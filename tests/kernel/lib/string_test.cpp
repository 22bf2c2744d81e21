// String primitives.
#include <drelm/ktest.h>
#include <drelm/ctype.h>
#include <drelm/string.h>

// Checks the string and memory helpers and the character class table against fixed results. The
// tests share no state, since each one fills its own buffers, so their order does not matter.
// Searches are compared with exact offsets into the searched text, which checks the position as
// well as the match. Groups of similar cases sit in tables walked by a loop, while memchr_inv and
// memweight are also run from shifted start addresses.
KTEST(string, strlcpy_truncates_and_terminates)
{
    struct {
        const char* src;
        size_t size;
        const char* stored;
        size_t result;
    } const cases[] = {
        {"abc", 3, "ab", 3},
        {"abc", 1, "", 3},
        {"abc", 10, "abc", 3},
    };
    // The result is the full source length, 3 in every row, so a result not below the size means
    // the text was cut.
    for (const auto& c : cases) {
        char buf[16] = "xxxxxxxxxxxxxxx";
        KEXPECT_EQ(strlcpy(buf, c.src, c.size), c.result);
        KEXPECT_STREQ(buf, c.stored);
    }
    char untouched[4] = "zz";
    KEXPECT_EQ(strlcpy(untouched, "abc", 0), (size_t)3);
    KEXPECT_STREQ(untouched, "zz");
}

KTEST(string, strlcat_and_strncat)
{
    char buf[8] = "ab";
    // The size covers the whole buffer: 5 leaves room for "abxy" and the terminator. The result is
    // the length wanted, 2 + 3.
    KEXPECT_EQ(strlcat(buf, "xyz", 5), (size_t)5);
    KEXPECT_STREQ(buf, "abxy");

    char cat[8] = "ab";
    // Here the number limits the characters appended, and the terminator comes on top.
    strncat(cat, "cdef", 2);
    KEXPECT_STREQ(cat, "abcd");
    strncat(cat, "zz", 0);
    KEXPECT_STREQ(cat, "abcd");
    strcat(cat, "e");
    KEXPECT_STREQ(cat, "abcde");
}

KTEST(string, strchr_finds_terminator)
{
    const char* s = "hello";
    KEXPECT_EQ(strchr(s, 0), s + 5);
    KEXPECT_EQ(strrchr(s, 0), s + 5);
    KEXPECT_EQ(strrchr(s, 'l'), s + 3);
    KEXPECT_EQ(strchr(s, 'z'), (char*)nullptr);
    // The first 'l' is at index 2, so a limit of 2 stops just short of it and a limit of 3 reaches
    // it.
    KEXPECT_EQ(strnchr(s, 2, 'l'), (char*)nullptr);
    KEXPECT_EQ(strnchr(s, 3, 'l'), s + 2);
    // The terminator ends the search even though 'c' lies within the limit.
    KEXPECT_EQ(strnchr("ab\0c", 4, 'c'), (char*)nullptr);
}

KTEST(string, spans_and_searches)
{
    KEXPECT_EQ(strspn("aabbc", "ab"), (size_t)4);
    KEXPECT_EQ(strcspn("hello", "lo"), (size_t)2);
    KEXPECT_EQ(strcspn("hello", ""), (size_t)5);
    const char* s = "hello world";
    // The earliest match in the text wins, whatever the order of the set: 'o' at 4 comes before
    // 'w' at 6.
    KEXPECT_EQ(strpbrk(s, "ow"), s + 4);
    KEXPECT_EQ(strpbrk(s, "xyz"), (char*)nullptr);
    KEXPECT_EQ(strstr(s, "wor"), s + 6);
    KEXPECT_EQ(strstr(s, ""), s);
    KEXPECT_EQ(strstr(s, "worlds"), (char*)nullptr);
    // "wor" occupies indexes 6 to 8 and must fit whole within the limit, so 9 finds it and 8 does
    // not.
    KEXPECT_EQ(strnstr(s, "wor", 9), s + 6);
    KEXPECT_EQ(strnstr(s, "wor", 8), (char*)nullptr);
    KEXPECT_EQ(strnstr(s, "", 0), s);
}

KTEST(string, strsep_yields_empty_tokens)
{
    // strsep writes terminators over the delimiters, so the text must be a writable array.
    char text[] = "a,,b;c";
    char* cursor = text;
    const char* expected[] = {"a", "", "b", "c"};
    for (const char* e : expected)
        KEXPECT_STREQ(strsep(&cursor, ",;"), e);
    // Taking the last token sets the cursor to null, and a further call then returns null instead
    // of another empty token.
    KEXPECT_EQ(cursor, (char*)nullptr);
    KEXPECT_EQ(strsep(&cursor, ",;"), (char*)nullptr);
}

KTEST(string, strim_and_skip_spaces)
{
    char text[] = "  hi there  ";
    char* r = strim(text);
    KEXPECT_EQ(r, text + 2);
    KEXPECT_STREQ(r, "hi there");

    char blank[] = "   ";
    r = strim(blank);
    KEXPECT_EQ(r, blank + 3);
    KEXPECT_STREQ(blank, "");

    char empty[] = "";
    KEXPECT_EQ(strim(empty), (char*)empty);
    KEXPECT_STREQ(skip_spaces("\t\n x"), "x");
}

KTEST(string, sysfs_streq_and_strtobool)
{
    // One trailing newline on either side is ignored, but a second one counts as a difference.
    struct {
        const char* a;
        const char* b;
        bool equal;
    } const cmp[] = {
        {"abc", "abc", true},   {"abc\n", "abc", true}, {"abc", "abc\n", true},
        {"abc\n\n", "abc", false}, {"", "\n", true},    {"abc", "abd", false},
        {"ab", "abc", false},
    };
    for (const auto& c : cmp)
        KEXPECT_EQ(sysfs_streq(c.a, c.b), c.equal);

    struct {
        const char* text;
        int result;
        bool value;
    } const bools[] = {
        {"Yes", 0, true}, {"y", 0, true}, {"1", 0, true}, {"N", 0, false},
        {"no", 0, false}, {"0", 0, false}, {"t", -22, true}, {"", -22, true},
    };
    for (const auto& c : bools) {
        // Starting from true shows that "N", "no" and "0" really store false, and that rejected
        // text leaves the variable alone.
        bool v = true;
        KEXPECT_EQ(strtobool(c.text, &v), c.result);
        KEXPECT_EQ(v, c.value);
    }
}

KTEST(string, case_insensitive_comparisons)
{
    KEXPECT_EQ(strcasecmp("Hello", "hELLO"), 0);
    KEXPECT_LT(strcasecmp("abc", "ABD"), 0);
    KEXPECT_EQ(strcasecmp("\xC0", "\xE0"), 0);  // Latin-1 capitals fold too
    KEXPECT_EQ(strncasecmp("abcX", "ABCy", 3), 0);
    KEXPECT_NE(strncasecmp("abcX", "ABCy", 4), 0);
    KEXPECT_EQ(strncasecmp("a", "b", 0), 0);
    // The shorter string ends first, so the result is the terminator minus 'c', 0 - 99.
    KEXPECT_EQ(strnicmp("ab", "abc", 5), -99);
    KEXPECT_EQ(strnicmp("ABc", "abd", 2), 0);
    KEXPECT_EQ(strnicmp("x", "y", 0), 0);
}

KTEST(string, memory_searches)
{
    u8 area[64];
    memset(area, 0xaa, sizeof(area));
    // On a miss memscan returns the address just past the area, while memchr returns null.
    KEXPECT_EQ(memscan(area, 0x55, 64), (void*)(area + 64));
    KEXPECT_EQ(memchr(area, 0x55, 64), (void*)nullptr);
    area[40] = 0x55;
    KEXPECT_EQ(memscan(area, 0x55, 64), (void*)(area + 40));
    KEXPECT_EQ(memchr(area, 0x55, 64), (void*)(area + 40));

    // memchr_inv at every length and alignment, with the odd byte anywhere.
    static u8 big[96];
    // The furthest byte looked at is 8 + 77 - 1 = 84, inside the 96 bytes. The shifting start and
    // length move the odd byte through different positions relative to a word.
    for (int start = 0; start < 9; start++) {
        for (int len = 0; len < 80; len += 7) {
            memset(big, 0x5a, sizeof(big));
            KEXPECT_EQ(memchr_inv(big + start, 0x5a, len), (void*)nullptr);
            for (int odd = 0; odd < len; odd += 5) {
                memset(big, 0x5a, sizeof(big));
                big[start + odd] = 0;
                KEXPECT_EQ(memchr_inv(big + start, 0x5a, len), (void*)(big + start + odd));
            }
        }
    }

    KEXPECT_EQ(memcmp("abc", "abd", 3), 'c' - 'd');
    // Bytes compare as unsigned: 0xff - 0x01 is 0xfe, where signed chars would give -2.
    KEXPECT_EQ(memcmp("\xff", "\x01", 1), 0xfe);
    KEXPECT_EQ(memcmp("a", "b", 0), 0);
}

KTEST(string, memweight)
{
    static u8 area[40];
    memset(area, 0, sizeof(area));
    area[1] = 0xff;
    area[7] = 0x01;
    area[38] = 0x81;
    // The set bits are 8 + 1 + 2 = 11. From start 2 on, area[1] falls outside and 3 remain. The
    // length shrinks with the start, so the range ends at area[38] each time.
    for (int start = 0; start < 4; start++)
        KEXPECT_EQ(memweight(area + start, 39 - start), (size_t)(start < 2 ? 11 : 3));
}

KTEST(ctype, latin1_classes)
{
    // The rows sit mostly at the edges of the classes. 215 and 247 are the multiplication and
    // division signs, punctuation in the midst of the Latin-1 letters.
    struct {
        unsigned char c;
        unsigned char bits;
    } const cases[] = {
        {0, _C},          {9, _C | _S},     {13, _C | _S},      {14, _C},       {' ', _S | _SP},
        {'!', _P},        {'0', _D},        {'9', _D},          {':', _P},      {'A', _U | _X},
        {'F', _U | _X},   {'G', _U},        {'a', _L | _X},     {'g', _L},      {'~', _P},
        {127, _C},        {128, 0},         {159, 0},           {160, _S | _SP}, {161, _P},
        {191, _P},        {192, _U},        {215, _P},          {222, _U},      {223, _L},
        {247, _P},        {255, _L},
    };
    for (const auto& c : cases)
        KEXPECT_EQ(_ctype[c.c], c.bits);
    KEXPECT_EQ(tolower('A'), 'a');
    KEXPECT_EQ(tolower(0xC0), 0xE0);
    KEXPECT_EQ(toupper(0xE0), 0xC0);
    KEXPECT_TRUE(isxdigit('f'));
    KEXPECT_FALSE(isxdigit('g'));
}
