// Locks on the paths that do not sleep: spinlock and rwlock words, mutex,
// semaphore and rwsem fast paths, failures with signals pending, and the
// hand-over rules checked against queued waiter records.
#include <drelm/ktest.h>
#include <drelm/bottom_half.h>
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/mutex.h>
#include <drelm/rwsem.h>
#include <drelm/sched.h>
#include <drelm/semaphore.h>
#include <drelm/spinlock.h>

extern "C" char __lock_text_start[], __lock_text_end[];

KTEST(spinlock, ticket_words)
{
    struct {
        u32 before, taken, released;
    } const cases[] = {
        {0x00000000, 0x00010000, 0x00010001},
        {0x00050005, 0x00060005, 0x00060006},
        // The carry out of the next-ticket half is lost.
        {0xffffffff, 0x0000ffff, 0x00000000},
    };
    for (const auto& c : cases) {
        spinlock_t l;
        l.raw_lock.lock = c.before;
        spin_lock(&l);
        KEXPECT_EQ(l.raw_lock.lock, c.taken);
        KEXPECT_TRUE(spin_is_locked(&l));
        spin_unlock(&l);
        KEXPECT_EQ(l.raw_lock.lock, c.released);
        KEXPECT_FALSE(spin_is_locked(&l));
    }
}

KTEST(spinlock, trylock_on_held_lock_changes_nothing)
{
    spinlock_t l;
    l.raw_lock.lock = 0x00030002;  // held, one waiter
    KEXPECT_EQ(spin_trylock(&l), 0);
    KEXPECT_EQ(l.raw_lock.lock, 0x00030002u);
    l.raw_lock.lock = 0x00030003;
    KEXPECT_EQ(spin_trylock(&l), 1);
    KEXPECT_EQ(l.raw_lock.lock, 0x00040003u);
}

// Re-enabling bottom halves expects interrupts on, so this runs after they are.
KTEST_STAGE(KTEST_CORE, spinlock, failed_trylock_bh_restores_count)
{
    spinlock_t l;
    l.raw_lock.lock = 0x00010000;
    int before = preempt_count();
    KEXPECT_EQ(_raw_spin_trylock_bh(&l), 0);
    KEXPECT_EQ(preempt_count(), before);
    l.raw_lock.lock = 0;
    KEXPECT_EQ(_raw_spin_trylock_bh(&l), 1);
    KEXPECT_EQ(preempt_count(), before + SOFTIRQ_DISABLE_OFFSET);
    _raw_spin_unlock_bh(&l);
    KEXPECT_EQ(preempt_count(), before);
}

KTEST(spinlock, irqrestore_puts_back_only_the_enable_bit)
{
    DEFINE_SPINLOCK(l);
    unsigned long flags;
    spin_lock_irqsave(&l, flags);
    KEXPECT_TRUE(irqs_disabled());
    // Flags whose enable bit is clear leave interrupts masked, whatever
    // their other bits say.
    spin_unlock_irqrestore(&l, (flags & ~1ul) | 0x1e);
    KEXPECT_TRUE(irqs_disabled());
    local_irq_restore(flags);
}

KTEST(spinlock, lock_text_bounds)
{
    KEXPECT_EQ(in_lock_functions((unsigned long)__lock_text_start), 1);
    KEXPECT_EQ(in_lock_functions((unsigned long)__lock_text_end), 0);
    KEXPECT_EQ(in_lock_functions((unsigned long)&_raw_spin_lock), 1);
    KEXPECT_EQ(in_sched_functions((unsigned long)&_raw_spin_lock), 1);
}

KTEST(rwlock, trylock_table)
{
    struct {
        u32 word;
        int read_ok, write_ok;
        u32 after_read;
    } const cases[] = {
        {0, 1, 1, 1},
        {2, 1, 0, 3},                    // readers hold it
        {0x80000000, 0, 0, 0x80000000},  // a writer holds it
    };
    for (const auto& c : cases) {
        rwlock_t l;
        l.raw_lock.lock = c.word;
        KEXPECT_EQ(read_trylock(&l), c.read_ok);
        KEXPECT_EQ((u32)l.raw_lock.lock, c.after_read);
        l.raw_lock.lock = c.word;
        KEXPECT_EQ(write_trylock(&l), c.write_ok);
        if (c.write_ok)
            KEXPECT_EQ((u32)l.raw_lock.lock, 0x80000000u);
    }
    rwlock_t l;
    l.raw_lock.lock = 0;
    read_lock(&l);
    read_lock(&l);
    read_unlock(&l);
    KEXPECT_EQ((u32)l.raw_lock.lock, 1u);
    read_unlock(&l);
    write_lock(&l);
    write_unlock(&l);
    KEXPECT_EQ((u32)l.raw_lock.lock, 0u);
}

// A task record that is not running anywhere, to stand in as an owner.
static task_struct idle_owner;

KTEST(mutex, fast_paths)
{
    DEFINE_MUTEX(m);
    mutex_lock(&m);
    KEXPECT_EQ(atomic_read(&m.count), 0);
    KEXPECT_EQ(m.owner, current);
    KEXPECT_EQ(mutex_trylock(&m), 0);
    KEXPECT_EQ(atomic_read(&m.count), 0);
    KEXPECT_EQ(m.owner, current);
    mutex_unlock(&m);
    KEXPECT_EQ(atomic_read(&m.count), 1);
    KEXPECT_EQ(m.owner, (task_struct*)nullptr);
    KEXPECT_EQ(m.wait_lock.raw_lock.lock, 0u);
    KEXPECT_EQ(mutex_trylock(&m), 1);
    mutex_unlock(&m);
}

static void set_signal(bool ordinary, bool kill)
{
    if (ordinary || kill)
        set_tsk_thread_flag(current, TIF_SIGPENDING);
    else
        clear_tsk_thread_flag(current, TIF_SIGPENDING);
    if (kill)
        current->private_pending.signal.sig[0] |= 1ul << (SIGKILL - 1);
    else
        current->private_pending.signal.sig[0] &= ~(1ul << (SIGKILL - 1));
}

KTEST(mutex, signal_ends_a_contended_wait_without_sleeping)
{
    struct {
        bool killable;
        bool kill;
    } const cases[] = {{false, false}, {true, true}};
    for (const auto& c : cases) {
        DEFINE_MUTEX(m);
        atomic_set(&m.count, 0);
        m.owner = &idle_owner;
        set_signal(true, c.kill);
        int r = c.killable ? mutex_lock_killable(&m) : mutex_lock_interruptible(&m);
        set_signal(false, false);
        KEXPECT_EQ(r, -EINTR);
        KEXPECT_TRUE(list_empty(&m.wait_list));
        KEXPECT_EQ(atomic_read(&m.count), -1);
        // The next release takes the slow path and finds nobody.
        mutex_unlock(&m);
        KEXPECT_EQ(atomic_read(&m.count), 1);
    }
}

KTEST(mutex, dec_and_lock)
{
    DEFINE_MUTEX(m);
    atomic_t cnt = ATOMIC_INIT(3);
    KEXPECT_EQ(atomic_dec_and_mutex_lock(&cnt, &m), 0);
    KEXPECT_EQ(atomic_read(&cnt), 2);
    KEXPECT_EQ(atomic_read(&m.count), 1);
    atomic_set(&cnt, 1);
    KEXPECT_EQ(atomic_dec_and_mutex_lock(&cnt, &m), 1);
    KEXPECT_EQ(atomic_read(&cnt), 0);
    KEXPECT_EQ(m.owner, current);
    mutex_unlock(&m);
}

KTEST(semaphore, counting_without_sleep)
{
    semaphore s;
    sema_init(&s, 2);
    KEXPECT_EQ(down_trylock(&s), 0);
    down(&s);
    KEXPECT_EQ(s.count, 0u);
    // The opposite sense of the other trylocks: 1 means not taken.
    KEXPECT_EQ(down_trylock(&s), 1);
    KEXPECT_EQ(s.count, 0u);
    up(&s);
    up(&s);
    up(&s);
    KEXPECT_EQ(s.count, 3u);
}

KTEST(semaphore, failing_downs_leave_no_record)
{
    semaphore s;
    sema_init(&s, 0);
    KEXPECT_EQ(down_timeout(&s, 0), -ETIME);
    KEXPECT_TRUE(list_empty(&s.wait_list));

    set_signal(true, false);
    KEXPECT_EQ(down_interruptible(&s), -EINTR);
    // An ordinary signal does not end a killable wait; only SIGKILL does.
    set_signal(true, true);
    KEXPECT_EQ(down_killable(&s), -EINTR);
    set_signal(false, false);
    KEXPECT_TRUE(list_empty(&s.wait_list));
    KEXPECT_EQ(s.count, 0u);
}

KTEST(semaphore, up_hands_the_unit_to_the_oldest_sleeper)
{
    semaphore s;
    sema_init(&s, 0);
    // Two sleepers that are not really asleep: their tasks do not match the
    // wake-up's states, so only the queue and the grant are exercised.
    semaphore_waiter a = {{}, &idle_owner, 0}, b = {{}, &idle_owner, 0};
    list_add_tail(&a.list, &s.wait_list);
    list_add_tail(&b.list, &s.wait_list);
    up(&s);
    KEXPECT_EQ(a.up, 1u);
    KEXPECT_EQ(b.up, 0u);
    KEXPECT_EQ(s.count, 0u);
    KEXPECT_EQ(a.list.next, LIST_POISON1);
    KEXPECT_EQ(down_trylock(&s), 1);
    up(&s);
    KEXPECT_EQ(b.up, 1u);
    KEXPECT_TRUE(list_empty(&s.wait_list));
}

KTEST(rwsem, trylocks_and_activity)
{
    DECLARE_RWSEM(sem);
    KEXPECT_EQ(rwsem_is_locked(&sem), 0);
    KEXPECT_EQ(down_read_trylock(&sem), 1);
    KEXPECT_EQ(down_read_trylock(&sem), 1);
    KEXPECT_EQ(sem.activity, 2);
    KEXPECT_EQ(down_write_trylock(&sem), 0);
    up_read(&sem);
    up_read(&sem);
    KEXPECT_EQ(down_write_trylock(&sem), 1);
    KEXPECT_EQ(sem.activity, -1);
    KEXPECT_EQ(rwsem_is_locked(&sem), 1);
    KEXPECT_EQ(down_read_trylock(&sem), 0);
    downgrade_write(&sem);
    KEXPECT_EQ(sem.activity, 1);
    up_read(&sem);
    KEXPECT_EQ(rwsem_is_locked(&sem), 0);
}

// Queued records with tasks that no wake-up matches: the grant rules are
// visible in activity and in which records were unlinked and cleared.
static task_struct queued_task[4];

static void queue(rw_semaphore* sem, rwsem_waiter* w, int i, u32 kind)
{
    w->task = &queued_task[i];
    w->flags = kind;
    atomic_set(&queued_task[i].refcount, 2);
    list_add_tail(&w->list, &sem->wait_list);
}

KTEST(rwsem, up_write_grants_leading_readers_only)
{
    DECLARE_RWSEM(sem);
    rwsem_waiter w[4];
    sem.activity = -1;
    queue(&sem, &w[0], 0, RWSEM_WAITING_FOR_READ);
    queue(&sem, &w[1], 1, RWSEM_WAITING_FOR_READ);
    queue(&sem, &w[2], 2, RWSEM_WAITING_FOR_WRITE);
    queue(&sem, &w[3], 3, RWSEM_WAITING_FOR_READ);
    up_write(&sem);
    KEXPECT_EQ(sem.activity, 2);
    KEXPECT_EQ(w[0].task, (task_struct*)nullptr);
    KEXPECT_EQ(w[1].task, (task_struct*)nullptr);
    KEXPECT_EQ(w[2].task, &queued_task[2]);
    KEXPECT_EQ(w[3].task, &queued_task[3]);
    KEXPECT_EQ(sem.wait_list.next, &w[2].list);
    // The granted readers' task references were dropped.
    KEXPECT_EQ(atomic_read(&queued_task[0].refcount), 1);
    // A new reader queues behind the writer instead of joining.
    KEXPECT_EQ(down_read_trylock(&sem), 0);
    // A writer may take an idle semaphore even with records queued.
    sem.activity = 0;
    KEXPECT_EQ(down_write_trylock(&sem), 1);
}

KTEST(rwsem, downgrade_with_writer_first_wakes_nobody)
{
    DECLARE_RWSEM(sem);
    rwsem_waiter w[2];
    sem.activity = -1;
    queue(&sem, &w[0], 0, RWSEM_WAITING_FOR_WRITE);
    queue(&sem, &w[1], 1, RWSEM_WAITING_FOR_READ);
    downgrade_write(&sem);
    KEXPECT_EQ(sem.activity, 1);
    KEXPECT_EQ(w[0].task, &queued_task[0]);
    KEXPECT_EQ(w[1].task, &queued_task[1]);
}
