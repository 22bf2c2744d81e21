// IPv4 routes: the route objects built from FIB results for input and
// output, their cache in the next hops, validity by generation, path MTU,
// the route operations the neighbour and destination layers call, and the
// route ioctls and messages.
#include <net/xfrm.h>
#include <net/route.h>
#include <net/arp.h>
#include <net/icmp.h>
#include <net/inetpeer.h>
#include <net/igmp.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/neighbour.h>
#include <net/rtnetlink.h>
#include <drelm/jhash.h>
#include <drelm/printk.h>
#include <drelm/random.h>
#include <drelm/slab.h>
#include <drelm/bottom_half.h>
#include <drelm/cpumask.h>
#include <drelm/percpu.h>
#include <drelm/proc_fs.h>
#include <drelm/seq_file.h>
#include <drelm/sysctl.h>
#include <drelm/export.h>

extern "C" {
// Lowest path MTU that is accepted, 552 bytes; smaller reports are raised to it in
// __ip_rt_update_pmtu.
int ip_rt_min_pmtu = 512 + 20 + 20;
// Lifetime of a learned path MTU: ten minutes, in jiffies.
int ip_rt_mtu_expires = 10 * 60 * HZ;
int ip_rt_min_advmss = 256;
// These three pace ip_rt_send_redirect: after nine redirects it stops, the wait between them
// doubles from the base ip_rt_redirect_load, and the count restarts after a pause of
// ip_rt_redirect_silence. With HZ = 1000 the base is 20 jiffies and the pause 20 << 10 = 20480,
// about 20 seconds.
int ip_rt_redirect_number = 9;
int ip_rt_redirect_load = HZ / 50;
int ip_rt_redirect_silence = (HZ / 50) << (9 + 1);
// Tokens are jiffies: one ICMP error costs a second's worth and at most five seconds' worth can be
// saved, so ip_error allows a burst of five and then one per second for each sender.
int ip_rt_error_cost = HZ;
int ip_rt_error_burst = 5 * HZ;
int ip_rt_gc_timeout = 300 * HZ;
// Kept for the tunables' files; routes live in the next hops and are not
// collected by these.
int ip_rt_gc_interval = 60 * HZ;
int ip_rt_gc_min_interval = HZ / 2;
int ip_rt_gc_elasticity = 8;
int ip_rt_max_size;
DEFINE_PER_CPU(rt_cache_stat, rt_cache_stats);

// Queueing priorities by TOS: best effort, filler, bulk, interactive.
const u8 ip_tos2prio[16] = {0, 0, 0, 0, 2, 2, 2, 2, 6, 6, 6, 6, 4, 4, 4, 4};
}

namespace {

// Current generation. A route stores the value it was built under and is stale once the two
// differ, so a flush is one increment and no route has to be visited.
atomic_t rt_genid_v4;
DEFINE_SPINLOCK(rt_uncached_lock);
// Routes that no next hop or exception caches, guarded by rt_uncached_lock. rt_flush_dev needs the
// list to find them when their device goes away.
LIST_HEAD(rt_uncached_list);
// Serializes changes to the exceptions of all next hops; find_exception reads them without it.
DEFINE_SPINLOCK(fnhe_lock);

// Identifiers for destinations without a peer entry.
DEFINE_SPINLOCK(ip_fb_id_lock);
// Last value produced by the fallback in __ip_select_ident, fed into the next one. It and the
// secret are guarded by ip_fb_id_lock.
u32 ip_fallback_id;
u32 ip_fallback_secret;
bool ip_fallback_secret_set;

u32* ipv4_cow_metrics(dst_entry*, unsigned long)
{
    // Routes share their record's metrics; writable copies are not made.
    WARN_ON(1);
    return nullptr;
}

// Compares for inequality rather than order, so the generation counter may wrap.
bool rt_is_expired(const rtable* rth) { return rth->rt_genid != rt_genid_ipv4(dev_net(rth->dst.dev)); }

dst_entry* ipv4_dst_check(dst_entry* dst, u32)
{
    // A killed route (learned path MTU, redirect) must be looked up again.
    if (dst->obsolete == DST_OBSOLETE_KILL || rt_is_expired(reinterpret_cast<rtable*>(dst)))
        return nullptr;
    return dst;
}

// A configured metric wins. Otherwise the device MTU less 40 bytes of IP and TCP headers is
// clamped to the range from ip_rt_min_advmss to 65495. Example: MTU 1500 gives 1460, and MTU 200
// gives 160, which is raised to 256.
unsigned int ipv4_default_advmss(const dst_entry* dst)
{
    if (unsigned int metric = dst_metric_raw(dst, RTAX_ADVMSS))
        return metric;
    unsigned int advmss = dst->dev->mtu - 40;
    if (advmss < (unsigned int)ip_rt_min_advmss)
        advmss = ip_rt_min_advmss;
    if (advmss > 65535 - 40)
        advmss = 65535 - 40;
    return advmss;
}

// Order of preference: a learned path MTU that has not expired, the route's MTU metric, then the
// device MTU capped at IP_MAX_MTU.
unsigned int ipv4_mtu(const dst_entry* dst)
{
    auto* rt = reinterpret_cast<const rtable*>(dst);
    unsigned int mtu = rt->rt_pmtu;
    if (!mtu || time_after_eq(jiffies, rt->dst.expires))
        mtu = dst_metric_raw(dst, RTAX_MTU);
    if (mtu)
        return mtu;
    mtu = dst->dev->mtu;
    if (dst_metric_locked(dst, RTAX_MTU)) {
        // With the metric locked but no value set, a route through a gateway falls back to 576 at
        // most, because path MTU discovery will not adjust it.
        if (rt->rt_uses_gateway && mtu > 576)
            mtu = 576;
    }
    return mtu < IP_MAX_MTU ? mtu : IP_MAX_MTU;
}

// Called when a user of the route suspects it. A route that is obsolete, redirected or has an
// expiry set is given up: the caller's reference is dropped and null tells it to look up again.
// Otherwise the same pointer returns with its reference intact.
dst_entry* ipv4_negative_advice(dst_entry* dst)
{
    auto* rt = reinterpret_cast<rtable*>(dst);
    if (rt && (dst->obsolete > 0 || (rt->rt_flags & RTCF_REDIRECTED) || rt->dst.expires)) {
        ip_rt_put(rt);
        return nullptr;
    }
    return dst;
}

void ipv4_link_failure(sk_buff* skb)
{
    icmp_send(skb, ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 0);
    rtable* rt = skb_rtable(skb);
    // Expiry is brought forward to now and not pushed back if it has already passed.
    // ipv4_negative_advice then gives the route up, and ipv4_mtu stops using its learned MTU.
    if (rt && (!rt->dst.expires || time_after(rt->dst.expires, jiffies)))
        rt->dst.expires = jiffies;
}

// A route that left a next-hop slot or an exception may still be in use by
// packets that carry it without a reference: it goes after a grace period.
void dst_rcu_free(rcu_head* head)
{
    dst_free(container_of(head, dst_entry, rcu_head));
}

// Accepts null, so callers can pass whatever a slot held before.
void rt_free_deferred(rtable* rt)
{
    if (rt)
        call_rcu_sched(&rt->dst.rcu_head, dst_rcu_free);
}

u32 fnhe_hashfun(u32 daddr)
{
    u32 hval = daddr;
    hval ^= (hval >> 11) ^ (hval >> 22);
    return hval & (FNHE_HASH_SIZE - 1);
}

// Looks for what was learned about one destination behind this next hop. The walk takes no lock,
// and an entry may be reassigned to another destination after it is returned, which is why
// rt_bind_exception compares the address again under fnhe_lock.
fib_nh_exception* find_exception(fib_nh* nh, u32 daddr)
{
    fnhe_hash_bucket* hash = nh->nh_exceptions;
    if (!hash)
        return nullptr;
    for (fib_nh_exception* fnhe = hash[fnhe_hashfun(daddr)].chain; fnhe; fnhe = fnhe->fnhe_next)
        if (fnhe->fnhe_daddr == daddr)
            return fnhe;
    return nullptr;
}

// Records a new gateway or path MTU for one destination. For a known destination a zero gw or pmtu
// leaves the stored value alone, so a redirect does not wipe a learned MTU or the other way round.
// If memory runs out nothing is recorded and the caller is not told.
void update_or_create_fnhe(fib_nh* nh, u32 daddr, u32 gw, u32 pmtu, unsigned long expires)
{
    spin_lock_bh(&fnhe_lock);
    fnhe_hash_bucket* hash = nh->nh_exceptions;
    if (!hash) {
        // The table is created on the first exception. GFP_ATOMIC is needed because a spinlock is
        // held.
        hash = static_cast<fnhe_hash_bucket*>(kzalloc(FNHE_HASH_SIZE * sizeof(fnhe_hash_bucket), GFP_ATOMIC));
        if (!hash)
            goto out;
        nh->nh_exceptions = hash;
    }
    {
        fnhe_hash_bucket* bucket = &hash[fnhe_hashfun(daddr)];
        fib_nh_exception* fnhe = nullptr;
        int depth = 0;
        for (fib_nh_exception* f = bucket->chain; f; f = f->fnhe_next, depth++) {
            if (f->fnhe_daddr == daddr) {
                fnhe = f;
                break;
            }
        }
        if (fnhe) {
            if (gw)
                fnhe->fnhe_gw = gw;
            if (pmtu) {
                fnhe->fnhe_pmtu = pmtu;
                fnhe->fnhe_expires = expires;
            }
        } else {
            // depth is the full length of the chain here, as no entry matched. A chain therefore
            // stops growing at FNHE_RECLAIM_DEPTH + 1 entries.
            if (depth > FNHE_RECLAIM_DEPTH) {
                // A full chain: the least recently used destination gives
                // way, so that reports for many hosts cannot grow it.
                fnhe = bucket->chain;
                for (fib_nh_exception* f = fnhe->fnhe_next; f; f = f->fnhe_next)
                    if (time_before(f->fnhe_stamp, fnhe->fnhe_stamp))
                        fnhe = f;
                // The cached route belongs to the old destination and must not be found under the
                // new one. Packets may still use it, hence the deferred free.
                rt_free_deferred(fnhe->fnhe_rth);
                fnhe->fnhe_rth = nullptr;
            } else {
                fnhe = static_cast<fib_nh_exception*>(kzalloc(sizeof(*fnhe), GFP_ATOMIC));
                if (!fnhe)
                    goto out;
                fnhe->fnhe_next = bucket->chain;
                rcu_assign_pointer(bucket->chain, fnhe);
            }
            fnhe->fnhe_daddr = daddr;
            fnhe->fnhe_gw = gw;
            fnhe->fnhe_pmtu = pmtu;
            fnhe->fnhe_expires = expires;
        }
        // The stamp is also refreshed when a route is bound, so it shows last use and decides
        // which entry is reclaimed.
        fnhe->fnhe_stamp = jiffies;
    }
out:
    spin_unlock_bh(&fnhe_lock);
}

// Takes a reported path MTU for the flow's destination. It is ignored if the metric is locked or
// the device MTU is already smaller. Example: on a 1500-byte device a report of 300 is stored as
// 552. The exception in the next hop is what lasts; the change to rt just makes current users
// notice.
void __ip_rt_update_pmtu(rtable* rt, flowi4* fl4, u32 mtu)
{
    dst_entry* dst = &rt->dst;
    if (dst_metric_locked(dst, RTAX_MTU))
        return;
    if (dst->dev->mtu < mtu)
        return;
    if (mtu < (u32)ip_rt_min_pmtu)
        mtu = ip_rt_min_pmtu;
    if (!rt->rt_pmtu) {
        // Its users look the route up again and find the exception.
        dst->obsolete = DST_OBSOLETE_KILL;
    } else {
        rt->rt_pmtu = mtu;
        // 0 in expires means no expiry, so a sum that wraps to 0 is stored as 1.
        dst->expires = max(1ul, jiffies + ip_rt_mtu_expires);
    }
    // The lookup result points into FIB data that is protected by RCU, so the section has to span
    // the use of the next hop as well.
    rcu_read_guard rcu;
    fib_result res;
    if (fib_lookup(dev_net(dst->dev), fl4, &res) == 0)
        update_or_create_fnhe(&FIB_RES_NH(res), fl4->daddr, 0, mtu, jiffies + ip_rt_mtu_expires);
}

// The flow a packet (its IPv4 header at the network header) or a socket
// stands for; a socket's own settings take precedence.
void build_hdr_flow(flowi4* fl4, const sk_buff* skb, const iphdr* iph, const sock* sk)
{
    int oif = skb->dev ? skb->dev->ifindex : 0;
    u8 tos = RT_TOS(iph->tos);
    u8 prot = iph->protocol;
    u32 mark = skb->mark;
    // Addresses still come from the packet header; device, mark, TOS and protocol are the
    // socket's, so that the lookup picks the same route as the socket's own sends.
    if (sk) {
        const inet_sock* inet = inet_sk(sk);
        oif = sk->sk_bound_dev_if;
        mark = sk->sk_mark;
        tos = RT_CONN_FLAGS(sk);
        prot = inet->hdrincl ? IPPROTO_RAW : sk->sk_protocol;
    }
    flowi4_init_output(fl4, oif, mark, tos, RT_SCOPE_UNIVERSE, prot, 0, iph->daddr, iph->saddr, 0, 0);
}

void build_skb_flow(flowi4* fl4, const sk_buff* skb, const sock* sk) { build_hdr_flow(fl4, skb, ip_hdr(skb), sk); }

void build_sk_flow(flowi4* fl4, const sock* sk)
{
    const inet_sock* inet = inet_sk(sk);
    const ip_options_rcu* inet_opt = rcu_dereference(inet->inet_opt);
    u32 daddr = inet->inet_daddr;
    // With a source route the socket's packets are routed to the first hop, so the flow names that
    // hop and not the final destination.
    if (inet_opt && inet_opt->opt.srr)
        daddr = inet_opt->opt.faddr;
    flowi4_init_output(fl4, sk->sk_bound_dev_if, sk->sk_mark, RT_CONN_FLAGS(sk), RT_SCOPE_UNIVERSE,
                       inet->hdrincl ? IPPROTO_RAW : sk->sk_protocol, inet_sk_flowi_flags(sk), daddr,
                       inet->inet_saddr, 0, 0);
}

void ip_rt_build_flow_key(flowi4* fl4, const sock* sk, const sk_buff* skb)
{
    if (skb)
        build_skb_flow(fl4, skb, sk);
    else
        build_sk_flow(fl4, sk);
}

void ip_rt_update_pmtu(dst_entry* dst, sock* sk, sk_buff* skb, u32 mtu)
{
    flowi4 fl4;
    // build_sk_flow reads the socket's options through rcu_dereference. The flow holds plain
    // copies, so the section can end before the update.
    rcu_read_lock();
    ip_rt_build_flow_key(&fl4, sk, skb);
    rcu_read_unlock();
    __ip_rt_update_pmtu(reinterpret_cast<rtable*>(dst), &fl4, mtu);
}

// Applies an ICMP redirect: ip_hdr(skb) is the redirect's own header, so its source is the router
// that sent it, and fl4 describes the redirected traffic. The new gateway goes into the next hop's
// exceptions. The caller must be in an RCU read section for in_dev.
void __ip_do_redirect(rtable* rt, sk_buff* skb, flowi4* fl4, bool kill_route)
{
    u32 new_gw = icmp_hdr(skb)->un.gateway;
    u32 old_gw = ip_hdr(skb)->saddr;
    net_device* dev = skb->dev;
    switch (icmp_hdr(skb)->code & 7) {
    case ICMP_REDIR_NET:
    case ICMP_REDIR_NETTOS:
    case ICMP_REDIR_HOST:
    case ICMP_REDIR_HOSTTOS:
        break;
    default:
        return;
    }
    // Only the gateway this route currently uses may redirect its traffic.
    if (rt->rt_gateway != old_gw)
        return;
    in_device* in_dev = __in_dev_get_rcu(dev);
    if (!in_dev)
        return;
    // Refuses a redirect back to the same router, to an address that cannot be a gateway, or on an
    // interface configured not to accept redirects.
    if (new_gw == old_gw || !IN_DEV_RX_REDIRECTS(in_dev) || ipv4_is_multicast(new_gw) ||
        ipv4_is_lbcast(new_gw) || ipv4_is_zeronet(new_gw))
        goto reject_redirect;
    if (!IN_DEV_SHARED_MEDIA(in_dev)) {
        // Without shared media the new gateway must be on the same subnet as the old one, since it
        // could not be reached directly otherwise. With shared media it is enough that the address
        // is unicast.
        if (!inet_addr_onlink(in_dev, new_gw, old_gw))
            goto reject_redirect;
        if (IN_DEV_SEC_REDIRECTS(in_dev) && ip_fib_check_default(new_gw, dev))
            goto reject_redirect;
    } else if (inet_addr_type(dev_net(dev), new_gw) != RTN_UNICAST) {
        goto reject_redirect;
    }
    {
        neighbour* n = __ipv4_neigh_lookup(rt->dst.dev, new_gw);
        if (!n)
            n = neigh_create(&arp_tbl, &new_gw, rt->dst.dev);
        if (!IS_ERR(n)) {
            // An unresolved gateway is probed and nothing is recorded yet. The route keeps its old
            // gateway, and a later redirect can take effect once the neighbour is valid.
            if (!(n->nud_state & NUD_VALID)) {
                neigh_event_send(n, nullptr);
            } else {
                fib_result res;
                if (fib_lookup(dev_net(dev), fl4, &res) == 0) {
                    fib_nh* nh = &FIB_RES_NH(res);
                    // The zero pmtu leaves a path MTU learned earlier for this destination
                    // untouched.
                    update_or_create_fnhe(nh, fl4->daddr, new_gw, 0, 0);
                }
                // The holder of a cached route has to look it up again to see the exception.
                // ipv4_redirect passes false, as its route comes from a lookup of its own.
                if (kill_route)
                    rt->dst.obsolete = DST_OBSOLETE_KILL;
                call_netevent_notifiers(NETEVENT_NEIGH_UPDATE, n);
            }
            neigh_release(n);
        }
    }
    return;
reject_redirect:
    // Refused redirects are dropped without a word.
    return;
}

void ip_do_redirect(dst_entry* dst, sock*, sk_buff* skb)
{
    auto* rt = reinterpret_cast<rtable*>(dst);
    // skb->data is the header quoted in the redirect, so the flow describes the packet that was
    // redirected and not the ICMP message.
    const iphdr* iph = reinterpret_cast<const iphdr*>(skb->data);
    flowi4 fl4;
    flowi4_init_output(&fl4, skb->dev->ifindex, skb->mark, RT_TOS(iph->tos), RT_SCOPE_UNIVERSE, iph->protocol, 0,
                       iph->daddr, iph->saddr, 0, 0);
    __ip_do_redirect(rt, skb, &fl4, true);
}

void ipv4_dst_destroy(dst_entry* dst)
{
    auto* rt = reinterpret_cast<rtable*>(dst);
    // rt_dst_alloc makes the link point to itself, so a route that was not put on the uncached
    // list is recognized here and needs no lock.
    if (!list_empty(&rt->rt_uncached)) {
        spin_lock_bh(&rt_uncached_lock);
        list_del(&rt->rt_uncached);
        spin_unlock_bh(&rt_uncached_lock);
    }
}

// Chooses the address to resolve: the route's gateway, else the packet's destination, else daddr.
// A cached on-link route keeps rt_gateway at 0 and serves many hosts, so the packet has to supply
// the address. A missing entry is created, and that can return an error pointer.
neighbour* ipv4_neigh_lookup(const dst_entry* dst, sk_buff* skb, const void* daddr)
{
    auto* rt = reinterpret_cast<const rtable*>(dst);
    net_device* dev = dst->dev;
    const u32* pkey = static_cast<const u32*>(daddr);
    if (rt->rt_gateway)
        pkey = &rt->rt_gateway;
    else if (skb)
        pkey = &ip_hdr(skb)->daddr;
    neighbour* n = __ipv4_neigh_lookup(dev, *pkey);
    if (n)
        return n;
    return neigh_create(&arp_tbl, pkey, dev);
}

// Output handler of routes meant for receiving. Reaching it means a packet was sent over such a
// route; it is logged and dropped.
int ip_rt_bug(sk_buff* skb)
{
    printk(KERN_DEBUG "%s: %pI4 -> %pI4, %s\n", __func__, &ip_hdr(skb)->saddr, &ip_hdr(skb)->daddr,
           skb->dev ? skb->dev->name : "?");
    kfree_skb(skb);
    WARN_ON(1);
    return 0;
}

// Packets that match an unreachable route: an ICMP error when this host
// forwards, limited per sender by a token bucket in its peer entry.
int ip_error(sk_buff* skb)
{
    in_device* in_dev = __in_dev_get_rcu(skb->dev);
    rtable* rt = skb_rtable(skb);
    net* n = dev_net(rt->dst.dev);
    int code;
    // A host that does not forward sends no ICMP error here; it counts the packet and drops it.
    if (!in_dev || !IN_DEV_FORWARD(in_dev)) {
        switch (rt->dst.error) {
        case EHOSTUNREACH:
            IP_INC_STATS_BH(n, IPSTATS_MIB_INADDRERRORS);
            break;
        case ENETUNREACH:
            IP_INC_STATS_BH(n, IPSTATS_MIB_INNOROUTES);
            break;
        }
        goto out;
    }
    switch (rt->dst.error) {
    case EHOSTUNREACH:
        code = ICMP_HOST_UNREACH;
        break;
    case ENETUNREACH:
        code = ICMP_NET_UNREACH;
        IP_INC_STATS_BH(n, IPSTATS_MIB_INNOROUTES);
        break;
    case EACCES:
        code = ICMP_PKT_FILTERED;
        break;
    default:
        goto out;
    }
    {
        bool send = true;
        // Without a peer entry there is no bucket to charge, and the error goes out unlimited.
        if (inet_peer* peer = inet_getpeer_v4(ip_hdr(skb)->saddr, 1)) {
            u32 now = (u32)jiffies;
            // The bucket gains one token per jiffy since the last visit. Unsigned subtraction
            // gives the right difference across a wrap of the 32-bit clock. Example with HZ =
            // 1000: after 10 quiet seconds 10000 tokens are cut to 5000, and one error leaves
            // 4000.
            peer->tokens += now - peer->token_time;
            if (peer->tokens > (u32)ip_rt_error_burst)
                peer->tokens = ip_rt_error_burst;
            peer->token_time = now;
            if (peer->tokens >= (u32)ip_rt_error_cost)
                peer->tokens -= ip_rt_error_cost;
            else
                send = false;
            inet_putpeer(peer);
        }
        if (send)
            icmp_send(skb, ICMP_DEST_UNREACH, code, 0);
    }
out:
    kfree_skb(skb);
    return 0;
}

// The route starts with one reference, held by the caller. DST_OBSOLETE_FORCE_CHK makes users of a
// stored route go through ipv4_dst_check, which is how a new generation reaches them. Without
// will_cache it is marked DST_NOCACHE, so that its last release disposes of it.
rtable* rt_dst_alloc(net_device* dev, bool nopolicy, bool noxfrm, bool will_cache)
{
    auto* rt = static_cast<rtable*>(dst_alloc(&ipv4_dst_ops, dev, 1, DST_OBSOLETE_FORCE_CHK,
                                              DST_HOST | (nopolicy ? DST_NOPOLICY : 0) | (noxfrm ? DST_NOXFRM : 0) |
                                                  (will_cache ? 0 : DST_NOCACHE)));
    if (rt)
        INIT_LIST_HEAD(&rt->rt_uncached);
    return rt;
}

void rt_add_uncached_list(rtable* rt)
{
    spin_lock_bh_guard g(&rt_uncached_lock);
    list_add_tail(&rt->rt_uncached, &rt_uncached_list);
}

// Accepts null. A killed route has another obsolete value, and a stale one an old generation;
// either way the slot's content is not reused.
bool rt_cache_valid(const rtable* rt)
{
    return rt && rt->dst.obsolete == DST_OBSOLETE_FORCE_CHK && !rt_is_expired(rt);
}

// Puts a route into the next hop: one slot for input, one per CPU for output. The swap succeeds
// only if the slot has not changed since it was read. On false another CPU was faster, and the
// caller must treat its route as uncached.
bool rt_cache_route(fib_nh* nh, rtable* rt)
{
    rtable** p = rt_is_input_route(rt) ? &nh->nh_rth_input : &nh->nh_pcpu_rth_output[raw_smp_processor_id()];
    rtable* orig = *p;
    if (__atomic_compare_exchange_n(p, &orig, rt, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
        // Input packets may carry the replaced route without a reference, so it cannot be freed at
        // once.
        rt_free_deferred(orig);
        return true;
    }
    return false;
}

// Gives a new route the gateway and MTU learned for its destination and caches it in the
// exception. Returns false if the entry was reassigned to another destination after
// find_exception; the route then stays uncached.
bool rt_bind_exception(rtable* rt, fib_nh_exception* fnhe, u32 daddr)
{
    bool bound = false;
    spin_lock_bh_guard g(&fnhe_lock);
    if (fnhe->fnhe_daddr == daddr) {
        rtable* orig = fnhe->fnhe_rth;
        // A flush since the last binding also forgets what was learned.
        if (orig && rt_is_expired(orig)) {
            fnhe->fnhe_gw = 0;
            fnhe->fnhe_pmtu = 0;
            fnhe->fnhe_expires = 0;
        }
        if (fnhe->fnhe_pmtu) {
            unsigned long expires = fnhe->fnhe_expires;
            // The signed difference stays correct when jiffies wraps. An MTU past its time is not
            // applied.
            long diff = expires - jiffies;
            if (diff > 0) {
                rt->rt_pmtu = fnhe->fnhe_pmtu;
                if (!rt->dst.expires || time_before(expires, rt->dst.expires))
                    rt->dst.expires = expires;
            }
        }
        if (fnhe->fnhe_gw) {
            rt->rt_flags |= RTCF_REDIRECTED;
            rt->rt_gateway = fnhe->fnhe_gw;
            rt->rt_uses_gateway = 1;
        } else if (!rt->rt_gateway) {
            rt->rt_gateway = daddr;
        }
        rcu_assign_pointer(fnhe->fnhe_rth, rt);
        rt_free_deferred(orig);
        fnhe->fnhe_stamp = jiffies;
        bound = true;
    }
    return bound;
}

// Fills in gateway and metrics from the FIB result and finds a home for the route: the exception
// if there is one, else the next-hop slot, else the uncached list.
void rt_set_nexthop(rtable* rt, u32 daddr, const fib_result* res, fib_nh_exception* fnhe, fib_info* fi, u16 type)
{
    bool cached = false;
    if (fi) {
        fib_nh* nh = &FIB_RES_NH(*res);
        // Only a next hop with link scope is a real gateway. Otherwise rt_gateway stays 0, so that
        // a cached route can be shared by all destinations on the link.
        if (nh->nh_gw && nh->nh_scope == RT_SCOPE_LINK) {
            rt->rt_gateway = nh->nh_gw;
            rt->rt_uses_gateway = 1;
        }
        // The metrics are shared with the FIB entry and marked read-only, not copied.
        dst_init_metrics(&rt->dst, fi->fib_metrics, true);
        if (fnhe)
            cached = rt_bind_exception(rt, fnhe, daddr);
        else if (!(rt->dst.flags & DST_NOCACHE))
            cached = rt_cache_route(nh, rt);
        if (!cached) {
            // Routes that cannot sit in the next hop still need their
            // device dropped when it goes.
            rt->dst.flags |= DST_NOCACHE;
            // An uncached route serves one destination, so it can be stored here directly.
            if (!rt->rt_gateway)
                rt->rt_gateway = daddr;
            rt_add_uncached_list(rt);
        }
    } else {
        rt_add_uncached_list(rt);
    }
    (void)type;
}

// Martians are counted, never logged.
void ip_handle_martian_source() { RT_CACHE_STAT_INC(in_martian_src); }

// Builds the route for a multicast packet to a group this host has joined. It is stored on the
// packet alone, so each such packet gets a new route.
int ip_route_input_mc(sk_buff* skb, u32 daddr, u32 saddr, u8 tos, net_device* dev, int our)
{
    in_device* in_dev = __in_dev_get_rcu(dev);
    u32 itag = 0;
    if (!in_dev)
        return -EINVAL;
    if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr) || skb->protocol != htons(ETH_P_IP))
        return -EINVAL;
    if (ipv4_is_loopback(saddr) && !IN_DEV_ROUTE_LOCALNET(in_dev))
        return -EINVAL;
    if (ipv4_is_zeronet(saddr)) {
        if (!ipv4_is_local_multicast(daddr))
            return -EINVAL;
    } else {
        int err = fib_validate_source(skb, saddr, 0, tos, 0, dev, in_dev, &itag);
        if (err < 0)
            return err;
    }
    rtable* rth = rt_dst_alloc(dev_net(dev)->loopback_dev, IN_DEV_CONF_GET(in_dev, NOPOLICY), false, false);
    if (!rth)
        return -ENOBUFS;
    // An input route for local delivery is not meant for sending, and ip_rt_bug reports it if that
    // happens.
    rth->dst.output = ip_rt_bug;
    rth->rt_genid = rt_genid_ipv4(dev_net(dev));
    rth->rt_flags = RTCF_MULTICAST;
    rth->rt_type = RTN_MULTICAST;
    rth->rt_is_input = 1;
    rth->rt_iif = 0;
    rth->rt_pmtu = 0;
    rth->rt_gateway = 0;
    rth->rt_uses_gateway = 0;
    if (our) {
        rth->dst.input = ip_local_deliver;
        rth->rt_flags |= RTCF_LOCAL;
    }
    RT_CACHE_STAT_INC(in_slow_mc);
    skb_dst_set(skb, &rth->dst);
    return 0;
}

// Builds or reuses the route for a packet to be forwarded. Runs inside the RCU section of
// ip_route_input_noref, which the unreferenced cache hit and the device pointers rely on.
int __mkroute_input(sk_buff* skb, const fib_result* res, in_device* in_dev, u32 daddr, u32 saddr, u8 tos)
{
    rtable* rth;
    int err;
    u32 itag = 0;
    in_device* out_dev = __in_dev_get_rcu(FIB_RES_DEV(*res));
    if (!out_dev) {
        if (net_ratelimit())
            printk(KERN_CRIT "IPv4: Bug in ip_route_input_slow(). Please report.\n");
        return -EINVAL;
    }
    err = fib_validate_source(skb, saddr, daddr, tos, FIB_RES_OIF(*res), in_dev->dev, in_dev, &itag);
    if (err < 0) {
        ip_handle_martian_source();
        return err;
    }
    // A nonzero itag results from validating this packet's source, whereas a cached route serves
    // any source, so such a route is not shared.
    bool do_cache = res->fi && !itag;
    unsigned int flags = 0;
    // The packet would leave through the interface it came in on, and the sender could reach the
    // next hop directly. The flag asks for a redirect; it depends on the sender, so the route is
    // not cached.
    if (out_dev == in_dev && err && IN_DEV_TX_REDIRECTS(out_dev) &&
        (IN_DEV_SHARED_MEDIA(out_dev) || inet_addr_onlink(out_dev, saddr, FIB_RES_GW(*res)))) {
        flags |= RTCF_DOREDIRECT;
        do_cache = false;
    }
    if (skb->protocol != htons(ETH_P_IP)) {
        // Not IP (an ARP request): proxy only when the segment differs.
        if (out_dev == in_dev && IPV4_DEVCONF(in_dev->cnf, PROXY_ARP_PVLAN) == 0)
            return -EINVAL;
    }
    if (do_cache) {
        rth = FIB_RES_NH(*res).nh_rth_input;
        if (rt_cache_valid(rth)) {
            // No reference is taken on this path. The packet may keep the route just as long as
            // the RCU section lasts.
            skb_dst_set_noref(skb, &rth->dst);
            return 0;
        }
    }
    rth = rt_dst_alloc(out_dev->dev, IN_DEV_CONF_GET(in_dev, NOPOLICY), IN_DEV_CONF_GET(out_dev, NOXFRM), do_cache);
    if (!rth)
        return -ENOBUFS;
    rth->rt_genid = rt_genid_ipv4(dev_net(rth->dst.dev));
    rth->rt_flags = flags;
    rth->rt_type = res->type;
    rth->rt_is_input = 1;
    rth->rt_iif = 0;
    rth->rt_pmtu = 0;
    // Left at 0 so that the cached route fits every destination behind the next hop;
    // rt_set_nexthop sets it if there is a gateway.
    rth->rt_gateway = 0;
    rth->rt_uses_gateway = 0;
    RT_CACHE_STAT_INC(in_slow_tot);
    rth->dst.input = ip_forward;
    rth->dst.output = ip_output;
    // Exceptions hold output routes only.
    rt_set_nexthop(rth, daddr, res, nullptr, res->fi, res->type);
    skb_dst_set(skb, &rth->dst);
    return 0;
}

// Classifies an incoming unicast or broadcast packet: first the address checks, then the FIB
// lookup, then local delivery, forwarding or an error route. Failed lookups also give the packet a
// route, one that leads to ip_error, so they return 0.
int ip_route_input_slow(sk_buff* skb, u32 daddr, u32 saddr, u8 tos, net_device* dev)
{
    fib_result res;
    in_device* in_dev = __in_dev_get_rcu(dev);
    flowi4 fl4 = {};
    unsigned int flags = 0;
    u32 itag = 0;
    rtable* rth;
    int err = -EINVAL;
    net* nt = dev_net(dev);
    bool do_cache;

    if (!in_dev)
        goto out;

    if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr))
        goto martian_source;
    // Broadcasts jump over the lookup that would fill res, and local_input tests res.fi, so it has
    // to be null beforehand.
    res.fi = nullptr;
    // An all-zero source and destination is treated as broadcast. This test must precede the
    // zeronet checks, which would reject the packet as a martian.
    if (ipv4_is_lbcast(daddr) || (saddr == 0 && daddr == 0))
        goto brd_input;
    if (ipv4_is_zeronet(saddr))
        goto martian_source;
    if (ipv4_is_zeronet(daddr))
        goto martian_destination;
    if (ipv4_is_loopback(daddr)) {
        if (!IN_DEV_ROUTE_LOCALNET(in_dev))
            goto martian_destination;
    } else if (ipv4_is_loopback(saddr)) {
        if (!IN_DEV_ROUTE_LOCALNET(in_dev))
            goto martian_source;
    }

    fl4.flowi4_oif = 0;
    fl4.flowi4_iif = dev->ifindex;
    fl4.flowi4_mark = skb->mark;
    fl4.flowi4_tos = tos;
    fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
    fl4.daddr = daddr;
    fl4.saddr = saddr;
    err = fib_lookup(nt, &fl4, &res);
    if (err != 0)
        goto no_route;

    RT_CACHE_STAT_INC(in_slow_tot);
    if (res.type == RTN_BROADCAST)
        goto brd_input;
    if (res.type == RTN_LOCAL) {
        // Even a packet for this host has its source checked. A negative result keeps its own
        // error code through martian_source_keep_err.
        err = fib_validate_source(skb, saddr, daddr, tos, LOOPBACK_IFINDEX, dev, in_dev, &itag);
        if (err < 0)
            goto martian_source_keep_err;
        goto local_input;
    }
    if (!IN_DEV_FORWARD(in_dev))
        goto no_route;
    if (res.type != RTN_UNICAST)
        goto martian_destination;
    err = __mkroute_input(skb, &res, in_dev, daddr, saddr, tos);
out:
    return err;

brd_input:
    if (skb->protocol != htons(ETH_P_IP))
        goto e_inval;
    // A sender without an address may broadcast, so a zero source is not validated.
    if (!ipv4_is_zeronet(saddr)) {
        err = fib_validate_source(skb, saddr, 0, tos, 0, dev, in_dev, &itag);
        if (err < 0)
            goto martian_source_keep_err;
    }
    flags |= RTCF_BROADCAST;
    res.type = RTN_BROADCAST;
    RT_CACHE_STAT_INC(in_brd);

// Shared end of three paths: local addresses, broadcasts and unreachable destinations. The latter
// two may come with res.fi null, and then the route is not cached.
local_input:
    do_cache = false;
    if (res.fi) {
        if (!itag) {
            rth = FIB_RES_NH(res).nh_rth_input;
            if (rt_cache_valid(rth)) {
                skb_dst_set_noref(skb, &rth->dst);
                err = 0;
                goto out;
            }
            do_cache = true;
        }
    }
    // Local routes belong to the loopback device, not to the interface the packet arrived on.
    rth = rt_dst_alloc(nt->loopback_dev, IN_DEV_CONF_GET(in_dev, NOPOLICY), false, do_cache);
    if (!rth)
        goto e_nobufs;
    rth->dst.input = ip_local_deliver;
    rth->dst.output = ip_rt_bug;
    rth->rt_genid = rt_genid_ipv4(nt);
    rth->rt_flags = flags | RTCF_LOCAL;
    rth->rt_type = res.type;
    rth->rt_is_input = 1;
    rth->rt_iif = 0;
    rth->rt_pmtu = 0;
    rth->rt_gateway = 0;
    rth->rt_uses_gateway = 0;
    if (res.type == RTN_UNREACHABLE) {
        rth->dst.input = ip_error;
        // err is negative and dst.error positive: -ENETUNREACH is stored as ENETUNREACH, the form
        // ip_error switches on.
        rth->dst.error = -err;
        rth->rt_flags &= ~RTCF_LOCAL;
    }
    if (do_cache) {
        // If another CPU filled the slot first, this route is still good for its own packet but
        // must be tracked as uncached.
        if (!rt_cache_route(&FIB_RES_NH(res), rth)) {
            rth->dst.flags |= DST_NOCACHE;
            rt_add_uncached_list(rth);
        }
    } else {
        rt_add_uncached_list(rth);
    }
    skb_dst_set(skb, &rth->dst);
    // fib_validate_source may have left a positive value in err, which must not reach the caller.
    err = 0;
    goto out;

no_route:
    RT_CACHE_STAT_INC(in_no_route);
    res.type = RTN_UNREACHABLE;
    // The FIB's "no entry" is turned into the error that ip_error translates into an ICMP network
    // unreachable.
    if (err == -ESRCH)
        err = -ENETUNREACH;
    res.fi = nullptr;
    goto local_input;

martian_destination:
    RT_CACHE_STAT_INC(in_martian_dst);
e_inval:
    err = -EINVAL;
    goto out;
e_nobufs:
    err = -ENOBUFS;
    goto out;
martian_source:
    err = -EINVAL;
// The label above forces -EINVAL; this one keeps what fib_validate_source returned. Both count the
// martian.
martian_source_keep_err:
    ip_handle_martian_source();
    goto out;
}

// Returns a route with a reference for the caller, either a cached one that is still valid or a
// new one, and an error pointer on failure. Must run in an RCU read section.
rtable* __mkroute_output(const fib_result* res, const flowi4* fl4, int orig_oif, net_device* dev_out,
                         unsigned int flags)
{
    fib_info* fi = res->fi;
    fib_nh_exception* fnhe;
    u16 type = res->type;
    bool do_cache;

    in_device* in_dev = __in_dev_get_rcu(dev_out);
    if (!in_dev)
        return static_cast<rtable*>(ERR_PTR(-EINVAL));
    // A loopback source may leave on a real device only if the interface allows it through
    // route_localnet.
    if (ipv4_is_loopback(fl4->saddr) && !(dev_out->flags & IFLAG_LOOPBACK) && !IN_DEV_ROUTE_LOCALNET(in_dev))
        return static_cast<rtable*>(ERR_PTR(-EINVAL));
    // The address decides over the lookup's type, so callers may arrive with res.type unset for
    // broadcast and multicast.
    if (ipv4_is_lbcast(fl4->daddr))
        type = RTN_BROADCAST;
    else if (ipv4_is_multicast(fl4->daddr))
        type = RTN_MULTICAST;
    else if (ipv4_is_zeronet(fl4->daddr))
        return static_cast<rtable*>(ERR_PTR(-EINVAL));
    if (dev_out->flags & IFLAG_LOOPBACK)
        flags |= RTCF_LOCAL;

    do_cache = true;
    if (type == RTN_BROADCAST) {
        flags |= RTCF_BROADCAST | RTCF_LOCAL;
        fi = nullptr;
    } else if (type == RTN_MULTICAST) {
        flags |= RTCF_MULTICAST | RTCF_LOCAL;
        // The sending host gets its own copy just when it has joined the group. If it has, the
        // route is not cached, since the answer also depends on source and protocol.
        if (!ip_check_mc_rcu(in_dev, fl4->daddr, fl4->saddr, fl4->flowi4_proto))
            flags &= ~RTCF_LOCAL;
        else
            do_cache = false;
        // A multicast route through a non-host prefix is not shared.
        if (fi && res->prefixlen < 4)
            fi = nullptr;
    }
    fnhe = nullptr;
    do_cache &= fi != nullptr;
    rtable* rth;
    if (do_cache) {
        rtable** prth;
        fib_nh* nh = &FIB_RES_NH(*res);
        // What was learned for this destination takes precedence over the next hop's common route
        // and has a cache slot of its own.
        fnhe = find_exception(nh, fl4->daddr);
        if (fnhe)
            prth = &fnhe->fnhe_rth;
        else {
            // A caller that fixes the next hop itself gets a route of its
            // own, unless the next hop is a gateway anyway.
            if ((fl4->flowi4_flags & FLOWI_FLAG_KNOWN_NH) && !(nh->nh_gw && nh->nh_scope == RT_SCOPE_LINK)) {
                do_cache = false;
                goto add;
            }
            prth = &nh->nh_pcpu_rth_output[raw_smp_processor_id()];
        }
        rth = *prth;
        if (rt_cache_valid(rth)) {
            // Unlike the input path, output callers get a counted reference and release it with
            // ip_rt_put.
            dst_hold(&rth->dst);
            return rth;
        }
    }
add:
    rth = rt_dst_alloc(dev_out, IN_DEV_CONF_GET(in_dev, NOPOLICY), IN_DEV_CONF_GET(in_dev, NOXFRM), do_cache);
    if (!rth)
        return static_cast<rtable*>(ERR_PTR(-ENOBUFS));
    rth->dst.output = ip_output;
    rth->rt_genid = rt_genid_ipv4(dev_net(dev_out));
    rth->rt_flags = flags;
    rth->rt_type = type;
    rth->rt_is_input = 0;
    rth->rt_iif = orig_oif ? orig_oif : 0;
    rth->rt_pmtu = 0;
    rth->rt_gateway = 0;
    rth->rt_uses_gateway = 0;
    RT_CACHE_STAT_INC(out_slow_tot);
    if (flags & RTCF_LOCAL)
        rth->dst.input = ip_local_deliver;
    if (flags & (RTCF_BROADCAST | RTCF_MULTICAST)) {
        // ip_mc_output replaces ip_output where the packet must also be looped back; on the
        // loopback device it comes back anyway.
        if ((flags & RTCF_LOCAL) && !(dev_out->flags & IFLAG_LOOPBACK)) {
            rth->dst.output = ip_mc_output;
            RT_CACHE_STAT_INC(out_slow_mc);
        }
    }
    rt_set_nexthop(rth, fl4->daddr, res, fnhe, fi, type);
    return rth;
}

}  // namespace

extern "C" {

namespace {

// A blackhole route fails each check that reaches this handler, so a holder looks for a real route
// instead of staying on it.
dst_entry* ipv4_blackhole_dst_check(dst_entry*, u32) { return nullptr; }
unsigned int ipv4_blackhole_mtu(const dst_entry* dst)
{
    // Metric first, then the device MTU, and 0 if the route has no device.
    unsigned int mtu = dst_metric_raw(dst, RTAX_MTU);
    return mtu ? mtu : dst->dev ? dst->dev->mtu : 0;
}
// MTU reports and redirects mean nothing to a route that discards its packets, so both handlers
// are empty.
void ipv4_rt_blackhole_update_pmtu(dst_entry*, sock*, sk_buff*, u32) {}
void ipv4_rt_blackhole_redirect(dst_entry*, sock*, sk_buff*) {}
u32* ipv4_rt_blackhole_cow_metrics(dst_entry*, unsigned long) { return nullptr; }

dst_ops ipv4_dst_blackhole_ops = {
    .family = AF_INET,
    .protocol = htons(ETH_P_IP),
    .check = ipv4_blackhole_dst_check,
    .default_advmss = ipv4_default_advmss,
    .mtu = ipv4_blackhole_mtu,
    .cow_metrics = ipv4_rt_blackhole_cow_metrics,
    .update_pmtu = ipv4_rt_blackhole_update_pmtu,
    .redirect = ipv4_rt_blackhole_redirect,
    .neigh_lookup = ipv4_neigh_lookup,
};

// Shares the other route's metrics read-only.
void dst_copy_metrics_ro(dst_entry* dest, const dst_entry* src)
{
    dst_init_metrics(dest, DST_METRICS_PTR(src->_metrics), true);
}

}  // namespace

dst_ops ipv4_dst_ops = {
    .family = AF_INET,
    .protocol = htons(ETH_P_IP),
    .gc = nullptr,
    .check = ipv4_dst_check,
    .default_advmss = ipv4_default_advmss,
    .mtu = ipv4_mtu,
    .cow_metrics = ipv4_cow_metrics,
    .destroy = ipv4_dst_destroy,
    .ifdown = nullptr,
    .negative_advice = ipv4_negative_advice,
    .link_failure = ipv4_link_failure,
    .update_pmtu = ip_rt_update_pmtu,
    .redirect = ip_do_redirect,
    .local_out = __ip_local_out,
    .neigh_lookup = ipv4_neigh_lookup,
};

// There is one generation for all namespaces; the argument is ignored, and a flush for one of them
// expires the routes of all.
int rt_genid_ipv4(net*) { return atomic_read(&rt_genid_v4); }
void rt_genid_bump_ipv4(net*) { atomic_inc(&rt_genid_v4); }
void rt_cache_flush(net* n) { rt_genid_bump_ipv4(n); }

// Moves uncached routes off a device that is going away, so that their references do not keep it
// alive. Routes in next-hop slots are not on this list and are not handled here.
void rt_flush_dev(net_device* dev)
{
    if (list_empty(&rt_uncached_list))
        return;
    net* n = dev_net(dev);
    spin_lock_bh_guard g(&rt_uncached_lock);
    for (rtable* rt : list_entries(&rt_uncached_list, &rtable::rt_uncached)) {
        if (rt->dst.dev != dev)
            continue;
        rt->dst.dev = n->loopback_dev;
        // The loopback device is held before the old device is let go, so the route counts on a
        // device throughout.
        dev_hold(rt->dst.dev);
        dev_put(dev);
    }
}

// Takes more + 1 consecutive identifiers from the destination's counter and
// writes the last of them; the counter never rests at 0.
void __ip_select_ident(iphdr* iph, dst_entry*, int more)
{
    if (inet_peer* peer = inet_getpeer_v4(iph->daddr, 1)) {
        int old, next;
        // The loop repeats if another CPU changed the counter in between, so no two callers get
        // the same range. Example: counter 7 and more = 2 store 10, reserving 8 to 10. A counter
        // of -1 with more = 0 gives 0, which is replaced by 1.
        do {
            old = atomic_read(&peer->id_counter);
            next = old + more + 1;
            if (!next)
                next = 1;
        } while (atomic_cmpxchg(&peer->id_counter, old, next) != old);
        iph->id = htons(next & 0xffff);
        WARN_ON_ONCE(atomic_read(&peer->refcnt) <= 0);
        inet_putpeer(peer);
        return;
    }
    spin_lock_bh_guard g(&ip_fb_id_lock);
    // The secret is drawn on first use, under the lock, so that all callers hash with the same
    // one.
    if (!ip_fallback_secret_set) {
        get_random_bytes(&ip_fallback_secret, sizeof(ip_fallback_secret));
        ip_fallback_secret_set = true;
    }
    // Each result feeds the next call, so successive packets to one address get different hash
    // inputs.
    u32 salt = jhash_1word(ip_fallback_id ^ iph->daddr, ip_fallback_secret);
    iph->id = htons(salt & 0xffff);
    ip_fallback_id = salt;
}

// Entry point for received packets. The route may be attached to skb without a reference, so the
// caller needs an RCU read section of its own for as long as it uses it. Multicast to a group this
// host has not joined gives -EINVAL.
int ip_route_input_noref(sk_buff* skb, u32 daddr, u32 saddr, u8 tos, net_device* dev)
{
    rcu_read_guard rcu;
    if (ipv4_is_multicast(daddr)) {
        in_device* in_dev = __in_dev_get_rcu(dev);
        if (in_dev) {
            int our = ip_check_mc_rcu(in_dev, daddr, saddr, ip_hdr(skb)->protocol);
            if (our)
                return ip_route_input_mc(skb, daddr, saddr, tos, dev, our);
        }
        return -EINVAL;
    }
    return ip_route_input_slow(skb, daddr, saddr, tos, dev);
}

// Resolves an outgoing flow and completes fl4 on the way: source, destination and device are
// filled in, and callers read them back. It returns a referenced route or an error pointer, not
// null.
rtable* __ip_route_output_key(net* n, flowi4* fl4)
{
    net_device* dev_out = nullptr;
    u8 tos = RT_FL_TOS(fl4);
    unsigned int flags = 0;
    fib_result res;
    rtable* rth;
    // flowi4_oif is overwritten below; the route has to record the device the caller asked for.
    int orig_oif = fl4->flowi4_oif;

    res.tclassid = 0;
    res.fi = nullptr;
    res.table = nullptr;
    fl4->flowi4_iif = LOOPBACK_IFINDEX;
    fl4->flowi4_tos = tos & IPTOS_RT_MASK;
    // RTO_ONLINK travels in a spare bit of the TOS. It is turned into link scope here, which
    // limits the lookup to directly connected destinations.
    fl4->flowi4_scope = (tos & RTO_ONLINK) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;

    rcu_read_lock();
    if (fl4->saddr) {
        rth = static_cast<rtable*>(ERR_PTR(-EINVAL));
        if (ipv4_is_multicast(fl4->saddr) || ipv4_is_lbcast(fl4->saddr) || ipv4_is_zeronet(fl4->saddr))
            goto out;
        // For multicast and broadcast without a device, the source address chooses the interface.
        // res.type may stay unset on this path, because __mkroute_output derives it from the
        // destination.
        if (fl4->flowi4_oif == 0 && (ipv4_is_multicast(fl4->daddr) || ipv4_is_lbcast(fl4->daddr))) {
            dev_out = __ip_dev_find(n, fl4->saddr, false);
            if (!dev_out)
                goto out;
            fl4->flowi4_oif = dev_out->ifindex;
            goto make_route;
        }
        // A source that is not an address of this host is refused unless the caller set
        // FLOWI_FLAG_ANYSRC.
        if (!(fl4->flowi4_flags & FLOWI_FLAG_ANYSRC)) {
            if (!__ip_dev_find(n, fl4->saddr, false))
                goto out;
        }
    }
    if (fl4->flowi4_oif) {
        dev_out = dev_get_by_index_rcu(n, fl4->flowi4_oif);
        rth = static_cast<rtable*>(ERR_PTR(-ENODEV));
        if (!dev_out)
            goto out;
        // A device that is down or has no IPv4 configuration cannot carry the flow.
        if (!(dev_out->flags & IFLAG_UP) || !__in_dev_get_rcu(dev_out)) {
            rth = static_cast<rtable*>(ERR_PTR(-ENETUNREACH));
            goto out;
        }
        if (ipv4_is_local_multicast(fl4->daddr) || ipv4_is_lbcast(fl4->daddr)) {
            if (!fl4->saddr)
                fl4->saddr = inet_select_addr(dev_out, 0, RT_SCOPE_LINK);
            goto make_route;
        }
        if (!fl4->saddr) {
            if (ipv4_is_multicast(fl4->daddr))
                fl4->saddr = inet_select_addr(dev_out, 0, fl4->flowi4_scope);
            else if (!fl4->daddr)
                fl4->saddr = inet_select_addr(dev_out, 0, RT_SCOPE_HOST);
        }
    }
    if (!fl4->daddr) {
        fl4->daddr = fl4->saddr;
        if (!fl4->daddr)
            fl4->daddr = fl4->saddr = htonl(INADDR_LOOPBACK);
        dev_out = n->loopback_dev;
        fl4->flowi4_oif = LOOPBACK_IFINDEX;
        res.type = RTN_LOCAL;
        flags |= RTCF_LOCAL;
        goto make_route;
    }

    // The result is reset, since __mkroute_output treats a non-null res.fi as a route found.
    if (fib_lookup(n, fl4, &res)) {
        res.fi = nullptr;
        res.table = nullptr;
        if (fl4->flowi4_oif) {
            // Sending on a device without a route: assume the peer is on
            // the link.
            if (!fl4->saddr)
                fl4->saddr = inet_select_addr(dev_out, 0, RT_SCOPE_LINK);
            res.type = RTN_UNICAST;
            goto make_route;
        }
        rth = static_cast<rtable*>(ERR_PTR(-ENETUNREACH));
        goto out;
    }

    if (res.type == RTN_LOCAL) {
        if (!fl4->saddr) {
            // Traffic to a local address uses the preferred source of its route, or else the
            // destination itself, so that both ends are the same address.
            if (res.fi->fib_prefsrc)
                fl4->saddr = res.fi->fib_prefsrc;
            else
                fl4->saddr = fl4->daddr;
        }
        dev_out = n->loopback_dev;
        fl4->flowi4_oif = dev_out->ifindex;
        flags |= RTCF_LOCAL;
        goto make_route;
    }

    // Of several default routes the FIB selects one, but not when the caller has fixed the device.
    if (!fl4->flowi4_oif && res.type == RTN_UNICAST && res.prefixlen == 0 && res.table &&
        res.table->tb_num_default > 1)
        fib_select_default(&res);

    if (!fl4->saddr)
        fl4->saddr = FIB_RES_PREFSRC(n, res);
    dev_out = FIB_RES_DEV(res);
    fl4->flowi4_oif = dev_out->ifindex;

make_route:
    rth = __mkroute_output(&res, fl4, orig_oif, dev_out, flags);
out:
    rcu_read_unlock();
    return rth;
}

rtable* ip_route_output_flow(net* n, flowi4* flp4, sock* sk)
{
    rtable* rt = __ip_route_output_key(n, flp4);
    if (IS_ERR(rt))
        return rt;
    // IPsec policy may replace the route with a transformed one or an error pointer, so callers
    // test the final result. Flows without a protocol skip this step.
    if (flp4->flowi4_proto)
        rt = reinterpret_cast<rtable*>(xfrm_lookup(n, &rt->dst, flowi4_to_flowi(flp4), sk, 0));
    return rt;
}

// A route that takes the place of another and discards every packet.
dst_entry* ipv4_blackhole_route(net*, dst_entry* dst_orig)
{
    auto* ort = reinterpret_cast<rtable*>(dst_orig);
    auto* rt = static_cast<rtable*>(dst_alloc(&ipv4_dst_blackhole_ops, nullptr, 1, DST_OBSOLETE_NONE, 0));
    if (rt) {
        dst_entry* n = &rt->dst;
        n->input = dst_discard;
        n->output = dst_discard;
        // Allocated without a device, the route takes over that of the original and needs its own
        // reference to it.
        n->dev = ort->dst.dev;
        if (n->dev)
            dev_hold(n->dev);
        n->flags = ort->dst.flags & ~DST_NOCACHE;
        dst_copy_metrics_ro(n, &ort->dst);
        rt->rt_is_input = ort->rt_is_input;
        rt->rt_iif = ort->rt_iif;
        rt->rt_pmtu = ort->rt_pmtu;
        rt->rt_genid = rt_genid_ipv4(&init_net);
        rt->rt_flags = ort->rt_flags;
        rt->rt_type = ort->rt_type;
        rt->rt_gateway = ort->rt_gateway;
        rt->rt_uses_gateway = ort->rt_uses_gateway;
        INIT_LIST_HEAD(&rt->rt_uncached);
        // Nothing caches it: it goes when its last holder lets go.
        dst_free(n);
    }
    // The original is released on failure too, so the caller's reference is used up in both cases.
    dst_release(dst_orig);
    return rt ? &rt->dst : static_cast<dst_entry*>(ERR_PTR(-ENOMEM));
}

// For callers without a socket. skb->data is the header of the packet that was too big, so the
// lookup finds the route it took, and the MTU is stored as an exception for its destination.
void ipv4_update_pmtu(sk_buff* skb, net* n, u32 mtu, int oif, u32 mark, u8 protocol, int flow_flags)
{
    const iphdr* iph = reinterpret_cast<const iphdr*>(skb->data);
    flowi4 fl4;
    flowi4_init_output(&fl4, oif, mark, RT_TOS(iph->tos), RT_SCOPE_UNIVERSE, protocol, flow_flags, iph->daddr,
                       iph->saddr, 0, 0);
    rtable* rt = __ip_route_output_key(n, &fl4);
    if (!IS_ERR(rt)) {
        __ip_rt_update_pmtu(rt, &fl4, mtu);
        ip_rt_put(rt);
    }
}

// As above, but also refreshes the route cached in the socket, so that its next send sees the new
// MTU. A socket in use by a process, or one without a cached route, gets just the exception.
void ipv4_sk_update_pmtu(sk_buff* skb, sock* sk, u32 mtu)
{
    const iphdr* iph = reinterpret_cast<const iphdr*>(skb->data);
    net* n = sock_net(sk);
    flowi4 fl4;
    bh_lock_sock(sk);
    // Borrowed from the socket without a reference; the socket lock keeps it in place.
    rtable* rt = reinterpret_cast<rtable*>(__sk_dst_get(sk));
    if (sock_owned_by_user(sk) || !rt) {
        bh_unlock_sock(sk);
        build_hdr_flow(&fl4, skb, iph, sk);
        rt = __ip_route_output_key(n, &fl4);
        if (!IS_ERR(rt)) {
            __ip_rt_update_pmtu(rt, &fl4, mtu);
            ip_rt_put(rt);
        }
        return;
    }
    build_hdr_flow(&fl4, skb, iph, sk);
    // Tells a route looked up here, whose reference is ours, from the socket's own. Only the
    // former is released or handed to __sk_dst_set.
    bool new_route = false;
    if (!__sk_dst_check(sk, 0)) {
        rt = ip_route_output_flow(n, &fl4, sk);
        if (IS_ERR(rt))
            goto out;
        new_route = true;
    }
    // The cached route may be an IPsec bundle; path leads to the underlying IPv4 route, the one
    // that has an MTU to update.
    __ip_rt_update_pmtu(reinterpret_cast<rtable*>(rt->dst.path), &fl4, mtu);
    if (!dst_check(&rt->dst, 0)) {
        // The update killed the route: the socket takes a fresh one that
        // carries the exception.
        if (new_route)
            dst_release(&rt->dst);
        rt = ip_route_output_flow(n, &fl4, sk);
        if (IS_ERR(rt))
            goto out;
        new_route = true;
    }
    if (new_route)
        __sk_dst_set(sk, &rt->dst);
out:
    bh_unlock_sock(sk);
}

void ipv4_redirect(sk_buff* skb, net* n, int oif, u32 mark, u8 protocol, int flow_flags)
{
    const iphdr* iph = reinterpret_cast<const iphdr*>(skb->data);
    flowi4 fl4;
    flowi4_init_output(&fl4, oif, mark, RT_TOS(iph->tos), RT_SCOPE_UNIVERSE, protocol, flow_flags, iph->daddr,
                       iph->saddr, 0, 0);
    rtable* rt = __ip_route_output_key(n, &fl4);
    if (!IS_ERR(rt)) {
        // The route was looked up just for this call and is put right after, so there is no holder
        // to alert by killing it.
        __ip_do_redirect(rt, skb, &fl4, false);
        ip_rt_put(rt);
    }
}

void ipv4_sk_redirect(sk_buff* skb, sock* sk)
{
    ipv4_redirect(skb, sock_net(sk), sk->sk_bound_dev_if, sk->sk_mark, sk->sk_protocol, 0);
}

// Finds the address this host should show on a packet, written as 4 raw bytes because addr need
// not be aligned. Own packets already carry it. For forwarded ones it is the preferred source of
// the route out, or an address on the outgoing device if the lookup fails.
void ip_rt_get_source(u8* addr, sk_buff* skb, rtable* rt)
{
    u32 src;
    if (rt_is_output_route(rt)) {
        src = ip_hdr(skb)->saddr;
    } else {
        fib_result res;
        flowi4 fl4 = {};
        iphdr* iph = ip_hdr(skb);
        fl4.daddr = iph->daddr;
        fl4.saddr = iph->saddr;
        fl4.flowi4_tos = RT_TOS(iph->tos);
        fl4.flowi4_oif = rt->dst.dev->ifindex;
        fl4.flowi4_iif = skb->dev->ifindex;
        fl4.flowi4_mark = skb->mark;
        rcu_read_lock();
        if (fib_lookup(dev_net(rt->dst.dev), &fl4, &res) == 0)
            src = FIB_RES_PREFSRC(dev_net(rt->dst.dev), res);
        else
            src = inet_select_addr(rt->dst.dev, rt_nexthop(rt, iph->daddr), RT_SCOPE_UNIVERSE);
        rcu_read_unlock();
    }
    memcpy(addr, &src, 4);
}

// Tells a sender of a better first hop, less and less often if it does not listen. With HZ = 1000
// the second redirect waits over 20 << 1 = 40 jiffies, the third over 80, the ninth over 20 << 8 =
// 5120.
void ip_rt_send_redirect(sk_buff* skb)
{
    rtable* rt = skb_rtable(skb);
    rcu_read_lock();
    in_device* in_dev = __in_dev_get_rcu(rt->dst.dev);
    if (!in_dev || !IN_DEV_TX_REDIRECTS(in_dev)) {
        rcu_read_unlock();
        return;
    }
    rcu_read_unlock();
    u32 gw = rt_nexthop(rt, ip_hdr(skb)->daddr);
    inet_peer* peer = inet_getpeer_v4(ip_hdr(skb)->saddr, 1);
    if (!peer) {
        icmp_send(skb, ICMP_REDIRECT, ICMP_REDIR_HOST, gw);
        return;
    }
    // The token bucket of the peer: redirect_number redirects at growing
    // intervals, then silence.
    unsigned long now = jiffies;
    if (time_after(now, peer->token_time + ip_rt_redirect_silence))
        peer->tokens = 0;
    if (peer->tokens >= (unsigned long)ip_rt_redirect_number) {
        // Restarts the silence with each further packet, so a host that keeps ignoring redirects
        // hears nothing until it has paused for ip_rt_redirect_silence.
        peer->token_time = now;
    } else if (peer->tokens == 0 || time_after(now, peer->token_time + (ip_rt_redirect_load << peer->tokens))) {
        icmp_send(skb, ICMP_REDIRECT, ICMP_REDIR_HOST, gw);
        peer->token_time = now;
        ++peer->tokens;
    }
    inet_putpeer(peer);
}

void ip_rt_multicast_event(in_device* in_dev) { rt_cache_flush(dev_net(in_dev->dev)); }

// Routes live in next hops, not in a cache of their own: a dump of cached
// routes has nothing to add.
int ip_rt_dump(sk_buff* skb, netlink_callback*) { return skb->len; }

int ipv4_sysctl_rtcache_flush(ctl_table*, int write, void*, size_t*, loff_t*)
{
    // The entry can only be written, and the written value is not looked at: any write flushes.
    if (!write)
        return -EINVAL;
    rt_cache_flush(&init_net);
    return 0;
}

}  // extern "C"

namespace {

// Appends one route message to skb and returns the buffer's length. If an attribute does not fit,
// the partial message is removed and the result is -EMSGSIZE.
int rt_fill_info(net* n, u32 dst, u32 src, flowi4* fl4, sk_buff* skb, u32 portid, u32 seq, int event, int nowait,
                 unsigned int flags)
{
    rtable* rt = skb_rtable(skb);
    nlmsghdr* nlh = nlmsg_put(skb, portid, seq, event, sizeof(rtmsg), flags);
    if (!nlh)
        return -EMSGSIZE;
    auto* r = static_cast<rtmsg*>(nlmsg_data(nlh));
    r->rtm_family = AF_INET;
    r->rtm_dst_len = 32;
    r->rtm_src_len = 0;
    r->rtm_tos = fl4->flowi4_tos;
    r->rtm_table = RT_TABLE_MAIN;
    if (nla_put_u32(skb, RTA_TABLE, RT_TABLE_MAIN))
        goto nla_put_failure;
    r->rtm_type = rt->rt_type;
    r->rtm_scope = RT_SCOPE_UNIVERSE;
    r->rtm_protocol = RTPROT_UNSPEC;
    // The low 16 bits of the route's flags are masked out; the rest are passed on, with the mark
    // of a cloned route added.
    r->rtm_flags = (rt->rt_flags & ~0xFFFF) | RTM_F_CLONED;
    if (rt->rt_flags & RTCF_NOTIFY)
        r->rtm_flags |= RTM_F_NOTIFY;
    if (nla_put_u32(skb, RTA_DST, dst))
        goto nla_put_failure;
    if (src) {
        r->rtm_src_len = 32;
        if (nla_put_u32(skb, RTA_SRC, src))
            goto nla_put_failure;
    }
    if (rt->dst.dev && nla_put_u32(skb, RTA_OIF, rt->dst.dev->ifindex))
        goto nla_put_failure;
    if (!rt_is_input_route(rt) && fl4->saddr != src && nla_put_u32(skb, RTA_PREFSRC, fl4->saddr))
        goto nla_put_failure;
    if (rt->rt_uses_gateway && nla_put_u32(skb, RTA_GATEWAY, rt->rt_gateway))
        goto nla_put_failure;
    {
        long expires = rt->dst.expires;
        if (expires) {
            unsigned long now = jiffies;
            // Turns the absolute time into what is left. Example: expires 5000 at jiffies 2000
            // reports 3000, and a time already past reports 0.
            expires = time_before(now, (unsigned long)expires) ? expires - now : 0;
        }
        u32 metrics[RTAX_MAX];
        // Works on a copy, because the metrics are shared with the FIB entry. Attribute numbers
        // start at 1, hence the index RTAX_MTU - 1 for the learned MTU.
        memcpy(metrics, dst_metrics_ptr(&rt->dst), sizeof(metrics));
        if (rt->rt_pmtu && expires)
            metrics[RTAX_MTU - 1] = rt->rt_pmtu;
        if (rtnetlink_put_metrics(skb, metrics) < 0)
            goto nla_put_failure;
        if (fl4->flowi4_mark && nla_put_u32(skb, RTA_MARK, fl4->flowi4_mark))
            goto nla_put_failure;
        if (rt_is_input_route(rt) && nla_put_u32(skb, RTA_IIF, rt->rt_iif))
            goto nla_put_failure;
        rta_cacheinfo ci = {};
        ci.rta_lastuse = jiffies_to_clock_t(jiffies - rt->dst.lastuse);
        ci.rta_used = rt->dst.__use;
        ci.rta_clntref = atomic_read(&rt->dst.__refcnt);
        ci.rta_expires = expires ? jiffies_to_clock_t(expires) : 0;
        ci.rta_error = rt->dst.error;
        if (nla_put(skb, RTA_CACHEINFO, sizeof(ci), &ci))
            goto nla_put_failure;
    }
    (void)n;
    (void)nowait;
    nlmsg_end(skb, nlh);
    return skb->len;
nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

// Resolves one route on request and answers with it.
int inet_rtm_getroute(sk_buff* in_skb, nlmsghdr* nlh, void*)
{
    net* n = sock_net(in_skb->sk);
    nlattr* tb[RTA_MAX + 1];
    if (nlmsg_len(nlh) < int(sizeof(rtmsg)))
        return -EINVAL;
    int err = nla_parse(tb, RTA_MAX,
                        reinterpret_cast<nlattr*>(static_cast<char*>(nlmsg_data(nlh)) + NLMSG_ALIGN(sizeof(rtmsg))),
                        nlmsg_len(nlh) - NLMSG_ALIGN(sizeof(rtmsg)), fib_rtm_policy());
    if (err < 0)
        return err;
    auto* rtm = static_cast<rtmsg*>(nlmsg_data(nlh));
    sk_buff* skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
    if (!skb)
        return -ENOBUFS;
    // A fake IPv4 header in front, so the input path can look at it.
    skb_reset_mac_header(skb);
    // The network header is fixed at the start of the buffer before space is reserved, so the fake
    // header lies in the headroom and the reply is written behind it.
    skb_reset_network_header(skb);
    ip_hdr(skb)->protocol = IPPROTO_ICMP;
    skb_reserve(skb, 144 + sizeof(iphdr));

    u32 src = tb[RTA_SRC] ? nla_get_u32(tb[RTA_SRC]) : 0;
    u32 dst = tb[RTA_DST] ? nla_get_u32(tb[RTA_DST]) : 0;
    int iif = tb[RTA_IIF] ? nla_get_u32(tb[RTA_IIF]) : 0;
    u32 mark = tb[RTA_MARK] ? nla_get_u32(tb[RTA_MARK]) : 0;
    flowi4 fl4 = {};
    fl4.daddr = dst;
    fl4.saddr = src;
    fl4.flowi4_tos = rtm->rtm_tos;
    fl4.flowi4_oif = tb[RTA_OIF] ? nla_get_u32(tb[RTA_OIF]) : 0;
    fl4.flowi4_mark = mark;
    fl4.flowi4_iif = LOOPBACK_IFINDEX;

    rtable* rt;
    if (iif) {
        net_device* dev = __dev_get_by_index(n, iif);
        if (!dev) {
            err = -ENODEV;
            goto errout_free;
        }
        skb->protocol = htons(ETH_P_IP);
        skb->dev = dev;
        skb->mark = mark;
        // The input path normally runs in softirq context, so bottom halves are kept off to give
        // it the same conditions.
        local_bh_disable();
        err = ip_route_input(skb, dst, src, rtm->rtm_tos, dev);
        local_bh_enable();
        rt = skb_rtable(skb);
        // An unreachable destination still yields a route; its positive error becomes the
        // request's negative result.
        if (err == 0 && rt->dst.error)
            err = -rt->dst.error;
    } else {
        rt = ip_route_output_key(n, &fl4);
        err = 0;
        if (IS_ERR(rt))
            err = PTR_ERR(rt);
        else
            skb_dst_set(skb, &rt->dst);
    }
    if (err)
        goto errout_free;
    if (rtm->rtm_flags & RTM_F_NOTIFY)
        rt->rt_flags |= RTCF_NOTIFY;
    err = rt_fill_info(n, dst, src, &fl4, skb, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, RTM_NEWROUTE, 0, 0);
    skb_dst_drop(skb);
    if (err < 0)
        goto errout_free;
    return rtnl_unicast(skb, n, NETLINK_CB(in_skb).portid);

errout_free:
    kfree_skb(skb);
    return err;
}

// /proc/net/rt_cache: only the header; routes live in the next hops.
void* rt_cache_seq_start(seq_file*, loff_t* pos) { return *pos ? nullptr : SEQ_START_TOKEN; }
void* rt_cache_seq_next(seq_file*, void*, loff_t* pos)
{
    // The position has to move past the header, or the next read would start with it again.
    ++*pos;
    return nullptr;
}
void rt_cache_seq_stop(seq_file*, void*) {}
int rt_cache_seq_show(seq_file* seq, void* v)
{
    if (v == SEQ_START_TOKEN)
        seq_printf(seq, "%-127s\n",
                   "Iface\tDestination\tGateway \tFlags\t\tRefCnt\tUse\tMetric\tSource\t\tMTU\tWindow\tIRTT\tTOS\tHHRef\t"
                   "HHUptod\tSpecDst");
    return 0;
}

constexpr seq_operations rt_cache_seq_ops = {
    .start = rt_cache_seq_start,
    .stop = rt_cache_seq_stop,
    .next = rt_cache_seq_next,
    .show = rt_cache_seq_show,
};
int rt_cache_seq_open(inode*, file* f) { return seq_open(f, &rt_cache_seq_ops); }
constexpr file_operations rt_cache_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = rt_cache_seq_open,
    .release = seq_release,
};

// /proc/net/stat/rt_cache: one line of counters per possible CPU.
void* rt_cpu_seq_from(loff_t* pos)
{
    for (int cpu = *pos ? int(*pos) - 1 : 0; cpu < NR_CPUS; ++cpu) {
        if (!cpu_possible(cpu))
            continue;
        *pos = cpu + 1;
        return &per_cpu(rt_cache_stats, cpu);
    }
    return nullptr;
}
void* rt_cpu_seq_start(seq_file*, loff_t* pos)
{
    if (*pos == 0)
        return SEQ_START_TOKEN;
    return rt_cpu_seq_from(pos);
}
void* rt_cpu_seq_next(seq_file*, void* v, loff_t* pos)
{
    // After the header the position is still 0, and rt_cpu_seq_from itself moves it to 1 with the
    // first CPU.
    if (v != SEQ_START_TOKEN)
        ++*pos;
    return rt_cpu_seq_from(pos);
}
void rt_cpu_seq_stop(seq_file*, void*) {}
int rt_cpu_seq_show(seq_file* seq, void* v)
{
    if (v == SEQ_START_TOKEN) {
        seq_printf(seq, "entries  in_hit in_slow_tot in_slow_mc in_no_route in_brd in_martian_dst in_martian_src "
                        " out_hit out_slow_tot out_slow_mc  gc_total gc_ignored gc_goal_miss gc_dst_overflow "
                        "in_hlist_search out_hlist_search\n");
        return 0;
    }
    auto* st = static_cast<const rt_cache_stat*>(v);
    local_bh_disable();
    // The number of route entries is global and repeats on each line; the other columns belong to
    // one CPU.
    unsigned int entries = atomic_read(&ipv4_dst_ops.entries);
    local_bh_enable();
    seq_printf(seq, "%08x  %08x %08x %08x %08x %08x %08x %08x  %08x %08x %08x %08x %08x %08x %08x %08x %08x \n",
               entries, st->in_hit, st->in_slow_tot, st->in_slow_mc, st->in_no_route, st->in_brd,
               st->in_martian_dst, st->in_martian_src, st->out_hit, st->out_slow_tot, st->out_slow_mc, st->gc_total,
               st->gc_ignored, st->gc_goal_miss, st->gc_dst_overflow, st->in_hlist_search, st->out_hlist_search);
    return 0;
}

constexpr seq_operations rt_cpu_seq_ops = {
    .start = rt_cpu_seq_start,
    .stop = rt_cpu_seq_stop,
    .next = rt_cpu_seq_next,
    .show = rt_cpu_seq_show,
};
int rt_cpu_seq_open(inode*, file* f) { return seq_open(f, &rt_cpu_seq_ops); }
constexpr file_operations rt_cpu_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = rt_cpu_seq_open,
    .release = seq_release,
};

int ip_rt_do_proc_init(net* n)
{
    if (!proc_create("rt_cache", S_IRUGO, n->proc_net, &rt_cache_seq_fops))
        return -ENOMEM;
    if (!proc_create("rt_cache", S_IRUGO, n->proc_net_stat, &rt_cpu_seq_fops)) {
        // Both files or none: the first is taken back if the second cannot be created.
        remove_proc_entry("rt_cache", n->proc_net);
        return -ENOMEM;
    }
    return 0;
}

}  // namespace

extern "C" {

// Sets up IPv4 routing. The object cache and the generation come first, before the device and FIB
// setup that may already need routes.
int ip_rt_init(void)
{
    // SLAB_PANIC stops the boot if the cache cannot be made, so the result is not tested.
    ipv4_dst_ops.kmem_cachep = kmem_cache_create("ip_dst_cache", sizeof(rtable), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
                                                 nullptr);
    atomic_set(&ipv4_dst_ops.entries, 0);
    // The largest possible threshold, in keeping with ipv4_dst_ops having no gc routine.
    ipv4_dst_ops.gc_thresh = ~0u;
    ip_rt_max_size = 2147483647;
    atomic_set(&rt_genid_v4, prandom_u32());
    devinet_init();
    ip_fib_init();
    // Missing proc files cost just the statistics, so the failure is logged and setup goes on.
    if (ip_rt_do_proc_init(&init_net))
        printk(KERN_ERR "IPv4: Unable to create route proc files\n");
    rtnl_register(PF_INET, RTM_GETROUTE, inet_rtm_getroute, nullptr, nullptr);
    // Blackhole routes are rtable objects as well, so they share the cache; this must follow its
    // creation above.
    ipv4_dst_blackhole_ops.kmem_cachep = ipv4_dst_ops.kmem_cachep;
    xfrm_init();
    xfrm4_init();
    return 0;
}

}  // extern "C"

EXPORT_SYMBOL(__ip_route_output_key);
EXPORT_SYMBOL(__ip_select_ident);
EXPORT_SYMBOL(ip_route_input_noref);
EXPORT_SYMBOL(ip_route_output_flow);
EXPORT_SYMBOL(ip_tos2prio);
EXPORT_SYMBOL(ipv4_redirect);
EXPORT_SYMBOL(ipv4_sk_redirect);
EXPORT_SYMBOL(ipv4_sk_update_pmtu);
EXPORT_SYMBOL(ipv4_update_pmtu);
