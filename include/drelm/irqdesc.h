// The descriptor of one interrupt line: one of a static table of 128.
#pragma once

#include <drelm/irq.h>
#include <drelm/spinlock.h>
#include <drelm/wait.h>

extern "C" {
struct irqaction;
struct affinity_notifier;
struct proc_dir_entry;

struct irq_desc {
    irq_data irq_data;
    unsigned int* per_cpu_counts;  // per-CPU event counts
    irq_flow_handler_t handle_irq;
    irqaction* action;             // handlers, in registration order
    u32 status;                    // settings: IRQ_LEVEL, IRQ_NOPROBE ...
    u32 core_state;                // the interrupt core's own IRQS_ bits
    u32 depth;                     // disable nesting; 0 = enabled
    u32 wake_depth;
    u32 irq_count;                 // events since the last spurious check
    u32 last_unhandled;            // jiffies of the last unclaimed event
    u32 irqs_unhandled;
    spinlock_t lock;
    cpumask* percpu_enabled;
    const cpumask* affinity_hint;
    affinity_notifier* affinity_notify;
    u32 threads_oneshot;
    atomic_t threads_active;
    wait_queue_head wait_for_threads;
    proc_dir_entry* dir;
    module* owner;
    const char* name;
};

// The table itself; assembly and modules know it as "irq_desc".
extern struct irq_desc irq_desc_table[NR_IRQS] __asm__("irq_desc");

irq_desc* irq_to_desc(unsigned int irq);
int generic_handle_irq(unsigned int irq);
irqreturn_t handle_irq_event(irq_desc* desc);
irqreturn_t handle_irq_event_percpu(irq_desc* desc, irqaction* action);
}

static inline irq_data* irq_desc_get_irq_data(irq_desc* desc) { return &desc->irq_data; }
static inline irq_chip* irq_desc_get_chip(irq_desc* desc) { return desc->irq_data.chip; }
static inline void* irq_desc_get_chip_data(irq_desc* desc) { return desc->irq_data.chip_data; }
static inline void* irq_desc_get_handler_data(irq_desc* desc) { return desc->irq_data.handler_data; }

static inline void generic_handle_irq_desc(unsigned int irq, irq_desc* desc)
{
    desc->handle_irq(irq, desc);
}

static inline int irq_has_action(unsigned int irq)
{
    irq_desc* desc = irq_to_desc(irq);
    return desc && desc->action != nullptr;
}

static inline irq_chip* irq_get_chip(unsigned int irq)
{
    irq_data* d = irq_get_irq_data(irq);
    return d ? d->chip : nullptr;
}

static inline void* irq_get_chip_data(unsigned int irq)
{
    irq_data* d = irq_get_irq_data(irq);
    return d ? d->chip_data : nullptr;
}

static inline void* irq_get_handler_data(unsigned int irq)
{
    irq_data* d = irq_get_irq_data(irq);
    return d ? d->handler_data : nullptr;
}

// Installs a flow handler on a descriptor the caller has locked.
static inline void __irq_set_handler_locked(unsigned int irq, irq_flow_handler_t handler)
{
    irq_desc* desc = irq_to_desc(irq);
    desc->handle_irq = handler;
}
