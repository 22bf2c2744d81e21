// Start-up and tear-down of the cache layer: its two work queues with their
// sysctls, the congestion wait queues, the cookie slab cache, /proc/fs/fscache
// and /sys/kernel/fscache.
#define MODULE_PARAM_PREFIX "fscache."

#include <drelm/cpumask.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/kobject.h>
#include <drelm/moduleparam.h>
#include <drelm/percpu.h>
#include <drelm/proc_fs.h>
#include <drelm/slab.h>
#include <drelm/sysctl.h>

#include "internal.h"

extern "C" {
unsigned fscache_defer_lookup = 1;
unsigned fscache_defer_create = 1;
unsigned fscache_debug = 0;
// Until fscache_init runs, these two values act as floors. It then overwrites them with the limits
// really used, and later sysctl writes land here too.
unsigned fscache_object_max_active = 4;
unsigned fscache_op_max_active = 2;
workqueue_struct* fscache_object_wq;
workqueue_struct* fscache_op_wq;
kmem_cache* fscache_cookie_jar;
kobject* fscache_root;
}

module_param_named(defer_lookup, fscache_defer_lookup, uint, 0644);
module_param_named(defer_create, fscache_defer_create, uint, 0644);
module_param_named(debug, fscache_debug, uint, 0644);

// fscache_enqueue_object wakes the queue of the CPU it runs on once the object workqueue is
// congested there; fscache_object_sleep_till_congested sleeps on the same queue.
static DEFINE_PER_CPU(wait_queue_head, fscache_object_cong_wait);

extern "C" wait_queue_head* fscache_object_cong_wait_of(unsigned cpu)
{
    return &per_cpu(fscache_object_cong_wait, cpu);
}

// proc_dointvec reads or stores the number first, and the workqueue is told only if that
// succeeded, so a call that fails leaves the running limit alone.
static int fscache_max_active_sysctl(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    workqueue_struct** wqp = (workqueue_struct**)table->extra1;
    unsigned* datap = (unsigned*)table->data;
    int ret = proc_dointvec(table, write, buffer, lenp, ppos);
    if (ret == 0 && *wqp)
        workqueue_set_max_active(*wqp, (int)*datap);
    return ret;
}

// extra1 takes the address of each queue pointer, not its value, because the queues do not exist
// yet when this table is initialised. The empty entry ends the table.
static ctl_table fscache_sysctls[] = {
    {"object_max_active", &fscache_object_max_active, sizeof(unsigned), 0644, nullptr,
     fscache_max_active_sysctl, nullptr, &fscache_object_wq, nullptr},
    {"operation_max_active", &fscache_op_max_active, sizeof(unsigned), 0644, nullptr,
     fscache_max_active_sysctl, nullptr, &fscache_op_wq, nullptr},
    {},
};

static ctl_table_header* fscache_sysctl_header;

extern "C" int fscache_proc_init(void)
{
    return proc_mkdir("fs/fscache", nullptr) ? 0 : -ENOMEM;
}

extern "C" void fscache_proc_cleanup(void) { remove_proc_entry("fs/fscache", nullptr); }

static unsigned clamp_active(unsigned v, unsigned lo, unsigned hi)
{
    if (v < lo)
        v = lo;
    if (v > hi)
        v = hi;
    return v;
}

extern "C" int __init fscache_init(void)
{
    unsigned nr_cpus = num_possible_cpus();
    // Four per possible CPU, but at least 512: 16 CPUs give 64, so 512 stands, while 200 CPUs give
    // 800.
    unsigned hi = nr_cpus * 4 > 512 ? nr_cpus * 4 : 512;

    // The previous value is the lower bound: with 2 CPUs the default of 4 wins, with 16 the limit
    // becomes 16.
    fscache_object_max_active = clamp_active(nr_cpus, fscache_object_max_active, hi);
    fscache_object_wq = alloc_workqueue("fscache_object", WQ_UNBOUND, (int)fscache_object_max_active);
    if (!fscache_object_wq)
        return -ENOMEM;

    // Half the object limit, with its own default as the floor: 2 CPUs give 4 / 2 = 2, 16 CPUs
    // give 8.
    fscache_op_max_active = clamp_active(fscache_object_max_active / 2, fscache_op_max_active, hi);
    fscache_op_wq = alloc_workqueue("fscache_operation", WQ_UNBOUND, (int)fscache_op_max_active);
    if (!fscache_op_wq) {
        destroy_workqueue(fscache_object_wq);
        return -ENOMEM;
    }

    int cpu;
    // Possible rather than online CPUs, since one brought up later would otherwise use an
    // uninitialised wait queue.
    for_each_possible_cpu(cpu)
        init_waitqueue_head(&per_cpu(fscache_object_cong_wait, cpu));

    int ret = fscache_proc_init();
    if (ret < 0)
        goto error_proc;

    ret = -ENOMEM;
    // From here on user space can change the limits, so both queues have to exist already.
    fscache_sysctl_header = register_sysctl("fscache", fscache_sysctls);
    if (!fscache_sysctl_header)
        goto error_sysctl;

    fscache_cookie_jar = kmem_cache_create("fscache_cookie_jar", sizeof(fscache_cookie), 0, 0,
                                           fscache_cookie_init_once);
    if (!fscache_cookie_jar) {
        printk(KERN_NOTICE "FS-Cache: Failed to allocate a cookie jar\n");
        goto error_cookie_jar;
    }

    fscache_root = kobject_create_and_add("fscache", kernel_kobj);
    if (!fscache_root)
        goto error_kobj;

    printk(KERN_NOTICE "FS-Cache: Loaded\n");
    return 0;

// The labels fall through and undo the finished steps in reverse order; a new step needs its label
// at the matching place.
error_kobj:
    kmem_cache_destroy(fscache_cookie_jar);
error_cookie_jar:
    unregister_sysctl_table(fscache_sysctl_header);
error_sysctl:
    fscache_proc_cleanup();
error_proc:
    destroy_workqueue(fscache_op_wq);
    destroy_workqueue(fscache_object_wq);
    return ret;
}

// Undoes fscache_init backwards. The sysctls must go before the queues: the queue pointers are not
// cleared, so a late write would reach a destroyed workqueue.
extern "C" void fscache_exit(void)
{
    kobject_put(fscache_root);
    kmem_cache_destroy(fscache_cookie_jar);
    unregister_sysctl_table(fscache_sysctl_header);
    fscache_proc_cleanup();
    destroy_workqueue(fscache_op_wq);
    destroy_workqueue(fscache_object_wq);
    printk(KERN_NOTICE "FS-Cache: Unloaded\n");
}
