// IGMP host side: the multicast groups of each device with their link
// filters, reports on joining and in answer to queries, leave messages,
// the groups of each socket, and /proc/net/igmp.
#include <net/igmp.h>
#include <net/arp.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/rtnetlink.h>
#include <drelm/inetdevice.h>
#include <drelm/printk.h>
#include <drelm/proc_fs.h>
#include <drelm/random.h>
#include <drelm/seq_file.h>
#include <drelm/slab.h>
#include <drelm/export.h>

extern "C" {
struct ip_mc_list {
    in_device* interface;
    u32 multiaddr;
    ip_mc_list* next_rcu;
    timer_list timer;
    int users;
    atomic_t refcnt;
    spinlock_t lock;
    char tm_running;
    char reporter;
    char unsolicit_count;
    char loaded;
    unsigned char gsquery;
    unsigned char crcount;
    rcu_head rcu;
};

struct ip_mc_socklist {
    ip_mc_socklist* next_rcu;
    ip_mreqn multi;
    unsigned int sfmode;
    rcu_head rcu;
};
}

int sysctl_igmp_max_memberships = 20;

namespace {

constexpr unsigned long IGMP_V1_ROUTER_PRESENT_TIMEOUT = 400 * HZ;
constexpr unsigned long IGMP_V2_ROUTER_PRESENT_TIMEOUT = 400 * HZ;
constexpr unsigned long IGMP_UNSOLICITED_REPORT_INTERVAL = 10 * HZ;
constexpr unsigned long IGMP_QUERY_RESPONSE_INTERVAL = 10 * HZ;
constexpr int IGMP_UNSOLICITED_REPORT_COUNT = 2;
constexpr u32 IGMP_ALL_HOSTS = 0xe0000001u, IGMP_ALL_ROUTER = 0xe0000002u;

bool igmp_v1_seen(const in_device* in_dev)
{
    return IN_DEV_CONF_GET(in_dev, FORCE_IGMP_VERSION) == 1 ||
           (in_dev->mr_v1_seen && time_before(jiffies, in_dev->mr_v1_seen));
}

void ip_ma_put(ip_mc_list* im)
{
    if (atomic_dec_and_test(&im->refcnt)) {
        in_dev_put(im->interface);
        kfree_rcu(im, rcu);
    }
}

void igmp_stop_timer(ip_mc_list* im)
{
    spin_lock_bh(&im->lock);
    if (del_timer(&im->timer))
        atomic_dec(&im->refcnt);
    im->tm_running = 0;
    im->reporter = 0;
    im->unsolicit_count = 0;
    spin_unlock_bh(&im->lock);
}

void igmp_start_timer(ip_mc_list* im, int max_delay)
{
    int tv = prandom_u32() % max_delay;
    im->tm_running = 1;
    if (!mod_timer(&im->timer, jiffies + tv + 2))
        atomic_inc(&im->refcnt);
}

void igmp_mod_timer(ip_mc_list* im, int max_delay)
{
    spin_lock_bh(&im->lock);
    im->unsolicit_count = 0;
    if (del_timer(&im->timer)) {
        if ((long)(im->timer.expires - jiffies) < max_delay) {
            add_timer(&im->timer);
            im->tm_running = 1;
            spin_unlock_bh(&im->lock);
            return;
        }
        atomic_dec(&im->refcnt);
    }
    igmp_start_timer(im, max_delay);
    spin_unlock_bh(&im->lock);
}

int igmp_send_report(in_device* in_dev, ip_mc_list* pmc, int type)
{
    net_device* dev = in_dev->dev;
    net* n = dev_net(dev);
    u32 group = pmc ? pmc->multiaddr : 0;
    u32 dst = type == IGMP_HOST_LEAVE_MESSAGE ? htonl(IGMP_ALL_ROUTER) : group;
    flowi4 fl4 = {};
    rtable* rt = ip_route_output_ports(n, &fl4, nullptr, dst, 0, 0, 0, IPPROTO_IGMP, 0, dev->ifindex);
    if (IS_ERR(rt))
        return -1;
    int hlen = ((dev->hard_header_len + dev->needed_headroom) & ~15) + 16;
    int tlen = dev->needed_tailroom;
    sk_buff* skb = alloc_skb(sizeof(iphdr) + 4 + sizeof(igmphdr) + hlen + tlen, GFP_ATOMIC);
    if (!skb) {
        ip_rt_put(rt);
        return -1;
    }
    skb_dst_set(skb, &rt->dst);
    skb_reserve(skb, hlen);
    skb_reset_network_header(skb);
    iphdr* iph = ip_hdr(skb);
    skb_put(skb, sizeof(iphdr) + 4);
    iph->version = 4;
    iph->ihl = (sizeof(iphdr) + 4) >> 2;
    iph->tos = 0xc0;
    iph->frag_off = htons(IP_DF);
    iph->ttl = 1;
    iph->daddr = dst;
    iph->saddr = fl4.saddr;
    iph->protocol = IPPROTO_IGMP;
    ip_select_ident(skb, nullptr);
    // The router-alert option: routers look at every report.
    auto* opt = reinterpret_cast<u8*>(iph + 1);
    opt[0] = IPOPT_RA;
    opt[1] = 4;
    opt[2] = 0;
    opt[3] = 0;
    auto* ih = static_cast<igmphdr*>(skb_put(skb, sizeof(igmphdr)));
    ih->type = type;
    ih->code = 0;
    ih->csum = 0;
    ih->group = group;
    ih->csum = ip_fast_csum(ih, sizeof(igmphdr) / 4);
    skb->transport_header = skb->network_header + sizeof(iphdr) + 4;
    return ip_local_out(skb);
}

void igmp_timer_expire(unsigned long data)
{
    auto* im = reinterpret_cast<ip_mc_list*>(data);
    in_device* in_dev = im->interface;
    spin_lock(&im->lock);
    im->tm_running = 0;
    if (im->unsolicit_count) {
        im->unsolicit_count--;
        igmp_start_timer(im, IGMP_UNSOLICITED_REPORT_INTERVAL);
    }
    im->reporter = 1;
    spin_unlock(&im->lock);
    if (igmp_v1_seen(in_dev))
        igmp_send_report(in_dev, im, IGMP_HOST_MEMBERSHIP_REPORT);
    else
        igmp_send_report(in_dev, im, IGMPV2_HOST_MEMBERSHIP_REPORT);
    ip_ma_put(im);
}

void igmp_group_dropped(ip_mc_list* im)
{
    if (im->loaded) {
        im->loaded = 0;
        u8 buf[MAX_ADDR_LEN];
        if (arp_mc_map(im->multiaddr, buf, im->interface->dev, 0) == 0)
            dev_mc_del(im->interface->dev, buf);
    }
    if (im->multiaddr == htonl(IGMP_ALL_HOSTS))
        return;
    bool reporter = im->reporter;
    igmp_stop_timer(im);
    if (!im->interface->dead && reporter && !igmp_v1_seen(im->interface))
        igmp_send_report(im->interface, im, IGMP_HOST_LEAVE_MESSAGE);
}

void igmp_group_added(ip_mc_list* im)
{
    in_device* in_dev = im->interface;
    if (!im->loaded) {
        im->loaded = 1;
        u8 buf[MAX_ADDR_LEN];
        if (arp_mc_map(im->multiaddr, buf, in_dev->dev, 0) == 0)
            dev_mc_add(in_dev->dev, buf);
    }
    if (im->multiaddr == htonl(IGMP_ALL_HOSTS))
        return;
    if (in_dev->dead)
        return;
    spin_lock_bh(&im->lock);
    igmp_start_timer(im, 2);
    im->unsolicit_count = IGMP_UNSOLICITED_REPORT_COUNT - 1;
    spin_unlock_bh(&im->lock);
}

void igmp_heard_report(in_device* in_dev, u32 group)
{
    if (group == htonl(IGMP_ALL_HOSTS))
        return;
    rcu_read_lock();
    for (ip_mc_list* im = rcu_dereference(in_dev->mc_list); im; im = rcu_dereference(im->next_rcu)) {
        if (im->multiaddr == group) {
            // Another member answered for the segment.
            igmp_stop_timer(im);
            break;
        }
    }
    rcu_read_unlock();
}

void igmp_heard_query(in_device* in_dev, sk_buff* skb, int len)
{
    igmphdr* ih = reinterpret_cast<igmphdr*>(skb_transport_header(skb));
    int max_delay;
    u32 group = ih->group;
    if (len == 8) {
        if (ih->code == 0) {
            max_delay = IGMP_QUERY_RESPONSE_INTERVAL;
            in_dev->mr_v1_seen = jiffies + IGMP_V1_ROUTER_PRESENT_TIMEOUT;
            group = 0;
        } else {
            max_delay = ih->code * (HZ / 10);
            in_dev->mr_v2_seen = jiffies + IGMP_V2_ROUTER_PRESENT_TIMEOUT;
        }
    } else if (len < 12) {
        return;
    } else {
        // A version 3 query is answered like a version 2 one.
        max_delay = (ih->code < 128 ? ih->code : ((ih->code & 0xf) | 0x10) << (((ih->code >> 4) & 7) + 3)) *
                    (HZ / 10);
    }
    if (!max_delay)
        max_delay = 1;
    rcu_read_lock();
    for (ip_mc_list* im = rcu_dereference(in_dev->mc_list); im; im = rcu_dereference(im->next_rcu)) {
        if (group && group != im->multiaddr)
            continue;
        if (im->multiaddr == htonl(IGMP_ALL_HOSTS))
            continue;
        igmp_mod_timer(im, max_delay);
    }
    rcu_read_unlock();
}

ip_mc_list* find_group(in_device* in_dev, u32 addr)
{
    for (ip_mc_list* im = in_dev->mc_list; im; im = im->next_rcu)
        if (im->multiaddr == addr)
            return im;
    return nullptr;
}

in_device* ip_mc_find_dev(net* n, ip_mreqn* imr)
{
    net_device* dev = nullptr;
    in_device* idev = nullptr;
    if (imr->imr_ifindex) {
        idev = inetdev_by_index(n, imr->imr_ifindex);
        return idev;
    }
    if (imr->imr_address.s_addr) {
        dev = __ip_dev_find(n, imr->imr_address.s_addr, false);
        if (!dev)
            return nullptr;
    }
    if (!dev) {
        flowi4 fl4 = {};
        fl4.daddr = imr->imr_multiaddr.s_addr;
        rtable* rt = ip_route_output_key(n, &fl4);
        if (!IS_ERR(rt)) {
            dev = rt->dst.dev;
            ip_rt_put(rt);
        }
    }
    if (dev) {
        imr->imr_ifindex = dev->ifindex;
        idev = __in_dev_get_rtnl(dev);
    }
    return idev;
}

int igmp_mc_seq_show(seq_file* seq, void*)
{
    seq_puts(seq, "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n");
    rcu_read_lock();
    net_device* dev;
    for_each_netdev_rcu(&init_net, dev) {
        in_device* in_dev = __in_dev_get_rcu(dev);
        if (!in_dev)
            continue;
        const char* querier = igmp_v1_seen(in_dev) ? "V1"
                              : (in_dev->mr_v2_seen && time_before(jiffies, in_dev->mr_v2_seen)) ? "V2"
                                                                                                 : "V3";
        seq_printf(seq, "%d\t%-10s: %5d %7s\n", dev->ifindex, dev->name, in_dev->mc_count, querier);
        for (ip_mc_list* im = rcu_dereference(in_dev->mc_list); im; im = rcu_dereference(im->next_rcu)) {
            long delta = im->tm_running ? (long)(im->timer.expires - jiffies) : 0;
            seq_printf(seq, "\t\t\t\t%08X %5d %d:%08lX\t\t%d\n", im->multiaddr, im->users, im->tm_running,
                       im->tm_running ? jiffies_to_clock_t(delta) : 0, im->reporter);
        }
    }
    rcu_read_unlock();
    return 0;
}

int igmp_mc_seq_open(inode*, file* f) { return single_open(f, igmp_mc_seq_show, nullptr); }
const file_operations igmp_mc_seq_fops = {.llseek = seq_lseek, .read = seq_read, .open = igmp_mc_seq_open,
                                          .release = single_release};

}  // namespace

extern "C" {

void ip_mc_inc_group(in_device* in_dev, u32 addr)
{
    ASSERT_RTNL();
    ip_mc_list* im = find_group(in_dev, addr);
    if (im) {
        im->users++;
        return;
    }
    im = static_cast<ip_mc_list*>(kzalloc(sizeof(*im), GFP_KERNEL));
    if (!im)
        return;
    im->users = 1;
    im->interface = in_dev;
    in_dev_hold(in_dev);
    im->multiaddr = addr;
    atomic_set(&im->refcnt, 1);
    spin_lock_init(&im->lock);
    setup_timer(&im->timer, igmp_timer_expire, reinterpret_cast<unsigned long>(im));
    im->next_rcu = in_dev->mc_list;
    in_dev->mc_count++;
    rcu_assign_pointer(in_dev->mc_list, im);
    igmp_group_added(im);
    if (!in_dev->dead)
        ip_rt_multicast_event(in_dev);
}

void ip_mc_dec_group(in_device* in_dev, u32 addr)
{
    ASSERT_RTNL();
    for (ip_mc_list** ip = &in_dev->mc_list; *ip; ip = &(*ip)->next_rcu) {
        ip_mc_list* i = *ip;
        if (i->multiaddr == addr) {
            if (--i->users == 0) {
                *ip = i->next_rcu;
                in_dev->mc_count--;
                igmp_group_dropped(i);
                if (!in_dev->dead)
                    ip_rt_multicast_event(in_dev);
                ip_ma_put(i);
            }
            return;
        }
    }
}

void ip_mc_unmap(in_device* in_dev)
{
    for (ip_mc_list* pmc = in_dev->mc_list; pmc; pmc = pmc->next_rcu)
        igmp_group_dropped(pmc);
}

void ip_mc_remap(in_device* in_dev)
{
    for (ip_mc_list* pmc = in_dev->mc_list; pmc; pmc = pmc->next_rcu)
        igmp_group_added(pmc);
}

void ip_mc_down(in_device* in_dev)
{
    for (ip_mc_list* pmc = in_dev->mc_list; pmc; pmc = pmc->next_rcu)
        igmp_group_dropped(pmc);
    ip_mc_dec_group(in_dev, htonl(IGMP_ALL_HOSTS));
}

void ip_mc_init_dev(in_device* in_dev)
{
    spin_lock_init(&in_dev->mc_tomb_lock);
    in_dev->mr_qrv = 2;
}

void ip_mc_up(in_device* in_dev)
{
    ip_mc_inc_group(in_dev, htonl(IGMP_ALL_HOSTS));
    for (ip_mc_list* pmc = in_dev->mc_list; pmc; pmc = pmc->next_rcu)
        igmp_group_added(pmc);
}

void ip_mc_destroy_dev(in_device* in_dev)
{
    ip_mc_down(in_dev);
    ip_mc_list* i;
    while ((i = in_dev->mc_list) != nullptr) {
        in_dev->mc_list = i->next_rcu;
        in_dev->mc_count--;
        igmp_group_dropped(i);
        ip_ma_put(i);
    }
}

int ip_check_mc_rcu(in_device* in_dev, u32 mc_addr, u32, u16 proto)
{
    for (ip_mc_list* im = rcu_dereference(in_dev->mc_list); im; im = rcu_dereference(im->next_rcu)) {
        if (im->multiaddr == mc_addr)
            return 1;
    }
    // Reports of other members reach us even for groups we left.
    return proto == IPPROTO_IGMP && mc_addr != 0 && ipv4_is_local_multicast(mc_addr);
}

int igmp_rcv(sk_buff* skb)
{
    igmphdr* ih;
    in_device* in_dev = __in_dev_get_rcu(skb->dev);
    int len = skb->len;
    if (!in_dev)
        goto drop;
    if (!pskb_may_pull(skb, sizeof(igmphdr)))
        goto drop;
    if (skb->ip_summed == CHECKSUM_COMPLETE) {
        if (!csum_fold(skb->csum))
            goto csum_ok;
    }
    skb->csum = 0;
    if (__skb_checksum_complete(skb))
        goto drop;
csum_ok:
    ih = reinterpret_cast<igmphdr*>(skb_transport_header(skb));
    switch (ih->type) {
    case IGMP_HOST_MEMBERSHIP_QUERY:
        igmp_heard_query(in_dev, skb, len);
        break;
    case IGMP_HOST_MEMBERSHIP_REPORT:
    case IGMPV2_HOST_MEMBERSHIP_REPORT:
        // Our own looped-back reports are not someone else's.
        if (skb_rtable(skb)->rt_iif)
            break;
        if (skb->pkt_type == PACKET_MULTICAST || skb->pkt_type == PACKET_BROADCAST)
            igmp_heard_report(in_dev, ih->group);
        break;
    case IGMP_PIM:
    case IGMP_DVMRP:
    case IGMP_TRACE:
    case IGMP_HOST_LEAVE_MESSAGE:
    case IGMPV3_HOST_MEMBERSHIP_REPORT:
    default:
        break;
    }
drop:
    kfree_skb(skb);
    return 0;
}

int ip_mc_join_group(sock* sk, ip_mreqn* imr)
{
    int err;
    u32 addr = imr->imr_multiaddr.s_addr;
    ip_mc_socklist *iml, *i;
    in_device* in_dev;
    inet_sock* inet = inet_sk(sk);
    int ifindex;
    int count = 0;

    if (!ipv4_is_multicast(addr))
        return -EINVAL;
    rtnl_lock();
    in_dev = ip_mc_find_dev(sock_net(sk), imr);
    if (!in_dev) {
        err = -ENODEV;
        goto done;
    }
    err = -EADDRINUSE;
    ifindex = imr->imr_ifindex;
    for (i = inet->mc_list; i; i = i->next_rcu) {
        if (i->multi.imr_multiaddr.s_addr == addr && i->multi.imr_ifindex == ifindex)
            goto done;
        count++;
    }
    err = -ENOBUFS;
    if (count >= sysctl_igmp_max_memberships)
        goto done;
    iml = static_cast<ip_mc_socklist*>(sock_kmalloc(sk, sizeof(*iml), GFP_KERNEL));
    if (!iml)
        goto done;
    memcpy(&iml->multi, imr, sizeof(*imr));
    iml->next_rcu = inet->mc_list;
    iml->sfmode = 0;
    rcu_assign_pointer(inet->mc_list, iml);
    ip_mc_inc_group(in_dev, addr);
    err = 0;
done:
    rtnl_unlock();
    return err;
}

int ip_mc_leave_group(sock* sk, ip_mreqn* imr)
{
    inet_sock* inet = inet_sk(sk);
    ip_mc_socklist* iml;
    ip_mc_socklist** imlp;
    u32 group = imr->imr_multiaddr.s_addr;
    int ret = -EADDRNOTAVAIL;
    rtnl_lock();
    in_device* in_dev = ip_mc_find_dev(sock_net(sk), imr);
    u32 ifindex = imr->imr_ifindex;
    for (imlp = &inet->mc_list; (iml = *imlp) != nullptr; imlp = &iml->next_rcu) {
        if (iml->multi.imr_multiaddr.s_addr != group)
            continue;
        if (ifindex) {
            if ((u32)iml->multi.imr_ifindex != ifindex)
                continue;
        } else if (imr->imr_address.s_addr && imr->imr_address.s_addr != iml->multi.imr_address.s_addr) {
            continue;
        }
        *imlp = iml->next_rcu;
        if (in_dev)
            ip_mc_dec_group(in_dev, group);
        rtnl_unlock();
        atomic_sub(sizeof(*iml), &sk->sk_omem_alloc);
        kfree_rcu(iml, rcu);
        return 0;
    }
    if (!in_dev)
        ret = -ENODEV;
    rtnl_unlock();
    return ret;
}

void ip_mc_drop_socket(sock* sk)
{
    inet_sock* inet = inet_sk(sk);
    ip_mc_socklist* iml;
    if (!inet->mc_list)
        return;
    rtnl_lock();
    while ((iml = inet->mc_list) != nullptr) {
        inet->mc_list = iml->next_rcu;
        in_device* in_dev = inetdev_by_index(sock_net(sk), iml->multi.imr_ifindex);
        if (in_dev)
            ip_mc_dec_group(in_dev, iml->multi.imr_multiaddr.s_addr);
        atomic_sub(sizeof(*iml), &sk->sk_omem_alloc);
        kfree_rcu(iml, rcu);
    }
    rtnl_unlock();
}

int ip_mc_source(int, int, sock*, ip_mreq_source*, int) { return -ENOPROTOOPT; }

int ip_mc_sf_allow(sock* sk, u32 loc_addr, u32, int dif)
{
    inet_sock* inet = inet_sk(sk);
    if (!ipv4_is_multicast(loc_addr))
        return 1;
    int ret = inet->mc_all;
    rcu_read_lock();
    for (ip_mc_socklist* pmc = rcu_dereference(inet->mc_list); pmc; pmc = rcu_dereference(pmc->next_rcu)) {
        if (pmc->multi.imr_multiaddr.s_addr == loc_addr && pmc->multi.imr_ifindex == dif) {
            ret = 1;
            break;
        }
    }
    rcu_read_unlock();
    return ret;
}

void igmp_mc_proc_init(void) { proc_create("igmp", S_IRUGO, init_net.proc_net, &igmp_mc_seq_fops); }

}  // extern "C"

EXPORT_SYMBOL(ip_mc_dec_group);
EXPORT_SYMBOL(ip_mc_inc_group);
EXPORT_SYMBOL(ip_mc_join_group);
EXPORT_SYMBOL(ip_mc_leave_group);
