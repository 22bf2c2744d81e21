// What the parts of the 802.11 configuration core share: the registered
// device around each wiphy, BSS table entries, queued interface events,
// and the functions one file offers the others.
#pragma once

#include <asm/atomic.h>
#include <drelm/bug.h>
#include <drelm/kernel.h>
#include <drelm/rbtree.h>
#include <drelm/rcupdate.h>
#include <drelm/rfkill.h>
#include <drelm/slab.h>
#include <net/cfg80211.h>
#include <net/genetlink.h>
#include <net/iw_handler.h>
#include <net/rtnetlink.h>

extern "C" {

struct cfg80211_registered_device {
    const cfg80211_ops* ops;
    list_head list;
    mutex mtx;
    rfkill_ops rfkill_ops;
    rfkill* rfkill;
    work_struct rfkill_sync;
    char country_ie_alpha2[2];
    int env;
    int wiphy_idx;
    mutex devlist_mtx;
    list_head wdev_list;
    int devlist_generation;
    int wdev_id;
    int opencount;
    wait_queue_head dev_wait;
    list_head beacon_registrations;
    spinlock_t beacon_registrations_lock;
    int num_running_ifaces;
    int num_running_monitor_ifaces;
    spinlock_t bss_lock;
    list_head bss_list;
    rb_root bss_tree;
    u32 bss_generation;
    scan_request* scan_req;
    sched_scan_request* sched_scan_req;
    unsigned long suspend_at;
    work_struct scan_done_wk;
    work_struct sched_scan_results_wk;
    mutex sched_scan_mtx;
    work_struct conn_work;
    work_struct event_work;
    delayed_work dfs_update_channels_wk;
    // The socket that owns the connection made with the ownership flag
    // (0 when none), set and cleared by sme.cpp.
    u32 conn_owner_nlportid;
    wireless_dev* conn_owner_wdev;
    wiphy wiphy;  // must be last: the driver's private area follows it
};

static inline cfg80211_registered_device* wiphy_to_dev(wiphy* w)
{
    BUG_ON(!w);
    return container_of(w, cfg80211_registered_device, wiphy);
}

static inline cfg80211_registered_device* dev_to_rdev(device* d)
{
    return container_of(container_of(d, wiphy, dev), cfg80211_registered_device, wiphy);
}

struct cfg80211_bss_entry {
    list_head list;
    list_head hidden_list;
    rb_node rbn;
    unsigned long ts;
    unsigned long refcount;
    atomic_t hold;
    cfg80211_bss pub;  // must be last: the driver's private area follows it
};

static inline cfg80211_bss_entry* bss_from_pub(cfg80211_bss* pub)
{
    return container_of(pub, cfg80211_bss_entry, pub);
}

static inline void cfg80211_hold_bss(cfg80211_bss_entry* bss) { atomic_inc(&bss->hold); }
static inline void cfg80211_unhold_bss(cfg80211_bss_entry* bss)
{
    int r = atomic_dec_return(&bss->hold);
    WARN_ON(r < 0);
}

enum cfg80211_event_type {
    EVENT_CONNECT_RESULT,
    EVENT_ROAMED,
    EVENT_DISCONNECTED,
    EVENT_IBSS_JOINED,
};

struct wdev_event {
    list_head list;
    int type;
    union {
        struct {
            u8 bssid[ETH_ALEN];
            const u8* req_ie;
            const u8* resp_ie;
            size_t req_ie_len;
            size_t resp_ie_len;
            u16 status;
        } cr;
        struct {
            const u8* req_ie;
            const u8* resp_ie;
            size_t req_ie_len;
            size_t resp_ie_len;
            cfg80211_bss* bss;
        } rm;
        struct {
            const u8* ie;
            size_t ie_len;
            u16 reason;
        } dc;
        struct {
            u8 bssid[ETH_ALEN];
        } ij;
    };
};

struct beacon_registration {
    list_head list;
    u32 nlportid;
};

// Global state of the core.
extern mutex cfg80211_mutex;
extern list_head cfg80211_rdev_list;
extern int cfg80211_rdev_list_generation;
extern workqueue_struct* cfg80211_wq;
extern const ethtool_ops cfg80211_ethtool_ops;
extern const mesh_config default_mesh_config;
extern const mesh_setup default_mesh_setup;

static inline void assert_cfg80211_lock(void) { WARN_ON(!mutex_is_locked(&cfg80211_mutex)); }

static inline void cfg80211_lock_rdev(cfg80211_registered_device* rdev) { mutex_lock(&rdev->mtx); }
static inline void cfg80211_unlock_rdev(cfg80211_registered_device* rdev) { mutex_unlock(&rdev->mtx); }

static inline bool cfg80211_has_monitors_only(cfg80211_registered_device* rdev)
{
    ASSERT_RTNL();
    return rdev->num_running_ifaces == rdev->num_running_monitor_ifaces && rdev->num_running_ifaces != 0;
}

// core.cpp
cfg80211_registered_device* cfg80211_rdev_by_wiphy_idx(int wiphy_idx);
cfg80211_registered_device* cfg80211_get_dev_from_ifindex(net* net, int ifindex);
int cfg80211_dev_rename(cfg80211_registered_device* rdev, char* newname);
int cfg80211_switch_netns(cfg80211_registered_device* rdev, net* net);
void cfg80211_stop_p2p_device(cfg80211_registered_device* rdev, wireless_dev* wdev);
void cfg80211_update_iface_num(cfg80211_registered_device* rdev, int iftype, int num);
void cfg80211_process_rdev_events(cfg80211_registered_device* rdev);
void cfg80211_process_wdev_events(wireless_dev* wdev);
void cfg80211_dev_free(cfg80211_registered_device* rdev);
void cfg80211_queue_wdev_event(wireless_dev* wdev, wdev_event* ev, unsigned long flags_unused);

// sysfs.cpp
extern device_class ieee80211_class;
int wiphy_sysfs_init(void);
void wiphy_sysfs_exit(void);

// scan.cpp
void ___cfg80211_scan_done(cfg80211_registered_device* rdev, bool leak);
void __cfg80211_scan_done(work_struct* wk);
void __cfg80211_sched_scan_results(work_struct* wk);
int __cfg80211_stop_sched_scan(cfg80211_registered_device* rdev, bool driver_initiated);
void cfg80211_bss_expire(cfg80211_registered_device* rdev);
void __cfg80211_bss_expire(cfg80211_registered_device* rdev, unsigned long expire_time);
void cfg80211_bss_age(cfg80211_registered_device* rdev, unsigned long age_secs);

// chan.cpp
void cfg80211_set_dfs_state(wiphy* wiphy, const cfg80211_chandef* chandef, int dfs_state);
int cfg80211_set_monitor_channel(cfg80211_registered_device* rdev, cfg80211_chandef* chandef);
void cfg80211_get_chan_state(wireless_dev* wdev, wiphy_channel** chan, int* chanmode);
int cfg80211_can_use_iftype_chan(cfg80211_registered_device* rdev, wireless_dev* wdev, int iftype,
                                 wiphy_channel* chan, int chanmode, u8 radar_detect);
static inline int cfg80211_can_use_chan(cfg80211_registered_device* rdev, wireless_dev* wdev,
                                        wiphy_channel* chan, int chanmode)
{
    return cfg80211_can_use_iftype_chan(rdev, wdev, wdev->iftype, chan, chanmode, 0);
}
static inline int cfg80211_can_add_interface(cfg80211_registered_device* rdev, int iftype)
{
    return cfg80211_can_use_iftype_chan(rdev, nullptr, iftype, nullptr, CHAN_MODE_UNDEFINED, 0);
}
int cfg80211_change_iface(cfg80211_registered_device* rdev, net_device* dev, int ntype, u32* flags,
                          vif_params* params);
int cfg80211_validate_beacon_int(cfg80211_registered_device* rdev, u32 beacon_int);

// util.cpp
void ieee80211_set_bitrate_flags(wiphy* wiphy);
bool cfg80211_supported_cipher_suite(wiphy* wiphy, u32 cipher);
int cfg80211_validate_key_settings(cfg80211_registered_device* rdev, key_settings* params, int key_idx,
                                   bool pairwise, const u8* mac_addr);
void cfg80211_upload_connect_keys(wireless_dev* wdev);

// mlme.cpp
int __cfg80211_mlme_auth(cfg80211_registered_device* rdev, net_device* dev, wiphy_channel* chan,
                         int auth_type, const u8* bssid, const u8* ssid, int ssid_len, const u8* ie, int ie_len,
                         const u8* key, int key_len, int key_idx, const u8* sae_data, int sae_data_len);
int cfg80211_mlme_auth(cfg80211_registered_device* rdev, net_device* dev, wiphy_channel* chan,
                       int auth_type, const u8* bssid, const u8* ssid, int ssid_len, const u8* ie, int ie_len,
                       const u8* key, int key_len, int key_idx, const u8* sae_data, int sae_data_len);
int __cfg80211_mlme_assoc(cfg80211_registered_device* rdev, net_device* dev, wiphy_channel* chan,
                          const u8* bssid, const u8* prev_bssid, const u8* ssid, int ssid_len, const u8* ie,
                          int ie_len, bool use_mfp, crypto_settings* crypt, u32 assoc_flags,
                          const u8* ht_capa, const u8* ht_capa_mask);
int cfg80211_mlme_assoc(cfg80211_registered_device* rdev, net_device* dev, wiphy_channel* chan,
                        const u8* bssid, const u8* prev_bssid, const u8* ssid, int ssid_len, const u8* ie,
                        int ie_len, bool use_mfp, crypto_settings* crypt, u32 assoc_flags,
                        const u8* ht_capa, const u8* ht_capa_mask);
int __cfg80211_mlme_deauth(cfg80211_registered_device* rdev, net_device* dev, const u8* bssid, const u8* ie,
                           int ie_len, u16 reason, bool local_state_change);
int cfg80211_mlme_deauth(cfg80211_registered_device* rdev, net_device* dev, const u8* bssid, const u8* ie,
                         int ie_len, u16 reason, bool local_state_change);
int cfg80211_mlme_disassoc(cfg80211_registered_device* rdev, net_device* dev, const u8* bssid, const u8* ie,
                           int ie_len, u16 reason, bool local_state_change);
void cfg80211_mlme_down(cfg80211_registered_device* rdev, net_device* dev);
int cfg80211_mlme_register_mgmt(wireless_dev* wdev, u32 snd_pid, u16 frame_type, const u8* match_data,
                                int match_len);
void cfg80211_mlme_unregister_socket(wireless_dev* wdev, u32 nlpid);
void cfg80211_mlme_purge_registrations(wireless_dev* wdev);
int cfg80211_mlme_mgmt_tx(cfg80211_registered_device* rdev, wireless_dev* wdev, wiphy_channel* chan,
                          bool offchan, unsigned int wait, const u8* buf, size_t len, bool no_cck,
                          bool dont_wait_for_ack, u64* cookie);
void cfg80211_oper_and_ht_capa(u8* ht_capa_mask, const u8* ht_capa_mask2);
void cfg80211_dfs_channels_update_work(work_struct* work);

// sme.cpp
int __cfg80211_connect(cfg80211_registered_device* rdev, net_device* dev, connect_params* connect,
                       connect_keys* connkeys, const u8* prev_bssid);
// A nonzero `owner_nlportid` makes that netlink port the connection's owner,
// the one asked for external authentication, until the connection ends or
// the port is released.
int cfg80211_connect(cfg80211_registered_device* rdev, net_device* dev, connect_params* connect,
                     connect_keys* connkeys, u32 owner_nlportid);
// Ends the owner's claim when `wdev`'s connection ends.
void cfg80211_release_conn_owner(cfg80211_registered_device* rdev, wireless_dev* wdev);
// Ends the owner's claim when its netlink port is released.
void cfg80211_release_conn_owner_port(cfg80211_registered_device* rdev, u32 nlportid);
int __cfg80211_disconnect(cfg80211_registered_device* rdev, net_device* dev, u16 reason, bool wextev);
int cfg80211_disconnect(cfg80211_registered_device* rdev, net_device* dev, u16 reason, bool wextev);
void __cfg80211_connect_result(net_device* dev, const u8* bssid, const u8* req_ie, size_t req_ie_len,
                               const u8* resp_ie, size_t resp_ie_len, u16 status, bool wextev, cfg80211_bss* bss);
void __cfg80211_roamed(wireless_dev* wdev, cfg80211_bss* bss, const u8* req_ie, size_t req_ie_len,
                       const u8* resp_ie, size_t resp_ie_len);
void __cfg80211_disconnected(net_device* dev, const u8* ie, size_t ie_len, u16 reason, bool from_ap);
void cfg80211_sme_scan_done(net_device* dev);
void cfg80211_sme_rx_auth(net_device* dev, const u8* buf, size_t len);
bool cfg80211_sme_failed_reassoc(wireless_dev* wdev);
void cfg80211_sme_failed_assoc(wireless_dev* wdev);
void cfg80211_sme_disassoc(net_device* dev, cfg80211_bss_entry* bss);
void cfg80211_conn_work(work_struct* work);

// ibss.cpp, mesh.cpp, ap.cpp
int __cfg80211_join_ibss(cfg80211_registered_device* rdev, net_device* dev, ibss_params* params,
                         connect_keys* connkeys);
int cfg80211_join_ibss(cfg80211_registered_device* rdev, net_device* dev, ibss_params* params,
                       connect_keys* connkeys);
void __cfg80211_clear_ibss(net_device* dev, bool nowext);
void cfg80211_clear_ibss(net_device* dev, bool nowext);
int __cfg80211_leave_ibss(cfg80211_registered_device* rdev, net_device* dev, bool nowext);
int cfg80211_leave_ibss(cfg80211_registered_device* rdev, net_device* dev, bool nowext);
void __cfg80211_ibss_joined(net_device* dev, const u8* bssid);
int cfg80211_ibss_wext_join(cfg80211_registered_device* rdev, wireless_dev* wdev);
int __cfg80211_join_mesh(cfg80211_registered_device* rdev, net_device* dev, const mesh_setup* setup,
                         const mesh_config* conf);
int cfg80211_join_mesh(cfg80211_registered_device* rdev, net_device* dev, const mesh_setup* setup,
                       const mesh_config* conf);
int cfg80211_leave_mesh(cfg80211_registered_device* rdev, net_device* dev);
int cfg80211_set_mesh_channel(cfg80211_registered_device* rdev, wireless_dev* wdev, cfg80211_chandef* chandef);
int cfg80211_stop_ap(cfg80211_registered_device* rdev, net_device* dev);

// wext-compat.cpp, wext-sme.cpp, ibss.cpp
int cfg80211_wext_freq(wiphy* wiphy, iw_freq* freq);
int cfg80211_mgd_wext_connect(cfg80211_registered_device* rdev, wireless_dev* wdev);
int cfg80211_mgd_wext_siwfreq(net_device* dev, iw_request_info* info, iw_freq* wextfreq, char* extra);
int cfg80211_mgd_wext_giwfreq(net_device* dev, iw_request_info* info, iw_freq* freq, char* extra);
int cfg80211_mgd_wext_siwessid(net_device* dev, iw_request_info* info, iw_point* data, char* ssid);
int cfg80211_mgd_wext_giwessid(net_device* dev, iw_request_info* info, iw_point* data, char* ssid);
int cfg80211_mgd_wext_siwap(net_device* dev, iw_request_info* info, sockaddr* ap_addr, char* extra);
int cfg80211_mgd_wext_giwap(net_device* dev, iw_request_info* info, sockaddr* ap_addr, char* extra);
int cfg80211_ibss_wext_siwfreq(net_device* dev, iw_request_info* info, iw_freq* freq, char* extra);
int cfg80211_ibss_wext_giwfreq(net_device* dev, iw_request_info* info, iw_freq* freq, char* extra);
int cfg80211_ibss_wext_siwessid(net_device* dev, iw_request_info* info, iw_point* data, char* ssid);
int cfg80211_ibss_wext_giwessid(net_device* dev, iw_request_info* info, iw_point* data, char* ssid);
int cfg80211_ibss_wext_siwap(net_device* dev, iw_request_info* info, sockaddr* ap_addr, char* extra);
int cfg80211_ibss_wext_giwap(net_device* dev, iw_request_info* info, sockaddr* ap_addr, char* extra);
int cfg80211_wext_siwgenie(net_device* dev, iw_request_info* info, iw_point* data, char* extra);
int cfg80211_wext_siwmlme(net_device* dev, iw_request_info* info, iw_point* data, char* extra);
int cfg80211_wext_siwauth(net_device* dev, iw_request_info* info, iw_param* data, char* extra);
int cfg80211_wext_giwauth(net_device* dev, iw_request_info* info, iw_param* data, char* extra);
int cfg80211_wext_siwencode(net_device* dev, iw_request_info* info, iw_point* erq, char* keybuf);
int cfg80211_wext_giwencode(net_device* dev, iw_request_info* info, iw_point* erq, char* keybuf);
int cfg80211_wext_siwencodeext(net_device* dev, iw_request_info* info, iw_point* erq, char* extra);
int cfg80211_wext_siwpmksa(net_device* dev, iw_request_info* info, iw_point* data, char* extra);
int __cfg80211_set_encryption(cfg80211_registered_device* rdev, net_device* dev, bool pairwise, const u8* addr,
                              bool remove, bool tx_key, int idx, key_settings* params);

// reg.cpp
int regulatory_init(void);
void regulatory_exit(void);
int regulatory_hint_user(const char* alpha2, int user_reg_hint_type);
void regulatory_hint_11d(wiphy* wiphy, int band, const u8* country_ie, u8 country_ie_len);
void regulatory_hint_disconnect(void);
int regulatory_hint_found_beacon(wiphy* wiphy, wiphy_channel* beacon_chan, gfp_t gfp);
bool reg_last_request_cell_base(void);
bool reg_supported_dfs_region(u8 dfs_region);
bool is_world_regdom(const char* alpha2);
int set_regdom(const ieee80211_regdomain* rd);
void wiphy_regulatory_register(wiphy* wiphy);
void wiphy_regulatory_deregister(wiphy* wiphy);
const ieee80211_regdomain* cfg80211_current_regdomain(void);

// nl80211.cpp and its parts
int nl80211_init(void);
void nl80211_exit(void);
void nl80211_notify_dev_rename(cfg80211_registered_device* rdev);
void nl80211_send_scan_start(cfg80211_registered_device* rdev, wireless_dev* wdev);
void nl80211_send_scan_done(cfg80211_registered_device* rdev, wireless_dev* wdev);
void nl80211_send_scan_aborted(cfg80211_registered_device* rdev, wireless_dev* wdev);
void nl80211_send_sched_scan(cfg80211_registered_device* rdev, net_device* netdev, u32 cmd);
void nl80211_send_sched_scan_results(cfg80211_registered_device* rdev, net_device* netdev);
void nl80211_send_reg_change_event(regulatory_request* request);
void nl80211_send_beacon_hint_event(wiphy* wiphy, wiphy_channel* channel_before,
                                    wiphy_channel* channel_after);
void nl80211_send_rx_auth(cfg80211_registered_device* rdev, net_device* netdev, const u8* buf, size_t len,
                          gfp_t gfp);
void nl80211_send_rx_assoc(cfg80211_registered_device* rdev, net_device* netdev, const u8* buf, size_t len,
                           gfp_t gfp);
void nl80211_send_deauth(cfg80211_registered_device* rdev, net_device* netdev, const u8* buf, size_t len,
                         gfp_t gfp);
void nl80211_send_disassoc(cfg80211_registered_device* rdev, net_device* netdev, const u8* buf, size_t len,
                           gfp_t gfp);
void nl80211_send_unprot_deauth(cfg80211_registered_device* rdev, net_device* netdev, const u8* buf, size_t len,
                                gfp_t gfp);
void nl80211_send_unprot_disassoc(cfg80211_registered_device* rdev, net_device* netdev, const u8* buf,
                                  size_t len, gfp_t gfp);
void nl80211_send_auth_timeout(cfg80211_registered_device* rdev, net_device* netdev, const u8* addr, gfp_t gfp);
void nl80211_send_assoc_timeout(cfg80211_registered_device* rdev, net_device* netdev, const u8* addr, gfp_t gfp);
void nl80211_send_connect_result(cfg80211_registered_device* rdev, net_device* netdev, const u8* bssid,
                                 const u8* req_ie, size_t req_ie_len, const u8* resp_ie, size_t resp_ie_len,
                                 u16 status, gfp_t gfp);
void nl80211_send_roamed(cfg80211_registered_device* rdev, net_device* netdev, const u8* bssid, const u8* req_ie,
                         size_t req_ie_len, const u8* resp_ie, size_t resp_ie_len, gfp_t gfp);
void nl80211_send_disconnected(cfg80211_registered_device* rdev, net_device* netdev, u16 reason, const u8* ie,
                               size_t ie_len, bool from_ap);
void nl80211_send_ibss_bssid(cfg80211_registered_device* rdev, net_device* netdev, const u8* bssid, gfp_t gfp);
void nl80211_send_new_peer_candidate(cfg80211_registered_device* rdev, net_device* netdev, const u8* macaddr,
                                     const u8* ie, u8 ie_len, gfp_t gfp);
void nl80211_michael_mic_failure(cfg80211_registered_device* rdev, net_device* netdev, const u8* addr,
                                 int key_type, int key_id, const u8* tsc, gfp_t gfp);
void nl80211_send_remain_on_channel(cfg80211_registered_device* rdev, wireless_dev* wdev, u64 cookie,
                                    wiphy_channel* chan, unsigned int duration, gfp_t gfp);
void nl80211_send_remain_on_channel_cancel(cfg80211_registered_device* rdev, wireless_dev* wdev, u64 cookie,
                                           wiphy_channel* chan, gfp_t gfp);
void nl80211_send_sta_event(cfg80211_registered_device* rdev, net_device* dev, const u8* mac_addr,
                            station_info* sinfo, gfp_t gfp);
void nl80211_send_sta_del_event(cfg80211_registered_device* rdev, net_device* dev, const u8* mac_addr, gfp_t gfp);
void nl80211_send_conn_failed_event(cfg80211_registered_device* rdev, net_device* dev, const u8* mac_addr,
                                    int reason, gfp_t gfp);
int nl80211_send_mgmt(cfg80211_registered_device* rdev, wireless_dev* wdev, u32 nlpid, int freq, int sig_dbm,
                      const u8* buf, size_t len, gfp_t gfp);
void nl80211_send_mgmt_tx_status(cfg80211_registered_device* rdev, wireless_dev* wdev, u64 cookie, const u8* buf,
                                 size_t len, bool ack, gfp_t gfp);
void nl80211_send_cqm_rssi_notify(cfg80211_registered_device* rdev, net_device* netdev, int rssi_event,
                                  gfp_t gfp);
void nl80211_send_cqm_pktloss_notify(cfg80211_registered_device* rdev, net_device* netdev, const u8* peer,
                                     u32 num_packets, gfp_t gfp);
void nl80211_send_cqm_txe_notify(cfg80211_registered_device* rdev, net_device* netdev, const u8* peer,
                                 u32 num_packets, u32 rate, u32 intvl, gfp_t gfp);
void nl80211_gtk_rekey_notify(cfg80211_registered_device* rdev, net_device* netdev, const u8* bssid,
                              const u8* replay_ctr, gfp_t gfp);
void nl80211_pmksa_candidate_notify(cfg80211_registered_device* rdev, net_device* netdev, int index,
                                    const u8* bssid, bool preauth, gfp_t gfp);
void nl80211_ch_switch_notify(cfg80211_registered_device* rdev, net_device* dev, cfg80211_chandef* chandef,
                              gfp_t gfp);
void nl80211_radar_notify(cfg80211_registered_device* rdev, cfg80211_chandef* chandef, int event,
                          net_device* netdev, gfp_t gfp);
bool nl80211_unexpected_frame(net_device* dev, const u8* addr, gfp_t gfp);
bool nl80211_unexpected_4addr_frame(net_device* dev, const u8* addr, gfp_t gfp);
}
