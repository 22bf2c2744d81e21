// A recording interrupt controller and spare interrupt lines for the
// interrupt-core tests.  Events are raised by calling the line's flow
// handler the way the platform's dispatch does: with interrupts disabled.
#pragma once

#include <drelm/interrupt.h>
#include <drelm/irq.h>
#include <drelm/irqdesc.h>
#include <drelm/irqflags.h>
#include <drelm/string.h>

namespace irqtest {

// Lines 105-127 have no source on this platform.
constexpr unsigned int LINE_A = 120;
constexpr unsigned int LINE_B = 121;

struct chip_calls {
    int startup, shutdown, enable, disable, ack, mask, mask_ack, unmask, eoi;
    int retrigger, set_type, set_wake, set_affinity;
    unsigned int last_type;
    int set_type_ret;        // what set_type answers
    u32 set_type_state;      // trigger bits set_type writes itself (result 1)
    int set_wake_ret;
    unsigned long last_affinity;
};

extern chip_calls calls;

// A controller with mask, unmask, ack and eoi but no enable/disable: lazy
// disabling applies.
irq_chip make_chip(void);

// One handler invocation record per action.
struct handler_rec {
    int calls;
    irqreturn_t ret;
    unsigned int raise_again;  // when set, the first call raises this line again
};

irqreturn_t recording_handler(int irq, void* dev_id);

// Raises an event on a line as the platform dispatch would.
inline void fire(unsigned int irq)
{
    unsigned long flags;
    local_irq_save(flags);
    generic_handle_irq(irq);
    local_irq_restore(flags);
}

// A spare line with a test chip and flow handler for the life of a scope.
// The destructor frees every action left and resets the descriptor.
class [[nodiscard]] test_line {
public:
    test_line(unsigned int irq, irq_chip* chip, irq_flow_handler_t flow);
    ~test_line();
    test_line(const test_line&) = delete;
    test_line& operator=(const test_line&) = delete;

    irq_desc* desc() const { return irq_to_desc(irq_); }
    unsigned int irq() const { return irq_; }

private:
    unsigned int irq_;
};

}  // namespace irqtest
