// The host-name sysctl files of the "kernel" directory.  Each entry names
// a field of the initial host-name record; a handler call works on the
// same field of the caller's own namespace.
#include <drelm/init.h>
#include <drelm/rwsem.h>
#include <drelm/sched.h>
#include <drelm/sysctl.h>
#include <drelm/utsname.h>

namespace {

// The field of the caller's namespace that matches the table's field.
void* get_uts(ctl_table* table, int write)
{
    char* which = static_cast<char*>(table->data);
    uts_namespace* uts_ns = current->ns_set->uts_ns;
    which = (which - reinterpret_cast<char*>(&init_uts_ns)) + reinterpret_cast<char*>(uts_ns);

    if (!write)
        down_read(&uts_sem);
    else
        down_write(&uts_sem);
    return which;
}

void put_uts(int write)
{
    if (!write)
        up_read(&uts_sem);
    else
        up_write(&uts_sem);
}

int proc_do_uts_string(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    ctl_table uts_table = *table;
    uts_table.data = get_uts(table, write);
    int r = proc_dostring(&uts_table, write, buffer, lenp, ppos);
    put_uts(write);

    if (write)
        proc_sys_poll_notify(table->poll);
    return r;
}

DEFINE_CTL_TABLE_POLL(hostname_poll);
DEFINE_CTL_TABLE_POLL(domainname_poll);

ctl_table uts_kern_table[] = {
    {.procname = "ostype",
     .data = init_uts_ns.name.sysname,
     .maxlen = sizeof(init_uts_ns.name.sysname),
     .mode = 0444,
     .proc_handler = proc_do_uts_string},
    {.procname = "osrelease",
     .data = init_uts_ns.name.release,
     .maxlen = sizeof(init_uts_ns.name.release),
     .mode = 0444,
     .proc_handler = proc_do_uts_string},
    {.procname = "version",
     .data = init_uts_ns.name.version,
     .maxlen = sizeof(init_uts_ns.name.version),
     .mode = 0444,
     .proc_handler = proc_do_uts_string},
    {.procname = "hostname",
     .data = init_uts_ns.name.nodename,
     .maxlen = sizeof(init_uts_ns.name.nodename),
     .mode = 0644,
     .proc_handler = proc_do_uts_string,
     .poll = &hostname_poll},
    {.procname = "domainname",
     .data = init_uts_ns.name.domainname,
     .maxlen = sizeof(init_uts_ns.name.domainname),
     .mode = 0644,
     .proc_handler = proc_do_uts_string,
     .poll = &domainname_poll},
    {},
};

ctl_table uts_root_table[] = {
    {.procname = "kernel", .mode = 0555, .child = uts_kern_table},
    {},
};

int __init utsname_sysctl_init(void)
{
    register_sysctl_table(uts_root_table);
    return 0;
}
device_initcall(utsname_sysctl_init);

}  // namespace

// Wakes the pollers of "hostname" or "domainname" after a name change.
extern "C" void uts_proc_notify(int proc)
{
    ctl_table* table = &uts_kern_table[proc];
    proc_sys_poll_notify(table->poll);
}
