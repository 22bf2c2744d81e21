// The end of the interpreter chain of the exec tests: checks the argument
// list the five scripts built, the environment and the auxiliary vector.
// The exit status names the first check that failed (0: all passed).
#include "../rt/ulib.h"

extern "C" void _start(void);

namespace {
constexpr long AT_NULL = 0, AT_PAGESZ = 6, AT_ENTRY = 9, AT_RANDOM = 25, AT_EXECFN = 31;
const char* const want_argv[] = {"/bin/argcheck", "/c5", "/c4", "/c3", "/c2", "/c1", "a b", nullptr};
}  // namespace

int main(int argc, char** argv, char** envp)
{
    if (argc != 7)
        return 1;
    for (int i = 0; want_argv[i]; i++)
        if (strcmp(argv[i], want_argv[i]) != 0)
            return 2 + i;
    if (argv[argc])
        return 10;
    if (!envp[0] || strcmp(envp[0], "X=1") != 0 || envp[1])
        return 11;
    // The strings lie one after the other in the order given.
    for (int i = 0; i + 1 < argc; i++)
        if (argv[i] + strlen(argv[i]) + 1 != argv[i + 1])
            return 12;
    if (argv[argc - 1] + strlen(argv[argc - 1]) + 1 != envp[0])
        return 13;

    long pagesz = 0, entry = 0, random = 0;
    const char* execfn = nullptr;
    for (long* aux = (long*)(envp + 2); aux[0] != AT_NULL; aux += 2) {
        if (aux[0] == AT_PAGESZ)
            pagesz = aux[1];
        else if (aux[0] == AT_ENTRY)
            entry = aux[1];
        else if (aux[0] == AT_RANDOM)
            random = aux[1];
        else if (aux[0] == AT_EXECFN)
            execfn = (const char*)aux[1];
    }
    if (pagesz != 4096)
        return 14;
    if (entry != (long)&_start)
        return 15;
    if (!random)
        return 16;
    // The name the first exec of the chain was given.
    if (!execfn || strcmp(execfn, "/c1") != 0)
        return 17;
    // The initial stack pointer (at argc) is 16-byte aligned.
    if ((unsigned long)((long*)argv - 1) & 15)
        return 18;
    return 0;
}
