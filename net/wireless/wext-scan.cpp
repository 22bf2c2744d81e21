// Scans through wireless extensions: starting one from the set-scan
// request and rendering the BSS table as the event stream of get-scan.
#include "core.h"

#include <net/net_namespace.h>

#include <drelm/errno.h>
#include <drelm/jiffies.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>

namespace {

char* ieee80211_scan_add_ies(iw_request_info* info, const bss_ie_block* ies, char* current_ev, char* end_buf)
{
    if (!ies)
        return current_ev;
    const u8* pos = ies->data;
    const u8* end = pos + ies->len;
    // Whole elements in pieces below the generic-IE limit.
    while (end - pos > IW_GENERIC_IE_MAX) {
        const u8* next = pos + 2 + pos[1];
        while (next + 2 + next[1] - pos < IW_GENERIC_IE_MAX)
            next = next + 2 + next[1];
        iw_event iwe = {};
        iwe.cmd = IWEVGENIE;
        iwe.u.data.length = next - pos;
        current_ev = iwe_stream_add_point(info, current_ev, end_buf, &iwe, (const char*)pos);
        pos = next;
    }
    if (end > pos) {
        iw_event iwe = {};
        iwe.cmd = IWEVGENIE;
        iwe.u.data.length = end - pos;
        current_ev = iwe_stream_add_point(info, current_ev, end_buf, &iwe, (const char*)pos);
    }
    return current_ev;
}

void add_custom(iw_request_info* info, char** current_ev, char* end_buf, const char* text)
{
    iw_event iwe = {};
    iwe.cmd = IWEVCUSTOM;
    iwe.u.data.length = strlen(text);
    *current_ev = iwe_stream_add_point(info, *current_ev, end_buf, &iwe, text);
}

char* ieee80211_bss(wiphy* wiphy, iw_request_info* info, cfg80211_bss_entry* bss, char* current_ev,
                    char* end_buf)
{
    iw_event iwe;
    bool ismesh = false;

    memset(&iwe, 0, sizeof(iwe));
    iwe.cmd = SIOCGIWAP;
    iwe.u.ap_addr.sa_family = 1;
    memcpy(iwe.u.ap_addr.sa_data, bss->pub.bssid, ETH_ALEN);
    current_ev = iwe_stream_add_event(info, current_ev, end_buf, &iwe, IW_EV_ADDR_LEN);

    memset(&iwe, 0, sizeof(iwe));
    iwe.cmd = SIOCGIWFREQ;
    iwe.u.freq.m = ieee80211_frequency_to_channel(bss->pub.channel->center_freq);
    iwe.u.freq.e = 0;
    current_ev = iwe_stream_add_event(info, current_ev, end_buf, &iwe, IW_EV_FREQ_LEN);

    memset(&iwe, 0, sizeof(iwe));
    iwe.cmd = SIOCGIWFREQ;
    iwe.u.freq.m = bss->pub.channel->center_freq;
    iwe.u.freq.e = 6;
    current_ev = iwe_stream_add_event(info, current_ev, end_buf, &iwe, IW_EV_FREQ_LEN);

    if (wiphy->signal_type != CFG80211_SIGNAL_TYPE_NONE) {
        memset(&iwe, 0, sizeof(iwe));
        iwe.cmd = IWEVQUAL;
        iwe.u.qual.updated = IW_QUAL_LEVEL_UPDATED | IW_QUAL_NOISE_INVALID | IW_QUAL_QUAL_UPDATED;
        switch (wiphy->signal_type) {
        case CFG80211_SIGNAL_TYPE_MBM: {
            int sig = bss->pub.signal / 100;
            iwe.u.qual.level = sig;
            iwe.u.qual.updated |= IW_QUAL_DBM;
            if (sig < -110)
                sig = -110;
            else if (sig > -40)
                sig = -40;
            iwe.u.qual.qual = sig + 110;
            break;
        }
        case CFG80211_SIGNAL_TYPE_UNSPEC:
            iwe.u.qual.level = bss->pub.signal;
            iwe.u.qual.qual = bss->pub.signal;
            break;
        default:
            break;
        }
        current_ev = iwe_stream_add_event(info, current_ev, end_buf, &iwe, IW_EV_QUAL_LEN);
    }

    memset(&iwe, 0, sizeof(iwe));
    iwe.cmd = SIOCGIWENCODE;
    iwe.u.data.flags = (bss->pub.capability & WLAN_CAPABILITY_PRIVACY) ? IW_ENCODE_ENABLED | IW_ENCODE_NOKEY
                                                                        : IW_ENCODE_DISABLED;
    iwe.u.data.length = 0;
    current_ev = iwe_stream_add_point(info, current_ev, end_buf, &iwe, "");

    const bss_ie_block* ies = rcu_dereference(bss->pub.ies);
    int rem = ies ? ies->len : 0;
    const u8* ie = ies ? ies->data : nullptr;
    while (rem >= 2) {
        // Stop at an element that runs past the end.
        if (ie[1] > rem - 2)
            break;
        switch (ie[0]) {
        case WLAN_EID_SSID:
        case WLAN_EID_MESH_ID:
            if (ie[0] == WLAN_EID_MESH_ID)
                ismesh = true;
            memset(&iwe, 0, sizeof(iwe));
            iwe.cmd = SIOCGIWESSID;
            iwe.u.data.length = ie[1];
            iwe.u.data.flags = 1;
            current_ev = iwe_stream_add_point(info, current_ev, end_buf, &iwe, (const char*)ie + 2);
            break;
        case WLAN_EID_MESH_CONFIG:
            ismesh = true;
            if (ie[1] != 7)
                break;
            {
                char* buf = (char*)kmalloc(64, GFP_ATOMIC);
                if (!buf)
                    break;
                static const char* const fmts[] = {
                    "Mesh Network Path Selection Protocol ID: 0x%02X", "Path Selection Metric ID: 0x%02X",
                    "Congestion Control Mode ID: 0x%02X", "Synchronization ID: 0x%02X",
                    "Authentication ID: 0x%02X", "Formation Info: 0x%02X", "Capabilities: 0x%02X",
                };
                for (int i = 0; i < 7; i++) {
                    snprintf(buf, 64, fmts[i], ie[2 + i]);
                    add_custom(info, &current_ev, end_buf, buf);
                }
                kfree(buf);
            }
            break;
        case WLAN_EID_SUPP_RATES:
        case WLAN_EID_EXT_SUPP_RATES: {
            char* p = current_ev + iwe_stream_lcp_len(info);
            memset(&iwe, 0, sizeof(iwe));
            iwe.cmd = SIOCGIWRATE;
            iwe.u.bitrate.fixed = iwe.u.bitrate.disabled = 0;
            for (int i = 0; i < ie[1]; i++) {
                iwe.u.bitrate.value = ((ie[i + 2] & 0x7f) * 500000);
                p = iwe_stream_add_value(info, current_ev, p, end_buf, &iwe, IW_EV_PARAM_LEN);
            }
            if (p != current_ev + iwe_stream_lcp_len(info))
                current_ev = p;
            break;
        }
        default:
            break;
        }
        rem -= ie[1] + 2;
        ie += ie[1] + 2;
    }

    if (bss->pub.capability & (WLAN_CAPABILITY_ESS | WLAN_CAPABILITY_IBSS) || ismesh) {
        memset(&iwe, 0, sizeof(iwe));
        iwe.cmd = SIOCGIWMODE;
        if (ismesh)
            iwe.u.mode = IW_MODE_MESH;
        else if (bss->pub.capability & WLAN_CAPABILITY_ESS)
            iwe.u.mode = IW_MODE_MASTER;
        else
            iwe.u.mode = IW_MODE_ADHOC;
        current_ev = iwe_stream_add_event(info, current_ev, end_buf, &iwe, IW_EV_UINT_LEN);
    }

    char* buf = (char*)kmalloc(31, GFP_ATOMIC);
    if (buf) {
        snprintf(buf, 31, "tsf=%016llx", (unsigned long long)(ies ? ies->tsf : 0));
        add_custom(info, &current_ev, end_buf, buf);
        unsigned long now = jiffies;
        unsigned long age = now >= bss->ts ? now - bss->ts : now + 0x3fffffff - bss->ts;
        snprintf(buf, 31, " Last beacon: %ums ago", jiffies_to_msecs(age));
        add_custom(info, &current_ev, end_buf, buf);
        kfree(buf);
    }

    return ieee80211_scan_add_ies(info, ies, current_ev, end_buf);
}

int ieee80211_scan_results(cfg80211_registered_device* dev, iw_request_info* info, char* buf, size_t len)
{
    char* current_ev = buf;
    char* end_buf = buf + len;
    spin_lock_bh(&dev->bss_lock);
    cfg80211_bss_expire(dev);
    for (cfg80211_bss_entry* bss : list_entries(&dev->bss_list, &cfg80211_bss_entry::list)) {
        if (end_buf - current_ev <= IW_EV_ADDR_LEN) {
            spin_unlock_bh(&dev->bss_lock);
            return -E2BIG;
        }
        current_ev = ieee80211_bss(&dev->wiphy, info, bss, current_ev, end_buf);
    }
    spin_unlock_bh(&dev->bss_lock);
    return current_ev - buf;
}

}  // namespace

extern "C" {

int cfg80211_wext_siwscan(net_device* dev, iw_request_info*, union iwreq_data* wrqu, char* extra)
{
    if (!netif_running(dev))
        return -ENETDOWN;
    wireless_dev* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);

    iw_scan_req* wreq = nullptr;
    if (wrqu->data.length == sizeof(iw_scan_req))
        wreq = (iw_scan_req*)extra;

    cfg80211_registered_device* rdev = cfg80211_get_dev_from_ifindex(dev_net(dev), dev->ifindex);
    if (IS_ERR(rdev))
        return PTR_ERR(rdev);

    int err = 0;
    scan_request* creq = nullptr;
    wiphy* wiphy = &rdev->wiphy;
    int n_channels = 0;

    mutex_lock(&rdev->sched_scan_mtx);
    if (rdev->scan_req) {
        err = -EBUSY;
        goto out;
    }

    if (wreq && wreq->num_channels) {
        n_channels = wreq->num_channels;
    } else {
        for (int band = 0; band < IEEE80211_NUM_BANDS; band++)
            if (wiphy->bands[band])
                n_channels += wiphy->bands[band]->n_channels;
    }

    creq = (scan_request*)kzalloc(
        sizeof(*creq) + sizeof(cfg80211_ssid) + n_channels * sizeof(void*), GFP_ATOMIC);
    if (!creq) {
        err = -ENOMEM;
        goto out;
    }
    creq->wiphy = wiphy;
    creq->wdev = wdev;
    // One SSID, empty at first, after the channel pointers.
    creq->ssids = (cfg80211_ssid*)(creq->channels + n_channels);
    creq->n_channels = n_channels;
    creq->n_ssids = 1;
    creq->scan_start = jiffies;

    {
        int i = 0;
        for (int band = 0; band < IEEE80211_NUM_BANDS; band++) {
            if (!wiphy->bands[band])
                continue;
            for (int j = 0; j < wiphy->bands[band]->n_channels; j++) {
                wiphy_channel* chan = &wiphy->bands[band]->channels[j];
                if (chan->flags & IEEE80211_CHAN_DISABLED)
                    continue;
                if (wreq && wreq->num_channels) {
                    bool found = false;
                    for (int k = 0; k < wreq->num_channels && k < IW_MAX_FREQUENCIES; k++) {
                        int wiphy_freq = wiphy->bands[band]->channels[j].center_freq;
                        int wext_freq = cfg80211_wext_freq(wiphy, &wreq->channel_list[k]);
                        if (wext_freq == wiphy_freq) {
                            found = true;
                            break;
                        }
                    }
                    if (!found)
                        continue;
                }
                // The record may list more channels than there is room for.
                if (i >= n_channels)
                    break;
                creq->channels[i++] = chan;
            }
        }
        if (!i) {
            err = -EINVAL;
            goto out;
        }
        creq->n_channels = i;
    }

    if (wreq) {
        if (wrqu->data.flags & IW_SCAN_THIS_ESSID) {
            if (wreq->essid_len > IEEE80211_MAX_SSID_LEN) {
                err = -EINVAL;
                goto out;
            }
            memcpy(creq->ssids[0].ssid, wreq->essid, wreq->essid_len);
            creq->ssids[0].ssid_len = wreq->essid_len;
        }
        if (wreq->scan_type == IW_SCAN_TYPE_PASSIVE)
            creq->n_ssids = 0;
    }

    for (int i = 0; i < IEEE80211_NUM_BANDS; i++)
        if (wiphy->bands[i])
            creq->rates[i] = wiphy->bands[i]->n_bitrates >= 32 ? 0xffffffffu
                                                               : (1u << wiphy->bands[i]->n_bitrates) - 1;

    rdev->scan_req = creq;
    err = rdev->ops->scan(wiphy, creq);
    if (err) {
        rdev->scan_req = nullptr;
    } else {
        nl80211_send_scan_start(rdev, dev->ieee80211_ptr ? wdev : nullptr);
        // The request belongs to the driver now.
        creq = nullptr;
        dev_hold(dev);
    }
out:
    mutex_unlock(&rdev->sched_scan_mtx);
    kfree(creq);
    cfg80211_unlock_rdev(rdev);
    return err;
}

int cfg80211_wext_giwscan(net_device* dev, iw_request_info* info, iw_point* data, char* extra)
{
    if (!netif_running(dev))
        return -ENETDOWN;
    cfg80211_registered_device* rdev = cfg80211_get_dev_from_ifindex(dev_net(dev), dev->ifindex);
    if (IS_ERR(rdev))
        return PTR_ERR(rdev);

    int res;
    if (rdev->scan_req) {
        res = -EAGAIN;
        goto out;
    }
    res = ieee80211_scan_results(rdev, info, extra, data->length);
    data->length = 0;
    if (res >= 0) {
        data->length = res;
        res = 0;
    }
out:
    cfg80211_unlock_rdev(rdev);
    return res;
}
}
