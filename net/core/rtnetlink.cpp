// Routing netlink core: the RTNL mutex, the handler table, the dispatcher
// with its permission check and attribute table, the combined dump over
// all families, notifications, and the link handlers.
#include <drelm/capability.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/module.h>
#include <drelm/mutex.h>
#include <drelm/netdevice.h>
#include <drelm/notifier.h>
#include <drelm/printk.h>
#include <drelm/skbuff.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/sock.h>

namespace {

DEFINE_MUTEX(rtnl_mutex);

struct rtnl_link {
    rtnl_doit_func doit;
    rtnl_dumpit_func dumpit;
    rtnl_calcit_func calcit;
};

rtnl_link* rtnl_msg_handlers[RTNL_FAMILY_MAX + 1];

LIST_HEAD(rtnl_af_ops_list);

constexpr int rtm_msgindex(int msgtype) { return msgtype - RTM_BASE; }

struct rtm_limits {
    u8 min_len;
    u8 max_attr;
};
// Minimum message length and largest attribute per group of four types.
constexpr rtm_limits rtm_group_limits[RTM_NR_FAMILIES] = {
    {32, 33}, {24, 7}, {28, 17}, {0, 0}, {28, 17}, {36, 8}, {36, 8}, {36, 8}, {20, 1},
    {0, 0},   {17, 0}, {17, 0},  {0, 0}, {0, 0},   {0, 0},  {0, 0},  {0, 0},  {0, 0},
};
constexpr int RTA_MAX_SLOTS = 33;
nlattr** rta_buf;

rtnl_doit_func rtnl_get_doit(int protocol, int msgindex)
{
    if (protocol <= RTNL_FAMILY_MAX) {
        rtnl_link* tab = rtnl_msg_handlers[protocol];
        if (tab && tab[msgindex].doit)
            return tab[msgindex].doit;
    }
    rtnl_link* tab = rtnl_msg_handlers[0];
    return tab ? tab[msgindex].doit : nullptr;
}

rtnl_dumpit_func rtnl_get_dumpit(int protocol, int msgindex)
{
    if (protocol <= RTNL_FAMILY_MAX) {
        rtnl_link* tab = rtnl_msg_handlers[protocol];
        if (tab && tab[msgindex].dumpit)
            return tab[msgindex].dumpit;
    }
    rtnl_link* tab = rtnl_msg_handlers[0];
    return tab ? tab[msgindex].dumpit : nullptr;
}

rtnl_calcit_func rtnl_get_calcit(int protocol, int msgindex)
{
    if (protocol <= RTNL_FAMILY_MAX) {
        rtnl_link* tab = rtnl_msg_handlers[protocol];
        if (tab && tab[msgindex].calcit)
            return tab[msgindex].calcit;
    }
    rtnl_link* tab = rtnl_msg_handlers[0];
    return tab ? tab[msgindex].calcit : nullptr;
}

int rtnl_dump_all(sk_buff* skb, netlink_callback* cb)
{
    int idx;
    int s_idx = cb->family;

    if (s_idx == 0)
        s_idx = 1;
    for (idx = 1; idx <= RTNL_FAMILY_MAX; idx++) {
        int type = cb->nlh->nlmsg_type - RTM_BASE;
        if (idx < s_idx || idx == PF_PACKET)
            continue;
        if (rtnl_msg_handlers[idx] == nullptr || rtnl_msg_handlers[idx][type].dumpit == nullptr)
            continue;
        if (idx > s_idx) {
            memset(&cb->args[0], 0, sizeof(cb->args));
            cb->prev_seq = 0;
            cb->seq = 0;
        }
        if (rtnl_msg_handlers[idx][type].dumpit(skb, cb))
            break;
    }
    cb->family = idx;
    return skb->len;
}


int rtnetlink_rcv_msg(sk_buff* skb, nlmsghdr* nlh)
{
    net* n = sock_net(skb->sk);
    int type = nlh->nlmsg_type;

    if (type > RTM_MAX)
        return -EOPNOTSUPP;
    type -= RTM_BASE;

    // A message without its family byte is accepted and ignored.
    if (nlh->nlmsg_len < static_cast<u32>(NLMSG_LENGTH(1)))
        return 0;

    int family = static_cast<unsigned char*>(nlmsg_data(nlh))[0];
    int sz_idx = type >> 2;
    int kind = type & 3;

    if (kind != 2 && !netlink_ns_capable(skb, &init_user_ns, CAP_NET_ADMIN))
        return -EPERM;

    if (kind == 2 && nlh->nlmsg_flags & NLM_F_DUMP) {
        rtnl_dumpit_func dumpit = rtnl_get_dumpit(family, type);
        if (dumpit == nullptr)
            return -EOPNOTSUPP;
        rtnl_calcit_func calcit = rtnl_get_calcit(family, type);
        u16 min_dump_alloc = calcit ? calcit(skb, nlh) : 0;

        __rtnl_unlock();
        struct sock* rtnl = n->rtnl;
        netlink_dump_control c = {.dump = dumpit, .min_dump_alloc = min_dump_alloc};
        int err = netlink_dump_start(rtnl, skb, nlh, &c);
        rtnl_lock();
        return err;
    }

    memset(rta_buf, 0, RTA_MAX_SLOTS * sizeof(nlattr*));

    int min_len = rtm_group_limits[sz_idx].min_len;
    if (static_cast<int>(nlh->nlmsg_len) < min_len)
        return -EINVAL;

    if (static_cast<int>(nlh->nlmsg_len) > min_len) {
        int attrlen = nlh->nlmsg_len - NLMSG_ALIGN(min_len);
        auto* attr = reinterpret_cast<nlattr*>(reinterpret_cast<char*>(nlh) + NLMSG_ALIGN(min_len));
        while (nla_ok(attr, attrlen)) {
            unsigned int flavor = nla_type(attr);
            if (flavor) {
                if (flavor > rtm_group_limits[sz_idx].max_attr)
                    return -EINVAL;
                rta_buf[flavor - 1] = attr;
            }
            attr = nla_next(attr, &attrlen);
        }
    }

    rtnl_doit_func doit = rtnl_get_doit(family, type);
    if (doit == nullptr)
        return -EOPNOTSUPP;
    return doit(skb, nlh, static_cast<void*>(rta_buf));
}

// Device changes that no other path announces become link messages.
int rtnetlink_event(notifier_block*, unsigned long event, void* ptr)
{
    switch (event) {
    case NETDEV_EVENT_UP:
    case NETDEV_EVENT_DOWN:
    case NETDEV_EVENT_CHANGE:
    case NETDEV_EVENT_REGISTER:
    case NETDEV_EVENT_UNREGISTER:
    case NETDEV_EVENT_GOING_DOWN:
    case NETDEV_EVENT_PRE_UP:
    case NETDEV_EVENT_PRE_TYPE_CHANGE:
    case NETDEV_EVENT_POST_INIT:
    case NETDEV_EVENT_RELEASE:
    case NETDEV_EVENT_NOTIFY_PEERS:
    case NETDEV_EVENT_JOIN:
    // The final unregistration comes after the device's removal was
    // announced: a new-link message then would bring it back to listeners.
    case NETDEV_EVENT_UNREGISTER_FINAL:
        break;
    default:
        rtmsg_ifinfo(RTM_NEWLINK, static_cast<net_device*>(ptr), 0);
        break;
    }
    return NOTIFY_DONE;
}

notifier_block rtnetlink_dev_notifier = {
    .notifier_call = rtnetlink_event,
};

void rtnetlink_rcv(sk_buff* skb)
{
    rtnl_lock();
    netlink_rcv_skb(skb, &rtnetlink_rcv_msg);
    rtnl_unlock();
}

int rtnetlink_net_init(net* n)
{
    netlink_kernel_cfg cfg = {
        .groups = RTNLGRP_MAX,
        .flags = NL_CFG_F_NONROOT_RECV,
        .input = rtnetlink_rcv,
        .cb_mutex = &rtnl_mutex,
    };
    struct sock* sk = __netlink_kernel_create(n, NETLINK_ROUTE, THIS_MODULE, &cfg);
    if (!sk)
        return -ENOMEM;
    n->rtnl = sk;
    return 0;
}

void rtnetlink_net_exit(net* n)
{
    netlink_kernel_release(n->rtnl);
    n->rtnl = nullptr;
}

pernet_operations rtnetlink_net_ops = {
    .init = rtnetlink_net_init,
    .exit = rtnetlink_net_exit,
};

}  // namespace

extern "C" {

void rtnl_lock(void) { mutex_lock(&rtnl_mutex); }

void __rtnl_unlock(void) { mutex_unlock(&rtnl_mutex); }

void rtnl_unlock(void)
{
    // Releasing the lock finishes the queued unregistrations.
    netdev_run_todo();
}

int rtnl_trylock(void) { return mutex_trylock(&rtnl_mutex); }

int rtnl_is_locked(void) { return mutex_is_locked(&rtnl_mutex); }

void __rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit,
                     rtnl_calcit_func calcit)
{
    BUG_ON(protocol < 0 || protocol > RTNL_FAMILY_MAX);
    BUG_ON(msgtype < RTM_BASE || msgtype > RTM_MAX);
    int msgindex = rtm_msgindex(msgtype);

    rtnl_link* tab = rtnl_msg_handlers[protocol];
    if (tab == nullptr) {
        tab = static_cast<rtnl_link*>(kcalloc(RTM_NR_MSGTYPES, sizeof(*tab), GFP_KERNEL));
        if (tab == nullptr)
            return;
        rtnl_msg_handlers[protocol] = tab;
    }
    if (doit)
        tab[msgindex].doit = doit;
    if (dumpit)
        tab[msgindex].dumpit = dumpit;
    if (calcit)
        tab[msgindex].calcit = calcit;
}

void rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit, rtnl_calcit_func calcit)
{
    __rtnl_register(protocol, msgtype, doit, dumpit, calcit);
    rtnl_link* tab = rtnl_msg_handlers[protocol];
    if (!tab)
        panic("Unable to register rtnetlink message handler, protocol = %d, message type = %d\n", protocol, msgtype);
}

int rtnl_unregister(int protocol, int msgtype)
{
    BUG_ON(protocol < 0 || protocol > RTNL_FAMILY_MAX);
    int msgindex = rtm_msgindex(msgtype);
    if (rtnl_msg_handlers[protocol] == nullptr)
        return -ENOENT;
    rtnl_msg_handlers[protocol][msgindex].doit = nullptr;
    rtnl_msg_handlers[protocol][msgindex].dumpit = nullptr;
    return 0;
}

void rtnl_unregister_all(int protocol)
{
    BUG_ON(protocol < 0 || protocol > RTNL_FAMILY_MAX);
    kfree(rtnl_msg_handlers[protocol]);
    rtnl_msg_handlers[protocol] = nullptr;
}

int rtnetlink_send(sk_buff* skb, net* n, u32 pid, unsigned int group, int echo)
{
    struct sock* rtnl = n->rtnl;
    int err = 0;
    NETLINK_CB(skb).dst_group = group;
    if (echo)
        atomic_inc(&skb->users);
    netlink_broadcast(rtnl, skb, pid, group, GFP_KERNEL);
    if (echo)
        err = netlink_unicast(rtnl, skb, pid, MSG_DONTWAIT);
    return err;
}

int rtnl_unicast(sk_buff* skb, net* n, u32 pid) { return nlmsg_unicast(n->rtnl, skb, pid); }

void rtnl_notify(sk_buff* skb, net* n, u32 pid, u32 group, nlmsghdr* nlh, gfp_t flags)
{
    int report = nlh ? (nlh->nlmsg_flags & NLM_F_ECHO) : 0;
    nlmsg_notify(n->rtnl, skb, pid, group, report, flags);
}

void rtnl_set_sk_err(net* n, u32 group, int error) { netlink_set_err(n->rtnl, 0, group, error); }

int rtnetlink_put_metrics(sk_buff* skb, u32* metrics)
{
    nlattr* mx = nla_nest_start(skb, 8);
    if (mx == nullptr)
        return -ENOBUFS;
    for (int i = 0; i < 14; i++) {
        if (metrics[i] && nla_put_u32(skb, i + 1, metrics[i])) {
            nla_nest_cancel(skb, mx);
            return -EMSGSIZE;
        }
    }
    if (!nla_len(mx)) {
        nla_nest_cancel(skb, mx);
        return 0;
    }
    return nla_nest_end(skb, mx);
}

list_head* rtnl_af_ops_head(void) { return &rtnl_af_ops_list; }

void __rtnl_af_register(rtnl_af_ops* ops) { list_add_tail(&ops->list, &rtnl_af_ops_list); }

int rtnl_af_register(rtnl_af_ops* ops)
{
    rtnl_lock();
    __rtnl_af_register(ops);
    rtnl_unlock();
    return 0;
}

void __rtnl_af_unregister(rtnl_af_ops* ops) { list_del(&ops->list); }

void rtnl_af_unregister(rtnl_af_ops* ops)
{
    rtnl_lock();
    __rtnl_af_unregister(ops);
    rtnl_unlock();
}

void __init rtnetlink_init(void)
{
    rta_buf = static_cast<nlattr**>(kmalloc(RTA_MAX_SLOTS * sizeof(nlattr*), GFP_KERNEL));
    if (!rta_buf)
        panic("%s: cannot allocate rta_buf\n", __func__);

    if (register_pernet_subsys(&rtnetlink_net_ops))
        panic("%s: cannot initialize rtnetlink\n", __func__);

    register_netdevice_notifier(&rtnetlink_dev_notifier);

    rtnl_link_register_handlers();
    rtnl_register(PF_UNSPEC, RTM_GETADDR, nullptr, rtnl_dump_all, nullptr);
    rtnl_register(PF_UNSPEC, RTM_GETROUTE, nullptr, rtnl_dump_all, nullptr);
}

}  // extern "C"
