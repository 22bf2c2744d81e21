// nl80211 keys and security settings: key parsing, the key commands, the
// keys a connect or IBSS join carries, cipher settings, rekey material and
// the PMKSA cache commands.
#include "nl80211.h"

#include <drelm/errno.h>
#include <drelm/string.h>

namespace {

// Entries are indexed by attribute number, so their order matters. For NLA_BINARY the length is a
// maximum: key data over 32 bytes or a sequence over 16 bytes is refused while the nest is parsed,
// before a pointer to it is stored. A new attribute needs both a larger array and a higher limit
// in the nla_parse_nested call.
constexpr nla_policy nl80211_key_policy[9] = {
    {}, {NLA_BINARY, 32}, {NLA_U8, 0}, {NLA_U32, 0}, {NLA_BINARY, 16},
    {NLA_FLAG, 0}, {NLA_FLAG, 0}, {NLA_U32, 0}, {NLA_NESTED, 0},
};
constexpr nla_policy nl80211_key_default_policy[3] = {{}, {NLA_FLAG, 0}, {NLA_FLAG, 0}};
// For NLA_UNSPEC the length is a minimum, so this table stops short attributes but lets longer
// ones through. The handler has to compare the exact sizes itself.
constexpr nla_policy nl80211_rekey_policy[4] = {{}, {NLA_UNSPEC, 16}, {NLA_UNSPEC, 16}, {NLA_UNSPEC, 8}};

cfg80211_registered_device* rdev_of(genl_info* info)
{
    return static_cast<cfg80211_registered_device*>(info->user_ptr[0]);
}
// Slot 1 is an untyped pointer, so this cast holds only for commands whose setup stores a
// net_device there.
net_device* netdev_of(genl_info* info) { return static_cast<net_device*>(info->user_ptr[1]); }

// Replaces both flags by the presence of attributes 1 and 2, whatever the caller had set. A
// default key arrives with both flags true; if its nest holds only attribute 1, it leaves with
// def_uni true and def_multi false.
int parse_default_types(nlattr* nla, key_parse* k)
{
    // One slot more than the highest attribute number, because the parser stores each attribute at
    // the index of its type and slot 0 has no attribute.
    nlattr* kdt[3];
    int err = nla_parse_nested(kdt, 2, nla, nl80211_key_default_policy);
    if (err)
        return err;
    k->def_uni = kdt[1];
    k->def_multi = kdt[2];
    return 0;
}

// Works on a single nest rather than on the whole request, so nl80211_parse_connkeys can run it
// once for each listed key. Absent attributes leave their fields alone, which is why the caller
// must preset idx to -1.
int nl80211_parse_key_new(nlattr* key, key_parse* k)
{
    nlattr* tb[9];
    int err = nla_parse_nested(tb, 8, key, nl80211_key_policy);
    if (err)
        return err;
    k->def = !!tb[NL80211_KEY_DEFAULT];
    k->defmgmt = !!tb[NL80211_KEY_DEFAULT_MGMT];
    if (k->def) {
        k->def_uni = true;
        k->def_multi = true;
    }
    if (k->defmgmt)
        k->def_multi = true;
    if (tb[NL80211_KEY_IDX])
        k->idx = nla_get_u8(tb[NL80211_KEY_IDX]);
    if (tb[NL80211_KEY_DATA]) {
        // The bytes are not copied. The pointer refers to the attribute itself and is valid only
        // as long as the request message.
        k->p.key = static_cast<u8*>(nla_data(tb[NL80211_KEY_DATA]));
        k->p.key_len = nla_len(tb[NL80211_KEY_DATA]);
    }
    if (tb[NL80211_KEY_SEQ]) {
        k->p.seq = static_cast<u8*>(nla_data(tb[NL80211_KEY_SEQ]));
        k->p.seq_len = nla_len(tb[NL80211_KEY_SEQ]);
    }
    if (tb[NL80211_KEY_CIPHER])
        k->p.cipher = nla_get_u32(tb[NL80211_KEY_CIPHER]);
    if (tb[NL80211_KEY_TYPE]) {
        k->type = nla_get_u32(tb[NL80211_KEY_TYPE]);
        // The value was read as unsigned, and -1 is the marker for a type that was not given.
        // Without the negative test, 0xffffffff could pass for that marker.
        if (k->type < 0 || k->type > 2)
            return -EINVAL;
    }
    // Has to come after the default flags are handled, since it narrows the def_uni and def_multi
    // values set there.
    if (tb[NL80211_KEY_DEFAULT_TYPES])
        return parse_default_types(tb[NL80211_KEY_DEFAULT_TYPES], k);
    return 0;
}

// Reads the same settings from the top level of the request and fills the same fields as the
// nested parser, so later code need not know which form was used.
int nl80211_parse_key_old(genl_info* info, key_parse* k)
{
    nlattr** a = info->attrs;
    if (a[NL80211_ATTR_KEY_DATA]) {
        k->p.key = static_cast<u8*>(nla_data(a[NL80211_ATTR_KEY_DATA]));
        k->p.key_len = nla_len(a[NL80211_ATTR_KEY_DATA]);
    }
    if (a[NL80211_ATTR_KEY_SEQ]) {
        k->p.seq = static_cast<u8*>(nla_data(a[NL80211_ATTR_KEY_SEQ]));
        k->p.seq_len = nla_len(a[NL80211_ATTR_KEY_SEQ]);
    }
    if (a[NL80211_ATTR_KEY_IDX])
        k->idx = nla_get_u8(a[NL80211_ATTR_KEY_IDX]);
    if (a[NL80211_ATTR_KEY_CIPHER])
        k->p.cipher = nla_get_u32(a[NL80211_ATTR_KEY_CIPHER]);
    k->def = !!a[NL80211_ATTR_KEY_DEFAULT];
    k->defmgmt = !!a[NL80211_ATTR_KEY_DEFAULT_MGMT];
    if (k->def) {
        k->def_uni = true;
        k->def_multi = true;
    }
    if (k->defmgmt)
        k->def_multi = true;
    if (a[NL80211_ATTR_KEY_TYPE]) {
        k->type = nla_get_u32(a[NL80211_ATTR_KEY_TYPE]);
        if (k->type < 0 || k->type > 2)
            return -EINVAL;
    }
    if (a[NL80211_ATTR_KEY_DEFAULT_TYPES])
        return parse_default_types(a[NL80211_ATTR_KEY_DEFAULT_TYPES], k);
    return 0;
}

// Checks that the flags and the index agree. A default management key needs index 4 or 5, a
// default key 0 to 3, and a key with neither flag 0 to 5: index 4 passes for a plain key but fails
// with def set. An index of -1 passes, so a caller that needs one must test for it, as
// nl80211_set_key does.
int check_key_parse(key_parse* k)
{
    if (k->def && k->defmgmt)
        return -EINVAL;
    // The parsers set def_multi for a management key, so this triggers when a default-types nest
    // has changed the flags, for instance by adding unicast or leaving out multicast.
    if (k->defmgmt && (k->def_uni || !k->def_multi))
        return -EINVAL;
    if (k->idx != -1) {
        if (k->defmgmt) {
            if (k->idx < 4 || k->idx > 5)
                return -EINVAL;
        } else if (k->def) {
            if (k->idx < 0 || k->idx > 3)
                return -EINVAL;
        } else if (k->idx < 0 || k->idx > 5) {
            return -EINVAL;
        }
    }
    return 0;
}

// State handed through the untyped pointer of get_key to its callback. The callback returns
// nothing, so error is its way to report that the message ran out of room.
struct get_key_cookie {
    sk_buff* msg;
    int error;
    int idx;
};

void get_key_callback(void* c, key_settings* params)
{
    auto* cookie = static_cast<get_key_cookie*>(c);
    // The key is written twice, here as flat attributes and below inside a nest, so a reader of
    // either form finds it. A null pointer or a zero cipher leaves out its attribute.
    if ((params->key && nla_put(cookie->msg, NL80211_ATTR_KEY_DATA, params->key_len, params->key)) ||
        (params->seq && nla_put(cookie->msg, NL80211_ATTR_KEY_SEQ, params->seq_len, params->seq)) ||
        (params->cipher && nla_put_u32(cookie->msg, NL80211_ATTR_KEY_CIPHER, params->cipher))) {
        cookie->error = 1;
        return;
    }
    nlattr* key = nla_nest_start(cookie->msg, NL80211_ATTR_KEY);
    if (!key) {
        cookie->error = 1;
        return;
    }
    // A failure here leaves the nest open. That is acceptable because nl80211_get_key frees the
    // whole message once it sees error set.
    if ((params->key && nla_put(cookie->msg, NL80211_KEY_DATA, params->key_len, params->key)) ||
        (params->seq && nla_put(cookie->msg, NL80211_KEY_SEQ, params->seq_len, params->seq)) ||
        (params->cipher && nla_put_u32(cookie->msg, NL80211_KEY_CIPHER, params->cipher)) ||
        nla_put_u8(cookie->msg, NL80211_KEY_IDX, cookie->idx)) {
        cookie->error = 1;
        return;
    }
    nla_nest_end(cookie->msg, key);
}

// Derives a missing type from the address: 1 with a MAC, 0 without. Type 2 gets through the
// parsers but is refused here, as the callers reduce the type to a pairwise yes or no.
int parse_key_type(genl_info* info, key_parse* key, const u8* mac_addr)
{
    if (key->type == -1)
        key->type = mac_addr ? 1 : 0;
    (void)info;
    if (key->type != 0 && key->type != 1)
        return -EINVAL;
    return 0;
}

bool is_wep(u32 cipher) { return cipher == WLAN_CIPHER_SUITE_WEP40 || cipher == WLAN_CIPHER_SUITE_WEP104; }

}  // namespace

int nl80211_parse_key(genl_info* info, key_parse* k)
{
    memset(k, 0, sizeof(*k));
    // Zero is a valid index and a valid type, so "not given" needs its own value, set after the
    // memset that would wipe it.
    k->idx = -1;
    k->type = -1;
    // The nest takes precedence: when it is present, the flat key attributes of the same request
    // are ignored.
    int err = info->attrs[NL80211_ATTR_KEY] ? nl80211_parse_key_new(info->attrs[NL80211_ATTR_KEY], k)
                                            : nl80211_parse_key_old(info, k);
    if (err)
        return err;
    return check_key_parse(k);
}

// Tells whether the interface is in a state that can take keys. AP-like and mesh types always
// qualify, ad hoc needs a current BSS, and stations must be connected. The handlers here hold
// wdev->mtx around this call and the driver call, so the state cannot change in between under that
// lock.
int nl80211_key_allowed(wireless_dev* wdev)
{
    switch (wdev->iftype) {
    case NL80211_IFTYPE_AP:
    case NL80211_IFTYPE_AP_VLAN:
    case NL80211_IFTYPE_P2P_GO:
    case NL80211_IFTYPE_MESH_POINT:
        return 0;
    case NL80211_IFTYPE_ADHOC:
        if (!wdev->current_bss)
            return -ENOLINK;
        return 0;
    case NL80211_IFTYPE_STATION:
    case NL80211_IFTYPE_P2P_CLIENT:
        if (wdev->sme_state != CFG80211_SME_CONNECTED)
            return -ENOLINK;
        return 0;
    default:
        return -EINVAL;
    }
}

// Builds the key set for a connect or an IBSS join. The result is an allocation or an ERR_PTR,
// never null, so callers test it with IS_ERR. The caller owns it and must kfree it if the connect
// or join fails.
connect_keys* nl80211_parse_connkeys(cfg80211_registered_device* rdev, nlattr* keys, bool* no_ht)
{
    auto* result = (connect_keys*)kzalloc(sizeof(connect_keys), GFP_KERNEL);
    if (!result)
        return (connect_keys*)ERR_PTR(-ENOMEM);
    result->def = -1;
    result->defmgmt = -1;

    nlattr* key;
    int rem;
    bool have_key = false;
    int err;
    nla_for_each_nested(key, keys, rem)
    {
        key_parse parse;
        memset(&parse, 0, sizeof(parse));
        parse.idx = -1;
        err = nl80211_parse_key_new(key, &parse);
        if (!err)
            err = check_key_parse(&parse);
        if (err)
            goto error;
        // Preset for the plain checks that follow, which jump to error without setting a code of
        // their own.
        err = -EINVAL;
        if (!parse.p.key)
            goto error;
        if (parse.idx < 0 || parse.idx > 4)
            goto error;
        if (parse.def) {
            // have_key is set at the end of the round that handled a default key, so a second
            // default entry in the list ends up here and is refused.
            if (have_key)
                goto error;
            result->def = parse.idx;
            if (!parse.def_uni || !parse.def_multi)
                goto error;
        } else if (parse.defmgmt) {
            goto error;
        }
        err = cfg80211_validate_key_settings(rdev, &parse.p, parse.idx, false, nullptr);
        if (err)
            goto error;
        result->params[parse.idx].cipher = parse.p.cipher;
        result->params[parse.idx].key_len = parse.p.key_len;
        // Points into the result's own data array instead of the request, so the pointer outlives
        // the message and one kfree releases keys and parameters together.
        result->params[parse.idx].key = result->data[parse.idx];
        memcpy(result->data[parse.idx], parse.p.key, parse.p.key_len);
        // The out parameter is optional: nl80211_connect passes null, while nl80211_join_ibss uses
        // the answer to refuse WEP keys on an HT channel width.
        if (is_wep(parse.p.cipher) && no_ht)
            *no_ht = true;
        if (parse.def)
            have_key = true;
    }
    return result;
error:
    kfree(result);
    return (connect_keys*)ERR_PTR(err);
}

// Clears the settings, then fills them from whichever attributes are present. On an error they are
// left partly filled and must not be used. cipher_limit bounds the copy into ciphers_pairwise, so
// a caller must not pass more than that array holds; nl80211_associate passes 1.
int nl80211_crypto_settings(cfg80211_registered_device* rdev, genl_info* info,
                            crypto_settings* settings, int cipher_limit)
{
    memset(settings, 0, sizeof(*settings));
    settings->control_port = info->attrs[NL80211_ATTR_CONTROL_PORT];

    if (info->attrs[NL80211_ATTR_CONTROL_PORT_ETHERTYPE]) {
        u16 proto = nla_get_u16(info->attrs[NL80211_ATTR_CONTROL_PORT_ETHERTYPE]);
        settings->control_port_ethertype = cpu_to_be16(proto);
        // Without the wiphy flag the single accepted value is 0x888e, which is also the default
        // when the attribute is missing.
        if (!(rdev->wiphy.flags & WIPHY_FLAG_CONTROL_PORT_PROTOCOL) && proto != 0x888e)
            return -EINVAL;
        if (info->attrs[NL80211_ATTR_CONTROL_PORT_NO_ENCRYPT])
            settings->control_port_no_encrypt = true;
    } else {
        settings->control_port_ethertype = cpu_to_be16(0x888e);
    }

    if (info->attrs[NL80211_ATTR_CIPHER_SUITES_PAIRWISE]) {
        void* data = nla_data(info->attrs[NL80211_ATTR_CIPHER_SUITES_PAIRWISE]);
        int len = nla_len(info->attrs[NL80211_ATTR_CIPHER_SUITES_PAIRWISE]);
        // The payload must be a whole number of 32-bit suites: 8 bytes give two suites, 6 bytes
        // are refused. This and the count check have to come before the memcpy.
        if (len % sizeof(u32))
            return -EINVAL;
        if (len / (int)sizeof(u32) > cipher_limit)
            return -EINVAL;
        settings->n_ciphers_pairwise = len / sizeof(u32);
        memcpy(settings->ciphers_pairwise, data, len);
        for (int i = 0; i < settings->n_ciphers_pairwise; i++)
            if (!cfg80211_supported_cipher_suite(&rdev->wiphy, settings->ciphers_pairwise[i]))
                return -EINVAL;
    }

    if (info->attrs[NL80211_ATTR_CIPHER_SUITE_GROUP]) {
        settings->cipher_group = nla_get_u32(info->attrs[NL80211_ATTR_CIPHER_SUITE_GROUP]);
        if (!cfg80211_supported_cipher_suite(&rdev->wiphy, settings->cipher_group))
            return -EINVAL;
    }

    if (info->attrs[NL80211_ATTR_WPA_VERSIONS]) {
        settings->wpa_versions = nla_get_u32(info->attrs[NL80211_ATTR_WPA_VERSIONS]);
        // Only the two lowest bits may be set, so 1, 2 and 3 pass and 4 fails.
        if (settings->wpa_versions & ~3u)
            return -EINVAL;
    }

    if (info->attrs[NL80211_ATTR_AKM_SUITES]) {
        void* data = nla_data(info->attrs[NL80211_ATTR_AKM_SUITES]);
        int len = nla_len(info->attrs[NL80211_ATTR_AKM_SUITES]);
        if (len % sizeof(u32))
            return -EINVAL;
        if (len / sizeof(u32) > NL80211_MAX_NR_AKM_SUITES)
            return -EINVAL;
        memcpy(settings->akm_suites, data, len);
        settings->n_akm_suites = len / sizeof(u32);
    }
    return 0;
}

NL80211_HANDLER(nl80211_get_key)
{
    (void)skb;
    cfg80211_registered_device* rdev = rdev_of(info);
    net_device* dev = netdev_of(info);
    u8 key_idx = 0;
    const u8* mac_addr = nullptr;
    bool pairwise;

    if (info->attrs[NL80211_ATTR_KEY_IDX])
        key_idx = nla_get_u8(info->attrs[NL80211_ATTR_KEY_IDX]);
    if (key_idx > 5)
        return -EINVAL;
    if (info->attrs[NL80211_ATTR_MAC])
        mac_addr = static_cast<u8*>(nla_data(info->attrs[NL80211_ATTR_MAC]));
    // An address implies a pairwise key unless an explicit type says otherwise. An address with
    // type 0 therefore asks for a key that is not pairwise.
    pairwise = !!mac_addr;
    if (info->attrs[NL80211_ATTR_KEY_TYPE]) {
        u32 kt = nla_get_u32(info->attrs[NL80211_ATTR_KEY_TYPE]);
        if (kt > 1)
            return -EINVAL;
        pairwise = kt == 1;
    }
    if (!rdev->ops->get_key)
        return -EOPNOTSUPP;

    sk_buff* msg = nlmsg_new_exact(NL80211_MSG_SIZE, GFP_KERNEL);
    if (!msg)
        return -ENOMEM;
    void* hdr = nl80211hdr_put(msg, info->snd_portid, info->snd_seq, 0, NL80211_CMD_NEW_KEY);
    // The cookie lives on this stack frame and its error is read right after get_key returns, so
    // the callback has to run during that call.
    get_key_cookie cookie = {msg, 0, key_idx};
    int err;
    if (!hdr || nla_put_u32(msg, NL80211_ATTR_IFINDEX, dev->ifindex) || nla_put_u8(msg, NL80211_ATTR_KEY_IDX, key_idx) ||
        (mac_addr && nla_put(msg, NL80211_ATTR_MAC, ETH_ALEN, mac_addr))) {
        nlmsg_free(msg);
        return -ENOBUFS;
    }
    if (pairwise && mac_addr && !(rdev->wiphy.flags & WIPHY_FLAG_IBSS_RSN)) {
        nlmsg_free(msg);
        return -ENOENT;
    }
    err = rdev->ops->get_key(&rdev->wiphy, dev, key_idx, pairwise, mac_addr, &cookie, get_key_callback);
    if (err) {
        nlmsg_free(msg);
        return err;
    }
    // The driver can succeed while the callback fails to fit the key into the message, so this is
    // tested apart from err.
    if (cookie.error) {
        nlmsg_free(msg);
        return -ENOBUFS;
    }
    genlmsg_end(msg, hdr);
    // The reply call takes over the message, whether or not it succeeds, so nothing is freed after
    // it.
    return genlmsg_reply(msg, info);
}

NL80211_HANDLER(nl80211_set_key)
{
    (void)skb;
    cfg80211_registered_device* rdev = rdev_of(info);
    net_device* dev = netdev_of(info);
    wireless_dev* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    key_parse key;
    int err = nl80211_parse_key(info, &key);
    if (err)
        return err;
    if (key.idx < 0)
        return -EINVAL;
    if (!key.def && !key.defmgmt)
        return -EINVAL;

    // The guard unlocks on every return below, so the state check, the driver call and the
    // recorded default index form one step.
    mutex_guard g(&wdev->mtx);
    if (key.def) {
        if (!rdev->ops->set_default_key)
            return -EOPNOTSUPP;
        err = nl80211_key_allowed(wdev);
        if (err)
            return err;
        err = rdev->ops->set_default_key(&rdev->wiphy, dev, key.idx, key.def_uni, key.def_multi);
        if (err)
            return err;
        // Recorded only after the driver has accepted the key. nl80211_del_key compares against
        // this value.
        wdev->wext.default_key = key.idx;
        return 0;
    }
    if (key.def_uni || !key.def_multi)
        return -EINVAL;
    if (!rdev->ops->set_default_mgmt_key)
        return -EOPNOTSUPP;
    err = nl80211_key_allowed(wdev);
    if (err)
        return err;
    err = rdev->ops->set_default_mgmt_key(&rdev->wiphy, dev, key.idx);
    if (err)
        return err;
    wdev->wext.default_mgmt_key = key.idx;
    return 0;
}

NL80211_HANDLER(nl80211_new_key)
{
    (void)skb;
    cfg80211_registered_device* rdev = rdev_of(info);
    net_device* dev = netdev_of(info);
    wireless_dev* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    key_parse key;
    const u8* mac_addr = nullptr;
    int err = nl80211_parse_key(info, &key);
    if (err)
        return err;
    if (!key.p.key)
        return -EINVAL;
    if (info->attrs[NL80211_ATTR_MAC])
        mac_addr = static_cast<u8*>(nla_data(info->attrs[NL80211_ATTR_MAC]));
    // The type must be settled before validation, because the pairwise argument is computed from
    // it.
    err = parse_key_type(info, &key, mac_addr);
    if (err)
        return err;
    if (!rdev->ops->add_key)
        return -EOPNOTSUPP;
    if (cfg80211_validate_key_settings(rdev, &key.p, key.idx, key.type == 1, mac_addr))
        return -EINVAL;
    mutex_guard g(&wdev->mtx);
    err = nl80211_key_allowed(wdev);
    if (err)
        return err;
    return rdev->ops->add_key(&rdev->wiphy, dev, key.idx, key.type == 1, mac_addr, &key.p);
}

NL80211_HANDLER(nl80211_del_key)
{
    (void)skb;
    cfg80211_registered_device* rdev = rdev_of(info);
    net_device* dev = netdev_of(info);
    wireless_dev* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    key_parse key;
    const u8* mac_addr = nullptr;
    int err = nl80211_parse_key(info, &key);
    if (err)
        return err;
    if (info->attrs[NL80211_ATTR_MAC])
        mac_addr = static_cast<u8*>(nla_data(info->attrs[NL80211_ATTR_MAC]));
    err = parse_key_type(info, &key, mac_addr);
    if (err)
        return err;
    if (!rdev->ops->del_key)
        return -EOPNOTSUPP;
    mutex_guard g(&wdev->mtx);
    if (key.type == 1 && mac_addr && !(rdev->wiphy.flags & WIPHY_FLAG_IBSS_RSN))
        return -ENOENT;
    err = nl80211_key_allowed(wdev);
    if (err)
        return err;
    err = rdev->ops->del_key(&rdev->wiphy, dev, key.idx, key.type == 1, mac_addr);
    // Once the key is gone, a default that names it is reset to -1. The defaults set in
    // nl80211_set_key lie in separate ranges, 0 to 3 and 4 to 5, so one index matches at most one
    // of them.
    if (!err) {
        if (key.idx == wdev->wext.default_key)
            wdev->wext.default_key = -1;
        else if (key.idx == wdev->wext.default_mgmt_key)
            wdev->wext.default_mgmt_key = -1;
    }
    return err;
}

NL80211_HANDLER(nl80211_set_rekey_data)
{
    (void)skb;
    cfg80211_registered_device* rdev = rdev_of(info);
    net_device* dev = netdev_of(info);
    wireless_dev* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    nlattr* tb[4];
    if (!info->attrs[NL80211_ATTR_REKEY_DATA])
        return -EINVAL;
    int err = nla_parse_nested(tb, 3, info->attrs[NL80211_ATTR_REKEY_DATA], nl80211_rekey_policy);
    if (err)
        return err;
    // Every part of the material is needed.
    if (!tb[1] || !tb[2] || !tb[3])
        return -EINVAL;
    // The policy guarantees only minimum sizes, so a 20-byte value for attribute 1 gets this far
    // and is refused here with -ERANGE.
    if (nla_len(tb[3]) != 8 || nla_len(tb[1]) != 16 || nla_len(tb[2]) != 16)
        return -ERANGE;
    cfg80211_gtk_rekey_data rekey_data;
    memcpy(rekey_data.kek, nla_data(tb[1]), 16);
    memcpy(rekey_data.kck, nla_data(tb[2]), 16);
    memcpy(rekey_data.replay_ctr, nla_data(tb[3]), 8);
    mutex_guard g(&wdev->mtx);
    // Tested under wdev->mtx, because the material is of use only while there is a current BSS.
    if (!wdev->current_bss)
        return -ENOTCONN;
    if (!rdev->ops->set_rekey_data)
        return -EOPNOTSUPP;
    return rdev->ops->set_rekey_data(&rdev->wiphy, dev, &rekey_data);
}

// Serves both the set and the delete command, picking the driver operation by command number. An
// unexpected command raises a warning and, with op still null, ends in -EOPNOTSUPP.
NL80211_HANDLER(nl80211_setdel_pmksa)
{
    (void)skb;
    cfg80211_registered_device* rdev = rdev_of(info);
    net_device* dev = netdev_of(info);
    wireless_dev* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    if (!info->attrs[NL80211_ATTR_MAC] || !info->attrs[NL80211_ATTR_PMKID])
        return -EINVAL;
    pmksa_entry pmksa;
    // Both pointers refer to the request message, so the driver operation must copy whatever it
    // wants to keep.
    pmksa.pmkid = static_cast<u8*>(nla_data(info->attrs[NL80211_ATTR_PMKID]));
    pmksa.bssid = static_cast<u8*>(nla_data(info->attrs[NL80211_ATTR_MAC]));
    if (wdev->iftype != NL80211_IFTYPE_STATION && wdev->iftype != NL80211_IFTYPE_P2P_CLIENT)
        return -EOPNOTSUPP;
    int (*op)(wiphy*, net_device*, pmksa_entry*) = nullptr;
    switch (info->genlhdr->cmd) {
    case NL80211_CMD_SET_PMKSA:
        op = rdev->ops->set_pmksa;
        break;
    case NL80211_CMD_DEL_PMKSA:
        op = rdev->ops->del_pmksa;
        break;
    default:
        WARN_ON(1);
        break;
    }
    if (!op)
        return -EOPNOTSUPP;
    return op(&rdev->wiphy, dev, &pmksa);
}

NL80211_HANDLER(nl80211_flush_pmksa)
{
    (void)skb;
    cfg80211_registered_device* rdev = rdev_of(info);
    net_device* dev = netdev_of(info);
    wireless_dev* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    if (wdev->iftype != NL80211_IFTYPE_STATION && wdev->iftype != NL80211_IFTYPE_P2P_CLIENT)
        return -EOPNOTSUPP;
    if (!rdev->ops->flush_pmksa)
        return -EOPNOTSUPP;
    return rdev->ops->flush_pmksa(&rdev->wiphy, dev);
}
