// The three hardware-address lists of a device: its own addresses, the
// secondary unicast addresses and the multicast addresses its receive
// filter must take, each entry counted by its holders.
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/rculist.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <net/rtnetlink.h>

#include "dev_internal.h"
#include <drelm/netdevice.h>

namespace {

int __hw_addr_create_ex(netdev_hw_addr_list* list, const unsigned char* addr, int addr_len, unsigned char addr_type,
                        bool global)
{
    auto* ha = static_cast<netdev_hw_addr*>(kmalloc(sizeof(netdev_hw_addr), GFP_ATOMIC));
    if (!ha)
        return -ENOMEM;
    memcpy(ha->addr, addr, addr_len);
    ha->type = addr_type;
    ha->refcount = 1;
    ha->global_use = global;
    ha->synced = 0;
    list_add_tail_rcu(&ha->list, &list->list);
    list->count++;
    return 0;
}

int __hw_addr_add_ex(netdev_hw_addr_list* list, const unsigned char* addr, int addr_len, unsigned char addr_type,
                     bool global)
{
    if (addr_len > MAX_ADDR_LEN)
        return -EINVAL;
    for (netdev_hw_addr* ha : list_entries(&list->list, &netdev_hw_addr::list)) {
        if (!memcmp(ha->addr, addr, addr_len) && ha->type == addr_type) {
            if (global) {
                if (ha->global_use)
                    return 0;
                ha->global_use = true;
            }
            ha->refcount++;
            return 0;
        }
    }
    return __hw_addr_create_ex(list, addr, addr_len, addr_type, global);
}

int __hw_addr_add(netdev_hw_addr_list* list, const unsigned char* addr, int addr_len, unsigned char addr_type)
{
    return __hw_addr_add_ex(list, addr, addr_len, addr_type, false);
}

int __hw_addr_del_ex(netdev_hw_addr_list* list, const unsigned char* addr, int addr_len, unsigned char addr_type,
                     bool global)
{
    for (netdev_hw_addr* ha : list_entries(&list->list, &netdev_hw_addr::list)) {
        if (!memcmp(ha->addr, addr, addr_len) && (ha->type == addr_type || !addr_type)) {
            if (global) {
                if (!ha->global_use)
                    break;
                ha->global_use = false;
            }
            if (--ha->refcount)
                return 0;
            list_del_rcu(&ha->list);
            kfree_rcu(ha, rcu_head);
            list->count--;
            return 0;
        }
    }
    return -ENOENT;
}

int __hw_addr_del(netdev_hw_addr_list* list, const unsigned char* addr, int addr_len, unsigned char addr_type)
{
    return __hw_addr_del_ex(list, addr, addr_len, addr_type, false);
}

int list_add_locked(net_device* dev, netdev_hw_addr_list* list, const unsigned char* addr, unsigned char type,
                    bool global)
{
    spin_lock_bh(&dev->addr_list_lock);
    int err = __hw_addr_add_ex(list, addr, dev->addr_len, type, global);
    if (!err)
        __dev_set_rx_mode(dev);
    spin_unlock_bh(&dev->addr_list_lock);
    return err;
}

int list_del_locked(net_device* dev, netdev_hw_addr_list* list, const unsigned char* addr, unsigned char type,
                    bool global)
{
    spin_lock_bh(&dev->addr_list_lock);
    int err = __hw_addr_del_ex(list, addr, dev->addr_len, type, global);
    if (!err)
        __dev_set_rx_mode(dev);
    spin_unlock_bh(&dev->addr_list_lock);
    return err;
}

int list_add_excl(net_device* dev, netdev_hw_addr_list* list, const unsigned char* addr, unsigned char type)
{
    int err;
    spin_lock_bh(&dev->addr_list_lock);
    for (netdev_hw_addr* ha : list_entries(&list->list, &netdev_hw_addr::list)) {
        if (!memcmp(ha->addr, addr, dev->addr_len) && ha->type == type) {
            err = -EEXIST;
            goto out;
        }
    }
    err = __hw_addr_create_ex(list, addr, dev->addr_len, type, true);
    if (!err)
        __dev_set_rx_mode(dev);
out:
    spin_unlock_bh(&dev->addr_list_lock);
    return err;
}

}  // namespace

extern "C" {

void __hw_addr_init(netdev_hw_addr_list* list)
{
    INIT_LIST_HEAD(&list->list);
    list->count = 0;
}

void __hw_addr_flush(netdev_hw_addr_list* list)
{
    netdev_hw_addr *ha, *tmp;
    list_for_each_entry_safe(ha, tmp, &list->list, list) {
        list_del_rcu(&ha->list);
        kfree_rcu(ha, rcu_head);
    }
    list->count = 0;
}

int __hw_addr_add_multiple(netdev_hw_addr_list* to_list, netdev_hw_addr_list* from_list, int addr_len,
                           unsigned char addr_type)
{
    netdev_hw_addr* ha;
    int err = 0;
    list_for_each_entry(ha, &from_list->list, list) {
        unsigned char type = addr_type ? addr_type : ha->type;
        err = __hw_addr_add(to_list, ha->addr, addr_len, type);
        if (err)
            goto unroll;
    }
    return 0;
unroll:
    netdev_hw_addr* ha2;
    list_for_each_entry(ha2, &from_list->list, list) {
        if (ha2 == ha)
            break;
        __hw_addr_del(to_list, ha2->addr, addr_len, addr_type ? addr_type : ha2->type);
    }
    return err;
}

void __hw_addr_del_multiple(netdev_hw_addr_list* to_list, netdev_hw_addr_list* from_list, int addr_len,
                            unsigned char addr_type)
{
    netdev_hw_addr* ha;
    list_for_each_entry(ha, &from_list->list, list)
        __hw_addr_del(to_list, ha->addr, addr_len, addr_type ? addr_type : ha->type);
}

int __hw_addr_sync(netdev_hw_addr_list* to_list, netdev_hw_addr_list* from_list, int addr_len)
{
    netdev_hw_addr *ha, *tmp;
    list_for_each_entry_safe(ha, tmp, &from_list->list, list) {
        if (!ha->synced) {
            int err = __hw_addr_add(to_list, ha->addr, addr_len, ha->type);
            if (err)
                return err;
            ha->synced++;
            ha->refcount++;
        } else if (ha->refcount == 1) {
            __hw_addr_del(to_list, ha->addr, addr_len, ha->type);
            __hw_addr_del(from_list, ha->addr, addr_len, ha->type);
        }
    }
    return 0;
}

void __hw_addr_unsync(netdev_hw_addr_list* to_list, netdev_hw_addr_list* from_list, int addr_len)
{
    netdev_hw_addr *ha, *tmp;
    list_for_each_entry_safe(ha, tmp, &from_list->list, list) {
        if (ha->synced) {
            __hw_addr_del(to_list, ha->addr, addr_len, ha->type);
            ha->synced--;
            __hw_addr_del(from_list, ha->addr, addr_len, ha->type);
        }
    }
}

int dev_addr_init(net_device* dev)
{
    unsigned char addr[MAX_ADDR_LEN] = {};
    __hw_addr_init(&dev->dev_addrs);
    int err = __hw_addr_add(&dev->dev_addrs, addr, sizeof(addr), HW_ADDR_TYPE_DEVICE);
    if (!err)
        dev->dev_addr = list_first_entry(&dev->dev_addrs.list, netdev_hw_addr, list)->addr;
    return err;
}

void dev_addr_flush(net_device* dev)
{
    __hw_addr_flush(&dev->dev_addrs);
    dev->dev_addr = nullptr;
}

int dev_addr_add(net_device* dev, const unsigned char* addr, unsigned char addr_type)
{
    ASSERT_RTNL();
    int err = __hw_addr_add(&dev->dev_addrs, addr, dev->addr_len, addr_type);
    if (!err)
        call_netdevice_notifiers(NETDEV_EVENT_CHANGEADDR, dev);
    return err;
}

int dev_addr_del(net_device* dev, const unsigned char* addr, unsigned char addr_type)
{
    ASSERT_RTNL();
    // The primary address goes only with its last holder but one.
    netdev_hw_addr* ha = list_first_entry(&dev->dev_addrs.list, netdev_hw_addr, list);
    if (!memcmp(ha->addr, addr, dev->addr_len) && ha->type == addr_type && ha->refcount == 1)
        return -ENOENT;
    int err = __hw_addr_del(&dev->dev_addrs, addr, dev->addr_len, addr_type);
    if (!err)
        call_netdevice_notifiers(NETDEV_EVENT_CHANGEADDR, dev);
    return err;
}

int dev_addr_add_multiple(net_device* to_dev, net_device* from_dev, unsigned char addr_type)
{
    ASSERT_RTNL();
    if (from_dev->addr_len != to_dev->addr_len)
        return -EINVAL;
    int err = __hw_addr_add_multiple(&to_dev->dev_addrs, &from_dev->dev_addrs, to_dev->addr_len, addr_type);
    if (!err)
        call_netdevice_notifiers(NETDEV_EVENT_CHANGEADDR, to_dev);
    return err;
}

int dev_addr_del_multiple(net_device* to_dev, net_device* from_dev, unsigned char addr_type)
{
    ASSERT_RTNL();
    if (from_dev->addr_len != to_dev->addr_len)
        return -EINVAL;
    __hw_addr_del_multiple(&to_dev->dev_addrs, &from_dev->dev_addrs, to_dev->addr_len, addr_type);
    call_netdevice_notifiers(NETDEV_EVENT_CHANGEADDR, to_dev);
    return 0;
}

void dev_uc_init(net_device* dev) { __hw_addr_init(&dev->uc); }
void dev_mc_init(net_device* dev) { __hw_addr_init(&dev->mc); }

int dev_uc_add(net_device* dev, const unsigned char* addr)
{
    return list_add_locked(dev, &dev->uc, addr, HW_ADDR_TYPE_UNICAST, false);
}
int dev_uc_del(net_device* dev, const unsigned char* addr)
{
    return list_del_locked(dev, &dev->uc, addr, HW_ADDR_TYPE_UNICAST, false);
}
int dev_uc_add_excl(net_device* dev, const unsigned char* addr)
{
    return list_add_excl(dev, &dev->uc, addr, HW_ADDR_TYPE_UNICAST);
}
int dev_mc_add(net_device* dev, const unsigned char* addr)
{
    return list_add_locked(dev, &dev->mc, addr, HW_ADDR_TYPE_MULTICAST, false);
}
int dev_mc_del(net_device* dev, const unsigned char* addr)
{
    return list_del_locked(dev, &dev->mc, addr, HW_ADDR_TYPE_MULTICAST, false);
}
int dev_mc_add_excl(net_device* dev, const unsigned char* addr)
{
    return list_add_excl(dev, &dev->mc, addr, HW_ADDR_TYPE_MULTICAST);
}
int dev_mc_add_global(net_device* dev, const unsigned char* addr)
{
    return list_add_locked(dev, &dev->mc, addr, HW_ADDR_TYPE_MULTICAST, true);
}
int dev_mc_del_global(net_device* dev, const unsigned char* addr)
{
    return list_del_locked(dev, &dev->mc, addr, HW_ADDR_TYPE_MULTICAST, true);
}

int dev_uc_sync(net_device* to, net_device* from)
{
    if (to->addr_len != from->addr_len)
        return -EINVAL;
    spin_lock(&to->addr_list_lock);
    int err = __hw_addr_sync(&to->uc, &from->uc, to->addr_len);
    if (!err)
        __dev_set_rx_mode(to);
    spin_unlock(&to->addr_list_lock);
    return err;
}

void dev_uc_unsync(net_device* to, net_device* from)
{
    if (to->addr_len != from->addr_len)
        return;
    spin_lock_bh(&from->addr_list_lock);
    spin_lock(&to->addr_list_lock);
    __hw_addr_unsync(&to->uc, &from->uc, to->addr_len);
    __dev_set_rx_mode(to);
    spin_unlock(&to->addr_list_lock);
    spin_unlock_bh(&from->addr_list_lock);
}

int dev_mc_sync(net_device* to, net_device* from)
{
    if (to->addr_len != from->addr_len)
        return -EINVAL;
    spin_lock(&to->addr_list_lock);
    int err = __hw_addr_sync(&to->mc, &from->mc, to->addr_len);
    if (!err)
        __dev_set_rx_mode(to);
    spin_unlock(&to->addr_list_lock);
    return err;
}

void dev_mc_unsync(net_device* to, net_device* from)
{
    if (to->addr_len != from->addr_len)
        return;
    spin_lock_bh(&from->addr_list_lock);
    spin_lock(&to->addr_list_lock);
    __hw_addr_unsync(&to->mc, &from->mc, to->addr_len);
    __dev_set_rx_mode(to);
    spin_unlock(&to->addr_list_lock);
    spin_unlock_bh(&from->addr_list_lock);
}

void dev_uc_flush(net_device* dev)
{
    spin_lock_bh(&dev->addr_list_lock);
    __hw_addr_flush(&dev->uc);
    spin_unlock_bh(&dev->addr_list_lock);
}

void dev_mc_flush(net_device* dev)
{
    spin_lock_bh(&dev->addr_list_lock);
    __hw_addr_flush(&dev->mc);
    spin_unlock_bh(&dev->addr_list_lock);
}

}  // extern "C"
