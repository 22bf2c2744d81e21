// Ad-hoc networks: joining and leaving an IBSS, the driver's report of the
// BSSID it joined, and the wireless-extensions handlers of ad-hoc
// interfaces.
#include "core.h"

#include <drelm/errno.h>
#include <drelm/string.h>

namespace {

wireless_dev* wdev_of(net_device* dev) { return static_cast<wireless_dev*>(dev->ieee80211_ptr); }

void drop_current_bss(wireless_dev* wdev)
{
    if (!wdev->current_bss)
        return;
    cfg80211_unhold_bss(bss_from_pub(wdev->current_bss));
    cfg80211_put_bss(wdev->wiphy, wdev->current_bss);
    wdev->current_bss = nullptr;
}

// Leaves without resetting the wireless-extensions SSID; -ENOLINK when
// not joined is fine for the setters.
int leave_for_change(cfg80211_registered_device* rdev, net_device* dev, wireless_dev* wdev)
{
    int err = 0;
    mutex_lock(&wdev->mtx);
    if (wdev->ssid_len)
        err = __cfg80211_leave_ibss(rdev, dev, true);
    mutex_unlock(&wdev->mtx);
    return err;
}

int rejoin(cfg80211_registered_device* rdev, wireless_dev* wdev)
{
    mutex_lock(&rdev->devlist_mtx);
    mutex_lock(&wdev->mtx);
    int err = cfg80211_ibss_wext_join(rdev, wdev);
    mutex_unlock(&wdev->mtx);
    mutex_unlock(&rdev->devlist_mtx);
    return err;
}

}  // namespace

extern "C" {

void __cfg80211_ibss_joined(net_device* dev, const u8* bssid)
{
    wireless_dev* wdev = wdev_of(dev);
    if (WARN_ON(wdev->iftype != NL80211_IFTYPE_ADHOC))
        return;
    if (!wdev->ssid_len)
        return;
    cfg80211_bss* bss = cfg80211_get_bss(wdev->wiphy, nullptr, bssid, wdev->ssid, wdev->ssid_len,
                                         WLAN_CAPABILITY_IBSS, WLAN_CAPABILITY_IBSS);
    if (WARN_ON(!bss))
        return;
    drop_current_bss(wdev);
    cfg80211_hold_bss(bss_from_pub(bss));
    wdev->current_bss = bss;
    wdev->sme_state = CFG80211_SME_CONNECTED;
    cfg80211_upload_connect_keys(wdev);
    nl80211_send_ibss_bssid(wiphy_to_dev(wdev->wiphy), dev, bssid, GFP_KERNEL);
    iwreq_data wrqu;
    memset(&wrqu, 0, sizeof(wrqu));
    memcpy(wrqu.ap_addr.sa_data, bssid, ETH_ALEN);
    wireless_send_event(dev, SIOCGIWAP, &wrqu, nullptr);
}

void cfg80211_ibss_joined(net_device* dev, const u8* bssid, gfp_t gfp)
{
    wireless_dev* wdev = wdev_of(dev);
    auto* ev = (wdev_event*)kzalloc(sizeof(wdev_event), gfp);
    if (!ev)
        return;
    ev->type = EVENT_IBSS_JOINED;
    memcpy(ev->ij.bssid, bssid, ETH_ALEN);
    cfg80211_queue_wdev_event(wdev, ev, 0);
}

int __cfg80211_join_ibss(cfg80211_registered_device* rdev, net_device* dev, ibss_params* params,
                         connect_keys* connkeys)
{
    wireless_dev* wdev = wdev_of(dev);
    if (wdev->ssid_len)
        return -EALREADY;

    if (!params->basic_rates) {
        // Every rate the band makes mandatory.
        wiphy_band* sband = rdev->wiphy.bands[params->chandef.chan->band];
        u32 flag = params->chandef.chan->band == IEEE80211_BAND_5GHZ ? IEEE80211_RATE_MANDATORY_A
                                                                      : IEEE80211_RATE_MANDATORY_B;
        for (int j = 0; j < sband->n_bitrates; j++)
            if (sband->bitrates[j].flags & flag)
                params->basic_rates |= 1u << j;
    }

    if (WARN_ON(wdev->connect_keys))
        kfree(wdev->connect_keys);
    wdev->connect_keys = connkeys;
    wdev->ibss_fixed = params->channel_fixed;
    wdev->wext.ibss.chandef = params->chandef;
    wdev->sme_state = CFG80211_SME_CONNECTING;

    int err = cfg80211_can_use_chan(rdev, wdev, params->chandef.chan,
                                    params->channel_fixed ? CHAN_MODE_SHARED : CHAN_MODE_EXCLUSIVE);
    if (!err)
        err = rdev->ops->join_ibss(&rdev->wiphy, dev, params);
    if (err) {
        wdev->connect_keys = nullptr;
        wdev->sme_state = CFG80211_SME_IDLE;
        return err;
    }
    memcpy(wdev->ssid, params->ssid, params->ssid_len);
    wdev->ssid_len = params->ssid_len;
    return 0;
}

int cfg80211_join_ibss(cfg80211_registered_device* rdev, net_device* dev, ibss_params* params,
                       connect_keys* connkeys)
{
    wireless_dev* wdev = wdev_of(dev);
    mutex_lock(&rdev->devlist_mtx);
    mutex_lock(&wdev->mtx);
    int err = __cfg80211_join_ibss(rdev, dev, params, connkeys);
    mutex_unlock(&wdev->mtx);
    mutex_unlock(&rdev->devlist_mtx);
    return err;
}

void __cfg80211_clear_ibss(net_device* dev, bool nowext)
{
    wireless_dev* wdev = wdev_of(dev);
    cfg80211_registered_device* rdev = wiphy_to_dev(wdev->wiphy);
    kfree(wdev->connect_keys);
    wdev->connect_keys = nullptr;
    if (rdev->ops->del_key)
        for (int i = 0; i < 6; i++)
            rdev->ops->del_key(wdev->wiphy, dev, i, false, nullptr);
    drop_current_bss(wdev);
    wdev->sme_state = CFG80211_SME_IDLE;
    wdev->ssid_len = 0;
    if (!nowext)
        wdev->wext.ibss.ssid_len = 0;
}

void cfg80211_clear_ibss(net_device* dev, bool nowext)
{
    wireless_dev* wdev = wdev_of(dev);
    mutex_guard g(&wdev->mtx);
    __cfg80211_clear_ibss(dev, nowext);
}

int __cfg80211_leave_ibss(cfg80211_registered_device* rdev, net_device* dev, bool nowext)
{
    wireless_dev* wdev = wdev_of(dev);
    if (!wdev->ssid_len)
        return -ENOLINK;
    int err = rdev->ops->leave_ibss(&rdev->wiphy, dev);
    if (err)
        return err;
    __cfg80211_clear_ibss(dev, nowext);
    return 0;
}

int cfg80211_leave_ibss(cfg80211_registered_device* rdev, net_device* dev, bool nowext)
{
    wireless_dev* wdev = wdev_of(dev);
    mutex_guard g(&wdev->mtx);
    return __cfg80211_leave_ibss(rdev, dev, nowext);
}

int cfg80211_ibss_wext_join(cfg80211_registered_device* rdev, wireless_dev* wdev)
{
    connect_keys* ck = nullptr;
    if (!wdev->wext.ibss.beacon_interval)
        wdev->wext.ibss.beacon_interval = 100;

    if (!wdev->wext.ibss.chandef.chan) {
        for (int band = 0; band < IEEE80211_NUM_BANDS; band++) {
            wiphy_band* sband = rdev->wiphy.bands[band];
            if (!sband)
                continue;
            for (int i = 0; i < sband->n_channels; i++) {
                wiphy_channel* chan = &sband->channels[i];
                if (chan->flags & (IEEE80211_CHAN_NO_IBSS | IEEE80211_CHAN_DISABLED))
                    continue;
                wdev->wext.ibss.chandef.chan = chan;
                break;
            }
            if (wdev->wext.ibss.chandef.chan)
                break;
        }
        if (!wdev->wext.ibss.chandef.chan)
            return -EINVAL;
        wdev->wext.ibss.chandef.width = NL80211_CHAN_WIDTH_20_NOHT;
        wdev->wext.ibss.chandef.center_freq1 = wdev->wext.ibss.chandef.chan->center_freq;
        wdev->wext.ibss.chandef.center_freq2 = 0;
    }

    if (!wdev->wext.ibss.ssid_len)
        return 0;
    if (!netif_running(wdev->netdev))
        return 0;

    if (wdev->wext.keys) {
        wdev->wext.keys->def = wdev->wext.default_key;
        wdev->wext.keys->defmgmt = wdev->wext.default_mgmt_key;
    }
    wdev->wext.ibss.privacy = wdev->wext.default_key != -1;

    if (wdev->wext.keys) {
        ck = (connect_keys*)kmemdup(wdev->wext.keys, sizeof(*ck), GFP_KERNEL);
        if (!ck)
            return -ENOMEM;
        for (int i = 0; i < 6; i++)
            ck->params[i].key = ck->data[i];
    }
    int err = __cfg80211_join_ibss(rdev, wdev->netdev, &wdev->wext.ibss, ck);
    if (err)
        kfree(ck);
    return err;
}

int cfg80211_ibss_wext_siwfreq(net_device* dev, iw_request_info*, iw_freq* wextfreq, char*)
{
    wireless_dev* wdev = wdev_of(dev);
    cfg80211_registered_device* rdev = wiphy_to_dev(wdev->wiphy);
    if (WARN_ON(wdev->iftype != NL80211_IFTYPE_ADHOC))
        return -EINVAL;
    if (!rdev->ops->join_ibss)
        return -EOPNOTSUPP;
    int freq = cfg80211_wext_freq(wdev->wiphy, wextfreq);
    if (freq < 0)
        return freq;
    wiphy_channel* chan = nullptr;
    if (freq) {
        chan = ieee80211_get_channel(wdev->wiphy, freq);
        if (!chan)
            return -EINVAL;
        if (chan->flags & (IEEE80211_CHAN_NO_IBSS | IEEE80211_CHAN_DISABLED))
            return -EINVAL;
    }
    if (wdev->wext.ibss.chandef.chan == chan)
        return 0;
    int err = leave_for_change(rdev, dev, wdev);
    if (err)
        return err;
    if (chan) {
        wdev->wext.ibss.chandef.chan = chan;
        wdev->wext.ibss.chandef.width = NL80211_CHAN_WIDTH_20_NOHT;
        wdev->wext.ibss.chandef.center_freq1 = freq;
        wdev->wext.ibss.chandef.center_freq2 = 0;
        wdev->wext.ibss.channel_fixed = true;
    } else {
        wdev->wext.ibss.channel_fixed = false;
    }
    return rejoin(rdev, wdev);
}

int cfg80211_ibss_wext_giwfreq(net_device* dev, iw_request_info*, iw_freq* freq, char*)
{
    wireless_dev* wdev = wdev_of(dev);
    if (WARN_ON(wdev->iftype != NL80211_IFTYPE_ADHOC))
        return -EINVAL;
    wiphy_channel* chan = nullptr;
    {
        mutex_guard g(&wdev->mtx);
        if (wdev->current_bss)
            chan = wdev->current_bss->channel;
        else if (wdev->wext.ibss.chandef.chan)
            chan = wdev->wext.ibss.chandef.chan;
    }
    if (!chan)
        return -EINVAL;
    freq->m = chan->center_freq;
    freq->e = 6;
    return 0;
}

int cfg80211_ibss_wext_siwessid(net_device* dev, iw_request_info*, iw_point* data, char* ssid)
{
    wireless_dev* wdev = wdev_of(dev);
    cfg80211_registered_device* rdev = wiphy_to_dev(wdev->wiphy);
    size_t len = data->length;
    if (WARN_ON(wdev->iftype != NL80211_IFTYPE_ADHOC))
        return -EINVAL;
    if (!rdev->ops->join_ibss)
        return -EOPNOTSUPP;
    int err = leave_for_change(rdev, dev, wdev);
    if (err)
        return err;
    if (len > 0 && ssid[len - 1] == '\0')
        len--;
    if (len > IEEE80211_MAX_SSID_LEN)
        len = IEEE80211_MAX_SSID_LEN;
    wdev->wext.ibss.ssid = wdev->ssid;
    memcpy(wdev->wext.ibss.ssid, ssid, len);
    wdev->wext.ibss.ssid_len = len;
    return rejoin(rdev, wdev);
}

int cfg80211_ibss_wext_giwessid(net_device* dev, iw_request_info*, iw_point* data, char* ssid)
{
    wireless_dev* wdev = wdev_of(dev);
    if (WARN_ON(wdev->iftype != NL80211_IFTYPE_ADHOC))
        return -EINVAL;
    data->flags = 0;
    mutex_guard g(&wdev->mtx);
    if (wdev->ssid_len) {
        data->flags = 1;
        data->length = wdev->ssid_len;
        memcpy(ssid, wdev->ssid, data->length);
    } else if (wdev->wext.ibss.ssid && wdev->wext.ibss.ssid_len) {
        data->flags = 1;
        data->length = wdev->wext.ibss.ssid_len;
        memcpy(ssid, wdev->wext.ibss.ssid, data->length);
    }
    return 0;
}

int cfg80211_ibss_wext_siwap(net_device* dev, iw_request_info*, sockaddr* ap_addr, char*)
{
    wireless_dev* wdev = wdev_of(dev);
    cfg80211_registered_device* rdev = wiphy_to_dev(wdev->wiphy);
    u8* bssid = reinterpret_cast<u8*>(ap_addr->sa_data);
    if (WARN_ON(wdev->iftype != NL80211_IFTYPE_ADHOC))
        return -EINVAL;
    if (!rdev->ops->join_ibss)
        return -EOPNOTSUPP;
    if (ap_addr->sa_family != 1)
        return -EINVAL;
    if (is_zero_ether_addr(bssid) || is_broadcast_ether_addr(bssid))
        bssid = nullptr;
    if (!bssid && !wdev->wext.ibss.bssid)
        return 0;
    if (bssid && wdev->wext.ibss.bssid && ether_addr_equal(bssid, wdev->wext.ibss.bssid))
        return 0;
    int err = leave_for_change(rdev, dev, wdev);
    if (err)
        return err;
    if (bssid) {
        memcpy(wdev->wext.bssid, bssid, ETH_ALEN);
        wdev->wext.ibss.bssid = wdev->wext.bssid;
    } else {
        wdev->wext.ibss.bssid = nullptr;
    }
    return rejoin(rdev, wdev);
}

int cfg80211_ibss_wext_giwap(net_device* dev, iw_request_info*, sockaddr* ap_addr, char*)
{
    wireless_dev* wdev = wdev_of(dev);
    if (WARN_ON(wdev->iftype != NL80211_IFTYPE_ADHOC))
        return -EINVAL;
    ap_addr->sa_family = 1;
    mutex_guard g(&wdev->mtx);
    if (wdev->current_bss)
        memcpy(ap_addr->sa_data, wdev->current_bss->bssid, ETH_ALEN);
    else if (wdev->wext.ibss.bssid)
        memcpy(ap_addr->sa_data, wdev->wext.ibss.bssid, ETH_ALEN);
    else
        memset(ap_addr->sa_data, 0, ETH_ALEN);
    return 0;
}
}
