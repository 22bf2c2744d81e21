// Route records: creating, sharing and releasing fib_info records and
// their next hops, matching a look-up against the aliases of a prefix,
// route messages, and the reaction of next hops to devices going away or
// coming back.
#include <net/ip_fib.h>
#include <net/arp.h>
#include <net/neighbour.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/rtnetlink.h>
#include <drelm/slab.h>
#include <drelm/printk.h>

namespace {

// Guards the three hash tables below while records are linked and unlinked. fib_create_info and
// fib_release_info take it with bottom halves off.
DEFINE_SPINLOCK(fib_info_lock);
constexpr unsigned int FIB_INFO_HASH = 256, FIB_LADDR_HASH = 256, DEVINDEX_HASHSIZE = 256;
hlist_head fib_info_hash[FIB_INFO_HASH];
hlist_head fib_info_laddrhash[FIB_LADDR_HASH];
hlist_head fib_info_devhash[DEVINDEX_HASHSIZE];
unsigned int fib_info_cnt;

struct fib_prop {
    int error;
    u8 scope;
};

// Indexed by route type. A non-zero error is what a look-up returns for that type, and scope is
// the widest scope a route of the type may be given.
constexpr fib_prop fib_props[RTN_MAX + 1] = {
    {0, RT_SCOPE_NOWHERE},           // RTN_UNSPEC
    {0, RT_SCOPE_UNIVERSE},          // RTN_UNICAST
    {0, RT_SCOPE_HOST},              // RTN_LOCAL
    {0, RT_SCOPE_LINK},              // RTN_BROADCAST
    {0, RT_SCOPE_LINK},              // RTN_ANYCAST
    {0, RT_SCOPE_UNIVERSE},          // RTN_MULTICAST
    {-EINVAL, RT_SCOPE_UNIVERSE},    // RTN_BLACKHOLE
    {-EHOSTUNREACH, RT_SCOPE_UNIVERSE},  // RTN_UNREACHABLE
    {-EACCES, RT_SCOPE_UNIVERSE},    // RTN_PROHIBIT
    {-EAGAIN, RT_SCOPE_UNIVERSE},    // RTN_THROW
    {-EINVAL, RT_SCOPE_NOWHERE},     // RTN_NAT
    {-EINVAL, RT_SCOPE_NOWHERE},     // RTN_XRESOLVE
};

// Mixes only fields that fib_find_info also compares, so equal records share a bucket. With one
// next hop, protocol 3, scope 0, no source and priority 100, val is 0x365. Folding gives 0x363,
// and the mask leaves bucket 99.
unsigned int fib_info_hashfn(const fib_info* fi)
{
    unsigned int val = fi->fib_nhs;
    val ^= (fi->fib_protocol << 8) | fi->fib_scope;
    val ^= fi->fib_prefsrc;
    val ^= fi->fib_priority;
    return (val ^ (val >> 7) ^ (val >> 12)) & (FIB_INFO_HASH - 1);
}

unsigned int fib_laddr_hashfn(u32 val) { return (val ^ (val >> 7) ^ (val >> 14)) & (FIB_LADDR_HASH - 1); }
// Folds the higher bytes in, so index 258 lands in bucket 3 and not in bucket 2 with index 2.
unsigned int fib_devindex_hashfn(unsigned int val) { return (val ^ (val >> 8) ^ (val >> 16)) & (DEVINDEX_HASHSIZE - 1); }

// Clears the caller's slot before handing the route to dst_free, so the slot never keeps a pointer
// to a released entry. An empty slot is accepted.
void rt_fibinfo_free(rtable** rtp)
{
    rtable* rt = *rtp;
    if (!rt)
        return;
    *rtp = nullptr;
    dst_free(&rt->dst);
}

// The bucket array may be absent, in which case there is nothing to do. Each chain is walked with
// its successor saved first, because kfree ends the life of the node that holds the link.
void free_nh_exceptions(fib_nh* nh)
{
    fnhe_hash_bucket* hash = nh->nh_exceptions;
    if (!hash)
        return;
    for (int i = 0; i < FNHE_HASH_SIZE; i++) {
        fib_nh_exception* fnhe = hash[i].chain;
        while (fnhe) {
            fib_nh_exception* next = fnhe->fnhe_next;
            rt_fibinfo_free(&fnhe->fnhe_rth);
            kfree(fnhe);
            fnhe = next;
        }
    }
    kfree(hash);
}

// RCU callback queued by free_fib_info, so it runs after a grace period. It also has to cope with
// half-built records from fib_create_info, in which the device or the metrics may still be null.
void free_fib_info_rcu(rcu_head* head)
{
    fib_info* fi = container_of(head, fib_info, rcu);
    for (int i = 0; i < fi->fib_nhs; i++) {
        fib_nh* nh = &fi->fib_nh[i];
        if (nh->nh_dev)
            dev_put(nh->nh_dev);
        free_nh_exceptions(nh);
        for (rtable*& rt : nh->nh_pcpu_rth_output)
            rt_fibinfo_free(&rt);
        rt_fibinfo_free(&nh->nh_rth_input);
    }
    // Records without metrics of their own point at the shared default array, which must not be
    // freed. A null pointer left by a failed allocation is fine for kfree.
    if (fi->fib_metrics != const_cast<u32*>(dst_default_metrics))
        kfree(fi->fib_metrics);
    kfree(fi);
}

// Both records must have the same number of next hops, since only fi's count bounds the loop.
// fib_find_info checks that first.
bool nh_comp(const fib_info* fi, const fib_info* ofi)
{
    for (int i = 0; i < fi->fib_nhs; i++) {
        const fib_nh* nh = &fi->fib_nh[i];
        const fib_nh* onh = &ofi->fib_nh[i];
        // The dead flag is masked out because it changes with device state. A route whose device
        // is down still counts as the same route.
        if (nh->nh_oif != onh->nh_oif || nh->nh_gw != onh->nh_gw || nh->nh_scope != onh->nh_scope ||
            ((nh->nh_flags ^ onh->nh_flags) & ~RTNH_F_DEAD))
            return false;
    }
    return true;
}

// Finds an already hashed record equal to nfi so that it can be shared. The metrics are compared
// as whole arrays, which works because both the default and the allocated arrays hold RTAX_MAX
// entries.
fib_info* fib_find_info(const fib_info* nfi)
{
    fib_info* fi;
    hlist_for_each_entry(fi, &fib_info_hash[fib_info_hashfn(nfi)], fib_hash) {
        if (fi->fib_nhs != nfi->fib_nhs)
            continue;
        if (nfi->fib_protocol == fi->fib_protocol && nfi->fib_scope == fi->fib_scope &&
            nfi->fib_prefsrc == fi->fib_prefsrc && nfi->fib_priority == fi->fib_priority &&
            nfi->fib_type == fi->fib_type &&
            !memcmp(nfi->fib_metrics, fi->fib_metrics, sizeof(u32) * RTAX_MAX) &&
            ((nfi->fib_flags ^ fi->fib_flags) & ~RTNH_F_DEAD) == 0 && (nfi->fib_nhs == 0 || nh_comp(fi, nfi)))
            return fi;
    }
    return nullptr;
}

// Checks a next hop and binds it to its device.
int fib_check_nh(fib_config* cfg, fib_info*, fib_nh* nh)
{
    net_device* dev;
    // A gateway is either declared on-link and taken at its word, or resolved through a look-up
    // that supplies device and scope. Without a gateway the destination is directly on the device.
    // On success nh_dev holds a device reference that free_fib_info_rcu drops.
    if (nh->nh_gw) {
        fib_result res = {};
        if (nh->nh_flags & RTNH_F_ONLINK) {
            // Scopes grow narrower as their numbers rise, so a route using an on-link gateway has
            // to be wider than link scope.
            if (cfg->fc_scope >= RT_SCOPE_LINK)
                return -EINVAL;
            if (inet_addr_type(&init_net, nh->nh_gw) != RTN_UNICAST)
                return -EINVAL;
            dev = __dev_get_by_index(&init_net, nh->nh_oif);
            if (!dev)
                return -ENODEV;
            if (!(dev->flags & IFLAG_UP))
                return -ENETDOWN;
            nh->nh_dev = dev;
            dev_hold(dev);
            nh->nh_scope = RT_SCOPE_LINK;
            return 0;
        }
        rcu_read_guard rcu;
        flowi4 fl4 = {};
        fl4.daddr = nh->nh_gw;
        // The gateway must be reached through a route narrower than the one being added, or routes
        // could resolve through each other. Universe scope 0 gives 1, which is then raised to link
        // scope 253. Link scope 253 gives 254, host scope.
        fl4.flowi4_scope = cfg->fc_scope + 1;
        fl4.flowi4_oif = nh->nh_oif;
        if (fl4.flowi4_scope < RT_SCOPE_LINK)
            fl4.flowi4_scope = RT_SCOPE_LINK;
        if (int err = fib_lookup(&init_net, &fl4, &res))
            return err;
        if (res.type != RTN_UNICAST && res.type != RTN_LOCAL)
            return -EINVAL;
        // Scope and interface come from the route that reaches the gateway, replacing whatever the
        // request said. fib_select_default later relies on this scope to recognise directly
        // reachable gateways.
        nh->nh_scope = res.scope;
        nh->nh_oif = FIB_RES_OIF(res);
        nh->nh_dev = dev = FIB_RES_DEV(res);
        if (!dev)
            return -EINVAL;
        // The reference is taken before the up test, so that when the device is down the failure
        // path in fib_create_info still has one to drop through nh_dev.
        dev_hold(dev);
        return (dev->flags & IFLAG_UP) ? 0 : -ENETDOWN;
    }
    // On-link and pervasive only make sense for a gateway.
    if (nh->nh_flags & (RTNH_F_PERVASIVE | RTNH_F_ONLINK))
        return -EINVAL;
    rcu_read_guard rcu;
    in_device* in_dev = inetdev_by_index(&init_net, nh->nh_oif);
    if (!in_dev)
        return -ENODEV;
    if (!(in_dev->dev->flags & IFLAG_UP))
        return -ENETDOWN;
    nh->nh_dev = in_dev->dev;
    dev_hold(nh->nh_dev);
    // With no gateway, the next hop is the destination itself, hence host scope.
    nh->nh_scope = RT_SCOPE_HOST;
    return 0;
}

}  // namespace

extern "C" {

// The type indexes the table directly and must lie between 0 and RTN_MAX.
int fib_props_error(int type) { return fib_props[type].error; }
unsigned char fib_props_scope(int type) { return fib_props[type].scope; }

// Accepts only records already marked fib_dead, and otherwise warns and leaves the record alone.
// The memory goes after a grace period, because readers may still hold the pointer.
void free_fib_info(fib_info* fi)
{
    if (!fi->fib_dead) {
        printk(KERN_WARNING "Freeing alive fib_info %p\n", fi);
        return;
    }
    fib_info_cnt--;
    call_rcu(&fi->rcu, free_fib_info_rcu);
}

// Drops one tree reference, the kind fib_create_info hands out and an alias holds. The last one
// unhashes the record and marks it dead, and then gives up the tree's single client reference.
// Other clients can keep the memory alive beyond that. Null is accepted.
void fib_release_info(fib_info* fi)
{
    spin_lock_bh_guard g(&fib_info_lock);
    if (fi && --fi->fib_treeref == 0) {
        hlist_del(&fi->fib_hash);
        // The unlinking conditions must mirror those used when fib_create_info linked the record.
        // Deleting a node that was never hashed would write through a null pointer.
        if (fi->fib_prefsrc)
            hlist_del(&fi->fib_lhash);
        for (int i = 0; i < fi->fib_nhs; i++) {
            if (fi->fib_nh[i].nh_dev)
                hlist_del(&fi->fib_nh[i].nh_hash);
        }
        fi->fib_dead = 1;
        fib_info_put(fi);
    }
}

// Relies on aliases being sorted by falling TOS and then rising priority. Given (16,0), (0,10) and
// (0,20), a search for TOS 0 and priority 15 returns (0,20), the alias a new entry belongs in
// front of. Null means no list, or that the new entry goes last.
fib_alias* fib_find_alias(list_head* fah, u8 tos, u32 prio)
{
    if (fah) {
        for (fib_alias* fa : list_entries(fah, &fib_alias::fa_list)) {
            if (fa->fa_tos > tos)
                continue;
            if (fa->fa_info->fib_priority >= prio || fa->fa_tos < tos)
                return fa;
        }
    }
    return nullptr;
}

// Builds a record from the request, then returns either it or an equal one that exists already.
// Both ways the caller owns one tree reference, to be dropped with fib_release_info. Failures come
// back as ERR_PTR values, not null.
fib_info* fib_create_info(fib_config* cfg)
{
    int err;
    fib_info* fi = nullptr;
    fib_info* ofi;
    fib_nh* nh;

    if (cfg->fc_type > RTN_MAX)
        goto err_inval;
    // The requested scope may not be wider than the type allows. A local route needs at least host
    // scope (254), so link scope (253) is refused.
    if (fib_props[cfg->fc_type].scope > cfg->fc_scope)
        goto err_inval;
    // Multipath requests are refused; a record made here has exactly one next hop.
    if (cfg->fc_mp)
        goto err_inval;

    err = -ENOBUFS;
    fi = static_cast<fib_info*>(kzalloc(sizeof(fib_info), GFP_KERNEL));
    if (!fi)
        goto failure;
    // Counted at once, because free_fib_info subtracts one on the failure paths as well.
    fib_info_cnt++;
    if (cfg->fc_mx) {
        fi->fib_metrics = static_cast<u32*>(kzalloc(sizeof(u32) * RTAX_MAX, GFP_KERNEL));
        if (!fi->fib_metrics)
            goto failure;
    } else {
        fi->fib_metrics = const_cast<u32*>(dst_default_metrics);
    }
    fi->fib_net = &init_net;
    fi->fib_protocol = cfg->fc_protocol;
    fi->fib_scope = cfg->fc_scope;
    fi->fib_flags = cfg->fc_flags;
    fi->fib_priority = cfg->fc_priority;
    fi->fib_prefsrc = cfg->fc_prefsrc;
    fi->fib_type = cfg->fc_type;
    fi->fib_nhs = 1;
    nh = &fi->fib_nh[0];
    nh->nh_parent = fi;

    if (cfg->fc_mx) {
        const nlattr* nla;
        int remaining = cfg->fc_mx_len;
        for (nla = cfg->fc_mx; nla_ok(nla, remaining); nla = nla_next(nla, &remaining)) {
            int type = nla_type(nla);
            // Metric attributes are numbered from 1 and stored from index 0, so type 2 goes to
            // slot 1. Type 0 is ignored.
            if (type) {
                if (type > RTAX_MAX || nla_len(nla) < 4)
                    goto err_inval;
                u32 val = nla_get_u32(nla);
                // Larger values would overflow the header and segment sizes
                // derived from them.
                if (type == RTAX_ADVMSS && val > 65535 - 40)
                    val = 65535 - 40;
                if (type == RTAX_MTU && val > 65535 - 15)
                    val = 65535 - 15;
                fi->fib_metrics[type - 1] = val;
            }
        }
    }
    nh->nh_oif = cfg->fc_oif;
    nh->nh_gw = cfg->fc_gw;
    nh->nh_flags = cfg->fc_flags;

    // Types that only produce an error have no next hop to check. They skip device binding, so
    // nh_dev stays null, which is why the code that links, unlinks and frees records tests it.
    if (fib_props[cfg->fc_type].error) {
        if (cfg->fc_gw || cfg->fc_oif)
            goto err_inval;
        goto link_it;
    }
    switch (cfg->fc_type) {
    case RTN_UNICAST:
    case RTN_LOCAL:
    case RTN_BROADCAST:
    case RTN_ANYCAST:
    case RTN_MULTICAST:
        break;
    default:
        goto err_inval;
    }
    if (cfg->fc_scope > RT_SCOPE_HOST)
        goto err_inval;
    if (cfg->fc_scope == RT_SCOPE_HOST) {
        // A host route is local by definition: no gateway, one device.
        if (nh->nh_gw)
            goto err_inval;
        // This scope marks next hops that fib_sync_down_dev leaves alone unless it is forced.
        nh->nh_scope = RT_SCOPE_NOWHERE;
        nh->nh_dev = dev_get_by_index(&init_net, fi->fib_nh->nh_oif);
        err = -ENODEV;
        if (!nh->nh_dev)
            goto failure;
    } else {
        err = fib_check_nh(cfg, fi, nh);
        if (err)
            goto failure;
    }
    // The preferred source must be a local address. A local route to that very address is exempt,
    // since it is the route that makes the address local.
    if (fi->fib_prefsrc) {
        if (cfg->fc_type != RTN_LOCAL || !cfg->fc_dst || fi->fib_prefsrc != cfg->fc_dst)
            if (inet_addr_type(&init_net, fi->fib_prefsrc) != RTN_LOCAL)
                goto err_inval;
    }
    nh->nh_saddr = inet_select_addr(nh->nh_dev, nh->nh_gw, nh->nh_parent->fib_scope);

link_it:
    // Comparing has to wait until here, because fib_check_nh fills in the scope and interface that
    // nh_comp looks at.
    ofi = fib_find_info(fi);
    if (ofi) {
        // The new record was never hashed, so marking it dead is enough for free_fib_info to
        // accept it. The existing one gains a tree reference for the caller.
        fi->fib_dead = 1;
        free_fib_info(fi);
        ofi->fib_treeref++;
        return ofi;
    }
    // Two counts are kept: fib_treeref for aliases sharing the record, and fib_clntref for
    // everyone holding the pointer. The tree as a whole owns one client reference.
    fi->fib_treeref++;
    atomic_inc(&fi->fib_clntref);
    spin_lock_bh(&fib_info_lock);
    hlist_add_head(&fi->fib_hash, &fib_info_hash[fib_info_hashfn(fi)]);
    if (fi->fib_prefsrc)
        hlist_add_head(&fi->fib_lhash, &fib_info_laddrhash[fib_laddr_hashfn(fi->fib_prefsrc)]);
    if (nh->nh_dev)
        hlist_add_head(&nh->nh_hash, &fib_info_devhash[fib_devindex_hashfn(nh->nh_dev->ifindex)]);
    spin_unlock_bh(&fib_info_lock);
    return fi;

err_inval:
    err = -EINVAL;
failure:
    // Requests rejected before the allocation arrive here with fi still null.
    if (fi) {
        fi->fib_dead = 1;
        free_fib_info(fi);
    }
    return static_cast<fib_info*>(ERR_PTR(err));
}

// Returns 0 for a usable route, a negative error for an error type, and 1 when no alias fits,
// which tells fib_table_lookup to try a shorter prefix.
int fib_semantic_match(list_head* head, const flowi4* flp, fib_result* res, int prefixlen, int fib_flags)
{
    for (fib_alias* fa : list_entries(head, &fib_alias::fa_list)) {
        // An alias with TOS 0 matches any packet. Falling TOS order means an exact TOS match is
        // tried before it.
        if (fa->fa_tos && fa->fa_tos != flp->flowi4_tos)
            continue;
        fib_info* fi = fa->fa_info;
        if (fa->fa_info->fib_scope < flp->flowi4_scope)
            continue;
        // Records that a look-up got this far. fib_table_delete flushes the route cache only for
        // aliases marked this way.
        fa->fa_state |= FA_S_ACCESSED;
        int err = fib_props[fa->fa_type].error;
        // Error types have no device, so the dead and interface tests apply only to the others.
        if (err == 0) {
            if (fi->fib_flags & RTNH_F_DEAD)
                continue;
            const fib_nh* nh = &fi->fib_nh[0];
            if (nh->nh_flags & RTNH_F_DEAD)
                continue;
            if (flp->flowi4_oif && flp->flowi4_oif != nh->nh_oif)
                continue;
        }
        res->prefixlen = prefixlen;
        res->nh_sel = 0;
        res->type = fa->fa_type;
        res->scope = fa->fa_info->fib_scope;
        res->fi = fa->fa_info;
        // Without FIB_LOOKUP_NOREF, the result carries a client reference that the caller has to
        // drop.
        if (!(fib_flags & FIB_LOOKUP_NOREF))
            atomic_inc(&res->fi->fib_clntref);
        return err;
    }
    return 1;
}

u32 __fib_res_prefsrc(fib_result* res) { return inet_select_addr(FIB_RES_DEV(*res), FIB_RES_GW(*res), res->scope); }

// Writes one route message. If an attribute does not fit, the partial message is cancelled and
// -EMSGSIZE returned, so the buffer never keeps half a route. dst is in network byte order.
int fib_dump_info(sk_buff* skb, u32 portid, u32 seq, int event, u32 tb_id, u8 type, u32 dst, int dst_len, u8 tos,
                  fib_info* fi, unsigned int flags)
{
    nlmsghdr* nlh = nlmsg_put(skb, portid, seq, event, sizeof(rtmsg), flags);
    if (!nlh)
        return -EMSGSIZE;
    auto* rtm = static_cast<rtmsg*>(nlmsg_data(nlh));
    rtm->rtm_family = AF_INET;
    rtm->rtm_dst_len = dst_len;
    rtm->rtm_src_len = 0;
    rtm->rtm_tos = tos;
    // The header field holds 8 bits. Table 1000 is therefore shown as RT_TABLE_COMPAT, and
    // RTA_TABLE carries the real number.
    rtm->rtm_table = tb_id < 256 ? tb_id : RT_TABLE_COMPAT;
    if (nla_put_u32(skb, RTA_TABLE, tb_id))
        goto nla_put_failure;
    rtm->rtm_type = type;
    rtm->rtm_flags = fi->fib_flags;
    rtm->rtm_scope = fi->fib_scope;
    rtm->rtm_protocol = fi->fib_protocol;
    if (rtm->rtm_dst_len && nla_put_u32(skb, RTA_DST, dst))
        goto nla_put_failure;
    if (fi->fib_priority && nla_put_u32(skb, RTA_PRIORITY, fi->fib_priority))
        goto nla_put_failure;
    if (rtnetlink_put_metrics(skb, fi->fib_metrics) < 0)
        goto nla_put_failure;
    if (fi->fib_prefsrc && nla_put_u32(skb, RTA_PREFSRC, fi->fib_prefsrc))
        goto nla_put_failure;
    if (fi->fib_nhs == 1) {
        if (fi->fib_nh->nh_gw && nla_put_u32(skb, RTA_GATEWAY, fi->fib_nh->nh_gw))
            goto nla_put_failure;
        if (fi->fib_nh->nh_oif && nla_put_u32(skb, RTA_OIF, fi->fib_nh->nh_oif))
            goto nla_put_failure;
    }
    nlmsg_end(skb, nlh);
    return 0;
nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

// Returns 0 for a match and 1 for a mismatch. Fields left at zero in the request match anything.
int fib_nh_match(const fib_config* cfg, const fib_info* fi)
{
    if (cfg->fc_priority && cfg->fc_priority != fi->fib_priority)
        return 1;
    if ((!cfg->fc_oif || cfg->fc_oif == fi->fib_nh[0].nh_oif) && (!cfg->fc_gw || cfg->fc_gw == fi->fib_nh[0].nh_gw))
        return 0;
    return 1;
}

void rtmsg_fib(int event, u32 key, fib_alias* fa, int dst_len, u32 tb_id, const fib_config* cfg,
               unsigned int nlm_flags)
{
    u32 seq = cfg->fc_nlinfo_nlh ? cfg->fc_nlinfo_nlh->nlmsg_seq : 0;
    int err = -ENOBUFS;
    // Reserves eight 4-byte attributes, where fib_dump_info writes at most six besides the
    // metrics.
    sk_buff* skb = nlmsg_new(NLMSG_ALIGN(sizeof(rtmsg)) + nla_total_size(4) * 8 + nla_total_size(4 * RTAX_MAX) + 64,
                             GFP_KERNEL);
    if (!skb)
        goto errout;
    err = fib_dump_info(skb, cfg->fc_nlinfo_portid, seq, event, tb_id, fa->fa_type, key, dst_len, fa->fa_tos,
                        fa->fa_info, nlm_flags);
    if (err < 0) {
        kfree_skb(skb);
        goto errout;
    }
    rtnl_notify(skb, &init_net, cfg->fc_nlinfo_portid, RTNLGRP_IPV4_ROUTE, cfg->fc_nlinfo_nlh, GFP_KERNEL);
    return;
errout:
    // Listeners are told about the error, so they can learn that a route change went unannounced.
    rtnl_set_sk_err(&init_net, RTNLGRP_IPV4_ROUTE, err);
}

// Marks records that prefer the vanished address as dead and returns how many. Nothing is unlinked
// here; fib_table_flush removes the aliases that use dead records.
int fib_sync_down_addr(net*, u32 local)
{
    int ret = 0;
    if (!local)
        return 0;
    fib_info* fi;
    hlist_for_each_entry(fi, &fib_info_laddrhash[fib_laddr_hashfn(local)], fib_lhash) {
        if (fi->fib_prefsrc == local) {
            fi->fib_flags |= RTNH_F_DEAD;
            ret++;
        }
    }
    return ret;
}

int fib_sync_down_dev(net_device* dev, int force)
{
    int ret = 0;
    // Without force, next hops of host-scope routes (scope nowhere) survive the device going down.
    // With force, every live next hop on the device is marked.
    int scope = RT_SCOPE_NOWHERE;
    if (force)
        scope = -1;
    fib_nh* nh;
    hlist_for_each_entry(nh, &fib_info_devhash[fib_devindex_hashfn(dev->ifindex)], nh_hash) {
        fib_info* fi = nh->nh_parent;
        // A bucket can hold next hops of other devices whose index hashes alike.
        if (nh->nh_dev != dev || fi == nullptr)
            continue;
        if (!(nh->nh_flags & RTNH_F_DEAD) && (force || nh->nh_scope != scope)) {
            nh->nh_flags |= RTNH_F_DEAD;
            fi->fib_flags |= RTNH_F_DEAD;
            ret++;
        }
    }
    return ret;
}

// Undoes fib_sync_down_dev for records that are still hashed; those already released by a flush do
// not come back. The caller must hold the RTNL, as __in_dev_get_rtnl expects.
int fib_sync_up(net_device* dev)
{
    int ret = 0;
    if (!(dev->flags & IFLAG_UP))
        return 0;
    fib_nh* nh;
    hlist_for_each_entry(nh, &fib_info_devhash[fib_devindex_hashfn(dev->ifindex)], nh_hash) {
        fib_info* fi = nh->nh_parent;
        if (!(fi->fib_flags & RTNH_F_DEAD) || nh->nh_dev != dev)
            continue;
        if (!nh->nh_dev || !(nh->nh_dev->flags & IFLAG_UP))
            continue;
        if (!__in_dev_get_rtnl(dev))
            continue;
        nh->nh_flags &= ~RTNH_F_DEAD;
        fi->fib_flags &= ~RTNH_F_DEAD;
        ret++;
    }
    return ret;
}

// Returns 0 if the gateway should be used and 1 to move on. No neighbour entry counts as NUD_NONE.
int fib_detect_death(fib_info* fi, int order, fib_info** last_resort, int* last_idx, int dflt)
{
    int state = NUD_NONE;
    neighbour* n = neigh_lookup(&arp_tbl, &fi->fib_nh[0].nh_gw, fi->fib_dev);
    if (n) {
        state = n->nud_state;
        neigh_release(n);
    }
    if (state == NUD_REACHABLE)
        return 0;
    // A valid but unconfirmed gateway is accepted unless it is the current default. With dflt 0
    // and two stale gateways, number 0 is only remembered as last resort and number 1 is chosen,
    // so the choice moves away from a gateway that stopped confirming.
    if ((state & NUD_VALID) && order != dflt)
        return 0;
    if ((state & NUD_VALID) || (*last_idx < 0 && order > dflt)) {
        *last_resort = fi;
        *last_idx = order;
    }
    return 1;
}

// Among the default routes of equal priority, prefer a gateway whose
// neighbour entry is alive over the one the lookup found first.
void fib_select_default(fib_result* res)
{
    fib_table* tb = res->table;
    if (!tb || !res->fa_head || !res->fi)
        return;
    fib_info *fi = nullptr, *last_resort = nullptr;
    // order numbers the eligible gateways from 0, and tb_default remembers the chosen number
    // between calls.
    int order = -1, last_idx = -1;
    for (fib_alias* fa : list_entries(res->fa_head, &fib_alias::fa_list)) {
        fib_info* next_fi = fa->fa_info;
        if (next_fi->fib_scope != res->scope || fa->fa_type != RTN_UNICAST)
            continue;
        if (next_fi->fib_priority > res->fi->fib_priority)
            break;
        if (!next_fi->fib_nh[0].nh_gw || next_fi->fib_nh[0].nh_scope != RT_SCOPE_LINK)
            continue;
        fa->fa_state |= FA_S_ACCESSED;
        // The first eligible alias must be the one the look-up returned, otherwise the result is
        // left alone. After that, each candidate is tested only once its successor is found, so a
        // lone gateway is never probed.
        if (!fi) {
            if (next_fi != res->fi)
                break;
        } else if (!fib_detect_death(fi, order, &last_resort, &last_idx, tb->tb_default)) {
            res->fi = fi;
            tb->tb_default = order;
            return;
        }
        fi = next_fi;
        order++;
    }
    // Order 0 means a single candidate, so there is nothing to choose between.
    if (order <= 0 || !fi) {
        tb->tb_default = -1;
        return;
    }
    if (!fib_detect_death(fi, order, &last_resort, &last_idx, tb->tb_default)) {
        res->fi = fi;
        tb->tb_default = order;
        return;
    }
    // Every candidate was turned down. The remembered last resort is used if there is one, else
    // the look-up's own result stands and tb_default becomes -1.
    if (last_idx >= 0)
        res->fi = last_resort;
    tb->tb_default = last_idx;
}

// Returns 0 if a live next hop uses this gateway on this device, and -1 otherwise.
int ip_fib_check_default(u32 gw, net_device* dev)
{
    spin_lock_guard g(&fib_info_lock);
    fib_nh* nh;
    hlist_for_each_entry(nh, &fib_info_devhash[fib_devindex_hashfn(dev->ifindex)], nh_hash) {
        if (nh->nh_dev == dev && nh->nh_gw == gw && !(nh->nh_flags & RTNH_F_DEAD))
            return 0;
    }
    return -1;
}

}  // extern "C"
