// The network interfaces of an adapter decoding MPE sections and ULE SNDUs
// built here: frames reach the stack with the right type and addresses
// (seen by a packet handler), and every kind of drop is counted where it
// belongs.  Interfaces are made through the net node's requests.
#include <drelm/dvb/dvb_demux.h>
#include <drelm/dvb/dvb_net.h>
#include <drelm/byteorder.h>
#include <drelm/crc32.h>
#include <drelm/errno.h>
#include <drelm/etherdevice.h>
#include <drelm/fcntl.h>
#include <drelm/fs.h>
#include <drelm/ktest.h>
#include <drelm/netdevice.h>
#include <drelm/skbuff.h>
#include <drelm/string.h>
#include <drelm/timer.h>
#include <net/rtnetlink.h>
#include <asm/uaccess.h>

namespace {

const u8 our_mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const u8 other_mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x09};

struct seen_frame {
    net_device* dev;
    u16 proto;
    u8 dest[6], src[6];
    unsigned len;
    u8 first;
};
seen_frame seen[32];
int nseen;
net_device* watched[2];

int capture(sk_buff* skb, net_device* dev, packet_type*, net_device*)
{
    if ((dev == watched[0] || dev == watched[1]) && nseen < 32) {
        seen_frame* s = &seen[nseen++];
        const ethhdr* eth = (const ethhdr*)skb_mac_header(skb);
        s->dev = dev;
        s->proto = be16_to_cpu(skb->protocol);
        memcpy(s->dest, eth->h_dest, 6);
        memcpy(s->src, eth->h_source, 6);
        s->len = skb->len;
        s->first = skb->len ? skb->data[0] : 0;
    }
    kfree_skb(skb);
    return 0;
}

packet_type tap = {.type = htons(ETH_P_ALL), .func = capture};

u8 cc[0x2000];
u8 pkts[188 * 8];

void put_packet(u8* p, u16 pid, bool pusi, const u8* data, int len, bool skip_cc = false)
{
    memset(p, 0xFF, 188);
    p[0] = 0x47;
    p[1] = (pusi ? 0x40 : 0) | (pid >> 8);
    p[2] = (u8)pid;
    if (skip_cc)
        cc[pid]++;
    p[3] = 0x10 | (cc[pid]++ & 0x0f);
    memcpy(p + 4, data, len);
}

// Sends a byte run as one unit: PUSI and pointer field 0 on the first
// packet.
void send_unit(dvb_demux* d, u16 pid, const u8* data, int len)
{
    static u8 all[1024];
    all[0] = 0;
    memcpy(all + 1, data, len);
    len++;
    int n = 0;
    for (int off = 0; off < len; off += 184, n++)
        put_packet(pkts + n * 188, pid, off == 0, all + off, len - off > 184 ? 184 : len - off);
    dvb_dmx_swfilter_packets(d, pkts, n);
}

void put_crc(u8* p, int len)
{
    u32 crc = crc32_be(~0u, p, len);
    p[len] = crc >> 24, p[len + 1] = crc >> 16, p[len + 2] = crc >> 8, p[len + 3] = (u8)crc;
}

// An SNDU: length and type, the destination unless mac is none, the PDU,
// the CRC; returns its size.
int sndu(u8* out, const u8* mac, u16 type, const u8* pdu, int len, bool bad_crc = false)
{
    int l = (mac ? 6 : 0) + len + 4;
    out[0] = (mac ? 0 : 0x80) | (l >> 8);
    out[1] = (u8)l;
    out[2] = type >> 8;
    out[3] = (u8)type;
    int pos = 4;
    if (mac) {
        memcpy(out + 4, mac, 6);
        pos = 10;
    }
    memcpy(out + pos, pdu, len);
    put_crc(out, pos + len);
    if (bad_crc)
        out[pos + len] ^= 1;
    return pos + len + 4;
}

// A datagram section for a MAC; flags byte 5, last_section_number byte 7.
int mpe(u8* out, const u8* mac, const u8* dgram, int len, u8 flags = 0xC1, u8 last = 0)
{
    int l = 9 + len + 4;
    out[0] = 0x3E;
    out[1] = 0xB0 | (l >> 8);
    out[2] = (u8)l;
    out[3] = mac[5], out[4] = mac[4], out[5] = flags, out[6] = 0, out[7] = last;
    out[8] = mac[3], out[9] = mac[2], out[10] = mac[1], out[11] = mac[0];
    memcpy(out + 12, dgram, len);
    put_crc(out, 12 + len);
    return 12 + len + 4;
}

dvb_device* node_of(dvb_adapter* a, int type)
{
    for (dvb_device* d : list_entries(&a->device_list, &dvb_device::list_node))
        if (d->type == type)
            return d;
    return nullptr;
}

int feed_hook(dvb_demux_feed*) { return 0; }

KTEST_STAGE(KTEST_LATE, dvb, net_decoding)
{
    static dvb_adapter adap;
    static dvb_demux demux;
    static dvb_net net;
    const short any[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    KASSERT_TRUE(dvb_register_adapter(&adap, "ktest net", nullptr, nullptr, any) >= 0);
    memcpy(adap.proposed_mac, our_mac, 6);
    demux.filternum = 32;
    demux.feednum = 32;
    demux.start_feed = feed_hook;
    demux.stop_feed = feed_hook;
    KASSERT_EQ(dvb_dmx_init(&demux), 0);
    KASSERT_EQ(dvb_net_init(&adap, &net, &demux.dmx), 0);
    dvb_device* node = node_of(&adap, DVB_DEVICE_NET);
    KASSERT_TRUE(node != nullptr);

    file f = {};
    f.f_private = node;
    f.f_flags = O_RDWR;
    mm_segment_t old_fs = get_fs();
    set_fs(KERNEL_DS);
    dvb_net_if nif = {0x300, 0, DVB_NET_FEEDTYPE_MPE};
    long r0 = node->fops->unlocked_ioctl(&f, NET_REQ_ADD_INTERFACE, (unsigned long)&nif);
    dvb_net_if uif = {0x301, 0, DVB_NET_FEEDTYPE_ULE};
    long r1 = node->fops->unlocked_ioctl(&f, NET_REQ_ADD_INTERFACE, (unsigned long)&uif);
    set_fs(old_fs);
    KASSERT_EQ(r0, 0L);
    KASSERT_EQ(r1, 0L);
    net_device* mdev = net.device[nif.if_num];
    net_device* udev = net.device[uif.if_num];
    KEXPECT_EQ(mdev->mtu, 4096u);
    KEXPECT_TRUE(mdev->flags & IFLAG_NOARP);
    KEXPECT_EQ(mdev->base_addr, 0x300ul);
    KEXPECT_MEMEQ(mdev->dev_addr, our_mac, 6);
    watched[0] = mdev;
    watched[1] = udev;
    dev_add_pack(&tap);
    rtnl_lock();
    KEXPECT_EQ(dev_open(mdev), 0);
    KEXPECT_EQ(dev_open(udev), 0);
    rtnl_unlock();
    msleep(50);
    nseen = 0;

    u8 pdu[300];
    memset(pdu, 0x45, sizeof(pdu));
    static u8 buf[1024];

    // MPE: IPv4, IPv6 by its version nibble, LLC/SNAP, then drops.
    int n = mpe(buf, our_mac, pdu, 40);
    send_unit(&demux, 0x300, buf, n);
    u8 v6[40];
    memset(v6, 0x60, sizeof(v6));
    n = mpe(buf, our_mac, v6, 40);
    send_unit(&demux, 0x300, buf, n);
    u8 snap[48] = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x06};
    memset(snap + 8, 0x33, 40);
    n = mpe(buf, our_mac, snap, 48, 0xC3);
    send_unit(&demux, 0x300, buf, n);
    snap[5] = 1;
    n = mpe(buf, our_mac, snap, 48, 0xC3);
    send_unit(&demux, 0x300, buf, n);
    n = mpe(buf, our_mac, pdu, 40, 0xC1, 1);
    send_unit(&demux, 0x300, buf, n);
    n = mpe(buf, our_mac, pdu, 40, 0xC5);
    send_unit(&demux, 0x300, buf, n);
    n = mpe(buf, other_mac, pdu, 40);
    send_unit(&demux, 0x300, buf, n);
    msleep(20);
    KASSERT_EQ(nseen, 3);
    KEXPECT_EQ(seen[0].proto, 0x0800);
    KEXPECT_MEMEQ(seen[0].dest, our_mac, 6);
    KEXPECT_EQ(seen[0].len, 40u);
    KEXPECT_EQ(seen[1].proto, 0x86DD);
    KEXPECT_EQ(seen[2].proto, 0x0806);
    KEXPECT_EQ(seen[2].first, 0x33);
    KEXPECT_EQ(mdev->stats.rx_packets, 3ul);
    KEXPECT_EQ(mdev->stats.rx_dropped, 1ul);
    KEXPECT_EQ(mdev->stats.rx_frame_errors, 1ul);
    KEXPECT_EQ(mdev->stats.rx_crc_errors, 1ul);

    // ULE: two SNDUs in one packet before FF FF padding, the second
    // without destination.
    nseen = 0;
    n = sndu(buf, our_mac, 0x0800, pdu, 20);
    n += sndu(buf + n, nullptr, 0x86DD, pdu, 20);
    send_unit(&demux, 0x301, buf, n);
    // An SNDU whose type is split over two packets, ending in a third.
    static u8 split[184 * 3];
    int a = sndu(split, our_mac, 0x0800, pdu, 183 - 3 - 4 - 6 - 4);
    KEXPECT_EQ(a, 180);
    int b = sndu(split + a, our_mac, 0x0800, pdu, 200);
    send_unit(&demux, 0x301, split, a + b);
    msleep(20);
    KASSERT_EQ(nseen, 4);
    KEXPECT_EQ(seen[0].proto, 0x0800);
    KEXPECT_MEMEQ(seen[0].dest, our_mac, 6);
    KEXPECT_EQ(seen[1].proto, 0x86DD);
    const u8 zero[6] = {};
    KEXPECT_MEMEQ(seen[1].dest, zero, 6);
    KEXPECT_EQ(seen[3].len, 200u);

    // A lost packet drops the SNDU in progress; the next unit start
    // resynchronises.
    nseen = 0;
    n = sndu(buf, our_mac, 0x0800, pdu, 250);
    static u8 unit[300];
    unit[0] = 0;
    memcpy(unit + 1, buf, n);
    put_packet(pkts, 0x301, true, unit, 184);
    put_packet(pkts + 188, 0x301, false, unit + 184, n + 1 - 184, true);
    dvb_dmx_swfilter_packets(&demux, pkts, 2);
    n = sndu(buf, our_mac, 0x0800, pdu, 30);
    send_unit(&demux, 0x301, buf, n);
    msleep(20);
    KEXPECT_EQ(nseen, 1);
    KEXPECT_EQ(udev->stats.rx_frame_errors, 1ul);

    // Extension headers: a test SNDU and an unknown mandatory header are
    // dropped, a bridged frame keeps its own header, an optional header
    // is skipped; then a bad CRC and another station's address.
    nseen = 0;
    n = sndu(buf, our_mac, 0x0000, pdu, 30);
    send_unit(&demux, 0x301, buf, n);
    n = sndu(buf, our_mac, 0x0002, pdu, 30);
    send_unit(&demux, 0x301, buf, n);
    u8 bridged[44];
    memcpy(bridged, our_mac, 6);
    memcpy(bridged + 6, other_mac, 6);
    bridged[12] = 0x08, bridged[13] = 0x00;
    memset(bridged + 14, 0x45, 30);
    n = sndu(buf, nullptr, 0x0001, bridged, 44);
    send_unit(&demux, 0x301, buf, n);
    u8 optional[32] = {0x08, 0x00};
    memset(optional + 2, 0x77, 30);
    n = sndu(buf, our_mac, 0x0100, optional, 32);
    send_unit(&demux, 0x301, buf, n);
    n = sndu(buf, our_mac, 0x0800, pdu, 30, true);
    send_unit(&demux, 0x301, buf, n);
    n = sndu(buf, other_mac, 0x0800, pdu, 30);
    send_unit(&demux, 0x301, buf, n);
    msleep(20);
    KASSERT_EQ(nseen, 2);
    KEXPECT_EQ(seen[0].proto, 0x0800);
    KEXPECT_MEMEQ(seen[0].src, other_mac, 6);
    KEXPECT_EQ(seen[0].len, 30u);
    KEXPECT_EQ(seen[1].first, 0x77);
    KEXPECT_EQ(seen[1].len, 30u);
    KEXPECT_EQ(udev->stats.rx_crc_errors, 1ul);

    // An interface that is up cannot be removed.
    set_fs(KERNEL_DS);
    long busy = node->fops->unlocked_ioctl(&f, NET_REQ_REMOVE_INTERFACE, nif.if_num);
    set_fs(old_fs);
    KEXPECT_EQ(busy, (long)-EBUSY);

    dev_remove_pack(&tap);
    rtnl_lock();
    dev_close(mdev);
    dev_close(udev);
    rtnl_unlock();
    node->fops->release(nullptr, &f);
    dvb_net_release(&net);
    dvb_dmx_release(&demux);
    dvb_unregister_adapter(&adap);
}

} // namespace
