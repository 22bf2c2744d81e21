// Argument vectors: words are runs of non-space characters; there is no
// quoting.  Nothing stays allocated after a failure.
#include <drelm/argv_split.h>
#include <drelm/ctype.h>
#include <drelm/slab.h>
#include <drelm/string.h>

namespace {

int count_argc(const char* str)
{
    int count = 0;
    // Starting as if after a space makes a word at the very start count: "ab  c" gives 2.
    bool was_space = true;
    for (; *str; str++) {
        bool is_space = isspace(*str);
        if (was_space && !is_space)
            count++;
        was_space = is_space;
    }
    return count;
}

}  // namespace

extern "C" {

void argv_free(char** argv)
{
    // The walk ends at the first null slot, so a partly filled vector can be freed too.
    for (char** p = argv; *p; p++)
        kfree(*p);
    kfree(argv);
}

char** argv_split(gfp_t gfp, const char* str, int* argcp)
{
    int argc = count_argc(str);
    // One slot more than the words holds the closing null; zeroing lets argv_free stop correctly
    // if a later copy fails.
    char** argv = static_cast<char**>(kzalloc(sizeof(*argv) * (argc + 1), gfp));
    if (!argv)
        return nullptr;
    if (argcp)
        *argcp = argc;

    char** argvp = argv;
    while (*str) {
        str = skip_spaces(str);
        // After trailing spaces str is at its end, and without this test an empty extra word would
        // take the null's slot.
        if (*str) {
            const char* p = str;
            while (*str && !isspace(*str))
                str++;
            char* t = kstrndup(p, str - p, gfp);
            if (!t) {
                argv_free(argv);
                return nullptr;
            }
            *argvp++ = t;
        }
    }
    *argvp = nullptr;
    return argv;
}

}  // extern "C"
