// The timer wheel with the real tick running: expiry order, never early,
// slack, re-arming and removal, rounding.
#include <drelm/irqflags.h>
#include <drelm/jiffies.h>
#include <drelm/ktest.h>
#include <drelm/preempt.h>
#include <drelm/timer.h>

namespace {

struct fired_rec {
    int order;
    unsigned long at;  // jiffies when the callback ran
};

fired_rec fired[8];
int nr_fired;

void record_fire(unsigned long index)
{
    fired[index].order = nr_fired++;
    fired[index].at = jiffies;
}

// Waits with interrupts enabled until count callbacks ran or the limit
// (in jiffies) passed; true when they all ran.
bool wait_fired(int count, unsigned long limit)
{
    unsigned long end = jiffies + limit;
    while (READ_ONCE(nr_fired) < count && time_before(jiffies, end))
        cpu_relax();
    return READ_ONCE(nr_fired) >= count;
}

}  // namespace

KTEST_STAGE(KTEST_CORE, timer, run_in_expiry_order_and_never_early)
{
    KASSERT_FALSE(irqs_disabled());
    // Offsets in jiffies, deliberately not in order, across the root
    // vector (below 256) and the first cascade vector.  (A timer already due
    // joins the next processed slot in arming order: see the next test.)
    const unsigned long offsets[] = {40, 1, 300, 3, 2, 260, 257};
    constexpr int n = sizeof(offsets) / sizeof(offsets[0]);
    timer_list timers[n];
    unsigned long expires[n];

    nr_fired = 0;
    unsigned long now = jiffies;
    for (int i = 0; i < n; i++) {
        setup_timer(&timers[i], record_fire, i);
        timers[i].slack = 0;
        expires[i] = now + offsets[i];
        KEXPECT_EQ(mod_timer(&timers[i], expires[i]), 0);
    }
    bool all = wait_fired(n, 1000);
    KEXPECT_TRUE(all);
    if (!all) {
        // The timers live on this stack: none may stay armed.
        for (int i = 0; i < n; i++)
            del_timer_sync(&timers[i]);
        return;
    }

    for (int i = 0; i < n; i++) {
        // Not before its time, and soon after it.
        KEXPECT_TRUE(time_after_eq(fired[i].at, expires[i]));
        KEXPECT_TRUE(time_before_eq(fired[i].at, expires[i] + 3));
        KEXPECT_FALSE(timer_pending(&timers[i]));
        for (int j = 0; j < n; j++) {
            if (time_before(expires[i], expires[j]))
                KEXPECT_LT(fired[i].order, fired[j].order);
        }
    }
}

KTEST_STAGE(KTEST_CORE, timer, past_expiry_runs_at_the_next_jiffy)
{
    timer_list t;
    nr_fired = 0;
    setup_timer(&t, record_fire, 0);
    unsigned long now = jiffies;
    mod_timer(&t, now - 100);
    bool ran = wait_fired(1, 100);
    KEXPECT_TRUE(ran);
    del_timer_sync(&t);
    if (ran)
        KEXPECT_TRUE(time_before_eq(fired[0].at, now + 2));
}

KTEST_STAGE(KTEST_CORE, timer, automatic_slack)
{
    struct {
        unsigned long ahead;
        unsigned long max_late;
    } const cases[] = {
        {255, 0},
        {1000, 3},
        {100000, 390},
    };
    for (const auto& c : cases) {
        timer_list t;
        setup_timer(&t, record_fire, 0);
        unsigned long flags;
        // Keep jiffies still between reading it and arming.
        local_irq_save(flags);
        unsigned long want = jiffies + c.ahead;
        mod_timer(&t, want);
        local_irq_restore(flags);
        KEXPECT_TRUE(time_after_eq(t.expires, want));
        KEXPECT_TRUE(time_before_eq(t.expires, want + c.max_late));
        // The limit is rounded down at the highest bit in which it differs
        // from the expiry asked for (which need not be the value of the
        // range with the most trailing zero bits).
        unsigned long limit = want + (c.ahead >= 256 ? c.ahead / 256 : 0);
        if (limit != want) {
            int bit = 31 - __builtin_clzl(want ^ limit);
            KEXPECT_EQ(t.expires, limit & ~((1ul << bit) - 1));
        }
        del_timer(&t);
    }
    // Explicit slack is a bound too.
    timer_list t;
    setup_timer(&t, record_fire, 0);
    set_timer_slack(&t, 7);
    unsigned long want = jiffies + 50;
    mod_timer(&t, want);
    KEXPECT_TRUE(time_after_eq(t.expires, want) && time_before_eq(t.expires, want + 7));
    del_timer(&t);
}

KTEST_STAGE(KTEST_CORE, timer, rearm_and_remove)
{
    timer_list t;
    nr_fired = 0;
    setup_timer(&t, record_fire, 0);
    t.slack = 0;
    unsigned long when = jiffies + 500;

    KEXPECT_EQ(mod_timer_pending(&t, when), 0);  // not armed: nothing happens
    KEXPECT_FALSE(timer_pending(&t));
    KEXPECT_EQ(mod_timer(&t, when), 0);
    KEXPECT_EQ(mod_timer(&t, when), 1);          // same expiry: stays
    KEXPECT_EQ(t.expires, when);
    KEXPECT_EQ(mod_timer(&t, when + 10), 1);
    KEXPECT_EQ(t.expires, when + 10);
    KEXPECT_EQ(mod_timer_pending(&t, when + 20), 1);
    KEXPECT_EQ(mod_timer_pinned(&t, when + 20), 1);
    KEXPECT_EQ(del_timer(&t), 1);
    KEXPECT_FALSE(timer_pending(&t));
    KEXPECT_EQ(t.entry.prev, LIST_POISON2);
    KEXPECT_EQ(del_timer(&t), 0);
    KEXPECT_EQ(try_to_del_timer_sync(&t), 0);
    KEXPECT_EQ(del_timer_sync(&t), 0);

    add_timer_on(&t, smp_processor_id());
    KEXPECT_TRUE(timer_pending(&t));
    KEXPECT_EQ(del_timer_sync(&t), 1);
    KEXPECT_EQ(nr_fired, 0);
}

namespace {
timer_list self_timer;
int self_result = 99;
int self_rearm_result = 99;

void delete_self(unsigned long)
{
    // The callback runs: synchronous removal would have to wait.
    self_result = try_to_del_timer_sync(&self_timer);
    // Re-arming from the callback is allowed.
    self_rearm_result = mod_timer(&self_timer, jiffies + 1000);
    nr_fired++;
}
}  // namespace

KTEST_STAGE(KTEST_CORE, timer, callback_running_is_seen)
{
    nr_fired = 0;
    setup_timer(&self_timer, delete_self, 0);
    mod_timer(&self_timer, jiffies + 1);
    KEXPECT_TRUE(wait_fired(1, 100));
    KEXPECT_EQ(self_result, -1);
    KEXPECT_EQ(self_rearm_result, 0);
    KEXPECT_TRUE(timer_pending(&self_timer));
    KEXPECT_EQ(del_timer_sync(&self_timer), 1);
}

KTEST_STAGE(KTEST_CORE, timer, rounding_to_whole_seconds)
{
    // A base far enough ahead that every result lies in the future.
    unsigned long base = (jiffies + 100000) / 1000 * 1000;
    struct {
        unsigned long rem;
        int cpu;
        long down, up;  // results relative to base
    } const cases[] = {
        {249, 0, 0, 1000},
        {250, 0, 1000, 1000},
        {246, 1, -3, 997},  // the 3-jiffy skew of CPU 1 moves the threshold
        {247, 1, 997, 997},
        {0, 0, 0, 1000},
        {1, 0, 0, 1000},
        {999, 1, 997, 1997},
    };
    for (const auto& c : cases) {
        KEXPECT_EQ((long)(__round_jiffies(base + c.rem, c.cpu) - base), c.down);
        KEXPECT_EQ((long)(__round_jiffies_up(base + c.rem, c.cpu) - base), c.up);
    }
    // A rounded time that is not in the future is not rounded.
    unsigned long past = jiffies - 5000;
    KEXPECT_EQ(__round_jiffies(past + 700, 0), past + 700);
    // Relative forms round the absolute time and give back a delta.
    unsigned long delta = round_jiffies_relative(100000);
    KEXPECT_GE(delta, 100000UL - 250);
    KEXPECT_LE(delta, 100000UL + 1000);
}
