// Flow identity of packets: addresses, ports and transport protocol read
// from the headers (through VLAN tags, PPPoE, GRE and IP-in-IP), the
// direction-independent receive hash made of them, and the transmit queue
// a packet takes when nothing else chooses one.
#include <net/flow_keys.h>
#include <drelm/init.h>
#include <drelm/jhash.h>
#include <drelm/netdevice.h>
#include <drelm/random.h>
#include <drelm/skbuff.h>
#include <drelm/string.h>
#include <net/sock.h>

u32 hashrnd;

namespace {

constexpr u16 ETH_IP = 0x0800, ETH_IPV6 = 0x86DD, ETH_VLAN = 0x8100, ETH_PPPOE = 0x8864;
constexpr u16 GRE_CSUM = 0x8000, GRE_ROUTING = 0x4000, GRE_KEY = 0x2000, GRE_SEQ = 0x1000, GRE_VERSION = 0x0007;

u16 be16_at(const u8* p) { return u16(p[0] << 8 | p[1]); }
u32 raw32_at(const u8* p)
{
    u32 v;
    memcpy(&v, p, 4);
    return v;
}

// Where the ports lie in a transport header, or -1.
int proto_ports_offset(int proto)
{
    switch (proto) {
    case 6:    // TCP
    case 17:   // UDP
    case 33:   // DCCP
    case 50:   // ESP
    case 132:  // SCTP
    case 136:  // UDP-Lite
        return 0;
    case 51:  // AH
        return 4;
    default:
        return -1;
    }
}

int initialize_hashrnd(void)
{
    get_random_bytes(&hashrnd, sizeof(hashrnd));
    return 0;
}

}  // namespace

extern "C" {

bool skb_flow_dissect(const sk_buff* skb, flow_keys* flow)
{
    int nhoff = skb_network_offset(skb);
    u16 proto = ntohs(skb->protocol);
    u8 ip_proto = 0;
    memset(flow, 0, sizeof(*flow));

again:
    switch (proto) {
    case ETH_IP: {
        u8 buf[20];
        const u8* iph = static_cast<const u8*>(skb_header_pointer(skb, nhoff, 20, buf));
        // A header shorter than its fixed part would leave the offset where
        // it is, and an IP-in-IP payload would be read again for ever.
        if (!iph || (iph[0] & 0x0F) < 5)
            return false;
        // Fragments share no ports: all of a datagram hash alike.
        ip_proto = (be16_at(iph + 6) & 0x3FFF) ? 0 : iph[9];
        flow->src = raw32_at(iph + 12);
        flow->dst = raw32_at(iph + 16);
        nhoff += (iph[0] & 0x0F) * 4;
        break;
    }
    case ETH_IPV6: {
        u8 buf[40];
        const u8* ip6 = static_cast<const u8*>(skb_header_pointer(skb, nhoff, 40, buf));
        if (!ip6)
            return false;
        ip_proto = ip6[6];
        flow->src = raw32_at(ip6 + 8) ^ raw32_at(ip6 + 12) ^ raw32_at(ip6 + 16) ^ raw32_at(ip6 + 20);
        flow->dst = raw32_at(ip6 + 24) ^ raw32_at(ip6 + 28) ^ raw32_at(ip6 + 32) ^ raw32_at(ip6 + 36);
        nhoff += 40;
        break;
    }
    case ETH_VLAN: {
        u8 buf[4];
        const u8* vlan = static_cast<const u8*>(skb_header_pointer(skb, nhoff, 4, buf));
        if (!vlan)
            return false;
        proto = be16_at(vlan + 2);
        nhoff += 4;
        goto again;
    }
    case ETH_PPPOE: {
        u8 buf[8];
        const u8* hdr = static_cast<const u8*>(skb_header_pointer(skb, nhoff, 8, buf));
        if (!hdr)
            return false;
        nhoff += 8;
        switch (be16_at(hdr + 6)) {
        case 0x0021:
            proto = ETH_IP;
            goto again;
        case 0x0057:
            proto = ETH_IPV6;
            goto again;
        default:
            return false;
        }
    }
    default:
        return false;
    }

    if (ip_proto == 47) {
        u8 buf[4];
        const u8* gre = static_cast<const u8*>(skb_header_pointer(skb, nhoff, 4, buf));
        if (!gre)
            return false;
        u16 flags = be16_at(gre);
        // Only version 0 without source routing carries a plain payload.
        if (!(flags & (GRE_VERSION | GRE_ROUTING))) {
            proto = be16_at(gre + 2);
            nhoff += 4;
            if (flags & GRE_CSUM)
                nhoff += 4;
            if (flags & GRE_KEY)
                nhoff += 4;
            if (flags & GRE_SEQ)
                nhoff += 4;
            goto again;
        }
    } else if (ip_proto == 4) {
        goto again;
    }

    flow->ip_proto = ip_proto;
    int poff = proto_ports_offset(ip_proto);
    if (poff >= 0) {
        u8 buf[4];
        const u8* ports = static_cast<const u8*>(skb_header_pointer(skb, nhoff + poff, 4, buf));
        if (ports)
            flow->ports = raw32_at(ports);
    }
    flow->thoff = u16(nhoff);
    return true;
}

void __skb_get_rxhash(sk_buff* skb)
{
    flow_keys keys;
    if (!skb_flow_dissect(skb, &keys))
        return;
    if (keys.ports)
        skb->l4_rxhash = 1;
    // Both directions of a flow hash alike.
    if (keys.dst < keys.src || (keys.dst == keys.src && keys.port16[1] < keys.port16[0])) {
        u32 t = keys.dst;
        keys.dst = keys.src;
        keys.src = t;
        u16 p = keys.port16[0];
        keys.port16[0] = keys.port16[1];
        keys.port16[1] = p;
    }
    u32 hash = jhash_3words(keys.dst, keys.src, keys.ports, hashrnd);
    skb->rxhash = hash ? hash : 1;
}

u16 __skb_tx_hash(const net_device* dev, const sk_buff* skb, unsigned int num_tx_queues)
{
    // A forwarded packet keeps to the queue it came in on, folded into range.
    if (skb->queue_mapping) {
        u32 hash = skb->queue_mapping - 1;
        while (hash >= num_tx_queues)
            hash -= num_tx_queues;
        return u16(hash);
    }
    u16 qoffset = 0, qcount = u16(num_tx_queues);
    if (dev->num_tc) {
        u8 tc = dev->prio_tc_map[skb->priority & 15];
        qoffset = dev->tc_to_txq[tc].offset;
        qcount = dev->tc_to_txq[tc].count;
    }
    u32 word = skb->sk && skb->sk->sk_hash ? skb->sk->sk_hash : u32(skb->protocol);
    u32 hash = jhash_1word(word, hashrnd);
    return u16(qoffset + ((u64(hash) * qcount) >> 32));
}

}  // extern "C"

late_initcall(initialize_hashrnd);
