// A panic with a positive timeout announces the restart, waits and restarts.
#include <drelm/ktest.h>
#include <drelm/kernel.h>

KTEST(panic, timeout_restarts_after_the_delay)
{
    panic_timeout = 1;
    panic("deliberate panic with timeout");
}
