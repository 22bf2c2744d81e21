// UDP and UDP-Lite: the socket tables and port choice, socket look-up for
// arriving datagrams, sending (with corking) and receiving, ICMP errors,
// options, datagram connect and /proc/net/udp.
#include <net/xfrm.h>
#include <net/udp.h>
#include <net/icmp.h>
#include <net/inet_common.h>
#include <net/igmp.h>
#include <net/ip.h>
#include <net/protocol.h>
#include <net/route.h>
#include <net/inet_hashtables.h>
#include <net/inet_connection_sock.h>
#include <drelm/init.h>
#include <drelm/list_nulls.h>
#include <drelm/jhash.h>
#include <drelm/kstrtox.h>
#include <drelm/mmzone.h>
#include <drelm/poll.h>
#include <drelm/printk.h>
#include <drelm/proc_fs.h>
#include <drelm/random.h>
#include <drelm/seq_file.h>
#include <drelm/slab.h>
#include <drelm/sockios.h>
#include <drelm/uio.h>
#include <asm/uaccess.h>

// Keeps each bound sock on two hash chains, one by port and one by address and port, and moves
// datagrams between socks and IP. Binding locks the port slot with the address slot nested inside;
// look-up walks the chains under RCU and starts again when a sock moved or was reused. Arriving
// datagrams pass length, checksum, policy and coverage checks, then reach the receive queue, or
// the backlog while a user holds the sock. Sends go out at once or gather in the sock's cork until
// pushed. UDP-Lite runs through the same code with its own table.
static_assert(sizeof(inet_skb_parm) <= 32);

extern "C" {
long sysctl_udp_mem[3];
int sysctl_udp_rmem_min = 4096;
int sysctl_udp_wmem_min = 4096;
atomic_long_t udp_memory_allocated;
// Both ends belong to the range, so the default offers 28233 ports.
int sysctl_local_port_range[2] = {32768, 61000};
DEFINE_SEQLOCK(sysctl_local_ports_lock);
}

namespace {

// Off until the first socket asks for encapsulation, then on for good.
bool udp_encap_needed;

// Slots asked for on the command line; 0 sizes the tables by memory.
unsigned long uhash_entries;

// Returns 1 when the option was taken and 0 when it is absent or no number. A small non-zero value
// is raised to the minimum, because the bitmap in udp_lib_get_port has room for 256 ports per slot
// and so needs at least 256 slots.
int __init set_uhash_entries(char* str)
{
    if (!str)
        return 0;
    if (kstrtoul(str, 0, &uhash_entries))
        return 0;
    if (uhash_entries && uhash_entries < UDP_HTABLE_SIZE_MIN)
        uhash_entries = UDP_HTABLE_SIZE_MIN;
    return 1;
}
__setup("uhash_entries=", set_uhash_entries);

// One slot per 2 MB of memory, 256 to 65536 of them, each with its
// address-and-port twin right behind the port slots.
void __init udp_table_init(udp_table* table, const char* name)
{
    table->hash = static_cast<udp_hslot*>(alloc_large_system_hash(name, 2 * sizeof(udp_hslot), uhash_entries, 21, 0,
                                                                  &table->log, &table->mask,
                                                                  UDP_HTABLE_SIZE_MIN, 64 * 1024));
    // One allocation of double-sized entries holds both arrays: with 1024 slots, hash2 begins at
    // entry 1024.
    table->hash2 = table->hash + (table->mask + 1);
    for (unsigned int i = 0; i <= table->mask; i++) {
        for (udp_hslot* slot : {&table->hash[i], &table->hash2[i]}) {
            // The slot's index ends the chain as its nulls value, by which a lock-free reader can
            // tell whether it finished on the chain it began.
            INIT_HLIST_NULLS_HEAD(&slot->head, i);
            slot->count = 0;
            spin_lock_init(&slot->lock);
        }
    }
}

// UDP and UDP-Lite have separate port spaces: a port taken in one table is still free in the
// other.
udp_table* udp_table_of(const sock* sk)
{
    return sk->sk_prot == &udplite_prot ? &udplite_table : &udp_table_v4;
}

// The port goes in by XOR alone, so a key made with port 0 can be completed later by XOR with the
// port. udp_lib_get_port depends on this.
u32 udp4_portaddr_hash(u32 saddr, unsigned int port) { return jhash_1word(saddr, 0) ^ port; }

#define udp_for_each_rcu(sk, node, head) hlist_nulls_for_each_entry_rcu(sk, node, head, sk_node)
#define udp_for_each(sk, node, head) hlist_nulls_for_each_entry(sk, node, head, sk_node)
#define udp_portaddr_for_each_rcu(sk, node, head) hlist_nulls_for_each_entry_rcu(sk, node, head, sk_portaddr_node)
#define udp_portaddr_for_each(sk, node, head) hlist_nulls_for_each_entry(sk, node, head, sk_portaddr_node)

// Whether sk2 keeps sk from its port, the ports aside.
bool udp_conflict(const sock* sk, const sock* sk2, bool (*saddr_comp)(const sock*, const sock*))
{
    // A single reason to share is enough: both set reuse, they are bound to different devices,
    // both set reuseport under the same user, or their addresses don't overlap. A conflict
    // therefore needs each of these tests to hold.
    return sk2 != sk && (!sk2->sk_reuse || !sk->sk_reuse) &&
           (!sk2->sk_bound_dev_if || !sk->sk_bound_dev_if || sk2->sk_bound_dev_if == sk->sk_bound_dev_if) &&
           (!sk2->sk_reuseport || !sk->sk_reuseport ||
            sock_i_uid(const_cast<sock*>(sk2)) != sock_i_uid(const_cast<sock*>(sk))) &&
           saddr_comp(sk, sk2);
}

// Scan of a port slot (its lock held).  With a bitmap every conflicting
// sock of the slot marks its port (one bit per port of the slot) and the
// scan goes on; without one the first conflict on num ends it.
bool udp_lib_lport_inuse(u16 num, udp_hslot* hslot, unsigned long* bitmap, sock* sk,
                         bool (*saddr_comp)(const sock*, const sock*), unsigned int log)
{
    sock* sk2;
    hlist_node* node;
    udp_for_each(sk2, node, &hslot->head) {
        // With a bitmap other ports count too, since the caller wants any free port of the slot.
        // The shift drops the low bits that the slot's ports have in common: with 256 slots, log
        // is 8 and port 0x1234 sets bit 0x12.
        if ((bitmap || udp_port_hash(sk2) == num) && udp_conflict(sk, sk2, saddr_comp)) {
            if (!bitmap)
                return true;
            __set_bit(udp_port_hash(sk2) >> log, bitmap);
        }
    }
    return false;
}

// Scan of an address-and-port slot, nested in the port slot's lock.
bool udp_lib_lport_inuse2(u16 num, udp_hslot* hslot2, sock* sk, bool (*saddr_comp)(const sock*, const sock*))
{
    sock* sk2;
    hlist_node* node;
    bool res = false;
    // Bottom halves are already off through the port slot's lock, so the plain lock is enough.
    spin_lock_guard g(&hslot2->lock);
    udp_portaddr_for_each(sk2, node, &hslot2->head) {
        if (udp_port_hash(sk2) == num && udp_conflict(sk, sk2, saddr_comp)) {
            res = true;
            break;
        }
    }
    return res;
}

// Rates how closely a sock fits a datagram, or gives -1 if a field it has set disagrees. Each set
// field that matches adds 4 and an unset one nothing. An IPv4 sock bound to no address scores 2,
// one bound to daddr 6, and one also connected to the sender and bound to the device 18.
int compute_score(sock* sk, u32 saddr, unsigned short hnum, u16 sport, u32 daddr, int dif)
{
    inet_sock* inet = inet_sk(sk);
    if (udp_port_hash(sk) != hnum)
        return -1;
    int score = sk->sk_family == PF_INET ? 2 : 1;
    if (inet->inet_rcv_saddr) {
        if (inet->inet_rcv_saddr != daddr)
            return -1;
        score += 4;
    }
    if (inet->inet_daddr) {
        if (inet->inet_daddr != saddr)
            return -1;
        score += 4;
    }
    if (inet->inet_dport) {
        if (inet->inet_dport != sport)
            return -1;
        score += 4;
    }
    if (sk->sk_bound_dev_if) {
        if (sk->sk_bound_dev_if != dif)
            return -1;
        score += 4;
    }
    return score;
}

// The address was chosen by the slot, so it only has to match exactly.
int compute_score2(sock* sk, u32 saddr, u16 sport, u32 daddr, unsigned int hnum, int dif)
{
    inet_sock* inet = inet_sk(sk);
    // For the wildcard slot the caller passes INADDR_ANY as daddr, so there the test accepts just
    // the unbound socks. The local address earns no points here, so these scores can't be compared
    // with those of compute_score.
    if (inet->inet_rcv_saddr != daddr || inet->inet_num != hnum)
        return -1;
    int score = sk->sk_family == PF_INET ? 2 : 1;
    if (inet->inet_daddr) {
        if (inet->inet_daddr != saddr)
            return -1;
        score += 4;
    }
    if (inet->inet_dport) {
        if (inet->inet_dport != sport)
            return -1;
        score += 4;
    }
    if (sk->sk_bound_dev_if) {
        if (sk->sk_bound_dev_if != dif)
            return -1;
        score += 4;
    }
    return score;
}

// Keeps the best-scoring sock; equal scores among socks that share the
// port by reuse are spread over them by a hash of the flow, each of n
// candidates taken with probability 1/n.
struct udp_pick {
    sock* result = nullptr;
    // Starting at 0 keeps out socks rejected with -1.
    int badness = 0;
    int matches = 0;
    bool reuseport = false;
    u32 hash = 0;

    void consider(sock* sk, int score, u32 saddr, u16 sport, u32 daddr, unsigned short hnum)
    {
        // A better score starts a new group. The hash is seeded from the flow, so datagrams of one
        // flow keep reaching the same sock while the chain stays as it is.
        if (score > badness) {
            result = sk;
            badness = score;
            reuseport = sk->sk_reuseport;
            if (reuseport) {
                hash = jhash_3words(daddr, saddr, (u32)hnum << 16 | swab16(sport), inet_ehash_secret);
                matches = 1;
            }
        } else if (score == badness && reuseport) {
            matches++;
            // The upper half of the product is 0 when hash is below 2^32 / matches: the second
            // candidate wins with a hash below 2^31, the third with one below a third of 2^32. The
            // hash is stepped afterwards so that the next draw differs.
            if ((((u64)hash * matches) >> 32) == 0)
                result = sk;
            hash = hash * 1664525 + 1013904223;
        }
    }
};

// Takes a reference on the pick unless the sock is being freed; a sock
// that was reused for another binding meanwhile no longer scores as well.
template <typename Rescore> int udp_pick_hold(udp_pick& p, Rescore rescore)
{
    if (!p.result)
        return 0;
    // A count of zero means the sock is on its way out. Raising it then would revive a dying sock,
    // so the look-up reports none.
    if (!atomic_inc_not_zero(&p.result->sk_refcnt)) {
        p.result = nullptr;
        return 0;
    }
    // The reference now pins the sock, so this second rating can be relied on. A lower one means
    // it was bound anew after the walk saw it, and -1 asks the caller for another scan.
    if (rescore(p.result) < p.badness) {
        sock_put(p.result);
        return -1;
    }
    return 0;
}

sock* udp4_lib_lookup2(u32 saddr, u16 sport, u32 daddr, unsigned int hnum, int dif, udp_hslot* hslot2,
                       unsigned int slot2)
{
    sock* sk;
    hlist_node* node;
    for (;;) {
        udp_pick p;
        udp_portaddr_for_each_rcu(sk, node, &hslot2->head)
            p.consider(sk, compute_score2(sk, saddr, sport, daddr, hnum, dif), saddr, sport, daddr, hnum);
        // A sock moved to another chain while we walked it.
        if (get_nulls_value(node) != slot2)
            continue;
        if (udp_pick_hold(p, [&](sock* s) { return compute_score2(s, saddr, sport, daddr, hnum, dif); }))
            continue;
        return p.result;
    }
}

// Socks enter the tables through udp_lib_get_port, so a call of the hash hook is a programming
// error.
void udp_lib_hash(sock*) { BUG(); }

bool udp_v4_mcast_match(sock* sk, unsigned short hnum, u16 loc_port, u32 loc_addr, u16 rmt_port, u32 rmt_addr, int dif)
{
    inet_sock* inet = inet_sk(sk);
    (void)loc_port;
    // Unset fields match anything, as in the scoring functions, but nothing is ranked: several
    // socks may take the same datagram. The sock's multicast source filter is asked last.
    return inet->inet_num == hnum && !(inet->inet_daddr && inet->inet_daddr != rmt_addr) &&
           !(inet->inet_dport && inet->inet_dport != rmt_port) &&
           !(inet->inet_rcv_saddr && inet->inet_rcv_saddr != loc_addr) &&
           !(sk->sk_bound_dev_if && sk->sk_bound_dev_if != dif) && ip_mc_sf_allow(sk, loc_addr, rmt_addr, dif);
}

// Last step to the receive queue, also udp_prot's backlog hook. skb is used up either way: queued,
// or freed with -1. A lack of receive memory is counted as a buffer error besides the general
// input error.
int __udp_queue_rcv_skb(sock* sk, sk_buff* skb)
{
    int is_udplite = udp_is_udplite(sk);
    // Only a connected socket has one flow to steer.
    if (inet_sk(sk)->inet_daddr)
        sock_rps_save_rxhash(sk, skb);
    int rc = sock_queue_rcv_skb(sk, skb);
    if (rc < 0) {
        if (rc == -ENOMEM)
            UDP_INC_STATS_BH(sock_net(sk), UDP_MIB_RCVBUFERRORS, is_udplite);
        UDP_INC_STATS_BH(sock_net(sk), UDP_MIB_INERRORS, is_udplite);
        kfree_skb(skb);
        return -1;
    }
    return 0;
}

// True means the checksum is wrong. The sum runs over the cscov bytes set by udp4_csum_init, which
// for plain UDP is the whole datagram.
bool udp_lib_checksum_complete(sk_buff* skb)
{
    return !skb_csum_unnecessary(skb) && __skb_checksum_complete_head(skb, UDP_SKB_CB(skb)->cscov);
}

// Gives 0 when the datagram was taken and -1 when it was dropped. A positive value is a protocol
// number from the encapsulation hook, with skb still to be run through that protocol.
int udp_queue_rcv_skb(sock* sk, sk_buff* skb)
{
    udp_sock* up = udp_sk(sk);
    int rc;
    int is_udplite = udp_is_udplite(sk);

    if (udp_encap_needed && up->encap_type) {
        // ESP in UDP goes to IPsec before any policy sees the carrier;
        // keepalives are consumed; anything else is delivered to the
        // socket as usual.
        int (*encap_rcv)(sock*, sk_buff*) = READ_ONCE(up->encap_rcv);
        // The hook was read once into a local, so the test and the call see the same pointer. A
        // positive result means the packet isn't the tunnel's, and the normal path goes on.
        if (skb->len > sizeof(udphdr) && encap_rcv) {
            int ret = encap_rcv(sk, skb);
            if (ret <= 0) {
                UDP_INC_STATS_BH(sock_net(sk), UDP_MIB_INDATAGRAMS, is_udplite);
                return -ret;
            }
        }
    }
    if (!xfrm4_policy_check(sk, XFRM_POLICY_IN, skb))
        goto drop;
    // A pcrlen of 0 asks for full coverage, so a partly covered datagram is refused. Otherwise the
    // coverage must reach pcrlen: with 20, a coverage of 12 is dropped and one of 20 passes.
    if ((up->pcflag & UDPLITE_RECV_CC) && UDP_SKB_CB(skb)->partial_cov) {
        if (up->pcrlen == 0) {
            if (net_ratelimit())
                printk(KERN_WARNING "UDPLite: partial coverage %d while full coverage %d requested\n",
                       UDP_SKB_CB(skb)->cscov, skb->len);
            goto drop;
        }
        if (UDP_SKB_CB(skb)->cscov < up->pcrlen) {
            if (net_ratelimit())
                printk(KERN_WARNING "UDPLite: coverage %d too small, need min %d\n", UDP_SKB_CB(skb)->cscov,
                       up->pcrlen);
            goto drop;
        }
    }
    // A filter reads the payload, so the checksum is settled before it runs. Without a filter the
    // sum is left to udp_recvmsg, which can make it while copying.
    if (sk->sk_filter_ptr && udp_lib_checksum_complete(skb))
        goto csum_error;
    if (sk_rcvqueues_full(sk, sk->sk_rcvbuf))
        goto drop;
    rc = 0;
    ipv4_pktinfo_prepare(skb);
    bh_lock_sock(sk);
    // While a user holds the sock the datagram waits in the backlog, which is worked off when the
    // lock is released. The backlog is bounded by the receive buffer size too.
    if (!sock_owned_by_user(sk))
        rc = __udp_queue_rcv_skb(sk, skb);
    else if (sk_add_backlog(sk, skb, sk->sk_rcvbuf)) {
        bh_unlock_sock(sk);
        goto drop;
    }
    bh_unlock_sock(sk);
    return rc;
csum_error:
    UDP_INC_STATS_BH(sock_net(sk), UDP_MIB_CSUMERRORS, is_udplite);
drop:
    UDP_INC_STATS_BH(sock_net(sk), UDP_MIB_INERRORS, is_udplite);
    atomic_inc(&sk->sk_drops);
    kfree_skb(skb);
    return -1;
}

// Hands a clone of skb to each socket of the stack, or skb itself to the
// last one when final; the stack's references are dropped by the caller.
void flush_stack(sock** stack, int count, sk_buff* skb, bool final, net* n)
{
    for (int i = 0; i < count; i++) {
        sk_buff* skb1 = (final && i == count - 1) ? skb : skb_clone(skb, GFP_ATOMIC);
        if (!skb1) {
            atomic_inc(&stack[i]->sk_drops);
            UDP_INC_STATS_BH(n, UDP_MIB_RCVBUFERRORS, udp_is_udplite(stack[i]));
            UDP_INC_STATS_BH(n, UDP_MIB_INERRORS, udp_is_udplite(stack[i]));
            continue;
        }
        udp_queue_rcv_skb(stack[i], skb1);
    }
}

int __udp4_lib_mcast_deliver(net* n, sk_buff* skb, udphdr* uh, u32 saddr, u32 daddr, udp_table* udptable)
{
    constexpr int STACK_SIZE = 64;
    sock* stack[STACK_SIZE];
    int count = 0;
    unsigned short hnum = ntohs(uh->dest);
    udp_hslot* hslot = udp_hashslot(udptable, hnum);
    int dif = skb->dev->ifindex;
    sock* sk;
    hlist_node* node;
    // The references taken under the slot lock keep the collected socks alive after it is dropped,
    // so the last batch is delivered without the lock. A batch of 64 that fills up during the scan
    // is delivered with it held.
    spin_lock(&hslot->lock);
    udp_for_each(sk, node, &hslot->head) {
        if (!udp_v4_mcast_match(sk, hnum, uh->dest, daddr, uh->source, saddr, dif))
            continue;
        if (count == STACK_SIZE) {
            // A full stack gets clones now; collecting goes on.
            flush_stack(stack, count, skb, false, n);
            for (int i = 0; i < count; i++)
                sock_put(stack[i]);
            count = 0;
        }
        stack[count++] = sk;
        sock_hold(sk);
    }
    spin_unlock(&hslot->lock);
    if (count) {
        // The last sock gets skb itself, which saves a clone: three receivers need two. With no
        // receiver at all the datagram is consumed without being counted as an error.
        flush_stack(stack, count, skb, true, n);
        for (int i = 0; i < count; i++)
            sock_put(stack[i]);
    } else {
        consume_skb(skb);
    }
    return 0;
}

// Sets the coverage and prepares the checksum; 1 means the datagram must be dropped. If the sum is
// still open, skb->csum gets the pseudo-header part, and udp_lib_checksum_complete or the copy in
// udp_recvmsg finishes it.
int udp4_csum_init(sk_buff* skb, udphdr* uh, int proto)
{
    const iphdr* iph;
    UDP_SKB_CB(skb)->partial_cov = 0;
    UDP_SKB_CB(skb)->cscov = skb->len;
    if (proto == IPPROTO_UDPLITE) {
        u16 cscov = ntohs(uh->len);
        // UDP-Lite requires a checksum, while for plain UDP a zero field says that the sender made
        // none, which is accepted below.
        if (uh->check == 0) {
            if (net_ratelimit())
                printk(KERN_DEBUG "UDPLite: zeroed checksum field\n");
            return 1;
        }
        // UDP-Lite's length field holds the coverage. 0 stands for the whole datagram; other
        // values must include the 8-byte header and not exceed the length. In a datagram of 100
        // bytes, 20 covers the header and 12 bytes of payload.
        if (cscov == 0) {
            cscov = skb->len;
        } else if (cscov < 8 || cscov > skb->len) {
            if (net_ratelimit())
                printk(KERN_DEBUG "UDPLite: bad csum coverage %d/%d\n", cscov, skb->len);
            return 1;
        } else if (cscov < skb->len) {
            UDP_SKB_CB(skb)->partial_cov = 1;
            UDP_SKB_CB(skb)->cscov = cscov;
            // The device summed the whole packet, which says nothing about a partial coverage, so
            // the sum has to be made in software.
            if (skb->ip_summed == CHECKSUM_COMPLETE)
                skb->ip_summed = CHECKSUM_NONE;
        }
    }
    iph = ip_hdr(skb);
    if (uh->check == 0) {
        skb->ip_summed = CHECKSUM_UNNECESSARY;
    } else if (skb->ip_summed == CHECKSUM_COMPLETE) {
        if (!csum_tcpudp_magic(iph->saddr, iph->daddr, skb->len, proto, skb->csum))
            skb->ip_summed = CHECKSUM_UNNECESSARY;
    }
    if (!skb_csum_unnecessary(skb))
        skb->csum = csum_tcpudp_nofold(iph->saddr, iph->daddr, skb->len, proto, 0);
    return 0;
}

// A return of 0 ends the packet here. A negative one names, with its sign turned, the protocol
// that IP should run the packet through next.
int __udp4_lib_rcv(sk_buff* skb, udp_table* udptable, int proto)
{
    sock* sk;
    udphdr* uh;
    unsigned short ulen;
    rtable* rt = skb_rtable(skb);
    u32 saddr, daddr;
    net* n = dev_net(skb->dev);

    if (!pskb_may_pull(skb, sizeof(udphdr)))
        goto drop;
    uh = udp_hdr(skb);
    ulen = ntohs(uh->len);
    saddr = ip_hdr(skb)->saddr;
    daddr = ip_hdr(skb)->daddr;
    if (ulen > skb->len)
        goto short_packet;
    if (proto == IPPROTO_UDP) {
        // Bytes beyond the UDP length are cut off so that skb->len and the sums cover the datagram
        // alone: a length of 20 in a buffer of 26 loses 6. The header is fetched again afterwards,
        // as the data may have moved. UDP-Lite skips this because its length field is the
        // coverage.
        if (ulen < sizeof(*uh) || pskb_trim_rcsum(skb, ulen))
            goto short_packet;
        uh = udp_hdr(skb);
    }
    if (udp4_csum_init(skb, uh, proto))
        goto csum_error;
    if (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST))
        return __udp4_lib_mcast_deliver(n, skb, uh, saddr, daddr, udptable);

    sk = __udp4_lib_lookup(n, saddr, uh->source, daddr, uh->dest, inet_iif(skb), udptable);
    if (sk) {
        int ret = udp_queue_rcv_skb(sk, skb);
        sock_put(sk);
        if (ret > 0)
            return -ret;
        return 0;
    }
    // With no receiver the checksum is tested before the ICMP answer, since a damaged port field
    // would make the error report the wrong port.
    if (udp_lib_checksum_complete(skb))
        goto csum_error;
    UDP_INC_STATS_BH(n, UDP_MIB_NOPORTS, proto == IPPROTO_UDPLITE);
    icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0);
    kfree_skb(skb);
    return 0;

short_packet:
    if (net_ratelimit())
        printk(KERN_DEBUG "UDP%s: short packet: From %pI4:%u %d/%d to %pI4:%u\n",
               proto == IPPROTO_UDPLITE ? "Lite" : "", &saddr, ntohs(uh->source), ulen, skb->len, &daddr,
               ntohs(uh->dest));
    goto drop;
csum_error:
    if (net_ratelimit())
        printk(KERN_DEBUG "UDP%s: bad checksum. From %pI4:%u to %pI4:%u ulen %d\n",
               proto == IPPROTO_UDPLITE ? "Lite" : "", &saddr, ntohs(uh->source), &daddr, ntohs(uh->dest), ulen);
    UDP_INC_STATS_BH(n, UDP_MIB_CSUMERRORS, proto == IPPROTO_UDPLITE);
drop:
    UDP_INC_STATS_BH(n, UDP_MIB_INERRORS, proto == IPPROTO_UDPLITE);
    kfree_skb(skb);
    return 0;
}

void __udp4_lib_err(sk_buff* skb, u32 info, udp_table* udptable)
{
    inet_sock* inet;
    const iphdr* iph = reinterpret_cast<const iphdr*>(skb->data);
    // The header length counts 32-bit words: an ihl of 5 puts the UDP header 20 bytes in.
    auto* uh = reinterpret_cast<udphdr*>(skb->data + (iph->ihl << 2));
    const int type = icmp_hdr(skb)->type;
    const int code = icmp_hdr(skb)->code;
    sock* sk;
    int harderr;
    int err;
    net* n = dev_net(skb->dev);

    // The ICMP message quotes a packet that this host sent, so the quoted destination is the
    // remote side and the quoted source the local one, the reverse of a received datagram.
    sk = __udp4_lib_lookup(n, iph->daddr, uh->dest, iph->saddr, uh->source, skb->dev->ifindex, udptable);
    if (!sk) {
        ICMP_INC_STATS_BH(n, ICMP_MIB_INERRORS);
        return;
    }
    err = 0;
    harderr = 0;
    inet = inet_sk(sk);
    switch (type) {
    default:
    case ICMP_TIME_EXCEEDED:
        err = EHOSTUNREACH;
        break;
    case ICMP_SOURCE_QUENCH:
        goto out;
    case ICMP_PARAMETERPROB:
        err = EPROTO;
        harderr = 1;
        break;
    case ICMP_DEST_UNREACH:
        // The new path MTU is noted in any case. The sock gets EMSGSIZE unless it turned path MTU
        // discovery off, in which case its datagrams may be fragmented and there is nothing to
        // tell.
        if (code == ICMP_FRAG_NEEDED) {
            ipv4_sk_update_pmtu(skb, sk, info);
            if (inet->pmtudisc != IP_PMTUDISC_DONT) {
                err = EMSGSIZE;
                harderr = 1;
                break;
            }
            goto out;
        }
        err = EHOSTUNREACH;
        if (code <= NR_ICMP_UNREACH) {
            harderr = icmp_err_convert[code].fatal;
            err = icmp_err_convert[code].errno_;
        }
        break;
    case ICMP_REDIRECT:
        ipv4_sk_redirect(skb, sk);
        goto out;
    }
    // Without recverr an error reaches the sock if it is hard and the sock is connected; an
    // unconnected one couldn't tell which peer it concerns. With recverr the error is also queued
    // together with the quoted packet.
    if (!inet->recverr) {
        if (!harderr || sk->sk_state != TCP_ESTABLISHED)
            goto out;
    } else {
        ip_icmp_error(sk, skb, err, uh->dest, info, reinterpret_cast<u8*>(uh + 1));
    }
    sk->sk_err = err;
    sk->sk_error_report(sk);
out:
    sock_put(sk);
}

int udp_send_skb(sk_buff* skb, flowi4* fl4)
{
    sock* sk = skb->sk;
    inet_sock* inet = inet_sk(sk);
    udphdr* uh;
    int err = 0;
    int is_udplite = udp_is_udplite(sk);
    int offset = skb_transport_offset(skb);
    int len = skb->len - offset;
    __wsum csum = 0;

    uh = udp_hdr(skb);
    uh->source = inet->inet_sport;
    uh->dest = fl4->fl4_dport;
    uh->len = htons(len);
    uh->check = 0;

    if (is_udplite) {
        udp_sock* up = udp_sk(sk);
        int cscov = len;
        // A coverage shorter than the datagram goes into the length field. Of 100 bytes with
        // pcslen 20, 20 are summed and the field says 20; with pcslen 0 all 100 are summed and the
        // field says 0, which means full coverage.
        if ((up->pcflag & UDPLITE_SEND_CC) && up->pcslen < len) {
            if (up->pcslen > 0)
                cscov = up->pcslen;
            uh->len = htons(up->pcslen);
        }
        skb->ip_summed = CHECKSUM_NONE;
        csum = skb_checksum(skb, offset, cscov, 0);
    } else if (sk->sk_no_check == 1) {
        // The check field stays 0, which tells an IPv4 receiver that no checksum was made.
        skb->ip_summed = CHECKSUM_NONE;
        goto send;
    } else if (skb_is_gso(skb)) {
        // Cut into fragments later: the pseudo-header goes in now, the
        // rest is summed over the whole datagram before it is cut.
        uh->check = ~csum_tcpudp_magic(fl4->saddr, fl4->daddr, len, IPPROTO_UDP, 0);
        skb->ip_summed = CHECKSUM_PARTIAL;
        skb->csum_start = skb_transport_header(skb) - skb->head;
        skb->csum_offset = offsetof(udphdr, check);
        goto send;
    } else {
        // Sum the header and the payload of every buffer of the datagram.
        csum = skb_checksum(skb, offset, len, 0);
        skb->ip_summed = CHECKSUM_NONE;
    }
    uh->check = csum_tcpudp_magic(fl4->saddr, fl4->daddr, len, sk->sk_protocol, csum);
    // A computed 0 would read as no checksum. 0xFFFF has the same value in ones' complement
    // arithmetic, so the receiver's sum still works out.
    if (uh->check == 0)
        uh->check = 0xFFFF;
send:
    err = ip_send_skb(sock_net(sk), skb);
    if (err) {
        // A local queue drop isn't reported to a sender that didn't ask for errors: it is counted,
        // and the send returns success.
        if (err == -ENOBUFS && !inet->recverr) {
            UDP_INC_STATS_USER(sock_net(sk), UDP_MIB_SNDBUFERRORS, is_udplite);
            err = 0;
        }
    } else {
        UDP_INC_STATS_USER(sock_net(sk), UDP_MIB_OUTDATAGRAMS, is_udplite);
    }
    return err;
}

// Sends what the cork has gathered as one datagram; the sock lock must be held. With nothing
// gathered there is no skb and the result is 0. The cork is closed even if the send fails.
int udp_push_pending_frames(sock* sk)
{
    udp_sock* up = udp_sk(sk);
    inet_sock* inet = inet_sk(sk);
    flowi4* fl4 = &inet->cork.fl;
    int err = 0;
    sk_buff* skb = ip_finish_skb(sk, fl4);
    if (skb)
        err = udp_send_skb(skb, fl4);
    up->len = 0;
    up->pending = 0;
    return err;
}

// Throws the gathered data away. The test of pending makes a call without an open cork harmless.
void udp_flush_pending_frames(sock* sk)
{
    udp_sock* up = udp_sk(sk);
    if (up->pending) {
        up->len = 0;
        up->pending = 0;
        ip_flush_pending_frames(sk);
    }
}

// Copies without summing, because udp_send_skb later sums just the covered part of a UDP-Lite
// datagram.
int udplite_getfrag(void* from, char* to, int offset, int len, int, sk_buff*)
{
    return memcpy_fromiovecend(reinterpret_cast<unsigned char*>(to), static_cast<iovec*>(from), offset, len);
}

// There are three ways through: join a pending datagram, build and send one at once without the
// sock lock, or open a cork under the lock. Destination and route are worked out for the last two;
// a pending datagram keeps those it began with.
int udp_sendmsg(kiocb*, sock* sk, msghdr* msg, size_t len)
{
    inet_sock* inet = inet_sk(sk);
    udp_sock* up = udp_sk(sk);
    flowi4 fl4_stack;
    flowi4* fl4;
    int ulen = len;
    ipcm_cookie ipc;
    rtable* rt = nullptr;
    int free = 0;
    int connected = 0;
    u32 daddr, faddr, saddr;
    u16 dport;
    u8 tos;
    int err, is_udplite = udp_is_udplite(sk);
    int corkreq = up->corkflag || (msg->msg_flags & MSG_MORE);
    int (*getfrag)(void*, char*, int, int, int, sk_buff*);
    sk_buff* skb;
    ip_options_data opt_copy;

    if (len > 0xFFFF)
        return -EMSGSIZE;
    if (msg->msg_flags & MSG_OOB)
        return -EOPNOTSUPP;
    ipc.opt = nullptr;
    ipc.tx_flags = 0;
    getfrag = is_udplite ? udplite_getfrag : ip_generic_getfrag;
    fl4 = &inet->cork.fl;
    // Looked at first without the lock to keep plain sends cheap, then again under it, since
    // another thread may have pushed the cork in between. Joining skips the header added below:
    // 100 bytes add 100 to the pending length, while a new datagram begins with 108.
    if (up->pending) {
        lock_sock(sk);
        if (likely(up->pending)) {
            if (unlikely(up->pending != AF_INET)) {
                release_sock(sk);
                return -EINVAL;
            }
            goto do_append_data;
        }
        release_sock(sk);
    }
    ulen += sizeof(udphdr);

    if (msg->msg_name) {
        auto* usin = static_cast<sockaddr_in*>(msg->msg_name);
        if (msg->msg_namelen < (int)sizeof(*usin))
            return -EINVAL;
        if (usin->sin_family != AF_INET) {
            if (usin->sin_family != AF_UNSPEC)
                return -EAFNOSUPPORT;
        }
        daddr = usin->sin_addr.s_addr;
        dport = usin->sin_port;
        if (dport == 0)
            return -EINVAL;
    } else {
        if (sk->sk_state != TCP_ESTABLISHED)
            return -EDESTADDRREQ;
        daddr = inet->inet_daddr;
        dport = inet->inet_dport;
        // Says that the route cached in the sock can serve. Later steps that may call for another
        // route, such as control messages, source routing or a multicast destination, clear it.
        connected = 1;
    }
    ipc.addr = inet->inet_saddr;
    ipc.oif = sk->sk_bound_dev_if;
    if (msg->msg_controllen) {
        err = ip_cmsg_send(sock_net(sk), msg, &ipc);
        if (err)
            return err;
        if (ipc.opt)
            free = 1;
        connected = 0;
    }
    if (!ipc.opt) {
        rcu_read_lock();
        ip_options_rcu* inet_opt = rcu_dereference(inet->inet_opt);
        if (inet_opt) {
            // Copied to the stack because the sock's options may be replaced once the RCU section
            // ends. Options from a control message are allocated instead, and free marks them for
            // release at out.
            memcpy(&opt_copy, inet_opt, sizeof(*inet_opt) + inet_opt->opt.optlen);
            ipc.opt = &opt_copy.opt;
        }
        rcu_read_unlock();
    }
    saddr = ipc.addr;
    ipc.addr = faddr = daddr;
    // With source routing the route is looked up for the option's first hop in faddr, while
    // ipc.addr keeps the final destination.
    if (ipc.opt && ipc.opt->opt.srr) {
        if (!daddr) {
            err = -EINVAL;
            goto out;
        }
        faddr = ipc.opt->opt.faddr;
        connected = 0;
    }
    tos = RT_TOS(inet->tos);
    if (sock_flag(sk, SOCK_LOCALROUTE) || (msg->msg_flags & MSG_DONTROUTE) ||
        (ipc.opt && ipc.opt->opt.is_strictroute)) {
        tos |= RTO_ONLINK;
        connected = 0;
    }
    if (ipv4_is_multicast(daddr)) {
        if (!ipc.oif)
            ipc.oif = inet->mc_index;
        if (!saddr)
            saddr = inet->mc_addr;
        connected = 0;
    } else if (!ipc.oif) {
        ipc.oif = inet->uc_index;
    }
    if (connected)
        rt = reinterpret_cast<rtable*>(sk_dst_check(sk, 0));
    if (!rt) {
        // The flow is built on the stack, because the sock isn't locked here and another sender
        // may be using the one in its cork.
        fl4 = &fl4_stack;
        flowi4_init_output(fl4, ipc.oif, sk->sk_mark, tos, RT_SCOPE_UNIVERSE, sk->sk_protocol,
                           inet_sk_flowi_flags(sk) | FLOWI_FLAG_CAN_SLEEP, faddr, saddr, dport, inet->inet_sport);
        rt = ip_route_output_flow(sock_net(sk), fl4, sk);
        if (IS_ERR(rt)) {
            err = PTR_ERR(rt);
            rt = nullptr;
            if (err == -ENETUNREACH)
                IP_INC_STATS_BH(sock_net(sk), IPSTATS_MIB_OUTNOROUTES);
            goto out;
        }
        err = -EACCES;
        if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST))
            goto out;
        // The clone gives the sock a reference of its own, as the one held here is dropped at out.
        if (connected)
            sk_dst_set(sk, dst_clone(&rt->dst));
    }
    if (msg->msg_flags & MSG_CONFIRM)
        goto do_confirm;
back_from_confirm:
    saddr = fl4->saddr;
    // With a destination of 0 routing has chosen one, which is taken over from the flow.
    if (!ipc.addr)
        daddr = ipc.addr = fl4->daddr;

    if (!corkreq) {
        skb = ip_make_skb(sk, fl4, getfrag, msg->msg_iov, ulen, sizeof(udphdr), &ipc, &rt, msg->msg_flags);
        err = PTR_ERR(skb);
        if (!IS_ERR_OR_NULL(skb))
            err = udp_send_skb(skb, fl4);
        goto out;
    }
    lock_sock(sk);
    // Another thread opened a cork after the first look at pending. Its datagram has its own
    // destination, so this data must not be added to it.
    if (unlikely(up->pending)) {
        release_sock(sk);
        if (net_ratelimit())
            printk(KERN_DEBUG "UDP: cork app bug 2\n");
        err = -EINVAL;
        goto out;
    }
    fl4 = &inet->cork.fl;
    fl4->daddr = daddr;
    fl4->saddr = saddr;
    fl4->fl4_dport = dport;
    fl4->fl4_sport = inet->inet_sport;
    up->pending = AF_INET;

do_append_data:
    up->len += ulen;
    // Without corkreq this line is reached just by joining a pending datagram, which began with
    // its header, so no header room is asked for. With corkreq, MSG_MORE tells IP that more data
    // will follow.
    err = ip_append_data(sk, fl4, getfrag, msg->msg_iov, ulen, corkreq ? sizeof(udphdr) : 0, &ipc, &rt,
                         corkreq ? msg->msg_flags | MSG_MORE : msg->msg_flags);
    // A failed append discards the whole pending datagram, earlier parts included. Without corkreq
    // the datagram is complete and goes out. A cork that is still empty after a success is closed
    // again, so that the next send chooses its own destination.
    if (err)
        udp_flush_pending_frames(sk);
    else if (!corkreq)
        err = udp_push_pending_frames(sk);
    else if (unlikely(skb_queue_empty(&sk->sk_write_queue)))
        up->pending = 0;
    release_sock(sk);

out:
    if (rt)
        ip_rt_put(rt);
    if (free)
        kfree(ipc.opt);
    if (!err)
        return len;
    if (err == -ENOBUFS || test_bit(SOCK_NOSPACE, &sk->sk_socket->flags))
        UDP_INC_STATS_USER(sock_net(sk), UDP_MIB_SNDBUFERRORS, is_udplite);
    return err;

do_confirm:
    dst_confirm(&rt->dst);
    // A MSG_PROBE send without data just confirms the neighbour and succeeds; no datagram leaves.
    if (!(msg->msg_flags & MSG_PROBE) || len)
        goto back_from_confirm;
    err = 0;
    goto out;
}

// A page appended to the pending datagram; without one, a connected
// socket starts it with the header.
int udp_sendpage(sock* sk, page* pg, int offset, size_t size, int flags)
{
    inet_sock* inet = inet_sk(sk);
    udp_sock* up = udp_sk(sk);
    int ret;
    if (flags & MSG_SENDPAGE_NOTLAST)
        flags |= MSG_MORE;
    if (!up->pending) {
        msghdr msg = {};
        msg.msg_flags = flags | MSG_MORE;
        // The message carries no address, so an unconnected sock fails here with -EDESTADDRREQ.
        ret = udp_sendmsg(nullptr, sk, &msg, 0);
        if (ret < 0)
            return ret;
    }
    lock_sock(sk);
    // The sock was unlocked after the cork was opened, so another thread may have pushed it since.
    if (unlikely(!up->pending)) {
        release_sock(sk);
        if (net_ratelimit())
            printk(KERN_DEBUG "UDP: udp cork app bug 3\n");
        return -EINVAL;
    }
    ret = ip_append_page(sk, &inet->cork.fl, pg, offset, size, flags);
    // Pages can't be attached on this route. The lock is released first because the fallback sends
    // the data through the ordinary path, which takes it again.
    if (ret == -EOPNOTSUPP) {
        release_sock(sk);
        return sock_no_sendpage(sk->sk_socket, pg, offset, size, flags);
    }
    if (ret < 0) {
        udp_flush_pending_frames(sk);
        goto out;
    }
    up->len += size;
    if (!(up->corkflag || (flags & MSG_MORE)))
        ret = udp_push_pending_frames(sk);
    if (!ret)
        ret = size;
out:
    release_sock(sk);
    return ret;
}

// Returns the bytes copied or, if the caller passed MSG_TRUNC, the full payload length. 100 bytes
// read into a buffer of 40 give 40 or 100, and msg_flags shows MSG_TRUNC both times.
int udp_recvmsg(kiocb*, sock* sk, msghdr* msg, size_t len, int noblock, int flags, int* addr_len)
{
    inet_sock* inet = inet_sk(sk);
    auto* sin = static_cast<sockaddr_in*>(msg->msg_name);
    sk_buff* skb;
    unsigned int ulen, copied;
    int peeked, off = 0;
    int err;
    int is_udplite = udp_is_udplite(sk);
    bool slow;

    if (addr_len)
        *addr_len = sizeof(*sin);
    if (flags & MSG_ERRQUEUE)
        return ip_recv_error(sk, msg, len);
try_again:
    skb = __skb_recv_datagram(sk, flags | (noblock ? MSG_DONTWAIT : 0), &peeked, &off, &err);
    if (!skb)
        goto out;
    ulen = skb->len - sizeof(udphdr);
    copied = len;
    if (copied > ulen)
        copied = ulen;
    else if (copied < ulen)
        msg->msg_flags |= MSG_TRUNC;

    // A full copy can be summed on the way. A shortened copy or a partial coverage can't, so there
    // the checksum is settled before user memory is written.
    if (copied < ulen || UDP_SKB_CB(skb)->partial_cov) {
        if (udp_lib_checksum_complete(skb))
            goto csum_copy_err;
    }
    if (skb_csum_unnecessary(skb))
        err = skb_copy_datagram_iovec(skb, sizeof(udphdr), msg->msg_iov, copied);
    else {
        err = skb_copy_and_csum_datagram_iovec(skb, sizeof(udphdr), msg->msg_iov);
        if (err == -EINVAL)
            goto csum_copy_err;
    }
    if (unlikely(err)) {
        if (!peeked) {
            atomic_inc(&sk->sk_drops);
            UDP_INC_STATS_USER(sock_net(sk), UDP_MIB_INERRORS, is_udplite);
        }
        goto out_free;
    }
    // An earlier MSG_PEEK has already counted a datagram marked as peeked, so the later read
    // doesn't count it again.
    if (!peeked)
        UDP_INC_STATS_USER(sock_net(sk), UDP_MIB_INDATAGRAMS, is_udplite);
    sock_recv_ts_and_drops(msg, sk, skb);
    if (sin) {
        sin->sin_family = AF_INET;
        sin->sin_port = udp_hdr(skb)->source;
        sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
        memset(sin->__pad, 0, sizeof(sin->__pad));
    }
    if (inet->cmsg_flags)
        ip_cmsg_recv(msg, skb);
    err = copied;
    if (flags & MSG_TRUNC)
        err = ulen;
out_free:
    skb_free_datagram_locked(sk, skb);
out:
    return err;

csum_copy_err:
    slow = lock_sock_fast(sk);
    // A zero result leaves the counting to this call. Under MSG_PEEK the bad datagram stays queued
    // until it is killed here, and another reader may have removed it first.
    if (!skb_kill_datagram(sk, skb, flags)) {
        UDP_INC_STATS_USER(sock_net(sk), UDP_MIB_CSUMERRORS, is_udplite);
        UDP_INC_STATS_USER(sock_net(sk), UDP_MIB_INERRORS, is_udplite);
    }
    unlock_sock_fast(sk, slow);
    if (noblock)
        return -EAGAIN;
    // The flag described the bad datagram; the next one sets its own.
    msg->msg_flags &= ~MSG_TRUNC;
    goto try_again;
}

void udp_lib_close(sock* sk, long) { sk_common_release(sk); }

void udp_destroy_sock(sock* sk)
{
    bool slow = lock_sock_fast(sk);
    udp_flush_pending_frames(sk);
    unlock_sock_fast(sk, slow);
    udp_sock* up = udp_sk(sk);
    if (udp_encap_needed && up->encap_type && up->encap_destroy)
        up->encap_destroy(sk);
}

int udp_lib_setsockopt(sock* sk, int level, int optname, char* optval, unsigned int optlen)
{
    udp_sock* up = udp_sk(sk);
    int val;
    int err = 0;
    int is_udplite = udp_is_udplite(sk);
    if (optlen < sizeof(int))
        return -EINVAL;
    if (get_user(val, reinterpret_cast<int*>(optval)))
        return -EFAULT;
    (void)level;
    switch (optname) {
    case UDP_CORK:
        if (val != 0) {
            up->corkflag = 1;
        } else {
            // Cleared before the push, so that sends starting meanwhile no longer cork. The push
            // then sends what has gathered as a single datagram.
            up->corkflag = 0;
            lock_sock(sk);
            udp_push_pending_frames(sk);
            release_sock(sk);
        }
        break;
    case UDP_ENCAP:
        switch (val) {
        // These values install the IPsec hook and then share the type setting with 3. After a 0
        // the type test in udp_queue_rcv_skb fails, so the hook isn't called although it is set.
        case 0:
        case 1:
        case 2:
            up->encap_rcv = xfrm4_udp_encap_rcv;
            [[fallthrough]];
        case 3:
            // A tunnel of another kind brings its own receive hook.
            up->encap_type = val;
            udp_encap_enable();
            break;
        default:
            err = -ENOPROTOOPT;
            break;
        }
        break;
    case UDPLITE_SEND_CSCOV:
        if (!is_udplite)
            return -ENOPROTOOPT;
        // A coverage must include the 8-byte header and fit in 16 bits: 5 becomes 8, 70000 becomes
        // 65535, and 0 stays and means full coverage.
        if (val != 0 && val < 8)
            val = 8;
        else if (val > 0xffff)
            val = 0xffff;
        up->pcslen = val;
        up->pcflag |= UDPLITE_SEND_CC;
        break;
    case UDPLITE_RECV_CSCOV:
        if (!is_udplite)
            return -ENOPROTOOPT;
        if (val != 0 && val < 8)
            val = 8;
        else if (val > 0xffff)
            val = 0xffff;
        up->pcrlen = val;
        up->pcflag |= UDPLITE_RECV_CC;
        break;
    default:
        err = -ENOPROTOOPT;
        break;
    }
    return err;
}

int udp_setsockopt(sock* sk, int level, int optname, char* optval, unsigned int optlen)
{
    if (level == SOL_UDP || level == SOL_UDPLITE)
        return udp_lib_setsockopt(sk, level, optname, optval, optlen);
    return ip_setsockopt(sk, level, optname, optval, optlen);
}

int udp_getsockopt(sock* sk, int level, int optname, char* optval, int* optlen)
{
    if (level != SOL_UDP && level != SOL_UDPLITE)
        return ip_getsockopt(sk, level, optname, optval, optlen);
    udp_sock* up = udp_sk(sk);
    int val, len;
    if (get_user(len, optlen))
        return -EFAULT;
    // A negative length counts as a large one.
    if (len < 0 || len > (int)sizeof(int))
        len = sizeof(int);
    switch (optname) {
    case UDP_CORK:
        val = up->corkflag;
        break;
    case UDP_ENCAP:
        val = up->encap_type;
        break;
    case UDPLITE_SEND_CSCOV:
        val = up->pcslen;
        break;
    case UDPLITE_RECV_CSCOV:
        val = up->pcrlen;
        break;
    default:
        return -ENOPROTOOPT;
    }
    // The length that will be copied is reported first. A caller with room for 2 bytes gets the
    // first 2 bytes of the int.
    if (put_user(len, optlen))
        return -EFAULT;
    if (copy_to_user(optval, &val, len))
        return -EFAULT;
    return 0;
}

// Length of the first datagram with a good checksum, or 0 if there is none; bad ones ahead of it
// are dropped. The header is counted, so an empty payload gives 8, which lets udp_poll tell it
// from an empty queue.
unsigned int first_packet_length(sock* sk)
{
    sk_buff_head list_kill, *rcvq = &sk->sk_receive_queue;
    sk_buff* skb;
    unsigned int res;
    __skb_queue_head_init(&list_kill);
    spin_lock_bh(&rcvq->lock);
    while ((skb = skb_peek(rcvq)) != nullptr && udp_lib_checksum_complete(skb)) {
        UDP_INC_STATS_BH(sock_net(sk), UDP_MIB_CSUMERRORS, udp_is_udplite(sk));
        UDP_INC_STATS_BH(sock_net(sk), UDP_MIB_INERRORS, udp_is_udplite(sk));
        atomic_inc(&sk->sk_drops);
        __skb_unlink(skb, rcvq);
        __skb_queue_tail(&list_kill, skb);
    }
    res = skb ? skb->len : 0;
    spin_unlock_bh(&rcvq->lock);
    // The bad datagrams are freed after the queue's spinlock is released, because returning their
    // memory to the sock's account needs the sock lock.
    if (!skb_queue_empty(&list_kill)) {
        bool slow = lock_sock_fast(sk);
        skb_queue_purge(&list_kill);
        sk_mem_reclaim(sk);
        unlock_sock_fast(sk, slow);
    }
    return res;
}

int udp_ioctl(sock* sk, int cmd, unsigned long arg)
{
    switch (cmd) {
    case SIOCOUTQ: {
        int amount = sk_wmem_alloc_get(sk);
        return put_user(amount, reinterpret_cast<int*>(arg)) ? -EFAULT : 0;
    }
    case SIOCINQ: {
        unsigned int amount = first_packet_length(sk);
        // Takes off the header, except from the 0 of an empty queue, where the unsigned value
        // would wrap. An empty payload therefore reads as 0 too.
        if (amount)
            amount -= sizeof(udphdr);
        return put_user(amount, reinterpret_cast<int*>(arg)) ? -EFAULT : 0;
    }
    default:
        return -ENOIOCTLCMD;
    }
}

int udplite_sk_init(sock* sk)
{
    udp_sk(sk)->pcflag = UDPLITE_BIT;
    return 0;
}

int udplite_rcv(sk_buff* skb) { return __udp4_lib_rcv(skb, &udplite_table, IPPROTO_UDPLITE); }
void udplite_err(sk_buff* skb, u32 info) { __udp4_lib_err(skb, info, &udplite_table); }

// /proc/net/udp and /proc/net/udplite.
void udp4_format_sock(sock* sp, seq_file* f, int bucket)
{
    inet_sock* inet = inet_sk(sp);
    // The zeros fill the timer, retransmit and timeout columns, which belong to the layout of the
    // heading but have no value here.
    seq_printf(f, "%5d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %lu %d %pK %d", bucket,
               inet->inet_rcv_saddr, ntohs(inet->inet_sport), inet->inet_daddr, ntohs(inet->inet_dport),
               sp->sk_state, sk_wmem_alloc_get(sp), sk_rmem_alloc_get(sp), 0, 0L, 0, sock_i_uid(sp), 0,
               sock_i_ino(sp), atomic_read(&sp->sk_refcnt), sp, atomic_read(&sp->sk_drops));
}

int udp_seq_show_table(seq_file* seq, udp_table* table)
{
    seq_printf(seq, "%-127s\n",
               "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref "
               "pointer drops");
    for (unsigned int b = 0; b <= table->mask; b++) {
        udp_hslot* hslot = &table->hash[b];
        if (hlist_nulls_empty(&hslot->head))
            continue;
        spin_lock_bh(&hslot->lock);
        sock* sk;
        hlist_node* node;
        udp_for_each(sk, node, &hslot->head) {
            // The line is padded to 127 characters, the width of the heading: one of 120
            // characters gets 7 blanks before its newline.
            size_t start = seq->seq_count;
            udp4_format_sock(sk, seq, b);
            int len = seq->seq_count - start;
            seq_printf(seq, "%*s\n", len < 127 ? 127 - len : 0, "");
        }
        spin_unlock_bh(&hslot->lock);
    }
    return 0;
}

int udp_seq_show(seq_file* seq, void*) { return udp_seq_show_table(seq, &udp_table_v4); }
int udplite_seq_show(seq_file* seq, void*) { return udp_seq_show_table(seq, &udplite_table); }
int udp_seq_open(inode*, file* f) { return single_open(f, udp_seq_show, nullptr); }
int udplite_seq_open(inode*, file* f) { return single_open(f, udplite_seq_show, nullptr); }

const file_operations udp_seq_fops = {.llseek = seq_lseek, .read = seq_read, .open = udp_seq_open,
                                      .release = single_release};
const file_operations udplite_seq_fops = {.llseek = seq_lseek, .read = seq_read, .open = udplite_seq_open,
                                          .release = single_release};

}  // namespace

extern "C" {

udp_table udp_table_v4;
udp_table udplite_table;

bool ipv4_rcv_saddr_equal(const sock* sk1, const sock* sk2)
{
    u32 a1 = inet_sk(sk1)->inet_rcv_saddr, a2 = inet_sk(sk2)->inet_rcv_saddr;
    return !a1 || !a2 || a1 == a2;
}

// Takes port snum (0: chooses one) for sk and hashes it; 1 when no port
// is free or snum is taken.  sk's address-and-port key holds the address
// part on entry; hash2_nulladdr is the key of the wildcard address.
int udp_lib_get_port(sock* sk, unsigned short snum, bool (*saddr_comp)(const sock*, const sock*),
                     unsigned int hash2_nulladdr)
{
    udp_table* table = udp_table_of(sk);
    udp_hslot *hslot, *hslot2;
    if (!snum) {
        int low, high;
        // One bit for each port of a slot: 65536 ports spread over at least 256 slots leave at
        // most 256 in a slot.
        unsigned long bitmap[256 / (8 * sizeof(unsigned long))];
        inet_get_local_port_range(&low, &high);
        unsigned int remaining = (high - low) + 1;
        unsigned int rand = prandom_u32();
        // Scales a 32-bit random number to the range. For 32768 to 61000, which is 28233 ports, a
        // rand of 2^31 gives 14116 + 32768 = 46884.
        unsigned short first = (((u64)rand * remaining) >> 32) + low;
        // An odd multiple of the table size: from a start the walk visits
        // every port of that start's slot before it comes back.
        unsigned short stride = (rand | 1) * (table->mask + 1);
        // mask + 1 consecutive starts fall into as many different slots, so the outer loop visits
        // the table once before the search fails.
        unsigned short last = first + table->mask + 1;
        do {
            hslot = udp_hashslot(table, first);
            memset(bitmap, 0, sizeof(bitmap));
            spin_lock_bh(&hslot->lock);
            udp_lib_lport_inuse(first, hslot, bitmap, sk, saddr_comp, table->log);
            snum = first;
            do {
                // snum wraps at 16 bits and so walks through ports outside the range as well,
                // which are passed over here along with reserved ones. The jump keeps the slot
                // lock, as found expects.
                if (low <= snum && snum <= high && !test_bit(snum >> table->log, bitmap) &&
                    !inet_is_reserved_local_port(snum))
                    goto found;
                snum += stride;
            } while (snum != first);
            spin_unlock_bh(&hslot->lock);
        } while (++first != last);
        return 1;
    }
    hslot = udp_hashslot(table, snum);
    spin_lock_bh(&hslot->lock);
    // A crowded port: the address's own slot and the wildcard's are
    // enough, unless they are longer than the port slot.  A socket bound
    // to the wildcard conflicts with every address, which only the port
    // slot shows.
    if (hslot->count > 10 && (u16)(udp_portaddr_hash(sk) ^ snum) != (u16)hash2_nulladdr) {
        unsigned int slot2 = (udp_portaddr_hash(sk) ^ snum) & table->mask;
        hash2_nulladdr &= table->mask;
        hslot2 = &table->hash2[slot2];
        if (hslot->count < hslot2->count)
            goto scan_primary;
        bool exist = udp_lib_lport_inuse2(snum, hslot2, sk, saddr_comp);
        // If the wildcard's key falls into the same slot, the first scan has already seen those
        // socks.
        if (!exist && hash2_nulladdr != slot2) {
            hslot2 = &table->hash2[hash2_nulladdr];
            exist = udp_lib_lport_inuse2(snum, hslot2, sk, saddr_comp);
        }
        if (exist)
            goto fail_unlock;
        goto found;
    }
scan_primary:
    if (udp_lib_lport_inuse(snum, hslot, nullptr, sk, saddr_comp, 0))
        goto fail_unlock;
found:
    // The port slot's lock is held on all ways to this point, so nobody can take snum between the
    // test and the insertion. The XOR below completes the key that udp_v4_get_port made with port
    // 0.
    inet_sk(sk)->inet_num = snum;
    udp_set_port_hash(sk, snum);
    udp_set_portaddr_hash(sk, udp_portaddr_hash(sk) ^ snum);
    // A sock that is already in the table keeps its place. The table owns a reference, which
    // udp_lib_unhash gives back.
    if (sk_unhashed(sk)) {
        sock_hold(sk);
        hlist_nulls_add_head_rcu(&sk->sk_node, &hslot->head);
        hslot->count++;
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
        hslot2 = udp_hashslot2(table, udp_portaddr_hash(sk));
        spin_lock(&hslot2->lock);
        hlist_nulls_add_head_rcu(&sk->sk_portaddr_node, &hslot2->head);
        hslot2->count++;
        spin_unlock(&hslot2->lock);
    }
    spin_unlock_bh(&hslot->lock);
    return 0;
fail_unlock:
    spin_unlock_bh(&hslot->lock);
    return 1;
}

// Prepares both keys for udp_lib_get_port: the wildcard's with the port, and the sock's own with
// port 0, because snum may still have to be chosen.
int udp_v4_get_port(sock* sk, unsigned short snum)
{
    unsigned int hash2_nulladdr = udp4_portaddr_hash(INADDR_ANY, snum);
    udp_set_portaddr_hash(sk, udp4_portaddr_hash(inet_sk(sk)->inet_rcv_saddr, 0));
    return udp_lib_get_port(sk, snum, ipv4_rcv_saddr_equal, hash2_nulladdr);
}

void udp_lib_unhash(sock* sk)
{
    if (sk_unhashed(sk))
        return;
    udp_table* table = udp_table_of(sk);
    udp_hslot* hslot = udp_hashslot(table, udp_port_hash(sk));
    udp_hslot* hslot2 = udp_hashslot2(table, udp_portaddr_hash(sk));
    spin_lock_bh_guard g(&hslot->lock);
    // Tested again under the lock, as another caller may have removed the sock after the first
    // look.
    if (sk_hashed(sk)) {
        hlist_nulls_del_init_rcu(&sk->sk_node);
        // Gives back the table's reference. The caller must hold one of its own, since this form
        // doesn't free the sock.
        __sock_put(sk);
        hslot->count--;
        inet_sk(sk)->inet_num = 0;
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
        spin_lock(&hslot2->lock);
        hlist_nulls_del_init_rcu(&sk->sk_portaddr_node);
        hslot2->count--;
        spin_unlock(&hslot2->lock);
    }
}

// The bound address changed (a connect filled it in): the sock moves to
// the address-and-port slot of its new key.
void udp_lib_rehash(sock* sk, u16 newhash)
{
    if (sk_unhashed(sk))
        return;
    udp_table* table = udp_table_of(sk);
    udp_hslot* hslot2 = udp_hashslot2(table, udp_portaddr_hash(sk));
    udp_hslot* nhslot2 = udp_hashslot2(table, newhash);
    // The old slot is worked out before this line, because it is found through the key. The new
    // key is stored even if both slots are the same, so that a later unhash finds the right one.
    udp_set_portaddr_hash(sk, newhash);
    if (hslot2 == nhslot2)
        return;
    udp_hslot* hslot = udp_hashslot(table, udp_port_hash(sk));
    spin_lock_bh_guard g(&hslot->lock);
    // The address slots are locked one after the other, not together, so two moves in opposite
    // directions can't deadlock. The port slot's lock keeps other binds and removals away
    // meanwhile.
    spin_lock(&hslot2->lock);
    hlist_nulls_del_init_rcu(&sk->sk_portaddr_node);
    hslot2->count--;
    spin_unlock(&hslot2->lock);
    spin_lock(&nhslot2->lock);
    hlist_nulls_add_head_rcu(&sk->sk_portaddr_node, &nhslot2->head);
    nhslot2->count++;
    spin_unlock(&nhslot2->lock);
}

void udp_v4_rehash(sock* sk)
{
    udp_lib_rehash(sk, udp4_portaddr_hash(inet_sk(sk)->inet_rcv_saddr, inet_sk(sk)->inet_num));
}

// The best sock for a datagram from saddr:sport to daddr:dport, with a
// reference held; lock-free.
sock* __udp4_lib_lookup(net*, u32 saddr, u16 sport, u32 daddr, u16 dport, int dif, udp_table* table)
{
    sock* sk;
    hlist_node* node;
    unsigned short hnum = ntohs(dport);
    unsigned int slot = hnum & table->mask;
    udp_hslot* hslot = &table->hash[slot];
    sock* result;

    rcu_read_lock();
    // A long port chain is avoided through the address slots: first daddr's own, then the
    // wildcard's, so a sock bound to the address wins over an unbound one. If an address slot is
    // longer still, the port slot is scanned after all.
    if (hslot->count > 10) {
        for (u32 addr : {daddr, (u32)INADDR_ANY}) {
            unsigned int slot2 = udp4_portaddr_hash(addr, hnum) & table->mask;
            udp_hslot* hslot2 = &table->hash2[slot2];
            if (hslot->count < hslot2->count)
                goto scan_primary;
            result = udp4_lib_lookup2(saddr, sport, addr, hnum, dif, hslot2, slot2);
            if (result)
                break;
        }
        rcu_read_unlock();
        return result;
    }
scan_primary:
    for (;;) {
        udp_pick p;
        udp_for_each_rcu(sk, node, &hslot->head)
            p.consider(sk, compute_score(sk, saddr, hnum, sport, daddr, dif), saddr, sport, daddr, hnum);
        if (get_nulls_value(node) != slot)
            continue;
        if (udp_pick_hold(p, [&](sock* s) { return compute_score(s, saddr, hnum, sport, daddr, dif); }))
            continue;
        result = p.result;
        break;
    }
    rcu_read_unlock();
    return result;
}

void udp_encap_enable(void)
{
    if (!READ_ONCE(udp_encap_needed))
        WRITE_ONCE(udp_encap_needed, true);
}

// Undoes a connect but keeps what the user bound: address and port are given up if bind didn't fix
// them. The sock leaves the table before its source port is cleared.
int udp_disconnect(sock* sk, int)
{
    inet_sock* inet = inet_sk(sk);
    sk->sk_state = TCP_CLOSE;
    inet->inet_daddr = 0;
    inet->inet_dport = 0;
    sk->sk_rxhash = 0;
    sk->sk_bound_dev_if = 0;
    if (!(sk->sk_userlocks & SOCK_BINDADDR_LOCK))
        inet->inet_saddr = inet->inet_rcv_saddr = 0;
    if (!(sk->sk_userlocks & SOCK_BINDPORT_LOCK)) {
        sk->sk_prot->unhash(sk);
        inet->inet_sport = 0;
    }
    sk_dst_reset(sk);
    return 0;
}

// Sends nothing. It fixes the peer, the source address and a cached route, and TCP_ESTABLISHED
// then stands for a set peer, which udp_sendmsg tests when no address is given.
int ip4_datagram_connect(sock* sk, sockaddr* uaddr, int addr_len)
{
    inet_sock* inet = inet_sk(sk);
    auto* usin = reinterpret_cast<sockaddr_in*>(uaddr);
    // Connected sends reuse the flow of the connection.
    flowi4& fl4 = inet->cork.fl;
    rtable* rt;
    u32 saddr;
    int oif;
    int err;

    if (addr_len < (int)sizeof(*usin))
        return -EINVAL;
    if (usin->sin_family != AF_INET)
        return -EAFNOSUPPORT;
    sk_dst_reset(sk);
    lock_sock(sk);
    oif = sk->sk_bound_dev_if;
    saddr = inet->inet_saddr;
    if (ipv4_is_multicast(usin->sin_addr.s_addr)) {
        if (!oif)
            oif = inet->mc_index;
        if (!saddr)
            saddr = inet->mc_addr;
    }
    flowi4_init_output(&fl4, oif, sk->sk_mark, RT_CONN_FLAGS(sk), RT_SCOPE_UNIVERSE, sk->sk_protocol,
                       inet_sk_flowi_flags(sk) | FLOWI_FLAG_CAN_SLEEP, usin->sin_addr.s_addr, saddr,
                       usin->sin_port, inet->inet_sport);
    rt = ip_route_output_flow(sock_net(sk), &fl4, sk);
    if (IS_ERR(rt)) {
        err = PTR_ERR(rt);
        if (err == -ENETUNREACH)
            IP_INC_STATS_BH(sock_net(sk), IPSTATS_MIB_OUTNOROUTES);
        goto out;
    }
    if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST)) {
        ip_rt_put(rt);
        err = -EACCES;
        goto out;
    }
    if (!inet->inet_saddr)
        inet->inet_saddr = fl4.saddr;
    // Routing chose the source of a sock bound to no address. Filling in the receive address
    // changes its address-and-port key, so the sock has to move to the new slot, or a look-up by
    // address would miss it.
    if (!inet->inet_rcv_saddr) {
        inet->inet_rcv_saddr = fl4.saddr;
        if (sk->sk_prot->rehash)
            sk->sk_prot->rehash(sk);
    }
    inet->inet_daddr = fl4.daddr;
    inet->inet_dport = usin->sin_port;
    sk->sk_state = TCP_ESTABLISHED;
    inet->inet_id = jiffies;
    // The route's reference passes to the sock, so it isn't dropped here.
    sk_dst_set(sk, &rt->dst);
    err = 0;
out:
    release_sock(sk);
    return err;
}

// Runs as the sock lock is released and replaces a cached route that went stale in the meantime. A
// route not marked obsolete, or one whose check still passes, is left alone.
void ip4_datagram_release_cb(sock* sk)
{
    const inet_sock* inet = inet_sk(sk);
    dst_entry* dst = __sk_dst_get(sk);
    if (!dst || !dst->obsolete || dst->ops->check(dst, 0))
        return;
    rcu_read_guard rcu;
    ip_options_rcu* inet_opt = rcu_dereference(inet->inet_opt);
    u32 daddr = inet->inet_daddr;
    if (inet_opt && inet_opt->opt.srr)
        daddr = inet_opt->opt.faddr;
    flowi4 fl4;
    rtable* rt = ip_route_output_ports(sock_net(sk), &fl4, sk, daddr, inet->inet_saddr, inet->inet_dport,
                                       inet->inet_sport, sk->sk_protocol, RT_CONN_FLAGS(sk), sk->sk_bound_dev_if);
    // A failed look-up empties the cache, so the next send looks for a route itself.
    __sk_dst_set(sk, IS_ERR(rt) ? nullptr : &rt->dst);
}

unsigned int udp_poll(file* f, socket* sock, poll_table_struct* wait)
{
    unsigned int mask = datagram_poll(f, sock, wait);
    struct sock* sk = sock->sk;
    // A blocking reader that is told of data must not sleep afterwards because the datagram fails
    // its checksum. first_packet_length drops such datagrams now, and if no good one is left the
    // readable bits are taken back.
    if ((mask & POLLRDNORM) && !(f->f_flags & O_NONBLOCK) && !(sk->sk_shutdown & RCV_SHUTDOWN) &&
        !first_packet_length(sk))
        mask &= ~(POLLIN | POLLRDNORM);
    return mask;
}

sock* udp4_lib_lookup(net* n, u32 saddr, u16 sport, u32 daddr, u16 dport, int dif)
{
    return __udp4_lib_lookup(n, saddr, sport, daddr, dport, dif, &udp_table_v4);
}

int udp_rcv(sk_buff* skb) { return __udp4_lib_rcv(skb, &udp_table_v4, IPPROTO_UDP); }

// Fragmentation offload: the device (or the software fallback below)
// cuts the datagram into IP fragments, so the checksum has to cover the
// whole datagram before it is cut.
int udp4_ufo_send_check(sk_buff* skb)
{
    if (!pskb_may_pull(skb, sizeof(udphdr)))
        return -EINVAL;
    const iphdr* iph = ip_hdr(skb);
    udphdr* uh = udp_hdr(skb);
    // The ~ undoes the final inversion, so the field holds the plain pseudo-header sum. It serves
    // as a seed, as the field itself lies within the range summed from csum_start on.
    uh->check = ~csum_tcpudp_magic(iph->saddr, iph->daddr, skb->len, IPPROTO_UDP, 0);
    skb->csum_start = skb_transport_header(skb) - skb->head;
    skb->csum_offset = offsetof(udphdr, check);
    skb->ip_summed = CHECKSUM_PARTIAL;
    return 0;
}

sk_buff* udp4_ufo_fragment(sk_buff* skb, u64 features)
{
    unsigned int mss = skb_shinfo(skb)->gso_size;
    if (unlikely(skb->len <= mss))
        return static_cast<sk_buff*>(ERR_PTR(-EINVAL));
    if (skb_gso_ok(skb, features | NETIF_F_GSO_ROBUST)) {
        // The device cuts it; packets from unverified sources are checked
        // for a sane type first.
        int type = skb_shinfo(skb)->gso_type;
        if (unlikely((type & ~(SKB_GSO_UDP | SKB_GSO_DODGY | SKB_GSO_GRE)) || !(type & SKB_GSO_UDP)))
            return static_cast<sk_buff*>(ERR_PTR(-EINVAL));
        // Counted afresh from the length: 4000 bytes at 1480 make 3 pieces. The nullptr tells the
        // caller that the device does the cutting.
        skb_shinfo(skb)->gso_segs = DIV_ROUND_UP(skb->len, mss);
        return nullptr;
    }
    // The software way. The check field already holds the pseudo-header sum, so summing from the
    // UDP header on gives the final value. It has to be stored before skb_segment cuts, since IP
    // fragments carry no UDP checksum of their own.
    int offset = skb_checksum_start_offset(skb);
    __wsum csum = skb_checksum(skb, offset, skb->len - offset, 0);
    offset += skb->csum_offset;
    __sum16 folded = csum_fold(csum);
    memcpy(skb->data + offset, &folded, sizeof(folded));
    skb->ip_summed = CHECKSUM_NONE;
    return skb_segment(skb, features);
}

const net_offload udp_offload = {
    .callbacks = {.gso_segment = udp4_ufo_fragment, .gso_send_check = udp4_ufo_send_check},
};
void udp_err(sk_buff* skb, u32 info) { __udp4_lib_err(skb, info, &udp_table_v4); }

// SLAB_DESTROY_BY_RCU lets a freed sock's memory serve a new sock at once, even while a look-up
// still looks at it. That is why udp_pick_hold rates a sock again and why clear_sk leaves the
// chain pointers intact.
proto udp_prot = {
    .close = udp_lib_close,
    .connect = ip4_datagram_connect,
    .disconnect = udp_disconnect,
    .ioctl = udp_ioctl,
    .destroy = udp_destroy_sock,
    .setsockopt = udp_setsockopt,
    .getsockopt = udp_getsockopt,
    .sendmsg = udp_sendmsg,
    .recvmsg = udp_recvmsg,
    .sendpage = udp_sendpage,
    .backlog_rcv = __udp_queue_rcv_skb,
    .release_cb = ip4_datagram_release_cb,
    .hash = udp_lib_hash,
    .unhash = udp_lib_unhash,
    .rehash = udp_v4_rehash,
    .get_port = udp_v4_get_port,
    .clear_sk = sk_prot_clear_portaddr_nulls,
    .memory_allocated = &udp_memory_allocated,
    .sysctl_mem = sysctl_udp_mem,
    .sysctl_wmem = &sysctl_udp_wmem_min,
    .sysctl_rmem = &sysctl_udp_rmem_min,
    .obj_size = sizeof(udp_sock),
    .slab_flags = SLAB_DESTROY_BY_RCU,
    .name = "UDP",
};

// udp_table_of knows UDP-Lite socks by the address of this object, and the init hook marks them
// for the shared code.
proto udplite_prot = {
    .close = udp_lib_close,
    .connect = ip4_datagram_connect,
    .disconnect = udp_disconnect,
    .ioctl = udp_ioctl,
    .init = udplite_sk_init,
    .destroy = udp_destroy_sock,
    .setsockopt = udp_setsockopt,
    .getsockopt = udp_getsockopt,
    .sendmsg = udp_sendmsg,
    .recvmsg = udp_recvmsg,
    .sendpage = udp_sendpage,
    .backlog_rcv = udp_queue_rcv_skb,
    .hash = udp_lib_hash,
    .unhash = udp_lib_unhash,
    .get_port = udp_v4_get_port,
    .clear_sk = sk_prot_clear_portaddr_nulls,
    .obj_size = sizeof(udp_sock),
    .slab_flags = SLAB_DESTROY_BY_RCU,
    .name = "UDP-Lite",
};

void udp_init(void)
{
    udp_table_init(&udp_table_v4, "UDP");
    // The middle mark is an eighth of the free buffer pages but at least 128; the others are three
    // quarters of it and twice that. A limit of 1000 gives 750, 1000 and 1500.
    unsigned long limit = nr_free_buffer_pages() / 8;
    if (limit < 128)
        limit = 128;
    sysctl_udp_mem[0] = limit / 4 * 3;
    sysctl_udp_mem[1] = limit;
    sysctl_udp_mem[2] = sysctl_udp_mem[0] * 2;
}

void udplite4_register(void)
{
    static const net_protocol udplite_protocol = {nullptr, udplite_rcv, udplite_err, 1, 1};
    static inet_protosw udplite4_protosw = {
        {}, SOCK_DGRAM, IPPROTO_UDPLITE, &udplite_prot, &inet_dgram_ops, 0, INET_PROTOSW_PERMANENT};
    // The table is ready before the protocol is added, since datagrams can arrive and be looked up
    // from then on.
    udp_table_init(&udplite_table, "UDP-Lite");
    if (proto_register(&udplite_prot, 1))
        goto out_register_err;
    // On failure the registration above is undone, and the kernel goes on without UDP-Lite after a
    // log message.
    if (inet_add_protocol(&udplite_protocol, IPPROTO_UDPLITE) < 0)
        goto out_unregister_proto;
    inet_register_protosw(&udplite4_protosw);
    return;
out_unregister_proto:
    proto_unregister(&udplite_prot);
out_register_err:
    printk(KERN_CRIT "UDPLite: %s: Cannot add UDP-Lite protocol\n", __func__);
}

int udp4_proc_init(void)
{
    if (!proc_create("udp", S_IRUGO, init_net.proc_net, &udp_seq_fops))
        return -ENOMEM;
    if (!proc_create("udplite", S_IRUGO, init_net.proc_net, &udplite_seq_fops))
        return -ENOMEM;
    return 0;
}

}  // extern "C"
