// ethtool requests against a software device whose driver fills most of
// the table: EEPROM reads and writes in chunks, register dumps, strings and
// string-set counts, statistics and self tests, flow classification and the
// hash indirection table, feature words old and new, dumps, timestamping and
// the identify request.
#include <drelm/errno.h>
#include <drelm/etherdevice.h>
#include <drelm/ethtool.h>
#include <drelm/if.h>
#include <drelm/ktest.h>
#include <drelm/netdevice.h>
#include <drelm/string.h>
#include <asm/uaccess.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>

namespace {

constexpr u64 F_VLAN_PARSE = 1ull << 8, F_NTUPLE = 1ull << 27, F_RXCSUM = 1ull << 29;

struct eto_state {
    u32 chunks[4];
    int nchunks;
    u8 written[8192];
    u32 indir[8];
    int ids[8];
    int nids;
    int nested_identify;
    int begins, completes;
} st;

// From inside a driver call the configuration lock is already held.
int eto_ethtool_locked(const char* name, void* data)
{
    ifreq r = {};
    strlcpy(r.ifr_name, name, IFNAMSIZ);
    r.ifr_data = data;
    return dev_ethtool(&init_net, &r);
}

int eeprom_len(net_device*) { return 8192; }
int get_eeprom(net_device*, ethtool_eeprom* ee, u8* data)
{
    if (st.nchunks < 4)
        st.chunks[st.nchunks++] = ee->len;
    for (u32 i = 0; i < ee->len; i++)
        data[i] = u8(ee->offset + i);
    return 0;
}
int set_eeprom(net_device*, ethtool_eeprom* ee, u8* data)
{
    if (st.nchunks < 4)
        st.chunks[st.nchunks++] = ee->len;
    memcpy(st.written + ee->offset, data, ee->len);
    return 0;
}
void get_drvinfo(net_device*, ethtool_drvinfo* info) { strlcpy(info->driver, "eto", sizeof(info->driver)); }
int get_regs_len(net_device*) { return 16; }
void get_regs(net_device*, ethtool_regs* regs, void* buf)
{
    regs->version = 7;
    for (int i = 0; i < 4; i++)
        static_cast<u32*>(buf)[i] = 0x100 + i;
}
int get_sset_count(net_device*, int sset)
{
    switch (sset) {
    case ETH_SS_TEST: return 2;
    case ETH_SS_STATS: return 3;
    case 7: return 1;
    }
    return -EOPNOTSUPP;
}
void get_strings(net_device*, u32 sset, u8* data)
{
    static const char stats[3][ETH_GSTRING_LEN] = {"rx", "tx", "drops"};
    if (sset == ETH_SS_STATS)
        memcpy(data, stats, sizeof(stats));
    else if (sset == 7)
        strlcpy(reinterpret_cast<char*>(data), "custom", ETH_GSTRING_LEN);
}
void get_stats(net_device*, ethtool_stats*, u64* data)
{
    for (int i = 0; i < 3; i++)
        data[i] = 10 * (i + 1);
}
void self_test(net_device*, ethtool_test* test, u64* data)
{
    test->flags |= 2;
    data[0] = 0;
    data[1] = 1;
}
int get_rxnfc(net_device*, ethtool_rxnfc* info, u32* locs)
{
    switch (info->cmd) {
    case 0x29: info->data = 0xf0; return 0;
    case 0x2d: info->data = 4; return 0;
    case 0x30:
        for (u32 i = 0; i < info->rule_cnt; i++)
            locs[i] = 5 + i;
        return 0;
    }
    return -EOPNOTSUPP;
}
u32 indir_size(net_device*) { return 8; }
int get_indir(net_device*, u32* t)
{
    memcpy(t, st.indir, sizeof(st.indir));
    return 0;
}
int set_indir(net_device*, const u32* t)
{
    memcpy(st.indir, t, sizeof(st.indir));
    return 0;
}
int get_dump_flag(net_device*, ethtool_dump* d)
{
    d->len = 10;
    d->flag = 3;
    return 0;
}
int get_dump_data(net_device*, ethtool_dump*, void* buf)
{
    memset(buf, 0xd5, 10);
    return 0;
}
int set_phys_id(net_device*, int state)
{
    if (st.nids < 8)
        st.ids[st.nids++] = state;
    if (state == ETHTOOL_ID_ON && !st.nested_identify) {
        // A second identify while the first one blinks.
        u32 again[2] = {0x1c, 1};
        st.nested_identify = eto_ethtool_locked("eto0", again);
    }
    return state == ETHTOOL_ID_ACTIVE ? 1 : 0;
}
int begin(net_device*)
{
    st.begins++;
    return 0;
}
void complete(net_device*) { st.completes++; }

const ethtool_ops eto_ops = {
    .get_drvinfo = get_drvinfo,
    .get_regs_len = get_regs_len,
    .get_regs = get_regs,
    .get_eeprom_len = eeprom_len,
    .get_eeprom = get_eeprom,
    .set_eeprom = set_eeprom,
    .self_test = self_test,
    .get_strings = get_strings,
    .set_phys_id = set_phys_id,
    .get_stats = get_stats,
    .begin = begin,
    .complete = complete,
    .get_sset_count = get_sset_count,
    .get_rxnfc = get_rxnfc,
    .get_rxfh_indir_size = indir_size,
    .get_rxfh_indir = get_indir,
    .set_rxfh_indir = set_indir,
    .get_dump_flag = get_dump_flag,
    .get_dump_data = get_dump_data,
};

int eto_xmit(sk_buff* skb, net_device*)
{
    kfree_skb(skb);
    return NETDEV_TX_OK;
}
const net_device_ops eto_netdev_ops = {.ndo_start_xmit = eto_xmit};

void eto_setup(net_device* dev)
{
    ether_setup(dev);
    dev->netdev_ops = &eto_netdev_ops;
    dev->ethtool_ops = &eto_ops;
    dev->hw_features = F_VLAN_PARSE | F_NTUPLE | F_RXCSUM;
    dev->features = F_RXCSUM;
}

int eto_ethtool(const char* name, void* data)
{
    ifreq r = {};
    strlcpy(r.ifr_name, name, IFNAMSIZ);
    r.ifr_data = data;
    return dev_ioctl(&init_net, 0x8946, &r);
}

// The EEPROM buffer of a request: header and data.
struct eeprom_req {
    u32 cmd, magic, offset, len;
    u8 data[5000];
} ee;

KTEST_STAGE(KTEST_LATE, ethtool, driver_requests)
{
    mm_segment_t old_fs = get_fs();
    set_fs(KERNEL_DS);
    net_device* dev = alloc_netdev(0, "eto%d", eto_setup);
    KASSERT_TRUE(dev != nullptr);
    KASSERT_EQ(register_netdev(dev), 0);
    KEXPECT_STREQ(dev->name, "eto0");

    // EEPROM ranges that wrap, are empty or run past the end.
    const u32 bad_ranges[][2] = {{0xfffffff0, 0x20}, {0, 0}, {8000, 500}};
    for (const auto& r : bad_ranges) {
        ee = {0x0b, 0, r[0], r[1], {}};
        KEXPECT_EQ(eto_ethtool("eto0", &ee), -EINVAL);
    }
    // A read of 5000 bytes goes in two chunks and comes back whole.
    ee = {0x0b, 0, 100, 5000, {}};
    st.nchunks = 0;
    KEXPECT_EQ(eto_ethtool("eto0", &ee), 0);
    KEXPECT_EQ(st.nchunks, 2);
    KEXPECT_EQ(st.chunks[0], 4096u);
    KEXPECT_EQ(st.chunks[1], 904u);
    KEXPECT_EQ(ee.offset, 100u);
    KEXPECT_EQ(ee.len, 5000u);
    KEXPECT_EQ(ee.data[0], 100);
    KEXPECT_EQ(ee.data[4096], u8(4196));
    KEXPECT_EQ(ee.data[4999], u8(5099));
    // And a write the same way.
    ee.cmd = 0x0c;
    ee.offset = 10;
    st.nchunks = 0;
    KEXPECT_EQ(eto_ethtool("eto0", &ee), 0);
    KEXPECT_EQ(st.nchunks, 2);
    KEXPECT_EQ(st.written[10], 100);
    KEXPECT_EQ(st.written[5009], u8(5099));

    // Driver information counts what the driver offers.
    u32 info[49] = {0x03};
    KEXPECT_EQ(eto_ethtool("eto0", info), 0);
    KEXPECT_STREQ(reinterpret_cast<char*>(info) + 4, "eto");
    KEXPECT_EQ(info[44], 0u);     // private flags: refused by the driver
    KEXPECT_EQ(info[45], 3u);     // statistics
    KEXPECT_EQ(info[46], 2u);     // self tests
    KEXPECT_EQ(info[47], 8192u);  // EEPROM
    KEXPECT_EQ(info[48], 16u);    // registers

    // The register dump is cut to what the driver has.
    u32 regs[3 + 25] = {0x04, 0, 100};
    KEXPECT_EQ(eto_ethtool("eto0", regs), 0);
    KEXPECT_EQ(regs[1], 7u);
    KEXPECT_EQ(regs[2], 16u);
    KEXPECT_EQ(regs[3], 0x100u);
    KEXPECT_EQ(regs[6], 0x103u);
    KEXPECT_EQ(regs[7], 0u);

    // Strings of a driver set, a set the driver refuses, and counts.
    u32 strings[3 + 3 * 8] = {0x1b, ETH_SS_STATS};
    KEXPECT_EQ(eto_ethtool("eto0", strings), 0);
    KEXPECT_EQ(strings[2], 3u);
    KEXPECT_STREQ(reinterpret_cast<char*>(strings + 3 + 16), "drops");
    u32 priv[3] = {0x1b, ETH_SS_PRIV_FLAGS};
    KEXPECT_EQ(eto_ethtool("eto0", priv), -EOPNOTSUPP);
    u32 sset[4 + 4] = {0x37, 0, (1u << 1) | (1u << 2) | (1u << 4) | (1u << 7), 0};
    KEXPECT_EQ(eto_ethtool("eto0", sset), 0);
    KEXPECT_EQ(sset[2], (1u << 1) | (1u << 4) | (1u << 7));
    KEXPECT_EQ(sset[4], 3u);
    KEXPECT_EQ(sset[5], 34u);
    KEXPECT_EQ(sset[6], 1u);
    u32 nomask[4 + 1] = {0x37, 0, 0, 0, 0xabcd};
    KEXPECT_EQ(eto_ethtool("eto0", nomask), 0);
    KEXPECT_EQ(nomask[4], 0xabcdu);

    u32 stats[2 + 6] = {0x1d};
    KEXPECT_EQ(eto_ethtool("eto0", stats), 0);
    KEXPECT_EQ(stats[1], 3u);
    KEXPECT_EQ(stats[2 + 4], 30u);
    u32 test[4 + 4] = {0x1a, 0};
    KEXPECT_EQ(eto_ethtool("eto0", test), 0);
    KEXPECT_EQ(test[1], 2u);
    KEXPECT_EQ(test[3], 2u);
    KEXPECT_EQ(test[4 + 2], 1u);

    // Flow classification: the short form, and rule locations after the
    // record.
    u32 rings[4] = {0x2d};
    KEXPECT_EQ(eto_ethtool("eto0", rings), 0);
    KEXPECT_EQ(rings[2], 4u);
    static u32 rules[48 + 3];
    memset(rules, 0, sizeof(rules));
    rules[0] = 0x30;
    rules[46] = 3;
    KEXPECT_EQ(eto_ethtool("eto0", rules), 0);
    KEXPECT_EQ(rules[47], 5u);
    KEXPECT_EQ(rules[49], 7u);
    rules[46] = 1048577;
    KEXPECT_EQ(eto_ethtool("eto0", rules), -ENOMEM);

    // Hash indirection: size query, short buffer, the default table, a
    // table pointing past the rings.
    u32 indir[2 + 8] = {0x38, 0};
    KEXPECT_EQ(eto_ethtool("eto0", indir), 0);
    KEXPECT_EQ(indir[1], 8u);
    indir[1] = 4;
    KEXPECT_EQ(eto_ethtool("eto0", indir), -EINVAL);
    u32 set[2 + 8] = {0x39, 0};
    KEXPECT_EQ(eto_ethtool("eto0", set), 0);
    KEXPECT_EQ(st.indir[5], 1u);
    set[1] = 5;
    KEXPECT_EQ(eto_ethtool("eto0", set), -EINVAL);
    u32 mine[2 + 8] = {0x39, 8, 3, 2, 1, 0, 3, 2, 1, 4};
    KEXPECT_EQ(eto_ethtool("eto0", mine), -EINVAL);
    mine[9] = 0;
    KEXPECT_EQ(eto_ethtool("eto0", mine), 0);
    indir[0] = 0x38;
    indir[1] = 8;
    KEXPECT_EQ(eto_ethtool("eto0", indir), 0);
    KEXPECT_EQ(indir[2], 3u);
    KEXPECT_EQ(indir[9], 0u);

    // Dumps: nothing asked for is a fault; otherwise what fits.
    u8 dump[16 + 20] = {};
    u32 hdr[4] = {0x40, 0, 0, 0};
    memcpy(dump, hdr, 16);
    KEXPECT_EQ(eto_ethtool("eto0", dump), -EFAULT);
    hdr[3] = 20;
    memcpy(dump, hdr, 16);
    KEXPECT_EQ(eto_ethtool("eto0", dump), 0);
    KEXPECT_EQ(dump[16 + 9], 0xd5);
    KEXPECT_EQ(dump[16 + 10], 0);

    // Timestamping without a driver answer: software receive only.
    u32 ts[11] = {0x41};
    KEXPECT_EQ(eto_ethtool("eto0", ts), 0);
    KEXPECT_EQ(ts[1], 0x18u);
    KEXPECT_EQ(int(ts[2]), -1);
    ethtool_ts_info tsi = {};
    KEXPECT_EQ(ethtool_op_get_ts_info(dev, &tsi), 0);
    KEXPECT_EQ(tsi.so_timestamping, 0x1au);

    // A request the driver has no slot for, bracketed all the same.
    st.begins = st.completes = 0;
    u32 wol[5] = {0x05};
    KEXPECT_EQ(eto_ethtool("eto0", wol), -EOPNOTSUPP);
    KEXPECT_EQ(st.begins, 1);
    KEXPECT_EQ(st.completes, 1);

    // Identify: one on/off cycle a second for a second; a second request
    // meanwhile is refused.
    u32 id[2] = {0x1c, 1};
    KEXPECT_EQ(eto_ethtool("eto0", id), 0);
    KEXPECT_EQ(st.nested_identify, -EBUSY);
    KEXPECT_EQ(st.nids, 4);
    KEXPECT_EQ(st.ids[0], ETHTOOL_ID_ACTIVE);
    KEXPECT_EQ(st.ids[1], ETHTOOL_ID_ON);
    KEXPECT_EQ(st.ids[2], ETHTOOL_ID_OFF);
    KEXPECT_EQ(st.ids[3], ETHTOOL_ID_INACTIVE);

    set_fs(old_fs);
    unregister_netdev(dev);
    free_netdev(dev);
}

KTEST_STAGE(KTEST_LATE, ethtool, feature_words)
{
    mm_segment_t old_fs = get_fs();
    set_fs(KERNEL_DS);
    net_device* dev = alloc_netdev(0, "etf%d", eto_setup);
    KASSERT_TRUE(dev != nullptr);
    KASSERT_EQ(register_netdev(dev), 0);

    u32 get[2 + 8] = {0x3a, 2};
    KEXPECT_EQ(eto_ethtool(dev->name, get), 0);
    KEXPECT_EQ(get[1], 2u);
    KEXPECT_EQ(u64(get[2]) & (F_VLAN_PARSE | F_NTUPLE | F_RXCSUM), F_VLAN_PARSE | F_NTUPLE | F_RXCSUM);
    KEXPECT_TRUE(get[4] & F_RXCSUM);
    KEXPECT_EQ(get[5], 0x3400u);
    KEXPECT_EQ(get[9], 0u);

    // New-style set: a size other than 2, a never-changeable bit, a bit
    // beyond the named ones; then a bit the device cannot change, reported
    // while the others are applied.
    struct {
        u32 cmd, size;
        u32 valid0, req0, valid1, req1;
    } sf = {0x3b, 1, 0, 0, 0, 0};
    KEXPECT_EQ(eto_ethtool(dev->name, &sf), -EINVAL);
    sf = {0x3b, 2, 0x1000, 0, 0, 0};
    KEXPECT_EQ(eto_ethtool(dev->name, &sf), -EINVAL);
    sf = {0x3b, 2, 0, 0, 4, 4};
    KEXPECT_EQ(eto_ethtool(dev->name, &sf), -EINVAL);
    rtnl_lock();
    KEXPECT_TRUE(dev->features & F_RXCSUM);
    rtnl_unlock();
    sf = {0x3b, 2, u32(F_RXCSUM | 1), 1, 0, 0};
    KEXPECT_EQ(eto_ethtool(dev->name, &sf), 1);
    KEXPECT_FALSE(dev->features & F_RXCSUM);

    // Old single-feature requests.
    u32 v[2] = {0x14, 9};
    KEXPECT_EQ(eto_ethtool(dev->name, v), 0);
    KEXPECT_EQ(v[1], 0u);
    u32 on[2] = {0x15, 1};
    KEXPECT_EQ(eto_ethtool(dev->name, on), 0);
    KEXPECT_TRUE(dev->features & F_RXCSUM);
    u32 sg[2] = {0x19, 1};
    KEXPECT_EQ(eto_ethtool(dev->name, sg), -EOPNOTSUPP);

    // Old flag word: a flag outside the word, only unchangeable changes,
    // a mix, and a good one.
    const struct {
        u32 data;
        int result;
    } flags[] = {
        {0x1, -EINVAL},
        {0x80, -EOPNOTSUPP},
        {0x100 | 0x8000000, 0},
        {0x80 | 0x100, -EINVAL},
    };
    for (const auto& f : flags) {
        u32 req[2] = {0x26, f.data};
        KEXPECT_EQ(eto_ethtool(dev->name, req), f.result);
    }
    u32 gflags[2] = {0x25};
    KEXPECT_EQ(eto_ethtool(dev->name, gflags), 0);
    KEXPECT_EQ(gflags[1], 0x8000100u);

    set_fs(old_fs);
    unregister_netdev(dev);
    free_netdev(dev);
}

}  // namespace
