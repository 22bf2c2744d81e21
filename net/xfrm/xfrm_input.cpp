// The IPsec input engine: security paths of received packets and the loop
// that removes one IPsec header after another through the associations
// found by SPI.
#include "xfrm_internal.h"

#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/netdevice.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/timekeeping.h>

namespace {

kmem_cache* secpath_cachep;

xfrm_mode* input_inner_mode(xfrm_state* x, int protocol)
{
    if (x->sel.family != AF_UNSPEC)
        return x->inner_mode;
    if ((protocol == IPPROTO_IPIP && x->props.family == AF_INET) ||
        (protocol == IPPROTO_IPV6 && x->props.family == AF_INET6))
        return x->inner_mode;
    return x->inner_mode_iaf;
}

// The packet's connection-tracking state is reset before it re-enters
// the stack; nothing attaches one in this system.

}  // namespace

extern "C" {

sec_path* secpath_dup(sec_path* src)
{
    auto* sp = static_cast<sec_path*>(kmem_cache_alloc(secpath_cachep, GFP_ATOMIC));
    if (!sp)
        return nullptr;
    sp->len = 0;
    if (src) {
        memcpy(sp, src, sizeof(*sp));
        for (int i = 0; i < sp->len; i++)
            xfrm_state_hold(sp->xvec[i]);
    }
    atomic_set(&sp->refcnt, 1);
    return sp;
}

void __secpath_destroy(sec_path* sp)
{
    for (int i = 0; i < sp->len; i++)
        xfrm_state_put(sp->xvec[i]);
    kmem_cache_free(secpath_cachep, sp);
}

int xfrm_parse_spi(sk_buff* skb, u8 nexthdr, u32* spi, u32* seq)
{
    int offset, offset_seq, hlen;
    switch (nexthdr) {
    case IPPROTO_AH:
        hlen = 12;
        offset = 4;
        offset_seq = 8;
        break;
    case IPPROTO_ESP:
        hlen = 8;
        offset = 0;
        offset_seq = 4;
        break;
    case IPPROTO_COMP: {
        if (!pskb_may_pull(skb, 4))
            return -EINVAL;
        u16 cpi;
        memcpy(&cpi, skb_transport_header(skb) + 2, 2);
        *spi = htonl(ntohs(cpi));
        *seq = 0;
        return 0;
    }
    default:
        return 1;
    }
    if (!pskb_may_pull(skb, hlen))
        return -EINVAL;
    memcpy(spi, skb_transport_header(skb) + offset, 4);
    memcpy(seq, skb_transport_header(skb) + offset_seq, 4);
    return 0;
}

int xfrm_prepare_input(xfrm_state* x, sk_buff* skb)
{
    int err = x->outer_mode->afinfo->extract_input(x, skb);
    if (err)
        return err;
    xfrm_mode* inner = input_inner_mode(x, XFRM_MODE_SKB_CB(skb)->protocol);
    if (!inner)
        return -EAFNOSUPPORT;
    skb->protocol = inner->afinfo->eth_proto;
    return inner->input2(x, skb);
}

int xfrm_input(sk_buff* skb, int nexthdr, u32 spi, int encap_type)
{
    net* n = &init_net;
    int err = 0;
    u32 seq;
    u32 seq_hi;
    xfrm_state* x = nullptr;
    xfrm_address_t* daddr;
    xfrm_mode* inner_mode;
    unsigned int family;
    int decaps = 0;
    int async = 0;

    if (encap_type < 0) {
        async = 1;
        x = skb->sp->xvec[skb->sp->len - 1];
        seq = XFRM_SKB_CB(skb)->seq.input.low;
        family = x->outer_mode->afinfo->family;
        goto resume;
    }

    if (!skb->sp || atomic_read(&skb->sp->refcnt) != 1) {
        sec_path* sp = secpath_dup(skb->sp);
        if (!sp)
            goto drop;
        if (skb->sp)
            secpath_put(skb->sp);
        skb->sp = sp;
    }

    daddr = reinterpret_cast<xfrm_address_t*>(skb_network_header(skb) + XFRM_SPI_SKB_CB(skb)->daddroff);
    family = XFRM_SPI_SKB_CB(skb)->family;
    seq = 0;
    if (!spi && (err = xfrm_parse_spi(skb, nexthdr, &spi, &seq)) != 0)
        goto drop;

    do {
        if (skb->sp->len == XFRM_MAX_DEPTH)
            goto drop;
        x = xfrm_state_lookup(n, skb->mark, daddr, spi, nexthdr, family);
        if (!x)
            goto drop;
        skb->sp->xvec[skb->sp->len++] = x;

        spin_lock(&x->lock);
        if (unlikely(x->km.state != XFRM_STATE_VALID))
            goto drop_unlock;
        if ((x->encap ? x->encap->encap_type : 0) != encap_type)
            goto drop_unlock;
        if (x->repl->check(x, skb, seq))
            goto drop_unlock;
        if (xfrm_state_check_expire(x))
            goto drop_unlock;
        spin_unlock(&x->lock);

        seq_hi = htonl(xfrm_replay_seqhi(x, seq));
        XFRM_SKB_CB(skb)->seq.input.low = seq;
        XFRM_SKB_CB(skb)->seq.input.hi = seq_hi;
        skb_dst_force(skb);

        nexthdr = x->type->input(x, skb);
        if (nexthdr == -EINPROGRESS)
            return 0;
    resume:
        spin_lock(&x->lock);
        if (nexthdr <= 0) {
            if (nexthdr == -EBADMSG)
                x->stats.integrity_failed++;
            goto drop_unlock;
        }
        encap_type = 0;
        if (async && x->repl->recheck(x, skb, seq))
            goto drop_unlock;
        x->repl->advance(x, seq);
        x->curlft.bytes += skb->len;
        x->curlft.packets++;
        spin_unlock(&x->lock);

        XFRM_MODE_SKB_CB(skb)->protocol = nexthdr;
        inner_mode = input_inner_mode(x, XFRM_MODE_SKB_CB(skb)->protocol);
        if (!inner_mode)
            goto drop;
        if (inner_mode->input(x, skb))
            goto drop;
        if (x->outer_mode->flags & XFRM_MODE_FLAG_TUNNEL) {
            decaps = 1;
            break;
        }
        daddr = &x->id.daddr;
        family = x->outer_mode->afinfo->family;
        err = xfrm_parse_spi(skb, nexthdr, &spi, &seq);
        if (err < 0)
            goto drop;
    } while (!err);

    nf_reset(skb);
    if (decaps) {
        skb_dst_drop(skb);
        netif_rx(skb);
        return 0;
    }
    return x->inner_mode->afinfo->transport_finish(skb, async);

drop_unlock:
    spin_unlock(&x->lock);
drop:
    kfree_skb(skb);
    return 0;
}

int xfrm_input_resume(sk_buff* skb, int nexthdr) { return xfrm_input(skb, nexthdr, 0, -1); }

void xfrm_input_init(void)
{
    secpath_cachep =
        kmem_cache_create("secpath_cache", sizeof(sec_path), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}

}  // extern "C"

EXPORT_SYMBOL(secpath_dup);
EXPORT_SYMBOL(__secpath_destroy);
EXPORT_SYMBOL(xfrm_parse_spi);
EXPORT_SYMBOL(xfrm_input);
EXPORT_SYMBOL(xfrm_input_resume);
EXPORT_SYMBOL(xfrm_prepare_input);
