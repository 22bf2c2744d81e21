// Anti-replay windows of security associations: the legacy window, the
// bitmap ring, extended sequence numbers across a 2^32 wrap, and outbound
// sequence exhaustion.
#include <drelm/errno.h>
#include <drelm/ktest.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <net/xfrm.h>

namespace {

const xfrm_type seq_type = {.description = "replay test", .flags = XFRM_TYPE_REPLAY_PROT};

struct [[nodiscard]] replay_state {
    xfrm_state* x;
    sk_buff* skb;

    // ESN or bitmap when bmp_words is nonzero.
    replay_state(u8 legacy_window, u32 window = 0, u32 bmp_words = 0, bool esn = false)
    {
        x = static_cast<xfrm_state*>(kzalloc(sizeof(xfrm_state), GFP_KERNEL));
        x->type = &seq_type;
        x->props.replay_window = legacy_window;
        if (bmp_words) {
            size_t sz = sizeof(xfrm_replay_state_esn) + bmp_words * 4;
            x->replay_esn = static_cast<xfrm_replay_state_esn*>(kzalloc(sz, GFP_KERNEL));
            x->preplay_esn = static_cast<xfrm_replay_state_esn*>(kzalloc(sz, GFP_KERNEL));
            x->replay_esn->bmp_len = bmp_words;
            x->replay_esn->replay_window = window;
        }
        if (esn)
            x->props.flags |= XFRM_STATE_ESN;
        skb = alloc_skb(64, GFP_KERNEL);
    }
    ~replay_state()
    {
        kfree(x->replay_esn);
        kfree(x->preplay_esn);
        kfree(x);
        kfree_skb(skb);
    }
    int init() { return xfrm_init_replay(x); }
    int check(u32 seq) { return x->repl->check(x, skb, htonl(seq)); }
    // What the input engine does with a packet: check, then advance.
    int accept(u32 seq)
    {
        int err = check(seq);
        if (!err)
            x->repl->advance(x, htonl(seq));
        return err;
    }
};

KTEST_STAGE(KTEST_LATE, xfrm_replay, legacy_window)
{
    replay_state r(32);
    KASSERT_EQ(r.init(), 0);
    KEXPECT_EQ(r.x->repl, &xfrm_replay_legacy);
    KEXPECT_EQ(r.check(0), -EINVAL);
    KEXPECT_EQ(r.accept(100), 0);
    KEXPECT_EQ(r.accept(69), 0);
    KEXPECT_EQ(r.accept(69), -EINVAL);
    KEXPECT_EQ(r.x->stats.replay, 1u);
    KEXPECT_EQ(r.accept(68), -EINVAL);
    KEXPECT_EQ(r.x->stats.replay_window, 1u);
    KEXPECT_EQ(r.accept(100), -EINVAL);

    // A window wider than the 32-bit bitmap: a jump of 40 restarts it.
    replay_state w(64);
    KASSERT_EQ(w.init(), 0);
    KEXPECT_EQ(w.accept(10), 0);
    KEXPECT_EQ(w.accept(50), 0);
    KEXPECT_EQ(w.x->replay.bitmap, 1u);
    KEXPECT_EQ(w.check(10), -EINVAL);
    KEXPECT_EQ(w.check(19), 0);

    // Window 0 checks nothing.
    replay_state off(0);
    KASSERT_EQ(off.init(), 0);
    KEXPECT_EQ(off.accept(5), 0);
    KEXPECT_EQ(off.accept(5), 0);
}

KTEST_STAGE(KTEST_LATE, xfrm_replay, bitmap_ring)
{
    replay_state r(0, 128, 4);
    KASSERT_EQ(r.init(), 0);
    KEXPECT_EQ(r.x->repl, &xfrm_replay_bmp);
    for (u32 s : {1u, 2u, 3u, 200u})
        KEXPECT_EQ(r.accept(s), 0);
    KEXPECT_EQ(r.accept(73), 0);
    KEXPECT_EQ(r.accept(73), -EINVAL);
    KEXPECT_EQ(r.accept(72), -EINVAL);
    KEXPECT_EQ(r.accept(199), 0);
    KEXPECT_EQ(r.accept(200), -EINVAL);
    KEXPECT_EQ(r.check(0), -EINVAL);
    // Advancing by exactly the window clears every word.
    KEXPECT_EQ(r.accept(328), 0);
    KEXPECT_EQ(r.check(201), 0);
    KEXPECT_EQ(r.check(200), -EINVAL);

    // A window larger than the bitmap is refused at set-up.
    replay_state big(0, 65, 2);
    KEXPECT_EQ(big.init(), -EINVAL);
}

KTEST_STAGE(KTEST_LATE, xfrm_replay, esn_wrap)
{
    replay_state empty(0, 0, 2, true);
    KEXPECT_EQ(empty.init(), -EINVAL);

    replay_state r(0, 64, 2, true);
    KASSERT_EQ(r.init(), 0);
    KEXPECT_EQ(r.x->repl, &xfrm_replay_esn);
    // Sequence 0 is refused only in the first span below the window.
    KEXPECT_EQ(r.check(0), -EINVAL);

    // Climb to the end of span 0, then past the wrap: the window now
    // straddles it with top 5 in span 1.
    r.x->replay_esn->seq = 0xffffff00u;
    KEXPECT_EQ(r.accept(0xfffffff0u), 0);
    KEXPECT_EQ(r.accept(5), 0);
    KEXPECT_EQ(r.x->replay_esn->seq, 5u);
    KEXPECT_EQ(r.x->replay_esn->seq_hi, 1u);
    // 0xfffffff0 lies in the previous span, inside the window, and was seen.
    KEXPECT_EQ(xfrm_replay_seqhi(r.x, htonl(0xfffffff0u)), 0u);
    KEXPECT_EQ(r.check(0xfffffff0u), -EINVAL);
    KEXPECT_EQ(r.check(0xfffffff1u), 0);
    // 0 is an ordinary number of span 1 here.
    KEXPECT_EQ(r.accept(0), 0);
    KEXPECT_EQ(r.accept(0), -EINVAL);

    // Far ahead of the window in one span: the next span's numbers.
    replay_state s(0, 64, 2, true);
    KASSERT_EQ(s.init(), 0);
    KEXPECT_EQ(s.accept(1000), 0);
    KEXPECT_EQ(xfrm_replay_seqhi(s.x, htonl(10)), 1u);
    KEXPECT_EQ(s.check(10), 0);
    KEXPECT_EQ(s.check(999), 0);

    // The recheck after asynchronous crypto sees that the span changed.
    XFRM_SKB_CB(s.skb)->seq.input.hi = htonl(0);
    KEXPECT_EQ(s.x->repl->recheck(s.x, s.skb, htonl(990)), 0);
    KEXPECT_EQ(s.x->repl->recheck(s.x, s.skb, htonl(10)), -EINVAL);
}

KTEST_STAGE(KTEST_LATE, xfrm_replay, outbound_sequence_exhaustion)
{
    replay_state r(32);
    KASSERT_EQ(r.init(), 0);
    r.x->replay.oseq = 0xfffffffe;
    KEXPECT_EQ(r.x->repl->overflow(r.x, r.skb), 0);
    KEXPECT_EQ(XFRM_SKB_CB(r.skb)->seq.output.low, 0xffffffffu);
    KEXPECT_EQ(r.x->repl->overflow(r.x, r.skb), -EOVERFLOW);
    KEXPECT_EQ(r.x->replay.oseq, 0xffffffffu);

    replay_state e(0, 32, 1, true);
    KASSERT_EQ(e.init(), 0);
    e.x->replay_esn->oseq = 0xffffffff;
    KEXPECT_EQ(e.x->repl->overflow(e.x, e.skb), 0);
    KEXPECT_EQ(XFRM_SKB_CB(e.skb)->seq.output.low, 0u);
    KEXPECT_EQ(XFRM_SKB_CB(e.skb)->seq.output.hi, 1u);
    e.x->replay_esn->oseq = 0xffffffff;
    e.x->replay_esn->oseq_hi = 0xffffffff;
    KEXPECT_EQ(e.x->repl->overflow(e.x, e.skb), -EOVERFLOW);
    KEXPECT_EQ(e.x->replay_esn->oseq, 0xffffffffu);
    KEXPECT_EQ(e.x->replay_esn->oseq_hi, 0xffffffffu);
}

}  // namespace
