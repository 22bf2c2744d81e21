// The interface requests of sockets: the interface list, index and name
// translation, flags, MTU, addresses, names, queue length, resource maps
// and multicast addresses, and the driver, MII and ethtool requests.
#include <net/iw_handler.h>
#include <drelm/capability.h>
#include <drelm/errno.h>
#include <drelm/ethtool.h>
#include <drelm/if.h>
#include <drelm/kernel.h>
#include <drelm/kmod.h>
#include <drelm/string.h>
#include <drelm/uaccess.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>

#include "dev_internal.h"

namespace {

constexpr unsigned int GIFCONF_FAMILIES = 41;
gifconf_func_t* gifconf_list[GIFCONF_FAMILIES];

int dev_ifname(net* n, ifreq* ifr)
{
    unsigned int seq;
    do {
        seq = devnet_rename_seq;
        rcu_read_lock();
        net_device* dev = dev_get_by_index_rcu(n, ifr->ifr_ivalue);
        if (!dev) {
            rcu_read_unlock();
            return -ENODEV;
        }
        strcpy(ifr->ifr_name, dev->name);
        rcu_read_unlock();
    } while ((seq & 1) || seq != devnet_rename_seq);
    return 0;
}

int dev_ifconf(net* n, void* arg)
{
    ifconf ifc;
    if (copy_from_user(&ifc, arg, sizeof(ifc)))
        return -EFAULT;
    char* pos = ifc.ifc_buf;
    int len = ifc.ifc_len;
    int total = 0;
    for (net_device* dev : list_entries(&n->dev_base_head, &net_device::dev_list)) {
        for (unsigned int i = 0; i < GIFCONF_FAMILIES; i++) {
            if (!gifconf_list[i])
                continue;
            int done = pos ? gifconf_list[i](dev, pos + total, len - total) : gifconf_list[i](dev, nullptr, 0);
            if (done < 0)
                return -EFAULT;
            total += done;
        }
    }
    ifc.ifc_len = total;
    return copy_to_user(arg, &ifc, sizeof(ifc)) ? -EFAULT : 0;
}

int dev_ifsioc_locked(net* n, ifreq* ifr, unsigned int cmd)
{
    net_device* dev = dev_get_by_name_rcu(n, ifr->ifr_name);
    if (!dev)
        return -ENODEV;
    switch (cmd) {
    case 0x8913: ifr->ifr_flags = (short)dev_get_flags(dev); return 0;
    case 0x891d: ifr->ifr_ivalue = 0; return 0;
    case 0x8921: ifr->ifr_mtu = dev->mtu; return 0;
    case 0x8927:
        if (!dev->addr_len)
            memset(ifr->ifr_addr.sa_data, 0, sizeof(ifr->ifr_addr.sa_data));
        else
            memcpy(ifr->ifr_addr.sa_data, dev->dev_addr, min<size_t>(sizeof(ifr->ifr_addr.sa_data), dev->addr_len));
        ifr->ifr_addr.sa_family = dev->type;
        return 0;
    case 0x8929: return -EINVAL;
    case 0x8970:
        ifr->ifr_map.mem_start = dev->mem_start;
        ifr->ifr_map.mem_end = dev->mem_end;
        ifr->ifr_map.base_addr = dev->base_addr;
        ifr->ifr_map.irq = dev->irq;
        ifr->ifr_map.dma = dev->dma;
        ifr->ifr_map.port = dev->if_port;
        return 0;
    case 0x8933: ifr->ifr_ivalue = dev->ifindex; return 0;
    case 0x8942: ifr->ifr_ivalue = dev->tx_queue_len; return 0;
    default: return -EINVAL;
    }
}

int dev_ifsioc(net* n, ifreq* ifr, unsigned int cmd)
{
    net_device* dev = __dev_get_by_name(n, ifr->ifr_name);
    const net_device_ops* ops;
    int err;
    if (!dev)
        return -ENODEV;
    ops = dev->netdev_ops;
    switch (cmd) {
    case 0x8914: return dev_change_flags(dev, (short)ifr->ifr_flags);
    case 0x891e: return -EOPNOTSUPP;
    case 0x8922: return dev_set_mtu(dev, ifr->ifr_mtu);
    case 0x8924: return dev_set_mac_address(dev, &ifr->ifr_addr);
    case 0x8937:
        if (ifr->ifr_addr.sa_family != dev->type)
            return -EINVAL;
        memcpy(dev->broadcast, ifr->ifr_addr.sa_data, min<size_t>(sizeof(ifr->ifr_addr.sa_data), dev->addr_len));
        call_netdevice_notifiers(NETDEV_EVENT_CHANGEADDR, dev);
        return 0;
    case 0x8971: {
        if (!ops->ndo_set_config)
            return -EOPNOTSUPP;
        if (!netif_device_present(dev))
            return -ENODEV;
        ifmap map = {ifr->ifr_map.mem_start, ifr->ifr_map.mem_end, ifr->ifr_map.base_addr, ifr->ifr_map.irq,
                     ifr->ifr_map.dma, ifr->ifr_map.port};
        return ops->ndo_set_config(dev, &map);
    }
    case 0x8931:
        if (!ops->ndo_set_rx_mode || ifr->ifr_addr.sa_family != 0)
            return -EINVAL;
        if (!netif_device_present(dev))
            return -ENODEV;
        return dev_mc_add_global(dev, reinterpret_cast<unsigned char*>(ifr->ifr_addr.sa_data));
    case 0x8932:
        if (!ops->ndo_set_rx_mode || ifr->ifr_addr.sa_family != 0)
            return -EINVAL;
        if (!netif_device_present(dev))
            return -ENODEV;
        return dev_mc_del_global(dev, reinterpret_cast<unsigned char*>(ifr->ifr_addr.sa_data));
    case 0x8943:
        if (ifr->ifr_ivalue < 0)
            return -EINVAL;
        dev->tx_queue_len = ifr->ifr_ivalue;
        return 0;
    case 0x8923:
        ifr->ifr_newname[IFNAMSIZ - 1] = '\0';
        return dev_change_name(dev, ifr->ifr_newname);
    case 0x89b0: {
        struct {
            int flags, tx_type, rx_filter;
        } cfg;
        if (copy_from_user(&cfg, ifr->ifr_data, sizeof(cfg)))
            return -EFAULT;
        if (cfg.flags)
            return -EINVAL;
        if (cfg.tx_type > 2 || cfg.tx_type < 0 || cfg.rx_filter > 14 || cfg.rx_filter < 0)
            return -ERANGE;
    }
        [[fallthrough]];
    default:
        if ((cmd >= 0x89f0 && cmd <= 0x89ff) || cmd == 0x8947 || cmd == 0x8948 || cmd == 0x8949 ||
            (cmd >= 0x8990 && cmd <= 0x8995) || cmd == 0x89a2 || cmd == 0x89a3 || cmd == 0x894a || cmd == 0x89b0) {
            err = -EOPNOTSUPP;
            if (ops->ndo_do_ioctl) {
                if (netif_device_present(dev))
                    err = ops->ndo_do_ioctl(dev, ifr, cmd);
                else
                    err = -ENODEV;
            }
        } else {
            err = -EINVAL;
        }
    }
    return err;
}

}  // namespace

extern "C" {

void dev_load(net* n, const char* name)
{
    rcu_read_lock();
    net_device* dev = dev_get_by_name_rcu(n, name);
    rcu_read_unlock();
    int no_module = !dev;
    if (no_module && capable(CAP_NET_ADMIN))
        no_module = request_module("netdev-%s", name);
    if (no_module && capable(CAP_SYS_MODULE)) {
        if (!request_module("%s", name))
            printk(KERN_WARNING "Loading kernel module for a network device with CAP_SYS_MODULE (deprecated).  "
                                "Use CAP_NET_ADMIN and alias netdev-%s instead.\n",
                   name);
    }
}

int register_gifconf(unsigned int family, gifconf_func_t* gifconf)
{
    if (family >= GIFCONF_FAMILIES)
        return -EINVAL;
    gifconf_list[family] = gifconf;
    return 0;
}

int dev_ioctl(net* n, unsigned int cmd, void* arg)
{
    ifreq ifr;
    int ret;
    char* colon;
    if (cmd == 0x8912) {
        rtnl_lock();
        ret = dev_ifconf(n, arg);
        rtnl_unlock();
        return ret;
    }
    if (cmd == 0x8910) {
        if (copy_from_user(&ifr, arg, sizeof(ifr)))
            return -EFAULT;
        ret = dev_ifname(n, &ifr);
        if (!ret && copy_to_user(arg, &ifr, sizeof(ifr)))
            ret = -EFAULT;
        return ret;
    }
    if (copy_from_user(&ifr, arg, sizeof(ifr)))
        return -EFAULT;
    ifr.ifr_name[IFNAMSIZ - 1] = 0;
    colon = strchr(ifr.ifr_name, ':');
    if (colon)
        *colon = 0;

    switch (cmd) {
    case 0x8913: case 0x891d: case 0x8921: case 0x8927: case 0x8929: case 0x8970: case 0x8933: case 0x8942:
        dev_load(n, ifr.ifr_name);
        rcu_read_lock();
        ret = dev_ifsioc_locked(n, &ifr, cmd);
        rcu_read_unlock();
        if (!ret) {
            if (colon)
                *colon = ':';
            if (copy_to_user(arg, &ifr, sizeof(ifr)))
                ret = -EFAULT;
        }
        return ret;
    case 0x8946:
        dev_load(n, ifr.ifr_name);
        rtnl_lock();
        ret = dev_ethtool(n, &ifr);
        rtnl_unlock();
        if (!ret) {
            if (colon)
                *colon = ':';
            if (copy_to_user(arg, &ifr, sizeof(ifr)))
                ret = -EFAULT;
        }
        return ret;
    case 0x8923:
    case 0x8914: case 0x891e: case 0x8922: case 0x8924: case 0x8937: case 0x8931: case 0x8932: case 0x8943:
    case 0x8971: case 0x8949: case 0x8930: case 0x8990: case 0x8991: case 0x8992: case 0x8995: case 0x89a2:
    case 0x89a3: case 0x89b0: case 0x8947: case 0x8948:
        if (!capable(CAP_NET_ADMIN))
            return -EPERM;
        if (cmd == 0x8930)
            return -EINVAL;
        dev_load(n, ifr.ifr_name);
        rtnl_lock();
        ret = dev_ifsioc(n, &ifr, cmd);
        rtnl_unlock();
        if (!ret && (cmd == 0x8923 || cmd == 0x8947 || cmd == 0x8948)) {
            if (colon)
                *colon = ':';
            if (copy_to_user(arg, &ifr, sizeof(ifr)))
                ret = -EFAULT;
        }
        return ret;
    case 0x8911: case 0x891f: case 0x8920:
        return -ENOTTY;
    case 0x8993: case 0x8994: case 0x894a:
    default:
        if (cmd == 0x8993 || cmd == 0x8994 || cmd == 0x894a || (cmd >= 0x89f0 && cmd <= 0x89ff)) {
            dev_load(n, ifr.ifr_name);
            rtnl_lock();
            ret = dev_ifsioc(n, &ifr, cmd);
            rtnl_unlock();
            if (!ret && copy_to_user(arg, &ifr, sizeof(ifr)))
                ret = -EFAULT;
            return ret;
        }
        if (cmd >= 0x8B00 && cmd <= 0x8BFF)
            return wext_handle_ioctl(n, &ifr, cmd, arg);
        return -ENOTTY;
    }
}

}  // extern "C"
