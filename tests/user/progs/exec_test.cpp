// The first program of the exec test image: exec's refusals first, then a
// chain of five interpreter scripts that ends in the argument checker,
// whose exit status ends the run.  A failed check here exits with its
// number.
#include "../rt/ulib.h"

namespace {
constexpr long E2BIG = 7, ENOEXEC = 8, ENOENT = 2, EACCES = 13, ELOOP = 90;

long execve(const char* path, const char* const* argv, const char* const* envp)
{
    return sys(nr::execve, (long)path, (long)argv, (long)envp);
}

char huge[131072 + 8];
const char* const env[] = {"X=1", nullptr};
const char* const none[] = {"x", nullptr};
}  // namespace

int main(int, char**, char**)
{
    // Six nested scripts are one too many.
    const char* const six[] = {"c0", nullptr};
    if (execve("/c0", six, env) != -ELOOP)
        return 20;
    // A file no format accepts, one without execute permission, and a
    // missing one.
    if (execve("/notes.txt", none, env) != -ENOEXEC)
        return 21;
    if (execve("/noexec", none, env) != -EACCES)
        return 22;
    if (execve("/missing", none, env) != -ENOENT)
        return 23;

    // An argument without a terminating zero in its first 128 KB.
    memset(huge, 'h', 131072);
    const char* const big[] = {"c1", huge, nullptr};
    if (execve("/c1", big, env) != -E2BIG)
        return 24;
    // One of 131,071 characters is accepted: the text file then fails only
    // for its format.
    huge[131071] = 0;
    if (execve("/notes.txt", big, env) != -ENOEXEC)
        return 25;

    const char* const args[] = {"c1", "a b", nullptr};
    execve("/c1", args, env);
    return 26;
}
