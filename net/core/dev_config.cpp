// Configuration of registered devices: open and close, interface flags
// with the promiscuous and all-multicast counts and the receive filter,
// MTU, hardware address, alias, carrier, statistics, offload features,
// upper links and the device message helpers.
#include <drelm/netpoll.h>
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/random.h>
#include <drelm/rculist.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/sprintf.h>
#include <drelm/socket.h>
#include <drelm/device.h>
#include <asm/traps.h>
#include <net/rtnetlink.h>

#include "dev_internal.h"

namespace {

int notifier_errno(int ret)
{
    ret &= ~NOTIFY_STOP_MASK;
    return ret > NOTIFY_OK ? NOTIFY_OK - ret : 0;
}

int __dev_set_promiscuity(net_device* dev, int inc)
{
    unsigned int old_flags = dev->flags;
    ASSERT_RTNL();
    dev->flags |= IFLAG_PROMISC;
    dev->promiscuity += inc;
    if (dev->promiscuity == 0) {
        if (inc < 0) {
            dev->flags &= ~IFLAG_PROMISC;
        } else {
            dev->promiscuity -= inc;
            printk(KERN_WARNING "%s: promiscuity touches roof, set promiscuity failed. promiscuity feature of "
                                "device might be broken.\n",
                   dev->name);
            return -EOVERFLOW;
        }
    }
    if (dev->flags != old_flags) {
        printk(KERN_INFO "device %s %s promiscuous mode\n", dev->name,
               (dev->flags & IFLAG_PROMISC) ? "entered" : "left");
        if (dev->netdev_ops->ndo_change_rx_flags && (dev->flags & IFLAG_UP))
            dev->netdev_ops->ndo_change_rx_flags(dev, IFLAG_PROMISC);
    }
    return 0;
}

void __dev_close_many(list_head* head)
{
    ASSERT_RTNL();
    might_sleep();
    net_device* dev;
    list_for_each_entry(dev, head, unreg_list) {
        call_netdevice_notifiers(NETDEV_EVENT_GOING_DOWN, dev);
        clear_bit(DEVSTATE_START, &dev->state);
        smp_mb();
    }
    dev_deactivate_many(head);
    list_for_each_entry(dev, head, unreg_list) {
        if (dev->netdev_ops->ndo_stop)
            dev->netdev_ops->ndo_stop(dev);
        dev->flags &= ~IFLAG_UP;
    }
}

}  // namespace

extern "C" {

int __dev_open(net_device* dev)
{
    const net_device_ops* ops = dev->netdev_ops;
    ASSERT_RTNL();
    if (!netif_device_present(dev))
        return -ENODEV;
    // Polling stays off the device while it opens.
    int ret = netpoll_rx_disable(dev);
    if (ret)
        return ret;
    ret = notifier_errno(call_netdevice_notifiers(NETDEV_EVENT_PRE_UP, dev));
    if (ret) {
        netpoll_rx_enable(dev);
        return ret;
    }
    set_bit(DEVSTATE_START, &dev->state);
    if (ops->ndo_validate_addr)
        ret = ops->ndo_validate_addr(dev);
    if (!ret && ops->ndo_open)
        ret = ops->ndo_open(dev);
    netpoll_rx_enable(dev);
    if (ret) {
        clear_bit(DEVSTATE_START, &dev->state);
        return ret;
    }
    dev->flags |= IFLAG_UP;
    dev_set_rx_mode(dev);
    dev_activate(dev);
    add_device_randomness(dev->dev_addr, dev->addr_len);
    return 0;
}

int dev_open(net_device* dev)
{
    if (dev->flags & IFLAG_UP)
        return 0;
    int ret = __dev_open(dev);
    if (ret < 0)
        return ret;
    rtmsg_ifinfo(RTM_NEWLINK, dev, IFLAG_UP | IFLAG_RUNNING);
    call_netdevice_notifiers(NETDEV_EVENT_UP, dev);
    return ret;
}

int __dev_close(net_device* dev)
{
    int ret = netpoll_rx_disable(dev);
    if (ret)
        return ret;
    LIST_HEAD(single);
    list_add(&dev->unreg_list, &single);
    __dev_close_many(&single);
    list_del(&single);
    netpoll_rx_enable(dev);
    return 0;
}

void dev_close_many(list_head* head)
{
    net_device *dev, *tmp;
    LIST_HEAD(tmp_list);
    list_for_each_entry_safe(dev, tmp, head, unreg_list)
        if (!(dev->flags & IFLAG_UP))
            list_move(&dev->unreg_list, &tmp_list);
    __dev_close_many(head);
    list_for_each_entry(dev, head, unreg_list) {
        rtmsg_ifinfo(RTM_NEWLINK, dev, IFLAG_UP | IFLAG_RUNNING);
        call_netdevice_notifiers(NETDEV_EVENT_DOWN, dev);
    }
    list_splice(&tmp_list, head);
}

int dev_close(net_device* dev)
{
    if (dev->flags & IFLAG_UP) {
        int ret = netpoll_rx_disable(dev);
        if (ret)
            return ret;
        LIST_HEAD(single);
        list_add(&dev->unreg_list, &single);
        dev_close_many(&single);
        list_del(&single);
        netpoll_rx_enable(dev);
    }
    return 0;
}

unsigned int dev_get_flags(const net_device* dev)
{
    unsigned int flags = (dev->flags & ~(IFLAG_PROMISC | IFLAG_ALLMULTI | IFLAG_RUNNING | IFLAG_LOWER_UP |
                                         IFLAG_DORMANT)) |
                         (dev->gflags & (IFLAG_PROMISC | IFLAG_ALLMULTI));
    if (netif_running(dev)) {
        if (netif_oper_up(dev))
            flags |= IFLAG_RUNNING;
        if (netif_carrier_ok(dev))
            flags |= IFLAG_LOWER_UP;
        if (netif_dormant(dev))
            flags |= IFLAG_DORMANT;
    }
    return flags;
}

int __dev_change_flags(net_device* dev, unsigned int flags)
{
    unsigned int old_flags = dev->flags;
    int ret;
    ASSERT_RTNL();
    dev->flags = (flags & IFLAG_USER_SETTABLE) | (dev->flags & IFLAG_KEPT);
    if ((old_flags ^ flags) & IFLAG_MULTICAST)
        if (dev->netdev_ops->ndo_change_rx_flags && (dev->flags & IFLAG_UP))
            dev->netdev_ops->ndo_change_rx_flags(dev, IFLAG_MULTICAST);
    dev_set_rx_mode(dev);
    ret = 0;
    if ((old_flags ^ flags) & IFLAG_UP) {
        ret = (old_flags & IFLAG_UP) ? __dev_close(dev) : __dev_open(dev);
        if (!ret)
            dev_set_rx_mode(dev);
    }
    if ((flags ^ dev->gflags) & IFLAG_PROMISC) {
        int inc = (flags & IFLAG_PROMISC) ? 1 : -1;
        dev->gflags ^= IFLAG_PROMISC;
        dev_set_promiscuity(dev, inc);
    }
    if ((flags ^ dev->gflags) & IFLAG_ALLMULTI) {
        int inc = (flags & IFLAG_ALLMULTI) ? 1 : -1;
        dev->gflags ^= IFLAG_ALLMULTI;
        dev_set_allmulti(dev, inc);
    }
    return ret;
}

void __dev_notify_flags(net_device* dev, unsigned int old_flags)
{
    unsigned int changes = dev->flags ^ old_flags;
    if (changes & IFLAG_UP)
        call_netdevice_notifiers((dev->flags & IFLAG_UP) ? NETDEV_EVENT_UP : NETDEV_EVENT_DOWN, dev);
    if ((dev->flags & IFLAG_UP) && (changes & ~IFLAG_KEPT))
        call_netdevice_notifiers(NETDEV_EVENT_CHANGE, dev);
}

int dev_change_flags(net_device* dev, unsigned int flags)
{
    unsigned int old_flags = dev->flags;
    int ret = __dev_change_flags(dev, flags);
    if (ret < 0)
        return ret;
    unsigned int changes = old_flags ^ dev->flags;
    if (changes)
        rtmsg_ifinfo(RTM_NEWLINK, dev, changes);
    __dev_notify_flags(dev, old_flags);
    return ret;
}

int dev_set_promiscuity(net_device* dev, int inc)
{
    unsigned int old_flags = dev->flags;
    int err = __dev_set_promiscuity(dev, inc);
    if (err < 0)
        return err;
    if (dev->flags != old_flags)
        dev_set_rx_mode(dev);
    return err;
}

int dev_set_allmulti(net_device* dev, int inc)
{
    unsigned int old_flags = dev->flags;
    ASSERT_RTNL();
    dev->flags |= IFLAG_ALLMULTI;
    dev->allmulti += inc;
    if (dev->allmulti == 0) {
        if (inc < 0) {
            dev->flags &= ~IFLAG_ALLMULTI;
        } else {
            dev->allmulti -= inc;
            printk(KERN_WARNING "%s: allmulti touches roof, set allmulti failed. allmulti feature of device "
                                "might be broken.\n",
                   dev->name);
            return -EOVERFLOW;
        }
    }
    if (dev->flags ^ old_flags) {
        if (dev->netdev_ops->ndo_change_rx_flags && (dev->flags & IFLAG_UP))
            dev->netdev_ops->ndo_change_rx_flags(dev, IFLAG_ALLMULTI);
        dev_set_rx_mode(dev);
    }
    return 0;
}

void __dev_set_rx_mode(net_device* dev)
{
    if (!(dev->flags & IFLAG_UP) || !netif_device_present(dev))
        return;
    if (!(dev->priv_flags & PRIV_UNICAST_FLT)) {
        if (netdev_uc_count(dev) != 0 && !dev->uc_promisc) {
            __dev_set_promiscuity(dev, 1);
            dev->uc_promisc = true;
        } else if (netdev_uc_count(dev) == 0 && dev->uc_promisc) {
            __dev_set_promiscuity(dev, -1);
            dev->uc_promisc = false;
        }
    }
    if (dev->netdev_ops->ndo_set_rx_mode)
        dev->netdev_ops->ndo_set_rx_mode(dev);
}

void dev_set_rx_mode(net_device* dev)
{
    spin_lock_bh(&dev->addr_list_lock);
    __dev_set_rx_mode(dev);
    spin_unlock_bh(&dev->addr_list_lock);
}

int dev_set_mtu(net_device* dev, int new_mtu)
{
    if (new_mtu == (int)dev->mtu)
        return 0;
    if (new_mtu < 0)
        return -EINVAL;
    if (!netif_device_present(dev))
        return -ENODEV;
    int err = 0;
    if (dev->netdev_ops->ndo_change_mtu)
        err = dev->netdev_ops->ndo_change_mtu(dev, new_mtu);
    else
        dev->mtu = new_mtu;
    if (!err)
        call_netdevice_notifiers(NETDEV_EVENT_CHANGEMTU, dev);
    return err;
}

int dev_set_mac_address(net_device* dev, sockaddr* sa)
{
    if (!dev->netdev_ops->ndo_set_mac_address)
        return -EOPNOTSUPP;
    if (sa->sa_family != dev->type)
        return -EINVAL;
    if (!netif_device_present(dev))
        return -ENODEV;
    int err = dev->netdev_ops->ndo_set_mac_address(dev, sa);
    if (err)
        return err;
    dev->addr_assign_type = 3;
    call_netdevice_notifiers(NETDEV_EVENT_CHANGEADDR, dev);
    add_device_randomness(dev->dev_addr, dev->addr_len);
    return 0;
}

int dev_set_alias(net_device* dev, const char* alias, size_t len)
{
    ASSERT_RTNL();
    if (len >= IFALIASZ)
        return -EINVAL;
    if (!len) {
        kfree(dev->ifalias);
        dev->ifalias = nullptr;
        return 0;
    }
    char* n = static_cast<char*>(krealloc(dev->ifalias, len + 1, GFP_KERNEL));
    if (!n)
        return -ENOMEM;
    dev->ifalias = n;
    memcpy(n, alias, len);
    n[len] = 0;
    return len;
}

void dev_set_group(net_device* dev, int new_group) { dev->group = new_group; }

int dev_change_carrier(net_device* dev, bool new_carrier)
{
    if (!dev->netdev_ops->ndo_change_carrier)
        return -EOPNOTSUPP;
    if (!netif_device_present(dev))
        return -ENODEV;
    return dev->netdev_ops->ndo_change_carrier(dev, new_carrier);
}

void netdev_stats_to_stats64(rtnl_link_stats64* stats64, const net_device_stats* netdev_stats)
{
    const unsigned long* src = reinterpret_cast<const unsigned long*>(netdev_stats);
    u64* dst = reinterpret_cast<u64*>(stats64);
    for (size_t i = 0; i < sizeof(*netdev_stats) / sizeof(unsigned long); i++)
        dst[i] = src[i];
}

rtnl_link_stats64* dev_get_stats(net_device* dev, rtnl_link_stats64* storage)
{
    const net_device_ops* ops = dev->netdev_ops;
    if (ops->ndo_get_stats64) {
        memset(storage, 0, sizeof(*storage));
        ops->ndo_get_stats64(dev, storage);
    } else if (ops->ndo_get_stats) {
        netdev_stats_to_stats64(storage, ops->ndo_get_stats(dev));
    } else {
        netdev_stats_to_stats64(storage, &dev->stats);
    }
    storage->rx_dropped += atomic_read(&dev->rx_dropped);
    return storage;
}

int __netdev_update_features(net_device* dev)
{
    ASSERT_RTNL();
    u64 features = (dev->features & ~dev->hw_features) | dev->wanted_features;
    if (dev->netdev_ops->ndo_fix_features)
        features = dev->netdev_ops->ndo_fix_features(dev, features);
    if ((features & NETIF_F_HW_CSUM) && (features & (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM))) {
        netdev_warn(dev, "mixed HW and IP checksum settings.\n");
        features &= ~(NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM);
    }
    if ((features & NETIF_F_SG) && !(features & NETIF_F_ALL_CSUM))
        features &= ~NETIF_F_SG;
    if ((features & NETIF_F_ALL_TSO) && !(features & NETIF_F_SG))
        features &= ~NETIF_F_ALL_TSO;
    if ((features & NETIF_F_ALL_TSO) == NETIF_F_TSO_ECN)
        features &= ~NETIF_F_TSO_ECN;
    if ((features & NETIF_F_GSO) && !(features & NETIF_F_SG))
        features &= ~NETIF_F_GSO;
    if (features & NETIF_F_UFO) {
        if (!(features & NETIF_F_HW_CSUM) &&
            (features & (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM)) != (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM))
            features &= ~NETIF_F_UFO;
        if (!(features & NETIF_F_SG))
            features &= ~NETIF_F_UFO;
    }
    if (dev->features == features)
        return 0;
    int err = 0;
    if (dev->netdev_ops->ndo_set_features)
        err = dev->netdev_ops->ndo_set_features(dev, features);
    if (unlikely(err < 0)) {
        netdev_err(dev, "set_features() failed (%d); wanted %pNF, left %pNF\n", err, &features, &dev->features);
        return -1;
    }
    if (!err)
        dev->features = features;
    return 1;
}

void netdev_update_features(net_device* dev)
{
    if (__netdev_update_features(dev))
        netdev_features_change(dev);
}

// Forwarding devices must not merge received frames: the merged frame
// could not be sent out again unchanged.
void dev_disable_lro(net_device* dev)
{
    dev->wanted_features &= ~NETIF_F_LRO;
    netdev_update_features(dev);
    if (unlikely(dev->features & NETIF_F_LRO))
        printk(KERN_WARNING "netdevice: %s\nfailed to disable LRO!\n",
               dev->reg_state == DEVREG_REGISTERED ? dev->name : "(unregistered net_device)");
}

void netdev_change_features(net_device* dev)
{
    __netdev_update_features(dev);
    netdev_features_change(dev);
}

// Features of a device that stands for several others: what any of them
// offers, except what must hold for all of them.
u64 netdev_increment_features(u64 all, u64 one, u64 mask)
{
    constexpr u64 NETIF_F_FSO = 1ull << 21;
    constexpr u64 NETIF_F_ONE_FOR_ALL = 0x1f047bull;
    if (mask & NETIF_F_HW_CSUM)
        mask |= NETIF_F_ALL_CSUM;
    mask |= NETIF_F_VLAN_CHALLENGED;
    all |= one & NETIF_F_ONE_FOR_ALL & mask;
    all &= one | ~(NETIF_F_NOCACHE_COPY | NETIF_F_FSO);
    if (all & NETIF_F_HW_CSUM)
        all &= ~(NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM);
    return all;
}

void netif_stacked_transfer_operstate(const net_device* rootdev, net_device* dev)
{
    if (rootdev->operstate == IF_OPER_DORMANT) {
        if (!test_and_set_bit(DEVSTATE_DORMANT, &dev->state))
            linkwatch_fire_event(dev);
    } else {
        if (test_and_clear_bit(DEVSTATE_DORMANT, &dev->state))
            linkwatch_fire_event(dev);
    }
    if (netif_carrier_ok(rootdev)) {
        if (!netif_carrier_ok(dev))
            netif_carrier_on(dev);
    } else {
        if (netif_carrier_ok(dev))
            netif_carrier_off(dev);
    }
}

}  // extern "C"

namespace {

netdev_upper* find_upper(net_device* dev, net_device* upper_dev)
{
    for (netdev_upper* upper : list_entries(&dev->upper_dev_list, &netdev_upper::list))
        if (upper->dev == upper_dev)
            return upper;
    return nullptr;
}

// Whether dev is reachable from upper_dev by following upper links,
// breadth first; every link is queued at most once.
bool upper_reaches(net_device* upper_dev, net_device* dev)
{
    LIST_HEAD(search);
    bool found = false;
    for (netdev_upper* u : list_entries(&upper_dev->upper_dev_list, &netdev_upper::list))
        list_add_tail(&u->search_list, &search);
    netdev_upper* u;
    list_for_each_entry(u, &search, search_list) {
        if (u->dev == dev) {
            found = true;
            break;
        }
        for (netdev_upper* next : list_entries(&u->dev->upper_dev_list, &netdev_upper::list))
            if (list_empty(&next->search_list))
                list_add_tail(&next->search_list, &search);
    }
    netdev_upper* tmp;
    list_for_each_entry_safe(u, tmp, &search, search_list)
        list_del_init(&u->search_list);
    return found;
}

int __netdev_upper_dev_link(net_device* dev, net_device* upper_dev, bool master)
{
    ASSERT_RTNL();
    if (dev == upper_dev)
        return -EBUSY;
    if (upper_reaches(upper_dev, dev))
        return -EBUSY;
    if (find_upper(dev, upper_dev))
        return -EEXIST;
    if (master && netdev_master_upper_dev_get(dev))
        return -EBUSY;
    auto* upper = static_cast<netdev_upper*>(kzalloc(sizeof(netdev_upper), GFP_KERNEL));
    if (!upper)
        return -ENOMEM;
    upper->dev = upper_dev;
    upper->master = master;
    INIT_LIST_HEAD(&upper->search_list);
    // The master is always the first link.
    if (master)
        list_add_rcu(&upper->list, &dev->upper_dev_list);
    else
        list_add_tail_rcu(&upper->list, &dev->upper_dev_list);
    dev_hold(upper_dev);
    return 0;
}

}  // namespace

extern "C" {

net_device* netdev_master_upper_dev_get(net_device* dev)
{
    ASSERT_RTNL();
    if (list_empty(&dev->upper_dev_list))
        return nullptr;
    netdev_upper* upper = list_first_entry(&dev->upper_dev_list, netdev_upper, list);
    return upper->master ? upper->dev : nullptr;
}

net_device* netdev_master_upper_dev_get_rcu(net_device* dev)
{
    list_head* first = rcu_dereference(dev->upper_dev_list.next);
    if (first == &dev->upper_dev_list)
        return nullptr;
    netdev_upper* upper = list_entry(first, netdev_upper, list);
    return upper->master ? upper->dev : nullptr;
}

bool netdev_has_upper_dev(net_device* dev, net_device* upper_dev)
{
    ASSERT_RTNL();
    return find_upper(dev, upper_dev) != nullptr;
}

bool netdev_has_any_upper_dev(net_device* dev)
{
    ASSERT_RTNL();
    return !list_empty(&dev->upper_dev_list);
}

int netdev_upper_dev_link(net_device* dev, net_device* upper_dev) { return __netdev_upper_dev_link(dev, upper_dev, false); }

int netdev_master_upper_dev_link(net_device* dev, net_device* upper_dev)
{
    return __netdev_upper_dev_link(dev, upper_dev, true);
}

void netdev_upper_dev_unlink(net_device* dev, net_device* upper_dev)
{
    ASSERT_RTNL();
    netdev_upper* upper = find_upper(dev, upper_dev);
    if (!upper)
        return;
    list_del_rcu(&upper->list);
    dev_put(upper_dev);
    kfree_rcu(upper, rcu);
}

const char* netdev_drivername(const net_device* dev)
{
    const device* parent = dev->dev.parent;
    if (!parent || !parent->driver || !parent->driver->name)
        return "";
    return parent->driver->name;
}

static int __netdev_printk(const char* level, const net_device* dev, va_format* vaf)
{
    if (!dev)
        return printk("%s(NULL net_device): %pV", level, vaf);
    const char* name = dev->reg_state == DEVREG_REGISTERED ? dev->name : "(unregistered net_device)";
    if (dev->dev.parent)
        return dev_printk_emit(level[1] - '0', dev->dev.parent, "%s %s %s: %pV", netdev_drivername(dev),
                               dev_name(dev->dev.parent), name, vaf);
    return printk("%s%s: %pV", level, name, vaf);
}

int netdev_printk(const char* level, const net_device* dev, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_format vaf = {format, &args};
    int r = __netdev_printk(level, dev, &vaf);
    va_end(args);
    return r;
}

#define DEFINE_NETDEV_LEVEL(fn, lvl)                                          \
    int fn(const net_device* dev, const char* format, ...)                    \
    {                                                                         \
        va_list args;                                                         \
        va_start(args, format);                                               \
        va_format vaf = {format, &args};                                      \
        int r = __netdev_printk(lvl, dev, &vaf);                              \
        va_end(args);                                                         \
        return r;                                                             \
    }
DEFINE_NETDEV_LEVEL(netdev_emerg, KERN_EMERG)
DEFINE_NETDEV_LEVEL(netdev_alert, KERN_ALERT)
DEFINE_NETDEV_LEVEL(netdev_crit, KERN_CRIT)
DEFINE_NETDEV_LEVEL(netdev_err, KERN_ERR)
DEFINE_NETDEV_LEVEL(netdev_warn, KERN_WARNING)
DEFINE_NETDEV_LEVEL(netdev_notice, KERN_NOTICE)
DEFINE_NETDEV_LEVEL(netdev_info, KERN_INFO)

}  // extern "C"
