// Kernel threads.  Every kernel thread is forked by kthreadd, so that each
// one starts from the same clean context whoever asks for it; the thread's
// control record lives on its own stack and is found through the task's
// vfork completion pointer, which mm_release clears when the thread exits.
#include <drelm/kthread.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/completion.h>
#include <drelm/cpumask.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/bitops.h>
#include <drelm/bug.h>
#include <stdarg.h>

// Creates, binds, parks and stops kernel threads, and runs queues of work items on a worker
// thread. A creator queues a request, wakes kthreadd and sleeps; kthreadd forks kthread(), which
// publishes its control record, answers the request and sleeps until its first wakeup. Park,
// unpark and stop then set or clear bits in that record, wake the thread and, for park and stop,
// wait on its completions. Workers are built on top: kthread_worker_fn is a thread function that
// drains a list filled by queue_kthread_work.
#define FORK_SHARE_FS 0x200
#define FORK_SHARE_FILES 0x400
// Passed in the same word as the share flags and overlaps neither: 0x200 | 0x400 | 18 is 0x612.
#define KTHREAD_EXIT_SIGNAL 18

namespace {

// Bit numbers for test_bit and its kin, not masks. The two SHOULD bits are requests made to the
// thread; KT_IS_PARKED is the thread's own answer.
enum KthreadBits {
    KT_PER_CPU = 0,
    KT_SHOULD_STOP = 1,
    KT_SHOULD_PARK = 2,
    KT_IS_PARKED = 3,
};

// The task points at the exited member, from which to_kthread computes the start of the record.
// cpu has meaning only while KT_PER_CPU is set.
struct kthread_ctl {
    unsigned long flags;
    unsigned int cpu;
    void* data;
    completion parked;
    completion exited;
};

// Lives on the requester's stack, so it may be touched only until done is completed. By then
// result holds the new task or an ERR_PTR code.
struct kthread_request {
    int (*threadfn)(void* data);
    void* data;
    int node;
    task_struct* result;
    completion done;
    list_head list;
};

DEFINE_SPINLOCK(kthread_create_lock);
LIST_HEAD(kthread_create_list);

// Does not test vfork_wait: the task must be a kernel thread that has not exited, or the computed
// address is meaningless.
kthread_ctl* to_kthread(task_struct* k) { return container_of(k->vfork_wait, kthread_ctl, exited); }

void __kthread_parkme(kthread_ctl* self)
{
    // The state is set before the bit is tested, so an unpark that falls between the test and
    // schedule() makes the thread runnable again instead of being lost.
    __set_current_state(TASK_PARKED);
    while (test_bit(KT_SHOULD_PARK, &self->flags)) {
        // A stray wakeup runs the loop again; testing the old bit value completes parked only once
        // per parking.
        if (!test_and_set_bit(KT_IS_PARKED, &self->flags))
            complete(&self->parked);
        schedule();
        __set_current_state(TASK_PARKED);
    }
    clear_bit(KT_IS_PARKED, &self->flags);
    __set_current_state(TASK_RUNNING);
}

// The state must be the one the thread sleeps in: kthread_bind passes TASK_UNINTERRUPTIBLE, which
// fits a new thread not yet woken, and unpark passes TASK_PARKED. If the thread is not at rest in
// that state, it stays unbound and a warning is logged.
void __kthread_bind(task_struct* p, unsigned int cpu, long state)
{
    // The thread must be off the CPU before its allowed set can change.
    if (!wait_task_inactive(p, state)) {
        warn_slowpath_null("kernel/kthread", __LINE__);
        return;
    }
    do_set_cpus_allowed(p, cpumask_of(cpu));
    p->task_flags |= TSKF_THREAD_BOUND;
}

void __kthread_unpark(task_struct* k, kthread_ctl* kthread)
{
    // Cleared before the wakeup, otherwise the thread would find the request still set and park
    // again.
    clear_bit(KT_SHOULD_PARK, &kthread->flags);
    // A thread that never parked is only told not to; one that did is
    // bound again (its CPU may have gone and come back) and woken.
    if (test_and_clear_bit(KT_IS_PARKED, &kthread->flags)) {
        if (test_bit(KT_PER_CPU, &kthread->flags))
            __kthread_bind(k, kthread->cpu, TASK_PARKED);
        wake_up_state(k, TASK_PARKED);
    }
}

int kthread(void* _create)
{
    kthread_request* create = static_cast<kthread_request*>(_create);
    int (*threadfn)(void* data) = create->threadfn;
    void* data = create->data;
    kthread_ctl self;
    int ret;

    self.flags = 0;
    self.cpu = 0;
    self.data = data;
    init_completion(&self.exited);
    init_completion(&self.parked);
    // From here on to_kthread works for this task. It must precede the completion below, because
    // the creator may use the record at once.
    current->vfork_wait = &self.exited;

    // The requester's record may vanish once it is told about us.
    __set_current_state(TASK_UNINTERRUPTIBLE);
    // threadfn and data were copied above, since the request must not be read after the
    // completion.
    create->result = current;
    complete(&create->done);
    // Sleeps until somebody wakes the new thread, which gives the creator time to name, bind or
    // park it first.
    schedule();

    ret = -EINTR;
    // A thread stopped before its first run skips threadfn and exits with -EINTR.
    if (!test_bit(KT_SHOULD_STOP, &self.flags)) {
        __kthread_parkme(&self);
        ret = threadfn(data);
    }
    // The exit code is what kthread_stop later reads from term_code.
    do_exit(ret);
}

// Completes the request only when the fork fails; on success the new thread does so itself.
void create_kthread(kthread_request* create)
{
    int pid = kernel_thread(kthread, create, FORK_SHARE_FS | FORK_SHARE_FILES | KTHREAD_EXIT_SIGNAL);
    if (pid < 0) {
        create->result = static_cast<task_struct*>(ERR_PTR(pid));
        complete(&create->done);
    }
}

}  // namespace

extern "C" {

bool kthread_should_stop(void) { return test_bit(KT_SHOULD_STOP, &to_kthread(current)->flags); }

bool kthread_should_park(void) { return test_bit(KT_SHOULD_PARK, &to_kthread(current)->flags); }

bool kthread_freezable_should_stop(bool* was_frozen)
{
    // Nothing freezes threads in this system.
    if (was_frozen)
        *was_frozen = false;
    return kthread_should_stop();
}

void* kthread_data(task_struct* task) { return to_kthread(task)->data; }

void kthread_parkme(void) { __kthread_parkme(to_kthread(current)); }

int tsk_fork_get_node(task_struct*) { return 0; }

// Returns a sleeping thread that the caller must wake, or an ERR_PTR code. The wait cannot be cut
// short, as the request is on this stack and others still point to it.
task_struct* kthread_create_on_node(int (*threadfn)(void* data), void* data, int node, const char* namefmt, ...)
{
    kthread_request create;

    create.threadfn = threadfn;
    create.data = data;
    create.node = node;
    create.result = nullptr;
    init_completion(&create.done);

    spin_lock(&kthread_create_lock);
    list_add_tail(&create.list, &kthread_create_list);
    spin_unlock(&kthread_create_lock);

    wake_up_process(kthreadd_task);
    wait_for_completion(&create.done);

    if (!IS_ERR(create.result)) {
        va_list args;
        va_start(args, namefmt);
        // The thread is still asleep before threadfn, so its name is in place when its work
        // begins.
        vsnprintf(create.result->exe_name, sizeof(create.result->exe_name), namefmt, args);
        va_end(args);
        // Nothing of kthreadd's own settings is handed on: the new thread
        // may run on every CPU.  Its policy is the normal one it was forked
        // with; sched_setscheduler_nocheck(create.result, SCHED_NORMAL, {0})
        // belongs here once the scheduler offers policy changes.
        set_cpus_allowed_ptr(create.result, cpu_possible_mask);
    }
    return create.result;
}

void kthread_bind(task_struct* p, unsigned int cpu) { __kthread_bind(p, cpu, TASK_UNINTERRUPTIBLE); }

// namefmt receives the CPU number as its one argument: "foo/%u" for CPU 3 gives "foo/3".
task_struct* kthread_create_on_cpu(int (*threadfn)(void* data), void* data, unsigned int cpu, const char* namefmt)
{
    task_struct* p = kthread_create_on_node(threadfn, data, 0, namefmt, cpu);
    if (IS_ERR(p))
        return p;
    // Must be set before the thread is unparked, because __kthread_unpark binds only threads with
    // this bit.
    set_bit(KT_PER_CPU, &to_kthread(p)->flags);
    to_kthread(p)->cpu = cpu;
    // Parked until its CPU is brought up and it is unparked.
    kthread_park(p);
    return p;
}

void kthread_unpark(task_struct* k)
{
    // The reference keeps the task structure valid even if the thread exits during the call.
    get_task_struct(k);
    // The control record is valid only while the thread has not exited.
    barrier();
    if (k->vfork_wait)
        __kthread_unpark(k, to_kthread(k));
    put_task_struct(k);
}

// Returns 0 once the thread is parked, or at once when it already was, and -ENOSYS when it has
// exited. A thread parking itself only gets the request bit and parks at its next kthread_parkme;
// waiting here for its own completion would block forever.
int kthread_park(task_struct* k)
{
    int ret = -ENOSYS;

    get_task_struct(k);
    barrier();
    if (k->vfork_wait) {
        kthread_ctl* kthread = to_kthread(k);
        if (!test_bit(KT_IS_PARKED, &kthread->flags)) {
            set_bit(KT_SHOULD_PARK, &kthread->flags);
            if (k != current) {
                wake_up_process(k);
                wait_for_completion(&kthread->parked);
            }
        }
        ret = 0;
    }
    put_task_struct(k);
    return ret;
}

int kthread_stop(task_struct* k)
{
    int ret;

    get_task_struct(k);
    barrier();
    if (k->vfork_wait) {
        kthread_ctl* kthread = to_kthread(k);
        // Set before the unpark, so a thread leaving its parked state already sees the stop
        // request.
        set_bit(KT_SHOULD_STOP, &kthread->flags);
        // A parked thread would otherwise go back to sleep and the wait below would not end.
        __kthread_unpark(k, kthread);
        wake_up_process(k);
        wait_for_completion(&kthread->exited);
    }
    // Read after the exit and under the reference taken above. A thread already gone skips the
    // wait and its code is returned directly.
    ret = k->term_code;
    put_task_struct(k);
    return ret;
}

int kthreadd(void*)
{
    task_struct* tsk = current;

    task_lock(tsk);
    strlcpy(tsk->exe_name, "kthreadd", sizeof(tsk->exe_name));
    task_unlock(tsk);
    ignore_signals(tsk);
    set_cpus_allowed_ptr(tsk, cpu_possible_mask);
    current->task_flags |= TSKF_NOFREEZE;

    for (;;) {
        // Set before the list is looked at: a requester queues first and wakes second, so a
        // request arriving after the check cancels the sleep.
        set_current_state(TASK_INTERRUPTIBLE);
        if (list_empty(&kthread_create_list))
            schedule();
        __set_current_state(TASK_RUNNING);

        spin_lock(&kthread_create_lock);
        while (!list_empty(&kthread_create_list)) {
            kthread_request* create = list_entry(kthread_create_list.next, kthread_request, list);
            // Unlinked before the fork, because the request may vanish as soon as it is completed.
            // The lock is dropped around the fork and the list is read afresh afterwards.
            list_del_init(&create->list);
            spin_unlock(&kthread_create_lock);

            create_kthread(create);

            spin_lock(&kthread_create_lock);
        }
        spin_unlock(&kthread_create_lock);
    }
    return 0;
}

// Items may be queued before a thread serves the worker; with task null they just wait in the
// list.
void __init_kthread_worker(kthread_worker* worker, const char*, void*)
{
    spin_lock_init(&worker->lock);
    INIT_LIST_HEAD(&worker->work_list);
    worker->task = nullptr;
    worker->current_work = nullptr;
}

int kthread_worker_fn(void* worker_ptr)
{
    kthread_worker* worker = static_cast<kthread_worker*>(worker_ptr);
    kthread_work* work;

    if (worker->task)
        warn_slowpath_null("kernel/kthread", __LINE__);
    worker->task = current;
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        // Stop is checked before the list, so items still queued at that point are left there
        // unrun. Flush first if they matter.
        if (kthread_should_stop()) {
            __set_current_state(TASK_RUNNING);
            spin_lock_irq(&worker->lock);
            worker->task = nullptr;
            spin_unlock_irq(&worker->lock);
            return 0;
        }

        work = nullptr;
        spin_lock_irq(&worker->lock);
        if (!list_empty(&worker->work_list)) {
            work = list_first_entry(&worker->work_list, kthread_work, node);
            list_del_init(&work->node);
        }
        // Changed under the same lock hold as the unlinking, so a flusher finds the item either
        // queued or current, with no gap between.
        worker->current_work = work;
        spin_unlock_irq(&worker->lock);

        if (work) {
            __set_current_state(TASK_RUNNING);
            // The item is off the list by now, so func may queue it again, and the loop does not
            // read it after the call.
            work->func(work);
        } else {
            schedule();
        }
    }
}

}  // extern "C"

namespace {

// Queues under the worker's lock; the worker's thread is woken if it exists.
void insert_kthread_work(kthread_worker* worker, kthread_work* work, list_head* pos)
{
    // Inserts in front of pos: the list head as pos means the end of the queue, an item's
    // successor means right behind that item.
    list_add_tail(&work->node, pos);
    work->worker = worker;
    if (likely(worker->task))
        wake_up_process(worker->task);
}

struct kthread_flush_work {
    kthread_work work;
    completion done;
};

void kthread_flush_work_fn(kthread_work* work)
{
    kthread_flush_work* fwork = container_of(work, kthread_flush_work, work);
    complete(&fwork->done);
}

}  // namespace

extern "C" {

bool queue_kthread_work(kthread_worker* worker, kthread_work* work)
{
    bool ret = false;
    unsigned long flags;

    spin_lock_irqsave(&worker->lock, flags);
    // A linked node means the item is already pending, and the call returns false. An item that is
    // only running is unlinked and can be queued once more.
    if (list_empty(&work->node)) {
        insert_kthread_work(worker, work, &worker->work_list);
        ret = true;
    }
    spin_unlock_irqrestore(&worker->lock, flags);
    return ret;
}

// Waits by queueing a private marker item right behind the target and sleeping until the worker
// reaches it. An item that was never queued has no worker, so there is nothing to wait for.
void flush_kthread_work(kthread_work* work)
{
    kthread_flush_work fwork;
    init_kthread_work(&fwork.work, kthread_flush_work_fn);
    init_completion(&fwork.done);
    kthread_worker* worker;
    bool noop = false;

retry:
    worker = work->worker;
    if (!worker)
        return;

    spin_lock_irq(&worker->lock);
    // The item may have moved to another worker meanwhile.
    if (work->worker != worker) {
        spin_unlock_irq(&worker->lock);
        goto retry;
    }

    // Flushing A in the queue A, B gives A, marker, B. If the item is running instead, the marker
    // goes to the front and runs next; if neither holds, the item has finished.
    if (!list_empty(&work->node))
        insert_kthread_work(worker, &fwork.work, work->node.next);
    else if (worker->current_work == work)
        insert_kthread_work(worker, &fwork.work, worker->work_list.next);
    else
        noop = true;

    spin_unlock_irq(&worker->lock);

    if (!noop)
        wait_for_completion(&fwork.done);
}

void flush_kthread_worker(kthread_worker* worker)
{
    kthread_flush_work fwork;
    init_kthread_work(&fwork.work, kthread_flush_work_fn);
    init_completion(&fwork.done);
    // The marker joins the tail, so the wait covers what was queued earlier and not what comes
    // later. Calling this from the worker's own thread would wait for itself.
    queue_kthread_work(worker, &fwork.work);
    wait_for_completion(&fwork.done);
}

}  // extern "C"
