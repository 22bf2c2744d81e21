// The preempt count of the current thread: nesting of hard interrupts,
// softirq service and bottom-half disabling.  The kernel has no preemption,
// so the count only records context.
#pragma once

#include <asm/thread_info.h>
#include <drelm/compiler.h>

#define PREEMPT_MASK 0x000000ff
#define SOFTIRQ_MASK 0x0000ff00
#define HARDIRQ_MASK 0x03ff0000
#define NMI_MASK 0x04000000
#define PREEMPT_OFFSET 0x00000001
#define SOFTIRQ_OFFSET 0x00000100
#define SOFTIRQ_DISABLE_OFFSET (2 * SOFTIRQ_OFFSET)
#define HARDIRQ_OFFSET 0x00010000
#define NMI_OFFSET 0x04000000

__always_inline int& preempt_count_ref(void) { return current_thread_info()->preempt_count; }
#define preempt_count() (current_thread_info()->preempt_count)
#define add_preempt_count(v) (preempt_count_ref() += (v))
#define sub_preempt_count(v) (preempt_count_ref() -= (v))

#define hardirq_count() (preempt_count() & HARDIRQ_MASK)
#define softirq_count() (preempt_count() & SOFTIRQ_MASK)
#define irq_count() (preempt_count() & (HARDIRQ_MASK | SOFTIRQ_MASK | NMI_MASK))
#define in_irq() (hardirq_count())
#define in_softirq() (softirq_count())
#define in_interrupt() (irq_count())
#define in_serving_softirq() (softirq_count() & SOFTIRQ_OFFSET)
#define in_nmi() (preempt_count() & NMI_MASK)
#define in_atomic() ((preempt_count() & ~PREEMPT_ACTIVE) != 0)

#define preempt_disable() barrier()
#define preempt_enable() barrier()
#define preempt_enable_no_resched() barrier()

#define smp_processor_id() ((int)current_thread_info()->cpu)
#define raw_smp_processor_id() smp_processor_id()
#define get_cpu() smp_processor_id()
#define put_cpu() do { } while (0)
