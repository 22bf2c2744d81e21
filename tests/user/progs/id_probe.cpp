// A program for the set-id tests to run: its exit status says which of its
// effective ids the program load made 0 (1: the uid, 2: the gid, 3: both).
#include "../rt/ulib.h"

int main(int, char**, char**)
{
    constexpr long NR_GETEUID = 4049, NR_GETEGID = 4050;
    return (sys(NR_GETEUID) == 0 ? 1 : 0) | (sys(NR_GETEGID) == 0 ? 2 : 0);
}
