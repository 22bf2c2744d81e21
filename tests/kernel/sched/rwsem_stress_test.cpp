// Read-write semaphores under load on both CPUs: threads taking them shared,
// exclusive, by trylock and through downgrade, and a timer on each CPU
// taking them by trylock in interrupt context.  Every holder checks who else
// is inside and that the data the last writer left is whole; every thread
// must finish (a lost wake-up leaves one asleep), and writers must get
// through while readers keep the semaphore busy.
#include <asm/atomic.h>
#include <drelm/completion.h>
#include <drelm/cpumask.h>
#include <drelm/err.h>
#include <drelm/hrtimer.h>
#include <drelm/jiffies.h>
#include <drelm/ktest.h>
#include <drelm/kthread.h>
#include <drelm/moduleparam.h>
#include <drelm/printk.h>
#include <drelm/rwsem.h>
#include <drelm/sched.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "ktrwsem."

// Operations per thread; the long run asks for more on the command line.
static int rounds = 3000;
module_param(rounds, int, 0);
static int seeds = 1;  // runs of the mixed load, each from its own seed
module_param(seeds, int, 0);

namespace {

constexpr int WRITER = 0x10000;  // a writer's share of `inside`; readers count 1
constexpr int WORDS = 8;
constexpr int PER_CPU = 3;

struct stress {
    rw_semaphore sem;
    atomic_t inside;  // who holds it, by the holders' own count
    u32 data[WORDS];  // the last writer's number in every word
    u32 gen;
    atomic_t faults;  // admissions that broke the rules, torn data
    atomic_t reads, writes, read_tries, write_tries, downgrades, irq_ops;
    bool stop;
};

stress S;

u32 next_rand(u32* x)
{
    *x ^= *x << 13;
    *x ^= *x >> 17;
    *x ^= *x << 5;
    return *x;
}

void spin(u32 n)
{
    for (u32 i = 0; i < n; i++)
        barrier();
}

bool data_whole(void)
{
    u32 first = READ_ONCE(S.data[0]);
    for (int i = 1; i < WORDS; i++)
        if (READ_ONCE(S.data[i]) != first)
            return false;
    return first == READ_ONCE(S.gen);
}

void reader_body(u32 hold, bool yield = false)
{
    if (atomic_add_return(1, &S.inside) >= WRITER)
        atomic_inc(&S.faults);
    if (!data_whole())
        atomic_inc(&S.faults);
    spin(hold);
    if (yield)
        schedule();
    if (!data_whole())
        atomic_inc(&S.faults);
    atomic_dec(&S.inside);
}

void write_data(void)
{
    u32 g = S.gen + 1;
    for (int i = 0; i < WORDS; i++)
        WRITE_ONCE(S.data[i], g);
    WRITE_ONCE(S.gen, g);
}

void writer_body(u32 hold)
{
    if (atomic_add_return(WRITER, &S.inside) != WRITER)
        atomic_inc(&S.faults);
    if (!data_whole())
        atomic_inc(&S.faults);
    write_data();
    spin(hold);
    atomic_sub(WRITER, &S.inside);
}

// A writer that turns into a reader: nobody may write in between.
void downgrade_body(u32 hold)
{
    if (atomic_add_return(WRITER, &S.inside) != WRITER)
        atomic_inc(&S.faults);
    write_data();
    u32 mine = S.gen;
    atomic_add(1 - WRITER, &S.inside);
    downgrade_write(&S.sem);
    spin(hold);
    if (!data_whole() || READ_ONCE(S.gen) != mine)
        atomic_inc(&S.faults);
    atomic_dec(&S.inside);
    up_read(&S.sem);
}

struct worker {
    completion done;
    u32 seed;
    int cpu;
};

int mixed_worker(void* arg)
{
    worker* w = static_cast<worker*>(arg);
    u32 x = w->seed;
    for (int i = 0; i < rounds; i++) {
        u32 r = next_rand(&x);
        u32 hold = (r >> 8) % 200;
        switch (r % 16) {
        case 0 ... 6:
            down_read(&S.sem);
            reader_body(hold);
            up_read(&S.sem);
            atomic_inc(&S.reads);
            break;
        case 7 ... 10:
            down_write(&S.sem);
            writer_body(hold);
            up_write(&S.sem);
            atomic_inc(&S.writes);
            break;
        case 11 ... 12:
            down_write(&S.sem);
            downgrade_body(hold);
            atomic_inc(&S.downgrades);
            break;
        case 13 ... 14:
            if (down_read_trylock(&S.sem)) {
                reader_body(hold);
                up_read(&S.sem);
                atomic_inc(&S.read_tries);
            }
            break;
        default:
            if (down_write_trylock(&S.sem)) {
                writer_body(hold);
                up_write(&S.sem);
                atomic_inc(&S.write_tries);
            }
            break;
        }
        if ((r >> 24) < 8)
            schedule();
    }
    complete(&w->done);
    return 0;
}

// Interrupt-context users: trylocks only, released in the same interrupt.
struct irq_user {
    hrtimer timer;
    u32 x;
};

enum hrtimer_restart irq_try(hrtimer* t)
{
    irq_user* u = container_of(t, irq_user, timer);
    u32 r = next_rand(&u->x);
    if (r & 1) {
        if (down_read_trylock(&S.sem)) {
            reader_body(20);
            up_read(&S.sem);
            atomic_inc(&S.irq_ops);
        }
    } else if (down_write_trylock(&S.sem)) {
        writer_body(20);
        up_write(&S.sem);
        atomic_inc(&S.irq_ops);
    }
    if (READ_ONCE(S.stop))
        return HRTIMER_NORESTART;
    hrtimer_forward_now(t, ktime_set(0, 20000 + (r >> 20)));
    return HRTIMER_RESTART;
}

irq_user irq_users[2];

int start_irq_user(void* arg)
{
    irq_user* u = static_cast<irq_user*>(arg);
    hrtimer_init(&u->timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_PINNED);
    u->timer.function = irq_try;
    hrtimer_start(&u->timer, ktime_set(0, 50000), HRTIMER_MODE_REL_PINNED);
    return 0;
}

task_struct* start_on(int cpu, int (*fn)(void*), void* arg, const char* name)
{
    task_struct* t = kthread_create(fn, arg, "%s/%d", name, cpu);
    if (IS_ERR(t))
        return nullptr;
    kthread_bind(t, cpu_online(cpu) ? cpu : 0);
    wake_up_process(t);
    return t;
}

void reset(void)
{
    init_rwsem(&S.sem);
    atomic_set(&S.inside, 0);
    for (auto& d : S.data)
        d = 0;
    S.gen = 0;
    for (atomic_t* a : {&S.faults, &S.reads, &S.writes, &S.read_tries, &S.write_tries, &S.downgrades, &S.irq_ops})
        atomic_set(a, 0);
    S.stop = false;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, rwsem, mixed_holders_on_both_cpus_and_in_interrupts)
{
    for (int seed = 1; seed <= seeds; seed++) {
        reset();
        static worker workers[2 * PER_CPU];
        for (int i = 0; i < 2 * PER_CPU; i++) {
            init_completion(&workers[i].done);
            workers[i].seed = 0x9e3779b9u * (i + 1) + 0x85ebca6bu * (u32)seed;
            workers[i].cpu = i % 2;
        }
        for (int cpu = 0; cpu < 2; cpu++) {
            irq_users[cpu].x = 0x1234567u + cpu + 0x27d4eb2fu * (u32)seed;
            KASSERT_TRUE(start_on(cpu, start_irq_user, &irq_users[cpu], "rwsem-irq"));
        }
        for (auto& w : workers)
            KASSERT_TRUE(start_on(w.cpu, mixed_worker, &w, "rwsem-mix"));
        int finished = 0;
        for (auto& w : workers)
            if (wait_for_completion_timeout(&w.done, 120 * HZ))
                finished++;
        WRITE_ONCE(S.stop, true);
        for (auto& u : irq_users)
            hrtimer_cancel(&u.timer);
        printk(
            KERN_INFO
            "rwsem stress: seed %d, %d rounds: %d reads, %d writes, %d downgrades, %d+%d trylocks, %d in interrupts\n",
            seed, rounds, atomic_read(&S.reads), atomic_read(&S.writes), atomic_read(&S.downgrades),
            atomic_read(&S.read_tries), atomic_read(&S.write_tries), atomic_read(&S.irq_ops));
        KASSERT_TRUE(finished == 2 * PER_CPU);
        KEXPECT_EQ(atomic_read(&S.faults), 0);
        KEXPECT_GT(atomic_read(&S.irq_ops), 0);
        KEXPECT_EQ(S.sem.activity, 0);
        KEXPECT_TRUE(list_empty(&S.sem.wait_list));
    }
}

namespace {

struct starver {
    completion done;
    int cpu;
    unsigned long longest;  // a writer's longest wait, in jiffies
};

// Readers whose holds overlap, two on each CPU, so that the semaphore is
// never idle while they run alone.
int busy_reader(void* arg)
{
    starver* s = static_cast<starver*>(arg);
    u32 x = 0xabcdef1u + s->cpu;
    while (!READ_ONCE(S.stop)) {
        down_read(&S.sem);
        // Yielding inside the hold lets the CPU's other reader in meanwhile.
        reader_body(300 + next_rand(&x) % 300, true);
        up_read(&S.sem);
        cond_resched();
    }
    complete(&s->done);
    return 0;
}

int patient_writer(void* arg)
{
    starver* s = static_cast<starver*>(arg);
    for (int i = 0; i < rounds / 20 + 10; i++) {
        unsigned long t = jiffies;
        down_write(&S.sem);
        if (jiffies - t > s->longest)
            s->longest = jiffies - t;
        writer_body(50);
        up_write(&S.sem);
        spin(2000);
    }
    complete(&s->done);
    return 0;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, rwsem, writers_get_through_overlapping_readers)
{
    reset();
    static starver readers[4], writers[2];
    for (int i = 0; i < 4; i++) {
        init_completion(&readers[i].done);
        readers[i].cpu = i % 2;
        KASSERT_TRUE(start_on(readers[i].cpu, busy_reader, &readers[i], "rwsem-rd"));
    }
    for (int i = 0; i < 2; i++) {
        init_completion(&writers[i].done);
        writers[i].cpu = i;
        writers[i].longest = 0;
        KASSERT_TRUE(start_on(i, patient_writer, &writers[i], "rwsem-wr"));
    }
    int finished = 0;
    for (auto& w : writers)
        if (wait_for_completion_timeout(&w.done, 60 * HZ))
            finished++;
    WRITE_ONCE(S.stop, true);
    for (auto& r : readers)
        KEXPECT_NE(wait_for_completion_timeout(&r.done, 10 * HZ), 0ul);
    KEXPECT_EQ(finished, 2);
    KEXPECT_EQ(atomic_read(&S.faults), 0);
    // A queued writer holds new readers back: it waits for the holds that
    // had begun, a few scheduler ticks at most, not for the readers to stop.
    for (auto& w : writers)
        KEXPECT_LT(w.longest, (unsigned long)HZ / 2);
    KEXPECT_EQ(S.sem.activity, 0);
    KEXPECT_TRUE(list_empty(&S.sem.wait_list));
}
