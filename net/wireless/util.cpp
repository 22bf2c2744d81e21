// 802.11 helpers for drivers and the core: channel numbers and
// frequencies, header lengths, conversion of data frames to and from
// Ethernet framing, A-MSDU splitting, priorities, bitrates, rate sets,
// key checks and the P2P attribute parser.
#include "core.h"

#include <drelm/byteorder.h>
#include <drelm/errno.h>
#include <drelm/ip.h>
#include <drelm/string.h>

extern "C" {
const u8 rfc1042_header[6] = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00};
const u8 bridge_tunnel_header[6] = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0xf8};
}

namespace {

constexpr u16 ETHERTYPE_AARP = 0x80f3, ETHERTYPE_IPX = 0x8137, ETHERTYPE_IP = 0x0800, ETHERTYPE_IPV6 = 0x86dd;

u16 get_unaligned_le16(const u8* p) { return p[0] | p[1] << 8; }
u16 get_unaligned_be16(const u8* p) { return p[0] << 8 | p[1]; }

// SNAP headers whose EtherType survives the conversion to Ethernet framing.
bool keeps_ethertype(const u8* payload)
{
    u16 ethertype = get_unaligned_be16(payload + 6);
    return (!memcmp(payload, rfc1042_header, 6) && ethertype != ETHERTYPE_AARP && ethertype != ETHERTYPE_IPX) ||
           !memcmp(payload, bridge_tunnel_header, 6);
}

constexpr u32 vht_rates[4][10] = {
    {6500000, 13000000, 19500000, 26000000, 39000000, 52000000, 58500000, 65000000, 78000000, 0},
    {13500000, 27000000, 40500000, 54000000, 81000000, 108000000, 121500000, 135000000, 162000000, 180000000},
    {29300000, 58500000, 87800000, 117000000, 175500000, 234000000, 263300000, 292500000, 351000000, 390000000},
    {58500000, 117000000, 175500000, 234000000, 351000000, 468000000, 526500000, 585000000, 702000000, 780000000},
};

constexpr u32 rates_60g[32] = {
    275,  3850, 7700,  9625,  11550, 12512, 15400, 19250, 23100, 25025, 30800,
    38500, 46200, 6930, 8662,  13860, 17325, 20790, 27720, 34650, 41580, 45045,
    51975, 62370, 67568, 6260, 8340, 11120, 12510, 16680, 22240, 25030,
};

u32 calculate_bitrate_vht(const bitrate_info* rate)
{
    if (WARN_ON_ONCE(rate->mcs > 9))
        return 0;
    int idx;
    if (rate->flags & (RATE_INFO_FLAGS_160_MHZ_WIDTH | RATE_INFO_FLAGS_80P80_MHZ_WIDTH))
        idx = 3;
    else if (rate->flags & RATE_INFO_FLAGS_80_MHZ_WIDTH)
        idx = 2;
    else if (rate->flags & RATE_INFO_FLAGS_40_MHZ_WIDTH)
        idx = 1;
    else
        idx = 0;
    u64 bitrate = (u64)vht_rates[idx][rate->mcs] * rate->nss;
    if (rate->flags & RATE_INFO_FLAGS_SHORT_GI)
        bitrate = (bitrate / 9) * 10;
    return (u32)((bitrate + 50000) / 100000);
}

}  // namespace

extern "C" {

int ieee80211_channel_to_frequency(int chan, int band)
{
    if (chan <= 0)
        return 0;
    switch (band) {
    case IEEE80211_BAND_2GHZ:
        if (chan == 14)
            return 2484;
        if (chan < 14)
            return 2407 + chan * 5;
        return 0;
    case IEEE80211_BAND_5GHZ:
        if (chan >= 182 && chan <= 196)
            return 4000 + chan * 5;
        return 5000 + chan * 5;
    case IEEE80211_BAND_60GHZ:
        if (chan < 5)
            return 56160 + chan * 2160;
        return 0;
    default:
        return 0;
    }
}

int ieee80211_frequency_to_channel(int freq)
{
    if (freq == 2484)
        return 14;
    if (freq < 2484)
        return (freq - 2407) / 5;
    if (freq >= 4910 && freq <= 4980)
        return (freq - 4000) / 5;
    if (freq <= 45000)
        return (freq - 5000) / 5;
    if (freq >= 58320 && freq <= 64800)
        return (freq - 56160) / 2160;
    return 0;
}

wiphy_channel* __ieee80211_get_channel(wiphy* wiphy, int freq)
{
    for (int band = 0; band < IEEE80211_NUM_BANDS; band++) {
        wiphy_band* sband = wiphy->bands[band];
        if (!sband)
            continue;
        for (int i = 0; i < sband->n_channels; i++)
            if (sband->channels[i].center_freq == freq)
                return &sband->channels[i];
    }
    return nullptr;
}

void ieee80211_set_bitrate_flags(wiphy* wiphy)
{
    for (int band = 0; band < IEEE80211_NUM_BANDS; band++) {
        wiphy_band* sband = wiphy->bands[band];
        if (!sband)
            continue;
        int want;
        switch (band) {
        case IEEE80211_BAND_5GHZ:
            want = 3;
            for (int i = 0; i < sband->n_bitrates; i++) {
                u16 r = sband->bitrates[i].bitrate;
                if (r == 60 || r == 120 || r == 240) {
                    sband->bitrates[i].flags |= IEEE80211_RATE_MANDATORY_A;
                    want--;
                }
            }
            WARN_ON(want);
            break;
        case IEEE80211_BAND_2GHZ:
            want = 7;
            for (int i = 0; i < sband->n_bitrates; i++) {
                wiphy_rate* r = &sband->bitrates[i];
                if (r->bitrate == 10) {
                    r->flags |= IEEE80211_RATE_MANDATORY_B | IEEE80211_RATE_MANDATORY_G;
                    want--;
                }
                if (r->bitrate == 20 || r->bitrate == 55 || r->bitrate == 110 || r->bitrate == 60 ||
                    r->bitrate == 120 || r->bitrate == 240) {
                    r->flags |= IEEE80211_RATE_MANDATORY_G;
                    want--;
                }
                if (r->bitrate != 10 && r->bitrate != 20 && r->bitrate != 55 && r->bitrate != 110)
                    r->flags |= IEEE80211_RATE_ERP_G;
            }
            // An 802.11b-only, 802.11g-only or dual radio.
            WARN_ON(want != 0 && want != 3 && want != 6);
            break;
        case IEEE80211_BAND_60GHZ:
            WARN_ON(!sband->ht_cap.ht_supported);
            WARN_ON((sband->ht_cap.mcs.rx_mask[0] & 0x1e) != 0x1e);
            break;
        }
    }
}

bool cfg80211_supported_cipher_suite(wiphy* wiphy, u32 cipher)
{
    for (int i = 0; i < wiphy->n_cipher_suites; i++)
        if (cipher == wiphy->cipher_suites[i])
            return true;
    return false;
}

int cfg80211_validate_key_settings(cfg80211_registered_device* rdev, key_settings* params, int key_idx,
                                   bool pairwise, const u8* mac_addr)
{
    if (key_idx > 5)
        return -EINVAL;
    if (!pairwise && mac_addr && !(rdev->wiphy.flags & WIPHY_FLAG_IBSS_RSN))
        return -EINVAL;
    if (pairwise && !mac_addr)
        return -EINVAL;

    // Only WEP and vendor ciphers may use pairwise keys of other indices.
    if (pairwise && key_idx &&
        (params->cipher == WLAN_CIPHER_SUITE_TKIP || params->cipher == WLAN_CIPHER_SUITE_CCMP ||
         params->cipher == WLAN_CIPHER_SUITE_AES_CMAC))
        return -EINVAL;

    switch (params->cipher) {
    case WLAN_CIPHER_SUITE_WEP40:
        if (params->key_len != 5)
            return -EINVAL;
        break;
    case WLAN_CIPHER_SUITE_TKIP:
        if (params->key_len != 32)
            return -EINVAL;
        break;
    case WLAN_CIPHER_SUITE_CCMP:
        if (params->key_len != 16)
            return -EINVAL;
        break;
    case WLAN_CIPHER_SUITE_WEP104:
        if (params->key_len != 13)
            return -EINVAL;
        break;
    case WLAN_CIPHER_SUITE_AES_CMAC:
        if (params->key_len != 16)
            return -EINVAL;
        break;
    default:
        break;
    }

    if (params->seq) {
        switch (params->cipher) {
        case WLAN_CIPHER_SUITE_WEP40:
        case WLAN_CIPHER_SUITE_WEP104:
            return -EINVAL;
        case WLAN_CIPHER_SUITE_TKIP:
        case WLAN_CIPHER_SUITE_CCMP:
        case WLAN_CIPHER_SUITE_AES_CMAC:
            if (params->seq_len != 6)
                return -EINVAL;
            break;
        default:
            break;
        }
    }

    if (!cfg80211_supported_cipher_suite(&rdev->wiphy, params->cipher))
        return -EINVAL;
    return 0;
}

unsigned int ieee80211_hdrlen(u16 fc)
{
    unsigned int hdrlen = 24;
    if (ieee80211_is_data(fc)) {
        if (ieee80211_has_a4(fc))
            hdrlen = 30;
        if ((fc & 0x8c) == 0x88) {
            hdrlen += 2;
            if (fc & IEEE80211_FCTL_ORDER)
                hdrlen += 4;
        }
        return hdrlen;
    }
    if ((fc & IEEE80211_FCTL_FTYPE) == IEEE80211_FTYPE_CTL)
        return (fc & 0xe0) == 0xc0 ? 10 : 16;
    return hdrlen;
}

unsigned int ieee80211_get_hdrlen_from_skb(const sk_buff* skb)
{
    if (skb->len < 10)
        return 0;
    unsigned int hdrlen = ieee80211_hdrlen(get_unaligned_le16(skb->data));
    if (hdrlen > skb->len)
        return 0;
    return hdrlen;
}

int ieee80211_get_mesh_hdrlen(const ieee80211s_hdr* meshhdr)
{
    switch (meshhdr->flags & MESH_FLAGS_AE) {
    case MESH_FLAGS_AE_A4:
        return 12;
    case MESH_FLAGS_AE_A5_A6:
        return 18;
    default:
        return 6;
    }
}

int ieee80211_data_to_8023(sk_buff* skb, const u8* addr, int iftype)
{
    auto* hdr = reinterpret_cast<ieee80211_hdr*>(skb->data);
    if (skb->len < 24)
        return -1;
    u16 fc = get_unaligned_le16(skb->data);
    if ((fc & 0x4c) != 0x08)
        return -1;
    u16 hdrlen = ieee80211_hdrlen(fc);

    u8 dst[ETH_ALEN], src[ETH_ALEN];
    memcpy(dst, (fc & IEEE80211_FCTL_TODS) ? hdr->addr3 : hdr->addr1, ETH_ALEN);
    if (ieee80211_has_a4(fc)) {
        if (skb->len < 30)
            return -1;
        memcpy(src, hdr->addr4, ETH_ALEN);
    } else if (fc & IEEE80211_FCTL_FROMDS) {
        memcpy(src, hdr->addr3, ETH_ALEN);
    } else {
        memcpy(src, hdr->addr2, ETH_ALEN);
    }

    switch (fc & (IEEE80211_FCTL_TODS | IEEE80211_FCTL_FROMDS)) {
    case IEEE80211_FCTL_TODS:
        if (iftype != NL80211_IFTYPE_AP && iftype != NL80211_IFTYPE_AP_VLAN && iftype != NL80211_IFTYPE_P2P_GO)
            return -1;
        break;
    case IEEE80211_FCTL_TODS | IEEE80211_FCTL_FROMDS:
        if (iftype != NL80211_IFTYPE_WDS && iftype != NL80211_IFTYPE_MESH_POINT &&
            iftype != NL80211_IFTYPE_AP_VLAN && iftype != NL80211_IFTYPE_STATION)
            return -1;
        if (iftype == NL80211_IFTYPE_MESH_POINT) {
            if (skb_headlen(skb) < (unsigned)hdrlen + 1)
                return -1;
            auto* meshdr = reinterpret_cast<ieee80211s_hdr*>(skb->data + hdrlen);
            if (meshdr->flags & MESH_FLAGS_AE_A4)
                return -1;
            if (meshdr->flags & MESH_FLAGS_AE_A5_A6) {
                if (skb->len < (unsigned)hdrlen + 18)
                    return -1;
                skb_copy_bits(skb, hdrlen + offsetof(ieee80211s_hdr, eaddr1), dst, ETH_ALEN);
                skb_copy_bits(skb, hdrlen + offsetof(ieee80211s_hdr, eaddr2), src, ETH_ALEN);
            }
            hdrlen += ieee80211_get_mesh_hdrlen(meshdr);
        }
        break;
    case IEEE80211_FCTL_FROMDS:
        if ((iftype != NL80211_IFTYPE_STATION && iftype != NL80211_IFTYPE_P2P_CLIENT &&
             iftype != NL80211_IFTYPE_MESH_POINT) ||
            (is_multicast_ether_addr(dst) && ether_addr_equal(src, addr)))
            return -1;
        if (iftype == NL80211_IFTYPE_MESH_POINT) {
            if (skb_headlen(skb) < (unsigned)hdrlen + 1)
                return -1;
            auto* meshdr = reinterpret_cast<ieee80211s_hdr*>(skb->data + hdrlen);
            if (meshdr->flags & MESH_FLAGS_AE_A5_A6)
                return -1;
            if (meshdr->flags & MESH_FLAGS_AE_A4) {
                if (skb->len < (unsigned)hdrlen + 12)
                    return -1;
                skb_copy_bits(skb, hdrlen + offsetof(ieee80211s_hdr, eaddr1), src, ETH_ALEN);
            }
            hdrlen += ieee80211_get_mesh_hdrlen(meshdr);
        }
        break;
    case 0:
        if (iftype != NL80211_IFTYPE_ADHOC && iftype != NL80211_IFTYPE_STATION)
            return -1;
        break;
    }

    if (!pskb_may_pull(skb, hdrlen + 8))
        return -1;
    const u8* payload = skb->data + hdrlen;
    if (keeps_ethertype(payload)) {
        // Remove the 802.11 header and the SNAP header, keep the type.
        skb_pull(skb, hdrlen + 6);
        auto* eth = static_cast<u8*>(skb_push(skb, 2 * ETH_ALEN));
        memcpy(eth, dst, ETH_ALEN);
        memcpy(eth + ETH_ALEN, src, ETH_ALEN);
    } else {
        skb_pull(skb, hdrlen);
        u16 len = skb->len;
        auto* eth = static_cast<u8*>(skb_push(skb, 2 * ETH_ALEN + 2));
        memcpy(eth, dst, ETH_ALEN);
        memcpy(eth + ETH_ALEN, src, ETH_ALEN);
        eth[12] = len >> 8;
        eth[13] = len & 0xff;
    }
    return 0;
}

int ieee80211_data_from_8023(sk_buff* skb, const u8* addr, int iftype, const u8* bssid, bool qos)
{
    if (unlikely(skb->len < 14))
        return -EINVAL;
    u16 ethertype = skb->data[12] << 8 | skb->data[13];
    u8 hdr[26];
    u16 fc = IEEE80211_FTYPE_DATA;
    memset(hdr, 0, sizeof(hdr));
    u8* a1 = hdr + 4;
    u8* a2 = hdr + 10;
    u8* a3 = hdr + 16;
    switch (iftype) {
    case NL80211_IFTYPE_AP:
    case NL80211_IFTYPE_AP_VLAN:
    case NL80211_IFTYPE_P2P_GO:
        fc |= IEEE80211_FCTL_FROMDS;
        memcpy(a1, skb->data, ETH_ALEN);
        memcpy(a2, addr, ETH_ALEN);
        memcpy(a3, skb->data + ETH_ALEN, ETH_ALEN);
        break;
    case NL80211_IFTYPE_STATION:
    case NL80211_IFTYPE_P2P_CLIENT:
        fc |= IEEE80211_FCTL_TODS;
        memcpy(a1, bssid, ETH_ALEN);
        memcpy(a2, skb->data + ETH_ALEN, ETH_ALEN);
        memcpy(a3, skb->data, ETH_ALEN);
        break;
    case NL80211_IFTYPE_ADHOC:
        memcpy(a1, skb->data, ETH_ALEN);
        memcpy(a2, skb->data + ETH_ALEN, ETH_ALEN);
        memcpy(a3, bssid, ETH_ALEN);
        break;
    default:
        return -EOPNOTSUPP;
    }
    int hdrlen = 24;
    if (qos) {
        fc |= IEEE80211_STYPE_QOS_DATA;
        hdrlen = 26;
    }
    hdr[0] = fc & 0xff;
    hdr[1] = fc >> 8;

    const u8* encaps_data;
    int encaps_len, skip_header_bytes;
    if (ethertype == ETHERTYPE_AARP || ethertype == ETHERTYPE_IPX) {
        encaps_data = bridge_tunnel_header;
        encaps_len = sizeof(bridge_tunnel_header);
        skip_header_bytes = 12;
    } else if (ethertype > 0x0600) {
        encaps_data = rfc1042_header;
        encaps_len = sizeof(rfc1042_header);
        skip_header_bytes = 12;
    } else {
        encaps_data = nullptr;
        encaps_len = 0;
        skip_header_bytes = 14;
    }

    int nh_pos = skb_network_header(skb) - skb->data - skip_header_bytes;
    int h_pos = skb_transport_header(skb) - skb->data - skip_header_bytes;
    skb_pull(skb, skip_header_bytes);

    int head_need = hdrlen + encaps_len - skb_headroom(skb);
    if (head_need > 0 || skb_cloned(skb)) {
        head_need = head_need > 0 ? head_need : 0;
        if (head_need)
            skb_orphan(skb);
        if (pskb_expand_head(skb, head_need, 0, GFP_ATOMIC))
            return -ENOMEM;
        skb->truesize += head_need;
    }
    if (encaps_data) {
        memcpy(skb_push(skb, encaps_len), encaps_data, encaps_len);
        nh_pos += encaps_len;
        h_pos += encaps_len;
    }
    memcpy(skb_push(skb, hdrlen), hdr, hdrlen);
    nh_pos += hdrlen;
    h_pos += hdrlen;

    skb_reset_mac_header(skb);
    skb_set_network_header(skb, nh_pos);
    skb_set_transport_header(skb, h_pos);
    return 0;
}

void ieee80211_amsdu_to_8023s(sk_buff* skb, sk_buff_head* list, const u8* addr, int iftype,
                              const unsigned int extra_headroom, bool has_80211_header)
{
    if (has_80211_header) {
        if (ieee80211_data_to_8023(skb, addr, iftype) < 0) {
            kfree_skb(skb);
            return;
        }
        skb_pull(skb, 14);
    }

    sk_buff* frame = nullptr;
    bool reuse_skb = false;
    bool last = false;
    while (!last) {
        unsigned int remaining = skb->len;
        if (remaining < 14)
            goto purge;
        u8 dst[ETH_ALEN], src[ETH_ALEN];
        memcpy(dst, skb->data, ETH_ALEN);
        memcpy(src, skb->data + ETH_ALEN, ETH_ALEN);
        u16 len = skb->data[12] << 8 | skb->data[13];
        unsigned int subframe_len = 14 + len;
        if (subframe_len > remaining)
            goto purge;
        skb_pull(skb, 14);
        {
            int padding = (4 - subframe_len) & 0x3;
            if (remaining <= subframe_len + padding) {
                frame = skb;
                last = true;
            } else {
                unsigned int hlen = ALIGN(extra_headroom, 4);
                frame = alloc_skb(hlen + subframe_len + 2, GFP_ATOMIC);
                if (!frame)
                    goto purge;
                skb_reserve(frame, hlen + 14 + 2);
                memcpy(skb_put(frame, len), skb->data, len);
                if (!pskb_pull(skb, len + padding)) {
                    kfree_skb(frame);
                    goto purge;
                }
            }
        }
        skb_reset_network_header(frame);
        frame->dev = skb->dev;
        frame->priority = skb->priority;

        if (len >= 8 && keeps_ethertype(frame->data)) {
            skb_pull(frame, 6);
            memcpy(skb_push(frame, ETH_ALEN), src, ETH_ALEN);
            memcpy(skb_push(frame, ETH_ALEN), dst, ETH_ALEN);
        } else {
            auto* l = static_cast<u8*>(skb_push(frame, 2));
            l[0] = len >> 8;
            l[1] = len & 0xff;
            memcpy(skb_push(frame, ETH_ALEN), src, ETH_ALEN);
            memcpy(skb_push(frame, ETH_ALEN), dst, ETH_ALEN);
        }
        __skb_queue_tail(list, frame);
        if (frame == skb)
            reuse_skb = true;
    }
    return;

purge:
    __skb_queue_purge(list);
    if (!reuse_skb)
        kfree_skb(skb);
}

unsigned int cfg80211_classify8021d(sk_buff* skb)
{
    if (skb->priority >= 256 && skb->priority <= 263)
        return skb->priority - 256;
    switch (be16_to_cpu(skb->protocol)) {
    case ETHERTYPE_IP:
        return (skb_network_header(skb)[1] & 0xe0) >> 5;
    case ETHERTYPE_IPV6: {
        const u8* h = skb_network_header(skb);
        u16 first = h[0] << 8 | h[1];
        return ((first >> 4) & 0xff) >> 5;
    }
    default:
        return 0;
    }
}

u32 cfg80211_calculate_bitrate(bitrate_info* rate)
{
    if (!(rate->flags & (RATE_INFO_FLAGS_MCS | RATE_INFO_FLAGS_VHT_MCS)))
        return rate->legacy;
    if (rate->flags & RATE_INFO_FLAGS_60G) {
        if (rate->mcs < 32)
            return rates_60g[rate->mcs];
        WARN_ON_ONCE(1);
        return 0;
    }
    if (rate->flags & RATE_INFO_FLAGS_VHT_MCS)
        return calculate_bitrate_vht(rate);
    if (WARN_ON_ONCE(rate->mcs >= 32))
        return 0;
    int modulation = rate->mcs & 7;
    int streams = (rate->mcs >> 3) + 1;
    u32 bitrate = (rate->flags & RATE_INFO_FLAGS_40_MHZ_WIDTH) ? 13500000 : 6500000;
    if (modulation < 4)
        bitrate *= (modulation + 1);
    else if (modulation == 4)
        bitrate *= (modulation + 2);
    else
        bitrate *= (modulation + 3);
    bitrate *= streams;
    if (rate->flags & RATE_INFO_FLAGS_SHORT_GI)
        bitrate = (bitrate / 9) * 10;
    return (bitrate + 50000) / 100000;
}

wiphy_rate* ieee80211_get_response_rate(wiphy_band* sband, u32 basic_rates, int bitrate)
{
    wiphy_rate* result = &sband->bitrates[0];
    for (int i = 0; i < sband->n_bitrates; i++) {
        if (!(basic_rates & (1u << i)))
            continue;
        if (sband->bitrates[i].bitrate > bitrate)
            continue;
        result = &sband->bitrates[i];
    }
    return result;
}

int ieee80211_get_ratemask(wiphy_band* sband, const u8* rates, unsigned int n_rates, u32* mask)
{
    if (!sband)
        return -EINVAL;
    if (n_rates == 0 || n_rates > 32)
        return -EINVAL;
    *mask = 0;
    for (unsigned int i = 0; i < n_rates; i++) {
        int rate = (rates[i] & 0x7f) * 5;
        bool found = false;
        for (int j = 0; j < sband->n_bitrates; j++) {
            if (sband->bitrates[j].bitrate == rate) {
                found = true;
                *mask |= 1u << j;
                break;
            }
        }
        if (!found)
            return -EINVAL;
    }
    return 0;
}

void cfg80211_upload_connect_keys(wireless_dev* wdev)
{
    cfg80211_registered_device* rdev = wiphy_to_dev(wdev->wiphy);
    net_device* dev = wdev->netdev;
    if (!wdev->connect_keys)
        return;
    for (int i = 0; i < 6; i++) {
        if (!wdev->connect_keys->params[i].cipher)
            continue;
        if (rdev->ops->add_key(wdev->wiphy, dev, i, false, nullptr, &wdev->connect_keys->params[i])) {
            netdev_err(dev, "failed to set key %d\n", i);
            continue;
        }
        if (wdev->connect_keys->def == i &&
            rdev->ops->set_default_key(wdev->wiphy, dev, i, true, true)) {
            netdev_err(dev, "failed to set defkey %d\n", i);
            continue;
        }
        if (wdev->connect_keys->defmgmt == i && rdev->ops->set_default_mgmt_key(wdev->wiphy, dev, i))
            netdev_err(dev, "failed to set mgtdef %d\n", i);
    }
    kfree(wdev->connect_keys);
    wdev->connect_keys = nullptr;
}

int cfg80211_get_p2p_attr(const u8* ies, unsigned int len, int attr, u8* buf, unsigned int bufsize)
{
    u8* out = buf;
    u16 attr_remaining = 0;
    bool desired_attr = false;
    u16 desired_len = 0;

    while (len > 0) {
        unsigned int iedatalen;
        unsigned int copy;
        const u8* iedata;

        if (len < 2)
            return -EILSEQ;
        iedatalen = ies[1];
        if (iedatalen + 2 > len)
            return -EILSEQ;
        if (ies[0] != WLAN_EID_VENDOR_SPECIFIC)
            goto cont;
        if (iedatalen < 4)
            goto cont;
        iedata = ies + 2;
        // The P2P OUI and type.
        if (iedata[0] != 0x50 || iedata[1] != 0x6f || iedata[2] != 0x9a || iedata[3] != 0x09)
            goto cont;
        iedatalen -= 4;
        iedata += 4;

        // Finish an attribute continued from the previous element.
        copy = attr_remaining < iedatalen ? attr_remaining : iedatalen;
        if (copy && desired_attr) {
            desired_len += copy;
            if (out) {
                unsigned int c = copy < bufsize ? copy : bufsize;
                memcpy(out, iedata, c);
                out += c;
                bufsize -= c;
            }
            if (copy == attr_remaining)
                return desired_len;
        }
        attr_remaining -= copy;
        if (attr_remaining)
            goto cont;
        iedatalen -= copy;
        iedata += copy;

        while (iedatalen > 0) {
            u16 attr_len;
            if (iedatalen < 3)
                return -EILSEQ;
            desired_attr = iedata[0] == attr;
            attr_len = get_unaligned_le16(iedata + 1);
            iedatalen -= 3;
            iedata += 3;
            copy = attr_len < iedatalen ? attr_len : iedatalen;
            if (desired_attr) {
                desired_len += copy;
                if (out) {
                    unsigned int c = copy < bufsize ? copy : bufsize;
                    memcpy(out, iedata, c);
                    out += c;
                    bufsize -= c;
                }
                if (copy == attr_len)
                    return desired_len;
            }
            iedata += copy;
            iedatalen -= copy;
            attr_remaining = attr_len - copy;
        }
    cont:
        len -= ies[1] + 2;
        ies += ies[1] + 2;
    }

    if (attr_remaining && desired_attr)
        return -EILSEQ;
    return -ENOENT;
}
}
