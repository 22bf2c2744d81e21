// The two built-in chips: one for lines without a controller and one for
// lines that need no controller handling.
#include "internals.h"

static void noop(irq_data*) {}

static unsigned int noop_ret(irq_data*) { return 0; }

extern "C" {

irq_chip no_irq_chip = {
    .name = "none",
    .startup = noop_ret,
    .shutdown = noop,
    .enable = noop,
    .disable = noop,
    .ack = ack_bad,
};

irq_chip dummy_irq_chip = {
    .name = "dummy",
    .startup = noop_ret,
    .shutdown = noop,
    .enable = noop,
    .disable = noop,
    .ack = noop,
    .mask = noop,
    .unmask = noop,
};

}  // extern "C"
