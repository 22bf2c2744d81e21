// Sleepable RCU.  Callbacks move queue -> check0 -> (index flip) -> check1
// -> done; each step needs the readers of one index to have left, which a
// double summation of the per-CPU counters detects without locks.
#include <drelm/srcu.h>
#include <drelm/bottom_half.h>
#include <drelm/bug.h>
#include <drelm/completion.h>
#include <drelm/cpumask.h>
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/percpu.h>
#include <drelm/rcupdate.h>
#include <asm/delay.h>

namespace {

constexpr int SRCU_RETRY_CHECK_DELAY = 5;
constexpr int SRCU_CALLBACK_BATCH = 10;
constexpr int SRCU_INTERVAL = 1;
constexpr int SYNCHRONIZE_SRCU_TRYCOUNT = 2;
constexpr int SYNCHRONIZE_SRCU_EXP_TRYCOUNT = 12;

void rcu_batch_init(rcu_batch* b)
{
    b->head = nullptr;
    b->tail = &b->head;
}

void rcu_batch_queue(rcu_batch* b, rcu_head* head)
{
    *b->tail = head;
    b->tail = &head->next;
}

bool rcu_batch_empty(const rcu_batch* b) { return b->tail == &b->head; }

rcu_head* rcu_batch_dequeue(rcu_batch* b)
{
    if (rcu_batch_empty(b))
        return nullptr;
    rcu_head* head = b->head;
    b->head = head->next;
    if (b->tail == &head->next)
        rcu_batch_init(b);
    return head;
}

// Appends all of from to the end of to and empties from.
void rcu_batch_move(rcu_batch* to, rcu_batch* from)
{
    if (!rcu_batch_empty(from)) {
        *to->tail = from->head;
        to->tail = from->tail;
        rcu_batch_init(from);
    }
}

unsigned long srcu_readers_seq_idx(srcu_struct* sp, int idx)
{
    unsigned long sum = 0;
    int cpu;
    for_each_possible_cpu(cpu) sum += READ_ONCE(per_cpu_ptr(sp->per_cpu_ref, cpu)->seq[idx]);
    return sum;
}

unsigned long srcu_readers_active_idx(srcu_struct* sp, int idx)
{
    unsigned long sum = 0;
    int cpu;
    for_each_possible_cpu(cpu) sum += READ_ONCE(per_cpu_ptr(sp->per_cpu_ref, cpu)->c[idx]);
    return sum;
}

// A reader that entered on a CPU already summed and left on one not yet
// summed fakes a zero; its entry-sequence increment gives it away.
bool srcu_readers_active_idx_check(srcu_struct* sp, int idx)
{
    unsigned long seq = srcu_readers_seq_idx(sp, idx);
    smp_mb();
    if (srcu_readers_active_idx(sp, idx) != 0)
        return false;
    smp_mb();
    return srcu_readers_seq_idx(sp, idx) == seq;
}

bool try_check_zero(srcu_struct* sp, int idx, int trycount)
{
    for (;;) {
        if (srcu_readers_active_idx_check(sp, idx))
            return true;
        if (--trycount <= 0)
            return false;
        udelay(SRCU_RETRY_CHECK_DELAY);
    }
}

void srcu_flip(srcu_struct* sp) { WRITE_ONCE(sp->completed, sp->completed + 1); }

void srcu_advance_batches(srcu_struct* sp, int trycount)
{
    int idx = 1 - (READ_ONCE(sp->completed) & 0x1);

    if (rcu_batch_empty(&sp->batch_check0) && rcu_batch_empty(&sp->batch_check1))
        return;
    if (!try_check_zero(sp, idx, trycount))
        return;
    // These callbacks have now seen both indexes idle.
    rcu_batch_move(&sp->batch_done, &sp->batch_check1);
    if (rcu_batch_empty(&sp->batch_check0))
        return;

    srcu_flip(sp);
    rcu_batch_move(&sp->batch_check1, &sp->batch_check0);

    trycount = trycount < 2 ? 2 : trycount;
    if (!try_check_zero(sp, idx ^ 1, trycount))
        return;
    rcu_batch_move(&sp->batch_done, &sp->batch_check1);
}

void srcu_invoke_callbacks(srcu_struct* sp)
{
    for (int i = 0; i < SRCU_CALLBACK_BATCH; i++) {
        rcu_head* head = rcu_batch_dequeue(&sp->batch_done);
        if (!head)
            break;
        local_bh_disable();
        head->func(head);
        local_bh_enable();
    }
}

// Hands the machinery to the worker while anything is left, else gives up
// ownership.
void srcu_reschedule(srcu_struct* sp)
{
    bool pending = true;
    if (rcu_batch_empty(&sp->batch_done) && rcu_batch_empty(&sp->batch_check1) &&
        rcu_batch_empty(&sp->batch_check0) && rcu_batch_empty(&sp->batch_queue)) {
        spin_lock_irq(&sp->queue_lock);
        if (rcu_batch_empty(&sp->batch_done) && rcu_batch_empty(&sp->batch_check1) &&
            rcu_batch_empty(&sp->batch_check0) && rcu_batch_empty(&sp->batch_queue)) {
            sp->running = false;
            pending = false;
        }
        spin_unlock_irq(&sp->queue_lock);
    }
    if (pending)
        queue_delayed_work(system_wq, &sp->work, SRCU_INTERVAL);
}

struct rcu_synchronize {
    rcu_head head;
    completion completion;
};

void __synchronize_srcu(srcu_struct* sp, int trycount)
{
    rcu_synchronize rcu;
    rcu_head* head = &rcu.head;
    bool done = false;

    init_completion(&rcu.completion);
    head->next = nullptr;
    head->func = wakeme_after_rcu;

    spin_lock_irq(&sp->queue_lock);
    if (!sp->running) {
        // Take ownership and drive the grace period here.
        sp->running = true;
        rcu_batch_queue(&sp->batch_check0, head);
        spin_unlock_irq(&sp->queue_lock);

        srcu_advance_batches(sp, trycount);
        if (!rcu_batch_empty(&sp->batch_done)) {
            BUG_ON(sp->batch_done.head != head);
            rcu_batch_dequeue(&sp->batch_done);
            done = true;
        }
        srcu_reschedule(sp);
    } else {
        rcu_batch_queue(&sp->batch_queue, head);
        spin_unlock_irq(&sp->queue_lock);
    }

    if (!done)
        wait_for_completion(&rcu.completion);
}

}  // namespace

extern "C" {

void process_srcu(work_struct* work)
{
    srcu_struct* sp = container_of(work, srcu_struct, work.work);

    spin_lock_irq(&sp->queue_lock);
    rcu_batch_move(&sp->batch_check0, &sp->batch_queue);
    spin_unlock_irq(&sp->queue_lock);

    srcu_advance_batches(sp, 1);
    srcu_invoke_callbacks(sp);
    srcu_reschedule(sp);
}

int init_srcu_struct(srcu_struct* sp)
{
    sp->completed = 0;
    spin_lock_init(&sp->queue_lock);
    sp->running = false;
    rcu_batch_init(&sp->batch_queue);
    rcu_batch_init(&sp->batch_check0);
    rcu_batch_init(&sp->batch_check1);
    rcu_batch_init(&sp->batch_done);
    INIT_DELAYED_WORK(&sp->work, process_srcu);
    sp->per_cpu_ref = alloc_percpu(srcu_struct_array);
    return sp->per_cpu_ref ? 0 : -ENOMEM;
}

void cleanup_srcu_struct(srcu_struct* sp)
{
    if (WARN_ON(srcu_readers_active_idx(sp, 0) + srcu_readers_active_idx(sp, 1)))
        return;
    free_percpu(sp->per_cpu_ref);
    sp->per_cpu_ref = nullptr;
}

int __srcu_read_lock(srcu_struct* sp)
{
    int idx = READ_ONCE(sp->completed) & 0x1;
    unsigned long flags;
    local_irq_save(flags);
    this_cpu_ptr(sp->per_cpu_ref)->c[idx]++;
    smp_mb();
    this_cpu_ptr(sp->per_cpu_ref)->seq[idx]++;
    local_irq_restore(flags);
    return idx;
}

void __srcu_read_unlock(srcu_struct* sp, int idx)
{
    smp_mb();
    unsigned long flags;
    local_irq_save(flags);
    this_cpu_ptr(sp->per_cpu_ref)->c[idx]--;
    local_irq_restore(flags);
}

void call_srcu(srcu_struct* sp, rcu_head* head, void (*func)(rcu_head*))
{
    head->next = nullptr;
    head->func = func;
    unsigned long flags;
    spin_lock_irqsave(&sp->queue_lock, flags);
    rcu_batch_queue(&sp->batch_queue, head);
    if (!sp->running) {
        sp->running = true;
        queue_delayed_work(system_wq, &sp->work, 0);
    }
    spin_unlock_irqrestore(&sp->queue_lock, flags);
}

void synchronize_srcu(srcu_struct* sp)
{
    __synchronize_srcu(sp, rcu_expedited ? SYNCHRONIZE_SRCU_EXP_TRYCOUNT : SYNCHRONIZE_SRCU_TRYCOUNT);
}

void synchronize_srcu_expedited(srcu_struct* sp) { __synchronize_srcu(sp, SYNCHRONIZE_SRCU_EXP_TRYCOUNT); }

void srcu_barrier(srcu_struct* sp) { synchronize_srcu(sp); }

long srcu_batches_completed(srcu_struct* sp) { return sp->completed; }

}  // extern "C"
