// A panic with a negative timeout restarts the machine at once.
#include <drelm/ktest.h>
#include <drelm/kernel.h>

KTEST(panic, negative_timeout_restarts_at_once)
{
    panic_timeout = -1;
    panic("deliberate panic %d", 42);
}
