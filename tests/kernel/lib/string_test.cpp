// String primitives.
#include <drelm/ktest.h>
#include <drelm/string.h>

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
    for (const auto& c : cases) {
        char buf[16] = "xxxxxxxxxxxxxxx";
        KEXPECT_EQ(strlcpy(buf, c.src, c.size), c.result);
        KEXPECT_STREQ(buf, c.stored);
    }
    char untouched[4] = "zz";
    KEXPECT_EQ(strlcpy(untouched, "abc", 0), (size_t)3);
    KEXPECT_STREQ(untouched, "zz");
}

KTEST(string, strchr_finds_terminator)
{
    const char* s = "hello";
    KEXPECT_EQ(strchr(s, 0), s + 5);
    KEXPECT_EQ(strrchr(s, 0), s + 5);
    KEXPECT_EQ(strrchr(s, 'l'), s + 3);
    KEXPECT_EQ(strchr(s, 'z'), (char*)nullptr);
}
