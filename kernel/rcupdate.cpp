// Helpers shared by every RCU flavour: waiting for a grace period through a
// callback, the stall time-out, the panic hook and the empty per-task hooks.
#define MODULE_PARAM_PREFIX "rcupdate."
#include <drelm/rcupdate.h>
#include <drelm/completion.h>
#include <drelm/init.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/moduleparam.h>
#include <drelm/notifier.h>
#include "rcutree.h"

extern "C" {
int rcu_cpu_stall_suppress;
int rcu_expedited;
}
static int rcu_cpu_stall_timeout = 60;

module_param(rcu_cpu_stall_suppress, int, 0644);
module_param(rcu_cpu_stall_timeout, int, 0644);
module_param(rcu_expedited, int, 0);

namespace {
struct rcu_synchronize {
    rcu_head head;
    completion completion;
};
}  // namespace

extern "C" {

void wakeme_after_rcu(rcu_head* head)
{
    rcu_synchronize* rcu = container_of(head, rcu_synchronize, head);
    complete(&rcu->completion);
}

void wait_rcu_gp(call_rcu_func_t crf)
{
    rcu_synchronize rcu;
    init_completion(&rcu.completion);
    crf(&rcu.head, wakeme_after_rcu);
    wait_for_completion(&rcu.completion);
}

// The stall time in jiffies; an out-of-range parameter is clamped in place.
int rcu_jiffies_till_stall_check(void)
{
    int till_stall_check = READ_ONCE(rcu_cpu_stall_timeout);
    if (till_stall_check < 3) {
        WRITE_ONCE(rcu_cpu_stall_timeout, 3);
        till_stall_check = 3;
    } else if (till_stall_check > 300) {
        WRITE_ONCE(rcu_cpu_stall_timeout, 300);
        till_stall_check = 300;
    }
    return till_stall_check * HZ;
}

// Per-task RCU state needs no clean-up without preemptible RCU.
void exit_rcu(void) {}

void do_trace_rcu_torture_read(const char*, rcu_head*, unsigned long, unsigned long, unsigned long) {}

}  // extern "C"

// A panicking kernel stops caring about stalls.
static int rcu_panic(notifier_block*, unsigned long, void*)
{
    rcu_cpu_stall_suppress = 1;
    return NOTIFY_DONE;
}

static notifier_block rcu_panic_block = {rcu_panic, nullptr, 0};

static int __init check_cpu_stall_init(void)
{
    atomic_notifier_chain_register(&panic_notifier_list, &rcu_panic_block);
    return 0;
}
early_initcall(check_cpu_stall_init);
