// Switching lock debugging off after the first problem.
#include <drelm/debug_locks.h>
#include <drelm/kernel.h>
#include <asm/atomic.h>

extern "C" {

int debug_locks = 1;
int debug_locks_silent;

// Exactly one caller sees the old value 1, even when both CPUs race here.
int debug_locks_off(void)
{
    if (xchg(&debug_locks, 0) && !debug_locks_silent) {
        if (console_loglevel)
            console_loglevel = 15;
        return 1;
    }
    return 0;
}

}  // extern "C"
