// The default queueing disciplines (noop, noqueue, pfifo_fast), their life
// cycle as devices open, lose and regain carrier and close, the loop that
// drains a discipline into the driver, the carrier switches and the
// transmit watchdog.
#include <drelm/errno.h>
#include <net/dst.h>
#include <drelm/interrupt.h>
#include <drelm/kernel.h>
#include <drelm/math64.h>
#include <drelm/net.h>
#include <drelm/rcupdate.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <asm/traps.h>
#include <net/netlink.h>
#include <net/sch_generic.h>

#include "../core/dev_internal.h"
#include <drelm/export.h>

namespace {

constexpr int QDISC_STATE_SCHED = 0, QDISC_STATE_DEACTIVATED = 1;
constexpr int QDISC_ALIGNTO = 64;

int noop_enqueue(sk_buff* skb, Qdisc*)
{
    kfree_skb(skb);
    return NET_XMIT_CN;
}

sk_buff* noop_dequeue(Qdisc*) { return nullptr; }

const Qdisc_ops noop_qdisc_ops = {.id = "noop", .enqueue = noop_enqueue, .dequeue = noop_dequeue, .peek = noop_dequeue};
const Qdisc_ops noqueue_qdisc_ops = {.id = "noqueue", .enqueue = noop_enqueue, .dequeue = noop_dequeue, .peek = noop_dequeue};

// pfifo_fast: three bands, band 0 first.
constexpr u8 prio2band[16] = {1, 2, 2, 2, 1, 2, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1};
constexpr int bitmap2band[8] = {-1, 0, 1, 0, 2, 0, 1, 0};

struct pfifo_fast_priv {
    u32 bitmap;
    sk_buff_head q[3];
};

unsigned int qdisc_pkt_len(const sk_buff* skb) { return *reinterpret_cast<const unsigned int*>(skb->cb); }
}  // namespace

extern "C" void* qdisc_priv(Qdisc* q)
{
    return reinterpret_cast<char*>(q) + ((sizeof(Qdisc) + QDISC_ALIGNTO - 1) & ~(QDISC_ALIGNTO - 1));
}

namespace {

pfifo_fast_priv* fifo(Qdisc* q) { return static_cast<pfifo_fast_priv*>(qdisc_priv(q)); }

int pfifo_fast_enqueue(sk_buff* skb, Qdisc* q)
{
    if (q->q.qlen < q->dev_queue->dev->tx_queue_len) {
        int band = prio2band[skb->priority & 15];
        pfifo_fast_priv* p = fifo(q);
        p->bitmap |= 1u << band;
        q->q.qlen++;
        __skb_queue_tail(&p->q[band], skb);
        q->qstats.backlog += qdisc_pkt_len(skb);
        return NET_XMIT_SUCCESS;
    }
    kfree_skb(skb);
    q->qstats.drops++;
    return NET_XMIT_DROP;
}

sk_buff* pfifo_fast_dequeue(Qdisc* q)
{
    pfifo_fast_priv* p = fifo(q);
    int band = bitmap2band[p->bitmap];
    if (band < 0)
        return nullptr;
    sk_buff_head* list = &p->q[band];
    sk_buff* skb = __skb_dequeue(list);
    if (skb) {
        q->qstats.backlog -= qdisc_pkt_len(skb);
        q->bstats.bytes += qdisc_pkt_len(skb);
        q->bstats.packets += skb_shinfo(skb)->gso_size ? skb_shinfo(skb)->gso_segs : 1;
    }
    q->q.qlen--;
    if (skb_queue_empty(list))
        p->bitmap &= ~(1u << band);
    return skb;
}

sk_buff* pfifo_fast_peek(Qdisc* q)
{
    pfifo_fast_priv* p = fifo(q);
    int band = bitmap2band[p->bitmap];
    return band < 0 ? nullptr : skb_peek(&p->q[band]);
}

void pfifo_fast_reset(Qdisc* q)
{
    pfifo_fast_priv* p = fifo(q);
    for (sk_buff_head& l : p->q)
        __skb_queue_purge(&l);
    p->bitmap = 0;
    q->qstats.backlog = 0;
    q->q.qlen = 0;
}

int pfifo_fast_init(Qdisc* q, nlattr*)
{
    for (sk_buff_head& l : fifo(q)->q)
        __skb_queue_head_init(&l);
    q->flags |= TCQ_F_CAN_BYPASS;
    return 0;
}

int pfifo_fast_dump(Qdisc*, sk_buff* skb)
{
    struct {
        u32 bands;
        u8 priomap[16];
    } opt = {3, {}};
    memcpy(opt.priomap, prio2band, sizeof(prio2band));
    if (nla_put(skb, 2, sizeof(opt), &opt))
        return -1;
    return skb->len;
}

}  // namespace

extern "C" {

const Qdisc_ops pfifo_fast_ops = {
    .id = "pfifo_fast",
    .priv_size = sizeof(pfifo_fast_priv),
    .enqueue = pfifo_fast_enqueue,
    .dequeue = pfifo_fast_dequeue,
    .peek = pfifo_fast_peek,
    .init = pfifo_fast_init,
    .reset = pfifo_fast_reset,
    .dump = pfifo_fast_dump,
};

Qdisc* qdisc_alloc(netdev_queue* dev_queue, const Qdisc_ops* ops)
{
    size_t size = ((sizeof(Qdisc) + QDISC_ALIGNTO - 1) & ~(QDISC_ALIGNTO - 1)) + ops->priv_size;
    void* p = kzalloc(size, GFP_KERNEL);
    if (!p)
        return static_cast<Qdisc*>(ERR_PTR(-ENOBUFS));
    Qdisc* sch = static_cast<Qdisc*>(p);
    if ((unsigned long)p & (QDISC_ALIGNTO - 1)) {
        kfree(p);
        p = kzalloc(size + QDISC_ALIGNTO - 1, GFP_KERNEL);
        if (!p)
            return static_cast<Qdisc*>(ERR_PTR(-ENOBUFS));
        sch = reinterpret_cast<Qdisc*>(((unsigned long)p + QDISC_ALIGNTO - 1) & ~(unsigned long)(QDISC_ALIGNTO - 1));
        sch->padded = (char*)sch - (char*)p;
    }
    skb_queue_head_init(&sch->q);
    spin_lock_init(&sch->busylock);
    sch->ops = ops;
    sch->enqueue = ops->enqueue;
    sch->dequeue = ops->dequeue;
    sch->dev_queue = dev_queue;
    dev_hold(dev_queue->dev);
    atomic_set(&sch->refcnt, 1);
    return sch;
}

static void qdisc_free_rcu(rcu_head* head)
{
    Qdisc* q = container_of(head, Qdisc, rcu);
    kfree((char*)q - q->padded);
}

void qdisc_destroy(Qdisc* q)
{
    if ((q->flags & TCQ_F_BUILTIN) || !atomic_dec_and_test(&q->refcnt))
        return;
    gen_kill_estimator(&q->bstats, &q->rate_est);
    if (q->ops->reset)
        q->ops->reset(q);
    if (q->ops->destroy)
        q->ops->destroy(q);
    dev_put(q->dev_queue->dev);
    kfree_skb(q->gso_skb);
    call_rcu(&q->rcu, qdisc_free_rcu);
}

Qdisc* qdisc_create_dflt(netdev_queue* dev_queue, const Qdisc_ops* ops, u32 parent)
{
    Qdisc* sch = qdisc_alloc(dev_queue, ops);
    if (IS_ERR(sch))
        return nullptr;
    sch->parent = parent;
    if (!ops->init || ops->init(sch, nullptr) == 0)
        return sch;
    qdisc_destroy(sch);
    return nullptr;
}

}  // extern "C"

extern "C" void qdisc_reset(Qdisc* q)
{
    if (q->ops->reset)
        q->ops->reset(q);
    if (q->gso_skb) {
        kfree_skb(q->gso_skb);
        q->gso_skb = nullptr;
        q->q.qlen = 0;
    }
}

namespace {

sk_buff* dequeue_skb(Qdisc* q)
{
    sk_buff* skb = q->gso_skb;
    const netdev_queue* txq = q->dev_queue;
    if (unlikely(skb)) {
        txq = netdev_get_tx_queue(txq->dev, skb->queue_mapping);
        if (!netif_xmit_frozen_or_stopped(txq)) {
            q->gso_skb = nullptr;
            q->q.qlen--;
        } else {
            skb = nullptr;
        }
    } else if (!(q->flags & TCQ_F_ONETXQUEUE) || !netif_xmit_frozen_or_stopped(txq)) {
        skb = q->dequeue(q);
    }
    return skb;
}

int dev_requeue_skb(sk_buff* skb, Qdisc* q)
{
    skb_dst_force(skb);
    q->gso_skb = skb;
    q->qstats.requeues++;
    q->q.qlen++;
    __netif_schedule(q);
    return 0;
}

void attach_one_default_qdisc(net_device* dev, netdev_queue* dev_queue)
{
    Qdisc* qdisc = &noqueue_qdisc;
    if (dev->tx_queue_len) {
        qdisc = qdisc_create_dflt(dev_queue, &pfifo_fast_ops, 0xFFFFFFFF);
        if (!qdisc) {
            netdev_info(dev, "activation failed\n");
            return;
        }
        if (dev->num_tx_queues == 1)
            qdisc->flags |= TCQ_F_ONETXQUEUE;
    }
    dev_queue->qdisc_sleeping = qdisc;
}

bool some_qdisc_is_busy(net_device* dev)
{
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        netdev_queue* dev_queue = netdev_get_tx_queue(dev, i);
        Qdisc* q = dev_queue->qdisc_sleeping;
        spinlock_t* root_lock = &q->q.lock;
        spin_lock_bh(root_lock);
        bool val = q->running || test_bit(QDISC_STATE_SCHED, &q->state);
        spin_unlock_bh(root_lock);
        if (val)
            return true;
    }
    return false;
}

void dev_watchdog(unsigned long arg)
{
    auto* dev = reinterpret_cast<net_device*>(arg);
    static bool warned;
    spin_lock(&dev->tx_global_lock);
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        netdev_queue* txq = netdev_get_tx_queue(dev, i);
        spin_lock(&txq->xmit_lock);
        txq->xmit_lock_owner = smp_processor_id();
        set_bit(QUEUE_STATE_FROZEN, &txq->state);
        txq->xmit_lock_owner = -1;
        spin_unlock(&txq->xmit_lock);
    }
    bool active = false;
    for (unsigned int i = 0; i < dev->num_tx_queues; i++)
        active |= netdev_get_tx_queue(dev, i)->qdisc != &noop_qdisc;
    if (active && netif_device_present(dev) && netif_running(dev) && netif_carrier_ok(dev)) {
        bool some_queue_timedout = false;
        unsigned int i;
        for (i = 0; i < dev->num_tx_queues; i++) {
            netdev_queue* txq = netdev_get_tx_queue(dev, i);
            unsigned long trans_start = txq->trans_start ? txq->trans_start : dev->trans_start;
            if (netif_xmit_stopped(txq) && time_after(jiffies, trans_start + dev->watchdog_timeo)) {
                some_queue_timedout = true;
                txq->trans_timeout++;
                break;
            }
        }
        if (some_queue_timedout) {
            if (!warned) {
                warned = true;
                printk(KERN_WARNING "WARNING: at %s:%d %s()\n", __FILE__, __LINE__, __func__);
                printk(KERN_INFO "NETDEV WATCHDOG: %s (%s): transmit queue %u timed out\n", dev->name,
                       netdev_drivername(dev), i);
                dump_stack();
            }
            dev->netdev_ops->ndo_tx_timeout(dev);
        }
        if (!mod_timer(&dev->watchdog_timer, round_jiffies(jiffies + dev->watchdog_timeo)))
            dev_hold(dev);
    }
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        netdev_queue* txq = netdev_get_tx_queue(dev, i);
        clear_bit(QUEUE_STATE_FROZEN, &txq->state);
        if (!netif_xmit_stopped(txq))
            __netif_schedule(txq->qdisc);
    }
    spin_unlock(&dev->tx_global_lock);
    dev_put(dev);
}

void dev_watchdog_down(net_device* dev)
{
    spin_lock_bh(&dev->tx_global_lock);
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        netdev_queue* txq = netdev_get_tx_queue(dev, i);
        spin_lock(&txq->xmit_lock);
        set_bit(QUEUE_STATE_FROZEN, &txq->state);
        spin_unlock(&txq->xmit_lock);
    }
    if (del_timer(&dev->watchdog_timer))
        dev_put(dev);
    for (unsigned int i = 0; i < dev->num_tx_queues; i++)
        clear_bit(QUEUE_STATE_FROZEN, &netdev_get_tx_queue(dev, i)->state);
    spin_unlock_bh(&dev->tx_global_lock);
}

}  // namespace

extern "C" {

netdev_queue noop_netdev_queue = {.qdisc = &noop_qdisc, .qdisc_sleeping = &noop_qdisc};
Qdisc noop_qdisc = {
    .enqueue = noop_enqueue,
    .dequeue = noop_dequeue,
    .flags = TCQ_F_BUILTIN,
    .ops = &noop_qdisc_ops,
    .dev_queue = &noop_netdev_queue,
};
netdev_queue noqueue_netdev_queue = {.qdisc = &noqueue_qdisc, .qdisc_sleeping = &noqueue_qdisc};
Qdisc noqueue_qdisc = {
    .enqueue = nullptr,
    .dequeue = noop_dequeue,
    .flags = TCQ_F_BUILTIN,
    .ops = &noqueue_qdisc_ops,
    .dev_queue = &noqueue_netdev_queue,
};

spinlock_t* qdisc_lock(Qdisc* q) { return &q->q.lock; }
spinlock_t* qdisc_busylock(Qdisc* q) { return &q->busylock; }
bool qdisc_is_running(Qdisc* q) { return q->running & 1; }
bool qdisc_run_begin(Qdisc* q)
{
    if (q->running & 1)
        return false;
    q->running |= 1;
    return true;
}
void qdisc_run_end(Qdisc* q) { q->running &= ~1u; }
bool qdisc_deactivated(Qdisc* q) { return test_bit(QDISC_STATE_DEACTIVATED, &q->state); }
bool qdisc_can_bypass(Qdisc* q) { return q->flags & TCQ_F_CAN_BYPASS; }
unsigned int qdisc_qlen(Qdisc* q) { return q->q.qlen; }
bool qdisc_has_enqueue(Qdisc* q) { return q->enqueue != nullptr; }
void qdisc_clear_sched(Qdisc* q) { clear_bit(QDISC_STATE_SCHED, &q->state); }
bool qdisc_test_and_set_sched(Qdisc* q) { return test_and_set_bit(QDISC_STATE_SCHED, &q->state); }
Qdisc** qdisc_next_sched(Qdisc* q) { return &q->next_sched; }
void qdisc_bstats_update(Qdisc* q, const sk_buff* skb)
{
    q->bstats.bytes += qdisc_pkt_len(skb);
    q->bstats.packets += skb_shinfo(skb)->gso_size ? skb_shinfo(skb)->gso_segs : 1;
}
const char* qdisc_kind(const Qdisc* q) { return q->ops->id; }

int qdisc_enqueue_root(sk_buff* skb, Qdisc* q)
{
    skb_dst_force(skb);
    return q->enqueue(skb, q) & NET_XMIT_MASK;
}

bool sch_direct_xmit(sk_buff* skb, Qdisc* q, net_device* dev, netdev_queue* txq, spinlock_t* root_lock)
{
    int ret = NETDEV_TX_BUSY;
    spin_unlock(root_lock);
    bool lockless = dev->features & NETIF_F_LLTX;
    if (!lockless) {
        spin_lock(&txq->xmit_lock);
        txq->xmit_lock_owner = smp_processor_id();
    }
    if (!netif_xmit_frozen_or_stopped(txq))
        ret = dev_hard_start_xmit(skb, dev, txq);
    if (!lockless) {
        txq->xmit_lock_owner = -1;
        spin_unlock(&txq->xmit_lock);
    }
    spin_lock(root_lock);
    int rv;
    if (ret < NET_XMIT_MASK) {
        rv = q->q.qlen;
    } else if (ret == NETDEV_TX_LOCKED) {
        if (txq->xmit_lock_owner == smp_processor_id()) {
            kfree_skb(skb);
            if (net_ratelimit())
                printk(KERN_WARNING "Dead loop on netdevice %s, fix it urgently!\n", dev->name);
            rv = q->q.qlen;
        } else {
            __this_cpu_ptr_softnet()->cpu_collision++;
            rv = dev_requeue_skb(skb, q);
        }
    } else {
        if (ret != NETDEV_TX_BUSY && net_ratelimit())
            printk(KERN_WARNING "BUG %s code %d qlen %d\n", dev->name, ret, q->q.qlen);
        rv = dev_requeue_skb(skb, q);
    }
    if (rv && netif_xmit_frozen_or_stopped(txq))
        rv = 0;
    return rv != 0;
}

void qdisc_run(Qdisc* q)
{
    int quota = weight_p;
    for (;;) {
        sk_buff* skb = dequeue_skb(q);
        if (!skb)
            break;
        net_device* dev = q->dev_queue->dev;
        netdev_queue* txq = netdev_get_tx_queue(dev, skb->queue_mapping);
        if (!sch_direct_xmit(skb, q, dev, txq, qdisc_lock(q)))
            break;
        if (--quota <= 0 || need_resched()) {
            __netif_schedule(q);
            break;
        }
    }
    qdisc_run_end(q);
}

void dev_watchdog_up(net_device* dev)
{
    if (!dev->netdev_ops->ndo_tx_timeout)
        return;
    if (dev->watchdog_timeo <= 0)
        dev->watchdog_timeo = 5 * HZ;
    if (!mod_timer(&dev->watchdog_timer, round_jiffies(jiffies + dev->watchdog_timeo)))
        dev_hold(dev);
}

void netif_carrier_on(net_device* dev)
{
    if (test_and_clear_bit(DEVSTATE_NOCARRIER, &dev->state)) {
        if (dev->reg_state == DEVREG_UNINITIALIZED)
            return;
        linkwatch_fire_event(dev);
        if (netif_running(dev))
            dev_watchdog_up(dev);
    }
}

void netif_carrier_off(net_device* dev)
{
    if (!test_and_set_bit(DEVSTATE_NOCARRIER, &dev->state)) {
        if (dev->reg_state == DEVREG_UNINITIALIZED)
            return;
        linkwatch_fire_event(dev);
    }
}

Qdisc* dev_graft_qdisc(netdev_queue* dev_queue, Qdisc* qdisc)
{
    Qdisc* oqdisc = dev_queue->qdisc_sleeping;
    spinlock_t* root_lock = qdisc_lock(oqdisc);
    spin_lock_bh(root_lock);
    // Only a discipline nobody else holds is emptied here.
    if (atomic_read(&oqdisc->refcnt) <= 1)
        qdisc_reset(oqdisc);
    if (!qdisc)
        qdisc = &noop_qdisc;
    dev_queue->qdisc_sleeping = qdisc;
    rcu_assign_pointer(dev_queue->qdisc, &noop_qdisc);
    spin_unlock_bh(root_lock);
    return oqdisc;
}

void psched_ratecfg_precompute(psched_ratecfg* r, u32 rate)
{
    r->rate_bps = u64(rate) << 3;
    r->shift = 0;
    r->mult = 1;
    if (!r->rate_bps)
        return;
    // The largest shift whose multiplier still fits 32 bits, at most 15;
    // the smallest rate (8 bits a second) fits at shift 0.
    r->shift = 15;
    for (u32 sh = 1; sh <= 15; sh++) {
        if (div64_u64(8000000000ull << sh, r->rate_bps) > 0xFFFFFFFFull) {
            r->shift = sh - 1;
            break;
        }
    }
    r->mult = u32(div64_u64(8000000000ull << r->shift, r->rate_bps));
}

unsigned long dev_trans_start(net_device* dev)
{
    unsigned long val, res = dev->trans_start;
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        val = netdev_get_tx_queue(dev, i)->trans_start;
        if (val && time_after(val, res))
            res = val;
    }
    dev->trans_start = res;
    return res;
}

void dev_activate(net_device* dev)
{
    if (dev->qdisc == &noop_qdisc) {
        if (dev->num_tx_queues < 2 || dev->tx_queue_len == 0) {
            for (unsigned int i = 0; i < dev->num_tx_queues; i++)
                attach_one_default_qdisc(dev, netdev_get_tx_queue(dev, i));
            dev->qdisc = netdev_get_tx_queue(dev, 0)->qdisc_sleeping;
            atomic_inc(&dev->qdisc->refcnt);
        } else {
            Qdisc* qdisc = qdisc_create_dflt(netdev_get_tx_queue(dev, 0), &mq_qdisc_ops, TC_H_ROOT);
            if (qdisc) {
                qdisc->ops->attach(qdisc);
                dev->qdisc = qdisc;
            }
        }
    }
    if (!netif_carrier_ok(dev))
        return;
    bool need_watchdog = false;
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        netdev_queue* dev_queue = netdev_get_tx_queue(dev, i);
        Qdisc* new_qdisc = dev_queue->qdisc_sleeping;
        if (!(new_qdisc->flags & TCQ_F_BUILTIN))
            clear_bit(QDISC_STATE_DEACTIVATED, &new_qdisc->state);
        rcu_assign_pointer(dev_queue->qdisc, new_qdisc);
        if (new_qdisc != &noqueue_qdisc) {
            dev_queue->trans_start = 0;
            need_watchdog = true;
        }
    }
    if (need_watchdog) {
        dev->trans_start = jiffies;
        dev_watchdog_up(dev);
    }
}

void dev_deactivate_many(list_head* head)
{
    net_device* dev;
    bool sync_needed = false;
    list_for_each_entry(dev, head, unreg_list) {
        for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
            netdev_queue* dev_queue = netdev_get_tx_queue(dev, i);
            Qdisc* qdisc = dev_queue->qdisc;
            if (!qdisc)
                continue;
            spinlock_t* root_lock = qdisc_lock(qdisc);
            spin_lock_bh(root_lock);
            if (!(qdisc->flags & TCQ_F_BUILTIN))
                set_bit(QDISC_STATE_DEACTIVATED, &qdisc->state);
            rcu_assign_pointer(dev_queue->qdisc, &noop_qdisc);
            qdisc_reset(qdisc);
            spin_unlock_bh(root_lock);
        }
        dev_watchdog_down(dev);
        sync_needed |= !dev->dismantle;
    }
    if (sync_needed)
        synchronize_net();
    list_for_each_entry(dev, head, unreg_list)
        while (some_qdisc_is_busy(dev))
            yield();
}

void dev_deactivate(net_device* dev)
{
    LIST_HEAD(single);
    list_add(&dev->unreg_list, &single);
    dev_deactivate_many(&single);
    list_del(&single);
}

void dev_init_scheduler(net_device* dev)
{
    dev->qdisc = &noop_qdisc;
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        netdev_queue* q = netdev_get_tx_queue(dev, i);
        q->qdisc = &noop_qdisc;
        q->qdisc_sleeping = &noop_qdisc;
    }
    setup_timer(&dev->watchdog_timer, dev_watchdog, (unsigned long)dev);
}

void dev_shutdown(net_device* dev)
{
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        netdev_queue* q = netdev_get_tx_queue(dev, i);
        Qdisc* qdisc = q->qdisc_sleeping;
        if (qdisc) {
            rcu_assign_pointer(q->qdisc, &noop_qdisc);
            q->qdisc_sleeping = &noop_qdisc;
            qdisc_destroy(qdisc);
        }
    }
    qdisc_destroy(dev->qdisc);
    dev->qdisc = &noop_qdisc;
    WARN_ON(timer_pending(&dev->watchdog_timer));
}

}  // extern "C"

EXPORT_SYMBOL(dev_activate);
EXPORT_SYMBOL(dev_deactivate);
EXPORT_SYMBOL(netif_carrier_off);
EXPORT_SYMBOL(netif_carrier_on);
EXPORT_SYMBOL(noop_qdisc);
