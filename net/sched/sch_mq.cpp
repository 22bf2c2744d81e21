// The multiqueue root: a device with several transmit queues gets one
// pfifo_fast per queue, and this root only sums their counters and names
// them as its classes.
#include <drelm/errno.h>
#include <drelm/slab.h>
#include <net/sch_generic.h>

#include "../core/dev_internal.h"

namespace {

// Builds one child qdisc per transmit queue in two stages: mq_init creates the children and parks
// them in a temporary array, then mq_attach grafts each onto its device queue and frees the array.
// From then on the array pointer is null, and the dump and class code reaches the children through
// each queue's qdisc_sleeping. mq_destroy therefore has children to destroy only while they are
// still parked. Class numbers are the queue index plus one, which leaves 0 free to mean "no such
// class".
struct mq_sched {
    Qdisc** qdiscs;
};

mq_sched* mq_priv(Qdisc* sch) { return static_cast<mq_sched*>(qdisc_priv(sch)); }
net_device* qdisc_dev(Qdisc* sch) { return sch->dev_queue->dev; }

void mq_destroy(Qdisc* sch)
{
    net_device* dev = qdisc_dev(sch);
    mq_sched* priv = mq_priv(sch);
    if (!priv->qdiscs)
        return;
    // The array starts zeroed, so the first null slot marks where a failed mq_init stopped: after
    // a failure at index 3, entries 0 to 2 are destroyed.
    for (unsigned int ntx = 0; ntx < dev->num_tx_queues && priv->qdiscs[ntx]; ntx++)
        qdisc_destroy(priv->qdiscs[ntx]);
    kfree(priv->qdiscs);
    // A failed init is destroyed once more by its creator.
    priv->qdiscs = nullptr;
}

int mq_init(Qdisc* sch, nlattr*)
{
    net_device* dev = qdisc_dev(sch);
    mq_sched* priv = mq_priv(sch);
    if (sch->parent != TC_H_ROOT)
        return -EOPNOTSUPP;
    if (dev->num_tx_queues < 2)
        return -EOPNOTSUPP;
    // Keeps the array size below 4 GiB; with 8-byte pointers the limit is 536870911 queues.
    if (dev->num_tx_queues > 0xFFFFFFFFu / sizeof(Qdisc*))
        return -ENOMEM;
    priv->qdiscs = static_cast<Qdisc**>(kcalloc(dev->num_tx_queues, sizeof(Qdisc*), GFP_KERNEL));
    if (!priv->qdiscs)
        return -ENOMEM;
    for (unsigned int ntx = 0; ntx < dev->num_tx_queues; ntx++) {
        netdev_queue* dev_queue = netdev_get_tx_queue(dev, ntx);
        // A child's minor is its class number: under root 8001: the child of queue 0 becomes
        // 8001:1.
        Qdisc* qdisc = qdisc_create_dflt(dev_queue, &pfifo_fast_ops, (sch->handle & TC_H_MAJ_MASK) | (ntx + 1));
        if (!qdisc) {
            mq_destroy(sch);
            return -ENOMEM;
        }
        priv->qdiscs[ntx] = qdisc;
        qdisc->flags |= TCQ_F_ONETXQUEUE;
    }
    sch->flags |= TCQ_F_MQROOT;
    return 0;
}

void mq_attach(Qdisc* sch)
{
    net_device* dev = qdisc_dev(sch);
    mq_sched* priv = mq_priv(sch);
    for (unsigned int ntx = 0; ntx < dev->num_tx_queues; ntx++) {
        Qdisc* qdisc = priv->qdiscs[ntx];
        Qdisc* old = dev_graft_qdisc(qdisc->dev_queue, qdisc);
        if (old)
            qdisc_destroy(old);
    }
    // The queues hold the children now; the null pointer makes a later mq_destroy return early
    // instead of destroying them again.
    kfree(priv->qdiscs);
    priv->qdiscs = nullptr;
}

int mq_dump(Qdisc* sch, sk_buff*)
{
    net_device* dev = qdisc_dev(sch);
    // Totals are rebuilt on every dump; without the reset a second dump would count the same
    // packets twice.
    sch->q.qlen = 0;
    sch->bstats = {};
    sch->qstats = {};
    for (unsigned int ntx = 0; ntx < dev->num_tx_queues; ntx++) {
        Qdisc* qdisc = netdev_get_tx_queue(dev, ntx)->qdisc_sleeping;
        spin_lock_bh(qdisc_lock(qdisc));
        sch->q.qlen += qdisc->q.qlen;
        sch->bstats.bytes += qdisc->bstats.bytes;
        sch->bstats.packets += qdisc->bstats.packets;
        sch->qstats.qlen += qdisc->q.qlen;
        sch->qstats.backlog += qdisc->qstats.backlog;
        sch->qstats.drops += qdisc->qstats.drops;
        sch->qstats.requeues += qdisc->qstats.requeues;
        sch->qstats.overlimits += qdisc->qstats.overlimits;
        spin_unlock_bh(qdisc_lock(qdisc));
    }
    return 0;
}

// Class c names device queue c - 1.
netdev_queue* mq_queue_get(Qdisc* sch, unsigned long cl)
{
    net_device* dev = qdisc_dev(sch);
    // Class 0 wraps to the largest unsigned long and so fails the range test as well.
    unsigned long ntx = cl - 1;
    if (ntx >= dev->num_tx_queues)
        return nullptr;
    return netdev_get_tx_queue(dev, ntx);
}

netdev_queue* mq_select_queue(Qdisc* sch, tcmsg* tcm)
{
    netdev_queue* dev_queue = mq_queue_get(sch, TC_H_MIN(tcm->tcm_parent));
    // A parent minor of 3 selects queue 2; a minor that names no queue falls back to queue 0.
    return dev_queue ? dev_queue : netdev_get_tx_queue(qdisc_dev(sch), 0);
}

int mq_graft(Qdisc* sch, unsigned long cl, Qdisc* nw, Qdisc** old)
{
    netdev_queue* dev_queue = mq_queue_get(sch, cl);
    net_device* dev = qdisc_dev(sch);
    // A running device is stopped around the swap so that no transmit uses the qdisc being
    // replaced. The lookup result is not tested, so cl must name an existing queue.
    if (dev->flags & IFLAG_UP)
        dev_deactivate(dev);
    *old = dev_graft_qdisc(dev_queue, nw);
    if (nw)
        nw->flags |= TCQ_F_ONETXQUEUE;
    if (dev->flags & IFLAG_UP)
        dev_activate(dev);
    return 0;
}

Qdisc* mq_leaf(Qdisc* sch, unsigned long cl) { return mq_queue_get(sch, cl)->qdisc_sleeping; }

// Takes no reference, which is why mq_put has nothing to do.
unsigned long mq_get(Qdisc* sch, u32 classid)
{
    unsigned int ntx = TC_H_MIN(classid);
    return mq_queue_get(sch, ntx) ? ntx : 0;
}

void mq_put(Qdisc*, unsigned long) {}

int mq_dump_class(Qdisc* sch, unsigned long cl, sk_buff*, tcmsg* tcm)
{
    netdev_queue* dev_queue = mq_queue_get(sch, cl);
    tcm->tcm_parent = TC_H_ROOT;
    tcm->tcm_handle |= TC_H_MIN(cl);
    tcm->tcm_info = dev_queue->qdisc_sleeping->handle;
    return 0;
}

int mq_dump_class_stats(Qdisc* sch, unsigned long cl, gnet_dump* d)
{
    Qdisc* child = mq_queue_get(sch, cl)->qdisc_sleeping;
    child->qstats.qlen = child->q.qlen;
    if (gnet_stats_copy_basic(d, &child->bstats) < 0 || gnet_stats_copy_queue(d, &child->qstats) < 0)
        return -1;
    return 0;
}

void mq_walk(Qdisc* sch, qdisc_walker* arg)
{
    net_device* dev = qdisc_dev(sch);
    if (arg->stop)
        return;
    arg->count = arg->skip;
    // With skip 2 and 5 queues this visits classes 3, 4 and 5 and leaves count at 5; a class whose
    // callback fails is not counted.
    for (unsigned int ntx = arg->skip; ntx < dev->num_tx_queues; ntx++) {
        if (arg->fn(sch, ntx + 1, arg) < 0) {
            arg->stop = 1;
            break;
        }
        arg->count++;
    }
}

const Qdisc_class_ops mq_class_ops = {
    .select_queue = mq_select_queue,
    .graft = mq_graft,
    .leaf = mq_leaf,
    .get = mq_get,
    .put = mq_put,
    .walk = mq_walk,
    .dump = mq_dump_class,
    .dump_stats = mq_dump_class_stats,
};

}  // namespace

extern "C" const Qdisc_ops mq_qdisc_ops = {
    .cl_ops = &mq_class_ops,
    .id = "mq",
    .priv_size = sizeof(mq_sched),
    .init = mq_init,
    .destroy = mq_destroy,
    .attach = mq_attach,
    .dump = mq_dump,
};
