// The per-device IPv4 settings under /proc/sys/net/ipv4/conf: the "all"
// and "default" records and one directory per device.  A change of
// "default" reaches every device that has not set the value itself.
#include <drelm/inetdevice.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/sysctl.h>
#include <net/ip.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>

#include "devinet_internal.h"

namespace {

struct devinet_sysctl_table {
    ctl_table_header* sysctl_header;
    ctl_table devinet_vars[IPV4_DEVCONF_MAX + 1];
};

enum class conf_kind { forward, settings, flush, read_only };

struct conf_var {
    int index;
    const char* name;
    conf_kind kind;
};

constexpr conf_var conf_vars[] = {
    {IPV4_DEVCONF_FORWARDING, "forwarding", conf_kind::forward},
    {IPV4_DEVCONF_MC_FORWARDING, "mc_forwarding", conf_kind::read_only},
    {IPV4_DEVCONF_ACCEPT_REDIRECTS, "accept_redirects", conf_kind::settings},
    {IPV4_DEVCONF_SECURE_REDIRECTS, "secure_redirects", conf_kind::settings},
    {IPV4_DEVCONF_SHARED_MEDIA, "shared_media", conf_kind::settings},
    {IPV4_DEVCONF_RP_FILTER, "rp_filter", conf_kind::settings},
    {IPV4_DEVCONF_SEND_REDIRECTS, "send_redirects", conf_kind::settings},
    {IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE, "accept_source_route", conf_kind::settings},
    {IPV4_DEVCONF_ACCEPT_LOCAL, "accept_local", conf_kind::settings},
    {IPV4_DEVCONF_SRC_VMARK, "src_valid_mark", conf_kind::settings},
    {IPV4_DEVCONF_PROXY_ARP, "proxy_arp", conf_kind::settings},
    {IPV4_DEVCONF_MEDIUM_ID, "medium_id", conf_kind::settings},
    {IPV4_DEVCONF_BOOTP_RELAY, "bootp_relay", conf_kind::settings},
    {IPV4_DEVCONF_LOG_MARTIANS, "log_martians", conf_kind::settings},
    {IPV4_DEVCONF_TAG, "tag", conf_kind::settings},
    {IPV4_DEVCONF_ARPFILTER, "arp_filter", conf_kind::settings},
    {IPV4_DEVCONF_ARP_ANNOUNCE, "arp_announce", conf_kind::settings},
    {IPV4_DEVCONF_ARP_IGNORE, "arp_ignore", conf_kind::settings},
    {IPV4_DEVCONF_ARP_ACCEPT, "arp_accept", conf_kind::settings},
    {IPV4_DEVCONF_ARP_NOTIFY, "arp_notify", conf_kind::settings},
    {IPV4_DEVCONF_PROXY_ARP_PVLAN, "proxy_arp_pvlan", conf_kind::settings},
    {IPV4_DEVCONF_NOXFRM, "disable_xfrm", conf_kind::flush},
    {IPV4_DEVCONF_NOPOLICY, "disable_policy", conf_kind::flush},
    {IPV4_DEVCONF_FORCE_IGMP_VERSION, "force_igmp_version", conf_kind::flush},
    {IPV4_DEVCONF_PROMOTE_SECONDARIES, "promote_secondaries", conf_kind::flush},
    {IPV4_DEVCONF_ROUTE_LOCALNET, "route_localnet", conf_kind::flush},
};
static_assert(sizeof(conf_vars) / sizeof(conf_vars[0]) == IPV4_DEVCONF_MAX);

// Copies a changed "default" value to every device that has not set it.
void devinet_copy_dflt_conf(int i)
{
    net_device* dev;
    rcu_read_guard rcu;
    for_each_netdev_rcu(&init_net, dev) {
        in_device* in_dev = __in_dev_get_rcu(dev);
        if (in_dev && !(in_dev->cnf.state[i / 32] & (1ul << (i % 32))))
            in_dev->cnf.data[i] = ipv4_devconf_dflt.data[i];
    }
}

}  // namespace

extern "C" void inet_forward_change(int on)
{
    IPV4_DEVCONF(ipv4_devconf_all, ACCEPT_REDIRECTS) = !on;
    IPV4_DEVCONF(ipv4_devconf_all, FORWARDING) = on;
    IPV4_DEVCONF(ipv4_devconf_dflt, FORWARDING) = on;
    inet_netconf_notify_devconf(&init_net, NETCONFA_FORWARDING, NETCONFA_IFINDEX_ALL, &ipv4_devconf_all);
    inet_netconf_notify_devconf(&init_net, NETCONFA_FORWARDING, NETCONFA_IFINDEX_DEFAULT, &ipv4_devconf_dflt);
    net_device* dev;
    ASSERT_RTNL();
    for_each_netdev(&init_net, dev) {
        if (on)
            dev_disable_lro(dev);
        in_device* in_dev = __in_dev_get_rtnl(dev);
        if (in_dev) {
            constexpr int i = IPV4_DEVCONF_FORWARDING - 1;
            IPV4_DEVCONF(in_dev->cnf, FORWARDING) = on;
            in_dev->cnf.state[i / 32] |= 1ul << (i % 32);
            inet_netconf_notify_devconf(&init_net, NETCONFA_FORWARDING, dev->ifindex, &in_dev->cnf);
        }
    }
}

extern "C" int inet_forward_lock_or_restart(int* valp, int old, loff_t* ppos, loff_t pos)
{
    // Waiting could deadlock with a device going away: its sysctl
    // directory is removed under the RTNL and waits for its writers.
    if (rtnl_trylock())
        return 0;
    *valp = old;
    *ppos = pos;
    set_tsk_thread_flag(current, TIF_SIGPENDING);
    return -ERESTARTNOINTR;
}

namespace {

// The netconf index of a settings record.
int devconf_ifindex(const ipv4_devconf* cnf)
{
    if (cnf == &ipv4_devconf_all)
        return NETCONFA_IFINDEX_ALL;
    if (cnf == &ipv4_devconf_dflt)
        return NETCONFA_IFINDEX_DEFAULT;
    return container_of(const_cast<ipv4_devconf*>(cnf), in_device, cnf)->dev->ifindex;
}

int devinet_conf_proc(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    int old_value = *static_cast<int*>(ctl->data);
    int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
    int new_value = *static_cast<int*>(ctl->data);
    if (write) {
        auto* cnf = static_cast<ipv4_devconf*>(ctl->extra1);
        int i = static_cast<int*>(ctl->data) - cnf->data;
        cnf->state[i / 32] |= 1ul << (i % 32);
        if (cnf == &ipv4_devconf_dflt)
            devinet_copy_dflt_conf(i);
        // Routes made while local sources were accepted must go.
        if ((i == IPV4_DEVCONF_ACCEPT_LOCAL - 1 || i == IPV4_DEVCONF_ROUTE_LOCALNET - 1) && old_value &&
            !new_value)
            rt_cache_flush(static_cast<net*>(ctl->extra2));
        if (i == IPV4_DEVCONF_RP_FILTER - 1 && new_value != old_value)
            inet_netconf_notify_devconf(&init_net, NETCONFA_RP_FILTER, devconf_ifindex(cnf), cnf);
    }
    return ret;
}

int devinet_sysctl_forward(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    int* valp = static_cast<int*>(ctl->data);
    int val = *valp;
    loff_t pos = *ppos;
    int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
    if (write && *valp != val) {
        auto* cnf = static_cast<ipv4_devconf*>(ctl->extra1);
        if (cnf == &ipv4_devconf_dflt) {
            inet_netconf_notify_devconf(&init_net, NETCONFA_FORWARDING, NETCONFA_IFINDEX_DEFAULT, cnf);
            return ret;
        }
        int err = inet_forward_lock_or_restart(valp, val, ppos, pos);
        if (err)
            return err;
        if (cnf == &ipv4_devconf_all) {
            sysctl_ip_forward = *valp;
            inet_forward_change(*valp);
        } else {
            if (*valp)
                dev_disable_lro(container_of(cnf, in_device, cnf)->dev);
            inet_netconf_notify_devconf(&init_net, NETCONFA_FORWARDING, devconf_ifindex(cnf), cnf);
        }
        rtnl_unlock();
        rt_cache_flush(&init_net);
    }
    return ret;
}

int ipv4_doint_and_flush(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    int* valp = static_cast<int*>(ctl->data);
    int val = *valp;
    int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
    if (write && *valp != val)
        rt_cache_flush(static_cast<net*>(ctl->extra2));
    return ret;
}

devinet_sysctl_table* __devinet_sysctl_register(net* n, const char* dev_name, ipv4_devconf* p)
{
    auto* t = static_cast<devinet_sysctl_table*>(kzalloc(sizeof(devinet_sysctl_table), GFP_KERNEL));
    if (!t)
        return nullptr;
    int k = 0;
    for (const conf_var& v : conf_vars) {
        ctl_table& e = t->devinet_vars[k++];
        e.procname = v.name;
        e.data = &p->data[v.index - 1];
        e.maxlen = sizeof(int);
        e.mode = v.kind == conf_kind::read_only ? 0444 : 0644;
        e.proc_handler = v.kind == conf_kind::forward ? devinet_sysctl_forward
                         : v.kind == conf_kind::flush ? ipv4_doint_and_flush
                                                      : devinet_conf_proc;
        e.extra1 = p;
        e.extra2 = n;
    }
    char path[64];
    snprintf(path, sizeof(path), "net/ipv4/conf/%s", dev_name);
    t->sysctl_header = register_net_sysctl(n, path, t->devinet_vars);
    if (!t->sysctl_header) {
        kfree(t);
        return nullptr;
    }
    p->sysctl = t;
    return t;
}

void __devinet_sysctl_unregister(ipv4_devconf* cnf)
{
    auto* t = static_cast<devinet_sysctl_table*>(cnf->sysctl);
    if (!t)
        return;
    cnf->sysctl = nullptr;
    unregister_net_sysctl_table(t->sysctl_header);
    kfree(t);
}

}  // namespace

extern "C" {

void devinet_sysctl_register(in_device* idev)
{
    neigh_sysctl_register(idev->dev, idev->arp_parms, "ipv4");
    __devinet_sysctl_register(dev_net(idev->dev), idev->dev->name, &idev->cnf);
}

void devinet_sysctl_unregister(in_device* idev)
{
    __devinet_sysctl_unregister(&idev->cnf);
    neigh_sysctl_unregister(idev->arp_parms);
}

void devinet_sysctl_init(void)
{
    __devinet_sysctl_register(&init_net, "all", &ipv4_devconf_all);
    __devinet_sysctl_register(&init_net, "default", &ipv4_devconf_dflt);
}

}  // extern "C"
