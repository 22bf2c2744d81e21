// IPv4 routes: the route object packets and sockets hold, and the
// look-ups that produce it.
#pragma once

#include <drelm/types.h>
#include <drelm/in.h>
#include <drelm/ip.h>
#include <drelm/inetdevice.h>
#include <net/dst.h>
#include <net/flow.h>
#include <net/sock.h>
#include <net/ip_fib.h>
#include <drelm/percpu.h>

#define RTCF_DEAD RTNH_F_DEAD
#define RTCF_ONLINK RTNH_F_ONLINK
#define RTCF_NOTIFY 0x00010000
#define RTCF_DIRECTDST 0x00020000
#define RTCF_REDIRECTED 0x00040000
#define RTCF_TPROXY 0x00080000
#define RTCF_FAST 0x00200000
#define RTCF_MASQ 0x00400000
#define RTCF_SNAT 0x00800000
#define RTCF_DOREDIRECT 0x01000000
#define RTCF_DIRECTSRC 0x04000000
#define RTCF_DNAT 0x08000000
#define RTCF_BROADCAST 0x10000000
#define RTCF_MULTICAST 0x20000000
#define RTCF_REJECT 0x40000000
#define RTCF_LOCAL 0x80000000

#define RTO_ONLINK 0x01
#define RT_CONN_FLAGS(sk) (RT_TOS(inet_sk(sk)->tos) | sock_flag(sk, SOCK_LOCALROUTE))
#define RT_TOS(tos) ((tos) & IPTOS_TOS_MASK)
#define RT_FL_TOS(oldflp4) ((oldflp4)->flowi4_tos & (IPTOS_RT_MASK | RTO_ONLINK))
#define IP_MAX_MTU 0xFFF0

extern "C" {
struct netlink_callback;
struct fib_nh;
struct fib_info;
struct in_device;

struct rtable {
    dst_entry dst;
    int rt_genid;
    unsigned int rt_flags;
    u16 rt_type;
    u8 rt_is_input;
    u8 rt_uses_gateway;
    int rt_iif;
    u32 rt_gateway;
    u32 rt_pmtu;
    list_head rt_uncached;
};

struct ip_rt_acct {
    u32 o_bytes;
    u32 o_packets;
    u32 i_bytes;
    u32 i_packets;
};

struct rt_cache_stat {
    unsigned int in_hit;
    unsigned int in_slow_tot;
    unsigned int in_slow_mc;
    unsigned int in_no_route;
    unsigned int in_brd;
    unsigned int in_martian_dst;
    unsigned int in_martian_src;
    unsigned int out_hit;
    unsigned int out_slow_tot;
    unsigned int out_slow_mc;
    unsigned int gc_total;
    unsigned int gc_ignored;
    unsigned int gc_goal_miss;
    unsigned int gc_dst_overflow;
    unsigned int in_hlist_search;
    unsigned int out_hlist_search;
};
DECLARE_PER_CPU(rt_cache_stat, rt_cache_stats);
#define RT_CACHE_STAT_INC(field) this_cpu_inc(rt_cache_stats.field)

extern dst_ops ipv4_dst_ops;

int ip_rt_init(void);
void rt_cache_flush(net* net);
void rt_flush_dev(net_device* dev);
rtable* __ip_route_output_key(net* net, flowi4* flp);
rtable* ip_route_output_flow(net* net, flowi4* flp, sock* sk);
dst_entry* ipv4_blackhole_route(net* net, dst_entry* dst_orig);
int ip_route_input_noref(sk_buff* skb, u32 dst, u32 src, u8 tos, net_device* devin);
void ipv4_update_pmtu(sk_buff* skb, net* net, u32 mtu, int oif, u32 mark, u8 protocol, int flow_flags);
void ipv4_sk_update_pmtu(sk_buff* skb, sock* sk, u32 mtu);
void ipv4_redirect(sk_buff* skb, net* net, int oif, u32 mark, u8 protocol, int flow_flags);
void ipv4_sk_redirect(sk_buff* skb, sock* sk);
void ip_rt_send_redirect(sk_buff* skb);
void ip_rt_multicast_event(in_device* in_dev);
// The route request of SIOCADDRT and SIOCDELRT.
struct rtentry {
    unsigned long rt_pad1;
    sockaddr rt_dst;
    sockaddr rt_gateway;
    sockaddr rt_genmask;
    unsigned short rt_flags;
    short rt_pad2;
    unsigned long rt_pad3;
    void* rt_pad4;
    short rt_metric;
    char* rt_dev;
    unsigned long rt_mtu;
    unsigned long rt_window;
    unsigned short rt_irtt;
};
static constexpr unsigned short RTF_UP = 0x0001, RTF_GATEWAY = 0x0002, RTF_HOST = 0x0004, RTF_REJECT = 0x0200,
                         RTF_MTU = 0x0020, RTF_WINDOW = 0x0080, RTF_IRTT = 0x0100;

void ip_rt_get_source(u8* src, sk_buff* skb, rtable* rt);
int ip_rt_dump(sk_buff* skb, netlink_callback* cb);
void __ip_select_ident(struct iphdr* iph, dst_entry* dst, int more);
int rt_genid_ipv4(net* net);
void rt_genid_bump_ipv4(net* net);
extern int ip_rt_min_pmtu;
extern int ip_rt_mtu_expires;
extern int ip_rt_min_advmss;
extern int ip_rt_redirect_number;
extern int ip_rt_redirect_load;
extern int ip_rt_redirect_silence;
extern int ip_rt_error_cost;
extern int ip_rt_error_burst;
extern int ip_rt_gc_timeout;
extern int ip_rt_gc_interval;
extern int ip_rt_gc_min_interval;
extern int ip_rt_gc_elasticity;
extern int ip_rt_max_size;
int ipv4_sysctl_rtcache_flush(struct ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
}

extern "C" const u8 ip_tos2prio[16];
static inline u8 rt_tos2priority(u8 tos) { return ip_tos2prio[IPTOS_TOS(tos) >> 1]; }

static inline rtable* skb_rtable(const sk_buff* skb) { return reinterpret_cast<rtable*>(skb_dst(skb)); }
static inline void ip_rt_put(rtable* rt) { dst_release(&rt->dst); }
static inline bool rt_is_input_route(const rtable* rt) { return rt->rt_is_input != 0; }
static inline bool rt_is_output_route(const rtable* rt) { return rt->rt_is_input == 0; }
static inline u32 rt_nexthop(const rtable* rt, u32 daddr) { return rt->rt_gateway ? rt->rt_gateway : daddr; }
static inline rtable* ip_route_output_key(net* net, flowi4* flp) { return ip_route_output_flow(net, flp, nullptr); }
static inline rtable* ip_route_output_ports(net* net, flowi4* fl4, sock* sk, u32 daddr, u32 saddr, u16 dport,
                                            u16 sport, u8 proto, u8 tos, int oif)
{
    flowi4_init_output(fl4, oif, sk ? sk->sk_mark : 0, tos, RT_SCOPE_UNIVERSE, proto, 0, daddr, saddr, dport, sport);
    return ip_route_output_flow(net, fl4, sk);
}
static inline int ip_route_input(sk_buff* skb, u32 dst, u32 src, u8 tos, net_device* devin)
{
    rcu_read_lock();
    int err = ip_route_input_noref(skb, dst, src, tos, devin);
    if (!err)
        skb_dst_force(skb);
    rcu_read_unlock();
    return err;
}
static inline int ip4_dst_hoplimit(const dst_entry* dst)
{
    int hoplimit = dst_metric_raw(dst, RTAX_HOPLIMIT);
    return hoplimit ? hoplimit : 64;
}
