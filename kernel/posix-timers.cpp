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

// Re-arms a periodic timer when its signal is taken.  Only signals queued
// by a timer carry a private word, and none is queued before the timer
// calls exist.
void do_schedule_next_timer(siginfo* info)
{
    WARN_ON(info);
}

}  // extern "C"
