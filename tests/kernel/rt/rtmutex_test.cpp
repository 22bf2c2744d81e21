// Priority-inheritance mutexes driven by kernel threads on one CPU: the
// owner-word states of trylock and a contended unlock, deadlock detection
// across a chain of two locks, the depth limit of the boosting walk and its
// message, and timed locks that give up.
#include <drelm/ktest.h>
#include <drelm/completion.h>
#include <drelm/cpumask.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/hrtimer.h>
#include <drelm/kthread.h>
#include <drelm/ktime.h>
#include <drelm/plist.h>
#include <drelm/rtmutex.h>
#include <drelm/sched.h>
#include <drelm/time.h>
#include <drelm/timekeeping.h>
#include <drelm/timer.h>
#include <drelm/sprintf.h>
#include "../klog.h"
#include <drelm/sched_policy.h>

namespace {

// A kernel thread that takes `first` (when given), says so, then takes
// `second` and lets both go again.
struct locker {
    rt_mutex* first;
    rt_mutex* second;
    completion holds_first;
    completion done;
    int rt_prio;  // 0: the fair class
};

int locker_fn(void* data)
{
    locker* l = static_cast<locker*>(data);
    if (l->first)
        rt_mutex_lock(l->first);
    complete(&l->holds_first);
    rt_mutex_lock(l->second);
    rt_mutex_unlock(l->second);
    if (l->first)
        rt_mutex_unlock(l->first);
    complete(&l->done);
    return 0;
}

// Everything runs on the caller's CPU, so a woken thread runs only when
// the caller sleeps: the owner word can be read between the two.
task_struct* start_locker(locker* l, rt_mutex* first, rt_mutex* second, int rt_prio, const char* name)
{
    l->first = first;
    l->second = second;
    l->rt_prio = rt_prio;
    init_completion(&l->holds_first);
    init_completion(&l->done);
    task_struct* k = kthread_create(locker_fn, l, "%s", name);
    if (IS_ERR(k))
        return nullptr;
    set_cpus_allowed_ptr(k, cpumask_of(smp_processor_id()));
    if (rt_prio) {
        sched_param sp = {rt_prio};
        sched_setscheduler_nocheck(k, SCHED_FIFO, &sp);
    }
    wake_up_process(k);
    return k;
}

// Sleeps until `lock` has a waiter (the locker has blocked on it).
bool wait_for_waiter(rt_mutex* lock)
{
    for (int i = 0; i < 1000; i++) {
        if (!plist_head_empty(&lock->wait_list))
            return true;
        msleep(1);
    }
    return false;
}

struct [[nodiscard]] pinned {
    cpumask saved;
    pinned() : saved(current->cpus_allowed) { set_cpus_allowed_ptr(current, cpumask_of(smp_processor_id())); }
    ~pinned() { set_cpus_allowed_ptr(current, &saved); }
};

}  // namespace

KTEST_STAGE(KTEST_LATE, rtmutex, owner_word_states)
{
    pinned pin;
    static rt_mutex lock;
    rt_mutex_init(&lock);

    KEXPECT_EQ(rt_mutex_trylock(&lock), 1);
    KEXPECT_EQ(lock.owner, (unsigned long)current);
    // The owner's own trylock fails and leaves the word alone.
    KEXPECT_EQ(rt_mutex_trylock(&lock), 0);
    KEXPECT_EQ(lock.owner, (unsigned long)current);

    static locker waiter;
    KASSERT_TRUE(start_locker(&waiter, nullptr, &lock, 0, "ktest-rtm-wait"));
    KASSERT_TRUE(wait_for_waiter(&lock));
    KEXPECT_EQ(lock.owner, (unsigned long)current | RT_MUTEX_HAS_WAITERS);

    // Handed over, not yet taken: no owner, only the waiters bit.
    rt_mutex_unlock(&lock);
    KEXPECT_EQ(lock.owner, RT_MUTEX_HAS_WAITERS);
    wait_for_completion(&waiter.done);
    KEXPECT_EQ(lock.owner, 0ul);
    rt_mutex_destroy(&lock);
}

KTEST_STAGE(KTEST_LATE, rtmutex, deadlock_detected_across_chain)
{
    pinned pin;
    static rt_mutex l1, l2;
    rt_mutex_init(&l1);
    rt_mutex_init(&l2);

    // We hold L1; B holds L2 and blocks on L1; taking L2 closes the cycle.
    rt_mutex_lock(&l1);
    static locker b;
    task_struct* bt = start_locker(&b, &l2, &l1, 0, "ktest-rtm-b");
    KASSERT_TRUE(bt);
    wait_for_completion(&b.holds_first);
    KASSERT_TRUE(wait_for_waiter(&l1));

    KEXPECT_EQ(rt_mutex_lock_interruptible(&l2, 1), -EDEADLK);
    KEXPECT_TRUE(current->pi_blocked_on == nullptr);
    KEXPECT_TRUE(plist_head_empty(&l2.wait_list));
    KEXPECT_EQ(l2.owner, (unsigned long)bt);

    rt_mutex_unlock(&l1);
    wait_for_completion(&b.done);
    KEXPECT_EQ(l1.owner, 0ul);
    KEXPECT_EQ(l2.owner, 0ul);
}

KTEST_STAGE(KTEST_LATE, rtmutex, depth_limit_stops_boost_and_reports_once_per_limit)
{
    pinned pin;
    // We hold L1, fair B holds L2 and waits for L1, real-time C waits for
    // L2: the walk from B reaches us at depth 2.
    static const struct {
        int limit;
        bool reported;
        bool boosted;
    } cases[] = {
        {1, true, true},    // B handled at depth 1 boosts us; depth 2 hits the limit
        {1, false, true},   // same limit: no second message
        {0, true, false},   // a new limit is reported; nothing beyond B is boosted
        {1024, false, true},
    };
    int saved = max_lock_depth;
    for (const auto& c : cases) {
        static rt_mutex l1, l2;
        rt_mutex_init(&l1);
        rt_mutex_init(&l2);
        max_lock_depth = c.limit;
        rt_mutex_lock(&l1);
        static locker b, cl;
        KASSERT_TRUE(start_locker(&b, &l2, &l1, 0, "ktest-rtm-b"));
        wait_for_completion(&b.holds_first);
        KASSERT_TRUE(wait_for_waiter(&l1));

        u64 mark = klog_mark();
        KASSERT_TRUE(start_locker(&cl, nullptr, &l2, 50, "ktest-rtm-c"));
        KASSERT_TRUE(wait_for_waiter(&l2));
        msleep(5);
        int c_prio = MAX_RT_PRIO - 1 - 50;
        char text[48];
        snprintf(text, sizeof text, "Maximum lock depth %d reached task", c.limit);
        KEXPECT_EQ(klog_has(mark, text), c.reported);
        KEXPECT_EQ(current->prio, c.boosted ? c_prio : current->normal_prio);

        rt_mutex_unlock(&l1);
        KEXPECT_EQ(current->prio, current->normal_prio);
        wait_for_completion(&b.done);
        wait_for_completion(&cl.done);
        KEXPECT_EQ(l1.owner | l2.owner, 0ul);
    }
    max_lock_depth = saved;
}

KTEST_STAGE(KTEST_LATE, rtmutex, timed_lock_gives_up_at_deadline)
{
    pinned pin;
    static rt_mutex lock;
    rt_mutex_init(&lock);
    static locker holder;
    static completion release;
    init_completion(&release);
    // A holder that keeps the lock until told.
    holder.second = &lock;
    init_completion(&holder.done);
    task_struct* k = kthread_create(
        [](void*) -> int {
            rt_mutex_lock(&lock);
            complete(&holder.done);
            wait_for_completion(&release);
            rt_mutex_unlock(&lock);
            return 0;
        },
        nullptr, "ktest-rtm-hold");
    KASSERT_TRUE(!IS_ERR(k));
    wake_up_process(k);
    wait_for_completion(&holder.done);

    // A deadline already behind us and one a little ahead: both give up
    // with the waiter gone and the holder's ownership untouched.
    static const bool deadline_passed[] = {true, false};
    for (bool past : deadline_passed) {
        hrtimer_sleeper to;
        hrtimer_init_on_stack(&to.timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
        hrtimer_init_sleeper(&to, current);
        ktime_t now = ktime_get();
        hrtimer_set_expires(&to.timer, past ? ktime_sub(now, ktime_set(0, 1000000)) : ktime_add(now, ktime_set(0, 3000000)));
        KEXPECT_EQ(rt_mutex_timed_lock(&lock, &to, 0), -ETIMEDOUT);
        KEXPECT_TRUE(current->pi_blocked_on == nullptr);
        KEXPECT_TRUE(plist_head_empty(&lock.wait_list));
        KEXPECT_EQ(lock.owner, (unsigned long)k);
    }
    complete(&release);
    msleep(5);
    KEXPECT_EQ(lock.owner, 0ul);
}
