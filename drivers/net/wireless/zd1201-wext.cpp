// The USB 802.11b adapter's wireless-extension handlers and private
// requests: each one reads or writes the adapter's configuration records
// and restarts the MAC where a setting needs it.
#include "zd1201.h"

#include <drelm/errno.h>
#include <drelm/etherdevice.h>
#include <drelm/string.h>
#include <net/iw_handler.h>

namespace {

zd1201* zd_of(net_device* dev) { return static_cast<zd1201*>(netdev_priv(dev)); }

int zd1201_mac_reset(zd1201* zd)
{
    if (!zd->mac_enabled)
        return 0;
    zd1201_disable(zd);
    return zd1201_enable(zd);
}

int zd1201_config_commit(net_device* dev, iw_request_info*, union iwreq_data*, char*)
{
    return zd1201_mac_reset(zd_of(dev));
}

int zd1201_get_name(net_device*, iw_request_info*, union iwreq_data* wrqu, char*)
{
    strcpy(wrqu->name, "IEEE 802.11b");
    return 0;
}

int zd1201_set_freq(net_device* dev, iw_request_info*, union iwreq_data* wrqu, char*)
{
    zd1201* zd = zd_of(dev);
    iw_freq* freq = &wrqu->freq;
    short channel = 0;
    if (freq->e == 0) {
        channel = freq->m;
    } else {
        int f = freq->m;
        for (int i = 6; i > freq->e && i > 0; i--)
            f /= 10;
        for (int i = 6; i < freq->e && i < 9; i++)
            f *= 10;
        if (f >= 2410 && f <= 2474)
            channel = f / 5 - 481;
        else if (f >= 2482 && f <= 2486)
            channel = 14;
        else
            channel = 0;
    }
    int err = zd1201_setconfig16(zd, ZD1201_RID_CNFOWNCHANNEL, channel);
    if (err)
        return err;
    zd1201_mac_reset(zd);
    return 0;
}

int zd1201_get_freq(net_device* dev, iw_request_info*, union iwreq_data* wrqu, char*)
{
    short channel;
    int err = zd1201_getconfig16(zd_of(dev), ZD1201_RID_CNFOWNCHANNEL, &channel);
    if (err)
        return err;
    wrqu->freq.e = 0;
    wrqu->freq.m = channel;
    return 0;
}

int zd1201_set_mode(net_device* dev, iw_request_info*, union iwreq_data* wrqu, char*)
{
    zd1201* zd = zd_of(dev);
    u32 mode = wrqu->mode;
    short porttype, monitor = 0;
    int err;

    if (zd->ap) {
        if (mode != IW_MODE_MASTER)
            return -EINVAL;
        return 0;
    }
    err = zd1201_setconfig16(zd, ZD1201_RID_PROMISCUOUSMODE, 0);
    if (err)
        return err;
    zd->dev->type = ARPHRD_ETHER;
    switch (mode) {
    case IW_MODE_MONITOR:
        monitor = 1;
        zd->dev->type = ARPHRD_IEEE80211;
        // Join a network nobody uses so that every frame is seen.
        zd1201_join(zd, "\0-*#\0", 5);
        porttype = ZD1201_PORTTYPE_PSEUDOIBSS;
        break;
    case IW_MODE_ADHOC:
        porttype = ZD1201_PORTTYPE_IBSS;
        break;
    case IW_MODE_INFRA:
        porttype = ZD1201_PORTTYPE_BSS;
        break;
    case 8:
        porttype = ZD1201_PORTTYPE_PSEUDOIBSS;
        break;
    default:
        return -EINVAL;
    }
    err = zd1201_setconfig16(zd, ZD1201_RID_CNFPORTTYPE, porttype);
    if (err)
        return err;
    if (zd->monitor && !monitor) {
        zd1201_disable(zd);
        u8 buf[IW_ESSID_MAX_SIZE + 2] = {};
        buf[0] = zd->essidlen;
        memcpy(buf + 2, zd->essid, zd->essidlen);
        err = zd1201_setconfig(zd, ZD1201_RID_CNFDESIREDSSID, buf, IW_ESSID_MAX_SIZE + 2, 1);
        if (err)
            return err;
    }
    zd->monitor = monitor;
    zd1201_mac_reset(zd);
    return 0;
}

int zd1201_get_mode(net_device* dev, iw_request_info*, union iwreq_data* wrqu, char*)
{
    zd1201* zd = zd_of(dev);
    short porttype;
    int err = zd1201_getconfig16(zd, ZD1201_RID_CNFPORTTYPE, &porttype);
    if (err)
        return err;
    switch (porttype) {
    case ZD1201_PORTTYPE_IBSS:
        wrqu->mode = IW_MODE_ADHOC;
        break;
    case ZD1201_PORTTYPE_BSS:
        wrqu->mode = IW_MODE_INFRA;
        break;
    case ZD1201_PORTTYPE_WDS:
        wrqu->mode = IW_MODE_REPEAT;
        break;
    case ZD1201_PORTTYPE_PSEUDOIBSS:
        wrqu->mode = 8;
        break;
    case ZD1201_PORTTYPE_HOSTAP:
        wrqu->mode = IW_MODE_MASTER;
        break;
    default:
        wrqu->mode = IW_MODE_AUTO;
        break;
    }
    if (zd->monitor)
        wrqu->mode = IW_MODE_MONITOR;
    return 0;
}

int zd1201_get_range(net_device*, iw_request_info*, union iwreq_data* wrqu, char* extra)
{
    auto* range = reinterpret_cast<iw_range*>(extra);
    wrqu->data.length = sizeof(iw_range);
    memset(range, 0, sizeof(iw_range));
    range->we_version_compiled = WIRELESS_EXT;
    range->we_version_source = WIRELESS_EXT;
    range->max_qual.qual = 128;
    range->max_qual.level = 128;
    range->max_qual.noise = 128;
    range->max_qual.updated = 7;
    range->encoding_size[0] = 5;
    range->encoding_size[1] = 13;
    range->num_encoding_sizes = 2;
    range->max_encoding_tokens = ZD1201_NUMKEYS;
    range->num_bitrates = 4;
    range->bitrate[0] = 1000000;
    range->bitrate[1] = 2000000;
    range->bitrate[2] = 5500000;
    range->bitrate[3] = 11000000;
    range->min_rts = 0;
    range->max_rts = ZD1201_RTSMAX;
    range->min_frag = ZD1201_FRAGMIN;
    range->max_frag = ZD1201_FRAGMAX;
    return 0;
}

int zd1201_get_wap(net_device* dev, iw_request_info*, union iwreq_data* wrqu, char*)
{
    zd1201* zd = zd_of(dev);
    unsigned char buffer[6];
    if (!zd1201_getconfig(zd, ZD1201_RID_COMMSQUALITY, buffer, 6)) {
        // The signal level the adapter measures for the AP.
        zd->iwstats.qual.level = le16_of(buffer + 2);
        zd->iwstats.qual.updated = 2;
    }
    wrqu->ap_addr.sa_family = 1;
    return zd1201_getconfig(zd, ZD1201_RID_CURRENTBSSID, wrqu->ap_addr.sa_data, 6);
}

int zd1201_set_scan(net_device*, iw_request_info*, union iwreq_data*, char*) { return 0; }

int zd1201_get_scan(net_device* dev, iw_request_info* info, union iwreq_data* wrqu, char* extra)
{
    zd1201* zd = zd_of(dev);
    int err, enabled_save;
    iw_event iwe;
    char* cev = extra;
    char* end_buf = extra + IW_SCAN_MAX_DATA;

    if (zd->ap)
        return -EOPNOTSUPP;
    enabled_save = zd->mac_enabled;
    zd1201_enable(zd);
    zd->rxdatas = 0;
    err = zd1201_docmd(zd, ZD1201_CMDCODE_INQUIRE, ZD1201_INF_SCANRESULTS, 0, 0);
    if (err)
        return err;
    // The answer of a record written without waiting may still be on its
    // way; it is not the scan's.
    {
        unsigned long deadline = jiffies + msecs_to_jiffies(ZD1201_ANSWER_MS);
        for (;;) {
            if (!zd1201_wait_answer(zd) || !zd->rxlen)
                return -EIO;
            if (zd->rxinfo || time_after(jiffies, deadline))
                break;
            zd->rxdatas = 0;
        }
    }
    if (zd->rxlen < 4 || le16_of(zd->rxdata + 2) != ZD1201_INF_SCANRESULTS)
        return -EIO;

    for (int i = 8; i + 62 <= zd->rxlen; i += 62) {
        const unsigned char* r = zd->rxdata + i;
        iwe.cmd = SIOCGIWAP;
        iwe.u.ap_addr.sa_family = 1;
        memcpy(iwe.u.ap_addr.sa_data, r + 6, 6);
        cev = iwe_stream_add_event(info, cev, end_buf, &iwe, IW_EV_ADDR_LEN);

        iwe.cmd = SIOCGIWESSID;
        iwe.u.data.length = min((int)r[16], IW_ESSID_MAX_SIZE);
        iwe.u.data.flags = 1;
        cev = iwe_stream_add_point(info, cev, end_buf, &iwe, (const char*)r + 18);

        iwe.cmd = SIOCGIWMODE;
        iwe.u.mode = (r[14] & 0x01) ? IW_MODE_MASTER : IW_MODE_ADHOC;
        cev = iwe_stream_add_event(info, cev, end_buf, &iwe, IW_EV_UINT_LEN);

        iwe.cmd = SIOCGIWFREQ;
        iwe.u.freq.m = r[0];
        iwe.u.freq.e = 0;
        cev = iwe_stream_add_event(info, cev, end_buf, &iwe, IW_EV_FREQ_LEN);

        iwe.cmd = SIOCGIWRATE;
        iwe.u.bitrate.fixed = 0;
        iwe.u.bitrate.disabled = 0;
        for (int j = 0; j < 10; j++)
            if (r[50 + j]) {
                iwe.u.bitrate.value = (r[50 + j] & 0x7f) * 500000;
                cev = iwe_stream_add_event(info, cev, end_buf, &iwe, IW_EV_PARAM_LEN);
            }

        iwe.cmd = SIOCGIWENCODE;
        iwe.u.data.length = 0;
        iwe.u.data.flags = (r[14] & 0x10) ? IW_ENCODE_ENABLED : IW_ENCODE_DISABLED;
        cev = iwe_stream_add_point(info, cev, end_buf, &iwe, nullptr);

        iwe.cmd = IWEVQUAL;
        iwe.u.qual.qual = r[4];
        iwe.u.qual.noise = r[2] / 10 - 100;
        iwe.u.qual.level = (256 + r[4] * 100) / 255 - 100;
        iwe.u.qual.updated = 7;
        cev = iwe_stream_add_event(info, cev, end_buf, &iwe, IW_EV_QUAL_LEN);
    }
    if (!enabled_save)
        zd1201_disable(zd);
    wrqu->data.length = cev - extra;
    wrqu->data.flags = 0;
    return 0;
}

int zd1201_set_essid(net_device* dev, iw_request_info*, union iwreq_data* wrqu, char* essid)
{
    zd1201* zd = zd_of(dev);
    if (wrqu->essid.length > IW_ESSID_MAX_SIZE)
        return -EINVAL;
    if (wrqu->essid.length < 1)
        wrqu->essid.length = 1;
    zd->essidlen = wrqu->essid.length;
    memset(zd->essid, 0, IW_ESSID_MAX_SIZE + 1);
    memcpy(zd->essid, essid, wrqu->essid.length);
    return zd1201_join(zd, zd->essid, zd->essidlen);
}

int zd1201_get_essid(net_device* dev, iw_request_info*, union iwreq_data* wrqu, char* essid)
{
    zd1201* zd = zd_of(dev);
    memcpy(essid, zd->essid, zd->essidlen);
    wrqu->essid.flags = 1;
    wrqu->essid.length = zd->essidlen;
    return 0;
}

int zd1201_get_nick(net_device*, iw_request_info*, union iwreq_data* wrqu, char* nick)
{
    strcpy(nick, "zd1201");
    wrqu->data.flags = 1;
    wrqu->data.length = strlen(nick);
    return 0;
}

int zd1201_set_rate(net_device* dev, iw_request_info*, union iwreq_data* wrqu, char*)
{
    zd1201* zd = zd_of(dev);
    iw_param* rrq = &wrqu->bitrate;
    short rate;
    switch (rrq->value) {
    case 1000000:
        rate = ZD1201_RATEB1;
        break;
    case 2000000:
        rate = ZD1201_RATEB2;
        break;
    case 5500000:
        rate = ZD1201_RATEB5;
        break;
    default:
        rate = ZD1201_RATEB11;
        break;
    }
    if (!rrq->fixed)
        rate |= rate - 1;
    int err = zd1201_setconfig16(zd, ZD1201_RID_TXRATECNTL, rate);
    if (err)
        return err;
    return zd1201_mac_reset(zd);
}

int zd1201_get_rate(net_device* dev, iw_request_info*, union iwreq_data* wrqu, char*)
{
    short rate;
    int err = zd1201_getconfig16(zd_of(dev), ZD1201_RID_CURRENTTXRATE, &rate);
    if (err)
        return err;
    switch (rate) {
    case 1:
        wrqu->bitrate.value = 1000000;
        break;
    case 2:
        wrqu->bitrate.value = 2000000;
        break;
    case 5:
        wrqu->bitrate.value = 5500000;
        break;
    case 11:
        wrqu->bitrate.value = 11000000;
        break;
    default:
        wrqu->bitrate.value = 0;
    }
    wrqu->bitrate.fixed = 0;
    wrqu->bitrate.disabled = 0;
    return 0;
}

int zd1201_set_rts(net_device* dev, iw_request_info*, union iwreq_data* wrqu, char*)
{
    zd1201* zd = zd_of(dev);
    iw_param* rts = &wrqu->rts;
    short val = (short)rts->value;
    if (rts->disabled || !rts->fixed)
        val = ZD1201_RTSMAX;
    if (val > ZD1201_RTSMAX || val < 0)
        return -EINVAL;
    int err = zd1201_setconfig16(zd, ZD1201_RID_CNFRTSTHRESHOLD, val);
    if (err)
        return err;
    return zd1201_mac_reset(zd);
}

int zd1201_get_rts(net_device* dev, iw_request_info*, union iwreq_data* wrqu, char*)
{
    short rtst;
    int err = zd1201_getconfig16(zd_of(dev), ZD1201_RID_CNFRTSTHRESHOLD, &rtst);
    if (err)
        return err;
    wrqu->rts.value = rtst;
    wrqu->rts.disabled = rtst == ZD1201_RTSMAX;
    wrqu->rts.fixed = 1;
    return 0;
}

int zd1201_set_frag(net_device* dev, iw_request_info*, union iwreq_data* wrqu, char*)
{
    zd1201* zd = zd_of(dev);
    iw_param* frag = &wrqu->frag;
    short val = (short)frag->value;
    if (frag->disabled || !frag->fixed)
        val = ZD1201_FRAGMAX;
    if (val > ZD1201_FRAGMAX || val < ZD1201_FRAGMIN)
        return -EINVAL;
    if (val & 1)
        return -EINVAL;
    int err = zd1201_setconfig16(zd, ZD1201_RID_CNFFRAGTHRESHOLD, val);
    if (err)
        return err;
    return zd1201_mac_reset(zd);
}

int zd1201_get_frag(net_device* dev, iw_request_info*, union iwreq_data* wrqu, char*)
{
    short fragt;
    int err = zd1201_getconfig16(zd_of(dev), ZD1201_RID_CNFFRAGTHRESHOLD, &fragt);
    if (err)
        return err;
    wrqu->frag.value = fragt;
    wrqu->frag.disabled = fragt == ZD1201_FRAGMAX;
    wrqu->frag.fixed = 1;
    return 0;
}

int zd1201_set_retry(net_device*, iw_request_info*, union iwreq_data*, char*) { return 0; }
int zd1201_get_retry(net_device*, iw_request_info*, union iwreq_data*, char*) { return 0; }

int zd1201_set_encode(net_device* dev, iw_request_info*, union iwreq_data* wrqu, char* key)
{
    zd1201* zd = zd_of(dev);
    iw_point* erq = &wrqu->encoding;
    short i;
    int err;
    if (erq->length > ZD1201_MAXKEYLEN)
        return -EINVAL;
    i = (erq->flags & IW_ENCODE_INDEX) - 1;
    if (i == -1) {
        err = zd1201_getconfig16(zd, ZD1201_RID_CNFDEFAULTKEYID, &i);
        if (err)
            return err;
    } else {
        err = zd1201_setconfig16(zd, ZD1201_RID_CNFDEFAULTKEYID, i);
        if (err)
            return err;
    }
    if (i < 0 || i >= ZD1201_NUMKEYS)
        return -EINVAL;

    int rid = ZD1201_RID_CNFDEFAULTKEY0 + i;
    err = zd1201_setconfig(zd, rid, key, erq->length, 1);
    if (err)
        return err;
    zd->encode_keylen[i] = erq->length;
    memcpy(zd->encode_keys[i], key, erq->length);

    i = 0;
    if (!(erq->flags & IW_ENCODE_DISABLED)) {
        i |= 0x01;
        zd->encode_enabled = 1;
    } else {
        zd->encode_enabled = 0;
    }
    if (erq->flags & IW_ENCODE_RESTRICTED) {
        i |= 0x02;
        zd->encode_restricted = 1;
    } else {
        zd->encode_restricted = 0;
    }
    err = zd1201_setconfig16(zd, ZD1201_RID_CNFWEBFLAGS, i);
    if (err)
        return err;
    err = zd1201_setconfig16(zd, ZD1201_RID_CNFAUTHENTICATION,
                             zd->encode_enabled ? ZD1201_CNFAUTHENTICATION_SHAREDKEY
                                                : ZD1201_CNFAUTHENTICATION_OPENSYSTEM);
    if (err)
        return err;
    return zd1201_mac_reset(zd);
}

int zd1201_get_encode(net_device* dev, iw_request_info*, union iwreq_data* wrqu, char* key)
{
    zd1201* zd = zd_of(dev);
    iw_point* erq = &wrqu->encoding;
    short i;
    erq->flags = zd->encode_enabled ? 0 : IW_ENCODE_DISABLED;
    erq->flags |= zd->encode_restricted ? IW_ENCODE_RESTRICTED : IW_ENCODE_OPEN;
    int err = zd1201_getconfig16(zd, ZD1201_RID_CNFDEFAULTKEYID, &i);
    if (err)
        return err;
    if (i < 0 || i >= ZD1201_NUMKEYS)
        return -EINVAL;
    erq->flags |= i + 1;
    erq->length = zd->encode_keylen[i];
    memcpy(key, zd->encode_keys[i], erq->length);
    return 0;
}

int zd1201_set_power(net_device* dev, iw_request_info*, union iwreq_data* wrqu, char*)
{
    zd1201* zd = zd_of(dev);
    iw_param* vwrq = &wrqu->power;
    short enabled, duration, level;
    int err;

    enabled = vwrq->disabled ? 0 : 1;
    if (enabled) {
        if (vwrq->flags & IW_POWER_PERIOD) {
            duration = vwrq->value;
            err = zd1201_setconfig16(zd, ZD1201_RID_CNFMAXSLEEPDURATION, duration);
            if (err)
                return err;
            goto out;
        }
        if (vwrq->flags & IW_POWER_TIMEOUT) {
            err = zd1201_getconfig16(zd, ZD1201_RID_CNFMAXSLEEPDURATION, &duration);
            if (err)
                return err;
            // A duration of 0 from the adapter gives the deepest level
            // rather than a division by zero.
            level = duration ? vwrq->value * 4 / duration : 4;
            if (level > 4)
                level = 4;
            if (level < 0)
                level = 0;
            err = zd1201_setconfig16(zd, ZD1201_RID_CNFPMEPS, level);
            if (err)
                return err;
            goto out;
        }
        return -EINVAL;
    }
out:
    return zd1201_setconfig16(zd, ZD1201_RID_CNFPMENABLED, enabled);
}

int zd1201_get_power(net_device* dev, iw_request_info*, union iwreq_data* wrqu, char*)
{
    zd1201* zd = zd_of(dev);
    iw_param* vwrq = &wrqu->power;
    short enabled, level, duration;
    int err = zd1201_getconfig16(zd, ZD1201_RID_CNFPMENABLED, &enabled);
    if (err)
        return err;
    err = zd1201_getconfig16(zd, ZD1201_RID_CNFPMEPS, &level);
    if (err)
        return err;
    err = zd1201_getconfig16(zd, ZD1201_RID_CNFMAXSLEEPDURATION, &duration);
    if (err)
        return err;
    vwrq->disabled = enabled ? 0 : 1;
    if (vwrq->flags & IW_POWER_TYPE) {
        if (vwrq->flags & IW_POWER_PERIOD) {
            vwrq->value = duration;
            vwrq->flags = IW_POWER_PERIOD;
        } else {
            vwrq->value = duration * level / 4;
            vwrq->flags = IW_POWER_TIMEOUT;
        }
    }
    if (vwrq->flags & IW_POWER_MODE) {
        if (enabled && level)
            vwrq->flags = IW_POWER_UNICAST_R;
        else
            vwrq->flags = IW_POWER_ALL_R;
    }
    return 0;
}

// The access-point parameters exist only in AP mode and are 16-bit RIDs.
int zd1201_set_ap_param(net_device* dev, union iwreq_data* wrqu, int rid)
{
    zd1201* zd = zd_of(dev);
    if (!zd->ap)
        return -EOPNOTSUPP;
    return zd1201_setconfig16(zd, rid, wrqu->param.value);
}

int zd1201_get_ap_param(net_device* dev, union iwreq_data* wrqu, int rid)
{
    zd1201* zd = zd_of(dev);
    short value;
    if (!zd->ap)
        return -EOPNOTSUPP;
    int err = zd1201_getconfig16(zd, rid, &value);
    if (err)
        return err;
    wrqu->param.value = value;
    wrqu->param.fixed = 1;
    return 0;
}

int zd1201_set_hostauth(net_device* dev, iw_request_info*, union iwreq_data* wrqu, char*)
{
    return zd1201_set_ap_param(dev, wrqu, ZD1201_RID_CNFHOSTAUTH);
}

int zd1201_get_hostauth(net_device* dev, iw_request_info*, union iwreq_data* wrqu, char*)
{
    return zd1201_get_ap_param(dev, wrqu, ZD1201_RID_CNFHOSTAUTH);
}

int zd1201_auth_sta(net_device* dev, iw_request_info*, union iwreq_data* wrqu, char*)
{
    zd1201* zd = zd_of(dev);
    unsigned char buffer[10];
    if (!zd->ap)
        return -EOPNOTSUPP;
    memcpy(buffer, wrqu->addr.sa_data, ETH_ALEN);
    buffer[6] = buffer[7] = buffer[8] = buffer[9] = 0;
    return zd1201_setconfig(zd, ZD1201_RID_AUTHENTICATESTA, buffer, 10, 1);
}

int zd1201_set_maxassoc(net_device* dev, iw_request_info*, union iwreq_data* wrqu, char*)
{
    return zd1201_set_ap_param(dev, wrqu, ZD1201_RID_CNFMAXASSOCSTATIONS);
}

int zd1201_get_maxassoc(net_device* dev, iw_request_info*, union iwreq_data* wrqu, char*)
{
    return zd1201_get_ap_param(dev, wrqu, ZD1201_RID_CNFMAXASSOCSTATIONS);
}

iw_statistics* zd1201_get_wireless_stats(net_device* dev) { return &zd_of(dev)->iwstats; }

constexpr auto make_table()
{
    struct table {
        iw_handler h[46];
    } t = {};
    auto set = [&](unsigned int cmd, iw_handler h) { t.h[cmd - SIOCIWFIRST] = h; };
    set(SIOCSIWCOMMIT, zd1201_config_commit);
    set(SIOCGIWNAME, zd1201_get_name);
    set(SIOCSIWFREQ, zd1201_set_freq);
    set(SIOCGIWFREQ, zd1201_get_freq);
    set(SIOCSIWMODE, zd1201_set_mode);
    set(SIOCGIWMODE, zd1201_get_mode);
    set(SIOCGIWRANGE, zd1201_get_range);
    set(SIOCGIWAP, zd1201_get_wap);
    set(SIOCSIWSCAN, zd1201_set_scan);
    set(SIOCGIWSCAN, zd1201_get_scan);
    set(SIOCSIWESSID, zd1201_set_essid);
    set(SIOCGIWESSID, zd1201_get_essid);
    set(SIOCGIWNICKN, zd1201_get_nick);
    set(SIOCSIWRATE, zd1201_set_rate);
    set(SIOCGIWRATE, zd1201_get_rate);
    set(SIOCSIWRTS, zd1201_set_rts);
    set(SIOCGIWRTS, zd1201_get_rts);
    set(SIOCSIWFRAG, zd1201_set_frag);
    set(SIOCGIWFRAG, zd1201_get_frag);
    set(SIOCSIWRETRY, zd1201_set_retry);
    set(SIOCGIWRETRY, zd1201_get_retry);
    set(SIOCSIWENCODE, zd1201_set_encode);
    set(SIOCGIWENCODE, zd1201_get_encode);
    set(SIOCSIWPOWER, zd1201_set_power);
    set(SIOCGIWPOWER, zd1201_get_power);
    return t;
}

constexpr auto zd1201_iw_handler = make_table();

constexpr iw_handler zd1201_private_handler[] = {
    zd1201_set_hostauth, zd1201_get_hostauth, zd1201_auth_sta, nullptr, zd1201_set_maxassoc, zd1201_get_maxassoc,
};

constexpr iw_priv_args zd1201_private_args[] = {
    {SIOCIWFIRSTPRIV, IW_PRIV_TYPE_INT | IW_PRIV_SIZE_FIXED | 1, IW_PRIV_TYPE_NONE, "sethostauth"},
    {SIOCIWFIRSTPRIV + 1, IW_PRIV_TYPE_NONE, IW_PRIV_TYPE_INT | IW_PRIV_SIZE_FIXED | 1, "gethostauth"},
    {SIOCIWFIRSTPRIV + 2, IW_PRIV_TYPE_ADDR | IW_PRIV_SIZE_FIXED | 1, IW_PRIV_TYPE_NONE, "authstation"},
    {SIOCIWFIRSTPRIV + 4, IW_PRIV_TYPE_INT | IW_PRIV_SIZE_FIXED | 1, IW_PRIV_TYPE_NONE, "setmaxassoc"},
    {SIOCIWFIRSTPRIV + 5, IW_PRIV_TYPE_NONE, IW_PRIV_TYPE_INT | IW_PRIV_SIZE_FIXED | 1, "getmaxassoc"},
};
static_assert(IW_PRIV_TYPE_INT | IW_PRIV_SIZE_FIXED | 1 == 0x4801);
static_assert(IW_PRIV_TYPE_ADDR | IW_PRIV_SIZE_FIXED | 1 == 0x6801);

}  // namespace

const iw_handler_def zd1201_iw_handlers = {
    .standard = zd1201_iw_handler.h,
    .num_standard = 46,
    .num_private = 6,
    .num_private_args = 5,
    .private_ = zd1201_private_handler,
    .private_args = zd1201_private_args,
    .get_wireless_stats = zd1201_get_wireless_stats,
};
