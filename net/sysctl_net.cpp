// The "net" branch of the sysctl tree and the core network tunables.
#include "socket_internal.h"

#include <drelm/capability.h>
#include <drelm/cred.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/log2.h>
#include <drelm/mutex.h>
#include <drelm/net.h>
#include <drelm/netdevice.h>
#include <drelm/ratelimit.h>
#include <drelm/slab.h>
#include <drelm/rcupdate.h>
#include <drelm/sysctl.h>
#include <drelm/vmalloc.h>
#include <net/net_namespace.h>
#include <net/sock.h>

extern "C" {
// Published with RCU and replaced only by rps_sock_flow_sysctl under sock_flow_mutex. Null means
// that no table exists.
rps_sock_flow_table* rps_sock_flow_table_ptr;
// Raised by one while a flow table is installed.
atomic_t rps_needed;
int net_msg_warn = 1;
}

namespace {

// The smallest value accepted for the four buffer sizes in net_core_table, receive sizes included.
int min_sndbuf = 1;
DEFINE_MUTEX(sock_flow_mutex);

// The flow table's size is a power of two; writing one fills the table
// with "no processor" again.
int rps_sock_flow_sysctl(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    // Held from reading the old pointer until the old table is freed, so that two writers cannot
    // replace and free the same table.
    mutex_lock(&sock_flow_mutex);
    rps_sock_flow_table* orig = rps_sock_flow_table_ptr;
    // The mask is the size less one, so 4095 reads back as 4096 entries. Without a table the
    // reader sees 0.
    unsigned int orig_size = orig ? orig->mask + 1 : 0;
    int size = orig_size;
    // The number is parsed into a local through a temporary table entry, so that it can be checked
    // before anything takes effect.
    ctl_table tmp = {.data = &size, .maxlen = sizeof(size), .mode = table->mode};
    int ret = proc_dointvec(&tmp, write, buffer, lenp, ppos);
    rps_sock_flow_table* sock_table = orig;
    if (write && ret == 0) {
        if (size) {
            // The upper bound is itself a power of two, so rounding up cannot go past it. Early
            // returns have to unlock on their own.
            if (size < 0 || size > (1 << 30)) {
                mutex_unlock(&sock_flow_mutex);
                return -EINVAL;
            }
            // A request for 1000 becomes 1024 entries with mask 1023, so a hash can be turned into
            // an index by masking.
            unsigned int want = roundup_pow_of_two(size);
            if (want != orig_size) {
                sock_table = static_cast<rps_sock_flow_table*>(vmalloc(RPS_SOCK_FLOW_TABLE_SIZE(want)));
                if (!sock_table) {
                    mutex_unlock(&sock_flow_mutex);
                    return -ENOMEM;
                }
                sock_table->mask = want - 1;
            }
            // vmalloc does not clear memory, so a new table must be filled before it is published.
            // Writing the current size again clears the live table in place.
            for (unsigned int i = 0; i <= sock_table->mask; i++)
                sock_table->ents[i] = RPS_NO_CPU;
        } else {
            sock_table = nullptr;
        }
        if (sock_table != orig) {
            // The new table is counted before the old one is discounted, so rps_needed does not
            // touch zero during a swap.
            rcu_assign_pointer(rps_sock_flow_table_ptr, sock_table);
            if (sock_table)
                atomic_inc(&rps_needed);
            if (orig) {
                atomic_dec(&rps_needed);
                // Readers may still be using the old table, so it is freed only after a grace
                // period.
                synchronize_rcu();
                vfree(orig);
            }
        }
    }
    mutex_unlock(&sock_flow_mutex);
    return ret;
}

// These tunables are global and are registered once, for the initial namespace. The entries with
// extra1 refuse values below min_sndbuf. message_cost is converted between seconds and jiffies,
// and rps_sock_flow_entries has no data because its handler supplies the value.
ctl_table net_core_table[] = {
    {.procname = "wmem_max", .data = &sysctl_wmem_max, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &min_sndbuf},
    {.procname = "rmem_max", .data = &sysctl_rmem_max, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &min_sndbuf},
    {.procname = "wmem_default", .data = &sysctl_wmem_default, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &min_sndbuf},
    {.procname = "rmem_default", .data = &sysctl_rmem_default, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &min_sndbuf},
    {.procname = "dev_weight", .data = &weight_p, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "netdev_max_backlog", .data = &netdev_max_backlog, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "netdev_tstamp_prequeue", .data = &netdev_tstamp_prequeue, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "message_cost", .data = &net_ratelimit_state.interval, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_jiffies},
    {.procname = "message_burst", .data = &net_ratelimit_state.burst, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "optmem_max", .data = &sysctl_optmem_max, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "rps_sock_flow_entries", .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = rps_sock_flow_sysctl},
    {.procname = "netdev_budget", .data = &netdev_budget, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "warnings", .data = &net_msg_warn, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {},
};

// Used directly by the initial namespace and as the template that other namespaces copy.
ctl_table netns_core_table[] = {
    {.procname = "somaxconn", .data = &init_net.core.sysctl_somaxconn, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {},
};

int sysctl_core_net_init(net* n)
{
    n->core.sysctl_somaxconn = 128;
    ctl_table* tbl = netns_core_table;
    // Each further namespace needs its own table because the data pointer differs.
    if (n != &init_net) {
        tbl = static_cast<ctl_table*>(kmemdup(tbl, sizeof(netns_core_table), GFP_KERNEL));
        if (!tbl)
            return -ENOMEM;
        // This relies on somaxconn staying the first entry. A new entry needs its data pointer
        // redirected here as well, or it would change the initial namespace's value.
        tbl[0].data = &n->core.sysctl_somaxconn;
    }
    n->core.sysctl_hdr = register_net_sysctl(n, "net/core", tbl);
    if (!n->core.sysctl_hdr) {
        // Only a copy came from kmemdup; the static table must not reach kfree.
        if (tbl != netns_core_table)
            kfree(tbl);
        return -ENOMEM;
    }
    return 0;
}

void sysctl_core_net_exit(net* n)
{
    // The table pointer is fetched first because the header must not be used after it is
    // unregistered.
    ctl_table* tbl = n->core.sysctl_hdr->table_arg;
    unregister_net_sysctl_table(n->core.sysctl_hdr);
    n->core.sysctl_hdr = nullptr;
    if (tbl != netns_core_table)
        kfree(tbl);
}

pernet_operations sysctl_core_ops = {
    .init = sysctl_core_net_init,
    .exit = sysctl_core_net_exit,
};

int __init sysctl_core_init(void)
{
    register_net_sysctl(&init_net, "net/core", net_core_table);
    // Registering the operations also runs the init hook for namespaces that already exist, which
    // gives the initial one its somaxconn entry.
    return register_pernet_subsys(&sysctl_core_ops);
}
fs_initcall(sysctl_core_init);

// The "net" root: each process sees and reaches the tables of its own
// namespace.
ctl_table_set* net_ctl_header_lookup(ctl_table_root*, nsproxy* namespaces) { return &namespaces->net_ns->sysctls; }

int is_seen(ctl_table_set* set) { return &current->ns_set->net_ns->sysctls == set; }

// The namespace's administrators (and root) get the owner's rights on its
// entries; group 0 gets the group's.
int net_ctl_permissions(ctl_table_header* head, ctl_table* table)
{
    // The set is embedded in the namespace, so container_of leads from the header to the net that
    // owns the entry.
    net* n = container_of(head->set, net, sysctls);
    int mode = table->mode & 0777;

    // The owner's bits are copied to all three classes, so the result does not depend on which
    // class the caller falls into: 0644 becomes 0666.
    if (ns_capable(n->user_ns, CAP_NET_ADMIN) || current_uid() == 0) {
        int owner = (mode >> 6) & 7;
        return (owner << 6) | (owner << 3) | owner;
    }
    // The group's bits replace those for others while owner and group stay as they are: 0640
    // becomes 0644.
    if (current_gid() == 0) {
        int group = (mode >> 3) & 7;
        return (mode & ~7) | group;
    }
    return mode;
}

ctl_table_root net_sysctl_root = {
    .lookup = net_ctl_header_lookup,
    .permissions = net_ctl_permissions,
};

int sysctl_net_init(net* n)
{
    // This has to run before register_net_sysctl is used for the namespace, since that adds tables
    // to this set.
    setup_sysctl_set(&n->sysctls, &net_sysctl_root, is_seen);
    return 0;
}

void sysctl_net_exit(net* n) { retire_sysctl_set(&n->sysctls); }

pernet_operations sysctl_pernet_ops = {
    .init = sysctl_net_init,
    .exit = sysctl_net_exit,
};

// A table holding nothing but its terminator, enough to create a directory without entries.
ctl_table empty[1];

}  // namespace

extern "C" {

int __init net_sysctl_init(void)
{
    // /proc/sys/net exists even before anything registers under it.
    if (!register_sysctl("net", empty))
        return -ENOMEM;
    int ret = register_pernet_subsys(&sysctl_pernet_ops);
    if (ret)
        return ret;
    register_sysctl_root(&net_sysctl_root);
    return 0;
}

ctl_table_header* register_net_sysctl(net* n, const char* path, ctl_table* table)
{
    return __register_sysctl_table(&n->sysctls, path, table);
}

void unregister_net_sysctl_table(ctl_table_header* header) { unregister_sysctl_table(header); }

}  // extern "C"
