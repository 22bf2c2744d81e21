// The IPsec output engine: a packet routed over a bundle is transformed
// level by level, leaving the engine for the family's local output and
// post-routing step before each tunnel level.
#include "xfrm_internal.h"

#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/netdevice.h>

namespace {

int xfrm_skb_check_space(sk_buff* skb)
{
    dst_entry* dst = skb_dst(skb);
    int reserve = ((dst->dev->hard_header_len + dst->dev->needed_headroom) & ~15) + 16;
    int nhead = dst->header_len + reserve - skb_headroom(skb);
    int ntail = dst->dev->needed_tailroom - skb_tailroom(skb);
    if (nhead <= 0) {
        if (ntail <= 0)
            return 0;
        nhead = 0;
    } else if (ntail < 0) {
        ntail = 0;
    }
    return pskb_expand_head(skb, nhead, ntail, GFP_ATOMIC);
}


int xfrm_output_one(sk_buff* skb, int err)
{
    dst_entry* dst = skb_dst(skb);
    auto* x = static_cast<xfrm_state*>(dst->xfrm);

    if (err <= 0)
        goto resume;
    do {
        err = xfrm_skb_check_space(skb);
        if (err)
            goto error_nolock;
        err = x->outer_mode->output(x, skb);
        if (err)
            goto error_nolock;
        spin_lock_bh(&x->lock);
        if (unlikely(x->km.state != XFRM_STATE_VALID)) {
            err = -EINVAL;
            goto error;
        }
        err = xfrm_state_check_expire(x);
        if (err)
            goto error;
        err = x->repl->overflow(x, skb);
        if (err)
            goto error;
        x->curlft.bytes += skb->len;
        x->curlft.packets++;
        spin_unlock_bh(&x->lock);

        skb_dst_force(skb);
        err = x->type->output(x, skb);
        if (err == -EINPROGRESS)
            return 0;
    resume:
        if (err)
            goto error_nolock;
        dst = skb_dst(skb)->child;
        if (!dst) {
            err = -EHOSTUNREACH;
            goto error_nolock;
        }
        dst_hold(dst);
        skb_dst_drop(skb);
        skb_dst_set(skb, dst);
        x = static_cast<xfrm_state*>(dst->xfrm);
    } while (x && !(x->outer_mode->flags & XFRM_MODE_FLAG_TUNNEL));
    return 0;

error:
    spin_unlock_bh(&x->lock);
error_nolock:
    kfree_skb(skb);
    return err;
}

}  // namespace

extern "C" {

int xfrm_output_resume(sk_buff* skb, int err)
{
    while (likely((err = xfrm_output_one(skb, err)) == 0)) {
        nf_reset(skb);
        err = skb_dst(skb)->ops->local_out(skb);
        if (unlikely(err != 1))
            return err;
        if (!skb_dst(skb)->xfrm)
            return dst_output(skb);
        // The post-routing hook of the family: with nothing registered the
        // packet goes straight to the next level.
        err = 1;
    }
    if (err == -EINPROGRESS)
        err = 0;
    return err;
}

int xfrm_output(sk_buff* skb)
{
    if (skb_shinfo(skb)->gso_size) {
        // No software segmentation exists for these packets here; the
        // sending paths never build them for routes that need it.
        kfree_skb(skb);
        return -EINVAL;
    }
    if (skb->ip_summed == CHECKSUM_PARTIAL) {
        int err = skb_checksum_help(skb);
        if (err) {
            kfree_skb(skb);
            return err;
        }
    }
    return xfrm_output2(skb);
}

int xfrm_output2(sk_buff* skb) { return xfrm_output_resume(skb, 1); }

int xfrm_inner_extract_output(xfrm_state* x, sk_buff* skb)
{
    xfrm_mode* inner_mode;
    if (x->sel.family == AF_UNSPEC) {
        u16 fam = skb_dst(skb)->ops->family;
        inner_mode = fam == x->props.family ? x->inner_mode : x->inner_mode_iaf;
    } else {
        inner_mode = x->inner_mode;
    }
    if (!inner_mode)
        return -EAFNOSUPPORT;
    return inner_mode->afinfo->extract_output(x, skb);
}

}  // extern "C"

EXPORT_SYMBOL(xfrm_output);
EXPORT_SYMBOL(xfrm_output_resume);
EXPORT_SYMBOL(xfrm_output2);
EXPORT_SYMBOL(xfrm_inner_extract_output);
