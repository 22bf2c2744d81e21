// The IPC limits in the "kernel" sysctl directory.  Every handler works on
// a copy of its table entry pointed at the caller's namespace.
#include <drelm/ipc.h>
#include <drelm/init.h>
#include <drelm/nsproxy.h>
#include <drelm/sched.h>
#include <drelm/sysctl.h>

namespace {

void* get_ipc(ctl_table* table)
{
    char* which = static_cast<char*>(table->data);
    ipc_namespace* ns = current->ns_set->ipc_ns;
    return (which - reinterpret_cast<char*>(&init_ipc_ns)) + reinterpret_cast<char*>(ns);
}

ctl_table ns_copy(ctl_table* table)
{
    ctl_table copy = *table;
    copy.data = get_ipc(table);
    return copy;
}

int proc_ipc_dointvec(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    ctl_table t = ns_copy(table);
    return proc_dointvec(&t, write, buffer, lenp, ppos);
}

int proc_ipc_dointvec_minmax(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    ctl_table t = ns_copy(table);
    return proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
}

int proc_ipc_dointvec_minmax_orphans(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    ipc_namespace* ns = current->ns_set->ipc_ns;
    int err = proc_ipc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (err < 0)
        return err;
    if (ns->shm_force_remove)
        shm_destroy_orphaned(ns);
    return err;
}

int proc_ipc_doulongvec_minmax(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    ctl_table t = ns_copy(table);
    return proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
}

// Setting the queue limit by hand ends its automatic scaling.
int proc_ipc_callback_dointvec(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    size_t lenp_bef = *lenp;
    int rc = proc_ipc_dointvec(table, write, buffer, lenp, ppos);
    if (write && !rc && lenp_bef == *lenp)
        unregister_ipcns_notifier(current->ns_set->ipc_ns);
    return rc;
}

int proc_ipcauto_dointvec_minmax(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    ipc_namespace* ns = current->ns_set->ipc_ns;
    ctl_table t = ns_copy(table);
    size_t lenp_bef = *lenp;
    int oldval = *static_cast<int*>(t.data);
    int rc = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
    if (write && !rc && lenp_bef == *lenp) {
        int newval = *static_cast<int*>(t.data);
        if (newval != oldval) {
            if (newval == 0) {
                unregister_ipcns_notifier(ns);
            } else {
                recompute_msgmni(ns);
                cond_register_ipcns_notifier(ns);
            }
        }
    }
    return rc;
}

int zero = 0;
int one = 1;

ctl_table ipc_kern_table[] = {
    {.procname = "shmmax", .data = &init_ipc_ns.shm_max_size, .maxlen = sizeof(init_ipc_ns.shm_max_size),
     .mode = 0644, .proc_handler = proc_ipc_doulongvec_minmax},
    {.procname = "shmall", .data = &init_ipc_ns.shm_max_pages, .maxlen = sizeof(init_ipc_ns.shm_max_pages),
     .mode = 0644, .proc_handler = proc_ipc_doulongvec_minmax},
    {.procname = "shmmni", .data = &init_ipc_ns.shm_max_segments,
     .maxlen = sizeof(init_ipc_ns.shm_max_segments), .mode = 0644, .proc_handler = proc_ipc_dointvec},
    {.procname = "shm_rmid_forced", .data = &init_ipc_ns.shm_force_remove,
     .maxlen = sizeof(init_ipc_ns.shm_force_remove), .mode = 0644,
     .proc_handler = proc_ipc_dointvec_minmax_orphans, .extra1 = &zero, .extra2 = &one},
    {.procname = "msgmax", .data = &init_ipc_ns.msg_max_size, .maxlen = sizeof(init_ipc_ns.msg_max_size),
     .mode = 0644, .proc_handler = proc_ipc_dointvec},
    {.procname = "msgmni", .data = &init_ipc_ns.msg_max_queues, .maxlen = sizeof(init_ipc_ns.msg_max_queues),
     .mode = 0644, .proc_handler = proc_ipc_callback_dointvec},
    {.procname = "msgmnb", .data = &init_ipc_ns.msg_queue_bytes, .maxlen = sizeof(init_ipc_ns.msg_queue_bytes),
     .mode = 0644, .proc_handler = proc_ipc_dointvec},
    {.procname = "sem", .data = &init_ipc_ns.sem_limits, .maxlen = 4 * sizeof(int), .mode = 0644,
     .proc_handler = proc_ipc_dointvec},
    {.procname = "auto_msgmni", .data = &init_ipc_ns.msg_auto_scale,
     .maxlen = sizeof(init_ipc_ns.msg_auto_scale), .mode = 0644, .proc_handler = proc_ipcauto_dointvec_minmax,
     .extra1 = &zero, .extra2 = &one},
    {},
};

ctl_table ipc_root_table[] = {
    {.procname = "kernel", .mode = 0555, .child = ipc_kern_table},
    {},
};

}  // namespace

static int __init ipc_sysctl_init(void)
{
    register_sysctl_table(ipc_root_table);
    return 0;
}
device_initcall(ipc_sysctl_init);
