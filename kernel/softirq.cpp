// Softirqs: bottom-half disabling on the local CPU.
#include <drelm/bottom_half.h>
#include <drelm/kernel.h>
#include <drelm/preempt.h>

extern "C" {

void local_bh_disable(void) { add_preempt_count(SOFTIRQ_DISABLE_OFFSET); }

void _local_bh_enable(void) { sub_preempt_count(SOFTIRQ_DISABLE_OFFSET); }

void local_bh_enable(void)
{
    WARN_ON_ONCE(in_irq() || irqs_disabled());
    sub_preempt_count(SOFTIRQ_DISABLE_OFFSET - 1);
    sub_preempt_count(1);
}

void local_bh_enable_ip(unsigned long) { local_bh_enable(); }

}  // extern "C"
