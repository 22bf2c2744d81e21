// Regulatory domains and the requests that change them.
#pragma once

#include <drelm/list.h>
#include <drelm/types.h>

extern "C" {

enum nl80211_reg_rule_flags {
    NL80211_RRF_NO_OFDM = 1 << 0,
    NL80211_RRF_NO_CCK = 1 << 1,
    NL80211_RRF_NO_INDOOR = 1 << 2,
    NL80211_RRF_NO_OUTDOOR = 1 << 3,
    NL80211_RRF_DFS = 1 << 4,
    NL80211_RRF_PTP_ONLY = 1 << 5,
    NL80211_RRF_PTMP_ONLY = 1 << 6,
    NL80211_RRF_PASSIVE_SCAN = 1 << 7,
    NL80211_RRF_NO_IBSS = 1 << 8,
};

enum nl80211_user_reg_hint_type {
    NL80211_USER_REG_HINT_USER,
    NL80211_USER_REG_HINT_CELL_BASE,
};

enum environment_cap {
    ENVIRON_ANY,
    ENVIRON_INDOOR,
    ENVIRON_OUTDOOR,
};

struct ieee80211_freq_range {
    u32 start_freq_khz;
    u32 end_freq_khz;
    u32 max_bandwidth_khz;
};

struct ieee80211_power_rule {
    u32 max_antenna_gain;
    u32 max_eirp;
};

struct ieee80211_reg_rule {
    ieee80211_freq_range freq_range;
    ieee80211_power_rule power_rule;
    u32 flags;
};
static_assert(sizeof(ieee80211_reg_rule) == 24);

struct ieee80211_regdomain {
    rcu_head rcu_head;
    u32 n_reg_rules;
    char alpha2[2];
    u8 dfs_region;
    ieee80211_reg_rule reg_rules[];
};

struct regulatory_request {
    rcu_head rcu_head;
    int wiphy_idx;
    int initiator;
    int user_reg_hint_type;
    char alpha2[2];
    u8 dfs_region;
    bool intersect;
    bool processed;
    int country_ie_env;
    list_head list;
};

#define MHZ_TO_KHZ(freq) ((freq) * 1000)
#define KHZ_TO_MHZ(freq) ((freq) / 1000)
#define DBI_TO_MBI(gain) ((gain) * 100)
#define MBI_TO_DBI(gain) ((gain) / 100)
#define DBM_TO_MBM(gain) ((gain) * 100)
#define MBM_TO_DBM(gain) ((gain) / 100)
}
