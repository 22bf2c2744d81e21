// The wireless core's building blocks on their own and on a software wiphy
// registered by the test: channel numbers, header lengths, bit rates, the
// radiotap walk over honest and lying headers, the BSS table and channel
// definitions checked against the wiphy's channels, and received beacons
// and probe responses read into BSS entries.
#include <drelm/errno.h>
#include <drelm/ktest.h>
#include <drelm/string.h>
#include <drelm/mutex.h>
#include <net/cfg80211.h>

#include "../../../net/wireless/core.h"

namespace {

KTEST_STAGE(KTEST_LATE, wireless, channel_numbers_and_frequencies)
{
    struct {
        int chan, band, freq;
    } const cases[] = {
        {1, IEEE80211_BAND_2GHZ, 2412}, {13, IEEE80211_BAND_2GHZ, 2472}, {14, IEEE80211_BAND_2GHZ, 2484},
        {15, IEEE80211_BAND_2GHZ, 0},   {184, IEEE80211_BAND_5GHZ, 4920}, {36, IEEE80211_BAND_5GHZ, 5180},
        {2, IEEE80211_BAND_60GHZ, 60480},
    };
    for (const auto& c : cases) {
        KEXPECT_EQ(ieee80211_channel_to_frequency(c.chan, c.band), c.freq);
        if (c.freq)
            KEXPECT_EQ(ieee80211_frequency_to_channel(c.freq), c.chan);
    }
}

KTEST_STAGE(KTEST_LATE, wireless, header_lengths)
{
    struct {
        u16 fc;
        unsigned int len;
    } const cases[] = {
        {0x0008, 24},  // data
        {0x0308, 30},  // data, ToDS and FromDS
        {0x8388, 36},  // QoS data, ToDS, FromDS and the order bit
        {0x0080, 24},  // beacon
        {0x00b4, 16},  // RTS
        {0x00d4, 10},  // ACK
    };
    for (const auto& c : cases)
        KEXPECT_EQ(ieee80211_hdrlen(c.fc), c.len);
}

KTEST_STAGE(KTEST_LATE, wireless, bit_rates)
{
    struct {
        u8 flags, mcs, nss;
        u32 rate;
    } const cases[] = {
        {RATE_INFO_FLAGS_MCS, 7, 0, 650},
        {RATE_INFO_FLAGS_MCS | RATE_INFO_FLAGS_SHORT_GI, 7, 0, 722},
        {RATE_INFO_FLAGS_MCS | RATE_INFO_FLAGS_40_MHZ_WIDTH | RATE_INFO_FLAGS_SHORT_GI, 15, 0, 3000},
        {RATE_INFO_FLAGS_VHT_MCS | RATE_INFO_FLAGS_80_MHZ_WIDTH, 9, 2, 7800},
        {RATE_INFO_FLAGS_VHT_MCS, 9, 1, 0},
        {RATE_INFO_FLAGS_VHT_MCS | RATE_INFO_FLAGS_160_MHZ_WIDTH | RATE_INFO_FLAGS_SHORT_GI, 9, 8, 69333},
    };
    for (const auto& c : cases) {
        bitrate_info r = {};
        r.flags = c.flags;
        r.mcs = c.mcs;
        r.nss = c.nss;
        KEXPECT_EQ(cfg80211_calculate_bitrate(&r), c.rate);
    }
    bitrate_info legacy = {};
    legacy.legacy = 110;
    KEXPECT_EQ(cfg80211_calculate_bitrate(&legacy), 110u);
}

// Radiotap headers are little-endian; the board is too.
struct rt_buf {
    alignas(8) u8 b[64];
};

KTEST_STAGE(KTEST_LATE, wireless, radiotap_walk)
{
    // TSFT (bit 0, 8 bytes aligned to 8) and flags (bit 1, one byte).
    rt_buf h = {};
    h.b[2] = 17;
    h.b[4] = 0x03;
    for (int i = 0; i < 8; i++)
        h.b[8 + i] = (u8)(i + 1);
    h.b[16] = 0x10;
    ieee80211_radiotap_iterator it;
    KASSERT_EQ(ieee80211_radiotap_iterator_init(&it, (ieee80211_radiotap_header*)h.b, 17, nullptr), 0);
    KASSERT_EQ(ieee80211_radiotap_iterator_next(&it), 0);
    KEXPECT_EQ(it.this_arg_index, 0);
    KEXPECT_EQ((int)(it.this_arg - h.b), 8);
    KEXPECT_EQ(it.this_arg_size, 8);
    KASSERT_EQ(ieee80211_radiotap_iterator_next(&it), 0);
    KEXPECT_EQ(it.this_arg_index, 1);
    KEXPECT_EQ((int)(it.this_arg - h.b), 16);
    KEXPECT_EQ(it.this_arg_size, 1);
    KEXPECT_EQ(ieee80211_radiotap_iterator_next(&it), -ENOENT);

    // Bit 18 has no known size: the walk ends there.
    rt_buf u = {};
    u.b[2] = 8;
    u.b[6] = 0x04;
    KASSERT_EQ(ieee80211_radiotap_iterator_init(&it, (ieee80211_radiotap_header*)u.b, 8, nullptr), 0);
    KEXPECT_EQ(ieee80211_radiotap_iterator_next(&it), -ENOENT);
}

KTEST_STAGE(KTEST_LATE, wireless, radiotap_headers_that_lie)
{
    ieee80211_radiotap_iterator it;
    rt_buf v1 = {};
    v1.b[0] = 1;
    v1.b[2] = 8;
    KEXPECT_EQ(ieee80211_radiotap_iterator_init(&it, (ieee80211_radiotap_header*)v1.b, 8, nullptr), -EINVAL);

    // A length beyond the caller's buffer.
    rt_buf big = {};
    big.b[2] = 40;
    KEXPECT_EQ(ieee80211_radiotap_iterator_init(&it, (ieee80211_radiotap_header*)big.b, 20, nullptr), -EINVAL);

    // Extension bits that claim bitmaps past the header's length.
    rt_buf ext = {};
    ext.b[2] = 12;
    ext.b[7] = 0x80;
    ext.b[11] = 0x80;
    KEXPECT_EQ(ieee80211_radiotap_iterator_init(&it, (ieee80211_radiotap_header*)ext.b, 64, nullptr),
               -EINVAL);

    // A field that runs past the header's length.
    rt_buf shortf = {};
    shortf.b[2] = 12;
    shortf.b[4] = 0x01;  // TSFT needs 8 bytes at offset 8
    KASSERT_EQ(ieee80211_radiotap_iterator_init(&it, (ieee80211_radiotap_header*)shortf.b, 12, nullptr), 0);
    KEXPECT_EQ(ieee80211_radiotap_iterator_next(&it), -EINVAL);
}

KTEST_STAGE(KTEST_LATE, wireless, information_elements)
{
    static const u8 ies[] = {0, 4, 'h', 'o', 'm', 'e', 1, 2, 0x82, 0x84, 221, 4, 0x00, 0x50, 0xf2, 4,
                             221, 6, 0x00, 0x50, 0xf2, 4, 1, 0, 48, 40};
    const u8* ssid = cfg80211_find_ie(0, ies, sizeof(ies));
    KASSERT_TRUE(ssid != nullptr);
    KEXPECT_EQ(ssid[1], 4);
    // The first vendor element is too short to carry a type and a body.
    KEXPECT_TRUE(cfg80211_find_vendor_ie(0x0050f2, 4, ies, sizeof(ies)) == ies + 16);
    KEXPECT_TRUE(cfg80211_find_vendor_ie(0x0050f2, 2, ies, sizeof(ies)) == nullptr);
    // The last element claims 40 bytes of the 2 there are.
    KEXPECT_TRUE(cfg80211_find_ie(48, ies, sizeof(ies)) == nullptr);
    KEXPECT_TRUE(cfg80211_find_ie(3, ies, sizeof(ies)) == nullptr);
}

// ---- a software wiphy ----

wiphy_channel test_channels[] = {
    {IEEE80211_BAND_2GHZ, 2412, 1, 0, 0, 20, 0, false, 0, 0, 0, 0, 0},
    {IEEE80211_BAND_2GHZ, 2437, 6, 0, 0, 20, 0, false, 0, 0, 0, 0, 0},
    {IEEE80211_BAND_2GHZ, 2462, 11, 0, 0, 20, 0, false, 0, 0, 0, 0, 0},
    {IEEE80211_BAND_2GHZ, 2484, 14, 0, 0, 20, 0, false, 0, 0, 0, 0, 0},
};
wiphy_rate test_rates[] = {{0, 10, 0, 0}, {0, 20, 0, 0}, {0, 55, 0, 0}, {0, 110, 0, 0}};
wiphy_band test_band = {test_channels, test_rates, IEEE80211_BAND_2GHZ, 4, 4, {}, {}};
constexpr cfg80211_ops test_ops = {};

KTEST_STAGE(KTEST_LATE, wireless, software_wiphy_and_its_bss_table)
{
    wiphy* w = wiphy_new(&test_ops, 16);
    KASSERT_TRUE(w != nullptr);
    w->interface_modes = 1 << NL80211_IFTYPE_STATION;
    w->bands[IEEE80211_BAND_2GHZ] = &test_band;
    w->signal_type = CFG80211_SIGNAL_TYPE_MBM;
    static const u8 mac[6] = {0x02, 0, 0, 0, 0x77, 1};
    memcpy(w->perm_addr, mac, 6);
    KASSERT_EQ(wiphy_register(w), 0);
    const int idx = get_wiphy_idx(w);
    mutex_lock(&cfg80211_mutex);
    KEXPECT_TRUE(wiphy_idx_to_wiphy(idx) == w);
    mutex_unlock(&cfg80211_mutex);
    KEXPECT_TRUE(ieee80211_get_channel(w, 2437) == &test_channels[1]);
    KEXPECT_TRUE(ieee80211_get_channel(w, 2442) == nullptr);

    static const u8 bssid[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    static const u8 ies[] = {0, 4, 'h', 'o', 'm', 'e', 1, 1, 0x82};
    cfg80211_bss* b = cfg80211_inform_bss(w, &test_channels[1], bssid, 1000, 0x0001, 100, ies, sizeof(ies), -4000,
                                          GFP_KERNEL);
    KASSERT_TRUE(b != nullptr);
    KEXPECT_EQ(b->signal, -4000);
    cfg80211_put_bss(w, b);
    cfg80211_bss* found = cfg80211_get_bss(w, nullptr, bssid, (const u8*)"home", 4, 0, 0);
    KASSERT_TRUE(found != nullptr);
    KEXPECT_TRUE(found->channel == &test_channels[1]);
    const u8* ssid = ieee80211_bss_get_ie(found, 0);
    KEXPECT_TRUE(ssid && ssid[1] == 4 && memcmp(ssid + 2, "home", 4) == 0);
    cfg80211_put_bss(w, found);
    KEXPECT_TRUE(cfg80211_get_bss(w, nullptr, bssid, (const u8*)"cafe", 4, 0, 0) == nullptr);

    // A received beacon or probe response, laid out byte by byte: each
    // field sits at its own offset with bytes that betray a wrong order.
    struct {
        u8 stype, last;
        bool probe_resp;
    } const frames[] = {{0x50, 0x66, true}, {0x80, 0x67, false}};
    for (const auto& f : frames) {
        u8 frame[36 + 6] = {f.stype};
        const u8 cell[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, f.last};
        memcpy(frame + 16, cell, 6);
        const u8 stamp[] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
        memcpy(frame + 24, stamp, sizeof(stamp));
        const u8 interval_capab_ssid[] = {0x64, 0x01, 0x31, 0x04, 0, 4, 'c', 'a', 'f', 'e'};
        memcpy(frame + 32, interval_capab_ssid, sizeof(interval_capab_ssid));
        cfg80211_bss* fb =
            cfg80211_inform_bss_frame(w, &test_channels[1], (ieee80211_mgmt*)frame, sizeof(frame), -5000, GFP_KERNEL);
        KASSERT_TRUE(fb != nullptr);
        KEXPECT_EQ(memcmp(fb->bssid, cell, 6), 0);
        KEXPECT_EQ(fb->beacon_interval, 0x0164);
        KEXPECT_EQ(fb->capability, 0x0431);
        KASSERT_TRUE(fb->ies != nullptr);
        KEXPECT_EQ(fb->ies->tsf, 0x0102030405060708ull);
        KEXPECT_EQ(fb->ies->len, 6);
        KEXPECT_TRUE((fb->proberesp_ies == fb->ies) == f.probe_resp);
        KEXPECT_TRUE((fb->beacon_ies == fb->ies) == !f.probe_resp);
        const u8* fssid = ieee80211_bss_get_ie(fb, 0);
        KEXPECT_TRUE(fssid && fssid[1] == 4 && memcmp(fssid + 2, "cafe", 4) == 0);
        cfg80211_put_bss(w, fb);
    }

    cfg80211_chandef def;
    cfg80211_chandef_create(&def, &test_channels[1], 0);
    KEXPECT_TRUE(cfg80211_chandef_valid(&def));
    KEXPECT_TRUE(cfg80211_chandef_usable(w, &def, 0));

    wiphy_unregister(w);
    mutex_lock(&cfg80211_mutex);
    KEXPECT_TRUE(wiphy_idx_to_wiphy(idx) == nullptr);
    mutex_unlock(&cfg80211_mutex);
    wiphy_free(w);
}

}  // namespace
