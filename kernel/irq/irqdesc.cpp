// The interrupt descriptor table: one static descriptor per line, the map
// of numbers in use, per-line statistics and the checked descriptor lock.
#include <drelm/bitops.h>
#include <drelm/cpumask.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/mutex.h>
#include <drelm/percpu.h>
#include <drelm/slab.h>

#include "internals.h"

// Every descriptor starts without a flow handler and disabled once.
#define DESC_INIT {.handle_irq = handle_bad_irq, .depth = 1}
#define DESC_INIT2 DESC_INIT, DESC_INIT
#define DESC_INIT4 DESC_INIT2, DESC_INIT2
#define DESC_INIT8 DESC_INIT4, DESC_INIT4
#define DESC_INIT16 DESC_INIT8, DESC_INIT8
#define DESC_INIT32 DESC_INIT16, DESC_INIT16
#define DESC_INIT64 DESC_INIT32, DESC_INIT32
// The list has to match the table size: entries beyond it would be zeroed, with a null flow
// handler and depth 0.
#define DESC_INIT128 DESC_INIT64, DESC_INIT64
static_assert(NR_IRQS == 128);

extern "C" {

// The limit for allocating, freeing and reserving numbers. The table and irq_to_desc use the fixed
// NR_IRQS, so this must not exceed it.
int nr_irqs = NR_IRQS;
cpumask irq_default_affinity;
irq_desc irq_desc_table[NR_IRQS] = {DESC_INIT128};

}  // extern "C"

// Held across both the search of the map and the setting of bits, so two callers cannot claim the
// same free run.
static DEFINE_MUTEX(sparse_irq_lock);
// A set bit means the number is allocated or reserved. irq_to_desc does not consult the map, so a
// descriptor can be looked up whatever its bit says.
static unsigned long allocated_irqs[BITS_TO_LONGS(NR_IRQS)];

// The start of the first run of cnt clear bits at or after start; a value
// whose run would pass the end of the map means there is none.
static unsigned int find_free_area(unsigned int start, unsigned int cnt)
{
    // With bits 0, 1 and 4 set, start 0 and cnt 4, the first clear bit is 2, but bit 4 lies within
    // 2 to 5. The search resumes at 5 and returns it if 5 to 8 are clear.
    for (;;) {
        start = find_next_zero_bit(allocated_irqs, NR_IRQS, start);
        unsigned int end = start + cnt;
        if (end > NR_IRQS)
            return start;
        unsigned int busy = find_next_bit(allocated_irqs, end, start);
        if (busy >= end)
            return start;
        // A run starting anywhere from start to busy would contain the busy bit, so those
        // positions can be skipped.
        start = busy + 1;
    }
}

static void set_bits(unsigned int start, unsigned int cnt)
{
    // __set_bit is not atomic; both callers hold sparse_irq_lock.
    for (unsigned int i = start; i < start + cnt; i++)
        __set_bit(i, allocated_irqs);
}

extern "C" {

// Resets a descriptor to its defaults.  The action chain, the core state
// and the wake depth are left alone; so is IRQ_STATE_AFFINITY_SET, which
// must survive while handlers come and go.
void desc_set_defaults(unsigned int irq, irq_desc* desc, int node, module* owner)
{
    desc->irq_data.irq = irq;
    desc->irq_data.chip = &no_irq_chip;
    desc->irq_data.chip_data = nullptr;
    desc->irq_data.handler_data = nullptr;
    desc->irq_data.msi_desc = nullptr;
    irq_settings_clr_and_set(desc, ~0u, 0);
    // Goes together with the depth of 1 set below: the state bit and the count must agree that the
    // line is disabled.
    irqd_set(&desc->irq_data, IRQ_STATE_DISABLED);
    desc->handle_irq = handle_bad_irq;
    desc->depth = 1;
    desc->irq_count = 0;
    desc->irqs_unhandled = 0;
    desc->name = nullptr;
    desc->owner = owner;
    // The counters are absent until early_irq_init has allocated them.
    if (desc->per_cpu_counts) {
        for (int cpu = 0; cpu < NR_CPUS; cpu++)
            *per_cpu_ptr(desc->per_cpu_counts, cpu) = 0;
    }
    desc->irq_data.node = node;
    // The line gets its own copy, so a later change of the default reaches it only at its next
    // reset.
    cpumask_copy(&desc->irq_data.affinity, &irq_default_affinity);
}

// A non-null result proves just that the number is in range, not that it was allocated.
irq_desc* irq_to_desc(unsigned int irq)
{
    return irq < NR_IRQS ? &irq_desc_table[irq] : nullptr;
}

irq_data* irq_get_irq_data(unsigned int irq)
{
    irq_desc* desc = irq_to_desc(irq);
    return desc ? &desc->irq_data : nullptr;
}

// A return of 0 means the event was passed to the flow handler, not that a device handler accepted
// it.
int generic_handle_irq(unsigned int irq)
{
    irq_desc* desc = irq_to_desc(irq);

    if (!desc)
        return -EINVAL;
    generic_handle_irq_desc(irq, desc);
    return 0;
}

// The platform's hook at the end of the descriptor set-up.
__weak int arch_early_irq_init(void) { return 0; }

int __init early_irq_init(void)
{
    // The default mask must be complete before the loop below, because desc_set_defaults copies it
    // into each descriptor.
    cpumask_clear(&irq_default_affinity);
    for (int cpu = 0; cpu < NR_CPUS; cpu++)
        cpumask_set_cpu(cpu, &irq_default_affinity);

    printk(KERN_INFO "NR_IRQS:%d\n", NR_IRQS);

    for (unsigned int i = 0; i < NR_IRQS; i++) {
        irq_desc* desc = &irq_desc_table[i];
        // Allocated ahead of desc_set_defaults, which zeroes the counters it finds.
        desc->per_cpu_counts = alloc_percpu(unsigned int);
        cpumask_clear(&desc->irq_data.affinity);
        spin_lock_init(&desc->lock);
        desc_set_defaults(i, desc, 0, nullptr);
    }
    return arch_early_irq_init();
}

// A non-negative irq asks for exactly that number; a negative one takes the first fitting run at
// or after from. Returns the first number of the run or a negative error code.
int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int, module* owner)
{
    if (!cnt)
        return -EINVAL;

    if (irq >= 0) {
        if (from > (unsigned int)irq)
            return -EINVAL;
        from = irq;
    }

    mutex_lock(&sparse_irq_lock);
    unsigned int start = find_free_area(from, cnt);
    int ret = -EEXIST;
    // The search moves forward past busy bits, so a start other than the requested number means
    // the run there is not available.
    if (irq >= 0 && start != (unsigned int)irq)
        goto err;
    ret = -ENOMEM;
    // Also catches a failed search: if the map is free only from 126 and cnt is 4, start is 126
    // and 130 exceeds 128.
    if (start + cnt > (unsigned int)nr_irqs)
        goto err;
    set_bits(start, cnt);
    mutex_unlock(&sparse_irq_lock);

    // The bits are already set, so no other allocation can receive these numbers while the owners
    // are written without the mutex.
    for (unsigned int i = 0; i < cnt; i++)
        irq_desc_table[start + i].owner = owner;
    return start;

err:
    mutex_unlock(&sparse_irq_lock);
    return ret;
}

void irq_free_descs(unsigned int from, unsigned int cnt)
{
    // A range that does not fit is ignored silently, as the function has no way to report it.
    if (from >= (unsigned int)nr_irqs || (from + cnt) > (unsigned int)nr_irqs)
        return;

    // Descriptors are reset while their bits are still set. Clearing the bits first would let a
    // new owner take a number and then have its setup wiped.
    for (unsigned int i = 0; i < cnt; i++) {
        irq_desc* desc = &irq_desc_table[from + i];
        spin_lock_irqsave_guard guard(&desc->lock);
        desc_set_defaults(from + i, desc, desc->irq_data.node, nullptr);
    }

    mutex_guard guard(&sparse_irq_lock);
    for (unsigned int i = from; i < from + cnt; i++)
        __clear_bit(i, allocated_irqs);
}

// Claims exactly the given range or fails, and leaves the descriptors untouched.
int irq_reserve_irqs(unsigned int from, unsigned int cnt)
{
    if (!cnt || (from + cnt) > (unsigned int)nr_irqs)
        return -EINVAL;

    mutex_guard guard(&sparse_irq_lock);
    unsigned int start = find_free_area(from, cnt);
    // With from 8, cnt 2 and bit 9 busy, the search yields at least 10, which differs from 8 and
    // is refused.
    if (start != from)
        return -EEXIST;
    set_bits(start, cnt);
    return 0;
}

// The offset itself counts, so a walk over the numbers in use passes the previous result plus one.
// A result of nr_irqs ends the walk.
unsigned int irq_get_next_irq(unsigned int offset)
{
    return find_next_bit(allocated_irqs, nr_irqs, offset);
}

// Looks a descriptor up, checks its kind and locks it (with the chip's bus
// lock first when asked).  Returns null when refused.
irq_desc* __irq_get_desc_lock(unsigned int irq, unsigned long* flags, bool bus, unsigned int check)
{
    irq_desc* desc = irq_to_desc(irq);

    if (!desc)
        return nullptr;
    if (check & IRQ_GET_DESC_CHECK_GLOBAL) {
        bool want_percpu = check & (1 << 1);
        if (want_percpu != irq_settings_is_per_cpu_devid(desc))
            return nullptr;
    }
    // The bus hook runs before the spinlock is taken and interrupts go off, so it is not bound by
    // the limits of atomic context that the spinlock imposes.
    if (bus)
        chip_bus_lock(desc);
    spin_lock_irqsave(&desc->lock, *flags);
    return desc;
}

void __irq_put_desc_unlock(irq_desc* desc, unsigned long flags, bool bus)
{
    // Reverse order of locking: the sync hook runs after the spinlock is released.
    spin_unlock_irqrestore(&desc->lock, flags);
    if (bus)
        chip_bus_sync_unlock(desc);
}

void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set)
{
    unsigned long flags;
    irq_desc* desc = irq_get_desc_lock(irq, &flags, 0);

    if (!desc)
        return;
    irq_settings_clr_and_set(desc, clr, set);

    // The state word mirrors these settings. They are cleared and rebuilt from status because OR
    // alone would leave a setting just removed still visible; other state, such as
    // IRQ_STATE_DISABLED, is kept.
    irqd_clear(&desc->irq_data, IRQ_TRIGGER_MASK | IRQ_STATE_PER_CPU | IRQ_STATE_NOBALANCE |
                                    IRQ_STATE_MOVE_IN_PROCESS | IRQ_STATE_LEVEL);
    if (desc->status & IRQ_NOBALANCE)
        irqd_set(&desc->irq_data, IRQ_STATE_NOBALANCE);
    if (desc->status & IRQ_PER_CPU)
        irqd_set(&desc->irq_data, IRQ_STATE_PER_CPU);
    if (desc->status & IRQ_MOVE_IN_PROCESS)
        irqd_set(&desc->irq_data, IRQ_STATE_MOVE_IN_PROCESS);
    if (desc->status & IRQ_LEVEL)
        irqd_set(&desc->irq_data, IRQ_STATE_LEVEL);
    // Trigger bits have the same positions in both words and are copied directly, unlike the flags
    // translated above.
    irqd_set(&desc->irq_data, irq_settings_get_trigger_mask(desc));

    irq_put_desc_unlock(desc, flags);
}

int irq_set_percpu_devid(unsigned int irq)
{
    irq_desc* desc = irq_to_desc(irq);

    // An existing mask marks a line already converted, so a second call fails instead of replacing
    // the mask.
    if (!desc || desc->percpu_enabled)
        return -EINVAL;

    desc->percpu_enabled = static_cast<cpumask*>(kzalloc(sizeof(cpumask), GFP_KERNEL));
    if (!desc->percpu_enabled)
        return -ENOMEM;

    // Done last, so the line is not marked per-CPU before its mask exists. The call takes the
    // descriptor lock itself, so the caller must not hold it.
    irq_modify_status(irq, 0,
                      IRQ_NOAUTOEN | IRQ_PER_CPU | IRQ_NOTHREAD | IRQ_NOPROBE | IRQ_PERCPU_DEVID);
    return 0;
}

// Resets the line but leaves its bit in the map, so the number stays allocated; irq_free_descs
// does both.
void dynamic_irq_cleanup(unsigned int irq)
{
    irq_desc* desc = irq_to_desc(irq);

    if (!desc)
        return;
    spin_lock_irqsave_guard guard(&desc->lock);
    desc_set_defaults(irq, desc, desc->irq_data.node, nullptr);
}

// An unknown line reads as 0, but cpu is not checked and must be valid.
unsigned int kstat_irqs_cpu(unsigned int irq, int cpu)
{
    irq_desc* desc = irq_to_desc(irq);

    return desc && desc->per_cpu_counts ? *per_cpu_ptr(desc->per_cpu_counts, cpu) : 0;
}

// No lock is taken, so the sum may miss events counted during the walk.
unsigned int kstat_irqs(unsigned int irq)
{
    irq_desc* desc = irq_to_desc(irq);
    unsigned int sum = 0;

    if (!desc || !desc->per_cpu_counts)
        return 0;
    for (int cpu = 0; cpu < nr_cpu_ids; cpu++) {
        if (cpu_possible(cpu))
            sum += *per_cpu_ptr(desc->per_cpu_counts, cpu);
    }
    return sum;
}

}  // extern "C"
