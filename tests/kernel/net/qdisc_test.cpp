// The default queueing disciplines beyond a single queue: the multiqueue
// root of a device with several transmit queues, its classes and grafting,
// a discipline's estimator going with it, rate records and the device's
// last transmit time.
#include <drelm/errno.h>
#include <drelm/etherdevice.h>
#include <drelm/jiffies.h>
#include <drelm/ktest.h>
#include <drelm/netdevice.h>
#include <drelm/string.h>
#include <drelm/timer.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/sch_generic.h>

namespace {

int mqt_xmit(sk_buff* skb, net_device*)
{
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

const net_device_ops mqt_ops = {.ndo_start_xmit = mqt_xmit};

void mqt_setup(net_device* dev)
{
    ether_setup(dev);
    dev->netdev_ops = &mqt_ops;
}

net_device* make_dev(const char* name, unsigned int txqs)
{
    net_device* dev = alloc_netdev_mqs(0, name, mqt_setup, txqs, 1);
    if (!dev)
        return nullptr;
    u8 addr[ETH_ALEN] = {0x02, 0, 0, 0, 0x66, u8(txqs)};
    memcpy(dev->dev_addr, addr, ETH_ALEN);
    if (register_netdev(dev)) {
        free_netdev(dev);
        return nullptr;
    }
    return dev;
}

void send_frames(net_device* dev, int n)
{
    static const u8 bcast[ETH_ALEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    for (int i = 0; i < n; i++) {
        sk_buff* skb = alloc_skb(128, GFP_KERNEL);
        skb_reserve(skb, 32);
        memset(skb_put(skb, 46), 0, 46);
        skb->dev = dev;
        skb->protocol = htons(0x88b5);
        dev_hard_header(skb, dev, 0x88b5, bcast, nullptr, skb->len);
        dev_queue_xmit(skb);
    }
}

int count_classes(Qdisc*, unsigned long, qdisc_walker*) { return 0; }
int stop_at_second(Qdisc*, unsigned long cl, qdisc_walker*) { return cl == 2 ? -1 : 0; }

KTEST_STAGE(KTEST_LATE, qdisc, multiqueue_root)
{
    net_device* dev = make_dev("mqt%d", 4);
    KASSERT_TRUE(dev != nullptr);
    rtnl_lock();
    KASSERT_EQ(dev_open(dev), 0);
    Qdisc* root = dev->qdisc;
    KEXPECT_STREQ(qdisc_kind(root), "mq");
    KEXPECT_TRUE(root->flags & TCQ_F_MQROOT);
    for (unsigned int i = 0; i < 4; i++) {
        Qdisc* child = netdev_get_tx_queue(dev, i)->qdisc_sleeping;
        KEXPECT_STREQ(qdisc_kind(child), "pfifo_fast");
        KEXPECT_TRUE(child->flags & TCQ_F_ONETXQUEUE);
        KEXPECT_EQ(child->parent, i + 1);
        KEXPECT_EQ(netdev_get_tx_queue(dev, i)->qdisc, child);
    }
    rtnl_unlock();

    // The root's counters are the sums over its queues.
    send_frames(dev, 8);
    msleep(20);
    KEXPECT_EQ(root->ops->dump(root, nullptr), 0);
    KEXPECT_EQ(root->bstats.packets, 8u);
    KEXPECT_EQ(root->q.qlen, 0u);

    // Classes name the queues, one-based.
    const Qdisc_class_ops* cops = root->ops->cl_ops;
    KEXPECT_EQ(cops->get(root, 2), 2ul);
    KEXPECT_EQ(cops->get(root, 5), 0ul);
    KEXPECT_EQ(cops->get(root, 0), 0ul);
    KEXPECT_EQ(cops->leaf(root, 1), netdev_get_tx_queue(dev, 0)->qdisc_sleeping);
    tcmsg tcm = {};
    tcm.tcm_parent = 3;
    KEXPECT_EQ(cops->select_queue(root, &tcm), netdev_get_tx_queue(dev, 2));
    tcm.tcm_parent = 9;
    KEXPECT_EQ(cops->select_queue(root, &tcm), netdev_get_tx_queue(dev, 0));
    qdisc_walker w = {0, 1, 0, count_classes};
    cops->walk(root, &w);
    KEXPECT_EQ(w.count, 4);
    KEXPECT_EQ(w.stop, 0);
    w = {0, 0, 0, stop_at_second};
    cops->walk(root, &w);
    KEXPECT_EQ(w.count, 1);
    KEXPECT_EQ(w.stop, 1);

    // Grafting nothing onto a class leaves that queue dropping.
    rtnl_lock();
    Qdisc* old = nullptr;
    KEXPECT_EQ(cops->graft(root, 2, nullptr, &old), 0);
    KEXPECT_STREQ(qdisc_kind(old), "pfifo_fast");
    KEXPECT_EQ(netdev_get_tx_queue(dev, 1)->qdisc_sleeping, &noop_qdisc);
    KEXPECT_EQ(netdev_get_tx_queue(dev, 1)->qdisc, &noop_qdisc);
    KEXPECT_EQ(netdev_get_tx_queue(dev, 0)->qdisc, netdev_get_tx_queue(dev, 0)->qdisc_sleeping);
    qdisc_destroy(old);
    dev_close(dev);
    rtnl_unlock();
    unregister_netdev(dev);
    free_netdev(dev);
}

KTEST_STAGE(KTEST_LATE, qdisc, multiqueue_root_refusals)
{
    net_device* one = make_dev("mqo%d", 1);
    net_device* many = make_dev("mqm%d", 2);
    KASSERT_TRUE(one && many);
    rtnl_lock();
    // Only a root on a device with several queues.
    Qdisc* q = qdisc_alloc(netdev_get_tx_queue(one, 0), &mq_qdisc_ops);
    q->parent = TC_H_ROOT;
    KEXPECT_EQ(mq_qdisc_ops.init(q, nullptr), -EOPNOTSUPP);
    qdisc_destroy(q);
    q = qdisc_alloc(netdev_get_tx_queue(many, 0), &mq_qdisc_ops);
    q->parent = 0x10001;
    KEXPECT_EQ(mq_qdisc_ops.init(q, nullptr), -EOPNOTSUPP);
    qdisc_destroy(q);
    KEXPECT_TRUE(qdisc_create_dflt(netdev_get_tx_queue(one, 0), &mq_qdisc_ops, TC_H_ROOT) == nullptr);
    // A single queue gets its pfifo_fast straight as the root.
    KASSERT_EQ(dev_open(one), 0);
    KEXPECT_STREQ(qdisc_kind(one->qdisc), "pfifo_fast");
    KEXPECT_EQ(one->qdisc, netdev_get_tx_queue(one, 0)->qdisc_sleeping);
    dev_close(one);
    // A zero queue length keeps every queue without a discipline.
    many->tx_queue_len = 0;
    KASSERT_EQ(dev_open(many), 0);
    KEXPECT_EQ(many->qdisc, &noqueue_qdisc);
    KEXPECT_EQ(netdev_get_tx_queue(many, 1)->qdisc_sleeping, &noqueue_qdisc);
    dev_close(many);
    rtnl_unlock();
    unregister_netdev(one);
    unregister_netdev(many);
    free_netdev(one);
    free_netdev(many);
}

// A discipline's rate estimator goes with it: nothing is left to sample
// freed counters.
KTEST_STAGE(KTEST_LATE, qdisc, estimator_goes_with_the_discipline)
{
    net_device* dev = make_dev("mqe%d", 1);
    KASSERT_TRUE(dev != nullptr);
    Qdisc* q = qdisc_create_dflt(netdev_get_tx_queue(dev, 0), &pfifo_fast_ops, TC_H_ROOT);
    KASSERT_TRUE(q != nullptr);
    struct {
        nlattr hdr;
        s8 interval;
        u8 ewma_log;
        u8 pad[2];
    } opt = {{6, 1}, -2, 0, {}};
    KASSERT_EQ(gen_new_estimator(&q->bstats, &q->rate_est, &q->q.lock, &opt.hdr), 0);
    gnet_stats_basic_packed* b = &q->bstats;
    gnet_stats_rate_est* r = &q->rate_est;
    rtnl_lock();
    KEXPECT_TRUE(gen_estimator_active(b, r));
    qdisc_destroy(q);
    KEXPECT_FALSE(gen_estimator_active(b, r));
    rtnl_unlock();
    msleep(600);
    unregister_netdev(dev);
    free_netdev(dev);
}

KTEST_STAGE(KTEST_LATE, qdisc, rates_and_transmit_times)
{
    const struct {
        u32 rate;
        u64 bps;
        u32 mult, shift;
    } cases[] = {
        {0, 0, 1, 0},
        {1, 8, 4000000000u, 2},
        {125000, 1000000, 262144000u, 15},
        {0xFFFFFFFFu, 34359738360ull, 7629, 15},
    };
    for (const auto& c : cases) {
        psched_ratecfg r;
        psched_ratecfg_precompute(&r, c.rate);
        KEXPECT_EQ(r.rate_bps, c.bps);
        KEXPECT_EQ(r.mult, c.mult);
        KEXPECT_EQ(r.shift, c.shift);
    }

    net_device* dev = make_dev("mqj%d", 3);
    KASSERT_TRUE(dev != nullptr);
    unsigned long now = jiffies;
    dev->trans_start = now - 100;
    netdev_get_tx_queue(dev, 0)->trans_start = 0;
    netdev_get_tx_queue(dev, 1)->trans_start = now - 10;
    netdev_get_tx_queue(dev, 2)->trans_start = now - 50;
    KEXPECT_EQ(dev_trans_start(dev), now - 10);
    KEXPECT_EQ(dev->trans_start, now - 10);
    unregister_netdev(dev);
    free_netdev(dev);
}

}  // namespace
