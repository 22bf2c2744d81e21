// What the files of the nl80211 family share: the family and its groups,
// the request flags, message builders and attribute parsers.
#pragma once

#include "core.h"

#include <net/genetlink.h>
#include <net/netlink.h>
#include <net/nl80211.h>

extern "C" {

// Declares what the command handlers of this netlink family have in common, with small inline
// helpers that open, close and abandon a message. A builder starts with nl80211hdr_put, adds
// attributes to the buffer, then hands the returned pointer to genlmsg_end to fix the length, or
// to genlmsg_cancel to drop what was added. The handler prototypes at the end come in two shapes:
// a single request with its parsed genl_info, or a dump that carries its position in a
// netlink_callback.
extern genl_family nl80211_fam;
extern genl_multicast_group nl80211_config_mcgrp;
extern genl_multicast_group nl80211_scan_mcgrp;
extern genl_multicast_group nl80211_regulatory_mcgrp;
extern genl_multicast_group nl80211_mlme_mcgrp;
}

// Internal flags of the command records.
#define NL80211_FLAG_NEED_WIPHY 0x01
#define NL80211_FLAG_NEED_NETDEV 0x02
#define NL80211_FLAG_NEED_RTNL 0x04
#define NL80211_FLAG_CHECK_NETDEV_UP 0x08
// The composite is 0x02 | 0x08 = 0x0a, and NL80211_FLAG_NEED_WDEV_UP is 0x10 | 0x08 = 0x18, so the
// two share 0x08. A plain non-zero AND with one composite also matches records that carry the
// other; test the single bits, or compare the masked value with the whole composite.
#define NL80211_FLAG_NEED_NETDEV_UP (NL80211_FLAG_NEED_NETDEV | NL80211_FLAG_CHECK_NETDEV_UP)
#define NL80211_FLAG_NEED_WDEV 0x10
#define NL80211_FLAG_NEED_WDEV_UP (NL80211_FLAG_NEED_WDEV | NL80211_FLAG_CHECK_NETDEV_UP)

// Message sizes.
constexpr size_t NL80211_MSG_SIZE = 3904;
constexpr size_t NL80211_WIPHY_MSG_SIZE = 4112;
constexpr size_t NL80211_CQM_MSG_SIZE = 3920;
constexpr size_t NL80211_UNEXPECTED_MSG_SIZE = 116;
constexpr u32 NL_NONBLOCK = 0x40;
constexpr int NLM_F_MULTI_FLAG = 2;

struct key_parse {
    key_settings p;
    int idx;
    int type;
    bool def, defmgmt;
    bool def_uni, def_multi;
};

// The low 32 bits are the identifier within the wiphy and the high 32 bits the wiphy index: index
// 2 with identifier 5 gives 0x0000000200000005. The index is widened before the shift, since
// shifting a 32-bit value by 32 is undefined.
static inline u64 wdev_id(wireless_dev* wdev)
{
    return (u64)wdev->identifier | ((u64)wiphy_to_dev(wdev->wiphy)->wiphy_idx << 32);
}

// Yields null when the buffer has no room for the headers, so check the result before adding
// attributes.
static inline void* nl80211hdr_put(sk_buff* skb, u32 portid, u32 seq, int flags, u8 cmd)
{
    return genlmsg_put(skb, portid, seq, &nl80211_fam, flags, cmd);
}

// hdr points just past the generic netlink header, so stepping back 4 and then 16 bytes reaches
// the nlmsghdr whose length is filled in. hdr must not be null here. The result is the length of
// the whole buffer, a positive number, so callers must not take non-zero for failure.
static inline int genlmsg_end(sk_buff* skb, void* hdr)
{
    nlmsg_end(skb, reinterpret_cast<nlmsghdr*>(static_cast<char*>(hdr) - GENL_HDRLEN - NLMSG_HDRLEN));
    return skb->len;
}

// Trims the buffer back to where this message began, which leaves earlier messages of a dump in
// place. A null hdr from a failed nl80211hdr_put is accepted, so one error path can serve both
// cases.
static inline void genlmsg_cancel(sk_buff* skb, void* hdr)
{
    if (hdr)
        nlmsg_cancel(skb, reinterpret_cast<nlmsghdr*>(static_cast<char*>(hdr) - GENL_HDRLEN - NLMSG_HDRLEN));
}

// The size must include the headers, unlike nlmsg_new, which adds the netlink header to the
// payload size. Asking for 116 bytes guarantees 96 for attributes after 20 bytes of headers.
static inline sk_buff* nlmsg_new_exact(size_t size, gfp_t gfp) { return alloc_skb(size, gfp); }

int genlmsg_reply(sk_buff* skb, genl_info* info);
void genlmsg_multicast_group(sk_buff* msg, u32 group, gfp_t gfp);
void genlmsg_send_unicast(sk_buff* msg, u32 portid);

bool is_valid_ie_attr(const nlattr* attr);
cfg80211_registered_device* __cfg80211_rdev_from_attrs(nlattr** attrs);
int nl80211_prepare_netdev_dump(sk_buff* skb, netlink_callback* cb, cfg80211_registered_device** rdev,
                                net_device** dev);
// Takes the rdev that nl80211_prepare_netdev_dump gave out through its pointer, so a dump has to
// keep that value until it ends.
void nl80211_finish_netdev_dump(cfg80211_registered_device* rdev);

int nl80211_send_chandef(sk_buff* msg, cfg80211_chandef* chandef);
int nl80211_msg_put_channel(sk_buff* msg, wiphy_channel* chan);
int nl80211_parse_chandef(cfg80211_registered_device* rdev, genl_info* info, cfg80211_chandef* chandef);
// The bound on mcast_rate is not enforced, as the parameter is a plain pointer; the caller must
// supply one int per band.
bool nl80211_parse_mcast_rate(cfg80211_registered_device* rdev, int mcast_rate[IEEE80211_NUM_BANDS], int rateval);
int nl80211_send_wiphy(sk_buff* msg, u32 portid, u32 seq, int flags, cfg80211_registered_device* dev);
int nl80211_send_iface(sk_buff* msg, u32 portid, u32 seq, int flags, cfg80211_registered_device* rdev,
                       wireless_dev* wdev);
int nl80211_send_station(sk_buff* msg, u32 portid, u32 seq, int flags, cfg80211_registered_device* rdev,
                         net_device* dev, const u8* mac_addr, station_info* sinfo);

int nl80211_parse_key(genl_info* info, key_parse* k);
int nl80211_key_allowed(wireless_dev* wdev);
connect_keys* nl80211_parse_connkeys(cfg80211_registered_device* rdev, nlattr* keys, bool* no_ht);
int nl80211_crypto_settings(cfg80211_registered_device* rdev, genl_info* info,
                            crypto_settings* settings, int cipher_limit);

// Handlers.
#define NL80211_HANDLER(name) int name(sk_buff* skb, genl_info* info)
// Netlink calls a dumper again while it still adds data, and the callback keeps its args between
// calls, so progress belongs there and not in locals.
#define NL80211_DUMPER(name) int name(sk_buff* skb, netlink_callback* cb)
// These names have C linkage and cannot be overloaded, so a definition with other parameters fails
// to compile against its prototype.
NL80211_HANDLER(nl80211_get_wiphy);
NL80211_DUMPER(nl80211_dump_wiphy);
NL80211_HANDLER(nl80211_set_wiphy);
NL80211_HANDLER(nl80211_get_interface);
NL80211_DUMPER(nl80211_dump_interface);
NL80211_HANDLER(nl80211_set_interface);
NL80211_HANDLER(nl80211_new_interface);
NL80211_HANDLER(nl80211_del_interface);
NL80211_HANDLER(nl80211_get_key);
NL80211_HANDLER(nl80211_set_key);
NL80211_HANDLER(nl80211_new_key);
NL80211_HANDLER(nl80211_del_key);
NL80211_HANDLER(nl80211_set_beacon);
NL80211_HANDLER(nl80211_start_ap);
NL80211_HANDLER(nl80211_stop_ap);
NL80211_HANDLER(nl80211_get_station);
NL80211_DUMPER(nl80211_dump_station);
NL80211_HANDLER(nl80211_set_station);
NL80211_HANDLER(nl80211_new_station);
NL80211_HANDLER(nl80211_del_station);
NL80211_HANDLER(nl80211_get_mpath);
NL80211_DUMPER(nl80211_dump_mpath);
NL80211_HANDLER(nl80211_set_mpath);
NL80211_HANDLER(nl80211_new_mpath);
NL80211_HANDLER(nl80211_del_mpath);
NL80211_HANDLER(nl80211_set_bss);
NL80211_HANDLER(nl80211_get_reg);
NL80211_HANDLER(nl80211_set_reg);
NL80211_HANDLER(nl80211_req_set_reg);
NL80211_HANDLER(nl80211_get_mesh_config);
NL80211_HANDLER(nl80211_update_mesh_config);
NL80211_HANDLER(nl80211_trigger_scan);
NL80211_DUMPER(nl80211_dump_scan);
NL80211_HANDLER(nl80211_start_sched_scan);
NL80211_HANDLER(nl80211_stop_sched_scan);
NL80211_HANDLER(nl80211_authenticate);
NL80211_HANDLER(nl80211_associate);
NL80211_HANDLER(nl80211_deauthenticate);
NL80211_HANDLER(nl80211_disassociate);
NL80211_HANDLER(nl80211_join_ibss);
NL80211_HANDLER(nl80211_leave_ibss);
NL80211_HANDLER(nl80211_connect);
NL80211_HANDLER(nl80211_disconnect);
NL80211_HANDLER(nl80211_wiphy_netns);
NL80211_DUMPER(nl80211_dump_survey);
NL80211_HANDLER(nl80211_setdel_pmksa);
NL80211_HANDLER(nl80211_flush_pmksa);
NL80211_HANDLER(nl80211_remain_on_channel);
NL80211_HANDLER(nl80211_cancel_remain_on_channel);
NL80211_HANDLER(nl80211_set_tx_bitrate_mask);
NL80211_HANDLER(nl80211_register_mgmt);
NL80211_HANDLER(nl80211_tx_mgmt);
NL80211_HANDLER(nl80211_tx_mgmt_cancel_wait);
NL80211_HANDLER(nl80211_set_power_save);
NL80211_HANDLER(nl80211_get_power_save);
NL80211_HANDLER(nl80211_set_cqm);
NL80211_HANDLER(nl80211_set_channel);
NL80211_HANDLER(nl80211_set_wds_peer);
NL80211_HANDLER(nl80211_join_mesh);
NL80211_HANDLER(nl80211_leave_mesh);
NL80211_HANDLER(nl80211_set_rekey_data);
NL80211_HANDLER(nl80211_tdls_mgmt);
NL80211_HANDLER(nl80211_tdls_oper);
NL80211_HANDLER(nl80211_register_unexpected_frame);
NL80211_HANDLER(nl80211_probe_client);
NL80211_HANDLER(nl80211_register_beacons);
NL80211_HANDLER(nl80211_set_noack_map);
NL80211_HANDLER(nl80211_start_p2p_device);
NL80211_HANDLER(nl80211_stop_p2p_device);
NL80211_HANDLER(nl80211_set_mcast_rate);
NL80211_HANDLER(nl80211_set_mac_acl);
NL80211_HANDLER(nl80211_start_radar_detection);
NL80211_HANDLER(nl80211_external_auth);
// Only a pointer is handed out, so sizeof on the result does not give the number of policy
// entries.
const nla_policy* nl80211_policy_table(void);
