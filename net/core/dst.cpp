// Destination entries: allocation, release, the garbage list of retired
// entries still in use and its adaptive collector, the device notifier
// that detaches entries from a vanishing device, and the network-event
// chain.
#include <net/dst.h>
#include <net/net_namespace.h>
#include <drelm/mutex.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/timer.h>
#include <drelm/workqueue.h>
#include <drelm/export.h>

namespace {

constexpr unsigned long DST_GC_MIN = HZ / 10, DST_GC_INC = HZ / 2, DST_GC_MAX = 120 * HZ;

struct {
    spinlock_t lock;
    dst_entry* list;
    unsigned long timer_inc;
    unsigned long timer_expires;
} dst_garbage = {{}, nullptr, DST_GC_MAX, 0};

dst_entry* dst_busy_list;
DEFINE_MUTEX(dst_gc_mutex);

// Declared ahead: dst_gc_task and dst_gc_work refer to each other.
void dst_gc_task(work_struct* work);
DECLARE_DELAYED_WORK(dst_gc_work, dst_gc_task);

ATOMIC_NOTIFIER_HEAD(netevent_notif_chain);

void retire_locked(dst_entry* dst)
{
    if (!dst->dev || !(dst->dev->flags & IFLAG_UP))
        dst->input = dst->output = dst_discard;
    dst->obsolete = DST_OBSOLETE_DEAD;
}

void dst_gc_task(work_struct*)
{
    int delayed = 0, work_performed = 0;
    dst_entry *dst, *next, head;
    dst_entry* last = &head;

    mutex_lock(&dst_gc_mutex);
    next = dst_busy_list;
loop:
    while ((dst = next) != nullptr) {
        next = dst->next;
        cond_resched();
        if (atomic_read(&dst->__refcnt)) {
            last->next = dst;
            last = dst;
            delayed++;
            continue;
        }
        work_performed++;
        dst = dst_destroy(dst);
        if (dst) {
            // A child that is not hashed comes back still referenced.
            if (dst->obsolete > 0)
                continue;
            spin_lock_bh(&dst_garbage.lock);
            retire_locked(dst);
            spin_unlock_bh(&dst_garbage.lock);
            dst->next = next;
            next = dst;
        }
    }

    spin_lock_bh(&dst_garbage.lock);
    next = dst_garbage.list;
    if (next) {
        dst_garbage.list = nullptr;
        spin_unlock_bh(&dst_garbage.lock);
        goto loop;
    }
    last->next = nullptr;
    dst_busy_list = head.next;
    if (!dst_busy_list) {
        dst_garbage.timer_inc = DST_GC_MAX;
    } else {
        if (work_performed <= delayed / 10) {
            dst_garbage.timer_expires += dst_garbage.timer_inc;
            if (dst_garbage.timer_expires > DST_GC_MAX)
                dst_garbage.timer_expires = DST_GC_MAX;
            dst_garbage.timer_inc += DST_GC_INC;
        } else {
            dst_garbage.timer_inc = DST_GC_INC;
            dst_garbage.timer_expires = DST_GC_MIN;
        }
        unsigned long expires = dst_garbage.timer_expires;
        if (expires > 4 * HZ)
            expires = round_jiffies_relative(expires);
        schedule_delayed_work(&dst_gc_work, expires);
    }
    spin_unlock_bh(&dst_garbage.lock);
    mutex_unlock(&dst_gc_mutex);
}

void dst_ifdown(dst_entry* dst, net_device* dev, int unregister)
{
    if (dst->ops->ifdown)
        dst->ops->ifdown(dst, dev, unregister);
    if (dev != dst->dev)
        return;
    if (!unregister) {
        dst->input = dst->output = dst_discard;
    } else {
        dst->dev = init_net.loopback_dev;
        dev_hold(dst->dev);
        dev_put(dev);
    }
}

int dst_dev_event(notifier_block*, unsigned long event, void* ptr)
{
    auto* dev = static_cast<net_device*>(ptr);
    if (event != NETDEV_EVENT_DOWN && event != NETDEV_EVENT_UNREGISTER_FINAL)
        return NOTIFY_DONE;
    mutex_lock(&dst_gc_mutex);
    dst_entry* last = nullptr;
    for (dst_entry* dst = dst_busy_list; dst; dst = dst->next) {
        last = dst;
        dst_ifdown(dst, dev, event != NETDEV_EVENT_DOWN);
    }
    spin_lock_bh(&dst_garbage.lock);
    dst_entry* dst = dst_garbage.list;
    dst_garbage.list = nullptr;
    spin_unlock_bh(&dst_garbage.lock);
    if (last)
        last->next = dst;
    else
        dst_busy_list = dst;
    for (; dst; dst = dst->next)
        dst_ifdown(dst, dev, event != NETDEV_EVENT_DOWN);
    mutex_unlock(&dst_gc_mutex);
    return NOTIFY_DONE;
}

notifier_block dst_dev_notifier = {dst_dev_event, nullptr, -10};

}  // namespace

extern "C" {

const u32 dst_default_metrics[RTAX_MAX] = {};

void* dst_alloc(dst_ops* ops, net_device* dev, int initial_ref, int initial_obsolete, unsigned short flags)
{
    if (ops->gc && atomic_read(&ops->entries) > (int)ops->gc_thresh) {
        if (ops->gc(ops))
            return nullptr;
    }
    auto* dst = static_cast<dst_entry*>(kmem_cache_alloc(ops->kmem_cachep, GFP_ATOMIC));
    if (!dst)
        return nullptr;
    dst->child = nullptr;
    dst->dev = dev;
    if (dev)
        dev_hold(dev);
    dst->ops = ops;
    dst_init_metrics(dst, dst_default_metrics, true);
    dst->expires = 0;
    dst->path = dst;
    dst->from = nullptr;
    dst->xfrm = nullptr;
    dst->input = dst_discard;
    dst->output = dst_discard;
    dst->error = 0;
    dst->obsolete = initial_obsolete;
    dst->header_len = 0;
    dst->trailer_len = 0;
    atomic_set(&dst->__refcnt, initial_ref);
    dst->__use = 0;
    dst->lastuse = jiffies;
    dst->flags = flags;
    dst->pending_confirm = 0;
    dst->next = nullptr;
    if (!(flags & DST_NOCOUNT))
        atomic_inc(&ops->entries);
    return dst;
}

int dst_discard(sk_buff* skb)
{
    kfree_skb(skb);
    return 0;
}

void __dst_free(dst_entry* dst)
{
    spin_lock_bh(&dst_garbage.lock);
    retire_locked(dst);
    dst->next = dst_garbage.list;
    dst_garbage.list = dst;
    if (dst_garbage.timer_inc > DST_GC_INC) {
        dst_garbage.timer_inc = DST_GC_INC;
        dst_garbage.timer_expires = DST_GC_MIN;
        mod_delayed_work(system_wq, &dst_gc_work, dst_garbage.timer_expires);
    }
    spin_unlock_bh(&dst_garbage.lock);
}

dst_entry* dst_destroy(dst_entry* dst)
{
    smp_rmb();
again:
    dst_entry* child = dst->child;
    if (!(dst->flags & DST_NOCOUNT))
        atomic_dec(&dst->ops->entries);
    if (dst->ops->destroy)
        dst->ops->destroy(dst);
    if (dst->dev)
        dev_put(dst->dev);
    kmem_cache_free(dst->ops->kmem_cachep, dst);
    dst = child;
    if (dst) {
        int nohash = dst->flags & DST_NOHASH;
        if (atomic_dec_and_test(&dst->__refcnt)) {
            if (nohash)
                goto again;
        } else if (nohash) {
            return dst;
        }
    }
    return nullptr;
}

void dst_release(dst_entry* dst)
{
    if (!dst)
        return;
    unsigned short nocache = dst->flags & DST_NOCACHE;
    int newrefcnt = atomic_dec_return(&dst->__refcnt);
    WARN_ON(newrefcnt < 0);
    if (!newrefcnt && nocache) {
        dst = dst_destroy(dst);
        if (dst)
            __dst_free(dst);
    }
}

u32* dst_cow_metrics_generic(dst_entry* dst, unsigned long old)
{
    auto* p = static_cast<u32*>(kmalloc(sizeof(u32) * RTAX_MAX, GFP_ATOMIC));
    if (!p)
        return nullptr;
    memcpy(p, DST_METRICS_PTR(old), sizeof(u32) * RTAX_MAX);
    unsigned long expected = old;
    if (!__atomic_compare_exchange_n(&dst->_metrics, &expected, reinterpret_cast<unsigned long>(p), false,
                                     __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
        kfree(p);
        p = DST_METRICS_PTR(expected);
        if (expected & DST_METRICS_READ_ONLY)
            p = nullptr;
    }
    return p;
}

void __dst_destroy_metrics_generic(dst_entry* dst, unsigned long old)
{
    unsigned long expected = old;
    unsigned long nw = reinterpret_cast<unsigned long>(dst_default_metrics) | DST_METRICS_READ_ONLY;
    if (__atomic_compare_exchange_n(&dst->_metrics, &expected, nw, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        kfree(DST_METRICS_PTR(old));
}

void skb_dst_set_noref(sk_buff* skb, dst_entry* dst)
{
    if (dst->flags & DST_NOCACHE) {
        dst_hold(dst);
        skb_dst_set(skb, dst);
    } else {
        skb->route_ref = reinterpret_cast<unsigned long>(dst) | SKB_DST_NOREF;
    }
}

void dst_gc_stats(unsigned int* garbage, unsigned int* busy)
{
    unsigned int g = 0, b = 0;
    mutex_lock(&dst_gc_mutex);
    spin_lock_bh(&dst_garbage.lock);
    for (dst_entry* d = dst_garbage.list; d; d = d->next)
        g++;
    spin_unlock_bh(&dst_garbage.lock);
    for (dst_entry* d = dst_busy_list; d; d = d->next)
        b++;
    mutex_unlock(&dst_gc_mutex);
    *garbage = g;
    *busy = b;
}

void dst_init(void) { register_netdevice_notifier(&dst_dev_notifier); }

int register_netevent_notifier(notifier_block* nb)
{
    return atomic_notifier_chain_register(&netevent_notif_chain, nb);
}

int unregister_netevent_notifier(notifier_block* nb)
{
    return atomic_notifier_chain_unregister(&netevent_notif_chain, nb);
}

int call_netevent_notifiers(unsigned long val, void* v)
{
    return atomic_notifier_call_chain(&netevent_notif_chain, val, v);
}

}  // extern "C"

EXPORT_SYMBOL(__dst_destroy_metrics_generic);
EXPORT_SYMBOL(__dst_free);
EXPORT_SYMBOL(dst_alloc);
EXPORT_SYMBOL(dst_cow_metrics_generic);
EXPORT_SYMBOL(dst_destroy);
EXPORT_SYMBOL(dst_discard);
EXPORT_SYMBOL(dst_release);
EXPORT_SYMBOL(skb_dst_set_noref);
