// "threadirqs": plain handlers move into threads, in an image whose
// command line carries the option.
#include <drelm/bitops.h>
#include <drelm/ktest.h>
#include <drelm/sched.h>
#include <drelm/timer.h>

#include "irq_fixture.h"

using namespace irqtest;

namespace {

task_struct* ran_in;
int handled;

irqreturn_t plain_handler(int, void*)
{
    handled++;
    ran_in = current;
    return IRQ_RET_HANDLED;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, irqforced, plain_handler_runs_in_a_thread)
{
    KEXPECT_TRUE(force_irqthreads);
    irq_chip chip = make_chip();
    test_line line(LINE_A, &chip, handle_level_irq);
    irq_desc* desc = line.desc();

    KASSERT_EQ(request_irq(LINE_A, plain_handler, 0, "forced", &chip), 0);
    irqaction* action = desc->action;
    KASSERT_NE(action->thread, (task_struct*)nullptr);
    KEXPECT_TRUE(action->flags & IRQ_REQ_ONESHOT);
    KEXPECT_TRUE(test_bit(IRQ_THREAD_FORCED, &action->thread_flags));
    KEXPECT_EQ((void*)action->thread_fn, (void*)plain_handler);

    handled = 0;
    fire(LINE_A);
    synchronize_irq(LINE_A);
    KEXPECT_EQ(handled, 1);
    KEXPECT_EQ(ran_in, action->thread);
    KEXPECT_FALSE(irqd_irq_masked(&desc->irq_data));
    free_irq(LINE_A, &chip);

    // Handlers that must not be threaded stay in hard-interrupt context.
    KASSERT_EQ(request_irq(LINE_A, plain_handler, IRQ_REQ_NO_THREAD, "hard", &chip), 0);
    KEXPECT_EQ(desc->action->thread, (task_struct*)nullptr);
    KEXPECT_FALSE(desc->action->flags & IRQ_REQ_ONESHOT);
    handled = 0;
    fire(LINE_A);
    KEXPECT_EQ(handled, 1);
    KEXPECT_NE(ran_in, (task_struct*)nullptr);
    free_irq(LINE_A, &chip);
}
