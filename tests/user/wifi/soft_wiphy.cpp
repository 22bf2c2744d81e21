// A software wiphy for the test images: one 2.4 GHz radio with a station
// interface "wtest0" that hears two access points, "home" (channel 6,
// privacy) and "cafe" (channel 1, open), joins whichever it is asked to,
// keeps the keys it is given and reports the access point as its station.
// The interface can also become an access point with one station of its
// own, join an ad-hoc cell or a mesh with a small table of mesh paths.  It
// sends management frames (a peer answers each one, heard as a received
// frame), stays on a channel for a while when asked, and reports the
// signal of the joined access point against the monitoring thresholds
// it is given.  It runs scheduled scans (results every interval, given
// up by the radio after three rounds), probes the access point's station
// (an unknown peer answers with a frame the core reports as unexpected),
// hears the beacon of "cafe" whenever it starts beaconing, and sets up
// TDLS links with peers that answer its set-up request.  Asked to join
// "home" by a program that can authenticate for it, it hands the SAE
// exchange to that program and completes the connection with the
// program's status; flushing its key cache while joined to "home" asks
// the connection's owner again.  Its channel-availability checks take a minute, but
// on channel 10 radar shows up a second into the check.  It can add one
// P2P device, an interface without network device that scans when
// started.  A second radio, "wtest1", leaves authentication and
// association to the core: it answers each request with the access
// point's frame from a work item, after a frame too short to be one;
// shared-key authentication succeeds with the key 01 02 03 04 05 at index
// 0 only, "home" refuses every other algorithm, and SAE commits are
// answered with their transaction number.
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/etherdevice.h>
#include <drelm/init.h>
#include <drelm/jiffies.h>
#include <drelm/netdevice.h>
#include <drelm/printk.h>
#include <drelm/rcupdate.h>
#include <drelm/skbuff.h>
#include <drelm/string.h>
#include <drelm/workqueue.h>
#include <net/cfg80211.h>

namespace {

// Channels 9 and 10 need radar detection before an access point may use them.
#define CH(n, f, flags) {IEEE80211_BAND_2GHZ, f, n, flags, 0, 20, 0, false, 0, 0, 0, 0, 0}
wiphy_channel soft_channels[] = {
    CH(1, 2412, 0), CH(2, 2417, 0), CH(3, 2422, 0),   CH(4, 2427, 0),
    CH(5, 2432, 0), CH(6, 2437, 0), CH(7, 2442, 0),   CH(8, 2447, 0),
    CH(9, 2452, IEEE80211_CHAN_RADAR), CH(10, 2457, IEEE80211_CHAN_RADAR), CH(11, 2462, 0), CH(12, 2467, 0),
    CH(13, 2472, 0), CH(14, 2484, 0),
};
#undef CH
wiphy_rate soft_rates[] = {{0, 10, 0, 0}, {0, 20, 0, 0}, {0, 55, 0, 0}, {0, 110, 0, 0}};
wiphy_band soft_band = {soft_channels, soft_rates, IEEE80211_BAND_2GHZ, 14, 4, {}, {}};
constexpr u32 soft_ciphers[] = {WLAN_CIPHER_SUITE_WEP40, 0x000fac05, 0x000fac02, 0x000fac04};

struct soft_ap {
    const char* ssid;
    u8 bssid[ETH_ALEN];
    int chan;  // index into soft_channels
    u16 capability;
    s32 signal;  // mBm
};
const soft_ap soft_aps[] = {
    {"home", {0x02, 0x50, 0, 0, 0, 0x06}, 5, 0x0011, -4500},
    {"cafe", {0x02, 0x50, 0, 0, 0, 0x01}, 0, 0x0001, -7000},
};

struct soft_mpath {
    u8 dst[ETH_ALEN], next_hop[ETH_ALEN];
    bool used;
};

struct soft_state {
    wireless_dev wdev;
    net_device* dev;
    const soft_ap* joined;
    u8 keys[4][32];
    u8 key_len[4];
    bool beaconing;
    u8 sta[ETH_ALEN];  // the access point's one station, zero when none
    soft_mpath paths[4];
    scan_request* scan;  // the one running
    delayed_work scan_end;
    u64 cookie;  // the last one handed out
    // The frame in flight: its status and the peer's answer come from a work item.
    work_struct frame_work;
    u8 frame[256];
    size_t frame_len;
    u64 frame_cookie;
    int frame_freq;
    bool frame_ack_wanted;
    // The stay on another channel, ended by a delayed work item.
    delayed_work roc_end;
    u64 roc_cookie;
    wiphy_channel* roc_chan;
    // The scheduled scan: its rounds come from a delayed work item.
    delayed_work sched_work;
    bool sched_running;
    int sched_rounds;
    u32 sched_interval;
    // Client probes: the status comes from a work item.
    work_struct probe_work;
    u64 probe_cookie;
    // The TDLS peer that answered a set-up request, and whether its link is up.
    u8 tdls_peer[ETH_ALEN];
    bool tdls_link;
    // Authentication handed to the connection's owner: asked from a work item.
    work_struct ext_auth_work;
    const soft_ap* ext_auth_ap;
    // The channel-availability check running, ended by a delayed work item.
    delayed_work cac_work;
    wiphy_channel* cac_chan;
    // The one P2P device, kept here while it exists.
    wireless_dev p2p;
    bool p2p_added;
};
soft_state* soft;

void soft_inform(wiphy* w)
{
    for (const soft_ap& ap : soft_aps) {
        u8 ies[2 + 32 + 6];
        size_t n = strlen(ap.ssid);
        ies[0] = 0;
        ies[1] = (u8)n;
        memcpy(ies + 2, ap.ssid, n);
        const u8 rates[] = {1, 4, 0x82, 0x84, 0x8b, 0x96};
        memcpy(ies + 2 + n, rates, sizeof(rates));
        cfg80211_bss* b = cfg80211_inform_bss(w, &soft_channels[ap.chan], ap.bssid, 0, ap.capability, 100, ies,
                                              2 + n + sizeof(rates), ap.signal, GFP_KERNEL);
        if (b)
            cfg80211_put_bss(w, b);
    }
}

// A scan takes a while, as on a radio that dwells on each channel: the
// results and the end come from a delayed work item, after the request
// has been answered.
void soft_scan_end(work_struct*)
{
    scan_request* req = soft->scan;
    soft->scan = nullptr;
    soft_inform(req->wiphy);
    cfg80211_scan_done(req, false);
}

int soft_scan(wiphy*, scan_request* req)
{
    if (soft->scan)
        return -EBUSY;
    soft->scan = req;
    schedule_delayed_work(&soft->scan_end, msecs_to_jiffies(20));
    return 0;
}

// "home" wants SAE (suite 00-0F-AC:8), which the radio leaves to the
// connection's owner.
int soft_ask_ext_auth(const soft_ap* ap)
{
    external_auth_params p = {};
    p.action = 0;
    memcpy(p.bssid, ap->bssid, ETH_ALEN);
    p.ssid.ssid_len = (u8)strlen(ap->ssid);
    memcpy(p.ssid.ssid, ap->ssid, p.ssid.ssid_len);
    p.key_mgmt_suite = 0x000fac08;
    return cfg80211_external_auth_request(soft->dev, &p, GFP_KERNEL);
}

void soft_ext_auth_work(work_struct*)
{
    const soft_ap* ap = soft->ext_auth_ap;
    int err = soft_ask_ext_auth(ap);
    if (err) {
        soft->ext_auth_ap = nullptr;
        cfg80211_connect_result(soft->dev, ap->bssid, nullptr, 0, nullptr, 0, WLAN_STATUS_UNSPECIFIED_FAILURE,
                                GFP_KERNEL);
    }
}

int soft_external_auth(wiphy*, net_device* dev, external_auth_params* p)
{
    const soft_ap* ap = soft->ext_auth_ap;
    if (!ap || memcmp(p->bssid, ap->bssid, ETH_ALEN) != 0)
        return -ENOENT;
    soft->ext_auth_ap = nullptr;
    if (p->status == WLAN_STATUS_SUCCESS)
        soft->joined = ap;
    cfg80211_connect_result(dev, ap->bssid, nullptr, 0, nullptr, 0, p->status, GFP_KERNEL);
    return 0;
}

int soft_connect(wiphy*, net_device* dev, connect_params* sme)
{
    for (const soft_ap& ap : soft_aps) {
        if (sme->ssid_len != strlen(ap.ssid) || memcmp(sme->ssid, ap.ssid, sme->ssid_len) != 0)
            continue;
        if (sme->bssid && memcmp(sme->bssid, ap.bssid, ETH_ALEN) != 0)
            continue;
        soft_inform(dev->ieee80211_ptr ? static_cast<wireless_dev*>(dev->ieee80211_ptr)->wiphy : nullptr);
        if ((sme->flags & CONNECT_REQ_EXTERNAL_AUTH_SUPPORT) && (ap.capability & WLAN_CAPABILITY_PRIVACY)) {
            soft->ext_auth_ap = &ap;
            schedule_work(&soft->ext_auth_work);
            return 0;
        }
        soft->joined = &ap;
        cfg80211_connect_result(dev, ap.bssid, nullptr, 0, nullptr, 0, WLAN_STATUS_SUCCESS, GFP_KERNEL);
        return 0;
    }
    // Nobody answers: the attempt fails as a real one would.
    cfg80211_connect_result(dev, sme->bssid, nullptr, 0, nullptr, 0, 1, GFP_KERNEL);
    return 0;
}

// Without its cached keys the joined "home" needs SAE again: the radio
// asks the connection's owner, and the flush fails when there is none.
int soft_flush_pmksa(wiphy*, net_device*)
{
    const soft_ap* ap = soft->joined;
    if (!ap || !(ap->capability & WLAN_CAPABILITY_PRIVACY))
        return 0;
    return soft_ask_ext_auth(ap);
}

int soft_disconnect(wiphy*, net_device* dev, u16 reason)
{
    soft->joined = nullptr;
    cfg80211_disconnected(dev, reason, nullptr, 0, GFP_KERNEL);
    return 0;
}

int soft_add_key(wiphy*, net_device*, u8 idx, bool, const u8*, key_settings* p)
{
    if (idx > 3 || p->key_len > 32)
        return -EINVAL;
    memcpy(soft->keys[idx], p->key, p->key_len);
    soft->key_len[idx] = (u8)p->key_len;
    return 0;
}

int soft_del_key(wiphy*, net_device*, u8 idx, bool, const u8*)
{
    if (idx > 3 || !soft->key_len[idx])
        return -ENOENT;
    soft->key_len[idx] = 0;
    return 0;
}

int soft_default_key(wiphy*, net_device*, u8, bool, bool) { return 0; }

int soft_get_station(wiphy*, net_device*, u8* mac, station_info* s)
{
    if (soft->wdev.iftype == NL80211_IFTYPE_AP) {
        if (is_zero_ether_addr(soft->sta) || memcmp(mac, soft->sta, ETH_ALEN) != 0)
            return -ENOENT;
        s->filled = STATION_INFO_INACTIVE_TIME;
        s->inactive_time = 20;
        return 0;
    }
    if (!soft->joined || memcmp(mac, soft->joined->bssid, ETH_ALEN) != 0)
        return -ENOENT;
    s->filled = STATION_INFO_INACTIVE_TIME | STATION_INFO_SIGNAL;
    s->inactive_time = 10;
    s->signal = (s8)(soft->joined->signal / 100);
    return 0;
}

int soft_dump_station(wiphy* w, net_device* dev, int idx, u8* mac, station_info* s)
{
    if (idx != 0 || !soft->joined)
        return -ENOENT;
    memcpy(mac, soft->joined->bssid, ETH_ALEN);
    return soft_get_station(w, dev, mac, s);
}

int soft_set_wiphy_params(wiphy*, u32) { return 0; }

int soft_change_iface(wiphy*, net_device* dev, int type, u32*, vif_params*)
{
    static_cast<wireless_dev*>(dev->ieee80211_ptr)->iftype = type;
    return 0;
}

// The beacon of "cafe", heard on channel 1.
void soft_hear_cafe(wiphy* w)
{
    u8 f[24 + 12 + 6];
    const soft_ap& ap = soft_aps[1];
    memset(f, 0, sizeof(f));
    f[0] = 0x80;
    memset(f + 4, 0xff, ETH_ALEN);
    memcpy(f + 10, ap.bssid, ETH_ALEN);
    memcpy(f + 16, ap.bssid, ETH_ALEN);
    f[32] = 100;
    f[34] = (u8)ap.capability;
    f[36] = 0;
    f[37] = 4;
    memcpy(f + 38, ap.ssid, 4);
    cfg80211_report_obss_beacon(w, f, sizeof(f), soft_channels[ap.chan].center_freq, ap.signal / 100);
}

int soft_start_ap(wiphy* w, net_device*, ap_settings*)
{
    soft_hear_cafe(w);
    soft->beaconing = true;
    return 0;
}

int soft_stop_ap(wiphy*, net_device*)
{
    soft->beaconing = false;
    memset(soft->sta, 0, ETH_ALEN);
    return 0;
}

int soft_add_station(wiphy*, net_device*, u8* mac, station_parameters*)
{
    if (!soft->beaconing)
        return -ENETDOWN;
    if (!is_zero_ether_addr(soft->sta))
        return -ENOBUFS;
    memcpy(soft->sta, mac, ETH_ALEN);
    return 0;
}

int soft_del_station(wiphy*, net_device*, u8* mac)
{
    if (is_zero_ether_addr(soft->sta) || (mac && memcmp(mac, soft->sta, ETH_ALEN) != 0))
        return -ENOENT;
    memset(soft->sta, 0, ETH_ALEN);
    return 0;
}

int soft_join_ibss(wiphy* w, net_device* dev, ibss_params* p)
{
    // The cell is known to the BSS table before it is reported joined.
    static const u8 cell[ETH_ALEN] = {0x02, 0xce, 0x11, 0, 0, 1};
    u8 ies[2 + 32];
    ies[0] = 0;
    ies[1] = p->ssid_len;
    memcpy(ies + 2, p->ssid, p->ssid_len);
    cfg80211_bss* b = cfg80211_inform_bss(w, p->chandef.chan, cell, 0, 0x0002, 100, ies, 2 + p->ssid_len, -5000,
                                          GFP_KERNEL);
    if (!b)
        return -ENOMEM;
    cfg80211_put_bss(w, b);
    cfg80211_ibss_joined(dev, cell, GFP_KERNEL);
    return 0;
}

int soft_leave_ibss(wiphy*, net_device*) { return 0; }
soft_mpath* soft_find_mpath(const u8* dst)
{
    for (soft_mpath& p : soft->paths)
        if (p.used && ether_addr_equal(p.dst, dst))
            return &p;
    return nullptr;
}

int soft_add_mpath(wiphy*, net_device*, u8* dst, u8* next_hop)
{
    if (soft_find_mpath(dst))
        return -EEXIST;
    for (soft_mpath& p : soft->paths) {
        if (p.used)
            continue;
        memcpy(p.dst, dst, ETH_ALEN);
        memcpy(p.next_hop, next_hop, ETH_ALEN);
        p.used = true;
        return 0;
    }
    return -ENOSPC;
}

int soft_change_mpath(wiphy*, net_device*, u8* dst, u8* next_hop)
{
    soft_mpath* p = soft_find_mpath(dst);
    if (!p)
        return -ENOENT;
    memcpy(p->next_hop, next_hop, ETH_ALEN);
    return 0;
}

int soft_del_mpath(wiphy*, net_device*, u8* dst)
{
    if (!dst) {
        for (soft_mpath& p : soft->paths)
            p.used = false;
        return 0;
    }
    soft_mpath* p = soft_find_mpath(dst);
    if (!p)
        return -ENOENT;
    p->used = false;
    return 0;
}

// Sequence number and metric follow from the path's place in the table.
void soft_fill_mpath(const soft_mpath& p, u8* next_hop, mpath_info* info)
{
    memcpy(next_hop, p.next_hop, ETH_ALEN);
    info->filled = 0x2 | 0x4 | 0x40;
    info->sn = 100 + (u32)(&p - soft->paths);
    info->metric = 4000 + p.dst[5];
    info->flags = 0x1;  // active
}

int soft_get_mpath(wiphy*, net_device*, u8* dst, u8* next_hop, mpath_info* info)
{
    soft_mpath* p = soft_find_mpath(dst);
    if (!p)
        return -ENOENT;
    soft_fill_mpath(*p, next_hop, info);
    return 0;
}

int soft_dump_mpath(wiphy*, net_device*, int idx, u8* dst, u8* next_hop, mpath_info* info)
{
    for (const soft_mpath& p : soft->paths) {
        if (!p.used || idx-- > 0)
            continue;
        memcpy(dst, p.dst, ETH_ALEN);
        soft_fill_mpath(p, next_hop, info);
        return 0;
    }
    return -ENOENT;
}

// The frame's status, then the peer's answer: the same frame with its
// addresses turned round.
void soft_frame_work(work_struct*)
{
    if (soft->frame_ack_wanted)
        cfg80211_mgmt_tx_status(&soft->wdev, soft->frame_cookie, soft->frame, soft->frame_len, true, GFP_KERNEL);
    u8 answer[sizeof(soft->frame)];
    memcpy(answer, soft->frame, soft->frame_len);
    memcpy(answer + 4, soft->frame + 10, ETH_ALEN);
    memcpy(answer + 10, soft->frame + 4, ETH_ALEN);
    cfg80211_rx_mgmt(&soft->wdev, soft->frame_freq, -5000, answer, soft->frame_len, GFP_ATOMIC);
}

int soft_mgmt_tx(wiphy*, wireless_dev*, wiphy_channel* chan, bool, unsigned int, const u8* buf, size_t len, bool,
                 bool dont_wait_for_ack, u64* cookie)
{
    if (len > sizeof(soft->frame))
        return -EMSGSIZE;
    if (work_pending(&soft->frame_work))
        return -EBUSY;
    *cookie = ++soft->cookie;
    memcpy(soft->frame, buf, len);
    soft->frame_len = len;
    soft->frame_cookie = *cookie;
    soft->frame_freq = chan ? chan->center_freq : 2437;
    soft->frame_ack_wanted = !dont_wait_for_ack;
    schedule_work(&soft->frame_work);
    return 0;
}

void soft_roc_end(work_struct*)
{
    u64 cookie = soft->roc_cookie;
    soft->roc_cookie = 0;
    cfg80211_remain_on_channel_expired(&soft->wdev, cookie, soft->roc_chan, GFP_KERNEL);
}

int soft_remain_on_channel(wiphy*, wireless_dev* wdev, wiphy_channel* chan, unsigned int duration, u64* cookie)
{
    if (soft->roc_cookie)
        return -EBUSY;
    *cookie = ++soft->cookie;
    soft->roc_cookie = *cookie;
    soft->roc_chan = chan;
    cfg80211_ready_on_channel(wdev, *cookie, chan, duration, GFP_KERNEL);
    schedule_delayed_work(&soft->roc_end, msecs_to_jiffies(duration));
    return 0;
}

int soft_cancel_remain_on_channel(wiphy*, wireless_dev*, u64 cookie)
{
    if (!soft->roc_cookie || cookie != soft->roc_cookie)
        return -ENOENT;
    // Too late when the stay ended on its own meanwhile.
    if (!cancel_delayed_work_sync(&soft->roc_end))
        return -ENOENT;
    soft_roc_end(nullptr);
    return 0;
}

// The joined access point's signal against the threshold, at once.
int soft_cqm_rssi(wiphy*, net_device* dev, s32 threshold, u32)
{
    if (!soft->joined)
        return -ENOTCONN;
    s32 dbm = soft->joined->signal / 100;
    cfg80211_cqm_rssi_notify(dev, dbm < threshold ? 0 : 1, GFP_KERNEL);
    return 0;
}

int soft_cqm_txe(wiphy*, net_device* dev, u32 rate, u32 pkts, u32 intvl)
{
    if (!soft->joined)
        return -ENOTCONN;
    cfg80211_cqm_txe_notify(dev, soft->joined->bssid, pkts, rate, intvl, GFP_KERNEL);
    return 0;
}

// A scheduled scan reports results every interval; the radio gives it
// up by itself after three rounds.  Stopping it does not wait for a round
// in flight: that round may be waiting for the core's lock held by the
// stop.
void soft_sched_work(work_struct*)
{
    if (!READ_ONCE(soft->sched_running))
        return;
    cfg80211_sched_scan_results(soft->wdev.wiphy);
    if (++soft->sched_rounds < 3) {
        schedule_delayed_work(&soft->sched_work, msecs_to_jiffies(soft->sched_interval));
        return;
    }
    WRITE_ONCE(soft->sched_running, false);
    cfg80211_sched_scan_stopped(soft->wdev.wiphy);
}

int soft_sched_scan_start(wiphy*, net_device*, sched_scan_request* req)
{
    // The radio cannot filter on a signal stronger than -20 dBm.
    if (req->n_match_sets && req->rssi_thold != -300 && req->rssi_thold > -20)
        return -ERANGE;
    soft->sched_interval = req->interval;
    soft->sched_rounds = 0;
    WRITE_ONCE(soft->sched_running, true);
    schedule_delayed_work(&soft->sched_work, msecs_to_jiffies(req->interval));
    return 0;
}

int soft_sched_scan_stop(wiphy*, net_device*)
{
    WRITE_ONCE(soft->sched_running, false);
    cancel_delayed_work(&soft->sched_work);
    return 0;
}

void soft_probe_work(work_struct*)
{
    cfg80211_probe_status(soft->dev, soft->sta, soft->probe_cookie, true, GFP_KERNEL);
}

// The access point's own station acknowledges the probe; any other peer
// is not associated and answers with a frame of its own, which the core
// reports to whoever registered for unexpected frames.  The probe's error
// says whether somebody took the report (-ENOENT) or not (-ENXIO).
int soft_probe_client(wiphy*, net_device* dev, const u8* peer, u64* cookie)
{
    if (is_zero_ether_addr(soft->sta) || memcmp(peer, soft->sta, ETH_ALEN) != 0)
        return cfg80211_rx_spurious_frame(dev, peer, GFP_KERNEL) ? -ENOENT : -ENXIO;
    if (work_pending(&soft->probe_work))
        return -EBUSY;
    *cookie = soft->probe_cookie = ++soft->cookie;
    schedule_work(&soft->probe_work);
    return 0;
}

// TDLS operations and the set-up request (action 0).
constexpr u8 TDLS_SETUP = 1, TDLS_ENABLE_LINK = 3, TDLS_DISABLE_LINK = 4;

int soft_tdls_mgmt(wiphy*, net_device* dev, u8* peer, u8 action, u8, u16, const u8*, size_t)
{
    if (action != 0)
        return -EOPNOTSUPP;
    // The peer answers: the core is asked to set the link up.
    memcpy(soft->tdls_peer, peer, ETH_ALEN);
    cfg80211_tdls_oper_request(dev, peer, TDLS_SETUP, 0, GFP_KERNEL);
    return 0;
}

int soft_tdls_oper(wiphy*, net_device*, u8* peer, int oper)
{
    if (is_zero_ether_addr(soft->tdls_peer) || memcmp(peer, soft->tdls_peer, ETH_ALEN) != 0)
        return -ENOENT;
    if (oper == TDLS_ENABLE_LINK)
        soft->tdls_link = true;
    else if (oper == TDLS_DISABLE_LINK)
        soft->tdls_link = false;
    else
        return -EOPNOTSUPP;
    return 0;
}

void soft_cac_work(work_struct*)
{
    cfg80211_chandef c;
    cfg80211_chandef_create(&c, soft->cac_chan, NL80211_CHAN_NO_HT);
    if (soft->cac_chan->hw_value == 10) {
        cfg80211_radar_event(soft->wdev.wiphy, &c, GFP_KERNEL);
        cfg80211_cac_event(soft->dev, NL80211_RADAR_CAC_ABORTED, GFP_KERNEL);
    } else {
        cfg80211_cac_event(soft->dev, NL80211_RADAR_CAC_FINISHED, GFP_KERNEL);
    }
}

int soft_start_radar_detection(wiphy*, net_device*, cfg80211_chandef* chandef)
{
    soft->cac_chan = chandef->chan;
    // A tick past the minute: the check has run its whole time when it ends.
    unsigned long delay = chandef->chan->hw_value == 10 ? msecs_to_jiffies(1000) : msecs_to_jiffies(60000) + 1;
    schedule_delayed_work(&soft->cac_work, delay);
    return 0;
}

// One access point at a time, which may check a channel for radar; or a
// station beside the P2P device.
constexpr iface_limit soft_ap_limits[] = {{1, 1 << NL80211_IFTYPE_AP}};
constexpr iface_limit soft_p2p_limits[] = {{1, 1 << NL80211_IFTYPE_STATION}, {1, 1 << NL80211_IFTYPE_P2P_DEVICE}};
constexpr iface_combination soft_combinations[] = {
    {soft_ap_limits, 1, 1, 1, false, 1 << NL80211_CHAN_WIDTH_20_NOHT},
    {soft_p2p_limits, 1, 2, 2, false, 0},
};

wireless_dev* soft_add_virtual_intf(wiphy* w, const char*, int type, u32*, vif_params* params)
{
    if (type != NL80211_IFTYPE_P2P_DEVICE)
        return ERR_PTR(-EOPNOTSUPP);
    if (soft->p2p_added)
        return ERR_PTR(-EBUSY);
    memset(&soft->p2p, 0, sizeof(soft->p2p));
    soft->p2p.wiphy = w;
    soft->p2p.iftype = type;
    memcpy(soft->p2p.address, is_zero_ether_addr(params->macaddr) ? w->perm_addr : params->macaddr, ETH_ALEN);
    soft->p2p_added = true;
    return &soft->p2p;
}

int soft_del_virtual_intf(wiphy*, wireless_dev* wdev)
{
    if (wdev != &soft->p2p)
        return -EOPNOTSUPP;
    cfg80211_unregister_wdev(wdev);
    // Readers walking the interface list may still see it.
    synchronize_rcu();
    soft->p2p_added = false;
    return 0;
}

int soft_start_p2p_device(wiphy*, wireless_dev*) { return 0; }

// A scan of the device stopping ends aborted.
void soft_stop_p2p_device(wiphy*, wireless_dev* wdev)
{
    scan_request* req = soft->scan;
    if (req && req->wdev == wdev && cancel_delayed_work(&soft->scan_end)) {
        soft->scan = nullptr;
        cfg80211_scan_done(req, true);
    }
}

// Action frames (subtype 13) both ways, on every interface type used here.
constexpr u16 ACTION_ONLY = 1 << 13;
constexpr ieee80211_txrx_stypes soft_stypes[NUM_NL80211_IFTYPES] = {
    {}, {ACTION_ONLY, ACTION_ONLY}, {ACTION_ONLY, ACTION_ONLY}, {ACTION_ONLY, ACTION_ONLY}, {}, {}, {},
    {ACTION_ONLY, ACTION_ONLY},
};

int soft_join_mesh(wiphy*, net_device*, const mesh_config*, const mesh_setup*) { return 0; }
int soft_leave_mesh(wiphy*, net_device*) { return 0; }

constexpr cfg80211_ops soft_ops = [] {
    cfg80211_ops o = {};
    o.scan = soft_scan;
    o.connect = soft_connect;
    o.disconnect = soft_disconnect;
    o.add_key = soft_add_key;
    o.del_key = soft_del_key;
    o.set_default_key = soft_default_key;
    o.get_station = soft_get_station;
    o.dump_station = soft_dump_station;
    o.set_wiphy_params = soft_set_wiphy_params;
    o.change_virtual_intf = soft_change_iface;
    o.start_ap = soft_start_ap;
    o.stop_ap = soft_stop_ap;
    o.add_station = soft_add_station;
    o.del_station = soft_del_station;
    o.join_ibss = soft_join_ibss;
    o.leave_ibss = soft_leave_ibss;
    o.join_mesh = soft_join_mesh;
    o.leave_mesh = soft_leave_mesh;
    o.add_mpath = soft_add_mpath;
    o.del_mpath = soft_del_mpath;
    o.change_mpath = soft_change_mpath;
    o.get_mpath = soft_get_mpath;
    o.dump_mpath = soft_dump_mpath;
    o.mgmt_tx = soft_mgmt_tx;
    o.remain_on_channel = soft_remain_on_channel;
    o.cancel_remain_on_channel = soft_cancel_remain_on_channel;
    o.set_cqm_rssi_config = soft_cqm_rssi;
    o.set_cqm_txe_config = soft_cqm_txe;
    o.sched_scan_start = soft_sched_scan_start;
    o.sched_scan_stop = soft_sched_scan_stop;
    o.probe_client = soft_probe_client;
    o.tdls_mgmt = soft_tdls_mgmt;
    o.tdls_oper = soft_tdls_oper;
    o.external_auth = soft_external_auth;
    o.flush_pmksa = soft_flush_pmksa;
    o.start_radar_detection = soft_start_radar_detection;
    o.add_virtual_intf = soft_add_virtual_intf;
    o.del_virtual_intf = soft_del_virtual_intf;
    o.start_p2p_device = soft_start_p2p_device;
    o.stop_p2p_device = soft_stop_p2p_device;
    return o;
}();

// ---- the second radio: authentication and association by frames ----

struct mlme_state {
    wireless_dev wdev;
    net_device* dev;
    work_struct answer;
    u8 kind;  // 0xb0 authentication, 0x10 association response
    u16 auth_alg, auth_transaction, auth_status;  // of the authentication answer
    u8 bssid[ETH_ALEN];
    cfg80211_bss* bss;  // held for the association answer
};
mlme_state* mlme;

// Management frame header: frame control, duration, destination, source,
// BSSID, sequence.
void mgmt_header(u8* f, u8 subtype, const u8* da, const u8* sa, const u8* bssid)
{
    memset(f, 0, 24);
    f[0] = subtype;
    memcpy(f + 4, da, ETH_ALEN);
    memcpy(f + 10, sa, ETH_ALEN);
    memcpy(f + 16, bssid, ETH_ALEN);
}

void mlme_answer(work_struct*)
{
    u8 f[64];
    const u8* me = mlme->dev->dev_addr;
    // A frame cut short first: it must be dropped without harm.
    mgmt_header(f, mlme->kind, me, mlme->bssid, mlme->bssid);
    if (mlme->kind == 0xb0) {
        cfg80211_send_rx_auth(mlme->dev, f, 20);
        const u16 body[3] = {mlme->auth_alg, mlme->auth_transaction, mlme->auth_status};
        memcpy(f + 24, body, sizeof(body));
        cfg80211_send_rx_auth(mlme->dev, f, 30);
    } else {
        cfg80211_bss* b = mlme->bss;
        mlme->bss = nullptr;
        // Capabilities, status 0, association id 1 with its top bits.
        const u8 body[6] = {0x01, 0, 0, 0, 0x01, 0xc0};
        memcpy(f + 24, body, 6);
        cfg80211_ref_bss(mlme->wdev.wiphy, b);
        cfg80211_send_rx_assoc(mlme->dev, b, f, 12);
        cfg80211_send_rx_assoc(mlme->dev, b, f, 30);
    }
}

int mlme_auth(wiphy*, net_device*, cfg80211_auth_request* req)
{
    static const u8 shared_key[5] = {1, 2, 3, 4, 5};
    mlme->kind = 0xb0;
    mlme->auth_status = 0;
    switch (req->auth_type) {
    case NL80211_AUTHTYPE_SHARED_KEY:
        // The challenge comes back right only with the access point's key.
        mlme->auth_alg = 1;
        mlme->auth_transaction = 4;
        if (req->key_idx != 0 || req->key_len != 5 || memcmp(req->key, shared_key, 5) != 0)
            mlme->auth_status = 15;
        break;
    case NL80211_AUTHTYPE_SAE:
        mlme->auth_alg = 3;
        mlme->auth_transaction = (u16)(req->sae_data[0] | req->sae_data[1] << 8);
        break;
    default:
        // "home" knows shared-key authentication only.
        mlme->auth_alg = req->auth_type == NL80211_AUTHTYPE_NETWORK_EAP ? 0x80 : 0;
        mlme->auth_transaction = 2;
        if (req->bss->bssid[5] == 0x06)
            mlme->auth_status = 13;
    }
    memcpy(mlme->bssid, req->bss->bssid, ETH_ALEN);
    schedule_work(&mlme->answer);
    return 0;
}

int mlme_assoc(wiphy* w, net_device*, cfg80211_assoc_request* req)
{
    mlme->kind = 0x10;
    memcpy(mlme->bssid, req->bss->bssid, ETH_ALEN);
    cfg80211_ref_bss(w, req->bss);
    mlme->bss = req->bss;
    schedule_work(&mlme->answer);
    return 0;
}

int mlme_deauth(wiphy*, net_device* dev, cfg80211_deauth_request* req)
{
    u8 f[26];
    mgmt_header(f, 0xc0, req->bssid, dev->dev_addr, req->bssid);
    f[24] = (u8)req->reason_code;
    f[25] = 0;
    __cfg80211_send_deauth(dev, f, sizeof(f));
    return 0;
}

int mlme_disassoc(wiphy*, net_device* dev, cfg80211_disassoc_request* req)
{
    u8 f[26];
    mgmt_header(f, 0xa0, req->bss->bssid, dev->dev_addr, req->bss->bssid);
    f[24] = (u8)req->reason_code;
    f[25] = 0;
    __cfg80211_send_disassoc(dev, f, sizeof(f));
    return 0;
}

int mlme_scan(wiphy* w, scan_request* req)
{
    soft_inform(w);
    cfg80211_scan_done(req, false);
    return 0;
}

// Keys a connection brings are taken and forgotten.
int mlme_add_key(wiphy*, net_device*, u8 idx, bool, const u8*, key_settings*) { return idx > 3 ? -EINVAL : 0; }
int mlme_del_key(wiphy*, net_device*, u8, bool, const u8*) { return 0; }

constexpr cfg80211_ops mlme_ops = [] {
    cfg80211_ops o = {};
    o.add_key = mlme_add_key;
    o.del_key = mlme_del_key;
    o.set_default_key = soft_default_key;
    o.scan = mlme_scan;
    o.auth = mlme_auth;
    o.assoc = mlme_assoc;
    o.deauth = mlme_deauth;
    o.disassoc = mlme_disassoc;
    return o;
}();

int soft_open(net_device*) { return 0; }
int soft_stop(net_device*) { return 0; }
int soft_xmit(sk_buff* skb, net_device*)
{
    kfree_skb(skb);
    return 0;
}

const net_device_ops soft_netdev_ops = [] {
    net_device_ops o = {};
    o.ndo_open = soft_open;
    o.ndo_stop = soft_stop;
    o.ndo_start_xmit = soft_xmit;
    return o;
}();

int __init soft_wiphy_init(void)
{
    wiphy* w = wiphy_new(&soft_ops, sizeof(soft_state));
    if (!w)
        return -ENOMEM;
    soft = static_cast<soft_state*>(wiphy_priv(w));
    w->interface_modes = 1 << NL80211_IFTYPE_STATION | 1 << NL80211_IFTYPE_ADHOC | 1 << NL80211_IFTYPE_AP |
                         1 << NL80211_IFTYPE_MESH_POINT | 1 << NL80211_IFTYPE_P2P_DEVICE;
    w->bands[IEEE80211_BAND_2GHZ] = &soft_band;
    w->signal_type = CFG80211_SIGNAL_TYPE_MBM;
    w->max_scan_ssids = 4;
    w->cipher_suites = soft_ciphers;
    w->n_cipher_suites = 4;
    w->wext = &cfg80211_wext_handler;
    w->mgmt_stypes = soft_stypes;
    w->flags |= WIPHY_FLAG_OFFCHAN_TX | WIPHY_FLAG_HAS_REMAIN_ON_CHANNEL | WIPHY_FLAG_SUPPORTS_SCHED_SCAN |
                WIPHY_FLAG_REPORTS_OBSS | WIPHY_FLAG_SUPPORTS_TDLS;
    w->max_sched_scan_ssids = 2;
    w->max_match_sets = 2;
    w->max_sched_scan_ie_len = 16;
    w->max_remain_on_channel_duration = 5000;
    INIT_WORK(&soft->frame_work, soft_frame_work);
    INIT_DELAYED_WORK(&soft->scan_end, soft_scan_end);
    INIT_DELAYED_WORK(&soft->roc_end, soft_roc_end);
    INIT_DELAYED_WORK(&soft->sched_work, soft_sched_work);
    INIT_WORK(&soft->probe_work, soft_probe_work);
    INIT_WORK(&soft->ext_auth_work, soft_ext_auth_work);
    INIT_DELAYED_WORK(&soft->cac_work, soft_cac_work);
    w->iface_combinations = soft_combinations;
    w->n_iface_combinations = 2;
    static const u8 mac[ETH_ALEN] = {0x02, 0x77, 0, 0, 0, 1};
    memcpy(w->perm_addr, mac, ETH_ALEN);
    int err = wiphy_register(w);
    if (err) {
        wiphy_free(w);
        return err;
    }
    net_device* dev = alloc_etherdev(0);
    if (!dev)
        return -ENOMEM;
    strcpy(dev->name, "wtest0");
    memcpy(dev->dev_addr, mac, ETH_ALEN);
    dev->netdev_ops = &soft_netdev_ops;
    soft->wdev.wiphy = w;
    soft->wdev.iftype = NL80211_IFTYPE_STATION;
    soft->wdev.netdev = dev;
    soft->dev = dev;
    dev->ieee80211_ptr = &soft->wdev;
    SET_NETDEV_DEV(dev, &w->dev);
    err = register_netdev(dev);
    if (err) {
        printk(KERN_ERR "soft wiphy: no interface: %d\n", err);
        free_netdev(dev);
        return err;
    }

    w = wiphy_new(&mlme_ops, sizeof(mlme_state));
    if (!w)
        return -ENOMEM;
    mlme = static_cast<mlme_state*>(wiphy_priv(w));
    INIT_WORK(&mlme->answer, mlme_answer);
    w->interface_modes = 1 << NL80211_IFTYPE_STATION;
    w->cipher_suites = soft_ciphers;
    w->n_cipher_suites = 4;
    w->features |= NL80211_FEATURE_SAE;
    w->bands[IEEE80211_BAND_2GHZ] = &soft_band;
    w->signal_type = CFG80211_SIGNAL_TYPE_MBM;
    w->max_scan_ssids = 4;
    w->wext = &cfg80211_wext_handler;
    static const u8 mac1[ETH_ALEN] = {0x02, 0x77, 0, 0, 0, 2};
    memcpy(w->perm_addr, mac1, ETH_ALEN);
    err = wiphy_register(w);
    if (err) {
        wiphy_free(w);
        return err;
    }
    dev = alloc_etherdev(0);
    if (!dev)
        return -ENOMEM;
    strcpy(dev->name, "wtest1");
    memcpy(dev->dev_addr, mac1, ETH_ALEN);
    dev->netdev_ops = &soft_netdev_ops;
    mlme->wdev.wiphy = w;
    mlme->wdev.iftype = NL80211_IFTYPE_STATION;
    mlme->wdev.netdev = dev;
    mlme->dev = dev;
    dev->ieee80211_ptr = &mlme->wdev;
    SET_NETDEV_DEV(dev, &w->dev);
    err = register_netdev(dev);
    if (err) {
        printk(KERN_ERR "soft wiphy: no second interface: %d\n", err);
        free_netdev(dev);
    }
    return err;
}
late_initcall(soft_wiphy_init);

}  // namespace
