// Bringing up the IPsec core for the namespace: the databases, the bundle
// cache, the device notifier and the net.core sysctls.
#include "xfrm_internal.h"

#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/netdevice.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/sysctl.h>

namespace {

// Brings the IPsec core up and down for a network namespace. xfrm_init registers a pair of
// namespace callbacks; the init one sets up states, lookup, policies, the device notifier and the
// sysctls in that order, and the exit one takes the sysctls down before the two databases. The
// table here is a template that xfrm_sysctl_init copies and points at the namespace's own fields.
ctl_table xfrm_table[] = {
    {.procname = "xfrm_aevent_etime", .maxlen = sizeof(u32), .mode = 0644, .proc_handler = proc_dointvec},
    {.procname = "xfrm_aevent_rseqth", .maxlen = sizeof(u32), .mode = 0644, .proc_handler = proc_dointvec},
    {.procname = "xfrm_larval_drop", .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
    {.procname = "xfrm_acq_expires", .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
    {},
};

int xfrm_net_init(net* n)
{
    int rv = xfrm_state_init(n);
    if (rv < 0)
        return rv;
    xfrm_lookup_init(n);
    rv = xfrm_policy_init(n);
    if (rv < 0) {
        xfrm_state_fini(n);
        return rv;
    }
    register_netdevice_notifier(&xfrm_dev_notifier);
    rv = xfrm_sysctl_init(n);
    if (rv < 0) {
        xfrm_policy_fini(n);
        xfrm_state_fini(n);
        return rv;
    }
    return 0;
}

void xfrm_net_exit(net* n)
{
    xfrm_sysctl_fini(n);
    xfrm_policy_fini(n);
    xfrm_state_fini(n);
}

pernet_operations xfrm_net_ops = {
    .init = xfrm_net_init,
    .exit = xfrm_net_exit,
};

}  // namespace

extern "C" {

int xfrm_sysctl_init(net* n)
{
    netns_xfrm* xn = xfrm_net(n);
    xn->sysctl_aevent_etime = 10;
    xn->sysctl_aevent_rseqth = 2;
    xn->sysctl_larval_drop = 1;
    xn->sysctl_acq_expires = 30;
    // The size covers the empty last entry too, so the copy stays terminated.
    auto* table = static_cast<ctl_table*>(kmemdup(xfrm_table, sizeof(xfrm_table), GFP_KERNEL));
    if (!table)
        return -ENOMEM;
    // These indexes follow the row order of xfrm_table; moving a row there means moving its line
    // here.
    table[0].data = &xn->sysctl_aevent_etime;
    table[1].data = &xn->sysctl_aevent_rseqth;
    table[2].data = &xn->sysctl_larval_drop;
    table[3].data = &xn->sysctl_acq_expires;
    xn->sysctl_hdr = register_net_sysctl(n, "net/core", table);
    if (!xn->sysctl_hdr) {
        kfree(table);
        return -ENOMEM;
    }
    return 0;
}

void xfrm_sysctl_fini(net* n)
{
    netns_xfrm* xn = xfrm_net(n);
    // Fetch the copy through the header before unregistering ends the header's use; kfree accepts
    // the null left when there is no header.
    ctl_table* table = xn->sysctl_hdr ? xn->sysctl_hdr->table_arg : nullptr;
    unregister_net_sysctl_table(xn->sysctl_hdr);
    kfree(table);
}

void xfrm_init(void)
{
    register_pernet_subsys(&xfrm_net_ops);
    xfrm_input_init();
}

}  // extern "C"
