// Interrupt descriptors: lookup, number allocation, settings and their
// mirrors, statistics and the handler chain.
#include <drelm/bitops.h>
#include <drelm/errno.h>
#include <drelm/kernel_stat.h>
#include <drelm/ktest.h>
#include <drelm/percpu.h>
#include <drelm/sched.h>

#include "irq_fixture.h"

using namespace irqtest;

// The core's own state bits, as the flows set them.
constexpr u32 IRQS_PENDING_BIT = 0x200;

KTEST_STAGE(KTEST_CORE, irqdesc, lookup_bounds)
{
    KEXPECT_NE(irq_to_desc(127), (irq_desc*)nullptr);
    KEXPECT_EQ(irq_to_desc(128), (irq_desc*)nullptr);
    KEXPECT_EQ(irq_get_irq_data(127), &irq_to_desc(127)->irq_data);
    KEXPECT_EQ(generic_handle_irq(128), -EINVAL);
    KEXPECT_EQ(irq_set_chip(128, &dummy_irq_chip), -EINVAL);
    KEXPECT_EQ(irq_set_handler_data(200, nullptr), -EINVAL);
    KEXPECT_EQ(kstat_irqs(128), 0U);
    KEXPECT_EQ(nr_irqs, 128);
    // A line nobody set up has no controller and no flow handler.
    irq_desc* desc = irq_to_desc(LINE_A);
    KEXPECT_EQ(desc->irq_data.chip, &no_irq_chip);
    KEXPECT_EQ((void*)desc->handle_irq, (void*)handle_bad_irq);
    KEXPECT_EQ(desc->depth, 1U);
    KEXPECT_EQ(desc->irq_data.irq, LINE_A);
}

KTEST_STAGE(KTEST_CORE, irqdesc, number_allocation)
{
    struct {
        int irq;
        unsigned int from, cnt;
        int result;
    } const cases[] = {
        {115, 0, 1, 115},       // a free fixed number
        {115, 0, 1, -EEXIST},   // taken now
        {-1, 120, 10, -ENOMEM}, // would pass the end of the table
        {5, 6, 1, -EINVAL},     // the search would start above the number
        {-1, 100, 0, -EINVAL},  // nothing asked for
        {-1, 114, 2, 116},      // the first free run at or after 114
    };
    for (const auto& c : cases)
        KEXPECT_EQ(__irq_alloc_descs(c.irq, c.from, c.cnt, 0, nullptr), c.result);

    KEXPECT_EQ(irq_get_next_irq(115), 115U);
    KEXPECT_EQ(irq_reserve_irqs(118, 2), 0);
    KEXPECT_EQ(irq_reserve_irqs(118, 1), -EEXIST);
    KEXPECT_EQ(irq_reserve_irqs(127, 2), -EINVAL);
    KEXPECT_EQ(irq_reserve_irqs(110, 0), -EINVAL);

    irq_free_descs(115, 1);
    irq_free_descs(116, 2);
    irq_free_descs(118, 2);
    KEXPECT_GT(irq_get_next_irq(115), 119U);
    // Out of range: nothing happens.
    irq_free_descs(127, 5);
}

KTEST_STAGE(KTEST_CORE, irqdesc, modify_status_mirrors_settings)
{
    struct {
        u32 set;
        u32 status_bits, state_bits;
    } const cases[] = {
        {IRQ_LEVEL, IRQ_LEVEL, IRQ_STATE_LEVEL},
        {IRQ_NOBALANCE, IRQ_NOBALANCE, IRQ_STATE_NOBALANCE},
        {IRQ_PER_CPU, IRQ_PER_CPU, IRQ_STATE_PER_CPU},
        {IRQ_MOVE_IN_PROCESS, IRQ_MOVE_IN_PROCESS, IRQ_STATE_MOVE_IN_PROCESS},
        {IRQ_TRIGGER_LOW, IRQ_TRIGGER_LOW, IRQ_TRIGGER_LOW},
        // Bits outside the modifiable settings are ignored.
        {0x40000, 0, 0},
    };
    irq_desc* desc = irq_to_desc(LINE_A);
    for (const auto& c : cases) {
        irq_modify_status(LINE_A, 0, c.set);
        KEXPECT_EQ(desc->status & c.set, c.status_bits);
        KEXPECT_EQ(desc->irq_data.state & c.state_bits, c.state_bits);
        irq_modify_status(LINE_A, c.set, 0);
        KEXPECT_EQ(desc->status & c.status_bits, 0U);
        KEXPECT_EQ(desc->irq_data.state & c.state_bits, 0U);
    }
}

KTEST_STAGE(KTEST_CORE, irqdesc, reset_keeps_affinity_setting_and_core_state)
{
    irq_chip chip = make_chip();
    test_line line(LINE_A, &chip, handle_level_irq);
    irq_desc* desc = line.desc();

    desc->irq_data.state |= IRQ_STATE_AFFINITY_SET;
    desc->core_state |= IRQS_PENDING_BIT;
    irq_modify_status(LINE_A, 0, IRQ_NOPROBE | IRQ_LEVEL);
    irq_set_handler_data(LINE_A, &chip);

    dynamic_irq_cleanup(LINE_A);
    KEXPECT_TRUE(desc->irq_data.state & IRQ_STATE_AFFINITY_SET);
    KEXPECT_TRUE(desc->irq_data.state & IRQ_STATE_DISABLED);
    KEXPECT_EQ(desc->core_state & IRQS_PENDING_BIT, IRQS_PENDING_BIT);
    KEXPECT_EQ(desc->status & (IRQ_NOPROBE | IRQ_LEVEL), 0U);
    KEXPECT_EQ(desc->irq_data.chip, &no_irq_chip);
    KEXPECT_EQ(desc->irq_data.handler_data, (void*)nullptr);
    KEXPECT_EQ((void*)desc->handle_irq, (void*)handle_bad_irq);
    KEXPECT_EQ(desc->depth, 1U);
}

KTEST_STAGE(KTEST_CORE, irqdesc, events_are_counted_per_cpu)
{
    irq_chip chip = make_chip();
    test_line line(LINE_A, &chip, handle_simple_irq);
    handler_rec rec = {0, IRQ_RET_HANDLED, 0};
    KASSERT_EQ(request_irq(LINE_A, recording_handler, 0, "counter", &rec), 0);

    unsigned int before = kstat_irqs(LINE_A);
    unsigned long total_before = __get_cpu_var(kstat).irqs_sum;
    for (int i = 0; i < 3; i++)
        fire(LINE_A);
    KEXPECT_EQ(rec.calls, 3);
    KEXPECT_EQ(kstat_irqs_cpu(LINE_A, smp_processor_id()), before + 3);
    KEXPECT_EQ(kstat_irqs(LINE_A), before + 3);
    KEXPECT_EQ(__get_cpu_var(kstat).irqs_sum, total_before + 3);

    // Counts of every possible CPU add up.
    for (int cpu = 0; cpu < nr_cpu_ids; cpu++) {
        if (cpu != smp_processor_id() && cpu_possible(cpu)) {
            *per_cpu_ptr(line.desc()->per_cpu_counts, cpu) += 2;
            KEXPECT_EQ(kstat_irqs(LINE_A), before + 5);
            *per_cpu_ptr(line.desc()->per_cpu_counts, cpu) -= 2;
        }
    }
    free_irq(LINE_A, &rec);
}

namespace {
struct chain_rec {
    int calls;
    irqreturn_t ret;
};

irqreturn_t chain_handler(int, void* dev_id)
{
    chain_rec* rec = static_cast<chain_rec*>(dev_id);
    rec->calls++;
    return rec->ret;
}
}  // namespace

// A chain whose first handler wants its thread and whose second handled the
// event: the results combine, and the thread is woken and counted once
// even when the event repeats before the thread ran.
KTEST_STAGE(KTEST_CORE, irqdesc, chain_combines_results_and_wakes_thread_once)
{
    irq_chip chip = make_chip();
    test_line line(LINE_A, &chip, handle_simple_irq);
    irq_desc* desc = line.desc();

    chain_rec first = {0, IRQ_WAKE_THREAD}, second = {0, IRQ_RET_HANDLED};
    irqaction a = {}, b = {};
    a.handler = chain_handler;
    a.dev_id = &first;
    a.thread_fn = chain_handler;
    a.thread = current;  // running already: the wake-up finds nothing to do
    a.thread_mask = 1;
    a.next = &b;
    b.handler = chain_handler;
    b.dev_id = &second;

    unsigned long flags;
    local_irq_save(flags);
    irqreturn_t r1 = handle_irq_event_percpu(desc, &a);
    irqreturn_t r2 = handle_irq_event_percpu(desc, &a);
    local_irq_restore(flags);

    KEXPECT_EQ((int)r1, 3);
    KEXPECT_EQ((int)r2, 3);
    KEXPECT_EQ(first.calls, 2);
    KEXPECT_EQ(second.calls, 2);
    KEXPECT_EQ(atomic_read(&desc->threads_active), 1);
    KEXPECT_TRUE(test_bit(IRQ_THREAD_RUN, &a.thread_flags));
    KEXPECT_EQ(desc->threads_oneshot, 1U);

    // Without a thread function the request is only warned about.
    a.thread_fn = nullptr;
    a.thread_flags = 0;
    local_irq_save(flags);
    handle_irq_event_percpu(desc, &a);
    local_irq_restore(flags);
    KEXPECT_TRUE(test_bit(IRQ_THREAD_WARNED, &a.thread_flags));
    KEXPECT_FALSE(test_bit(IRQ_THREAD_RUN, &a.thread_flags));
    KEXPECT_EQ(atomic_read(&desc->threads_active), 1);
}
