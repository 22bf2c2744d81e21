// Threaded handlers in process context: the handler thread, oneshot
// masking until the thread ran, waiting for threads, and freeing.
#include <drelm/bitops.h>
#include <drelm/errno.h>
#include <drelm/ktest.h>
#include <drelm/sched.h>
#include <drelm/string.h>
#include <drelm/timer.h>

#include "irq_fixture.h"

using namespace irqtest;

namespace {

struct thread_rec {
    int calls;
    task_struct* ran_in;
};

irqreturn_t thread_handler(int, void* dev_id)
{
    thread_rec* rec = static_cast<thread_rec*>(dev_id);
    rec->calls++;
    rec->ran_in = current;
    return IRQ_RET_HANDLED;
}

// Waits until the handler thread has run `calls` times, at most 100 ms.
bool wait_thread(thread_rec* rec, int calls)
{
    for (int i = 0; i < 100 && READ_ONCE(rec->calls) < calls; i++)
        msleep(1);
    return READ_ONCE(rec->calls) >= calls;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, irqthread, oneshot_line_stays_masked_until_the_thread_ran)
{
    irq_chip chip = make_chip();
    test_line line(LINE_A, &chip, handle_level_irq);
    irq_desc* desc = line.desc();
    thread_rec rec = {};

    // A thread function alone needs oneshot masking.
    KEXPECT_EQ(request_threaded_irq(LINE_A, nullptr, thread_handler, 0, "thr", &rec), -EINVAL);
    KEXPECT_EQ(desc->action, (irqaction*)nullptr);

    KASSERT_EQ(request_threaded_irq(LINE_A, nullptr, thread_handler, IRQ_REQ_ONESHOT, "thr", &rec), 0);
    irqaction* action = desc->action;
    KASSERT_NE(action->thread, (task_struct*)nullptr);
    KEXPECT_STREQ(action->thread->exe_name, "irq/120-thr");
    KEXPECT_EQ(action->thread_mask, 1U);

    fire(LINE_A);
    // The hard part only woke the thread: the line stays masked until the
    // thread has run (which it may already have done on the other CPU).
    bool masked = irqd_irq_masked(&desc->irq_data);
    int calls = READ_ONCE(rec.calls);
    KEXPECT_TRUE(masked || calls == 1);
    synchronize_irq(LINE_A);
    KEXPECT_EQ(rec.calls, 1);
    KEXPECT_EQ(rec.ran_in, action->thread);
    // Handler threads run as real-time FIFO tasks at priority 50.
    KEXPECT_EQ(action->thread->policy, (unsigned)SCHED_FIFO);
    KEXPECT_EQ(action->thread->rt_priority, 50u);
    KEXPECT_EQ(atomic_read(&desc->threads_active), 0);
    KEXPECT_EQ(desc->threads_oneshot, 0U);
    KEXPECT_FALSE(irqd_irq_masked(&desc->irq_data));

    fire(LINE_A);
    KEXPECT_TRUE(wait_thread(&rec, 2));

    task_struct* t = action->thread;
    get_task_struct(t);
    free_irq(LINE_A, &rec);
    // The thread was stopped.
    KEXPECT_NE(t->run_state, (long)TASK_RUNNING);
    put_task_struct(t);
}

KTEST_STAGE(KTEST_LATE, irqthread, primary_and_thread_together)
{
    irq_chip chip = make_chip();
    chip.flags = CHIP_ONESHOT_SAFE;
    test_line line(LINE_A, &chip, handle_level_irq);
    irq_desc* desc = line.desc();
    thread_rec rec = {};

    // On a chip that keeps the line masked itself the oneshot flag is
    // not needed, and not kept.
    KASSERT_EQ(request_threaded_irq(LINE_A, nullptr, thread_handler, 0, "safe", &rec), 0);
    KEXPECT_EQ(desc->action->flags & IRQ_REQ_ONESHOT, 0U);
    fire(LINE_A);
    KEXPECT_FALSE(irqd_irq_masked(&desc->irq_data));
    KEXPECT_TRUE(wait_thread(&rec, 1));
    free_irq(LINE_A, &rec);
}
