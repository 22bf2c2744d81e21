// Wait queues and completions on the paths that need no second thread: the
// wake-up walk with exclusive counts, callback removal, and completions
// whose events are already there.
#include <drelm/ktest.h>
#include <drelm/completion.h>
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/sched.h>
#include <drelm/wait.h>

// A wait entry whose callback records the order of its calls.
struct probe {
    wait_queue wait;
    int id;
    int accept;  // what the callback answers
};

static int calls[8];
static int ncalls;

static int probe_wake(wait_queue* w, unsigned, int, void*)
{
    probe* p = container_of(w, probe, wait);
    if (ncalls < 8)
        calls[ncalls++] = p->id;
    return p->accept;
}

static void probe_init(probe* p, int id, int accept)
{
    init_waitqueue_func_entry(&p->wait, probe_wake);
    p->id = id;
    p->accept = accept;
}

KTEST(waitqueue, exclusive_counts)
{
    struct {
        int nr_exclusive;
        int accept_first_exclusive;
        int expected_calls;
        int order[4];
    } const cases[] = {
        // Non-exclusive waiters sit at the front: all of them, then the
        // older exclusive one.
        {1, 1, 3, {2, 1, 3}},
        {0, 1, 4, {2, 1, 3, 4}},
        {2, 1, 4, {2, 1, 3, 4}},
        // A callback that declines does not use up the count.
        {1, 0, 4, {2, 1, 3, 4}},
    };
    for (const auto& c : cases) {
        DECLARE_WAIT_QUEUE_HEAD(q);
        probe p[4];
        probe_init(&p[0], 1, 1);
        probe_init(&p[1], 2, 1);
        probe_init(&p[2], 3, c.accept_first_exclusive);
        probe_init(&p[3], 4, 1);
        add_wait_queue(&q, &p[0].wait);
        add_wait_queue(&q, &p[1].wait);
        add_wait_queue_exclusive(&q, &p[2].wait);
        add_wait_queue_exclusive(&q, &p[3].wait);
        KEXPECT_EQ(p[2].wait.flags & WQ_FLAG_EXCLUSIVE, (unsigned)WQ_FLAG_EXCLUSIVE);
        ncalls = 0;
        __wake_up(&q, TASK_NORMAL, c.nr_exclusive, nullptr);
        KEXPECT_EQ(ncalls, c.expected_calls);
        for (int i = 0; i < c.expected_calls && i < ncalls; i++)
            KEXPECT_EQ(calls[i], c.order[i]);
        for (auto& e : p)
            remove_wait_queue(&q, &e.wait);
        KEXPECT_FALSE(waitqueue_active(&q));
        KEXPECT_EQ(p[0].wait.task_list.next, LIST_POISON1);
    }
}

static int remove_self(wait_queue* w, unsigned, int, void*)
{
    list_del_init(&w->task_list);
    return 1;
}

KTEST(waitqueue, finish_wait_after_callback_removal)
{
    DECLARE_WAIT_QUEUE_HEAD(q);
    wait_queue w;
    init_waitqueue_func_entry(&w, remove_self);
    prepare_to_wait(&q, &w, TASK_UNINTERRUPTIBLE);
    KEXPECT_EQ(current->run_state, (long)TASK_UNINTERRUPTIBLE);
    KEXPECT_TRUE(waitqueue_active(&q));
    // A second prepare does not queue the entry twice.
    prepare_to_wait(&q, &w, TASK_INTERRUPTIBLE);
    KEXPECT_EQ(q.task_list.next->next, &q.task_list);
    __wake_up(&q, TASK_NORMAL, 1, nullptr);
    KEXPECT_FALSE(waitqueue_active(&q));
    // The entry is self-linked now, so finish_wait must not take the lock:
    // hold it to prove that.
    spin_lock(&q.lock);
    finish_wait(&q, &w);
    spin_unlock(&q.lock);
    KEXPECT_EQ(current->run_state, (long)TASK_RUNNING);
}

// What the synchronous wake-up hands the callback: the sync hint only when
// a count of exclusive waiters is given, and the caller's key.
static int seen_flags, seen_calls;
static void* seen_key;

static int record_wake(wait_queue*, unsigned, int flags, void* key)
{
    seen_flags = flags;
    seen_key = key;
    seen_calls++;
    return 1;
}

KTEST(waitqueue, sync_wake_flags_and_key)
{
    int token;
    struct {
        int nr_exclusive;
        int flags;
    } const cases[] = {{1, WF_SYNC}, {2, WF_SYNC}, {0, 0}};
    for (const auto& c : cases) {
        DECLARE_WAIT_QUEUE_HEAD(q);
        wait_queue w;
        init_waitqueue_func_entry(&w, record_wake);
        add_wait_queue(&q, &w);
        seen_flags = -1;
        seen_calls = 0;
        __wake_up_sync_key(&q, TASK_NORMAL, c.nr_exclusive, &token);
        KEXPECT_EQ(seen_calls, 1);
        KEXPECT_EQ(seen_flags, c.flags);
        KEXPECT_EQ(seen_key, (void*)&token);
        // A null head is refused before anything is touched.
        __wake_up_sync_key(nullptr, TASK_NORMAL, c.nr_exclusive, &token);
        KEXPECT_EQ(seen_calls, 1);
        remove_wait_queue(&q, &w);
    }
}

// Completion waits run with interrupts enabled, as their callers do.
KTEST_STAGE(KTEST_CORE, completion, events_counted_before_waiting)
{
    DECLARE_COMPLETION(x);
    KEXPECT_FALSE(completion_done(&x));
    KEXPECT_FALSE(try_wait_for_completion(&x));
    complete(&x);
    complete(&x);
    complete(&x);
    KEXPECT_TRUE(completion_done(&x));
    // Each wait consumes one event without sleeping.
    wait_for_completion(&x);
    KEXPECT_EQ(wait_for_completion_timeout(&x, 5), 5ul);
    KEXPECT_EQ(wait_for_completion_interruptible(&x), 0);
    KEXPECT_FALSE(completion_done(&x));
    // A timed wait that finds its event returns at least 1, even with no
    // time left.
    complete(&x);
    KEXPECT_EQ(wait_for_completion_timeout(&x, 0), 1ul);
}

KTEST_STAGE(KTEST_CORE, completion, complete_all_lets_every_wait_through)
{
    DECLARE_COMPLETION(x);
    complete_all(&x);
    for (int i = 0; i < 5; i++)
        KEXPECT_TRUE(try_wait_for_completion(&x));
    KEXPECT_EQ(x.done, 0x7fffffffu - 5);
}

KTEST_STAGE(KTEST_CORE, completion, signals_end_waits_that_would_sleep)
{
    DECLARE_COMPLETION(x);
    set_tsk_thread_flag(current, TIF_SIGPENDING);
    KEXPECT_EQ(wait_for_completion_interruptible(&x), -ERESTARTSYS);
    KEXPECT_EQ(wait_for_completion_interruptible_timeout(&x, 10), (long)-ERESTARTSYS);
    current->private_pending.signal.sig[0] |= 1ul << (SIGKILL - 1);
    KEXPECT_EQ(wait_for_completion_killable(&x), -ERESTARTSYS);
    // With the event there the signal does not matter.
    complete(&x);
    KEXPECT_EQ(wait_for_completion_interruptible(&x), 0);
    current->private_pending.signal.sig[0] &= ~(1ul << (SIGKILL - 1));
    clear_tsk_thread_flag(current, TIF_SIGPENDING);
    KEXPECT_FALSE(waitqueue_active(&x.wait));
}
