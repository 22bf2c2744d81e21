// Carrier changes reported by drivers, collected per device and processed
// later under the configuration lock: the operational state, the queueing
// disciplines and the announcement.  Regular runs come at most once a
// second; a device waiting to be activated is handled at once.
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/spinlock.h>
#include <drelm/workqueue.h>
#include <net/rtnetlink.h>

#include "dev_internal.h"

namespace {

unsigned long linkwatch_flags;
unsigned long linkwatch_nextevent;
constexpr int LW_URGENT = 0;
LIST_HEAD(lweventlist);
DEFINE_SPINLOCK(lweventlist_lock);

// Declared ahead: linkwatch_event and linkwatch_work refer to each other.
void linkwatch_event(work_struct* dummy);
DECLARE_DELAYED_WORK(linkwatch_work, linkwatch_event);

unsigned char default_operstate(const net_device* dev)
{
    if (!netif_carrier_ok(dev))
        return dev->ifindex != dev->iflink ? IF_OPER_LOWERLAYERDOWN : IF_OPER_DOWN;
    if (netif_dormant(dev))
        return IF_OPER_DORMANT;
    return IF_OPER_UP;
}

void rfc2863_policy(net_device* dev)
{
    unsigned char operstate = default_operstate(dev);
    if (operstate == dev->operstate)
        return;
    write_lock_bh(&dev_base_lock);
    if (dev->link_mode == IF_LINK_MODE_DORMANT && operstate == IF_OPER_UP)
        operstate = IF_OPER_DORMANT;
    dev->operstate = operstate;
    write_unlock_bh(&dev_base_lock);
}

bool linkwatch_urgent_event(net_device* dev)
{
    if (!netif_running(dev))
        return false;
    if (dev->ifindex != dev->iflink)
        return true;
    if (!netif_carrier_ok(dev))
        return false;
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        netdev_queue* q = netdev_get_tx_queue(dev, i);
        if (q->qdisc != q->qdisc_sleeping)
            return true;
    }
    return false;
}

void linkwatch_add_event(net_device* dev)
{
    unsigned long flags;
    spin_lock_irqsave(&lweventlist_lock, flags);
    if (list_empty(&dev->link_watch_list)) {
        list_add_tail(&dev->link_watch_list, &lweventlist);
        dev_hold(dev);
    }
    spin_unlock_irqrestore(&lweventlist_lock, flags);
}

void linkwatch_schedule_work(bool urgent)
{
    unsigned long delay = linkwatch_nextevent - jiffies;
    if (test_bit(LW_URGENT, &linkwatch_flags))
        return;
    if (urgent) {
        if (test_and_set_bit(LW_URGENT, &linkwatch_flags))
            return;
        delay = 0;
    }
    if (delay > HZ)
        delay = 0;
    if (test_bit(LW_URGENT, &linkwatch_flags))
        mod_delayed_work(system_wq, &linkwatch_work, 0);
    else
        schedule_delayed_work(&linkwatch_work, delay);
}

void linkwatch_do_dev(net_device* dev)
{
    smp_mb();
    clear_bit(DEVSTATE_LINKWATCH_PENDING, &dev->state);
    rfc2863_policy(dev);
    if (dev->flags & IFLAG_UP) {
        if (netif_carrier_ok(dev))
            dev_activate(dev);
        else
            dev_deactivate(dev);
        netdev_state_change(dev);
    }
    dev_put(dev);
}

void __linkwatch_run_queue(bool urgent_only)
{
    LIST_HEAD(wrk);
    if (!urgent_only)
        linkwatch_nextevent = jiffies + HZ;
    else if (time_after(linkwatch_nextevent, jiffies + HZ))
        linkwatch_nextevent = jiffies;
    clear_bit(LW_URGENT, &linkwatch_flags);
    spin_lock_irq(&lweventlist_lock);
    list_splice_init(&lweventlist, &wrk);
    while (!list_empty(&wrk)) {
        net_device* dev = list_first_entry(&wrk, net_device, link_watch_list);
        list_del_init(&dev->link_watch_list);
        if (urgent_only && !linkwatch_urgent_event(dev)) {
            list_add_tail(&dev->link_watch_list, &lweventlist);
            continue;
        }
        spin_unlock_irq(&lweventlist_lock);
        linkwatch_do_dev(dev);
        spin_lock_irq(&lweventlist_lock);
    }
    if (!list_empty(&lweventlist))
        linkwatch_schedule_work(false);
    spin_unlock_irq(&lweventlist_lock);
}

void linkwatch_event(work_struct*)
{
    rtnl_lock();
    __linkwatch_run_queue(time_after(linkwatch_nextevent, jiffies));
    rtnl_unlock();
}

}  // namespace

extern "C" {

void linkwatch_init_dev(net_device* dev)
{
    if (!netif_carrier_ok(dev) || netif_dormant(dev))
        rfc2863_policy(dev);
}

void linkwatch_forget_dev(net_device* dev)
{
    unsigned long flags;
    bool clean = false;
    spin_lock_irqsave(&lweventlist_lock, flags);
    if (!list_empty(&dev->link_watch_list)) {
        list_del_init(&dev->link_watch_list);
        clean = true;
    }
    spin_unlock_irqrestore(&lweventlist_lock, flags);
    if (clean)
        linkwatch_do_dev(dev);
}

void linkwatch_run_queue(void) { __linkwatch_run_queue(false); }

void linkwatch_fire_event(net_device* dev)
{
    bool urgent = linkwatch_urgent_event(dev);
    if (!test_and_set_bit(DEVSTATE_LINKWATCH_PENDING, &dev->state))
        linkwatch_add_event(dev);
    else if (!urgent)
        return;
    linkwatch_schedule_work(urgent);
}

}  // extern "C"
