// IGMP against queries of every version on a software device whose driver
// keeps the reports it is given: the version in force follows the queriers
// heard, version 3 answers general and group-and-source queries with
// current-state records, and older queriers get reports of their version.
#include <drelm/timer.h>
#include <drelm/etherdevice.h>
#include <drelm/inetdevice.h>
#include <drelm/ktest.h>
#include <drelm/netdevice.h>
#include <drelm/string.h>
#include <asm/checksum.h>
#include <net/igmp.h>
#include <net/route.h>
#include <net/rtnetlink.h>

namespace {

// What the device sent: IGMP type and destination, and the group of each
// record (the message's group for versions 1 and 2) with its type.
struct sent_report {
    u8 type;
    u32 dst;
    int nrec;
    u8 rec_type[4];
    u32 group[4];
};
sent_report reports[48];
int nreports;

int capture_xmit(sk_buff* skb, net_device*)
{
    u8 buf[256];
    int n = skb->len < sizeof(buf) ? skb->len : sizeof(buf);
    memset(buf, 0, sizeof(buf));
    if (skb_copy_bits(skb, 0, buf, n) == 0 && buf[12] == 0x08 && buf[13] == 0 && buf[14 + 9] == 2 &&
        nreports < 48) {
        const u8* ip = buf + 14;
        const u8* ig = ip + (ip[0] & 15) * 4;
        sent_report& r = reports[nreports++];
        r = sent_report{};
        r.type = ig[0];
        memcpy(&r.dst, ip + 16, 4);
        if (r.type == 0x22) {
            int ngrec = ig[6] << 8 | ig[7];
            const u8* rec = ig + 8;
            for (int i = 0; i < ngrec && r.nrec < 4 && rec + 8 <= buf + n; i++) {
                r.rec_type[r.nrec] = rec[0];
                memcpy(&r.group[r.nrec], rec + 4, 4);
                r.nrec++;
                rec += 8 + 4 * (rec[2] << 8 | rec[3]);
            }
        } else {
            r.nrec = 1;
            memcpy(&r.group[0], ig + 4, 4);
        }
    }
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

const net_device_ops igmp_dev_ops = {.ndo_start_xmit = capture_xmit};

void igmp_dev_setup(net_device* dev)
{
    ether_setup(dev);
    dev->netdev_ops = &igmp_dev_ops;
}

constexpr u32 addr(int a, int b, int c, int d) { return (u32)a | (u32)b << 8 | (u32)c << 16 | (u32)d << 24; }

// Hands the device a query as if received.
void query(net_device* dev, u32 group, u8 code, int len, const u32* srcs = nullptr, int nsrcs = 0)
{
    sk_buff* skb = alloc_skb(128, GFP_KERNEL);
    skb_reserve(skb, 32);
    u8* q = static_cast<u8*>(skb_put(skb, len));
    memset(q, 0, len);
    q[0] = 0x11;
    q[1] = code;
    memcpy(q + 4, &group, 4);
    if (len >= 12) {
        q[8] = 2;  // robustness 2
        q[10] = nsrcs >> 8;
        q[11] = nsrcs & 0xff;
        memcpy(q + 12, srcs, nsrcs * 4);
    }
    u16 csum = csum_fold(csum_partial(q, len, 0));
    memcpy(q + 2, &csum, 2);
    skb_reset_network_header(skb);
    skb_reset_transport_header(skb);
    skb->dev = dev;
    skb->pkt_type = PACKET_MULTICAST;
    rcu_read_lock();
    local_bh_disable();
    igmp_rcv(skb);
    local_bh_enable();
    rcu_read_unlock();
}

// The first report from index `from` on of the given type with a record
// for group (of record type rec, or any when 0).
// Hands the device another host's version 2 report (input route) or this
// host's own, looped back (output route).
void heard_report(net_device* dev, u32 group, bool own)
{
    static rtable in_rt, out_rt;
    in_rt.rt_is_input = 1;
    sk_buff* skb = alloc_skb(64, GFP_KERNEL);
    skb_reserve(skb, 32);
    u8* m = static_cast<u8*>(skb_put(skb, 8));
    memset(m, 0, 8);
    m[0] = 0x16;
    memcpy(m + 4, &group, 4);
    u16 csum = csum_fold(csum_partial(m, 8, 0));
    memcpy(m + 2, &csum, 2);
    skb_reset_network_header(skb);
    skb_reset_transport_header(skb);
    skb->dev = dev;
    skb->pkt_type = PACKET_MULTICAST;
    skb_dst_set_noref(skb, own ? &out_rt.dst : &in_rt.dst);
    rcu_read_lock();
    local_bh_disable();
    igmp_rcv(skb);
    local_bh_enable();
    rcu_read_unlock();
}

const sent_report* find_report(u8 type, u32 group, int from = 0, int rec = 0)
{
    for (int i = from; i < nreports; i++) {
        if (reports[i].type != type)
            continue;
        for (int j = 0; j < reports[i].nrec; j++)
            if (reports[i].group[j] == group && (!rec || reports[i].rec_type[j] == rec))
                return &reports[i];
    }
    return nullptr;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, igmp, queries_of_every_version)
{
    net_device* dev = alloc_netdev(0, "igt%d", igmp_dev_setup);
    KASSERT_NE(dev, nullptr);
    KASSERT_EQ(register_netdev(dev), 0);
    rtnl_lock();
    KASSERT_EQ(dev_open(dev), 0);
    in_device* in_dev = __in_dev_get_rtnl(dev);
    KASSERT_NE(in_dev, nullptr);
    const u32 g = addr(239, 9, 9, 9), g2 = addr(239, 9, 9, 10);
    nreports = 0;
    ip_mc_inc_group(in_dev, g);
    ip_mc_inc_group(in_dev, g2);
    rtnl_unlock();

    // Version 3 by default: the joins go out as state changes to exclude
    // mode with no sources, to 224.0.0.22.
    msleep(20);
    const sent_report* r = find_report(0x22, g, 0, 4);
    KASSERT_NE(r, nullptr);
    KEXPECT_EQ(r->dst, addr(224, 0, 0, 22));
    KEXPECT_NE(find_report(0x22, g2, 0, 4), nullptr);

    // A general query is answered with the current state of every group
    // within its maximum response time (here 0.5 s).
    msleep(50);
    int before = nreports;
    query(dev, 0, 5, 12);
    msleep(600);
    r = find_report(0x22, g, before, 2);
    KASSERT_NE(r, nullptr);
    KEXPECT_NE(find_report(0x22, g2, before, 2), nullptr);

    // A group query names one group; a general query naming sources is
    // ignored.
    before = nreports;
    query(dev, g2, 5, 12);
    u32 src = addr(10, 1, 1, 1);
    query(dev, 0, 5, 16, &src, 1);
    msleep(600);
    KEXPECT_NE(find_report(0x22, g2, before, 2), nullptr);
    KEXPECT_EQ(find_report(0x22, g, before, 2), nullptr);

    // A version 2 querier: reports of version 2 to the group itself, and
    // leaving sends a leave to all routers.
    before = nreports;
    query(dev, 0, 5, 8);
    msleep(600);
    r = find_report(0x16, g, before);
    KASSERT_NE(r, nullptr);
    KEXPECT_EQ(r->dst, g);
    // Another member's report answers for the segment; this host's own
    // looped-back report does not.
    before = nreports;
    query(dev, 0, 5, 8);
    heard_report(dev, g, false);
    heard_report(dev, g2, true);
    msleep(600);
    KEXPECT_EQ(find_report(0x16, g, before), nullptr);
    KEXPECT_NE(find_report(0x16, g2, before), nullptr);
    before = nreports;
    rtnl_lock();
    ip_mc_dec_group(in_dev, g2);
    rtnl_unlock();
    r = find_report(0x17, g2, before);
    KASSERT_NE(r, nullptr);
    KEXPECT_EQ(r->dst, addr(224, 0, 0, 2));

    // A version 1 querier outranks it.
    before = nreports;
    query(dev, 0, 0, 8);
    msleep(10500);
    KEXPECT_NE(find_report(0x12, g, before), nullptr);
    // A short query is dropped.
    before = nreports;
    query(dev, 0, 5, 10);
    msleep(20);
    KEXPECT_EQ(nreports, before);

    rtnl_lock();
    ip_mc_dec_group(in_dev, g);
    dev_close(dev);
    rtnl_unlock();
    unregister_netdev(dev);
}
