// What an interrupt handler reports: a bit mask, so 3 means handled and
// wake the handler's thread.
#pragma once

enum irqreturn {
    IRQ_RET_NONE = 0,     // not this device
    IRQ_RET_HANDLED = 1,  // handled
    IRQ_WAKE_THREAD = 2,  // wake the handler thread
    // The short names drivers customarily use.
    IRQ_NONE = IRQ_RET_NONE,
    IRQ_HANDLED = IRQ_RET_HANDLED,
};
typedef enum irqreturn irqreturn_t;

#define IRQ_RETVAL(x) ((x) ? IRQ_RET_HANDLED : IRQ_RET_NONE)
