// Requesting and freeing handlers, sharing rules, and line control:
// disable/enable nesting, edge replay, wake-up arming and affinity.
#include <drelm/cpumask.h>
#include <drelm/errno.h>
#include <drelm/ktest.h>

#include "irq_fixture.h"

using namespace irqtest;

// Runs the interrupt core against a made-up chip and checks what each step leaves in the line's
// irq_desc. A test fills in a chip, gives its address to a test_line, installs handlers and raises
// events with fire. Results come back through the handler_rec passed as the cookie, through the
// descriptor, and through the chip callbacks' shared record, calls. Chip callbacks are set before
// the line is built, and handlers are freed before their records on the stack go out of scope.
constexpr u32 IRQS_PENDING_BIT = 0x200;
constexpr u32 IRQS_REPLAY_BIT = 0x40;

KTEST_STAGE(KTEST_CORE, irqmanage, request_argument_errors)
{
    irq_chip chip = make_chip();
    // The chip is declared before the line, so it is destroyed after it and the pointer held here
    // stays valid.
    test_line line(LINE_A, &chip, handle_level_irq);
    handler_rec rec = {0, IRQ_RET_HANDLED, 0};

    // Each row breaks one rule and keeps the rest of the request valid, so the error can be traced
    // to that rule. LINE_B has no test_line in this test, which is what leaves it without a
    // controller.
    struct {
        unsigned int irq;
        irq_handler_t handler;
        unsigned long flags;
        void* dev_id;
        int result;
    } const cases[] = {
        {LINE_A, recording_handler, IRQ_REQ_SHARED, nullptr, -EINVAL},  // shared needs a cookie
        {128, recording_handler, 0, &rec, -EINVAL},                     // no such line
        {LINE_A, nullptr, 0, &rec, -EINVAL},                            // no handler at all
        {LINE_B, recording_handler, 0, &rec, -ENOSYS},                  // no controller
    };
    for (const auto& c : cases)
        KEXPECT_EQ(request_threaded_irq(c.irq, c.handler, nullptr, c.flags, "bad", c.dev_id), c.result);

    // The second argument lists status bits to clear and the third bits to set. This call closes
    // the line to requests, and the swapped call below opens it again.
    irq_modify_status(LINE_A, 0, IRQ_NOREQUEST);
    KEXPECT_EQ(request_irq(LINE_A, recording_handler, 0, "closed", &rec), -EINVAL);
    irq_modify_status(LINE_A, IRQ_NOREQUEST, 0);
    // After all the refusals no action may be left linked, and the depth must still be 1, the
    // value of a line that was never started.
    KEXPECT_EQ(line.desc()->action, (irqaction*)nullptr);
    KEXPECT_EQ(line.desc()->depth, 1U);
}

KTEST_STAGE(KTEST_CORE, irqmanage, sharing_rules)
{
    // The first request is expected to succeed in every row; result is what the second one
    // returns. Equal triggers may share, while high against low may not.
    struct {
        unsigned long first, second;
        int result;
    } const cases[] = {
        {IRQ_REQ_SHARED, IRQ_REQ_SHARED, 0},
        {IRQ_REQ_SHARED | IRQ_TRIGGER_HIGH, IRQ_REQ_SHARED | IRQ_TRIGGER_HIGH, 0},
        {IRQ_REQ_SHARED, 0, -EBUSY},                                        // second not shareable
        {0, IRQ_REQ_SHARED, -EBUSY},                                        // first not shareable
        {IRQ_REQ_SHARED | IRQ_TRIGGER_HIGH, IRQ_REQ_SHARED | IRQ_TRIGGER_LOW, -EBUSY},
        {IRQ_REQ_SHARED | IRQ_TRIGGER_HIGH,
         IRQ_REQ_SHARED | IRQ_TRIGGER_LOW | IRQ_REQ_PROBE_SHARED, -EBUSY},  // fails silently
        {IRQ_REQ_SHARED, IRQ_REQ_SHARED | IRQ_REQ_PERCPU, -EBUSY},
    };
    for (const auto& c : cases) {
        irq_chip chip = make_chip();
        test_line line(LINE_A, &chip, handle_level_irq);
        // The first handler claims nothing and the second claims the event, yet both must be
        // called once when sharing succeeds.
        handler_rec one = {0, IRQ_RET_NONE, 0}, two = {0, IRQ_RET_HANDLED, 0};

        KASSERT_EQ(request_irq(LINE_A, recording_handler, c.first, "one", &one), 0);
        KEXPECT_EQ(request_irq(LINE_A, recording_handler, c.second, "two", &two), c.result);
        // The answer follows the flags of the installed handler, whatever happened to the second
        // request. It is 0 just for the row whose first request has no flags, and 1 for the
        // others.
        KEXPECT_EQ(can_request_irq(LINE_A, IRQ_REQ_SHARED), (c.first & IRQ_REQ_SHARED) ? 1 : 0);

        fire(LINE_A);
        KEXPECT_EQ(one.calls, 1);
        KEXPECT_EQ(two.calls, c.result == 0 ? 1 : 0);

        // A refused second request installed nothing, so there is nothing to free for it. The
        // first handler must go in either case, because its record dies with this pass of the
        // loop.
        if (c.result == 0)
            free_irq(LINE_A, &two);
        free_irq(LINE_A, &one);
    }
    // A line without handlers cannot be "shared into".
    KEXPECT_EQ(can_request_irq(LINE_A, IRQ_REQ_SHARED), 0);
}

// On a chip without set_type the line's type stays 0: two shared requests
// for a high level both succeed (the second with a warning).
KTEST_STAGE(KTEST_CORE, irqmanage, shared_trigger_on_typeless_chip)
{
    irq_chip chip = make_chip();
    test_line line(LINE_A, &chip, handle_level_irq);
    handler_rec one = {0, IRQ_RET_HANDLED, 0}, two = {0, IRQ_RET_HANDLED, 0};
    unsigned long flags = IRQ_REQ_SHARED | IRQ_TRIGGER_HIGH;

    KEXPECT_EQ(request_irq(LINE_A, recording_handler, flags, "one", &one), 0);
    KEXPECT_EQ(request_irq(LINE_A, recording_handler, flags, "two", &two), 0);
    // Both requests named a high level, but the status word shows no trigger bits, so the trigger
    // cannot be read back from it on such a chip.
    KEXPECT_EQ(line.desc()->status & IRQ_TRIGGER_MASK, 0U);
    free_irq(LINE_A, &two);
    free_irq(LINE_A, &one);
}

KTEST_STAGE(KTEST_CORE, irqmanage, freeing_handlers)
{
    irq_chip chip = make_chip();
    test_line line(LINE_A, &chip, handle_level_irq);
    irq_desc* desc = line.desc();
    // The address of stranger is never passed to a request, which makes it a cookie the line does
    // not know.
    handler_rec one = {0, IRQ_RET_HANDLED, 0}, two = {0, IRQ_RET_HANDLED, 0}, stranger = {};

    KASSERT_EQ(request_irq(LINE_A, recording_handler, IRQ_REQ_SHARED, "one", &one), 0);
    KASSERT_EQ(request_irq(LINE_A, recording_handler, IRQ_REQ_SHARED, "two", &two), 0);
    // New handlers go to the tail of the list, so the order of requests is the order of the chain.
    KEXPECT_EQ(desc->action->dev_id, (void*)&one);
    KEXPECT_EQ(desc->action->next->dev_id, (void*)&two);
    KEXPECT_EQ(desc->action->irq, LINE_A);

    // An unknown cookie changes nothing.
    free_irq(LINE_A, &stranger);
    KEXPECT_NE(desc->action, (irqaction*)nullptr);
    KEXPECT_NE(desc->action->next, (irqaction*)nullptr);

    // Removing the head must move the second action up. The depth stays 0 because a handler is
    // still installed.
    free_irq(LINE_A, &one);
    KEXPECT_EQ(desc->action->dev_id, (void*)&two);
    KEXPECT_EQ(desc->depth, 0U);

    // The last handler shuts the line down.
    int mask = calls.mask;
    free_irq(LINE_A, &two);
    KEXPECT_EQ(desc->action, (irqaction*)nullptr);
    KEXPECT_EQ(desc->depth, 1U);
    KEXPECT_TRUE(irqd_irq_disabled(&desc->irq_data));
    KEXPECT_TRUE(irqd_irq_masked(&desc->irq_data));
    // The count is compared with the value taken just before the last free, so masking done by
    // earlier steps does not matter and the shutdown must add exactly one.
    KEXPECT_EQ(calls.mask, mask + 1);
}

KTEST_STAGE(KTEST_CORE, irqmanage, caller_owned_action)
{
    irq_chip chip = make_chip();
    test_line line(LINE_A, &chip, handle_level_irq);
    handler_rec rec = {0, IRQ_RET_HANDLED, 0};
    // Zeroing the action leaves its flags at 0 and its thread function null. It lives on this
    // stack, so it has to be unlinked before the test returns.
    irqaction action = {};
    action.handler = recording_handler;
    action.dev_id = &rec;
    action.name = "static";

    KASSERT_EQ(setup_irq(LINE_A, &action), 0);
    // The descriptor must point at the caller's own structure, not at a copy.
    KEXPECT_EQ(line.desc()->action, &action);
    fire(LINE_A);
    KEXPECT_EQ(rec.calls, 1);
    // Unlinking leaves the storage to the caller, which is why the same action can be passed to
    // setup_irq again below.
    remove_irq(LINE_A, &action);
    KEXPECT_EQ(line.desc()->action, (irqaction*)nullptr);
    KEXPECT_EQ(setup_irq(128, &action), -EINVAL);
}

namespace {
int retrigger_calls;
// Reports success without raising an event, so the replay mark stays visible for the test to
// check.
int t_retrigger(irq_data*)
{
    retrigger_calls++;
    return 1;
}
}  // namespace

KTEST_STAGE(KTEST_CORE, irqmanage, disable_nesting_and_edge_replay)
{
    irq_chip chip = make_chip();
    chip.retrigger = t_retrigger;
    test_line line(LINE_A, &chip, handle_edge_irq);
    irq_desc* desc = line.desc();
    handler_rec rec = {0, IRQ_RET_HANDLED, 0};
    KASSERT_EQ(request_irq(LINE_A, recording_handler, 0, "edge", &rec), 0);
    // Cleared after the request, so that only retriggers caused by the disable and enable calls
    // below are counted.
    retrigger_calls = 0;

    // The depth runs 0, 1, 2 here and 1, 0 in the two enables below. The pending edge is replayed
    // on the step from 1 to 0, not on the step from 2 to 1.
    disable_irq_nosync(LINE_A);
    disable_irq_nosync(LINE_A);
    KEXPECT_EQ(desc->depth, 2U);
    fire(LINE_A);  // an edge while disabled: kept pending
    KEXPECT_EQ(rec.calls, 0);
    KEXPECT_EQ(desc->core_state & IRQS_PENDING_BIT, IRQS_PENDING_BIT);

    enable_irq(LINE_A);
    KEXPECT_EQ(desc->depth, 1U);
    KEXPECT_TRUE(irqd_irq_disabled(&desc->irq_data));
    KEXPECT_EQ(retrigger_calls, 0);

    enable_irq(LINE_A);
    KEXPECT_EQ(desc->depth, 0U);
    KEXPECT_FALSE(irqd_irq_disabled(&desc->irq_data));
    KEXPECT_EQ(retrigger_calls, 1);
    // The mask is 0x240 and the expected value 0x40: the pending bit was consumed and the replay
    // bit took its place.
    KEXPECT_EQ(desc->core_state & (IRQS_PENDING_BIT | IRQS_REPLAY_BIT), IRQS_REPLAY_BIT);
    // Once enabled, a line is no longer a probe candidate.
    KEXPECT_TRUE(desc->status & IRQ_NOPROBE);

    // One enable too many only warns.
    enable_irq(LINE_A);
    // The depth is unsigned, so it must stay at 0 and not wrap to 4294967295.
    KEXPECT_EQ(desc->depth, 0U);

    // disable_irq waits for running handlers; none run here.
    disable_irq(LINE_A);
    // One disable is enough to reach 1, which shows that the surplus enable was not saved up.
    KEXPECT_EQ(desc->depth, 1U);
    enable_irq(LINE_A);
    free_irq(LINE_A, &rec);
}

KTEST_STAGE(KTEST_CORE, irqmanage, lost_edge_without_retrigger)
{
    irq_chip chip = make_chip();
    test_line line(LINE_A, &chip, handle_edge_irq);
    irq_desc* desc = line.desc();
    handler_rec rec = {0, IRQ_RET_HANDLED, 0};
    KASSERT_EQ(request_irq(LINE_A, recording_handler, 0, "edge", &rec), 0);

    disable_irq_nosync(LINE_A);
    fire(LINE_A);
    enable_irq(LINE_A);
    // The flags look the same as with a retrigger callback, so they do not prove delivery. The
    // handler count of 0 shows that this edge never arrived.
    KEXPECT_EQ(desc->core_state & (IRQS_PENDING_BIT | IRQS_REPLAY_BIT), IRQS_REPLAY_BIT);
    KEXPECT_EQ(rec.calls, 0);
    // The next event clears the replay mark.
    fire(LINE_A);
    // Two events were fired, but just the one raised while the line was enabled reaches the
    // handler.
    KEXPECT_EQ(rec.calls, 1);
    KEXPECT_EQ(desc->core_state & IRQS_REPLAY_BIT, 0U);
    free_irq(LINE_A, &rec);
}

namespace {
// What the chip answers to the next wake request: 0 accepts and -EIO refuses. It keeps its value
// between calls, so the test sets it before each change of outcome.
int set_wake_result;
// Borrows last_type to record the on argument, 1 for arming and 0 for disarming.
int t_set_wake(irq_data*, unsigned int on)
{
    calls.set_wake++;
    calls.last_type = on;
    return set_wake_result;
}
}  // namespace

KTEST_STAGE(KTEST_CORE, irqmanage, wake_arming)
{
    {
        // No set_wake and no skip flag: arming is refused.
        irq_chip chip = make_chip();
        // Each case has its own block, so its line and chip are gone before the next case takes
        // LINE_A again.
        test_line line(LINE_A, &chip, handle_level_irq);
        KEXPECT_EQ(irq_set_irq_wake(LINE_A, 1), -ENXIO);
        KEXPECT_EQ(line.desc()->wake_depth, 0U);
        // Disarming an unarmed line warns and succeeds.
        KEXPECT_EQ(irq_set_irq_wake(LINE_A, 0), 0);
        KEXPECT_EQ(line.desc()->wake_depth, 0U);
    }
    {
        irq_chip chip = make_chip();
        // With this flag arming succeeds and the wakeup state is set although the chip has no
        // callback to tell.
        chip.flags = CHIP_SKIP_SET_WAKE;
        test_line line(LINE_A, &chip, handle_level_irq);
        KEXPECT_EQ(irq_set_irq_wake(LINE_A, 1), 0);
        KEXPECT_TRUE(irqd_is_wakeup_set(&line.desc()->irq_data));
        KEXPECT_EQ(irq_set_irq_wake(LINE_A, 0), 0);
        KEXPECT_FALSE(irqd_is_wakeup_set(&line.desc()->irq_data));
    }
    {
        irq_chip chip = make_chip();
        chip.set_wake = t_set_wake;
        test_line line(LINE_A, &chip, handle_level_irq);
        irq_desc* desc = line.desc();
        set_wake_result = 0;
        KEXPECT_EQ(irq_set_irq_wake(LINE_A, 1), 0);
        KEXPECT_EQ(irq_set_irq_wake(LINE_A, 1), 0);
        KEXPECT_EQ(desc->wake_depth, 2U);
        // The step from 0 to 1 called the chip and the step from 1 to 2 did not. The disarm from 2
        // to 1 below leaves the count at 1 as well.
        KEXPECT_EQ(calls.set_wake, 1);  // only the outermost level reaches the chip
        KEXPECT_EQ(irq_set_irq_wake(LINE_A, 0), 0);
        KEXPECT_EQ(calls.set_wake, 1);
        // The chip refusing the last disarm keeps the line armed.
        set_wake_result = -EIO;
        KEXPECT_EQ(irq_set_irq_wake(LINE_A, 0), -EIO);
        // The step from 1 to 0 needs the chip's consent. After its refusal the depth is 1 again,
        // so the disarm can be repeated.
        KEXPECT_EQ(desc->wake_depth, 1U);
        KEXPECT_TRUE(irqd_is_wakeup_set(&desc->irq_data));
        set_wake_result = 0;
        KEXPECT_EQ(irq_set_irq_wake(LINE_A, 0), 0);
        KEXPECT_EQ(desc->wake_depth, 0U);
        KEXPECT_EQ(calls.last_type, 0U);
        // A refused arm leaves the depth at 0.
        set_wake_result = -EIO;
        KEXPECT_EQ(irq_set_irq_wake(LINE_A, 1), -EIO);
        KEXPECT_EQ(desc->wake_depth, 0U);
        KEXPECT_FALSE(irqd_is_wakeup_set(&desc->irq_data));
    }
}

namespace {
// Keeps the first word of the mask and returns 0 for success. It does not write to irq_data, so
// the affinity checked there must have been stored by the core.
int t_set_affinity(irq_data*, const cpumask* dest, bool)
{
    calls.set_affinity++;
    calls.last_affinity = dest->bits[0];
    return 0;
}
}  // namespace

KTEST_STAGE(KTEST_CORE, irqmanage, affinity)
{
    {
        irq_chip chip = make_chip();
        test_line line(LINE_A, &chip, handle_level_irq);
        // Without set_affinity the CPUs cannot be changed.
        KEXPECT_EQ(irq_can_set_affinity(LINE_A), 0);
        KEXPECT_EQ(irq_set_affinity(LINE_A, cpumask_of(0)), -EINVAL);
        KEXPECT_EQ(irq_set_affinity(128, cpumask_of(0)), -EINVAL);
    }
    irq_chip chip = make_chip();
    chip.set_affinity = t_set_affinity;
    test_line line(LINE_A, &chip, handle_level_irq);
    irq_desc* desc = line.desc();
    KEXPECT_EQ(irq_can_set_affinity(LINE_A), 1);

    // An explicit choice survives until the first handler is installed.
    KEXPECT_EQ(irq_set_affinity(LINE_A, cpumask_of(0)), 0);
    // CPU 0 is bit 0 of the mask, hence the value 1.
    KEXPECT_EQ(desc->irq_data.affinity.bits[0], 1UL);
    KEXPECT_TRUE(irqd_affinity_was_set(&desc->irq_data));
    handler_rec rec = {0, IRQ_RET_HANDLED, 0};
    KASSERT_EQ(request_irq(LINE_A, recording_handler, 0, "aff", &rec), 0);
    // Starting the line must not widen the choice: a mask of CPUs 0 and 1 would read 3 here.
    KEXPECT_EQ(calls.last_affinity, 1UL);
    KEXPECT_EQ(desc->irq_data.affinity.bits[0], 1UL);
    free_irq(LINE_A, &rec);

    // A fixed line refuses.
    KASSERT_EQ(request_irq(LINE_A, recording_handler, IRQ_REQ_NOBALANCE, "fixed", &rec), 0);
    KEXPECT_EQ(irq_can_set_affinity(LINE_A), 0);
    free_irq(LINE_A, &rec);
    // The no-balance setting is cleared by hand, so that it does not outlast the handler that
    // asked for it.
    irq_modify_status(LINE_A, IRQ_NOBALANCE, 0);

    // The hint is only stored.
    KEXPECT_EQ(irq_set_affinity_hint(LINE_A, cpumask_of(0)), 0);
    // This compares pointers: the descriptor keeps the caller's mask itself, so a hint must stay
    // valid until it is replaced or cleared with null.
    KEXPECT_EQ(desc->affinity_hint, cpumask_of(0));
    KEXPECT_EQ(irq_set_affinity_hint(LINE_A, nullptr), 0);
    // Null was accepted on a valid line just above, so this error comes from the line number
    // alone.
    KEXPECT_EQ(irq_set_affinity_hint(128, nullptr), -EINVAL);
}
