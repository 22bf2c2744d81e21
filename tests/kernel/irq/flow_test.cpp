// Flow handlers and chip helpers: the controller operations each kind of
// line sees around its handlers, lazy disabling, edge replay, trigger
// types and flow-handler installation.
#include <drelm/cpp.h>
#include <drelm/errno.h>
#include <drelm/ktest.h>

#include "irq_fixture.h"

using namespace irqtest;

constexpr u32 IRQS_PENDING_BIT = 0x200;

KTEST_STAGE(KTEST_CORE, irqflow, level_masks_around_the_handlers)
{
    irq_chip chip = make_chip();
    test_line line(LINE_A, &chip, handle_level_irq);
    handler_rec rec = {0, IRQ_RET_HANDLED, 0};
    KASSERT_EQ(request_irq(LINE_A, recording_handler, 0, "level", &rec), 0);
    // Installing the first handler enabled the line: without enable, by
    // unmasking it.
    KEXPECT_EQ(calls.unmask, 1);
    KEXPECT_EQ(line.desc()->depth, 0U);

    fire(LINE_A);
    KEXPECT_EQ(rec.calls, 1);
    KEXPECT_EQ(calls.mask, 1);
    KEXPECT_EQ(calls.ack, 1);
    KEXPECT_EQ(calls.unmask, 2);
    KEXPECT_FALSE(irqd_irq_masked(&line.desc()->irq_data));

    // Disabling without a disable operation leaves the line open; the next
    // event masks it and is kept pending instead of handled.
    disable_irq_nosync(LINE_A);
    KEXPECT_EQ(calls.mask, 1);
    fire(LINE_A);
    KEXPECT_EQ(rec.calls, 1);
    KEXPECT_TRUE(irqd_irq_masked(&line.desc()->irq_data));
    KEXPECT_EQ(line.desc()->core_state & IRQS_PENDING_BIT, IRQS_PENDING_BIT);
    KEXPECT_EQ(calls.unmask, 2);

    // A level line needs no replay: enabling just reopens it.
    irq_modify_status(LINE_A, 0, IRQ_LEVEL);
    enable_irq(LINE_A);
    KEXPECT_EQ(calls.unmask, 3);
    KEXPECT_EQ(line.desc()->core_state & IRQS_PENDING_BIT, 0U);
    free_irq(LINE_A, &rec);
}

// An edge that arrives while the chain runs (here raised from inside the
// handler, as the other CPU would) is recorded and masked; the running flow
// reopens the line and runs the chain once more.
KTEST_STAGE(KTEST_CORE, irqflow, edge_arriving_during_the_chain_runs_it_again)
{
    irq_chip chip = make_chip();
    test_line line(LINE_A, &chip, handle_edge_irq);
    handler_rec rec = {0, IRQ_RET_HANDLED, LINE_A};
    KASSERT_EQ(request_irq(LINE_A, recording_handler, 0, "edge", &rec), 0);
    int unmask_before = calls.unmask;

    fire(LINE_A);
    KEXPECT_EQ(rec.calls, 2);
    // One ack for the event, one by the mask-and-acknowledge of the nested one.
    KEXPECT_EQ(calls.ack, 2);
    KEXPECT_EQ(calls.mask, 1);
    KEXPECT_EQ(calls.unmask, unmask_before + 1);
    KEXPECT_FALSE(irqd_irq_masked(&line.desc()->irq_data));
    KEXPECT_EQ(line.desc()->core_state & IRQS_PENDING_BIT, 0U);
    free_irq(LINE_A, &rec);
}

KTEST_STAGE(KTEST_CORE, irqflow, fasteoi_on_a_disabled_line)
{
    struct {
        u32 chip_flags;
        int eoi;
    } const cases[] = {
        {0, 1},
        {CHIP_EOI_IF_HANDLED, 0},
    };
    for (const auto& c : cases) {
        irq_chip chip = make_chip();
        chip.flags = c.chip_flags;
        test_line line(LINE_A, &chip, handle_fasteoi_irq);
        handler_rec rec = {0, IRQ_RET_HANDLED, 0};
        KASSERT_EQ(request_irq(LINE_A, recording_handler, 0, "eoi", &rec), 0);

        fire(LINE_A);
        KEXPECT_EQ(rec.calls, 1);
        KEXPECT_EQ(calls.eoi, 1);

        disable_irq_nosync(LINE_A);
        fire(LINE_A);
        KEXPECT_EQ(rec.calls, 1);
        KEXPECT_TRUE(irqd_irq_masked(&line.desc()->irq_data));
        KEXPECT_EQ(calls.eoi, 1 + c.eoi);
        free_irq(LINE_A, &rec);
    }
}

KTEST_STAGE(KTEST_CORE, irqflow, percpu_flow_acks_and_ends_each_event)
{
    irq_chip chip = make_chip();
    test_line line(LINE_A, &chip, handle_percpu_irq);
    handler_rec rec = {0, IRQ_RET_HANDLED, 0};
    KASSERT_EQ(request_irq(LINE_A, recording_handler, IRQ_REQ_PERCPU, "percpu", &rec), 0);
    KEXPECT_TRUE(irqd_is_per_cpu(&line.desc()->irq_data));

    int mask_before = calls.mask;
    fire(LINE_A);
    fire(LINE_A);
    KEXPECT_EQ(rec.calls, 2);
    KEXPECT_EQ(calls.ack, 2);
    KEXPECT_EQ(calls.eoi, 2);
    KEXPECT_EQ(calls.mask, mask_before);
    free_irq(LINE_A, &rec);
}

namespace {
int set_type_result;
u32 set_type_writes;

int t_set_type(irq_data* d, unsigned int type)
{
    calls.set_type++;
    calls.last_type = type;
    if (set_type_result == 1)
        d->state = (d->state & ~IRQ_TRIGGER_MASK) | set_type_writes;
    return set_type_result;
}
}  // namespace

KTEST_STAGE(KTEST_CORE, irqflow, set_type_results)
{
    struct {
        int result;        // what the chip answers
        u32 chip_writes;   // trigger bits it stores itself (result 1)
        unsigned int type;
        int ret;
        u32 trigger;       // trigger type in the settings afterwards
        bool level;
    } const cases[] = {
        {0, 0, IRQ_TRIGGER_RISING, 0, IRQ_TRIGGER_RISING, false},
        {0, 0, IRQ_TRIGGER_HIGH, 0, IRQ_TRIGGER_HIGH, true},
        {1, IRQ_TRIGGER_LOW, IRQ_TRIGGER_LOW, 0, IRQ_TRIGGER_LOW, true},
        {-EINVAL, 0, IRQ_TRIGGER_LOW, -EINVAL, IRQ_TRIGGER_FALLING, false},
    };
    for (const auto& c : cases) {
        irq_chip chip = make_chip();
        chip.set_type = t_set_type;
        test_line line(LINE_A, &chip, handle_level_irq);
        irq_desc* desc = line.desc();

        // Start from a falling edge, which a failing change keeps.
        set_type_result = 0;
        KASSERT_EQ(irq_set_irq_type(LINE_A, IRQ_TRIGGER_FALLING), 0);

        set_type_result = c.result;
        set_type_writes = c.chip_writes;
        KEXPECT_EQ(irq_set_irq_type(LINE_A, c.type), c.ret);
        KEXPECT_EQ(calls.last_type, c.type);
        KEXPECT_EQ(desc->status & IRQ_TRIGGER_MASK, c.trigger);
        KEXPECT_EQ(irqd_get_trigger_type(&desc->irq_data), c.trigger);
        KEXPECT_EQ((bool)(desc->status & IRQ_LEVEL), c.level);
        KEXPECT_EQ(irqd_is_level_type(&desc->irq_data), c.level);
    }
    // Without set_type nothing changes and nothing fails.
    irq_chip plain = make_chip();
    test_line line(LINE_A, &plain, handle_level_irq);
    KEXPECT_EQ(irq_set_irq_type(LINE_A, IRQ_TRIGGER_HIGH), 0);
    KEXPECT_EQ(line.desc()->status & IRQ_TRIGGER_MASK, 0U);
}

KTEST_STAGE(KTEST_CORE, irqflow, set_type_on_a_masked_chip_reopens_the_line)
{
    irq_chip chip = make_chip();
    chip.set_type = t_set_type;
    chip.flags = CHIP_SET_TYPE_MASKED;
    test_line line(LINE_A, &chip, handle_level_irq);
    handler_rec rec = {0, IRQ_RET_HANDLED, 0};
    KASSERT_EQ(request_irq(LINE_A, recording_handler, 0, "typed", &rec), 0);

    for (int result : {0, -EINVAL}) {
        set_type_result = result;
        int mask = calls.mask, unmask = calls.unmask;
        irq_set_irq_type(LINE_A, IRQ_TRIGGER_HIGH);
        KEXPECT_EQ(calls.mask, mask + 1);
        KEXPECT_EQ(calls.unmask, unmask + 1);
        KEXPECT_FALSE(irqd_irq_masked(&line.desc()->irq_data));
    }
    free_irq(LINE_A, &rec);
}

KTEST_STAGE(KTEST_CORE, irqflow, flow_handler_needs_a_controller)
{
    irq_desc* desc = irq_to_desc(LINE_B);
    KASSERT_EQ(desc->irq_data.chip, &no_irq_chip);
    irq_set_handler(LINE_B, handle_level_irq);
    KEXPECT_EQ((void*)desc->handle_irq, (void*)handle_bad_irq);

    // A chained handler starts its line at once and closes it to requests.
    irq_chip chip = make_chip();
    test_line line(LINE_B, &chip, handle_bad_irq);
    irq_set_chained_handler(LINE_B, handle_simple_irq);
    KEXPECT_EQ((void*)desc->handle_irq, (void*)handle_simple_irq);
    KEXPECT_EQ(desc->depth, 0U);
    KEXPECT_FALSE(irqd_irq_disabled(&desc->irq_data));
    u32 closed = IRQ_NOPROBE | IRQ_NOREQUEST | IRQ_NOTHREAD;
    KEXPECT_EQ(desc->status & closed, closed);
    handler_rec rec = {0, IRQ_RET_HANDLED, 0};
    KEXPECT_EQ(request_irq(LINE_B, recording_handler, 0, "chained", &rec), -EINVAL);

    // Uninstalling masks the line and disables it.
    int mask = calls.mask;
    irq_set_handler(LINE_B, nullptr);
    KEXPECT_EQ((void*)desc->handle_irq, (void*)handle_bad_irq);
    KEXPECT_EQ(calls.mask, mask + 1);
    KEXPECT_EQ(desc->depth, 1U);
    KEXPECT_TRUE(irqd_irq_disabled(&desc->irq_data));
    irq_modify_status(LINE_B, closed, 0);
}
