// nl80211 events and the regulatory commands: scan progress, MLME frames
// and time-outs, connection results, stations, frames for registered
// sockets, connection quality, radar, and the domain query, answer and
// request with their notifications.
#include "nl80211.h"

#include <drelm/errno.h>
#include <drelm/string.h>
#include <net/net_namespace.h>
#include <net/regulatory.h>

namespace {

// Names the source of an event by wiphy index, interface index and wdev id. The interface index
// goes in only when wdev->netdev is set, so a wireless_dev without a network interface is still
// identified by its 64-bit wdev id. Returns -1 as soon as an attribute does not fit; the message
// is then half filled and the caller must free it.
int put_wdev(sk_buff* msg, cfg80211_registered_device* rdev, wireless_dev* wdev)
{
    if (nla_put_u32(msg, NL80211_ATTR_WIPHY, rdev->wiphy_idx))
        return -1;
    if (wdev->netdev && nla_put_u32(msg, NL80211_ATTR_IFINDEX, wdev->netdev->ifindex))
        return -1;
    if (nla_put_u64(msg, NL80211_ATTR_WDEV, wdev_id(wdev)))
        return -1;
    return 0;
}

// Counterpart of put_wdev for events that are tied to a network interface. netdev is dereferenced
// unconditionally, so callers must pass a real device.
int put_dev_iface(sk_buff* msg, cfg80211_registered_device* rdev, net_device* netdev)
{
    if (nla_put_u32(msg, NL80211_ATTR_WIPHY, rdev->wiphy_idx) || nla_put_u32(msg, NL80211_ATTR_IFINDEX, netdev->ifindex))
        return -1;
    return 0;
}

// Copies the running request out of rdev->scan_req, which therefore has to be still in place when
// the event is built. The function returns nothing, so running out of room part way does not stop
// send_scan_event from sending the message.
void nl80211_add_scan_req(sk_buff* msg, cfg80211_registered_device* rdev)
{
    scan_request* req = rdev->scan_req;
    // A scan event without a request is a caller error: it warns, and the event then goes out with
    // its identifying attributes alone.
    if (WARN_ON(!req))
        return;
    nlattr* nest = nla_nest_start(msg, NL80211_ATTR_SCAN_SSIDS);
    if (!nest)
        return;
    // The loop index serves as the attribute type inside the nest, so entries are numbered from 0.
    // With two SSIDs of lengths 4 and 0 the nest holds type 0 with four bytes and type 1 with an
    // empty payload; a zero-length SSID is kept as an entry, not skipped.
    for (int i = 0; i < req->n_ssids; i++)
        if (nla_put(msg, i, req->ssids[i].ssid_len, req->ssids[i].ssid))
            return;
    nla_nest_end(msg, nest);
    nest = nla_nest_start(msg, NL80211_ATTR_SCAN_FREQUENCIES);
    if (!nest)
        return;
    // Channels are reported by centre frequency and in request order, again using the index as
    // attribute type: channels at 2412 and 2437 MHz become entry 0 = 2412 and entry 1 = 2437.
    for (u32 i = 0; i < req->n_channels; i++)
        if (nla_put_u32(msg, i, req->channels[i]->center_freq))
            return;
    nla_nest_end(msg, nest);
    if (req->ie && nla_put(msg, NL80211_ATTR_IE, req->ie_len, req->ie))
        return;
    if (req->flags)
        nla_put_u32(msg, NL80211_ATTR_SCAN_FLAGS, req->flags);
}

// Shared body of the start, done and aborted notifications, which differ just in cmd. It allocates
// with GFP_KERNEL, so callers must be in a context that may sleep. Failure to allocate or to
// identify the device drops the event silently, since there is no requester to report an error to.
void send_scan_event(cfg80211_registered_device* rdev, wireless_dev* wdev, u8 cmd)
{
    sk_buff* msg = nlmsg_new_exact(NL80211_MSG_SIZE, GFP_KERNEL);
    if (!msg)
        return;
    // Port id and sequence number are both 0 because the event is not a reply to a request;
    // nl80211_get_reg shows the other case, where both are taken from the sender.
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, cmd);
    if (!hdr || put_wdev(msg, rdev, wdev)) {
        nlmsg_free(msg);
        return;
    }
    // The summary goes as far as it fits.
    nl80211_add_scan_req(msg, rdev);
    genlmsg_end(msg, hdr);
    genlmsg_multicast_group(msg, nl80211_scan_mcgrp.id, GFP_KERNEL);
}

// Scheduled-scan events carry no summary of the request, just the device and interface. They share
// the scan multicast group with send_scan_event, and they may sleep in the allocation too.
void send_dev_event(cfg80211_registered_device* rdev, net_device* netdev, u8 cmd)
{
    sk_buff* msg = nlmsg_new_exact(NL80211_MSG_SIZE, GFP_KERNEL);
    if (!msg)
        return;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, cmd);
    if (!hdr || put_dev_iface(msg, rdev, netdev)) {
        nlmsg_free(msg);
        return;
    }
    genlmsg_end(msg, hdr);
    genlmsg_multicast_group(msg, nl80211_scan_mcgrp.id, GFP_KERNEL);
}

// A frame event on "mlme": device, interface and the frame.
void send_mlme_frame(cfg80211_registered_device* rdev, net_device* netdev, const u8* buf, size_t len, u8 cmd,
                     gfp_t gfp)
{
    sk_buff* msg = nlmsg_new_exact(NL80211_MSG_SIZE, gfp);
    if (!msg)
        return;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, cmd);
    // The buffer has a fixed size that does not grow with len, so a frame that does not fit makes
    // nla_put fail and the whole event is dropped; listeners never get a truncated frame.
    if (!hdr || put_dev_iface(msg, rdev, netdev) || nla_put(msg, NL80211_ATTR_FRAME, len, buf)) {
        nlmsg_free(msg);
        return;
    }
    genlmsg_end(msg, hdr);
    genlmsg_multicast_group(msg, nl80211_mlme_mcgrp.id, gfp);
}

// Reuses the command of the operation that timed out. A listener tells the two kinds of event
// apart by their attributes: send_mlme_frame attaches a frame, while this one attaches the
// TIMED_OUT flag and the peer address instead. addr must point to at least ETH_ALEN bytes.
void send_mlme_timeout(cfg80211_registered_device* rdev, net_device* netdev, u8 cmd, const u8* addr, gfp_t gfp)
{
    sk_buff* msg = nlmsg_new_exact(NL80211_MSG_SIZE, gfp);
    if (!msg)
        return;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, cmd);
    if (!hdr || put_dev_iface(msg, rdev, netdev) || nla_put_flag(msg, NL80211_ATTR_TIMED_OUT) ||
        nla_put(msg, NL80211_ATTR_MAC, ETH_ALEN, addr)) {
        nlmsg_free(msg);
        return;
    }
    genlmsg_end(msg, hdr);
    genlmsg_multicast_group(msg, nl80211_mlme_mcgrp.id, gfp);
}

// Builds an event on "mlme" with device and interface first; the filler
// adds the rest and returns non-zero when it ran out of room.
template <typename F>
void mlme_event(cfg80211_registered_device* rdev, net_device* netdev, u8 cmd, size_t size, gfp_t gfp, F&& fill)
{
    sk_buff* msg = nlmsg_new_exact(size, gfp);
    if (!msg)
        return;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, cmd);
    // The short circuit matters: fill runs only when the header and the identifying attributes are
    // in place, so a filler can rely on a valid message. When fill reports failure the buffer is
    // freed here, so fillers must not free it themselves. The fill call also finishes before this
    // function returns, which is why the callers' lambdas can capture their arguments by
    // reference.
    if (!hdr || put_dev_iface(msg, rdev, netdev) || fill(msg)) {
        nlmsg_free(msg);
        return;
    }
    genlmsg_end(msg, hdr);
    genlmsg_multicast_group(msg, nl80211_mlme_mcgrp.id, gfp);
}

// Tells the one socket registered for unexpected frames about a sender. The return value says
// whether such a socket exists, not whether the message was delivered: false means nobody
// registered, while true is returned even when the allocation or an attribute fails.
bool __nl80211_unexpected_frame(net_device* dev, u8 cmd, const u8* addr, gfp_t gfp)
{
    wireless_dev* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    cfg80211_registered_device* rdev = wiphy_to_dev(wdev->wiphy);
    // The port id is read once into a local, so the zero test and the later unicast use the same
    // value even if the registration changes in between.
    u32 nlportid = READ_ONCE(wdev->ap_unexpected_nlportid);
    if (!nlportid)
        return false;
    sk_buff* msg = nlmsg_new_exact(NL80211_UNEXPECTED_MSG_SIZE, gfp);
    if (!msg)
        return true;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, cmd);
    if (!hdr || put_dev_iface(msg, rdev, dev) || nla_put(msg, NL80211_ATTR_MAC, ETH_ALEN, addr)) {
        nlmsg_free(msg);
        return true;
    }
    genlmsg_end(msg, hdr);
    genlmsg_send_unicast(msg, nlportid);
    return true;
}

// Writes a whole regulatory domain into msg: country code, optional DFS region, then one nest per
// rule. On false the nests are left open and the message is unusable, so the caller has to free
// it, as nl80211_get_reg does.
bool nl80211_put_regdom(const ieee80211_regdomain* regdom, sk_buff* msg)
{
    // The two letters are copied into a terminated buffer so that the attribute is a proper C
    // string of three bytes: for DE the payload is 'D', 'E', 0.
    char alpha2[3] = {regdom->alpha2[0], regdom->alpha2[1], 0};
    if (nla_put(msg, NL80211_ATTR_REG_ALPHA2, 3, alpha2) ||
        (regdom->dfs_region && nla_put_u8(msg, NL80211_ATTR_DFS_REGION, regdom->dfs_region)))
        return false;
    nlattr* nl_reg_rules = nla_nest_start(msg, NL80211_ATTR_REG_RULES);
    if (!nl_reg_rules)
        return false;
    // Each rule becomes a nest whose type is its index, starting at 0. The attributes inside are
    // the same ones that nl80211_set_reg parses, so the two must be kept in step. Frequencies and
    // bandwidth are in kHz: a rule for 2402 to 2482 MHz is written as 2402000 and 2482000.
    for (u32 i = 0; i < regdom->n_reg_rules; i++) {
        const ieee80211_reg_rule* r = &regdom->reg_rules[i];
        nlattr* nl_reg_rule = nla_nest_start(msg, i);
        if (!nl_reg_rule)
            return false;
        if (nla_put_u32(msg, NL80211_ATTR_REG_RULE_FLAGS, r->flags) ||
            nla_put_u32(msg, NL80211_ATTR_FREQ_RANGE_START, r->freq_range.start_freq_khz) ||
            nla_put_u32(msg, NL80211_ATTR_FREQ_RANGE_END, r->freq_range.end_freq_khz) ||
            nla_put_u32(msg, NL80211_ATTR_FREQ_RANGE_MAX_BW, r->freq_range.max_bandwidth_khz) ||
            nla_put_u32(msg, NL80211_ATTR_POWER_RULE_MAX_ANT_GAIN, r->power_rule.max_antenna_gain) ||
            nla_put_u32(msg, NL80211_ATTR_POWER_RULE_MAX_EIRP, r->power_rule.max_eirp))
            return false;
        nla_nest_end(msg, nl_reg_rule);
    }
    nla_nest_end(msg, nl_reg_rules);
    return true;
}

}  // namespace

extern "C" {

void nl80211_send_scan_start(cfg80211_registered_device* rdev, wireless_dev* wdev)
{
    send_scan_event(rdev, wdev, NL80211_CMD_TRIGGER_SCAN);
}

void nl80211_send_scan_done(cfg80211_registered_device* rdev, wireless_dev* wdev)
{
    send_scan_event(rdev, wdev, NL80211_CMD_NEW_SCAN_RESULTS);
}

void nl80211_send_scan_aborted(cfg80211_registered_device* rdev, wireless_dev* wdev)
{
    send_scan_event(rdev, wdev, NL80211_CMD_SCAN_ABORTED);
}

void nl80211_send_sched_scan_results(cfg80211_registered_device* rdev, net_device* netdev)
{
    send_dev_event(rdev, netdev, NL80211_CMD_SCHED_SCAN_RESULTS);
}

// cmd is passed on to send_dev_event, whose parameter is a u8, so the command value has to fit in
// eight bits.
void nl80211_send_sched_scan(cfg80211_registered_device* rdev, net_device* netdev, u32 cmd)
{
    send_dev_event(rdev, netdev, cmd);
}

void nl80211_send_rx_auth(cfg80211_registered_device* rdev, net_device* netdev, const u8* buf, size_t len, gfp_t gfp)
{
    send_mlme_frame(rdev, netdev, buf, len, NL80211_CMD_AUTHENTICATE, gfp);
}

void nl80211_send_rx_assoc(cfg80211_registered_device* rdev, net_device* netdev, const u8* buf, size_t len, gfp_t gfp)
{
    send_mlme_frame(rdev, netdev, buf, len, NL80211_CMD_ASSOCIATE, gfp);
}

void nl80211_send_deauth(cfg80211_registered_device* rdev, net_device* netdev, const u8* buf, size_t len, gfp_t gfp)
{
    send_mlme_frame(rdev, netdev, buf, len, NL80211_CMD_DEAUTHENTICATE, gfp);
}

void nl80211_send_disassoc(cfg80211_registered_device* rdev, net_device* netdev, const u8* buf, size_t len, gfp_t gfp)
{
    send_mlme_frame(rdev, netdev, buf, len, NL80211_CMD_DISASSOCIATE, gfp);
}

void nl80211_send_unprot_deauth(cfg80211_registered_device* rdev, net_device* netdev, const u8* buf, size_t len,
                                gfp_t gfp)
{
    send_mlme_frame(rdev, netdev, buf, len, NL80211_CMD_UNPROT_DEAUTHENTICATE, gfp);
}

void nl80211_send_unprot_disassoc(cfg80211_registered_device* rdev, net_device* netdev, const u8* buf, size_t len,
                                  gfp_t gfp)
{
    send_mlme_frame(rdev, netdev, buf, len, NL80211_CMD_UNPROT_DISASSOCIATE, gfp);
}

void nl80211_send_auth_timeout(cfg80211_registered_device* rdev, net_device* netdev, const u8* addr, gfp_t gfp)
{
    send_mlme_timeout(rdev, netdev, NL80211_CMD_AUTHENTICATE, addr, gfp);
}

void nl80211_send_assoc_timeout(cfg80211_registered_device* rdev, net_device* netdev, const u8* addr, gfp_t gfp)
{
    send_mlme_timeout(rdev, netdev, NL80211_CMD_ASSOCIATE, addr, gfp);
}

// Reports the outcome of a connection attempt. The status code is written in every case, including
// 0 for success, so a listener can rely on finding it. The address and both sets of information
// elements are optional; a null pointer leaves the attribute out, while a non-null pointer with
// length 0 gives an empty attribute.
void nl80211_send_connect_result(cfg80211_registered_device* rdev, net_device* netdev, const u8* bssid,
                                 const u8* req_ie, size_t req_ie_len, const u8* resp_ie, size_t resp_ie_len,
                                 u16 status, gfp_t gfp)
{
    mlme_event(rdev, netdev, NL80211_CMD_CONNECT, NL80211_MSG_SIZE, gfp, [&](sk_buff* msg) {
        return (bssid && nla_put(msg, NL80211_ATTR_MAC, ETH_ALEN, bssid)) ||
               nla_put_u16(msg, NL80211_ATTR_STATUS_CODE, status) ||
               (req_ie && nla_put(msg, NL80211_ATTR_REQ_IE, req_ie_len, req_ie)) ||
               (resp_ie && nla_put(msg, NL80211_ATTR_RESP_IE, resp_ie_len, resp_ie));
    });
}

// Unlike in the connect result, bssid is required here, because it is copied without a null test.
// No status code is sent.
void nl80211_send_roamed(cfg80211_registered_device* rdev, net_device* netdev, const u8* bssid, const u8* req_ie,
                         size_t req_ie_len, const u8* resp_ie, size_t resp_ie_len, gfp_t gfp)
{
    mlme_event(rdev, netdev, NL80211_CMD_ROAM, NL80211_MSG_SIZE, gfp, [&](sk_buff* msg) {
        return nla_put(msg, NL80211_ATTR_MAC, ETH_ALEN, bssid) ||
               (req_ie && nla_put(msg, NL80211_ATTR_REQ_IE, req_ie_len, req_ie)) ||
               (resp_ie && nla_put(msg, NL80211_ATTR_RESP_IE, resp_ie_len, resp_ie));
    });
}

// There is no gfp parameter: the message is allocated with GFP_KERNEL, so this must be called
// where sleeping is allowed.
void nl80211_send_disconnected(cfg80211_registered_device* rdev, net_device* netdev, u16 reason, const u8* ie,
                               size_t ie_len, bool from_ap)
{
    mlme_event(rdev, netdev, NL80211_CMD_DISCONNECT, NL80211_MSG_SIZE, GFP_KERNEL, [&](sk_buff* msg) {
        // The reason is passed on only when the access point ended the connection. With from_ap
        // true and reason 7 both the code and the flag are sent; with from_ap true and reason 0
        // just the flag; with from_ap false neither, whatever the reason.
        return (from_ap && reason && nla_put_u16(msg, NL80211_ATTR_REASON_CODE, reason)) ||
               (from_ap && nla_put_flag(msg, NL80211_ATTR_DISCONNECTED_BY_AP)) ||
               (ie && nla_put(msg, NL80211_ATTR_IE, ie_len, ie));
    });
}

void nl80211_send_ibss_bssid(cfg80211_registered_device* rdev, net_device* netdev, const u8* bssid, gfp_t gfp)
{
    mlme_event(rdev, netdev, NL80211_CMD_JOIN_IBSS, NL80211_MSG_SIZE, gfp,
               [&](sk_buff* msg) { return nla_put(msg, NL80211_ATTR_MAC, ETH_ALEN, bssid) != 0; });
}

// ie_len is a u8, so at most 255 bytes of information elements can be passed. Both a null pointer
// and a zero length leave the attribute out.
void nl80211_send_new_peer_candidate(cfg80211_registered_device* rdev, net_device* netdev, const u8* macaddr,
                                     const u8* ie, u8 ie_len, gfp_t gfp)
{
    mlme_event(rdev, netdev, NL80211_CMD_NEW_PEER_CANDIDATE, NL80211_MSG_SIZE, gfp, [&](sk_buff* msg) {
        return nla_put(msg, NL80211_ATTR_MAC, ETH_ALEN, macaddr) ||
               (ie_len && ie && nla_put(msg, NL80211_ATTR_IE, ie_len, ie));
    });
}

void nl80211_michael_mic_failure(cfg80211_registered_device* rdev, net_device* netdev, const u8* addr, int key_type,
                                 int key_id, const u8* tsc, gfp_t gfp)
{
    mlme_event(rdev, netdev, NL80211_CMD_MICHAEL_MIC_FAILURE, NL80211_MSG_SIZE, gfp, [&](sk_buff* msg) {
        // A key_id of -1 stands for an unknown index and is left out, whereas 0 is a valid index
        // and is sent. When tsc is given, exactly six bytes are read from it, so the caller's
        // buffer must be at least that long.
        return (addr && nla_put(msg, NL80211_ATTR_MAC, ETH_ALEN, addr)) ||
               nla_put_u32(msg, NL80211_ATTR_KEY_TYPE, key_type) ||
               (key_id != -1 && nla_put_u8(msg, NL80211_ATTR_KEY_IDX, key_id)) ||
               (tsc && nla_put(msg, NL80211_ATTR_KEY_SEQ, 6, tsc));
    });
}

// Common builder for the start and the cancellation of a remain-on-channel period. It uses
// put_wdev, so it also works for a wireless_dev that has no network interface. The cookie is in
// both events, which lets a listener match the cancellation to its start.
static void roc_event(cfg80211_registered_device* rdev, wireless_dev* wdev, u8 cmd, u64 cookie,
                      wiphy_channel* chan, unsigned int duration, gfp_t gfp)
{
    sk_buff* msg = nlmsg_new_exact(NL80211_MSG_SIZE, gfp);
    if (!msg)
        return;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, cmd);
    if (!hdr || put_wdev(msg, rdev, wdev) || nla_put_u32(msg, NL80211_ATTR_WIPHY_FREQ, chan->center_freq) ||
        nla_put_u32(msg, NL80211_ATTR_WIPHY_CHANNEL_TYPE, NL80211_CHAN_NO_HT) ||
        nla_put_u64(msg, NL80211_ATTR_COOKIE, cookie) ||
        (cmd == NL80211_CMD_REMAIN_ON_CHANNEL && nla_put_u32(msg, NL80211_ATTR_DURATION, duration))) {
        nlmsg_free(msg);
        return;
    }
    genlmsg_end(msg, hdr);
    genlmsg_multicast_group(msg, nl80211_mlme_mcgrp.id, gfp);
}

void nl80211_send_remain_on_channel(cfg80211_registered_device* rdev, wireless_dev* wdev, u64 cookie,
                                    wiphy_channel* chan, unsigned int duration, gfp_t gfp)
{
    roc_event(rdev, wdev, NL80211_CMD_REMAIN_ON_CHANNEL, cookie, chan, duration, gfp);
}

void nl80211_send_remain_on_channel_cancel(cfg80211_registered_device* rdev, wireless_dev* wdev, u64 cookie,
                                           wiphy_channel* chan, gfp_t gfp)
{
    roc_event(rdev, wdev, NL80211_CMD_CANCEL_REMAIN_ON_CHANNEL, cookie, chan, 0, gfp);
}

void nl80211_send_sta_event(cfg80211_registered_device* rdev, net_device* dev, const u8* mac_addr,
                            station_info* sinfo, gfp_t gfp)
{
    sk_buff* msg = nlmsg_new_exact(NL80211_MSG_SIZE, gfp);
    if (!msg)
        return;
    // nl80211_send_station is handed the raw buffer with zero port id, sequence and flags, and it
    // writes the message itself; hence there is no nl80211hdr_put or genlmsg_end here. A negative
    // result means the message is incomplete and must be freed instead of sent.
    if (nl80211_send_station(msg, 0, 0, 0, rdev, dev, mac_addr, sinfo) < 0) {
        nlmsg_free(msg);
        return;
    }
    genlmsg_multicast_group(msg, nl80211_mlme_mcgrp.id, gfp);
}

// This event carries the interface index but no wiphy index, so listeners have to identify the
// source by interface alone.
void nl80211_send_sta_del_event(cfg80211_registered_device*, net_device* dev, const u8* mac_addr, gfp_t gfp)
{
    sk_buff* msg = nlmsg_new_exact(NL80211_MSG_SIZE, gfp);
    if (!msg)
        return;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, NL80211_CMD_DEL_STATION);
    if (!hdr || nla_put_u32(msg, NL80211_ATTR_IFINDEX, dev->ifindex) ||
        nla_put(msg, NL80211_ATTR_MAC, ETH_ALEN, mac_addr)) {
        nlmsg_free(msg);
        return;
    }
    genlmsg_end(msg, hdr);
    genlmsg_multicast_group(msg, nl80211_mlme_mcgrp.id, gfp);
}

// Also identified by interface index alone. It uses the NL80211_CQM_MSG_SIZE buffer, so an
// attribute added here has to fit into that size.
void nl80211_send_conn_failed_event(cfg80211_registered_device*, net_device* dev, const u8* mac_addr, int reason,
                                    gfp_t gfp)
{
    sk_buff* msg = nlmsg_new_exact(NL80211_CQM_MSG_SIZE, gfp);
    if (!msg)
        return;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, NL80211_CMD_CONN_FAILED);
    if (!hdr || nla_put_u32(msg, NL80211_ATTR_IFINDEX, dev->ifindex) ||
        nla_put(msg, NL80211_ATTR_MAC, ETH_ALEN, mac_addr) || nla_put_u32(msg, NL80211_ATTR_CONN_FAILED_REASON, reason)) {
        nlmsg_free(msg);
        return;
    }
    genlmsg_end(msg, hdr);
    genlmsg_multicast_group(msg, nl80211_mlme_mcgrp.id, gfp);
}

// Delivers a received management frame to the one socket given by nlportid and, unlike the
// multicast events, reports failure. -ENOMEM means no buffer, -ENOBUFS means the contents did not
// fit, for instance because the frame is too long, and other negative values come from the unicast
// itself.
int nl80211_send_mgmt(cfg80211_registered_device* rdev, wireless_dev* wdev, u32 nlportid, int freq, int sig_dbm,
                      const u8* buf, size_t len, gfp_t gfp)
{
    net_device* netdev = wdev->netdev;
    sk_buff* msg = nlmsg_new_exact(NL80211_MSG_SIZE, gfp);
    if (!msg)
        return -ENOMEM;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, NL80211_CMD_FRAME);
    if (!hdr || nla_put_u32(msg, NL80211_ATTR_WIPHY, rdev->wiphy_idx) ||
        (netdev && nla_put_u32(msg, NL80211_ATTR_IFINDEX, netdev->ifindex)) ||
        nla_put_u32(msg, NL80211_ATTR_WIPHY_FREQ, freq) ||
        (sig_dbm && nla_put_u32(msg, NL80211_ATTR_RX_SIGNAL_DBM, sig_dbm)) || nla_put(msg, NL80211_ATTR_FRAME, len, buf)) {
        nlmsg_free(msg);
        return -ENOBUFS;
    }
    genlmsg_end(msg, hdr);
    // netlink_unicast consumes the message whether or not it succeeds, so it must not be freed
    // afterwards. NL_NONBLOCK makes a full receive queue an immediate error instead of a wait.
    int err = netlink_unicast(init_net.genl_sock, msg, nlportid, NL_NONBLOCK);
    // On success netlink_unicast returns the number of bytes sent; that is folded to 0 so callers
    // see the usual zero or negative error.
    return err > 0 ? 0 : err;
}

// Goes to the multicast group, not to a single socket, so a sender recognises its own frame by the
// cookie. The ACK flag is present only if the frame was acknowledged; its absence is the negative
// answer.
void nl80211_send_mgmt_tx_status(cfg80211_registered_device* rdev, wireless_dev* wdev, u64 cookie, const u8* buf,
                                 size_t len, bool ack, gfp_t gfp)
{
    net_device* netdev = wdev->netdev;
    sk_buff* msg = nlmsg_new_exact(NL80211_MSG_SIZE, gfp);
    if (!msg)
        return;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, NL80211_CMD_FRAME_TX_STATUS);
    if (!hdr || nla_put_u32(msg, NL80211_ATTR_WIPHY, rdev->wiphy_idx) ||
        (netdev && nla_put_u32(msg, NL80211_ATTR_IFINDEX, netdev->ifindex)) ||
        nla_put(msg, NL80211_ATTR_FRAME, len, buf) || nla_put_u64(msg, NL80211_ATTR_COOKIE, cookie) ||
        (ack && nla_put_flag(msg, NL80211_ATTR_ACK))) {
        nlmsg_free(msg);
        return;
    }
    genlmsg_end(msg, hdr);
    genlmsg_multicast_group(msg, nl80211_mlme_mcgrp.id, gfp);
}

void nl80211_send_cqm_rssi_notify(cfg80211_registered_device* rdev, net_device* netdev, int rssi_event, gfp_t gfp)
{
    // The three connection quality notifications share one command and differ by the attributes
    // inside the CQM nest. If the nest cannot be filled the lambda returns true without closing
    // it, which is harmless because mlme_event then frees the whole message.
    mlme_event(rdev, netdev, NL80211_CMD_NOTIFY_CQM, NL80211_MSG_SIZE, gfp, [&](sk_buff* msg) {
        nlattr* pinfoattr = nla_nest_start(msg, NL80211_ATTR_CQM);
        if (!pinfoattr || nla_put_u32(msg, NL80211_ATTR_CQM_RSSI_THRESHOLD_EVENT, rssi_event))
            return true;
        nla_nest_end(msg, pinfoattr);
        return false;
    });
}

// The peer address sits at the top level of the message and the counters inside the CQM nest. The
// nest must be closed after the last counter, because nla_nest_end sets its length from what has
// been written up to then.
void nl80211_send_cqm_txe_notify(cfg80211_registered_device* rdev, net_device* netdev, const u8* peer,
                                 u32 num_packets, u32 rate, u32 intvl, gfp_t gfp)
{
    mlme_event(rdev, netdev, NL80211_CMD_NOTIFY_CQM, NL80211_CQM_MSG_SIZE, gfp, [&](sk_buff* msg) {
        if (nla_put(msg, NL80211_ATTR_MAC, ETH_ALEN, peer))
            return true;
        nlattr* pinfoattr = nla_nest_start(msg, NL80211_ATTR_CQM);
        if (!pinfoattr || nla_put_u32(msg, NL80211_ATTR_CQM_TXE_PKTS, num_packets) ||
            nla_put_u32(msg, NL80211_ATTR_CQM_TXE_RATE, rate) || nla_put_u32(msg, NL80211_ATTR_CQM_TXE_INTVL, intvl))
            return true;
        nla_nest_end(msg, pinfoattr);
        return false;
    });
}

void nl80211_send_cqm_pktloss_notify(cfg80211_registered_device* rdev, net_device* netdev, const u8* peer,
                                     u32 num_packets, gfp_t gfp)
{
    mlme_event(rdev, netdev, NL80211_CMD_NOTIFY_CQM, NL80211_MSG_SIZE, gfp, [&](sk_buff* msg) {
        if (nla_put(msg, NL80211_ATTR_MAC, ETH_ALEN, peer))
            return true;
        nlattr* pinfoattr = nla_nest_start(msg, NL80211_ATTR_CQM);
        if (!pinfoattr || nla_put_u32(msg, NL80211_ATTR_CQM_PKT_LOSS_EVENT, num_packets))
            return true;
        nla_nest_end(msg, pinfoattr);
        return false;
    });
}

// Eight bytes are read from replay_ctr, so the caller's buffer must hold at least that many. They
// are copied as raw bytes, with no byte-order conversion.
void nl80211_gtk_rekey_notify(cfg80211_registered_device* rdev, net_device* netdev, const u8* bssid,
                              const u8* replay_ctr, gfp_t gfp)
{
    mlme_event(rdev, netdev, NL80211_CMD_SET_REKEY_OFFLOAD, NL80211_MSG_SIZE, gfp, [&](sk_buff* msg) {
        if (nla_put(msg, NL80211_ATTR_MAC, ETH_ALEN, bssid))
            return true;
        nlattr* rekey_attr = nla_nest_start(msg, NL80211_ATTR_REKEY_DATA);
        if (!rekey_attr || nla_put(msg, 3, 8, replay_ctr))
            return true;
        nla_nest_end(msg, rekey_attr);
        return false;
    });
}

void nl80211_pmksa_candidate_notify(cfg80211_registered_device* rdev, net_device* netdev, int index,
                                    const u8* bssid, bool preauth, gfp_t gfp)
{
    mlme_event(rdev, netdev, NL80211_CMD_PMKSA_CANDIDATE, NL80211_MSG_SIZE, gfp, [&](sk_buff* msg) {
        nlattr* attr = nla_nest_start(msg, NL80211_ATTR_PMKSA_CANDIDATE);
        // The index is written in every case, including 0. Pre-authentication is a flag attribute,
        // so false is shown by its absence and not by a zero value.
        if (!attr || nla_put_u32(msg, 1, index) || nla_put(msg, 2, ETH_ALEN, bssid) ||
            (preauth && nla_put_flag(msg, 3)))
            return true;
        nla_nest_end(msg, attr);
        return false;
    });
}

// Reports the new channel definition for an interface, identified by its interface index without a
// wiphy index.
void nl80211_ch_switch_notify(cfg80211_registered_device*, net_device* netdev, cfg80211_chandef* chandef, gfp_t gfp)
{
    sk_buff* msg = nlmsg_new_exact(NL80211_MSG_SIZE, gfp);
    if (!msg)
        return;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, NL80211_CMD_CH_SWITCH_NOTIFY);
    if (!hdr || nla_put_u32(msg, NL80211_ATTR_IFINDEX, netdev->ifindex) || nl80211_send_chandef(msg, chandef)) {
        nlmsg_free(msg);
        return;
    }
    genlmsg_end(msg, hdr);
    genlmsg_multicast_group(msg, nl80211_mlme_mcgrp.id, gfp);
}

// The event always names the wiphy, since a radar report concerns the radio. netdev may be null;
// if it is given, the interface index and wdev id are added, and its ieee80211_ptr must then be
// set.
void nl80211_radar_notify(cfg80211_registered_device* rdev, cfg80211_chandef* chandef, int event,
                          net_device* netdev, gfp_t gfp)
{
    sk_buff* msg = nlmsg_new_exact(NL80211_MSG_SIZE, gfp);
    if (!msg)
        return;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, NL80211_CMD_RADAR_DETECT);
    if (!hdr || nla_put_u32(msg, NL80211_ATTR_WIPHY, rdev->wiphy_idx))
        goto fail;
    if (netdev) {
        wireless_dev* wdev = static_cast<wireless_dev*>(netdev->ieee80211_ptr);
        if (nla_put_u32(msg, NL80211_ATTR_IFINDEX, netdev->ifindex) ||
            nla_put_u64(msg, NL80211_ATTR_WDEV, wdev_id(wdev)))
            goto fail;
    }
    if (nla_put_u32(msg, NL80211_ATTR_RADAR_EVENT, event) || nl80211_send_chandef(msg, chandef))
        goto fail;
    genlmsg_end(msg, hdr);
    genlmsg_multicast_group(msg, nl80211_mlme_mcgrp.id, gfp);
    return;
fail:
    nlmsg_free(msg);
}

bool nl80211_unexpected_frame(net_device* dev, const u8* addr, gfp_t gfp)
{
    return __nl80211_unexpected_frame(dev, NL80211_CMD_UNEXPECTED_FRAME, addr, gfp);
}

bool nl80211_unexpected_4addr_frame(net_device* dev, const u8* addr, gfp_t gfp)
{
    return __nl80211_unexpected_frame(dev, NL80211_CMD_UNEXPECTED_4ADDR_FRAME, addr, gfp);
}

// Answers an earlier probe of a client: the cookie ties this event to the request, and the ACK
// flag is present only when the client responded.
void cfg80211_probe_status(net_device* dev, const u8* addr, u64 cookie, bool acked, gfp_t gfp)
{
    wireless_dev* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    cfg80211_registered_device* rdev = wiphy_to_dev(wdev->wiphy);
    mlme_event(rdev, dev, NL80211_CMD_PROBE_CLIENT, NL80211_MSG_SIZE, gfp, [&](sk_buff* msg) {
        return nla_put(msg, NL80211_ATTR_MAC, ETH_ALEN, addr) || nla_put_u64(msg, NL80211_ATTR_COOKIE, cookie) ||
               (acked && nla_put_flag(msg, NL80211_ATTR_ACK));
    });
}

void cfg80211_tdls_oper_request(net_device* dev, const u8* peer, int oper, u16 reason_code, gfp_t gfp)
{
    wireless_dev* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    cfg80211_registered_device* rdev = wiphy_to_dev(wdev->wiphy);
    mlme_event(rdev, dev, NL80211_CMD_TDLS_OPER, NL80211_MSG_SIZE, gfp, [&](sk_buff* msg) {
        return nla_put_u8(msg, NL80211_ATTR_TDLS_OPERATION, oper) || nla_put(msg, NL80211_ATTR_MAC, ETH_ALEN, peer) ||
               (reason_code > 0 && nla_put_u16(msg, NL80211_ATTR_REASON_CODE, reason_code));
    });
}

// Hands one beacon to each registered socket as a separate unicast message. The registration lock
// is held over the whole walk so that the list cannot change underneath it.
void cfg80211_report_obss_beacon(wiphy* wiphy, const u8* frame, size_t len, int freq, int sig_dbm)
{
    cfg80211_registered_device* rdev = wiphy_to_dev(wiphy);
    spin_lock_bh(&rdev->beacon_registrations_lock);
    for (beacon_registration* reg :
         list_entries(&rdev->beacon_registrations, &beacon_registration::list)) {
        // The buffer is sized from the frame, with 116 bytes on top for the header and the other
        // attributes, rounded up to a multiple of 4: a 201-byte beacon gives 317, so 320 is
        // requested. GFP_ATOMIC is required because a spinlock is held and the allocation must not
        // sleep.
        sk_buff* msg = nlmsg_new_exact(ALIGN(len + 116, 4), GFP_ATOMIC);
        // A failure ends the walk, so the remaining registrations miss this beacon. It has to be
        // break and not return, or the lock would stay held.
        if (!msg)
            break;
        void* hdr = nl80211hdr_put(msg, 0, 0, 0, NL80211_CMD_FRAME);
        if (!hdr || nla_put_u32(msg, NL80211_ATTR_WIPHY, rdev->wiphy_idx) ||
            (freq && nla_put_u32(msg, NL80211_ATTR_WIPHY_FREQ, freq)) ||
            (sig_dbm && nla_put_u32(msg, NL80211_ATTR_RX_SIGNAL_DBM, sig_dbm)) ||
            nla_put(msg, NL80211_ATTR_FRAME, len, frame)) {
            nlmsg_free(msg);
            break;
        }
        genlmsg_end(msg, hdr);
        genlmsg_send_unicast(msg, reg->nlportid);
    }
    spin_unlock_bh(&rdev->beacon_registrations_lock);
}

// Asks the socket that owns the current connection to carry out the authentication. Returns 0 once
// the request has been built and handed to the unicast, whose own result is not reported; the
// answer has to arrive separately.
int cfg80211_external_auth_request(net_device* dev, external_auth_params* params, gfp_t gfp)
{
    wireless_dev* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    cfg80211_registered_device* rdev = wiphy_to_dev(wdev->wiphy);
    const u32 owner = READ_ONCE(rdev->conn_owner_nlportid);
    // Keeps the load of conn_owner_wdev behind the load of the port id. The two fields are read
    // without a lock, so the order in which they are read, and in which a writer stores them,
    // matters; do not swap or merge these reads.
    smp_rmb();
    // A port id of 0 means the connection has no owner. An owner belonging to another wdev is
    // refused in the same way, so that a request for one interface is not sent to the socket that
    // connected a different one.
    if (!owner || READ_ONCE(rdev->conn_owner_wdev) != wdev)
        return -EINVAL;
    sk_buff* msg = nlmsg_new_exact(NL80211_MSG_SIZE, gfp);
    if (!msg)
        return -ENOMEM;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, NL80211_CMD_EXTERNAL_AUTH);
    if (!hdr || nla_put_u32(msg, NL80211_ATTR_WIPHY, rdev->wiphy_idx) ||
        nla_put_u32(msg, NL80211_ATTR_IFINDEX, dev->ifindex) ||
        nla_put_u32(msg, NL80211_ATTR_AKM_SUITES, params->key_mgmt_suite) ||
        nla_put_u32(msg, NL80211_ATTR_EXTERNAL_AUTH_ACTION, params->action) ||
        nla_put(msg, NL80211_ATTR_BSSID, ETH_ALEN, params->bssid) ||
        nla_put(msg, NL80211_ATTR_SSID, params->ssid.ssid_len, params->ssid.ssid)) {
        nlmsg_free(msg);
        return -ENOBUFS;
    }
    genlmsg_end(msg, hdr);
    genlmsg_send_unicast(msg, owner);
    return 0;
}

void nl80211_send_reg_change_event(regulatory_request* request)
{
    sk_buff* msg = nlmsg_new_exact(NL80211_MSG_SIZE, GFP_KERNEL);
    if (!msg)
        return;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, NL80211_CMD_REG_CHANGE);
    if (!hdr || nla_put_u8(msg, NL80211_ATTR_REG_INITIATOR, request->initiator))
        goto fail;
    // The code pairs 00, 99 and 98 are not countries but markers for special domains, and the
    // tests run in that order. A request with code 00 is reported as world even if intersect is
    // set, while DE with intersect set is reported as an intersection. Only the last branch, a
    // plain country, adds the letters to the message.
    if (request->alpha2[0] == '0' && request->alpha2[1] == '0') {
        if (nla_put_u8(msg, NL80211_ATTR_REG_TYPE, NL80211_REGDOM_TYPE_WORLD))
            goto fail;
    } else if (request->alpha2[0] == '9' && request->alpha2[1] == '9') {
        if (nla_put_u8(msg, NL80211_ATTR_REG_TYPE, NL80211_REGDOM_TYPE_CUSTOM_WORLD))
            goto fail;
    } else if ((request->alpha2[0] == '9' && request->alpha2[1] == '8') || request->intersect) {
        if (nla_put_u8(msg, NL80211_ATTR_REG_TYPE, NL80211_REGDOM_TYPE_INTERSECTION))
            goto fail;
    } else {
        char alpha2[3] = {request->alpha2[0], request->alpha2[1], 0};
        if (nla_put_u8(msg, NL80211_ATTR_REG_TYPE, NL80211_REGDOM_TYPE_COUNTRY) ||
            nla_put(msg, NL80211_ATTR_REG_ALPHA2, 3, alpha2))
            goto fail;
    }
    // -1 marks a request that is not tied to one wiphy; the attribute is then left out and the
    // change applies in general.
    if (request->wiphy_idx != -1 && nla_put_u32(msg, NL80211_ATTR_WIPHY, request->wiphy_idx))
        goto fail;
    genlmsg_end(msg, hdr);
    // Regulatory events go to listeners in all network namespaces. Walking the namespaces needs
    // the RCU read lock, and since sleeping is not allowed under it, the send uses GFP_ATOMIC
    // although the message itself was allocated with GFP_KERNEL.
    rcu_read_lock();
    genlmsg_multicast_allns(msg, 0, nl80211_regulatory_mcgrp.id, GFP_ATOMIC);
    rcu_read_unlock();
    return;
fail:
    nlmsg_free(msg);
}

// Shows how a beacon hint altered a channel by sending its state twice, before and after.
// channel_before must therefore be a copy taken ahead of the change; passing the live channel for
// both would give two equal nests.
void nl80211_send_beacon_hint_event(wiphy* wiphy, wiphy_channel* channel_before, wiphy_channel* channel_after)
{
    sk_buff* msg = nlmsg_new_exact(NL80211_MSG_SIZE, GFP_ATOMIC);
    if (!msg)
        return;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, NL80211_CMD_REG_BEACON_HINT);
    // Declared ahead of the first goto, because C++ does not allow a jump to fail to skip an
    // initialised variable in the same scope.
    nlattr* nl_freq;
    if (!hdr || nla_put_u32(msg, NL80211_ATTR_WIPHY, get_wiphy_idx(wiphy)))
        goto fail;
    nl_freq = nla_nest_start(msg, NL80211_ATTR_FREQ_BEFORE);
    if (!nl_freq || nl80211_msg_put_channel(msg, channel_before))
        goto fail;
    nla_nest_end(msg, nl_freq);
    nl_freq = nla_nest_start(msg, NL80211_ATTR_FREQ_AFTER);
    if (!nl_freq || nl80211_msg_put_channel(msg, channel_after))
        goto fail;
    nla_nest_end(msg, nl_freq);
    genlmsg_end(msg, hdr);
    rcu_read_lock();
    genlmsg_multicast_allns(msg, 0, nl80211_regulatory_mcgrp.id, GFP_ATOMIC);
    rcu_read_unlock();
    return;
fail:
    nlmsg_free(msg);
}
}

NL80211_HANDLER(nl80211_get_reg)
{
    (void)skb;
    // The mutex is held until the function returns, because regdom points into shared state that
    // nl80211_put_regdom reads while filling the reply.
    mutex_guard g(&cfg80211_mutex);
    const ieee80211_regdomain* regdom = cfg80211_current_regdomain();
    if (!regdom)
        return -EINVAL;
    sk_buff* msg = nlmsg_new_exact(NL80211_MSG_SIZE, GFP_KERNEL);
    if (!msg)
        return -ENOBUFS;
    // The reply repeats the requester's port id and sequence number so that user space can match
    // it to its request.
    void* hdr = nl80211hdr_put(msg, info->snd_portid, info->snd_seq, 0, NL80211_CMD_GET_REG);
    if (!hdr)
        goto put_failure;
    if (reg_last_request_cell_base() && nla_put_u32(msg, NL80211_ATTR_USER_REG_HINT_TYPE, NL80211_USER_REG_HINT_CELL_BASE))
        goto put_failure;
    if (!nl80211_put_regdom(regdom, msg))
        goto put_failure;
    genlmsg_end(msg, hdr);
    return genlmsg_reply(msg, info);
put_failure:
    nlmsg_free(msg);
    return -EMSGSIZE;
}

// Takes a regulatory domain from user space in two passes over the rules: the first counts them to
// size the allocation, the second parses and copies them. The record is released here on a parse
// error; once it is passed to set_regdom it must not be touched again.
NL80211_HANDLER(nl80211_set_reg)
{
    (void)skb;
    // The table is indexed by rule attribute type. Slot 0 is not a valid type, and slots 1 to 6
    // must each be a u32, which is why tb has seven entries and nla_parse is given 6 as the
    // highest type.
    static const nla_policy reg_rule_policy[7] = {{}, {NLA_U32, 0}, {NLA_U32, 0}, {NLA_U32, 0},
                                                  {NLA_U32, 0}, {NLA_U32, 0}, {NLA_U32, 0}};
    nlattr* tb[7];
    nlattr* nl_reg_rule;
    int rem_reg_rules = 0;
    u32 num_rules = 0, rule_idx = 0;
    u8 dfs_region = 0;

    if (!info->attrs[NL80211_ATTR_REG_ALPHA2] || !info->attrs[NL80211_ATTR_REG_RULES])
        return -EINVAL;
    // Two letters are the minimum, as exactly two bytes are read below; a terminator is not
    // needed.
    if (nla_len(info->attrs[NL80211_ATTR_REG_ALPHA2]) < 2)
        return -EINVAL;
    const char* alpha2 = static_cast<char*>(nla_data(info->attrs[NL80211_ATTR_REG_ALPHA2]));
    if (info->attrs[NL80211_ATTR_DFS_REGION])
        dfs_region = nla_get_u8(info->attrs[NL80211_ATTR_DFS_REGION]);

    nla_for_each_nested(nl_reg_rule, info->attrs[NL80211_ATTR_REG_RULES], rem_reg_rules)
    {
        num_rules++;
        // Limits the size of the allocation: 32 rules are accepted, the 33rd ends the request with
        // -EINVAL. Nothing has been allocated at this point, so a plain return is enough.
        if (num_rules > 32)
            return -EINVAL;
    }
    // Record and rules live in a single block, so one kfree releases both. The zeroed memory also
    // supplies the defaults for the fields that are optional below.
    auto* rd = (ieee80211_regdomain*)kzalloc(sizeof(ieee80211_regdomain) + num_rules * sizeof(ieee80211_reg_rule),
                                             GFP_KERNEL);
    if (!rd)
        return -ENOMEM;
    rd->n_reg_rules = num_rules;
    rd->alpha2[0] = alpha2[0];
    rd->alpha2[1] = alpha2[1];
    // An unsupported DFS region does not fail the request; the field just keeps its zero, which
    // nl80211_put_regdom treats as not set.
    if (reg_supported_dfs_region(dfs_region))
        rd->dfs_region = dfs_region;

    nla_for_each_nested(nl_reg_rule, info->attrs[NL80211_ATTR_REG_RULES], rem_reg_rules)
    {
        memset(tb, 0, sizeof(tb));
        nla_parse(tb, 6, static_cast<nlattr*>(nla_data(nl_reg_rule)), nla_len(nl_reg_rule), reg_rule_policy);
        ieee80211_reg_rule* r = &rd->reg_rules[rule_idx];
        // Five of the six attributes are mandatory. The antenna gain is optional and stays 0 when
        // it is missing. One incomplete rule rejects the entire domain, so no partial rule set
        // reaches the regulatory core.
        if (!tb[NL80211_ATTR_REG_RULE_FLAGS] || !tb[NL80211_ATTR_FREQ_RANGE_START] || !tb[NL80211_ATTR_FREQ_RANGE_END] ||
            !tb[NL80211_ATTR_FREQ_RANGE_MAX_BW] || !tb[NL80211_ATTR_POWER_RULE_MAX_EIRP]) {
            kfree(rd);
            return -EINVAL;
        }
        r->flags = nla_get_u32(tb[NL80211_ATTR_REG_RULE_FLAGS]);
        r->freq_range.start_freq_khz = nla_get_u32(tb[NL80211_ATTR_FREQ_RANGE_START]);
        r->freq_range.end_freq_khz = nla_get_u32(tb[NL80211_ATTR_FREQ_RANGE_END]);
        r->freq_range.max_bandwidth_khz = nla_get_u32(tb[NL80211_ATTR_FREQ_RANGE_MAX_BW]);
        r->power_rule.max_eirp = nla_get_u32(tb[NL80211_ATTR_POWER_RULE_MAX_EIRP]);
        if (tb[NL80211_ATTR_POWER_RULE_MAX_ANT_GAIN])
            r->power_rule.max_antenna_gain = nla_get_u32(tb[NL80211_ATTR_POWER_RULE_MAX_ANT_GAIN]);
        rule_idx++;
    }

    // The mutex is taken only now, after the allocation and parsing, which work on private data;
    // it covers the handover of the finished record.
    mutex_guard g(&cfg80211_mutex);
    // The regulatory core owns the record whatever it decides.
    return set_regdom(rd);
}

// Passes on a user's wish for a country instead of a full set of rules, unlike nl80211_set_reg.
// The result is whatever regulatory_hint_user returns.
NL80211_HANDLER(nl80211_req_set_reg)
{
    (void)skb;
    // Without a current domain the regulatory core is not ready to take hints, and -EINPROGRESS
    // tells the caller so, as distinct from the -EINVAL used for bad input.
    if (!cfg80211_current_regdomain())
        return -EINPROGRESS;
    if (!info->attrs[NL80211_ATTR_REG_ALPHA2])
        return -EINVAL;
    if (nla_len(info->attrs[NL80211_ATTR_REG_ALPHA2]) < 2)
        return -EINVAL;
    const char* data = static_cast<char*>(nla_data(info->attrs[NL80211_ATTR_REG_ALPHA2]));
    // A request without a hint type counts as an ordinary user hint. CELL_BASE is the highest type
    // accepted, so a larger number is refused here and does not reach the regulatory core.
    u32 user_reg_hint_type = NL80211_USER_REG_HINT_USER;
    if (info->attrs[NL80211_ATTR_USER_REG_HINT_TYPE])
        user_reg_hint_type = nla_get_u32(info->attrs[NL80211_ATTR_USER_REG_HINT_TYPE]);
    if (user_reg_hint_type > NL80211_USER_REG_HINT_CELL_BASE)
        return -EINVAL;
    return regulatory_hint_user(data, user_reg_hint_type);
}
