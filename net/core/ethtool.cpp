// The ethtool ioctl: link settings, driver information, link state,
// autonegotiation restart, permanent address, feature words and their
// names, carried out through the driver's ethtool table.
#include <drelm/capability.h>
#include <drelm/errno.h>
#include <drelm/ethtool.h>
#include <drelm/if.h>
#include <drelm/kernel.h>
#include <drelm/string.h>
#include <drelm/uaccess.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>

#include "dev_internal.h"

namespace {

constexpr char netdev_features_strings[NETDEV_FEATURE_COUNT][32] = {
    "tx-scatter-gather", "tx-checksum-ipv4", "", "tx-checksum-ip-generic", "tx-checksum-ipv6", "highdma",
    "tx-scatter-gather-fraglist", "tx-vlan-hw-insert", "rx-vlan-hw-parse", "rx-vlan-filter", "vlan-challenged",
    "tx-generic-segmentation", "tx-lockless", "netns-local", "rx-gro", "rx-lro", "tx-tcp-segmentation",
    "tx-udp-fragmentation", "tx-gso-robust", "tx-tcp-ecn-segmentation", "tx-tcp6-segmentation",
    "tx-fcoe-segmentation", "tx-gre-segmentation", "", "tx-checksum-fcoe-crc", "tx-checksum-sctp", "fcoe-mtu",
    "rx-ntuple-filter", "rx-hashing", "rx-checksum", "tx-nocache-copy", "loopback", "rx-fcs", "rx-all",
};
constexpr u64 NETIF_F_NEVER_CHANGE = 0x3400;
constexpr int ETH_SS_FEATURES = 4;

// The commands any user may issue.
bool open_to_all(u32 cmd)
{
    static constexpr u32 cmds[] = {0x01, 0x03, 0x07, 0x0a, 0x0e, 0x10, 0x12, 0x14, 0x16, 0x18, 0x1b, 0x1d, 0x1e,
                                   0x20, 0x21, 0x23, 0x25, 0x27, 0x29, 0x2b, 0x2d, 0x2e, 0x2f, 0x30, 0x37, 0x38,
                                   0x3a, 0x3c, 0x41, 0x44};
    for (u32 c : cmds)
        if (c == cmd)
            return true;
    return false;
}

int ethtool_get_settings(net_device* dev, void* useraddr)
{
    ethtool_cmd cmd;
    int err = __ethtool_get_settings(dev, &cmd);
    if (err < 0)
        return err;
    return copy_to_user(useraddr, &cmd, sizeof(cmd)) ? -EFAULT : 0;
}

int ethtool_set_settings(net_device* dev, void* useraddr)
{
    if (!dev->ethtool_ops->set_settings)
        return -EOPNOTSUPP;
    ethtool_cmd cmd;
    if (copy_from_user(&cmd, useraddr, sizeof(cmd)))
        return -EFAULT;
    return dev->ethtool_ops->set_settings(dev, &cmd);
}

int ethtool_get_drvinfo(net_device* dev, void* useraddr)
{
    const ethtool_ops* ops = dev->ethtool_ops;
    ethtool_drvinfo info = {};
    info.cmd = 3;
    if (ops->get_drvinfo) {
        ops->get_drvinfo(dev, &info);
    } else if (dev->dev.parent && dev->dev.parent->driver) {
        strlcpy(info.bus_info, dev_name(dev->dev.parent), sizeof(info.bus_info));
        strlcpy(info.driver, dev->dev.parent->driver->name, sizeof(info.driver));
    } else {
        return -EOPNOTSUPP;
    }
    if (ops->get_sset_count) {
        int rc = ops->get_sset_count(dev, 0);
        if (rc >= 0)
            info.testinfo_len = rc;
        rc = ops->get_sset_count(dev, 1);
        if (rc >= 0)
            info.n_stats = rc;
        rc = ops->get_sset_count(dev, 2);
        if (rc >= 0)
            info.n_priv_flags = rc;
    }
    if (ops->get_regs_len)
        info.regdump_len = ops->get_regs_len(dev);
    return copy_to_user(useraddr, &info, sizeof(info)) ? -EFAULT : 0;
}

int ethtool_get_link(net_device* dev, void* useraddr)
{
    if (!dev->ethtool_ops->get_link)
        return -EOPNOTSUPP;
    ethtool_value edata = {0x0a, netif_running(dev) && dev->ethtool_ops->get_link(dev)};
    return copy_to_user(useraddr, &edata, sizeof(edata)) ? -EFAULT : 0;
}

int ethtool_get_perm_addr(net_device* dev, void* useraddr)
{
    struct {
        u32 cmd, size;
    } epaddr;
    if (copy_from_user(&epaddr, useraddr, sizeof(epaddr)))
        return -EFAULT;
    if (epaddr.size < dev->addr_len)
        return -ETOOSMALL;
    epaddr.size = dev->addr_len;
    if (copy_to_user(useraddr, &epaddr, sizeof(epaddr)))
        return -EFAULT;
    return copy_to_user(static_cast<char*>(useraddr) + sizeof(epaddr), dev->perm_addr, epaddr.size) ? -EFAULT : 0;
}

int ethtool_get_features(net_device* dev, void* useraddr)
{
    struct {
        u32 available, requested, active, never_changed;
    } features[2];
    struct {
        u32 cmd, size;
    } hdr;
    if (copy_from_user(&hdr, useraddr, sizeof(hdr)))
        return -EFAULT;
    for (int i = 0; i < 2; i++) {
        features[i].available = u32(dev->hw_features >> (32 * i));
        features[i].requested = u32(dev->wanted_features >> (32 * i));
        features[i].active = u32(dev->features >> (32 * i));
        features[i].never_changed = u32(NETIF_F_NEVER_CHANGE >> (32 * i));
    }
    u32 copy_size = hdr.size < 2 ? hdr.size : 2;
    hdr.size = 2;
    if (copy_to_user(useraddr, &hdr, sizeof(hdr)))
        return -EFAULT;
    return copy_to_user(static_cast<char*>(useraddr) + sizeof(hdr), features, copy_size * sizeof(features[0]))
               ? -EFAULT
               : 0;
}

int ethtool_get_strings(net_device* dev, void* useraddr)
{
    struct {
        u32 cmd, string_set, len;
    } gstrings;
    if (copy_from_user(&gstrings, useraddr, sizeof(gstrings)))
        return -EFAULT;
    if (gstrings.string_set != ETH_SS_FEATURES)
        return -EOPNOTSUPP;
    gstrings.len = NETDEV_FEATURE_COUNT;
    if (copy_to_user(useraddr, &gstrings, sizeof(gstrings)))
        return -EFAULT;
    (void)dev;
    return copy_to_user(static_cast<char*>(useraddr) + sizeof(gstrings), netdev_features_strings,
                        sizeof(netdev_features_strings))
               ? -EFAULT
               : 0;
}

int ethtool_value_get(void* useraddr, u32 cmd, u32 data)
{
    ethtool_value edata = {cmd, data};
    return copy_to_user(useraddr, &edata, sizeof(edata)) ? -EFAULT : 0;
}

}  // namespace

extern "C" {

const ethtool_ops default_ethtool_ops = {};

int __ethtool_get_settings(net_device* dev, ethtool_cmd* cmd)
{
    ASSERT_RTNL();
    if (!dev->ethtool_ops->get_settings)
        return -EOPNOTSUPP;
    memset(cmd, 0, sizeof(*cmd));
    cmd->cmd = 1;
    return dev->ethtool_ops->get_settings(dev, cmd);
}

u32 ethtool_op_get_link(net_device* dev) { return netif_carrier_ok(dev) ? 1 : 0; }
u32 always_on(net_device*) { return 1; }
extern const ethtool_ops loopback_ethtool_ops;
const ethtool_ops loopback_ethtool_ops = {.get_link = always_on};

int dev_ethtool(net* n, ifreq* ifr)
{
    net_device* dev = __dev_get_by_name(n, ifr->ifr_name);
    void* useraddr = ifr->ifr_data;
    u32 ethcmd;
    int rc;
    if (!dev || !netif_device_present(dev))
        return -ENODEV;
    if (copy_from_user(&ethcmd, useraddr, sizeof(ethcmd)))
        return -EFAULT;
    if (!open_to_all(ethcmd) && !capable(CAP_NET_ADMIN))
        return -EPERM;
    const ethtool_ops* ops = dev->ethtool_ops;
    if (ops->begin) {
        rc = ops->begin(dev);
        if (rc < 0)
            return rc;
    }
    u64 old_features = dev->features;
    switch (ethcmd) {
    case 0x01: rc = ethtool_get_settings(dev, useraddr); break;
    case 0x02: rc = ethtool_set_settings(dev, useraddr); break;
    case 0x03: rc = ethtool_get_drvinfo(dev, useraddr); break;
    case 0x07:
        rc = ops->get_msglevel ? ethtool_value_get(useraddr, ethcmd, ops->get_msglevel(dev)) : -EOPNOTSUPP;
        break;
    case 0x09: rc = ops->nway_reset ? ops->nway_reset(dev) : -EOPNOTSUPP; break;
    case 0x0a: rc = ethtool_get_link(dev, useraddr); break;
    case 0x1b: rc = ethtool_get_strings(dev, useraddr); break;
    case 0x20: rc = ethtool_get_perm_addr(dev, useraddr); break;
    case 0x25: rc = ethtool_value_get(useraddr, ethcmd, u32(dev->features & 0x18008180)); break;
    case 0x3a: rc = ethtool_get_features(dev, useraddr); break;
    default: rc = -EOPNOTSUPP;
    }
    if (ops->complete)
        ops->complete(dev);
    if (old_features != dev->features)
        netdev_features_change(dev);
    return rc;
}

}  // extern "C"
