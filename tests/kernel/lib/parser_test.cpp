// Option matching, argument vectors and formatting into new memory.
#include <drelm/ktest.h>
#include <drelm/argv_split.h>
#include <drelm/errno.h>
#include <drelm/parser.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>

namespace {

// Matches mount-style options against a pattern table, converts the matched pieces to numbers or
// strings, splits a command line into a vector, and formats text into fresh memory. Tokens index
// nothing; they are just the values the table hands back. Results that come from an allocation are
// released by the test that asked for them.
enum { OPT_SIZE, OPT_QUAD, OPT_PERCENT, OPT_FLAG, OPT_OCT, OPT_ERR };

// The entry with a null pattern ends the table and supplies the token for text that nothing
// matched.
const match_pattern tokens[] = {
    {OPT_SIZE, "size=%3s"},
    {OPT_QUAD, "p=%u-%u-%u-%u"},
    {OPT_PERCENT, "a%%b=%x"},
    {OPT_FLAG, "flag"},
    {OPT_OCT, "mode=%o"},
    {OPT_ERR, nullptr},
};

}  // namespace

KTEST_STAGE(KTEST_CORE, parser, match_token)
{
    struct {
        const char* option;
        int token;
    } const cases[] = {
        {"size=ab", OPT_SIZE},       {"size=abcdef", OPT_ERR}, {"size=", OPT_ERR},
        {"p=1-2-3-4", OPT_ERR},      {"a%b=ff", OPT_PERCENT},  {"flag", OPT_FLAG},
        {"flags", OPT_ERR},          {"mode=755", OPT_OCT},    {"mode=9", OPT_ERR},
    };
    // A pattern must use up the whole option: "%3s" takes "abc" from "abcdef" and the rest spoils
    // the match, and "flags" has a letter too many. 9 is no octal digit.
    for (const auto& c : cases) {
        char text[32];
        strlcpy(text, c.option, sizeof(text));
        match_substring args[MAX_OPT_ARGS];
        KEXPECT_EQ(match_token(text, tokens, args), c.token);
    }

    char text[] = "a%b=ff";
    match_substring args[MAX_OPT_ARGS];
    KASSERT_EQ(match_token(text, tokens, args), OPT_PERCENT);
    int v = 0;
    KEXPECT_EQ(match_hex(&args[0], &v), 0);
    KEXPECT_EQ(v, 255);
    char copy[2];
    KEXPECT_EQ(match_strlcpy(copy, &args[0], sizeof(copy)), (size_t)2);
    KEXPECT_STREQ(copy, "f");
    char* dup = match_strdup(&args[0]);
    KEXPECT_STREQ(dup, "ff");
    kfree(dup);

    char dash[] = "-";
    match_substring s = {dash, dash + 1};
    // The 7 makes it visible that a lone minus sign stores 0 and is not merely ignored.
    v = 7;
    KEXPECT_EQ(match_int(&s, &v), 0);
    KEXPECT_EQ(v, 0);
    char word[] = "xyz";
    match_substring w = {word, word + 3};
    KEXPECT_EQ(match_int(&w, &v), -EINVAL);
    char oct[] = "17";
    match_substring o = {oct, oct + 2};
    KEXPECT_EQ(match_octal(&o, &v), 0);
    KEXPECT_EQ(v, 15);
}

KTEST_STAGE(KTEST_CORE, parser, argv_split)
{
    int argc = -1;
    char** argv = argv_split(GFP_KERNEL, "  /sbin/modprobe  -q\t-- net-pf-10 ", &argc);
    KASSERT_NE(argv, (char**)nullptr);
    KEXPECT_EQ(argc, 4);
    KEXPECT_STREQ(argv[0], "/sbin/modprobe");
    KEXPECT_STREQ(argv[1], "-q");
    KEXPECT_STREQ(argv[2], "--");
    KEXPECT_STREQ(argv[3], "net-pf-10");
    KEXPECT_EQ(argv[4], (char*)nullptr);
    argv_free(argv);

    // An empty string still yields a vector, holding just the null terminator, and it has to be
    // freed too.
    argv = argv_split(GFP_KERNEL, "", &argc);
    KASSERT_NE(argv, (char**)nullptr);
    KEXPECT_EQ(argc, 0);
    KEXPECT_EQ(argv[0], (char*)nullptr);
    argv_free(argv);
}

KTEST_STAGE(KTEST_CORE, parser, kasprintf)
{
    char* s = kasprintf(GFP_KERNEL, "%s-%d", "eth", 12);
    KEXPECT_STREQ(s, "eth-12");
    kfree(s);
    s = kasprintf(GFP_KERNEL, "%s", "");
    KEXPECT_STREQ(s, "");
    kfree(s);
}
