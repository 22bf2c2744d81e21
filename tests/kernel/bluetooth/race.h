// Two sides of a race run one per CPU from one start, one of them delayed
// by a number of loops, so that rounds with different delays sweep the
// sides across each other.
#pragma once

#include <drelm/completion.h>
#include <drelm/kthread.h>
#include <drelm/sched.h>

namespace {

struct race_side {
    void (*fn)(void* arg);
    void* arg;
    int delay;
    completion done;
};

struct race {
    race_side side[2];
    atomic_t ready;
    int go;
};

inline void spin(int loops)
{
    for (int i = 0; i < loops; i++)
        barrier();
}

inline int race_thread(void* p)
{
    auto* r = static_cast<race*>(p);
    int cpu = smp_processor_id();
    race_side& s = r->side[cpu];
    atomic_inc(&r->ready);
    // Yielding, not spinning: the test's own thread may share this CPU and
    // has to run to start the race.
    while (!READ_ONCE(r->go))
        schedule();
    spin(s.delay);
    s.fn(s.arg);
    complete(&s.done);
    return 0;
}

// Runs side 0 on CPU 0 and side 1 on CPU 1 from one start, the side that
// skew names late (positive: side 1) by |skew| loops.  False when either
// has not finished two seconds later: the two are deadlocked.
inline bool run_race(race* r, int skew)
{
    atomic_set(&r->ready, 0);
    WRITE_ONCE(r->go, 0);
    r->side[0].delay = skew < 0 ? -skew : 0;
    r->side[1].delay = skew > 0 ? skew : 0;
    for (int cpu = 0; cpu < 2; cpu++) {
        init_completion(&r->side[cpu].done);
        task_struct* t = kthread_create(race_thread, r, "ktest-race%d", cpu);
        if (IS_ERR(t))
            return false;
        kthread_bind(t, cpu);
        wake_up_process(t);
    }
    while (atomic_read(&r->ready) < 2)
        schedule();
    WRITE_ONCE(r->go, 1);
    bool finished = true;
    for (race_side& s : r->side)
        finished = wait_for_completion_timeout(&s.done, msecs_to_jiffies(2000)) && finished;
    return finished;
}

// Round n's skew between lo and hi loops: 61 steps, visited in an order
// that keeps neighbouring rounds apart, the long run's rounds between
// them.
inline int skew_of(int n, int lo, int hi)
{
    int step = n * 37 % 61, fine = n / 61 % 16;
    return lo + ((hi - lo) * (16 * step + fine)) / (16 * 61);
}

} // namespace
