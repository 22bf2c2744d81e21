// Polled device access: a client sends UDP datagrams by calling the driver
// directly (polling the device while it is busy) and receives them by
// polling the device's NAPI contexts, with the receive path offering every
// frame of the device to it first.  Nothing here may sleep on the send and
// receive paths: they run with interrupts off, possibly while the rest of
// the system is stuck.
#include <drelm/netpoll.h>

#include <asm/delay.h>
#include <drelm/bug.h>
#include <drelm/errno.h>
#include <drelm/etherdevice.h>
#include <drelm/export.h>
#include <drelm/in.h>
#include <drelm/inetdevice.h>
#include <drelm/init.h>
#include <drelm/ip.h>
#include <drelm/jiffies.h>
#include <drelm/moduleparam.h>
#include <drelm/net.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/srcu.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/unaligned.h>
#include <drelm/timer.h>
#include <net/arp.h>
#include <net/ip.h>
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>

#include "dev_internal.h"

extern "C" {
unsigned int carrier_timeout = 4;
}
module_param(carrier_timeout, uint, 0644);

namespace {

constexpr int MAX_UDP_CHUNK = 1460;
constexpr int MAX_SKBS = 32;
constexpr int MAX_SKB_SIZE = sizeof(ethhdr) + sizeof(iphdr) + sizeof(udphdr) + MAX_UDP_CHUNK;
constexpr int USEC_PER_POLL = 50;
constexpr int POLL_BUDGET = 16;
constexpr u16 VLAN_TAG_PRESENT = 0x1000;
constexpr unsigned int PRIV_DISABLE_NETPOLL = 0x1000;

constexpr u16 CSUM_MANGLED_0 = 0xffff;

// Link-layer room before a frame's data, and in all, rounded as the
// neighbour code rounds it.
unsigned int ll_reserved_space(const net_device* dev) { return ((dev->hard_header_len + dev->needed_headroom) & ~15) + 16; }
unsigned int ll_allocated_space(const net_device* dev)
{
    return ((dev->hard_header_len + dev->needed_headroom + dev->needed_tailroom) & ~15) + 16;
}

// A decimal 16-bit number making up the whole text.
int parse_u16(const char* s, u16* out)
{
    if (*s < '0' || *s > '9')
        return -EINVAL;
    char* end;
    unsigned long v = simple_strtoul(s, &end, 10);
    if (*end || v > 0xffff)
        return -EINVAL;
    *out = (u16)v;
    return 0;
}

sk_buff_head skb_pool;
atomic_t trapped;
srcu_struct netpoll_srcu;
atomic_t ip_ident;

void xmit_lock(netdev_queue* txq)
{
    spin_lock(&txq->xmit_lock);
    txq->xmit_lock_owner = smp_processor_id();
}

bool xmit_trylock(netdev_queue* txq)
{
    if (!spin_trylock(&txq->xmit_lock))
        return false;
    txq->xmit_lock_owner = smp_processor_id();
    return true;
}

void xmit_unlock(netdev_queue* txq)
{
    txq->xmit_lock_owner = -1;
    spin_unlock(&txq->xmit_lock);
}

// Puts the frame's VLAN tag into its header for a device that cannot;
// false when the head could not be made room for (the frame is freed).
bool insert_vlan_tag(sk_buff* skb)
{
    if (skb_cow_head(skb, 4) < 0) {
        kfree_skb(skb);
        return false;
    }
    skb_push(skb, 4);
    memmove(skb->data, skb->data + 4, 2 * ETH_ALEN);
    u8* tag = skb->data + 2 * ETH_ALEN;
    put_unaligned_be16(ETH_P_8021Q, tag);
    put_unaligned_be16(skb->vlan_tci & ~VLAN_TAG_PRESENT, tag + 2);
    skb->mac_header -= 4;
    skb->vlan_tci = 0;
    return true;
}

void queue_process(work_struct* work)
{
    netpoll_devstate* npinfo = container_of(work, netpoll_devstate, tx_work.work);
    sk_buff* skb;
    while ((skb = skb_dequeue(&npinfo->txq))) {
        net_device* dev = skb->dev;
        if (!netif_device_present(dev) || !netif_running(dev)) {
            __kfree_skb(skb);
            continue;
        }
        netdev_queue* txq = netdev_get_tx_queue(dev, skb->queue_mapping);
        unsigned long flags;
        local_irq_save(flags);
        xmit_lock(txq);
        if (netif_xmit_frozen_or_stopped(txq) || dev->netdev_ops->ndo_start_xmit(skb, dev) != NETDEV_TX_OK) {
            skb_queue_head(&npinfo->txq, skb);
            xmit_unlock(txq);
            local_irq_restore(flags);
            schedule_delayed_work(&npinfo->tx_work, HZ / 10);
            return;
        }
        xmit_unlock(txq);
        local_irq_restore(flags);
    }
}

int poll_one_napi(netpoll_devstate* npinfo, napi_struct* napi, int budget)
{
    if (!test_bit(NAPI_STATE_SCHED, &napi->state))
        return budget;
    npinfo->rx_flags |= NETPOLL_RX_DROP;
    atomic_inc(&trapped);
    set_bit(NAPI_STATE_NPSVC, &napi->state);
    int work = napi->poll(napi, budget);
    clear_bit(NAPI_STATE_NPSVC, &napi->state);
    atomic_dec(&trapped);
    npinfo->rx_flags &= ~NETPOLL_RX_DROP;
    return budget - work;
}

void poll_napi(net_device* dev)
{
    int budget = POLL_BUDGET;
    napi_struct* napi;
    list_for_each_entry(napi, &dev->napi_list, dev_list)
    {
        if (napi->poll_owner != smp_processor_id() && spin_trylock(&napi->poll_lock)) {
            budget = poll_one_napi(rcu_dereference(dev->npinfo), napi, budget);
            spin_unlock(&napi->poll_lock);
            if (budget <= 0)
                break;
        }
    }
}

// Completed transmissions of this CPU; those with a destructor go
// through the release that is safe in any context.
void zap_completion_queue(void)
{
    softnet_data* sd = __this_cpu_ptr_softnet();
    if (!sd->completion_queue)
        return;
    unsigned long flags;
    local_irq_save(flags);
    sk_buff* clist = sd->completion_queue;
    sd->completion_queue = nullptr;
    local_irq_restore(flags);
    while (clist) {
        sk_buff* skb = clist;
        clist = clist->next;
        if (skb->destructor) {
            atomic_inc(&skb->users);
            dev_kfree_skb_any(skb);
        } else {
            __kfree_skb(skb);
        }
    }
}

void refill_skbs(void)
{
    unsigned long flags;
    spin_lock_irqsave(&skb_pool.lock, flags);
    while (skb_pool.qlen < MAX_SKBS) {
        sk_buff* skb = alloc_skb(MAX_SKB_SIZE, GFP_ATOMIC);
        if (!skb)
            break;
        __skb_queue_tail(&skb_pool, skb);
    }
    spin_unlock_irqrestore(&skb_pool.lock, flags);
}

sk_buff* find_skb(netpoll* np, int len, int reserve)
{
    zap_completion_queue();
    refill_skbs();
    for (int count = 0; count < 10; count++) {
        sk_buff* skb = alloc_skb(len, GFP_ATOMIC);
        if (!skb)
            skb = skb_dequeue(&skb_pool);
        if (skb) {
            atomic_set(&skb->users, 1);
            skb_reserve(skb, reserve);
            return skb;
        }
        netpoll_poll_dev(np->dev);
    }
    return nullptr;
}

bool netpoll_owner_active(net_device* dev)
{
    napi_struct* napi;
    list_for_each_entry(napi, &dev->napi_list, dev_list)
    {
        if (napi->poll_owner == smp_processor_id())
            return true;
    }
    return false;
}

// An ARP request for a receiving client's address, answered from the
// device itself.
void arp_reply(sk_buff* skb, netpoll_devstate* npinfo)
{
    net_device* dev = skb->dev;
    if (dev->flags & IFLAG_NOARP)
        return;
    if (!pskb_may_pull(skb, sizeof(arphdr) + 2 * dev->addr_len + 8))
        return;
    skb_reset_network_header(skb);
    skb_reset_transport_header(skb);
    const arphdr* arp = reinterpret_cast<const arphdr*>(skb_network_header(skb));
    if ((arp->ar_hrd != htons(ARPHRD_ETHER) && arp->ar_hrd != htons(ARPHRD_IEEE802)) ||
        arp->ar_pro != htons(ETH_P_IP) || arp->ar_op != htons(ARPOP_REQUEST))
        return;
    const u8* p = reinterpret_cast<const u8*>(arp + 1);
    const u8* sha = p;
    p += dev->addr_len;
    u32 sip, tip;
    memcpy(&sip, p, 4);
    p += 4 + dev->addr_len;
    memcpy(&tip, p, 4);
    if (ipv4_is_loopback(tip) || ipv4_is_multicast(tip))
        return;

    netpoll* np = nullptr;
    netpoll* n;
    list_for_each_entry(n, &npinfo->rx_np, rx)
    {
        if (tip == n->local_ip.ip) {
            np = n;
            break;
        }
    }
    if (!np)
        return;

    const int size = sizeof(arphdr) + 2 * (dev->addr_len + 4);
    sk_buff* send = find_skb(np, size + ll_allocated_space(np->dev), ll_reserved_space(np->dev));
    if (!send)
        return;
    skb_reset_network_header(send);
    u8* arpp = static_cast<u8*>(skb_put(send, size));
    send->dev = dev;
    send->protocol = htons(ETH_P_ARP);
    if (dev_hard_header(send, dev, ETH_P_ARP, sha, dev->dev_addr, send->len) < 0) {
        kfree_skb(send);
        return;
    }
    arphdr* reply = reinterpret_cast<arphdr*>(arpp);
    reply->ar_hrd = htons(dev->type);
    reply->ar_pro = htons(ETH_P_IP);
    reply->ar_hln = dev->addr_len;
    reply->ar_pln = 4;
    reply->ar_op = htons(ARPOP_REPLY);
    u8* q = arpp + sizeof(arphdr);
    memcpy(q, dev->dev_addr, dev->addr_len);
    q += dev->addr_len;
    memcpy(q, &tip, 4);
    q += 4;
    memcpy(q, sha, dev->addr_len);
    q += dev->addr_len;
    memcpy(q, &sip, 4);
    netpoll_send_skb(np, send);
}

// IPv6 neighbour solicitations are taken off the wire while trapped, but
// answered only for a device with IPv6 state, which no device here has.
void service_neigh_queue(netpoll_devstate* npi)
{
    if (!npi)
        return;
    sk_buff* skb;
    while ((skb = skb_dequeue(&npi->neigh_tx))) {
        if (skb->protocol == htons(ETH_P_ARP) && !list_empty(&npi->rx_np))
            arp_reply(skb, npi);
        kfree_skb(skb);
    }
}

bool pkt_is_ns(sk_buff* skb)
{
    if (skb->protocol != htons(ETH_P_IPV6))
        return false;
    if (!pskb_may_pull(skb, sizeof(ipv6hdr) + 4))
        return false;
    const ipv6hdr* hdr = reinterpret_cast<const ipv6hdr*>(skb->data);
    const u8* icmp = skb->data + sizeof(ipv6hdr);
    return skb->len >= 64 && hdr->nexthdr == IPPROTO_ICMPV6 && hdr->hop_limit == 255 && icmp[1] == 0 &&
           icmp[0] == 135;
}

int parse_ip_addr(const char* str, inet_addr* addr)
{
    const char* end;
    if (!strchr(str, ':') && in4_pton(str, -1, reinterpret_cast<u8*>(&addr->ip), -1, &end) > 0) {
        if (!*end)
            return 0;
    }
    if (in6_pton(str, -1, addr->in6.s6_addr, -1, &end) > 0) {
        if (!*end)
            return 1;
    }
    return -1;
}

void rcu_cleanup_netpoll_info(rcu_head* head)
{
    netpoll_devstate* npinfo = container_of(head, netpoll_devstate, rcu);
    skb_queue_purge(&npinfo->neigh_tx);
    skb_queue_purge(&npinfo->txq);
    cancel_delayed_work(&npinfo->tx_work);
    // The work may have put a packet back before it was cancelled.
    __skb_queue_purge(&npinfo->txq);
    kfree(npinfo);
}

void netpoll_async_cleanup(work_struct* work)
{
    netpoll* np = container_of(work, netpoll, cleanup_work);
    rtnl_lock();
    __netpoll_cleanup(np);
    rtnl_unlock();
    kfree(np);
}

}  // namespace

extern "C" {

int netpoll_trap(void) { return atomic_read(&trapped); }

void netpoll_set_trap(int trap)
{
    if (trap)
        atomic_inc(&trapped);
    else
        atomic_dec(&trapped);
}

void netpoll_poll_dev(net_device* dev)
{
    if (!dev || !netif_running(dev))
        return;
    netpoll_devstate* ni = rcu_dereference(dev->npinfo);
    if (!ni)
        return;
    // Open or close is running: leave the device alone.
    if (!mutex_trylock(&ni->dev_lock))
        return;
    const net_device_ops* ops = dev->netdev_ops;
    if (!ops->ndo_poll_controller) {
        mutex_unlock(&ni->dev_lock);
        return;
    }
    ops->ndo_poll_controller(dev);
    poll_napi(dev);
    mutex_unlock(&ni->dev_lock);

    if (dev->flags & IFLAG_SLAVE) {
        net_device* master = netdev_master_upper_dev_get_rcu(dev);
        netpoll_devstate* mi = master ? rcu_dereference(master->npinfo) : nullptr;
        if (mi) {
            sk_buff* skb;
            while ((skb = skb_dequeue(&ni->neigh_tx))) {
                skb->dev = master;
                skb_queue_tail(&mi->neigh_tx, skb);
            }
        }
    }
    service_neigh_queue(ni);
    zap_completion_queue();
}

void netpoll_send_skb_on_dev(netpoll* np, sk_buff* skb, net_device* dev)
{
    WARN_ON_ONCE(!irqs_disabled());
    netpoll_devstate* npinfo = rcu_dereference(np->dev->npinfo);
    if (!npinfo || !netif_running(dev) || !netif_device_present(dev)) {
        __kfree_skb(skb);
        return;
    }
    int status = NETDEV_TX_BUSY;
    if (skb_queue_len(&npinfo->txq) == 0 && !netpoll_owner_active(dev)) {
        netdev_queue* txq = netdev_pick_tx(dev, skb);
        const net_device_ops* ops = dev->netdev_ops;
        for (unsigned long tries = jiffies_to_usecs(1) / USEC_PER_POLL; tries > 0; --tries) {
            if (xmit_trylock(txq)) {
                if (!netif_xmit_stopped(txq)) {
                    if ((skb->vlan_tci & VLAN_TAG_PRESENT) && !(dev->features & NETIF_F_HW_VLAN_TX) &&
                        !insert_vlan_tag(skb)) {
                        xmit_unlock(txq);
                        return;
                    }
                    status = ops->ndo_start_xmit(skb, dev);
                    if (status == NETDEV_TX_OK)
                        txq_trans_update(txq);
                }
                xmit_unlock(txq);
                if (status == NETDEV_TX_OK)
                    break;
            }
            netpoll_poll_dev(np->dev);
            udelay(USEC_PER_POLL);
        }
        WARN_ONCE(!irqs_disabled(), "%s(): %s enabled interrupts in poll (%pF)\n", __func__, dev->name,
                  reinterpret_cast<void*>(ops->ndo_start_xmit));
    }
    if (status != NETDEV_TX_OK) {
        skb_queue_tail(&npinfo->txq, skb);
        schedule_delayed_work(&npinfo->tx_work, 0);
    }
}

void netpoll_send_udp(netpoll* np, const char* msg, int len)
{
    const int udp_len = len + sizeof(udphdr);
    const int ip_len = udp_len + (np->ipv6 ? sizeof(ipv6hdr) : sizeof(iphdr));
    const int total_len = ip_len + ll_reserved_space(np->dev) + np->dev->needed_tailroom;
    sk_buff* skb = find_skb(np, total_len, total_len - len);
    if (!skb)
        return;
    skb_copy_to_linear_data(skb, msg, len);
    skb_put(skb, len);

    skb_push(skb, sizeof(udphdr));
    skb_reset_transport_header(skb);
    udphdr* udph = udp_hdr(skb);
    udph->source = htons(np->local_port);
    udph->dest = htons(np->remote_port);
    udph->len = htons(udp_len);
    udph->check = 0;

    u16 proto;
    if (np->ipv6) {
        udph->check = csum_ipv6_magic(&np->local_ip.in6, &np->remote_ip.in6, udp_len, IPPROTO_UDP,
                                      csum_partial(udph, udp_len, 0));
        if (udph->check == 0)
            udph->check = CSUM_MANGLED_0;
        skb_push(skb, sizeof(ipv6hdr));
        skb_reset_network_header(skb);
        ipv6hdr* ip6h = reinterpret_cast<ipv6hdr*>(skb_network_header(skb));
        // Version 6, traffic class and flow label 0.
        put_unaligned_be32(0x60000000, ip6h);
        ip6h->payload_len = htons(udp_len);
        ip6h->nexthdr = IPPROTO_UDP;
        ip6h->hop_limit = 32;
        ip6h->saddr = np->local_ip.in6;
        ip6h->daddr = np->remote_ip.in6;
        proto = ETH_P_IPV6;
    } else {
        udph->check = csum_tcpudp_magic(np->local_ip.ip, np->remote_ip.ip, udp_len, IPPROTO_UDP,
                                        csum_partial(udph, udp_len, 0));
        if (udph->check == 0)
            udph->check = CSUM_MANGLED_0;
        skb_push(skb, sizeof(iphdr));
        skb_reset_network_header(skb);
        iphdr* iph = ip_hdr(skb);
        // Version 4, a header of 5 words, type of service 0.
        put_unaligned_be16(0x4500, iph);
        iph->tot_len = htons(ip_len);
        iph->id = htons(atomic_inc_return(&ip_ident));
        iph->frag_off = 0;
        iph->ttl = 64;
        iph->protocol = IPPROTO_UDP;
        iph->check = 0;
        iph->saddr = np->local_ip.ip;
        iph->daddr = np->remote_ip.ip;
        iph->check = ip_fast_csum(reinterpret_cast<u8*>(iph), iph->ihl);
        proto = ETH_P_IP;
    }
    ethhdr* eth = static_cast<ethhdr*>(skb_push(skb, ETH_HLEN));
    skb_reset_mac_header(skb);
    skb->protocol = eth->h_proto = htons(proto);
    memcpy(eth->h_source, np->dev->dev_addr, ETH_ALEN);
    memcpy(eth->h_dest, np->remote_mac, ETH_ALEN);
    skb->dev = np->dev;
    netpoll_send_skb(np, skb);
}

int __netpoll_rx(sk_buff* skb, netpoll_devstate* npinfo)
{
    int hits = 0;
    if (list_empty(&npinfo->rx_np) || skb->dev->type != ARPHRD_ETHER)
        goto out;

    // While only polled I/O can run, neighbour questions are answered here.
    if (atomic_read(&trapped) && (skb->protocol == htons(ETH_P_ARP) || pkt_is_ns(skb))) {
        skb_queue_tail(&npinfo->neigh_tx, skb);
        return 1;
    }
    {
        const u16 proto = ntohs(eth_hdr(skb)->h_proto);
        if (proto != ETH_P_IP && proto != ETH_P_IPV6)
            goto out;
        if (skb->pkt_type == PACKET_OTHERHOST || skb_shared(skb))
            goto out;

        if (proto == ETH_P_IP) {
            if (!pskb_may_pull(skb, sizeof(iphdr)))
                goto out;
            const iphdr* iph = reinterpret_cast<const iphdr*>(skb->data);
            if (iph->ihl < 5 || iph->version != 4)
                goto out;
            if (!pskb_may_pull(skb, iph->ihl * 4))
                goto out;
            iph = reinterpret_cast<const iphdr*>(skb->data);
            if (ip_fast_csum(reinterpret_cast<const u8*>(iph), iph->ihl) != 0)
                goto out;
            int len = ntohs(iph->tot_len);
            if (skb->len < (unsigned int)len || len < iph->ihl * 4)
                goto out;
            if (pskb_trim_rcsum(skb, len))
                goto out;
            iph = reinterpret_cast<const iphdr*>(skb->data);
            if (iph->protocol != IPPROTO_UDP)
                goto out;
            len -= iph->ihl * 4;
            if (!pskb_may_pull(skb, iph->ihl * 4 + sizeof(udphdr)))
                goto out;
            iph = reinterpret_cast<const iphdr*>(skb->data);
            const int off = iph->ihl * 4;
            const udphdr* uh = reinterpret_cast<const udphdr*>(skb->data + off);
            const int ulen = ntohs(uh->len);
            if (ulen != len || ulen < (int)sizeof(udphdr))
                goto out;
            if (uh->check && csum_tcpudp_magic(iph->saddr, iph->daddr, ulen, IPPROTO_UDP,
                                               skb_checksum(skb, off, ulen, 0)) != 0)
                goto out;
            if (!pskb_may_pull(skb, off + ulen))
                goto out;
            iph = reinterpret_cast<const iphdr*>(skb->data);
            uh = reinterpret_cast<const udphdr*>(skb->data + off);
            netpoll *np, *tmp;
            list_for_each_entry_safe(np, tmp, &npinfo->rx_np, rx)
            {
                if (np->local_ip.ip && np->local_ip.ip != iph->daddr)
                    continue;
                if (np->remote_ip.ip && np->remote_ip.ip != iph->saddr)
                    continue;
                if (np->local_port && np->local_port != ntohs(uh->dest))
                    continue;
                np->rx_hook(np, ntohs(uh->source), (char*)(uh + 1), ulen - sizeof(udphdr));
                hits++;
            }
        } else {
            if (!pskb_may_pull(skb, sizeof(ipv6hdr)))
                goto out;
            const ipv6hdr* ip6h = reinterpret_cast<const ipv6hdr*>(skb->data);
            if (ip6h->version != 6)
                goto out;
            const int len = ntohs(ip6h->payload_len);
            if (!len || (unsigned int)len + sizeof(ipv6hdr) > skb->len)
                goto out;
            if (pskb_trim_rcsum(skb, len + sizeof(ipv6hdr)))
                goto out;
            ip6h = reinterpret_cast<const ipv6hdr*>(skb->data);
            if (ip6h->nexthdr != IPPROTO_UDP || !pskb_may_pull(skb, sizeof(ipv6hdr) + sizeof(udphdr)))
                goto out;
            ip6h = reinterpret_cast<const ipv6hdr*>(skb->data);
            const int off = sizeof(ipv6hdr);
            const udphdr* uh = reinterpret_cast<const udphdr*>(skb->data + off);
            const int ulen = ntohs(uh->len);
            if (ulen != len || ulen < (int)sizeof(udphdr))
                goto out;
            if (uh->check && csum_ipv6_magic(&ip6h->saddr, &ip6h->daddr, ulen, IPPROTO_UDP,
                                             skb_checksum(skb, off, ulen, 0)) != 0)
                goto out;
            if (!pskb_may_pull(skb, off + ulen))
                goto out;
            ip6h = reinterpret_cast<const ipv6hdr*>(skb->data);
            uh = reinterpret_cast<const udphdr*>(skb->data + off);
            netpoll *np, *tmp;
            list_for_each_entry_safe(np, tmp, &npinfo->rx_np, rx)
            {
                if (memcmp(&np->local_ip.in6, &ip6h->daddr, sizeof(in6_addr)))
                    continue;
                if (memcmp(&np->remote_ip.in6, &ip6h->saddr, sizeof(in6_addr)))
                    continue;
                if (np->local_port && np->local_port != ntohs(uh->dest))
                    continue;
                np->rx_hook(np, ntohs(uh->source), (char*)(uh + 1), ulen - sizeof(udphdr));
                hits++;
            }
        }
    }
    if (!hits)
        goto out;
    kfree_skb(skb);
    return 1;

out:
    if (atomic_read(&trapped)) {
        kfree_skb(skb);
        return 1;
    }
    return 0;
}

void netpoll_print_options(netpoll* np)
{
    printk(KERN_INFO "netpoll: %s: local port %d\n", np->name, np->local_port);
    if (np->ipv6)
        printk(KERN_INFO "netpoll: %s: local IPv6 address %pI6c\n", np->name, &np->local_ip.in6);
    else
        printk(KERN_INFO "netpoll: %s: local IPv4 address %pI4\n", np->name, &np->local_ip.ip);
    printk(KERN_INFO "netpoll: %s: interface '%s'\n", np->name, np->dev_name);
    printk(KERN_INFO "netpoll: %s: remote port %d\n", np->name, np->remote_port);
    if (np->ipv6)
        printk(KERN_INFO "netpoll: %s: remote IPv6 address %pI6c\n", np->name, &np->remote_ip.in6);
    else
        printk(KERN_INFO "netpoll: %s: remote IPv4 address %pI4\n", np->name, &np->remote_ip.ip);
    printk(KERN_INFO "netpoll: %s: remote ethernet address %pM\n", np->name, np->remote_mac);
}

int netpoll_parse_options(netpoll* np, char* opt)
{
    char* cur = opt;
    char* delim;
    bool ipv6;
    if (*cur != '@') {
        if ((delim = strchr(cur, '@')) == nullptr)
            goto parse_failed;
        *delim = 0;
        if (parse_u16(cur, &np->local_port))
            goto parse_failed;
        cur = delim;
    }
    cur++;

    if (*cur != '/') {
        if ((delim = strchr(cur, '/')) == nullptr)
            goto parse_failed;
        *delim = 0;
        int r = parse_ip_addr(cur, &np->local_ip);
        if (r < 0)
            goto parse_failed;
        np->ipv6 = r;
        cur = delim;
    }
    cur++;

    if (*cur != ',') {
        if ((delim = strchr(cur, ',')) == nullptr)
            goto parse_failed;
        *delim = 0;
        if (strlen(cur) >= sizeof(np->dev_name))
            goto parse_failed;
        strlcpy(np->dev_name, cur, sizeof(np->dev_name));
        cur = delim;
    }
    cur++;

    if (*cur != '@') {
        if ((delim = strchr(cur, '@')) == nullptr)
            goto parse_failed;
        *delim = 0;
        if (*cur == ' ' || *cur == '\t')
            printk(KERN_INFO "netpoll: %s: warning: whitespace is not allowed\n", np->name);
        if (parse_u16(cur, &np->remote_port))
            goto parse_failed;
        cur = delim;
    }
    cur++;

    if ((delim = strchr(cur, '/')) == nullptr)
        goto parse_failed;
    *delim = 0;
    {
        int r = parse_ip_addr(cur, &np->remote_ip);
        if (r < 0)
            goto parse_failed;
        ipv6 = r;
        if (ipv6 != np->ipv6) {
            // Without a local address the remote one decides the family.
            bool local_set = false;
            for (u32 w : np->local_ip.all)
                local_set |= w != 0;
            if (local_set)
                goto parse_failed;
            np->ipv6 = ipv6;
        }
    }
    cur = delim + 1;

    if (*cur != 0) {
        if (!mac_pton(cur, np->remote_mac))
            goto parse_failed;
    }

    netpoll_print_options(np);
    return 0;

parse_failed:
    printk(KERN_INFO "netpoll: %s: couldn't parse config at '%s'!\n", np->name, cur);
    return -1;
}

int __netpoll_setup(netpoll* np, net_device* ndev, gfp_t gfp)
{
    np->dev = ndev;
    strlcpy(np->dev_name, ndev->name, IFNAMSIZ);
    INIT_WORK(&np->cleanup_work, netpoll_async_cleanup);

    if ((ndev->priv_flags & PRIV_DISABLE_NETPOLL) || !ndev->netdev_ops->ndo_poll_controller) {
        printk(KERN_ERR "netpoll: %s: %s doesn't support polling, aborting\n", np->name, np->dev_name);
        return -EOPNOTSUPP;
    }

    netpoll_devstate* npinfo;
    if (!ndev->npinfo) {
        npinfo = static_cast<netpoll_devstate*>(kmalloc(sizeof(*npinfo), gfp));
        if (!npinfo)
            return -ENOMEM;
        npinfo->rx_flags = 0;
        INIT_LIST_HEAD(&npinfo->rx_np);
        spin_lock_init(&npinfo->rx_lock);
        mutex_init(&npinfo->dev_lock);
        skb_queue_head_init(&npinfo->neigh_tx);
        skb_queue_head_init(&npinfo->txq);
        INIT_DELAYED_WORK(&npinfo->tx_work, queue_process);
        atomic_set(&npinfo->refcnt, 1);
        const net_device_ops* ops = np->dev->netdev_ops;
        if (ops->ndo_netpoll_setup) {
            int err = ops->ndo_netpoll_setup(ndev, npinfo, gfp);
            if (err) {
                kfree(npinfo);
                return err;
            }
        }
    } else {
        npinfo = ndev->npinfo;
        atomic_inc(&npinfo->refcnt);
    }
    npinfo->netpoll = np;

    if (np->rx_hook) {
        unsigned long flags;
        spin_lock_irqsave(&npinfo->rx_lock, flags);
        npinfo->rx_flags |= NETPOLL_RX_ENABLED;
        list_add_tail(&np->rx, &npinfo->rx_np);
        spin_unlock_irqrestore(&npinfo->rx_lock, flags);
    }

    // The state is complete before the receive path can see it.
    rcu_assign_pointer(ndev->npinfo, npinfo);
    return 0;
}

int netpoll_setup(netpoll* np)
{
    int err;
    rtnl_lock();
    net_device* ndev = __dev_get_by_name(&init_net, np->dev_name);
    if (!ndev) {
        printk(KERN_ERR "netpoll: %s: %s doesn't exist, aborting\n", np->name, np->dev_name);
        err = -ENODEV;
        goto unlock;
    }
    dev_hold(ndev);

    if (netdev_master_upper_dev_get(ndev)) {
        printk(KERN_ERR "netpoll: %s: %s is a slave device, aborting\n", np->name, np->dev_name);
        err = -EBUSY;
        goto put;
    }

    if (!netif_running(ndev)) {
        printk(KERN_INFO "netpoll: %s: device %s not up yet, forcing it\n", np->name, np->dev_name);
        err = dev_open(ndev);
        if (err) {
            printk(KERN_ERR "netpoll: %s: failed to open %s\n", np->name, ndev->name);
            goto put;
        }
        rtnl_unlock();
        const unsigned long atleast = jiffies + HZ / 10;
        const unsigned long atmost = jiffies + carrier_timeout * HZ;
        while (!netif_carrier_ok(ndev)) {
            if (time_after(jiffies, atmost)) {
                printk(KERN_NOTICE "netpoll: %s: timeout waiting for carrier\n", np->name);
                break;
            }
            msleep(1);
        }
        // Some drivers claim a carrier at once without knowing; give the
        // link time to come up.
        if (time_before(jiffies, atleast)) {
            printk(KERN_NOTICE "netpoll: %s: carrier detect appears untrustworthy, waiting 4 seconds\n",
                   np->name);
            msleep(4000);
        }
        rtnl_lock();
    }

    {
        bool local_set = false;
        for (u32 w : np->local_ip.all)
            local_set |= w != 0;
        if (!local_set) {
            if (!np->ipv6) {
                in_device* in_dev = __in_dev_get_rtnl(ndev);
                if (!in_dev || !in_dev->ifa_list) {
                    printk(KERN_ERR "netpoll: %s: no IP address for %s, aborting\n", np->name, np->dev_name);
                    err = -EDESTADDRREQ;
                    goto put;
                }
                np->local_ip.ip = in_dev->ifa_list->ifa_local;
                printk(KERN_INFO "netpoll: %s: local IP %pI4\n", np->name, &np->local_ip.ip);
            } else {
                // No device carries IPv6 addresses in this system.
                printk(KERN_ERR "netpoll: %s: no IPv6 address for %s, aborting\n", np->name, np->dev_name);
                err = -EDESTADDRREQ;
                goto put;
            }
        }
    }

    refill_skbs();
    err = __netpoll_setup(np, ndev, GFP_KERNEL);
    if (err)
        goto put;
    rtnl_unlock();
    return 0;

put:
    dev_put(ndev);
unlock:
    rtnl_unlock();
    return err;
}

void __netpoll_cleanup(netpoll* np)
{
    netpoll_devstate* npinfo = np->dev->npinfo;
    if (!npinfo)
        return;

    // Only a client with a receive hook was put on the receive list.
    if (np->rx_hook) {
        unsigned long flags;
        spin_lock_irqsave(&npinfo->rx_lock, flags);
        list_del(&np->rx);
        if (list_empty(&npinfo->rx_np))
            npinfo->rx_flags &= ~NETPOLL_RX_ENABLED;
        spin_unlock_irqrestore(&npinfo->rx_lock, flags);
    }

    synchronize_srcu(&netpoll_srcu);

    if (atomic_dec_and_test(&npinfo->refcnt)) {
        const net_device_ops* ops = np->dev->netdev_ops;
        if (ops->ndo_netpoll_cleanup)
            ops->ndo_netpoll_cleanup(np->dev);
        rcu_assign_pointer(np->dev->npinfo, nullptr);
        call_rcu_bh(&npinfo->rcu, rcu_cleanup_netpoll_info);
    }
}

void __netpoll_free_async(netpoll* np) { schedule_work(&np->cleanup_work); }

void netpoll_cleanup(netpoll* np)
{
    if (!np->dev)
        return;
    rtnl_lock();
    __netpoll_cleanup(np);
    rtnl_unlock();
    dev_put(np->dev);
    np->dev = nullptr;
}

int netpoll_rx_disable(net_device* dev)
{
    int idx = srcu_read_lock(&netpoll_srcu);
    netpoll_devstate* ni = rcu_dereference(dev->npinfo);
    if (ni)
        mutex_lock(&ni->dev_lock);
    srcu_read_unlock(&netpoll_srcu, idx);
    return 0;
}

void netpoll_rx_enable(net_device* dev)
{
    rcu_read_lock();
    netpoll_devstate* ni = rcu_dereference(dev->npinfo);
    if (ni)
        mutex_unlock(&ni->dev_lock);
    rcu_read_unlock();
}

}  // extern "C"

namespace {

int __init netpoll_init(void)
{
    skb_queue_head_init(&skb_pool);
    init_srcu_struct(&netpoll_srcu);
    return 0;
}

}  // namespace

core_initcall(netpoll_init);

EXPORT_SYMBOL(netpoll_send_skb_on_dev);
EXPORT_SYMBOL(netpoll_send_udp);
EXPORT_SYMBOL(netpoll_print_options);
EXPORT_SYMBOL(netpoll_parse_options);
EXPORT_SYMBOL(netpoll_setup);
EXPORT_SYMBOL(__netpoll_setup);
EXPORT_SYMBOL(netpoll_cleanup);
EXPORT_SYMBOL(__netpoll_cleanup);
EXPORT_SYMBOL(__netpoll_free_async);
EXPORT_SYMBOL(netpoll_trap);
EXPORT_SYMBOL(netpoll_set_trap);
EXPORT_SYMBOL(netpoll_poll_dev);
EXPORT_SYMBOL(netpoll_rx_disable);
EXPORT_SYMBOL(netpoll_rx_enable);
