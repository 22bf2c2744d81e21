// IPv4 inside the kernel: malformed datagrams are counted and dropped
// without harm, overlapping fragments are trimmed and glued, and the
// neighbour layer's resolution queue keeps to its byte limit.
#include <drelm/errno.h>
#include <drelm/cpumask.h>
#include <drelm/ktest.h>
#include <drelm/netdevice.h>
#include <drelm/string.h>
#include <drelm/inetdevice.h>
#include <net/arp.h>
#include <net/icmp.h>
#include <net/ip.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>

namespace {

net_device* loopback_up()
{
    net_device* lo = __dev_get_by_index(&init_net, 1);
    rtnl_lock();
    if (!(lo->flags & IFLAG_UP))
        dev_open(lo);
    // Datagrams from 127.0.0.1 that come in without a route are routed
    // only with local-net routing on.
    ipv4_devconf_set(__in_dev_get_rtnl(lo), IPV4_DEVCONF_ROUTE_LOCALNET, 1);
    rtnl_unlock();
    return lo;
}

// A datagram from 127.0.0.1 to itself as the receive path gets it.
sk_buff* make_dgram(net_device* dev, const u8* hdr, int hlen, int payload)
{
    sk_buff* skb = alloc_skb(hlen + payload + 64, GFP_KERNEL);
    skb_reserve(skb, 32);
    u8* p = static_cast<u8*>(skb_put(skb, hlen + payload));
    memcpy(p, hdr, hlen);
    memset(p + hlen, 0x5a, payload);
    skb_reset_network_header(skb);
    skb->dev = dev;
    skb->pkt_type = PACKET_HOST;
    skb->protocol = htons(ETH_P_IP);
    return skb;
}

void fill_header(u8* h, int ihl, int tot_len, u8 proto, u16 frag, bool good_sum = true)
{
    memset(h, 0, ihl * 4);
    h[0] = 0x40 | ihl;
    h[2] = tot_len >> 8;
    h[3] = tot_len & 0xff;
    h[4] = 0x12;
    h[5] = 0x34;
    h[6] = frag >> 8;
    h[7] = frag & 0xff;
    h[8] = 64;
    h[9] = proto;
    h[12] = 127, h[15] = 1;
    h[16] = 127, h[19] = 1;
    reinterpret_cast<iphdr*>(h)->check = ip_fast_csum(h, ihl);
    if (!good_sum)
        h[10] ^= 0xff;
}

KTEST_STAGE(KTEST_LATE, ipv4, malformed_datagrams_are_counted)
{
    net_device* lo = loopback_up();
    struct {
        const char* what;
        int hlen, tot_len, payload, ihl_field, version;
        bool good_sum;
        int counter;
    } cases[] = {
        {"shorter than a header", 10, 20, 0, 5, 4, true, IPSTATS_MIB_INHDRERRORS},
        {"version 6", 20, 28, 8, 5, 6, true, IPSTATS_MIB_INHDRERRORS},
        {"header length 4", 20, 28, 8, 4, 4, true, IPSTATS_MIB_INHDRERRORS},
        {"bad header checksum", 20, 28, 8, 5, 4, false, IPSTATS_MIB_CSUMERRORS},
        {"total length beyond the data", 20, 200, 8, 5, 4, true, IPSTATS_MIB_INTRUNCATEDPKTS},
        {"total length inside the header", 20, 12, 8, 5, 4, true, IPSTATS_MIB_INHDRERRORS},
    };
    for (const auto& c : cases) {
        u8 h[60];
        fill_header(h, 5, c.tot_len, IPPROTO_UDP, 0, true);
        h[0] = (c.version << 4) | c.ihl_field;
        reinterpret_cast<iphdr*>(h)->check = 0;
        reinterpret_cast<iphdr*>(h)->check = ip_fast_csum(h, 5);
        if (!c.good_sum)
            h[10] ^= 0xff;
        unsigned long before = ipv4_mib.ip[c.counter];
        sk_buff* skb = make_dgram(lo, h, c.hlen, c.payload);
        if (c.hlen < 20)
            skb_trim(skb, c.hlen);
        KEXPECT_EQ(ip_rcv(skb, lo, nullptr, lo), NET_RX_DROP);
        KEXPECT_EQ(ipv4_mib.ip[c.counter], before + 1);
    }

    // An option that runs past the header: a parameter problem.
    u8 h[24];
    fill_header(h, 6, 32, IPPROTO_UDP, 0);
    h[20] = IPOPT_RR;
    h[21] = 16;
    h[22] = 4;
    reinterpret_cast<iphdr*>(h)->check = 0;
    reinterpret_cast<iphdr*>(h)->check = ip_fast_csum(h, 6);
    unsigned long hdr_errors = ipv4_mib.ip[IPSTATS_MIB_INHDRERRORS];
    unsigned long param = ipv4_mib.icmp_out[ICMP_PARAMETERPROB];
    KEXPECT_EQ(ip_rcv(make_dgram(lo, h, 24, 8), lo, nullptr, lo), NET_RX_DROP);
    KEXPECT_EQ(ipv4_mib.ip[IPSTATS_MIB_INHDRERRORS], hdr_errors + 1);
    KEXPECT_EQ(ipv4_mib.icmp_out[ICMP_PARAMETERPROB], param + 1);

    // ICMP with a bad checksum and of an unknown type.
    u8 ih[28];
    fill_header(ih, 5, 28, IPPROTO_ICMP, 0);
    unsigned long icmp_errors = ipv4_mib.icmp[ICMP_MIB_INERRORS];
    sk_buff* skb = make_dgram(lo, ih, 20, 8);
    skb->data[20] = ICMP_ECHO;
    skb->data[22] = 0x12;
    ip_rcv(skb, lo, nullptr, lo);
    skb = make_dgram(lo, ih, 20, 8);
    memset(skb->data + 20, 0, 8);
    skb->data[20] = 40;
    *reinterpret_cast<u16*>(skb->data + 22) = csum_fold(csum_partial(skb->data + 20, 8, 0));
    ip_rcv(skb, lo, nullptr, lo);
    KEXPECT_EQ(ipv4_mib.icmp[ICMP_MIB_INERRORS], icmp_errors + 2);
}

KTEST_STAGE(KTEST_LATE, ipv4, overlapping_fragments_are_glued)
{
    net_device* lo = loopback_up();
    // Protocol 253 has no handler: the glued datagram ends as an unknown
    // protocol, which counts it.
    unsigned long oks = ipv4_mib.ip[IPSTATS_MIB_REASMOKS];
    unsigned long unknown = ipv4_mib.ip[IPSTATS_MIB_INUNKNOWNPROTOS];
    u8 h[20];
    fill_header(h, 5, 20 + 16, 253, IP_MF | 0);
    ip_rcv(make_dgram(lo, h, 20, 16), lo, nullptr, lo);
    // Bytes 8..31 overlap the first fragment by 8.
    fill_header(h, 5, 20 + 24, 253, 1);
    ip_rcv(make_dgram(lo, h, 20, 24), lo, nullptr, lo);
    KEXPECT_EQ(ipv4_mib.ip[IPSTATS_MIB_REASMOKS], oks + 1);
    KEXPECT_EQ(ipv4_mib.ip[IPSTATS_MIB_INUNKNOWNPROTOS], unknown + 1);

    // A last fragment that would end beyond 65535 bytes, completed by a
    // first one: refused when glued.
    unsigned long fails = ipv4_mib.ip[IPSTATS_MIB_REASMFAILS];
    fill_header(h, 5, 20 + 100, 254, 8180);
    h[5] = 0x35;
    reinterpret_cast<iphdr*>(h)->check = 0;
    reinterpret_cast<iphdr*>(h)->check = ip_fast_csum(h, 5);
    ip_rcv(make_dgram(lo, h, 20, 100), lo, nullptr, lo);
    KEXPECT_EQ(ipv4_mib.ip[IPSTATS_MIB_REASMFAILS], fails);
    KEXPECT_EQ(ip_frag_nqueues(&init_net) >= 1, true);
}

KTEST_STAGE(KTEST_LATE, ipv4, resolution_queue_keeps_its_limit)
{
    net_device* lo = loopback_up();
    // An entry on a device with ARP: lo answers itself, so use eth0's
    // table entry for an address nobody has, with the state forced.
    net_device* dev = __dev_get_by_name(&init_net, "eth0");
    KASSERT_TRUE(dev != nullptr);
    (void)lo;
    u32 key = htonl(0x0a7f7f7f);
    neighbour* n = __neigh_create(&arp_tbl, &key, dev, true);
    KASSERT_TRUE(!IS_ERR(n));
    write_lock_bh(&n->lock);
    n->nud_state = NUD_INCOMPLETE;
    write_unlock_bh(&n->lock);
    auto unres_discards = [] {
        unsigned long sum = 0;
        int cpu;
        for_each_possible_cpu(cpu)
            sum += per_cpu_ptr(arp_tbl.stats, cpu)->unres_discards;
        return sum;
    };
    unsigned long discards = unres_discards();
    // Three buffers of about 30000 bytes against the 65536-byte limit:
    // the first goes when the third arrives.
    for (int i = 0; i < 3; i++) {
        sk_buff* skb = alloc_skb(64, GFP_KERNEL);
        KASSERT_TRUE(skb != nullptr);
        skb->truesize = 30000;
        KEXPECT_EQ(__neigh_event_send(n, skb), 1);
    }
    KEXPECT_EQ(skb_queue_len(&n->arp_queue), 2u);
    KEXPECT_EQ(unres_discards(), discards + 1);
    // An update without the administrative flag may not touch a
    // permanent entry.
    neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_ADMIN);
    u8 ha[ETH_ALEN] = {2, 0, 0, 0, 0x99, 1};
    KEXPECT_EQ(neigh_update(n, ha, NUD_PERMANENT, NEIGH_UPDATE_F_ADMIN), 0);
    KEXPECT_EQ(neigh_update(n, ha, NUD_STALE, 0), -EPERM);
    KEXPECT_EQ((int)n->nud_state, NUD_PERMANENT);
    neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_ADMIN);
    neigh_release(n);
}

}  // namespace
