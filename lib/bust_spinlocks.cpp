// Marking an oops in progress, so that consoles and the log avoid locks
// that the crashed code may hold.
#include <drelm/oops.h>
#include <drelm/console.h>
#include <drelm/kernel.h>

extern "C" {
void unblank_screen(void) __attribute__((weak));
}

extern "C" void bust_spinlocks(int yes)
{
    if (yes) {
        ++oops_in_progress;
        return;
    }
    // The virtual terminals come with a later part of the tty layer.
    void (*volatile unblank)(void) = unblank_screen;
    if (unblank)
        unblank();
    console_unblank();
    if (--oops_in_progress == 0)
        wake_up_klogd();
}
