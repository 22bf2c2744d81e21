// What the terminal core's files share among themselves.
#pragma once

#include <drelm/tty.h>
#include <drelm/proc_fs.h>
#include <drelm/tty_flip.h>
#include <drelm/tty_ldisc.h>
#include <drelm/fs.h>
#include <drelm/poll.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/fcntl.h>
#include <drelm/jiffies.h>
#include <drelm/vt_kern.h>

extern "C" {

int __tty_fasync(int fd, file* filp, int on);
void tty_ldisc_halt_and_wait(tty_struct* tty);
void do_tty_hangup(work_struct* work);
void do_SAK_work(work_struct* work);
tty_ldisc* tty_ldisc_get(int disc);
void tty_ldisc_put(tty_ldisc* ld);
int tty_ldisc_wait_idle(tty_struct* tty, long timeout);
ssize_t hung_up_tty_read(file* f, char* buf, size_t count, loff_t* ppos);
}


// Sends SIGIO to the files registered through __tty_fasync; band tells them which kind of event it
// was.
static inline void tty_kill_fasync(tty_struct* tty, int band)
{
    if (tty->fasync)
        kill_fasync(&tty->fasync, SIGIO, band);
}

// Valid between tty_add_file and tty_free_file. tty_alloc_file attaches the private record but
// leaves its tty field unset, so an open that hasn't got past that point must not use this.
static inline tty_struct* file_tty(file* f)
{
    return static_cast<tty_file_private*>(f->f_private)->tty;
}

// Sleeps on a queue with the terminal lock released, so that hangup and
// other opens can run meanwhile.
#define wait_event_interruptible_tty(tty, wq, condition)                      \
    ({                                                                        \
        int __ret = 0;                                                        \
        if (!(condition)) {                                                   \
            tty_unlock(tty);                                                  \
            __ret = wait_event_interruptible(wq, condition);                  \
            tty_lock(tty);                                                    \
        }                                                                     \
        __ret;                                                                \
    })

// Poll keys passed to wake-ups.
#define POLL_KEY(x) reinterpret_cast<void*>(static_cast<unsigned long>(x))

// Reaches sleepers in interruptible sleep, at most one exclusive waiter among them. The key lets a
// poller pass over events it didn't ask for.
static inline void tty_wake_up_interruptible_poll(wait_queue_head* q, unsigned long key)
{
    __wake_up(q, TASK_INTERRUPTIBLE, 1, POLL_KEY(key));
}

// TASK_NORMAL also covers uninterruptible sleepers. tty_release uses this form, since whoever
// waits on a closing side has to leave.
static inline void tty_wake_up_poll(wait_queue_head* q, unsigned long key)
{
    __wake_up(q, TASK_NORMAL, 1, POLL_KEY(key));
}
