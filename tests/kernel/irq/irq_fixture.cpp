// The recording controller and the spare-line fixture.
#include "irq_fixture.h"

namespace irqtest {

chip_calls calls;

static void t_ack(irq_data*) { calls.ack++; }
static void t_mask(irq_data*) { calls.mask++; }
static void t_unmask(irq_data*) { calls.unmask++; }
static void t_eoi(irq_data*) { calls.eoi++; }

irq_chip make_chip(void)
{
    irq_chip chip = {};
    chip.name = "test";
    chip.ack = t_ack;
    chip.mask = t_mask;
    chip.unmask = t_unmask;
    chip.eoi = t_eoi;
    return chip;
}

irqreturn_t recording_handler(int, void* dev_id)
{
    handler_rec* rec = static_cast<handler_rec*>(dev_id);
    rec->calls++;
    if (rec->raise_again) {
        unsigned int irq = rec->raise_again;
        rec->raise_again = 0;
        generic_handle_irq(irq);
    }
    return rec->ret;
}

test_line::test_line(unsigned int irq, irq_chip* chip, irq_flow_handler_t flow) : irq_(irq)
{
    memset(&calls, 0, sizeof(calls));
    irq_set_chip_and_handler_name(irq, chip, flow, "test");
}

test_line::~test_line()
{
    irq_desc* d = desc();
    irq_set_chip_and_handler_name(irq_, nullptr, nullptr, nullptr);
    dynamic_irq_cleanup(irq_);
    d->core_state = 0;
    d->irq_data.state = IRQ_STATE_DISABLED;
    d->wake_depth = 0;
    d->threads_oneshot = 0;
    atomic_set(&d->threads_active, 0);
    d->affinity_hint = nullptr;
    irq_free_descs(irq_, 1);
}

}  // namespace irqtest
