// nl80211 scanning, connection and frame commands: triggered and scheduled
// scans, the scan-result and survey dumps, the MLME and connect requests,
// IBSS, management frames, remain-on-channel, connection quality, TDLS,
// client probes, frame and beacon registrations, radar detection and
// externally performed authentication.
#include "nl80211.h"

#include <drelm/errno.h>
#include <drelm/jiffies.h>
#include <drelm/string.h>

namespace {

cfg80211_registered_device* rdev_of(genl_info* info)
{
    return static_cast<cfg80211_registered_device*>(info->user_ptr[0]);
}
net_device* netdev_of(genl_info* info) { return static_cast<net_device*>(info->user_ptr[1]); }
// For handlers that start from a net_device. Those that may serve a wireless_dev without a netdev,
// such as the scan trigger, take it straight from user_ptr[1].
wireless_dev* wdev_of(net_device* dev) { return static_cast<wireless_dev*>(dev->ieee80211_ptr); }

constexpr nla_policy nl80211_match_policy[3] = {{}, {NLA_BINARY, 32}, {NLA_U32, 0}};
constexpr nla_policy nl80211_attr_cqm_policy[8] = {{}, {NLA_U32, 0}, {NLA_U32, 0}, {NLA_U32, 0}, {},
                                                   {NLA_U32, 0}, {NLA_U32, 0}, {NLA_U32, 0}};

// Returns the number of listed frequencies, or 0 if the list is empty or names one twice: 2412 and
// 2437 give 2, while 2412 and 2412 give 0. Callers treat 0 as invalid and size the channel array
// from any other result.
int validate_scan_freqs(nlattr* freqs)
{
    nlattr *attr1, *attr2;
    int n_channels = 0, tmp1, tmp2;
    nla_for_each_nested(attr1, freqs, tmp1)
    {
        n_channels++;
        nla_for_each_nested(attr2, freqs, tmp2)
        {
            // An entry shorter than four bytes is not read here, yet it is still counted.
            // fill_channels refuses it later.
            if (attr1 != attr2 && nla_len(attr1) >= 4 && nla_len(attr2) >= 4 &&
                nla_get_u32(attr1) == nla_get_u32(attr2))
                return 0;
        }
    }
    return n_channels;
}

// The result sizes arrays that are later filled by walking the same nest, so both walks must see
// the same entries.
int count_nested(nlattr* a)
{
    int n = 0, tmp;
    nlattr* attr;
    nla_for_each_nested(attr, a, tmp) n++;
    return n;
}

// Counts disabled channels too, which makes this an upper bound: fill_channels skips those and may
// use fewer slots.
int all_channels(wiphy* w)
{
    int n = 0;
    for (int band = 0; band < IEEE80211_NUM_BANDS; band++)
        if (w->bands[band])
            n += w->bands[band]->n_channels;
    return n;
}

// Fills the channel pointers from a frequency list or from every enabled
// channel; returns the count or an error.
int fill_channels(wiphy* w, nlattr* freqs, wiphy_channel** channels)
{
    int i = 0;
    if (freqs) {
        nlattr* attr;
        int tmp;
        // The array needs one slot for each listed frequency, which is what validate_scan_freqs
        // counted.
        nla_for_each_nested(attr, freqs, tmp)
        {
            if (nla_len(attr) < 4)
                return -EINVAL;
            wiphy_channel* chan = ieee80211_get_channel(w, nla_get_u32(attr));
            if (!chan)
                return -EINVAL;
            // A disabled channel in the list is dropped silently, while an unknown frequency fails
            // the whole request.
            if (chan->flags & IEEE80211_CHAN_DISABLED)
                continue;
            channels[i++] = chan;
        }
    } else {
        for (int band = 0; band < IEEE80211_NUM_BANDS; band++) {
            if (!w->bands[band])
                continue;
            for (int j = 0; j < w->bands[band]->n_channels; j++) {
                wiphy_channel* chan = &w->bands[band]->channels[j];
                if (chan->flags & IEEE80211_CHAN_DISABLED)
                    continue;
                channels[i++] = chan;
            }
        }
    }
    // If every candidate was disabled, nothing is left to scan. This is reported as an error, so a
    // caller never gets a count of zero.
    if (!i)
        return -EINVAL;
    return i;
}

// The array must have room for as many entries as count_nested reported for this attribute. It may
// be null when there are none, since the loop then never touches it. An SSID of length zero is
// accepted.
int fill_ssids(nlattr* ssids_attr, cfg80211_ssid* ssids)
{
    if (!ssids_attr)
        return 0;
    int i = 0, tmp;
    nlattr* attr;
    nla_for_each_nested(attr, ssids_attr, tmp)
    {
        // Has to come before the memcpy, because each entry holds a fixed-size SSID buffer.
        if (nla_len(attr) > IEEE80211_MAX_SSID_LEN)
            return -EINVAL;
        ssids[i].ssid_len = nla_len(attr);
        memcpy(ssids[i].ssid, nla_data(attr), nla_len(attr));
        i++;
    }
    return 0;
}

// Refuses a low-priority or flush request that the wiphy does not advertise. Without the
// attribute, flags keeps its old value, which is zero in the freshly zeroed scan requests.
int check_scan_flags(cfg80211_registered_device* rdev, genl_info* info, u32* flags)
{
    if (!info->attrs[NL80211_ATTR_SCAN_FLAGS])
        return 0;
    *flags = nla_get_u32(info->attrs[NL80211_ATTR_SCAN_FLAGS]);
    if (((*flags & NL80211_SCAN_FLAG_LOW_PRIORITY) && !(rdev->wiphy.features & NL80211_FEATURE_LOW_PRIORITY_SCAN)) ||
        ((*flags & NL80211_SCAN_FLAG_FLUSH) && !(rdev->wiphy.features & NL80211_FEATURE_SCAN_FLUSH)))
        return -EOPNOTSUPP;
    return 0;
}

// Adds one scan result to a dump message. A negative return means that the entry did not fit; the
// dump then stops and offers the same entry again in its next call.
int nl80211_send_bss(sk_buff* msg, netlink_callback* cb, u32 seq, int flags, cfg80211_registered_device* rdev,
                     wireless_dev* wdev, cfg80211_bss_entry* intbss)
{
    cfg80211_bss* res = &intbss->pub;
    void* hdr = nl80211hdr_put(msg, NETLINK_CB(cb->skb).portid, seq, flags, NL80211_CMD_NEW_SCAN_RESULTS);
    if (!hdr)
        return -1;
    // hdr points just behind the generic netlink header, so stepping back over both headers yields
    // the nlmsghdr. The call compares cb->seq with that of the earlier parts and flags the message
    // if the BSS list changed during the dump.
    nl_dump_check_consistent(cb, reinterpret_cast<nlmsghdr*>(static_cast<char*>(hdr) - GENL_HDRLEN - NLMSG_HDRLEN));

    if (nla_put_u32(msg, NL80211_ATTR_GENERATION, rdev->bss_generation) ||
        nla_put_u32(msg, NL80211_ATTR_IFINDEX, wdev->netdev->ifindex))
        goto nla_put_failure;
    {
        nlattr* bss = nla_nest_start(msg, NL80211_ATTR_BSS);
        if (!bss)
            goto nla_put_failure;
        // An all-zero address is left out instead of being reported as a real BSSID.
        if (!is_zero_ether_addr(res->bssid) && nla_put(msg, NL80211_BSS_BSSID, ETH_ALEN, res->bssid))
            goto nla_put_failure;
        // Remembers whether a timestamp has been written. The probe response is preferred, and the
        // beacon's value is used only when there was no probe response.
        bool tsf = false;
        const bss_ie_block* ies = rcu_dereference(res->proberesp_ies);
        if (ies) {
            if (nla_put_u64(msg, NL80211_BSS_TSF, ies->tsf))
                goto nla_put_failure;
            tsf = true;
            if (ies->len && nla_put(msg, NL80211_BSS_INFORMATION_ELEMENTS, ies->len, ies->data))
                goto nla_put_failure;
        }
        ies = rcu_dereference(res->beacon_ies);
        if (ies) {
            if (!tsf && nla_put_u64(msg, NL80211_BSS_TSF, ies->tsf))
                goto nla_put_failure;
            if (ies->len && nla_put(msg, NL80211_BSS_BEACON_IES, ies->len, ies->data))
                goto nla_put_failure;
        }
        if (res->beacon_interval && nla_put_u16(msg, NL80211_BSS_BEACON_INTERVAL, res->beacon_interval))
            goto nla_put_failure;
        // The age is an unsigned jiffies difference, which stays correct when the counter wraps
        // between the two readings.
        if (nla_put_u16(msg, NL80211_BSS_CAPABILITY, res->capability) ||
            nla_put_u32(msg, NL80211_BSS_FREQUENCY, res->channel->center_freq) ||
            nla_put_u32(msg, NL80211_BSS_SEEN_MS_AGO, jiffies_to_msecs(jiffies - intbss->ts)))
            goto nla_put_failure;
        // The signal type of the wiphy decides both the attribute and its width. With other types
        // no signal is reported.
        switch (rdev->wiphy.signal_type) {
        case CFG80211_SIGNAL_TYPE_MBM:
            if (nla_put_u32(msg, NL80211_BSS_SIGNAL_MBM, res->signal))
                goto nla_put_failure;
            break;
        case CFG80211_SIGNAL_TYPE_UNSPEC:
            if (nla_put_u8(msg, NL80211_BSS_SIGNAL_UNSPEC, res->signal))
                goto nla_put_failure;
            break;
        default:
            break;
        }
        switch (wdev->iftype) {
        case NL80211_IFTYPE_P2P_CLIENT:
        case NL80211_IFTYPE_STATION:
            if (intbss->pub.bssid[0] || true) {
                if (wdev->current_bss == &intbss->pub &&
                    nla_put_u32(msg, NL80211_BSS_STATUS, NL80211_BSS_STATUS_ASSOCIATED))
                    goto nla_put_failure;
            }
            break;
        case NL80211_IFTYPE_ADHOC:
            // The entry is recognised by pointer, not by address, so current_bss must not change
            // meanwhile. The dump holds wdev->mtx for that.
            if (wdev->current_bss == &intbss->pub &&
                nla_put_u32(msg, NL80211_BSS_STATUS, NL80211_BSS_STATUS_IBSS_JOINED))
                goto nla_put_failure;
            break;
        default:
            break;
        }
        nla_nest_end(msg, bss);
    }
    return genlmsg_end(msg, hdr);
nla_put_failure:
    // Cuts the half-written message off again, so the entries already in the buffer stay intact
    // and can still be delivered.
    genlmsg_cancel(msg, hdr);
    return -EMSGSIZE;
}

// Adds one survey record to a dump message, with the same rule as for scan results: a negative
// return means nothing was added and the record has to be offered again.
int nl80211_send_survey(sk_buff* msg, u32 portid, u32 seq, int flags, net_device* dev, survey_info* survey)
{
    void* hdr = nl80211hdr_put(msg, portid, seq, flags, NL80211_CMD_NEW_SURVEY_RESULTS);
    if (!hdr)
        return -ENOMEM;
    if (nla_put_u32(msg, NL80211_ATTR_IFINDEX, dev->ifindex))
        goto nla_put_failure;
    {
        nlattr* infoattr = nla_nest_start(msg, NL80211_ATTR_SURVEY_INFO);
        if (!infoattr)
            goto nla_put_failure;
        // Each bit says that the driver really supplied that field. A field without its bit is
        // omitted, so a reader can tell "not measured" from a measured zero.
        u32 f = survey->filled;
        if (nla_put_u32(msg, NL80211_SURVEY_INFO_FREQUENCY, survey->channel->center_freq) ||
            ((f & SURVEY_INFO_NOISE_DBM) && nla_put_u8(msg, NL80211_SURVEY_INFO_NOISE, survey->noise)) ||
            ((f & SURVEY_INFO_IN_USE) && nla_put_flag(msg, NL80211_SURVEY_INFO_IN_USE)) ||
            ((f & SURVEY_INFO_CHANNEL_TIME) && nla_put_u64(msg, NL80211_SURVEY_INFO_CHANNEL_TIME, survey->channel_time)) ||
            ((f & SURVEY_INFO_CHANNEL_TIME_BUSY) &&
             nla_put_u64(msg, NL80211_SURVEY_INFO_CHANNEL_TIME_BUSY, survey->channel_time_busy)) ||
            ((f & SURVEY_INFO_CHANNEL_TIME_EXT_BUSY) &&
             nla_put_u64(msg, NL80211_SURVEY_INFO_CHANNEL_TIME_EXT_BUSY, survey->channel_time_ext_busy)) ||
            ((f & SURVEY_INFO_CHANNEL_TIME_RX) &&
             nla_put_u64(msg, NL80211_SURVEY_INFO_CHANNEL_TIME_RX, survey->channel_time_rx)) ||
            ((f & SURVEY_INFO_CHANNEL_TIME_TX) &&
             nla_put_u64(msg, NL80211_SURVEY_INFO_CHANNEL_TIME_TX, survey->channel_time_tx)))
            goto nla_put_failure;
        nla_nest_end(msg, infoattr);
    }
    return genlmsg_end(msg, hdr);
nla_put_failure:
    genlmsg_cancel(msg, hdr);
    return -EMSGSIZE;
}

// Null covers three cases: no frequency given, an unknown one, or a disabled channel.
// nl80211_connect, where the frequency is optional, tests for the attribute first so that it can
// tell the first case from the others.
wiphy_channel* parse_channel_attr(cfg80211_registered_device* rdev, genl_info* info)
{
    if (!info->attrs[NL80211_ATTR_WIPHY_FREQ])
        return nullptr;
    wiphy_channel* chan = ieee80211_get_channel(&rdev->wiphy, nla_get_u32(info->attrs[NL80211_ATTR_WIPHY_FREQ]));
    if (!chan || (chan->flags & IEEE80211_CHAN_DISABLED))
        return nullptr;
    return chan;
}

}  // namespace

// Validates the request, packs everything into a single allocation and hands it to the driver. On
// success rdev->scan_req owns the request; on any failure after the allocation it is freed here.
NL80211_HANDLER(nl80211_trigger_scan)
{
    (void)skb;
    cfg80211_registered_device* rdev = rdev_of(info);
    wireless_dev* wdev = static_cast<wireless_dev*>(info->user_ptr[1]);
    wiphy* w = &rdev->wiphy;
    int err, n_ssids = 0, n_channels;
    size_t ie_len;

    if (!is_valid_ie_attr(info->attrs[NL80211_ATTR_IE]))
        return -EINVAL;
    if (!rdev->ops->scan)
        return -EOPNOTSUPP;

    // Held until return, so testing for a running scan and storing the new request cannot
    // interleave with another trigger.
    mutex_guard g(&rdev->sched_scan_mtx);
    if (rdev->scan_req)
        return -EBUSY;

    if (info->attrs[NL80211_ATTR_SCAN_FREQUENCIES]) {
        n_channels = validate_scan_freqs(info->attrs[NL80211_ATTR_SCAN_FREQUENCIES]);
        if (!n_channels)
            return -EINVAL;
    } else {
        // Without a frequency list, room is reserved for every channel of every band, including
        // those that fill_channels will skip.
        n_channels = all_channels(w);
    }
    if (info->attrs[NL80211_ATTR_SCAN_SSIDS])
        n_ssids = count_nested(info->attrs[NL80211_ATTR_SCAN_SSIDS]);
    if (n_ssids > w->max_scan_ssids)
        return -EINVAL;
    ie_len = info->attrs[NL80211_ATTR_IE] ? nla_len(info->attrs[NL80211_ATTR_IE]) : 0;
    if (ie_len > w->max_scan_ie_len)
        return -EINVAL;

    // One block holds the request, then the channel pointers, the SSIDs and the IEs. With 3
    // channels, 2 SSIDs and 10 IE bytes it is the struct plus 3 pointers, 2 cfg80211_ssid and 10
    // bytes, and a single kfree releases it all.
    size_t size = sizeof(scan_request) + sizeof(void*) * n_channels + sizeof(cfg80211_ssid) * n_ssids + ie_len;
    auto* request = (scan_request*)kzalloc(size, GFP_KERNEL);
    if (!request)
        return -ENOMEM;
    // Uses the reserved channel count, not the number filled in later. If one of 3 channels turns
    // out disabled, its slot stays unused and the SSIDs do not move.
    if (n_ssids)
        request->ssids = (cfg80211_ssid*)&request->channels[n_channels];
    request->n_ssids = n_ssids;
    // The IEs start behind the SSIDs if there are any, otherwise right behind the channel
    // pointers. This must match the order used in the size.
    if (ie_len)
        request->ie = request->ssids ? (u8*)(request->ssids + n_ssids) : (u8*)(request->channels + n_channels);

    err = fill_channels(w, info->attrs[NL80211_ATTR_SCAN_FREQUENCIES], request->channels);
    if (err < 0)
        goto out_free;
    // A positive return is the number of usable channels, which can be smaller than the space
    // reserved.
    request->n_channels = err;
    err = fill_ssids(info->attrs[NL80211_ATTR_SCAN_SSIDS], request->ssids);
    if (err)
        goto out_free;
    if (ie_len) {
        request->ie_len = ie_len;
        memcpy((void*)request->ie, nla_data(info->attrs[NL80211_ATTR_IE]), ie_len);
    }
    // By default every rate of a band is allowed: 12 bitrates give (1 << 12) - 1 = 0xfff. A count
    // of 32 or more is handled apart, because shifting a 32-bit value by 32 is undefined.
    for (int i = 0; i < IEEE80211_NUM_BANDS; i++)
        if (w->bands[i])
            request->rates[i] = w->bands[i]->n_bitrates >= 32 ? 0xffffffffu : (1u << w->bands[i]->n_bitrates) - 1;
    if (info->attrs[NL80211_ATTR_SCAN_SUPP_RATES]) {
        nlattr* attr;
        int tmp;
        // Bands named here replace their default mask, and the others keep it. The attribute type
        // serves as band number, so it must be checked before it indexes the arrays.
        nla_for_each_nested(attr, info->attrs[NL80211_ATTR_SCAN_SUPP_RATES], tmp)
        {
            int band = nla_type(attr);
            if (band < 0 || band >= IEEE80211_NUM_BANDS) {
                err = -EINVAL;
                goto out_free;
            }
            err = ieee80211_get_ratemask(w->bands[band], static_cast<u8*>(nla_data(attr)), nla_len(attr),
                                         &request->rates[band]);
            if (err)
                goto out_free;
        }
    }
    err = check_scan_flags(rdev, info, &request->flags);
    if (err)
        goto out_free;
    request->no_cck = !!info->attrs[NL80211_ATTR_TX_NO_CCK_RATE];
    request->wdev = wdev;
    request->wiphy = w;
    request->scan_start = jiffies;

    // Stored before the driver call, so the request is already in place for anything that looks
    // for it while the scan is being started.
    rdev->scan_req = request;
    err = rdev->ops->scan(w, request);
    if (!err) {
        nl80211_send_scan_start(rdev, wdev);
        // The reference keeps the net_device alive while the scan runs, so whoever ends the scan
        // has to drop it. A wireless_dev without a netdev has nothing to hold.
        if (wdev->netdev)
            dev_hold(wdev->netdev);
        return 0;
    }
    // Must be cleared before the kfree below. Otherwise the pointer would dangle and later
    // triggers would see -EBUSY.
    rdev->scan_req = nullptr;
out_free:
    kfree(request);
    return err;
}

// Sends the BSS list over as many calls as needed. cb->args[1] holds the number of entries already
// handled, and each call resumes after them.
NL80211_DUMPER(nl80211_dump_scan)
{
    cfg80211_registered_device* rdev;
    net_device* dev;
    int start = cb->args[1], idx = 0;
    int err = nl80211_prepare_netdev_dump(skb, cb, &rdev, &dev);
    if (err)
        return err;
    wireless_dev* wdev = wdev_of(dev);

    // The mutex keeps current_bss steady for the status attribute, and the spinlock protects the
    // list. The mutex comes first because it may sleep, which is not allowed under a spinlock.
    mutex_lock(&wdev->mtx);
    spin_lock_bh(&rdev->bss_lock);
    // Old entries are dropped before the generation is read, so removals made here are already
    // part of the number used for this pass.
    cfg80211_bss_expire(rdev);
    cb->seq = rdev->bss_generation;
    for (cfg80211_bss_entry* scan : list_entries(&rdev->bss_list, &cfg80211_bss_entry::list)) {
        // idx counts from 1 after the increment: with start at 5, the first five entries are
        // skipped and the sixth is sent.
        if (++idx <= start)
            continue;
        if (nl80211_send_bss(skb, cb, cb->nlh->nlmsg_seq, NLM_F_MULTI_FLAG, rdev, wdev, scan) < 0) {
            // Takes back the count for the entry that did not fit. If the seventh fails, 6 is
            // stored and the next call begins with the seventh.
            idx--;
            break;
        }
    }
    spin_unlock_bh(&rdev->bss_lock);
    mutex_unlock(&wdev->mtx);
    cb->args[1] = idx;
    nl80211_finish_netdev_dump(rdev);
    // A non-zero length makes netlink call again. Once all entries are skipped nothing is added,
    // and the dump ends.
    return skb->len;
}

// Follows the same plan as the one-shot scan, with match sets and an interval added.
// rdev->sched_scan_req owns the request after a successful start; every failure after the
// allocation ends in the kfree at the bottom.
NL80211_HANDLER(nl80211_start_sched_scan)
{
    (void)skb;
    cfg80211_registered_device* rdev = rdev_of(info);
    net_device* dev = netdev_of(info);
    wiphy* w = &rdev->wiphy;
    int n_ssids = 0, n_match_sets = 0, n_channels, err;
    size_t ie_len;

    if (!(w->flags & WIPHY_FLAG_SUPPORTS_SCHED_SCAN) || !rdev->ops->sched_scan_start)
        return -EOPNOTSUPP;
    if (!is_valid_ie_attr(info->attrs[NL80211_ATTR_IE]))
        return -EINVAL;
    if (!info->attrs[NL80211_ATTR_SCHED_SCAN_INTERVAL])
        return -EINVAL;
    u32 interval = nla_get_u32(info->attrs[NL80211_ATTR_SCHED_SCAN_INTERVAL]);
    if (interval == 0)
        return -EINVAL;

    if (info->attrs[NL80211_ATTR_SCAN_FREQUENCIES]) {
        n_channels = validate_scan_freqs(info->attrs[NL80211_ATTR_SCAN_FREQUENCIES]);
        if (!n_channels)
            return -EINVAL;
    } else {
        n_channels = all_channels(w);
    }
    if (info->attrs[NL80211_ATTR_SCAN_SSIDS])
        n_ssids = count_nested(info->attrs[NL80211_ATTR_SCAN_SSIDS]);
    if (n_ssids > w->max_sched_scan_ssids)
        return -EINVAL;
    if (info->attrs[NL80211_ATTR_SCHED_SCAN_MATCH])
        n_match_sets = count_nested(info->attrs[NL80211_ATTR_SCHED_SCAN_MATCH]);
    if (n_match_sets > w->max_match_sets)
        return -EINVAL;
    ie_len = info->attrs[NL80211_ATTR_IE] ? nla_len(info->attrs[NL80211_ATTR_IE]) : 0;
    if (ie_len > w->max_sched_scan_ie_len)
        return -EINVAL;

    // The counts above depend only on the message and the wiphy limits. The lock is needed from
    // this test until the new request is stored.
    mutex_guard g(&rdev->sched_scan_mtx);
    if (rdev->sched_scan_req)
        return -EINPROGRESS;

    // Order in the block: channel pointers, SSIDs, IEs, match sets. The pointer setup below has to
    // follow the same order.
    size_t size = sizeof(sched_scan_request) + sizeof(void*) * n_channels +
                  sizeof(cfg80211_ssid) * n_ssids + sizeof(cfg80211_match_set) * n_match_sets + ie_len;
    auto* request = (sched_scan_request*)kzalloc(size, GFP_KERNEL);
    if (!request)
        return -ENOMEM;
    if (n_ssids)
        request->ssids = (cfg80211_ssid*)&request->channels[n_channels];
    request->n_ssids = n_ssids;
    if (ie_len)
        request->ie = request->ssids ? (u8*)(request->ssids + n_ssids) : (u8*)(request->channels + n_channels);
    // The match sets come last, so they start behind whichever of the IEs, the SSIDs or the
    // channels is the last part present.
    if (n_match_sets) {
        if (request->ie)
            request->match_sets = (cfg80211_match_set*)(request->ie + ie_len);
        else if (request->ssids)
            request->match_sets = (cfg80211_match_set*)(request->ssids + n_ssids);
        else
            request->match_sets = (cfg80211_match_set*)(request->channels + n_channels);
    }
    request->n_match_sets = n_match_sets;

    err = fill_channels(w, info->attrs[NL80211_ATTR_SCAN_FREQUENCIES], request->channels);
    if (err < 0)
        goto out_free;
    request->n_channels = err;
    err = fill_ssids(info->attrs[NL80211_ATTR_SCAN_SSIDS], request->ssids);
    if (err)
        goto out_free;

    if (info->attrs[NL80211_ATTR_SCHED_SCAN_MATCH]) {
        int i = 0, tmp;
        nlattr* attr;
        // i stays below n_match_sets because count_nested walked this same nest when the array was
        // sized.
        nla_for_each_nested(attr, info->attrs[NL80211_ATTR_SCHED_SCAN_MATCH], tmp)
        {
            nlattr* tb[3] = {};
            nla_parse(tb, 2, static_cast<nlattr*>(nla_data(attr)), nla_len(attr), nl80211_match_policy);
            // A set without an SSID keeps the length of zero that it got from kzalloc.
            if (tb[1]) {
                if (nla_len(tb[1]) > IEEE80211_MAX_SSID_LEN) {
                    err = -EINVAL;
                    goto out_free;
                }
                memcpy(request->match_sets[i].ssid.ssid, nla_data(tb[1]), nla_len(tb[1]));
                request->match_sets[i].ssid.ssid_len = nla_len(tb[1]);
            }
            // Each set replaces the threshold: the last one decides.
            request->rssi_thold = tb[2] ? (s32)nla_get_u32(tb[2]) : -300;
            i++;
        }
    }
    if (ie_len) {
        request->ie_len = ie_len;
        memcpy((void*)request->ie, nla_data(info->attrs[NL80211_ATTR_IE]), ie_len);
    }
    err = check_scan_flags(rdev, info, &request->flags);
    if (err)
        goto out_free;
    request->dev = dev;
    request->wiphy = w;
    request->interval = interval;
    request->scan_start = jiffies;

    // Unlike the one-shot scan, the request is stored only after the driver has accepted it, so a
    // failed start has no pointer to take back.
    err = rdev->ops->sched_scan_start(w, dev, request);
    if (!err) {
        rdev->sched_scan_req = request;
        nl80211_send_sched_scan(rdev, dev, NL80211_CMD_START_SCHED_SCAN);
        return 0;
    }
out_free:
    kfree(request);
    return err;
}

NL80211_HANDLER(nl80211_stop_sched_scan)
{
    (void)skb;
    cfg80211_registered_device* rdev = rdev_of(info);
    if (!(rdev->wiphy.flags & WIPHY_FLAG_SUPPORTS_SCHED_SCAN) || !rdev->ops->sched_scan_stop)
        return -EOPNOTSUPP;
    // The same lock that the start handler holds, so a stop cannot run while a start is halfway
    // through.
    mutex_guard g(&rdev->sched_scan_mtx);
    return __cfg80211_stop_sched_scan(rdev, false);
}

// Asks the driver for one record at a time by index, until it returns -ENOENT or a record without
// a channel. The index is kept in cb->args[1] between calls.
NL80211_DUMPER(nl80211_dump_survey)
{
    survey_info survey;
    cfg80211_registered_device* dev;
    net_device* netdev;
    int survey_idx = cb->args[1];
    int res = nl80211_prepare_netdev_dump(skb, cb, &dev, &netdev);
    if (res)
        return res;
    if (!dev->ops->dump_survey) {
        res = -EOPNOTSUPP;
        goto out_err;
    }
    for (;;) {
        // Cleared on every round, so fields and filled bits of the previous record cannot show up
        // in the next one.
        memset(&survey, 0, sizeof(survey));
        res = dev->ops->dump_survey(&dev->wiphy, netdev, survey_idx, &survey);
        if (res == -ENOENT)
            break;
        if (res)
            goto out_err;
        if (!survey.channel)
            break;
        wiphy_channel* chan = ieee80211_get_channel(&dev->wiphy, survey.channel->center_freq);
        // Records for unknown or disabled channels are left out, but the index must still advance
        // or the loop would ask for the same record forever.
        if (!chan || (chan->flags & IEEE80211_CHAN_DISABLED)) {
            survey_idx++;
            continue;
        }
        // When the buffer is full the index is not advanced, so this record is the first one of
        // the next call.
        if (nl80211_send_survey(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLM_F_MULTI_FLAG, netdev,
                                &survey) < 0)
            break;
        survey_idx++;
    }
    cb->args[1] = survey_idx;
    res = skb->len;
// Every exit after a successful prepare has to pass through here, so errors jump to this label
// instead of returning directly.
out_err:
    nl80211_finish_netdev_dump(dev);
    return res;
}

// Checks an authentication request and passes it to cfg80211_mlme_auth. The address, SSID, IEs and
// key are handed on as pointers into the request message.
NL80211_HANDLER(nl80211_authenticate)
{
    (void)skb;
    cfg80211_registered_device* rdev = rdev_of(info);
    net_device* dev = netdev_of(info);
    key_parse key;
    const u8 *ie = nullptr, *sae_data = nullptr;
    int ie_len = 0, sae_data_len = 0;

    if (!is_valid_ie_attr(info->attrs[NL80211_ATTR_IE]))
        return -EINVAL;
    if (!info->attrs[NL80211_ATTR_MAC] || !info->attrs[NL80211_ATTR_AUTH_TYPE] || !info->attrs[NL80211_ATTR_SSID] ||
        !info->attrs[NL80211_ATTR_WIPHY_FREQ])
        return -EINVAL;
    int err = nl80211_parse_key(info, &key);
    if (err)
        return err;
    // An index marks the request as carrying a key. From then on it must be a complete WEP key
    // that is not pairwise, with a type of either -1 (not given) or 0.
    if (key.idx >= 0) {
        if (key.type != -1 && key.type != 0)
            return -EINVAL;
        if (!key.p.key || !key.p.key_len)
            return -EINVAL;
        // Cipher and length have to match as a pair: 5 bytes for WEP40 and 13 for WEP104. A 5-byte
        // key labelled WEP104 is refused.
        if ((key.p.cipher != WLAN_CIPHER_SUITE_WEP40 || key.p.key_len != 5) &&
            (key.p.cipher != WLAN_CIPHER_SUITE_WEP104 || key.p.key_len != 13))
            return -EINVAL;
        if (key.idx > 4)
            return -EINVAL;
        if (!cfg80211_supported_cipher_suite(&rdev->wiphy, key.p.cipher))
            return -EINVAL;
    } else {
        // Key bytes sent without an index are dropped here, so the call below sees no key at all.
        key.p.key_len = 0;
        key.p.key = nullptr;
    }
    if (!rdev->ops->auth)
        return -EOPNOTSUPP;
    wireless_dev* wdev = wdev_of(dev);
    if (wdev->iftype != NL80211_IFTYPE_STATION && wdev->iftype != NL80211_IFTYPE_P2P_CLIENT)
        return -EOPNOTSUPP;

    const u8* bssid = static_cast<u8*>(nla_data(info->attrs[NL80211_ATTR_MAC]));
    wiphy_channel* chan = parse_channel_attr(rdev, info);
    if (!chan)
        return -EINVAL;
    const u8* ssid = static_cast<u8*>(nla_data(info->attrs[NL80211_ATTR_SSID]));
    int ssid_len = nla_len(info->attrs[NL80211_ATTR_SSID]);
    if (info->attrs[NL80211_ATTR_IE]) {
        ie = static_cast<u8*>(nla_data(info->attrs[NL80211_ATTR_IE]));
        ie_len = nla_len(info->attrs[NL80211_ATTR_IE]);
    }
    u32 auth_type = nla_get_u32(info->attrs[NL80211_ATTR_AUTH_TYPE]);
    if (auth_type > NL80211_AUTHTYPE_SAE)
        return -EINVAL;
    if (auth_type == NL80211_AUTHTYPE_SAE && !(rdev->wiphy.features & NL80211_FEATURE_SAE))
        return -EINVAL;
    // SAE data is mandatory for SAE, with at least four bytes, and is refused for every other
    // authentication type.
    if (auth_type == NL80211_AUTHTYPE_SAE) {
        if (!info->attrs[NL80211_ATTR_SAE_DATA])
            return -EINVAL;
        sae_data = static_cast<u8*>(nla_data(info->attrs[NL80211_ATTR_SAE_DATA]));
        sae_data_len = nla_len(info->attrs[NL80211_ATTR_SAE_DATA]);
        if (sae_data_len < 4)
            return -EINVAL;
    } else if (info->attrs[NL80211_ATTR_SAE_DATA]) {
        return -EINVAL;
    }
    // A request to change only local state succeeds without doing anything. It comes after the
    // checks, so a malformed request still gets its error.
    if (info->attrs[NL80211_ATTR_LOCAL_STATE_CHANGE])
        return 0;
    return cfg80211_mlme_auth(rdev, dev, chan, auth_type, bssid, ssid, ssid_len, ie, ie_len, key.p.key,
                              key.p.key_len, key.idx, sae_data, sae_data_len);
}

// Collects the association parameters and passes them to cfg80211_mlme_assoc. Frequency, address
// and SSID are mandatory; the previous BSSID, IEs and HT overrides stay null when absent.
NL80211_HANDLER(nl80211_associate)
{
    (void)skb;
    cfg80211_registered_device* rdev = rdev_of(info);
    net_device* dev = netdev_of(info);
    wireless_dev* wdev = wdev_of(dev);
    crypto_settings crypto;
    const u8 *ie = nullptr, *prev_bssid = nullptr;
    int ie_len = 0;
    bool use_mfp = false;
    u32 flags = 0;
    const u8 *ht_capa = nullptr, *ht_capa_mask = nullptr;

    if (!is_valid_ie_attr(info->attrs[NL80211_ATTR_IE]))
        return -EINVAL;
    if (!info->attrs[NL80211_ATTR_MAC] || !info->attrs[NL80211_ATTR_SSID] || !info->attrs[NL80211_ATTR_WIPHY_FREQ])
        return -EINVAL;
    if (!rdev->ops->assoc)
        return -EOPNOTSUPP;
    if (wdev->iftype != NL80211_IFTYPE_STATION && wdev->iftype != NL80211_IFTYPE_P2P_CLIENT)
        return -EOPNOTSUPP;
    const u8* bssid = static_cast<u8*>(nla_data(info->attrs[NL80211_ATTR_MAC]));
    wiphy_channel* chan = parse_channel_attr(rdev, info);
    if (!chan)
        return -EINVAL;
    const u8* ssid = static_cast<u8*>(nla_data(info->attrs[NL80211_ATTR_SSID]));
    int ssid_len = nla_len(info->attrs[NL80211_ATTR_SSID]);
    if (info->attrs[NL80211_ATTR_IE]) {
        ie = static_cast<u8*>(nla_data(info->attrs[NL80211_ATTR_IE]));
        ie_len = nla_len(info->attrs[NL80211_ATTR_IE]);
    }
    // Without the attribute, management frame protection stays off. Values other than "required"
    // and "no" are refused.
    if (info->attrs[NL80211_ATTR_USE_MFP]) {
        u32 mfp = nla_get_u32(info->attrs[NL80211_ATTR_USE_MFP]);
        if (mfp == NL80211_MFP_REQUIRED)
            use_mfp = true;
        else if (mfp != NL80211_MFP_NO)
            return -EINVAL;
    }
    if (info->attrs[NL80211_ATTR_PREV_BSSID])
        prev_bssid = static_cast<u8*>(nla_data(info->attrs[NL80211_ATTR_PREV_BSSID]));
    if (info->attrs[NL80211_ATTR_DISABLE_HT])
        flags |= ASSOC_REQ_DISABLE_HT;
    if (info->attrs[NL80211_ATTR_HT_CAPABILITY_MASK])
        ht_capa_mask = static_cast<u8*>(nla_data(info->attrs[NL80211_ATTR_HT_CAPABILITY_MASK]));
    // The capability needs a mask that says which of its bits count, so a capability alone is
    // invalid. The mask is read first for this test, and a mask alone is accepted.
    if (info->attrs[NL80211_ATTR_HT_CAPABILITY]) {
        if (!ht_capa_mask)
            return -EINVAL;
        ht_capa = static_cast<u8*>(nla_data(info->attrs[NL80211_ATTR_HT_CAPABILITY]));
    }
    // An association takes one pairwise cipher: a list of two suites is 8 bytes, which exceeds the
    // limit of 1 and gives -EINVAL.
    int err = nl80211_crypto_settings(rdev, info, &crypto, 1);
    if (err)
        return err;
    return cfg80211_mlme_assoc(rdev, dev, chan, bssid, prev_bssid, ssid, ssid_len, ie, ie_len, use_mfp, &crypto,
                               flags, ht_capa, ht_capa_mask);
}

// Common body of the two handlers below, which differ in the driver operation they need and in the
// MLME function they end in.
static int deauth_or_disassoc(genl_info* info, bool deauth)
{
    cfg80211_registered_device* rdev = rdev_of(info);
    net_device* dev = netdev_of(info);
    wireless_dev* wdev = wdev_of(dev);
    const u8* ie = nullptr;
    int ie_len = 0;
    if (!is_valid_ie_attr(info->attrs[NL80211_ATTR_IE]))
        return -EINVAL;
    if (!info->attrs[NL80211_ATTR_MAC] || !info->attrs[NL80211_ATTR_REASON_CODE])
        return -EINVAL;
    // Tests only the operation that this request will use, so a driver with just one of the two
    // can still serve that one.
    if (deauth ? !rdev->ops->deauth : !rdev->ops->disassoc)
        return -EOPNOTSUPP;
    if (wdev->iftype != NL80211_IFTYPE_STATION && wdev->iftype != NL80211_IFTYPE_P2P_CLIENT)
        return -EOPNOTSUPP;
    const u8* bssid = static_cast<u8*>(nla_data(info->attrs[NL80211_ATTR_MAC]));
    u16 reason_code = nla_get_u16(info->attrs[NL80211_ATTR_REASON_CODE]);
    // Zero is not accepted as a reason, and there is no default here. nl80211_disconnect, by
    // contrast, has one.
    if (reason_code == 0)
        return -EINVAL;
    if (info->attrs[NL80211_ATTR_IE]) {
        ie = static_cast<u8*>(nla_data(info->attrs[NL80211_ATTR_IE]));
        ie_len = nla_len(info->attrs[NL80211_ATTR_IE]);
    }
    // Passed on instead of being answered here, unlike in nl80211_authenticate, where the same
    // attribute ends the request.
    bool local = !!info->attrs[NL80211_ATTR_LOCAL_STATE_CHANGE];
    return deauth ? cfg80211_mlme_deauth(rdev, dev, bssid, ie, ie_len, reason_code, local)
                  : cfg80211_mlme_disassoc(rdev, dev, bssid, ie, ie_len, reason_code, local);
}

NL80211_HANDLER(nl80211_deauthenticate)
{
    (void)skb;
    return deauth_or_disassoc(info, true);
}

NL80211_HANDLER(nl80211_disassociate)
{
    (void)skb;
    return deauth_or_disassoc(info, false);
}

// Gathers the parameters of an ad hoc network and joins it. The order matters: the channel must be
// parsed before the basic rates and the key check that depend on it, and the keys are allocated
// late so that few error paths have to free them.
NL80211_HANDLER(nl80211_join_ibss)
{
    (void)skb;
    cfg80211_registered_device* rdev = rdev_of(info);
    net_device* dev = netdev_of(info);
    wireless_dev* wdev = wdev_of(dev);
    ibss_params ibss;
    connect_keys* connkeys = nullptr;
    int err;

    memset(&ibss, 0, sizeof(ibss));
    if (!is_valid_ie_attr(info->attrs[NL80211_ATTR_IE]))
        return -EINVAL;
    if (!info->attrs[NL80211_ATTR_SSID] || !nla_len(info->attrs[NL80211_ATTR_SSID]))
        return -EINVAL;
    // The default applies when no interval is given. A given one must lie between 1 and 10000, so
    // 0 is an error and does not select the default.
    ibss.beacon_interval = 100;
    if (info->attrs[NL80211_ATTR_BEACON_INTERVAL]) {
        u32 bi = nla_get_u32(info->attrs[NL80211_ATTR_BEACON_INTERVAL]);
        if (bi < 1 || bi > 10000)
            return -EINVAL;
        ibss.beacon_interval = bi;
    }
    if (!rdev->ops->join_ibss)
        return -EOPNOTSUPP;
    if (wdev->iftype != NL80211_IFTYPE_ADHOC)
        return -EOPNOTSUPP;

    wiphy* w = &rdev->wiphy;
    // The BSSID is optional and stays null if absent. A given one must be a usable station
    // address, so zero and multicast addresses fail.
    if (info->attrs[NL80211_ATTR_MAC]) {
        ibss.bssid = static_cast<u8*>(nla_data(info->attrs[NL80211_ATTR_MAC]));
        if (!is_valid_ether_addr(ibss.bssid))
            return -EINVAL;
    }
    ibss.ssid = static_cast<u8*>(nla_data(info->attrs[NL80211_ATTR_SSID]));
    ibss.ssid_len = nla_len(info->attrs[NL80211_ATTR_SSID]);
    if (info->attrs[NL80211_ATTR_IE]) {
        ibss.ie = static_cast<u8*>(nla_data(info->attrs[NL80211_ATTR_IE]));
        ibss.ie_len = nla_len(info->attrs[NL80211_ATTR_IE]);
    }
    err = nl80211_parse_chandef(rdev, info, &ibss.chandef);
    if (err)
        return err;
    // Members of an ad hoc network send beacons themselves, so a channel on which beaconing is not
    // permitted cannot be used.
    if (!cfg80211_reg_can_beacon(w, &ibss.chandef))
        return -EINVAL;
    // Relies on the order of the width constants: those above NL80211_CHAN_WIDTH_40 are refused,
    // whatever the wiphy supports.
    if (ibss.chandef.width > NL80211_CHAN_WIDTH_40)
        return -EINVAL;
    if (ibss.chandef.width != NL80211_CHAN_WIDTH_20_NOHT && !(w->features & NL80211_FEATURE_HT_IBSS))
        return -EINVAL;

    ibss.channel_fixed = !!info->attrs[NL80211_ATTR_FREQ_FIXED];
    ibss.privacy = !!info->attrs[NL80211_ATTR_PRIVACY];

    if (info->attrs[NL80211_ATTR_BSS_BASIC_RATES]) {
        u8* rates = static_cast<u8*>(nla_data(info->attrs[NL80211_ATTR_BSS_BASIC_RATES]));
        int n_rates = nla_len(info->attrs[NL80211_ATTR_BSS_BASIC_RATES]);
        // The rates are looked up in the band of the chosen channel, so the same list can be valid
        // on one band and fail on another.
        wiphy_band* sband = w->bands[ibss.chandef.chan->band];
        err = ieee80211_get_ratemask(sband, rates, n_rates, &ibss.basic_rates);
        if (err)
            return err;
    }
    if (info->attrs[NL80211_ATTR_MCAST_RATE] &&
        !nl80211_parse_mcast_rate(rdev, ibss.mcast_rate, nla_get_u32(info->attrs[NL80211_ATTR_MCAST_RATE])))
        return -EINVAL;

    // Keys sent without the privacy flag are ignored, not refused, and connkeys stays null.
    if (ibss.privacy && info->attrs[NL80211_ATTR_KEYS]) {
        bool no_ht = false;
        connkeys = nl80211_parse_connkeys(rdev, info->attrs[NL80211_ATTR_KEYS], &no_ht);
        if (IS_ERR(connkeys))
            return PTR_ERR(connkeys);
        // WEP keys do not go together with an HT channel width. The key set still belongs to this
        // function here, so it is freed before returning.
        if (ibss.chandef.width != NL80211_CHAN_WIDTH_20_NOHT && no_ht) {
            kfree(connkeys);
            return -EINVAL;
        }
    }
    ibss.control_port = !!info->attrs[NL80211_ATTR_CONTROL_PORT];
    err = cfg80211_join_ibss(rdev, dev, &ibss, connkeys);
    // The join takes over the keys only on success. After a failure they are freed here, and kfree
    // accepts the null of a join without keys.
    if (err)
        kfree(connkeys);
    return err;
}

NL80211_HANDLER(nl80211_leave_ibss)
{
    (void)skb;
    cfg80211_registered_device* rdev = rdev_of(info);
    net_device* dev = netdev_of(info);
    if (!rdev->ops->leave_ibss)
        return -EOPNOTSUPP;
    if (wdev_of(dev)->iftype != NL80211_IFTYPE_ADHOC)
        return -EOPNOTSUPP;
    return cfg80211_leave_ibss(rdev, dev, false);
}

// Fills the connection parameters and hands them to cfg80211_connect along with any keys. Once the
// keys are parsed, every error return has to free them.
NL80211_HANDLER(nl80211_connect)
{
    (void)skb;
    cfg80211_registered_device* rdev = rdev_of(info);
    net_device* dev = netdev_of(info);
    wireless_dev* wdev = wdev_of(dev);
    connect_params connect;
    connect_keys* connkeys = nullptr;
    int err;

    memset(&connect, 0, sizeof(connect));
    if (!is_valid_ie_attr(info->attrs[NL80211_ATTR_IE]))
        return -EINVAL;
    if (!info->attrs[NL80211_ATTR_SSID] || !nla_len(info->attrs[NL80211_ATTR_SSID]))
        return -EINVAL;
    if (info->attrs[NL80211_ATTR_AUTH_TYPE]) {
        connect.auth_type = nla_get_u32(info->attrs[NL80211_ATTR_AUTH_TYPE]);
        if (connect.auth_type > NL80211_AUTHTYPE_SAE)
            return -EINVAL;
        if (connect.auth_type == NL80211_AUTHTYPE_SAE && !(rdev->wiphy.features & NL80211_FEATURE_SAE))
            return -EINVAL;
    } else {
        // Without the attribute the type is left to be chosen automatically, whereas
        // nl80211_authenticate insists on an explicit one.
        connect.auth_type = NL80211_AUTHTYPE_AUTOMATIC;
    }
    connect.privacy = !!info->attrs[NL80211_ATTR_PRIVACY];
    err = nl80211_crypto_settings(rdev, info, &connect.crypto, NL80211_MAX_NR_CIPHER_SUITES);
    if (err)
        return err;
    if (wdev->iftype != NL80211_IFTYPE_STATION && wdev->iftype != NL80211_IFTYPE_P2P_CLIENT)
        return -EOPNOTSUPP;

    // -1 stands for "not given". A period sent to a wiphy without firmware roaming is ignored
    // without an error, so the value remains -1.
    connect.bg_scan_period = -1;
    if (info->attrs[NL80211_ATTR_BG_SCAN_PERIOD] && (rdev->wiphy.flags & WIPHY_FLAG_SUPPORTS_FW_ROAM))
        connect.bg_scan_period = nla_get_u16(info->attrs[NL80211_ATTR_BG_SCAN_PERIOD]);
    if (info->attrs[NL80211_ATTR_MAC])
        connect.bssid = static_cast<u8*>(nla_data(info->attrs[NL80211_ATTR_MAC]));
    connect.ssid = static_cast<u8*>(nla_data(info->attrs[NL80211_ATTR_SSID]));
    connect.ssid_len = nla_len(info->attrs[NL80211_ATTR_SSID]);
    if (info->attrs[NL80211_ATTR_IE]) {
        connect.ie = static_cast<u8*>(nla_data(info->attrs[NL80211_ATTR_IE]));
        connect.ie_len = nla_len(info->attrs[NL80211_ATTR_IE]);
    }
    if (info->attrs[NL80211_ATTR_USE_MFP]) {
        connect.mfp = nla_get_u32(info->attrs[NL80211_ATTR_USE_MFP]);
        if (connect.mfp != NL80211_MFP_REQUIRED && connect.mfp != NL80211_MFP_NO)
            return -EINVAL;
    }
    // The channel is optional, but a frequency that is given must be usable. It is not quietly
    // replaced by a search on all channels.
    if (info->attrs[NL80211_ATTR_WIPHY_FREQ]) {
        connect.channel = parse_channel_attr(rdev, info);
        if (!connect.channel)
            return -EINVAL;
    }
    if (connect.privacy && info->attrs[NL80211_ATTR_KEYS]) {
        // Passes null for the HT answer, so WEP keys do not cause a refusal in this function as
        // they can in nl80211_join_ibss.
        connkeys = nl80211_parse_connkeys(rdev, info->attrs[NL80211_ATTR_KEYS], nullptr);
        if (IS_ERR(connkeys))
            return PTR_ERR(connkeys);
    }
    if (info->attrs[NL80211_ATTR_DISABLE_HT])
        connect.flags |= ASSOC_REQ_DISABLE_HT;
    // The mask and the capability are copied into the parameters, while the association handler
    // passes pointers. The mask is optional, but a capability without one is refused below.
    if (info->attrs[NL80211_ATTR_HT_CAPABILITY_MASK])
        memcpy(connect.ht_capa_mask, nla_data(info->attrs[NL80211_ATTR_HT_CAPABILITY_MASK]), 26);
    if (info->attrs[NL80211_ATTR_HT_CAPABILITY]) {
        if (!info->attrs[NL80211_ATTR_HT_CAPABILITY_MASK]) {
            kfree(connkeys);
            return -EINVAL;
        }
        memcpy(connect.ht_capa, nla_data(info->attrs[NL80211_ATTR_HT_CAPABILITY]), 26);
    }
    if (info->attrs[NL80211_ATTR_EXTERNAL_AUTH_SUPPORT]) {
        // External authentication is accepted only from a socket that also declares itself the
        // owner of the connection.
        if (!info->attrs[NL80211_ATTR_SOCKET_OWNER]) {
            kfree(connkeys);
            return -EINVAL;
        }
        connect.flags |= CONNECT_REQ_EXTERNAL_AUTH_SUPPORT;
    }

    // The port number is passed only when the socket asks to own the connection; 0 means that
    // there is no owner.
    err = cfg80211_connect(rdev, dev, &connect, connkeys,
                           info->attrs[NL80211_ATTR_SOCKET_OWNER] ? info->snd_portid : 0);
    if (err) {
        // The keys change hands only when the connect succeeds.
        kfree(connkeys);
        return err;
    }
    return 0;
}

NL80211_HANDLER(nl80211_disconnect)
{
    (void)skb;
    cfg80211_registered_device* rdev = rdev_of(info);
    net_device* dev = netdev_of(info);
    // Used when no reason is given. An explicit reason of zero is an error and does not fall back
    // to this default.
    u16 reason = WLAN_REASON_DEAUTH_LEAVING;
    if (info->attrs[NL80211_ATTR_REASON_CODE]) {
        reason = nla_get_u16(info->attrs[NL80211_ATTR_REASON_CODE]);
        if (reason == 0)
            return -EINVAL;
    }
    wireless_dev* wdev = wdev_of(dev);
    if (wdev->iftype != NL80211_IFTYPE_STATION && wdev->iftype != NL80211_IFTYPE_P2P_CLIENT)
        return -EOPNOTSUPP;
    return cfg80211_disconnect(rdev, dev, reason, true);
}

// Decides which interface types may use the frame commands. Registering and sending pass true for
// mesh_ok, cancelling a wait passes false, and types not listed are refused.
static bool frame_iftype_ok(int t, bool mesh_ok)
{
    switch (t) {
    case NL80211_IFTYPE_ADHOC:
    case NL80211_IFTYPE_STATION:
    case NL80211_IFTYPE_AP:
    case NL80211_IFTYPE_AP_VLAN:
    case NL80211_IFTYPE_P2P_CLIENT:
    case NL80211_IFTYPE_P2P_GO:
    case NL80211_IFTYPE_P2P_DEVICE:
        return true;
    case NL80211_IFTYPE_MESH_POINT:
        return mesh_ok;
    default:
        return false;
    }
}

NL80211_HANDLER(nl80211_register_mgmt)
{
    (void)skb;
    cfg80211_registered_device* rdev = rdev_of(info);
    wireless_dev* wdev = static_cast<wireless_dev*>(info->user_ptr[1]);
    // Without a frame type the registration is for action frames.
    u16 frame_type = IEEE80211_FTYPE_MGMT | IEEE80211_STYPE_ACTION;
    if (!info->attrs[NL80211_ATTR_FRAME_MATCH])
        return -EINVAL;
    if (info->attrs[NL80211_ATTR_FRAME_TYPE])
        frame_type = nla_get_u16(info->attrs[NL80211_ATTR_FRAME_TYPE]);
    if (!frame_iftype_ok(wdev->iftype, true))
        return -EOPNOTSUPP;
    // Receiving frames here is tied to being able to send them, so a driver without mgmt_tx cannot
    // register either.
    if (!rdev->ops->mgmt_tx)
        return -EOPNOTSUPP;
    // The registration is tied to the port of the sending socket, which says where matching frames
    // go.
    return cfg80211_mlme_register_mgmt(wdev, info->snd_portid, frame_type,
                                       static_cast<u8*>(nla_data(info->attrs[NL80211_ATTR_FRAME_MATCH])),
                                       nla_len(info->attrs[NL80211_ATTR_FRAME_MATCH]));
}

// Sends a management frame. Unless the caller declines to wait for the acknowledgement, the reply
// carries a cookie that names this transmission, which nl80211_tx_mgmt_cancel_wait takes later.
NL80211_HANDLER(nl80211_tx_mgmt)
{
    (void)skb;
    cfg80211_registered_device* rdev = rdev_of(info);
    wireless_dev* wdev = static_cast<wireless_dev*>(info->user_ptr[1]);
    cfg80211_chandef chandef;
    unsigned int wait = 0;
    bool offchan, no_cck, dont_wait_for_ack;
    u64 cookie;
    sk_buff* msg = nullptr;
    void* hdr = nullptr;
    int err;

    dont_wait_for_ack = !!info->attrs[NL80211_ATTR_DONT_WAIT_FOR_ACK];
    if (!info->attrs[NL80211_ATTR_FRAME])
        return -EINVAL;
    if (!rdev->ops->mgmt_tx)
        return -EOPNOTSUPP;
    if (!frame_iftype_ok(wdev->iftype, true))
        return -EOPNOTSUPP;
    // A wait needs off-channel support and must lie between 10 and the limit of the wiphy. Without
    // the attribute, wait stays 0.
    if (info->attrs[NL80211_ATTR_DURATION]) {
        if (!(rdev->wiphy.flags & WIPHY_FLAG_OFFCHAN_TX))
            return -EINVAL;
        wait = nla_get_u32(info->attrs[NL80211_ATTR_DURATION]);
        if (wait < 10 || wait > rdev->wiphy.max_remain_on_channel_duration)
            return -EINVAL;
    }
    offchan = !!info->attrs[NL80211_ATTR_OFFCHANNEL_TX_OK];
    if (offchan && !(rdev->wiphy.flags & WIPHY_FLAG_OFFCHAN_TX))
        return -EINVAL;
    no_cck = !!info->attrs[NL80211_ATTR_TX_NO_CCK_RATE];
    err = nl80211_parse_chandef(rdev, info, &chandef);
    if (err)
        return err;
    // The reply is prepared before the frame goes out, so a lack of memory is reported while
    // nothing has been sent yet. With dont_wait_for_ack set, msg stays null and there is no reply.
    if (!dont_wait_for_ack) {
        msg = nlmsg_new_exact(NL80211_MSG_SIZE, GFP_KERNEL);
        if (!msg)
            return -ENOMEM;
        hdr = nl80211hdr_put(msg, info->snd_portid, info->snd_seq, 0, NL80211_CMD_FRAME);
        if (!hdr) {
            nlmsg_free(msg);
            return -ENOBUFS;
        }
    }
    err = cfg80211_mlme_mgmt_tx(rdev, wdev, chandef.chan, offchan, wait,
                                static_cast<u8*>(nla_data(info->attrs[NL80211_ATTR_FRAME])),
                                nla_len(info->attrs[NL80211_ATTR_FRAME]), no_cck, dont_wait_for_ack, &cookie);
    if (err) {
        if (msg)
            nlmsg_free(msg);
        return err;
    }
    // cookie is used only here, after the transmission succeeded.
    if (msg) {
        if (nla_put_u64(msg, NL80211_ATTR_COOKIE, cookie)) {
            nlmsg_free(msg);
            return -ENOBUFS;
        }
        genlmsg_end(msg, hdr);
        return genlmsg_reply(msg, info);
    }
    return 0;
}

NL80211_HANDLER(nl80211_tx_mgmt_cancel_wait)
{
    (void)skb;
    cfg80211_registered_device* rdev = rdev_of(info);
    wireless_dev* wdev = static_cast<wireless_dev*>(info->user_ptr[1]);
    if (!info->attrs[NL80211_ATTR_COOKIE])
        return -EINVAL;
    if (!rdev->ops->mgmt_tx_cancel_wait)
        return -EOPNOTSUPP;
    if (!frame_iftype_ok(wdev->iftype, false))
        return -EOPNOTSUPP;
    // The cookie comes back from user space unchecked by this handler; matching it to a pending
    // frame is left to the driver.
    return rdev->ops->mgmt_tx_cancel_wait(&rdev->wiphy, wdev, nla_get_u64(info->attrs[NL80211_ATTR_COOKIE]));
}

// Asks the driver to stay on a channel for a given time and replies with a cookie for
// nl80211_cancel_remain_on_channel.
NL80211_HANDLER(nl80211_remain_on_channel)
{
    (void)skb;
    cfg80211_registered_device* rdev = rdev_of(info);
    wireless_dev* wdev = static_cast<wireless_dev*>(info->user_ptr[1]);
    cfg80211_chandef chandef;
    u64 cookie;
    if (!info->attrs[NL80211_ATTR_WIPHY_FREQ] || !info->attrs[NL80211_ATTR_DURATION])
        return -EINVAL;
    u32 duration = nla_get_u32(info->attrs[NL80211_ATTR_DURATION]);
    if (!rdev->ops->remain_on_channel || !(rdev->wiphy.flags & WIPHY_FLAG_HAS_REMAIN_ON_CHANNEL))
        return -EOPNOTSUPP;
    // Same lower bound of 10 as the wait in nl80211_tx_mgmt, but here the duration is mandatory.
    if (duration < 10 || duration > rdev->wiphy.max_remain_on_channel_duration)
        return -EINVAL;
    int err = nl80211_parse_chandef(rdev, info, &chandef);
    if (err)
        return err;
    sk_buff* msg = nlmsg_new_exact(NL80211_MSG_SIZE, GFP_KERNEL);
    if (!msg)
        return -ENOMEM;
    // The header is in place before the driver is asked, so most reply failures show up before the
    // radio is committed to the channel.
    void* hdr = nl80211hdr_put(msg, info->snd_portid, info->snd_seq, 0, NL80211_CMD_REMAIN_ON_CHANNEL);
    if (!hdr) {
        nlmsg_free(msg);
        return -ENOBUFS;
    }
    err = rdev->ops->remain_on_channel(&rdev->wiphy, wdev, chandef.chan, duration, &cookie);
    if (err) {
        nlmsg_free(msg);
        return err;
    }
    if (nla_put_u64(msg, NL80211_ATTR_COOKIE, cookie)) {
        nlmsg_free(msg);
        return -ENOBUFS;
    }
    genlmsg_end(msg, hdr);
    return genlmsg_reply(msg, info);
}

NL80211_HANDLER(nl80211_cancel_remain_on_channel)
{
    (void)skb;
    cfg80211_registered_device* rdev = rdev_of(info);
    wireless_dev* wdev = static_cast<wireless_dev*>(info->user_ptr[1]);
    if (!info->attrs[NL80211_ATTR_COOKIE])
        return -EINVAL;
    if (!rdev->ops->cancel_remain_on_channel)
        return -EOPNOTSUPP;
    return rdev->ops->cancel_remain_on_channel(&rdev->wiphy, wdev, nla_get_u64(info->attrs[NL80211_ATTR_COOKIE]));
}

// Configures one of two monitors, chosen by which complete group of attributes is present. If both
// groups are complete, the RSSI one is used and the other ignored; an incomplete group alone ends
// in -EINVAL.
NL80211_HANDLER(nl80211_set_cqm)
{
    (void)skb;
    cfg80211_registered_device* rdev = rdev_of(info);
    net_device* dev = netdev_of(info);
    wireless_dev* wdev = wdev_of(dev);
    nlattr* attrs[8];
    nlattr* cqm = info->attrs[NL80211_ATTR_CQM];
    if (!cqm)
        return -EINVAL;
    int err = nla_parse_nested(attrs, 7, cqm, nl80211_attr_cqm_policy);
    if (err)
        return err;
    bool sta = wdev->iftype == NL80211_IFTYPE_STATION || wdev->iftype == NL80211_IFTYPE_P2P_CLIENT;
    if (attrs[NL80211_ATTR_CQM_RSSI_THOLD] && attrs[NL80211_ATTR_CQM_RSSI_HYST]) {
        // The threshold travels as an unsigned value but is meant as signed: 0xffffffba becomes
        // -70. Positive thresholds are refused, and zero passes.
        s32 threshold = (s32)nla_get_u32(attrs[NL80211_ATTR_CQM_RSSI_THOLD]);
        u32 hysteresis = nla_get_u32(attrs[NL80211_ATTR_CQM_RSSI_HYST]);
        if (threshold > 0)
            return -EINVAL;
        if (!rdev->ops->set_cqm_rssi_config || !sta)
            return -EOPNOTSUPP;
        return rdev->ops->set_cqm_rssi_config(wdev->wiphy, dev, threshold, hysteresis);
    }
    if (attrs[NL80211_ATTR_CQM_TXE_RATE] && attrs[NL80211_ATTR_CQM_TXE_PKTS] && attrs[NL80211_ATTR_CQM_TXE_INTVL]) {
        u32 rate = nla_get_u32(attrs[NL80211_ATTR_CQM_TXE_RATE]);
        u32 pkts = nla_get_u32(attrs[NL80211_ATTR_CQM_TXE_PKTS]);
        u32 intvl = nla_get_u32(attrs[NL80211_ATTR_CQM_TXE_INTVL]);
        // The rate may be at most 100 and the interval at most 1800, with both limits included.
        // The packet count has no bound here.
        if (rate > 100 || intvl > 1800)
            return -EINVAL;
        if (!rdev->ops->set_cqm_txe_config || !sta)
            return -EOPNOTSUPP;
        return rdev->ops->set_cqm_txe_config(wdev->wiphy, dev, rate, pkts, intvl);
    }
    return -EINVAL;
}

NL80211_HANDLER(nl80211_tdls_mgmt)
{
    (void)skb;
    cfg80211_registered_device* rdev = rdev_of(info);
    net_device* dev = netdev_of(info);
    if (!(rdev->wiphy.flags & WIPHY_FLAG_SUPPORTS_TDLS) || !rdev->ops->tdls_mgmt)
        return -EOPNOTSUPP;
    // All five attributes are required, the IEs included, so the driver call can read them without
    // testing for null.
    if (!info->attrs[NL80211_ATTR_TDLS_ACTION] || !info->attrs[NL80211_ATTR_STATUS_CODE] ||
        !info->attrs[NL80211_ATTR_TDLS_DIALOG_TOKEN] || !info->attrs[NL80211_ATTR_IE] || !info->attrs[NL80211_ATTR_MAC])
        return -EINVAL;
    return rdev->ops->tdls_mgmt(&rdev->wiphy, dev, static_cast<u8*>(nla_data(info->attrs[NL80211_ATTR_MAC])),
                                nla_get_u8(info->attrs[NL80211_ATTR_TDLS_ACTION]),
                                nla_get_u8(info->attrs[NL80211_ATTR_TDLS_DIALOG_TOKEN]),
                                nla_get_u16(info->attrs[NL80211_ATTR_STATUS_CODE]),
                                static_cast<u8*>(nla_data(info->attrs[NL80211_ATTR_IE])),
                                nla_len(info->attrs[NL80211_ATTR_IE]));
}

NL80211_HANDLER(nl80211_tdls_oper)
{
    (void)skb;
    cfg80211_registered_device* rdev = rdev_of(info);
    net_device* dev = netdev_of(info);
    if (!(rdev->wiphy.flags & WIPHY_FLAG_SUPPORTS_TDLS) || !rdev->ops->tdls_oper)
        return -EOPNOTSUPP;
    if (!info->attrs[NL80211_ATTR_TDLS_OPERATION] || !info->attrs[NL80211_ATTR_MAC])
        return -EINVAL;
    return rdev->ops->tdls_oper(&rdev->wiphy, dev, static_cast<u8*>(nla_data(info->attrs[NL80211_ATTR_MAC])),
                                nla_get_u8(info->attrs[NL80211_ATTR_TDLS_OPERATION]));
}

// Lets one socket claim the unexpected-frame reports of an AP or P2P GO interface. A port of 0
// means the place is free; a second request gets -EBUSY, even from the same socket.
NL80211_HANDLER(nl80211_register_unexpected_frame)
{
    (void)skb;
    net_device* dev = netdev_of(info);
    wireless_dev* wdev = wdev_of(dev);
    if (wdev->iftype != NL80211_IFTYPE_AP && wdev->iftype != NL80211_IFTYPE_P2P_GO)
        return -EINVAL;
    if (wdev->ap_unexpected_nlportid)
        return -EBUSY;
    wdev->ap_unexpected_nlportid = info->snd_portid;
    return 0;
}

// Asks the driver to probe one client and replies with the cookie the driver assigned. The message
// is freed on each failure before the reply, and genlmsg_reply takes it over at the end.
NL80211_HANDLER(nl80211_probe_client)
{
    (void)skb;
    cfg80211_registered_device* rdev = rdev_of(info);
    net_device* dev = netdev_of(info);
    wireless_dev* wdev = wdev_of(dev);
    u64 cookie;
    if (wdev->iftype != NL80211_IFTYPE_AP && wdev->iftype != NL80211_IFTYPE_P2P_GO)
        return -EOPNOTSUPP;
    if (!info->attrs[NL80211_ATTR_MAC])
        return -EINVAL;
    if (!rdev->ops->probe_client)
        return -EOPNOTSUPP;
    sk_buff* msg = nlmsg_new_exact(NL80211_MSG_SIZE, GFP_KERNEL);
    if (!msg)
        return -ENOMEM;
    void* hdr = nl80211hdr_put(msg, info->snd_portid, info->snd_seq, 0, NL80211_CMD_PROBE_CLIENT);
    if (!hdr) {
        nlmsg_free(msg);
        return -ENOBUFS;
    }
    int err = rdev->ops->probe_client(&rdev->wiphy, dev, static_cast<u8*>(nla_data(info->attrs[NL80211_ATTR_MAC])),
                                      &cookie);
    if (err) {
        nlmsg_free(msg);
        return err;
    }
    if (nla_put_u64(msg, NL80211_ATTR_COOKIE, cookie)) {
        nlmsg_free(msg);
        return -ENOBUFS;
    }
    genlmsg_end(msg, hdr);
    return genlmsg_reply(msg, info);
}

NL80211_HANDLER(nl80211_register_beacons)
{
    (void)skb;
    cfg80211_registered_device* rdev = rdev_of(info);
    if (!(rdev->wiphy.flags & WIPHY_FLAG_REPORTS_OBSS))
        return -EOPNOTSUPP;
    // Allocated before the spinlock is taken, because a GFP_KERNEL allocation may sleep. The price
    // is that a duplicate registration has to free it again.
    auto* nreg = (beacon_registration*)kzalloc(sizeof(beacon_registration), GFP_KERNEL);
    if (!nreg)
        return -ENOMEM;
    spin_lock_bh(&rdev->beacon_registrations_lock);
    for (beacon_registration* reg :
         list_entries(&rdev->beacon_registrations, &beacon_registration::list)) {
        // One registration per socket. The search and the insertion share one lock section, so two
        // requests from the same port cannot both be added.
        if (reg->nlportid == info->snd_portid) {
            spin_unlock_bh(&rdev->beacon_registrations_lock);
            kfree(nreg);
            return -EALREADY;
        }
    }
    nreg->nlportid = info->snd_portid;
    list_add(&nreg->list, &rdev->beacon_registrations);
    spin_unlock_bh(&rdev->beacon_registrations_lock);
    return 0;
}

// Starts the availability check that a radar channel needs before use. The channel must require it
// and still be in the usable state, and the interface must not already be running one.
NL80211_HANDLER(nl80211_start_radar_detection)
{
    (void)skb;
    cfg80211_registered_device* rdev = rdev_of(info);
    net_device* dev = netdev_of(info);
    wireless_dev* wdev = wdev_of(dev);
    cfg80211_chandef chandef;
    int err = nl80211_parse_chandef(rdev, info, &chandef);
    if (err)
        return err;
    if (wdev->cac_started)
        return -EBUSY;
    // Three outcomes: a negative value is an error to pass on, 0 means the channel needs no radar
    // detection and the request is invalid, and a positive value lets it continue.
    err = cfg80211_chandef_dfs_required(wdev->wiphy, &chandef);
    if (err < 0)
        return err;
    if (err == 0)
        return -EINVAL;
    if (chandef.chan->dfs_state != NL80211_DFS_USABLE)
        return -EINVAL;
    if (!rdev->ops->start_radar_detection)
        return -EOPNOTSUPP;
    // Held across the channel check and the start, so the set of interfaces that the check
    // considered stays the same until the driver has begun.
    mutex_guard g(&rdev->devlist_mtx);
    err = cfg80211_can_use_iftype_chan(rdev, wdev, wdev->iftype, chandef.chan, CHAN_MODE_SHARED, 1 << chandef.width);
    if (err)
        return err;
    err = rdev->ops->start_radar_detection(&rdev->wiphy, dev, &chandef);
    if (!err) {
        // The state is recorded only after the driver has started, so a failed attempt leaves
        // cac_started false and can be repeated.
        wdev->channel = chandef.chan;
        wdev->cac_started = true;
        wdev->cac_start_time = jiffies;
    }
    return err;
}

// Delivers the outcome of an authentication that user space performed, identified by SSID and
// BSSID, to the driver. It is the counterpart of the external authentication flag accepted by
// nl80211_connect.
NL80211_HANDLER(nl80211_external_auth)
{
    (void)skb;
    cfg80211_registered_device* rdev = rdev_of(info);
    net_device* dev = netdev_of(info);
    external_auth_params params;
    if (!rdev->ops->external_auth)
        return -EOPNOTSUPP;
    if (!info->attrs[NL80211_ATTR_SSID] || !info->attrs[NL80211_ATTR_BSSID] || !info->attrs[NL80211_ATTR_STATUS_CODE])
        return -EINVAL;
    memset(&params, 0, sizeof(params));
    params.ssid.ssid_len = nla_len(info->attrs[NL80211_ATTR_SSID]);
    // The length is checked before it is used for the copy into the fixed SSID buffer below. An
    // empty SSID is refused too.
    if (params.ssid.ssid_len == 0 || params.ssid.ssid_len > IEEE80211_MAX_SSID_LEN)
        return -EINVAL;
    memcpy(params.bssid, nla_data(info->attrs[NL80211_ATTR_BSSID]), ETH_ALEN);
    memcpy(params.ssid.ssid, nla_data(info->attrs[NL80211_ATTR_SSID]), params.ssid.ssid_len);
    params.status = nla_get_u16(info->attrs[NL80211_ATTR_STATUS_CODE]);
    // The parameters live on the stack, so the driver must copy whatever it needs after the call.
    return rdev->ops->external_auth(&rdev->wiphy, dev, &params);
}
