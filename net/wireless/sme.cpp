// The connection manager: brings station interfaces from idle through
// connecting to connected and back, either through the driver's own
// connect operation or by scanning, authenticating and associating itself,
// and applies the connection reports drivers queue.
#include "core.h"

#include <drelm/errno.h>
#include <drelm/jiffies.h>
#include <drelm/string.h>
#include <net/regulatory.h>

// Keeps connection state per interface in wdev->sme_state and, when the driver has no connect
// operation, also in a heap-allocated wdev->conn. __cfg80211_connect sets both up and takes the
// first step. Later steps run from cfg80211_conn_work, while scan results and received frames
// merely choose the next state and schedule that work. Driver reports are copied into events for
// the double-underscore counterparts to apply. __cfg80211_connect_result ends an attempt either
// way, and __cfg80211_disconnected tears down an established connection. Callers of the
// double-underscore forms hold wdev->mtx, which is taken after the device-wide locks.
struct sme_conn {
    // A shallow copy of the caller's parameters. The bssid, ie and ssid pointers are redirected to
    // storage that lasts as long as the attempt, because later steps run after the caller has
    // returned.
    connect_params params;
    // SCAN_AGAIN, the two NEXT states and DEAUTH_ASSOC_FAIL ask cfg80211_conn_do_work to act;
    // SCANNING, AUTHENTICATING and ASSOCIATING wait for an outside result, so running the work
    // then does nothing. IDLE is zero, which is where a kzalloc'ed conn starts, and a successful
    // connection returns to it.
    enum {
        CFG80211_CONN_IDLE,
        CFG80211_CONN_SCANNING,
        CFG80211_CONN_SCAN_AGAIN,
        CFG80211_CONN_AUTHENTICATE_NEXT,
        CFG80211_CONN_AUTHENTICATING,
        CFG80211_CONN_ASSOCIATE_NEXT,
        CFG80211_CONN_ASSOCIATING,
        CFG80211_CONN_DEAUTH_ASSOC_FAIL,
    } state;
    // params.bssid points at bssid once a target is known. prev_bssid counts only while
    // prev_bssid_valid is set, and then turns the association into a reassociation.
    u8 bssid[ETH_ALEN], prev_bssid[ETH_ALEN];
    // Owned copy of the caller's elements, freed by free_conn; params.ie aliases it.
    u8* ie;
    size_t ie_len;
    // auto_auth records that the caller left the authentication type open, which allows
    // cfg80211_sme_rx_auth to try another type after a refusal.
    bool auto_auth, prev_bssid_valid;
};

namespace {

wireless_dev* wdev_of(net_device* dev) { return static_cast<wireless_dev*>(dev->ieee80211_ptr); }

// Locks nest from the global mutex through the device to the interface, so no interface mutex may
// be held on entry. The loops run to the end even after a busy interface is found, which keeps
// each unlock paired with its lock.
bool cfg80211_is_all_idle(void)
{
    bool is_all_idle = true;
    mutex_guard g(&cfg80211_mutex);
    for (cfg80211_registered_device* rdev : list_entries(&cfg80211_rdev_list, &cfg80211_registered_device::list)) {
        cfg80211_lock_rdev(rdev);
        for (wireless_dev* wdev : list_entries(&rdev->wdev_list, &wireless_dev::list)) {
            mutex_lock(&wdev->mtx);
            if (wdev->sme_state != CFG80211_SME_IDLE)
                is_all_idle = false;
            mutex_unlock(&wdev->mtx);
        }
        cfg80211_unlock_rdev(rdev);
    }
    return is_all_idle;
}

// The idle test is made when the work runs, not when it was scheduled, so a connection begun in
// between suppresses the hint.
void disconnect_work_fn(work_struct*)
{
    if (!cfg80211_is_all_idle())
        return;
    regulatory_hint_disconnect();
}

DECLARE_WORK(cfg80211_disconnect_work, disconnect_work_fn);

// Accepts an interface without a conn. Anything still pointing into conn, such as a bssid taken
// from params.bssid, dangles afterwards, so callers must finish with it first. The connect keys
// are separate and stay.
void free_conn(wireless_dev* wdev)
{
    if (!wdev->conn)
        return;
    kfree(wdev->conn->ie);
    kfree(wdev->conn);
    wdev->conn = nullptr;
}

// The current entry carries both a hold and a reference. The hold goes first, since giving up the
// reference may free the entry.
void drop_current_bss(wireless_dev* wdev)
{
    if (!wdev->current_bss)
        return;
    cfg80211_unhold_bss(bss_from_pub(wdev->current_bss));
    cfg80211_put_bss(wdev->wiphy, wdev->current_bss);
    wdev->current_bss = nullptr;
}

// Starts a scan for the wanted SSID, on the one requested channel or on all enabled ones. Needs
// the RTNL and a non-null conn. Returns -EBUSY without side effects when the device already has a
// scan request.
int cfg80211_conn_scan(wireless_dev* wdev)
{
    cfg80211_registered_device* rdev = wiphy_to_dev(wdev->wiphy);
    ASSERT_RTNL();
    if (rdev->scan_req)
        return -EBUSY;

    int n_channels = 0;
    if (wdev->conn->params.channel) {
        n_channels = 1;
    } else {
        for (int band = 0; band < IEEE80211_NUM_BANDS; band++)
            if (wdev->wiphy->bands[band])
                n_channels += wdev->wiphy->bands[band]->n_channels;
    }
    // One block holds the request, then the channel pointers, then the single SSID. The channel
    // count here still includes disabled channels, so it is an upper bound.
    auto* request = (scan_request*)kzalloc(
        sizeof(scan_request) + sizeof(cfg80211_ssid) + sizeof(void*) * n_channels, GFP_KERNEL);
    if (!request)
        return -ENOMEM;

    if (wdev->conn->params.channel) {
        request->channels[0] = wdev->conn->params.channel;
    } else {
        int i = 0;
        for (int band = 0; band < IEEE80211_NUM_BANDS; band++) {
            wiphy_band* bands = wdev->wiphy->bands[band];
            if (!bands)
                continue;
            for (int j = 0; j < bands->n_channels; j++) {
                if (bands->channels[j].flags & IEEE80211_CHAN_DISABLED)
                    continue;
                request->channels[i++] = &bands->channels[j];
            }
            // One bit per bitrate: 12 rates give 0xfff. A count of 32 or more is handled apart
            // because shifting a 32-bit value by 32 is undefined.
            request->rates[band] = bands->n_bitrates >= 32 ? 0xffffffffu : (1u << bands->n_bitrates) - 1;
        }
        // Shrinks the count to the channels really filled in. With 14 counted and 3 disabled, 11
        // remain and the SSID is placed right after the eleventh pointer, still inside the space
        // allocated for 14.
        n_channels = i;
    }
    request->n_channels = n_channels;
    request->ssids = (cfg80211_ssid*)&request->channels[n_channels];
    request->n_ssids = 1;
    memcpy(request->ssids[0].ssid, wdev->conn->params.ssid, wdev->conn->params.ssid_len);
    request->ssids[0].ssid_len = wdev->conn->params.ssid_len;
    request->wdev = wdev;
    request->wiphy = &rdev->wiphy;
    request->scan_start = jiffies;

    // The request is published before the driver is called, so it can be found while the driver
    // runs. If the driver refuses, it is withdrawn and freed here; otherwise it stays in scan_req.
    rdev->scan_req = request;
    int err = rdev->ops->scan(wdev->wiphy, request);
    if (!err) {
        wdev->conn->state = sme_conn::CFG80211_CONN_SCANNING;
        nl80211_send_scan_start(rdev, wdev);
        // A started scan keeps a reference on the net device, so the device cannot go away while
        // the request refers to its interface.
        dev_hold(wdev->netdev);
    } else {
        rdev->scan_req = nullptr;
        kfree(request);
    }
    return err;
}

// Performs the one step the current state asks for. Nonzero means the attempt is over, and the
// caller cleans up: cfg80211_conn_work reports a failed connection, while __cfg80211_connect
// undoes its setup and returns the error.
int cfg80211_conn_do_work(wireless_dev* wdev)
{
    cfg80211_registered_device* rdev = wiphy_to_dev(wdev->wiphy);
    if (!wdev->conn)
        return 0;
    connect_params* params = &wdev->conn->params;
    int err;
    switch (wdev->conn->state) {
    case sme_conn::CFG80211_CONN_SCAN_AGAIN:
        return cfg80211_conn_scan(wdev);
    case sme_conn::CFG80211_CONN_AUTHENTICATE_NEXT:
        BUG_ON(!rdev->ops->auth);
        // The state advances before the frame is requested, because cfg80211_sme_rx_auth moves on
        // to association only from AUTHENTICATING. It also makes a second run of the work
        // harmless.
        wdev->conn->state = sme_conn::CFG80211_CONN_AUTHENTICATING;
        return __cfg80211_mlme_auth(rdev, wdev->netdev, params->channel, params->auth_type, params->bssid,
                                    params->ssid, params->ssid_len, nullptr, 0, params->key, params->key_len,
                                    params->key_idx, nullptr, 0);
    case sme_conn::CFG80211_CONN_ASSOCIATE_NEXT:
        BUG_ON(!rdev->ops->assoc);
        wdev->conn->state = sme_conn::CFG80211_CONN_ASSOCIATING;
        // A valid prev_bssid requests reassociation; null requests a plain association, which is
        // what a retry after cfg80211_sme_failed_reassoc gets.
        err = __cfg80211_mlme_assoc(rdev, wdev->netdev, params->channel, params->bssid,
                                    wdev->conn->prev_bssid_valid ? wdev->conn->prev_bssid : nullptr, params->ssid,
                                    params->ssid_len, params->ie, params->ie_len, params->mfp != NL80211_MFP_NO,
                                    &params->crypto, params->flags, params->ht_capa, params->ht_capa_mask);
        // Authentication has already succeeded at this point, so a failed association request also
        // gives that up. The association error is what the caller sees; the result of the
        // deauthentication is ignored.
        if (err)
            __cfg80211_mlme_deauth(rdev, wdev->netdev, params->bssid, nullptr, 0, WLAN_REASON_DEAUTH_LEAVING, false);
        return err;
    case sme_conn::CFG80211_CONN_DEAUTH_ASSOC_FAIL:
        __cfg80211_mlme_deauth(rdev, wdev->netdev, params->bssid, nullptr, 0, WLAN_REASON_DEAUTH_LEAVING, false);
        // The caller fails the connection.
        return -EINVAL;
    default:
        return 0;
    }
}

// Looks for a known access point that fits the request and, if there is one, fixes it as the
// target and schedules authentication. The caller receives a reference and must put it. Null
// leaves conn unchanged.
cfg80211_bss* cfg80211_get_conn_bss(wireless_dev* wdev)
{
    cfg80211_registered_device* rdev = wiphy_to_dev(wdev->wiphy);
    u16 capa = WLAN_CAPABILITY_ESS;
    if (wdev->conn->params.privacy)
        capa |= WLAN_CAPABILITY_PRIVACY;
    // Both capability bits are compared, so the privacy setting must match exactly: without
    // params.privacy the wanted value is ESS alone, and a network with the privacy bit set is
    // passed over.
    cfg80211_bss* bss = cfg80211_get_bss(wdev->wiphy, wdev->conn->params.channel, wdev->conn->params.bssid,
                                         wdev->conn->params.ssid, wdev->conn->params.ssid_len,
                                         WLAN_CAPABILITY_ESS | WLAN_CAPABILITY_PRIVACY, capa);
    if (!bss)
        return nullptr;
    // The address is copied into conn because the caller soon puts its reference, after which the
    // entry may disappear.
    memcpy(wdev->conn->bssid, bss->bssid, ETH_ALEN);
    wdev->conn->params.bssid = wdev->conn->bssid;
    wdev->conn->params.channel = bss->channel;
    wdev->conn->state = sme_conn::CFG80211_CONN_AUTHENTICATE_NEXT;
    schedule_work(&rdev->conn_work);
    return bss;
}

// Continues an attempt that was waiting for scan results. The early returns matter because the
// connection may have been cancelled, or have moved on, while the scan was running.
void __cfg80211_sme_scan_done(net_device* dev)
{
    wireless_dev* wdev = wdev_of(dev);
    cfg80211_registered_device* rdev = wiphy_to_dev(wdev->wiphy);
    if (wdev->sme_state != CFG80211_SME_CONNECTING)
        return;
    if (!wdev->conn)
        return;
    if (wdev->conn->state != sme_conn::CFG80211_CONN_SCANNING &&
        wdev->conn->state != sme_conn::CFG80211_CONN_SCAN_AGAIN)
        return;
    cfg80211_bss* bss = cfg80211_get_conn_bss(wdev);
    if (bss) {
        // The lookup has already recorded the target and scheduled the work, so the reference
        // itself is not needed.
        cfg80211_put_bss(&rdev->wiphy, bss);
        return;
    }
    // In SCAN_AGAIN the finished scan belonged to someone else and may not have looked for this
    // SSID, so the work now starts our own. In SCANNING our own scan found nothing, and the
    // attempt fails.
    if (wdev->conn->state == sme_conn::CFG80211_CONN_SCAN_AGAIN)
        schedule_work(&rdev->conn_work);
    else
        __cfg80211_connect_result(wdev->netdev, wdev->conn->params.bssid, nullptr, 0, nullptr, 0,
                                  WLAN_STATUS_UNSPECIFIED_FAILURE, false, nullptr);
}

// A null addr leaves the address zeroed, which wireless extensions listeners take as not
// associated.
void send_ap_addr_event(net_device* dev, const u8* addr)
{
    iwreq_data wrqu;
    memset(&wrqu, 0, sizeof(wrqu));
    wrqu.ap_addr.sa_family = 1;
    if (addr)
        memcpy(wrqu.ap_addr.sa_data, addr, ETH_ALEN);
    wireless_send_event(dev, SIOCGIWAP, &wrqu, nullptr);
}

void send_ie_event(net_device* dev, unsigned int cmd, const u8* ie, size_t len)
{
    iwreq_data wrqu;
    memset(&wrqu, 0, sizeof(wrqu));
    wrqu.data.length = len;
    wireless_send_event(dev, cmd, &wrqu, (const char*)ie);
}

}  // namespace

extern "C" {

// Runs pending steps for the interfaces of one device. The RTNL is needed because a step may start
// a scan, and the inner mutexes are taken in the same order as in cfg80211_connect.
void cfg80211_conn_work(work_struct* work)
{
    cfg80211_registered_device* rdev = container_of(work, cfg80211_registered_device, conn_work);
    u8 bssid_buf[ETH_ALEN];
    rtnl_lock();
    cfg80211_lock_rdev(rdev);
    mutex_lock(&rdev->devlist_mtx);
    mutex_lock(&rdev->sched_scan_mtx);
    for (wireless_dev* wdev : list_entries(&rdev->wdev_list, &wireless_dev::list)) {
        if (!wdev->netdev)
            continue;
        mutex_lock(&wdev->mtx);
        // Checked again under the mutex, since the interface may have gone down or the attempt
        // ended after the work was scheduled.
        if (!netif_running(wdev->netdev) || wdev->sme_state != CFG80211_SME_CONNECTING || !wdev->conn) {
            mutex_unlock(&wdev->mtx);
            continue;
        }
        const u8* bssid = nullptr;
        if (wdev->conn->params.bssid) {
            // Copied before the step because params.bssid can point into conn; the stack copy
            // stays usable for the failure report whatever the step does to conn.
            memcpy(bssid_buf, wdev->conn->params.bssid, ETH_ALEN);
            bssid = bssid_buf;
        }
        if (cfg80211_conn_do_work(wdev))
            __cfg80211_connect_result(wdev->netdev, bssid, nullptr, 0, nullptr, 0, WLAN_STATUS_UNSPECIFIED_FAILURE,
                                      false, nullptr);
        mutex_unlock(&wdev->mtx);
    }
    mutex_unlock(&rdev->sched_scan_mtx);
    mutex_unlock(&rdev->devlist_mtx);
    cfg80211_unlock_rdev(rdev);
    rtnl_unlock();
}

void cfg80211_sme_scan_done(net_device* dev)
{
    wireless_dev* wdev = wdev_of(dev);
    mutex_guard g(&wdev->mtx);
    __cfg80211_sme_scan_done(dev);
}

// Decides what follows an authentication reply: another authentication type, failure, or
// association. It takes no lock itself, and it schedules the next step instead of running it.
void cfg80211_sme_rx_auth(net_device* dev, const u8* buf, size_t len)
{
    wireless_dev* wdev = wdev_of(dev);
    wiphy* w = wdev->wiphy;
    cfg80211_registered_device* rdev = wiphy_to_dev(w);
    const auto* mgmt = reinterpret_cast<const ieee80211_mgmt*>(buf);
    // The fixed fields up to the variable part must have arrived before status_code may be read.
    if (len < offsetof(ieee80211_mgmt, u.auth.variable))
        return;
    u16 status_code = le16_to_cpu(mgmt->u.auth.status_code);
    if (wdev->sme_state != CFG80211_SME_CONNECTING)
        return;
    if (WARN_ON(!wdev->conn))
        return;

    // Automatic mode steps through the types on each refusal. With keys it goes from open to
    // shared key to network EAP; without keys it skips shared key. Network EAP is excluded from
    // retrying, so the third refusal with keys, or the second without, is reported as a failure.
    if (status_code == WLAN_STATUS_NOT_SUPPORTED_AUTH_ALG && wdev->conn->auto_auth &&
        wdev->conn->params.auth_type != NL80211_AUTHTYPE_NETWORK_EAP) {
        switch (wdev->conn->params.auth_type) {
        case NL80211_AUTHTYPE_OPEN_SYSTEM:
            wdev->conn->params.auth_type =
                wdev->connect_keys ? NL80211_AUTHTYPE_SHARED_KEY : NL80211_AUTHTYPE_NETWORK_EAP;
            break;
        case NL80211_AUTHTYPE_SHARED_KEY:
            wdev->conn->params.auth_type = NL80211_AUTHTYPE_NETWORK_EAP;
            break;
        default:
            wdev->conn->params.auth_type = NL80211_AUTHTYPE_OPEN_SYSTEM;
            break;
        }
        wdev->conn->state = sme_conn::CFG80211_CONN_AUTHENTICATE_NEXT;
        schedule_work(&rdev->conn_work);
    } else if (status_code != WLAN_STATUS_SUCCESS) {
        __cfg80211_connect_result(dev, mgmt->bssid, nullptr, 0, nullptr, 0, status_code, false, nullptr);
    } else if (wdev->sme_state == CFG80211_SME_CONNECTING &&
               wdev->conn->state == sme_conn::CFG80211_CONN_AUTHENTICATING) {
        wdev->conn->state = sme_conn::CFG80211_CONN_ASSOCIATE_NEXT;
        schedule_work(&rdev->conn_work);
    }
}

// True means a retry is scheduled and the connection should not be failed yet. Clearing
// prev_bssid_valid limits this to one retry per attempt, as the next call returns false.
bool cfg80211_sme_failed_reassoc(wireless_dev* wdev)
{
    cfg80211_registered_device* rdev = wiphy_to_dev(wdev->wiphy);
    if (WARN_ON(!wdev->conn))
        return false;
    if (!wdev->conn->prev_bssid_valid)
        return false;
    // Try a plain association instead.
    wdev->conn->prev_bssid_valid = false;
    wdev->conn->state = sme_conn::CFG80211_CONN_ASSOCIATE_NEXT;
    schedule_work(&rdev->conn_work);
    return true;
}

// Leaves the deauthentication to the work, whose -EINVAL result then produces the failure report.
// conn must exist, as it is not checked here.
void cfg80211_sme_failed_assoc(wireless_dev* wdev)
{
    cfg80211_registered_device* rdev = wiphy_to_dev(wdev->wiphy);
    wdev->conn->state = sme_conn::CFG80211_CONN_DEAUTH_ASSOC_FAIL;
    schedule_work(&rdev->conn_work);
}

void cfg80211_sme_disassoc(net_device* dev, cfg80211_bss_entry* bss)
{
    wireless_dev* wdev = wdev_of(dev);
    cfg80211_registered_device* rdev = wiphy_to_dev(wdev->wiphy);
    if (!wdev->conn)
        return;
    if (wdev->conn->state == sme_conn::CFG80211_CONN_IDLE)
        return;
    // The association was made here: leave it properly.
    u8 bssid[ETH_ALEN];
    // A local copy of the address keeps the call independent of how long the bss entry lives.
    memcpy(bssid, bss->pub.bssid, ETH_ALEN);
    __cfg80211_mlme_deauth(rdev, dev, bssid, nullptr, 0, WLAN_REASON_DEAUTH_LEAVING, false);
}

// Applies the outcome of an attempt. It takes over the caller's bss reference, which becomes
// current_bss on success and is put on failure or when the report is ignored. A null bss is looked
// up by address and SSID on success.
void __cfg80211_connect_result(net_device* dev, const u8* bssid, const u8* req_ie, size_t req_ie_len,
                               const u8* resp_ie, size_t resp_ie_len, u16 status, bool wextev, cfg80211_bss* bss)
{
    wireless_dev* wdev = wdev_of(dev);
    if (WARN_ON(wdev->iftype != NL80211_IFTYPE_STATION && wdev->iftype != NL80211_IFTYPE_P2P_CLIENT)) {
        cfg80211_put_bss(wdev->wiphy, bss);
        return;
    }
    // Only a pending attempt accepts a result, so a late or repeated report for one that has
    // already ended changes nothing.
    if (wdev->sme_state != CFG80211_SME_CONNECTING) {
        cfg80211_put_bss(wdev->wiphy, bss);
        return;
    }

    // Listeners are told before any cleanup because bssid may point into conn, as it does when
    // __cfg80211_sme_scan_done reports failure, and free_conn below would invalidate it.
    nl80211_send_connect_result(wiphy_to_dev(wdev->wiphy), dev, bssid, req_ie, req_ie_len, resp_ie, resp_ie_len,
                                status, GFP_KERNEL);
    if (wextev) {
        if (req_ie && status == WLAN_STATUS_SUCCESS)
            send_ie_event(dev, IWEVASSOCREQIE, req_ie, req_ie_len);
        if (resp_ie && status == WLAN_STATUS_SUCCESS)
            send_ie_event(dev, IWEVASSOCRESPIE, resp_ie, resp_ie_len);
        bool ok = bssid && status == WLAN_STATUS_SUCCESS;
        if (ok) {
            memcpy(wdev->wext.prev_bssid, bssid, ETH_ALEN);
            wdev->wext.prev_bssid_valid = true;
        }
        send_ap_addr_event(dev, ok ? bssid : nullptr);
    }

    drop_current_bss(wdev);
    // On success conn is kept, though its steps are done: __cfg80211_disconnect uses its presence
    // and its address to deauthenticate later.
    if (wdev->conn)
        wdev->conn->state = sme_conn::CFG80211_CONN_IDLE;

    // Failure returns the interface to idle and gives up everything the attempt held: owner claim,
    // conn, keys and SSID. On success the owner claim stays for the life of the connection.
    if (status != WLAN_STATUS_SUCCESS) {
        wdev->sme_state = CFG80211_SME_IDLE;
        cfg80211_release_conn_owner(wiphy_to_dev(wdev->wiphy), wdev);
        free_conn(wdev);
        kfree(wdev->connect_keys);
        wdev->connect_keys = nullptr;
        wdev->ssid_len = 0;
        cfg80211_put_bss(wdev->wiphy, bss);
        return;
    }

    if (!bss)
        bss = cfg80211_get_bss(wdev->wiphy, wdev->conn ? wdev->conn->params.channel : nullptr, bssid, wdev->ssid,
                               wdev->ssid_len, WLAN_CAPABILITY_ESS, WLAN_CAPABILITY_ESS);
    if (WARN_ON(!bss))
        return;

    // The hold taken here and the reference passed in are the pair that drop_current_bss releases.
    cfg80211_hold_bss(bss_from_pub(bss));
    wdev->current_bss = bss;
    wdev->sme_state = CFG80211_SME_CONNECTED;
    cfg80211_upload_connect_keys(wdev);

    // The connection already stands here, so a missing country element or a failed copy only skips
    // the regulatory hint. An element is an id byte, a length byte and the data: with length 6,
    // six bytes are copied from offset 2.
    const u8* country_ie = ieee80211_bss_get_ie(bss, WLAN_EID_COUNTRY);
    if (!country_ie)
        return;
    u8* copy = (u8*)kmemdup(country_ie + 2, country_ie[1], GFP_ATOMIC);
    if (!copy)
        return;
    regulatory_hint_11d(wdev->wiphy, bss->channel->band, copy, country_ie[1]);
    kfree(copy);
}

// Queues the outcome instead of applying it, copying all data so the driver may reuse its buffers
// at once. gfp lets the caller choose an allocation that suits its context. If the allocation
// fails, the report is dropped.
void cfg80211_connect_result(net_device* dev, const u8* bssid, const u8* req_ie, size_t req_ie_len,
                             const u8* resp_ie, size_t resp_ie_len, u16 status, gfp_t gfp)
{
    wireless_dev* wdev = wdev_of(dev);
    auto* ev = (wdev_event*)kzalloc(sizeof(wdev_event) + req_ie_len + resp_ie_len, gfp);
    if (!ev)
        return;
    ev->type = EVENT_CONNECT_RESULT;
    if (bssid)
        memcpy(ev->cr.bssid, bssid, ETH_ALEN);
    if (req_ie_len) {
        ev->cr.req_ie = (u8*)(ev + 1);
        ev->cr.req_ie_len = req_ie_len;
        memcpy((void*)ev->cr.req_ie, req_ie, req_ie_len);
    }
    if (resp_ie_len) {
        // Both element blocks follow the event in the same allocation. With 10 request bytes and
        // 20 response bytes, the response starts 10 bytes past the end of the structure.
        ev->cr.resp_ie = (u8*)(ev + 1) + req_ie_len;
        ev->cr.resp_ie_len = resp_ie_len;
        memcpy((void*)ev->cr.resp_ie, resp_ie, resp_ie_len);
    }
    ev->cr.status = status;
    cfg80211_queue_wdev_event(wdev, ev, 0);
}

// Takes over the reference on bss: it becomes current_bss, or is put at out when the interface is
// not a connected station.
void __cfg80211_roamed(wireless_dev* wdev, cfg80211_bss* bss, const u8* req_ie, size_t req_ie_len,
                       const u8* resp_ie, size_t resp_ie_len)
{
    if (WARN_ON(wdev->iftype != NL80211_IFTYPE_STATION && wdev->iftype != NL80211_IFTYPE_P2P_CLIENT))
        goto out;
    if (wdev->sme_state != CFG80211_SME_CONNECTED)
        goto out;
    if (WARN_ON(!wdev->current_bss))
        goto out;

    // Even if bss is the current entry, dropping the old reference cannot free it, because the one
    // passed in still counts.
    drop_current_bss(wdev);
    cfg80211_hold_bss(bss_from_pub(bss));
    wdev->current_bss = bss;
    nl80211_send_roamed(wiphy_to_dev(wdev->wiphy), wdev->netdev, bss->bssid, req_ie, req_ie_len, resp_ie,
                        resp_ie_len, GFP_KERNEL);
    if (req_ie)
        send_ie_event(wdev->netdev, IWEVASSOCREQIE, req_ie, req_ie_len);
    if (resp_ie)
        send_ie_event(wdev->netdev, IWEVASSOCRESPIE, resp_ie, resp_ie_len);
    memcpy(wdev->wext.prev_bssid, bss->bssid, ETH_ALEN);
    wdev->wext.prev_bssid_valid = true;
    send_ap_addr_event(wdev->netdev, bss->bssid);
    return;
out:
    cfg80211_put_bss(wdev->wiphy, bss);
}

// Finds the new entry under the SSID of the present connection, then hands the reference on to
// cfg80211_roamed_bss.
void cfg80211_roamed(net_device* dev, wiphy_channel* channel, const u8* bssid, const u8* req_ie,
                     size_t req_ie_len, const u8* resp_ie, size_t resp_ie_len, gfp_t gfp)
{
    wireless_dev* wdev = wdev_of(dev);
    cfg80211_bss* bss = cfg80211_get_bss(wdev->wiphy, channel, bssid, wdev->ssid, wdev->ssid_len,
                                         WLAN_CAPABILITY_ESS, WLAN_CAPABILITY_ESS);
    if (WARN_ON(!bss))
        return;
    cfg80211_roamed_bss(dev, bss, req_ie, req_ie_len, resp_ie, resp_ie_len, gfp);
}

void cfg80211_roamed_bss(net_device* dev, cfg80211_bss* bss, const u8* req_ie, size_t req_ie_len,
                         const u8* resp_ie, size_t resp_ie_len, gfp_t gfp)
{
    wireless_dev* wdev = wdev_of(dev);
    if (WARN_ON(!bss))
        return;
    auto* ev = (wdev_event*)kzalloc(sizeof(wdev_event) + req_ie_len + resp_ie_len, gfp);
    if (!ev) {
        // The reference is this function's to dispose of, so it is put when no event can carry it.
        // Otherwise it travels in the event.
        cfg80211_put_bss(wdev->wiphy, bss);
        return;
    }
    ev->type = EVENT_ROAMED;
    ev->rm.req_ie = (u8*)(ev + 1);
    ev->rm.req_ie_len = req_ie_len;
    memcpy((void*)ev->rm.req_ie, req_ie, req_ie_len);
    ev->rm.resp_ie = (u8*)(ev + 1) + req_ie_len;
    ev->rm.resp_ie_len = resp_ie_len;
    memcpy((void*)ev->rm.resp_ie, resp_ie, resp_ie_len);
    ev->rm.bss = bss;
    cfg80211_queue_wdev_event(wdev, ev, 0);
}

// Clears the local state first, then tells listeners, so ie must not point into conn. An interface
// that is not connected is left alone, which makes a repeated report harmless.
void __cfg80211_disconnected(net_device* dev, const u8* ie, size_t ie_len, u16 reason, bool from_ap)
{
    wireless_dev* wdev = wdev_of(dev);
    cfg80211_registered_device* rdev = wiphy_to_dev(wdev->wiphy);
    if (WARN_ON(wdev->iftype != NL80211_IFTYPE_STATION && wdev->iftype != NL80211_IFTYPE_P2P_CLIENT))
        return;
    if (wdev->sme_state != CFG80211_SME_CONNECTED)
        return;

    drop_current_bss(wdev);
    wdev->sme_state = CFG80211_SME_IDLE;
    cfg80211_release_conn_owner(rdev, wdev);
    wdev->ssid_len = 0;
    free_conn(wdev);

    nl80211_send_disconnected(rdev, dev, reason, ie, ie_len, from_ap);

    // Keys do not outlive the connection at the driver.
    if (rdev->ops->del_key)
        for (int i = 0; i < 6; i++)
            rdev->ops->del_key(wdev->wiphy, dev, i, false, nullptr);

    send_ap_addr_event(dev, nullptr);
    wdev->wext.connect.ssid_len = 0;
    // Deferred to a work item because the idle check locks each interface's mutex, including the
    // one held here; calling it directly would deadlock.
    schedule_work(&cfg80211_disconnect_work);
}

void cfg80211_disconnected(net_device* dev, u16 reason, u8* ie, size_t ie_len, gfp_t gfp)
{
    wireless_dev* wdev = wdev_of(dev);
    auto* ev = (wdev_event*)kzalloc(sizeof(wdev_event) + ie_len, gfp);
    if (!ev)
        return;
    ev->type = EVENT_DISCONNECTED;
    ev->dc.ie = (u8*)(ev + 1);
    ev->dc.ie_len = ie_len;
    if (ie_len)
        memcpy((void*)ev->dc.ie, ie, ie_len);
    ev->dc.reason = reason;
    cfg80211_queue_wdev_event(wdev, ev, 0);
}

// Starts an attempt on an idle interface. On success wdev->connect_keys takes over connkeys; on an
// error return the pointer is cleared without freeing, so the keys remain the caller's. The
// connect structure may be modified.
int __cfg80211_connect(cfg80211_registered_device* rdev, net_device* dev, connect_params* connect,
                       connect_keys* connkeys, const u8* prev_bssid)
{
    wireless_dev* wdev = wdev_of(dev);
    cfg80211_bss* bss = nullptr;
    int err;

    if (wdev->sme_state != CFG80211_SME_IDLE)
        return -EALREADY;
    if (WARN_ON(wdev->connect_keys)) {
        kfree(wdev->connect_keys);
        wdev->connect_keys = nullptr;
    }

    cfg80211_oper_and_ht_capa(connect->ht_capa_mask, static_cast<const u8*>(rdev->wiphy.ht_capa_mod_mask));

    if (connkeys && connkeys->def >= 0) {
        int idx = connkeys->def;
        u32 cipher = connkeys->params[idx].cipher;
        // Shared-key authentication uses the default WEP key.
        if (cipher == WLAN_CIPHER_SUITE_WEP40 || cipher == WLAN_CIPHER_SUITE_WEP104) {
            connect->key_idx = idx;
            connect->key = connkeys->params[idx].key;
            connect->key_len = connkeys->params[idx].key_len;
            if (connect->crypto.cipher_group == 0)
                connect->crypto.cipher_group = cipher;
            if (connect->crypto.n_ciphers_pairwise == 0) {
                connect->crypto.n_ciphers_pairwise = 1;
                connect->crypto.ciphers_pairwise[0] = cipher;
            }
        }
    }

    if (rdev->ops->connect) {
        // Set before the driver is called, and undone if it refuses, because a connection result
        // is accepted only in this state.
        wdev->sme_state = CFG80211_SME_CONNECTING;
        wdev->connect_keys = connkeys;
        err = rdev->ops->connect(&rdev->wiphy, dev, connect);
        if (err) {
            wdev->connect_keys = nullptr;
            wdev->sme_state = CFG80211_SME_IDLE;
            return err;
        }
        // The SSID is kept because later lookups for connection and roaming reports search with
        // it.
        memcpy(wdev->ssid, connect->ssid, connect->ssid_len);
        wdev->ssid_len = connect->ssid_len;
        return 0;
    }

    // Both operations are required up front, since cfg80211_conn_do_work treats a missing one as a
    // bug.
    if (!rdev->ops->auth || !rdev->ops->assoc)
        return -EOPNOTSUPP;
    if (WARN_ON(wdev->conn))
        return -EINPROGRESS;

    wdev->conn = (sme_conn*)kzalloc(sizeof(sme_conn), GFP_KERNEL);
    if (!wdev->conn)
        return -ENOMEM;
    memcpy(&wdev->conn->params, connect, sizeof(*connect));
    if (connect->bssid) {
        wdev->conn->params.bssid = wdev->conn->bssid;
        memcpy(wdev->conn->bssid, connect->bssid, ETH_ALEN);
    }
    if (connect->ie) {
        wdev->conn->ie = (u8*)kmemdup(connect->ie, connect->ie_len, GFP_KERNEL);
        wdev->conn->params.ie = wdev->conn->ie;
        // params.ie has just been overwritten with null, so the attempt must stop here or it would
        // go on without the caller's elements.
        if (!wdev->conn->ie) {
            kfree(wdev->conn);
            wdev->conn = nullptr;
            return -ENOMEM;
        }
    }
    if (connect->auth_type == NL80211_AUTHTYPE_AUTOMATIC) {
        wdev->conn->auto_auth = true;
        // Open system is merely the first try; cfg80211_sme_rx_auth changes the type if the access
        // point does not support it.
        wdev->conn->params.auth_type = NL80211_AUTHTYPE_OPEN_SYSTEM;
    } else {
        wdev->conn->auto_auth = false;
    }
    memcpy(wdev->ssid, connect->ssid, connect->ssid_len);
    wdev->ssid_len = connect->ssid_len;
    wdev->conn->params.ssid = wdev->ssid;
    wdev->conn->params.ssid_len = connect->ssid_len;

    bss = cfg80211_get_conn_bss(wdev);
    wdev->sme_state = CFG80211_SME_CONNECTING;
    wdev->connect_keys = connkeys;
    if (prev_bssid) {
        memcpy(wdev->conn->prev_bssid, prev_bssid, ETH_ALEN);
        wdev->conn->prev_bssid_valid = true;
    }

    if (bss) {
        wdev->conn->state = sme_conn::CFG80211_CONN_AUTHENTICATE_NEXT;
        // The first step runs at once so that its error reaches the caller. The work scheduled by
        // the lookup later finds AUTHENTICATING and has nothing to do.
        err = cfg80211_conn_do_work(wdev);
        cfg80211_put_bss(wdev->wiphy, bss);
    } else {
        err = cfg80211_conn_scan(wdev);
        // Another scan runs: its completion, or the work, goes on.
        if (err == -EBUSY) {
            err = 0;
            wdev->conn->state = sme_conn::CFG80211_CONN_SCAN_AGAIN;
        }
    }
    // Restores the idle state, so the same interface can start a new attempt.
    if (err) {
        free_conn(wdev);
        wdev->sme_state = CFG80211_SME_IDLE;
        wdev->connect_keys = nullptr;
        wdev->ssid_len = 0;
    }
    return err;
}

// Ends the claim only if this interface holds it, leaving one made for another interface in place.
// A port id of zero stands for no owner, so conn_owner_wdev is not cleared.
void cfg80211_release_conn_owner(cfg80211_registered_device* rdev, wireless_dev* wdev)
{
    if (READ_ONCE(rdev->conn_owner_wdev) == wdev)
        WRITE_ONCE(rdev->conn_owner_nlportid, 0u);
}

void cfg80211_release_conn_owner_port(cfg80211_registered_device* rdev, u32 nlportid)
{
    // The exchange succeeds only if the port is still the one given, so a claim written by a new
    // owner after the first read is not wiped out. Zero is refused because it means no owner.
    if (nlportid && READ_ONCE(rdev->conn_owner_nlportid) == nlportid)
        cmpxchg(&rdev->conn_owner_nlportid, nlportid, 0u);
}

int cfg80211_connect(cfg80211_registered_device* rdev, net_device* dev, connect_params* connect,
                     connect_keys* connkeys, u32 owner_nlportid)
{
    wireless_dev* wdev = wdev_of(dev);
    mutex_lock(&rdev->devlist_mtx);
    mutex_lock(&rdev->sched_scan_mtx);
    mutex_lock(&wdev->mtx);
    // The owner is known before the driver starts, for the driver may ask
    // it for external authentication at once; a connection without an
    // owner ends the claim of an earlier one on this interface.
    const bool starts = wdev->sme_state == CFG80211_SME_IDLE;
    if (starts && owner_nlportid) {
        WRITE_ONCE(rdev->conn_owner_wdev, wdev);
        // Orders the interface before the port, so a reader that sees the new port and reads in
        // matching order also sees the interface it belongs to.
        smp_wmb();
        WRITE_ONCE(rdev->conn_owner_nlportid, owner_nlportid);
    } else if (starts) {
        cfg80211_release_conn_owner(rdev, wdev);
    }
    int err = __cfg80211_connect(rdev, dev, connect, connkeys, nullptr);
    // starts was sampled before the call, which changes sme_state. Without it, an -EALREADY on a
    // busy interface would end the claim of the connection already running there.
    if (err && starts)
        cfg80211_release_conn_owner(rdev, wdev);
    mutex_unlock(&wdev->mtx);
    mutex_unlock(&rdev->sched_scan_mtx);
    mutex_unlock(&rdev->devlist_mtx);
    return err;
}

// Ends an attempt or a connection through the driver's disconnect operation or, failing that, by
// deauthenticating. An idle interface gives -EINVAL.
int __cfg80211_disconnect(cfg80211_registered_device* rdev, net_device* dev, u16 reason, bool wextev)
{
    wireless_dev* wdev = wdev_of(dev);
    int err;
    if (wdev->sme_state == CFG80211_SME_IDLE)
        return -EINVAL;

    kfree(wdev->connect_keys);
    wdev->connect_keys = nullptr;

    if (!rdev->ops->disconnect) {
        if (!rdev->ops->deauth)
            return -EOPNOTSUPP;
        // A user-space MLME made the association.
        if (!wdev->conn) {
            cfg80211_mlme_down(rdev, dev);
            return 0;
        }
        // No access point has been contacted yet, so no frame is needed and the local state is
        // simply dropped. A scan still running is harmless: its completion finds the interface no
        // longer connecting and returns.
        if (wdev->sme_state == CFG80211_SME_CONNECTING &&
            (wdev->conn->state == sme_conn::CFG80211_CONN_SCANNING ||
             wdev->conn->state == sme_conn::CFG80211_CONN_SCAN_AGAIN)) {
            wdev->sme_state = CFG80211_SME_IDLE;
            cfg80211_release_conn_owner(rdev, wdev);
            free_conn(wdev);
            wdev->ssid_len = 0;
            return 0;
        }
        err = __cfg80211_mlme_deauth(rdev, dev, wdev->conn->params.bssid, nullptr, 0, reason, false);
        if (err)
            return err;
    } else {
        err = rdev->ops->disconnect(&rdev->wiphy, dev, reason);
        if (err)
            return err;
    }

    // The state is read after the calls above, so if they have already brought the interface to
    // idle, nothing is reported a second time.
    if (wdev->sme_state == CFG80211_SME_CONNECTED)
        __cfg80211_disconnected(dev, nullptr, 0, 0, false);
    else if (wdev->sme_state == CFG80211_SME_CONNECTING)
        __cfg80211_connect_result(dev, nullptr, nullptr, 0, nullptr, 0, WLAN_STATUS_UNSPECIFIED_FAILURE, wextev,
                                  nullptr);
    return 0;
}

// Takes only the interface mutex, which __cfg80211_disconnect expects to be held.
int cfg80211_disconnect(cfg80211_registered_device* rdev, net_device* dev, u16 reason, bool wextev)
{
    wireless_dev* wdev = wdev_of(dev);
    mutex_guard g(&wdev->mtx);
    return __cfg80211_disconnect(rdev, dev, reason, wextev);
}
}
