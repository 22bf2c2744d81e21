// Mesh points and access points: joining and leaving a mesh with the
// default parameters, the mesh channel, stopping an access point, and the
// AP-side reports of drivers.
#include "core.h"

#include <drelm/errno.h>
#include <drelm/string.h>

extern "C" {

const mesh_config default_mesh_config = {
    .dot11MeshRetryTimeout = 100,
    .dot11MeshConfirmTimeout = 100,
    .dot11MeshHoldingTimeout = 100,
    .dot11MeshMaxPeerLinks = 32,
    .dot11MeshMaxRetries = 3,
    .dot11MeshTTL = 31,
    .element_ttl = 31,
    .auto_open_plinks = true,
    .dot11MeshNbrOffsetMaxNeighbor = 50,
    .dot11MeshHWMPmaxPREQretries = 4,
    .path_refresh_time = 1000,
    .min_discovery_timeout = 100,
    .dot11MeshHWMPactivePathTimeout = 5000,
    .dot11MeshHWMPpreqMinInterval = 10,
    .dot11MeshHWMPperrMinInterval = 100,
    .dot11MeshHWMPnetDiameterTraversalTime = 50,
    .dot11MeshHWMPRootMode = 0,
    .dot11MeshHWMPRannInterval = 5000,
    .dot11MeshGateAnnouncementProtocol = false,
    .dot11MeshForwarding = true,
    .rssi_threshold = 0,
    .ht_opmode = 3,
    .dot11MeshHWMPactivePathToRootTimeout = 6000,
    .dot11MeshHWMProotInterval = 5000,
    .dot11MeshHWMPconfirmationInterval = 2000,
    .power_mode = 1,
    .dot11MeshAwakeWindowDuration = 10,
};

const mesh_setup default_mesh_setup = {
    .chandef = {},
    .mesh_id = nullptr,
    .mesh_id_len = 0,
    .sync_method = 1,
    .path_sel_proto = 1,
    .path_metric = 1,
    .ie = nullptr,
    .ie_len = 0,
    .is_authenticated = false,
    .is_secure = false,
    .dtim_period = 2,
    .beacon_interval = 1000,
    .mcast_rate = {},
};
}

namespace {

wireless_dev* wdev_of(net_device* dev) { return static_cast<wireless_dev*>(dev->ieee80211_ptr); }

}  // namespace

extern "C" {

int __cfg80211_join_mesh(cfg80211_registered_device* rdev, net_device* dev, const mesh_setup* setup,
                         const mesh_config* conf)
{
    wireless_dev* wdev = wdev_of(dev);
    if (wdev->iftype != NL80211_IFTYPE_MESH_POINT)
        return -EOPNOTSUPP;
    if (!(rdev->wiphy.flags & WIPHY_FLAG_MESH_AUTH) && setup->is_secure)
        return -EOPNOTSUPP;
    if (wdev->mesh_id_len)
        return -EALREADY;
    if (!setup->mesh_id_len)
        return -EINVAL;
    if (!rdev->ops->join_mesh)
        return -EOPNOTSUPP;

    mesh_setup s = *setup;
    if (!s.chandef.chan) {
        if (wdev->preset_chandef.chan) {
            s.chandef = wdev->preset_chandef;
        } else {
            for (int band = 0; band < IEEE80211_NUM_BANDS && !s.chandef.chan; band++) {
                wiphy_band* sband = rdev->wiphy.bands[band];
                if (!sband)
                    continue;
                for (int i = 0; i < sband->n_channels; i++) {
                    wiphy_channel* chan = &sband->channels[i];
                    if (chan->flags & (IEEE80211_CHAN_NO_IBSS | IEEE80211_CHAN_PASSIVE_SCAN | IEEE80211_CHAN_DISABLED |
                                       IEEE80211_CHAN_RADAR))
                        continue;
                    s.chandef.chan = chan;
                    break;
                }
            }
            if (!s.chandef.chan)
                return -EINVAL;
            s.chandef.width = NL80211_CHAN_WIDTH_20_NOHT;
            s.chandef.center_freq1 = s.chandef.chan->center_freq;
        }
    }
    if (!cfg80211_reg_can_beacon(&rdev->wiphy, &s.chandef))
        return -EINVAL;
    int err = cfg80211_can_use_chan(rdev, wdev, s.chandef.chan, CHAN_MODE_SHARED);
    if (err)
        return err;
    err = rdev->ops->join_mesh(&rdev->wiphy, dev, conf, &s);
    if (!err) {
        memcpy(wdev->ssid, s.mesh_id, s.mesh_id_len);
        wdev->mesh_id_len = s.mesh_id_len;
        wdev->channel = s.chandef.chan;
    }
    return err;
}

int cfg80211_join_mesh(cfg80211_registered_device* rdev, net_device* dev, const mesh_setup* setup,
                       const mesh_config* conf)
{
    wireless_dev* wdev = wdev_of(dev);
    mutex_lock(&rdev->devlist_mtx);
    mutex_lock(&wdev->mtx);
    int err = __cfg80211_join_mesh(rdev, dev, setup, conf);
    mutex_unlock(&wdev->mtx);
    mutex_unlock(&rdev->devlist_mtx);
    return err;
}

int cfg80211_set_mesh_channel(cfg80211_registered_device* rdev, wireless_dev* wdev, cfg80211_chandef* chandef)
{
    if (rdev->ops->set_running_mesh_channel) {
        if (chandef->width != NL80211_CHAN_WIDTH_20_NOHT)
            return -EINVAL;
        if (!netif_running(wdev->netdev))
            return -ENETDOWN;
        int err = cfg80211_can_use_chan(rdev, wdev, chandef->chan, CHAN_MODE_SHARED);
        if (err)
            return err;
        err = rdev->ops->set_running_mesh_channel(&rdev->wiphy, wdev->netdev, chandef->chan);
        if (!err)
            wdev->channel = chandef->chan;
        return err;
    }
    if (wdev->mesh_id_len)
        return -EBUSY;
    wdev->preset_chandef = *chandef;
    return 0;
}

int cfg80211_leave_mesh(cfg80211_registered_device* rdev, net_device* dev)
{
    wireless_dev* wdev = wdev_of(dev);
    if (wdev->iftype != NL80211_IFTYPE_MESH_POINT)
        return -EOPNOTSUPP;
    if (!rdev->ops->leave_mesh)
        return -EOPNOTSUPP;
    mutex_guard g(&wdev->mtx);
    if (!wdev->mesh_id_len)
        return -ENOTCONN;
    int err = rdev->ops->leave_mesh(&rdev->wiphy, dev);
    if (!err) {
        wdev->mesh_id_len = 0;
        wdev->channel = nullptr;
    }
    return err;
}

int cfg80211_stop_ap(cfg80211_registered_device* rdev, net_device* dev)
{
    wireless_dev* wdev = wdev_of(dev);
    if (!rdev->ops->stop_ap)
        return -EOPNOTSUPP;
    if (wdev->iftype != NL80211_IFTYPE_AP && wdev->iftype != NL80211_IFTYPE_P2P_GO)
        return -EOPNOTSUPP;
    mutex_guard g(&wdev->mtx);
    if (!wdev->beacon_interval)
        return -ENOENT;
    int err = rdev->ops->stop_ap(&rdev->wiphy, dev);
    if (!err) {
        wdev->beacon_interval = 0;
        wdev->channel = nullptr;
        wdev->ssid_len = 0;
    }
    return err;
}

void cfg80211_notify_new_peer_candidate(net_device* dev, const u8* macaddr, const u8* ie, u8 ie_len, gfp_t gfp)
{
    wireless_dev* wdev = wdev_of(dev);
    if (WARN_ON(wdev->iftype != NL80211_IFTYPE_MESH_POINT))
        return;
    nl80211_send_new_peer_candidate(wiphy_to_dev(wdev->wiphy), dev, macaddr, ie, ie_len, gfp);
}

void cfg80211_ch_switch_notify(net_device* dev, cfg80211_chandef* chandef)
{
    wireless_dev* wdev = wdev_of(dev);
    mutex_guard g(&wdev->mtx);
    if (WARN_ON(wdev->iftype != NL80211_IFTYPE_AP && wdev->iftype != NL80211_IFTYPE_P2P_GO))
        return;
    wdev->channel = chandef->chan;
    nl80211_ch_switch_notify(wiphy_to_dev(wdev->wiphy), dev, chandef, GFP_KERNEL);
}

bool cfg80211_rx_spurious_frame(net_device* dev, const u8* addr, gfp_t gfp)
{
    wireless_dev* wdev = wdev_of(dev);
    if (WARN_ON(wdev->iftype != NL80211_IFTYPE_AP && wdev->iftype != NL80211_IFTYPE_P2P_GO))
        return false;
    return nl80211_unexpected_frame(dev, addr, gfp);
}

bool cfg80211_rx_unexpected_4addr_frame(net_device* dev, const u8* addr, gfp_t gfp)
{
    wireless_dev* wdev = wdev_of(dev);
    if (WARN_ON(wdev->iftype != NL80211_IFTYPE_AP && wdev->iftype != NL80211_IFTYPE_P2P_GO &&
                wdev->iftype != NL80211_IFTYPE_AP_VLAN))
        return false;
    return nl80211_unexpected_4addr_frame(dev, addr, gfp);
}
}
