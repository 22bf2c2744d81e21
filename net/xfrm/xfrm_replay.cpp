// Anti-replay windows of security associations: the 32-bit legacy window,
// the bitmap window of any size and the bitmap with 64-bit sequence
// numbers, with outbound sequence assignment and counter notifications.
#include "xfrm_internal.h"

#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/jiffies.h>
#include <drelm/string.h>
#include <net/af_netlink.h>

namespace {

bool notifications_on(xfrm_state*)
{
    return init_xfrm.nlsk && netlink_has_listeners(init_xfrm.nlsk, XFRMNLGRP_AEVENTS);
}

// The three notify variants differ only in the record they compare and
// save; the event rules are shared.
template <typename Diff, typename Same, typename Save>
void notify_common(xfrm_state* x, int event, Diff below_threshold, Same unchanged, Save save)
{
    switch (event) {
    case XFRM_REPLAY_UPDATE:
        if (x->replay_maxdiff && below_threshold()) {
            if (x->xflags & XFRM_TIME_DEFER)
                event = XFRM_REPLAY_TIMEOUT;
            else
                return;
        }
        break;
    case XFRM_REPLAY_TIMEOUT:
        if (unchanged()) {
            x->xflags |= XFRM_TIME_DEFER;
            return;
        }
        break;
    }
    save();
    km_event c = {};
    c.data.aevent = event;
    c.event = XFRM_MSG_NEWAE;
    c.net = &init_net;
    km_state_notify(x, &c);
    if (x->replay_maxage && !mod_timer(&x->rtimer, jiffies + x->replay_maxage))
        x->xflags &= ~XFRM_TIME_DEFER;
}

void xfrm_replay_notify(xfrm_state* x, int event)
{
    notify_common(
        x, event,
        [&] {
            return x->replay.seq - x->preplay.seq < x->replay_maxdiff &&
                   x->replay.oseq - x->preplay.oseq < x->replay_maxdiff;
        },
        [&] { return !memcmp(&x->replay, &x->preplay, sizeof(x->replay)); },
        [&] { memcpy(&x->preplay, &x->replay, sizeof(x->replay)); });
}

void xfrm_replay_notify_bmp(xfrm_state* x, int event)
{
    xfrm_replay_state_esn* r = x->replay_esn;
    xfrm_replay_state_esn* p = x->preplay_esn;
    notify_common(
        x, event,
        [&] { return r->seq - p->seq < x->replay_maxdiff && r->oseq - p->oseq < x->replay_maxdiff; },
        [&] { return !memcmp(r, p, xfrm_replay_state_esn_len(r)); },
        [&] { memcpy(p, r, xfrm_replay_state_esn_len(r)); });
}

int xfrm_replay_overflow(xfrm_state* x, sk_buff* skb)
{
    if (x->type->flags & XFRM_TYPE_REPLAY_PROT) {
        XFRM_SKB_CB(skb)->seq.output.low = ++x->replay.oseq;
        if (unlikely(x->replay.oseq == 0)) {
            x->replay.oseq--;
            return -EOVERFLOW;
        }
        if (notifications_on(x))
            x->repl->notify(x, XFRM_REPLAY_UPDATE);
    }
    return 0;
}

int xfrm_replay_check(xfrm_state* x, sk_buff*, u32 net_seq)
{
    u32 seq = ntohl(net_seq);
    if (!x->props.replay_window)
        return 0;
    if (unlikely(seq == 0))
        return -EINVAL;
    if (likely(seq > x->replay.seq))
        return 0;
    u32 diff = x->replay.seq - seq;
    u32 limit = x->props.replay_window < 32 ? x->props.replay_window : 32;
    if (diff >= limit) {
        x->stats.replay_window++;
        return -EINVAL;
    }
    if (x->replay.bitmap & (1U << diff)) {
        x->stats.replay++;
        return -EINVAL;
    }
    return 0;
}

void xfrm_replay_advance(xfrm_state* x, u32 net_seq)
{
    u32 seq = ntohl(net_seq);
    if (!x->props.replay_window)
        return;
    if (seq > x->replay.seq) {
        u32 diff = seq - x->replay.seq;
        if (diff < x->props.replay_window && diff < 32)
            x->replay.bitmap = (x->replay.bitmap << diff) | 1;
        else
            x->replay.bitmap = 1;
        x->replay.seq = seq;
    } else {
        u32 diff = x->replay.seq - seq;
        x->replay.bitmap |= (1U << diff);
    }
    if (notifications_on(x))
        x->repl->notify(x, XFRM_REPLAY_UPDATE);
}

int xfrm_replay_overflow_bmp(xfrm_state* x, sk_buff* skb)
{
    xfrm_replay_state_esn* r = x->replay_esn;
    if (x->type->flags & XFRM_TYPE_REPLAY_PROT) {
        XFRM_SKB_CB(skb)->seq.output.low = ++r->oseq;
        if (unlikely(r->oseq == 0)) {
            r->oseq--;
            return -EOVERFLOW;
        }
        if (notifications_on(x))
            x->repl->notify(x, XFRM_REPLAY_UPDATE);
    }
    return 0;
}

bool bit_test(const xfrm_replay_state_esn* r, u32 bit) { return r->bmp[bit / 32] & (1U << (bit % 32)); }
void bit_set(xfrm_replay_state_esn* r, u32 bit) { r->bmp[bit / 32] |= (1U << (bit % 32)); }
void bit_clear(xfrm_replay_state_esn* r, u32 bit) { r->bmp[bit / 32] &= ~(1U << (bit % 32)); }

// Position in the ring of the sequence diff below the highest one.
u32 ring_bit(u32 pos, u32 diff, u32 window)
{
    return pos >= diff ? (pos - diff) % window : window - (diff - pos);
}

int xfrm_replay_check_bmp(xfrm_state* x, sk_buff*, u32 net_seq)
{
    xfrm_replay_state_esn* r = x->replay_esn;
    u32 seq = ntohl(net_seq);
    u32 window = r->replay_window;
    if (!window)
        return 0;
    if (unlikely(seq == 0))
        return -EINVAL;
    if (likely(seq > r->seq))
        return 0;
    u32 diff = r->seq - seq;
    if (diff >= window) {
        x->stats.replay_window++;
        return -EINVAL;
    }
    u32 pos = (r->seq - 1) % window;
    if (bit_test(r, ring_bit(pos, diff, window))) {
        x->stats.replay++;
        return -EINVAL;
    }
    return 0;
}

void clear_ahead(xfrm_replay_state_esn* r, u32 pos, u32 diff, u32 window)
{
    if (diff < window) {
        for (u32 i = 1; i < diff; i++)
            bit_clear(r, (pos + i) % window);
    } else {
        for (u32 i = 0; i <= (window - 1) / 32; i++)
            r->bmp[i] = 0;
    }
}

void xfrm_replay_advance_bmp(xfrm_state* x, u32 net_seq)
{
    xfrm_replay_state_esn* r = x->replay_esn;
    u32 seq = ntohl(net_seq);
    u32 window = r->replay_window;
    if (!window)
        return;
    u32 pos = (r->seq - 1) % window;
    u32 bit;
    if (seq > r->seq) {
        u32 diff = seq - r->seq;
        clear_ahead(r, pos, diff, window);
        bit = (pos + diff) % window;
        r->seq = seq;
    } else {
        bit = ring_bit(pos, r->seq - seq, window);
    }
    bit_set(r, bit);
    if (notifications_on(x))
        x->repl->notify(x, XFRM_REPLAY_UPDATE);
}

// The extended record is compared and saved whole, as the bitmap one is.
void xfrm_replay_notify_esn(xfrm_state* x, int event) { xfrm_replay_notify_bmp(x, event); }

int xfrm_replay_overflow_esn(xfrm_state* x, sk_buff* skb)
{
    xfrm_replay_state_esn* r = x->replay_esn;
    if (x->type->flags & XFRM_TYPE_REPLAY_PROT) {
        XFRM_SKB_CB(skb)->seq.output.low = ++r->oseq;
        XFRM_SKB_CB(skb)->seq.output.hi = r->oseq_hi;
        if (unlikely(r->oseq == 0)) {
            XFRM_SKB_CB(skb)->seq.output.hi = ++r->oseq_hi;
            if (r->oseq_hi == 0) {
                r->oseq--;
                r->oseq_hi--;
                return -EOVERFLOW;
            }
        }
        if (notifications_on(x))
            x->repl->notify(x, XFRM_REPLAY_UPDATE);
    }
    return 0;
}

int xfrm_replay_check_esn(xfrm_state* x, sk_buff*, u32 net_seq)
{
    xfrm_replay_state_esn* r = x->replay_esn;
    u32 seq = ntohl(net_seq);
    u32 window = r->replay_window;
    u32 top = r->seq;
    u32 bottom = top - window + 1;
    if (!window)
        return 0;
    if (unlikely(seq == 0 && r->seq_hi == 0 && top < window - 1))
        return -EINVAL;
    u32 diff = top - seq;
    if (likely(top >= window - 1)) {
        if (likely(seq > top) || seq < bottom)
            return 0;
    } else {
        if (seq > top && seq < bottom)
            return 0;
    }
    if (diff >= window) {
        x->stats.replay_window++;
        return -EINVAL;
    }
    u32 pos = (top - 1) % window;
    if (bit_test(r, ring_bit(pos, diff, window))) {
        x->stats.replay++;
        return -EINVAL;
    }
    return 0;
}

int xfrm_replay_recheck_esn(xfrm_state* x, sk_buff* skb, u32 net_seq)
{
    if (unlikely(XFRM_SKB_CB(skb)->seq.input.hi != htonl(xfrm_replay_seqhi(x, net_seq)))) {
        x->stats.replay_window++;
        return -EINVAL;
    }
    return xfrm_replay_check_esn(x, skb, net_seq);
}

void xfrm_replay_advance_esn(xfrm_state* x, u32 net_seq)
{
    xfrm_replay_state_esn* r = x->replay_esn;
    u32 window = r->replay_window;
    if (!window)
        return;
    u32 seq = ntohl(net_seq);
    u32 pos = (r->seq - 1) % window;
    u32 seq_hi = xfrm_replay_seqhi(x, net_seq);
    int wrap = (int)(seq_hi - r->seq_hi);
    u32 bit;
    if ((!wrap && seq > r->seq) || wrap > 0) {
        u32 diff = seq - r->seq;
        clear_ahead(r, pos, diff, window);
        bit = (pos + diff) % window;
        r->seq = seq;
        if (unlikely(wrap > 0))
            r->seq_hi++;
    } else {
        bit = ring_bit(pos, r->seq - seq, window);
    }
    bit_set(r, bit);
    if (notifications_on(x))
        x->repl->notify(x, XFRM_REPLAY_UPDATE);
}

}  // namespace

extern "C" {

const xfrm_replay_ops xfrm_replay_legacy = {xfrm_replay_advance, xfrm_replay_check, xfrm_replay_check,
                                            xfrm_replay_notify, xfrm_replay_overflow};
const xfrm_replay_ops xfrm_replay_bmp = {xfrm_replay_advance_bmp, xfrm_replay_check_bmp, xfrm_replay_check_bmp,
                                         xfrm_replay_notify_bmp, xfrm_replay_overflow_bmp};
const xfrm_replay_ops xfrm_replay_esn = {xfrm_replay_advance_esn, xfrm_replay_check_esn, xfrm_replay_recheck_esn,
                                         xfrm_replay_notify_esn, xfrm_replay_overflow_esn};

u32 xfrm_replay_seqhi(xfrm_state* x, u32 net_seq)
{
    if (!(x->props.flags & XFRM_STATE_ESN))
        return 0;
    xfrm_replay_state_esn* r = x->replay_esn;
    u32 seq = ntohl(net_seq);
    u32 seq_hi = r->seq_hi;
    u32 top = r->seq;
    u32 bottom = top - r->replay_window + 1;
    if (likely(top >= r->replay_window - 1)) {
        if (unlikely(seq < bottom))
            seq_hi++;
    } else {
        if (unlikely(seq >= bottom))
            seq_hi--;
    }
    return seq_hi;
}

int xfrm_init_replay(xfrm_state* x)
{
    xfrm_replay_state_esn* r = x->replay_esn;
    if (r) {
        if (r->replay_window > r->bmp_len * sizeof(u32) * 8)
            return -EINVAL;
        if (x->props.flags & XFRM_STATE_ESN) {
            if (r->replay_window == 0)
                return -EINVAL;
            x->repl = &xfrm_replay_esn;
        } else {
            x->repl = &xfrm_replay_bmp;
        }
    } else {
        x->repl = &xfrm_replay_legacy;
    }
    return 0;
}

}  // extern "C"

EXPORT_SYMBOL(xfrm_init_replay);
EXPORT_SYMBOL(xfrm_replay_seqhi);
