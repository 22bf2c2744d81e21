// Statistics of network objects appended to a netlink message: a nested
// attribute of basic, rate, queue and application counters, and the old
// flat record for readers that want it.  The object's statistics lock is
// held from the start of a dump to its end or its first failure.
#include <net/gen_stats.h>
#include <drelm/bottom_half.h>
#include <drelm/string.h>
#include <net/netlink.h>

namespace {

// A failed append ends the dump: the lock is released here.
int gnet_stats_copy(gnet_dump* d, int type, const void* buf, int size)
{
    if (nla_put(d->skb, type, size, buf)) {
        spin_unlock_bh(d->lock);
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" {

int gnet_stats_start_copy_compat(sk_buff* skb, int type, int tc_stats_type, int xstats_type, spinlock_t* lock,
                                 gnet_dump* d)
{
    memset(d, 0, sizeof(*d));
    spin_lock_bh(lock);
    d->lock = lock;
    if (type)
        d->tail = reinterpret_cast<nlattr*>(skb_tail_pointer(skb));
    d->skb = skb;
    d->compat_tc_stats = tc_stats_type;
    d->compat_xstats = xstats_type;
    if (d->tail)
        return gnet_stats_copy(d, type, nullptr, 0);
    return 0;
}

int gnet_stats_start_copy(sk_buff* skb, int type, spinlock_t* lock, gnet_dump* d)
{
    return gnet_stats_start_copy_compat(skb, type, 0, 0, lock, d);
}

int gnet_stats_copy_basic(gnet_dump* d, const gnet_stats_basic_packed* b)
{
    if (d->compat_tc_stats) {
        d->tc_stats.bytes = b->bytes;
        d->tc_stats.packets = b->packets;
    }
    if (d->tail) {
        struct {
            u64 bytes;
            u32 packets;
            u32 pad;
        } sb = {b->bytes, b->packets, 0};
        static_assert(sizeof(sb) == 16);
        return gnet_stats_copy(d, TCA_STATS_BASIC, &sb, sizeof(sb));
    }
    return 0;
}

int gnet_stats_copy_rate_est(gnet_dump* d, const gnet_stats_basic_packed* b, const gnet_stats_rate_est* r)
{
    if (b && !gen_estimator_active(b, r))
        return 0;
    if (d->compat_tc_stats) {
        d->tc_stats.bps = r->bps;
        d->tc_stats.pps = r->pps;
    }
    if (d->tail)
        return gnet_stats_copy(d, TCA_STATS_RATE_EST, r, sizeof(*r));
    return 0;
}

int gnet_stats_copy_queue(gnet_dump* d, const gnet_stats_queue* q)
{
    if (d->compat_tc_stats) {
        d->tc_stats.drops = q->drops;
        d->tc_stats.qlen = q->qlen;
        d->tc_stats.backlog = q->backlog;
        d->tc_stats.overlimits = q->overlimits;
    }
    if (d->tail)
        return gnet_stats_copy(d, TCA_STATS_QUEUE, q, sizeof(*q));
    return 0;
}

int gnet_stats_copy_app(gnet_dump* d, void* st, int len)
{
    if (d->compat_xstats) {
        d->xstats = st;
        d->xstats_len = len;
    }
    if (d->tail)
        return gnet_stats_copy(d, TCA_STATS_APP, st, len);
    return 0;
}

int gnet_stats_finish_copy(gnet_dump* d)
{
    if (d->tail)
        d->tail->nla_len = skb_tail_pointer(d->skb) - reinterpret_cast<unsigned char*>(d->tail);
    if (d->compat_tc_stats && gnet_stats_copy(d, d->compat_tc_stats, &d->tc_stats, sizeof(d->tc_stats)) < 0)
        return -1;
    if (d->compat_xstats && d->xstats && gnet_stats_copy(d, d->compat_xstats, d->xstats, d->xstats_len) < 0)
        return -1;
    spin_unlock_bh(d->lock);
    return 0;
}

}  // extern "C"
