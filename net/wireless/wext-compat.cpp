// The wireless-extensions handler set of cfg80211 devices: name, mode,
// range, thresholds, retries, transmit power, power management, bit rate
// and statistics, and the dispatch of frequency, AP address and SSID by
// interface type.
#include "core.h"

#include <drelm/errno.h>
#include <drelm/string.h>

namespace {

// The cast checks nothing. The result is null for a device with no wireless_dev, a case that
// giwmode, giwrange and giwname answer with -EOPNOTSUPP.
wireless_dev* wdev_of(net_device* dev) { return static_cast<wireless_dev*>(dev->ieee80211_ptr); }

// Translates the requested mode into an interface type and leaves the switch to
// cfg80211_change_iface. Four modes can be set. IW_MODE_MASTER, IW_MODE_SECOND and IW_MODE_AUTO,
// which giwmode can report, get -EINVAL here, so a mode that was read can't always be written
// back.
int cfg80211_wext_siwmode(net_device* dev, iw_request_info*, union iwreq_data* wrqu, char*)
{
    wireless_dev* wdev = wdev_of(dev);
    cfg80211_registered_device* rdev = wiphy_to_dev(wdev->wiphy);
    int type;
    switch (wrqu->mode) {
    case IW_MODE_INFRA:
        type = NL80211_IFTYPE_STATION;
        break;
    case IW_MODE_ADHOC:
        type = NL80211_IFTYPE_ADHOC;
        break;
    case IW_MODE_REPEAT:
        type = NL80211_IFTYPE_WDS;
        break;
    case IW_MODE_MONITOR:
        type = NL80211_IFTYPE_MONITOR;
        break;
    default:
        return -EINVAL;
    }
    // Asking for the mode already in force succeeds without the device lock and without
    // cfg80211_change_iface, so a repeated request does not disturb a running interface.
    if (type == wdev->iftype)
        return 0;
    vif_params vifparams;
    memset(&vifparams, 0, sizeof(vifparams));
    cfg80211_lock_rdev(rdev);
    int ret = cfg80211_change_iface(rdev, dev, type, nullptr, &vifparams);
    cfg80211_unlock_rdev(rdev);
    return ret;
}

// The reverse of siwmode over a wider set of types. A type with no matching mode, such as a mesh
// point, reads as IW_MODE_AUTO and not as an error.
int cfg80211_wext_giwmode(net_device* dev, iw_request_info*, union iwreq_data* wrqu, char*)
{
    wireless_dev* wdev = wdev_of(dev);
    if (!wdev)
        return -EOPNOTSUPP;
    switch (wdev->iftype) {
    case NL80211_IFTYPE_AP:
        wrqu->mode = IW_MODE_MASTER;
        break;
    case NL80211_IFTYPE_STATION:
        wrqu->mode = IW_MODE_INFRA;
        break;
    case NL80211_IFTYPE_ADHOC:
        wrqu->mode = IW_MODE_ADHOC;
        break;
    case NL80211_IFTYPE_MONITOR:
        wrqu->mode = IW_MODE_MONITOR;
        break;
    case NL80211_IFTYPE_WDS:
        wrqu->mode = IW_MODE_REPEAT;
        break;
    case NL80211_IFTYPE_AP_VLAN:
        wrqu->mode = IW_MODE_SECOND;
        break;
    default:
        wrqu->mode = IW_MODE_AUTO;
        break;
    }
    return 0;
}

// Fills an iw_range in extra, the kernel buffer that ioctl_standard_iw_point allocates and later
// copies to the user. The request's description uses one-byte tokens, so data.length is a size in
// bytes.
int cfg80211_wext_giwrange(net_device* dev, iw_request_info*, union iwreq_data* wrqu, char* extra)
{
    wireless_dev* wdev = wdev_of(dev);
    auto* range = reinterpret_cast<iw_range*>(extra);
    if (!wdev)
        return -EOPNOTSUPP;
    wrqu->data.length = sizeof(iw_range);
    // Fields not set below must read as zero. num_frequency, num_encoding_sizes, enc_capa,
    // scan_capa and event_capa are also counted or or-ed up from this zero.
    memset(range, 0, sizeof(iw_range));

    range->we_version_compiled = WIRELESS_EXT;
    range->we_version_source = 21;
    range->retry_capa = IW_RETRY_LIMIT;
    range->retry_flags = IW_RETRY_LIMIT;
    range->min_retry = 0;
    range->max_retry = 255;
    range->min_rts = 0;
    range->max_rts = 2347;
    // The lower limit is the one siwfrag enforces: it refuses values under 256.
    range->min_frag = 256;
    range->max_frag = 2346;
    range->max_encoding_tokens = 4;
    // Noise is marked invalid whatever the signal type is. The cases below or their bits in, so
    // this one survives.
    range->max_qual.updated = IW_QUAL_NOISE_INVALID;

    switch (wdev->wiphy->signal_type) {
    case CFG80211_SIGNAL_TYPE_NONE:
        break;
    case CFG80211_SIGNAL_TYPE_MBM:
        // The level is an unsigned byte, so -110 dBm is stored as 146, and IW_QUAL_DBM tells the
        // reader to subtract 256. The quality maximum of 70 is the width of the window from -110
        // to -40 dBm that cfg80211_wireless_stats maps to a quality.
        range->max_qual.level = (u8)-110;
        range->max_qual.qual = 70;
        range->max_qual.updated |= IW_QUAL_DBM;
        range->max_qual.updated |= IW_QUAL_QUAL_UPDATED;
        range->max_qual.updated |= IW_QUAL_LEVEL_UPDATED;
        break;
    case CFG80211_SIGNAL_TYPE_UNSPEC:
        range->max_qual.level = 100;
        range->max_qual.qual = 100;
        range->max_qual.updated |= IW_QUAL_QUAL_UPDATED;
        range->max_qual.updated |= IW_QUAL_LEVEL_UPDATED;
        break;
    }
    // Half the maximum stands for average quality: 70 gives 35 and 100 gives 50. Without a signal
    // type it stays 0.
    range->avg_qual.qual = range->max_qual.qual / 2;
    range->avg_qual.level = range->max_qual.level / 2;
    range->avg_qual.noise = range->max_qual.noise / 2;
    range->avg_qual.updated = range->max_qual.updated;

    // TKIP is announced together with WPA and CCMP with WPA2. The WEP suites add a key size in
    // bytes instead, 5 for 40 bits and 13 for 104 bits. Other suites leave the range unchanged.
    for (int i = 0; i < wdev->wiphy->n_cipher_suites; i++) {
        switch (wdev->wiphy->cipher_suites[i]) {
        case WLAN_CIPHER_SUITE_TKIP:
            range->enc_capa |= (IW_ENC_CAPA_CIPHER_TKIP | IW_ENC_CAPA_WPA);
            break;
        case WLAN_CIPHER_SUITE_CCMP:
            range->enc_capa |= (IW_ENC_CAPA_CIPHER_CCMP | IW_ENC_CAPA_WPA2);
            break;
        case WLAN_CIPHER_SUITE_WEP40:
            // The bound keeps a long or repeating suite list from writing past encoding_size;
            // further sizes are dropped.
            if (range->num_encoding_sizes < IW_MAX_ENCODING_SIZES)
                range->encoding_size[range->num_encoding_sizes++] = 5;
            break;
        case WLAN_CIPHER_SUITE_WEP104:
            if (range->num_encoding_sizes < IW_MAX_ENCODING_SIZES)
                range->encoding_size[range->num_encoding_sizes++] = 13;
            break;
        }
    }

    // The channels of all bands go into one list, so num_frequency runs on from band to band and
    // the inner loop stops adding at IW_MAX_FREQUENCIES. A band the device lacks is null, and a
    // disabled channel takes no slot.
    for (int band = 0; band < IEEE80211_NUM_BANDS; band++) {
        wiphy_band* sband = wdev->wiphy->bands[band];
        if (!sband)
            continue;
        for (int i = 0; i < sband->n_channels && range->num_frequency < IW_MAX_FREQUENCIES; i++) {
            wiphy_channel* chan = &sband->channels[i];
            if (chan->flags & IEEE80211_CHAN_DISABLED)
                continue;
            // Channel 1 at 2412 MHz becomes i = 1, m = 2412, e = 6, and cfg80211_wext_freq turns
            // that m and e back into 2412.
            range->freq[range->num_frequency].i = ieee80211_frequency_to_channel(chan->center_freq);
            range->freq[range->num_frequency].m = chan->center_freq;
            range->freq[range->num_frequency].e = 6;
            range->num_frequency++;
        }
    }
    range->num_channels = range->num_frequency;
    if (wdev->wiphy->max_scan_ssids > 0)
        range->scan_capa |= IW_SCAN_CAPA_ESSID;

    unsigned int events[] = {SIOCGIWAP, SIOCGIWSCAN, SIOCSIWFREQ, SIOCSIWMODE, SIOCSIWESSID, SIOCSIWENCODE};
    // event_capa is a bitmap: the index macro picks the word and the mask macro the bit. The bits
    // are or-ed in because several commands can share a word.
    for (unsigned int cmd : events)
        range->event_capa[IW_EVENT_CAPA_INDEX(cmd)] |= IW_EVENT_CAPA_MASK(cmd);
    return 0;
}

// The new threshold is written to the wiphy before the driver is called, because set_wiphy_params
// receives just the wiphy and a bit naming the changed field. orts is put back if the operation is
// absent or fails, so the wiphy goes on describing the setting in force.
int cfg80211_wext_siwrts(net_device* dev, iw_request_info*, union iwreq_data* wrqu, char*)
{
    wireless_dev* wdev = wdev_of(dev);
    cfg80211_registered_device* rdev = wiphy_to_dev(wdev->wiphy);
    iw_param* rts = &wrqu->rts;
    u32 orts = wdev->wiphy->rts_threshold;
    // Both "disabled" and "not fixed" mean no threshold, which is kept as all ones. giwrts sees
    // that as -1 and reports the threshold as disabled.
    if (rts->disabled || !rts->fixed)
        wdev->wiphy->rts_threshold = (u32)-1;
    else if (rts->value < 0)
        return -EINVAL;
    else
        wdev->wiphy->rts_threshold = rts->value;
    if (!rdev->ops->set_wiphy_params) {
        wdev->wiphy->rts_threshold = orts;
        return -EOPNOTSUPP;
    }
    int err = rdev->ops->set_wiphy_params(wdev->wiphy, WIPHY_PARAM_RTS_THRESHOLD);
    if (err)
        wdev->wiphy->rts_threshold = orts;
    return err;
}

int cfg80211_wext_giwrts(net_device* dev, iw_request_info*, union iwreq_data* wrqu, char*)
{
    wireless_dev* wdev = wdev_of(dev);
    wrqu->rts.value = wdev->wiphy->rts_threshold;
    wrqu->rts.disabled = wrqu->rts.value == -1;
    wrqu->rts.fixed = 1;
    return 0;
}

// Works in the same order as siwrts: store, call the driver, restore the old value from ofrag on
// failure. A value under 256 is refused before the wiphy is touched.
int cfg80211_wext_siwfrag(net_device* dev, iw_request_info*, union iwreq_data* wrqu, char*)
{
    wireless_dev* wdev = wdev_of(dev);
    cfg80211_registered_device* rdev = wiphy_to_dev(wdev->wiphy);
    iw_param* frag = &wrqu->frag;
    u32 ofrag = wdev->wiphy->frag_threshold;
    if (frag->disabled || !frag->fixed) {
        wdev->wiphy->frag_threshold = (u32)-1;
    } else if (frag->value < 256) {
        return -EINVAL;
    } else {
        // Fragments other than the last must have even length.
        wdev->wiphy->frag_threshold = frag->value & ~0x1;
    }
    if (!rdev->ops->set_wiphy_params) {
        wdev->wiphy->frag_threshold = ofrag;
        return -EOPNOTSUPP;
    }
    int err = rdev->ops->set_wiphy_params(wdev->wiphy, WIPHY_PARAM_FRAG_THRESHOLD);
    if (err)
        wdev->wiphy->frag_threshold = ofrag;
    return err;
}

int cfg80211_wext_giwfrag(net_device* dev, iw_request_info*, union iwreq_data* wrqu, char*)
{
    wireless_dev* wdev = wdev_of(dev);
    wrqu->frag.value = wdev->wiphy->frag_threshold;
    wrqu->frag.disabled = wrqu->frag.value == -1;
    wrqu->frag.fixed = 1;
    return 0;
}

// One request can change the short limit, the long limit or both. Both old values are therefore
// saved first and both are put back when the driver can't take the change.
int cfg80211_wext_siwretry(net_device* dev, iw_request_info*, union iwreq_data* wrqu, char*)
{
    wireless_dev* wdev = wdev_of(dev);
    cfg80211_registered_device* rdev = wiphy_to_dev(wdev->wiphy);
    iw_param* retry = &wrqu->retry;
    u32 changed = 0;
    u8 olong = wdev->wiphy->retry_long, oshort = wdev->wiphy->retry_short;
    // Only a limit on the number of attempts is accepted. Switching retries off, or giving a
    // lifetime, is refused before the wiphy is touched.
    if (retry->disabled || (retry->flags & IW_RETRY_TYPE) != IW_RETRY_LIMIT)
        return -EINVAL;
    // The long flag is tested first, so it wins if both flags are set. With neither flag one value
    // serves both limits: 7 sets short and long to 7, and changed names both fields in a single
    // driver call.
    if (retry->flags & IW_RETRY_LONG) {
        wdev->wiphy->retry_long = retry->value;
        changed |= WIPHY_PARAM_RETRY_LONG;
    } else if (retry->flags & IW_RETRY_SHORT) {
        wdev->wiphy->retry_short = retry->value;
        changed |= WIPHY_PARAM_RETRY_SHORT;
    } else {
        wdev->wiphy->retry_short = retry->value;
        wdev->wiphy->retry_long = retry->value;
        changed |= WIPHY_PARAM_RETRY_LONG | WIPHY_PARAM_RETRY_SHORT;
    }
    if (!rdev->ops->set_wiphy_params) {
        wdev->wiphy->retry_short = oshort;
        wdev->wiphy->retry_long = olong;
        return -EOPNOTSUPP;
    }
    int err = rdev->ops->set_wiphy_params(wdev->wiphy, changed);
    if (err) {
        wdev->wiphy->retry_short = oshort;
        wdev->wiphy->retry_long = olong;
    }
    return err;
}

// The incoming flags choose the limit to report. With no flags, or with the short flag, the short
// limit is returned, and the long flag is added when the two limits differ, which tells the caller
// that a separate long limit exists. Flags that name neither limit leave the value as it came.
int cfg80211_wext_giwretry(net_device* dev, iw_request_info*, union iwreq_data* wrqu, char*)
{
    wireless_dev* wdev = wdev_of(dev);
    iw_param* retry = &wrqu->retry;
    retry->disabled = 0;
    if (retry->flags == 0 || (retry->flags & IW_RETRY_SHORT)) {
        retry->flags |= IW_RETRY_LIMIT;
        retry->value = wdev->wiphy->retry_short;
        if (wdev->wiphy->retry_long != wdev->wiphy->retry_short)
            retry->flags |= IW_RETRY_LONG;
        return 0;
    }
    if (retry->flags & IW_RETRY_LONG) {
        retry->flags = IW_RETRY_LIMIT | IW_RETRY_LONG;
        retry->value = wdev->wiphy->retry_long;
    }
    return 0;
}

// A fixed request sets exactly the given power, a request that is not fixed treats the value as an
// upper limit, and a negative value there leaves the choice to the driver. Switching power off
// does not reach set_tx_power at all; it goes through rfkill.
int cfg80211_wext_siwtxpower(net_device* dev, iw_request_info*, union iwreq_data* data, char*)
{
    wireless_dev* wdev = wdev_of(dev);
    cfg80211_registered_device* rdev = wiphy_to_dev(wdev->wiphy);
    if ((data->txpower.flags & IW_TXPOW_TYPE) != IW_TXPOW_DBM)
        return -EINVAL;
    if (data->txpower.flags & IW_TXPOW_RANGE)
        return -EINVAL;
    if (!rdev->ops->set_tx_power)
        return -EOPNOTSUPP;

    int type, dbm = 0;
    if (!data->txpower.disabled) {
        // An earlier "off" request was carried out by blocking the radio, so a request for power
        // has to lift that block before a level can have an effect.
        rfkill_set_sw_state(rdev->rfkill, false);
        if (data->txpower.fixed) {
            if (data->txpower.value < 0)
                return -EINVAL;
            dbm = data->txpower.value;
            type = NL80211_TX_POWER_FIXED;
        } else {
            if (data->txpower.value < 0) {
                type = NL80211_TX_POWER_AUTOMATIC;
            } else {
                dbm = data->txpower.value;
                type = NL80211_TX_POWER_LIMITED;
            }
        }
    } else {
        // Transmit power off means the radio is blocked.
        rfkill_set_sw_state(rdev->rfkill, true);
        // The follow-up to the block is left to the rfkill_sync work item, so this request does
        // not wait for it.
        schedule_work(&rdev->rfkill_sync);
        return 0;
    }
    // The driver operation counts in hundredths of a dBm: 20 dBm is passed as 2000. For the
    // automatic type dbm is still 0.
    return rdev->ops->set_tx_power(wdev->wiphy, wdev, type, dbm * 100);
}

int cfg80211_wext_giwtxpower(net_device* dev, iw_request_info*, union iwreq_data* data, char*)
{
    wireless_dev* wdev = wdev_of(dev);
    cfg80211_registered_device* rdev = wiphy_to_dev(wdev->wiphy);
    if ((data->txpower.flags & IW_TXPOW_TYPE) != IW_TXPOW_DBM)
        return -EINVAL;
    if (data->txpower.flags & IW_TXPOW_RANGE)
        return -EINVAL;
    if (!rdev->ops->get_tx_power)
        return -EOPNOTSUPP;
    int val;
    int err = rdev->ops->get_tx_power(wdev->wiphy, wdev, &val);
    if (err)
        return err;
    data->txpower.fixed = 1;
    // Off is read from the rfkill state, the counterpart of how siwtxpower switches it off. The
    // value still carries the level the driver reported, even while the radio is blocked.
    data->txpower.disabled = rfkill_blocked(rdev->rfkill);
    data->txpower.value = val;
    data->txpower.flags = IW_TXPOW_DBM;
    return 0;
}

// The new state is worked out in local variables and stored in wdev only once the driver has
// accepted it, so a refused request leaves ps and ps_timeout as they were.
int cfg80211_wext_siwpower(net_device* dev, iw_request_info*, union iwreq_data* wrqu, char*)
{
    wireless_dev* wdev = wdev_of(dev);
    cfg80211_registered_device* rdev = wiphy_to_dev(wdev->wiphy);
    iw_param* wrq = &wrqu->power;
    bool ps = wdev->ps;
    int timeout = wdev->ps_timeout;
    if (wdev->iftype != NL80211_IFTYPE_STATION)
        return -EINVAL;
    if (!rdev->ops->set_power_mgmt)
        return -EOPNOTSUPP;
    if (wrq->disabled) {
        ps = false;
    } else {
        // IW_POWER_ON is the case with no mode bit set and IW_POWER_MODE the one with the whole
        // mask set. Receiving only unicast or only multicast frames is not offered and ends in
        // -EINVAL.
        switch (wrq->flags & IW_POWER_MODE) {
        case IW_POWER_ON:
        case IW_POWER_ALL_R:
        case IW_POWER_MODE:
            ps = true;
            break;
        default:
            return -EINVAL;
        }
        // Flags beyond mode and timeout, such as a wake-up period, are refused and not silently
        // ignored.
        if (wrq->flags & ~(IW_POWER_MODE | IW_POWER_TIMEOUT))
            return -EINVAL;
        // The request gives microseconds and the driver gets milliseconds: 100000 becomes 100, and
        // anything under 1000 becomes 0. Without the timeout flag the earlier timeout is passed
        // again.
        if (wrq->flags & IW_POWER_TIMEOUT)
            timeout = wrq->value / 1000;
    }
    int err = rdev->ops->set_power_mgmt(wdev->wiphy, dev, ps, timeout);
    if (err)
        return err;
    wdev->ps = ps;
    wdev->ps_timeout = timeout;
    return 0;
}

int cfg80211_wext_giwpower(net_device* dev, iw_request_info*, union iwreq_data* wrqu, char*)
{
    wrqu->power.disabled = !wdev_of(dev)->ps;
    return 0;
}

// Builds a mask of legacy rates for each band, in which bit n stands for bitrates[n]. A negative
// value leaves fixed at 0 and maxrate at its largest, so the limit test lets all rates through.
int cfg80211_wext_siwrate(net_device* dev, iw_request_info*, union iwreq_data* wrqu, char*)
{
    wireless_dev* wdev = wdev_of(dev);
    cfg80211_registered_device* rdev = wiphy_to_dev(wdev->wiphy);
    iw_param* rate = &wrqu->bitrate;
    bitrate_mask mask;
    u32 fixed, maxrate;
    bool match = false;
    if (!rdev->ops->set_bitrate_mask)
        return -EOPNOTSUPP;
    memset(&mask, 0, sizeof(mask));
    fixed = 0;
    maxrate = (u32)-1;
    if (rate->value < 0) {
        // automatic
    } else if (rate->fixed) {
        // The rate tables count in units of 100 kbit/s, so 5500000 bit/s becomes 55. The division
        // drops any remainder.
        fixed = rate->value / 100000;
    } else {
        maxrate = rate->value / 100000;
    }
    for (int band = 0; band < IEEE80211_NUM_BANDS; band++) {
        wiphy_band* sband = wdev->wiphy->bands[band];
        if (!sband)
            continue;
        for (int ridx = 0; ridx < sband->n_bitrates; ridx++) {
            wiphy_rate* srate = &sband->bitrates[ridx];
            if (fixed == srate->bitrate) {
                // This assigns and does not or, which throws away the rates that the limit test
                // collected on earlier passes. With the rates 10, 20, 55, 110 and fixed = 55, bits
                // 0 and 1 are gathered first and then replaced by bit 2, leaving a mask of 4.
                mask.control[band].legacy = 1u << ridx;
                match = true;
                break;
            }
            // Each rate is tested on its own, so the table need not be sorted. With the rates 10,
            // 20, 55, 110, 60 and a limit of 60, bits 0, 1, 2 and 4 are set, a mask of 23.
            if (srate->bitrate <= maxrate) {
                mask.control[band].legacy |= 1u << ridx;
                match = true;
            }
        }
    }
    // No rate in any band fits, for instance when the limit lies below the slowest one. The driver
    // is not given an empty mask.
    if (!match)
        return -EINVAL;
    return rdev->ops->set_bitrate_mask(wdev->wiphy, dev, nullptr, &mask);
}

// Requests run under RTNL, one at a time: one record is enough.
station_info wext_sinfo;
// cfg80211_wireless_stats returns the address of this record, so its contents hold until the next
// call, for whichever device that is. Readers must copy or print it before they release RTNL.
iw_statistics wext_wstats;

// Only a station with a current BSS has a rate to report: the BSSID names the peer whose record
// the driver is asked for.
int cfg80211_wext_giwrate(net_device* dev, iw_request_info*, union iwreq_data* wrqu, char*)
{
    wireless_dev* wdev = wdev_of(dev);
    cfg80211_registered_device* rdev = wiphy_to_dev(wdev->wiphy);
    u8 addr[ETH_ALEN];
    if (wdev->iftype != NL80211_IFTYPE_STATION)
        return -EOPNOTSUPP;
    if (!rdev->ops->get_station)
        return -EOPNOTSUPP;
    int err = 0;
    {
        // The mutex covers the look at current_bss. The address is copied out so that get_station
        // runs with the mutex released.
        mutex_guard g(&wdev->mtx);
        if (wdev->current_bss)
            memcpy(addr, wdev->current_bss->bssid, ETH_ALEN);
        else
            err = -EOPNOTSUPP;
    }
    if (err)
        return err;
    // The record is shared with cfg80211_wireless_stats. A bit left in filled from an earlier call
    // would make an old value pass for a new one.
    memset(&wext_sinfo, 0, sizeof(wext_sinfo));
    err = rdev->ops->get_station(&rdev->wiphy, dev, addr, &wext_sinfo);
    if (err)
        return err;
    if (!(wext_sinfo.filled & STATION_INFO_TX_BITRATE))
        return -EOPNOTSUPP;
    // The calculated rate is in units of 100 kbit/s and the reply in bit/s: 540 becomes 54000000.
    wrqu->bitrate.value = 100000 * cfg80211_calculate_bitrate(&wext_sinfo.txrate);
    return 0;
}

// Null means that there are no statistics at present: iw_handler_get_iwstats turns it into
// -EOPNOTSUPP, while /proc/net/wireless prints a line of zeros for the device.
iw_statistics* cfg80211_wireless_stats(net_device* dev)
{
    wireless_dev* wdev = wdev_of(dev);
    cfg80211_registered_device* rdev = wiphy_to_dev(wdev->wiphy);
    u8 bssid[ETH_ALEN];
    if (wdev->iftype != NL80211_IFTYPE_STATION)
        return nullptr;
    if (!rdev->ops->get_station)
        return nullptr;
    {
        mutex_guard g(&wdev->mtx);
        if (!wdev->current_bss)
            return nullptr;
        memcpy(bssid, wdev->current_bss->bssid, ETH_ALEN);
    }
    memset(&wext_sinfo, 0, sizeof(wext_sinfo));
    if (rdev->ops->get_station(&rdev->wiphy, dev, bssid, &wext_sinfo))
        return nullptr;

    memset(&wext_wstats, 0, sizeof(wext_wstats));
    switch (rdev->wiphy.signal_type) {
    case CFG80211_SIGNAL_TYPE_MBM:
        if (wext_sinfo.filled & STATION_INFO_SIGNAL) {
            int sig = wext_sinfo.signal;
            wext_wstats.qual.updated |= IW_QUAL_LEVEL_UPDATED | IW_QUAL_QUAL_UPDATED | IW_QUAL_DBM;
            // The level is stored before the clamping below and keeps the real reading; only the
            // quality uses the window. -65 dBm gives level 191 and quality 45, -120 dBm gives
            // quality 0 and -30 dBm gives 70.
            wext_wstats.qual.level = sig;
            if (sig < -110)
                sig = -110;
            else if (sig > -40)
                sig = -40;
            wext_wstats.qual.qual = sig + 110;
            break;
        }
        // Reached when the driver gave no signal. The next case makes the same test, fails it too
        // and goes on to the default, which marks level and quality invalid.
        [[fallthrough]];
    case CFG80211_SIGNAL_TYPE_UNSPEC:
        if (wext_sinfo.filled & STATION_INFO_SIGNAL) {
            wext_wstats.qual.updated |= IW_QUAL_LEVEL_UPDATED | IW_QUAL_QUAL_UPDATED;
            wext_wstats.qual.level = wext_sinfo.signal;
            wext_wstats.qual.qual = wext_sinfo.signal;
            break;
        }
        [[fallthrough]];
    default:
        wext_wstats.qual.updated |= IW_QUAL_LEVEL_INVALID | IW_QUAL_QUAL_INVALID;
    }
    wext_wstats.qual.updated |= IW_QUAL_NOISE_INVALID;
    // Each counter has its own bit in filled. One that the driver did not supply stays 0 from the
    // memset.
    if (wext_sinfo.filled & STATION_INFO_RX_DROP_MISC)
        wext_wstats.discard.misc = wext_sinfo.rx_dropped_misc;
    if (wext_sinfo.filled & STATION_INFO_TX_FAILED)
        wext_wstats.discard.retries = wext_sinfo.tx_failed;
    return &wext_wstats;
}

// Ad-hoc and station interfaces have their own code for choosing an AP. For WDS the address is
// that of the fixed peer, which is handled here.
int cfg80211_wext_siwap(net_device* dev, iw_request_info* info, union iwreq_data* wrqu, char* extra)
{
    wireless_dev* wdev = wdev_of(dev);
    cfg80211_registered_device* rdev = wiphy_to_dev(wdev->wiphy);
    sockaddr* addr = &wrqu->ap_addr;
    switch (wdev->iftype) {
    case NL80211_IFTYPE_ADHOC:
        return cfg80211_ibss_wext_siwap(dev, info, addr, extra);
    case NL80211_IFTYPE_STATION:
        return cfg80211_mgd_wext_siwap(dev, info, addr, extra);
    case NL80211_IFTYPE_WDS: {
        if (addr->sa_family != 1)
            return -EINVAL;
        // The WDS peer can be changed only while the interface is down.
        if (netif_running(dev))
            return -EBUSY;
        if (!rdev->ops->set_wds_peer)
            return -EOPNOTSUPP;
        int err = rdev->ops->set_wds_peer(wdev->wiphy, dev, (u8*)addr->sa_data);
        if (err)
            return err;
        // Remembered only after the driver has accepted it, so that giwap reports the peer really
        // set.
        memcpy(&wdev->wext.bssid, (u8*)addr->sa_data, ETH_ALEN);
        return 0;
    }
    default:
        return -EOPNOTSUPP;
    }
}

int cfg80211_wext_giwap(net_device* dev, iw_request_info* info, union iwreq_data* wrqu, char* extra)
{
    wireless_dev* wdev = wdev_of(dev);
    sockaddr* addr = &wrqu->ap_addr;
    switch (wdev->iftype) {
    case NL80211_IFTYPE_ADHOC:
        return cfg80211_ibss_wext_giwap(dev, info, addr, extra);
    case NL80211_IFTYPE_STATION:
        return cfg80211_mgd_wext_giwap(dev, info, addr, extra);
    case NL80211_IFTYPE_WDS:
        addr->sa_family = 1;
        memcpy(addr->sa_data, wdev->wext.bssid, ETH_ALEN);
        return 0;
    default:
        return -EOPNOTSUPP;
    }
}

int cfg80211_wext_siwfreq(net_device* dev, iw_request_info* info, union iwreq_data* wrqu, char* extra)
{
    wireless_dev* wdev = wdev_of(dev);
    cfg80211_registered_device* rdev = wiphy_to_dev(wdev->wiphy);
    iw_freq* wextfreq = &wrqu->freq;
    switch (wdev->iftype) {
    case NL80211_IFTYPE_STATION:
        return cfg80211_mgd_wext_siwfreq(dev, info, wextfreq, extra);
    case NL80211_IFTYPE_ADHOC:
        return cfg80211_ibss_wext_siwfreq(dev, info, wextfreq, extra);
    case NL80211_IFTYPE_MONITOR:
    case NL80211_IFTYPE_MESH_POINT: {
        int freq = cfg80211_wext_freq(wdev->wiphy, wextfreq);
        // A negative result is an error code and is passed on. Zero asks for an automatic choice,
        // which a monitor or mesh interface can't use because it needs a definite channel.
        if (freq < 0)
            return freq;
        if (freq == 0)
            return -EINVAL;
        cfg80211_chandef chandef;
        // For a plain 20 MHz channel the centre is the channel's own frequency, and the second
        // centre frequency has no use and is 0.
        chandef.width = NL80211_CHAN_WIDTH_20_NOHT;
        chandef.center_freq1 = freq;
        chandef.center_freq2 = 0;
        chandef.chan = ieee80211_get_channel(&rdev->wiphy, freq);
        if (!chandef.chan)
            return -EINVAL;
        // The lock order is devlist_mtx first and then, for mesh, wdev->mtx. Code that takes the
        // two the other way round could deadlock with this. The guards hold them until the channel
        // call has returned.
        mutex_guard g(&rdev->devlist_mtx);
        if (wdev->iftype == NL80211_IFTYPE_MONITOR)
            return cfg80211_set_monitor_channel(rdev, &chandef);
        mutex_guard g2(&wdev->mtx);
        return cfg80211_set_mesh_channel(rdev, wdev, &chandef);
    }
    default:
        return -EOPNOTSUPP;
    }
}

int cfg80211_wext_giwfreq(net_device* dev, iw_request_info* info, union iwreq_data* wrqu, char* extra)
{
    wireless_dev* wdev = wdev_of(dev);
    cfg80211_registered_device* rdev = wiphy_to_dev(wdev->wiphy);
    iw_freq* freq = &wrqu->freq;
    switch (wdev->iftype) {
    case NL80211_IFTYPE_STATION:
        return cfg80211_mgd_wext_giwfreq(dev, info, freq, extra);
    case NL80211_IFTYPE_ADHOC:
        return cfg80211_ibss_wext_giwfreq(dev, info, freq, extra);
    case NL80211_IFTYPE_MONITOR: {
        if (!rdev->ops->get_channel)
            return -EINVAL;
        cfg80211_chandef chandef;
        int ret = rdev->ops->get_channel(wdev->wiphy, wdev, &chandef);
        if (ret)
            return ret;
        // The centre frequency is in MHz, so an exponent of 6 makes the pair a value in Hz: 2437
        // and 6 for channel 6.
        freq->m = chandef.chan->center_freq;
        freq->e = 6;
        return 0;
    }
    default:
        return -EINVAL;
    }
}

int cfg80211_wext_siwessid(net_device* dev, iw_request_info* info, union iwreq_data* wrqu, char* ssid)
{
    wireless_dev* wdev = wdev_of(dev);
    switch (wdev->iftype) {
    case NL80211_IFTYPE_ADHOC:
        return cfg80211_ibss_wext_siwessid(dev, info, &wrqu->data, ssid);
    case NL80211_IFTYPE_STATION:
        return cfg80211_mgd_wext_siwessid(dev, info, &wrqu->data, ssid);
    default:
        return -EOPNOTSUPP;
    }
}

int cfg80211_wext_giwessid(net_device* dev, iw_request_info* info, union iwreq_data* wrqu, char* ssid)
{
    wireless_dev* wdev = wdev_of(dev);
    // Cleared before the dispatch, so the reply is an empty SSID unless the chosen handler fills
    // it in.
    wrqu->data.flags = 0;
    wrqu->data.length = 0;
    switch (wdev->iftype) {
    case NL80211_IFTYPE_ADHOC:
        return cfg80211_ibss_wext_giwessid(dev, info, &wrqu->data, ssid);
    case NL80211_IFTYPE_STATION:
        return cfg80211_mgd_wext_giwessid(dev, info, &wrqu->data, ssid);
    default:
        return -EOPNOTSUPP;
    }
}

// Adapters from the handler signature to the typed handlers.
template <int (*F)(net_device*, iw_request_info*, iw_point*, char*)>
int point_handler(net_device* dev, iw_request_info* info, union iwreq_data* wrqu, char* extra)
{
    // The typed handler is a template argument, so each instantiation is an ordinary function
    // whose address fits a table slot.
    return F(dev, info, &wrqu->data, extra);
}
template <int (*F)(net_device*, iw_request_info*, iw_param*, char*)>
int param_handler(net_device* dev, iw_request_info* info, union iwreq_data* wrqu, char* extra)
{
    return F(dev, info, &wrqu->param, extra);
}
int giwname_handler(net_device* dev, iw_request_info* info, union iwreq_data* wrqu, char* extra)
{
    return cfg80211_wext_giwname(dev, info, wrqu->name, extra);
}

// Builds the table at compile time, indexed by cmd - SIOCIWFIRST as get_handler reads it. A slot
// that is not set stays null, get_handler then returns null, and the request moves on to the
// driver's own ioctl operation.
constexpr auto make_handlers()
{
    struct table {
        // The size has to agree with num_standard below, the only bound get_handler checks. The
        // last slot, 54, belongs to SIOCSIWPMKSA, 0x8B36.
        iw_handler h[55];
    } t = {};
    // The table is a constant expression, so a command outside the array stops the build and does
    // not write past the end.
    auto set = [&](unsigned int cmd, iw_handler h) { t.h[cmd - SIOCIWFIRST] = h; };
    set(SIOCGIWNAME, giwname_handler);
    set(SIOCSIWFREQ, cfg80211_wext_siwfreq);
    set(SIOCGIWFREQ, cfg80211_wext_giwfreq);
    set(SIOCSIWMODE, cfg80211_wext_siwmode);
    set(SIOCGIWMODE, cfg80211_wext_giwmode);
    set(SIOCGIWRANGE, cfg80211_wext_giwrange);
    set(SIOCSIWAP, cfg80211_wext_siwap);
    set(SIOCGIWAP, cfg80211_wext_giwap);
    set(SIOCSIWMLME, point_handler<cfg80211_wext_siwmlme>);
    set(SIOCSIWSCAN, cfg80211_wext_siwscan);
    set(SIOCGIWSCAN, point_handler<cfg80211_wext_giwscan>);
    set(SIOCSIWESSID, cfg80211_wext_siwessid);
    set(SIOCGIWESSID, cfg80211_wext_giwessid);
    set(SIOCSIWRATE, cfg80211_wext_siwrate);
    set(SIOCGIWRATE, cfg80211_wext_giwrate);
    set(SIOCSIWRTS, cfg80211_wext_siwrts);
    set(SIOCGIWRTS, cfg80211_wext_giwrts);
    set(SIOCSIWFRAG, cfg80211_wext_siwfrag);
    set(SIOCGIWFRAG, cfg80211_wext_giwfrag);
    set(SIOCSIWTXPOW, cfg80211_wext_siwtxpower);
    set(SIOCGIWTXPOW, cfg80211_wext_giwtxpower);
    set(SIOCSIWRETRY, cfg80211_wext_siwretry);
    set(SIOCGIWRETRY, cfg80211_wext_giwretry);
    set(SIOCSIWENCODE, point_handler<cfg80211_wext_siwencode>);
    set(SIOCGIWENCODE, point_handler<cfg80211_wext_giwencode>);
    set(SIOCSIWPOWER, cfg80211_wext_siwpower);
    set(SIOCGIWPOWER, cfg80211_wext_giwpower);
    set(SIOCSIWGENIE, point_handler<cfg80211_wext_siwgenie>);
    set(SIOCSIWAUTH, param_handler<cfg80211_wext_siwauth>);
    set(SIOCGIWAUTH, param_handler<cfg80211_wext_giwauth>);
    set(SIOCSIWENCODEEXT, point_handler<cfg80211_wext_siwencodeext>);
    set(SIOCSIWPMKSA, point_handler<cfg80211_wext_siwpmksa>);
    return t;
}

constexpr auto cfg80211_handlers = make_handlers();

}  // namespace

extern "C" {

// Derives the protocol name from the bands: a 5 GHz band adds "a", the rates of the 2.4 GHz band
// decide on "b" and "g", and HT support in either band adds "n".
int cfg80211_wext_giwname(net_device* dev, iw_request_info*, char* name, char*)
{
    wireless_dev* wdev = wdev_of(dev);
    bool is_ht = false, is_a = false, is_b = false, is_g = false;
    if (!wdev)
        return -EOPNOTSUPP;
    wiphy_band* sband = wdev->wiphy->bands[IEEE80211_BAND_5GHZ];
    if (sband) {
        is_a = true;
        is_ht |= sband->ht_cap.ht_supported;
    }
    sband = wdev->wiphy->bands[IEEE80211_BAND_2GHZ];
    if (sband) {
        for (int i = 0; i < sband->n_bitrates; i++) {
            // Rates count in units of 100 kbit/s: 10 is the 1 Mbit/s rate of 802.11b, and 60 is
            // the 6 Mbit/s rate that marks 802.11g in this band.
            if (sband->bitrates[i].bitrate == 10)
                is_b = true;
            if (sband->bitrates[i].bitrate == 60)
                is_g = true;
        }
        is_ht |= sband->ht_cap.ht_supported;
    }
    // The longest result, "IEEE 802.11abgn", takes 16 bytes with its terminator, the full size of
    // the name field in the request, so there is no room for another letter.
    strcpy(name, "IEEE 802.11");
    if (is_a)
        strcat(name, "a");
    if (is_b)
        strcat(name, "b");
    if (is_g)
        strcat(name, "g");
    if (is_ht)
        strcat(name, "n");
    return 0;
}

// Returns a frequency in MHz, 0 for an automatic choice, or a negative error. Callers have to tell
// these three apart, as siwfreq does.
int cfg80211_wext_freq(wiphy*, iw_freq* freq)
{
    // A channel number when the exponent is 0.
    if (freq->e == 0) {
        if (freq->m < 0)
            return 0;
        // Numbers up to 14 belong to the 2.4 GHz band and higher ones to 5 GHz: channel 6 gives
        // 2437 and channel 36 gives 5180.
        if (freq->m > 14)
            return ieee80211_channel_to_frequency(freq->m, IEEE80211_BAND_5GHZ);
        return ieee80211_channel_to_frequency(freq->m, IEEE80211_BAND_2GHZ);
    }
    if (freq->e > 6)
        return -EINVAL;
    if (freq->e < 0)
        return freq->m / 1000000;
    // The pair means m * 10^e Hz, so MHz result from dividing m by 10^(6 - e). For m = 241200000
    // and e = 1 the divisor is 100000 and the result 2412; for e = 6 it is 1. A larger exponent
    // was refused above because no whole divisor exists for it.
    int div = 1;
    for (int i = 0; i < 6 - freq->e; i++)
        div *= 10;
    return freq->m / div;
}

const iw_handler_def cfg80211_wext_handler = {
    .standard = cfg80211_handlers.h,
    .num_standard = 55,
    .num_private = 0,
    .num_private_args = 0,
    .private_ = nullptr,
    .private_args = nullptr,
    .get_wireless_stats = cfg80211_wireless_stats,
};
}
