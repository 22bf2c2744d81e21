// Policies applied to packets: the selector match, policy lookups for
// flows, the output lookup that returns plain routes, bundles or discard
// routes, the hold queues of flows waiting for associations, the family
// glue registry and the inbound check.
#include "xfrm_internal.h"

#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/netdevice.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/timekeeping.h>
#include <drelm/wait.h>
#include <net/rtnetlink.h>

extern "C" {
// Chain of bundles built for socket policies, linked through dst.next. The flow cache does not own
// these, so xfrm_lookup pushes them here and sk_bundles_free later detaches the whole list and
// frees its entries.
dst_entry* xfrm_policy_sk_bundles;
}

namespace {

// Taken with the _bh variants, so that a softirq cannot spin on a lock its own CPU already holds.
DEFINE_SPINLOCK(xfrm_policy_sk_bundle_lock);
// Serialises writers of the family table. get_afinfo reads it without this lock, hence the
// WRITE_ONCE and READ_ONCE pair around the entries.
DEFINE_SPINLOCK(xfrm_policy_afinfo_lock);
constexpr unsigned int NPROTO_FAMILIES = 41;
xfrm_policy_afinfo* xfrm_policy_afinfo_tab[NPROTO_FAMILIES];
// Registration copies this pointer into the family's dst_ops, so xfrm_lookup_init has to run
// before the first xfrm_policy_register_afinfo.
kmem_cache* xfrm_dst_cache;

// Compares the first prefixlen bits of two network-order addresses: whole 32-bit words with
// memcmp, then the remaining bits under a mask. For a /20, pdw is 0, pbi is 20 and the mask is
// htonl(0xfffff000). A prefix of 0 matches everything.
bool addr_match(const void* token1, const void* token2, int prefixlen)
{
    const u32* a1 = static_cast<const u32*>(token1);
    const u32* a2 = static_cast<const u32*>(token2);
    unsigned int pdw = prefixlen >> 5;
    unsigned int pbi = prefixlen & 0x1f;
    if (pdw && memcmp(a1, a2, pdw << 2))
        return false;
    // With pbi at 0 the shift would be by 32, which is undefined, and a /32 would read the word
    // after an IPv4 address.
    if (pbi) {
        u32 mask = htonl((0xffffffff) << (32 - pbi));
        if ((a1[pdw] ^ a2[pdw]) & mask)
            return false;
    }
    return true;
}

// Maps protocol-specific fields to a 16-bit value in network order, so that the selector's port
// and mask pair can test them too. ICMP type 8 becomes htons(8), and a GRE key of 0x00120034 gives
// 0x0012 here and 0x0034 in flow_dport. Other protocols give 0, so a selector asking for a nonzero
// port under its mask cannot match them.
u16 flow_sport(const flowi4* fl)
{
    switch (fl->flowi4_proto) {
    case IPPROTO_TCP:
    case IPPROTO_UDP:
    case IPPROTO_UDPLITE:
    case IPPROTO_SCTP:
        return fl->fl4_sport;
    case IPPROTO_ICMP:
    case IPPROTO_ICMPV6:
        return htons(fl->fl4_icmp_type);
    case IPPROTO_MH:
        return htons(fl->uli.mht_type);
    case IPPROTO_GRE:
        return htons(ntohl(fl->uli.gre_key) >> 16);
    default:
        return 0;
    }
}

// The other half of the mapping in flow_sport: the ICMP code and the low half of the GRE key.
// Mobility headers supply just a type, which flow_sport returns, so they fall to the default of 0
// here.
u16 flow_dport(const flowi4* fl)
{
    switch (fl->flowi4_proto) {
    case IPPROTO_TCP:
    case IPPROTO_UDP:
    case IPPROTO_UDPLITE:
    case IPPROTO_SCTP:
        return fl->fl4_dport;
    case IPPROTO_ICMP:
    case IPPROTO_ICMPV6:
        return htons(fl->fl4_icmp_code);
    case IPPROTO_GRE:
        return htons(ntohl(fl->uli.gre_key) & 0xffff);
    default:
        return 0;
    }
}

// Tests the cheap fields before the selector. The mark matches when the bits under m equal v: with
// m 0xf0 and v 0x10, a flow mark of 0x1f passes and 0x2f does not. A policy with m and v both 0
// accepts any mark.
bool policy_match(const xfrm_policy* pol, const flowi* fl, u8 type, u16 family)
{
    if (pol->family != family || (fl->u4.flowi4_mark & pol->mark.m) != pol->mark.v || pol->type != type)
        return false;
    return xfrm_selector_match(&pol->selector, fl, family);
}

// Null means the family is out of range or has nothing registered; callers turn that into an error
// code.
xfrm_policy_afinfo* get_afinfo(unsigned short family)
{
    if (unlikely(family >= NPROTO_FAMILIES))
        return nullptr;
    return READ_ONCE(xfrm_policy_afinfo_tab[family]);
}

// Policy flow-cache operations.
flow_cache_object* policy_flo_get(flow_cache_object* flo)
{
    auto* pol = container_of(flo, xfrm_policy, flo);
    // A policy marked dead must not be handed out again. Returning null instead of the object
    // refuses the cached entry.
    if (unlikely(pol->walk.dead))
        return nullptr;
    xfrm_pol_hold(pol);
    return flo;
}
int policy_flo_check(flow_cache_object* flo) { return !container_of(flo, xfrm_policy, flo)->walk.dead; }
// Drops the reference that belonged to the cache entry itself, one of the two taken when
// xfrm_policy_lookup resolved it.
void policy_flo_delete(flow_cache_object* flo) { xfrm_pol_put(container_of(flo, xfrm_policy, flo)); }

flow_cache_object* xfrm_policy_lookup(net* n, const flowi* fl, u16 family, u8 dir, flow_cache_object* old_obj,
                                      void*)
{
    // The stale object's cache reference ends here, before the new search, because the result of
    // this call replaces it.
    if (old_obj)
        xfrm_pol_put(container_of(old_obj, xfrm_policy, flo));
    xfrm_policy* pol = xfrm_policy_lookup_bytype(n, XFRM_POLICY_TYPE_MAIN, fl, family, dir);
    if (IS_ERR_OR_NULL(pol))
        return reinterpret_cast<flow_cache_object*>(pol);
    // xfrm_policy_lookup_bytype already returned one reference. That one stays with the cache
    // until policy_flo_delete, and this second one is for whoever asked for the policy and will
    // put it after use.
    xfrm_pol_hold(pol);
    return &pol->flo;
}

// Bundles.
void xfrm_bundle_free(xfrm_dst* xdst) { dst_free(&xdst->u.dst); }

// Tells whether a bundle can still carry packets, and refreshes its MTUs on the way. The walk
// along dst->child fails on a state that is not valid, a changed state or policy generation, or a
// stale route. It leaves last at the innermost entry whose child or route MTU has changed.
bool xfrm_bundle_ok(xfrm_dst* first)
{
    dst_entry* dst = &first->u.dst;
    xfrm_dst* last = nullptr;
    if (!dst_check(dst->path, first->path_cookie) || (dst->dev && !netif_running(dst->dev)))
        return false;
    // xfrm_create_dummy_bundle attaches no state to a queue entry, and the loop below reads
    // dst->xfrm before testing it, so such an entry has to leave here.
    if (dst->flags & DST_XFRM_QUEUE)
        return true;
    u32 mtu;
    do {
        xfrm_dst* xdst = to_xdst(dst);
        auto* x = static_cast<xfrm_state*>(dst->xfrm);
        if (x->km.state != XFRM_STATE_VALID)
            return false;
        if (xdst->xfrm_genid != x->genid)
            return false;
        if (xdst->num_pols > 0 && xdst->policy_genid != (u32)atomic_read(&xdst->pols[0]->genid))
            return false;
        mtu = dst_mtu(dst->child);
        if (xdst->child_mtu_cached != mtu) {
            last = xdst;
            xdst->child_mtu_cached = mtu;
        }
        if (!dst_check(xdst->route, xdst->route_cookie))
            return false;
        mtu = dst_mtu(xdst->route);
        if (xdst->route_mtu_cached != mtu) {
            last = xdst;
            xdst->route_mtu_cached = mtu;
        }
        dst = dst->child;
    } while (dst->xfrm);
    if (!last)
        return true;
    mtu = last->child_mtu_cached;
    // Recomputes MTUs from the changed entry outward, since an inner change affects the entries
    // around it but not those further in. If a state costs 60 bytes, a child MTU of 1400 gives
    // 1340, capped by the route MTU, and the result becomes the child MTU of the next entry out.
    for (;;) {
        dst = &last->u.dst;
        mtu = xfrm_state_mtu(static_cast<xfrm_state*>(dst->xfrm), mtu);
        if (mtu > last->route_mtu_cached)
            mtu = last->route_mtu_cached;
        dst_metric_set(dst, RTAX_MTU, mtu);
        // The walk must end before it follows first's own next link: for socket policy bundles
        // xfrm_lookup uses that link to chain the bundle into xfrm_policy_sk_bundles.
        if (last == first)
            break;
        last = to_xdst(last->u.dst.next);
        last->child_mtu_cached = mtu;
    }
    return true;
}

bool stale_bundle(dst_entry* dst) { return !xfrm_bundle_ok(to_xdst(dst)); }

// Hands out a cached entry with a reference, or null to have it resolved again. An entry without a
// route is a settled answer when num_xfrms is 0 or -1, but unfinished when positive. Queue entries
// are refused here, so that a flow on hold looks for its associations again instead of staying on
// the queue entry.
flow_cache_object* bundle_flo_get(flow_cache_object* flo)
{
    auto* xdst = container_of(flo, xfrm_dst, flo);
    dst_entry* dst = &xdst->u.dst;
    if (!xdst->route) {
        if (xdst->num_xfrms > 0)
            return nullptr;
    } else if (dst->flags & DST_XFRM_QUEUE) {
        return nullptr;
    } else if (stale_bundle(dst)) {
        return nullptr;
    }
    dst_hold(dst);
    return flo;
}
// Stricter than bundle_flo_get about entries without a route, which are reported as stale whatever
// their num_xfrms. A queue entry passes for as long as its path is good.
int bundle_flo_check(flow_cache_object* flo)
{
    auto* xdst = container_of(flo, xfrm_dst, flo);
    if (!xdst->route)
        return 0;
    return !stale_bundle(&xdst->u.dst);
}
void bundle_flo_delete(flow_cache_object* flo) { xfrm_bundle_free(container_of(flo, xfrm_dst, flo)); }

// Allocates an empty bundle entry. Failure comes back as an ERR_PTR, never as null, so callers
// test it with IS_ERR.
xfrm_dst* xfrm_alloc_dst(net*, int family)
{
    xfrm_policy_afinfo* afinfo = get_afinfo(family);
    if (!afinfo)
        return static_cast<xfrm_dst*>(ERR_PTR(-EINVAL));
    dst_ops* ops;
    switch (family) {
    case AF_INET:
        ops = &init_xfrm.xfrm4_dst_ops;
        break;
    default:
        // Only IPv4 has a namespace copy of bundle operations here.
        return static_cast<xfrm_dst*>(ERR_PTR(-EINVAL));
    }
    auto* xdst = static_cast<xfrm_dst*>(dst_alloc(ops, nullptr, 0, DST_OBSOLETE_NONE, 0));
    if (!xdst)
        return static_cast<xfrm_dst*>(ERR_PTR(-ENOBUFS));
    // Clears just the part behind the embedded dst_entry, because dst_alloc has already set that
    // up. The flow cache operations and the family's init_dst must follow, or this would wipe what
    // they write.
    memset(reinterpret_cast<u8*>(xdst) + sizeof(dst_entry), 0, sizeof(*xdst) - sizeof(dst_entry));
    xdst->flo.ops = &xfrm_bundle_fc_ops;
    if (afinfo->init_dst)
        afinfo->init_dst(&init_net, xdst);
    return xdst;
}

int xfrm_get_saddr(net* n, xfrm_address_t* local, xfrm_address_t* remote, unsigned short family)
{
    xfrm_policy_afinfo* afinfo = get_afinfo(family);
    if (unlikely(!afinfo))
        return -EINVAL;
    return afinfo->get_saddr(n, local, remote);
}

// Finds a state for each template in order and stores it with its reference in xfrm[]. The
// endpoints of a tunnel or BEET template become the addresses for the next one. The result is the
// number of states, which is below xfrm_nr, possibly 0, when optional templates found none. A
// negative errno means the states gathered here were put again.
int xfrm_tmpl_resolve_one(xfrm_policy* policy, const flowi* fl, xfrm_state** xfrm, unsigned short family)
{
    net* n = &init_net;
    int nx = 0;
    int error = 0;
    xfrm_address_t dsave, ssave;
    xfrm_flowi_addrs(fl, &dsave, &ssave);
    const xfrm_address_t* daddr = &dsave;
    const xfrm_address_t* saddr = &ssave;
    // Lives outside the loop because saddr can go on pointing at it while later templates are
    // resolved.
    xfrm_address_t tmp;

    for (int i = 0; i < policy->xfrm_nr; i++) {
        xfrm_tmpl* tmpl = &policy->xfrm_vec[i];
        const xfrm_address_t* remote = daddr;
        const xfrm_address_t* local = saddr;
        if (tmpl->mode == XFRM_MODE_TUNNEL || tmpl->mode == XFRM_MODE_BEET) {
            remote = &tmpl->id.daddr;
            local = &tmpl->saddr;
            // A template may leave its local endpoint as the wildcard. The family glue then picks
            // a source address for the remote one, and the state lookup uses that.
            if ((tmpl->encap_family == AF_INET || tmpl->encap_family == AF_INET6) &&
                xfrm_addr_any(local, tmpl->encap_family)) {
                error = xfrm_get_saddr(n, &tmp, const_cast<xfrm_address_t*>(remote), tmpl->encap_family);
                if (error)
                    goto fail;
                local = &tmp;
            }
        }
        {
            int err = 0;
            xfrm_state* x = xfrm_state_find(remote, local, fl, tmpl, policy, &err, family);
            if (x && x->km.state == XFRM_STATE_VALID) {
                xfrm[nx++] = x;
                daddr = remote;
                saddr = local;
                continue;
            }
            // A state that exists but is not valid yet is worth waiting for, hence -EAGAIN, while
            // one in the error state is final. A lookup that ends in -ESRCH is also treated as
            // something to retry.
            if (x) {
                error = x->km.state == XFRM_STATE_ERROR ? -EINVAL : -EAGAIN;
                xfrm_state_put(x);
            } else if (err == -ESRCH) {
                error = -EAGAIN;
            } else {
                error = err;
            }
            if (!tmpl->optional)
                goto fail;
        }
    }
    return nx;
fail:
    for (nx--; nx >= 0; nx--)
        xfrm_state_put(xfrm[nx]);
    return error;
}

int xfrm_tmpl_resolve(xfrm_policy** pols, int npols, const flowi* fl, xfrm_state** xfrm, unsigned short family)
{
    int cnx = 0;
    int error;
    for (int i = 0; i < npols; i++) {
        // Counts templates rather than states, because each template might yield one. The >= keeps
        // the total below XFRM_MAX_DEPTH, which is what the fixed arrays here and in
        // xfrm_bundle_create rely on.
        if (cnx + pols[i]->xfrm_nr >= XFRM_MAX_DEPTH) {
            error = -ENOBUFS;
            goto fail;
        }
        int ret = xfrm_tmpl_resolve_one(pols[i], fl, &xfrm[cnx], family);
        if (ret < 0) {
            error = ret;
            goto fail;
        }
        cnx += ret;
    }
    return cnx;
// Puts the states found for earlier policies; xfrm_tmpl_resolve_one has already put those of the
// policy that failed.
fail:
    for (cnx--; cnx >= 0; cnx--)
        xfrm_state_put(xfrm[cnx]);
    return error;
}

int xfrm_get_tos(const flowi* fl, int family)
{
    xfrm_policy_afinfo* afinfo = get_afinfo(family);
    if (!afinfo)
        return -EINVAL;
    return afinfo->get_tos(fl);
}

int xfrm_fill_dst(xfrm_dst* xdst, net_device* dev, const flowi* fl)
{
    xfrm_policy_afinfo* afinfo = get_afinfo(xdst->u.dst.ops->family);
    if (!afinfo)
        return -EINVAL;
    return afinfo->fill_dst(xdst, dev, fl);
}

int xfrm_init_path(xfrm_dst* path, dst_entry* dst, int nfheader_len)
{
    xfrm_policy_afinfo* afinfo = get_afinfo(dst->ops->family);
    if (!afinfo)
        return -EINVAL;
    return afinfo->init_path(path, dst, nfheader_len);
}

// Routes towards the endpoints of a state. Types flagged with a care-of address use coaddr in
// place of the stored source or destination. On success the addresses used are copied back to the
// caller; the pointer comparisons skip copying an address onto itself.
dst_entry* xfrm_dst_lookup(xfrm_state* x, int tos, xfrm_address_t* prev_saddr, xfrm_address_t* prev_daddr,
                           int family)
{
    xfrm_policy_afinfo* afinfo = get_afinfo(family);
    if (!afinfo)
        return static_cast<dst_entry*>(ERR_PTR(-EINVAL));
    xfrm_address_t* saddr = &x->props.saddr;
    xfrm_address_t* daddr = &x->id.daddr;
    if (x->type->flags & XFRM_TYPE_LOCAL_COADDR)
        saddr = x->coaddr;
    if (x->type->flags & XFRM_TYPE_REMOTE_COADDR)
        daddr = x->coaddr;
    dst_entry* dst = afinfo->dst_lookup(&init_net, tos, saddr, daddr);
    if (!IS_ERR(dst)) {
        if (prev_saddr != saddr)
            *prev_saddr = *saddr;
        if (prev_daddr != daddr)
            *prev_daddr = *daddr;
    }
    return dst;
}

// Builds the chain of bundle entries for the states found, ending in the
// plain route; the first entry is returned.
dst_entry* xfrm_bundle_create(xfrm_policy* policy, xfrm_state** xfrm, int nx, const flowi* fl, dst_entry* dst)
{
    net* n = &init_net;
    unsigned long now = jiffies;
    net_device* dev;
    xfrm_mode* inner_mode;
    dst_entry* dst_prev = nullptr;
    dst_entry* dst0 = nullptr;
    int i = 0;
    int err;
    int header_len = 0;
    int nfheader_len = 0;
    int trailer_len = 0;
    int tos;
    int family = policy->selector.family;
    xfrm_address_t saddr, daddr;
    xfrm_flowi_addrs(fl, &daddr, &saddr);

    // The result doubles as an error code, so a negative value ends the build before any entry
    // exists.
    tos = xfrm_get_tos(fl, family);
    err = tos;
    if (tos < 0)
        goto put_states;
    // This reference pays for the first entry's route pointer. The one obtained in each round pays
    // for the next entry's route, and the last one for the final child link. The path pointer in
    // dst0 takes none of its own.
    dst_hold(dst);
    // The index outlives the loop because it marks ownership: states below i belong to entries
    // already built, those from i on still belong to this function, and put_states releases just
    // the latter.
    for (; i < nx; i++) {
        xfrm_dst* xdst = xfrm_alloc_dst(n, family);
        err = PTR_ERR(xdst);
        if (IS_ERR(xdst)) {
            dst_release(dst);
            goto put_states;
        }
        // A state whose selector names no family may carry either one, so the mode is chosen by
        // comparing the state's family with the current one. With no mode for the other family the
        // bundle cannot be built.
        if (xfrm[i]->sel.family == AF_UNSPEC) {
            inner_mode = xfrm[i]->props.family == family ? xfrm[i]->inner_mode : xfrm[i]->inner_mode_iaf;
            if (!inner_mode) {
                err = -EAFNOSUPPORT;
                dst_release(dst);
                dst_free(&xdst->u.dst);
                goto put_states;
            }
        } else {
            inner_mode = xfrm[i]->inner_mode;
        }
        dst_entry* dst1 = &xdst->u.dst;
        if (!dst_prev)
            dst0 = dst1;
        else {
            // The child link needs a reference of its own, which dst_clone takes.
            dst_prev->child = dst_clone(dst1);
            dst1->flags |= DST_NOHASH;
        }
        xdst->route = dst;
        dst_copy_metrics(dst1, dst);
        // Tunnel and other non-transport modes send the packet to a new endpoint, so the route is
        // looked up again for the outer addresses. Transport mode keeps the same route and just
        // takes another reference.
        if (xfrm[i]->props.mode != XFRM_MODE_TRANSPORT) {
            family = xfrm[i]->props.family;
            dst = xfrm_dst_lookup(xfrm[i], tos, &saddr, &daddr, family);
            err = PTR_ERR(dst);
            if (IS_ERR(dst))
                goto put_states;
        } else {
            dst_hold(dst);
        }
        dst1->xfrm = xfrm[i];
        xdst->xfrm_genid = xfrm[i]->genid;
        // Makes users of a cached route call the check operation first, which ends in
        // xfrm_dst_check and so in xfrm_bundle_ok.
        dst1->obsolete = DST_OBSOLETE_FORCE_CHK;
        dst1->flags |= DST_HOST;
        dst1->lastuse = now;
        dst1->input = dst_discard;
        dst1->output = inner_mode->afinfo->output;
        // Points back to the entry outside this one. xfrm_bundle_ok follows these links when it
        // recomputes MTUs outward.
        dst1->next = dst_prev;
        dst_prev = dst1;
        header_len += xfrm[i]->props.header_len;
        if (xfrm[i]->type->flags & XFRM_TYPE_NON_FRAGMENT)
            nfheader_len += xfrm[i]->props.header_len;
        trailer_len += xfrm[i]->props.trailer_len;
    }
    dst_prev->child = dst;
    dst0->path = dst;
    err = -ENODEV;
    dev = dst->dev;
    if (!dev)
        goto free_dst;
    xfrm_init_path(to_xdst(dst0), dst, nfheader_len);
    // Every entry records the header and trailer room needed from itself inward. With states
    // needing 24 and 8 header bytes, the first entry gets 32 and the second 8.
    for (dst_prev = dst0; dst_prev != dst; dst_prev = dst_prev->child) {
        xfrm_dst* xdst = to_xdst(dst_prev);
        err = xfrm_fill_dst(xdst, dev, fl);
        if (err)
            goto free_dst;
        dst_prev->header_len = header_len;
        dst_prev->trailer_len = trailer_len;
        header_len -= static_cast<xfrm_state*>(xdst->u.dst.xfrm)->props.header_len;
        trailer_len -= static_cast<xfrm_state*>(xdst->u.dst.xfrm)->props.trailer_len;
    }
    // MTUs from the innermost entry outward.
    {
        // Entries are collected first because the MTU of one depends on the metric already set on
        // its child. nx is below XFRM_MAX_DEPTH, so the array suffices.
        dst_entry* chain[XFRM_MAX_DEPTH];
        int k = 0;
        for (dst_prev = dst0; dst_prev != dst; dst_prev = dst_prev->child)
            chain[k++] = dst_prev;
        for (k--; k >= 0; k--) {
            xfrm_dst* xdst = to_xdst(chain[k]);
            u32 pmtu = dst_mtu(chain[k]->child);
            xdst->child_mtu_cached = pmtu;
            pmtu = xfrm_state_mtu(static_cast<xfrm_state*>(chain[k]->xfrm), pmtu);
            u32 route_mtu = dst_mtu(xdst->route);
            xdst->route_mtu_cached = route_mtu;
            if (pmtu > route_mtu)
                pmtu = route_mtu;
            dst_metric_set(chain[k], RTAX_MTU, pmtu);
        }
    }
    return dst0;
// Runs on into free_dst. dst0 is still null if the failure came before the first entry was linked.
put_states:
    for (; i < nx; i++)
        xfrm_state_put(xfrm[i]);
free_dst:
    if (dst0)
        dst_free(dst0);
    return static_cast<dst_entry*>(ERR_PTR(err));
}

// Returns a bundle, an ERR_PTR, or null when optional templates left no state to apply, since
// ERR_PTR(0) is null. Callers have to check for null separately. The policy pointers are copied
// without new references: on success the caller's references pass to the bundle, on failure they
// stay with the caller.
xfrm_dst* xfrm_resolve_and_create_bundle(xfrm_policy** pols, int num_pols, const flowi* fl, dst_entry* dst_orig)
{
    xfrm_state* xfrm[XFRM_MAX_DEPTH];
    int err = xfrm_tmpl_resolve(pols, num_pols, fl, xfrm, dst_orig->ops->family);
    if (err <= 0) {
        if (err != 0 && err != -EAGAIN)
            ; // reported to the caller below
        return static_cast<xfrm_dst*>(ERR_PTR(err));
    }
    dst_entry* dst = xfrm_bundle_create(pols[0], xfrm, err, fl, dst_orig);
    if (IS_ERR(dst))
        return static_cast<xfrm_dst*>(static_cast<void*>(dst));
    xfrm_dst* xdst = to_xdst(dst);
    // err holds the number of states found at this point, not an error.
    xdst->num_xfrms = err;
    xdst->num_pols = num_pols;
    memcpy(xdst->pols, pols, sizeof(xfrm_policy*) * num_pols);
    xdst->policy_genid = atomic_read(&pols[0]->genid);
    return xdst;
}

// Output operation of queue entries: parks the packet on the policy's hold queue and arms the
// timer that runs xfrm_policy_queue_process. When the queue is over its limit the packet is
// dropped with -EAGAIN.
int xdst_queue_output(sk_buff* skb)
{
    dst_entry* dst = skb_dst(skb);
    xfrm_dst* xdst = to_xdst(dst);
    xfrm_policy* pol = xdst->pols[0];
    xfrm_policy_queue* pq = &pol->polq;
    if (pq->hold_queue.qlen > XFRM_MAX_QUEUE_LEN) {
        kfree_skb(skb);
        return -EAGAIN;
    }
    // The packet outlives this call, so it needs a counted reference to its route, and the device
    // below needs one as well. The device reference is dropped when the packet is sent or purged.
    skb_dst_force(skb);
    if (skb->dev)
        dev_hold(skb->dev);
    spin_lock_bh(&pq->hold_queue.lock);
    if (!pq->timeout)
        pq->timeout = XFRM_QUEUE_TMO_MIN;
    unsigned long sched_next = jiffies + pq->timeout;
    // A pending timer owns one policy reference. Stopping it gives that reference back, and arming
    // an idle timer takes a new one, so the count stays balanced. An earlier expiry already set is
    // kept, so a steady stream of packets cannot keep pushing the retry back.
    if (del_timer(&pq->hold_timer)) {
        if (time_before(pq->hold_timer.expires, sched_next))
            sched_next = pq->hold_timer.expires;
        xfrm_pol_put(pol);
    }
    __skb_queue_tail(&pq->hold_queue, skb);
    if (!mod_timer(&pq->hold_timer, sched_next))
        xfrm_pol_hold(pol);
    spin_unlock_bh(&pq->hold_queue.lock);
    return 0;
}

xfrm_dst* xfrm_create_dummy_bundle(net* n, dst_entry* dst, const flowi* fl, int num_xfrms, u16 family)
{
    xfrm_dst* xdst = xfrm_alloc_dst(n, family);
    if (IS_ERR(xdst))
        return xdst;
    // The bare entry, with no route, just records the decision. xfrm_lookup reads it together with
    // num_xfrms and blocks, passes, sleeps or returns a discard route. What follows builds a queue
    // entry, which carries the route and holds packets.
    if (init_xfrm.sysctl_larval_drop || num_xfrms <= 0 || (fl->u4.flowi4_flags & FLOWI_FLAG_CAN_SLEEP))
        return xdst;
    dst_entry* dst1 = &xdst->u.dst;
    dst_hold(dst);
    xdst->route = dst;
    dst_copy_metrics(dst1, dst);
    dst1->obsolete = DST_OBSOLETE_FORCE_CHK;
    dst1->flags |= DST_HOST | DST_XFRM_QUEUE;
    dst1->lastuse = jiffies;
    dst1->input = dst_discard;
    dst1->output = xdst_queue_output;
    // One reference for route above and this one for child; path borrows the same pointer.
    dst_hold(dst);
    dst1->child = dst;
    dst1->path = dst;
    xfrm_init_path(xdst, dst, 0);
    int err = -ENODEV;
    if (!dst->dev)
        goto free_dst;
    err = xfrm_fill_dst(xdst, dst->dev, fl);
    if (err)
        goto free_dst;
    return xdst;
free_dst:
    dst_free(dst1);
    return static_cast<xfrm_dst*>(ERR_PTR(err));
}

// Flow cache resolver behind xfrm_lookup; ctx is the caller's plain route. It reuses the policies
// of the old entry while they live, otherwise searches for one, then builds a bundle or a dummy. A
// returned entry carries an extra reference for the caller, and the policy references move into
// whichever entry ends up holding them.
flow_cache_object* xfrm_bundle_lookup(net* n, const flowi* fl, u16 family, u8 dir, flow_cache_object* oldflo,
                                      void* ctx)
{
    auto* dst_orig = static_cast<dst_entry*>(ctx);
    xfrm_policy* pols[2];
    xfrm_dst* xdst = nullptr;
    xfrm_dst* new_xdst;
    int num_pols = 0, num_xfrms = 0, err;

    if (oldflo) {
        xdst = container_of(oldflo, xfrm_dst, flo);
        num_pols = xdst->num_pols;
        num_xfrms = xdst->num_xfrms;
        int pol_dead = 0;
        for (int i = 0; i < num_pols; i++) {
            pols[i] = xdst->pols[i];
            pol_dead |= pols[i]->walk.dead;
        }
        // One dead policy spoils the old entry. It is freed with num_pols untouched, as its
        // pointers are not reused, and the search starts over as for a new flow.
        if (pol_dead) {
            dst_free(&xdst->u.dst);
            xdst = nullptr;
            num_pols = 0;
            num_xfrms = 0;
            oldflo = nullptr;
        }
    }
    if (num_pols == 0) {
        xfrm_policy* pol = xfrm_policy_lookup_bytype(n, XFRM_POLICY_TYPE_MAIN, fl, family, dir);
        if (IS_ERR(pol))
            return reinterpret_cast<flow_cache_object*>(pol);
        if (!pol)
            return nullptr;
        pols[0] = pol;
        num_pols = 1;
        // num_xfrms encodes the verdict for xfrm_lookup: -1 blocks, 0 passes untouched, and a
        // positive value is the number of templates to satisfy.
        num_xfrms = pol->action == XFRM_POLICY_ALLOW ? pol->xfrm_nr : -1;
        if (num_xfrms <= 0)
            goto make_dummy_bundle;
    }
    new_xdst = xfrm_resolve_and_create_bundle(pols, num_pols, fl, dst_orig);
    if (IS_ERR(new_xdst)) {
        err = PTR_ERR(new_xdst);
        if (err != -EAGAIN)
            goto error;
        if (!oldflo)
            goto make_dummy_bundle;
        if (!(xdst->u.dst.flags & DST_XFRM_QUEUE) && (!xdst->route || stale_bundle(&xdst->u.dst))) {
            // A bundle whose associations are gone would fail every
            // packet, and a plain dummy would keep the choice between
            // discard and hold made when it was built: the flow waits for
            // new associations as a new flow does.
            xdst->num_pols = 0;
            dst_free(&xdst->u.dst);
            xdst = nullptr;
            oldflo = nullptr;
            goto make_dummy_bundle;
        }
        // The old entry still works, or is a queue entry holding packets, so it is kept while the
        // associations are being set up.
        dst_hold(&xdst->u.dst);
        return oldflo;
    } else if (!new_xdst) {
        num_xfrms = 0;
        if (!oldflo)
            goto make_dummy_bundle;
        // Nothing to apply any more: the old entry stays cached, and the 0 makes xfrm_lookup
        // return the plain route.
        xdst->num_xfrms = 0;
        dst_hold(&xdst->u.dst);
        return oldflo;
    }
    if (xdst) {
        // The new bundle has taken over the same policy pointers, so the old entry must forget
        // them before it is freed, or two entries would claim the same references.
        xdst->num_pols = 0;
        dst_free(&xdst->u.dst);
    }
    dst_hold(&new_xdst->u.dst);
    return &new_xdst->flo;

make_dummy_bundle:
    xdst = xfrm_create_dummy_bundle(n, dst_orig, fl, num_xfrms, family);
    // No entry exists to own the policies, so their references are dropped here.
    if (IS_ERR(xdst)) {
        for (int i = 0; i < num_pols; i++)
            xfrm_pol_put(pols[i]);
        return reinterpret_cast<flow_cache_object*>(xdst);
    }
    xdst->num_pols = num_pols;
    xdst->num_xfrms = num_xfrms;
    memcpy(xdst->pols, pols, sizeof(xfrm_policy*) * num_pols);
    dst_hold(&xdst->u.dst);
    return &xdst->flo;
error:
    // If the old entry remains, it holds the policy references and is freed with them. Otherwise
    // they came from the search above and are put directly.
    if (xdst)
        dst_free(&xdst->u.dst);
    else
        for (int i = 0; i < num_pols; i++)
            xfrm_pol_put(pols[i]);
    return static_cast<flow_cache_object*>(ERR_PTR(err));
}

// Takes over the caller's reference to dst_orig: it is released here when the family has no glue,
// and handed to blackhole_route otherwise.
dst_entry* make_blackhole(net* n, u16 family, dst_entry* dst_orig)
{
    xfrm_policy_afinfo* afinfo = get_afinfo(family);
    if (!afinfo) {
        dst_release(dst_orig);
        return static_cast<dst_entry*>(ERR_PTR(-EINVAL));
    }
    return afinfo->blackhole_route(n, dst_orig);
}

// Route operations of bundle entries.
dst_entry* xfrm_dst_check(dst_entry* dst, u32)
{
    // Bundles are created with DST_OBSOLETE_FORCE_CHK, which is negative. Other values of obsolete
    // mean the entry is unusable without a closer look.
    if (dst->obsolete < 0 && !stale_bundle(dst))
        return dst;
    return nullptr;
}

unsigned int xfrm_default_advmss(const dst_entry* dst)
{
    unsigned int v = dst_metric(dst->path, RTAX_ADVMSS);
    return v ? v : dst->path->ops->default_advmss(dst->path);
}

// Prefers the MTU that bundle creation or xfrm_bundle_ok stored on this entry. Zero means none is
// set, and the plain route at the end of the path answers instead.
unsigned int xfrm_mtu(const dst_entry* dst)
{
    unsigned int mtu = dst_metric_raw(dst, RTAX_MTU);
    return mtu ? mtu : dst_mtu(dst->path);
}

dst_entry* xfrm_negative_advice(dst_entry* dst)
{
    if (dst && dst->obsolete) {
        dst_release(dst);
        dst = nullptr;
    }
    return dst;
}

void xfrm_link_failure(sk_buff*) {}

neighbour* xfrm_neigh_lookup(const dst_entry* dst, sk_buff* skb, const void* daddr)
{
    return dst->path->ops->neigh_lookup(dst->path, skb, daddr);
}

// Detaches the list under the lock and frees outside it, which keeps the lock short. next has to
// be read before dst_free, as the entry may be gone afterwards.
void sk_bundles_free(void)
{
    spin_lock_bh(&xfrm_policy_sk_bundle_lock);
    dst_entry* head = xfrm_policy_sk_bundles;
    xfrm_policy_sk_bundles = nullptr;
    spin_unlock_bh(&xfrm_policy_sk_bundle_lock);
    while (head) {
        dst_entry* next = head->next;
        dst_free(head);
        head = next;
    }
}

int xfrm_dev_event(notifier_block*, unsigned long event, void*)
{
    // Cached bundles point at devices and routes, so both holders of bundles, the flow cache and
    // the socket list, are emptied when a device goes down.
    if (event == NETDEV_EVENT_DOWN) {
        flow_cache_flush();
        sk_bundles_free();
    }
    return NOTIFY_DONE;
}

void queue_purge_dev(sk_buff_head* list)
{
    sk_buff* skb;
    while ((skb = skb_dequeue(list)) != nullptr) {
        // Pairs with the dev_hold in xdst_queue_output.
        if (skb->dev)
            dev_put(skb->dev);
        kfree_skb(skb);
    }
}

}  // namespace

extern "C" {

const flow_cache_ops xfrm_policy_fc_ops = {policy_flo_get, policy_flo_check, policy_flo_delete};
const flow_cache_ops xfrm_bundle_fc_ops = {bundle_flo_get, bundle_flo_check, bundle_flo_delete};
notifier_block xfrm_dev_notifier = {xfrm_dev_event, nullptr, 0};

// Matches IPv4 flows only; other families return false. A protocol or interface of 0 in the
// selector is a wildcard, and a port mask of 0 ignores that port. The XOR leaves differing bits,
// so with mask htons(0xfff0) a selector port of 80 accepts 80 to 95.
bool xfrm_selector_match(const xfrm_selector* sel, const flowi* fl, unsigned short family)
{
    const flowi4* f = &fl->u4;
    if (family != AF_INET)
        return false;
    return addr_match(&f->daddr, &sel->daddr, sel->prefixlen_d) &&
           addr_match(&f->saddr, &sel->saddr, sel->prefixlen_s) &&
           !((flow_dport(f) ^ sel->dport) & sel->dport_mask) && !((flow_sport(f) ^ sel->sport) & sel->sport_mask) &&
           (f->flowi4_proto == sel->proto || !sel->proto) && (f->flowi4_oif == sel->ifindex || !sel->ifindex);
}

// Searches the hash chain for exact address pairs, then the inexact list. A lower priority number
// wins, and on a tie the exact match stays. Both loops stop at their first hit, so the result is
// the best one just as long as the lists are kept in ascending priority. A policy found is
// returned with a reference, taken before the lock is dropped.
xfrm_policy* xfrm_policy_lookup_bytype(net* n, u8 type, const flowi* fl, u16 family, u8 dir)
{
    netns_xfrm* xn = xfrm_net(n);
    if (family != AF_INET && family != AF_INET6)
        return nullptr;
    xfrm_address_t daddr, saddr;
    xfrm_flowi_addrs(fl, &daddr, &saddr);
    xfrm_policy* ret = nullptr;
    read_lock_bh(&xfrm_policy_lock);
    unsigned int hmask = xn->policy_bydst[dir].hmask;
    unsigned int h = __xfrm_addr_hash(&daddr, &saddr, family);
    h = (h ^ (h >> 16)) & hmask;
    xfrm_policy* pol;
    u32 priority = ~0U;
    hlist_for_each_entry(pol, xn->policy_bydst[dir].table + h, bydst) {
        if (policy_match(pol, fl, type, family)) {
            ret = pol;
            priority = ret->priority;
            break;
        }
    }
    hlist_for_each_entry(pol, &xn->policy_inexact[dir], bydst) {
        if (policy_match(pol, fl, type, family) && pol->priority < priority) {
            ret = pol;
            break;
        }
    }
    if (ret)
        xfrm_pol_hold(ret);
    read_unlock_bh(&xfrm_policy_lock);
    return ret;
}

// Null covers both a socket without a policy and one whose policy does not fit the flow. A match
// is returned with a reference that the caller must drop or pass on.
xfrm_policy* xfrm_sk_policy_lookup(sock* sk, int dir, const flowi* fl)
{
    read_lock_bh(&xfrm_policy_lock);
    auto* pol = static_cast<xfrm_policy*>(sk->sk_policy[dir]);
    if (pol) {
        if ((sk->sk_mark & pol->mark.m) == pol->mark.v && xfrm_selector_match(&pol->selector, fl, sk->sk_family))
            xfrm_pol_hold(pol);
        else
            pol = nullptr;
    }
    read_unlock_bh(&xfrm_policy_lock);
    return pol;
}

// Consumes the caller's reference to dst_orig on every path: it is returned as the result,
// released in favour of a bundle, given to make_blackhole, or released on error. A socket policy
// is tried first, and the flow cache with xfrm_bundle_lookup is used if it gives no answer.
dst_entry* xfrm_lookup(net* n, dst_entry* dst_orig, const flowi* fl, sock* sk, int flags)
{
    xfrm_policy* pols[2];
    xfrm_dst* xdst;
    dst_entry* dst;
    dst_entry* route;
    u16 family = dst_orig->ops->family;
    u8 dir = XFRM_POLICY_OUT;
    int i, err, num_pols, num_xfrms = 0, drop_pols = 0;

// Sleepers come back here, so every result variable has to be reset before the second attempt.
restart:
    dst = nullptr;
    xdst = nullptr;
    route = nullptr;
    num_pols = 0;
    num_xfrms = 0;
    drop_pols = 0;

    if (sk && sk->sk_policy[XFRM_POLICY_OUT]) {
        num_pols = 1;
        pols[0] = xfrm_sk_policy_lookup(sk, XFRM_POLICY_OUT, fl);
        if (!pols[0]) {
            num_pols = 0;
        } else {
            num_xfrms = pols[0]->action == XFRM_POLICY_ALLOW ? pols[0]->xfrm_nr : -1;
            if (num_xfrms <= 0) {
                // No bundle will take over the socket policy's reference, so drop_pols marks it to
                // be put on the way out. Where a bundle exists drop_pols stays 0, as the bundle
                // holds the reference.
                drop_pols = num_pols;
                goto no_transform;
            }
            xdst = xfrm_resolve_and_create_bundle(pols, num_pols, fl, dst_orig);
            if (IS_ERR(xdst)) {
                xfrm_pol_put(pols[0]);
                err = PTR_ERR(xdst);
                goto dropdst;
            } else if (!xdst) {
                num_xfrms = 0;
                drop_pols = num_pols;
                goto no_transform;
            }
            // This reference is for the caller; the bundle itself stays on the list until
            // sk_bundles_free.
            dst_hold(&xdst->u.dst);
            spin_lock_bh(&xfrm_policy_sk_bundle_lock);
            xdst->u.dst.next = xfrm_policy_sk_bundles;
            xfrm_policy_sk_bundles = &xdst->u.dst;
            spin_unlock_bh(&xfrm_policy_sk_bundle_lock);
            route = xdst->route;
        }
    }
    if (!xdst) {
        if ((dst_orig->flags & DST_NOXFRM) || !xfrm_net(n)->policy_count[XFRM_POLICY_OUT])
            goto nopol;
        flow_cache_object* flo = flow_cache_lookup(n, fl, family, dir, xfrm_bundle_lookup, dst_orig);
        if (!flo)
            goto nopol;
        if (IS_ERR(flo)) {
            err = PTR_ERR(flo);
            goto dropdst;
        }
        xdst = container_of(flo, xfrm_dst, flo);
        num_pols = xdst->num_pols;
        num_xfrms = xdst->num_xfrms;
        memcpy(pols, xdst->pols, sizeof(xfrm_policy*) * num_pols);
        route = xdst->route;
    }
    dst = &xdst->u.dst;
    // No route although states are needed: the associations are still missing. Depending on the
    // settings the flow gets a discard route, sleeps until the wait queue wakes it and tries
    // again, or fails with -EAGAIN. Queue entries have a route and go on below.
    if (!route && num_xfrms > 0) {
        if (xfrm_net(n)->sysctl_larval_drop) {
            dst_release(dst);
            return make_blackhole(n, family, dst_orig);
        }
        if (fl->u4.flowi4_flags & FLOWI_FLAG_CAN_SLEEP) {
            DEFINE_WAIT(wait);
            prepare_to_wait(&xfrm_net(n)->km_waitq, &wait, TASK_INTERRUPTIBLE);
            schedule();
            finish_wait(&xfrm_net(n)->km_waitq, &wait);
            dst_release(dst);
            if (!signal_pending(current))
                goto restart;
            err = -ERESTART;
            goto dropdst;
        }
        err = -EAGAIN;
        goto error;
    }

no_transform:
    if (num_pols == 0)
        goto nopol;
    // With bit 0 of flags set, the caller wants a result just from a policy that carries
    // XFRM_POLICY_ICMP. Having no policy at all gives the same -ENOENT at nopol.
    if ((flags & 1) && !(pols[0]->flags & XFRM_POLICY_ICMP)) {
        err = -ENOENT;
        goto error;
    }
    for (i = 0; i < num_pols; i++)
        pols[i]->curlft.use_time = get_seconds();
    if (num_xfrms < 0) {
        err = -EPERM;
        goto error;
    } else if (num_xfrms > 0) {
        // The bundle holds its own references to the route, so the caller's is no longer needed.
        dst_release(dst_orig);
    } else {
        dst_release(dst);
        dst = dst_orig;
    }
ok:
    for (i = 0; i < drop_pols; i++)
        xfrm_pol_put(pols[i]);
    if (dst && dst->xfrm && static_cast<xfrm_state*>(dst->xfrm)->props.mode == XFRM_MODE_TUNNEL)
        dst->flags |= DST_XFRM_TUNNEL;
    return dst;
nopol:
    if (flags & 1) {
        err = -ENOENT;
        goto error;
    }
    dst = dst_orig;
    goto ok;
error:
    if (dst)
        dst_release(dst);
dropdst:
    dst_release(dst_orig);
    for (i = 0; i < drop_pols; i++)
        xfrm_pol_put(pols[i]);
    return static_cast<dst_entry*>(ERR_PTR(err));
}

// Timer callback for a policy's hold queue. The flow of the first packet serves as a probe: if it
// still gets a queue entry, the timer is armed again; if it fails, the queue is purged; otherwise
// the packets are sent. The running timer's policy reference is put on each way out.
void xfrm_policy_queue_process(unsigned long arg)
{
    auto* pol = reinterpret_cast<xfrm_policy*>(arg);
    xfrm_policy_queue* pq = &pol->polq;
    sk_buff_head list;
    flowi fl;
    dst_entry* dst;

    spin_lock(&pq->hold_queue.lock);
    sk_buff* skb = skb_peek(&pq->hold_queue);
    if (!skb) {
        spin_unlock(&pq->hold_queue.lock);
        goto out;
    }
    dst = skb_dst(skb);
    {
        sock* sk = skb->sk;
        __xfrm_decode_session(skb, &fl, dst->ops->family, 0);
        spin_unlock(&pq->hold_queue.lock);
        // xfrm_lookup consumes the reference it is given. The path is used because the packet's
        // own route is the queue entry, not the plain route that a lookup has to start from.
        dst_hold(dst->path);
        dst = xfrm_lookup(&init_net, dst->path, &fl, sk, 0);
    }
    if (IS_ERR(dst))
        goto purge_queue;
    if (dst->flags & DST_XFRM_QUEUE) {
        dst_release(dst);
        // Each fruitless attempt doubles the wait, so it runs through 1, 2, 4 and 8 times the
        // starting value. Once it has reached XFRM_QUEUE_TMO_MAX the packets are given up.
        if (pq->timeout >= XFRM_QUEUE_TMO_MAX)
            goto purge_queue;
        pq->timeout = pq->timeout << 1;
        if (!mod_timer(&pq->hold_timer, jiffies + pq->timeout))
            xfrm_pol_hold(pol);
        goto out;
    }
    // Only the probe's answer mattered. Packets on one queue can belong to different flows, so the
    // loop below looks each one up again.
    dst_release(dst);
    __skb_queue_head_init(&list);
    spin_lock(&pq->hold_queue.lock);
    pq->timeout = 0;
    // Moving the packets to a private list lets them be sent without the lock, which
    // xdst_queue_output would otherwise need again.
    skb_queue_splice_tail_init(&pq->hold_queue, &list);
    spin_unlock(&pq->hold_queue.lock);
    while ((skb = __skb_dequeue(&list)) != nullptr) {
        __xfrm_decode_session(skb, &fl, skb_dst(skb)->ops->family, 0);
        dst_hold(skb_dst(skb)->path);
        dst = xfrm_lookup(&init_net, skb_dst(skb)->path, &fl, skb->sk, 0);
        if (IS_ERR(dst)) {
            if (skb->dev)
                dev_put(skb->dev);
            kfree_skb(skb);
            continue;
        }
        skb_dst_drop(skb);
        skb_dst_set(skb, dst);
        // Saved first, because dst_output takes over the packet and skb must not be read
        // afterwards.
        net_device* dev = skb->dev;
        dst_output(skb);
        if (dev)
            dev_put(dev);
    }
out:
    xfrm_pol_put(pol);
    return;
purge_queue:
    pq->timeout = 0;
    queue_purge_dev(&pq->hold_queue);
    xfrm_pol_put(pol);
}

// Moves held packets from a replaced policy to its successor. The old timer is stopped and its
// policy reference put; the new policy gets one if its timer was idle.
void xfrm_policy_requeue(xfrm_policy* old, xfrm_policy* new_pol)
{
    xfrm_policy_queue* pq = &old->polq;
    sk_buff_head list;
    if (skb_queue_empty(&pq->hold_queue))
        return;
    __skb_queue_head_init(&list);
    spin_lock_bh(&pq->hold_queue.lock);
    skb_queue_splice_tail_init(&pq->hold_queue, &list);
    if (del_timer(&pq->hold_timer))
        xfrm_pol_put(old);
    spin_unlock_bh(&pq->hold_queue.lock);
    if (skb_queue_empty(&list))
        return;
    pq = &new_pol->polq;
    spin_lock_bh(&pq->hold_queue.lock);
    // The moved packets go in front of any the new policy already holds.
    sk_buff* skb;
    // Taking from the tail and adding at the head keeps the order: moving a, b in front of c gives
    // a, b, c.
    while ((skb = __skb_dequeue_tail(&list)) != nullptr)
        __skb_queue_head(&pq->hold_queue, skb);
    pq->timeout = XFRM_QUEUE_TMO_MIN;
    // An expiry of jiffies makes the timer run at once, so the packets are tried against the new
    // policy without delay.
    if (!mod_timer(&pq->hold_timer, jiffies))
        xfrm_pol_hold(new_pol);
    spin_unlock_bh(&pq->hold_queue.lock);
}

void xfrm_queue_purge(sk_buff_head* list) { queue_purge_dev(list); }

// Fills fl from the packet through the family glue. On -EAFNOSUPPORT fl has not been written, so
// callers must check the result before using it.
int __xfrm_decode_session(sk_buff* skb, flowi* fl, unsigned int family, int reverse)
{
    xfrm_policy_afinfo* afinfo = get_afinfo(family);
    if (unlikely(!afinfo))
        return -EAFNOSUPPORT;
    afinfo->decode_session(skb, fl, reverse);
    return 0;
}

xfrm_policy_afinfo* xfrm_policy_get_afinfo(unsigned short family) { return get_afinfo(family); }

// Accepts AF_INET only, and a family already registered gives -ENOBUFS. Operations the family left
// null get the defaults of this file; those it set are kept.
int xfrm_policy_register_afinfo(xfrm_policy_afinfo* afinfo)
{
    if (unlikely(!afinfo))
        return -EINVAL;
    if (unlikely(afinfo->family >= NPROTO_FAMILIES))
        return -EAFNOSUPPORT;
    if (afinfo->family != AF_INET)
        return -EAFNOSUPPORT;
    int err = 0;
    spin_lock(&xfrm_policy_afinfo_lock);
    if (unlikely(xfrm_policy_afinfo_tab[afinfo->family])) {
        err = -ENOBUFS;
    } else {
        dst_ops* ops = afinfo->dst_ops;
        if (likely(!ops->kmem_cachep))
            ops->kmem_cachep = xfrm_dst_cache;
        if (likely(!ops->check))
            ops->check = xfrm_dst_check;
        if (likely(!ops->default_advmss))
            ops->default_advmss = xfrm_default_advmss;
        if (likely(!ops->mtu))
            ops->mtu = xfrm_mtu;
        if (likely(!ops->negative_advice))
            ops->negative_advice = xfrm_negative_advice;
        if (likely(!ops->link_failure))
            ops->link_failure = xfrm_link_failure;
        if (likely(!ops->neigh_lookup))
            ops->neigh_lookup = xfrm_neigh_lookup;
        if (likely(!afinfo->garbage_collect))
            afinfo->garbage_collect = xfrm_garbage_collect_deferred;
        // Published last, after the defaults are filled in under the lock.
        WRITE_ONCE(xfrm_policy_afinfo_tab[afinfo->family], afinfo);
    }
    spin_unlock(&xfrm_policy_afinfo_lock);
    if (!err) {
        rtnl_lock();
        // xfrm_alloc_dst allocates from this copy, not from the family's own dst_ops, so it has to
        // be made after the defaults are in place.
        if (afinfo->family == AF_INET)
            memcpy(&init_xfrm.xfrm4_dst_ops, afinfo->dst_ops, sizeof(dst_ops));
        rtnl_unlock();
    }
    return err;
}

int xfrm_policy_unregister_afinfo(xfrm_policy_afinfo* afinfo)
{
    if (unlikely(!afinfo))
        return -EINVAL;
    if (unlikely(afinfo->family >= NPROTO_FAMILIES))
        return -EAFNOSUPPORT;
    int err = 0;
    spin_lock(&xfrm_policy_afinfo_lock);
    if (likely(xfrm_policy_afinfo_tab[afinfo->family] == afinfo))
        WRITE_ONCE(xfrm_policy_afinfo_tab[afinfo->family], nullptr);
    else
        err = -EINVAL;
    spin_unlock(&xfrm_policy_afinfo_lock);
    if (!err) {
        synchronize_rcu();
        dst_ops* ops = afinfo->dst_ops;
        ops->kmem_cachep = nullptr;
        ops->check = nullptr;
        ops->negative_advice = nullptr;
        ops->link_failure = nullptr;
        afinfo->garbage_collect = nullptr;
    }
    return err;
}

// Moves the inner entries of a bundle from a departing device to loopback, exchanging the device
// references. The entry passed in is not touched, and the walk ends at the plain route or at the
// first entry on another device.
void xfrm_dst_ifdown(dst_entry* dst, net_device* dev)
{
    while ((dst = dst->child) && dst->xfrm && dst->dev == dev) {
        dst->dev = init_net.loopback_dev;
        dev_hold(dst->dev);
        dev_put(dev);
    }
}

void xfrm_garbage_collect_deferred(net*)
{
    flow_cache_flush_deferred();
    sk_bundles_free();
}

int xfrm_lookup_init(net*)
{
    // The check lets this run more than once while creating a single cache. SLAB_PANIC means a
    // failed creation does not return.
    if (!xfrm_dst_cache)
        xfrm_dst_cache = kmem_cache_create("xfrm_dst_cache", sizeof(xfrm_dst), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
                                           nullptr);
    return 0;
}

// Inbound check.
int __xfrm_policy_check(sock* sk, int dir, sk_buff* skb, unsigned short family)
{
    // Returns 1 to accept the packet and 0 to drop it. The states it was received through, listed
    // in skb->sp, must each cover the flow and together satisfy the templates of the policy that
    // applies.
    net* n = &init_net;
    xfrm_policy* pol;
    xfrm_policy* pols[1];
    flowi fl;
    int npols = 0;
    int xfrm_nr;
    int pi;
    // Bits of dir outside the mask ask for the flow to be decoded in reverse; the mask must be
    // applied before dir indexes a policy table.
    int reverse = dir & ~XFRM_POLICY_MASK;
    dir &= XFRM_POLICY_MASK;

    if (__xfrm_decode_session(skb, &fl, family, reverse) < 0)
        return 0;
    if (nf_nat_decode_session_hook)
        nf_nat_decode_session_hook(skb, &fl);

    if (skb->sp) {
        for (int i = skb->sp->len - 1; i >= 0; i--) {
            xfrm_state* x = skb->sp->xvec[i];
            if (!xfrm_selector_match(&x->sel, &fl, family))
                return 0;
        }
    }

    pol = nullptr;
    if (sk && sk->sk_policy[dir]) {
        pol = xfrm_sk_policy_lookup(sk, dir, &fl);
        if (IS_ERR(pol))
            return 0;
    }
    if (!pol) {
        flow_cache_object* flo = flow_cache_lookup(n, &fl, family, dir, xfrm_policy_lookup, nullptr);
        if (IS_ERR_OR_NULL(flo))
            pol = reinterpret_cast<xfrm_policy*>(flo);
        else
            pol = container_of(flo, xfrm_policy, flo);
    }
    if (IS_ERR(pol))
        return 0;

    // Without a policy, plain packets and those received through transport mode pass, but a tunnel
    // that no policy asked for is refused.
    if (!pol) {
        if (skb->sp) {
            for (int k = 0; k < skb->sp->len; k++) {
                xfrm_state* x = skb->sp->xvec[k];
                if (x->props.mode != XFRM_MODE_TRANSPORT) {
                    if (x->type && x->type->reject)
                        x->type->reject(x, skb, &fl);
                    return 0;
                }
            }
        }
        return 1;
    }

    pol->curlft.use_time = get_seconds();
    pols[0] = pol;
    npols++;

    if (pol->action == XFRM_POLICY_ALLOW) {
        sec_path* sp;
        // Static storage is zeroed, so this is a path of length 0. A packet without states then
        // goes through the same matching and fails at the first required template.
        static sec_path dummy;
        xfrm_tmpl* tp[XFRM_MAX_DEPTH];
        xfrm_tmpl** tpp = tp;
        int ti = 0;
        int i, k;
        xfrm_state* reject_x = nullptr;

        if ((sp = skb->sp) == nullptr)
            sp = &dummy;
        for (pi = 0; pi < npols; pi++) {
            if (pols[pi] != pol && pols[pi]->action != XFRM_POLICY_ALLOW)
                goto reject;
            if (ti + pols[pi]->xfrm_nr >= XFRM_MAX_DEPTH)
                goto reject_error;
            for (i = 0; i < pols[pi]->xfrm_nr; i++)
                tpp[ti++] = &pols[pi]->xfrm_vec[i];
        }
        xfrm_nr = ti;

        // Templates are matched from the last applied inward.
        for (i = xfrm_nr - 1, k = 0; i >= 0; i--) {
            // k is the first state not yet accounted for. With two required templates and two
            // fitting states, template 1 takes state 0 and k becomes 1, then template 0 takes
            // state 1 and k becomes 2. An optional template that finds nothing puts k back to
            // start.
            xfrm_tmpl* tmpl = tpp[i];
            int idx = k;
            int start = k;
            bool matched = false;
            if (tmpl->optional && tmpl->mode == XFRM_MODE_TRANSPORT)
                continue;
            for (; idx < sp->len; idx++) {
                xfrm_state* x = sp->xvec[idx];
                bool fits;
                // States used by the kernel itself can satisfy just optional templates, and only
                // the source address is compared.
                if (xfrm_state_kern(x)) {
                    fits = tmpl->optional && (tmpl->encap_family == AF_INET6
                                                  ? (xfrm_addr_any(&tmpl->saddr, AF_INET6) ||
                                                     xfrm_addr_equal(&tmpl->saddr, &x->props.saddr, AF_INET6))
                                                  : (!tmpl->saddr.a4 || tmpl->saddr.a4 == x->props.saddr.a4));
                } else {
                    // Zero in the template's spi or reqid is a wildcard. Authentication algorithms
                    // are a bit mask, and the test for aalgo below 32 keeps the shift defined. The
                    // source address counts only for non-transport modes with an address set in
                    // the template.
                    fits = tmpl->id.proto == x->id.proto && (tmpl->id.spi == x->id.spi || !tmpl->id.spi) &&
                           (x->props.reqid == tmpl->reqid || !tmpl->reqid) && x->props.mode == tmpl->mode &&
                           (tmpl->allalgs || (x->props.aalgo < 32 && (tmpl->aalgos & (1U << x->props.aalgo))) ||
                            !(xfrm_id_proto_match(tmpl->id.proto, IPSEC_PROTO_ANY))) &&
                           !(x->props.mode != XFRM_MODE_TRANSPORT &&
                             !xfrm_addr_any(&tmpl->saddr, family) &&
                             !xfrm_addr_equal(&tmpl->saddr, &x->props.saddr, family));
                }
                if (fits) {
                    matched = true;
                    idx++;
                    break;
                }
                // Transport states that do not fit may be stepped over in the search, but a tunnel
                // may not. For a required template it is remembered, so that its type can be told
                // of the rejection.
                if (x->props.mode != XFRM_MODE_TRANSPORT) {
                    if (!tmpl->optional)
                        reject_x = x;
                    break;
                }
            }
            if (matched) {
                k = idx;
            } else if (!tmpl->optional) {
                if (reject_x && reject_x->type && reject_x->type->reject)
                    reject_x->type->reject(reject_x, skb, &fl);
                goto reject;
            } else {
                k = start;
            }
        }
        // States left over after the templates are matched may be transport mode only; a surplus
        // tunnel means more was unwrapped than the policy allows.
        for (i = k; i < sp->len; i++) {
            if (sp->xvec[i]->props.mode != XFRM_MODE_TRANSPORT) {
                xfrm_state* x = sp->xvec[i];
                if (x->type && x->type->reject)
                    x->type->reject(x, skb, &fl);
                goto reject;
            }
        }
        xfrm_pol_put(pol);
        return 1;
    }
reject:
reject_error:
    xfrm_pol_put(pol);
    return 0;
}

// Replaces the route of a forwarded packet with the outcome of xfrm_lookup, and returns 0 if the
// packet must not go on.
int __xfrm_route_forward(sk_buff* skb, unsigned short family)
{
    flowi fl;
    if (__xfrm_decode_session(skb, &fl, family, 0) < 0)
        return 0;
    // xfrm_lookup consumes a reference to the route, so the packet has to hold a counted one
    // first.
    skb_dst_force(skb);
    dst_entry* dst = xfrm_lookup(&init_net, skb_dst(skb), &fl, nullptr, 0);
    int res = 1;
    if (IS_ERR(dst)) {
        res = 0;
        // The old route's reference is already gone, so the packet is left with none rather than
        // an error pointer.
        dst = nullptr;
    }
    skb_dst_set(skb, dst);
    return res;
}

}  // extern "C"

EXPORT_SYMBOL(xfrm_lookup);
EXPORT_SYMBOL(__xfrm_decode_session);
EXPORT_SYMBOL(xfrm_selector_match);
EXPORT_SYMBOL(xfrm_policy_register_afinfo);
EXPORT_SYMBOL(xfrm_policy_unregister_afinfo);
EXPORT_SYMBOL(xfrm_dst_ifdown);
EXPORT_SYMBOL(xfrm_garbage_collect_deferred);
EXPORT_SYMBOL(__xfrm_policy_check);
EXPORT_SYMBOL(__xfrm_route_forward);
