// The /proc/irq entries of lines and handlers.  /proc/irq/<n> and the
// per-handler directories come with the proc filesystem; until then the
// interrupt core's calls create nothing.
#include <drelm/init.h>

#include "internals.h"

extern "C" {

void register_irq_proc(unsigned int, irq_desc*) {}
void unregister_irq_proc(unsigned int, irq_desc*) {}
void register_handler_proc(unsigned int, irqaction*) {}
void unregister_handler_proc(unsigned int, irqaction*) {}
void __init init_irq_proc(void) {}

}  // extern "C"
