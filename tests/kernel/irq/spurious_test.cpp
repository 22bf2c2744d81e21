// Spurious-interrupt accounting: the 99.9 % rule, the window between
// unclaimed events, bogus results and the misrouted-interrupt search.
#include <drelm/jiffies.h>
#include <drelm/ktest.h>

#include "../../../kernel/irq/internals.h"
#include "irq_fixture.h"

using namespace irqtest;

// Events between two spurious checks.
constexpr unsigned int SPURIOUS_EVENTS = 100000;

namespace {

// Feeds 100000 handler results, `unclaimed` of them unclaimed, the
// unclaimed ones last.
void feed(unsigned int irq, irq_desc* desc, unsigned int unclaimed)
{
    for (unsigned int i = 0; i < SPURIOUS_EVENTS - unclaimed; i++)
        note_interrupt(irq, desc, IRQ_RET_HANDLED);
    for (unsigned int i = 0; i < unclaimed; i++)
        note_interrupt(irq, desc, IRQ_RET_NONE);
}

}  // namespace

KTEST_STAGE(KTEST_CORE, spurious, line_given_up_above_999_per_mille)
{
    struct {
        unsigned int unclaimed;
        bool disabled;
    } const cases[] = {
        {99900, false},
        {99901, true},
    };
    for (const auto& c : cases) {
        irq_chip chip = make_chip();
        test_line line(LINE_A, &chip, handle_level_irq);
        irq_desc* desc = line.desc();
        handler_rec rec = {0, IRQ_RET_NONE, 0};
        KASSERT_EQ(request_irq(LINE_A, recording_handler, IRQ_REQ_SHARED, "noisy", &rec), 0);

        feed(LINE_A, desc, c.unclaimed);
        KEXPECT_EQ((bool)(desc->core_state & IRQS_SPURIOUS_OFF), c.disabled);
        KEXPECT_EQ(desc->depth, c.disabled ? 1U : 0U);
        KEXPECT_EQ(irqd_irq_disabled(&desc->irq_data), c.disabled);
        // Both counters start again either way.
        KEXPECT_EQ(desc->irq_count, 0U);
        KEXPECT_EQ(desc->irqs_unhandled, 0U);

        // A further shared handler brings a given-up line back.
        if (c.disabled) {
            handler_rec rec2 = {0, IRQ_RET_HANDLED, 0};
            KASSERT_EQ(request_irq(LINE_A, recording_handler, IRQ_REQ_SHARED, "quiet", &rec2), 0);
            KEXPECT_FALSE(desc->core_state & IRQS_SPURIOUS_OFF);
            KEXPECT_EQ(desc->depth, 0U);
            free_irq(LINE_A, &rec2);
        }
        free_irq(LINE_A, &rec);
    }
}

KTEST_STAGE(KTEST_CORE, spurious, unclaimed_events_far_apart_do_not_add_up)
{
    irq_chip chip = make_chip();
    test_line line(LINE_A, &chip, handle_level_irq);
    irq_desc* desc = line.desc();

    desc->irqs_unhandled = 0;
    note_interrupt(LINE_A, desc, IRQ_RET_NONE);
    note_interrupt(LINE_A, desc, IRQ_RET_NONE);
    KEXPECT_EQ(desc->irqs_unhandled, 2U);
    KEXPECT_EQ(desc->last_unhandled, (u32)jiffies);

    desc->last_unhandled = jiffies - HZ / 10 - 1;
    note_interrupt(LINE_A, desc, IRQ_RET_NONE);
    KEXPECT_EQ(desc->irqs_unhandled, 1U);
}

KTEST_STAGE(KTEST_CORE, spurious, results_that_are_not_counted)
{
    irq_chip chip = make_chip();
    test_line line(LINE_A, &chip, handle_level_irq);
    irq_desc* desc = line.desc();
    u32 count = desc->irq_count, unhandled = desc->irqs_unhandled;

    // A woken thread reports its own result later; a bogus result is only
    // reported; the poller's own events are not counted.
    note_interrupt(LINE_A, desc, IRQ_WAKE_THREAD);
    note_interrupt(LINE_A, desc, (irqreturn_t)5);
    desc->core_state |= IRQS_POLLING;
    note_interrupt(LINE_A, desc, IRQ_RET_NONE);
    desc->core_state &= ~IRQS_POLLING;
    KEXPECT_EQ(desc->irq_count, count);
    KEXPECT_EQ(desc->irqs_unhandled, unhandled);

    note_interrupt(LINE_A, desc, IRQ_RET_HANDLED);
    KEXPECT_EQ(desc->irq_count, count + 1);
}

// With "irqfixup" an unclaimed event is offered to the other shared lines;
// a claim there takes the event off this line's unclaimed count.
KTEST_STAGE(KTEST_CORE, spurious, misrouted_event_found_on_another_line)
{
    irq_chip chip_a = make_chip(), chip_b = make_chip();
    test_line a(LINE_A, &chip_a, handle_level_irq);
    test_line b(LINE_B, &chip_b, handle_level_irq);
    handler_rec rec_a = {0, IRQ_RET_NONE, 0}, rec_b = {0, IRQ_RET_HANDLED, 0};
    KASSERT_EQ(request_irq(LINE_A, recording_handler, IRQ_REQ_SHARED, "a", &rec_a), 0);
    KASSERT_EQ(request_irq(LINE_B, recording_handler, IRQ_REQ_SHARED, "b", &rec_b), 0);

    int saved = irqfixup;
    irqfixup = 1;
    fire(LINE_A);
    irqfixup = saved;

    KEXPECT_EQ(rec_a.calls, 1);
    KEXPECT_EQ(rec_b.calls, 1);
    KEXPECT_EQ(a.desc()->irqs_unhandled, 0U);
    KEXPECT_EQ(b.desc()->irqs_unhandled, 0U);

    // Without the option nothing is searched.
    fire(LINE_A);
    KEXPECT_EQ(rec_b.calls, 1);
    KEXPECT_EQ(a.desc()->irqs_unhandled, 1U);

    free_irq(LINE_B, &rec_b);
    free_irq(LINE_A, &rec_a);
}

KTEST_STAGE(KTEST_CORE, spurious, resend_of_level_and_edge_lines)
{
    struct {
        u32 settings;
        u32 before, after;
    } const cases[] = {
        {IRQ_LEVEL, IRQS_PENDING, 0},
        {0, IRQS_PENDING, IRQS_REPLAY},
        {0, IRQS_PENDING | IRQS_REPLAY, IRQS_PENDING | IRQS_REPLAY},  // a replay runs already
        {0, 0, 0},
    };
    for (const auto& c : cases) {
        irq_chip chip = make_chip();
        test_line line(LINE_A, &chip, handle_edge_irq);
        irq_desc* desc = line.desc();
        irq_modify_status(LINE_A, 0, c.settings);
        desc->core_state = c.before;
        check_irq_resend(desc, LINE_A);
        KEXPECT_EQ(desc->core_state, c.after);
        irq_modify_status(LINE_A, c.settings, 0);
    }
}
