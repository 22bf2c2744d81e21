// ARP: the IPv4 neighbour table, its constructor and solicitation, the
// receive path that answers requests and learns senders, proxy ARP, the
// ARP ioctls and /proc/net/arp.
#include <drelm/netfilter.h>
#include <net/arp.h>
#include <net/tcp.h>
#include <drelm/capability.h>
#include <drelm/etherdevice.h>
#include <drelm/if.h>
#include <drelm/inetdevice.h>
#include <drelm/proc_fs.h>
#include <drelm/seq_file.h>
#include <drelm/sockios.h>
#include <drelm/sprintf.h>
#include <asm/uaccess.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/route.h>
#include <net/rtnetlink.h>
#include <drelm/export.h>

namespace {

// The IP protocol number of amateur-radio links.
constexpr u16 AX25_P_IP = 0x00CC;

void arp_solicit(neighbour* neigh, sk_buff* skb)
{
    u32 saddr = 0;
    u8 dst_ha[MAX_ADDR_LEN];
    const u8* dst_hw = nullptr;
    net_device* dev = neigh->dev;
    u32 target = *reinterpret_cast<u32*>(neigh->primary_key);
    int probes = atomic_read(&neigh->probes);
    in_device* in_dev;

    rcu_read_lock();
    in_dev = __in_dev_get_rcu(dev);
    if (!in_dev) {
        rcu_read_unlock();
        return;
    }
    switch (IN_DEV_ARP_ANNOUNCE(in_dev)) {
    default:
    case 0:
        if (skb && inet_addr_type(dev_net(dev), ip_hdr(skb)->saddr) == RTN_LOCAL)
            saddr = ip_hdr(skb)->saddr;
        break;
    case 1:
        if (!skb)
            break;
        saddr = ip_hdr(skb)->saddr;
        if (inet_addr_type(dev_net(dev), saddr) == RTN_LOCAL && inet_addr_onlink(in_dev, target, saddr))
            break;
        saddr = 0;
        break;
    case 2:
        break;
    }
    rcu_read_unlock();
    if (!saddr)
        saddr = inet_select_addr(dev, target, RT_SCOPE_LINK);

    probes -= neigh->parms->ucast_probes;
    if (probes < 0) {
        unsigned int seq;
        do {
            seq = read_seqbegin(&neigh->ha_lock);
            memcpy(dst_ha, neigh->ha, dev->addr_len);
        } while (read_seqretry(&neigh->ha_lock, seq));
        dst_hw = dst_ha;
    } else {
        probes -= neigh->parms->app_probes;
        if (probes < 0)
            return;
    }
    arp_send(ARPOP_REQUEST, ETH_P_ARP, target, dev, saddr, dst_hw, dev->dev_addr, nullptr);
}

void arp_error_report(neighbour*, sk_buff* skb)
{
    dst_link_failure(skb);
    kfree_skb(skb);
}

const neigh_ops arp_generic_ops = {AF_INET, arp_solicit, arp_error_report, neigh_resolve_output,
                                   neigh_connected_output};
const neigh_ops arp_hh_ops = {AF_INET, arp_solicit, arp_error_report, neigh_resolve_output, neigh_resolve_output};
const neigh_ops arp_direct_ops = {AF_INET, nullptr, nullptr, neigh_direct_output, neigh_direct_output};

struct arpreq {
    sockaddr arp_pa;
    sockaddr arp_ha;
    int arp_flags;
    sockaddr arp_netmask;
    char arp_dev[16];
};

int arp_constructor(neighbour* neigh)
{
    u32 addr = *reinterpret_cast<u32*>(neigh->primary_key);
    net_device* dev = neigh->dev;
    rcu_read_lock();
    in_device* in_dev = __in_dev_get_rcu(dev);
    if (!in_dev) {
        rcu_read_unlock();
        return -EINVAL;
    }
    neigh->type = inet_addr_type(dev_net(dev), addr);
    neigh_parms* parms = in_dev->arp_parms;
    atomic_dec(&neigh->parms->refcnt);
    atomic_inc(&parms->refcnt);
    neigh->parms = parms;
    rcu_read_unlock();

    if (!dev->header_ops) {
        neigh->nud_state = NUD_NOARP;
        neigh->ops = &arp_direct_ops;
        neigh->output = neigh_direct_output;
        return 0;
    }
    if (neigh->type == RTN_MULTICAST) {
        neigh->nud_state = NUD_NOARP;
        arp_mc_map(addr, neigh->ha, dev, 1);
    } else if (dev->flags & (IFLAG_NOARP | IFLAG_LOOPBACK)) {
        neigh->nud_state = NUD_NOARP;
        memcpy(neigh->ha, dev->dev_addr, dev->addr_len);
    } else if (neigh->type == RTN_BROADCAST || (dev->flags & IFLAG_POINTOPOINT)) {
        neigh->nud_state = NUD_NOARP;
        memcpy(neigh->ha, dev->broadcast, dev->addr_len);
    }
    neigh->ops = dev->header_ops->cache ? &arp_hh_ops : &arp_generic_ops;
    neigh->output = (neigh->nud_state & NUD_VALID) ? neigh->ops->connected_output : neigh->ops->output;
    return 0;
}

int arp_ignore(in_device* in_dev, u32 sip, u32 tip)
{
    int scope;
    switch (IN_DEV_ARP_IGNORE(in_dev)) {
    case 0:
        return 0;
    case 1:
        sip = 0;
        scope = RT_SCOPE_HOST;
        break;
    case 2:
        scope = RT_SCOPE_HOST;
        break;
    case 3:
        sip = 0;
        scope = RT_SCOPE_LINK;
        in_dev = nullptr;
        break;
    case 4:
    case 5:
    case 6:
    case 7:
        return 0;
    case 8:
        return 1;
    default:
        return 0;
    }
    return !inet_confirm_addr(in_dev, sip, tip, scope);
}

int arp_filter(u32 sip, u32 tip, net_device* dev)
{
    flowi4 fl4 = {};
    fl4.daddr = sip;
    fl4.saddr = tip;
    rtable* rt = ip_route_output_key(dev_net(dev), &fl4);
    if (IS_ERR(rt))
        return 1;
    int flag = rt->dst.dev != dev;
    if (flag)
        NET_INC_STATS_BH(dev_net(dev), NET_MIB_ARPFILTER);
    ip_rt_put(rt);
    return flag;
}

bool arp_fwd_proxy(in_device* in_dev, net_device* dev, rtable* rt)
{
    if (rt->dst.dev == dev)
        return false;
    if (!IN_DEV_PROXY_ARP(in_dev))
        return false;
    int imi = IN_DEV_MEDIUM_ID(in_dev);
    if (imi == 0)
        return true;
    if (imi == -1)
        return false;
    in_device* out_dev = __in_dev_get_rcu(rt->dst.dev);
    int omi = out_dev ? IN_DEV_MEDIUM_ID(out_dev) : 0;
    return omi != imi && omi != -1;
}

bool arp_fwd_pvlan(in_device* in_dev, net_device* dev, rtable* rt, u32 sip, u32 tip)
{
    if (rt->dst.dev != dev)
        return false;
    if (sip == tip)
        return false;
    return IPV4_DEVCONF(in_dev->cnf, PROXY_ARP_PVLAN) != 0;
}

int arp_process(sk_buff* skb)
{
    net_device* dev = skb->dev;
    in_device* in_dev = __in_dev_get_rcu(dev);
    arphdr* arp;
    unsigned char *arp_ptr, *sha;
    u32 sip, tip;
    u16 dev_type = dev->type;
    int addr_type;
    neighbour* n;
    net* nt = dev_net(dev);

    if (!in_dev)
        goto out;

    arp = arp_hdr(skb);
    switch (dev_type) {
    default:
        if (arp->ar_pro != htons(ETH_P_IP) || htons(dev_type) != arp->ar_hrd)
            goto out;
        break;
    case ARPHRD_ETHER:
    case ARPHRD_IEEE802:
    case ARPHRD_FDDI:
        if ((arp->ar_hrd != htons(ARPHRD_ETHER) && arp->ar_hrd != htons(ARPHRD_IEEE802)) ||
            arp->ar_pro != htons(ETH_P_IP))
            goto out;
        break;
    case ARPHRD_AX25:
        if (arp->ar_pro != htons(AX25_P_IP) || arp->ar_hrd != htons(ARPHRD_AX25))
            goto out;
        break;
    case ARPHRD_NETROM:
        if (arp->ar_pro != htons(AX25_P_IP) || arp->ar_hrd != htons(ARPHRD_NETROM))
            goto out;
        break;
    }
    if (arp->ar_op != htons(ARPOP_REPLY) && arp->ar_op != htons(ARPOP_REQUEST))
        goto out;

    arp_ptr = reinterpret_cast<unsigned char*>(arp + 1);
    sha = arp_ptr;
    arp_ptr += dev->addr_len;
    memcpy(&sip, arp_ptr, 4);
    arp_ptr += 4;
    arp_ptr += dev->addr_len;
    memcpy(&tip, arp_ptr, 4);

    if (ipv4_is_multicast(tip) || (!IN_DEV_ROUTE_LOCALNET(in_dev) && ipv4_is_loopback(tip)))
        goto out;
    // Frame relay answers to the link's broadcast address.
    if (dev_type == ARPHRD_DLCI)
        sha = dev->broadcast;

    if (sip == 0) {
        if (arp->ar_op == htons(ARPOP_REQUEST) && inet_addr_type(nt, tip) == RTN_LOCAL &&
            !arp_ignore(in_dev, sip, tip))
            arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->dev_addr, sha);
        goto out;
    }

    if (arp->ar_op == htons(ARPOP_REQUEST) && ip_route_input_noref(skb, tip, sip, 0, dev) == 0) {
        rtable* rt = skb_rtable(skb);
        addr_type = rt->rt_type;
        if (addr_type == RTN_LOCAL) {
            int dont_send = arp_ignore(in_dev, sip, tip);
            if (!dont_send && IN_DEV_ARPFILTER(in_dev))
                dont_send = arp_filter(sip, tip, dev);
            if (!dont_send) {
                n = neigh_event_ns(&arp_tbl, sha, &sip, dev);
                if (n) {
                    arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->dev_addr, sha);
                    neigh_release(n);
                }
            }
            goto out;
        } else if (IN_DEV_FORWARD(in_dev)) {
            if (addr_type == RTN_UNICAST &&
                (arp_fwd_proxy(in_dev, dev, rt) || arp_fwd_pvlan(in_dev, dev, rt, sip, tip) ||
                 (rt->dst.dev != dev && pneigh_lookup(&arp_tbl, nt, &tip, dev, 0)))) {
                n = neigh_event_ns(&arp_tbl, sha, &sip, dev);
                if (n)
                    neigh_release(n);
                if (NEIGH_CB(skb)->flags & LOCALLY_ENQUEUED || skb->pkt_type == PACKET_HOST ||
                    in_dev->arp_parms->proxy_delay == 0) {
                    arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->dev_addr, sha);
                } else {
                    pneigh_enqueue(&arp_tbl, in_dev->arp_parms, skb);
                    return 0;
                }
                goto out;
            }
        }
    }

    n = __neigh_lookup(&arp_tbl, &sip, dev, 0);
    if (IN_DEV_ARP_ACCEPT(in_dev)) {
        // An unsolicited reply or a gratuitous request creates the entry.
        if (!n && (arp->ar_op == htons(ARPOP_REPLY) || (arp->ar_op == htons(ARPOP_REQUEST) && tip == sip)) &&
            inet_addr_type(nt, sip) == RTN_UNICAST)
            n = __neigh_lookup(&arp_tbl, &sip, dev, 1);
    }
    if (n) {
        int state = NUD_REACHABLE;
        int override = time_after(jiffies, n->updated + n->parms->locktime);
        if (arp->ar_op != htons(ARPOP_REPLY) || skb->pkt_type != PACKET_HOST)
            state = NUD_STALE;
        neigh_update(n, sha, state, override ? NEIGH_UPDATE_F_OVERRIDE : 0);
        neigh_release(n);
    }
out:
    consume_skb(skb);
    return 0;
}

void parp_redo(sk_buff* skb) { arp_process(skb); }

int arp_rcv(sk_buff* skb, net_device* dev, packet_type*, net_device*)
{
    const arphdr* arp;
    if (dev->flags & IFLAG_NOARP || skb->pkt_type == PACKET_OTHERHOST || skb->pkt_type == PACKET_LOOPBACK)
        goto freeskb;
    skb = skb_share_check(skb, GFP_ATOMIC);
    if (!skb)
        goto out_of_mem;
    if (!pskb_may_pull(skb, sizeof(arphdr) + 2 * (dev->addr_len + 4)))
        goto freeskb;
    arp = arp_hdr(skb);
    if (arp->ar_hln != dev->addr_len || arp->ar_pln != 4)
        goto freeskb;
    memset(NEIGH_CB(skb), 0, sizeof(neighbour_cb));
    return NF_HOOK(NFPROTO_ARP, NF_ARP_IN, skb, dev, nullptr, arp_process);
freeskb:
    kfree_skb(skb);
out_of_mem:
    return 0;
}

packet_type arp_packet_type = {htons(ETH_P_ARP), nullptr, arp_rcv, nullptr, nullptr, {}};

int arp_req_set_proxy([[maybe_unused]] net* nt, net_device* dev, int on)
{
    if (!dev) {
        IPV4_DEVCONF_ALL(nt, PROXY_ARP) = on;
        return 0;
    }
    in_device* in_dev = __in_dev_get_rtnl(dev);
    if (in_dev) {
        IPV4_DEVCONF(in_dev->cnf, PROXY_ARP) = on;
        return 0;
    }
    return -ENXIO;
}

int arp_req_set_public(net* nt, arpreq* r, net_device* dev)
{
    u32 ip = reinterpret_cast<sockaddr_in*>(&r->arp_pa)->sin_addr.s_addr;
    u32 mask = reinterpret_cast<sockaddr_in*>(&r->arp_netmask)->sin_addr.s_addr;
    if (mask && mask != htonl(0xFFFFFFFF))
        return -EINVAL;
    if (!dev && (r->arp_flags & ATF_COM)) {
        dev = dev_getbyhwaddr_rcu(nt, r->arp_ha.sa_family, r->arp_ha.sa_data);
        if (!dev)
            return -ENODEV;
    }
    if (mask) {
        if (!pneigh_lookup(&arp_tbl, nt, &ip, dev, 1))
            return -ENOBUFS;
        return 0;
    }
    return arp_req_set_proxy(nt, dev, 1);
}

int arp_req_set(net* nt, arpreq* r, net_device* dev)
{
    if (r->arp_flags & ATF_PUBL)
        return arp_req_set_public(nt, r, dev);
    u32 ip = reinterpret_cast<sockaddr_in*>(&r->arp_pa)->sin_addr.s_addr;
    if (r->arp_flags & ATF_PERM)
        r->arp_flags |= ATF_COM;
    if (!dev) {
        flowi4 fl4 = {};
        fl4.daddr = ip;
        fl4.flowi4_tos = RTO_ONLINK;
        rtable* rt = ip_route_output_key(nt, &fl4);
        if (IS_ERR(rt))
            return PTR_ERR(rt);
        dev = rt->dst.dev;
        ip_rt_put(rt);
        if (!dev)
            return -EINVAL;
    }
    switch (dev->type) {
    default:
        if (r->arp_ha.sa_family != dev->type)
            return -EINVAL;
        break;
    }
    neighbour* neigh = __neigh_lookup_errno(&arp_tbl, &ip, dev);
    int err = PTR_ERR(neigh);
    if (!IS_ERR(neigh)) {
        unsigned int state = NUD_STALE;
        if (r->arp_flags & ATF_PERM)
            state = NUD_PERMANENT;
        err = neigh_update(neigh, (r->arp_flags & ATF_COM) ? reinterpret_cast<u8*>(r->arp_ha.sa_data) : nullptr,
                           state, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
        neigh_release(neigh);
    }
    return err;
}

unsigned int arp_state_to_flags(neighbour* neigh)
{
    if (neigh->nud_state & NUD_PERMANENT)
        return ATF_PERM | ATF_COM;
    if (neigh->nud_state & NUD_VALID)
        return ATF_COM;
    return 0;
}

int arp_req_get(arpreq* r, net_device* dev)
{
    u32 ip = reinterpret_cast<sockaddr_in*>(&r->arp_pa)->sin_addr.s_addr;
    int err = -ENXIO;
    neighbour* neigh = neigh_lookup(&arp_tbl, &ip, dev);
    if (neigh) {
        read_lock_bh(&neigh->lock);
        memcpy(r->arp_ha.sa_data, neigh->ha, dev->addr_len);
        r->arp_flags = arp_state_to_flags(neigh);
        read_unlock_bh(&neigh->lock);
        r->arp_ha.sa_family = dev->type;
        strlcpy(r->arp_dev, dev->name, sizeof(r->arp_dev));
        neigh_release(neigh);
        err = 0;
    }
    return err;
}

int arp_invalidate(net_device* dev, u32 ip)
{
    neighbour* neigh = neigh_lookup(&arp_tbl, &ip, dev);
    int err = -ENXIO;
    if (neigh) {
        if (neigh->nud_state & ~NUD_NOARP)
            err = neigh_update(neigh, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
        neigh_release(neigh);
    }
    return err;
}

int arp_req_delete(net* nt, arpreq* r, net_device* dev)
{
    u32 ip = reinterpret_cast<sockaddr_in*>(&r->arp_pa)->sin_addr.s_addr;
    if (r->arp_flags & ATF_PUBL) {
        u32 mask = reinterpret_cast<sockaddr_in*>(&r->arp_netmask)->sin_addr.s_addr;
        if (mask == htonl(0xFFFFFFFF))
            return pneigh_delete(&arp_tbl, nt, &ip, dev);
        if (mask)
            return -EINVAL;
        return arp_req_set_proxy(nt, dev, 0);
    }
    if (!dev) {
        flowi4 fl4 = {};
        fl4.daddr = ip;
        fl4.flowi4_tos = RTO_ONLINK;
        rtable* rt = ip_route_output_key(nt, &fl4);
        if (IS_ERR(rt))
            return PTR_ERR(rt);
        dev = rt->dst.dev;
        ip_rt_put(rt);
        if (!dev)
            return -EINVAL;
    }
    return arp_invalidate(dev, ip);
}

int arp_netdev_event(notifier_block*, unsigned long event, void* ptr)
{
    auto* dev = static_cast<net_device*>(ptr);
    if (event == NETDEV_EVENT_CHANGEADDR) {
        neigh_changeaddr(&arp_tbl, dev);
        rt_cache_flush(dev_net(dev));
    }
    return NOTIFY_DONE;
}

notifier_block arp_netdev_notifier = {arp_netdev_event, nullptr, 0};

// /proc/net/arp.
void arp_format_neigh_entry(seq_file* seq, neighbour* n)
{
    char hbuffer[3 * 9 + 1];
    net_device* dev = n->dev;
    int hatype = dev->type;
    read_lock_guard g(&n->lock);
    int k = 0;
    // At most nine bytes of the address are shown.
    for (int j = 0; j < dev->addr_len && j < 9; j++) {
        k += snprintf(hbuffer + k, sizeof(hbuffer) - k, "%02x", n->ha[j]);
        if (j + 1 < dev->addr_len)
            hbuffer[k++] = ':';
    }
    hbuffer[k] = 0;
    char tbuf[16];
    const u8* a = n->primary_key;
    snprintf(tbuf, sizeof(tbuf), "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    seq_printf(seq, "%-16s 0x%-10x0x%-10x%s     *        %s\n", tbuf, hatype, arp_state_to_flags(n), hbuffer,
               dev->name);
}

void arp_format_pneigh_entry(seq_file* seq, pneigh_entry* n)
{
    net_device* dev = n->dev;
    int hatype = dev ? dev->type : 0;
    char tbuf[16];
    const u8* a = n->key;
    snprintf(tbuf, sizeof(tbuf), "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    seq_printf(seq, "%-16s 0x%-10x0x%-10x%s     *        %s\n", tbuf, hatype, ATF_PUBL | ATF_PERM,
               "00:00:00:00:00:00", dev ? dev->name : "*");
}

int arp_seq_show(seq_file* seq, void* v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "IP address       HW type     Flags       HW address            Mask     Device\n");
        return 0;
    }
    auto* state = static_cast<neigh_seq_state*>(seq->seq_private);
    if (state->flags & NEIGH_SEQ_IS_PNEIGH)
        arp_format_pneigh_entry(seq, static_cast<pneigh_entry*>(v));
    else
        arp_format_neigh_entry(seq, static_cast<neighbour*>(v));
    return 0;
}

void* arp_seq_start(seq_file* seq, loff_t* pos)
{
    // Entries that only say "no ARP here" carry no address worth showing.
    return neigh_seq_start(seq, pos, &arp_tbl, NEIGH_SEQ_SKIP_NOARP);
}

const seq_operations arp_seq_ops = {
    .start = arp_seq_start,
    .stop = neigh_seq_stop,
    .next = neigh_seq_next,
    .show = arp_seq_show,
};

int arp_seq_open(inode*, file* f) { return seq_open_private(f, &arp_seq_ops, sizeof(neigh_seq_state)); }

const file_operations arp_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = arp_seq_open,
    .release = seq_release_private,
};

}  // namespace

extern "C" {

u32 arp_hashfn(const void* pkey, const net_device* dev, u32* hash_rnd)
{
    u32 key = *static_cast<const u32*>(pkey);
    u32 val = key ^ static_cast<u32>(reinterpret_cast<unsigned long>(dev));
    return val * hash_rnd[0];
}

neigh_table arp_tbl = {
    .family = AF_INET,
    .key_len = 4,
    .hash = arp_hashfn,
    .constructor = arp_constructor,
    .proxy_redo = parp_redo,
    .id = "arp_cache",
    .parms =
        {
            .tbl = &arp_tbl,
            .base_reachable_time = 30 * HZ,
            .retrans_time = 1 * HZ,
            .gc_staletime = 60 * HZ,
            .reachable_time = 30 * HZ,
            .delay_probe_time = 5 * HZ,
            .queue_len_bytes = 64 * 1024,
            .ucast_probes = 3,
            .mcast_probes = 3,
            .anycast_delay = 1 * HZ,
            .proxy_delay = (8 * HZ) / 10,
            .proxy_qlen = 64,
            .locktime = 1 * HZ,
        },
    .gc_interval = 30 * HZ,
    .gc_thresh1 = 128,
    .gc_thresh2 = 512,
    .gc_thresh3 = 1024,
};

int arp_mc_map(u32 addr, u8* haddr, net_device* dev, int dir)
{
    switch (dev->type) {
    case ARPHRD_ETHER:
    case ARPHRD_IEEE802:
    case ARPHRD_FDDI: {
        u32 a = ntohl(addr);
        haddr[0] = 0x01;
        haddr[1] = 0x00;
        haddr[2] = 0x5e;
        haddr[5] = a & 0xFF;
        a >>= 8;
        haddr[4] = a & 0xFF;
        a >>= 8;
        haddr[3] = a & 0x7F;
        return 0;
    }
    case ARPHRD_INFINIBAND: {
        const u8* bc = dev->broadcast;
        static constexpr u8 lead[4] = {0x00, 0xff, 0xff, 0xff};
        memcpy(haddr, lead, 4);
        haddr[4] = 0xff;
        haddr[5] = (bc[5] & 0x0f) | 0x10;
        haddr[6] = 0x40;
        haddr[7] = 0x1b;
        haddr[8] = bc[8];
        haddr[9] = bc[9];
        memset(haddr + 10, 0, 6);
        u32 a = ntohl(addr);
        haddr[16] = (a >> 24) & 0x0f;
        haddr[17] = a >> 16;
        haddr[18] = a >> 8;
        haddr[19] = a;
        return 0;
    }
    case ARPHRD_IPGRE: {
        u32 bcast;
        memcpy(&bcast, dev->broadcast, 4);
        memcpy(haddr, bcast ? dev->broadcast : reinterpret_cast<const u8*>(&addr), 4);
        return 0;
    }
    default:
        if (dir) {
            memcpy(haddr, dev->broadcast, dev->addr_len);
            return 0;
        }
    }
    return -EINVAL;
}

sk_buff* arp_create(int type, int ptype, u32 dest_ip, net_device* dev, u32 src_ip, const unsigned char* dest_hw,
                    const unsigned char* src_hw, const unsigned char* target_hw)
{
    int hlen = ((dev->hard_header_len + dev->needed_headroom) & ~15) + 16;
    int tlen = dev->needed_tailroom;
    int arplen = sizeof(arphdr) + 2 * (dev->addr_len + 4);
    sk_buff* skb = alloc_skb(arplen + hlen + tlen, GFP_ATOMIC);
    if (!skb)
        return nullptr;
    skb_reserve(skb, hlen);
    skb_reset_network_header(skb);
    auto* arp = static_cast<arphdr*>(skb_put(skb, arplen));
    skb->dev = dev;
    skb->protocol = htons(ETH_P_ARP);
    if (!src_hw)
        src_hw = dev->dev_addr;
    if (!dest_hw)
        dest_hw = dev->broadcast;
    if (dev->header_ops && dev->header_ops->create(skb, dev, ptype, dest_hw, src_hw, skb->len) < 0) {
        kfree_skb(skb);
        return nullptr;
    }
    arp->ar_hrd = htons(dev->type);
    arp->ar_pro = htons(ETH_P_IP);
    arp->ar_hln = dev->addr_len;
    arp->ar_pln = 4;
    arp->ar_op = htons(type);
    auto* arp_ptr = reinterpret_cast<unsigned char*>(arp + 1);
    memcpy(arp_ptr, src_hw, dev->addr_len);
    arp_ptr += dev->addr_len;
    memcpy(arp_ptr, &src_ip, 4);
    arp_ptr += 4;
    if (target_hw)
        memcpy(arp_ptr, target_hw, dev->addr_len);
    else
        memset(arp_ptr, 0, dev->addr_len);
    arp_ptr += dev->addr_len;
    memcpy(arp_ptr, &dest_ip, 4);
    return skb;
}

void arp_xmit(sk_buff* skb) { NF_HOOK(NFPROTO_ARP, NF_ARP_OUT, skb, nullptr, skb->dev, dev_queue_xmit); }

void arp_send(int type, int ptype, u32 dest_ip, net_device* dev, u32 src_ip, const unsigned char* dest_hw,
              const unsigned char* src_hw, const unsigned char* target_hw)
{
    if (dev->flags & IFLAG_NOARP)
        return;
    sk_buff* skb = arp_create(type, ptype, dest_ip, dev, src_ip, dest_hw, src_hw, target_hw);
    if (skb)
        arp_xmit(skb);
}

int arp_find(unsigned char* haddr, sk_buff* skb)
{
    net_device* dev = skb->dev;
    if (!skb_dst(skb)) {
        printk(KERN_DEBUG "%s is called with dst==NULL\n", __func__);
        kfree_skb(skb);
        return 1;
    }
    u32 paddr = rt_nexthop(skb_rtable(skb), ip_hdr(skb)->daddr);
    switch (inet_addr_type(dev_net(dev), paddr)) {
    case RTN_LOCAL:
        memcpy(haddr, dev->dev_addr, dev->addr_len);
        return 0;
    case RTN_MULTICAST:
        arp_mc_map(paddr, haddr, dev, 1);
        return 0;
    case RTN_BROADCAST:
        memcpy(haddr, dev->broadcast, dev->addr_len);
        return 0;
    }
    neighbour* n = __neigh_lookup(&arp_tbl, &paddr, dev, 1);
    if (n) {
        n->used = jiffies;
        if ((n->nud_state & NUD_VALID) || neigh_event_send(n, skb) == 0) {
            unsigned int seq;
            do {
                seq = read_seqbegin(&n->ha_lock);
                memcpy(haddr, n->ha, dev->addr_len);
            } while (read_seqretry(&n->ha_lock, seq));
            neigh_release(n);
            return 0;
        }
        neigh_release(n);
    } else {
        kfree_skb(skb);
    }
    return 1;
}

void arp_ifdown(net_device* dev) { neigh_ifdown(&arp_tbl, dev); }

int arp_ioctl(net* nt, unsigned int cmd, void* arg)
{
    int err;
    arpreq r;
    net_device* dev = nullptr;

    switch (cmd) {
    case SIOCDARP:
    case SIOCSARP:
        if (!capable(CAP_NET_ADMIN))
            return -EPERM;
        [[fallthrough]];
    case SIOCGARP:
        if (copy_from_user(&r, arg, sizeof(arpreq)))
            return -EFAULT;
        break;
    default:
        return -EINVAL;
    }
    if (r.arp_pa.sa_family != AF_INET)
        return -EPFNOSUPPORT;
    if (!(r.arp_flags & ATF_PUBL) && (r.arp_flags & (ATF_NETMASK | ATF_DONTPUB)))
        return -EINVAL;
    if (!(r.arp_flags & ATF_NETMASK))
        reinterpret_cast<sockaddr_in*>(&r.arp_netmask)->sin_addr.s_addr = htonl(0xFFFFFFFFu);
    rtnl_lock();
    if (r.arp_dev[0]) {
        r.arp_dev[sizeof(r.arp_dev) - 1] = 0;
        err = -ENODEV;
        dev = __dev_get_by_name(nt, r.arp_dev);
        if (!dev)
            goto out;
        if (!r.arp_ha.sa_family)
            r.arp_ha.sa_family = dev->type;
        err = -EINVAL;
        if ((r.arp_flags & ATF_COM) && r.arp_ha.sa_family != dev->type)
            goto out;
    } else if (cmd == SIOCGARP) {
        err = -ENODEV;
        goto out;
    }
    switch (cmd) {
    case SIOCDARP:
        err = arp_req_delete(nt, &r, dev);
        break;
    case SIOCSARP:
        err = arp_req_set(nt, &r, dev);
        break;
    case SIOCGARP:
        err = arp_req_get(&r, dev);
        break;
    }
out:
    rtnl_unlock();
    if (cmd == SIOCGARP && !err && copy_to_user(arg, &r, sizeof(r)))
        err = -EFAULT;
    return err;
}

void arp_init(void)
{
    neigh_table_init(&arp_tbl);
    dev_add_pack(&arp_packet_type);
    proc_create("arp", 0444, init_net.proc_net, &arp_seq_fops);
    neigh_sysctl_register(nullptr, &arp_tbl.parms, "ipv4");
    register_netdevice_notifier(&arp_netdev_notifier);
}

}  // extern "C"

EXPORT_SYMBOL(arp_create);
EXPORT_SYMBOL(arp_find);
EXPORT_SYMBOL(arp_send);
EXPORT_SYMBOL(arp_tbl);
EXPORT_SYMBOL(arp_xmit);
