// nl80211 access point, stations, mesh paths and mesh: starting and
// changing an access point, the station table, mesh paths, mesh
// configuration and joining or leaving a mesh.
#include "nl80211.h"

#include <drelm/errno.h>
#include <drelm/string.h>
#include <net/net_namespace.h>

namespace {

// The handlers here rely on user_ptr[0] holding the registered device before they run; the cast is
// unchecked, so the slot's type must stay in step with whoever fills it.
cfg80211_registered_device* rdev_of(genl_info* info)
{
    return static_cast<cfg80211_registered_device*>(info->user_ptr[0]);
}
net_device* netdev_of(genl_info* info) { return static_cast<net_device*>(info->user_ptr[1]); }
// Yields null for a net_device that has no wireless_dev attached. nl80211_start_ap tests for that
// case itself before it reads anything through the result.
wireless_dev* wdev_of(net_device* dev) { return static_cast<wireless_dev*>(dev->ieee80211_ptr); }

// These are bit numbers, not masks: each use shifts 1 by them, so STA_FLAG_TDLS_PEER (6) stands
// for 0x40 in sta_flags_mask and sta_flags_set. Bit 0 belongs to no flag and is refused in
// parse_station_flags.
constexpr u32 STA_FLAG_AUTHORIZED = 1, STA_FLAG_SHORT_PREAMBLE = 2, STA_FLAG_WME = 3, STA_FLAG_MFP = 4,
              STA_FLAG_AUTHENTICATED = 5, STA_FLAG_TDLS_PEER = 6, STA_FLAG_ASSOCIATED = 7;
// Unlike the flags above, these are ready-made masks, or'ed straight into sta_modify_mask. They
// tell the driver that a field was really given, since a capability or U-APSD value of zero is
// otherwise the same as an absent one.
constexpr u32 STATION_PARAM_APPLY_UAPSD = 1 << 0, STATION_PARAM_APPLY_CAPABILITY = 1 << 1;

// Indexed by flag number, so it needs one entry more than the highest flag, 7. Entry 7 stays empty
// because parse_station_flags turns that flag down by hand.
constexpr nla_policy sta_flags_policy[8] = {{}, {NLA_FLAG, 0}, {NLA_FLAG, 0}, {NLA_FLAG, 0},
                                            {NLA_FLAG, 0}, {NLA_FLAG, 0}, {NLA_FLAG, 0}, {}};
constexpr nla_policy nl80211_sta_wme_policy[3] = {{}, {NLA_U8, 0}, {NLA_U8, 0}};
// Indexed by mesh parameter number. Each width here must match the getter used for the same number
// in nl80211_parse_mesh_config: nla_get_u32 reads four bytes, so a parameter declared as NLA_U16
// but read with get32 would read past its payload.
constexpr nla_policy nl80211_meshconf_params_policy[28] = {
    {}, {NLA_U16, 0}, {NLA_U16, 0}, {NLA_U16, 0}, {NLA_U16, 0}, {NLA_U8, 0}, {NLA_U8, 0}, {NLA_U8, 0},
    {NLA_U8, 0}, {NLA_U32, 0}, {NLA_U16, 0}, {NLA_U32, 0}, {NLA_U16, 0}, {NLA_U16, 0}, {NLA_U8, 0},
    {NLA_U8, 0}, {NLA_U16, 0}, {NLA_U8, 0}, {NLA_U16, 0}, {NLA_U8, 0}, {NLA_U32, 0}, {NLA_U32, 0},
    {NLA_U16, 0}, {NLA_U32, 0}, {NLA_U16, 0}, {NLA_U16, 0}, {NLA_U32, 0}, {NLA_U16, 0},
};
// Entry 3 carries information elements, and its length is an upper limit for NLA_BINARY. Entries 4
// and 5 are flags, so their presence alone is the value.
constexpr nla_policy nl80211_mesh_setup_params_policy[7] = {
    {}, {NLA_U8, 0}, {NLA_U8, 0}, {NLA_BINARY, 2304}, {NLA_FLAG, 0}, {NLA_FLAG, 0}, {NLA_U8, 0},
};

// Fills bcn with pointers into the netlink message instead of copies, so bcn is usable only while
// the request is being handled. Both nl80211_start_ap and nl80211_set_beacon use it; on an error
// the contents of bcn must not be used.
int nl80211_parse_beacon(genl_info* info, beacon_data* bcn)
{
    nlattr** attrs = info->attrs;
    // The element lists are checked before anything is stored, so a malformed list leaves bcn
    // untouched.
    if (!is_valid_ie_attr(attrs[NL80211_ATTR_BEACON_TAIL]) || !is_valid_ie_attr(attrs[NL80211_ATTR_IE]) ||
        !is_valid_ie_attr(attrs[NL80211_ATTR_IE_PROBE_RESP]) || !is_valid_ie_attr(attrs[NL80211_ATTR_IE_ASSOC_RESP]))
        return -EINVAL;
    // Attributes that are absent must read as a null pointer with length 0, and callers such as
    // nl80211_set_beacon pass in an uninitialised struct.
    memset(bcn, 0, sizeof(*bcn));
    bool haveinfo = false;
    if (attrs[NL80211_ATTR_BEACON_HEAD]) {
        bcn->head = static_cast<u8*>(nla_data(attrs[NL80211_ATTR_BEACON_HEAD]));
        bcn->head_len = nla_len(attrs[NL80211_ATTR_BEACON_HEAD]);
        // A head that is present but empty is an error, not a missing head.
        if (!bcn->head_len)
            return -EINVAL;
        haveinfo = true;
    }
    if (attrs[NL80211_ATTR_BEACON_TAIL]) {
        bcn->tail = static_cast<u8*>(nla_data(attrs[NL80211_ATTR_BEACON_TAIL]));
        bcn->tail_len = nla_len(attrs[NL80211_ATTR_BEACON_TAIL]);
        haveinfo = true;
    }
    // At least a head or a tail must be given; extra elements or a probe response alone do not
    // make a beacon. A tail alone is enough here, which lets nl80211_set_beacon change just that
    // part, while nl80211_start_ap insists on a head before it calls in.
    if (!haveinfo)
        return -EINVAL;
    if (attrs[NL80211_ATTR_IE]) {
        bcn->beacon_ies = static_cast<u8*>(nla_data(attrs[NL80211_ATTR_IE]));
        bcn->beacon_ies_len = nla_len(attrs[NL80211_ATTR_IE]);
    }
    if (attrs[NL80211_ATTR_IE_PROBE_RESP]) {
        bcn->proberesp_ies = static_cast<u8*>(nla_data(attrs[NL80211_ATTR_IE_PROBE_RESP]));
        bcn->proberesp_ies_len = nla_len(attrs[NL80211_ATTR_IE_PROBE_RESP]);
    }
    if (attrs[NL80211_ATTR_IE_ASSOC_RESP]) {
        bcn->assocresp_ies = static_cast<u8*>(nla_data(attrs[NL80211_ATTR_IE_ASSOC_RESP]));
        bcn->assocresp_ies_len = nla_len(attrs[NL80211_ATTR_IE_ASSOC_RESP]);
    }
    if (attrs[NL80211_ATTR_PROBE_RESP]) {
        bcn->probe_resp = static_cast<u8*>(nla_data(attrs[NL80211_ATTR_PROBE_RESP]));
        bcn->probe_resp_len = nla_len(attrs[NL80211_ATTR_PROBE_RESP]);
    }
    return 0;
}

// Builds the access list in two passes: the first checks and counts the addresses, the second
// copies them into one allocation sized from that count. It returns an ERR_PTR on failure and
// never null, so callers test with IS_ERR. On success the caller owns the result and must kfree
// it.
acl_data* parse_acl_data(wiphy* wiphy, genl_info* info)
{
    // A limit of zero means the device has no access list support, which is reported apart from a
    // bad request.
    if (!wiphy->max_acl_mac_addrs)
        return (acl_data*)ERR_PTR(-EOPNOTSUPP);
    if (!info->attrs[NL80211_ATTR_ACL_POLICY])
        return (acl_data*)ERR_PTR(-EINVAL);
    u32 acl_policy = nla_get_u32(info->attrs[NL80211_ATTR_ACL_POLICY]);
    // Only the policies 0 and 1 are accepted.
    if (acl_policy > 1)
        return (acl_data*)ERR_PTR(-EINVAL);
    if (!info->attrs[NL80211_ATTR_MAC_ADDRS])
        return (acl_data*)ERR_PTR(-EINVAL);

    int n_entries = 0, tmp;
    nlattr* attr;
    nla_for_each_nested(attr, info->attrs[NL80211_ATTR_MAC_ADDRS], tmp)
    {
        // The exact length matters because the second pass copies ETH_ALEN bytes from each entry
        // without looking again.
        if (nla_len(attr) != ETH_ALEN)
            return (acl_data*)ERR_PTR(-EINVAL);
        n_entries++;
    }
    // Checked before allocating, so the request cannot ask for more memory than the device's own
    // limit calls for. An empty address list passes and gives a list with no entries.
    if (n_entries > wiphy->max_acl_mac_addrs)
        return (acl_data*)ERR_PTR(-ENOTSUPP);

    // The addresses lie directly behind the struct, so three entries take sizeof(acl_data) plus
    // three times sizeof(mac_address_t).
    auto* acl = (acl_data*)kzalloc(sizeof(acl_data) + n_entries * sizeof(mac_address_t),
                                            GFP_KERNEL);
    if (!acl)
        return (acl_data*)ERR_PTR(-ENOMEM);
    int i = 0;
    // This walks the same attribute as the counting loop with the same macro, so i ends at
    // n_entries and stays inside the allocation.
    nla_for_each_nested(attr, info->attrs[NL80211_ATTR_MAC_ADDRS], tmp)
    {
        memcpy(acl->mac_addrs[i], nla_data(attr), ETH_ALEN);
        i++;
    }
    acl->n_acl_entries = n_entries;
    acl->acl_policy = acl_policy;
    return acl;
}

// Last resort for nl80211_start_ap when neither the request nor the interface names a channel:
// borrow the preset channel of the first AP or P2P GO interface on the same device that has one.
// Returns false, with params unchanged, when there is none.
bool nl80211_get_ap_channel(cfg80211_registered_device* rdev, ap_settings* params)
{
    // Protects the walk over wdev_list. The guard drops the lock on return, which nl80211_start_ap
    // needs because it takes devlist_mtx itself later on.
    mutex_guard g(&rdev->devlist_mtx);
    for (wireless_dev* wdev : list_entries(&rdev->wdev_list, &wireless_dev::list)) {
        if (wdev->iftype != NL80211_IFTYPE_AP && wdev->iftype != NL80211_IFTYPE_P2P_GO)
            continue;
        if (!wdev->preset_chandef.chan)
            continue;
        // Copied by value, so the result stays good after the lock is gone.
        params->chandef = wdev->preset_chandef;
        return true;
    }
    return false;
}

// Checks the two P2P power save attributes for nl80211_start_ap and nl80211_set_bss. An output is
// written only if its attribute is present and valid, so the caller's initial value survives
// otherwise.
int parse_p2p_settings(genl_info* info, int iftype, u32 features, u8* ctwindow, bool* opp_ps, bool signed_ct)
{
    if (info->attrs[NL80211_ATTR_P2P_CTWINDOW]) {
        if (iftype != NL80211_IFTYPE_P2P_GO)
            return -EINVAL;
        u8 v = nla_get_u8(info->attrs[NL80211_ATTR_P2P_CTWINDOW]);
        // Both forms accept 0 to 127 and refuse the rest: 128 is 0x80, which is -128 as s8 and
        // also above 127.
        if (signed_ct ? (s8)v < 0 : v > 127)
            return -EINVAL;
        // Zero switches the function off, so it is accepted even from a device without the
        // feature; only a nonzero value needs the feature bit.
        if (v && !(features & NL80211_FEATURE_P2P_GO_CTWIN))
            return -EINVAL;
        *ctwindow = v;
    }
    if (info->attrs[NL80211_ATTR_P2P_OPPPS]) {
        if (iftype != NL80211_IFTYPE_P2P_GO)
            return -EINVAL;
        u8 v = nla_get_u8(info->attrs[NL80211_ATTR_P2P_OPPPS]);
        if (v > 1)
            return -EINVAL;
        if (v && !(features & NL80211_FEATURE_P2P_GO_OPPPS))
            return -EINVAL;
        *opp_ps = v;
    }
    return 0;
}

// Turns the request's station flags into a mask of the flags it speaks for and a set of their
// values. Callers must have zeroed params, because with no flag attribute both fields are left as
// they are and because set bits are or'ed in. The result still needs the interface checks in the
// handlers' switch statements.
int parse_station_flags(genl_info* info, int iftype, station_parameters* params)
{
    nlattr* flags[8];
    // The mask and set form wins if both attributes are present, and the older nested form is then
    // ignored. Its mask comes from user space and can name flags that the fixed masks below would
    // not, which is why the callers check the mask again.
    if (info->attrs[NL80211_ATTR_STA_FLAGS2]) {
        auto* sta_flags = static_cast<nl80211_sta_flag_update*>(nla_data(info->attrs[NL80211_ATTR_STA_FLAGS2]));
        params->sta_flags_mask = sta_flags->mask;
        params->sta_flags_set = sta_flags->set;
        // Bit 0 stands for no flag, so a request that uses it in either word is malformed.
        if ((params->sta_flags_mask | params->sta_flags_set) & 1)
            return -EINVAL;
        return 0;
    }
    nlattr* nla = info->attrs[NL80211_ATTR_STA_FLAGS];
    if (!nla)
        return 0;
    if (nla_parse_nested(flags, 7, nla, sta_flags_policy))
        return -EINVAL;
    // The nested form can only list flags that are on, so the mask has to come from the interface
    // type. Any flag in the mask that is not listed counts as switched off.
    switch (iftype) {
    case NL80211_IFTYPE_AP:
    case NL80211_IFTYPE_AP_VLAN:
    case NL80211_IFTYPE_P2P_GO:
        // Bits 1 to 4: authorized, short preamble, WME and MFP. A request listing only authorized
        // and WME gives set 0x0a under this mask, so short preamble and MFP are turned off.
        params->sta_flags_mask = 0x1e;
        break;
    case NL80211_IFTYPE_STATION:
    case NL80211_IFTYPE_P2P_CLIENT:
        // Bits 1 and 6: authorized and TDLS peer.
        params->sta_flags_mask = 0x42;
        break;
    case NL80211_IFTYPE_MESH_POINT:
        params->sta_flags_mask = 0x32;
        // Bits 1, 4 and 5: authorized, MFP and authenticated.
        break;
    default:
        // Other types, ad hoc included, cannot use the nested form at all; they have to send the
        // mask and set form.
        return -EINVAL;
    }
    for (int flag = 1; flag <= 7; flag++) {
        if (!flags[flag])
            continue;
        // The associated flag is available only through the mask and set form.
        if (flag == 7)
            return -EINVAL;
        params->sta_flags_set |= 1u << flag;
    }
    return 0;
}

// Writes one nested rate block, used for both directions by nl80211_send_station. On false the
// nest is left open, so the caller must cancel the whole message instead of carrying on.
bool nl80211_put_sta_rate(sk_buff* msg, bitrate_info* info, int attr)
{
    nlattr* rate = nla_nest_start(msg, attr);
    if (!rate)
        return false;
    u32 bitrate = cfg80211_calculate_bitrate(info);
    // The older attribute is 16 bits wide, so a rate that does not fit is left out of it instead
    // of being cut. 65535 goes out in both attributes; 70000 becomes 0 here and goes out only in
    // the 32-bit one. A rate of 0 is sent in neither.
    u16 bitrate_compat = bitrate < (1u << 16) ? bitrate : 0;
    if (bitrate > 0 && nla_put_u32(msg, NL80211_RATE_INFO_BITRATE32, bitrate))
        return false;
    if (bitrate_compat > 0 && nla_put_u16(msg, NL80211_RATE_INFO_BITRATE, bitrate_compat))
        return false;
    // HT and VHT rates are exclusive, and HT is tested first. A rate with neither flag carries
    // just the bitrate attributes above.
    if (info->flags & RATE_INFO_FLAGS_MCS) {
        if (nla_put_u8(msg, NL80211_RATE_INFO_MCS, info->mcs))
            return false;
        if ((info->flags & RATE_INFO_FLAGS_40_MHZ_WIDTH) && nla_put_flag(msg, NL80211_RATE_INFO_40_MHZ_WIDTH))
            return false;
        if ((info->flags & RATE_INFO_FLAGS_SHORT_GI) && nla_put_flag(msg, NL80211_RATE_INFO_SHORT_GI))
            return false;
    } else if (info->flags & RATE_INFO_FLAGS_VHT_MCS) {
        if (nla_put_u8(msg, NL80211_RATE_INFO_VHT_MCS, info->mcs) ||
            nla_put_u8(msg, NL80211_RATE_INFO_VHT_NSS, info->nss))
            return false;
        if ((info->flags & RATE_INFO_FLAGS_40_MHZ_WIDTH) && nla_put_flag(msg, NL80211_RATE_INFO_40_MHZ_WIDTH))
            return false;
        if ((info->flags & RATE_INFO_FLAGS_80_MHZ_WIDTH) && nla_put_flag(msg, NL80211_RATE_INFO_80_MHZ_WIDTH))
            return false;
        if ((info->flags & RATE_INFO_FLAGS_80P80_MHZ_WIDTH) && nla_put_flag(msg, NL80211_RATE_INFO_80P80_MHZ_WIDTH))
            return false;
        if ((info->flags & RATE_INFO_FLAGS_160_MHZ_WIDTH) && nla_put_flag(msg, NL80211_RATE_INFO_160_MHZ_WIDTH))
            return false;
        if ((info->flags & RATE_INFO_FLAGS_SHORT_GI) && nla_put_flag(msg, NL80211_RATE_INFO_SHORT_GI))
            return false;
    }
    nla_nest_end(msg, rate);
    return true;
}

// Appends one mesh path to msg, for a single reply and for a dump alike. It returns a negative
// value when the message is full, after removing its partial entry, so entries already in a dump
// buffer stay intact.
int nl80211_send_mpath(sk_buff* msg, u32 portid, u32 seq, int flags, net_device* dev, u8* dst, u8* next_hop,
                       mpath_info* pinfo)
{
    void* hdr = nl80211hdr_put(msg, portid, seq, flags, NL80211_CMD_NEW_STATION);
    if (!hdr)
        return -1;
    if (nla_put_u32(msg, NL80211_ATTR_IFINDEX, dev->ifindex) || nla_put(msg, NL80211_ATTR_MAC, ETH_ALEN, dst) ||
        nla_put(msg, NL80211_ATTR_MPATH_NEXT_HOP, ETH_ALEN, next_hop) ||
        nla_put_u32(msg, NL80211_ATTR_GENERATION, pinfo->generation))
        goto nla_put_failure;
    {
        // The braces are needed: C++ does not let a goto jump forward past an initialised variable
        // that is still in scope at the label.
        nlattr* pinfoattr = nla_nest_start(msg, NL80211_ATTR_MPATH_INFO);
        if (!pinfoattr)
            goto nla_put_failure;
        // Filled bits and attribute numbers run in different orders after the fourth: bit 0x40
        // selects attribute 5, 0x10 selects 6 and 0x20 selects 7. A filled value of 0x41 thus
        // sends attributes 1 and 5. Values whose bit is clear are left out, not sent as zero.
        if (((pinfo->filled & 1) && nla_put_u32(msg, 1, pinfo->frame_qlen)) ||
            ((pinfo->filled & 2) && nla_put_u32(msg, 2, pinfo->sn)) ||
            ((pinfo->filled & 4) && nla_put_u32(msg, 3, pinfo->metric)) ||
            ((pinfo->filled & 8) && nla_put_u32(msg, 4, pinfo->exptime)) ||
            ((pinfo->filled & 0x40) && nla_put_u8(msg, 5, pinfo->flags)) ||
            ((pinfo->filled & 0x10) && nla_put_u32(msg, 6, pinfo->discovery_timeout)) ||
            ((pinfo->filled & 0x20) && nla_put_u8(msg, 7, pinfo->discovery_retries)))
            goto nla_put_failure;
        nla_nest_end(msg, pinfoattr);
    }
    return genlmsg_end(msg, hdr);
nla_put_failure:
    genlmsg_cancel(msg, hdr);
    return -EMSGSIZE;
}

// A range-checked mesh parameter: bit n-1 of the change mask.
template <typename T, typename G>
int mesh_param(nlattr** tb, int attr, T* field, long min, long max, G get, u32* mask)
{
    // An absent parameter is no error: the field keeps its value and its mask bit stays clear, so
    // callers can preload defaults.
    if (!tb[attr])
        return 0;
    long v = get(tb[attr]);
    // The range is tested on the wide value before the cast, since the field may be narrower: 257
    // stored in an 8-bit field would turn into 1 and look valid.
    if (v < min || v > max)
        return -EINVAL;
    *field = (T)v;
    // Attribute numbers start at 1, so number 20 sets bit 19, or 0x80000, and the highest, 27,
    // sets bit 26 and still fits in a u32.
    if (mask)
        *mask |= 1u << (attr - 1);
    return 0;
}

long get8(const nlattr* a) { return nla_get_u8(a); }
long get16(const nlattr* a) { return nla_get_u16(a); }
// Where long has 32 bits, a value above 0x7fffffff turns negative here. The parameters read
// through this getter have a minimum of 1, so such a value is still refused.
long get32(const nlattr* a) { return (long)nla_get_u32(a); }
long gets32(const nlattr* a) { return nla_get_s32(a); }

// Range-checks the nested mesh parameters and stores the ones present. On failure cfg may already
// hold some of the new values, so callers must drop it; mask_out is written only on success. A
// null mask_out is allowed for callers that want the values alone.
int nl80211_parse_mesh_config(genl_info* info, mesh_config* cfg, u32* mask_out)
{
    // One slot more than the highest parameter number, because the parser fills slots 0 to 27.
    nlattr* tb[28];
    u32 mask = 0;
    if (!info->attrs[NL80211_ATTR_MESH_CONFIG])
        return -EINVAL;
    if (nla_parse_nested(tb, 27, info->attrs[NL80211_ATTR_MESH_CONFIG], nl80211_meshconf_params_policy))
        return -EINVAL;
    // Each call gives 0 or -EINVAL, so or'ing the results stays zero only if they all succeed.
    // This saves a test after each line, at the price of going on past the first bad value.
    int e = 0;
    e |= mesh_param(tb, 1, &cfg->dot11MeshRetryTimeout, 1, 255, get16, &mask);
    e |= mesh_param(tb, 2, &cfg->dot11MeshConfirmTimeout, 1, 255, get16, &mask);
    e |= mesh_param(tb, 3, &cfg->dot11MeshHoldingTimeout, 1, 255, get16, &mask);
    e |= mesh_param(tb, 4, &cfg->dot11MeshMaxPeerLinks, 0, 255, get16, &mask);
    e |= mesh_param(tb, 5, &cfg->dot11MeshMaxRetries, 0, 16, get8, &mask);
    e |= mesh_param(tb, 6, &cfg->dot11MeshTTL, 1, 255, get8, &mask);
    e |= mesh_param(tb, 15, &cfg->element_ttl, 1, 255, get8, &mask);
    e |= mesh_param(tb, 7, &cfg->auto_open_plinks, 0, 1, get8, &mask);
    e |= mesh_param(tb, 21, &cfg->dot11MeshNbrOffsetMaxNeighbor, 1, 255, get32, &mask);
    e |= mesh_param(tb, 8, &cfg->dot11MeshHWMPmaxPREQretries, 0, 255, get8, &mask);
    e |= mesh_param(tb, 9, &cfg->path_refresh_time, 1, 65535, get32, &mask);
    e |= mesh_param(tb, 10, &cfg->min_discovery_timeout, 1, 65535, get16, &mask);
    e |= mesh_param(tb, 11, &cfg->dot11MeshHWMPactivePathTimeout, 1, 65535, get32, &mask);
    e |= mesh_param(tb, 12, &cfg->dot11MeshHWMPpreqMinInterval, 1, 65535, get16, &mask);
    e |= mesh_param(tb, 18, &cfg->dot11MeshHWMPperrMinInterval, 1, 65535, get16, &mask);
    e |= mesh_param(tb, 13, &cfg->dot11MeshHWMPnetDiameterTraversalTime, 1, 65535, get16, &mask);
    e |= mesh_param(tb, 14, &cfg->dot11MeshHWMPRootMode, 0, 4, get8, &mask);
    e |= mesh_param(tb, 16, &cfg->dot11MeshHWMPRannInterval, 1, 65535, get16, &mask);
    e |= mesh_param(tb, 17, &cfg->dot11MeshGateAnnouncementProtocol, 0, 1, get8, &mask);
    e |= mesh_param(tb, 19, &cfg->dot11MeshForwarding, 0, 1, get8, &mask);
    e |= mesh_param(tb, 20, &cfg->rssi_threshold, 1, 255, gets32, &mask);
    e |= mesh_param(tb, 22, &cfg->ht_opmode, 0, 16, get16, &mask);
    e |= mesh_param(tb, 23, &cfg->dot11MeshHWMPactivePathToRootTimeout, 1, 65535, get32, &mask);
    e |= mesh_param(tb, 24, &cfg->dot11MeshHWMProotInterval, 1, 65535, get16, &mask);
    e |= mesh_param(tb, 25, &cfg->dot11MeshHWMPconfirmationInterval, 1, 65535, get16, &mask);
    e |= mesh_param(tb, 26, &cfg->power_mode, 1, 3, get32, &mask);
    e |= mesh_param(tb, 27, &cfg->dot11MeshAwakeWindowDuration, 0, 65535, get16, &mask);
    if (e)
        return -EINVAL;
    if (mask_out)
        *mask_out = mask;
    return 0;
}

// Overrides the parts of setup that the request names. The sync, path selection, metric and
// element fields keep the caller's values when absent, which nl80211_join_mesh uses to keep its
// defaults.
int nl80211_parse_mesh_setup(genl_info* info, mesh_setup* setup)
{
    nlattr* tb[7];
    if (!info->attrs[NL80211_ATTR_MESH_SETUP])
        return -EINVAL;
    if (nla_parse_nested(tb, 6, info->attrs[NL80211_ATTR_MESH_SETUP], nl80211_mesh_setup_params_policy))
        return -EINVAL;
    // The attribute is a yes or no choice, not the stored value: 0 is stored as 1 and anything
    // else as 255. The next two fields work the same way.
    if (tb[6])
        setup->sync_method = nla_get_u8(tb[6]) ? 255 : 1;
    if (tb[1])
        setup->path_sel_proto = nla_get_u8(tb[1]) ? 255 : 1;
    if (tb[2])
        setup->path_metric = nla_get_u8(tb[2]) ? 255 : 1;
    if (tb[3]) {
        if (!is_valid_ie_attr(tb[3]))
            return -EINVAL;
        // Points into the request, so setup must not outlive it.
        setup->ie = static_cast<u8*>(nla_data(tb[3]));
        setup->ie_len = nla_len(tb[3]);
    }
    // Flag attributes: a non-null entry means true. Unlike the fields above, these two are
    // overwritten even when absent, so a default of true would not survive this call.
    setup->is_authenticated = tb[4];
    setup->is_secure = tb[5];
    return 0;
}

// Reads the nested WME block. The caller must have checked that the attribute exists, because it
// is handed to the parser without a test here, and must have zeroed params, since an absent member
// keeps its earlier value.
int parse_wme(genl_info* info, station_parameters* params)
{
    static const nla_policy* pol = nl80211_sta_wme_policy;
    nlattr* tb[3];
    int err = nla_parse_nested(tb, 2, info->attrs[NL80211_ATTR_STA_WME], pol);
    if (err)
        return err;
    if (tb[1])
        params->uapsd_queues = nla_get_u8(tb[1]);
    // Only the low four bits may be set: 0x0f passes and 0x10 is refused. The service period below
    // is held to two bits, 0 to 3.
    if (params->uapsd_queues & ~0xf)
        return -EINVAL;
    if (tb[2])
        params->max_sp = nla_get_u8(tb[2]);
    if (params->max_sp & ~0x3)
        return -EINVAL;
    // Set last, so the driver is told to apply the U-APSD values only once both have passed.
    params->sta_modify_mask |= STATION_PARAM_APPLY_UAPSD;
    return 0;
}

// Looks up the VLAN interface for a station. There are three outcomes: null if none was requested,
// an ERR_PTR on failure, or a device on which a reference is held and which the caller must
// release with dev_put.
net_device* get_vlan(genl_info* info, cfg80211_registered_device* rdev)
{
    nlattr* vlanattr = info->attrs[NL80211_ATTR_STA_VLAN];
    if (!vlanattr)
        return nullptr;
    net_device* v = dev_get_by_index(&init_net, nla_get_u32(vlanattr));
    if (!v)
        return (net_device*)ERR_PTR(-ENODEV);
    int ret;
    // The index can name any kind of interface, so ieee80211_ptr must be tested before it is read,
    // and the interface must belong to the same wiphy.
    if (!v->ieee80211_ptr || static_cast<wireless_dev*>(v->ieee80211_ptr)->wiphy != &rdev->wiphy) {
        ret = -EINVAL;
        goto error;
    }
    if (!netif_running(v)) {
        ret = -ENETDOWN;
        goto error;
    }
    return v;
error:
    // The lookup took a reference, so each failure after it has to come through here.
    dev_put(v);
    return (net_device*)ERR_PTR(ret);
}

}  // namespace

// Appends one station to msg, for nl80211_get_station and for the dump. Only values whose filled
// bit is set are sent, so a reader can tell an unknown value from zero. When space runs out the
// partial entry is cancelled and a negative value returned.
int nl80211_send_station(sk_buff* msg, u32 portid, u32 seq, int flags, cfg80211_registered_device* rdev,
                         net_device* dev, const u8* mac_addr, station_info* sinfo)
{
    void* hdr = nl80211hdr_put(msg, portid, seq, flags, NL80211_CMD_NEW_STATION);
    if (!hdr)
        return -1;
    u32 f = sinfo->filled;
    if (nla_put_u32(msg, NL80211_ATTR_IFINDEX, dev->ifindex) || nla_put(msg, NL80211_ATTR_MAC, ETH_ALEN, mac_addr) ||
        nla_put_u32(msg, NL80211_ATTR_GENERATION, sinfo->generation))
        goto nla_put_failure;
    {
        nlattr* sinfoattr = nla_nest_start(msg, NL80211_ATTR_STA_INFO);
        if (!sinfoattr)
            goto nla_put_failure;
        // Signal values are sent only if the device reports them in mBm. Otherwise they are
        // silently left out, even when the filled bits are set.
        bool mbm = rdev->wiphy.signal_type == CFG80211_SIGNAL_TYPE_MBM;
        // Byte counters can go out twice. The 32-bit attribute takes the low half, so a count of
        // 0x100000005 appears there as 5, while the 64-bit one has it in full and is sent only if
        // the driver marked the counter as 64-bit. The short-circuit chain stops at the first put
        // that fails.
        if (((f & STATION_INFO_CONNECTED_TIME) &&
             nla_put_u32(msg, NL80211_STA_INFO_CONNECTED_TIME, sinfo->connected_time)) ||
            ((f & STATION_INFO_INACTIVE_TIME) && nla_put_u32(msg, NL80211_STA_INFO_INACTIVE_TIME, sinfo->inactive_time)) ||
            ((f & (STATION_INFO_RX_BYTES | STATION_INFO_RX_BYTES64)) &&
             nla_put_u32(msg, NL80211_STA_INFO_RX_BYTES, (u32)sinfo->rx_bytes)) ||
            ((f & (STATION_INFO_TX_BYTES | STATION_INFO_TX_BYTES64)) &&
             nla_put_u32(msg, NL80211_STA_INFO_TX_BYTES, (u32)sinfo->tx_bytes)) ||
            ((f & STATION_INFO_RX_BYTES64) && nla_put_u64(msg, NL80211_STA_INFO_RX_BYTES64, sinfo->rx_bytes)) ||
            ((f & STATION_INFO_TX_BYTES64) && nla_put_u64(msg, NL80211_STA_INFO_TX_BYTES64, sinfo->tx_bytes)) ||
            ((f & STATION_INFO_LLID) && nla_put_u16(msg, NL80211_STA_INFO_LLID, sinfo->llid)) ||
            ((f & STATION_INFO_PLID) && nla_put_u16(msg, NL80211_STA_INFO_PLID, sinfo->plid)) ||
            ((f & STATION_INFO_PLINK_STATE) && nla_put_u8(msg, NL80211_STA_INFO_PLINK_STATE, sinfo->plink_state)) ||
            ((f & STATION_INFO_SIGNAL) && mbm && nla_put_u8(msg, NL80211_STA_INFO_SIGNAL, sinfo->signal)) ||
            ((f & STATION_INFO_SIGNAL_AVG) && mbm && nla_put_u8(msg, NL80211_STA_INFO_SIGNAL_AVG, sinfo->signal_avg)))
            goto nla_put_failure;
        if ((f & STATION_INFO_TX_BITRATE) && !nl80211_put_sta_rate(msg, &sinfo->txrate, NL80211_STA_INFO_TX_BITRATE))
            goto nla_put_failure;
        if ((f & STATION_INFO_RX_BITRATE) && !nl80211_put_sta_rate(msg, &sinfo->rxrate, NL80211_STA_INFO_RX_BITRATE))
            goto nla_put_failure;
        if (((f & STATION_INFO_RX_PACKETS) && nla_put_u32(msg, NL80211_STA_INFO_RX_PACKETS, sinfo->rx_packets)) ||
            ((f & STATION_INFO_TX_PACKETS) && nla_put_u32(msg, NL80211_STA_INFO_TX_PACKETS, sinfo->tx_packets)) ||
            ((f & STATION_INFO_TX_RETRIES) && nla_put_u32(msg, NL80211_STA_INFO_TX_RETRIES, sinfo->tx_retries)) ||
            ((f & STATION_INFO_TX_FAILED) && nla_put_u32(msg, NL80211_STA_INFO_TX_FAILED, sinfo->tx_failed)) ||
            ((f & STATION_INFO_BEACON_LOSS_COUNT) &&
             nla_put_u32(msg, NL80211_STA_INFO_BEACON_LOSS, sinfo->beacon_loss_count)) ||
            ((f & STATION_INFO_LOCAL_PM) && nla_put_u32(msg, NL80211_STA_INFO_LOCAL_PM, sinfo->local_pm)) ||
            ((f & STATION_INFO_PEER_PM) && nla_put_u32(msg, NL80211_STA_INFO_PEER_PM, sinfo->peer_pm)) ||
            ((f & STATION_INFO_NONPEER_PM) && nla_put_u32(msg, NL80211_STA_INFO_NONPEER_PM, sinfo->nonpeer_pm)))
            goto nla_put_failure;
        if (f & STATION_INFO_BSS_PARAM) {
            nlattr* bss_param = nla_nest_start(msg, NL80211_STA_INFO_BSS_PARAM);
            if (!bss_param)
                goto nla_put_failure;
            // The flag bits 1, 2 and 4 map to attributes 1, 2 and 3, which are present or absent.
            // The DTIM period and beacon interval go out whenever the block does.
            if (((sinfo->bss_param.flags & 1) && nla_put_flag(msg, 1)) ||
                ((sinfo->bss_param.flags & 2) && nla_put_flag(msg, 2)) ||
                ((sinfo->bss_param.flags & 4) && nla_put_flag(msg, 3)) ||
                nla_put_u8(msg, 4, sinfo->bss_param.dtim_period) ||
                nla_put_u16(msg, 5, sinfo->bss_param.beacon_interval))
                goto nla_put_failure;
            nla_nest_end(msg, bss_param);
        }
        if ((f & STATION_INFO_STA_FLAGS) &&
            nla_put(msg, NL80211_STA_INFO_STA_FLAGS, sizeof(nl80211_sta_flag_update), &sinfo->sta_flags))
            goto nla_put_failure;
        if ((f & STATION_INFO_T_OFFSET) && nla_put_u64(msg, NL80211_STA_INFO_T_OFFSET, sinfo->t_offset))
            goto nla_put_failure;
        nla_nest_end(msg, sinfoattr);
    }
    // The association request elements sit at the top level of the message, after the station
    // block has been closed.
    if ((f & STATION_INFO_ASSOC_REQ_IES) &&
        nla_put(msg, NL80211_ATTR_IE, sinfo->assoc_req_ies_len, sinfo->assoc_req_ies))
        goto nla_put_failure;
    return genlmsg_end(msg, hdr);
nla_put_failure:
    // Trims the message back to where this station began, so a dump can still deliver the stations
    // that did fit.
    genlmsg_cancel(msg, hdr);
    return -EMSGSIZE;
}

// Starts an access point: checks the whole request, settles the channel, asks whether it may be
// used, then calls the driver. The state in wdev is changed only after the driver has succeeded,
// so a failed start can simply be tried again.
NL80211_HANDLER(nl80211_start_ap)
{
    (void)skb;
    cfg80211_registered_device* rdev = rdev_of(info);
    net_device* dev = netdev_of(info);
    wireless_dev* wdev = wdev_of(dev);
    ap_settings params;
    int err;
    u8 radar_detect_width = 0;

    // The null test comes first because the interface type is read through the same pointer.
    if (dev->ieee80211_ptr == nullptr ||
        (wdev->iftype != NL80211_IFTYPE_AP && wdev->iftype != NL80211_IFTYPE_P2P_GO) || !rdev->ops->start_ap)
        return -EOPNOTSUPP;
    // A nonzero beacon interval is the mark of a running access point. It is set at the end of
    // this function, and nl80211_set_beacon and nl80211_set_mac_acl require it.
    if (wdev->beacon_interval)
        return -EALREADY;

    memset(&params, 0, sizeof(params));
    // The head is demanded here because nl80211_parse_beacon by itself would be content with a
    // tail alone.
    if (!info->attrs[NL80211_ATTR_BEACON_INTERVAL] || !info->attrs[NL80211_ATTR_DTIM_PERIOD] ||
        !info->attrs[NL80211_ATTR_BEACON_HEAD])
        return -EINVAL;
    err = nl80211_parse_beacon(info, &params.beacon);
    if (err)
        return err;
    params.beacon_interval = nla_get_u32(info->attrs[NL80211_ATTR_BEACON_INTERVAL]);
    params.dtim_period = nla_get_u32(info->attrs[NL80211_ATTR_DTIM_PERIOD]);
    err = cfg80211_validate_beacon_int(rdev, params.beacon_interval);
    if (err)
        return err;

    if (info->attrs[NL80211_ATTR_SSID]) {
        params.ssid = static_cast<u8*>(nla_data(info->attrs[NL80211_ATTR_SSID]));
        params.ssid_len = nla_len(info->attrs[NL80211_ATTR_SSID]);
        // The length limit also protects the memcpy into wdev->ssid after the start. Leaving the
        // SSID out is allowed, while sending an empty one is not.
        if (params.ssid_len == 0 || params.ssid_len > IEEE80211_MAX_SSID_LEN)
            return -EINVAL;
    }
    if (info->attrs[NL80211_ATTR_HIDDEN_SSID]) {
        params.hidden_ssid = nla_get_u32(info->attrs[NL80211_ATTR_HIDDEN_SSID]);
        if (params.hidden_ssid > 2)
            return -EINVAL;
    }
    params.privacy = !!info->attrs[NL80211_ATTR_PRIVACY];
    if (info->attrs[NL80211_ATTR_AUTH_TYPE]) {
        params.auth_type = nla_get_u32(info->attrs[NL80211_ATTR_AUTH_TYPE]);
        if (params.auth_type > NL80211_AUTHTYPE_NETWORK_EAP)
            return -EINVAL;
    } else {
        params.auth_type = NL80211_AUTHTYPE_AUTOMATIC;
    }
    err = nl80211_crypto_settings(rdev, info, &params.crypto, NL80211_MAX_NR_CIPHER_SUITES);
    if (err)
        return err;

    if (info->attrs[NL80211_ATTR_INACTIVITY_TIMEOUT]) {
        // The timeout is refused instead of ignored when the device has no inactivity timer, so
        // user space does not count on a timer that never runs.
        if (!(rdev->wiphy.features & NL80211_FEATURE_INACTIVITY_TIMER))
            return -EOPNOTSUPP;
        params.inactivity_timeout = nla_get_u16(info->attrs[NL80211_ATTR_INACTIVITY_TIMEOUT]);
    }
    err = parse_p2p_settings(info, wdev->iftype, rdev->wiphy.features, &params.p2p_ctwindow, &params.p2p_opp_ps,
                             false);
    if (err)
        return err;

    // The channel is taken from the request if it gives a frequency, else from this interface's
    // preset, else from another AP interface on the device. Without one of these there is nothing
    // to start on.
    if (info->attrs[NL80211_ATTR_WIPHY_FREQ]) {
        err = nl80211_parse_chandef(rdev, info, &params.chandef);
        if (err)
            return err;
    } else if (wdev->preset_chandef.chan) {
        params.chandef = wdev->preset_chandef;
    } else if (!nl80211_get_ap_channel(rdev, &params)) {
        return -EINVAL;
    }

    if (!cfg80211_reg_can_beacon(&rdev->wiphy, &params.chandef))
        return -EINVAL;
    // The result has three meanings: negative is an error, zero means no radar detection is
    // needed, and positive means it is. Hence the two separate tests.
    err = cfg80211_chandef_dfs_required(wdev->wiphy, &params.chandef);
    if (err < 0)
        return err;
    if (err) {
        // Turns the width's enum value into a single bit, so that a set of widths fits in one
        // mask: a width value of 3 gives 0x08.
        radar_detect_width = 1 << params.chandef.width;
        params.radar_required = true;
    }

    // cfg80211_can_use_iftype_chan is called under devlist_mtx, and the lock is released before
    // the error is looked at, so both outcomes leave it free.
    mutex_lock(&rdev->devlist_mtx);
    err = cfg80211_can_use_iftype_chan(rdev, wdev, wdev->iftype, params.chandef.chan, CHAN_MODE_SHARED,
                                       radar_detect_width);
    mutex_unlock(&rdev->devlist_mtx);
    if (err)
        return err;

    // Built after the other checks, so that none of the earlier returns has a list to free. It
    // stays null when no policy was sent, and kfree accepts null.
    acl_data* acl = nullptr;
    if (info->attrs[NL80211_ATTR_ACL_POLICY]) {
        acl = parse_acl_data(&rdev->wiphy, info);
        if (IS_ERR(acl))
            return PTR_ERR(acl);
        params.acl = acl;
    }

    err = rdev->ops->start_ap(&rdev->wiphy, dev, &params);
    if (!err) {
        // Remembers the channel actually used, so it becomes the preset for the next start and can
        // be borrowed by other interfaces through nl80211_get_ap_channel.
        wdev->preset_chandef = params.chandef;
        wdev->beacon_interval = params.beacon_interval;
        wdev->channel = params.chandef.chan;
        wdev->ssid_len = params.ssid_len;
        memcpy(wdev->ssid, params.ssid, params.ssid_len);
    }
    // Freed on success as well, so the driver must have taken what it needs from the list before
    // start_ap returned.
    kfree(acl);
    return err;
}

NL80211_HANDLER(nl80211_set_beacon)
{
    (void)skb;
    cfg80211_registered_device* rdev = rdev_of(info);
    net_device* dev = netdev_of(info);
    wireless_dev* wdev = wdev_of(dev);
    beacon_data params;
    if (wdev->iftype != NL80211_IFTYPE_AP && wdev->iftype != NL80211_IFTYPE_P2P_GO)
        return -EOPNOTSUPP;
    if (!rdev->ops->change_beacon)
        return -EOPNOTSUPP;
    // A beacon can only be changed while the access point is running; before that there is no
    // interval set.
    if (!wdev->beacon_interval)
        return -EINVAL;
    int err = nl80211_parse_beacon(info, &params);
    if (err)
        return err;
    return rdev->ops->change_beacon(&rdev->wiphy, dev, &params);
}

NL80211_HANDLER(nl80211_stop_ap)
{
    (void)skb;
    return cfg80211_stop_ap(rdev_of(info), netdev_of(info));
}

NL80211_HANDLER(nl80211_set_bss)
{
    (void)skb;
    cfg80211_registered_device* rdev = rdev_of(info);
    net_device* dev = netdev_of(info);
    wireless_dev* wdev = wdev_of(dev);
    bss_parameters params;
    memset(&params, 0, sizeof(params));
    // -1 marks a setting the request did not mention. Zero cannot do that job, because for these
    // settings it is a real value meaning off.
    params.use_cts_prot = -1;
    params.use_short_preamble = -1;
    params.use_short_slot_time = -1;
    params.ap_isolate = -1;
    params.ht_opmode = -1;
    params.p2p_ctwindow = -1;
    params.p2p_opp_ps = -1;

    if (info->attrs[NL80211_ATTR_BSS_CTS_PROT])
        params.use_cts_prot = nla_get_u8(info->attrs[NL80211_ATTR_BSS_CTS_PROT]);
    if (info->attrs[NL80211_ATTR_BSS_SHORT_PREAMBLE])
        params.use_short_preamble = nla_get_u8(info->attrs[NL80211_ATTR_BSS_SHORT_PREAMBLE]);
    if (info->attrs[NL80211_ATTR_BSS_SHORT_SLOT_TIME])
        params.use_short_slot_time = nla_get_u8(info->attrs[NL80211_ATTR_BSS_SHORT_SLOT_TIME]);
    if (info->attrs[NL80211_ATTR_BSS_BASIC_RATES]) {
        params.basic_rates = static_cast<u8*>(nla_data(info->attrs[NL80211_ATTR_BSS_BASIC_RATES]));
        params.basic_rates_len = nla_len(info->attrs[NL80211_ATTR_BSS_BASIC_RATES]);
    }
    // Folds any nonzero byte to 1, so the field holds only -1, 0 or 1.
    if (info->attrs[NL80211_ATTR_AP_ISOLATE])
        params.ap_isolate = !!nla_get_u8(info->attrs[NL80211_ATTR_AP_ISOLATE]);
    if (info->attrs[NL80211_ATTR_BSS_HT_OPMODE])
        params.ht_opmode = nla_get_u16(info->attrs[NL80211_ATTR_BSS_HT_OPMODE]);

    // Parsed into locals because the helper writes a u8 and a bool, neither of which can carry the
    // -1 marker. The values are copied over below only if their attributes were present.
    u8 ct = 0;
    bool opp = false;
    int err = parse_p2p_settings(info, wdev->iftype, rdev->wiphy.features, &ct, &opp, true);
    if (err)
        return err;
    if (info->attrs[NL80211_ATTR_P2P_CTWINDOW])
        params.p2p_ctwindow = ct;
    if (info->attrs[NL80211_ATTR_P2P_OPPPS])
        params.p2p_opp_ps = opp;

    // These checks follow the parsing, so a P2P attribute on another interface type gives -EINVAL
    // from the helper and not -EOPNOTSUPP from here.
    if (!rdev->ops->change_bss)
        return -EOPNOTSUPP;
    if (wdev->iftype != NL80211_IFTYPE_AP && wdev->iftype != NL80211_IFTYPE_P2P_GO)
        return -EOPNOTSUPP;
    return rdev->ops->change_bss(&rdev->wiphy, dev, &params);
}

NL80211_HANDLER(nl80211_set_mac_acl)
{
    (void)skb;
    cfg80211_registered_device* rdev = rdev_of(info);
    net_device* dev = netdev_of(info);
    wireless_dev* wdev = wdev_of(dev);
    if (wdev->iftype != NL80211_IFTYPE_AP && wdev->iftype != NL80211_IFTYPE_P2P_GO)
        return -EOPNOTSUPP;
    // The list applies to a running access point; one that is about to start gets its list through
    // nl80211_start_ap instead.
    if (!wdev->beacon_interval)
        return -EINVAL;
    acl_data* acl = parse_acl_data(&rdev->wiphy, info);
    if (IS_ERR(acl))
        return PTR_ERR(acl);
    // The list is built before the operation is known to exist, so both outcomes must reach the
    // kfree below. The driver may not keep the pointer after the call.
    int err = rdev->ops->set_mac_acl ? rdev->ops->set_mac_acl(&rdev->wiphy, dev, acl) : -EOPNOTSUPP;
    kfree(acl);
    return err;
}

NL80211_HANDLER(nl80211_get_station)
{
    (void)skb;
    cfg80211_registered_device* rdev = rdev_of(info);
    net_device* dev = netdev_of(info);
    station_info sinfo;
    // Clears filled as well, so values the driver does not supply are not sent.
    memset(&sinfo, 0, sizeof(sinfo));
    if (!info->attrs[NL80211_ATTR_MAC])
        return -EINVAL;
    u8* mac_addr = static_cast<u8*>(nla_data(info->attrs[NL80211_ATTR_MAC]));
    if (!rdev->ops->get_station)
        return -EOPNOTSUPP;
    int err = rdev->ops->get_station(&rdev->wiphy, dev, mac_addr, &sinfo);
    if (err)
        return err;
    sk_buff* msg = nlmsg_new_exact(NL80211_MSG_SIZE, GFP_KERNEL);
    if (!msg)
        return -ENOMEM;
    if (nl80211_send_station(msg, info->snd_portid, info->snd_seq, 0, rdev, dev, mac_addr, &sinfo) < 0) {
        // The message is still owned here when filling it fails. Once it goes to genlmsg_reply it
        // is consumed, and must not be freed again whatever that call returns.
        nlmsg_free(msg);
        return -ENOBUFS;
    }
    return genlmsg_reply(msg, info);
}

// Sends the station table over as many calls as it takes. cb->args[1] holds the index of the next
// station between calls, and the buffer is filled until a station no longer fits or the driver
// reports the end.
NL80211_DUMPER(nl80211_dump_station)
{
    cfg80211_registered_device* dev;
    net_device* netdev;
    station_info sinfo;
    u8 mac_addr[ETH_ALEN];
    int sta_idx = cb->args[1];
    int err = nl80211_prepare_netdev_dump(skb, cb, &dev, &netdev);
    if (err)
        return err;
    // Once the prepare call has succeeded, every way out must pass nl80211_finish_netdev_dump, so
    // errors jump to the label instead of returning.
    if (!dev->ops->dump_station) {
        err = -EOPNOTSUPP;
        goto out_err;
    }
    for (;;) {
        // Cleared for every station, or filled bits and values of the previous one would leak into
        // the next.
        memset(&sinfo, 0, sizeof(sinfo));
        err = dev->ops->dump_station(&dev->wiphy, netdev, sta_idx, mac_addr, &sinfo);
        // The driver's way of saying that no station has this index. It is the normal end and
        // falls through to save the position.
        if (err == -ENOENT)
            break;
        if (err)
            goto out_err;
        if (nl80211_send_station(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLM_F_MULTI_FLAG, dev, netdev,
                                 mac_addr, &sinfo) < 0)
            goto out;
        // Advanced only after the station was written in full, so one that did not fit is fetched
        // again and sent first in the next buffer.
        sta_idx++;
    }
out:
    cb->args[1] = sta_idx;
    // A positive length makes netlink call the dump again; an empty buffer ends it. With three
    // stations that fit together, the first call returns their size and the next finds nothing at
    // index 3 and returns 0.
    err = skb->len;
out_err:
    nl80211_finish_netdev_dump(dev);
    return err;
}

// Changes an existing station. Attributes are gathered first, whatever the interface, then the
// switch refuses those that make no sense for the interface type, and only then is the driver
// called.
NL80211_HANDLER(nl80211_set_station)
{
    (void)skb;
    cfg80211_registered_device* rdev = rdev_of(info);
    net_device* dev = netdev_of(info);
    wireless_dev* wdev = wdev_of(dev);
    station_parameters params;
    memset(&params, 0, sizeof(params));
    // Markers for not given, needed because zero could be taken for a real listen interval or link
    // state.
    params.listen_interval = -1;
    params.plink_state = 0xff;

    // The association ID is given when a station is added and cannot be changed here; the same
    // holds for the listen interval below. nl80211_new_station requires both.
    if (info->attrs[NL80211_ATTR_STA_AID])
        return -EINVAL;
    if (!info->attrs[NL80211_ATTR_MAC])
        return -EINVAL;
    u8* mac_addr = static_cast<u8*>(nla_data(info->attrs[NL80211_ATTR_MAC]));

    if (info->attrs[NL80211_ATTR_STA_SUPPORTED_RATES]) {
        params.supported_rates = static_cast<u8*>(nla_data(info->attrs[NL80211_ATTR_STA_SUPPORTED_RATES]));
        params.supported_rates_len = nla_len(info->attrs[NL80211_ATTR_STA_SUPPORTED_RATES]);
    }
    if (info->attrs[NL80211_ATTR_STA_CAPABILITY]) {
        params.capability = nla_get_u16(info->attrs[NL80211_ATTR_STA_CAPABILITY]);
        // Records that the capability was sent, since a value of 0 is valid. The switch below
        // tests this bit and not the value.
        params.sta_modify_mask |= STATION_PARAM_APPLY_CAPABILITY;
    }
    if (info->attrs[NL80211_ATTR_STA_EXT_CAPABILITY]) {
        params.ext_capab = static_cast<u8*>(nla_data(info->attrs[NL80211_ATTR_STA_EXT_CAPABILITY]));
        params.ext_capab_len = nla_len(info->attrs[NL80211_ATTR_STA_EXT_CAPABILITY]);
    }
    if (info->attrs[NL80211_ATTR_STA_LISTEN_INTERVAL])
        return -EINVAL;
    if (!rdev->ops->change_station)
        return -EOPNOTSUPP;
    if (parse_station_flags(info, wdev->iftype, &params))
        return -EINVAL;
    if (info->attrs[NL80211_ATTR_STA_PLINK_ACTION])
        params.plink_action = nla_get_u8(info->attrs[NL80211_ATTR_STA_PLINK_ACTION]);
    if (info->attrs[NL80211_ATTR_STA_PLINK_STATE])
        params.plink_state = nla_get_u8(info->attrs[NL80211_ATTR_STA_PLINK_STATE]);
    if (info->attrs[NL80211_ATTR_LOCAL_MESH_POWER_MODE]) {
        u32 pm = nla_get_u32(info->attrs[NL80211_ATTR_LOCAL_MESH_POWER_MODE]);
        // Valid modes start at 1, so the tests below can read a zero local_pm as not given.
        if (pm < 1 || pm > 3)
            return -EINVAL;
        params.local_pm = pm;
    }

    int err;
    switch (wdev->iftype) {
    case NL80211_IFTYPE_AP:
    case NL80211_IFTYPE_AP_VLAN:
    case NL80211_IFTYPE_P2P_GO:
        if (params.plink_action)
            return -EINVAL;
        if (params.sta_flags_set & (1u << STA_FLAG_TDLS_PEER))
            return -EINVAL;
        if (params.local_pm)
            return -EINVAL;
        // Allows bits 1 to 7. This and the following mask tests matter chiefly for the mask and
        // set form of the flags, where user space picks the mask.
        if (params.sta_flags_mask & ~0xfeu)
            return -EINVAL;
        // Authentication and association can be changed separately only on devices that track the
        // full client state.
        if (!(rdev->wiphy.features & NL80211_FEATURE_FULL_AP_CLIENT_STATE) &&
            (params.sta_flags_mask & ((1u << STA_FLAG_AUTHENTICATED) | (1u << STA_FLAG_ASSOCIATED))))
            return -EINVAL;
        // Rates and capabilities of a client are accepted when it is added, not afterwards.
        if (params.supported_rates || params.sta_modify_mask & STATION_PARAM_APPLY_CAPABILITY || params.ext_capab ||
            info->attrs[NL80211_ATTR_HT_CAPABILITY] || info->attrs[NL80211_ATTR_VHT_CAPABILITY])
            return -EINVAL;
        params.sta_flags_mask &= ~(1u << STA_FLAG_TDLS_PEER);
        // Kept as the last step that can fail in this case: get_vlan takes a reference, and a
        // later return would have to release it.
        params.vlan = get_vlan(info, rdev);
        if (IS_ERR(params.vlan))
            return PTR_ERR(params.vlan);
        break;
    case NL80211_IFTYPE_P2P_CLIENT:
    case NL80211_IFTYPE_STATION:
        // Must come before the mask test below. The nested flag form gives a mask of 0x42 here;
        // without bit 6 it is 0x02, which passes, while the untouched mask would always be
        // refused.
        params.sta_flags_mask &= ~(1u << STA_FLAG_TDLS_PEER);
        if (info->attrs[NL80211_ATTR_HT_CAPABILITY])
            params.ht_capa = static_cast<u8*>(nla_data(info->attrs[NL80211_ATTR_HT_CAPABILITY]));
        if (info->attrs[NL80211_ATTR_VHT_CAPABILITY])
            params.vht_capa = static_cast<u8*>(nla_data(info->attrs[NL80211_ATTR_VHT_CAPABILITY]));
        if (info->attrs[NL80211_ATTR_STA_WME]) {
            err = parse_wme(info, &params);
            if (err)
                return err;
        }
        if (params.plink_action)
            return -EINVAL;
        if (params.sta_flags_mask & ~((1u << STA_FLAG_AUTHORIZED) | (1u << STA_FLAG_WME)))
            return -EINVAL;
        if (params.local_pm)
            return -EINVAL;
        break;
    case NL80211_IFTYPE_ADHOC:
        if (params.plink_action || params.local_pm || info->attrs[NL80211_ATTR_HT_CAPABILITY] ||
            info->attrs[NL80211_ATTR_VHT_CAPABILITY])
            return -EINVAL;
        // The nested flag form has already been refused for ad hoc by parse_station_flags, so a
        // nonzero mask here came from the mask and set form.
        if (params.sta_flags_mask & ~(1u << STA_FLAG_AUTHORIZED))
            return -EINVAL;
        break;
    case NL80211_IFTYPE_MESH_POINT:
        if (params.supported_rates || params.sta_modify_mask & STATION_PARAM_APPLY_CAPABILITY || params.ext_capab ||
            info->attrs[NL80211_ATTR_HT_CAPABILITY] || info->attrs[NL80211_ATTR_VHT_CAPABILITY])
            return -EINVAL;
        // The three allowed bits add up to 0x32, exactly the mask parse_station_flags assigns to
        // mesh points, so the nested form always passes this test.
        if (params.sta_flags_mask &
            ~((1u << STA_FLAG_AUTHENTICATED) | (1u << STA_FLAG_MFP) | (1u << STA_FLAG_AUTHORIZED)))
            return -EINVAL;
        break;
    default:
        return -EOPNOTSUPP;
    }
    (void)STA_FLAG_SHORT_PREAMBLE;

    err = rdev->ops->change_station(&rdev->wiphy, dev, mac_addr, &params);
    // Releases the reference from get_vlan whether or not the driver succeeded. For the interface
    // types that never look up a VLAN the pointer is still null from the memset.
    if (params.vlan)
        dev_put(params.vlan);
    return err;
}

// Adds a station. Unlike nl80211_set_station it demands the address, listen interval, rates and
// association ID up front, and supports only mesh point, station and the AP types. On a station
// interface the new entry must be a TDLS peer.
NL80211_HANDLER(nl80211_new_station)
{
    (void)skb;
    cfg80211_registered_device* rdev = rdev_of(info);
    net_device* dev = netdev_of(info);
    wireless_dev* wdev = wdev_of(dev);
    station_parameters params;
    int err;
    memset(&params, 0, sizeof(params));

    if (!info->attrs[NL80211_ATTR_MAC] || !info->attrs[NL80211_ATTR_STA_LISTEN_INTERVAL] ||
        !info->attrs[NL80211_ATTR_STA_SUPPORTED_RATES] || !info->attrs[NL80211_ATTR_STA_AID])
        return -EINVAL;
    u8* mac_addr = static_cast<u8*>(nla_data(info->attrs[NL80211_ATTR_MAC]));
    params.supported_rates = static_cast<u8*>(nla_data(info->attrs[NL80211_ATTR_STA_SUPPORTED_RATES]));
    params.supported_rates_len = nla_len(info->attrs[NL80211_ATTR_STA_SUPPORTED_RATES]);
    params.listen_interval = nla_get_u16(info->attrs[NL80211_ATTR_STA_LISTEN_INTERVAL]);
    params.aid = nla_get_u16(info->attrs[NL80211_ATTR_STA_AID]);
    // Valid association IDs run from 1 to 2007, so 0 and 2008 are both refused.
    if (!params.aid || params.aid > 2007)
        return -EINVAL;
    if (info->attrs[NL80211_ATTR_STA_CAPABILITY]) {
        params.capability = nla_get_u16(info->attrs[NL80211_ATTR_STA_CAPABILITY]);
        params.sta_modify_mask |= STATION_PARAM_APPLY_CAPABILITY;
    }
    if (info->attrs[NL80211_ATTR_STA_EXT_CAPABILITY]) {
        params.ext_capab = static_cast<u8*>(nla_data(info->attrs[NL80211_ATTR_STA_EXT_CAPABILITY]));
        params.ext_capab_len = nla_len(info->attrs[NL80211_ATTR_STA_EXT_CAPABILITY]);
    }
    if (info->attrs[NL80211_ATTR_HT_CAPABILITY])
        params.ht_capa = static_cast<u8*>(nla_data(info->attrs[NL80211_ATTR_HT_CAPABILITY]));
    if (info->attrs[NL80211_ATTR_VHT_CAPABILITY])
        params.vht_capa = static_cast<u8*>(nla_data(info->attrs[NL80211_ATTR_VHT_CAPABILITY]));
    if (info->attrs[NL80211_ATTR_STA_PLINK_ACTION])
        params.plink_action = nla_get_u8(info->attrs[NL80211_ATTR_STA_PLINK_ACTION]);

    if (!rdev->ops->add_station)
        return -EOPNOTSUPP;
    if (parse_station_flags(info, wdev->iftype, &params))
        return -EINVAL;

    switch (wdev->iftype) {
    case NL80211_IFTYPE_MESH_POINT:
        if (params.sta_flags_mask & (1u << STA_FLAG_ASSOCIATED))
            return -EINVAL;
        if (params.sta_flags_set & (1u << STA_FLAG_TDLS_PEER))
            return -EINVAL;
        break;
    case NL80211_IFTYPE_STATION:
        if (params.sta_flags_mask & (1u << STA_FLAG_ASSOCIATED))
            return -EINVAL;
        // A station interface adds other stations only as direct TDLS peers, and the device must
        // support both TDLS and having its setup done from outside, as tested next.
        if (!(params.sta_flags_set & (1u << STA_FLAG_TDLS_PEER)))
            return -EINVAL;
        if (!(rdev->wiphy.flags & WIPHY_FLAG_SUPPORTS_TDLS) || !(rdev->wiphy.flags & WIPHY_FLAG_TDLS_EXTERNAL_SETUP))
            return -EOPNOTSUPP;
        break;
    case NL80211_IFTYPE_AP:
    case NL80211_IFTYPE_AP_VLAN:
    case NL80211_IFTYPE_P2P_GO:
        // The WME block is read only if the device supports U-APSD in AP mode and the station is
        // flagged as WME. In other cases it is ignored without an error, and the U-APSD bit in
        // sta_modify_mask stays clear.
        if ((rdev->wiphy.flags & WIPHY_FLAG_AP_UAPSD) && (params.sta_flags_set & (1u << STA_FLAG_WME)) &&
            info->attrs[NL80211_ATTR_STA_WME]) {
            err = parse_wme(info, &params);
            if (err)
                return err;
        }
        if (params.sta_flags_set & (1u << STA_FLAG_TDLS_PEER))
            return -EINVAL;
        if (!(rdev->wiphy.features & NL80211_FEATURE_FULL_AP_CLIENT_STATE) &&
            (params.sta_flags_mask & ((1u << STA_FLAG_AUTHENTICATED) | (1u << STA_FLAG_ASSOCIATED))))
            return -EINVAL;
        params.sta_flags_mask &= ~(1u << STA_FLAG_TDLS_PEER);
        // Looked up after the WME block and flags have passed, so those error returns hold no
        // device reference.
        params.vlan = get_vlan(info, rdev);
        if (IS_ERR(params.vlan))
            return PTR_ERR(params.vlan);
        break;
    default:
        return -EOPNOTSUPP;
    }

    err = rdev->ops->add_station(&rdev->wiphy, dev, mac_addr, &params);
    if (params.vlan)
        dev_put(params.vlan);
    return err;
}

NL80211_HANDLER(nl80211_del_station)
{
    (void)skb;
    cfg80211_registered_device* rdev = rdev_of(info);
    net_device* dev = netdev_of(info);
    wireless_dev* wdev = wdev_of(dev);
    // The address is optional. By cfg80211 convention a null address asks the driver to remove all
    // stations, so a request without one must not be treated as harmless.
    u8* mac_addr = nullptr;
    if (info->attrs[NL80211_ATTR_MAC])
        mac_addr = static_cast<u8*>(nla_data(info->attrs[NL80211_ATTR_MAC]));
    if (wdev->iftype != NL80211_IFTYPE_AP && wdev->iftype != NL80211_IFTYPE_AP_VLAN &&
        wdev->iftype != NL80211_IFTYPE_MESH_POINT && wdev->iftype != NL80211_IFTYPE_P2P_GO)
        return -EINVAL;
    if (!rdev->ops->del_station)
        return -EOPNOTSUPP;
    return rdev->ops->del_station(&rdev->wiphy, dev, mac_addr);
}

NL80211_HANDLER(nl80211_get_mpath)
{
    (void)skb;
    cfg80211_registered_device* rdev = rdev_of(info);
    net_device* dev = netdev_of(info);
    mpath_info pinfo;
    // Filled by the driver, and read only after get_mpath has returned 0.
    u8 next_hop[ETH_ALEN];
    memset(&pinfo, 0, sizeof(pinfo));
    if (!info->attrs[NL80211_ATTR_MAC])
        return -EINVAL;
    u8* dst = static_cast<u8*>(nla_data(info->attrs[NL80211_ATTR_MAC]));
    if (!rdev->ops->get_mpath)
        return -EOPNOTSUPP;
    if (wdev_of(dev)->iftype != NL80211_IFTYPE_MESH_POINT)
        return -EOPNOTSUPP;
    int err = rdev->ops->get_mpath(&rdev->wiphy, dev, dst, next_hop, &pinfo);
    if (err)
        return err;
    sk_buff* msg = nlmsg_new_exact(NL80211_MSG_SIZE, GFP_KERNEL);
    if (!msg)
        return -ENOMEM;
    if (nl80211_send_mpath(msg, info->snd_portid, info->snd_seq, 0, dev, dst, next_hop, &pinfo) < 0) {
        nlmsg_free(msg);
        return -ENOBUFS;
    }
    return genlmsg_reply(msg, info);
}

// Works like nl80211_dump_station, with cb->args[1] holding the next path index between calls.
NL80211_DUMPER(nl80211_dump_mpath)
{
    cfg80211_registered_device* dev;
    net_device* netdev;
    mpath_info pinfo;
    u8 dst[ETH_ALEN], next_hop[ETH_ALEN];
    int path_idx = cb->args[1];
    int err = nl80211_prepare_netdev_dump(skb, cb, &dev, &netdev);
    if (err)
        return err;
    if (!dev->ops->dump_mpath || wdev_of(netdev)->iftype != NL80211_IFTYPE_MESH_POINT) {
        err = -EOPNOTSUPP;
        goto out_err;
    }
    for (;;) {
        memset(&pinfo, 0, sizeof(pinfo));
        err = dev->ops->dump_mpath(&dev->wiphy, netdev, path_idx, dst, next_hop, &pinfo);
        if (err == -ENOENT)
            break;
        if (err)
            goto out_err;
        if (nl80211_send_mpath(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLM_F_MULTI_FLAG, netdev, dst,
                               next_hop, &pinfo) < 0)
            goto out;
        // Counted only once the path is in the buffer, so a path that did not fit opens the next
        // one.
        path_idx++;
    }
out:
    cb->args[1] = path_idx;
    err = skb->len;
out_err:
    nl80211_finish_netdev_dump(dev);
    return err;
}

// Shared body of nl80211_new_mpath and nl80211_set_mpath, which differ only in the driver
// operation. Both need a destination and a next hop.
static int mpath_change(genl_info* info, bool add)
{
    cfg80211_registered_device* rdev = rdev_of(info);
    net_device* dev = netdev_of(info);
    if (!info->attrs[NL80211_ATTR_MAC] || !info->attrs[NL80211_ATTR_MPATH_NEXT_HOP])
        return -EINVAL;
    u8* dst = static_cast<u8*>(nla_data(info->attrs[NL80211_ATTR_MAC]));
    u8* next_hop = static_cast<u8*>(nla_data(info->attrs[NL80211_ATTR_MPATH_NEXT_HOP]));
    // Both operations must keep the same function type, or this conditional expression would not
    // compile. The chosen one may be null, which is tested next.
    auto op = add ? rdev->ops->add_mpath : rdev->ops->change_mpath;
    if (!op)
        return -EOPNOTSUPP;
    if (wdev_of(dev)->iftype != NL80211_IFTYPE_MESH_POINT)
        return -EOPNOTSUPP;
    return op(&rdev->wiphy, dev, dst, next_hop);
}

NL80211_HANDLER(nl80211_set_mpath)
{
    (void)skb;
    return mpath_change(info, false);
}

NL80211_HANDLER(nl80211_new_mpath)
{
    (void)skb;
    return mpath_change(info, true);
}

NL80211_HANDLER(nl80211_del_mpath)
{
    (void)skb;
    cfg80211_registered_device* rdev = rdev_of(info);
    net_device* dev = netdev_of(info);
    // Optional, as in nl80211_del_station: without an address the driver gets null, which by
    // cfg80211 convention means all paths.
    u8* dst = nullptr;
    if (info->attrs[NL80211_ATTR_MAC])
        dst = static_cast<u8*>(nla_data(info->attrs[NL80211_ATTR_MAC]));
    if (!rdev->ops->del_mpath)
        return -EOPNOTSUPP;
    return rdev->ops->del_mpath(&rdev->wiphy, dev, dst);
}

NL80211_HANDLER(nl80211_get_mesh_config)
{
    (void)skb;
    cfg80211_registered_device* rdev = rdev_of(info);
    net_device* dev = netdev_of(info);
    wireless_dev* wdev = wdev_of(dev);
    mesh_config cur_params;
    int err = 0;
    if (wdev->iftype != NL80211_IFTYPE_MESH_POINT)
        return -EOPNOTSUPP;
    if (!rdev->ops->get_mesh_config)
        return -EOPNOTSUPP;
    {
        // Holds the interface lock so that the test for a joined mesh and the driver call see the
        // same state. The block ends the guard before the message is allocated.
        mutex_guard g(&wdev->mtx);
        // A zero mesh ID length means no mesh is joined. The defaults are reported then, and the
        // driver is not asked.
        if (!wdev->mesh_id_len)
            memcpy(&cur_params, &default_mesh_config, sizeof(cur_params));
        else
            err = rdev->ops->get_mesh_config(&rdev->wiphy, dev, &cur_params);
    }
    if (err)
        return err;
    sk_buff* msg = nlmsg_new_exact(NL80211_MSG_SIZE, GFP_KERNEL);
    if (!msg)
        return -ENOMEM;
    void* hdr = nl80211hdr_put(msg, info->snd_portid, info->snd_seq, 0, NL80211_CMD_GET_MESH_CONFIG);
    if (!hdr)
        goto out;
    {
        // Scoped in braces so that the goto above does not cross these initialisations. The
        // attribute numbers are those nl80211_parse_mesh_config reads, so a new parameter has to
        // be added in both places.
        nlattr* pinfoattr = nla_nest_start(msg, NL80211_ATTR_MESH_CONFIG);
        const mesh_config& c = cur_params;
        if (!pinfoattr || nla_put_u32(msg, NL80211_ATTR_IFINDEX, dev->ifindex) ||
            nla_put_u16(msg, 1, c.dot11MeshRetryTimeout) || nla_put_u16(msg, 2, c.dot11MeshConfirmTimeout) ||
            nla_put_u16(msg, 3, c.dot11MeshHoldingTimeout) || nla_put_u16(msg, 4, c.dot11MeshMaxPeerLinks) ||
            nla_put_u8(msg, 5, c.dot11MeshMaxRetries) || nla_put_u8(msg, 6, c.dot11MeshTTL) ||
            nla_put_u8(msg, 15, c.element_ttl) || nla_put_u8(msg, 7, c.auto_open_plinks) ||
            nla_put_u32(msg, 21, c.dot11MeshNbrOffsetMaxNeighbor) ||
            nla_put_u8(msg, 8, c.dot11MeshHWMPmaxPREQretries) || nla_put_u32(msg, 9, c.path_refresh_time) ||
            nla_put_u16(msg, 10, c.min_discovery_timeout) ||
            nla_put_u32(msg, 11, c.dot11MeshHWMPactivePathTimeout) ||
            nla_put_u16(msg, 12, c.dot11MeshHWMPpreqMinInterval) ||
            nla_put_u16(msg, 18, c.dot11MeshHWMPperrMinInterval) ||
            nla_put_u16(msg, 13, c.dot11MeshHWMPnetDiameterTraversalTime) ||
            nla_put_u8(msg, 14, c.dot11MeshHWMPRootMode) || nla_put_u16(msg, 16, c.dot11MeshHWMPRannInterval) ||
            nla_put_u8(msg, 17, c.dot11MeshGateAnnouncementProtocol) ||
            nla_put_u8(msg, 19, c.dot11MeshForwarding) || nla_put_u32(msg, 20, c.rssi_threshold) ||
            nla_put_u32(msg, 22, c.ht_opmode) || nla_put_u32(msg, 23, c.dot11MeshHWMPactivePathToRootTimeout) ||
            nla_put_u16(msg, 24, c.dot11MeshHWMProotInterval) ||
            nla_put_u16(msg, 25, c.dot11MeshHWMPconfirmationInterval) || nla_put_u32(msg, 26, c.power_mode) ||
            nla_put_u16(msg, 27, c.dot11MeshAwakeWindowDuration))
            goto out;
        nla_nest_end(msg, pinfoattr);
    }
    genlmsg_end(msg, hdr);
    return genlmsg_reply(msg, info);
out:
    // No genlmsg_cancel is needed first, because the whole message is thrown away.
    nlmsg_free(msg);
    return -ENOBUFS;
}

// Changes parameters of a joined mesh. Fields not in the request stay zero in cfg, so the driver
// must go by mask to tell which ones to apply. Changing only parameter 6, the TTL, passes a mask
// of 0x20.
NL80211_HANDLER(nl80211_update_mesh_config)
{
    (void)skb;
    cfg80211_registered_device* rdev = rdev_of(info);
    net_device* dev = netdev_of(info);
    wireless_dev* wdev = wdev_of(dev);
    mesh_config cfg;
    u32 mask = 0;
    if (wdev->iftype != NL80211_IFTYPE_MESH_POINT)
        return -EOPNOTSUPP;
    if (!rdev->ops->update_mesh_config)
        return -EOPNOTSUPP;
    memset(&cfg, 0, sizeof(cfg));
    if (nl80211_parse_mesh_config(info, &cfg, &mask))
        return -EINVAL;
    // Taken after parsing, so a bad request never waits for the lock. It is then held through the
    // driver call, so the mesh cannot be found joined and be left before the update lands, as long
    // as leaving takes the same lock.
    mutex_guard g(&wdev->mtx);
    if (!wdev->mesh_id_len)
        return -ENOLINK;
    return rdev->ops->update_mesh_config(&rdev->wiphy, dev, mask, &cfg);
}

// Joins a mesh with the defaults as a base: both structs start as copies of them, the request
// overrides what it names, and the complete result goes to cfg80211_join_mesh.
NL80211_HANDLER(nl80211_join_mesh)
{
    (void)skb;
    cfg80211_registered_device* rdev = rdev_of(info);
    net_device* dev = netdev_of(info);
    mesh_config cfg;
    mesh_setup setup;
    memcpy(&cfg, &default_mesh_config, sizeof(cfg));
    memcpy(&setup, &default_mesh_setup, sizeof(setup));

    // No change mask is needed, since cfg is passed on whole with the defaults filled in. That is
    // also why the attribute may be missing here, though the parser treats its absence as an
    // error.
    if (info->attrs[NL80211_ATTR_MESH_CONFIG] && nl80211_parse_mesh_config(info, &cfg, nullptr))
        return -EINVAL;
    // The ID must not be empty, because a length of zero is what marks an interface as not joined.
    if (!info->attrs[NL80211_ATTR_MESH_ID] || !nla_len(info->attrs[NL80211_ATTR_MESH_ID]))
        return -EINVAL;
    setup.mesh_id = static_cast<u8*>(nla_data(info->attrs[NL80211_ATTR_MESH_ID]));
    setup.mesh_id_len = nla_len(info->attrs[NL80211_ATTR_MESH_ID]);

    if (info->attrs[NL80211_ATTR_MCAST_RATE] &&
        !nl80211_parse_mcast_rate(rdev, setup.mcast_rate, nla_get_u32(info->attrs[NL80211_ATTR_MCAST_RATE])))
        return -EINVAL;
    if (info->attrs[NL80211_ATTR_BEACON_INTERVAL]) {
        u32 v = nla_get_u32(info->attrs[NL80211_ATTR_BEACON_INTERVAL]);
        // Accepts 10 to 10000, and the DTIM period below 1 to 100. Values out of range fail the
        // join instead of being clamped.
        if (v < 10 || v > 10000)
            return -EINVAL;
        setup.beacon_interval = v;
    }
    if (info->attrs[NL80211_ATTR_DTIM_PERIOD]) {
        u32 v = nla_get_u32(info->attrs[NL80211_ATTR_DTIM_PERIOD]);
        if (v < 1 || v > 100)
            return -EINVAL;
        setup.dtim_period = v;
    }
    if (info->attrs[NL80211_ATTR_MESH_SETUP] && nl80211_parse_mesh_setup(info, &setup))
        return -EINVAL;
    if (info->attrs[NL80211_ATTR_WIPHY_FREQ]) {
        if (nl80211_parse_chandef(rdev, info, &setup.chandef))
            return -EINVAL;
    } else {
        // Clears the channel so that cfg80211_join_mesh can see that the request named none.
        setup.chandef.chan = nullptr;
    }
    return cfg80211_join_mesh(rdev, dev, &setup, &cfg);
}

NL80211_HANDLER(nl80211_leave_mesh)
{
    (void)skb;
    return cfg80211_leave_mesh(rdev_of(info), netdev_of(info));
}
