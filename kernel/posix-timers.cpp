// POSIX timers as the exit, exec and signal paths reach them.  Timers are
// made by timer_create; until a group has made one, its timer list is
// empty and these entry points have nothing to do.
#include <drelm/posix-timers.h>
#include <drelm/bug.h>
#include <drelm/list.h>
#include <drelm/sched.h>
#include <drelm/signal.h>

extern "C" {

// A thread group exits or executes a new program: its timers go.
void exit_itimers(signal_struct* sig)
{
    // No timer can exist before the timer calls do; a non-empty list
    // here would be timers nobody knows how to delete.
    WARN_ON(!list_empty(&sig->posix_timer_list));
}

// Re-arms a periodic timer when its signal is taken.  The record names the
// timer by its id; a record that names no timer of the group re-arms
// nothing.  Any process may queue such a record to itself with
// rt_sigqueueinfo, so it is no fault of the kernel; and before the timer
// calls exist no group has a timer.
void do_schedule_next_timer(siginfo*)
{
}

}  // extern "C"
