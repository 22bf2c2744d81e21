// Kernel threads: creation, stopping before and after running, parking,
// names, thread workers; and the order in which a thread's pending signals
// are taken.
#include <drelm/ktest.h>
#include <drelm/completion.h>
#include <drelm/kmod.h>
#include <drelm/kthread.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/errno.h>
#include <drelm/string.h>
#include <drelm/timer.h>

namespace {

int ran;

int set_ran(void*)
{
    ran = 1;
    return 7;
}

volatile int started;

int wait_for_stop(void*)
{
    started = 1;
    while (!kthread_should_stop())
        schedule_timeout_interruptible(1);
    return 42;
}

volatile int laps;

int lap_counter(void*)
{
    while (!kthread_should_stop()) {
        if (kthread_should_park()) {
            kthread_parkme();
            continue;
        }
        laps = laps + 1;
        schedule_timeout_interruptible(1);
    }
    return 0;
}

int work_runs;
void count_work(kthread_work*) { work_runs++; }

}  // namespace

KTEST_STAGE(KTEST_LATE, kthread, stop_before_first_run)
{
    ran = 0;
    task_struct* t = kthread_create(set_ran, nullptr, "ktest-never");
    KASSERT_FALSE(IS_ERR(t));
    // Never woken: stopping it does not run the function.
    KEXPECT_EQ(kthread_stop(t), -EINTR);
    KEXPECT_EQ(ran, 0);
}

KTEST_STAGE(KTEST_LATE, kthread, stop_returns_the_result)
{
    started = 0;
    task_struct* t = kthread_run(wait_for_stop, nullptr, "ktest-%d", 42);
    KASSERT_FALSE(IS_ERR(t));
    // Stopped only once it runs its function, it reports the function's
    // result (before that it would report -EINTR).
    while (!started)
        msleep(1);
    KEXPECT_STREQ(t->exe_name, "ktest-42");
    KEXPECT_TRUE(t->task_flags & TSKF_KTHREAD);
    KEXPECT_EQ(kthread_stop(t), 42);
}

KTEST_STAGE(KTEST_LATE, kthread, long_names_are_cut)
{
    task_struct* t = kthread_create(wait_for_stop, nullptr, "%s", "a-thread-name-longer-than-fifteen");
    KASSERT_FALSE(IS_ERR(t));
    KEXPECT_EQ(strlen(t->exe_name), 15u);
    KEXPECT_STREQ(t->exe_name, "a-thread-name-l");
    kthread_stop(t);
}

KTEST_STAGE(KTEST_LATE, kthread, park_and_unpark)
{
    laps = 0;
    task_struct* t = kthread_run(lap_counter, nullptr, "ktest-park");
    KASSERT_FALSE(IS_ERR(t));
    msleep(20);
    KEXPECT_EQ(kthread_park(t), 0);
    int parked_at = laps;
    msleep(30);
    KEXPECT_EQ(laps, parked_at);
    KEXPECT_EQ(t->run_state, (long)TASK_PARKED);
    // Parking a parked thread returns at once.
    KEXPECT_EQ(kthread_park(t), 0);
    kthread_unpark(t);
    msleep(30);
    KEXPECT_GT(laps, parked_at);
    // Unparking a running thread only clears the request.
    kthread_unpark(t);
    KEXPECT_EQ(kthread_stop(t), 0);
}

KTEST_STAGE(KTEST_LATE, kthread, worker_runs_items_once)
{
    kthread_worker w;
    init_kthread_worker(&w);
    kthread_work a, idle;
    init_kthread_work(&a, count_work);
    init_kthread_work(&idle, count_work);
    work_runs = 0;

    // Queued before the worker thread exists; a second queueing of a
    // pending item is refused.
    KEXPECT_TRUE(queue_kthread_work(&w, &a));
    KEXPECT_FALSE(queue_kthread_work(&w, &a));
    // An item that was never queued needs no flush.
    flush_kthread_work(&idle);

    task_struct* t = kthread_run(kthread_worker_fn, &w, "ktest-worker");
    KASSERT_FALSE(IS_ERR(t));
    flush_kthread_worker(&w);
    KEXPECT_EQ(work_runs, 1);
    KEXPECT_TRUE(queue_kthread_work(&w, &a));
    flush_kthread_work(&a);
    KEXPECT_EQ(work_runs, 2);
    KEXPECT_EQ(kthread_stop(t), 0);
    KEXPECT_EQ(w.task, nullptr);
}

namespace {

DECLARE_COMPLETION(signals_done);

// Sends a batch of signals to a thread that blocks them all, then takes
// them one by one.
int signal_order_thread(void* data)
{
    ktest_ctx* __ktest = static_cast<ktest_ctx*>(data);
    const int sigs[] = {SIGUSR2, SIGUSR1, SIGSEGV, SIGRTMIN + 8, SIGRTMIN + 3};
    for (int s : sigs)
        allow_signal(s);

    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, nullptr);

    send_sig(SIGUSR2, current, 1);
    send_sig(SIGUSR1, current, 1);
    send_sig(SIGUSR1, current, 1);  // not queued twice
    send_sig(SIGRTMIN + 8, current, 1);
    send_sig(SIGRTMIN + 8, current, 1);  // real-time: queued twice
    send_sig(SIGRTMIN + 3, current, 1);
    send_sig(SIGSEGV, current, 1);

    // Synchronous signals first, then by number.  The mask names what
    // must stay queued: nothing here.
    const int expected[] = {SIGSEGV, SIGUSR1, SIGUSR2, SIGRTMIN + 3, SIGRTMIN + 8, SIGRTMIN + 8, 0};
    siginfo info;
    sigset_t none;
    sigemptyset(&none);
    for (int e : expected) {
        spin_lock_irq(&current->sig_handlers->siglock);
        int got = dequeue_signal(current, &none, &info);
        spin_unlock_irq(&current->sig_handlers->siglock);
        KEXPECT_EQ(got, e);
    }
    KEXPECT_FALSE(signal_pending(current));
    complete(&signals_done);
    while (!kthread_should_stop())
        schedule_timeout_interruptible(1);
    return 0;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, signals, dequeue_order)
{
    reinit_completion(&signals_done);
    task_struct* t = kthread_run(signal_order_thread, __ktest, "ktest-sig");
    KASSERT_FALSE(IS_ERR(t));
    wait_for_completion(&signals_done);
    KEXPECT_EQ(kthread_stop(t), 0);
}

KTEST(signals, set_operations)
{
    struct {
        int add[3];
        int test;
        bool member;
    } cases[] = {
        {{1, 2, 3}, 2, true},      {{1, 0, 0}, 2, false},       {{32, 33, 0}, 33, true},
        {{64, 0, 0}, 64, true},    {{65, 128, 0}, 128, true},   {{65, 0, 0}, 64, false},
    };
    for (auto& c : cases) {
        sigset_t s;
        sigemptyset(&s);
        for (int sig : c.add)
            if (sig)
                sigaddset(&s, sig);
        KEXPECT_EQ((bool)sigismember(&s, c.test), c.member);
        sigdelset(&s, c.test);
        KEXPECT_FALSE(sigismember(&s, c.test));
    }
    sigset_t a, b, r;
    siginitset(&a, sigmask(SIGINT) | sigmask(SIGTERM));
    siginitset(&b, sigmask(SIGTERM) | sigmask(SIGHUP));
    sigandsets(&r, &a, &b);
    KEXPECT_TRUE(sigismember(&r, SIGTERM));
    KEXPECT_FALSE(sigismember(&r, SIGINT));
    sigorsets(&r, &a, &b);
    KEXPECT_TRUE(sigismember(&r, SIGHUP) && sigismember(&r, SIGINT));
    sigandnsets(&r, &a, &b);
    KEXPECT_TRUE(sigismember(&r, SIGINT));
    KEXPECT_FALSE(sigismember(&r, SIGTERM));
    sigemptyset(&r);
    KEXPECT_TRUE(sigisemptyset(&r));
}

KTEST_STAGE(KTEST_LATE, kmod, requests_fail_cleanly_without_a_loader)
{
    bool enabled = usermodehelper_read_trylock() == 0;
    if (enabled)
        usermodehelper_read_unlock();
    __usermodehelper_set_disable_depth(2);
    KEXPECT_EQ(request_module("no-such-module"), -EBUSY);
    KEXPECT_EQ(__usermodehelper_disable(0), -EINVAL);

    __usermodehelper_set_disable_depth(0);
    KEXPECT_EQ(request_module("no-such-module"), -ENOENT);
    KEXPECT_EQ(request_module_nowait("no-such-module"), -ENOENT);
    const char* long_name = "a-module-name-that-is-far-too-long-for-the-sixty-byte-field-of-module-names";
    KEXPECT_EQ(request_module("%s", long_name), -ENAMETOOLONG);
    char* argv[] = {const_cast<char*>("x"), nullptr};
    char* envp[] = {nullptr};
    KEXPECT_EQ(call_usermodehelper(nullptr, argv, envp, 2), -EINVAL);
    KEXPECT_EQ(call_usermodehelper(const_cast<char*>(""), argv, envp, 2), 0);
    __usermodehelper_set_disable_depth(enabled ? 0 : 2);
}
