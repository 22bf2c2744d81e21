// Wireless-extensions station settings: channel, SSID, AP address, extra
// IEs, authentication parameters, WEP and extended keys, the MLME command
// and the PMKSA request, each change followed by a reconnect attempt.
#include "core.h"

#include <drelm/byteorder.h>
#include <drelm/errno.h>
#include <drelm/string.h>

namespace {

wireless_dev* wdev_of(net_device* dev) { return static_cast<wireless_dev*>(dev->ieee80211_ptr); }

// The four locks of the station setters.
struct [[nodiscard]] station_locks {
    cfg80211_registered_device* rdev;
    wireless_dev* wdev;
    station_locks(cfg80211_registered_device* r, wireless_dev* w) : rdev(r), wdev(w)
    {
        cfg80211_lock_rdev(rdev);
        mutex_lock(&rdev->devlist_mtx);
        mutex_lock(&rdev->sched_scan_mtx);
        mutex_lock(&wdev->mtx);
    }
    station_locks(const station_locks&) = delete;
    station_locks& operator=(const station_locks&) = delete;
    ~station_locks()
    {
        mutex_unlock(&wdev->mtx);
        mutex_unlock(&rdev->sched_scan_mtx);
        mutex_unlock(&rdev->devlist_mtx);
        cfg80211_unlock_rdev(rdev);
    }
};

int set_auth_wpa_version(wireless_dev* wdev, u32 wpa_versions)
{
    if (wpa_versions & ~(IW_AUTH_WPA_VERSION_WPA | IW_AUTH_WPA_VERSION_WPA2 | IW_AUTH_WPA_VERSION_DISABLED))
        return -EINVAL;
    if ((wpa_versions & IW_AUTH_WPA_VERSION_DISABLED) &&
        (wpa_versions & (IW_AUTH_WPA_VERSION_WPA | IW_AUTH_WPA_VERSION_WPA2)))
        return -EINVAL;
    if (wpa_versions & IW_AUTH_WPA_VERSION_DISABLED)
        wdev->wext.connect.crypto.wpa_versions &= ~(1 | 2);
    if (wpa_versions & IW_AUTH_WPA_VERSION_WPA)
        wdev->wext.connect.crypto.wpa_versions |= 1;
    if (wpa_versions & IW_AUTH_WPA_VERSION_WPA2)
        wdev->wext.connect.crypto.wpa_versions |= 2;
    return 0;
}

int set_cipher_group(wireless_dev* wdev, u32 cipher)
{
    if (cipher & IW_AUTH_CIPHER_WEP40)
        wdev->wext.connect.crypto.cipher_group = WLAN_CIPHER_SUITE_WEP40;
    else if (cipher & IW_AUTH_CIPHER_WEP104)
        wdev->wext.connect.crypto.cipher_group = WLAN_CIPHER_SUITE_WEP104;
    else if (cipher & IW_AUTH_CIPHER_TKIP)
        wdev->wext.connect.crypto.cipher_group = WLAN_CIPHER_SUITE_TKIP;
    else if (cipher & IW_AUTH_CIPHER_CCMP)
        wdev->wext.connect.crypto.cipher_group = WLAN_CIPHER_SUITE_CCMP;
    else if (cipher & IW_AUTH_CIPHER_AES_CMAC)
        wdev->wext.connect.crypto.cipher_group = WLAN_CIPHER_SUITE_AES_CMAC;
    else if (cipher & IW_AUTH_CIPHER_NONE)
        wdev->wext.connect.crypto.cipher_group = 0;
    else
        return -EINVAL;
    return 0;
}

int set_cipher_pairwise(wireless_dev* wdev, u32 cipher)
{
    int nr = 0;
    u32* ciphers_pairwise = wdev->wext.connect.crypto.ciphers_pairwise;
    if (cipher & IW_AUTH_CIPHER_WEP40)
        ciphers_pairwise[nr++] = WLAN_CIPHER_SUITE_WEP40;
    if (cipher & IW_AUTH_CIPHER_WEP104)
        ciphers_pairwise[nr++] = WLAN_CIPHER_SUITE_WEP104;
    if (cipher & IW_AUTH_CIPHER_TKIP)
        ciphers_pairwise[nr++] = WLAN_CIPHER_SUITE_TKIP;
    if (cipher & IW_AUTH_CIPHER_CCMP)
        ciphers_pairwise[nr++] = WLAN_CIPHER_SUITE_CCMP;
    if (cipher & IW_AUTH_CIPHER_AES_CMAC)
        ciphers_pairwise[nr++] = WLAN_CIPHER_SUITE_AES_CMAC;
    wdev->wext.connect.crypto.n_ciphers_pairwise = nr;
    return 0;
}

int set_key_mgt(wireless_dev* wdev, u32 key_mgt)
{
    int nr_akm_suites = 0;
    if (key_mgt & ~(IW_AUTH_KEY_MGMT_802_1X | IW_AUTH_KEY_MGMT_PSK))
        return -EINVAL;
    if (key_mgt & IW_AUTH_KEY_MGMT_802_1X)
        wdev->wext.connect.crypto.akm_suites[nr_akm_suites++] = WLAN_AKM_SUITE_8021X;
    if (key_mgt & IW_AUTH_KEY_MGMT_PSK)
        wdev->wext.connect.crypto.akm_suites[nr_akm_suites++] = WLAN_AKM_SUITE_PSK;
    wdev->wext.connect.crypto.n_akm_suites = nr_akm_suites;
    return 0;
}

int set_auth_alg(wireless_dev* wdev, u32 auth_alg)
{
    int nr_alg = 0;
    if (!auth_alg)
        return -EINVAL;
    if (auth_alg & ~(IW_AUTH_ALG_OPEN_SYSTEM | IW_AUTH_ALG_SHARED_KEY | IW_AUTH_ALG_LEAP))
        return -EINVAL;
    if (auth_alg & IW_AUTH_ALG_OPEN_SYSTEM) {
        nr_alg++;
        wdev->wext.connect.auth_type = NL80211_AUTHTYPE_OPEN_SYSTEM;
    }
    if (auth_alg & IW_AUTH_ALG_SHARED_KEY) {
        nr_alg++;
        wdev->wext.connect.auth_type = NL80211_AUTHTYPE_SHARED_KEY;
    }
    if (auth_alg & IW_AUTH_ALG_LEAP) {
        nr_alg++;
        wdev->wext.connect.auth_type = NL80211_AUTHTYPE_NETWORK_EAP;
    }
    if (nr_alg > 1)
        wdev->wext.connect.auth_type = NL80211_AUTHTYPE_AUTOMATIC;
    return 0;
}

// The key index of an encoding request: 0 for the default key.
int encode_index(wireless_dev* wdev, u16 flags)
{
    int idx = flags & IW_ENCODE_INDEX;
    if (idx == 0) {
        idx = wdev->wext.default_key;
        if (idx < 0)
            idx = 0;
    } else if (idx < 1 || idx > 4) {
        return -EINVAL;
    } else {
        idx--;
    }
    return idx;
}

}  // namespace

extern "C" {

int cfg80211_mgd_wext_connect(cfg80211_registered_device* rdev, wireless_dev* wdev)
{
    connect_keys* ck = nullptr;
    const u8* prev_bssid = nullptr;

    if (!netif_running(wdev->netdev))
        return 0;
    wdev->wext.connect.ie = wdev->wext.ie;
    wdev->wext.connect.ie_len = wdev->wext.ie_len;
    wdev->wext.connect.bg_scan_period = -1;

    if (wdev->wext.keys) {
        wdev->wext.keys->def = wdev->wext.default_key;
        wdev->wext.keys->defmgmt = wdev->wext.default_mgmt_key;
        if (wdev->wext.default_key != -1)
            wdev->wext.connect.privacy = true;
    }
    if (!wdev->wext.connect.ssid_len)
        return 0;

    if (wdev->wext.keys) {
        ck = (connect_keys*)kmemdup(wdev->wext.keys, sizeof(*ck), GFP_KERNEL);
        if (!ck)
            return -ENOMEM;
        for (int i = 0; i < 6; i++)
            ck->params[i].key = ck->data[i];
    }
    if (wdev->wext.prev_bssid_valid)
        prev_bssid = wdev->wext.prev_bssid;
    int err = __cfg80211_connect(rdev, wdev->netdev, &wdev->wext.connect, ck, prev_bssid);
    if (err)
        kfree(ck);
    return err;
}

int cfg80211_mgd_wext_siwfreq(net_device* dev, iw_request_info*, iw_freq* wextfreq, char*)
{
    wireless_dev* wdev = wdev_of(dev);
    cfg80211_registered_device* rdev = wiphy_to_dev(wdev->wiphy);
    wiphy_channel* chan = nullptr;
    if (WARN_ON(wdev->iftype != NL80211_IFTYPE_STATION))
        return -EINVAL;
    int freq = cfg80211_wext_freq(wdev->wiphy, wextfreq);
    if (freq < 0)
        return freq;
    if (freq) {
        chan = ieee80211_get_channel(wdev->wiphy, freq);
        if (!chan)
            return -EINVAL;
        if (chan->flags & IEEE80211_CHAN_DISABLED)
            return -EINVAL;
    }
    station_locks locks(rdev, wdev);
    if (wdev->sme_state != CFG80211_SME_IDLE) {
        if (wdev->wext.connect.channel == chan)
            return 0;
        int err = __cfg80211_disconnect(rdev, dev, WLAN_REASON_DEAUTH_LEAVING, !wdev->wext.connect.ssid_len);
        if (err)
            return err;
    }
    wdev->wext.connect.channel = chan;
    // With no SSID the device only tunes to the channel.
    if (freq && !wdev->wext.connect.ssid_len) {
        cfg80211_chandef chandef = {chan, NL80211_CHAN_WIDTH_20_NOHT, (u32)freq, 0};
        if (!chandef.chan)
            return -EINVAL;
        return cfg80211_set_monitor_channel(rdev, &chandef);
    }
    return cfg80211_mgd_wext_connect(rdev, wdev);
}

int cfg80211_mgd_wext_giwfreq(net_device* dev, iw_request_info*, iw_freq* freq, char*)
{
    wireless_dev* wdev = wdev_of(dev);
    wiphy_channel* chan = nullptr;
    if (WARN_ON(wdev->iftype != NL80211_IFTYPE_STATION))
        return -EINVAL;
    {
        mutex_guard g(&wdev->mtx);
        if (wdev->current_bss)
            chan = wdev->current_bss->channel;
        else if (wdev->wext.connect.channel)
            chan = wdev->wext.connect.channel;
    }
    if (!chan)
        return -EINVAL;
    freq->m = chan->center_freq;
    freq->e = 6;
    return 0;
}

int cfg80211_mgd_wext_siwessid(net_device* dev, iw_request_info*, iw_point* data, char* ssid)
{
    wireless_dev* wdev = wdev_of(dev);
    cfg80211_registered_device* rdev = wiphy_to_dev(wdev->wiphy);
    size_t len = data->length;
    if (WARN_ON(wdev->iftype != NL80211_IFTYPE_STATION))
        return -EINVAL;
    if (!data->flags)
        len = 0;
    if (len > 0 && ssid[len - 1] == '\0')
        len--;
    if (len > IEEE80211_MAX_SSID_LEN)
        len = IEEE80211_MAX_SSID_LEN;

    station_locks locks(rdev, wdev);
    if (wdev->sme_state != CFG80211_SME_IDLE) {
        if (wdev->wext.connect.ssid && len && len == wdev->wext.connect.ssid_len &&
            memcmp(wdev->wext.connect.ssid, ssid, len) == 0)
            return 0;
        int err = __cfg80211_disconnect(rdev, dev, WLAN_REASON_DEAUTH_LEAVING, !len);
        if (err)
            return err;
    }
    wdev->wext.prev_bssid_valid = false;
    wdev->wext.connect.ssid = wdev->wext.ssid;
    memcpy(wdev->wext.ssid, ssid, len);
    wdev->wext.connect.ssid_len = len;
    wdev->wext.connect.crypto.control_port = false;
    wdev->wext.connect.crypto.control_port_ethertype = cpu_to_be16(0x888e);
    return cfg80211_mgd_wext_connect(rdev, wdev);
}

int cfg80211_mgd_wext_giwessid(net_device* dev, iw_request_info*, iw_point* data, char* ssid)
{
    wireless_dev* wdev = wdev_of(dev);
    if (WARN_ON(wdev->iftype != NL80211_IFTYPE_STATION))
        return -EINVAL;
    data->flags = 0;
    mutex_guard g(&wdev->mtx);
    if (wdev->current_bss) {
        const u8* ie = ieee80211_bss_get_ie(wdev->current_bss, WLAN_EID_SSID);
        if (ie) {
            data->flags = 1;
            data->length = min((int)ie[1], IEEE80211_MAX_SSID_LEN);
            memcpy(ssid, ie + 2, data->length);
        }
    } else if (wdev->wext.connect.ssid && wdev->wext.connect.ssid_len) {
        data->flags = 1;
        data->length = wdev->wext.connect.ssid_len;
        memcpy(ssid, wdev->wext.connect.ssid, data->length);
    }
    return 0;
}

int cfg80211_mgd_wext_siwap(net_device* dev, iw_request_info*, sockaddr* ap_addr, char*)
{
    wireless_dev* wdev = wdev_of(dev);
    cfg80211_registered_device* rdev = wiphy_to_dev(wdev->wiphy);
    u8* bssid = reinterpret_cast<u8*>(ap_addr->sa_data);
    if (WARN_ON(wdev->iftype != NL80211_IFTYPE_STATION))
        return -EINVAL;
    if (ap_addr->sa_family != 1)
        return -EINVAL;
    if (is_zero_ether_addr(bssid) || is_broadcast_ether_addr(bssid))
        bssid = nullptr;

    station_locks locks(rdev, wdev);
    if (wdev->sme_state != CFG80211_SME_IDLE) {
        if (!bssid && !wdev->wext.connect.bssid)
            return 0;
        if (bssid && wdev->wext.connect.bssid && ether_addr_equal(bssid, wdev->wext.connect.bssid))
            return 0;
        int err = __cfg80211_disconnect(rdev, dev, WLAN_REASON_DEAUTH_LEAVING, false);
        if (err)
            return err;
    }
    if (bssid) {
        memcpy(wdev->wext.bssid, bssid, ETH_ALEN);
        wdev->wext.connect.bssid = wdev->wext.bssid;
    } else {
        wdev->wext.connect.bssid = nullptr;
    }
    return cfg80211_mgd_wext_connect(rdev, wdev);
}

int cfg80211_mgd_wext_giwap(net_device* dev, iw_request_info*, sockaddr* ap_addr, char*)
{
    wireless_dev* wdev = wdev_of(dev);
    if (WARN_ON(wdev->iftype != NL80211_IFTYPE_STATION))
        return -EINVAL;
    ap_addr->sa_family = 1;
    mutex_guard g(&wdev->mtx);
    if (wdev->current_bss)
        memcpy(ap_addr->sa_data, wdev->current_bss->bssid, ETH_ALEN);
    else
        memset(ap_addr->sa_data, 0, ETH_ALEN);
    return 0;
}

int cfg80211_wext_siwgenie(net_device* dev, iw_request_info*, iw_point* data, char* extra)
{
    wireless_dev* wdev = wdev_of(dev);
    cfg80211_registered_device* rdev = wiphy_to_dev(wdev->wiphy);
    u8* ie = reinterpret_cast<u8*>(extra);
    int ie_len = data->length;
    if (wdev->iftype != NL80211_IFTYPE_STATION)
        return -EOPNOTSUPP;
    if (!ie_len)
        ie = nullptr;

    mutex_guard g(&wdev->mtx);
    if ((size_t)ie_len == wdev->wext.ie_len && (ie_len == 0 || memcmp(wdev->wext.ie, ie, ie_len) == 0))
        return 0;
    if (ie_len) {
        ie = (u8*)kmemdup(extra, ie_len, GFP_KERNEL);
        if (!ie)
            return -ENOMEM;
    }
    kfree(wdev->wext.ie);
    wdev->wext.ie = ie;
    wdev->wext.ie_len = ie_len;
    if (wdev->sme_state != CFG80211_SME_IDLE)
        return __cfg80211_disconnect(rdev, dev, WLAN_REASON_DEAUTH_LEAVING, false);
    // No reconnect: the IEs take effect with the next connection.
    return 0;
}

int cfg80211_wext_siwmlme(net_device* dev, iw_request_info*, iw_point* data, char* extra)
{
    wireless_dev* wdev = wdev_of(dev);
    auto* mlme = reinterpret_cast<iw_mlme*>(extra);
    if (!wdev)
        return -EOPNOTSUPP;
    cfg80211_registered_device* rdev = wiphy_to_dev(wdev->wiphy);
    (void)data;
    if (wdev->iftype != NL80211_IFTYPE_STATION)
        return -EINVAL;
    if (mlme->addr.sa_family != 1)
        return -EINVAL;
    mutex_guard g(&wdev->mtx);
    switch (mlme->cmd) {
    case IW_MLME_DEAUTH:
    case IW_MLME_DISASSOC:
        return __cfg80211_disconnect(rdev, dev, mlme->reason_code, true);
    default:
        return -EOPNOTSUPP;
    }
}

int cfg80211_wext_siwauth(net_device* dev, iw_request_info*, iw_param* data, char*)
{
    wireless_dev* wdev = wdev_of(dev);
    if (wdev->iftype != NL80211_IFTYPE_STATION)
        return -EOPNOTSUPP;
    switch (data->flags & IW_AUTH_INDEX) {
    case IW_AUTH_PRIVACY_INVOKED:
        wdev->wext.connect.privacy = data->value;
        return 0;
    case IW_AUTH_WPA_VERSION:
        return set_auth_wpa_version(wdev, data->value);
    case IW_AUTH_CIPHER_GROUP:
        return set_cipher_group(wdev, data->value);
    case IW_AUTH_KEY_MGMT:
        return set_key_mgt(wdev, data->value);
    case IW_AUTH_CIPHER_PAIRWISE:
        return set_cipher_pairwise(wdev, data->value);
    case IW_AUTH_80211_AUTH_ALG:
        return set_auth_alg(wdev, data->value);
    case IW_AUTH_WPA_ENABLED:
    case IW_AUTH_RX_UNENCRYPTED_EAPOL:
    case IW_AUTH_DROP_UNENCRYPTED:
    case IW_AUTH_MFP:
        return 0;
    default:
        return -EOPNOTSUPP;
    }
}

int cfg80211_wext_giwauth(net_device*, iw_request_info*, iw_param*, char*) { return -EOPNOTSUPP; }

int __cfg80211_set_encryption(cfg80211_registered_device* rdev, net_device* dev, bool pairwise, const u8* addr,
                              bool remove, bool tx_key, int idx, key_settings* params)
{
    wireless_dev* wdev = wdev_of(dev);
    int err, i;
    bool rejoin = false;

    if (pairwise && !addr)
        return -EINVAL;
    if (!wdev->wext.keys) {
        wdev->wext.keys = (connect_keys*)kzalloc(sizeof(connect_keys), GFP_KERNEL);
        if (!wdev->wext.keys)
            return -ENOMEM;
        for (i = 0; i < 6; i++)
            wdev->wext.keys->params[i].key = wdev->wext.keys->data[i];
    }
    if (wdev->iftype != NL80211_IFTYPE_ADHOC && wdev->iftype != NL80211_IFTYPE_STATION)
        return -EOPNOTSUPP;

    if (params->cipher == WLAN_CIPHER_SUITE_AES_CMAC) {
        if (!wdev->current_bss)
            return -ENOLINK;
        if (!rdev->ops->set_default_mgmt_key)
            return -EOPNOTSUPP;
        if (idx < 4 || idx > 5)
            return -EINVAL;
    } else if (idx < 0 || idx > 3) {
        return -EINVAL;
    }

    if (remove) {
        err = 0;
        if (wdev->current_bss) {
            // Removing the default key of an IBSS means leaving and
            // joining again without it.
            if (idx == wdev->wext.default_key && wdev->iftype == NL80211_IFTYPE_ADHOC) {
                __cfg80211_leave_ibss(rdev, wdev->netdev, true);
                rejoin = true;
            }
            if (!pairwise && addr && !(rdev->wiphy.flags & WIPHY_FLAG_IBSS_RSN))
                err = -ENOENT;
            else
                err = rdev->ops->del_key(&rdev->wiphy, dev, idx, pairwise, addr);
        }
        wdev->wext.connect.privacy = false;
        // Keys that were never there may be deleted.
        if (err == -ENOENT)
            err = 0;
        if (!err) {
            if (!addr) {
                wdev->wext.keys->params[idx].key_len = 0;
                wdev->wext.keys->params[idx].cipher = 0;
            }
            if (idx == wdev->wext.default_key)
                wdev->wext.default_key = -1;
            else if (idx == wdev->wext.default_mgmt_key)
                wdev->wext.default_mgmt_key = -1;
        }
        if (!err && rejoin)
            err = cfg80211_ibss_wext_join(rdev, wdev);
        return err;
    }

    if (addr)
        tx_key = false;
    if (cfg80211_validate_key_settings(rdev, params, idx, pairwise, addr))
        return -EINVAL;

    err = 0;
    if (wdev->current_bss)
        err = rdev->ops->add_key(&rdev->wiphy, dev, idx, pairwise, addr, params);
    if (err)
        return err;
    if (addr)
        return 0;

    wdev->wext.keys->params[idx] = *params;
    memcpy(wdev->wext.keys->data[idx], params->key, params->key_len);
    wdev->wext.keys->params[idx].key = wdev->wext.keys->data[idx];
    // No receive counter is kept with a stored key.
    wdev->wext.keys->params[idx].seq = nullptr;
    wdev->wext.keys->params[idx].seq_len = 0;

    if ((params->cipher == WLAN_CIPHER_SUITE_WEP40 || params->cipher == WLAN_CIPHER_SUITE_WEP104) &&
        (tx_key || (!addr && wdev->wext.default_key == -1))) {
        if (wdev->current_bss) {
            if (wdev->iftype == NL80211_IFTYPE_ADHOC && wdev->wext.default_key == -1) {
                __cfg80211_leave_ibss(rdev, wdev->netdev, true);
                rejoin = true;
            }
            err = rdev->ops->set_default_key(&rdev->wiphy, dev, idx, true, true);
        }
        if (!err) {
            wdev->wext.default_key = idx;
            if (rejoin)
                err = cfg80211_ibss_wext_join(rdev, wdev);
        }
        return err;
    }

    if (params->cipher == WLAN_CIPHER_SUITE_AES_CMAC && (tx_key || (!addr && wdev->wext.default_mgmt_key == -1))) {
        if (wdev->current_bss)
            err = rdev->ops->set_default_mgmt_key(&rdev->wiphy, dev, idx);
        if (!err)
            wdev->wext.default_mgmt_key = idx;
        return err;
    }
    return 0;
}

static int set_encryption(cfg80211_registered_device* rdev, net_device* dev, bool pairwise, const u8* addr,
                          bool remove, bool tx_key, int idx, key_settings* params)
{
    wireless_dev* wdev = wdev_of(dev);
    mutex_lock(&rdev->devlist_mtx);
    mutex_lock(&wdev->mtx);
    int err = __cfg80211_set_encryption(rdev, dev, pairwise, addr, remove, tx_key, idx, params);
    mutex_unlock(&wdev->mtx);
    mutex_unlock(&rdev->devlist_mtx);
    return err;
}

int cfg80211_wext_siwencode(net_device* dev, iw_request_info*, iw_point* erq, char* keybuf)
{
    wireless_dev* wdev = wdev_of(dev);
    cfg80211_registered_device* rdev = wiphy_to_dev(wdev->wiphy);
    key_settings params;
    bool remove = false;
    if (wdev->iftype != NL80211_IFTYPE_STATION && wdev->iftype != NL80211_IFTYPE_ADHOC)
        return -EOPNOTSUPP;
    if (!rdev->ops->del_key || !rdev->ops->add_key || !rdev->ops->set_default_key)
        return -EOPNOTSUPP;
    int idx = encode_index(wdev, erq->flags);
    if (idx < 0)
        return idx;

    if (erq->flags & IW_ENCODE_DISABLED) {
        remove = true;
    } else if (erq->length == 0) {
        // Only select the default key.
        int err = 0;
        mutex_guard g(&wdev->mtx);
        if (wdev->current_bss)
            err = rdev->ops->set_default_key(&rdev->wiphy, dev, idx, true, true);
        if (!err)
            wdev->wext.default_key = idx;
        return err;
    }

    memset(&params, 0, sizeof(params));
    params.key = reinterpret_cast<u8*>(keybuf);
    params.key_len = erq->length;
    if (erq->length == 5)
        params.cipher = WLAN_CIPHER_SUITE_WEP40;
    else if (erq->length == 13)
        params.cipher = WLAN_CIPHER_SUITE_WEP104;
    else if (!remove)
        return -EINVAL;
    return set_encryption(rdev, dev, false, nullptr, remove, wdev->wext.default_key == -1, idx, &params);
}

int cfg80211_wext_siwencodeext(net_device* dev, iw_request_info*, iw_point* erq, char* extra)
{
    wireless_dev* wdev = wdev_of(dev);
    cfg80211_registered_device* rdev = wiphy_to_dev(wdev->wiphy);
    auto* ext = reinterpret_cast<iw_encode_ext*>(extra);
    const u8* addr;
    int idx;
    bool remove = false;
    key_settings params;
    u32 cipher;

    if (wdev->iftype != NL80211_IFTYPE_STATION && wdev->iftype != NL80211_IFTYPE_ADHOC)
        return -EOPNOTSUPP;
    if (!rdev->ops->del_key || !rdev->ops->add_key || !rdev->ops->set_default_key)
        return -EOPNOTSUPP;

    switch (ext->alg) {
    case IW_ENCODE_ALG_NONE:
        remove = true;
        cipher = 0;
        break;
    case IW_ENCODE_ALG_WEP:
        if (ext->key_len == 5)
            cipher = WLAN_CIPHER_SUITE_WEP40;
        else if (ext->key_len == 13)
            cipher = WLAN_CIPHER_SUITE_WEP104;
        else
            return -EINVAL;
        break;
    case IW_ENCODE_ALG_TKIP:
        cipher = WLAN_CIPHER_SUITE_TKIP;
        break;
    case IW_ENCODE_ALG_CCMP:
        cipher = WLAN_CIPHER_SUITE_CCMP;
        break;
    case IW_ENCODE_ALG_AES_CMAC:
        cipher = WLAN_CIPHER_SUITE_AES_CMAC;
        break;
    default:
        return -EOPNOTSUPP;
    }
    if (erq->flags & IW_ENCODE_DISABLED)
        remove = true;

    idx = erq->flags & IW_ENCODE_INDEX;
    if (cipher == WLAN_CIPHER_SUITE_AES_CMAC) {
        if (idx < 4 || idx > 5) {
            idx = wdev->wext.default_mgmt_key;
            if (idx < 0)
                return -EINVAL;
        } else {
            idx--;
        }
    } else {
        if (idx < 1 || idx > 4) {
            idx = wdev->wext.default_key;
            if (idx < 0)
                return -EINVAL;
        } else {
            idx--;
        }
    }

    addr = reinterpret_cast<u8*>(ext->addr.sa_data);
    if (is_broadcast_ether_addr(addr))
        addr = nullptr;

    memset(&params, 0, sizeof(params));
    params.key = ext->key;
    params.key_len = ext->key_len;
    params.cipher = cipher;
    if (ext->ext_flags & IW_ENCODE_EXT_RX_SEQ_VALID) {
        params.seq = ext->rx_seq;
        params.seq_len = 6;
    }
    return set_encryption(rdev, dev, !(ext->ext_flags & IW_ENCODE_EXT_GROUP_KEY), addr, remove,
                          ext->ext_flags & IW_ENCODE_EXT_SET_TX_KEY, idx, &params);
}

int cfg80211_wext_giwencode(net_device* dev, iw_request_info*, iw_point* erq, char* keybuf)
{
    wireless_dev* wdev = wdev_of(dev);
    if (wdev->iftype != NL80211_IFTYPE_STATION && wdev->iftype != NL80211_IFTYPE_ADHOC)
        return -EOPNOTSUPP;
    int idx = erq->flags & IW_ENCODE_INDEX;
    if (idx == 0) {
        idx = wdev->wext.default_key;
        if (idx < 0)
            idx = 0;
    } else if (idx < 1 || idx > 4) {
        return -EINVAL;
    } else {
        idx--;
    }
    erq->flags = idx + 1;
    if (!wdev->wext.keys || !wdev->wext.keys->params[idx].cipher) {
        erq->flags |= IW_ENCODE_DISABLED;
        erq->length = 0;
        return 0;
    }
    erq->length = min((size_t)erq->length, (size_t)wdev->wext.keys->params[idx].key_len);
    memcpy(keybuf, wdev->wext.keys->params[idx].key, erq->length);
    erq->flags |= IW_ENCODE_ENABLED;
    return 0;
}

int cfg80211_wext_siwpmksa(net_device* dev, iw_request_info*, iw_point*, char* extra)
{
    wireless_dev* wdev = wdev_of(dev);
    cfg80211_registered_device* rdev = wiphy_to_dev(wdev->wiphy);
    pmksa_entry cfg_pmksa;
    auto* pmksa = reinterpret_cast<iw_pmksa*>(extra);
    if (wdev->iftype != NL80211_IFTYPE_STATION)
        return -EINVAL;
    memset(&cfg_pmksa, 0, sizeof(cfg_pmksa));
    cfg_pmksa.bssid = reinterpret_cast<u8*>(pmksa->bssid.sa_data);
    cfg_pmksa.pmkid = pmksa->pmkid;
    switch (pmksa->cmd) {
    case IW_PMKSA_ADD:
        if (!rdev->ops->set_pmksa)
            return -EOPNOTSUPP;
        return rdev->ops->set_pmksa(&rdev->wiphy, dev, &cfg_pmksa);
    case IW_PMKSA_REMOVE:
        if (!rdev->ops->del_pmksa)
            return -EOPNOTSUPP;
        return rdev->ops->del_pmksa(&rdev->wiphy, dev, &cfg_pmksa);
    case IW_PMKSA_FLUSH:
        if (!rdev->ops->flush_pmksa)
            return -EOPNOTSUPP;
        return rdev->ops->flush_pmksa(&rdev->wiphy, dev);
    default:
        return -EOPNOTSUPP;
    }
}
}
