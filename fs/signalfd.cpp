// Signal descriptors as the signal code reaches them.
#include <drelm/poll.h>
#include <drelm/sched.h>
#include <drelm/wait.h>

// The queue a waiter was on is being freed.
constexpr unsigned int POLLFREE = 0x4000;

extern "C" void signalfd_cleanup(sighand_struct* sighand)
{
    wait_queue_head* wqh = &sighand->signalfd_wqh;

    // The handler table goes away: waiters on it must detach themselves
    // (epoll entries do on this hang-up).
    if (likely(!waitqueue_active(wqh)))
        return;
    wake_up_poll(wqh, POLLHUP | POLLFREE);
}
