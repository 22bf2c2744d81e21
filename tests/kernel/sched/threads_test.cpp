// Scheduling with real threads on both CPUs: wake-ups across CPUs, sleeping
// locks under contention, and CPU shares between nice levels.
#include <drelm/ktest.h>
#include <drelm/completion.h>
#include <drelm/cpumask.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/mutex.h>
#include <drelm/pid.h>
#include <drelm/rcupdate.h>
#include <drelm/rwsem.h>
#include <drelm/sched.h>
#include <drelm/semaphore.h>
#include <drelm/timer.h>
#include <drelm/wait.h>

#define SHARE_FS_FILES_SIGHAND 0x0e00

// Starts fn(arg) in a kernel thread placed on cpu.  The thread parks for
// good when fn returns, so that no exit path is needed.
struct thread_start {
    void (*fn)(void*);
    void* arg;
};
static thread_start starts[32];
static int nstarts;

static int thread_body(void* data)
{
    thread_start* s = static_cast<thread_start*>(data);
    s->fn(s->arg);
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        schedule();
    }
}

// The other CPU when it is up, else this one: the tests then still check
// sleeping and waking, without the second CPU.
static int other_cpu(void) { return num_online_cpus() > 1 ? 1 : 0; }

static task_struct* spawn_on(int cpu, void (*fn)(void*), void* arg)
{
    if (!cpu_online(cpu))
        cpu = 0;
    if (nstarts == ARRAY_SIZE(starts))
        return nullptr;
    thread_start* s = &starts[nstarts++];
    s->fn = fn;
    s->arg = arg;
    cpumask saved = current->cpus_allowed;
    // The child inherits the mask and is placed on an allowed CPU when it
    // first becomes runnable.
    set_cpus_allowed_ptr(current, cpumask_of(cpu));
    pid_t pid = kernel_thread(thread_body, s, SHARE_FS_FILES_SIGHAND);
    set_cpus_allowed_ptr(current, &saved);
    if (pid < 0)
        return nullptr;
    rcu_read_lock();
    task_struct* p = find_task_by_vpid(pid);
    rcu_read_unlock();
    return p;
}

struct pingpong {
    completion ping, pong;
    int rounds;
    int cpu_seen;
};

static void pong_thread(void* arg)
{
    pingpong* pp = static_cast<pingpong*>(arg);
    pp->cpu_seen = smp_processor_id();
    for (int i = 0; i < pp->rounds; i++) {
        wait_for_completion(&pp->ping);
        complete(&pp->pong);
    }
}

KTEST_STAGE(KTEST_LATE, threads, completions_ping_pong_across_cpus)
{
    static pingpong pp;
    init_completion(&pp.ping);
    init_completion(&pp.pong);
    pp.rounds = 200;
    pp.cpu_seen = -1;
    KASSERT_TRUE(spawn_on(other_cpu(), pong_thread, &pp));
    int answered = 0;
    for (int i = 0; i < pp.rounds; i++) {
        complete(&pp.ping);
        if (wait_for_completion_timeout(&pp.pong, 1000) == 0)
            break;
        answered++;
    }
    KEXPECT_EQ(answered, pp.rounds);
    KEXPECT_EQ(pp.cpu_seen, other_cpu());
}

struct counter_job {
    mutex* lock;
    semaphore* sem;
    rw_semaphore* rwsem;
    volatile int* shared;
    int iterations;
    atomic_t* inside;
    int max_inside;
    completion done;
};

static void hold_briefly(void)
{
    for (int i = 0; i < 50; i++)
        barrier();
}

static void mutex_worker(void* arg)
{
    counter_job* j = static_cast<counter_job*>(arg);
    for (int i = 0; i < j->iterations; i++) {
        mutex_lock(j->lock);
        int v = *j->shared;
        hold_briefly();
        *j->shared = v + 1;
        mutex_unlock(j->lock);
        if (i % 64 == 0)
            cond_resched();
    }
    complete(&j->done);
}

KTEST_STAGE(KTEST_LATE, threads, mutex_excludes_across_cpus)
{
    static DEFINE_MUTEX(lock);
    static volatile int shared;
    static counter_job jobs[3];
    shared = 0;
    for (int i = 0; i < 3; i++) {
        jobs[i] = {};
        jobs[i].lock = &lock;
        jobs[i].shared = &shared;
        jobs[i].iterations = 3000;
        init_completion(&jobs[i].done);
        KASSERT_TRUE(spawn_on(i % 2, mutex_worker, &jobs[i]));
    }
    for (auto& j : jobs)
        KEXPECT_NE(wait_for_completion_timeout(&j.done, 20000), 0ul);
    KEXPECT_EQ(shared, 9000);
    KEXPECT_EQ(atomic_read(&lock.count), 1);
    KEXPECT_TRUE(list_empty(&lock.wait_list));
}

// A holder that sleeps with the mutex held and takes it again at once after
// each release, with no point in between where it could be preempted (a
// task looping over a call that holds the lock across I/O): a waiter on its
// CPU is woken at each release but runs only once the holder sleeps again,
// and a waiter on the other CPU, queued behind that one, is never woken.
// Each must still get the mutex while the holder goes on.
struct mutex_hog {
    mutex* lock;
    bool stop;
    int rounds;
    completion done;
};

static void mutex_hog_body(void* arg)
{
    mutex_hog* h = static_cast<mutex_hog*>(arg);
    while (!READ_ONCE(h->stop)) {
        mutex_lock(h->lock);
        schedule_timeout_uninterruptible(1);
        mutex_unlock(h->lock);
        WRITE_ONCE(h->rounds, h->rounds + 1);
    }
    complete(&h->done);
}

static void mutex_take_once(void* arg)
{
    counter_job* j = static_cast<counter_job*>(arg);
    mutex_lock(j->lock);
    mutex_unlock(j->lock);
    complete(&j->done);
}

// How many of the first n takers are queued on the mutex or have had it.
static int waiting_or_done(mutex* lock, counter_job* takers, int n)
{
    int count = 0;
    spin_lock(&lock->wait_lock);
    for (list_head* p = lock->wait_list.next; p != &lock->wait_list; p = p->next)
        count++;
    spin_unlock(&lock->wait_lock);
    for (int i = 0; i < n; i++)
        count += completion_done(&takers[i].done);
    return count;
}

KTEST_STAGE(KTEST_LATE, threads, mutex_waiters_not_starved_by_a_retaking_holder)
{
    static DEFINE_MUTEX(lock);
    static mutex_hog hog;
    static counter_job takers[2];
    hog = {};
    hog.lock = &lock;
    init_completion(&hog.done);
    KASSERT_TRUE(spawn_on(other_cpu(), mutex_hog_body, &hog));
    while (READ_ONCE(hog.rounds) < 2)
        msleep(1);
    // The first waiter shares the holder's CPU; the second queues behind it.
    const int cpus[2] = {other_cpu(), 0};
    for (int i = 0; i < 2; i++) {
        takers[i] = {};
        takers[i].lock = &lock;
        init_completion(&takers[i].done);
        KASSERT_TRUE(spawn_on(cpus[i], mutex_take_once, &takers[i]));
        while (waiting_or_done(&lock, takers, i + 1) <= i)
            msleep(1);
    }
    bool took[2];
    for (int i = 0; i < 2; i++)
        took[i] = wait_for_completion_timeout(&takers[i].done, 2000) != 0;
    KEXPECT_TRUE(took[0]);
    KEXPECT_TRUE(took[1]);
    // Once the holder stops, a starved taker gets the mutex after all.
    WRITE_ONCE(hog.stop, true);
    KEXPECT_NE(wait_for_completion_timeout(&hog.done, 2000), 0ul);
    for (int i = 0; i < 2; i++)
        if (!took[i])
            KEXPECT_NE(wait_for_completion_timeout(&takers[i].done, 2000), 0ul);
    KEXPECT_EQ(atomic_read(&lock.count), 1);
    KEXPECT_TRUE(list_empty(&lock.wait_list));
}

static void note_inside(counter_job* j)
{
    int n = atomic_inc_return(j->inside);
    if (n > j->max_inside)
        j->max_inside = n;
    hold_briefly();
    atomic_dec(j->inside);
}

static void semaphore_worker(void* arg)
{
    counter_job* j = static_cast<counter_job*>(arg);
    for (int i = 0; i < j->iterations; i++) {
        down(j->sem);
        note_inside(j);
        up(j->sem);
        if (i % 64 == 0)
            cond_resched();
    }
    complete(&j->done);
}

KTEST_STAGE(KTEST_LATE, threads, semaphore_bounds_the_holders)
{
    static semaphore sem;
    static atomic_t inside;
    static counter_job jobs[4];
    sema_init(&sem, 2);
    atomic_set(&inside, 0);
    for (int i = 0; i < 4; i++) {
        jobs[i] = {};
        jobs[i].sem = &sem;
        jobs[i].inside = &inside;
        jobs[i].iterations = 2000;
        init_completion(&jobs[i].done);
        KASSERT_TRUE(spawn_on(i % 2, semaphore_worker, &jobs[i]));
    }
    int max_inside = 0;
    for (auto& j : jobs) {
        KEXPECT_NE(wait_for_completion_timeout(&j.done, 20000), 0ul);
        if (j.max_inside > max_inside)
            max_inside = j.max_inside;
    }
    KEXPECT_LE(max_inside, 2);
    KEXPECT_EQ(sem.count, 2u);
}

static void rwsem_writer(void* arg)
{
    counter_job* j = static_cast<counter_job*>(arg);
    for (int i = 0; i < j->iterations; i++) {
        down_write(j->rwsem);
        note_inside(j);
        int v = *j->shared;
        hold_briefly();
        *j->shared = v + 1;
        up_write(j->rwsem);
        if (i % 64 == 0)
            cond_resched();
    }
    complete(&j->done);
}

static void rwsem_reader(void* arg)
{
    counter_job* j = static_cast<counter_job*>(arg);
    for (int i = 0; i < j->iterations; i++) {
        down_read(j->rwsem);
        note_inside(j);
        up_read(j->rwsem);
        if (i % 64 == 0)
            cond_resched();
    }
    complete(&j->done);
}

KTEST_STAGE(KTEST_LATE, threads, rwsem_writers_exclude_everyone)
{
    static DECLARE_RWSEM(sem);
    static volatile int shared;
    static atomic_t writers_inside;
    static counter_job writers[2], readers[2];
    shared = 0;
    atomic_set(&writers_inside, 0);
    for (int i = 0; i < 2; i++) {
        writers[i] = {};
        writers[i].rwsem = &sem;
        writers[i].shared = &shared;
        writers[i].inside = &writers_inside;
        writers[i].iterations = 1500;
        init_completion(&writers[i].done);
        readers[i] = writers[i];
        readers[i].iterations = 3000;
        init_completion(&readers[i].done);
        KASSERT_TRUE(spawn_on(i, rwsem_writer, &writers[i]));
        KASSERT_TRUE(spawn_on(1 - i, rwsem_reader, &readers[i]));
    }
    for (auto* group : {writers, readers})
        for (int i = 0; i < 2; i++)
            KEXPECT_NE(wait_for_completion_timeout(&group[i].done, 20000), 0ul);
    KEXPECT_EQ(shared, 3000);
    KEXPECT_EQ(sem.activity, 0);
    KEXPECT_TRUE(list_empty(&sem.wait_list));
}

KTEST_STAGE(KTEST_LATE, threads, wait_event_timeout_and_wake)
{
    static DECLARE_WAIT_QUEUE_HEAD(q);
    static volatile int flag;
    flag = 0;
    unsigned long start = jiffies;
    long left = wait_event_timeout(q, flag != 0, 20);
    KEXPECT_EQ(left, 0l);
    KEXPECT_GE((long)(jiffies - start), 20l);

    struct setter {
        static void run(void*)
        {
            flag = 1;
            wake_up(&q);
        }
    };
    KASSERT_TRUE(spawn_on(other_cpu(), setter::run, nullptr));
    left = wait_event_timeout(q, flag != 0, 5000);
    KEXPECT_GT(left, 0l);
    KEXPECT_EQ(flag, 1);
}

// Two busy threads share CPU 1 by their weights: nice 0 against nice 5 is
// 1024 against 335, about three to one.
struct spinner {
    volatile bool* stop;
    int nice;
    u64 runtime;
    completion done;
};

static void spin_thread(void* arg)
{
    spinner* s = static_cast<spinner*>(arg);
    set_user_nice(current, s->nice);
    while (!*s->stop)
        cond_resched();
    s->runtime = current->se.runtime_total;
    complete(&s->done);
}

KTEST_STAGE(KTEST_LATE, threads, nice_levels_share_by_weight)
{
    static volatile bool stop;
    static spinner s[2];
    stop = false;
    s[0] = {&stop, 0, 0, {}};
    s[1] = {&stop, 5, 0, {}};
    for (auto& sp : s) {
        init_completion(&sp.done);
        KASSERT_TRUE(spawn_on(other_cpu(), spin_thread, &sp));
    }
    unsigned long until = jiffies + 400;
    while (time_before(jiffies, until))
        schedule_timeout_uninterruptible(10);
    stop = true;
    for (auto& sp : s)
        KEXPECT_NE(wait_for_completion_timeout(&sp.done, 5000), 0ul);
    KASSERT_TRUE(s[1].runtime > 0);
    // Bounds, not exact shares: 1024 / 335 is 3.06.
    u64 ratio100 = s[0].runtime * 100 / s[1].runtime;
    KEXPECT_GE(ratio100, 200ull);
    KEXPECT_LE(ratio100, 450ull);
}
