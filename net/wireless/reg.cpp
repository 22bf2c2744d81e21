// Regulatory domains: the domain in force, the hints that ask to change it
// (core, user, driver, country IE), the agent asked through the
// "COUNTRY=%c%c" uevent of the "regulatory" device, the rules applied to
// every channel, and beacon hints that lift passive-scan restrictions.
#include "core.h"

#include <drelm/ctype.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/jiffies.h>
#include <drelm/kobject.h>
#include <drelm/moduleparam.h>
#include <drelm/platform_device.h>
#include <drelm/string.h>
#include <net/regulatory.h>

#undef MODULE_PARAM_PREFIX
// Turns hints into requests that are handled one at a time. Callers queue a request, reg_todo
// takes the oldest and decides what to do with it, and an accepted one becomes last_request and is
// announced by a uevent. The answer arrives in set_regdom, which matches it with last_request,
// installs the domain and reapplies the rules to the registered devices. Until last_request is
// marked processed, later hints wait in the queue. cfg80211_mutex is taken before reg_mutex, and
// the list spinlocks come inside both.
#define MODULE_PARAM_PREFIX "cfg80211."

#define REG_DBG_PRINT(fmt, ...) pr_debug("cfg80211: " fmt, ##__VA_ARGS__)

namespace {

// OK asks the agent, INTERSECT asks it too but installs only what the answer and the current
// domain share, ALREADY_SET needs no answer, and IGNORE drops the request. These values travel in
// an int together with negative error codes, so they must not be negative.
enum reg_request_treatment {
    REG_REQ_OK,
    REG_REQ_IGNORE,
    REG_REQ_INTERSECT,
    REG_REQ_ALREADY_SET,
};

// The request in force before any hint and after a full reset. It is static, so reg_free_request
// must skip it, and it counts as processed so that the first queued hint is not held back.
regulatory_request core_request_world = {
    .rcu_head = {},
    .wiphy_idx = -1,
    .initiator = NL80211_REGDOM_SET_BY_CORE,
    .user_reg_hint_type = NL80211_USER_REG_HINT_USER,
    .alpha2 = {'0', '0'},
    .dfs_region = 0,
    .intersect = false,
    .processed = true,
    .country_ie_env = ENVIRON_ANY,
    .list = {},
};

// The built-in world domain, six rules.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wgnu-variable-sized-type-not-at-end"
struct world_regdom_t {
    ieee80211_regdomain hdr;
    // Must directly follow hdr: the rules are read through the trailing array of hdr, which lands
    // on this storage. The count has to agree with the 6 given in world_regdom_storage.
    ieee80211_reg_rule rules[6];
};

// Takes frequencies in MHz and stores kHz, while gain and power are kept in hundredths of a dB:
// 600 is 6 dBi and 2000 is 20 dBm.
constexpr ieee80211_reg_rule reg_rule(u32 start, u32 end, u32 bw, u32 gain, u32 eirp, u32 flags)
{
    return {{start * 1000, end * 1000, bw * 1000}, {gain, eirp}, flags};
}

// The first rule that holds a 20 MHz channel wins, so order matters. Channel 11 at 2462 spans
// 2452-2472 and fits the first rule; channel 12 at 2467 spans 2457-2477, runs past 2472 and falls
// to the passive-scan rule.
const world_regdom_t world_regdom_storage = {
    {{}, 6, {'0', '0'}, 0},
    {
        reg_rule(2402, 2472, 40, 600, 2000, 0),
        reg_rule(2457, 2482, 40, 600, 2000, NL80211_RRF_PASSIVE_SCAN | NL80211_RRF_NO_IBSS),
        reg_rule(2474, 2494, 20, 600, 2000, NL80211_RRF_PASSIVE_SCAN | NL80211_RRF_NO_IBSS | NL80211_RRF_NO_OFDM),
        reg_rule(5170, 5250, 40, 600, 2000, NL80211_RRF_PASSIVE_SCAN | NL80211_RRF_NO_IBSS),
        reg_rule(5735, 5835, 40, 600, 2000, NL80211_RRF_PASSIVE_SCAN | NL80211_RRF_NO_IBSS),
        reg_rule(57240, 63720, 2160, 0, 0, 0),
    },
};
#pragma clang diagnostic pop
// Also serves as an identity mark: a domain pointer equal to this one is static storage and must
// not be freed.
const ieee80211_regdomain* const world_regdom = &world_regdom_storage.hdr;

// Guards the domain pointers, last_request and reg_beacon_list. Code that also needs
// cfg80211_mutex takes that one first.
DEFINE_MUTEX(reg_mutex);
// Null until regulatory_init and again after regulatory_exit. It may be the same object as
// cfg80211_world_regdom, which reset_regdomains has to allow for.
const ieee80211_regdomain* cfg80211_regdomain;
const ieee80211_regdomain* cfg80211_world_regdom = world_regdom;
regulatory_request* last_request = &core_request_world;
// '9','7' means that no user choice is stored. Domains use two other such codes: '9','8' for an
// intersection and '9','9' for an unknown country.
char user_alpha2[2] = {'9', '7'};

LIST_HEAD(reg_requests_list);
DEFINE_SPINLOCK(reg_requests_lock);
// Beacons found but not yet applied. Once applied they move to reg_beacon_list, which has no
// spinlock of its own because it is used with reg_mutex held.
LIST_HEAD(reg_pending_beacons);
DEFINE_SPINLOCK(reg_pending_beacons_lock);
LIST_HEAD(reg_beacon_list);

// chan is a copy, so the entry does not depend on the device that heard the beacon; its band and
// centre frequency are what other devices are matched by.
struct reg_beacon {
    list_head list;
    wiphy_channel chan;
};

platform_device* reg_pdev;

char* ieee80211_regdom = const_cast<char*>("00");
// With the prefix above, the boot option is cfg80211.ieee80211_regdom. Mode 0444 makes it readable
// but not writable at run time, and the default "00" asks for no country.
module_param(ieee80211_regdom, charp, 0444);

// Declared ahead: reg_todo and reg_work refer to each other.
void reg_todo(work_struct* work);
// Declared ahead: reg_timeout_work and reg_timeout refer to each other.
void reg_timeout_work(work_struct* work);
DECLARE_WORK(reg_work, reg_todo);
// Armed when a user hint waits for the agent, or with no delay when the device behind a request
// has gone. When it fires, the settings are restored.
DECLARE_DELAYED_WORK(reg_timeout, reg_timeout_work);

void reg_free_rcu(rcu_head* head) { kfree(container_of(head, ieee80211_regdomain, rcu_head)); }

// Freeing waits for an RCU grace period, as readers may still hold the old pointer. Null is
// accepted, but the built-in world domain must be kept out by the caller.
void rcu_free_regdom(const ieee80211_regdomain* r)
{
    if (!r)
        return;
    call_rcu(&const_cast<ieee80211_regdomain*>(r)->rcu_head, reg_free_rcu);
}

void req_free_rcu(rcu_head* head) { kfree(container_of(head, regulatory_request, rcu_head)); }

void reg_free_request(regulatory_request* r)
{
    if (r != &core_request_world && r)
        call_rcu(&r->rcu_head, req_free_rcu);
}

// Takes ownership of request and frees the one it replaces. The equality test matters: without it,
// setting the same request again would free the object that last_request goes on using.
void reg_update_last_request(regulatory_request* request)
{
    regulatory_request* lr = last_request;
    if (lr == request)
        return;
    reg_free_request(lr);
    last_request = request;
}

// A null on either side compares as different, even null with null.
bool alpha2_equal(const char* a, const char* b)
{
    if (!a || !b)
        return false;
    return a[0] == b[0] && a[1] == b[1];
}

bool is_alpha2_set(const char* alpha2) { return alpha2 && alpha2[0] && alpha2[1]; }

bool is_unknown_alpha2(const char* alpha2) { return alpha2 && alpha2[0] == '9' && alpha2[1] == '9'; }

bool is_intersected_alpha2(const char* alpha2) { return alpha2 && alpha2[0] == '9' && alpha2[1] == '8'; }

// Requires two letters, so "00" and the special codes 97, 98 and 99 do not pass as countries.
bool is_an_alpha2(const char* alpha2) { return alpha2 && isalpha(alpha2[0]) && isalpha(alpha2[1]); }

// With no domain in force, any code counts as a change.
bool regdom_changes(const char* alpha2)
{
    const ieee80211_regdomain* r = cfg80211_regdomain;
    if (!r)
        return true;
    return !alpha2_equal(r->alpha2, alpha2);
}

// A stored "00" counts as saved. Anything that is neither "00", two letters nor the 97 mark raises
// a warning and is treated as not saved.
bool is_user_regdom_saved(void)
{
    if (user_alpha2[0] == '9' && user_alpha2[1] == '7')
        return false;
    if (WARN(!is_world_regdom(user_alpha2) && !is_an_alpha2(user_alpha2), "Unexpected user alpha2: %c%c\n",
             user_alpha2[0], user_alpha2[1]))
        return false;
    return true;
}

// The start must lie below the end, neither may be zero, and the bandwidth may not exceed the
// range. 2402000-2472000 at 40000 passes, since 40000 is at most 70000. reg_rules_intersect relies
// on this to reject ranges that do not overlap.
bool is_valid_reg_rule(const ieee80211_reg_rule* rule)
{
    const ieee80211_freq_range* fr = &rule->freq_range;
    if (fr->start_freq_khz <= 0 || fr->end_freq_khz <= 0)
        return false;
    if (fr->start_freq_khz > fr->end_freq_khz)
        return false;
    u32 freq_diff = fr->end_freq_khz - fr->start_freq_khz;
    if (fr->end_freq_khz <= fr->start_freq_khz || fr->max_bandwidth_khz > freq_diff)
        return false;
    return true;
}

bool is_valid_rd(const ieee80211_regdomain* rd)
{
    if (!rd->n_reg_rules)
        return false;
    if (WARN_ON(rd->n_reg_rules > 32))
        return false;
    for (u32 i = 0; i < rd->n_reg_rules; i++)
        if (!is_valid_reg_rule(&rd->reg_rules[i]))
            return false;
    return true;
}

// The whole channel must lie in the range, not just its centre. Centre 2412000 with 20000 spans
// 2402000-2422000 and fits 2402000-2472000; centre 2467000 ends at 2477000 and does not.
bool reg_does_bw_fit(const ieee80211_freq_range* fr, u32 center_freq_khz, u32 bw_khz)
{
    u32 start = center_freq_khz - bw_khz / 2;
    u32 end = center_freq_khz + bw_khz / 2;
    return start >= fr->start_freq_khz && end <= fr->end_freq_khz && (end - start) <= fr->max_bandwidth_khz;
}

// Asks whether a rule is near the frequency at all: within 2 GHz of either edge, or 10 GHz for
// frequencies above 45 GHz. 5180000 is 2708000 from the edge at 2472000, so a 2.4 GHz rule says
// nothing about it.
bool freq_in_rule_band(const ieee80211_freq_range* fr, u32 freq_khz)
{
    u32 limit = freq_khz > 45000000 ? 10000000 : 2000000;
    if (abs((int)freq_khz - (int)fr->start_freq_khz) <= (int)limit)
        return true;
    if (abs((int)freq_khz - (int)fr->end_freq_khz) <= (int)limit)
        return true;
    return false;
}

// Keeps the stricter side of each value: the overlap of the ranges, the lower power and gain, and
// the restrictions of both. 5170-5250 MHz at 40 with 5230-5330 at 80 gives 5230-5250, where the
// bandwidth of 40 is cut to the 20 that remain.
int reg_rules_intersect(const ieee80211_reg_rule* rule1, const ieee80211_reg_rule* rule2,
                        ieee80211_reg_rule* intersected_rule)
{
    const ieee80211_freq_range* f1 = &rule1->freq_range;
    const ieee80211_freq_range* f2 = &rule2->freq_range;
    ieee80211_freq_range* fr = &intersected_rule->freq_range;
    fr->start_freq_khz = max(f1->start_freq_khz, f2->start_freq_khz);
    fr->end_freq_khz = min(f1->end_freq_khz, f2->end_freq_khz);
    fr->max_bandwidth_khz = min(f1->max_bandwidth_khz, f2->max_bandwidth_khz);
    // For ranges that do not overlap this difference wraps around; the next test skips it, and
    // is_valid_reg_rule then rejects the result.
    u32 freq_diff = fr->end_freq_khz - fr->start_freq_khz;
    if (fr->end_freq_khz > fr->start_freq_khz && fr->max_bandwidth_khz > freq_diff)
        fr->max_bandwidth_khz = freq_diff;
    intersected_rule->power_rule.max_eirp = min(rule1->power_rule.max_eirp, rule2->power_rule.max_eirp);
    intersected_rule->power_rule.max_antenna_gain =
        min(rule1->power_rule.max_antenna_gain, rule2->power_rule.max_antenna_gain);
    intersected_rule->flags = rule1->flags | rule2->flags;
    if (!is_valid_reg_rule(intersected_rule))
        return -EINVAL;
    return 0;
}

// Works in two passes, as the rule count sets the allocation size: the first counts the
// overlapping pairs into a scratch rule, the second writes them. Returns null when either input is
// null, nothing overlaps or memory runs out; otherwise the caller owns the result.
ieee80211_regdomain* regdom_intersect(const ieee80211_regdomain* rd1, const ieee80211_regdomain* rd2)
{
    if (!rd1 || !rd2)
        return nullptr;
    ieee80211_reg_rule tmp;
    unsigned int num_rules = 0;
    for (u32 x = 0; x < rd1->n_reg_rules; x++)
        for (u32 y = 0; y < rd2->n_reg_rules; y++)
            if (!reg_rules_intersect(&rd1->reg_rules[x], &rd2->reg_rules[y], &tmp))
                num_rules++;
    if (!num_rules)
        return nullptr;

    ieee80211_regdomain* rd = (ieee80211_regdomain*)kzalloc(sizeof(ieee80211_regdomain) + num_rules * sizeof(ieee80211_reg_rule), GFP_KERNEL);
    if (!rd)
        return nullptr;
    unsigned int n = 0;
    // The bound on n protects the end of the array. reg_rules_intersect writes its output even
    // when it fails, so a further try after the last match would write one rule too far.
    for (u32 x = 0; x < rd1->n_reg_rules && n < num_rules; x++)
        for (u32 y = 0; y < rd2->n_reg_rules && n < num_rules; y++)
            if (!reg_rules_intersect(&rd1->reg_rules[x], &rd2->reg_rules[y], &rd->reg_rules[n]))
                n++;
    rd->n_reg_rules = num_rules;
    rd->alpha2[0] = '9';
    rd->alpha2[1] = '8';
    return rd;
}

u32 map_regdom_flags(u32 rd_flags)
{
    u32 channel_flags = 0;
    if (rd_flags & NL80211_RRF_PASSIVE_SCAN)
        channel_flags |= IEEE80211_CHAN_PASSIVE_SCAN;
    if (rd_flags & NL80211_RRF_NO_IBSS)
        channel_flags |= IEEE80211_CHAN_NO_IBSS;
    if (rd_flags & NL80211_RRF_DFS)
        channel_flags |= IEEE80211_CHAN_RADAR;
    if (rd_flags & NL80211_RRF_NO_OFDM)
        channel_flags |= IEEE80211_CHAN_NO_OFDM;
    return channel_flags;
}

// Flags the widths that a rule is too narrow for. 40000 allows 40 MHz but sets the 80 and 160
// flags; 20000 sets all three.
u32 bw_flags_of(const ieee80211_freq_range* fr)
{
    u32 bw_flags = 0;
    if (fr->max_bandwidth_khz < 40000)
        bw_flags = IEEE80211_CHAN_NO_HT40;
    if (fr->max_bandwidth_khz < 80000)
        bw_flags |= IEEE80211_CHAN_NO_80MHZ;
    if (fr->max_bandwidth_khz < 160000)
        bw_flags |= IEEE80211_CHAN_NO_160MHZ;
    return bw_flags;
}

// center_freq is in kHz. The two errors differ on purpose: -ERANGE means that no rule lies near
// this band, -EINVAL that the band has rules but none holds a 20 MHz channel here, or that there
// is no domain. handle_channel acts on the difference.
const ieee80211_reg_rule* freq_reg_info_regd(u32 center_freq, const ieee80211_regdomain* regd)
{
    if (!regd)
        return (const ieee80211_reg_rule*)ERR_PTR(-EINVAL);
    bool band_rule_found = false;
    for (u32 i = 0; i < regd->n_reg_rules; i++) {
        const ieee80211_reg_rule* rr = &regd->reg_rules[i];
        const ieee80211_freq_range* fr = &rr->freq_range;
        if (!band_rule_found)
            band_rule_found = freq_in_rule_band(fr, center_freq);
        if (band_rule_found && reg_does_bw_fit(fr, center_freq, MHZ_TO_KHZ(20)))
            return rr;
    }
    if (!band_rule_found)
        return (const ieee80211_reg_rule*)ERR_PTR(-ERANGE);
    return (const ieee80211_reg_rule*)ERR_PTR(-EINVAL);
}

const ieee80211_regdomain* get_wiphy_regdom_for(wiphy* wiphy)
{
    regulatory_request* lr = last_request;
    // A driver's own domain counts unless the user or an AP asked for another.
    if (lr->initiator != NL80211_REGDOM_SET_BY_COUNTRY_IE && lr->initiator != NL80211_REGDOM_SET_BY_USER &&
        wiphy->regd)
        return wiphy->regd;
    return cfg80211_regdomain;
}

void handle_channel(wiphy* wiphy, int initiator, wiphy_channel* chan)
{
    regulatory_request* lr = last_request;
    struct wiphy* request_wiphy = wiphy_idx_to_wiphy(lr->wiphy_idx);
    // Starting from the driver's original flags keeps restrictions of an earlier domain from
    // piling up.
    u32 flags = chan->orig_flags;

    const ieee80211_reg_rule* reg_rule = freq_reg_info(wiphy, MHZ_TO_KHZ(chan->center_freq));
    if (IS_ERR(reg_rule)) {
        // A country IE naming no rule for this band leaves it alone.
        if (initiator == NL80211_REGDOM_SET_BY_COUNTRY_IE && PTR_ERR(reg_rule) == -ERANGE)
            return;
        REG_DBG_PRINT("Disabling freq %d MHz\n", chan->center_freq);
        chan->flags |= IEEE80211_CHAN_DISABLED;
        return;
    }

    const ieee80211_power_rule* power_rule = &reg_rule->power_rule;
    u32 bw_flags = bw_flags_of(&reg_rule->freq_range);

    if (lr->initiator == NL80211_REGDOM_SET_BY_DRIVER && request_wiphy && request_wiphy == wiphy &&
        (request_wiphy->flags & WIPHY_FLAG_STRICT_REGULATORY)) {
        // A strict device whose own driver made the request takes the domain as its new baseline:
        // the orig_ values are overwritten too, so later updates are measured against these
        // limits.
        chan->flags = chan->orig_flags = map_regdom_flags(reg_rule->flags) | bw_flags;
        chan->max_antenna_gain = chan->orig_mag = (int)MBI_TO_DBI(power_rule->max_antenna_gain);
        chan->max_reg_power = chan->max_power = chan->orig_mpwr = (int)MBM_TO_DBM(power_rule->max_eirp);
        return;
    }

    chan->dfs_state = NL80211_DFS_USABLE;
    chan->dfs_state_entered = jiffies;
    // Cleared so that the replay of reg_beacon_list can act on this channel again;
    // handle_reg_beacon skips channels already marked, and the flags set next may bring back what
    // a beacon had lifted.
    chan->beacon_found = false;
    chan->flags = flags | bw_flags | map_regdom_flags(reg_rule->flags);
    chan->max_antenna_gain = min(chan->orig_mag, (int)MBI_TO_DBI(power_rule->max_antenna_gain));
    chan->max_reg_power = (int)MBM_TO_DBM(power_rule->max_eirp);
    // A driver limit of 0 means no limit, so the rule's power is used alone. Otherwise the lower
    // one counts: 17 dBm from the driver against a rule of 2000, which is 20 dBm, leaves 17. The
    // country IE case lets the rule replace the driver's limit on devices with both flags.
    if (chan->orig_mpwr) {
        if (initiator == NL80211_REGDOM_SET_BY_COUNTRY_IE && (wiphy->flags & WIPHY_FLAG_CUSTOM_REGULATORY) &&
            (wiphy->flags & WIPHY_FLAG_STRICT_REGULATORY))
            chan->max_power = chan->max_reg_power;
        else
            chan->max_power = min(chan->orig_mpwr, chan->max_reg_power);
    } else {
        chan->max_power = chan->max_reg_power;
    }
}

bool reg_dev_ignore_cell_hint(wiphy*) { return true; }

bool reg_request_cell_base(regulatory_request* request)
{
    if (request->initiator != NL80211_REGDOM_SET_BY_USER)
        return false;
    return request->user_reg_hint_type == NL80211_USER_REG_HINT_CELL_BASE;
}

// Decides whether a device keeps its channels as they are. Devices with custom rules skip core
// updates, and strict devices without a domain of their own wait for one, unless the update comes
// from a country IE or the last request was for the world domain.
bool ignore_reg_update(wiphy* wiphy, int initiator)
{
    regulatory_request* lr = last_request;
    if (!lr)
        return true;
    if (initiator == NL80211_REGDOM_SET_BY_CORE && (wiphy->flags & WIPHY_FLAG_CUSTOM_REGULATORY))
        return true;
    if ((wiphy->flags & WIPHY_FLAG_STRICT_REGULATORY) && !wiphy->regd &&
        initiator != NL80211_REGDOM_SET_BY_COUNTRY_IE && !is_world_regdom(lr->alpha2))
        return true;
    if (reg_request_cell_base(lr))
        return reg_dev_ignore_cell_hint(wiphy);
    return false;
}

// A missing channel counts as not allowed, which the neighbour lookup depends on. NO_HT40 is
// compared as a whole mask, so a channel barred on one side only still passes.
bool is_ht40_allowed(wiphy_channel* chan)
{
    if (!chan)
        return false;
    if (chan->flags & IEEE80211_CHAN_DISABLED)
        return false;
    if ((chan->flags & IEEE80211_CHAN_NO_HT40) == IEEE80211_CHAN_NO_HT40)
        return false;
    return true;
}

// A 40 MHz channel needs a usable neighbour 20 MHz away in the same band. At 5180 the upper
// partner is 5200; if the band has no 5160, the lower direction is barred with NO_HT40MINUS.
void reg_process_ht_flags_channel(wiphy* wiphy, wiphy_channel* channel)
{
    wiphy_band* sband = wiphy->bands[channel->band];
    if (!is_ht40_allowed(channel)) {
        channel->flags |= IEEE80211_CHAN_NO_HT40;
        return;
    }
    wiphy_channel *below = nullptr, *above = nullptr;
    for (int i = 0; i < sband->n_channels; i++) {
        wiphy_channel* c = &sband->channels[i];
        if (c->center_freq == channel->center_freq - 20)
            below = c;
        if (c->center_freq == channel->center_freq + 20)
            above = c;
    }
    if (!is_ht40_allowed(below))
        channel->flags |= IEEE80211_CHAN_NO_HT40MINUS;
    else
        channel->flags &= ~IEEE80211_CHAN_NO_HT40MINUS;
    if (!is_ht40_allowed(above))
        channel->flags |= IEEE80211_CHAN_NO_HT40PLUS;
    else
        channel->flags &= ~IEEE80211_CHAN_NO_HT40PLUS;
}

// Runs after the rules and beacon hints have been applied to the whole device, because every
// channel's result depends on its neighbours' flags.
void reg_process_ht_flags(wiphy* wiphy)
{
    for (int band = 0; band < IEEE80211_NUM_BANDS; band++) {
        if (!wiphy->bands[band])
            continue;
        for (int i = 0; i < wiphy->bands[band]->n_channels; i++)
            reg_process_ht_flags_channel(wiphy, &wiphy->bands[band]->channels[i]);
    }
}

// Beacon hints may only lift restrictions where this holds: under a world domain, global or the
// device's own, or on a custom device whose last request did not come from a country IE.
bool reg_is_world_roaming(wiphy* wiphy)
{
    const ieee80211_regdomain* cr = cfg80211_regdomain;
    const ieee80211_regdomain* wr = wiphy->regd;
    regulatory_request* lr = last_request;
    if (is_world_regdom(cr ? cr->alpha2 : nullptr) || (wr && is_world_regdom(wr->alpha2)))
        return true;
    if (lr && lr->initiator != NL80211_REGDOM_SET_BY_COUNTRY_IE && (wiphy->flags & WIPHY_FLAG_CUSTOM_REGULATORY))
        return true;
    return false;
}

void handle_reg_beacon(wiphy* wiphy, unsigned int chan_idx, reg_beacon* rb)
{
    wiphy_band* sband = wiphy->bands[rb->chan.band];
    wiphy_channel* chan = &sband->channels[chan_idx];
    if (chan->center_freq != rb->chan.center_freq)
        return;
    if (chan->beacon_found)
        return;
    // Set before the roaming tests, so the channel counts as found even when no restriction is
    // lifted.
    chan->beacon_found = true;
    if (!reg_is_world_roaming(wiphy))
        return;
    if (wiphy->flags & WIPHY_FLAG_DISABLE_BEACON_HINTS)
        return;
    // The copy keeps the old flags for the event, which reports the channel before and after. No
    // event goes out when neither flag was set.
    wiphy_channel chan_before = *chan;
    bool channel_changed = false;
    if (chan->flags & IEEE80211_CHAN_PASSIVE_SCAN) {
        chan->flags &= ~IEEE80211_CHAN_PASSIVE_SCAN;
        channel_changed = true;
    }
    if (chan->flags & IEEE80211_CHAN_NO_IBSS) {
        chan->flags &= ~IEEE80211_CHAN_NO_IBSS;
        channel_changed = true;
    }
    if (channel_changed)
        nl80211_send_beacon_hint_event(wiphy, &chan_before, chan);
}

void wiphy_update_beacon_reg(wiphy* wiphy, reg_beacon* rb)
{
    wiphy_band* sband = wiphy->bands[rb->chan.band];
    if (!sband)
        return;
    for (int i = 0; i < sband->n_channels; i++)
        handle_reg_beacon(wiphy, i, rb);
}

void wiphy_update_beacon_regs(wiphy* wiphy)
{
    for (reg_beacon* rb : list_entries(&reg_beacon_list, &reg_beacon::list))
        wiphy_update_beacon_reg(wiphy, rb);
}

// The order matters: the rules rewrite the flags, beacon hints then lift some of them, the HT40
// pass reads the outcome, and the driver's notifier comes last so that it sees finished channels.
// The caller holds reg_mutex.
void wiphy_update_regulatory(wiphy* wiphy, int initiator)
{
    regulatory_request* lr = last_request;
    if (ignore_reg_update(wiphy, initiator))
        return;
    lr->dfs_region = cfg80211_regdomain ? cfg80211_regdomain->dfs_region : 0;
    for (int band = 0; band < IEEE80211_NUM_BANDS; band++) {
        wiphy_band* sband = wiphy->bands[band];
        if (!sband)
            continue;
        for (int i = 0; i < sband->n_channels; i++)
            handle_channel(wiphy, initiator, &sband->channels[i]);
    }
    wiphy_update_beacon_regs(wiphy);
    reg_process_ht_flags(wiphy);
    if (wiphy->reg_notifier)
        wiphy->reg_notifier(wiphy, lr);
}

void update_all_wiphy_regulatory(int initiator)
{
    assert_cfg80211_lock();
    regulatory_request* lr = last_request;
    for (cfg80211_registered_device* rdev : list_entries(&cfg80211_rdev_list, &cfg80211_registered_device::list)) {
        wiphy* w = &rdev->wiphy;
        // For a core request on a custom device this returns before calling the notifier, so the
        // call below is not a second one.
        wiphy_update_regulatory(w, initiator);
        // Devices with their own rules still hear of core requests.
        if (initiator == NL80211_REGDOM_SET_BY_CORE && (w->flags & WIPHY_FLAG_CUSTOM_REGULATORY) &&
            w->reg_notifier)
            w->reg_notifier(w, lr);
    }
}

// The source must not be null, and failure comes back as an ERR_PTR, not as null. The RCU head is
// cleared because the copy is freed on its own.
ieee80211_regdomain* reg_copy_regd(const ieee80211_regdomain* src_regd)
{
    size_t size = sizeof(ieee80211_regdomain) + src_regd->n_reg_rules * sizeof(ieee80211_reg_rule);
    auto* regd = (ieee80211_regdomain*)kzalloc(size, GFP_KERNEL);
    if (!regd)
        return (ieee80211_regdomain*)ERR_PTR(-ENOMEM);
    memcpy(regd, src_regd, size);
    memset(&regd->rcu_head, 0, sizeof(regd->rcu_head));
    return regd;
}

// Frees both current domains, puts the built-in world domain back and installs new_regdom, which
// it then owns. The first test handles both pointers naming one object, which would otherwise be
// queued for freeing twice; the others keep the static domain from being freed. full_reset also
// replaces last_request.
void reset_regdomains(bool full_reset, const ieee80211_regdomain* new_regdom)
{
    if (cfg80211_regdomain == cfg80211_world_regdom)
        cfg80211_regdomain = nullptr;
    if (cfg80211_world_regdom == world_regdom)
        cfg80211_world_regdom = nullptr;
    if (cfg80211_regdomain != world_regdom)
        rcu_free_regdom(cfg80211_regdomain);
    if (cfg80211_world_regdom != world_regdom)
        rcu_free_regdom(cfg80211_world_regdom);
    cfg80211_world_regdom = world_regdom;
    cfg80211_regdomain = new_regdom;
    if (!full_reset)
        return;
    reg_update_last_request(&core_request_world);
}

void update_world_regdomain(const ieee80211_regdomain* rd)
{
    reset_regdomains(false, rd);
    // Has to come after the reset, which points the world domain back at the built-in one. From
    // now on both pointers share rd.
    cfg80211_world_regdom = rd;
}

void print_rd_rules(const ieee80211_regdomain* rd)
{
    pr_info("cfg80211:   (start_freq - end_freq @ bandwidth), (max_antenna_gain, max_eirp)\n");
    for (u32 i = 0; i < rd->n_reg_rules; i++) {
        const ieee80211_reg_rule* r = &rd->reg_rules[i];
        if (r->power_rule.max_antenna_gain)
            pr_info("cfg80211:   (%d KHz - %d KHz @ %d KHz), (%d mBi, %d mBm)\n", r->freq_range.start_freq_khz,
                    r->freq_range.end_freq_khz, r->freq_range.max_bandwidth_khz, r->power_rule.max_antenna_gain,
                    r->power_rule.max_eirp);
        else
            pr_info("cfg80211:   (%d KHz - %d KHz @ %d KHz), (N/A, %d mBm)\n", r->freq_range.start_freq_khz,
                    r->freq_range.end_freq_khz, r->freq_range.max_bandwidth_khz, r->power_rule.max_eirp);
    }
}

void print_dfs_region(u8 dfs_region)
{
    switch (dfs_region) {
    case 0:
        break;
    case 1:
        pr_info("cfg80211:  DFS Master region FCC");
        break;
    case 2:
        pr_info("cfg80211:  DFS Master region ETSI");
        break;
    case 3:
        pr_info("cfg80211:  DFS Master region JP");
        break;
    default:
        pr_info("cfg80211:  DFS Master region Unknown");
        break;
    }
}

void print_regdomain(const ieee80211_regdomain* rd)
{
    regulatory_request* lr = last_request;
    if (is_intersected_alpha2(rd->alpha2)) {
        // An intersected domain carries the code 98 and not a country, so the country is taken
        // from the device that heard the AP.
        if (lr->initiator == NL80211_REGDOM_SET_BY_COUNTRY_IE) {
            cfg80211_registered_device* rdev = cfg80211_rdev_by_wiphy_idx(lr->wiphy_idx);
            if (rdev) {
                pr_info("cfg80211: Current regulatory domain updated by AP to: %c%c\n", rdev->country_ie_alpha2[0],
                        rdev->country_ie_alpha2[1]);
            } else {
                pr_info("cfg80211: Current regulatory domain intersected:\n");
            }
        } else {
            pr_info("cfg80211: Current regulatory domain intersected:\n");
        }
    } else if (is_world_regdom(rd->alpha2)) {
        pr_info("cfg80211: World regulatory domain updated:\n");
    } else {
        if (is_unknown_alpha2(rd->alpha2))
            pr_info("cfg80211: Regulatory domain changed to driver built-in settings (unknown country)\n");
        else if (reg_request_cell_base(lr))
            pr_info("cfg80211: Regulatory domain changed to country: %c%c by Cell Station\n", rd->alpha2[0],
                    rd->alpha2[1]);
        else
            pr_info("cfg80211: Regulatory domain changed to country: %c%c\n", rd->alpha2[0], rd->alpha2[1]);
    }
    print_dfs_region(rd->dfs_region);
    print_rd_rules(rd);
}

void print_regdomain_info(const ieee80211_regdomain* rd)
{
    pr_info("cfg80211: Regulatory domain: %c%c\n", rd->alpha2[0], rd->alpha2[1]);
    print_rd_rules(rd);
}

// Ends the current request: stops the timeout of a user request and schedules reg_work if others
// wait, since a run of it takes at most one request and does nothing while one is open.
void reg_set_request_processed(void)
{
    bool need_more_processing = false;
    regulatory_request* lr = last_request;
    lr->processed = true;
    spin_lock(&reg_requests_lock);
    if (!list_empty(&reg_requests_list))
        need_more_processing = true;
    spin_unlock(&reg_requests_lock);
    // Not the _sync form: the timeout work takes reg_mutex, which is held here, so waiting for it
    // could deadlock.
    if (lr->initiator == NL80211_REGDOM_SET_BY_USER)
        cancel_delayed_work(&reg_timeout);
    if (need_more_processing)
        schedule_work(&reg_work);
}

// alpha2 is used only for the log. The country in the uevent is added by reg_device_uevent from
// last_request, which must therefore be set and unprocessed before this call.
int call_reg_agent(const char* alpha2)
{
    if (!is_world_regdom((char*)alpha2))
        pr_info("cfg80211: Calling ZEFRA for country: %c%c\n", alpha2[0], alpha2[1]);
    else
        pr_info("cfg80211: Calling ZEFRA to update world regulatory domain\n");
    return kobject_uevent(&reg_pdev->dev.kobj, KOBJ_CHANGE);
}

// Weighs a new request against the last one and the domain in force, and changes nothing itself.
// The rules are grouped by who asks.
int get_reg_request_treatment(wiphy* wiphy, regulatory_request* pending_request)
{
    struct wiphy* last_wiphy = nullptr;
    regulatory_request* lr = last_request;
    if (!lr)
        return REG_REQ_OK;

    switch (pending_request->initiator) {
    case NL80211_REGDOM_SET_BY_CORE:
        return REG_REQ_OK;
    case NL80211_REGDOM_SET_BY_COUNTRY_IE:
        if (reg_request_cell_base(lr)) {
            if (regdom_changes(pending_request->alpha2))
                return REG_REQ_IGNORE;
            return REG_REQ_ALREADY_SET;
        }
        last_wiphy = wiphy_idx_to_wiphy(lr->wiphy_idx);
        if (unlikely(!is_an_alpha2(pending_request->alpha2)))
            return -EINVAL;
        if (lr->initiator == NL80211_REGDOM_SET_BY_COUNTRY_IE) {
            // Another device's AP cannot move the domain that the first device's AP set: a
            // different country is ignored, and the same one is reported as already set.
            if (last_wiphy != wiphy) {
                if (regdom_changes(pending_request->alpha2))
                    return REG_REQ_IGNORE;
                return REG_REQ_ALREADY_SET;
            }
            if (WARN_ON(regdom_changes(pending_request->alpha2)))
                return REG_REQ_OK;
            return REG_REQ_ALREADY_SET;
        }
        return REG_REQ_OK;
    case NL80211_REGDOM_SET_BY_DRIVER:
        // After a core request a driver gets its country as asked, or nothing to do if it is
        // already in force. After other requests a driver's hint can only narrow the domain,
        // except when it repeats what a driver has set.
        if (lr->initiator == NL80211_REGDOM_SET_BY_CORE) {
            if (regdom_changes(pending_request->alpha2))
                return REG_REQ_OK;
            return REG_REQ_ALREADY_SET;
        }
        if (lr->initiator == NL80211_REGDOM_SET_BY_DRIVER && !regdom_changes(pending_request->alpha2))
            return REG_REQ_ALREADY_SET;
        return REG_REQ_INTERSECT;
    case NL80211_REGDOM_SET_BY_USER:
        if (reg_request_cell_base(pending_request))
            return REG_REQ_IGNORE;
        if (reg_request_cell_base(lr))
            return REG_REQ_IGNORE;
        // A country taken from an AP is not replaced by the user, only narrowed. Once a user
        // request has been intersected, further user requests are dropped.
        if (lr->initiator == NL80211_REGDOM_SET_BY_COUNTRY_IE)
            return REG_REQ_INTERSECT;
        if (lr->initiator == NL80211_REGDOM_SET_BY_USER && lr->intersect)
            return REG_REQ_IGNORE;
        // The previous request is not in force yet.
        if (regdom_changes(lr->alpha2))
            return REG_REQ_IGNORE;
        if (!regdom_changes(pending_request->alpha2))
            return REG_REQ_ALREADY_SET;
        return REG_REQ_OK;
    }
    return REG_REQ_IGNORE;
}

// Takes ownership of pending_request: it either becomes last_request or is freed here, so the
// caller must not touch it afterwards. Returns a treatment value or a negative error.
int __regulatory_hint(wiphy* wiphy, regulatory_request* pending_request)
{
    int treatment = get_reg_request_treatment(wiphy, pending_request);

    switch (treatment) {
    case REG_REQ_INTERSECT:
        if (pending_request->initiator == NL80211_REGDOM_SET_BY_DRIVER) {
            ieee80211_regdomain* regd = reg_copy_regd(cfg80211_regdomain);
            if (IS_ERR(regd)) {
                kfree(pending_request);
                return PTR_ERR(regd);
            }
            wiphy->regd = regd;
        }
        break;
    case REG_REQ_ALREADY_SET:
        if (pending_request->initiator == NL80211_REGDOM_SET_BY_DRIVER) {
            // The device gets its own copy, so its country survives later changes of the global
            // domain. No answer is needed, but the request is still recorded as the last one.
            ieee80211_regdomain* regd = reg_copy_regd(cfg80211_regdomain);
            if (IS_ERR(regd)) {
                kfree(pending_request);
                return REG_REQ_IGNORE;
            }
            treatment = REG_REQ_ALREADY_SET;
            wiphy->regd = regd;
            goto new_request;
        }
        kfree(pending_request);
        return REG_REQ_ALREADY_SET;
    case REG_REQ_IGNORE:
    default:
        kfree(pending_request);
        return treatment == REG_REQ_IGNORE ? REG_REQ_IGNORE : -EINVAL;
    case REG_REQ_OK:
        break;
    }

new_request:
    reg_update_last_request(pending_request);
    last_request->intersect = treatment == REG_REQ_INTERSECT;
    // Must come before the uevent, because reg_device_uevent adds the country only while the
    // request is unprocessed.
    last_request->processed = false;

    if (treatment == REG_REQ_ALREADY_SET) {
        // Nothing to ask the agent: the driver's country is in force.
        nl80211_send_reg_change_event(last_request);
        reg_set_request_processed();
        return REG_REQ_ALREADY_SET;
    }

    if (last_request->initiator == NL80211_REGDOM_SET_BY_USER) {
        // Remembered so that a restore after disconnecting can ask for the user's country again.
        user_alpha2[0] = last_request->alpha2[0];
        user_alpha2[1] = last_request->alpha2[1];
    }
    call_reg_agent(last_request->alpha2);
    return REG_REQ_OK;
}

// The initiator comes as a separate argument because __regulatory_hint may free reg_request, while
// it is still needed after that call.
void reg_process_hint(regulatory_request* reg_request, int reg_initiator)
{
    wiphy* w = nullptr;
    if (reg_request->wiphy_idx != -1)
        w = wiphy_idx_to_wiphy(reg_request->wiphy_idx);
    // The device may have gone between queueing and now. A driver hint means nothing without it,
    // so it is dropped.
    if (reg_initiator == NL80211_REGDOM_SET_BY_DRIVER && !w) {
        kfree(reg_request);
        return;
    }

    int r = __regulatory_hint(w, reg_request);
    // Devices that follow their own domain strictly apply it now.
    if (r == REG_REQ_ALREADY_SET && w && (w->flags & WIPHY_FLAG_STRICT_REGULATORY))
        wiphy_update_regulatory(w, reg_initiator);
    if (reg_initiator == NL80211_REGDOM_SET_BY_USER && r != REG_REQ_ALREADY_SET)
        schedule_delayed_work(&reg_timeout, msecs_to_jiffies(3142));
}

// Takes one request per run, and none while the last is unanswered, since set_regdom can match an
// answer only with last_request. The entry is unlinked under the spinlock but handled after it is
// released, because that allocates memory and may sleep.
void reg_process_pending_hints(void)
{
    regulatory_request* lr = last_request;
    if (lr && !lr->processed) {
        REG_DBG_PRINT("Pending regulatory request, waiting for it to be processed...\n");
        return;
    }
    regulatory_request* reg_request = nullptr;
    spin_lock(&reg_requests_lock);
    if (!list_empty(&reg_requests_list)) {
        reg_request = list_first_entry(&reg_requests_list, regulatory_request, list);
        list_del_init(&reg_request->list);
    }
    spin_unlock(&reg_requests_lock);
    if (reg_request)
        reg_process_hint(reg_request, reg_request->initiator);
}

// Applies each found beacon to the registered devices, then moves the entry to reg_beacon_list
// instead of freeing it, so that later rule changes and new devices can have it replayed.
void reg_process_pending_beacon_hints(void)
{
    spin_lock_bh(&reg_pending_beacons_lock);
    while (!list_empty(&reg_pending_beacons)) {
        reg_beacon* pending = list_first_entry(&reg_pending_beacons, reg_beacon, list);
        list_del_init(&pending->list);
        for (cfg80211_registered_device* rdev :
             list_entries(&cfg80211_rdev_list, &cfg80211_registered_device::list))
            wiphy_update_beacon_reg(&rdev->wiphy, pending);
        list_add_tail(&pending->list, &reg_beacon_list);
    }
    spin_unlock_bh(&reg_pending_beacons_lock);
}

// Holds both mutexes for the whole run: cfg80211_mutex for the device list, reg_mutex for the
// regulatory state. This is the lock order for the rest of the code.
void reg_todo(work_struct*)
{
    mutex_lock(&cfg80211_mutex);
    mutex_lock(&reg_mutex);
    reg_process_pending_hints();
    reg_process_pending_beacon_hints();
    mutex_unlock(&reg_mutex);
    mutex_unlock(&cfg80211_mutex);
}

// Letters are raised to upper case so that "de" and "DE" compare equal later; digits as in "00"
// stay. The queue owns the request from here on and is served oldest first.
void queue_regulatory_request(regulatory_request* request)
{
    if (isalpha(request->alpha2[0]))
        request->alpha2[0] = toupper(request->alpha2[0]);
    if (isalpha(request->alpha2[1]))
        request->alpha2[1] = toupper(request->alpha2[1]);
    spin_lock(&reg_requests_lock);
    list_add_tail(&request->list, &reg_requests_list);
    spin_unlock(&reg_requests_lock);
    schedule_work(&reg_work);
}

int regulatory_hint_core(const char* alpha2)
{
    auto* request = (regulatory_request*)kzalloc(sizeof(regulatory_request), GFP_KERNEL);
    if (!request)
        return -ENOMEM;
    request->alpha2[0] = alpha2[0];
    request->alpha2[1] = alpha2[1];
    request->initiator = NL80211_REGDOM_SET_BY_CORE;
    // Has to be set by hand: kzalloc leaves 0, which reg_process_hint would look up as a device
    // index. -1 means no device.
    request->wiphy_idx = -1;
    queue_regulatory_request(request);
    return 0;
}

// Picks the country to ask for after a restore. With the user's choice "DE" and the module
// parameter "US", reset_user false gives "DE", while true forgets it and gives "US". With neither
// set, the result stays 97, which the caller does not take for a country.
void restore_alpha2(char* alpha2, bool reset_user)
{
    alpha2[0] = '9';
    alpha2[1] = '7';
    if (is_user_regdom_saved()) {
        if (reset_user) {
            user_alpha2[0] = '9';
            user_alpha2[1] = '7';
            if (!is_world_regdom(ieee80211_regdom)) {
                alpha2[0] = ieee80211_regdom[0];
                alpha2[1] = ieee80211_regdom[1];
            }
        } else {
            alpha2[0] = user_alpha2[0];
            alpha2[1] = user_alpha2[1];
        }
    } else if (!is_world_regdom(ieee80211_regdom)) {
        alpha2[0] = ieee80211_regdom[0];
        alpha2[1] = ieee80211_regdom[1];
    }
}

// Goes back to the driver's baseline in the orig_ fields. Custom devices need this because core
// updates pass them by in ignore_reg_update.
void restore_custom_reg_settings(wiphy* wiphy)
{
    for (int band = 0; band < IEEE80211_NUM_BANDS; band++) {
        wiphy_band* sband = wiphy->bands[band];
        if (!sband)
            continue;
        for (int j = 0; j < sband->n_channels; j++) {
            wiphy_channel* chan = &sband->channels[j];
            chan->flags = chan->orig_flags;
            chan->max_antenna_gain = chan->orig_mag;
            chan->max_power = chan->orig_mpwr;
            chan->beacon_found = false;
        }
    }
}

void restore_regulatory_settings(bool reset_user)
{
    char alpha2[2];
    LIST_HEAD(tmp_reg_req_list);

    mutex_lock(&cfg80211_mutex);
    mutex_lock(&reg_mutex);

    // The full reset also puts the static, already processed request in place, so a request that
    // got no answer no longer blocks the queue.
    reset_regdomains(true, world_regdom);
    restore_alpha2(alpha2, reset_user);

    // Queued user hints go again after the restore's own requests.
    spin_lock(&reg_requests_lock);
    list_head* pos = reg_requests_list.next;
    while (pos != &reg_requests_list) {
        regulatory_request* reg_request = list_entry(pos, regulatory_request, list);
        // Steps on before the entry is moved; afterwards its next pointer belongs to the other
        // list.
        pos = pos->next;
        if (reg_request->initiator != NL80211_REGDOM_SET_BY_USER)
            continue;
        list_move_tail(&reg_request->list, &tmp_reg_req_list);
    }
    spin_unlock(&reg_requests_lock);

    // Beacons found so far, pending or applied, are dropped, so passive-scan limits hold again
    // until new beacons are heard.
    spin_lock_bh(&reg_pending_beacons_lock);
    while (!list_empty(&reg_pending_beacons)) {
        reg_beacon* rb = list_first_entry(&reg_pending_beacons, reg_beacon, list);
        list_del(&rb->list);
        kfree(rb);
    }
    spin_unlock_bh(&reg_pending_beacons_lock);
    while (!list_empty(&reg_beacon_list)) {
        reg_beacon* rb = list_first_entry(&reg_beacon_list, reg_beacon, list);
        list_del(&rb->list);
        kfree(rb);
    }

    for (cfg80211_registered_device* rdev : list_entries(&cfg80211_rdev_list, &cfg80211_registered_device::list))
        if (rdev->wiphy.flags & WIPHY_FLAG_CUSTOM_REGULATORY)
            restore_custom_reg_settings(&rdev->wiphy);

    // These calls only queue requests, so they are allowed with both mutexes held. The world
    // domain is asked for first and the user or module country after it.
    regulatory_hint_core(cfg80211_world_regdom->alpha2);
    if (is_an_alpha2(alpha2))
        regulatory_hint_user(alpha2, NL80211_USER_REG_HINT_USER);

    spin_lock(&reg_requests_lock);
    list_splice_tail_init(&tmp_reg_req_list, &reg_requests_list);
    spin_unlock(&reg_requests_lock);

    mutex_unlock(&reg_mutex);
    mutex_unlock(&cfg80211_mutex);
    schedule_work(&reg_work);
}

void reg_timeout_work(work_struct*)
{
    REG_DBG_PRINT("Timeout while waiting for ZEFRA to reply, restoring regulatory settings\n");
    // true drops the stored user country. The agent did not answer for it, and asking again would
    // run into the same timeout.
    restore_regulatory_settings(true);
}

// Runs while the uevent of the regulatory device is being built. Without an open request the event
// goes out without a COUNTRY variable.
int reg_device_uevent(device*, kobj_uevent_env* env)
{
    regulatory_request* lr = last_request;
    if (lr && !lr->processed)
        return add_uevent_var(env, "COUNTRY=%c%c", lr->alpha2[0], lr->alpha2[1]);
    return 0;
}

const device_type reg_device_type = {.name = nullptr, .groups = nullptr, .uevent = reg_device_uevent,
                                     .devnode = nullptr, .release = nullptr, .pm = nullptr};

// On 0 the function has taken over rd, by installing it, giving it to a device or freeing it after
// an intersection; on an error rd still belongs to the caller. -EALREADY means that there was
// nothing left to do, not that the answer was bad.
int __set_regdom(const ieee80211_regdomain* rd)
{
    const ieee80211_regdomain* regd;
    ieee80211_regdomain* intersected_rd = nullptr;
    struct wiphy* request_wiphy;
    regulatory_request* lr = last_request;

    if (is_world_regdom(rd->alpha2)) {
        update_world_regdomain(rd);
        return 0;
    }
    if (!is_alpha2_set(rd->alpha2))
        return -EINVAL;

    if (lr->initiator != NL80211_REGDOM_SET_BY_COUNTRY_IE) {
        // The same domain again: the request is done.
        if (!regdom_changes(rd->alpha2))
            return -EALREADY;
    }

    if (!is_valid_rd(rd)) {
        pr_err("cfg80211: Invalid regulatory domain detected:\n");
        print_regdomain_info(rd);
        return -EINVAL;
    }

    request_wiphy = wiphy_idx_to_wiphy(lr->wiphy_idx);
    if (!request_wiphy && (lr->initiator == NL80211_REGDOM_SET_BY_DRIVER ||
                           lr->initiator == NL80211_REGDOM_SET_BY_COUNTRY_IE)) {
        // Restoring takes reg_mutex, which the caller holds, so it is left to the work item, with
        // a delay of 0.
        schedule_delayed_work(&reg_timeout, 0);
        return -ENODEV;
    }

    if (!lr->intersect) {
        if (lr->initiator != NL80211_REGDOM_SET_BY_DRIVER) {
            reset_regdomains(false, rd);
            return 0;
        }
        // A driver's request: the device keeps its own copy.
        if (request_wiphy->regd)
            return -EALREADY;
        // The global domain and the device each need their own object, since they are freed at
        // different times. rd itself becomes the global one.
        regd = reg_copy_regd(rd);
        if (IS_ERR(regd))
            return PTR_ERR(regd);
        request_wiphy->regd = regd;
        reset_regdomains(false, rd);
        return 0;
    }

    if (lr->initiator == NL80211_REGDOM_SET_BY_COUNTRY_IE)
        return -EINVAL;

    // Must precede reset_regdomains, which releases the current domain that is read here.
    intersected_rd = regdom_intersect(rd, cfg80211_regdomain);
    if (!intersected_rd)
        return -EINVAL;
    if (lr->initiator == NL80211_REGDOM_SET_BY_DRIVER) {
        rcu_free_regdom(request_wiphy->regd);
        // The device keeps the full answer for its country, while the global domain gets only the
        // part shared with what was in force.
        request_wiphy->regd = rd;
    } else {
        // A plain kfree is enough, as rd has not been made visible to any reader.
        kfree(rd);
    }
    rd = nullptr;
    reset_regdomains(false, intersected_rd);
    return 0;
}

}  // namespace

extern "C" {

bool is_world_regdom(const char* alpha2)
{
    if (!alpha2)
        return false;
    return alpha2[0] == '0' && alpha2[1] == '0';
}

// 0 stands for no region; 1 to 3 are the FCC, ETSI and JP regions that print_dfs_region names.
bool reg_supported_dfs_region(u8 dfs_region) { return dfs_region <= 3; }

const ieee80211_regdomain* cfg80211_current_regdomain(void) { return cfg80211_regdomain; }

bool reg_last_request_cell_base(void)
{
    mutex_guard g(&reg_mutex);
    return reg_request_cell_base(last_request);
}

// center_freq is in kHz, so a channel's MHz value must go through MHZ_TO_KHZ. The result is a rule
// or an ERR_PTR and not null; test it with IS_ERR.
const ieee80211_reg_rule* freq_reg_info(wiphy* wiphy, u32 center_freq)
{
    return freq_reg_info_regd(center_freq, get_wiphy_regdom_for(wiphy));
}

// Applies a driver's own rules directly, without a request or the agent. Channels with no matching
// rule lose their other flags and are disabled; the rest add the rule's restrictions to the flags
// they have. The bands must be set up first, or the warning at the end fires.
void wiphy_apply_custom_regulatory(wiphy* wiphy, const ieee80211_regdomain* regd)
{
    unsigned int bands_set = 0;
    for (int band = 0; band < IEEE80211_NUM_BANDS; band++) {
        wiphy_band* sband = wiphy->bands[band];
        if (!sband)
            continue;
        for (int i = 0; i < sband->n_channels; i++) {
            wiphy_channel* chan = &sband->channels[i];
            const ieee80211_reg_rule* reg_rule = freq_reg_info_regd(MHZ_TO_KHZ(chan->center_freq), regd);
            if (IS_ERR(reg_rule)) {
                chan->flags = IEEE80211_CHAN_DISABLED;
                continue;
            }
            chan->flags |= map_regdom_flags(reg_rule->flags) | bw_flags_of(&reg_rule->freq_range);
            chan->max_antenna_gain = (int)MBI_TO_DBI(reg_rule->power_rule.max_antenna_gain);
            chan->max_reg_power = chan->max_power = (int)MBM_TO_DBM(reg_rule->power_rule.max_eirp);
        }
        bands_set++;
    }
    WARN_ON(!bands_set);
}

// Only queues the request; 0 means that it was accepted for processing, not that the country is in
// force.
int regulatory_hint_user(const char* alpha2, int user_reg_hint_type)
{
    if (WARN_ON(!alpha2))
        return -EINVAL;
    auto* request = (regulatory_request*)kzalloc(sizeof(regulatory_request), GFP_KERNEL);
    if (!request)
        return -ENOMEM;
    request->wiphy_idx = -1;
    request->alpha2[0] = alpha2[0];
    request->alpha2[1] = alpha2[1];
    request->initiator = NL80211_REGDOM_SET_BY_USER;
    request->user_reg_hint_type = user_reg_hint_type;
    queue_regulatory_request(request);
    return 0;
}

int regulatory_hint(wiphy* wiphy, const char* alpha2)
{
    if (WARN_ON(!alpha2 || !wiphy))
        return -EINVAL;
    auto* request = (regulatory_request*)kzalloc(sizeof(regulatory_request), GFP_KERNEL);
    if (!request)
        return -ENOMEM;
    // The index is stored, not the pointer, so a device that goes away before the work runs is
    // simply not found.
    request->wiphy_idx = get_wiphy_idx(wiphy);
    request->alpha2[0] = alpha2[0];
    request->alpha2[1] = alpha2[1];
    request->initiator = NL80211_REGDOM_SET_BY_DRIVER;
    queue_regulatory_request(request);
    return 0;
}

void regulatory_hint_11d(wiphy* wiphy, int, const u8* country_ie, u8 country_ie_len)
{
    mutex_guard g(&reg_mutex);
    regulatory_request* lr = last_request;
    if (unlikely(!lr))
        return;
    // A country element is a code, an environment and triplets.
    if (country_ie_len & 0x01)
        return;
    // Two bytes of code, one of environment and one triplet of three make 6. The element is padded
    // to an even length, so 5 and 7 are refused.
    if (country_ie_len < 6)
        return;
    // While a registered device's country IE was the last request, further ones are dropped.
    // wiphy_regulatory_deregister sets the index to -1, which opens the way again.
    if (lr->initiator == NL80211_REGDOM_SET_BY_COUNTRY_IE && lr->wiphy_idx != -1)
        return;
    auto* request = (regulatory_request*)kzalloc(sizeof(regulatory_request), GFP_KERNEL);
    if (!request)
        return;
    int env = ENVIRON_ANY;
    if (country_ie[2] == 'I')
        env = ENVIRON_INDOOR;
    else if (country_ie[2] == 'O')
        env = ENVIRON_OUTDOOR;
    request->wiphy_idx = get_wiphy_idx(wiphy);
    request->alpha2[0] = country_ie[0];
    request->alpha2[1] = country_ie[1];
    request->initiator = NL80211_REGDOM_SET_BY_COUNTRY_IE;
    request->country_ie_env = env;
    queue_regulatory_request(request);
}

// false keeps the user's country, which is then asked for again, unlike the timeout path.
void regulatory_hint_disconnect(void)
{
    REG_DBG_PRINT("All devices are disconnected, going to restore regulatory settings\n");
    restore_regulatory_settings(false);
}

// Queues a beacon only where it could lift something: in the 2.4 GHz band that is channels 12 to
// 14, which the built-in world domain limits to passive scanning. Radar channels are left out, as
// hearing a beacon does not lift radar rules. A frequency already pending is not queued again.
int regulatory_hint_found_beacon(wiphy* wiphy, wiphy_channel* beacon_chan, gfp_t gfp)
{
    if (beacon_chan->beacon_found || (beacon_chan->flags & IEEE80211_CHAN_RADAR) ||
        (beacon_chan->band == IEEE80211_BAND_2GHZ &&
         beacon_chan->center_freq != ieee80211_channel_to_frequency(12, beacon_chan->band) &&
         beacon_chan->center_freq != ieee80211_channel_to_frequency(13, beacon_chan->band) &&
         beacon_chan->center_freq != ieee80211_channel_to_frequency(14, beacon_chan->band)))
        return 0;
    (void)wiphy;

    spin_lock_bh(&reg_pending_beacons_lock);
    for (reg_beacon* rb : list_entries(&reg_pending_beacons, &reg_beacon::list)) {
        if (rb->chan.center_freq == beacon_chan->center_freq) {
            spin_unlock_bh(&reg_pending_beacons_lock);
            return 0;
        }
    }
    spin_unlock_bh(&reg_pending_beacons_lock);

    // Allocated with the spinlock released, since gfp may allow sleeping.
    auto* reg_beacon_p = (reg_beacon*)kzalloc(sizeof(reg_beacon), gfp);
    if (!reg_beacon_p)
        return -ENOMEM;
    memcpy(&reg_beacon_p->chan, beacon_chan, sizeof(wiphy_channel));
    spin_lock_bh(&reg_pending_beacons_lock);
    list_add_tail(&reg_beacon_p->list, &reg_pending_beacons);
    spin_unlock_bh(&reg_pending_beacons_lock);
    schedule_work(&reg_work);
    return 0;
}

// Receives the agent's answer and takes ownership of rd whatever the outcome. It is accepted only
// while a request is open and only for that request's country. The caller must hold
// cfg80211_mutex, which update_all_wiphy_regulatory asserts.
int set_regdom(const ieee80211_regdomain* rd)
{
    mutex_lock(&reg_mutex);
    regulatory_request* lr = last_request;

    if (!lr || lr->processed || !alpha2_equal(lr->alpha2, rd->alpha2)) {
        kfree(rd);
        mutex_unlock(&reg_mutex);
        return -EINVAL;
    }

    int r = __set_regdom(rd);
    if (r) {
        // The country is in force already, so the request is closed; left open, it would hold up
        // the queue.
        if (r == -EALREADY)
            reg_set_request_processed();
        // On every failure the answer is dropped; __set_regdom only keeps
        // it on success.
        kfree(rd);
        mutex_unlock(&reg_mutex);
        return r;
    }

    // The intersect test must stay first: after an intersection rd may have been freed, and the
    // tests behind it read it.
    if (!lr->intersect && !is_world_regdom(rd->alpha2) && WARN_ON(rd != cfg80211_regdomain)) {
        mutex_unlock(&reg_mutex);
        return -EINVAL;
    }

    // lr is still valid here, because __set_regdom resets without full_reset and so leaves
    // last_request in place. Devices are updated before the event, so listeners find the new
    // channel flags.
    update_all_wiphy_regulatory(lr->initiator);
    print_regdomain(cfg80211_regdomain);
    nl80211_send_reg_change_event(lr);
    reg_set_request_processed();
    mutex_unlock(&reg_mutex);
    return 0;
}

void wiphy_regulatory_register(wiphy* wiphy)
{
    mutex_guard g(&reg_mutex);
    if (!reg_dev_ignore_cell_hint(wiphy))
        return;
    // Passing the core as initiator lets ignore_reg_update leave a new device with custom rules
    // alone.
    wiphy_update_regulatory(wiphy, NL80211_REGDOM_SET_BY_CORE);
}

void wiphy_regulatory_deregister(wiphy* wiphy)
{
    mutex_guard g(&reg_mutex);
    rcu_free_regdom(wiphy->regd);
    wiphy->regd = nullptr;
    regulatory_request* lr = last_request;
    if (!lr || lr->wiphy_idx != get_wiphy_idx(wiphy))
        return;
    // Cuts the last request loose from the departing device, so that a lookup by index no longer
    // leads to it and country IEs from other devices are accepted again.
    lr->wiphy_idx = -1;
    lr->country_ie_env = ENVIRON_ANY;
}

int __init regulatory_init(void)
{
    reg_pdev = platform_device_register_simple("regulatory", 0, nullptr, 0);
    if (IS_ERR(reg_pdev))
        return PTR_ERR(reg_pdev);
    // Set before the first hint is queued, because the type's uevent callback is what puts the
    // country into the event.
    reg_pdev->dev.type = &reg_device_type;

    cfg80211_regdomain = cfg80211_world_regdom;
    user_alpha2[0] = '9';
    user_alpha2[1] = '7';

    int err = regulatory_hint_core(cfg80211_world_regdom->alpha2);
    if (err)
        return err;
    // Queued after the core request and so handled after it. The default "00" asks for nothing
    // more.
    if (!is_world_regdom(ieee80211_regdom))
        regulatory_hint_user(ieee80211_regdom, NL80211_USER_REG_HINT_USER);
    return 0;
}

void regulatory_exit(void)
{
    // Waits for running work before any mutex is taken; both work functions take these mutexes, so
    // waiting with them held would deadlock.
    cancel_work_sync(&reg_work);
    cancel_delayed_work_sync(&reg_timeout);

    mutex_lock(&cfg80211_mutex);
    mutex_lock(&reg_mutex);
    // Passing null leaves no domain in force, and last_request goes back to the static entry,
    // which needs no freeing.
    reset_regdomains(true, nullptr);
    mutex_unlock(&cfg80211_mutex);
    // Keeps the removal of the device below from sending a uevent.
    dev_set_uevent_suppress(&reg_pdev->dev, true);
    platform_device_unregister(reg_pdev);

    spin_lock_bh(&reg_pending_beacons_lock);
    while (!list_empty(&reg_pending_beacons)) {
        reg_beacon* rb = list_first_entry(&reg_pending_beacons, reg_beacon, list);
        list_del(&rb->list);
        kfree(rb);
    }
    spin_unlock_bh(&reg_pending_beacons_lock);
    while (!list_empty(&reg_beacon_list)) {
        reg_beacon* rb = list_first_entry(&reg_beacon_list, reg_beacon, list);
        list_del(&rb->list);
        kfree(rb);
    }
    spin_lock(&reg_requests_lock);
    while (!list_empty(&reg_requests_list)) {
        regulatory_request* req = list_first_entry(&reg_requests_list, regulatory_request, list);
        list_del(&req->list);
        kfree(req);
    }
    spin_unlock(&reg_requests_lock);
    mutex_unlock(&reg_mutex);
}
}
