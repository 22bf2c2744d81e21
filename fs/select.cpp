// select, pselect6, poll and ppoll: the poll table through which files
// register the wait queues that may wake the caller, the scans of the
// descriptors, and the sleep on an absolute deadline with a little slack.
#include "internal.h"
#include <drelm/errno.h>
#include <drelm/file.h>
#include <drelm/fdtable.h>
#include <drelm/fs.h>
#include <drelm/gfp.h>
#include <drelm/hrtimer.h>
#include <drelm/kernel.h>
#include <drelm/mm.h>
#include <drelm/ktime.h>
#include <drelm/poll.h>
#include <drelm/resource.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/time.h>
#include <drelm/timekeeping.h>
#include <asm/thread_info.h>
#include <asm/uaccess.h>
#include <drelm/syscalls.h>

namespace {

// A bit of current->persona; while it is set, poll_select_copy_remaining leaves the caller's
// timeout argument unwritten.
constexpr unsigned int STICKY_TIMEOUTS = 0x4000000;
// Upper bound, in nanoseconds, on the slack derived from a timeout; the task's own timer_slack may
// still be larger.
constexpr long MAX_SLACK = 100 * NSEC_PER_MSEC;
// Readiness assumed for a file that has no poll operation: both readable and writable at once.
constexpr unsigned int DEFAULT_POLLMASK = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;
// POLLHUP counts as readable only, POLLERR as both readable and writable, so select reports a
// broken descriptor through sets the caller already watches.
constexpr unsigned int POLLIN_SET = POLLRDNORM | POLLRDBAND | POLLIN | POLLHUP | POLLERR;
constexpr unsigned int POLLOUT_SET = POLLWRBAND | POLLWRNORM | POLLOUT | POLLERR;
constexpr unsigned int POLLEX_SET = POLLPRI;
// DEFAULT_POLLMASK names four flags, but 0x45 has three bits set, so two of the names share one
// value on this platform. Other flag values stop the build here.
static_assert(DEFAULT_POLLMASK == 0x45 && POLLIN_SET == 0xd9 && POLLOUT_SET == 0x10c);

}  // namespace

// One page of entries, used once the inline ones in poll_wqueues have run out. The entry pointer
// marks the next unused slot. Pages are linked newest first, so only the head page can have room.
struct poll_table_page {
    poll_table_page* next;
    poll_table_entry* entry;
    poll_table_entry entries[];
};

namespace {

// Highest byte offset in a page at which one more whole entry still fits.
constexpr unsigned long POLL_TABLE_FULL_LIMIT = PAGE_SIZE - sizeof(poll_table_entry);

inline bool poll_table_full(const poll_table_page* p)
{
    return reinterpret_cast<unsigned long>(p->entry) > reinterpret_cast<unsigned long>(p) + POLL_TABLE_FULL_LIMIT;
}

// Hands out a slot for one wait queue registration, from the inline array first and then from
// pages. Slots must not move afterwards, because wait queues link to the wait member inside them.
// If no page can be had, the error is stored in p->error and the scan goes on; a descriptor that
// turns out ready still lets the call succeed.
poll_table_entry* poll_get_entry(poll_wqueues* p)
{
    poll_table_page* table = p->table;
    if (p->inline_index < N_INLINE_POLL_ENTRIES)
        return p->inline_entries + p->inline_index++;
    if (!table || poll_table_full(table)) {
        auto* new_table = static_cast<poll_table_page*>(reinterpret_cast<void*>(__get_free_page(GFP_KERNEL)));
        if (!new_table) {
            p->error = -ENOMEM;
            return nullptr;
        }
        new_table->entry = new_table->entries;
        new_table->next = table;
        p->table = new_table;
        table = new_table;
    }
    // Leaves entry one past the last slot in use, which is where poll_freewait starts counting
    // down.
    return table->entry++;
}

// The queued entry's private_ holds the poll_wqueues, not a task, so a temporary entry naming
// polling_task is built for default_wake_function to act on.
int __pollwake(wait_queue* wait, unsigned mode, int sync, void* key)
{
    auto* pwq = static_cast<poll_wqueues*>(wait->private_);
    DECLARE_WAITQUEUE(dummy_wait, pwq->polling_task);
    // The flag goes up before the wake-up, so a waiter that checks it
    // after setting its state cannot sleep through this event.
    smp_wmb();
    // The barrier above also puts the waker's earlier writes before the flag; it pairs with smp_mb
    // in poll_schedule_timeout, so the next scan sees the data behind the event.
    pwq->triggered = 1;
    return default_wake_function(&dummy_wait, mode, sync, key);
}

// Wait queue callback of a poll entry. A non-null key carries the waker's event bits, and if none
// of them is in entry->key the task sleeps on. A null key says nothing about the event, so it
// wakes the task regardless.
int pollwake(wait_queue* wait, unsigned mode, int sync, void* key)
{
    poll_table_entry* entry = container_of(wait, poll_table_entry, wait);
    if (key && !(reinterpret_cast<unsigned long>(key) & entry->key))
        return 0;
    return __pollwake(wait, mode, sync, key);
}

// The qproc that poll_initwait installs. A file with several wait queues may call it once for
// each, and every call takes its own entry and its own file reference.
void __pollwait(file* filp, wait_queue_head* wait_address, poll_table* p)
{
    poll_wqueues* pwq = container_of(p, poll_wqueues, pt);
    poll_table_entry* entry = poll_get_entry(pwq);
    if (!entry)
        return;
    // The scan drops its own reference right after the poll operation returns, while this entry
    // stays queued across sleeps. free_poll_entry gives this one back.
    entry->filp = get_file(filp);
    entry->wait_address = wait_address;
    // Copied now, because the scans rewrite p->key for each descriptor.
    entry->key = p->key;
    init_waitqueue_func_entry(&entry->wait, pollwake);
    // Must be set before add_wait_queue: pollwake can run as soon as the entry is linked.
    entry->wait.private_ = pwq;
    add_wait_queue(wait_address, &entry->wait);
}

// The entry leaves the queue before the reference goes, since fput may release the file and the
// queue along with it.
void free_poll_entry(poll_table_entry* entry)
{
    remove_wait_queue(entry->wait_address, &entry->wait);
    fput(entry->filp);
}

ktime_t timespec_deadline(const timespec* ts) { return timespec_to_ktime(*ts); }

// fd_set_bits: six bitmaps in one buffer.
struct fd_set_bits {
    // The requests stay apart from the results because the scan repeats after each wake-up and
    // needs them unchanged.
    unsigned long *in, *out, *ex;
    unsigned long *res_in, *res_out, *res_ex;
};

constexpr unsigned int NFDBITS = 32;
// Rounds up to whole longs: with a four-byte long, 33 descriptors take ((33 + 31) / 32) * 4 = 8
// bytes.
inline unsigned long FDS_BYTES(unsigned long nr) { return ((nr + NFDBITS - 1) / NFDBITS) * sizeof(long); }
constexpr int FRONTEND_STACK_ALLOC = 256;
constexpr int POLL_STACK_ALLOC = FRONTEND_STACK_ALLOC;

// A null user pointer stands for an empty set; clearing the bitmap spares the scan any null
// checks.
int get_fd_set(unsigned long nr, void* ufdset, unsigned long* fdset)
{
    nr = FDS_BYTES(nr);
    if (ufdset)
        return copy_from_user(fdset, ufdset, nr) ? -EFAULT : 0;
    memset(fdset, 0, nr);
    return 0;
}

int set_fd_set(unsigned long nr, void* ufdset, unsigned long* fdset)
{
    if (ufdset)
        return copy_to_user(ufdset, fdset, FDS_BYTES(nr)) ? -EFAULT : 0;
    return 0;
}

// The number of descriptors to scan: one past the highest requested.
// Every requested descriptor must be open.
int max_select_fd(unsigned long n, fd_set_bits* fds)
{
    // The caller must hold rcu_read_lock while the table is in use.
    fdtable* fdt = files_fdtable(current->file_table);
    long words = (n + BITS_PER_LONG - 1) / BITS_PER_LONG;
    int max = 0;
    // Runs from the top word down, so the first non-empty word fixes max; the lower words are
    // still visited for the check that they are open.
    for (long w = words - 1; w >= 0; w--) {
        unsigned long set = fds->in[w] | fds->out[w] | fds->ex[w];
        // Cuts off bits at or above n in the top word: with 32-bit longs, n = 40 keeps the low 8
        // bits of word 1.
        if (w == words - 1 && (n % BITS_PER_LONG))
            set &= ~(~0UL << (n % BITS_PER_LONG));
        if (!set)
            continue;
        if (set & ~fdt->fdt_open[w])
            return -EBADF;
        // fls counts from 1, so max is never 0 once set. Bit 5 of word 1 gives 32 + 6 = 38, which
        // covers descriptors 0 to 37.
        if (!max)
            max = w * BITS_PER_LONG + fls(set);
    }
    return max;
}

// Sets which events may wake the caller for this descriptor. POLLEX_SET is included even if ex
// lacks the bit, so a wake-up may lead to a scan that finds nothing.
inline void wait_key_set(poll_table* wait, unsigned long in, unsigned long out, unsigned long bit)
{
    wait->key = POLLEX_SET;
    if (in & bit)
        wait->key |= POLLIN_SET;
    if (out & bit)
        wait->key |= POLLOUT_SET;
}

// Scans, sleeps and scans again until something is ready, the deadline passes, a signal is pending
// or a registration failed. The result counts bits, so a descriptor ready for both reading and
// writing counts twice; 0 means a timeout or a signal. A null end_time waits without limit.
int do_select(int n, fd_set_bits* fds, timespec* end_time)
{
    ktime_t expire, *to = nullptr;
    poll_wqueues table;
    poll_table* wait;
    int retval, i, timed_out = 0;
    unsigned long slack = 0;

    rcu_read_lock();
    retval = max_select_fd(n, fds);
    rcu_read_unlock();
    if (retval < 0)
        return retval;
    // With nothing requested n becomes 0, and the call is just a sleep until the deadline or a
    // signal.
    n = retval;

    poll_initwait(&table);
    wait = &table.pt;
    if (end_time && !end_time->tv_sec && !end_time->tv_nsec) {
        // A zero time must not block, so no file is asked to register and a single pass is made.
        wait->qproc = nullptr;
        timed_out = 1;
    }
    if (end_time && !timed_out)
        slack = select_estimate_accuracy(end_time);

    retval = 0;
    for (;;) {
        unsigned long *rinp, *routp, *rexp, *inp, *outp, *exp;
        inp = fds->in;
        outp = fds->out;
        exp = fds->ex;
        rinp = fds->res_in;
        routp = fds->res_out;
        rexp = fds->res_ex;

        for (i = 0; i < n; ++rinp, ++routp, ++rexp) {
            unsigned long in, out, ex, all_bits, bit = 1, mask, j;
            unsigned long res_in = 0, res_out = 0, res_ex = 0;

            in = *inp++;
            out = *outp++;
            ex = *exp++;
            all_bits = in | out | ex;
            if (all_bits == 0) {
                // The input pointers have already moved on, and the loop header advances the
                // result pointers.
                i += BITS_PER_LONG;
                continue;
            }
            for (j = 0; j < BITS_PER_LONG; ++j, ++i, bit <<= 1) {
                if (i >= n)
                    break;
                if (!(bit & all_bits))
                    continue;
                int fput_needed;
                file* f = fget_light(i, &fput_needed);
                // A descriptor closed since max_select_fd looked is passed over without an error.
                if (f) {
                    mask = DEFAULT_POLLMASK;
                    if (f->f_op && f->f_op->poll) {
                        wait_key_set(wait, in, out, bit);
                        mask = f->f_op->poll(f, wait);
                    }
                    fput_light(f, fput_needed);
                    if ((mask & POLLIN_SET) && (in & bit)) {
                        res_in |= bit;
                        retval++;
                        // One ready descriptor rules out sleeping, so the files after it are only
                        // queried, not registered.
                        wait->qproc = nullptr;
                    }
                    if ((mask & POLLOUT_SET) && (out & bit)) {
                        res_out |= bit;
                        retval++;
                        wait->qproc = nullptr;
                    }
                    if ((mask & POLLEX_SET) && (ex & bit)) {
                        res_ex |= bit;
                        retval++;
                        wait->qproc = nullptr;
                    }
                }
            }
            if (res_in)
                *rinp = res_in;
            if (res_out)
                *routp = res_out;
            if (res_ex)
                *rexp = res_ex;
            cond_resched();
        }
        // Registrations last until poll_freewait, so later passes must not add them a second time.
        wait->qproc = nullptr;
        // Ready descriptors win over a timeout, a signal or a table error. A signal leaves retval
        // at 0, and core_sys_select tests for it again.
        if (retval || timed_out || signal_pending(current))
            break;
        // A file that could not be registered might become ready without waking the caller, so
        // sleeping is ruled out.
        if (table.error) {
            retval = table.error;
            break;
        }
        // The relative timeout becomes an absolute deadline on the first
        // sleep, so that later sleeps do not stretch it.
        if (end_time && !to) {
            expire = timespec_deadline(end_time);
            to = &expire;
        }
        // Zero means the deadline passed. The loop still makes one more scan, so an event that
        // came at the last moment is reported.
        if (!poll_schedule_timeout(&table, TASK_INTERRUPTIBLE, to, slack))
            timed_out = 1;
    }
    poll_freewait(&table);
    return retval;
}

// poll's descriptor array in chunks: the first on the stack.
struct poll_list {
    poll_list* next;
    int len;
    pollfd entries[];
};

// With a 4096-byte page and eight bytes each for the header and a pollfd, (4096 - 8) / 8 = 511.
constexpr int POLLFD_PER_PAGE = (PAGE_SIZE - sizeof(poll_list)) / sizeof(pollfd);
static_assert(POLLFD_PER_PAGE == 511);

// Returns the mask it stores in revents; nonzero counts as ready. A negative fd is ignored and
// gets 0, while one that is not open gets POLLNVAL and so counts as ready, where select fails with
// -EBADF.
unsigned int do_pollfd(pollfd* pfd, poll_table* pwait)
{
    unsigned int mask = 0;
    int fd = pfd->fd;
    if (fd >= 0) {
        int fput_needed;
        file* f = fget_light(fd, &fput_needed);
        mask = POLLNVAL;
        if (f) {
            mask = DEFAULT_POLLMASK;
            if (f->f_op && f->f_op->poll) {
                pwait->key = pfd->events | POLLERR | POLLHUP;
                mask = f->f_op->poll(f, pwait);
            }
            // Errors and hang-ups are reported whether asked for or not.
            mask &= pfd->events | POLLERR | POLLHUP;
            fput_light(f, fput_needed);
        }
    }
    pfd->revents = static_cast<short>(mask);
    return mask;
}

// Works like do_select over the chunk list, but counts descriptors rather than bits and returns
// -EINTR itself when a signal cuts the wait short.
int do_poll(unsigned int nfds, poll_list* list, poll_wqueues* wait, timespec* end_time)
{
    poll_table* pt = &wait->pt;
    ktime_t expire, *to = nullptr;
    int timed_out = 0, count = 0;
    unsigned long slack = 0;
    (void)nfds;

    if (end_time && !end_time->tv_sec && !end_time->tv_nsec) {
        pt->qproc = nullptr;
        timed_out = 1;
    }
    if (end_time && !timed_out)
        slack = select_estimate_accuracy(end_time);

    for (;;) {
        for (poll_list* walk = list; walk; walk = walk->next) {
            pollfd* pfd = walk->entries;
            pollfd* pfd_end = pfd + walk->len;
            for (; pfd != pfd_end; pfd++) {
                if (do_pollfd(pfd, pt)) {
                    count++;
                    pt->qproc = nullptr;
                }
            }
        }
        pt->qproc = nullptr;
        // Ready descriptors hide both errors, and a pending signal replaces a table error.
        if (!count) {
            count = wait->error;
            if (signal_pending(current))
                count = -EINTR;
        }
        if (count || timed_out)
            break;
        if (end_time && !to) {
            expire = timespec_deadline(end_time);
            to = &expire;
        }
        if (!poll_schedule_timeout(wait, TASK_INTERRUPTIBLE, to, slack))
            timed_out = 1;
    }
    return count;
}

// Resumes a poll that a signal interrupted. The saved time is the absolute deadline, so a
// five-second poll interrupted after three seconds waits only the two that remain.
long do_restart_poll(restart_block* restart_block)
{
    pollfd* ufds = static_cast<pollfd*>(restart_block->poll.ufds);
    int nfds = restart_block->poll.nfds;
    timespec* to = nullptr;
    timespec end_time;
    if (restart_block->poll.has_timeout) {
        end_time.tv_sec = restart_block->poll.tv_sec;
        end_time.tv_nsec = restart_block->poll.tv_nsec;
        to = &end_time;
    }
    int ret = do_sys_poll(ufds, nfds, to);
    if (ret == -EINTR) {
        // The saved arguments are still in place, so only the function has to be set again for
        // another interruption.
        restart_block->fn = do_restart_poll;
        ret = -ERESTART_RESTARTBLOCK;
    }
    return ret;
}

// Installs a temporary signal mask for pselect6 and ppoll.
int install_sigmask(const sigset_t* usigmask, size_t sigsetsize, sigset_t* sigsaved)
{
    sigset_t ksigmask;
    if (sigsetsize != sizeof(sigset_t))
        return -EINVAL;
    if (copy_from_user(&ksigmask, usigmask, sizeof(ksigmask)))
        return -EFAULT;
    sigdelsetmask(&ksigmask, sigmask(SIGKILL) | sigmask(SIGSTOP));
    // sigsaved is filled only here; after an error return there is nothing to restore.
    sigprocmask(SIG_SETMASK, &ksigmask, sigsaved);
    return 0;
}

// An interrupted call leaves the mask in place until the signal has been
// handled; any other outcome restores it at once.
void restore_sigmask_after(int ret, sigset_t* sigsaved)
{
    // Restoring at once could block the pending signal again before its handler has run.
    if (ret == -ERESTARTNOHAND) {
        current->restore_mask = *sigsaved;
        set_tsk_thread_flag(current, TIF_RESTORE_SIGMASK);
    } else {
        sigprocmask(SIG_SETMASK, sigsaved, nullptr);
    }
}

int do_pselect(int n, void* inp, void* outp, void* exp, timespec* tsp, const sigset_t* sigmask_p,
               size_t sigsetsize)
{
    sigset_t sigsaved;
    timespec ts, end_time, *to = nullptr;
    int ret;

    if (tsp) {
        if (copy_from_user(&ts, tsp, sizeof(ts)))
            return -EFAULT;
        to = &end_time;
        if (poll_select_set_timeout(to, ts.tv_sec, ts.tv_nsec))
            return -EINVAL;
    }
    if (sigmask_p) {
        ret = install_sigmask(sigmask_p, sigsetsize, &sigsaved);
        if (ret)
            return ret;
    }
    ret = core_sys_select(n, inp, outp, exp, to);
    ret = poll_select_copy_remaining(&end_time, tsp, 0, ret);
    if (sigmask_p)
        restore_sigmask_after(ret, &sigsaved);
    return ret;
}

}  // namespace

extern "C" {

void poll_initwait(poll_wqueues* pwq)
{
    pwq->pt.qproc = __pollwait;
    // All bits set: until a scan narrows the key, any event may wake the caller.
    pwq->pt.key = ~0UL;
    pwq->polling_task = current;
    pwq->triggered = 0;
    pwq->error = 0;
    pwq->table = nullptr;
    pwq->inline_index = 0;
}

// Must run before the poll_wqueues goes away, because wait queues point into it. A page is
// allocated only to fill a slot at once, so each holds at least one entry and the do loop may step
// back before testing.
void poll_freewait(poll_wqueues* pwq)
{
    poll_table_page* p = pwq->table;
    for (int i = 0; i < pwq->inline_index; i++)
        free_poll_entry(pwq->inline_entries + i);
    while (p) {
        poll_table_entry* entry = p->entry;
        do {
            entry--;
            free_poll_entry(entry);
        } while (entry > p->entries);
        poll_table_page* old = p;
        p = p->next;
        free_page(reinterpret_cast<unsigned long>(old));
    }
}

// Returns 0 when the deadline passed and -EINTR otherwise, also when an event came before the
// sleep. The state is set before triggered is tested; the other way round, a wake-up between the
// two would be lost. A null expires sets no deadline.
int poll_schedule_timeout(poll_wqueues* pwq, int state, ktime_t* expires, unsigned long slack)
{
    int rc = -EINTR;
    set_current_state(state);
    if (!pwq->triggered)
        rc = schedule_hrtimeout_range(expires, slack, HRTIMER_MODE_ABS);
    __set_current_state(TASK_RUNNING);
    // The flag is cleared only after the state is running again, so a
    // wake-up now makes the next scan, not a lost sleep.
    pwq->triggered = 0;
    // Keeps the clearing ahead of the next scan's checks; otherwise the flag of an event that the
    // scan had missed could be wiped.
    smp_mb();
    return rc;
}

// Tells how late, in nanoseconds, the wake-up may come: a thousandth of the time left, or a
// two-hundredth for a task with positive nice. With 2.5 s left, 500000000 / 1000 + 2 * 1000000
// gives 2.5 ms. Real-time tasks get 0.
long select_estimate_accuracy(timespec* tv)
{
    if (rt_task(current))
        return 0;
    timespec now;
    ktime_get_ts(&now);
    now = timespec_sub(*tv, now);
    long slack;
    if (now.tv_sec < 0) {
        slack = 0;
    } else {
        int divfactor = task_nice(current) > 0 ? 200 : 1000;
        // Compared before multiplying, so a long wait cannot overflow the product: at a divfactor
        // of 1000 anything over 100 s is capped here.
        if (now.tv_sec > MAX_SLACK / (NSEC_PER_SEC / divfactor)) {
            slack = MAX_SLACK;
        } else {
            slack = now.tv_nsec / divfactor + now.tv_sec * (NSEC_PER_SEC / divfactor);
            if (slack > MAX_SLACK)
                slack = MAX_SLACK;
        }
    }
    if (slack < static_cast<long>(current->timer_slack))
        return current->timer_slack;
    return slack;
}

// Turns a relative time into an absolute deadline. Zero stays zero instead of becoming the current
// time, because the scans read it as a request not to block.
int poll_select_set_timeout(timespec* to, long sec, long nsec)
{
    timespec ts = {sec, nsec};
    // The cast turns a negative nsec into a huge value, so one comparison rejects both ends.
    if (sec < 0 || static_cast<unsigned long>(nsec) >= NSEC_PER_SEC)
        return -EINVAL;
    if (!sec && !nsec) {
        to->tv_sec = to->tv_nsec = 0;
    } else {
        ktime_get_ts(to);
        *to = timespec_add_safe(*to, ts);
    }
    return 0;
}

// Writes the time left to p, as a timeval or a timespec, and passes ret through. Only
// -ERESTARTNOHAND changes, to -EINTR, when the time was not written.
int poll_select_copy_remaining(timespec* end_time, void* p, int timeval, int ret)
{
    timespec rts;
    if (!p)
        return ret;
    if (current->persona & STICKY_TIMEOUTS)
        goto sticky;
    if (!end_time->tv_sec && !end_time->tv_nsec)
        return ret;
    ktime_get_ts(&rts);
    rts = timespec_sub(*end_time, rts);
    if (rts.tv_sec < 0)
        rts.tv_sec = rts.tv_nsec = 0;
    if (timeval) {
        struct timeval rtv = {rts.tv_sec, rts.tv_nsec / NSEC_PER_USEC};
        if (!copy_to_user(p, &rtv, sizeof(rtv)))
            return ret;
    } else if (!copy_to_user(p, &rts, sizeof(rts))) {
        return ret;
    }
    // The remaining time could not be given back: a restart would wait
    // the whole time again, so the program sees the interruption.
sticky:
    if (ret == -ERESTARTNOHAND)
        ret = -EINTR;
    return ret;
}

int core_sys_select(int n, void* inp, void* outp, void* exp, timespec* end_time)
{
    fd_set_bits fds;
    void* bits;
    int ret, max_fds;
    unsigned int size;
    long stack_fds[FRONTEND_STACK_ALLOC / sizeof(long)];

    ret = -EINVAL;
    if (n < 0)
        goto out_nofds;

    rcu_read_lock();
    max_fds = files_fdtable(current->file_table)->fdt_max_fds;
    // The table can be replaced by a larger one once the lock is dropped, so only the copied
    // number is used below.
    rcu_read_unlock();
    // Descriptors past the table's end cannot be open, so n is cut rather than refused, which also
    // bounds the bitmaps.
    if (n > max_fds)
        n = max_fds;

    size = FDS_BYTES(n);
    bits = stack_fds;
    // 256 / 6 is 42, so up to 40 bytes per bitmap, or 320 descriptors with four-byte longs, stay
    // on the stack; 321 need 44 bytes and go to kmalloc.
    if (size > sizeof(stack_fds) / 6) {
        ret = -ENOMEM;
        bits = kmalloc(6 * size, GFP_KERNEL);
        if (!bits)
            goto out_nofds;
    }
    fds.in = static_cast<unsigned long*>(bits);
    fds.out = reinterpret_cast<unsigned long*>(static_cast<char*>(bits) + size);
    fds.ex = reinterpret_cast<unsigned long*>(static_cast<char*>(bits) + 2 * size);
    fds.res_in = reinterpret_cast<unsigned long*>(static_cast<char*>(bits) + 3 * size);
    fds.res_out = reinterpret_cast<unsigned long*>(static_cast<char*>(bits) + 4 * size);
    fds.res_ex = reinterpret_cast<unsigned long*>(static_cast<char*>(bits) + 5 * size);

    if ((ret = get_fd_set(n, inp, fds.in)) || (ret = get_fd_set(n, outp, fds.out)) ||
        (ret = get_fd_set(n, exp, fds.ex)))
        goto out;
    // do_select stores only nonzero result words, so the rest must already be zero.
    memset(fds.res_in, 0, size);
    memset(fds.res_out, 0, size);
    memset(fds.res_ex, 0, size);

    ret = do_select(n, &fds, end_time);
    if (ret < 0)
        goto out;
    // On a signal the user's sets are left as they were, so a restarted call reads the same
    // requests.
    if (!ret) {
        ret = -ERESTARTNOHAND;
        if (signal_pending(current))
            goto out;
        ret = 0;
    }
    if (set_fd_set(n, inp, fds.res_in) || set_fd_set(n, outp, fds.res_out) || set_fd_set(n, exp, fds.res_ex))
        ret = -EFAULT;
out:
    if (bits != stack_fds)
        kfree(bits);
out_nofds:
    return ret;
}

int do_sys_poll(pollfd* ufds, unsigned int nfds, timespec* end_time)
{
    poll_wqueues table;
    int err = -EFAULT, fdcount, len, size;
    long stack_pps[POLL_STACK_ALLOC / sizeof(long)];
    auto* const head = reinterpret_cast<poll_list*>(stack_pps);
    poll_list* walk = head;
    unsigned long todo = nfds;

    if (nfds > task_rlimit_cur(RLIMIT_NOFILE))
        return -EINVAL;

    // The first chunk holds (256 - 8) / 8 = 31 entries; 600 descriptors are split into 31, 511 and
    // 58.
    len = min(todo, static_cast<unsigned long>((sizeof(stack_pps) - sizeof(poll_list)) / sizeof(pollfd)));
    for (;;) {
        walk->next = nullptr;
        walk->len = len;
        if (!len)
            break;
        if (copy_from_user(walk->entries, ufds + nfds - todo, sizeof(pollfd) * walk->len))
            goto out_fds;
        todo -= walk->len;
        if (!todo)
            break;
        len = min(todo, static_cast<unsigned long>(POLLFD_PER_PAGE));
        size = sizeof(poll_list) + sizeof(pollfd) * len;
        // The chunk is linked before the test, so after a failure next is null and the cleanup
        // loop ends there.
        walk = walk->next = static_cast<poll_list*>(kmalloc(size, GFP_KERNEL));
        if (!walk) {
            err = -ENOMEM;
            goto out_fds;
        }
    }

    poll_initwait(&table);
    fdcount = do_poll(nfds, head, &table, end_time);
    poll_freewait(&table);

    for (walk = head; walk; walk = walk->next) {
        pollfd* fds = walk->entries;
        for (int j = 0; j < walk->len; j++, ufds++)
            if (__put_user(fds[j].revents, &ufds->revents))
                goto out_fds;
    }
    err = fdcount;
out_fds:
    // The first chunk is on the stack, so freeing starts with the second.
    walk = head->next;
    while (walk) {
        poll_list* pos = walk;
        walk = walk->next;
        kfree(pos);
    }
    return err;
}

long sys_select(int n, void* inp, void* outp, void* exp, struct timeval* tvp)
{
    timespec end_time, *to = nullptr;
    struct timeval tv;
    if (tvp) {
        if (copy_from_user(&tv, tvp, sizeof(tv)))
            return -EFAULT;
        to = &end_time;
        // Carries excess microseconds into seconds: {1, 2500000} becomes 3 s and 500000000 ns.
        if (poll_select_set_timeout(to, tv.tv_sec + (tv.tv_usec / USEC_PER_SEC),
                                    (tv.tv_usec % USEC_PER_SEC) * NSEC_PER_USEC))
            return -EINVAL;
    }
    int ret = core_sys_select(n, inp, outp, exp, to);
    return poll_select_copy_remaining(&end_time, tvp, 1, ret);
}

long sys_pselect6(int n, void* inp, void* outp, void* exp, timespec* tsp, void* sig)
{
    size_t sigsetsize = 0;
    sigset_t* up = nullptr;
    if (sig) {
        // One argument leads to two words, the address of the mask and its size. Without it up
        // stays null and the mask is left alone.
        u32 words[2];
        if (copy_from_user(words, sig, sizeof(words)))
            return -EFAULT;
        up = reinterpret_cast<sigset_t*>(words[0]);
        sigsetsize = words[1];
    }
    return do_pselect(n, inp, outp, exp, tsp, up, sigsetsize);
}

long sys_poll(pollfd* ufds, unsigned int nfds, int timeout_msecs)
{
    timespec end_time, *to = nullptr;
    // A negative timeout leaves to null and waits without limit; 2500 becomes 2 s and 500000000
    // ns.
    if (timeout_msecs >= 0) {
        to = &end_time;
        poll_select_set_timeout(to, timeout_msecs / MSEC_PER_SEC,
                                NSEC_PER_MSEC * (timeout_msecs % MSEC_PER_SEC));
    }
    int ret = do_sys_poll(ufds, nfds, to);
    if (ret == -EINTR) {
        restart_block* restart_block = &current_thread_info()->restart_block;
        restart_block->fn = do_restart_poll;
        restart_block->poll.ufds = ufds;
        restart_block->poll.nfds = nfds;
        if (timeout_msecs >= 0) {
            restart_block->poll.tv_sec = end_time.tv_sec;
            restart_block->poll.tv_nsec = end_time.tv_nsec;
            restart_block->poll.has_timeout = 1;
        } else {
            restart_block->poll.has_timeout = 0;
        }
        ret = -ERESTART_RESTARTBLOCK;
    }
    return ret;
}

long sys_ppoll(pollfd* ufds, unsigned int nfds, timespec* tsp, const sigset_t* sigmask_p, size_t sigsetsize)
{
    sigset_t sigsaved;
    timespec ts, end_time, *to = nullptr;
    int ret;
    if (tsp) {
        if (copy_from_user(&ts, tsp, sizeof(ts)))
            return -EFAULT;
        to = &end_time;
        if (poll_select_set_timeout(to, ts.tv_sec, ts.tv_nsec))
            return -EINVAL;
    }
    if (sigmask_p) {
        ret = install_sigmask(sigmask_p, sigsetsize, &sigsaved);
        if (ret)
            return ret;
    }
    ret = do_sys_poll(ufds, nfds, to);
    // A restart repeats the whole call, so the time left, written to tsp below, is what keeps it
    // from waiting the full time again.
    if (ret == -EINTR)
        ret = -ERESTARTNOHAND;
    if (sigmask_p)
        restore_sigmask_after(ret, &sigsaved);
    return poll_select_copy_remaining(&end_time, tsp, 0, ret);
}

}  // extern "C"
