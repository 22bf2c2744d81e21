// IPv4 input, output, fragmentation, options and the statistics counters.
#pragma once

#include <drelm/types.h>
#include <drelm/in.h>
#include <drelm/ip.h>
#include <drelm/skbuff.h>
#include <net/inet_sock.h>
#include <net/route.h>
#include <net/dst.h>
#include <net/snmp.h>
#include <net/net_namespace.h>
#include <asm/checksum.h>

extern "C" {
struct packet_type;
struct msghdr;

struct inet_skb_parm {
    ip_options opt;
    unsigned char flags;
    u16 frag_max_size;
};
#define IPSKB_FORWARDED 1
#define IPSKB_XFRM_TUNNEL_SIZE 2
#define IPSKB_XFRM_TRANSFORMED 4
#define IPSKB_FRAG_COMPLETE 8
#define IPSKB_REROUTED 16
#define IPSKB_DOREDIRECT 32

struct ipcm_cookie {
    u32 addr;
    int oif;
    ip_options_rcu* opt;
    u8 tx_flags;
};

struct ip_ra_chain {
    ip_ra_chain* next;
    sock* sk;
    // Once the entry is unlinked the socket to release waits here.
    union {
        void (*destructor)(sock*);
        sock* saved_sk;
    };
    rcu_head rcu;
};

// IP statistics (a subset of the MIB with the counters this stack keeps).
enum {
    IPSTATS_MIB_NUM = 0,
    IPSTATS_MIB_INPKTS,
    IPSTATS_MIB_INOCTETS,
    IPSTATS_MIB_INDELIVERS,
    IPSTATS_MIB_OUTFORWDATAGRAMS,
    IPSTATS_MIB_OUTPKTS,
    IPSTATS_MIB_OUTOCTETS,
    IPSTATS_MIB_INHDRERRORS,
    IPSTATS_MIB_INTOOBIGERRORS,
    IPSTATS_MIB_INNOROUTES,
    IPSTATS_MIB_INADDRERRORS,
    IPSTATS_MIB_INUNKNOWNPROTOS,
    IPSTATS_MIB_INTRUNCATEDPKTS,
    IPSTATS_MIB_INDISCARDS,
    IPSTATS_MIB_OUTDISCARDS,
    IPSTATS_MIB_OUTNOROUTES,
    IPSTATS_MIB_REASMTIMEOUT,
    IPSTATS_MIB_REASMREQDS,
    IPSTATS_MIB_REASMOKS,
    IPSTATS_MIB_REASMFAILS,
    IPSTATS_MIB_FRAGOKS,
    IPSTATS_MIB_FRAGFAILS,
    IPSTATS_MIB_FRAGCREATES,
    IPSTATS_MIB_INMCASTPKTS,
    IPSTATS_MIB_OUTMCASTPKTS,
    IPSTATS_MIB_INBCASTPKTS,
    IPSTATS_MIB_OUTBCASTPKTS,
    IPSTATS_MIB_INMCASTOCTETS,
    IPSTATS_MIB_OUTMCASTOCTETS,
    IPSTATS_MIB_INBCASTOCTETS,
    IPSTATS_MIB_OUTBCASTOCTETS,
    IPSTATS_MIB_CSUMERRORS,
    __IPSTATS_MIB_MAX
};
enum {
    ICMP_MIB_NUM = 0,
    ICMP_MIB_INMSGS,
    ICMP_MIB_INERRORS,
    ICMP_MIB_INDESTUNREACHS,
    ICMP_MIB_INTIMEEXCDS,
    ICMP_MIB_INPARMPROBS,
    ICMP_MIB_INSRCQUENCHS,
    ICMP_MIB_INREDIRECTS,
    ICMP_MIB_INECHOS,
    ICMP_MIB_INECHOREPS,
    ICMP_MIB_INTIMESTAMPS,
    ICMP_MIB_INTIMESTAMPREPS,
    ICMP_MIB_INADDRMASKS,
    ICMP_MIB_INADDRMASKREPS,
    ICMP_MIB_OUTMSGS,
    ICMP_MIB_OUTERRORS,
    ICMP_MIB_CSUMERRORS,
    __ICMP_MIB_MAX
};
enum {
    UDP_MIB_NUM = 0,
    UDP_MIB_INDATAGRAMS,
    UDP_MIB_NOPORTS,
    UDP_MIB_INERRORS,
    UDP_MIB_OUTDATAGRAMS,
    UDP_MIB_RCVBUFERRORS,
    UDP_MIB_SNDBUFERRORS,
    UDP_MIB_CSUMERRORS,
    __UDP_MIB_MAX
};

// The per-CPU blocks of the namespace's IP, ICMP and UDP statistics; index
// 0 of each block is not used.  The ICMP message block is shared: received
// type t counts at t, sent type t at 256 + t.
struct ipstats_mib {
    u64 mibs[__IPSTATS_MIB_MAX];
    u64_stats_sync syncp;
};
struct icmp_mib {
    unsigned long mibs[__ICMP_MIB_MAX];
};
#define ICMPMSG_MIB_MAX 512
struct icmpmsg_mib {
    atomic_long_t mibs[ICMPMSG_MIB_MAX];
};
struct udp_mib {
    unsigned long mibs[__UDP_MIB_MAX];
};

// Allocate the namespace's statistics blocks (-ENOMEM with nothing left
// allocated) and free them again.
int ipv4_mib_init_net(net* n);
void ipv4_mib_exit_net(net* n);

// Sums over all CPUs of one counter of the namespace's blocks.
static inline u64 ip_stats_read(net* n, int field)
{
    return snmp_fold_field64(n->mib.ip_statistics, field, offsetof(ipstats_mib, syncp));
}
static inline unsigned long icmp_stats_read(net* n, int field)
{
    return snmp_fold_field(n->mib.icmp_statistics, field);
}
static inline unsigned long icmpmsg_stats_read(net* n, int index)
{
    return atomic_long_read(&n->mib.icmpmsg_statistics->mibs[index]);
}
static inline unsigned long udp_stats_read(net* n, int field, bool is_udplite)
{
    return snmp_fold_field(is_udplite ? (void __percpu*)n->mib.udplite_statistics
                                      : (void __percpu*)n->mib.udp_statistics, field);
}

extern int sysctl_ip_default_ttl;
extern int sysctl_ip_nonlocal_bind;
extern int sysctl_ip_dynaddr;
extern int sysctl_ip_early_demux;
extern int sysctl_ipfrag_high_thresh;
extern int sysctl_ipfrag_low_thresh;
extern int sysctl_ipfrag_time;
extern int sysctl_ipfrag_max_dist;
extern int sysctl_ip_forward;
extern int sysctl_ip_forward_use_pmtu;
extern int ipv4_config_no_pmtu_disc;
extern ip_ra_chain* ip_ra_chain_head;

// Input.
int ip_rcv(sk_buff* skb, net_device* dev, packet_type* pt, net_device* orig_dev);
int ip_local_deliver(sk_buff* skb);
int ip_forward(sk_buff* skb);
int ip_call_ra_chain(sk_buff* skb);
int ip_mr_input(sk_buff* skb);

// Output.
int ip_output(sk_buff* skb);
int ip_mc_output(sk_buff* skb);
int ip_local_out(sk_buff* skb);
int __ip_local_out(sk_buff* skb);
int ip_queue_xmit(sk_buff* skb, flowi4* fl4);
int ip_build_and_send_pkt(sk_buff* skb, sock* sk, u32 saddr, u32 daddr, ip_options_rcu* opt);
int ip_fragment(sk_buff* skb, int (*output)(sk_buff*));
void ip_send_check(iphdr* ip);
int ip_do_nat(sk_buff* skb);
int ip_generic_getfrag(void* from, char* to, int offset, int len, int odd, sk_buff* skb);
int ip_append_data(sock* sk, flowi4* fl4,
                   int getfrag(void* from, char* to, int offset, int len, int odd, sk_buff* skb), void* from,
                   int len, int protolen, ipcm_cookie* ipc, rtable** rt, unsigned int flags);
sk_buff* __ip_make_skb(sock* sk, flowi4* fl4, sk_buff_head* queue, inet_cork* cork);
int ip_send_skb(net* net, sk_buff* skb);
int ip_push_pending_frames(sock* sk, flowi4* fl4);
void ip_flush_pending_frames(sock* sk);
ssize_t ip_append_page(sock* sk, flowi4* fl4, page* page, int offset, size_t size, int flags);

// A reply sent without a socket of its own (TCP's resets and
// acknowledgements): the data, a checksum to fold in at csumoffset (in
// 16-bit words, -1 for none), the bound device and TOS.
struct ip_reply_arg {
    kvec iov[1];
    int flags;
    __wsum csum;
    int csumoffset;
    int bound_dev_if;
    u8 tos;
};
#define IP_REPLY_ARG_NOSRCCHECK 1
int ip_reply_glue_bits(void* dptr, char* to, int offset, int len, int odd, sk_buff* skb);
void ip_send_unicast_reply(net* net, sk_buff* skb, u32 daddr, u32 saddr, const ip_reply_arg* arg, unsigned int len);
int ip_unicast_reply_init(void);
sk_buff* ip_make_skb(sock* sk, flowi4* fl4,
                     int getfrag(void* from, char* to, int offset, int len, int odd, sk_buff* skb), void* from,
                     int length, int transhdrlen, ipcm_cookie* ipc, rtable** rtp, unsigned int flags);
static inline sk_buff* ip_finish_skb(sock* sk, flowi4* fl4)
{
    return __ip_make_skb(sk, fl4, &sk->sk_write_queue, &inet_sk(sk)->cork.base);
}
void ip_init(void);

// Fragment reassembly.
int ip_defrag(sk_buff* skb, u32 user);
sk_buff* ip_check_defrag(sk_buff* skb, u32 user);
int ip_frag_nqueues(net* net);
int ip_frag_mem(net* net);
void ipfrag_init(void);
// Creates /proc/net/sockstat for each namespace.
int ip_misc_proc_init(void);
enum ip_defrag_users {
    IP_DEFRAG_LOCAL_DELIVER,
    IP_DEFRAG_CALL_RA_CHAIN,
    IP_DEFRAG_CONNTRACK_IN,
    IP_DEFRAG_VS_IN = 196610,
    IP_DEFRAG_VS_OUT,
    IP_DEFRAG_VS_FWD,
    IP_DEFRAG_AF_PACKET,
    IP_DEFRAG_MACVLAN,
};
static_assert(IP_DEFRAG_AF_PACKET == 0x30005);

// Options.
void ip_options_build(sk_buff* skb, ip_options* opt, u32 daddr, rtable* rt, int is_frag);
int ip_options_echo(ip_options* dopt, sk_buff* skb);
void ip_options_fragment(sk_buff* skb);
int ip_options_compile(net* net, ip_options* opt, sk_buff* skb);
int ip_options_get(net* net, ip_options_rcu** optp, unsigned char* data, int optlen);
int ip_options_get_from_user(net* net, ip_options_rcu** optp, unsigned char* data, int optlen);
void ip_options_undo(ip_options* opt);
void ip_forward_options(sk_buff* skb);
int ip_options_rcv_srr(sk_buff* skb);

// Socket options and control messages.
void ipv4_pktinfo_prepare(sk_buff* skb);
void ip_cmsg_recv(msghdr* msg, sk_buff* skb);
int ip_cmsg_send(net* net, msghdr* msg, ipcm_cookie* ipc);
int ip_setsockopt(sock* sk, int level, int optname, char* optval, unsigned int optlen);
int ip_getsockopt(sock* sk, int level, int optname, char* optval, int* optlen);
int ip_ra_control(sock* sk, unsigned char on, void (*destructor)(sock*));
int ip_recv_error(sock* sk, msghdr* msg, int len);
void ip_icmp_error(sock* sk, sk_buff* skb, int err, u16 port, u32 info, u8* payload);
void ip_local_error(sock* sk, int err, u32 daddr, u16 dport, u32 info);
}

#define IPCB(skb) (reinterpret_cast<inet_skb_parm*>((skb)->cb))
#define IP_INC_STATS(net, field) SNMP_INC_STATS64((net)->mib.ip_statistics, field)
#define IP_INC_STATS_BH(net, field) SNMP_INC_STATS64_BH((net)->mib.ip_statistics, field)
#define IP_ADD_STATS(net, field, val) SNMP_ADD_STATS64((net)->mib.ip_statistics, field, val)
#define IP_ADD_STATS_BH(net, field, val) SNMP_ADD_STATS64_BH((net)->mib.ip_statistics, field, val)
#define IP_UPD_PO_STATS(net, field, val) SNMP_UPD_PO_STATS64((net)->mib.ip_statistics, field, val)
#define IP_UPD_PO_STATS_BH(net, field, val) SNMP_UPD_PO_STATS64_BH((net)->mib.ip_statistics, field, val)
#define ICMP_INC_STATS(net, field) SNMP_INC_STATS((net)->mib.icmp_statistics, field)
#define ICMP_INC_STATS_BH(net, field) SNMP_INC_STATS_BH((net)->mib.icmp_statistics, field)
#define ICMPMSGIN_INC_STATS_BH(net, type) atomic_long_inc(&(net)->mib.icmpmsg_statistics->mibs[(type) & 0xff])
#define ICMPMSGOUT_INC_STATS(net, type) \
    atomic_long_inc(&(net)->mib.icmpmsg_statistics->mibs[0x100 + ((type) & 0xff)])
#define UDP_INC_STATS_BH(net, field, is_udplite)                                              \
    do {                                                                                      \
        if (is_udplite)                                                                       \
            SNMP_INC_STATS_BH((net)->mib.udplite_statistics, field);                          \
        else                                                                                  \
            SNMP_INC_STATS_BH((net)->mib.udp_statistics, field);                              \
    } while (0)
#define UDP_INC_STATS_USER(net, field, is_udplite)                                            \
    do {                                                                                      \
        if (is_udplite)                                                                       \
            SNMP_INC_STATS_USER((net)->mib.udplite_statistics, field);                        \
        else                                                                                  \
            SNMP_INC_STATS_USER((net)->mib.udp_statistics, field);                            \
    } while (0)

// Header checksum over ihl 32-bit words.
static inline __sum16 ip_fast_csum(const void* iph, unsigned int ihl) { return csum_fold(csum_partial(iph, ihl * 4, 0)); }
static inline __wsum csum_tcpudp_nofold(u32 saddr, u32 daddr, unsigned short len, unsigned short proto, __wsum sum)
{
    u64 s = (u64)sum + saddr + daddr + htons(proto) + htons(len);
    s = (s & 0xffffffff) + (s >> 32);
    s = (s & 0xffffffff) + (s >> 32);
    return (__wsum)s;
}
static inline __sum16 csum_tcpudp_magic(u32 saddr, u32 daddr, unsigned short len, unsigned short proto, __wsum sum)
{
    return csum_fold(csum_tcpudp_nofold(saddr, daddr, len, proto, sum));
}
static inline __wsum csum_add(__wsum csum, __wsum addend)
{
    u32 res = csum + addend;
    return res + (res < addend);
}
static inline __wsum csum_sub(__wsum csum, __wsum addend) { return csum_add(csum, ~addend); }
static inline __wsum csum_unfold(__sum16 n) { return (__wsum)n; }
static inline __wsum csum_block_add(__wsum csum, __wsum csum2, int offset)
{
    u32 sum = csum2;
    if (offset & 1)
        sum = ((sum & 0xFF00FF) << 8) + ((sum >> 8) & 0xFF00FF);
    return csum_add(csum, sum);
}
static inline __wsum csum_block_sub(__wsum csum, __wsum csum2, int offset)
{
    u32 sum = ~csum2;
    if (offset & 1)
        sum = ((sum & 0xFF00FF) << 8) + ((sum >> 8) & 0xFF00FF);
    return csum_add(csum, sum);
}
static inline void csum_replace2(__sum16* sum, u16 from, u16 to)
{
    *sum = csum_fold(csum_add(csum_add(~csum_unfold(*sum), ~(u32)from), (u32)to));
}
static inline void ip_decrease_ttl(iphdr* iph)
{
    u32 check = (u32)iph->check;
    check += (u32)htons(0x0100);
    iph->check = (u16)(check + (check >= 0xFFFF));
    --iph->ttl;
}
static inline bool ip_is_fragment(const iphdr* iph) { return (iph->frag_off & htons(IP_MF | IP_OFFSET)) != 0; }
static inline bool ip_dont_fragment(sock* sk, dst_entry* dst)
{
    return inet_sk(sk)->pmtudisc == IP_PMTUDISC_DO ||
           (inet_sk(sk)->pmtudisc == IP_PMTUDISC_WANT && !dst_metric_locked(dst, RTAX_MTU));
}
static inline unsigned int ip_skb_dst_mtu(const sk_buff* skb)
{
    sock* sk = skb->sk;
    if (sk && inet_sk(sk)->pmtudisc == IP_PMTUDISC_PROBE)
        return skb_dst(skb)->dev->mtu;
    return dst_mtu(skb_dst(skb));
}
static inline void ip_select_ident(sk_buff* skb, sock* sk)
{
    iphdr* iph = ip_hdr(skb);
    if (iph->frag_off & htons(IP_DF)) {
        // Only needed to keep datagrams with the don't-fragment bit apart;
        // a connected socket numbers its own.
        if (sk && inet_sk(sk)->inet_daddr) {
            iph->id = htons(inet_sk(sk)->inet_id);
            inet_sk(sk)->inet_id++;
        } else {
            iph->id = 0;
        }
    } else {
        __ip_select_ident(iph, skb_dst(skb), 0);
    }
}
static inline void ip_select_ident_segs(sk_buff* skb, sock* sk, int segs)
{
    iphdr* iph = ip_hdr(skb);
    if ((iph->frag_off & htons(IP_DF)) && sk && inet_sk(sk)->inet_daddr) {
        iph->id = htons(inet_sk(sk)->inet_id);
        inet_sk(sk)->inet_id += segs;
        return;
    }
    __ip_select_ident(iph, skb_dst(skb), segs - 1);
}
static inline int inet_iif(const sk_buff* skb)
{
    return skb_rtable(skb)->rt_iif ? skb_rtable(skb)->rt_iif : skb->skb_iif;
}
