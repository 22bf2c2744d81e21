// The 802.11 configuration core as drivers see it: the hardware
// description a driver registers (wiphy), its bands, channels and rates,
// the per-interface wireless state (wireless_dev), the driver operation
// table, the BSS table entries, scan requests, channel definitions, and
// the reports drivers make back to the core.
#pragma once

#include <drelm/device.h>
#include <drelm/etherdevice.h>
#include <drelm/ethtool.h>
#include <drelm/list.h>
#include <drelm/mutex.h>
#include <drelm/netdevice.h>
#include <drelm/skbuff.h>
#include <drelm/spinlock.h>
#include <drelm/types.h>
#include <drelm/workqueue.h>
#include <drelm/ieee80211.h>

extern "C" {

struct wiphy;
struct wireless_dev;
struct cfg80211_registered_device;
struct iw_handler_def;
struct iw_statistics;
struct ieee80211_regdomain;
struct regulatory_request;

enum nl80211_iftype {
    NL80211_IFTYPE_UNSPECIFIED,
    NL80211_IFTYPE_ADHOC,
    NL80211_IFTYPE_STATION,
    NL80211_IFTYPE_AP,
    NL80211_IFTYPE_AP_VLAN,
    NL80211_IFTYPE_WDS,
    NL80211_IFTYPE_MONITOR,
    NL80211_IFTYPE_MESH_POINT,
    NL80211_IFTYPE_P2P_CLIENT,
    NL80211_IFTYPE_P2P_GO,
    NL80211_IFTYPE_P2P_DEVICE,
    NUM_NL80211_IFTYPES,
};
#define NL80211_IFTYPE_MAX (NUM_NL80211_IFTYPES - 1)
#define NL80211_IFTYPE_VALID_MASK 0x7fe

enum ieee80211_band {
    IEEE80211_BAND_2GHZ,
    IEEE80211_BAND_5GHZ,
    IEEE80211_BAND_60GHZ,
    IEEE80211_NUM_BANDS,
};

enum ieee80211_channel_flags {
    IEEE80211_CHAN_DISABLED = 1 << 0,
    IEEE80211_CHAN_PASSIVE_SCAN = 1 << 1,
    IEEE80211_CHAN_NO_IBSS = 1 << 2,
    IEEE80211_CHAN_RADAR = 1 << 3,
    IEEE80211_CHAN_NO_HT40PLUS = 1 << 4,
    IEEE80211_CHAN_NO_HT40MINUS = 1 << 5,
    IEEE80211_CHAN_NO_OFDM = 1 << 6,
    IEEE80211_CHAN_NO_80MHZ = 1 << 7,
    IEEE80211_CHAN_NO_160MHZ = 1 << 8,
};
#define IEEE80211_CHAN_NO_HT40 (IEEE80211_CHAN_NO_HT40PLUS | IEEE80211_CHAN_NO_HT40MINUS)

enum nl80211_dfs_state {
    NL80211_DFS_USABLE,
    NL80211_DFS_UNAVAILABLE,
    NL80211_DFS_AVAILABLE,
};

enum cfg80211_signal_type {
    CFG80211_SIGNAL_TYPE_NONE,
    CFG80211_SIGNAL_TYPE_MBM,
    CFG80211_SIGNAL_TYPE_UNSPEC,
};

enum ieee80211_rate_flags {
    IEEE80211_RATE_SHORT_PREAMBLE = 1 << 0,
    IEEE80211_RATE_MANDATORY_A = 1 << 1,
    IEEE80211_RATE_MANDATORY_B = 1 << 2,
    IEEE80211_RATE_MANDATORY_G = 1 << 3,
    IEEE80211_RATE_ERP_G = 1 << 4,
};

// wiphy flags.
enum wiphy_flags {
    WIPHY_FLAG_CUSTOM_REGULATORY = 1 << 0,
    WIPHY_FLAG_STRICT_REGULATORY = 1 << 1,
    WIPHY_FLAG_DISABLE_BEACON_HINTS = 1 << 2,
    WIPHY_FLAG_NETNS_OK = 1 << 3,
    WIPHY_FLAG_PS_ON_BY_DEFAULT = 1 << 4,
    WIPHY_FLAG_4ADDR_AP = 1 << 5,
    WIPHY_FLAG_4ADDR_STATION = 1 << 6,
    WIPHY_FLAG_CONTROL_PORT_PROTOCOL = 1 << 7,
    WIPHY_FLAG_IBSS_RSN = 1 << 8,
    WIPHY_FLAG_MESH_AUTH = 1 << 10,
    WIPHY_FLAG_SUPPORTS_SCHED_SCAN = 1 << 11,
    WIPHY_FLAG_SUPPORTS_FW_ROAM = 1 << 13,
    WIPHY_FLAG_AP_UAPSD = 1 << 14,
    WIPHY_FLAG_SUPPORTS_TDLS = 1 << 15,
    WIPHY_FLAG_TDLS_EXTERNAL_SETUP = 1 << 16,
    WIPHY_FLAG_HAVE_AP_SME = 1 << 17,
    WIPHY_FLAG_REPORTS_OBSS = 1 << 18,
    WIPHY_FLAG_AP_PROBE_RESP_OFFLOAD = 1 << 19,
    WIPHY_FLAG_OFFCHAN_TX = 1 << 20,
    WIPHY_FLAG_HAS_REMAIN_ON_CHANNEL = 1 << 21,
};

enum nl80211_feature_flags {
    NL80211_FEATURE_HT_IBSS = 1 << 1,
    NL80211_FEATURE_INACTIVITY_TIMER = 1 << 2,
    NL80211_FEATURE_P2P_DEVICE_NEEDS_CHANNEL = 1 << 4,
    NL80211_FEATURE_SAE = 1 << 5,
    NL80211_FEATURE_LOW_PRIORITY_SCAN = 1 << 6,
    NL80211_FEATURE_SCAN_FLUSH = 1 << 7,
    NL80211_FEATURE_AP_SCAN = 1 << 8,
    NL80211_FEATURE_VIF_TXPOWER = 1 << 9,
    NL80211_FEATURE_P2P_GO_CTWIN = 1 << 11,
    NL80211_FEATURE_P2P_GO_OPPPS = 1 << 12,
    NL80211_FEATURE_FULL_AP_CLIENT_STATE = 1 << 15,
};

// Widths of a channel definition.
enum nl80211_chan_width {
    NL80211_CHAN_WIDTH_20_NOHT,
    NL80211_CHAN_WIDTH_20,
    NL80211_CHAN_WIDTH_40,
    NL80211_CHAN_WIDTH_80,
    NL80211_CHAN_WIDTH_80P80,
    NL80211_CHAN_WIDTH_160,
};

enum nl80211_channel_type {
    NL80211_CHAN_NO_HT,
    NL80211_CHAN_HT20,
    NL80211_CHAN_HT40MINUS,
    NL80211_CHAN_HT40PLUS,
};

enum cfg80211_chan_mode {
    CHAN_MODE_UNDEFINED,
    CHAN_MODE_SHARED,
    CHAN_MODE_EXCLUSIVE,
};

// Cipher suite selectors.
#define WLAN_CIPHER_SUITE_WEP40 0x000fac01
#define WLAN_CIPHER_SUITE_TKIP 0x000fac02
#define WLAN_CIPHER_SUITE_CCMP 0x000fac04
#define WLAN_CIPHER_SUITE_WEP104 0x000fac05
#define WLAN_CIPHER_SUITE_AES_CMAC 0x000fac06
#define WLAN_AKM_SUITE_8021X 0x000fac01
#define WLAN_AKM_SUITE_PSK 0x000fac02

enum nl80211_auth_type {
    NL80211_AUTHTYPE_OPEN_SYSTEM,
    NL80211_AUTHTYPE_SHARED_KEY,
    NL80211_AUTHTYPE_FT,
    NL80211_AUTHTYPE_NETWORK_EAP,
    NL80211_AUTHTYPE_SAE,
    NL80211_AUTHTYPE_AUTOMATIC,
};

enum nl80211_mfp {
    NL80211_MFP_NO,
    NL80211_MFP_REQUIRED,
};

enum nl80211_reg_initiator {
    NL80211_REGDOM_SET_BY_CORE,
    NL80211_REGDOM_SET_BY_USER,
    NL80211_REGDOM_SET_BY_DRIVER,
    NL80211_REGDOM_SET_BY_COUNTRY_IE,
};

enum nl80211_tx_power_setting {
    NL80211_TX_POWER_AUTOMATIC,
    NL80211_TX_POWER_LIMITED,
    NL80211_TX_POWER_FIXED,
};

enum wiphy_params_flags {
    WIPHY_PARAM_RETRY_SHORT = 1 << 0,
    WIPHY_PARAM_RETRY_LONG = 1 << 1,
    WIPHY_PARAM_FRAG_THRESHOLD = 1 << 2,
    WIPHY_PARAM_RTS_THRESHOLD = 1 << 3,
    WIPHY_PARAM_COVERAGE_CLASS = 1 << 4,
};

struct ieee80211_mcs_info {
    u8 rx_mask[10];
    u16 rx_highest;
    u8 tx_params;
    u8 reserved[3];
} __attribute__((packed));
static_assert(sizeof(ieee80211_mcs_info) == 16);

struct ieee80211_sta_ht_cap {
    u16 cap;
    bool ht_supported;
    u8 ampdu_factor;
    u8 ampdu_density;
    ieee80211_mcs_info mcs;
};

struct ieee80211_vht_mcs_info {
    u16 rx_mcs_map;
    u16 rx_highest;
    u16 tx_mcs_map;
    u16 tx_highest;
} __attribute__((packed));
static_assert(sizeof(ieee80211_vht_mcs_info) == 8);

struct ieee80211_sta_vht_cap {
    bool vht_supported;
    u32 cap;
    ieee80211_vht_mcs_info vht_mcs;
};

#define IEEE80211_HT_CAP_SUP_WIDTH_20_40 0x0002
#define IEEE80211_HT_CAP_SGI_40 0x0040
#define IEEE80211_HT_CAP_40MHZ_INTOLERANT 0x4000
#define IEEE80211_VHT_CAP_SUPP_CHAN_WIDTH_160MHZ 0x4
#define IEEE80211_VHT_CAP_SUPP_CHAN_WIDTH_160_80PLUS80MHZ 0x8

struct wiphy_channel {
    int band;
    u16 center_freq;
    u16 hw_value;
    u32 flags;
    int max_antenna_gain;
    int max_power;
    int max_reg_power;
    bool beacon_found;
    u32 orig_flags;
    int orig_mag;
    int orig_mpwr;
    int dfs_state;
    unsigned long dfs_state_entered;
};

struct wiphy_rate {
    u32 flags;
    u16 bitrate;
    u16 hw_value;
    u16 hw_value_short;
};

struct wiphy_band {
    wiphy_channel* channels;
    wiphy_rate* bitrates;
    int band;
    int n_channels;
    int n_bitrates;
    ieee80211_sta_ht_cap ht_cap;
    ieee80211_sta_vht_cap vht_cap;
};

struct iface_limit {
    u16 max;
    u16 types;
};

struct iface_combination {
    const iface_limit* limits;
    u32 num_different_channels;
    u16 max_interfaces;
    u8 n_limits;
    bool beacon_int_infra_match;
    u8 radar_detect_widths;
};

struct ieee80211_txrx_stypes {
    u16 tx, rx;
};

struct cfg80211_chandef {
    wiphy_channel* chan;
    int width;
    u32 center_freq1;
    u32 center_freq2;
};

struct wiphy {
    u8 perm_addr[ETH_ALEN];
    u8 addr_mask[ETH_ALEN];
    mac_address_t* addresses;
    const ieee80211_txrx_stypes* mgmt_stypes;
    const iface_combination* iface_combinations;
    int n_iface_combinations;
    u16 software_iftypes;
    u16 n_addresses;
    u16 interface_modes;
    u16 max_acl_mac_addrs;
    u32 flags;
    u32 features;
    u32 ap_sme_capa;
    int signal_type;
    int bss_priv_size;
    u8 max_scan_ssids;
    u8 max_sched_scan_ssids;
    u8 max_match_sets;
    u16 max_scan_ie_len;
    u16 max_sched_scan_ie_len;
    int n_cipher_suites;
    const u32* cipher_suites;
    u8 retry_short;
    u8 retry_long;
    u32 frag_threshold;
    u32 rts_threshold;
    u8 coverage_class;
    char fw_version[32];
    u32 hw_version;
    u16 max_remain_on_channel_duration;
    u8 max_num_pmkids;
    u32 available_antennas_tx;
    u32 available_antennas_rx;
    u32 probe_resp_offload;
    const u8* extended_capabilities;
    const u8* extended_capabilities_mask;
    u8 extended_capabilities_len;
    const void* privid;
    wiphy_band* bands[IEEE80211_NUM_BANDS];
    void (*reg_notifier)(wiphy* wiphy, regulatory_request* request);
    const ieee80211_regdomain* regd;
    device dev;
    bool registered;
    const void* ht_capa_mod_mask;  // 26 bytes
    const iw_handler_def* wext;
    alignas(32) char priv[];
};

static inline void* wiphy_priv(wiphy* w) { return w->priv; }
static inline void set_wiphy_dev(wiphy* w, device* dev) { w->dev.parent = dev; }
static inline device* wiphy_dev(wiphy* w) { return w->dev.parent; }
static inline const char* wiphy_name(const wiphy* w) { return dev_name(&w->dev); }

struct key_settings {
    const u8* key;
    const u8* seq;
    int key_len;
    int seq_len;
    u32 cipher;
};

struct connect_keys {
    key_settings params[6];
    u8 data[6][32];
    int def, defmgmt;
};

enum rate_info_flags {
    RATE_INFO_FLAGS_MCS = 1 << 0,
    RATE_INFO_FLAGS_VHT_MCS = 1 << 1,
    RATE_INFO_FLAGS_40_MHZ_WIDTH = 1 << 2,
    RATE_INFO_FLAGS_80_MHZ_WIDTH = 1 << 3,
    RATE_INFO_FLAGS_80P80_MHZ_WIDTH = 1 << 4,
    RATE_INFO_FLAGS_160_MHZ_WIDTH = 1 << 5,
    RATE_INFO_FLAGS_SHORT_GI = 1 << 6,
    RATE_INFO_FLAGS_60G = 1 << 7,
};

struct bitrate_info {
    u8 flags;
    u8 mcs;
    u16 legacy;
    u8 nss;
};

struct sta_bss_parameters {
    u8 flags;
    u8 dtim_period;
    u16 beacon_interval;
};

struct nl80211_sta_flag_update {
    u32 mask, set;
};

enum station_info_flags {
    STATION_INFO_INACTIVE_TIME = 1 << 0,
    STATION_INFO_RX_BYTES = 1 << 1,
    STATION_INFO_TX_BYTES = 1 << 2,
    STATION_INFO_LLID = 1 << 3,
    STATION_INFO_PLID = 1 << 4,
    STATION_INFO_PLINK_STATE = 1 << 5,
    STATION_INFO_SIGNAL = 1 << 6,
    STATION_INFO_TX_BITRATE = 1 << 7,
    STATION_INFO_RX_PACKETS = 1 << 8,
    STATION_INFO_TX_PACKETS = 1 << 9,
    STATION_INFO_TX_RETRIES = 1 << 10,
    STATION_INFO_TX_FAILED = 1 << 11,
    STATION_INFO_RX_DROP_MISC = 1 << 12,
    STATION_INFO_SIGNAL_AVG = 1 << 13,
    STATION_INFO_RX_BITRATE = 1 << 14,
    STATION_INFO_BSS_PARAM = 1 << 15,
    STATION_INFO_CONNECTED_TIME = 1 << 16,
    STATION_INFO_ASSOC_REQ_IES = 1 << 17,
    STATION_INFO_STA_FLAGS = 1 << 18,
    STATION_INFO_BEACON_LOSS_COUNT = 1 << 19,
    STATION_INFO_T_OFFSET = 1 << 20,
    STATION_INFO_LOCAL_PM = 1 << 21,
    STATION_INFO_PEER_PM = 1 << 22,
    STATION_INFO_NONPEER_PM = 1 << 23,
    STATION_INFO_RX_BYTES64 = 1 << 24,
    STATION_INFO_TX_BYTES64 = 1 << 25,
};

struct station_info {
    u32 filled;
    u32 connected_time;
    u32 inactive_time;
    u64 rx_bytes;
    u64 tx_bytes;
    u16 llid;
    u16 plid;
    u8 plink_state;
    s8 signal;
    s8 signal_avg;
    bitrate_info txrate;
    bitrate_info rxrate;
    u32 rx_packets;
    u32 tx_packets;
    u32 tx_retries;
    u32 tx_failed;
    u32 rx_dropped_misc;
    sta_bss_parameters bss_param;
    nl80211_sta_flag_update sta_flags;
    int generation;
    const u8* assoc_req_ies;
    size_t assoc_req_ies_len;
    u32 beacon_loss_count;
    s64 t_offset;
    u32 local_pm, peer_pm, nonpeer_pm;
};

struct station_parameters {
    const u8* supported_rates;
    net_device* vlan;
    u32 sta_flags_mask, sta_flags_set;
    u32 sta_modify_mask;
    int listen_interval;
    u16 aid;
    u8 supported_rates_len;
    u8 plink_action;
    u8 plink_state;
    const u8* ht_capa;
    const u8* vht_capa;
    u8 uapsd_queues;
    u8 max_sp;
    u32 local_pm;
    u16 capability;
    const u8* ext_capab;
    u8 ext_capab_len;
};

struct mpath_info {
    u32 filled;
    u32 frame_qlen;
    u32 sn;
    u32 metric;
    u32 exptime;
    u32 discovery_timeout;
    u8 discovery_retries;
    u8 flags;
    int generation;
};

struct bss_parameters {
    int use_cts_prot;
    int use_short_preamble;
    int use_short_slot_time;
    const u8* basic_rates;
    u8 basic_rates_len;
    int ap_isolate;
    int ht_opmode;
    s8 p2p_ctwindow, p2p_opp_ps;
};

struct mesh_config {
    u16 dot11MeshRetryTimeout;
    u16 dot11MeshConfirmTimeout;
    u16 dot11MeshHoldingTimeout;
    u16 dot11MeshMaxPeerLinks;
    u8 dot11MeshMaxRetries;
    u8 dot11MeshTTL;
    u8 element_ttl;
    bool auto_open_plinks;
    u32 dot11MeshNbrOffsetMaxNeighbor;
    u8 dot11MeshHWMPmaxPREQretries;
    u32 path_refresh_time;
    u16 min_discovery_timeout;
    u32 dot11MeshHWMPactivePathTimeout;
    u16 dot11MeshHWMPpreqMinInterval;
    u16 dot11MeshHWMPperrMinInterval;
    u16 dot11MeshHWMPnetDiameterTraversalTime;
    u8 dot11MeshHWMPRootMode;
    u16 dot11MeshHWMPRannInterval;
    bool dot11MeshGateAnnouncementProtocol;
    bool dot11MeshForwarding;
    s32 rssi_threshold;
    u16 ht_opmode;
    u32 dot11MeshHWMPactivePathToRootTimeout;
    u16 dot11MeshHWMProotInterval;
    u16 dot11MeshHWMPconfirmationInterval;
    u32 power_mode;
    u16 dot11MeshAwakeWindowDuration;
};

struct mesh_setup {
    cfg80211_chandef chandef;
    const u8* mesh_id;
    u8 mesh_id_len;
    u8 sync_method;
    u8 path_sel_proto;
    u8 path_metric;
    const u8* ie;
    u8 ie_len;
    bool is_authenticated;
    bool is_secure;
    u8 dtim_period;
    u16 beacon_interval;
    int mcast_rate[IEEE80211_NUM_BANDS];
};

struct beacon_data {
    const u8 *head, *tail, *beacon_ies, *proberesp_ies, *assocresp_ies, *probe_resp;
    size_t head_len, tail_len, beacon_ies_len, proberesp_ies_len, assocresp_ies_len, probe_resp_len;
};

#define NL80211_MAX_NR_CIPHER_SUITES 5
#define NL80211_MAX_NR_AKM_SUITES 2

struct crypto_settings {
    u32 wpa_versions;
    u32 cipher_group;
    int n_ciphers_pairwise;
    u32 ciphers_pairwise[NL80211_MAX_NR_CIPHER_SUITES];
    int n_akm_suites;
    u32 akm_suites[NL80211_MAX_NR_AKM_SUITES];
    bool control_port;
    u16 control_port_ethertype;  // network byte order
    bool control_port_no_encrypt;
};

struct acl_data {
    u32 acl_policy;
    int n_acl_entries;
    mac_address_t mac_addrs[];
};

struct ap_settings {
    cfg80211_chandef chandef;
    beacon_data beacon;
    int beacon_interval, dtim_period;
    const u8* ssid;
    size_t ssid_len;
    int hidden_ssid;
    crypto_settings crypto;
    bool privacy;
    int auth_type;
    int inactivity_timeout;
    u8 p2p_ctwindow;
    bool p2p_opp_ps;
    const acl_data* acl;
    bool radar_required;
};

struct cfg80211_ssid {
    u8 ssid[IEEE80211_MAX_SSID_LEN];
    u8 ssid_len;
};

struct scan_request {
    cfg80211_ssid* ssids;
    int n_ssids;
    u32 n_channels;
    const u8* ie;
    size_t ie_len;
    u32 flags;
    u32 rates[IEEE80211_NUM_BANDS];
    wireless_dev* wdev;
    wiphy* wiphy;
    unsigned long scan_start;
    bool aborted;
    bool no_cck;
    wiphy_channel* channels[];
};

enum nl80211_scan_flags {
    NL80211_SCAN_FLAG_LOW_PRIORITY = 1 << 0,
    NL80211_SCAN_FLAG_FLUSH = 1 << 1,
};

struct cfg80211_match_set {
    cfg80211_ssid ssid;
};

struct sched_scan_request {
    cfg80211_ssid* ssids;
    int n_ssids;
    u32 n_channels;
    u32 interval;
    const u8* ie;
    size_t ie_len;
    u32 flags;
    cfg80211_match_set* match_sets;
    int n_match_sets;
    s32 rssi_thold;
    wiphy* wiphy;
    net_device* dev;
    unsigned long scan_start;
    wiphy_channel* channels[];
};

// IE bytes of one received frame; freed after an RCU grace period.
struct bss_ie_block {
    u64 tsf;
    rcu_head rcu_head;
    int len;
    u8 data[];
};

struct cfg80211_bss {
    wiphy_channel* channel;
    const bss_ie_block* ies;
    const bss_ie_block* beacon_ies;
    const bss_ie_block* proberesp_ies;
    cfg80211_bss* hidden_beacon_bss;
    s32 signal;
    u16 beacon_interval;
    u16 capability;
    u8 bssid[ETH_ALEN];
    alignas(sizeof(void*)) u8 priv[];
};

struct cfg80211_auth_request {
    cfg80211_bss* bss;
    const u8* ie;
    size_t ie_len;
    int auth_type;
    const u8* key;
    u8 key_len, key_idx;
    const u8* sae_data;
    size_t sae_data_len;
};

enum cfg80211_assoc_req_flags {
    ASSOC_REQ_DISABLE_HT = 1 << 0,
};

struct cfg80211_assoc_request {
    cfg80211_bss* bss;
    const u8 *ie, *prev_bssid;
    size_t ie_len;
    crypto_settings crypto;
    bool use_mfp;
    u32 flags;
    u8 ht_capa[26];
    u8 ht_capa_mask[26];
};

struct cfg80211_deauth_request {
    const u8* bssid;
    const u8* ie;
    size_t ie_len;
    u16 reason_code;
    bool local_state_change;
};

struct cfg80211_disassoc_request {
    cfg80211_bss* bss;
    const u8* ie;
    size_t ie_len;
    u16 reason_code;
    bool local_state_change;
};

struct ibss_params {
    u8* ssid;
    u8* bssid;
    cfg80211_chandef chandef;
    u8* ie;
    u8 ssid_len, ie_len;
    u16 beacon_interval;
    u32 basic_rates;
    bool channel_fixed;
    bool privacy;
    bool control_port;
    int mcast_rate[IEEE80211_NUM_BANDS];
};

enum cfg80211_connect_flags {
    CONNECT_REQ_DISABLE_HT = 1 << 0,
    CONNECT_REQ_EXTERNAL_AUTH_SUPPORT = 1 << 3,
};

struct connect_params {
    wiphy_channel* channel;
    const u8* bssid;
    const u8* ssid;
    size_t ssid_len;
    int auth_type;
    const u8* ie;
    size_t ie_len;
    bool privacy;
    int mfp;
    crypto_settings crypto;
    const u8* key;
    u8 key_len, key_idx;
    u32 flags;
    int bg_scan_period;
    u8 ht_capa[26];
    u8 ht_capa_mask[26];
};

struct pmksa_entry {
    const u8* bssid;
    const u8* pmkid;
};

struct cfg80211_gtk_rekey_data {
    u8 kek[16], kck[16], replay_ctr[8];
};

struct survey_info {
    wiphy_channel* channel;
    u64 channel_time;
    u64 channel_time_busy;
    u64 channel_time_ext_busy;
    u64 channel_time_rx;
    u64 channel_time_tx;
    u32 filled;
    s8 noise;
};

enum survey_info_flags {
    SURVEY_INFO_NOISE_DBM = 1 << 0,
    SURVEY_INFO_IN_USE = 1 << 1,
    SURVEY_INFO_CHANNEL_TIME = 1 << 2,
    SURVEY_INFO_CHANNEL_TIME_BUSY = 1 << 3,
    SURVEY_INFO_CHANNEL_TIME_EXT_BUSY = 1 << 4,
    SURVEY_INFO_CHANNEL_TIME_RX = 1 << 5,
    SURVEY_INFO_CHANNEL_TIME_TX = 1 << 6,
};

struct ieee80211_txq_params {
    int ac;
    u16 txop, cwmin, cwmax;
    u8 aifs;
};

struct bitrate_mask {
    struct {
        u32 legacy;
        u8 mcs[IEEE80211_HT_MCS_MASK_LEN];
    } control[IEEE80211_NUM_BANDS];
};

struct vif_params {
    int use_4addr;
    u8 macaddr[ETH_ALEN];
};

struct external_auth_params {
    u32 action;
    u8 bssid[ETH_ALEN];
    cfg80211_ssid ssid;
    u32 key_mgmt_suite;
    u16 status;
};

struct cfg80211_wowlan;

// The driver operation table; an empty slot means "not supported".
struct cfg80211_ops {
    int (*suspend)(wiphy* wiphy, cfg80211_wowlan* wow);
    int (*resume)(wiphy* wiphy);
    void (*set_wakeup)(wiphy* wiphy, bool enabled);
    wireless_dev* (*add_virtual_intf)(wiphy* wiphy, const char* name, int type, u32* flags, vif_params* params);
    int (*del_virtual_intf)(wiphy* wiphy, wireless_dev* wdev);
    int (*change_virtual_intf)(wiphy* wiphy, net_device* dev, int type, u32* flags, vif_params* params);
    int (*add_key)(wiphy* wiphy, net_device* netdev, u8 key_index, bool pairwise, const u8* mac_addr,
                   key_settings* params);
    int (*get_key)(wiphy* wiphy, net_device* netdev, u8 key_index, bool pairwise, const u8* mac_addr,
                   void* cookie, void (*callback)(void* cookie, key_settings*));
    int (*del_key)(wiphy* wiphy, net_device* netdev, u8 key_index, bool pairwise, const u8* mac_addr);
    int (*set_default_key)(wiphy* wiphy, net_device* netdev, u8 key_index, bool unicast, bool multicast);
    int (*set_default_mgmt_key)(wiphy* wiphy, net_device* netdev, u8 key_index);
    int (*start_ap)(wiphy* wiphy, net_device* dev, ap_settings* settings);
    int (*change_beacon)(wiphy* wiphy, net_device* dev, beacon_data* info);
    int (*stop_ap)(wiphy* wiphy, net_device* dev);
    int (*add_station)(wiphy* wiphy, net_device* dev, u8* mac, station_parameters* params);
    int (*del_station)(wiphy* wiphy, net_device* dev, u8* mac);
    int (*change_station)(wiphy* wiphy, net_device* dev, u8* mac, station_parameters* params);
    int (*get_station)(wiphy* wiphy, net_device* dev, u8* mac, station_info* sinfo);
    int (*dump_station)(wiphy* wiphy, net_device* dev, int idx, u8* mac, station_info* sinfo);
    int (*add_mpath)(wiphy* wiphy, net_device* dev, u8* dst, u8* next_hop);
    int (*del_mpath)(wiphy* wiphy, net_device* dev, u8* dst);
    int (*change_mpath)(wiphy* wiphy, net_device* dev, u8* dst, u8* next_hop);
    int (*get_mpath)(wiphy* wiphy, net_device* dev, u8* dst, u8* next_hop, mpath_info* pinfo);
    int (*dump_mpath)(wiphy* wiphy, net_device* dev, int idx, u8* dst, u8* next_hop, mpath_info* pinfo);
    int (*get_mesh_config)(wiphy* wiphy, net_device* dev, mesh_config* conf);
    int (*update_mesh_config)(wiphy* wiphy, net_device* dev, u32 mask, const mesh_config* nconf);
    int (*join_mesh)(wiphy* wiphy, net_device* dev, const mesh_config* conf, const mesh_setup* setup);
    int (*leave_mesh)(wiphy* wiphy, net_device* dev);
    int (*change_bss)(wiphy* wiphy, net_device* dev, bss_parameters* params);
    int (*set_txq_params)(wiphy* wiphy, net_device* dev, ieee80211_txq_params* params);
    int (*set_running_mesh_channel)(wiphy* wiphy, net_device* dev, wiphy_channel* chan);
    int (*set_monitor_channel)(wiphy* wiphy, cfg80211_chandef* chandef);
    int (*scan)(wiphy* wiphy, scan_request* request);
    int (*auth)(wiphy* wiphy, net_device* dev, cfg80211_auth_request* req);
    int (*assoc)(wiphy* wiphy, net_device* dev, cfg80211_assoc_request* req);
    int (*deauth)(wiphy* wiphy, net_device* dev, cfg80211_deauth_request* req);
    int (*disassoc)(wiphy* wiphy, net_device* dev, cfg80211_disassoc_request* req);
    int (*connect)(wiphy* wiphy, net_device* dev, connect_params* sme);
    int (*disconnect)(wiphy* wiphy, net_device* dev, u16 reason_code);
    int (*join_ibss)(wiphy* wiphy, net_device* dev, ibss_params* params);
    int (*leave_ibss)(wiphy* wiphy, net_device* dev);
    int (*set_mcast_rate)(wiphy* wiphy, net_device* dev, int rate[IEEE80211_NUM_BANDS]);
    int (*set_wiphy_params)(wiphy* wiphy, u32 changed);
    int (*set_tx_power)(wiphy* wiphy, wireless_dev* wdev, int type, int mbm);
    int (*get_tx_power)(wiphy* wiphy, wireless_dev* wdev, int* dbm);
    int (*set_wds_peer)(wiphy* wiphy, net_device* dev, const u8* addr);
    void (*rfkill_poll)(wiphy* wiphy);
    int (*set_bitrate_mask)(wiphy* wiphy, net_device* dev, const u8* peer, const bitrate_mask* mask);
    int (*dump_survey)(wiphy* wiphy, net_device* netdev, int idx, survey_info* info);
    int (*set_pmksa)(wiphy* wiphy, net_device* netdev, pmksa_entry* pmksa);
    int (*del_pmksa)(wiphy* wiphy, net_device* netdev, pmksa_entry* pmksa);
    int (*flush_pmksa)(wiphy* wiphy, net_device* netdev);
    int (*remain_on_channel)(wiphy* wiphy, wireless_dev* wdev, wiphy_channel* chan, unsigned int duration,
                             u64* cookie);
    int (*cancel_remain_on_channel)(wiphy* wiphy, wireless_dev* wdev, u64 cookie);
    int (*mgmt_tx)(wiphy* wiphy, wireless_dev* wdev, wiphy_channel* chan, bool offchan, unsigned int wait,
                   const u8* buf, size_t len, bool no_cck, bool dont_wait_for_ack, u64* cookie);
    int (*mgmt_tx_cancel_wait)(wiphy* wiphy, wireless_dev* wdev, u64 cookie);
    int (*set_power_mgmt)(wiphy* wiphy, net_device* dev, bool enabled, int timeout);
    int (*set_cqm_rssi_config)(wiphy* wiphy, net_device* dev, s32 rssi_thold, u32 rssi_hyst);
    int (*set_cqm_txe_config)(wiphy* wiphy, net_device* dev, u32 rate, u32 pkts, u32 intvl);
    void (*mgmt_frame_register)(wiphy* wiphy, wireless_dev* wdev, u16 frame_type, bool reg);
    int (*set_antenna)(wiphy* wiphy, u32 tx_ant, u32 rx_ant);
    int (*get_antenna)(wiphy* wiphy, u32* tx_ant, u32* rx_ant);
    int (*set_ringparam)(wiphy* wiphy, u32 tx, u32 rx);
    void (*get_ringparam)(wiphy* wiphy, u32* tx, u32* tx_max, u32* rx, u32* rx_max);
    int (*sched_scan_start)(wiphy* wiphy, net_device* dev, sched_scan_request* request);
    int (*sched_scan_stop)(wiphy* wiphy, net_device* dev);
    int (*set_rekey_data)(wiphy* wiphy, net_device* dev, cfg80211_gtk_rekey_data* data);
    int (*tdls_mgmt)(wiphy* wiphy, net_device* dev, u8* peer, u8 action_code, u8 dialog_token, u16 status_code,
                     const u8* buf, size_t len);
    int (*tdls_oper)(wiphy* wiphy, net_device* dev, u8* peer, int oper);
    int (*probe_client)(wiphy* wiphy, net_device* dev, const u8* peer, u64* cookie);
    int (*set_noack_map)(wiphy* wiphy, net_device* dev, u16 noack_map);
    int (*ethtool_sset_count)(wiphy* wiphy, net_device* dev, int sset);
    void (*ethtool_stats)(wiphy* wiphy, net_device* dev, struct ethtool_stats* stats, u64* data);
    void (*ethtool_strings)(wiphy* wiphy, net_device* dev, u32 sset, u8* data);
    int (*get_channel)(wiphy* wiphy, wireless_dev* wdev, cfg80211_chandef* chandef);
    int (*start_p2p_device)(wiphy* wiphy, wireless_dev* wdev);
    void (*stop_p2p_device)(wiphy* wiphy, wireless_dev* wdev);
    int (*set_mac_acl)(wiphy* wiphy, net_device* dev, const acl_data* params);
    int (*start_radar_detection)(wiphy* wiphy, net_device* dev, cfg80211_chandef* chandef);
    int (*external_auth)(wiphy* wiphy, net_device* dev, external_auth_params* params);
};
static_assert(sizeof(cfg80211_ops) == 80 * sizeof(void*));

enum cfg80211_sme_state {
    CFG80211_SME_IDLE,
    CFG80211_SME_CONNECTING,
    CFG80211_SME_CONNECTED,
};

struct sme_conn;

struct wireless_dev {
    wiphy* wiphy;
    int iftype;
    list_head list;
    net_device* netdev;
    u32 identifier;
    list_head mgmt_registrations;
    spinlock_t mgmt_registrations_lock;
    mutex mtx;
    work_struct cleanup_work;
    bool use_4addr, p2p_started;
    u8 address[ETH_ALEN];
    u8 ssid[IEEE80211_MAX_SSID_LEN];
    u8 ssid_len, mesh_id_len, mesh_id_up_len;
    int sme_state;
    sme_conn* conn;
    connect_keys* connect_keys;
    list_head event_list;
    spinlock_t event_lock;
    cfg80211_bss* current_bss;  // the entry's public part; held and referenced
    cfg80211_chandef preset_chandef;
    wiphy_channel* channel;
    bool ibss_fixed;
    bool ps;
    int ps_timeout;
    int beacon_interval;
    u32 ap_unexpected_nlportid;
    bool cac_started;
    unsigned long cac_start_time;
    struct {
        ibss_params ibss;
        connect_params connect;
        struct connect_keys* keys;
        u8* ie;
        size_t ie_len;
        u8 bssid[ETH_ALEN], prev_bssid[ETH_ALEN];
        u8 ssid[IEEE80211_MAX_SSID_LEN];
        s8 default_key, default_mgmt_key;
        bool prev_bssid_valid;
    } wext;
};

static inline u8* wdev_address(wireless_dev* wdev)
{
    return wdev->netdev ? wdev->netdev->dev_addr : wdev->address;
}

static inline wiphy* wdev_wiphy(wireless_dev* wdev) { return wdev->wiphy; }

// Registration and lifecycle.
wiphy* wiphy_new(const cfg80211_ops* ops, int sizeof_priv);
int wiphy_register(wiphy* wiphy);
void wiphy_unregister(wiphy* wiphy);
void wiphy_free(wiphy* wiphy);
void wiphy_rfkill_set_hw_state(wiphy* wiphy, bool blocked);
void wiphy_rfkill_start_polling(wiphy* wiphy);
void wiphy_rfkill_stop_polling(wiphy* wiphy);
void cfg80211_unregister_wdev(wireless_dev* wdev);
int get_wiphy_idx(wiphy* wiphy);
wiphy* wiphy_idx_to_wiphy(int wiphy_idx);

// Scanning and the BSS table.
cfg80211_bss* cfg80211_inform_bss(wiphy* wiphy, wiphy_channel* channel, const u8* bssid, u64 tsf,
                                  u16 capability, u16 beacon_interval, const u8* ie, size_t ielen, s32 signal,
                                  gfp_t gfp);
cfg80211_bss* cfg80211_inform_bss_frame(wiphy* wiphy, wiphy_channel* channel, ieee80211_mgmt* mgmt,
                                        size_t len, s32 signal, gfp_t gfp);
cfg80211_bss* cfg80211_get_bss(wiphy* wiphy, wiphy_channel* channel, const u8* bssid, const u8* ssid,
                               size_t ssid_len, u16 capa_mask, u16 capa_val);
void cfg80211_ref_bss(wiphy* wiphy, cfg80211_bss* bss);
void cfg80211_put_bss(wiphy* wiphy, cfg80211_bss* bss);
void cfg80211_unlink_bss(wiphy* wiphy, cfg80211_bss* bss);
void cfg80211_scan_done(scan_request* request, bool aborted);
void cfg80211_sched_scan_results(wiphy* wiphy);
void cfg80211_sched_scan_stopped(wiphy* wiphy);
const u8* cfg80211_find_ie(u8 eid, const u8* ies, int len);
const u8* cfg80211_find_vendor_ie(unsigned int oui, u8 oui_type, const u8* ies, int len);
const u8* ieee80211_bss_get_ie(cfg80211_bss* bss, u8 ie);

// Channel definitions.
void cfg80211_chandef_create(cfg80211_chandef* chandef, wiphy_channel* channel, int chantype);
bool cfg80211_chandef_valid(const cfg80211_chandef* chandef);
const cfg80211_chandef* cfg80211_chandef_compatible(const cfg80211_chandef* chandef1,
                                                    const cfg80211_chandef* chandef2);
bool cfg80211_chandef_usable(wiphy* wiphy, const cfg80211_chandef* chandef, u32 prohibited_flags);
bool cfg80211_reg_can_beacon(wiphy* wiphy, cfg80211_chandef* chandef);
int cfg80211_chandef_dfs_required(wiphy* wiphy, const cfg80211_chandef* chandef);

// Frame, rate and key utilities.
extern const u8 rfc1042_header[6];
extern const u8 bridge_tunnel_header[6];
int ieee80211_channel_to_frequency(int chan, int band);
int ieee80211_frequency_to_channel(int freq);
wiphy_channel* __ieee80211_get_channel(wiphy* wiphy, int freq);
static inline wiphy_channel* ieee80211_get_channel(wiphy* wiphy, int freq)
{
    return __ieee80211_get_channel(wiphy, freq);
}
unsigned int ieee80211_hdrlen(u16 fc);
unsigned int ieee80211_get_hdrlen_from_skb(const sk_buff* skb);
int ieee80211_get_mesh_hdrlen(const ieee80211s_hdr* meshhdr);
int ieee80211_data_to_8023(sk_buff* skb, const u8* addr, int iftype);
int ieee80211_data_from_8023(sk_buff* skb, const u8* addr, int iftype, const u8* bssid, bool qos);
void ieee80211_amsdu_to_8023s(sk_buff* skb, sk_buff_head* list, const u8* addr, int iftype,
                              const unsigned int extra_headroom, bool has_80211_header);
unsigned int cfg80211_classify8021d(sk_buff* skb);
u32 cfg80211_calculate_bitrate(bitrate_info* rate);
wiphy_rate* ieee80211_get_response_rate(wiphy_band* sband, u32 basic_rates, int bitrate);
int ieee80211_get_ratemask(wiphy_band* sband, const u8* rates, unsigned int n_rates, u32* mask);
int cfg80211_get_p2p_attr(const u8* ies, unsigned int len, int attr, u8* buf, unsigned int bufsize);

// Radiotap.
struct ieee80211_radiotap_header {
    u8 it_version;
    u8 it_pad;
    u16 it_len;
    u32 it_present;
} __attribute__((packed));

struct radiotap_namespace {
    const u8* align_size;  // alignment in the low 4 bits, size in the high 4
    int n_bits;
    u32 oui;
    u8 subns;
};

struct radiotap_vendor_namespaces {
    const radiotap_namespace* ns;
    int n_ns;
};

struct ieee80211_radiotap_iterator {
    ieee80211_radiotap_header* _rtheader;
    const radiotap_vendor_namespaces* _vns;
    const radiotap_namespace* current_namespace;
    unsigned char* _arg;
    unsigned char* _next_ns_data;
    u32* _next_bitmap;
    unsigned char* this_arg;
    int this_arg_index;
    int this_arg_size;
    int is_radiotap_ns;
    int _max_length;
    int _arg_index;
    u32 _bitmap_shifter;
    int _reset_on_ext;
};

int ieee80211_radiotap_iterator_init(ieee80211_radiotap_iterator* iterator, ieee80211_radiotap_header* radiotap_header,
                                     int max_length, const radiotap_vendor_namespaces* vns);
int ieee80211_radiotap_iterator_next(ieee80211_radiotap_iterator* iterator);

// Regulatory.
struct ieee80211_reg_rule;
int regulatory_hint(wiphy* wiphy, const char* alpha2);
const ieee80211_reg_rule* freq_reg_info(wiphy* wiphy, u32 center_freq);
void wiphy_apply_custom_regulatory(wiphy* wiphy, const ieee80211_regdomain* regd);

// Connection reports (any context).
void cfg80211_connect_result(net_device* dev, const u8* bssid, const u8* req_ie, size_t req_ie_len,
                             const u8* resp_ie, size_t resp_ie_len, u16 status, gfp_t gfp);
void cfg80211_roamed(net_device* dev, wiphy_channel* channel, const u8* bssid, const u8* req_ie,
                     size_t req_ie_len, const u8* resp_ie, size_t resp_ie_len, gfp_t gfp);
void cfg80211_roamed_bss(net_device* dev, cfg80211_bss* bss, const u8* req_ie, size_t req_ie_len,
                         const u8* resp_ie, size_t resp_ie_len, gfp_t gfp);
void cfg80211_disconnected(net_device* dev, u16 reason, u8* ie, size_t ie_len, gfp_t gfp);
void cfg80211_ibss_joined(net_device* dev, const u8* bssid, gfp_t gfp);

// MLME reports.
void cfg80211_send_rx_auth(net_device* dev, const u8* buf, size_t len);
void cfg80211_send_auth_timeout(net_device* dev, const u8* addr);
void cfg80211_send_rx_assoc(net_device* dev, cfg80211_bss* bss, const u8* buf, size_t len);
void cfg80211_send_assoc_timeout(net_device* dev, const u8* addr);
void cfg80211_send_deauth(net_device* dev, const u8* buf, size_t len);
void __cfg80211_send_deauth(net_device* dev, const u8* buf, size_t len);
void cfg80211_send_disassoc(net_device* dev, const u8* buf, size_t len);
void __cfg80211_send_disassoc(net_device* dev, const u8* buf, size_t len);
void cfg80211_send_unprot_deauth(net_device* dev, const u8* buf, size_t len);
void cfg80211_send_unprot_disassoc(net_device* dev, const u8* buf, size_t len);
void cfg80211_michael_mic_failure(net_device* dev, const u8* addr, int key_type, int key_id, const u8* tsc,
                                  gfp_t gfp);
void cfg80211_ready_on_channel(wireless_dev* wdev, u64 cookie, wiphy_channel* chan, unsigned int duration,
                               gfp_t gfp);
void cfg80211_remain_on_channel_expired(wireless_dev* wdev, u64 cookie, wiphy_channel* chan, gfp_t gfp);
void cfg80211_new_sta(net_device* dev, const u8* mac_addr, station_info* sinfo, gfp_t gfp);
void cfg80211_del_sta(net_device* dev, const u8* mac_addr, gfp_t gfp);
void cfg80211_conn_failed(net_device* dev, const u8* mac_addr, int reason, gfp_t gfp);
bool cfg80211_rx_mgmt(wireless_dev* wdev, int freq, int sig_dbm, const u8* buf, size_t len, gfp_t gfp);
void cfg80211_mgmt_tx_status(wireless_dev* wdev, u64 cookie, const u8* buf, size_t len, bool ack, gfp_t gfp);
void cfg80211_cqm_rssi_notify(net_device* dev, int rssi_event, gfp_t gfp);
void cfg80211_cqm_pktloss_notify(net_device* dev, const u8* peer, u32 num_packets, gfp_t gfp);
void cfg80211_cqm_txe_notify(net_device* dev, const u8* peer, u32 num_packets, u32 rate, u32 intvl, gfp_t gfp);
void cfg80211_gtk_rekey_notify(net_device* dev, const u8* bssid, const u8* replay_ctr, gfp_t gfp);
void cfg80211_pmksa_candidate_notify(net_device* dev, int index, const u8* bssid, bool preauth, gfp_t gfp);
void cfg80211_radar_event(wiphy* wiphy, cfg80211_chandef* chandef, gfp_t gfp);
void cfg80211_cac_event(net_device* netdev, int event, gfp_t gfp);
void cfg80211_notify_new_peer_candidate(net_device* dev, const u8* macaddr, const u8* ie, u8 ie_len, gfp_t gfp);
void cfg80211_ch_switch_notify(net_device* dev, cfg80211_chandef* chandef);
bool cfg80211_rx_spurious_frame(net_device* dev, const u8* addr, gfp_t gfp);
bool cfg80211_rx_unexpected_4addr_frame(net_device* dev, const u8* addr, gfp_t gfp);
void cfg80211_probe_status(net_device* dev, const u8* addr, u64 cookie, bool acked, gfp_t gfp);
void cfg80211_tdls_oper_request(net_device* dev, const u8* peer, int oper, u16 reason_code, gfp_t gfp);
void cfg80211_report_obss_beacon(wiphy* wiphy, const u8* frame, size_t len, int freq, int sig_dbm);
int cfg80211_external_auth_request(net_device* dev, external_auth_params* params, gfp_t gfp);

enum nl80211_radar_event {
    NL80211_RADAR_DETECTED,
    NL80211_RADAR_CAC_FINISHED,
    NL80211_RADAR_CAC_ABORTED,
    NL80211_RADAR_NOP_FINISHED,
};

// The core's wireless-extensions handlers, for drivers with their own sets.
struct iw_request_info;
union iwreq_data;
struct iw_point;
// The wireless-extension handlers a cfg80211 driver puts in its wiphy.
extern const iw_handler_def cfg80211_wext_handler;
int cfg80211_wext_giwname(net_device* dev, iw_request_info* info, char* name, char* extra);
int cfg80211_wext_siwscan(net_device* dev, iw_request_info* info, union iwreq_data* wrqu, char* extra);
int cfg80211_wext_giwscan(net_device* dev, iw_request_info* info, iw_point* data, char* extra);
}
