// A job that SIGTERM does not end, for the shell's kill tests: it ignores
// that signal, says so, and sleeps for 30 seconds.
#include "../rt/ulib.h"

int main(int, char**, char**)
{
    constexpr long EINTR = 4;
    k_sigaction sa = {};
    sa.sa_handler = SIG_IGN;
    sigaction(SIGTERM, &sa, nullptr);
    // Not printf: its drain of the terminal would stop a background job.
    static const char ready[] = "noterm: ready\n";
    write(1, ready, sizeof ready - 1);
    long ts[2] = {30, 0};
    while (sys(nr::nanosleep, (long)ts, (long)ts) == -EINTR) {
    }
    return 0;
}
