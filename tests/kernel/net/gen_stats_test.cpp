// Object statistics in netlink messages (nested and old layouts) and the
// rate estimator's averages, timer slots and removal.
#include <drelm/errno.h>
#include <drelm/ktest.h>
#include <drelm/skbuff.h>
#include <drelm/string.h>
#include <drelm/timer.h>
#include <net/gen_stats.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>

namespace {

DEFINE_SPINLOCK(stats_lock);

const nlattr* first_attr(const sk_buff* skb) { return reinterpret_cast<const nlattr*>(skb->data); }

KTEST_STAGE(KTEST_LATE, gen_stats, dump_layouts)
{
    gnet_stats_basic_packed b = {123456789012ull, 77};
    gnet_stats_rate_est r = {5, 6};
    gnet_stats_queue q = {1, 2, 3, 4, 5};
    gnet_dump d;

    // Type 0: no nested attribute, only the old record at the end.
    sk_buff* skb = alloc_skb(512, GFP_KERNEL);
    KASSERT_EQ(gnet_stats_start_copy_compat(skb, 0, 3, 4, &stats_lock, &d), 0);
    KEXPECT_EQ(gnet_stats_copy_basic(&d, &b), 0);
    KEXPECT_EQ(gnet_stats_copy_queue(&d, &q), 0);
    KEXPECT_EQ(gnet_stats_finish_copy(&d), 0);
    KEXPECT_EQ(skb->len, 44u);
    const nlattr* a = first_attr(skb);
    KEXPECT_EQ(a->nla_type, 3);
    KEXPECT_EQ(a->nla_len, 44);
    tc_stats old;
    memcpy(&old, nla_data(a), sizeof(old));
    KEXPECT_EQ(old.bytes, b.bytes);
    KEXPECT_EQ(old.packets, 77u);
    KEXPECT_EQ(old.drops, 3u);
    KEXPECT_EQ(old.overlimits, 5u);
    kfree_skb(skb);

    // Nested: basic (16) and queue (20); the rate of counters without an
    // estimator is left out.
    skb = alloc_skb(512, GFP_KERNEL);
    KASSERT_EQ(gnet_stats_start_copy(skb, 7, &stats_lock, &d), 0);
    KEXPECT_EQ(gnet_stats_copy_basic(&d, &b), 0);
    rtnl_lock();
    KEXPECT_EQ(gnet_stats_copy_rate_est(&d, &b, &r), 0);
    rtnl_unlock();
    KEXPECT_EQ(gnet_stats_copy_queue(&d, &q), 0);
    KEXPECT_EQ(gnet_stats_finish_copy(&d), 0);
    a = first_attr(skb);
    KEXPECT_EQ(a->nla_type, 7);
    KEXPECT_EQ(a->nla_len, 4 + 20 + 24);
    KEXPECT_EQ(skb->len, 48u);
    kfree_skb(skb);

    // A message too small: the first failing append ends the dump and
    // releases the lock.
    skb = alloc_skb(16, GFP_KERNEL);
    skb_put(skb, skb_tailroom(skb) - 8);
    KASSERT_EQ(gnet_stats_start_copy(skb, 7, &stats_lock, &d), 0);
    KEXPECT_EQ(gnet_stats_copy_basic(&d, &b), -1);
    KEXPECT_TRUE(spin_trylock(&stats_lock));
    spin_unlock(&stats_lock);
    kfree_skb(skb);
}

struct estimator_opt {
    nlattr hdr;
    s8 interval;
    u8 ewma_log;
    u8 pad[2];
};

estimator_opt opt(s8 interval, u8 ewma_log, u16 len = 6)
{
    estimator_opt o = {{len, 1}, interval, ewma_log, {}};
    return o;
}

KTEST_STAGE(KTEST_LATE, gen_stats, estimator_rates)
{
    gnet_stats_basic_packed b = {0, 0};
    gnet_stats_rate_est r = {0, 0};
    const s8 bad[] = {4, -3};
    for (s8 interval : bad) {
        estimator_opt o = opt(interval, 0);
        KEXPECT_EQ(gen_new_estimator(&b, &r, &stats_lock, &o.hdr), -EINVAL);
    }
    estimator_opt shortopt = opt(0, 0, 5);
    KEXPECT_EQ(gen_new_estimator(&b, &r, &stats_lock, &shortopt.hdr), -EINVAL);

    // One-second slot, no averaging: the growth of one tick is the rate.
    estimator_opt o = opt(0, 0);
    KASSERT_EQ(gen_new_estimator(&b, &r, &stats_lock, &o.hdr), 0);
    spin_lock_bh(&stats_lock);
    b.bytes += 1000;
    b.packets += 10;
    spin_unlock_bh(&stats_lock);
    for (int i = 0; i < 40 && !r.bps; i++)
        msleep(50);
    KEXPECT_EQ(r.bps, 1000u);
    KEXPECT_EQ(r.pps, 10u);
    rtnl_lock();
    KEXPECT_TRUE(gen_estimator_active(&b, &r));
    gen_kill_estimator(&b, &r);
    KEXPECT_FALSE(gen_estimator_active(&b, &r));
    // Killing what has no estimator does nothing.
    gen_kill_estimator(&b, &r);
    rtnl_unlock();
    // A removed estimator no longer touches the counters.
    r.bps = 0;
    b.bytes += 5000;
    msleep(1100);
    KEXPECT_EQ(r.bps, 0u);
}

// Several rate records on one counter pair: each is found and removed on
// its own, whatever shape the tree took.
KTEST_STAGE(KTEST_LATE, gen_stats, estimators_sharing_counters)
{
    gnet_stats_basic_packed b = {0, 0};
    gnet_stats_rate_est r[4] = {};
    estimator_opt o = opt(1, 2);
    for (auto& rate : r)
        KASSERT_EQ(gen_new_estimator(&b, &rate, &stats_lock, &o.hdr), 0);
    rtnl_lock();
    for (auto& rate : r)
        KEXPECT_TRUE(gen_estimator_active(&b, &rate));
    for (int i = 0; i < 4; i++) {
        gen_kill_estimator(&b, &r[i]);
        KEXPECT_FALSE(gen_estimator_active(&b, &r[i]));
        for (int j = i + 1; j < 4; j++)
            KEXPECT_TRUE(gen_estimator_active(&b, &r[j]));
    }
    rtnl_unlock();
}

}  // namespace
