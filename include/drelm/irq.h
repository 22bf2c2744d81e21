// Interrupt lines as the controllers see them: the per-line data handed to
// chip operations, the chip record, line settings and the flow handlers
// that drive a chip around the handler chain.
#pragma once

#include <drelm/types.h>
#include <drelm/compiler.h>
#include <drelm/cpumask.h>
#include <drelm/irqnr.h>
#include <drelm/irqreturn.h>

extern "C" {
struct irq_desc;
struct irq_chip;
struct irq_domain;
struct msi_desc;
struct seq_file;
struct module;
}

// Trigger types (bits 0-3 of the settings and of the state word).
constexpr u32 IRQ_TRIGGER_NONE = 0x00000000;
constexpr u32 IRQ_TRIGGER_RISING = 0x00000001;
constexpr u32 IRQ_TRIGGER_FALLING = 0x00000002;
constexpr u32 IRQ_TRIGGER_BOTH = IRQ_TRIGGER_FALLING | IRQ_TRIGGER_RISING;
constexpr u32 IRQ_TRIGGER_HIGH = 0x00000004;
constexpr u32 IRQ_TRIGGER_LOW = 0x00000008;
constexpr u32 IRQ_TRIGGER_LEVEL_MASK = IRQ_TRIGGER_LOW | IRQ_TRIGGER_HIGH;
constexpr u32 IRQ_TRIGGER_MASK = 0x0000000f;
// Passed to a chip's set_type while lines are being autoprobed.
constexpr u32 IRQ_TRIGGER_PROBE = 0x00000010;

// Line settings (the descriptor's status word).
constexpr u32 IRQ_LEVEL = 1u << 8;
constexpr u32 IRQ_PER_CPU = 1u << 9;
constexpr u32 IRQ_NOPROBE = 1u << 10;
constexpr u32 IRQ_NOREQUEST = 1u << 11;
constexpr u32 IRQ_NOAUTOEN = 1u << 12;
constexpr u32 IRQ_NOBALANCE = 1u << 13;
constexpr u32 IRQ_MOVE_IN_PROCESS = 1u << 14;
constexpr u32 IRQ_NESTED = 1u << 15;
constexpr u32 IRQ_NOTHREAD = 1u << 16;
constexpr u32 IRQ_PERCPU_DEVID = 1u << 17;
// The settings irq_modify_status may change.
constexpr u32 IRQ_MODIFY_MASK = IRQ_TRIGGER_MASK | IRQ_LEVEL | IRQ_PER_CPU | IRQ_NOPROBE |
                                IRQ_NOREQUEST | IRQ_NOAUTOEN | IRQ_NOBALANCE |
                                IRQ_MOVE_IN_PROCESS | IRQ_NESTED | IRQ_NOTHREAD |
                                IRQ_PERCPU_DEVID;
static_assert(IRQ_MODIFY_MASK == 0x3ff0f);

// Bits of irq_data::state besides the trigger type.
constexpr u32 IRQ_STATE_NOBALANCE = 1u << 10;
constexpr u32 IRQ_STATE_PER_CPU = 1u << 11;
constexpr u32 IRQ_STATE_AFFINITY_SET = 1u << 12;
constexpr u32 IRQ_STATE_LEVEL = 1u << 13;
constexpr u32 IRQ_STATE_WAKEUP = 1u << 14;
constexpr u32 IRQ_STATE_MOVE_IN_PROCESS = 1u << 15;
constexpr u32 IRQ_STATE_DISABLED = 1u << 16;
constexpr u32 IRQ_STATE_MASKED = 1u << 17;
constexpr u32 IRQ_STATE_INPROGRESS = 1u << 18;

// What set_affinity and set_type answer besides an error.
constexpr int IRQ_SET_MASK_OK = 0;         // done; the core stores the new value
constexpr int IRQ_SET_MASK_OK_NOCOPY = 1;  // done; the chip stored it itself

// irq_chip::flags
constexpr u32 CHIP_SET_TYPE_MASKED = 0x01;
constexpr u32 CHIP_EOI_IF_HANDLED = 0x02;
constexpr u32 CHIP_ONOFFLINE_ENABLED = 0x08;
constexpr u32 CHIP_SKIP_SET_WAKE = 0x10;
constexpr u32 CHIP_ONESHOT_SAFE = 0x20;

extern "C" {

typedef void (*irq_flow_handler_t)(unsigned int irq, irq_desc* desc);

// The part of a descriptor that chip operations receive.
struct irq_data {
    u32 irq;
    u32 hwirq;
    s32 node;
    u32 state;
    irq_chip* chip;
    irq_domain* domain;
    void* handler_data;
    void* chip_data;
    struct msi_desc* msi_desc;
    cpumask affinity;
};

// An interrupt controller's operations on one line.  A null entry means the
// chip does not provide the operation.
struct irq_chip {
    const char* name;
    unsigned int (*startup)(irq_data* data);
    void (*shutdown)(irq_data* data);
    void (*enable)(irq_data* data);
    void (*disable)(irq_data* data);
    void (*ack)(irq_data* data);
    void (*mask)(irq_data* data);
    void (*mask_ack)(irq_data* data);
    void (*unmask)(irq_data* data);
    void (*eoi)(irq_data* data);
    int (*set_affinity)(irq_data* data, const cpumask* dest, bool force);
    int (*retrigger)(irq_data* data);
    int (*set_type)(irq_data* data, unsigned int flow_type);
    int (*set_wake)(irq_data* data, unsigned int on);
    void (*bus_lock)(irq_data* data);
    void (*bus_sync_unlock)(irq_data* data);
    void (*cpu_online)(irq_data* data);
    void (*cpu_offline)(irq_data* data);
    // Power-management slots this system never calls.
    void (*suspend)(irq_data* data);
    void (*resume)(irq_data* data);
    void (*pm_shutdown)(irq_data* data);
    void (*print_chip)(irq_data* data, seq_file* p);
    u32 flags;
};

extern irq_chip no_irq_chip;
extern irq_chip dummy_irq_chip;
extern cpumask irq_default_affinity;

// Settings of a line and their mirrors in the state word.
void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set);
int irq_set_percpu_devid(unsigned int irq);

// Giving a line its controller, type and flow handler.
int irq_set_chip(unsigned int irq, irq_chip* chip);
int irq_set_handler_data(unsigned int irq, void* data);
int irq_set_chip_data(unsigned int irq, void* data);
int irq_set_irq_type(unsigned int irq, unsigned int type);
int irq_set_msi_desc(unsigned int irq, msi_desc* entry);
int irq_set_msi_desc_off(unsigned int irq_base, unsigned int irq_offset, msi_desc* entry);
void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained,
                       const char* name);
void irq_set_chip_and_handler_name(unsigned int irq, irq_chip* chip, irq_flow_handler_t handle,
                                   const char* name);
irq_data* irq_get_irq_data(unsigned int irq);
void irq_cpu_online(void);
void irq_cpu_offline(void);

// Flow handlers.
void handle_level_irq(unsigned int irq, irq_desc* desc);
void handle_edge_irq(unsigned int irq, irq_desc* desc);
void handle_fasteoi_irq(unsigned int irq, irq_desc* desc);
void handle_simple_irq(unsigned int irq, irq_desc* desc);
void handle_percpu_irq(unsigned int irq, irq_desc* desc);
void handle_percpu_devid_irq(unsigned int irq, irq_desc* desc);
void handle_bad_irq(unsigned int irq, irq_desc* desc);
void handle_nested_irq(unsigned int irq);

// Number allocation.
int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, module* owner);
void irq_free_descs(unsigned int irq, unsigned int cnt);
int irq_reserve_irqs(unsigned int from, unsigned int cnt);
void dynamic_irq_cleanup(unsigned int irq);

// Line control (kernel/irq/manage.cpp).

// Platform hooks.
void ack_bad_irq(unsigned int irq);
int arch_early_irq_init(void);
int arch_probe_nr_irqs(void);
void init_IRQ(void);

int early_irq_init(void);
}

#define irq_alloc_descs(irq, from, cnt, node) __irq_alloc_descs(irq, from, cnt, node, nullptr)
#define irq_alloc_desc_at(at, node) __irq_alloc_descs(at, at, 1, node, nullptr)
#define irq_free_desc(irq) irq_free_descs(irq, 1)

static inline void irq_set_handler(unsigned int irq, irq_flow_handler_t handle)
{
    __irq_set_handler(irq, handle, 0, nullptr);
}

static inline void irq_set_chained_handler(unsigned int irq, irq_flow_handler_t handle)
{
    __irq_set_handler(irq, handle, 1, nullptr);
}

static inline void irq_set_chip_and_handler(unsigned int irq, irq_chip* chip,
                                            irq_flow_handler_t handle)
{
    irq_set_chip_and_handler_name(irq, chip, handle, nullptr);
}

static inline void irq_set_status_flags(unsigned int irq, unsigned long set)
{
    irq_modify_status(irq, 0, set);
}

static inline void irq_clear_status_flags(unsigned int irq, unsigned long clr)
{
    irq_modify_status(irq, clr, 0);
}

static inline void irq_set_noprobe(unsigned int irq) { irq_modify_status(irq, 0, IRQ_NOPROBE); }
static inline void irq_set_probe(unsigned int irq) { irq_modify_status(irq, IRQ_NOPROBE, 0); }
static inline void irq_set_nested_thread(unsigned int irq, bool nest)
{
    if (nest)
        irq_set_status_flags(irq, IRQ_NESTED);
    else
        irq_clear_status_flags(irq, IRQ_NESTED);
}

// Accessors of irq_data.
static inline u32 irqd_get_trigger_type(const irq_data* d) { return d->state & IRQ_TRIGGER_MASK; }
static inline bool irqd_is_per_cpu(const irq_data* d) { return d->state & IRQ_STATE_PER_CPU; }
static inline bool irqd_can_balance(const irq_data* d)
{
    return !(d->state & (IRQ_STATE_PER_CPU | IRQ_STATE_NOBALANCE));
}
static inline bool irqd_affinity_was_set(const irq_data* d) { return d->state & IRQ_STATE_AFFINITY_SET; }
static inline bool irqd_is_level_type(const irq_data* d) { return d->state & IRQ_STATE_LEVEL; }
static inline bool irqd_is_wakeup_set(const irq_data* d) { return d->state & IRQ_STATE_WAKEUP; }
static inline bool irqd_irq_disabled(const irq_data* d) { return d->state & IRQ_STATE_DISABLED; }
static inline bool irqd_irq_masked(const irq_data* d) { return d->state & IRQ_STATE_MASKED; }
static inline bool irqd_irq_inprogress(const irq_data* d) { return d->state & IRQ_STATE_INPROGRESS; }
static inline u32 irqd_to_hwirq(const irq_data* d) { return d->hwirq; }
static inline void* irq_data_get_irq_chip_data(const irq_data* d) { return d->chip_data; }
static inline void* irq_data_get_irq_handler_data(const irq_data* d) { return d->handler_data; }
static inline irq_chip* irq_data_get_irq_chip(const irq_data* d) { return d->chip; }
