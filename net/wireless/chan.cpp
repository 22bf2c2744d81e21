// Channel definitions (validity, compatibility, usability, DFS), the
// channel state of interfaces, interface-combination checks, interface
// type changes and the beacon-interval check.
#include "core.h"

#include <drelm/errno.h>
#include <drelm/jiffies.h>
#include <drelm/string.h>

namespace {

int chandef_bandwidth(int width)
{
    switch (width) {
    case NL80211_CHAN_WIDTH_20_NOHT:
    case NL80211_CHAN_WIDTH_20:
        return 20;
    case NL80211_CHAN_WIDTH_40:
        return 40;
    case NL80211_CHAN_WIDTH_80:
    case NL80211_CHAN_WIDTH_80P80:
        return 80;
    case NL80211_CHAN_WIDTH_160:
        return 160;
    default:
        return -1;
    }
}

void chandef_primary_freqs(const cfg80211_chandef* c, u32* pri40, u32* pri80)
{
    u32 f = c->chan->center_freq;
    switch (c->width) {
    case NL80211_CHAN_WIDTH_40:
        *pri40 = c->center_freq1;
        *pri80 = 0;
        break;
    case NL80211_CHAN_WIDTH_80:
    case NL80211_CHAN_WIDTH_80P80: {
        *pri80 = c->center_freq1;
        int tmp = (30 + (int)f - (int)c->center_freq1) / 20;
        tmp /= 2;
        *pri40 = c->center_freq1 - 20 + 40 * tmp;
        break;
    }
    case NL80211_CHAN_WIDTH_160: {
        int tmp = (70 + (int)f - (int)c->center_freq1) / 20;
        tmp /= 2;
        *pri40 = c->center_freq1 - 60 + 40 * tmp;
        tmp /= 2;
        *pri80 = c->center_freq1 - 40 + 80 * tmp;
        break;
    }
    default:
        WARN_ON_ONCE(1);
    }
}

// Walks the 20 MHz channels a centre frequency and width cover.
template <typename F>
bool for_each_subchan(wiphy* wiphy, u32 center_freq, u32 bandwidth, F&& f)
{
    for (u32 freq = center_freq - bandwidth / 2 + 10; freq <= center_freq + bandwidth / 2 - 10; freq += 20)
        if (!f(freq, ieee80211_get_channel(wiphy, freq)))
            return false;
    return true;
}

bool cfg80211_secondary_chans_ok(wiphy* wiphy, u32 center_freq, u32 bandwidth, u32 prohibited_flags)
{
    return for_each_subchan(wiphy, center_freq, bandwidth, [&](u32, wiphy_channel* c) {
        if (!c)
            return false;
        if ((c->flags & prohibited_flags & IEEE80211_CHAN_RADAR) && c->dfs_state != NL80211_DFS_AVAILABLE)
            return false;
        return !(c->flags & prohibited_flags & ~IEEE80211_CHAN_RADAR);
    });
}

int dfs_required_one(wiphy* wiphy, u32 center_freq, u32 width)
{
    int result = 0;
    for_each_subchan(wiphy, center_freq, width, [&](u32, wiphy_channel* c) {
        if (!c) {
            result = -EINVAL;
            return false;
        }
        if (c->flags & IEEE80211_CHAN_RADAR) {
            result = 1;
            return false;
        }
        return true;
    });
    return result;
}

void set_dfs_state_one(wiphy* wiphy, u32 center_freq, u32 bandwidth, int dfs_state)
{
    for_each_subchan(wiphy, center_freq, bandwidth, [&](u32, wiphy_channel* c) {
        if (c && (c->flags & IEEE80211_CHAN_RADAR)) {
            c->dfs_state = dfs_state;
            c->dfs_state_entered = jiffies;
        }
        return true;
    });
}

}  // namespace

extern "C" {

void cfg80211_chandef_create(cfg80211_chandef* chandef, wiphy_channel* chan, int chan_type)
{
    if (WARN_ON(!chan))
        return;
    chandef->chan = chan;
    chandef->center_freq2 = 0;
    switch (chan_type) {
    case NL80211_CHAN_NO_HT:
        chandef->width = NL80211_CHAN_WIDTH_20_NOHT;
        chandef->center_freq1 = chan->center_freq;
        break;
    case NL80211_CHAN_HT20:
        chandef->width = NL80211_CHAN_WIDTH_20;
        chandef->center_freq1 = chan->center_freq;
        break;
    case NL80211_CHAN_HT40PLUS:
        chandef->width = NL80211_CHAN_WIDTH_40;
        chandef->center_freq1 = chan->center_freq + 10;
        break;
    case NL80211_CHAN_HT40MINUS:
        chandef->width = NL80211_CHAN_WIDTH_40;
        chandef->center_freq1 = chan->center_freq - 10;
        break;
    default:
        WARN_ON(1);
    }
}

bool cfg80211_chandef_valid(const cfg80211_chandef* chandef)
{
    if (!chandef->chan)
        return false;
    u32 control_freq = chandef->chan->center_freq;
    u32 c1 = chandef->center_freq1, c2 = chandef->center_freq2;
    switch (chandef->width) {
    case NL80211_CHAN_WIDTH_20:
    case NL80211_CHAN_WIDTH_20_NOHT:
        if (c1 != control_freq)
            return false;
        if (c2)
            return false;
        break;
    case NL80211_CHAN_WIDTH_40:
        if (c1 != control_freq + 10 && c1 != control_freq - 10)
            return false;
        if (c2)
            return false;
        break;
    case NL80211_CHAN_WIDTH_80P80:
        if (c1 != control_freq + 30 && c1 != control_freq + 10 && c1 != control_freq - 10 &&
            c1 != control_freq - 30)
            return false;
        if (!c2)
            return false;
        // 80 MHz apart would be one 160 MHz channel.
        if (c1 - c2 == 80 || c2 - c1 == 80)
            return false;
        break;
    case NL80211_CHAN_WIDTH_80:
        if (c1 != control_freq + 30 && c1 != control_freq + 10 && c1 != control_freq - 10 &&
            c1 != control_freq - 30)
            return false;
        if (c2)
            return false;
        break;
    case NL80211_CHAN_WIDTH_160:
        if (c1 != control_freq + 70 && c1 != control_freq + 50 && c1 != control_freq + 30 &&
            c1 != control_freq + 10 && c1 != control_freq - 10 && c1 != control_freq - 30 &&
            c1 != control_freq - 50 && c1 != control_freq - 70)
            return false;
        if (c2)
            return false;
        break;
    default:
        return false;
    }
    return true;
}

const cfg80211_chandef* cfg80211_chandef_compatible(const cfg80211_chandef* c1, const cfg80211_chandef* c2)
{
    if (c1->chan == c2->chan && c1->width == c2->width && c1->center_freq1 == c2->center_freq1 &&
        c1->center_freq2 == c2->center_freq2)
        return c1;
    if (c1->chan != c2->chan)
        return nullptr;
    if (c1->width == c2->width)
        return nullptr;
    if (c1->width == NL80211_CHAN_WIDTH_20_NOHT || c1->width == NL80211_CHAN_WIDTH_20)
        return c2;
    if (c2->width == NL80211_CHAN_WIDTH_20_NOHT || c2->width == NL80211_CHAN_WIDTH_20)
        return c1;

    u32 c1_pri40 = 0, c1_pri80 = 0, c2_pri40 = 0, c2_pri80 = 0;
    chandef_primary_freqs(c1, &c1_pri40, &c1_pri80);
    chandef_primary_freqs(c2, &c2_pri40, &c2_pri80);
    if (c1_pri40 != c2_pri40)
        return nullptr;
    WARN_ON(!c1_pri80 && !c2_pri80);
    if (c1_pri80 && c2_pri80 && c1_pri80 != c2_pri80)
        return nullptr;
    if (c1->width > c2->width)
        return c1;
    return c2;
}

void cfg80211_set_dfs_state(wiphy* wiphy, const cfg80211_chandef* chandef, int dfs_state)
{
    if (WARN_ON(!cfg80211_chandef_valid(chandef)))
        return;
    int width = chandef_bandwidth(chandef->width);
    if (width < 0) {
        WARN_ON_ONCE(1);
        return;
    }
    set_dfs_state_one(wiphy, chandef->center_freq1, width, dfs_state);
    if (chandef->center_freq2)
        set_dfs_state_one(wiphy, chandef->center_freq2, width, dfs_state);
}

int cfg80211_chandef_dfs_required(wiphy* wiphy, const cfg80211_chandef* chandef)
{
    if (WARN_ON(!cfg80211_chandef_valid(chandef)))
        return -EINVAL;
    int width = chandef_bandwidth(chandef->width);
    if (width < 0) {
        WARN_ON_ONCE(1);
        return -EINVAL;
    }
    int ret = dfs_required_one(wiphy, chandef->center_freq1, width);
    if (ret != 0)
        return ret;
    if (!chandef->center_freq2)
        return 0;
    return dfs_required_one(wiphy, chandef->center_freq2, width);
}

bool cfg80211_chandef_usable(wiphy* wiphy, const cfg80211_chandef* chandef, u32 prohibited_flags)
{
    if (WARN_ON(!cfg80211_chandef_valid(chandef)))
        return false;
    wiphy_band* sband = wiphy->bands[chandef->chan->band];
    const ieee80211_sta_ht_cap* ht_cap = &sband->ht_cap;
    const ieee80211_sta_vht_cap* vht_cap = &sband->vht_cap;
    u32 control_freq = chandef->chan->center_freq;
    int width;

    switch (chandef->width) {
    case NL80211_CHAN_WIDTH_20:
        if (!ht_cap->ht_supported)
            return false;
        width = 20;
        break;
    case NL80211_CHAN_WIDTH_20_NOHT:
        width = 20;
        break;
    case NL80211_CHAN_WIDTH_40:
        width = 40;
        if (!ht_cap->ht_supported)
            return false;
        if (!(ht_cap->cap & IEEE80211_HT_CAP_SUP_WIDTH_20_40) || (ht_cap->cap & IEEE80211_HT_CAP_40MHZ_INTOLERANT))
            return false;
        if (chandef->center_freq1 < control_freq && (chandef->chan->flags & IEEE80211_CHAN_NO_HT40MINUS))
            return false;
        if (chandef->center_freq1 > control_freq && (chandef->chan->flags & IEEE80211_CHAN_NO_HT40PLUS))
            return false;
        break;
    case NL80211_CHAN_WIDTH_80P80:
        if (!(vht_cap->cap & IEEE80211_VHT_CAP_SUPP_CHAN_WIDTH_160_80PLUS80MHZ))
            return false;
        [[fallthrough]];
    case NL80211_CHAN_WIDTH_80:
        if (!vht_cap->vht_supported)
            return false;
        prohibited_flags |= IEEE80211_CHAN_NO_80MHZ;
        width = 80;
        break;
    case NL80211_CHAN_WIDTH_160:
        if (!vht_cap->vht_supported)
            return false;
        if (!(vht_cap->cap & IEEE80211_VHT_CAP_SUPP_CHAN_WIDTH_160MHZ))
            return false;
        prohibited_flags |= IEEE80211_CHAN_NO_160MHZ;
        width = 160;
        break;
    default:
        WARN_ON_ONCE(1);
        return false;
    }

    if (width > 20)
        prohibited_flags |= IEEE80211_CHAN_NO_OFDM;
    if (!cfg80211_secondary_chans_ok(wiphy, chandef->center_freq1, width, prohibited_flags))
        return false;
    if (!chandef->center_freq2)
        return true;
    return cfg80211_secondary_chans_ok(wiphy, chandef->center_freq2, width, prohibited_flags);
}

bool cfg80211_reg_can_beacon(wiphy* wiphy, cfg80211_chandef* chandef)
{
    return cfg80211_chandef_usable(wiphy, chandef,
                                   IEEE80211_CHAN_DISABLED | IEEE80211_CHAN_PASSIVE_SCAN | IEEE80211_CHAN_NO_IBSS |
                                       IEEE80211_CHAN_RADAR);
}

int cfg80211_set_monitor_channel(cfg80211_registered_device* rdev, cfg80211_chandef* chandef)
{
    if (!rdev->ops->set_monitor_channel)
        return -EOPNOTSUPP;
    if (!cfg80211_has_monitors_only(rdev))
        return -EBUSY;
    return rdev->ops->set_monitor_channel(&rdev->wiphy, chandef);
}

void cfg80211_get_chan_state(wireless_dev* wdev, wiphy_channel** chan, int* chanmode)
{
    *chan = nullptr;
    *chanmode = CHAN_MODE_UNDEFINED;
    if (wdev->netdev && !netif_running(wdev->netdev))
        return;

    switch (wdev->iftype) {
    case NL80211_IFTYPE_ADHOC:
        if (wdev->current_bss) {
            *chan = wdev->current_bss->channel;
            *chanmode = wdev->ibss_fixed ? CHAN_MODE_SHARED : CHAN_MODE_EXCLUSIVE;
        }
        return;
    case NL80211_IFTYPE_STATION:
    case NL80211_IFTYPE_P2P_CLIENT:
        if (wdev->current_bss) {
            *chan = wdev->current_bss->channel;
            *chanmode = CHAN_MODE_SHARED;
        }
        return;
    case NL80211_IFTYPE_AP:
    case NL80211_IFTYPE_P2P_GO:
        if (wdev->cac_started || wdev->beacon_interval) {
            *chan = wdev->channel;
            *chanmode = CHAN_MODE_SHARED;
        }
        return;
    case NL80211_IFTYPE_MESH_POINT:
        if (wdev->mesh_id_len) {
            *chan = wdev->channel;
            *chanmode = CHAN_MODE_SHARED;
        }
        return;
    case NL80211_IFTYPE_MONITOR:
    case NL80211_IFTYPE_AP_VLAN:
    case NL80211_IFTYPE_WDS:
        return;
    case NL80211_IFTYPE_P2P_DEVICE:
        if (wdev->wiphy->features & NL80211_FEATURE_P2P_DEVICE_NEEDS_CHANNEL)
            *chanmode = CHAN_MODE_EXCLUSIVE;
        return;
    default:
        WARN_ON(1);
    }
}

int cfg80211_can_use_iftype_chan(cfg80211_registered_device* rdev, wireless_dev* wdev, int iftype,
                                 wiphy_channel* chan, int chanmode, u8 radar_detect)
{
    constexpr int CFG80211_MAX_NUM_DIFFERENT_CHANNELS = 10;
    int num[NUM_NL80211_IFTYPES] = {};
    wiphy_channel* used_channels[CFG80211_MAX_NUM_DIFFERENT_CHANNELS] = {};
    int num_different_channels = 0;
    int total = 1;
    unsigned long used_iftypes = 0;

    ASSERT_RTNL();
    if (WARN_ON(hweight32(radar_detect) > 1))
        return -EINVAL;

    bool radar_required;
    switch (iftype) {
    case NL80211_IFTYPE_ADHOC:
    case NL80211_IFTYPE_AP:
    case NL80211_IFTYPE_AP_VLAN:
    case NL80211_IFTYPE_MESH_POINT:
    case NL80211_IFTYPE_P2P_GO:
    case NL80211_IFTYPE_WDS:
        radar_required = !!(chan && (chan->flags & IEEE80211_CHAN_RADAR));
        break;
    case NL80211_IFTYPE_P2P_CLIENT:
    case NL80211_IFTYPE_STATION:
    case NL80211_IFTYPE_P2P_DEVICE:
    case NL80211_IFTYPE_MONITOR:
        radar_required = false;
        break;
    default:
        return -EINVAL;
    }
    if (radar_required && !radar_detect)
        return -EINVAL;

    if (rdev->wiphy.software_iftypes & (1 << iftype))
        return radar_detect ? -EINVAL : 0;

    num[iftype] = 1;
    switch (chanmode) {
    case CHAN_MODE_UNDEFINED:
        break;
    case CHAN_MODE_SHARED:
        WARN_ON(!chan);
        used_channels[0] = chan;
        num_different_channels++;
        break;
    case CHAN_MODE_EXCLUSIVE:
        num_different_channels++;
        break;
    }

    for (wireless_dev* wdev_iter : list_entries(&rdev->wdev_list, &wireless_dev::list)) {
        if (wdev_iter == wdev)
            continue;
        if (wdev_iter->netdev) {
            if (!netif_running(wdev_iter->netdev))
                continue;
        } else if (wdev_iter->iftype == NL80211_IFTYPE_P2P_DEVICE) {
            if (!wdev_iter->p2p_started)
                continue;
        } else {
            WARN_ON(1);
        }
        if (rdev->wiphy.software_iftypes & (1 << wdev_iter->iftype))
            continue;

        wiphy_channel* ch;
        int mode;
        // Another interface's lock nests inside the caller's own.
        mutex_lock_nested(&wdev_iter->mtx, 1);
        cfg80211_get_chan_state(wdev_iter, &ch, &mode);
        mutex_unlock(&wdev_iter->mtx);

        switch (mode) {
        case CHAN_MODE_UNDEFINED:
            break;
        case CHAN_MODE_SHARED: {
            int i;
            for (i = 0; i < CFG80211_MAX_NUM_DIFFERENT_CHANNELS; i++)
                if (!used_channels[i] || used_channels[i] == ch)
                    break;
            if (i == CFG80211_MAX_NUM_DIFFERENT_CHANNELS)
                return -EBUSY;
            if (used_channels[i] == nullptr) {
                used_channels[i] = ch;
                num_different_channels++;
            }
            break;
        }
        case CHAN_MODE_EXCLUSIVE:
            num_different_channels++;
            break;
        }
        num[wdev_iter->iftype]++;
        total++;
        used_iftypes |= 1ul << wdev_iter->iftype;
    }

    if (total == 1 && !radar_detect)
        return 0;

    for (int i = 0; i < rdev->wiphy.n_iface_combinations; i++) {
        const iface_combination* c = &rdev->wiphy.iface_combinations[i];
        if (total > c->max_interfaces)
            continue;
        if (num_different_channels > (int)c->num_different_channels)
            continue;

        iface_limit* limits =
            (iface_limit*)kmemdup(c->limits, sizeof(iface_limit) * c->n_limits, GFP_KERNEL);
        if (!limits)
            return -ENOMEM;
        bool fail = false;
        unsigned long all_iftypes = 0;
        for (int t = 0; t < NUM_NL80211_IFTYPES && !fail; t++) {
            if (rdev->wiphy.software_iftypes & (1 << t))
                continue;
            for (int j = 0; j < c->n_limits; j++) {
                all_iftypes |= limits[j].types;
                if (!(limits[j].types & (1 << t)))
                    continue;
                if (limits[j].max < num[t]) {
                    fail = true;
                    break;
                }
                limits[j].max -= num[t];
            }
        }
        if (!fail) {
            for (int j = 0; j < c->n_limits; j++)
                all_iftypes |= limits[j].types;
            if (radar_detect && !(c->radar_detect_widths & radar_detect))
                fail = true;
            // Every type in use must be listed in some limit.
            if ((all_iftypes & used_iftypes) != used_iftypes)
                fail = true;
        }
        kfree(limits);
        if (!fail)
            return 0;
    }
    return -EBUSY;
}

int cfg80211_change_iface(cfg80211_registered_device* rdev, net_device* dev, int ntype, u32* flags,
                          vif_params* params)
{
    wireless_dev* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    int otype = wdev->iftype;

    if (otype == NL80211_IFTYPE_AP_VLAN)
        return -EOPNOTSUPP;
    if (ntype == NL80211_IFTYPE_P2P_DEVICE)
        return -EOPNOTSUPP;
    if (!rdev->ops->change_virtual_intf || !(rdev->wiphy.interface_modes & (1 << ntype)))
        return -EOPNOTSUPP;
    if ((dev->priv_flags & PRIV_BRIDGE_PORT) &&
        (ntype == NL80211_IFTYPE_ADHOC || ntype == NL80211_IFTYPE_STATION || ntype == NL80211_IFTYPE_P2P_CLIENT))
        return -EBUSY;

    if (ntype != otype && netif_running(dev)) {
        mutex_lock(&rdev->devlist_mtx);
        int err = cfg80211_can_use_iftype_chan(rdev, wdev, ntype, nullptr, CHAN_MODE_UNDEFINED, 0);
        mutex_unlock(&rdev->devlist_mtx);
        if (err)
            return err;

        wdev->use_4addr = false;
        wdev->mesh_id_up_len = 0;
        switch (otype) {
        case NL80211_IFTYPE_AP:
            cfg80211_stop_ap(rdev, dev);
            break;
        case NL80211_IFTYPE_ADHOC:
            cfg80211_leave_ibss(rdev, dev, false);
            break;
        case NL80211_IFTYPE_STATION:
        case NL80211_IFTYPE_P2P_CLIENT:
            cfg80211_disconnect(rdev, dev, WLAN_REASON_DEAUTH_LEAVING, true);
            break;
        default:
            break;
        }
        cfg80211_process_rdev_events(rdev);
    }

    int err = rdev->ops->change_virtual_intf(&rdev->wiphy, dev, ntype, flags, params);
    WARN_ON(!err && wdev->iftype != ntype);

    if (!err && params && params->use_4addr != -1)
        wdev->use_4addr = params->use_4addr;

    if (!err) {
        dev->priv_flags &= ~PRIV_DONT_BRIDGE;
        switch (ntype) {
        case NL80211_IFTYPE_STATION:
            if (wdev->use_4addr)
                break;
            [[fallthrough]];
        case NL80211_IFTYPE_P2P_CLIENT:
        case NL80211_IFTYPE_ADHOC:
            dev->priv_flags |= PRIV_DONT_BRIDGE;
            break;
        default:
            break;
        }
    }

    if (!err && ntype != otype && netif_running(dev)) {
        cfg80211_update_iface_num(rdev, ntype, 1);
        cfg80211_update_iface_num(rdev, otype, -1);
    }
    return err;
}

int cfg80211_validate_beacon_int(cfg80211_registered_device* rdev, u32 beacon_int)
{
    if (!beacon_int)
        return -EINVAL;
    mutex_guard g(&rdev->devlist_mtx);
    for (wireless_dev* wdev : list_entries(&rdev->wdev_list, &wireless_dev::list)) {
        if (!wdev->beacon_interval)
            continue;
        if ((u32)wdev->beacon_interval != beacon_int)
            return -EINVAL;
    }
    return 0;
}
}
