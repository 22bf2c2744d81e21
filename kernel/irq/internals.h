// What the files of the interrupt core share: the core's own state bits and
// the line operations that run under the descriptor lock.
#pragma once

#include <drelm/interrupt.h>
#include <drelm/irq.h>
#include <drelm/irqdesc.h>
#include <drelm/kernel_stat.h>
#include <drelm/percpu.h>

// Bits of irq_desc::core_state.
constexpr u32 IRQS_AUTODETECT = 0x00000001;
constexpr u32 IRQS_SPURIOUS_OFF = 0x00000002;
constexpr u32 IRQS_POLLING = 0x00000008;
constexpr u32 IRQS_ONE_SHOT = 0x00000020;
constexpr u32 IRQS_REPLAY = 0x00000040;
constexpr u32 IRQS_WAITING = 0x00000080;
// handle_irq_event clears this bit before it drops the lock, so a bit set while the handlers run
// is still there when the lock is taken back.
constexpr u32 IRQS_PENDING = 0x00000200;

// Lookup checks of __irq_get_desc_lock.
enum {
    // With this bit alone, a line marked IRQ_PERCPU_DEVID is refused. A check value of 0 skips the
    // test and accepts both kinds.
    IRQ_GET_DESC_CHECK_GLOBAL = 1 << 0,
    // The value is 3: bit 0 turns the kind test on and bit 1 reverses it, so just lines marked
    // IRQ_PERCPU_DEVID pass.
    IRQ_GET_DESC_CHECK_PERCPU = (1 << 0) | (1 << 1),
};

extern "C" {
// While this is true, handle_irq_event_percpu skips note_interrupt, so events run through it go
// unrecorded there.
extern bool noirqdebug;
extern int irqfixup;

// Line operations (chip.cpp); the caller holds the descriptor lock.
unsigned int irq_startup(irq_desc* desc, bool resend);
// The acknowledge of a chip that has none: reports the interrupt as bad.
void ack_bad(irq_data* data);
void irq_shutdown(irq_desc* desc);
void irq_enable(irq_desc* desc);
void irq_disable(irq_desc* desc);
void irq_percpu_enable(irq_desc* desc, unsigned int cpu);
void irq_percpu_disable(irq_desc* desc, unsigned int cpu);
void mask_irq(irq_desc* desc);
void unmask_irq(irq_desc* desc);
int __irq_set_trigger(irq_desc* desc, unsigned int irq, unsigned long flags);

// Descriptor lookup with locking (irqdesc.cpp).
irq_desc* __irq_get_desc_lock(unsigned int irq, unsigned long* flags, bool bus, unsigned int check);
// The bus argument must be the one given to the lock call, or the chip's bus hooks no longer pair
// up.
void __irq_put_desc_unlock(irq_desc* desc, unsigned long flags, bool bus);
void desc_set_defaults(unsigned int irq, irq_desc* desc, int node, module* owner);

// Line control (manage.cpp).
void __enable_irq(irq_desc* desc, unsigned int irq, bool resume);
void __disable_irq(irq_desc* desc, unsigned int irq, bool suspend);
int setup_affinity(unsigned int irq, irq_desc* desc, cpumask* mask);
int irq_do_set_affinity(irq_data* data, const cpumask* mask, bool force);
void irq_set_thread_affinity(irq_desc* desc);
// Does nothing when the thread is exiting or already has IRQ_THREAD_RUN set.
void irq_wake_thread_of(irq_desc* desc, irqaction* action);

// Spurious-interrupt accounting, polling and resend (spurious.cpp, resend.cpp).
void note_interrupt(unsigned int irq, irq_desc* desc, irqreturn_t action_ret);
bool irq_wait_for_poll(irq_desc* desc);
void check_irq_resend(irq_desc* desc, unsigned int irq);

// The /proc/irq entries of a line and of its actions.
void register_irq_proc(unsigned int irq, irq_desc* desc);
void unregister_irq_proc(unsigned int irq, irq_desc* desc);
void register_handler_proc(unsigned int irq, irqaction* action);
void unregister_handler_proc(unsigned int irq, irqaction* action);
}

// On success the descriptor lock is held with interrupts off and their earlier state in *flags. On
// null nothing is locked and *flags is not written, so the caller must not unlock.
static inline irq_desc* irq_get_desc_lock(unsigned int irq, unsigned long* flags, unsigned int check)
{
    return __irq_get_desc_lock(irq, flags, false, check);
}

// For callers whose changes must reach a chip behind a bus: the release has to be
// irq_put_desc_busunlock, which runs the chip's sync hook.
static inline irq_desc* irq_get_desc_buslock(unsigned int irq, unsigned long* flags,
                                             unsigned int check)
{
    return __irq_get_desc_lock(irq, flags, true, check);
}

static inline void irq_put_desc_unlock(irq_desc* desc, unsigned long flags)
{
    __irq_put_desc_unlock(desc, flags, false);
}

static inline void irq_put_desc_busunlock(irq_desc* desc, unsigned long flags)
{
    __irq_put_desc_unlock(desc, flags, true);
}

static inline void chip_bus_lock(irq_desc* desc)
{
    // The hook is optional, but the chip pointer itself is dereferenced and must not be null;
    // desc_set_defaults installs no_irq_chip to keep that true.
    if (unlikely(desc->irq_data.chip->bus_lock))
        desc->irq_data.chip->bus_lock(&desc->irq_data);
}

static inline void chip_bus_sync_unlock(irq_desc* desc)
{
    if (unlikely(desc->irq_data.chip->bus_sync_unlock))
        desc->irq_data.chip->bus_sync_unlock(&desc->irq_data);
}

// Counts one event: the line's count on this CPU and this CPU's total.
static inline void kstat_incr_irqs_this_cpu(unsigned int, irq_desc* desc)
{
    (*this_cpu_ptr(desc->per_cpu_counts))++;
    // Both increments are plain read-modify-write steps on this CPU's data, so the caller must not
    // move to another CPU or be interrupted by another counter update here.
    __get_cpu_var(kstat).irqs_sum++;
}

// Settings and state-word helpers.
static inline void irq_settings_clr_and_set(irq_desc* desc, u32 clr, u32 set)
{
    // Clearing comes first, so a bit named in both clr and set ends up set. Bits outside
    // IRQ_MODIFY_MASK survive even when clr is ~0.
    desc->status &= ~(clr & IRQ_MODIFY_MASK);
    desc->status |= set & IRQ_MODIFY_MASK;
}
static inline bool irq_settings_is_per_cpu_devid(const irq_desc* desc) { return desc->status & IRQ_PERCPU_DEVID; }
static inline bool irq_settings_is_per_cpu(const irq_desc* desc) { return desc->status & IRQ_PER_CPU; }
// The flag records a prohibition, hence the negation: a status word of 0 permits requesting,
// probing, automatic enabling and threading.
static inline bool irq_settings_can_request(const irq_desc* desc) { return !(desc->status & IRQ_NOREQUEST); }
static inline bool irq_settings_can_probe(const irq_desc* desc) { return !(desc->status & IRQ_NOPROBE); }
static inline bool irq_settings_can_autoenable(const irq_desc* desc) { return !(desc->status & IRQ_NOAUTOEN); }
static inline bool irq_settings_is_nested_thread(const irq_desc* desc) { return desc->status & IRQ_NESTED; }
static inline bool irq_settings_can_thread(const irq_desc* desc) { return !(desc->status & IRQ_NOTHREAD); }
static inline bool irq_settings_is_level(const irq_desc* desc) { return desc->status & IRQ_LEVEL; }
static inline u32 irq_settings_get_trigger_mask(const irq_desc* desc) { return desc->status & IRQ_TRIGGER_MASK; }
static inline void irq_settings_set_trigger_mask(irq_desc* desc, u32 mask)
{
    // The old trigger bits must go first, since OR alone would combine the old trigger type with
    // the new one.
    desc->status &= ~IRQ_TRIGGER_MASK;
    desc->status |= mask & IRQ_TRIGGER_MASK;
}

// This is not atomic. Concurrent updates of the state word could lose a bit, which is why
// handle_irq_event changes it under the descriptor lock.
static inline void irqd_set(irq_data* d, u32 mask) { d->state |= mask; }
static inline void irqd_clear(irq_data* d, u32 mask) { d->state &= ~mask; }
// True when at least one bit of the mask is set, not just when they all are.
static inline bool irqd_has_set(const irq_data* d, u32 mask) { return d->state & mask; }
