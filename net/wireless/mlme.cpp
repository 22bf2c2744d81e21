// The station MLME: authenticate, associate, deauthenticate and
// disassociate requests turned into driver calls, the driver's reports of
// those frames fed to user space and the connection manager, management
// frame registrations and transmission, and the other driver reports
// (MIC failures, stations, connection quality, radar).
#include "core.h"

#include <drelm/errno.h>
#include <drelm/jiffies.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>

namespace {

struct mgmt_registration {
    list_head list;
    u32 nlportid;
    int match_len;
    u16 frame_type;
    u8 match[];
};

wireless_dev* wdev_of(net_device* dev) { return static_cast<wireless_dev*>(dev->ieee80211_ptr); }

void cfg80211_unhold_and_put_current(wireless_dev* wdev)
{
    if (!wdev->current_bss)
        return;
    cfg80211_unhold_bss(bss_from_pub(wdev->current_bss));
    cfg80211_put_bss(wdev->wiphy, wdev->current_bss);
    wdev->current_bss = nullptr;
}

}  // namespace

extern "C" {

void cfg80211_send_rx_auth(net_device* dev, const u8* buf, size_t len)
{
    wireless_dev* wdev = wdev_of(dev);
    cfg80211_registered_device* rdev = wiphy_to_dev(wdev->wiphy);
    mutex_guard g(&wdev->mtx);
    nl80211_send_rx_auth(rdev, dev, buf, len, GFP_KERNEL);
    cfg80211_sme_rx_auth(dev, buf, len);
}

void cfg80211_send_rx_assoc(net_device* dev, cfg80211_bss* bss, const u8* buf, size_t len)
{
    wireless_dev* wdev = wdev_of(dev);
    cfg80211_registered_device* rdev = wiphy_to_dev(wdev->wiphy);
    mutex_guard g(&wdev->mtx);

    const auto* mgmt = reinterpret_cast<const ieee80211_mgmt*>(buf);
    constexpr size_t ies = offsetof(ieee80211_mgmt, u.assoc_resp.variable);
    if (len < ies) {
        cfg80211_put_bss(wdev->wiphy, bss);
        return;
    }
    u16 status_code = le16_to_cpu(mgmt->u.assoc_resp.status_code);
    // A refused reassociation the connection manager retries as a plain
    // association is not reported.
    if (status_code != WLAN_STATUS_SUCCESS && wdev->conn && cfg80211_sme_failed_reassoc(wdev)) {
        cfg80211_put_bss(wdev->wiphy, bss);
        return;
    }
    nl80211_send_rx_assoc(rdev, dev, buf, len, GFP_KERNEL);
    if (status_code != WLAN_STATUS_SUCCESS && wdev->conn) {
        cfg80211_sme_failed_assoc(wdev);
        cfg80211_put_bss(wdev->wiphy, bss);
        return;
    }
    if (!wdev->conn && wdev->sme_state == CFG80211_SME_IDLE)
        wdev->sme_state = CFG80211_SME_CONNECTING;
    __cfg80211_connect_result(dev, mgmt->bssid, nullptr, 0, mgmt->u.assoc_resp.variable, len - ies, status_code,
                              status_code == WLAN_STATUS_SUCCESS, bss);
}

void __cfg80211_send_deauth(net_device* dev, const u8* buf, size_t len)
{
    wireless_dev* wdev = wdev_of(dev);
    cfg80211_registered_device* rdev = wiphy_to_dev(wdev->wiphy);
    const auto* mgmt = reinterpret_cast<const ieee80211_mgmt*>(buf);
    if (len < offsetof(ieee80211_mgmt, u) + sizeof(mgmt->u.deauth))
        return;
    const u8* bssid = mgmt->bssid;
    bool was_current = false;
    if (wdev->current_bss && ether_addr_equal(wdev->current_bss->bssid, bssid)) {
        cfg80211_unhold_and_put_current(wdev);
        was_current = true;
    }
    nl80211_send_deauth(rdev, dev, buf, len, GFP_KERNEL);

    if (wdev->sme_state == CFG80211_SME_CONNECTED && was_current) {
        u16 reason_code = le16_to_cpu(mgmt->u.deauth.reason_code);
        bool from_ap = !ether_addr_equal(mgmt->sa, dev->dev_addr);
        __cfg80211_disconnected(dev, nullptr, 0, reason_code, from_ap);
    } else if (wdev->sme_state == CFG80211_SME_CONNECTING) {
        __cfg80211_connect_result(dev, bssid, nullptr, 0, nullptr, 0, WLAN_STATUS_UNSPECIFIED_FAILURE, false, nullptr);
    }
}

void cfg80211_send_deauth(net_device* dev, const u8* buf, size_t len)
{
    wireless_dev* wdev = wdev_of(dev);
    mutex_guard g(&wdev->mtx);
    __cfg80211_send_deauth(dev, buf, len);
}

void __cfg80211_send_disassoc(net_device* dev, const u8* buf, size_t len)
{
    wireless_dev* wdev = wdev_of(dev);
    cfg80211_registered_device* rdev = wiphy_to_dev(wdev->wiphy);
    const auto* mgmt = reinterpret_cast<const ieee80211_mgmt*>(buf);
    if (len < offsetof(ieee80211_mgmt, u) + sizeof(mgmt->u.disassoc))
        return;
    nl80211_send_disassoc(rdev, dev, buf, len, GFP_KERNEL);
    if (wdev->sme_state != CFG80211_SME_CONNECTED)
        return;
    const u8* bssid = mgmt->bssid;
    if (wdev->current_bss && ether_addr_equal(wdev->current_bss->bssid, bssid)) {
        cfg80211_sme_disassoc(dev, bss_from_pub(wdev->current_bss));
        cfg80211_unhold_and_put_current(wdev);
    } else {
        WARN_ON(1);
    }
    u16 reason_code = le16_to_cpu(mgmt->u.disassoc.reason_code);
    bool from_ap = !ether_addr_equal(mgmt->sa, dev->dev_addr);
    __cfg80211_disconnected(dev, nullptr, 0, reason_code, from_ap);
}

void cfg80211_send_disassoc(net_device* dev, const u8* buf, size_t len)
{
    wireless_dev* wdev = wdev_of(dev);
    mutex_guard g(&wdev->mtx);
    __cfg80211_send_disassoc(dev, buf, len);
}

void cfg80211_send_unprot_deauth(net_device* dev, const u8* buf, size_t len)
{
    cfg80211_registered_device* rdev = wiphy_to_dev(wdev_of(dev)->wiphy);
    nl80211_send_unprot_deauth(rdev, dev, buf, len, GFP_ATOMIC);
}

void cfg80211_send_unprot_disassoc(net_device* dev, const u8* buf, size_t len)
{
    cfg80211_registered_device* rdev = wiphy_to_dev(wdev_of(dev)->wiphy);
    nl80211_send_unprot_disassoc(rdev, dev, buf, len, GFP_ATOMIC);
}

void cfg80211_send_auth_timeout(net_device* dev, const u8* addr)
{
    wireless_dev* wdev = wdev_of(dev);
    cfg80211_registered_device* rdev = wiphy_to_dev(wdev->wiphy);
    mutex_guard g(&wdev->mtx);
    nl80211_send_auth_timeout(rdev, dev, addr, GFP_KERNEL);
    if (wdev->sme_state == CFG80211_SME_CONNECTING)
        __cfg80211_connect_result(dev, addr, nullptr, 0, nullptr, 0, WLAN_STATUS_UNSPECIFIED_FAILURE, false, nullptr);
}

void cfg80211_send_assoc_timeout(net_device* dev, const u8* addr)
{
    wireless_dev* wdev = wdev_of(dev);
    cfg80211_registered_device* rdev = wiphy_to_dev(wdev->wiphy);
    mutex_guard g(&wdev->mtx);
    nl80211_send_assoc_timeout(rdev, dev, addr, GFP_KERNEL);
    if (wdev->sme_state == CFG80211_SME_CONNECTING)
        __cfg80211_connect_result(dev, addr, nullptr, 0, nullptr, 0, WLAN_STATUS_UNSPECIFIED_FAILURE, false, nullptr);
}

void cfg80211_michael_mic_failure(net_device* addr_dev, const u8* addr, int key_type, int key_id, const u8* tsc,
                                  gfp_t gfp)
{
    wireless_dev* wdev = wdev_of(addr_dev);
    cfg80211_registered_device* rdev = wiphy_to_dev(wdev->wiphy);
    char* buf = (char*)kmalloc(128, gfp);
    if (buf) {
        snprintf(buf, 128, "MLME-MICHAELMICFAILURE.indication(keyid=%d %scast addr=%pM)", key_id,
                 key_type == 0 ? "broad" : "uni", addr);
        iwreq_data wrqu;
        memset(&wrqu, 0, sizeof(wrqu));
        wrqu.data.length = strlen(buf);
        wireless_send_event(addr_dev, IWEVCUSTOM, &wrqu, buf);
        kfree(buf);
    }
    nl80211_michael_mic_failure(rdev, addr_dev, addr, key_type, key_id, tsc, gfp);
}

int __cfg80211_mlme_auth(cfg80211_registered_device* rdev, net_device* dev, wiphy_channel* chan,
                         int auth_type, const u8* bssid, const u8* ssid, int ssid_len, const u8* ie, int ie_len,
                         const u8* key, int key_len, int key_idx, const u8* sae_data, int sae_data_len)
{
    wireless_dev* wdev = wdev_of(dev);
    if (auth_type == NL80211_AUTHTYPE_SHARED_KEY)
        if (!key || !key_len || key_idx < 0 || key_idx > 4)
            return -EINVAL;
    if (wdev->current_bss && ether_addr_equal(bssid, wdev->current_bss->bssid))
        return -EALREADY;

    cfg80211_auth_request req;
    memset(&req, 0, sizeof(req));
    req.ie = ie;
    req.ie_len = ie_len;
    req.sae_data = sae_data;
    req.sae_data_len = sae_data_len;
    req.auth_type = auth_type;
    req.bss = cfg80211_get_bss(&rdev->wiphy, chan, bssid, ssid, ssid_len, WLAN_CAPABILITY_ESS, WLAN_CAPABILITY_ESS);
    req.key = key;
    req.key_len = key_len;
    req.key_idx = key_idx;
    if (!req.bss)
        return -ENOENT;

    int err = cfg80211_can_use_chan(rdev, wdev, req.bss->channel, CHAN_MODE_SHARED);
    if (!err)
        err = rdev->ops->auth(&rdev->wiphy, dev, &req);
    cfg80211_put_bss(&rdev->wiphy, req.bss);
    return err;
}

int cfg80211_mlme_auth(cfg80211_registered_device* rdev, net_device* dev, wiphy_channel* chan,
                       int auth_type, const u8* bssid, const u8* ssid, int ssid_len, const u8* ie, int ie_len,
                       const u8* key, int key_len, int key_idx, const u8* sae_data, int sae_data_len)
{
    wireless_dev* wdev = wdev_of(dev);
    mutex_guard g1(&rdev->devlist_mtx);
    mutex_guard g2(&wdev->mtx);
    return __cfg80211_mlme_auth(rdev, dev, chan, auth_type, bssid, ssid, ssid_len, ie, ie_len, key, key_len, key_idx,
                                sae_data, sae_data_len);
}

void cfg80211_oper_and_ht_capa(u8* ht_capa_mask, const u8* ht_capa_mask2)
{
    if (!ht_capa_mask2) {
        memset(ht_capa_mask, 0, 26);
        return;
    }
    for (int i = 0; i < 26; i++)
        ht_capa_mask[i] &= ht_capa_mask2[i];
}

int __cfg80211_mlme_assoc(cfg80211_registered_device* rdev, net_device* dev, wiphy_channel* chan,
                          const u8* bssid, const u8* prev_bssid, const u8* ssid, int ssid_len, const u8* ie,
                          int ie_len, bool use_mfp, crypto_settings* crypt, u32 assoc_flags,
                          const u8* ht_capa, const u8* ht_capa_mask)
{
    wireless_dev* wdev = wdev_of(dev);
    bool was_connected = false;

    if (wdev->current_bss && prev_bssid && ether_addr_equal(wdev->current_bss->bssid, prev_bssid)) {
        // A reassociation: connecting for the time of the attempt.
        if (wdev->sme_state == CFG80211_SME_CONNECTED) {
            was_connected = true;
            wdev->sme_state = CFG80211_SME_CONNECTING;
        }
    } else if (wdev->current_bss) {
        return -EALREADY;
    }

    cfg80211_assoc_request req;
    memset(&req, 0, sizeof(req));
    req.ie = ie;
    req.ie_len = ie_len;
    memcpy(&req.crypto, crypt, sizeof(req.crypto));
    req.use_mfp = use_mfp;
    req.prev_bssid = prev_bssid;
    req.flags = assoc_flags;
    if (ht_capa)
        memcpy(req.ht_capa, ht_capa, sizeof(req.ht_capa));
    if (ht_capa_mask)
        memcpy(req.ht_capa_mask, ht_capa_mask, sizeof(req.ht_capa_mask));
    cfg80211_oper_and_ht_capa(req.ht_capa_mask, static_cast<const u8*>(rdev->wiphy.ht_capa_mod_mask));

    req.bss = cfg80211_get_bss(&rdev->wiphy, chan, bssid, ssid, ssid_len, WLAN_CAPABILITY_ESS, WLAN_CAPABILITY_ESS);
    int err;
    if (!req.bss) {
        err = -ENOENT;
    } else {
        err = cfg80211_can_use_chan(rdev, wdev, chan, CHAN_MODE_SHARED);
        if (!err)
            err = rdev->ops->assoc(&rdev->wiphy, dev, &req);
    }
    if (err) {
        if (was_connected)
            wdev->sme_state = CFG80211_SME_CONNECTED;
        cfg80211_put_bss(&rdev->wiphy, req.bss);
    }
    return err;
}

int cfg80211_mlme_assoc(cfg80211_registered_device* rdev, net_device* dev, wiphy_channel* chan,
                        const u8* bssid, const u8* prev_bssid, const u8* ssid, int ssid_len, const u8* ie,
                        int ie_len, bool use_mfp, crypto_settings* crypt, u32 assoc_flags,
                        const u8* ht_capa, const u8* ht_capa_mask)
{
    wireless_dev* wdev = wdev_of(dev);
    mutex_guard g1(&rdev->devlist_mtx);
    mutex_guard g2(&wdev->mtx);
    return __cfg80211_mlme_assoc(rdev, dev, chan, bssid, prev_bssid, ssid, ssid_len, ie, ie_len, use_mfp, crypt,
                                 assoc_flags, ht_capa, ht_capa_mask);
}

int __cfg80211_mlme_deauth(cfg80211_registered_device* rdev, net_device* dev, const u8* bssid, const u8* ie,
                           int ie_len, u16 reason, bool local_state_change)
{
    wireless_dev* wdev = wdev_of(dev);
    if (local_state_change &&
        (!wdev->current_bss || !ether_addr_equal(wdev->current_bss->bssid, bssid)))
        return 0;
    cfg80211_deauth_request req;
    req.bssid = bssid;
    req.reason_code = reason;
    req.ie = ie;
    req.ie_len = ie_len;
    req.local_state_change = local_state_change;
    return rdev->ops->deauth(&rdev->wiphy, dev, &req);
}

int cfg80211_mlme_deauth(cfg80211_registered_device* rdev, net_device* dev, const u8* bssid, const u8* ie,
                         int ie_len, u16 reason, bool local_state_change)
{
    wireless_dev* wdev = wdev_of(dev);
    mutex_guard g(&wdev->mtx);
    return __cfg80211_mlme_deauth(rdev, dev, bssid, ie, ie_len, reason, local_state_change);
}

int cfg80211_mlme_disassoc(cfg80211_registered_device* rdev, net_device* dev, const u8* bssid, const u8* ie,
                           int ie_len, u16 reason, bool local_state_change)
{
    wireless_dev* wdev = wdev_of(dev);
    mutex_guard g(&wdev->mtx);
    if (wdev->sme_state != CFG80211_SME_CONNECTED)
        return -ENOTCONN;
    if (WARN(!wdev->current_bss, "sme_state=%d\n", wdev->sme_state))
        return -ENOTCONN;
    if (!ether_addr_equal(wdev->current_bss->bssid, bssid))
        return -ENOTCONN;
    cfg80211_disassoc_request req;
    memset(&req, 0, sizeof(req));
    req.reason_code = reason;
    req.local_state_change = local_state_change;
    req.ie = ie;
    req.ie_len = ie_len;
    req.bss = wdev->current_bss;
    return rdev->ops->disassoc(&rdev->wiphy, dev, &req);
}

void cfg80211_mlme_down(cfg80211_registered_device* rdev, net_device* dev)
{
    wireless_dev* wdev = wdev_of(dev);
    if (!rdev->ops->deauth)
        return;
    if (!wdev->current_bss)
        return;
    u8 bssid[ETH_ALEN];
    memcpy(bssid, wdev->current_bss->bssid, ETH_ALEN);
    cfg80211_deauth_request req;
    memset(&req, 0, sizeof(req));
    req.bssid = bssid;
    req.reason_code = WLAN_REASON_DEAUTH_LEAVING;
    rdev->ops->deauth(&rdev->wiphy, dev, &req);
    cfg80211_unhold_and_put_current(wdev);
}

int cfg80211_mlme_register_mgmt(wireless_dev* wdev, u32 snd_portid, u16 frame_type, const u8* match_data,
                                int match_len)
{
    wiphy* w = wdev->wiphy;
    cfg80211_registered_device* rdev = wiphy_to_dev(w);
    if (!w->mgmt_stypes)
        return -EOPNOTSUPP;
    if ((frame_type & IEEE80211_FCTL_FTYPE) != IEEE80211_FTYPE_MGMT)
        return -EINVAL;
    if (frame_type & ~(IEEE80211_FCTL_FTYPE | IEEE80211_FCTL_STYPE))
        return -EINVAL;
    u16 mgmt_type = (frame_type & IEEE80211_FCTL_STYPE) >> 4;
    if (!(w->mgmt_stypes[wdev->iftype].rx & (1 << mgmt_type)))
        return -EINVAL;

    auto* nreg = (mgmt_registration*)kzalloc(sizeof(mgmt_registration) + match_len, GFP_KERNEL);
    if (!nreg)
        return -ENOMEM;

    spin_lock_bh(&wdev->mgmt_registrations_lock);
    for (mgmt_registration* reg :
         list_entries(&wdev->mgmt_registrations, &mgmt_registration::list)) {
        int mlen = min(match_len, reg->match_len);
        if (frame_type != reg->frame_type)
            continue;
        if (memcmp(reg->match, match_data, mlen) == 0) {
            spin_unlock_bh(&wdev->mgmt_registrations_lock);
            kfree(nreg);
            return -EALREADY;
        }
    }
    memcpy(nreg->match, match_data, match_len);
    nreg->match_len = match_len;
    nreg->nlportid = snd_portid;
    nreg->frame_type = frame_type;
    list_add(&nreg->list, &wdev->mgmt_registrations);
    if (rdev->ops->mgmt_frame_register)
        rdev->ops->mgmt_frame_register(w, wdev, frame_type, true);
    spin_unlock_bh(&wdev->mgmt_registrations_lock);
    return 0;
}

void cfg80211_mlme_unregister_socket(wireless_dev* wdev, u32 nlportid)
{
    wiphy* w = wdev->wiphy;
    cfg80211_registered_device* rdev = wiphy_to_dev(w);
    spin_lock_bh(&wdev->mgmt_registrations_lock);
    list_head* pos = wdev->mgmt_registrations.next;
    while (pos != &wdev->mgmt_registrations) {
        auto* reg = list_entry(pos, mgmt_registration, list);
        pos = pos->next;
        if (reg->nlportid != nlportid)
            continue;
        if (rdev->ops->mgmt_frame_register)
            rdev->ops->mgmt_frame_register(w, wdev, reg->frame_type, false);
        list_del(&reg->list);
        kfree(reg);
    }
    spin_unlock_bh(&wdev->mgmt_registrations_lock);
    if (nlportid == wdev->ap_unexpected_nlportid)
        wdev->ap_unexpected_nlportid = 0;
}

void cfg80211_mlme_purge_registrations(wireless_dev* wdev)
{
    spin_lock_bh(&wdev->mgmt_registrations_lock);
    while (!list_empty(&wdev->mgmt_registrations)) {
        auto* reg = list_first_entry(&wdev->mgmt_registrations, mgmt_registration, list);
        list_del(&reg->list);
        kfree(reg);
    }
    spin_unlock_bh(&wdev->mgmt_registrations_lock);
}

int cfg80211_mlme_mgmt_tx(cfg80211_registered_device* rdev, wireless_dev* wdev, wiphy_channel* chan,
                          bool offchan, unsigned int wait, const u8* buf, size_t len, bool no_cck,
                          bool dont_wait_for_ack, u64* cookie)
{
    if (!wdev->wiphy->mgmt_stypes)
        return -EOPNOTSUPP;
    if (!rdev->ops->mgmt_tx)
        return -EOPNOTSUPP;
    const auto* mgmt = reinterpret_cast<const ieee80211_mgmt*>(buf);
    if (len < offsetof(ieee80211_mgmt, u) + sizeof(mgmt->u.action))
        return -EINVAL;
    u16 fc = le16_to_cpu(mgmt->frame_control);
    if (!ieee80211_is_mgmt(fc))
        return -EINVAL;
    u16 stype = fc & IEEE80211_FCTL_STYPE;
    if (!(wdev->wiphy->mgmt_stypes[wdev->iftype].tx & (1 << (stype >> 4))))
        return -EINVAL;

    const u8* da = mgmt->da;
    const u8* sa = mgmt->sa;
    const u8* bssid = mgmt->bssid;
    if (ieee80211_is_action(fc) && mgmt->u.action.category != WLAN_CATEGORY_PUBLIC) {
        mutex_guard g(&wdev->mtx);
        switch (wdev->iftype) {
        case NL80211_IFTYPE_ADHOC:
        case NL80211_IFTYPE_STATION:
        case NL80211_IFTYPE_P2P_CLIENT:
            if (!wdev->current_bss)
                return -ENOTCONN;
            if (!ether_addr_equal(wdev->current_bss->bssid, bssid))
                return -ENOTCONN;
            if ((wdev->iftype == NL80211_IFTYPE_STATION || wdev->iftype == NL80211_IFTYPE_P2P_CLIENT) &&
                !ether_addr_equal(wdev->current_bss->bssid, da))
                return -ENOTCONN;
            break;
        case NL80211_IFTYPE_AP:
        case NL80211_IFTYPE_P2P_GO:
        case NL80211_IFTYPE_AP_VLAN:
            if (!ether_addr_equal(bssid, wdev_address(wdev)))
                return -EINVAL;
            break;
        case NL80211_IFTYPE_MESH_POINT:
            if (!ether_addr_equal(bssid, sa))
                return -EINVAL;
            break;
        default:
            return -EOPNOTSUPP;
        }
    }
    if (!ether_addr_equal(sa, wdev_address(wdev)))
        return -EINVAL;
    return rdev->ops->mgmt_tx(&rdev->wiphy, wdev, chan, offchan, wait, buf, len, no_cck, dont_wait_for_ack, cookie);
}

bool cfg80211_rx_mgmt(wireless_dev* wdev, int freq, int sig_mbm, const u8* buf, size_t len, gfp_t gfp)
{
    wiphy* w = wdev->wiphy;
    cfg80211_registered_device* rdev = wiphy_to_dev(w);
    const auto* mgmt = reinterpret_cast<const ieee80211_mgmt*>(buf);
    if (!w->mgmt_stypes || len < offsetof(ieee80211_mgmt, u))
        return false;
    u16 fc = le16_to_cpu(mgmt->frame_control);
    u16 stype = (fc & IEEE80211_FCTL_STYPE) >> 4;
    if (!(w->mgmt_stypes[wdev->iftype].rx & (1 << stype)))
        return false;
    unsigned int hdrlen = ieee80211_hdrlen(fc);
    if (hdrlen > len)
        return false;
    const u8* data = buf + hdrlen;
    int data_len = len - hdrlen;
    u16 ftype = fc & (IEEE80211_FCTL_FTYPE | IEEE80211_FCTL_STYPE);
    bool result = false;

    spin_lock_bh(&wdev->mgmt_registrations_lock);
    for (mgmt_registration* reg :
         list_entries(&wdev->mgmt_registrations, &mgmt_registration::list)) {
        if (reg->frame_type != ftype)
            continue;
        if (reg->match_len > data_len)
            continue;
        if (memcmp(reg->match, data, reg->match_len))
            continue;
        if (nl80211_send_mgmt(rdev, wdev, reg->nlportid, freq, sig_mbm, buf, len, gfp))
            continue;
        result = true;
        break;
    }
    spin_unlock_bh(&wdev->mgmt_registrations_lock);
    return result;
}

void cfg80211_mgmt_tx_status(wireless_dev* wdev, u64 cookie, const u8* buf, size_t len, bool ack, gfp_t gfp)
{
    nl80211_send_mgmt_tx_status(wiphy_to_dev(wdev->wiphy), wdev, cookie, buf, len, ack, gfp);
}

void cfg80211_ready_on_channel(wireless_dev* wdev, u64 cookie, wiphy_channel* chan, unsigned int duration,
                               gfp_t gfp)
{
    nl80211_send_remain_on_channel(wiphy_to_dev(wdev->wiphy), wdev, cookie, chan, duration, gfp);
}

void cfg80211_remain_on_channel_expired(wireless_dev* wdev, u64 cookie, wiphy_channel* chan, gfp_t gfp)
{
    nl80211_send_remain_on_channel_cancel(wiphy_to_dev(wdev->wiphy), wdev, cookie, chan, gfp);
}

void cfg80211_new_sta(net_device* dev, const u8* mac_addr, station_info* sinfo, gfp_t gfp)
{
    nl80211_send_sta_event(wiphy_to_dev(wdev_of(dev)->wiphy), dev, mac_addr, sinfo, gfp);
}

void cfg80211_del_sta(net_device* dev, const u8* mac_addr, gfp_t gfp)
{
    nl80211_send_sta_del_event(wiphy_to_dev(wdev_of(dev)->wiphy), dev, mac_addr, gfp);
}

void cfg80211_conn_failed(net_device* dev, const u8* mac_addr, int reason, gfp_t gfp)
{
    nl80211_send_conn_failed_event(wiphy_to_dev(wdev_of(dev)->wiphy), dev, mac_addr, reason, gfp);
}

void cfg80211_cqm_rssi_notify(net_device* dev, int rssi_event, gfp_t gfp)
{
    nl80211_send_cqm_rssi_notify(wiphy_to_dev(wdev_of(dev)->wiphy), dev, rssi_event, gfp);
}

void cfg80211_cqm_pktloss_notify(net_device* dev, const u8* peer, u32 num_packets, gfp_t gfp)
{
    nl80211_send_cqm_pktloss_notify(wiphy_to_dev(wdev_of(dev)->wiphy), dev, peer, num_packets, gfp);
}

void cfg80211_cqm_txe_notify(net_device* dev, const u8* peer, u32 num_packets, u32 rate, u32 intvl, gfp_t gfp)
{
    nl80211_send_cqm_txe_notify(wiphy_to_dev(wdev_of(dev)->wiphy), dev, peer, num_packets, rate, intvl, gfp);
}

void cfg80211_gtk_rekey_notify(net_device* dev, const u8* bssid, const u8* replay_ctr, gfp_t gfp)
{
    nl80211_gtk_rekey_notify(wiphy_to_dev(wdev_of(dev)->wiphy), dev, bssid, replay_ctr, gfp);
}

void cfg80211_pmksa_candidate_notify(net_device* dev, int index, const u8* bssid, bool preauth, gfp_t gfp)
{
    nl80211_pmksa_candidate_notify(wiphy_to_dev(wdev_of(dev)->wiphy), dev, index, bssid, preauth, gfp);
}

void cfg80211_dfs_channels_update_work(work_struct* work)
{
    delayed_work* delayed = to_delayed_work(work);
    cfg80211_registered_device* rdev = container_of(delayed, cfg80211_registered_device, dfs_update_channels_wk);
    wiphy* w = &rdev->wiphy;
    bool check_again = false;
    unsigned long timeout, next_time = 0;

    mutex_lock(&cfg80211_mutex);
    for (int bandid = 0; bandid < IEEE80211_NUM_BANDS; bandid++) {
        wiphy_band* sband = w->bands[bandid];
        if (!sband)
            continue;
        for (int i = 0; i < sband->n_channels; i++) {
            wiphy_channel* c = &sband->channels[i];
            if (c->dfs_state != NL80211_DFS_UNAVAILABLE)
                continue;
            timeout = c->dfs_state_entered + msecs_to_jiffies(1800000);
            if (time_after_eq(jiffies, timeout)) {
                c->dfs_state = NL80211_DFS_USABLE;
                cfg80211_chandef chandef;
                cfg80211_chandef_create(&chandef, c, NL80211_CHAN_NO_HT);
                nl80211_radar_notify(rdev, &chandef, NL80211_RADAR_NOP_FINISHED, nullptr, GFP_ATOMIC);
                continue;
            }
            if (!check_again)
                next_time = timeout - jiffies;
            else
                next_time = min(next_time, timeout - jiffies);
            check_again = true;
        }
    }
    mutex_unlock(&cfg80211_mutex);
    if (check_again)
        queue_delayed_work(cfg80211_wq, &rdev->dfs_update_channels_wk, next_time);
}

void cfg80211_radar_event(wiphy* wiphy, cfg80211_chandef* chandef, gfp_t gfp)
{
    cfg80211_registered_device* rdev = wiphy_to_dev(wiphy);
    cfg80211_set_dfs_state(wiphy, chandef, NL80211_DFS_UNAVAILABLE);
    queue_delayed_work(cfg80211_wq, &rdev->dfs_update_channels_wk, msecs_to_jiffies(1800000));
    nl80211_radar_notify(rdev, chandef, NL80211_RADAR_DETECTED, nullptr, gfp);
}

void cfg80211_cac_event(net_device* netdev, int event, gfp_t gfp)
{
    wireless_dev* wdev = wdev_of(netdev);
    wiphy* w = wdev->wiphy;
    cfg80211_registered_device* rdev = wiphy_to_dev(w);
    if (WARN_ON(!wdev->cac_started))
        return;
    if (WARN_ON(!wdev->channel))
        return;
    cfg80211_chandef chandef;
    cfg80211_chandef_create(&chandef, wdev->channel, NL80211_CHAN_NO_HT);
    switch (event) {
    case NL80211_RADAR_CAC_FINISHED: {
        unsigned long timeout = wdev->cac_start_time + msecs_to_jiffies(60000);
        WARN_ON(!time_after_eq(jiffies, timeout));
        cfg80211_set_dfs_state(w, &chandef, NL80211_DFS_AVAILABLE);
        break;
    }
    case NL80211_RADAR_CAC_ABORTED:
        break;
    default:
        WARN_ON(1);
        return;
    }
    wdev->cac_started = false;
    nl80211_radar_notify(rdev, &chandef, event, netdev, gfp);
}
}
