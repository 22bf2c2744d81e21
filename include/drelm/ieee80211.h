// IEEE 802.11 frame layouts and numbers shared by the wireless core and
// its drivers.
#pragma once

#include <drelm/types.h>
#include <stddef.h>

#define IEEE80211_MAX_SSID_LEN 32
#define IEEE80211_HT_MCS_MASK_LEN 10
#define IEEE80211_MAX_MESH_ID_LEN 32
#define IEEE80211_MAX_DATA_LEN 2304

#define IEEE80211_FCTL_FTYPE 0x000c
#define IEEE80211_FCTL_STYPE 0x00f0
#define IEEE80211_FCTL_TODS 0x0100
#define IEEE80211_FCTL_FROMDS 0x0200
#define IEEE80211_FCTL_MOREFRAGS 0x0400
#define IEEE80211_FCTL_ORDER 0x8000

#define IEEE80211_FTYPE_MGMT 0x0000
#define IEEE80211_FTYPE_CTL 0x0004
#define IEEE80211_FTYPE_DATA 0x0008

#define IEEE80211_STYPE_ASSOC_REQ 0x0000
#define IEEE80211_STYPE_ASSOC_RESP 0x0010
#define IEEE80211_STYPE_REASSOC_REQ 0x0020
#define IEEE80211_STYPE_REASSOC_RESP 0x0030
#define IEEE80211_STYPE_PROBE_REQ 0x0040
#define IEEE80211_STYPE_PROBE_RESP 0x0050
#define IEEE80211_STYPE_BEACON 0x0080
#define IEEE80211_STYPE_ATIM 0x0090
#define IEEE80211_STYPE_DISASSOC 0x00a0
#define IEEE80211_STYPE_AUTH 0x00b0
#define IEEE80211_STYPE_DEAUTH 0x00c0
#define IEEE80211_STYPE_ACTION 0x00d0
#define IEEE80211_STYPE_QOS_DATA 0x0080

#define IEEE80211_SCTL_FRAG 0x000f
#define IEEE80211_SCTL_SEQ 0xfff0

#define WLAN_CAPABILITY_ESS (1 << 0)
#define WLAN_CAPABILITY_IBSS (1 << 1)
#define WLAN_CAPABILITY_PRIVACY (1 << 4)

#define WLAN_STATUS_SUCCESS 0
#define WLAN_STATUS_UNSPECIFIED_FAILURE 1
#define WLAN_STATUS_NOT_SUPPORTED_AUTH_ALG 13

#define WLAN_REASON_UNSPECIFIED 1
#define WLAN_REASON_PREV_AUTH_NOT_VALID 2
#define WLAN_REASON_DEAUTH_LEAVING 3

#define WLAN_AUTH_OPEN 0
#define WLAN_AUTH_SHARED_KEY 1

#define WLAN_CATEGORY_PUBLIC 4

enum ieee80211_eid {
    WLAN_EID_SSID = 0,
    WLAN_EID_SUPP_RATES = 1,
    WLAN_EID_DS_PARAMS = 3,
    WLAN_EID_COUNTRY = 7,
    WLAN_EID_EXT_SUPP_RATES = 50,
    WLAN_EID_HT_OPERATION = 61,
    WLAN_EID_MESH_CONFIG = 113,
    WLAN_EID_MESH_ID = 114,
    WLAN_EID_VENDOR_SPECIFIC = 221,
};

typedef u8 mac_address_t[6];

struct ieee80211_hdr {
    u16 frame_control;
    u16 duration_id;
    u8 addr1[6];
    u8 addr2[6];
    u8 addr3[6];
    u16 seq_ctrl;
    u8 addr4[6];
} __attribute__((packed));

struct ieee80211_hdr_3addr {
    u16 frame_control;
    u16 duration_id;
    u8 addr1[6];
    u8 addr2[6];
    u8 addr3[6];
    u16 seq_ctrl;
} __attribute__((packed));
static_assert(sizeof(ieee80211_hdr_3addr) == 24);

struct ieee80211s_hdr {
    u8 flags;
    u8 ttl;
    u32 seqnum;
    u8 eaddr1[6];
    u8 eaddr2[6];
} __attribute__((packed));

#define MESH_FLAGS_AE 0x3
#define MESH_FLAGS_AE_A4 0x1
#define MESH_FLAGS_AE_A5_A6 0x2

// A management frame: header and the start of the body of the kinds the
// wireless core reads.
struct ieee80211_mgmt {
    u16 frame_control;
    u16 duration;
    u8 da[6];
    u8 sa[6];
    u8 bssid[6];
    u16 seq_ctrl;
    union {
        struct {
            u16 auth_alg;
            u16 auth_transaction;
            u16 status_code;
            u8 variable[];
        } __attribute__((packed)) auth;
        struct {
            u16 reason_code;
        } __attribute__((packed)) deauth;
        struct {
            u16 capab_info;
            u16 listen_interval;
            u8 variable[];
        } __attribute__((packed)) assoc_req;
        struct {
            u16 capab_info;
            u16 status_code;
            u16 aid;
            u8 variable[];
        } __attribute__((packed)) assoc_resp;
        struct {
            u16 reason_code;
        } __attribute__((packed)) disassoc;
        struct {
            u64 timestamp;
            u16 beacon_int;
            u16 capab_info;
            u8 variable[];
        } __attribute__((packed)) beacon;
        struct {
            u64 timestamp;
            u16 beacon_int;
            u16 capab_info;
            u8 variable[];
        } __attribute__((packed)) probe_resp;
        struct {
            u8 category;
        } __attribute__((packed)) action;
    } u;
} __attribute__((packed));
static_assert(offsetof(ieee80211_mgmt, u) == 24);

static inline bool ieee80211_is_mgmt(u16 fc) { return (fc & IEEE80211_FCTL_FTYPE) == IEEE80211_FTYPE_MGMT; }
static inline bool ieee80211_is_data(u16 fc) { return (fc & IEEE80211_FCTL_FTYPE) == IEEE80211_FTYPE_DATA; }
static inline bool ieee80211_is_action(u16 fc)
{
    return (fc & (IEEE80211_FCTL_FTYPE | IEEE80211_FCTL_STYPE)) == (IEEE80211_FTYPE_MGMT | IEEE80211_STYPE_ACTION);
}
static inline bool ieee80211_is_probe_resp(u16 fc)
{
    return (fc & (IEEE80211_FCTL_FTYPE | IEEE80211_FCTL_STYPE)) == (IEEE80211_FTYPE_MGMT | IEEE80211_STYPE_PROBE_RESP);
}
static inline bool ieee80211_has_tods(u16 fc) { return fc & IEEE80211_FCTL_TODS; }
static inline bool ieee80211_has_fromds(u16 fc) { return fc & IEEE80211_FCTL_FROMDS; }
static inline bool ieee80211_has_a4(u16 fc)
{
    return (fc & (IEEE80211_FCTL_TODS | IEEE80211_FCTL_FROMDS)) == (IEEE80211_FCTL_TODS | IEEE80211_FCTL_FROMDS);
}
