// The front end of the forwarding information base: the local and main
// tables, look-ups through them, source validation, address types, the
// routes that follow interface addresses, route requests from ioctls and
// routing netlink, and the reaction to device events.
#include <net/ip_fib.h>
#include <net/arp.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/rtnetlink.h>
#include <drelm/bottom_half.h>
#include <drelm/capability.h>
#include <drelm/sockios.h>
#include <drelm/slab.h>
#include <asm/uaccess.h>

namespace {

// Keeps a hash of routing tables and answers route look-ups by walking them in a fixed order, or
// through the policy rules once those have been changed. Requests to change routes arrive from the
// route ioctls and from routing netlink; both are turned into a fib_config and handed to the table
// code. Interface addresses make their own routes: the address and device notifiers call
// fib_add_ifaddr and fib_del_ifaddr, which go through fib_magic. The table pointers cached in the
// net by fib_new_table are what fib_lookup reads on its short path. ip_fib_init has to run first,
// since it sets up the trie, the hash and the rules that the rest relies on.
hlist_head fib_table_hash[FIB_TABLE_HASHSZ];

// Entries are positional: the index is the attribute number, so an entry added or dropped in the
// middle shifts the check of every attribute after it. The empty entries hold the places of types
// that get no check here.
const nla_policy rtm_ipv4_policy[RTA_MAX + 1] = {
    {},                  // RTA_UNSPEC
    {NLA_U32, 0},        // RTA_DST
    {NLA_U32, 0},        // RTA_SRC
    {NLA_U32, 0},        // RTA_IIF
    {NLA_U32, 0},        // RTA_OIF
    {NLA_U32, 0},        // RTA_GATEWAY
    {NLA_U32, 0},        // RTA_PRIORITY
    {NLA_U32, 0},        // RTA_PREFSRC
    {NLA_NESTED, 0},     // RTA_METRICS
    {NLA_UNSPEC, 8},     // RTA_MULTIPATH: at least one next-hop record
    {},                  // RTA_PROTOINFO
    {NLA_U32, 0},        // RTA_FLOW
    {},                  // RTA_CACHEINFO
    {},                  // RTA_SESSION
    {},                  // RTA_MP_ALGO
    {NLA_U32, 0},        // RTA_TABLE
    {NLA_U32, 0},        // RTA_MARK
    {},                  // RTA_MFC_STATS
};

}  // namespace

extern "C" const nla_policy* fib_rtm_policy(void) { return rtm_ipv4_policy; }

namespace {

// The historic route record of SIOCADDRT (o32 layout).
u32 sk_extract_addr(const sockaddr* addr) { return reinterpret_cast<const sockaddr_in*>(addr)->sin_addr.s_addr; }

// Appends one 32-bit metric at offset len and returns the offset for the next one. An attribute
// takes 8 bytes, a 4-byte header and a 4-byte value, so offsets run 0, 8, 16. There is no bounds
// check; the caller must have allocated enough room.
int put_rtax(nlattr* mx, int len, int type, u32 value)
{
    auto* nla = reinterpret_cast<nlattr*>(reinterpret_cast<char*>(mx) + len);
    nla->nla_type = type;
    nla->nla_len = nla_attr_size(4);
    *static_cast<u32*>(nla_data(nla)) = value;
    return len + nla_total_size(4);
}

// Turns the ioctl's route record into a fib_config. It must run under the RTNL, because it walks
// devices and their address lists without taking references. On success fc_mx may hold an
// allocated buffer that the caller has to free; the allocation is the last step that can fail, so
// an error return leaves nothing to free.
int rtentry_to_fib_config(net* n, int cmd, rtentry* rt, fib_config* cfg)
{
    memset(cfg, 0, sizeof(*cfg));
    if (rt->rt_dst.sa_family != AF_INET)
        return -EAFNOSUPPORT;
    u32 addr = sk_extract_addr(&rt->rt_dst);
    // A host route keeps /32 and its genmask is not looked at. Otherwise the length comes from the
    // mask: 24 leading one bits give /24, and a zero mask gives /0, the default route.
    int plen = 32;
    if (!(rt->rt_flags & RTF_HOST)) {
        u32 mask = sk_extract_addr(&rt->rt_genmask);
        // An unset family is tolerated if the mask is zero too, so a caller adding a default route
        // may leave genmask blank.
        if (rt->rt_genmask.sa_family != AF_INET) {
            if (mask || rt->rt_genmask.sa_family)
                return -EAFNOSUPPORT;
        }
        if (bad_mask(mask, addr))
            return -EINVAL;
        plen = inet_mask_len(mask);
    }
    cfg->fc_dst_len = plen;
    cfg->fc_dst = addr;
    // A delete request leaves protocol and flags at zero, so it does not carry the boot protocol
    // that an added route is stamped with.
    if (cmd != SIOCDELRT) {
        cfg->fc_nlflags = NLM_F_CREATE;
        cfg->fc_protocol = RTPROT_BOOT;
    }
    // The ioctl metric is one above the stored priority: metric 1 becomes priority 0. Metric 0
    // means not given and leaves the priority at 0 as well.
    if (rt->rt_metric)
        cfg->fc_priority = rt->rt_metric - 1;
    // A reject route needs neither device nor gateway, so it returns before either is read.
    if (rt->rt_flags & RTF_REJECT) {
        cfg->fc_scope = RT_SCOPE_HOST;
        cfg->fc_type = RTN_UNREACHABLE;
        return 0;
    }
    // NOWHERE marks the scope as not yet decided. The gateway step below may settle it; an add
    // that is still undecided becomes LINK, while a delete keeps NOWHERE.
    cfg->fc_scope = RT_SCOPE_NOWHERE;
    cfg->fc_type = RTN_UNICAST;
    if (rt->rt_dev) {
        char devname[IFNAMSIZ];
        // One byte less than the buffer is copied and the last byte is set by hand, so the name is
        // terminated whatever user space passed.
        if (copy_from_user(devname, rt->rt_dev, IFNAMSIZ - 1))
            return -EFAULT;
        devname[IFNAMSIZ - 1] = 0;
        // A name such as eth0:1 is an address label, not a device. The colon is cut out to find
        // eth0, then put back so that the full label can be compared with the device's addresses;
        // the matching address becomes the preferred source.
        char* colon = strchr(devname, ':');
        if (colon)
            *colon = 0;
        net_device* dev = __dev_get_by_name(n, devname);
        if (!dev)
            return -ENODEV;
        cfg->fc_oif = dev->ifindex;
        if (colon) {
            *colon = ':';
            in_device* in_dev = __in_dev_get_rtnl(dev);
            if (!in_dev)
                return -ENODEV;
            in_ifaddr* ifa;
            for (ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next)
                if (!strcmp(ifa->ifa_label, devname))
                    break;
            if (!ifa)
                return -ENODEV;
            cfg->fc_prefsrc = ifa->ifa_local;
        }
    }
    addr = sk_extract_addr(&rt->rt_gateway);
    if (rt->rt_gateway.sa_family == AF_INET && addr) {
        cfg->fc_gw = addr;
        // The gateway must classify as plain unicast, not as one of the host's own or a broadcast
        // address, to lift the scope to UNIVERSE. Otherwise an added route ends up with LINK.
        if ((rt->rt_flags & RTF_GATEWAY) && inet_addr_type(n, addr) == RTN_UNICAST)
            cfg->fc_scope = RT_SCOPE_UNIVERSE;
    }
    // Deletes stop here: the gateway requirement, the default scope and the metrics below apply to
    // new routes.
    if (cmd == SIOCDELRT)
        return 0;
    if ((rt->rt_flags & RTF_GATEWAY) && !cfg->fc_gw)
        return -EINVAL;
    if (cfg->fc_scope == RT_SCOPE_NOWHERE)
        cfg->fc_scope = RT_SCOPE_LINK;
    if (rt->rt_flags & (RTF_MTU | RTF_WINDOW | RTF_IRTT)) {
        // Sized for all three metrics, 24 bytes, even if fewer flags are set; len records how much
        // was filled.
        auto* mx = static_cast<nlattr*>(kzalloc(3 * nla_total_size(4), GFP_KERNEL));
        if (!mx)
            return -ENOMEM;
        int len = 0;
        // The MTU is given as a segment size, less 40 bytes for the plain IP and TCP headers: 1500
        // becomes 1460.
        if (rt->rt_flags & RTF_MTU)
            len = put_rtax(mx, len, RTAX_ADVMSS, rt->rt_mtu - 40);
        if (rt->rt_flags & RTF_WINDOW)
            len = put_rtax(mx, len, RTAX_WINDOW, rt->rt_window);
        // The round-trip metric is stored in eighths, hence the shift: 100 becomes 800.
        if (rt->rt_flags & RTF_IRTT)
            len = put_rtax(mx, len, RTAX_RTT, rt->rt_irtt << 3);
        cfg->fc_mx = mx;
        cfg->fc_mx_len = len;
    }
    return 0;
}

// Fills cfg from a routing netlink message. The metrics, multipath and header pointers it sets
// point into the message itself, so cfg must not outlive skb, and fc_mx must not be freed as it is
// on the ioctl path.
int rtm_to_fib_config(net*, sk_buff* skb, nlmsghdr* nlh, fib_config* cfg)
{
    nlattr* tb[RTA_MAX + 1];
    // The fixed header has to be complete before the attributes behind it are located; a shorter
    // message would make the attribute length negative.
    if (nlmsg_len(nlh) < (int)sizeof(rtmsg))
        return -EINVAL;
    int err = nla_parse(tb, RTA_MAX, reinterpret_cast<nlattr*>((char*)nlmsg_data(nlh) + NLMSG_ALIGN(sizeof(rtmsg))),
                        nlmsg_len(nlh) - NLMSG_ALIGN(sizeof(rtmsg)), rtm_ipv4_policy);
    if (err < 0)
        return err;
    memset(cfg, 0, sizeof(*cfg));
    auto* rtm = static_cast<rtmsg*>(nlmsg_data(nlh));
    cfg->fc_dst_len = rtm->rtm_dst_len;
    cfg->fc_tos = rtm->rtm_tos;
    cfg->fc_table = rtm->rtm_table;
    cfg->fc_protocol = rtm->rtm_protocol;
    cfg->fc_scope = rtm->rtm_scope;
    cfg->fc_type = rtm->rtm_type;
    cfg->fc_flags = rtm->rtm_flags;
    cfg->fc_nlflags = nlh->nlmsg_flags;
    cfg->fc_nlinfo_portid = NETLINK_CB(skb).portid;
    cfg->fc_nlinfo_nlh = nlh;
    if (cfg->fc_type > RTN_MAX)
        return -EINVAL;
    for (int i = 1; i <= RTA_MAX; i++) {
        nlattr* a = tb[i];
        if (!a)
            continue;
        switch (i) {
        case RTA_DST:
            cfg->fc_dst = nla_get_u32(a);
            break;
        case RTA_OIF:
            cfg->fc_oif = nla_get_u32(a);
            break;
        case RTA_GATEWAY:
            cfg->fc_gw = nla_get_u32(a);
            break;
        case RTA_PRIORITY:
            cfg->fc_priority = nla_get_u32(a);
            break;
        case RTA_PREFSRC:
            cfg->fc_prefsrc = nla_get_u32(a);
            break;
        case RTA_METRICS:
            cfg->fc_mx = static_cast<nlattr*>(nla_data(a));
            cfg->fc_mx_len = nla_len(a);
            break;
        case RTA_MULTIPATH:
            cfg->fc_mp = nla_data(a);
            cfg->fc_mp_len = nla_len(a);
            break;
        case RTA_FLOW:
            cfg->fc_flow = nla_get_u32(a);
            break;
        // The header's table field is 8 bits wide. This attribute overrides it, so a table such as
        // 1000 can be named.
        case RTA_TABLE:
            cfg->fc_table = nla_get_u32(a);
            break;
        }
    }
    return 0;
}

// Looks the table up without creating it, so deleting from a table that does not exist gives
// -ESRCH. Table 0 means main.
int inet_rtm_delroute(sk_buff* skb, nlmsghdr* nlh, void*)
{
    net* n = sock_net(skb->sk);
    fib_config cfg;
    int err = rtm_to_fib_config(n, skb, nlh, &cfg);
    if (err < 0)
        return err;
    fib_table* tb = fib_get_table(n, cfg.fc_table ? cfg.fc_table : RT_TABLE_MAIN);
    if (!tb)
        return -ESRCH;
    return fib_table_delete(tb, &cfg);
}

// Unlike the delete path it creates a missing table on demand, so a null table here means creation
// failed.
int inet_rtm_newroute(sk_buff* skb, nlmsghdr* nlh, void*)
{
    net* n = sock_net(skb->sk);
    fib_config cfg;
    int err = rtm_to_fib_config(n, skb, nlh, &cfg);
    if (err < 0)
        return err;
    fib_table* tb = fib_new_table(n, cfg.fc_table ? cfg.fc_table : RT_TABLE_MAIN);
    if (!tb)
        return -ENOBUFS;
    return fib_table_insert(tb, &cfg);
}

// Dumps the tables across several calls. args[0] holds the hash bucket and args[1] the position of
// the table in its chain; fib_table_dump keeps its own progress in the later slots. Requests with
// RTM_F_CLONED are for cached routes and go to ip_rt_dump instead.
int inet_dump_fib(sk_buff* skb, netlink_callback* cb)
{
    net* n = sock_net(skb->sk);
    if (nlmsg_len(cb->nlh) >= (int)sizeof(rtmsg) &&
        (static_cast<rtmsg*>(nlmsg_data(cb->nlh))->rtm_flags & RTM_F_CLONED))
        return ip_rt_dump(skb, cb);
    unsigned int s_h = cb->args[0];
    int s_e = cb->args[1];
    unsigned int h;
    int e = 0;
    for (h = s_h; h < FIB_TABLE_HASHSZ; h++, s_e = 0) {
        e = 0;
        fib_table* tb;
        hlist_for_each_entry_rcu(tb, fib_table_chain(n, h), tb_hlist) {
            // Tables finished in an earlier call are counted but not dumped. Resuming with args[1]
            // at 2 passes over positions 0 and 1.
            if (e < s_e)
                goto next;
            if (e > s_e)
                memset(&cb->args[2], 0, sizeof(cb->args) - 2 * sizeof(cb->args[0]));
            if (fib_table_dump(tb, skb, cb) < 0)
                goto out;
        next:
            e++;
        }
    }
out:
    // A full skb leaves through the goto with h and e on the unfinished table. After the last
    // bucket h equals FIB_TABLE_HASHSZ, so the next call adds nothing and returns zero length,
    // which ends the dump.
    cb->args[1] = e;
    cb->args[0] = h;
    return skb->len;
}

// The FIB-lookup socket: the request after the netlink header, answered
// in place.  Addresses are in network order, the rest in host order.
struct fib_result_nl {
    u32 fl_addr;
    u32 fl_mark;
    u8 fl_tos;
    u8 fl_scope;
    u8 tb_id_in;
    u8 tb_id;
    u8 prefixlen;
    u8 nh_sel;
    u8 type;
    u8 scope;
    int err;
};
// User space shares this layout: two 4-byte words, eight single bytes and a 4-byte error make 20
// bytes with no padding.
static_assert(sizeof(fib_result_nl) == 20);

void nl_fib_lookup(fib_result_nl* frn, fib_table* tb)
{
    // Set before the table check so that an unknown table is reported as -ENOENT. The result
    // fields are written on success alone; on failure they still hold what the requester sent.
    frn->err = -ENOENT;
    if (!tb)
        return;
    flowi4 fl4 = {};
    fl4.daddr = frn->fl_addr;
    fl4.flowi4_mark = frn->fl_mark;
    fl4.flowi4_tos = frn->fl_tos;
    fl4.flowi4_scope = frn->fl_scope;
    fib_result res;
    frn->tb_id = tb->tb_id;
    // The look-up takes no reference on the route it finds, so the read-side section has to last
    // until the fields have been copied out of res.
    rcu_read_guard rcu;
    bh_disable_guard bh;
    frn->err = fib_table_lookup(tb, &fl4, &res, FIB_LOOKUP_NOREF);
    if (!frn->err) {
        frn->prefixlen = res.prefixlen;
        frn->nh_sel = res.nh_sel;
        frn->type = res.type;
        frn->scope = res.scope;
    }
}

// Answers a look-up request by writing the result into a copy of the request and sending that
// back. The copy keeps the caller's skb untouched, and netlink_unicast takes the copy over.
void nl_fib_input(sk_buff* skb)
{
    net* n = sock_net(skb->sk);
    auto* nlh = reinterpret_cast<nlmsghdr*>(skb->data);
    // The order matters: the first test proves that the header is present before the second and
    // third read nlmsg_len from it.
    if (skb->len < NLMSG_HDRLEN || skb->len < nlh->nlmsg_len || nlmsg_len(nlh) < int(sizeof(fib_result_nl)))
        return;
    skb = skb_copy(skb, GFP_KERNEL);
    if (!skb)
        return;
    nlh = reinterpret_cast<nlmsghdr*>(skb->data);
    auto* frn = static_cast<fib_result_nl*>(nlmsg_data(nlh));
    nl_fib_lookup(frn, fib_get_table(n, frn->tb_id_in));
    // The requester's port is saved before the field is cleared; port 0 marks the reply as coming
    // from the kernel.
    u32 portid = NETLINK_CB(skb).portid;
    NETLINK_CB(skb).portid = 0;
    NETLINK_CB(skb).dst_group = 0;
    netlink_unicast(n->ipv4.fibnl, skb, portid, MSG_DONTWAIT);
}

// Adds or removes a route that follows an interface address.
void fib_magic(int cmd, int type, u32 dst, int dst_len, in_ifaddr* ifa)
{
    fib_config cfg = {};
    cfg.fc_protocol = RTPROT_KERNEL;
    cfg.fc_type = type;
    cfg.fc_dst = dst;
    cfg.fc_dst_len = dst_len;
    cfg.fc_prefsrc = ifa->ifa_local;
    cfg.fc_oif = ifa->ifa_dev->dev->ifindex;
    // APPEND lets a route be added beside an existing one for the same prefix, as when two devices
    // have addresses in one subnet.
    cfg.fc_nlflags = NLM_F_CREATE | NLM_F_APPEND;
    fib_table* tb;
    // Subnet routes, the unicast ones, go to main; local and broadcast routes go to the local
    // table, where __inet_dev_addr_type looks for them.
    if (type == RTN_UNICAST)
        tb = fib_new_table(&init_net, RT_TABLE_MAIN);
    else
        tb = fib_new_table(&init_net, RT_TABLE_LOCAL);
    if (!tb)
        return;
    cfg.fc_table = tb->tb_id;
    // A local address is valid inside the host, so it gets HOST scope. Subnet and broadcast routes
    // reach the attached link and get LINK.
    if (type != RTN_LOCAL)
        cfg.fc_scope = RT_SCOPE_LINK;
    else
        cfg.fc_scope = RT_SCOPE_HOST;
    if (cmd == RTM_NEWROUTE)
        fib_table_insert(tb, &cfg);
    else
        fib_table_delete(tb, &cfg);
}

// Takes IP routing off a device. The force values used here are 0 when the device goes down, 1
// when its last address went and 2 when it is unregistered. Tables are flushed if routes were
// marked dead, while cached routes and ARP entries are dropped in any case.
void fib_disable_ip(net_device* dev, int force)
{
    if (fib_sync_down_dev(dev, force))
        fib_flush(dev_net(dev));
    rt_cache_flush(dev_net(dev));
    arp_ifdown(dev);
}

int fib_inetaddr_event(notifier_block*, unsigned long event, void* ptr)
{
    auto* ifa = static_cast<in_ifaddr*>(ptr);
    net_device* dev = ifa->ifa_dev->dev;
    switch (event) {
    case NETDEV_EVENT_UP:
        fib_add_ifaddr(ifa);
        rt_cache_flush(dev_net(dev));
        break;
    case NETDEV_EVENT_DOWN:
        // Routes go first, then the address list decides whether the whole device must be shut off
        // or a cache flush is enough.
        fib_del_ifaddr(ifa, nullptr);
        if (!ifa->ifa_dev->ifa_list) {
            // The device's last address went.
            fib_disable_ip(dev, 1);
        } else {
            rt_cache_flush(dev_net(dev));
        }
        break;
    }
    return NOTIFY_DONE;
}

int fib_netdev_event(notifier_block*, unsigned long event, void* ptr)
{
    auto* dev = static_cast<net_device*>(ptr);
    in_device* in_dev;
    // Handled before the in_device is fetched, so that the cleanup also runs for a device that has
    // none.
    if (event == NETDEV_EVENT_UNREGISTER) {
        fib_disable_ip(dev, 2);
        rt_flush_dev(dev);
        return NOTIFY_DONE;
    }
    in_dev = __in_dev_get_rtnl(dev);
    if (!in_dev)
        return NOTIFY_DONE;
    switch (event) {
    case NETDEV_EVENT_UP:
        // While the device was down fib_add_ifaddr installed just the local route of an address,
        // so every address is run through it again to get its subnet and broadcast routes.
        for_ifa(in_dev) {
            fib_add_ifaddr(ifa);
        }
        endfor_ifa(in_dev);
        fib_sync_up(dev);
        rt_cache_flush(dev_net(dev));
        break;
    case NETDEV_EVENT_DOWN:
        fib_disable_ip(dev, 0);
        break;
    case NETDEV_EVENT_CHANGEMTU:
    case NETDEV_EVENT_CHANGE:
        rt_cache_flush(dev_net(dev));
        break;
    }
    return NOTIFY_DONE;
}

notifier_block fib_inetaddr_notifier = {fib_inetaddr_event, nullptr, 0};
notifier_block fib_netdev_notifier = {fib_netdev_event, nullptr, 0};

}  // namespace

extern "C" {

int fib_num_tclassid_users;

// Table 0 stands for main. The bucket is picked by masking the id, which works as long as
// FIB_TABLE_HASHSZ is a power of two. The chain is walked with the RCU iterator and no reference
// is taken on the table.
fib_table* fib_get_table(net* n, u32 id)
{
    if (id == 0)
        id = RT_TABLE_MAIN;
    fib_table* tb;
    hlist_for_each_entry_rcu(tb, fib_table_chain(n, id & (FIB_TABLE_HASHSZ - 1)), tb_hlist) {
        if (tb->tb_id == id)
            return tb;
    }
    return nullptr;
}

// Returns the table, creating it if needed, or null if that fails. The check and the insertion are
// separate steps, so callers must be serialised, as ip_rt_ioctl is by the RTNL; otherwise two
// tables with the same id could be added.
fib_table* fib_new_table(net* n, u32 id)
{
    if (id == 0)
        id = RT_TABLE_MAIN;
    fib_table* tb = fib_get_table(n, id);
    if (tb)
        return tb;
    tb = fib_trie_table(id);
    if (!tb)
        return nullptr;
    // The three well-known tables are also cached in the net, which spares fib_lookup the hash
    // walk.
    switch (id) {
    case RT_TABLE_LOCAL:
        n->ipv4.fib_local = tb;
        break;
    case RT_TABLE_MAIN:
        n->ipv4.fib_main = tb;
        break;
    case RT_TABLE_DEFAULT:
        n->ipv4.fib_default = tb;
        break;
    }
    hlist_add_head_rcu(&tb->tb_hlist, fib_table_chain(n, id & (FIB_TABLE_HASHSZ - 1)));
    return tb;
}

// Returns 0 with res filled, or a negative error. No reference is held on the route in res, so a
// caller that follows res.fi after the return needs an RCU read section of its own.
int fib_lookup(net* n, const flowi4* flp, fib_result* res)
{
    res->tclassid = 0;
    // Until a rule is added or deleted, the default rules say local, main, default, the same as
    // the array below, so the rule walk can be left out.
    if (n->ipv4.fib_has_custom_rules)
        return __fib_lookup(n, flp, res);
    fib_table* const order[] = {n->ipv4.fib_local, n->ipv4.fib_main, n->ipv4.fib_default};
    rcu_read_guard rcu;
    // A positive value means no match yet. If local returns 1 and main returns 0, the loop stops
    // at main; a negative result, such as that of an unreachable route, stops it too. If nothing
    // matches, or no table exists, the 1 becomes -ENETUNREACH.
    int err = 1;
    for (fib_table* tb : order) {
        if (!tb)
            continue;
        err = fib_table_lookup(tb, flp, res, FIB_LOOKUP_NOREF);
        if (err <= 0)
            break;
    }
    return err > 0 ? -ENETUNREACH : err;
}

void fib_flush(net* n)
{
    int flushed = 0;
    for (unsigned int h = 0; h < FIB_TABLE_HASHSZ; h++) {
        fib_table* tb;
        hlist_for_each_entry(tb, fib_table_chain(n, h), tb_hlist)
            flushed += fib_table_flush(tb);
    }
    if (flushed)
        rt_cache_flush(n);
}

// Classifies an address by looking in the local table. A miss counts as unicast, which says
// nothing about whether the address can be reached. With dev given, a match on another device also
// counts as unicast. Without a local table the answer is broadcast.
static unsigned int __inet_dev_addr_type(net* n, const net_device* dev, u32 addr)
{
    if (ipv4_is_zeronet(addr) || ipv4_is_lbcast(addr))
        return RTN_BROADCAST;
    if (ipv4_is_multicast(addr))
        return RTN_MULTICAST;
    flowi4 fl4 = {};
    fl4.daddr = addr;
    unsigned int ret = RTN_BROADCAST;
    fib_table* local = fib_get_table(n, RT_TABLE_LOCAL);
    if (local) {
        fib_result res;
        ret = RTN_UNICAST;
        // Held past the look-up because res.fi is followed afterwards.
        rcu_read_lock();
        if (!fib_table_lookup(local, &fl4, &res, FIB_LOOKUP_NOREF)) {
            if (!dev || dev == res.fi->fib_dev)
                ret = res.type;
        }
        rcu_read_unlock();
    }
    return ret;
}

unsigned int inet_addr_type(net* n, u32 addr) { return __inet_dev_addr_type(n, nullptr, addr); }
unsigned int inet_dev_addr_type(net* n, const net_device* dev, u32 addr) { return __inet_dev_addr_type(n, dev, addr); }

// Checks a packet's source by looking up the route back to it. A negative result refuses the
// packet, 1 means the source is directly on the link, and 0 means accepted but not known to be
// on-link.
int fib_validate_source(sk_buff* skb, u32 src, u32 dst, u8 tos, int oif, net_device* dev, in_device* idev, u32* itag)
{
    // Packets that came out of an IPsec transform were checked by policy.
    int r = skb->sp ? 0 : IN_DEV_RPFILTER(idev);
    // Without filtering the lookup only serves the redirect decision of a
    // packet forwarded back out of its own device.
    if (!r && (oif != dev->ifindex || !IN_DEV_TX_REDIRECTS(idev))) {
        *itag = 0;
        return 0;
    }
    int accept_local = IN_DEV_ACCEPT_LOCAL(idev);
    flowi4 fl4 = {};
    fl4.flowi4_oif = 0;
    fl4.flowi4_iif = oif;
    // Source and destination are swapped: the look-up asks how a reply would travel.
    fl4.daddr = src;
    fl4.saddr = dst;
    fl4.flowi4_tos = tos;
    fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
    fl4.flowi4_mark = IN_DEV_SRC_VMARK(idev) ? skb->mark : 0;
    *itag = 0;
    fib_result res;
    int ret, dev_match = 0;
    if (fib_lookup(dev_net(dev), &fl4, &res))
        goto last_resort;
    // A source that resolves to broadcast or unreachable is refused, and so is one of the host's
    // own addresses unless the device accepts local sources.
    if (res.type != RTN_UNICAST) {
        if (res.type != RTN_LOCAL || !accept_local)
            goto e_inval;
    }
    if (FIB_RES_DEV(res) == dev)
        dev_match = 1;
    if (dev_match) {
        // A next hop through a gateway has scope LINK, 253, and gives 0; a directly attached one
        // has HOST, 254, and gives 1.
        ret = FIB_RES_NH(res).nh_scope >= RT_SCOPE_HOST;
        return ret;
    }
    // The source is reached through another device: strict mode refuses
    // it, loose mode (and no mode) only asks whether it is on-link here.
    if (!idev->ifa_list)
        goto last_resort;
    if (r == 1)
        goto e_rpf;
    // Asks again with the look-up tied to this device. A miss keeps ret at 0, so in loose mode the
    // packet is still accepted.
    fl4.flowi4_oif = dev->ifindex;
    ret = 0;
    if (!fib_lookup(dev_net(dev), &fl4, &res)) {
        if (res.type == RTN_UNICAST)
            ret = FIB_RES_NH(res).nh_scope >= RT_SCOPE_HOST;
    }
    return ret;
last_resort:
    if (r)
        goto e_rpf;
    *itag = 0;
    return 0;
e_inval:
    return -EINVAL;
e_rpf:
    return -EXDEV;
}

// The local address a reply to skb should come from: its destination when
// it was for this host alone, else the address this host uses toward its
// sender.
u32 fib_compute_spec_dst(sk_buff* skb)
{
    net_device* dev = skb->dev;
    rtable* rt = skb_rtable(skb);
    // A broadcast or multicast delivered here can carry RTCF_LOCAL as well, so all three bits are
    // masked and LOCAL must stand alone. A group or broadcast destination cannot serve as the
    // source of a reply.
    if ((rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST | RTCF_LOCAL)) == RTCF_LOCAL)
        return ip_hdr(skb)->daddr;
    in_device* in_dev = __in_dev_get_rcu(dev);
    int scope = RT_SCOPE_UNIVERSE;
    u32 saddr = ip_hdr(skb)->saddr;
    if (!ipv4_is_zeronet(saddr)) {
        flowi4 fl4 = {};
        fl4.daddr = saddr;
        fl4.flowi4_iif = LOOPBACK_IFINDEX;
        fl4.flowi4_tos = RT_TOS(ip_hdr(skb)->tos);
        fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
        fl4.flowi4_mark = in_dev && IN_DEV_SRC_VMARK(in_dev) ? skb->mark : 0;
        fib_result res;
        if (!fib_lookup(dev_net(dev), &fl4, &res))
            return FIB_RES_PREFSRC(dev_net(dev), res);
    } else {
        // A sender with no address yet, as in early DHCP, cannot be looked up, so an address of
        // link scope is enough.
        scope = RT_SCOPE_LINK;
    }
    return inet_select_addr(dev, saddr, scope);
}

int ip_rt_ioctl(net* n, unsigned int cmd, void* arg)
{
    fib_config cfg;
    rtentry rt;
    int err;
    switch (cmd) {
    case SIOCADDRT:
    case SIOCDELRT:
        if (!capable(CAP_NET_ADMIN))
            return -EPERM;
        if (copy_from_user(&rt, arg, sizeof(rt)))
            return -EFAULT;
        // Covers both the conversion and the table change, so the device and address found by the
        // first cannot vanish before the second.
        rtnl_lock();
        err = rtentry_to_fib_config(n, cmd, &rt, &cfg);
        if (err == 0) {
            if (cmd == SIOCDELRT) {
                fib_table* tb = fib_get_table(n, cfg.fc_table);
                err = tb ? fib_table_delete(tb, &cfg) : -ESRCH;
            } else {
                fib_table* tb = fib_new_table(n, cfg.fc_table);
                err = tb ? fib_table_insert(tb, &cfg) : -ENOBUFS;
            }
            // Null unless metrics were given, which kfree accepts.
            kfree(cfg.fc_mx);
        }
        rtnl_unlock();
        return err;
    }
    return -EINVAL;
}

// Installs the routes of an address. For a /24 address ending in .5 on a device that is up these
// are the local route .5/32, the subnet route .0/24 and broadcast routes for .0 and .255. A
// secondary address uses its primary as preferred source and adds no subnet route.
void fib_add_ifaddr(in_ifaddr* ifa)
{
    in_device* in_dev = ifa->ifa_dev;
    net_device* dev = in_dev->dev;
    in_ifaddr* prim = ifa;
    u32 mask = ifa->ifa_mask;
    u32 addr = ifa->ifa_local;
    u32 prefix = ifa->ifa_address & mask;

    if (ifa->ifa_flags & IFA_F_SECONDARY) {
        prim = inet_ifa_byprefix(in_dev, prefix, mask);
        if (!prim) {
            printk(KERN_WARNING "%s: bug: prim == NULL\n", __func__);
            return;
        }
    }
    fib_magic(RTM_NEWROUTE, RTN_LOCAL, addr, 32, prim);
    // The remaining routes need a working link; fib_netdev_event calls again when the device comes
    // up.
    if (!(dev->flags & IFLAG_UP))
        return;
    if (ifa->ifa_broadcast && ifa->ifa_broadcast != htonl(0xFFFFFFFF))
        fib_magic(RTM_NEWROUTE, RTN_BROADCAST, ifa->ifa_broadcast, 32, prim);
    // A /32 address that is its own prefix needs no further route. On a point-to-point link
    // ifa_address is the peer, so the prefix differs from the local address and a /32 route to the
    // peer is added.
    if (!ipv4_is_zeronet(prefix) && !(ifa->ifa_flags & IFA_F_SECONDARY) && (prefix != addr || ifa->ifa_prefixlen < 32)) {
        fib_magic(RTM_NEWROUTE, dev->flags & IFLAG_LOOPBACK ? RTN_LOCAL : RTN_UNICAST, prefix, ifa->ifa_prefixlen,
                  prim);
        // A /31 has two host addresses and no room for broadcast ones, and a /32 is a single host.
        if (ifa->ifa_prefixlen < 31) {
            fib_magic(RTM_NEWROUTE, RTN_BROADCAST, prefix, 32, prim);
            fib_magic(RTM_NEWROUTE, RTN_BROADCAST, prefix | ~mask, 32, prim);
        }
    }
}

void fib_del_ifaddr(in_ifaddr* ifa, in_ifaddr* iprim)
{
    in_device* in_dev = ifa->ifa_dev;
    net_device* dev = in_dev->dev;
    in_ifaddr* prim = ifa;
    u32 brd = ifa->ifa_address | ~ifa->ifa_mask;
    u32 any = ifa->ifa_address & ifa->ifa_mask;
    // Each bit vetoes one deletion: the local /32, the configured broadcast, the network address
    // and the all-ones address. Take .5/24 going while a primary .9/25 of the same network stays:
    // the latter's network address is .0 and its broadcast .127, so BRD0_OK keeps .0, while .255
    // has no other user and is deleted.
    constexpr unsigned int LOCAL_OK = 1, BRD_OK = 2, BRD0_OK = 4, BRD1_OK = 8;
    unsigned int ok = 0;
    int subnet = 0;
    int same_prefsrc = 0;

    if (ifa->ifa_flags & IFA_F_SECONDARY) {
        prim = inet_ifa_byprefix(in_dev, any, ifa->ifa_mask);
        if (!prim) {
            printk(KERN_WARNING "%s: bug: prim == NULL\n", __func__);
            return;
        }
        if (iprim && iprim != prim) {
            printk(KERN_WARNING "%s: bug: iprim != prim\n", __func__);
            return;
        }
    } else if (!ipv4_is_zeronet(any) && (any != ifa->ifa_local || ifa->ifa_prefixlen < 32)) {
        fib_magic(RTM_DELROUTE, dev->flags & IFLAG_LOOPBACK ? RTN_LOCAL : RTN_UNICAST, any, ifa->ifa_prefixlen,
                  prim);
        // Set for a primary address whose subnet route was just removed; the network and all-ones
        // broadcasts are then considered too.
        subnet = 1;
    }

    // Keep the local and broadcast routes another address still needs.
    for (in_ifaddr* ifa1 = in_dev->ifa_list; ifa1; ifa1 = ifa1->ifa_next) {
        if (ifa1 == ifa) {
            prim = nullptr;
            continue;
        }
        if (iprim && ifa1 == iprim)
            break;
        if (!same_prefsrc && ifa1 != prim && ifa1->ifa_local == ifa->ifa_local)
            same_prefsrc = 1;
        if (ifa->ifa_local != ifa1->ifa_local && !inet_ifa_match(ifa->ifa_local, ifa1))
            ;
        if (ifa1->ifa_local == ifa->ifa_local)
            ok |= LOCAL_OK;
        if (ifa1->ifa_broadcast == ifa->ifa_broadcast)
            ok |= BRD_OK;
        if (brd == ifa1->ifa_broadcast)
            ok |= BRD1_OK;
        if (any == ifa1->ifa_broadcast)
            ok |= BRD0_OK;
        if (prim == ifa1 || !(ifa1->ifa_flags & IFA_F_SECONDARY)) {
            u32 brd1 = ifa1->ifa_address | ~ifa1->ifa_mask;
            u32 any1 = ifa1->ifa_address & ifa1->ifa_mask;
            if (!ipv4_is_zeronet(any1)) {
                if (ifa->ifa_broadcast == brd1 || ifa->ifa_broadcast == any1)
                    ok |= BRD_OK;
                if (brd == brd1 || brd == any1)
                    ok |= BRD1_OK;
                if (any == brd1 || any == any1)
                    ok |= BRD0_OK;
            }
        }
    }
    (void)same_prefsrc;
    // The loop may have cleared prim, so it is worked out again. It should be the address
    // fib_add_ifaddr used, as fib_magic takes the preferred source from it.
    prim = ifa->ifa_flags & IFA_F_SECONDARY ? inet_ifa_byprefix(in_dev, any, ifa->ifa_mask) : ifa;
    if (!prim)
        prim = ifa;
    if (!(ok & BRD_OK))
        fib_magic(RTM_DELROUTE, RTN_BROADCAST, ifa->ifa_broadcast, 32, prim);
    if (subnet && ifa->ifa_prefixlen < 31) {
        if (!(ok & BRD1_OK))
            fib_magic(RTM_DELROUTE, RTN_BROADCAST, brd, 32, prim);
        if (!(ok & BRD0_OK))
            fib_magic(RTM_DELROUTE, RTN_BROADCAST, any, 32, prim);
    }
    if (!(ok & LOCAL_OK)) {
        fib_magic(RTM_DELROUTE, RTN_LOCAL, ifa->ifa_local, 32, prim);
        // Asked after the deletion: if another device still holds the address, its type stays
        // local and routes that prefer it as source survive.
        if (inet_addr_type(dev_net(dev), ifa->ifa_local) != RTN_LOCAL) {
            // The address is gone everywhere: routes preferring it die.
            if (fib_sync_down_addr(dev_net(dev), ifa->ifa_local))
                fib_flush(dev_net(dev));
        }
    }
}

void ip_fib_init(void)
{
    // The trie and the hash must be ready before the handlers and notifiers below are registered,
    // since those can create tables at once.
    fib_trie_init();
    init_net.ipv4.fib_table_hash = fib_table_hash;
    // Routing cannot work without the rules, so this failure is fatal, whereas a missing look-up
    // socket is just logged.
    if (fib4_rules_init(&init_net))
        panic("IP: failed to set up the routing rules");
    netlink_kernel_cfg cfg = {};
    cfg.input = nl_fib_input;
    init_net.ipv4.fibnl = __netlink_kernel_create(&init_net, NETLINK_FIB_LOOKUP, nullptr, &cfg);
    if (!init_net.ipv4.fibnl)
        printk(KERN_ERR "IP: cannot create the FIB lookup socket\n");
    fib_proc_init();
    rtnl_register(PF_INET, RTM_NEWROUTE, inet_rtm_newroute, nullptr, nullptr);
    rtnl_register(PF_INET, RTM_DELROUTE, inet_rtm_delroute, nullptr, nullptr);
    rtnl_register(PF_INET, RTM_GETROUTE, nullptr, inet_dump_fib, nullptr);
    register_netdevice_notifier(&fib_netdev_notifier);
    register_inetaddr_notifier(&fib_inetaddr_notifier);
}

}  // extern "C"
