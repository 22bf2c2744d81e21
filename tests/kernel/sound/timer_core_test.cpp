// The sound timer core against a fake timer source driven by hand: delayed
// starts and rescheduling, one-shot and automatic instances, slaves waiting
// for their master, and duplicate registration.
#include <sound/timer.h>
#include <drelm/errno.h>
#include <drelm/ktest.h>
#include <drelm/string.h>

namespace {

struct fake_hw {
    int starts, stops;
    unsigned long last_sticks;
};
fake_hw fake;

int fake_start(snd_timer* t)
{
    fake.starts++;
    fake.last_sticks = t->sticks;
    return 0;
}

int fake_stop(snd_timer*)
{
    fake.stops++;
    return 0;
}

snd_timer* make_timer(int device)
{
    snd_timer* t;
    if (snd_timer_global_new("fake", device, &t) < 0)
        return nullptr;
    strcpy(t->name, "fake timer");
    t->hw.resolution = 1000;
    t->hw.ticks = 1000;
    t->hw.start = fake_start;
    t->hw.stop = fake_stop;
    if (snd_timer_global_register(t) < 0) {
        snd_timer_global_free(t);
        return nullptr;
    }
    return t;
}

struct hits {
    int calls;
    unsigned long ticks;
};

void count_hit(snd_timer_instance* ti, unsigned long, unsigned long ticks)
{
    auto* h = (hits*)ti->callback_data;
    h->calls++;
    h->ticks += ticks;
}

snd_timer_instance* open_on(int device, hits* h, unsigned flags)
{
    snd_timer_id id = {SNDRV_TIMER_CLASS_GLOBAL, SNDRV_TIMER_SCLASS_APPLICATION, -1, device, 0};
    snd_timer_instance* ti;
    if (snd_timer_open(&ti, "ktest", &id, 4242) < 0)
        return nullptr;
    ti->flags |= flags | SNDRV_TIMER_IFLG_FAST;
    ti->callback = count_hit;
    ti->callback_data = h;
    return ti;
}

KTEST_STAGE(KTEST_LATE, snd_timer, delayed_start_reschedules_to_shorter_period)
{
    memset(&fake, 0, sizeof(fake));
    snd_timer* t = make_timer(40);
    KASSERT_TRUE(t);
    hits a = {}, b = {};
    snd_timer_instance* ia = open_on(40, &a, 0);
    snd_timer_instance* ib = open_on(40, &b, 0);
    KASSERT_TRUE(ia && ib);
    KEXPECT_EQ(snd_timer_start(ia, 10), 0);
    KEXPECT_EQ(fake.last_sticks, 10ul);
    // The second start waits for the running period.
    KEXPECT_EQ(snd_timer_start(ib, 3), 1);
    KEXPECT_EQ(fake.starts, 1);
    snd_timer_interrupt(t, 10);
    // The first one-shot instance expired once; the delayed one now runs with period 3.
    KEXPECT_EQ(a.calls, 1);
    KEXPECT_EQ(a.ticks, 10ul);
    KEXPECT_EQ(fake.starts, 2);
    KEXPECT_EQ(fake.last_sticks, 3ul);
    snd_timer_interrupt(t, 3);
    KEXPECT_EQ(b.calls, 1);
    KEXPECT_EQ(a.calls, 1);  // one callback per start
    KEXPECT_EQ(t->running, 0);
    KEXPECT_GE(fake.stops, 1);
    snd_timer_close(ia);
    snd_timer_close(ib);
    snd_timer_global_free(t);
}

KTEST_STAGE(KTEST_LATE, snd_timer, auto_instance_rearms_and_accumulates)
{
    memset(&fake, 0, sizeof(fake));
    snd_timer* t = make_timer(41);
    KASSERT_TRUE(t);
    hits a = {};
    snd_timer_instance* ia = open_on(41, &a, SNDRV_TIMER_IFLG_AUTO);
    KASSERT_TRUE(ia);
    KEXPECT_EQ(snd_timer_start(ia, 4), 0);
    snd_timer_interrupt(t, 2);
    KEXPECT_EQ(a.calls, 0);
    snd_timer_interrupt(t, 2);
    snd_timer_interrupt(t, 4);
    KEXPECT_EQ(a.calls, 2);
    KEXPECT_EQ(a.ticks, 8ul);
    KEXPECT_EQ(t->running, 1);
    // Pause keeps the rest of the period; continue finishes it.
    snd_timer_interrupt(t, 1);
    KEXPECT_EQ(snd_timer_pause(ia), 0);
    KEXPECT_EQ(ia->cticks, 3ul);
    KEXPECT_EQ(snd_timer_continue(ia), 0);
    KEXPECT_EQ(ia->cticks, 3ul);
    KEXPECT_EQ(snd_timer_stop(ia), 0);
    KEXPECT_EQ(ia->cticks, 4ul);
    KEXPECT_EQ(t->running, 0);
    snd_timer_close(ia);
    snd_timer_global_free(t);
}

KTEST_STAGE(KTEST_LATE, snd_timer, slave_waits_for_master_and_returns_to_pending)
{
    memset(&fake, 0, sizeof(fake));
    snd_timer* t = make_timer(42);
    KASSERT_TRUE(t);
    snd_timer_id sid = {SNDRV_TIMER_CLASS_SLAVE, SNDRV_TIMER_SCLASS_APPLICATION, -1, 4242, 0};
    snd_timer_instance* slave;
    KASSERT_EQ(snd_timer_open(&slave, "slave", &sid, 0), 0);
    hits s = {}, m = {};
    slave->callback = count_hit;
    slave->callback_data = &s;
    KEXPECT_TRUE(slave->timer == nullptr);
    KEXPECT_EQ(snd_timer_start(slave, 1), 1);
    snd_timer_instance* master = open_on(42, &m, SNDRV_TIMER_IFLG_AUTO);
    KASSERT_TRUE(master);
    KEXPECT_TRUE(slave->timer == t && slave->master == master);
    KEXPECT_EQ(snd_timer_start(master, 5), 0);
    snd_timer_interrupt(t, 5);
    KEXPECT_EQ(m.calls, 1);
    KEXPECT_EQ(s.calls, 1);
    KEXPECT_EQ(s.ticks, 5ul);
    // Closing the master puts the slave back on the pending list, still running.
    snd_timer_close(master);
    KEXPECT_TRUE(slave->timer == nullptr && slave->master == nullptr);
    KEXPECT_TRUE(slave->flags & SNDRV_TIMER_IFLG_RUNNING);
    // A wrong slave class is refused.
    snd_timer_id bad = {SNDRV_TIMER_CLASS_SLAVE, 0, -1, 1, 0};
    snd_timer_instance* none;
    KEXPECT_EQ(snd_timer_open(&none, "bad", &bad, 0), -EINVAL);
    snd_timer_close(slave);
    snd_timer_global_free(t);
}

KTEST_STAGE(KTEST_LATE, snd_timer, registration_checks)
{
    snd_timer* t = make_timer(43);
    KASSERT_TRUE(t);
    snd_timer* dup;
    KASSERT_EQ(snd_timer_global_new("dup", 43, &dup), 0);
    dup->hw.resolution = 1;
    KEXPECT_EQ(snd_timer_global_register(dup), -EBUSY);
    dup->hw.resolution = 0;
    KEXPECT_EQ(snd_timer_global_register(dup), -EINVAL);
    snd_timer_global_free(dup);
    // The exclusive flag of the first instance keeps others out.
    hits h = {};
    snd_timer_instance* ex = open_on(43, &h, SNDRV_TIMER_IFLG_EXCLUSIVE);
    KASSERT_TRUE(ex);
    snd_timer_id id = {SNDRV_TIMER_CLASS_GLOBAL, 0, -1, 43, 0};
    snd_timer_instance* other;
    KEXPECT_EQ(snd_timer_open(&other, "x", &id, 0), -EBUSY);
    id.device = 44;
    KEXPECT_EQ(snd_timer_open(&other, "x", &id, 0), -ENODEV);
    KEXPECT_EQ(snd_timer_start(ex, 0), -EINVAL);
    snd_timer_close(ex);
    snd_timer_global_free(t);
}

}  // namespace
