// Marking an oops in progress, so that consoles and the log avoid locks
// that the crashed code may hold.
#include <drelm/oops.h>
#include <drelm/console.h>
#include <drelm/kernel.h>
#include <drelm/vt_kern.h>

extern "C" void bust_spinlocks(int yes)
{
    if (yes) {
        ++oops_in_progress;
        return;
    }
    unblank_screen();
    console_unblank();
    if (--oops_in_progress == 0)
        wake_up_klogd();
}
