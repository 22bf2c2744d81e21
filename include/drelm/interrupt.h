// Interrupt handlers: the action record, requesting and freeing lines, and
// line control for drivers.
#pragma once

#include <drelm/types.h>
#include <drelm/compiler.h>
#include <drelm/cpumask.h>
#include <drelm/percpu-defs.h>
#include <drelm/irqreturn.h>
#include <drelm/irqnr.h>
#include <drelm/kref.h>
#include <drelm/workqueue.h>

// Request flags (irqaction::flags).  The low four bits ask for a trigger
// type (IRQ_TRIGGER_RISING ... IRQ_TRIGGER_LOW); 0 leaves the line's type.
constexpr u32 IRQ_REQ_TRIGGER_MASK = 0x0000000f;
// Handlers always run with interrupts disabled here; drivers that ask for it
// explicitly get what they asked for.
constexpr u32 IRQ_REQ_DISABLED = 0x00000020;
constexpr u32 IRQ_REQ_SHARED = 0x00000080;
constexpr u32 IRQ_REQ_PROBE_SHARED = 0x00000100;
constexpr u32 IRQ_REQ_TIMER = 0x00000200;
constexpr u32 IRQ_REQ_PERCPU = 0x00000400;
constexpr u32 IRQ_REQ_NOBALANCE = 0x00000800;
constexpr u32 IRQ_REQ_POLL = 0x00001000;
constexpr u32 IRQ_REQ_ONESHOT = 0x00002000;
constexpr u32 IRQ_REQ_NO_SUSPEND = 0x00004000;
constexpr u32 IRQ_REQ_NO_THREAD = 0x00010000;

// Bits of irqaction::thread_flags.
enum {
    IRQ_THREAD_RUN = 0,       // an event waits for the thread
    IRQ_THREAD_WARNED = 1,    // warned once about a missing thread function
    IRQ_THREAD_AFFINITY = 2,  // the thread re-reads the line's affinity
    IRQ_THREAD_FORCED = 3,    // the primary handler was moved into the thread
};

extern "C" {
struct task_struct;
struct proc_dir_entry;
struct device;

typedef irqreturn_t (*irq_handler_t)(int irq, void* dev_id);

struct irqaction {
    irq_handler_t handler;
    void* dev_id;
    void __percpu* percpu_dev_id;
    irqaction* next;
    irq_handler_t thread_fn;
    task_struct* thread;
    unsigned int irq;
    u32 flags;
    unsigned long thread_flags;
    u32 thread_mask;
    const char* name;
    proc_dir_entry* dir;
};
static_assert(sizeof(irqaction) == 48);

// A driver's request to hear about affinity changes of a line.
struct affinity_notifier {
    unsigned int irq;
    kref kref;
    work_struct work;
    void (*notify)(affinity_notifier* notify, const cpumask* mask);
    void (*release)(struct kref* ref);
};

extern bool force_irqthreads;

irqreturn_t no_action(int cpl, void* dev_id);

int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
                         unsigned long flags, const char* name, void* dev_id);
int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
                            const char* name, void* dev_id);
int setup_irq(unsigned int irq, irqaction* act);
void remove_irq(unsigned int irq, irqaction* act);
void free_irq(unsigned int irq, void* dev_id);
int can_request_irq(unsigned int irq, unsigned long irqflags);

int request_percpu_irq(unsigned int irq, irq_handler_t handler, const char* devname,
                       void __percpu* percpu_dev_id);
int setup_percpu_irq(unsigned int irq, irqaction* act);
void free_percpu_irq(unsigned int irq, void __percpu* dev_id);
void remove_percpu_irq(unsigned int irq, irqaction* act);
void enable_percpu_irq(unsigned int irq, unsigned int type);
void disable_percpu_irq(unsigned int irq);

int devm_request_threaded_irq(device* dev, unsigned int irq, irq_handler_t handler,
                              irq_handler_t thread_fn, unsigned long irqflags,
                              const char* devname, void* dev_id);
void devm_free_irq(device* dev, unsigned int irq, void* dev_id);

void disable_irq_nosync(unsigned int irq);
void disable_irq(unsigned int irq);
void enable_irq(unsigned int irq);
void synchronize_irq(unsigned int irq);
int irq_set_irq_wake(unsigned int irq, unsigned int on);
int irq_set_affinity(unsigned int irq, const cpumask* mask);
int irq_can_set_affinity(unsigned int irq);
int irq_select_affinity_usr(unsigned int irq, cpumask* mask);
int irq_set_affinity_hint(unsigned int irq, const cpumask* m);
int irq_set_affinity_notifier(unsigned int irq, affinity_notifier* notify);

// Autoprobing.
unsigned long probe_irq_on(void);
int probe_irq_off(unsigned long val);
unsigned int probe_irq_mask(unsigned long val);

// /proc/interrupts and /proc/irq: one line of the file per position, the
// platform's closing line, and the directory tree made at start-up.
struct seq_file;
int show_interrupts(seq_file* p, void* v);
int arch_show_interrupts(seq_file* p, int prec);
void init_irq_proc(void);
}

static inline int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
                              const char* name, void* dev)
{
    return request_threaded_irq(irq, handler, nullptr, flags, name, dev);
}

static inline int devm_request_irq(device* dev, unsigned int irq, irq_handler_t handler,
                                   unsigned long irqflags, const char* devname, void* dev_id)
{
    return devm_request_threaded_irq(dev, irq, handler, nullptr, irqflags, devname, dev_id);
}

static inline int enable_irq_wake(unsigned int irq) { return irq_set_irq_wake(irq, 1); }
static inline int disable_irq_wake(unsigned int irq) { return irq_set_irq_wake(irq, 0); }


#include <drelm/softirq.h>
