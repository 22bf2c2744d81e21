// Stands in for a campaign that stops making progress: one report on
// UART 2, then a busy loop that never reports again.  Its test checks that
// the runner stops such a run and fails it.
#include "../rt/utest.h"

int main(int, char**, char**)
{
    int fd = utest::open("/dev/ttyS2", utest::O_WRONLY);
    if (fd < 0)
        return 1;
    const char line[] = "stall probe: working\n";
    write(fd, line, sizeof line - 1);
    // The count keeps the loop from being a jump to itself over a nop,
    // which the emulator would pass over at once up to the run's budget.
    for (unsigned n = 0;; n++)
        asm volatile("" : "+r"(n) :: "memory");
}
