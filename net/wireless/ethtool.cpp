// The ethtool operations every wireless network device shares.
#include "core.h"

#include <drelm/ethtool.h>
#include <drelm/string.h>
#include <drelm/utsname.h>

namespace {

cfg80211_registered_device* rdev_of(net_device* dev)
{
    return wiphy_to_dev(static_cast<wireless_dev*>(dev->ieee80211_ptr)->wiphy);
}

void cfg80211_get_drvinfo(net_device* dev, ethtool_drvinfo* info)
{
    wireless_dev* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    device* hw = wdev->wiphy->dev.parent;
    strlcpy(info->driver, hw && hw->driver ? hw->driver->name : "", sizeof(info->driver));
    strlcpy(info->version, init_utsname()->release, sizeof(info->version));
    if (wdev->wiphy->fw_version[0])
        strlcpy(info->fw_version, wdev->wiphy->fw_version, sizeof(info->fw_version));
    else
        strlcpy(info->fw_version, "N/A", sizeof(info->fw_version));
    strlcpy(info->bus_info, hw ? dev_name(hw) : "", sizeof(info->bus_info));
}

int cfg80211_get_regs_len(net_device*) { return 0; }

void cfg80211_get_regs(net_device* dev, ethtool_regs* regs, void*)
{
    wireless_dev* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    regs->version = wdev->wiphy->hw_version;
    regs->len = 0;
}

void cfg80211_get_ringparam(net_device* dev, ethtool_ringparam* rp)
{
    cfg80211_registered_device* rdev = rdev_of(dev);
    u32 cmd = rp->cmd;
    memset(rp, 0, sizeof(*rp));
    rp->cmd = cmd;
    if (rdev->ops->get_ringparam)
        rdev->ops->get_ringparam(&rdev->wiphy, &rp->tx_pending, &rp->tx_max_pending, &rp->rx_pending,
                                 &rp->rx_max_pending);
}

int cfg80211_set_ringparam(net_device* dev, ethtool_ringparam* rp)
{
    cfg80211_registered_device* rdev = rdev_of(dev);
    if (rp->rx_mini_pending != 0 || rp->rx_jumbo_pending != 0)
        return -EINVAL;
    if (rdev->ops->set_ringparam)
        return rdev->ops->set_ringparam(&rdev->wiphy, rp->tx_pending, rp->rx_pending);
    return -ENOTSUPP;
}

int cfg80211_get_sset_count(net_device* dev, int sset)
{
    cfg80211_registered_device* rdev = rdev_of(dev);
    if (rdev->ops->ethtool_sset_count)
        return rdev->ops->ethtool_sset_count(&rdev->wiphy, dev, sset);
    return -EOPNOTSUPP;
}

void cfg80211_get_stats(net_device* dev, ethtool_stats* stats, u64* data)
{
    cfg80211_registered_device* rdev = rdev_of(dev);
    if (rdev->ops->ethtool_stats)
        rdev->ops->ethtool_stats(&rdev->wiphy, dev, stats, data);
}

void cfg80211_get_strings(net_device* dev, u32 sset, u8* data)
{
    cfg80211_registered_device* rdev = rdev_of(dev);
    if (rdev->ops->ethtool_strings)
        rdev->ops->ethtool_strings(&rdev->wiphy, dev, sset, data);
}

constexpr ethtool_ops make_ops()
{
    ethtool_ops o = {};
    o.get_drvinfo = cfg80211_get_drvinfo;
    o.get_regs_len = cfg80211_get_regs_len;
    o.get_regs = cfg80211_get_regs;
    o.get_link = ethtool_op_get_link;
    o.get_ringparam = cfg80211_get_ringparam;
    o.set_ringparam = cfg80211_set_ringparam;
    o.get_strings = cfg80211_get_strings;
    o.get_stats = cfg80211_get_stats;
    o.get_sset_count = cfg80211_get_sset_count;
    return o;
}

}  // namespace

extern "C" const ethtool_ops cfg80211_ethtool_ops = make_ops();
