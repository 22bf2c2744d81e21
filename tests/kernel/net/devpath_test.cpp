// The device layer's paths around a driver: link headers built and cached
// by the Ethernet routines, the weight a segmentation packet has for the
// queueing discipline, segmentation in software with a driver that refuses
// part of the segments, the transmit queue a socket keeps, packets passed
// from one device to another, and frames steered to another processor.
#include <drelm/errno.h>
#include <drelm/etherdevice.h>
#include <drelm/if.h>
#include <asm/uaccess.h>
#include <drelm/ktest.h>
#include <drelm/mm.h>
#include <drelm/net.h>
#include <drelm/netdevice.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/socket.h>
#include <drelm/string.h>
#include <drelm/timer.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/sock.h>

#include "../../../net/core/dev_internal.h"

namespace {

constexpr u16 P_SEG = 0x88b6;  // a protocol whose packets a test offload segments

// A driver that records what it is handed and refuses when told to.
struct path_priv {
    int sent;
    int refuse_at;  // refuse the frame with this tag once (0 = never)
    u8 tags[16];
    unsigned int lens[16];
    unsigned int qdisc_len;
};

int path_xmit(sk_buff* skb, net_device* dev)
{
    auto* p = static_cast<path_priv*>(netdev_priv(dev));
    u8 tag = skb->len > ETH_HLEN ? skb->data[ETH_HLEN] : 0;
    if (p->refuse_at && tag == p->refuse_at) {
        p->refuse_at = 0;
        netif_stop_queue(dev);
        return NETDEV_TX_BUSY;
    }
    if (p->sent < 16) {
        p->tags[p->sent] = tag;
        p->lens[p->sent] = skb->len;
    }
    p->sent++;
    p->qdisc_len = *reinterpret_cast<const unsigned int*>(skb->cb);
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

void path_rx_mode(net_device*) {}

const net_device_ops path_ops = {.ndo_start_xmit = path_xmit, .ndo_set_rx_mode = path_rx_mode};

void path_setup(net_device* dev)
{
    ether_setup(dev);
    dev->netdev_ops = &path_ops;
}

net_device* make_path_dev(const char* name, unsigned int txqs = 1, u64 features = 0)
{
    net_device* dev = alloc_netdev_mqs(sizeof(path_priv), name, path_setup, txqs, 1);
    if (!dev)
        return nullptr;
    static u8 next = 1;
    u8 addr[ETH_ALEN] = {0x02, 0, 0, 0, 0x66, next++};
    memcpy(dev->dev_addr, addr, ETH_ALEN);
    dev->features |= features;
    if (register_netdev(dev)) {
        free_netdev(dev);
        return nullptr;
    }
    rtnl_lock();
    int err = dev_change_flags(dev, dev->flags | IFLAG_UP);
    rtnl_unlock();
    if (err) {
        unregister_netdev(dev);
        free_netdev(dev);
        return nullptr;
    }
    return dev;
}

void drop_path_dev(net_device* dev)
{
    rtnl_lock();
    dev_change_flags(dev, dev->flags & ~IFLAG_UP);
    rtnl_unlock();
    unregister_netdev(dev);
    free_netdev(dev);
}

// An Ethernet frame of the given protocol: link header, then `len` bytes
// starting with `tag`.
sk_buff* frame(net_device* dev, u16 proto, unsigned int len, u8 tag)
{
    sk_buff* skb = alloc_skb(len + 64, GFP_KERNEL);
    skb_reserve(skb, 32);
    u8* d = static_cast<u8*>(skb_put(skb, len));
    memset(d, 0, len);
    d[0] = tag;
    skb_reset_network_header(skb);
    skb->dev = dev;
    skb->protocol = htons(proto);
    static const u8 bcast[ETH_ALEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    dev_hard_header(skb, dev, proto, bcast, nullptr, skb->len);
    return skb;
}

KTEST_STAGE(KTEST_LATE, devpath, ethernet_headers_and_cache)
{
    net_device* dev = make_path_dev("hdr%d");
    KASSERT_TRUE(dev != nullptr);
    net_device* lo = __dev_get_by_index(&init_net, 1);
    KASSERT_TRUE(lo != nullptr);
    const u8 dst[ETH_ALEN] = {0x02, 1, 2, 3, 4, 5};

    // An 802.2 frame carries its length in the type field.
    sk_buff* skb = alloc_skb(128, GFP_KERNEL);
    skb_reserve(skb, 32);
    KEXPECT_EQ(eth_header(skb, dev, ETH_P_802_2, dst, nullptr, 100), ETH_HLEN);
    KEXPECT_EQ(skb->data[12], 0x00);
    KEXPECT_EQ(skb->data[13], 0x64);
    KEXPECT_MEMEQ(skb->data + 6, dev->dev_addr, ETH_ALEN);
    kfree_skb(skb);

    // Without a destination: incomplete on an ordinary device, zeros on
    // loopback; a device that resolves nothing still takes a given one.
    static const struct {
        bool loopback, noarp, with_dst;
        int result;
        u8 dst0;
    } cases[] = {
        {false, false, false, -ETH_HLEN, 0},
        {true, false, false, ETH_HLEN, 0x00},
        {false, true, false, ETH_HLEN, 0x00},
        {false, true, true, ETH_HLEN, 0x02},
        {true, false, true, ETH_HLEN, 0x02},
    };
    for (const auto& c : cases) {
        net_device* d = c.loopback ? lo : dev;
        unsigned int old = d->flags;
        if (c.noarp)
            d->flags |= IFLAG_NOARP;
        skb = alloc_skb(128, GFP_KERNEL);
        skb_reserve(skb, 32);
        memset(skb->data - ETH_HLEN, 0xee, ETH_HLEN);
        KEXPECT_EQ(eth_header(skb, d, ETH_P_IP, c.with_dst ? dst : nullptr, nullptr, 0), c.result);
        if (c.result > 0)
            KEXPECT_EQ(skb->data[0], c.dst0);
        kfree_skb(skb);
        d->flags = old;
    }

    // A cached header ends on a 16-byte boundary; raw 802.3 is not cached.
    auto* n = static_cast<neighbour*>(kzalloc(sizeof(neighbour), GFP_KERNEL));
    KASSERT_TRUE(n != nullptr);
    n->dev = dev;
    memcpy(n->ha, dst, ETH_ALEN);
    seqlock_init(&n->hh.hh_lock);
    KEXPECT_EQ(eth_header_cache(n, &n->hh, htons(ETH_P_802_3)), -1);
    KEXPECT_EQ(n->hh.hh_len, 0);
    KEXPECT_EQ(eth_header_cache(n, &n->hh, htons(ETH_P_IP)), 0);
    KEXPECT_EQ(n->hh.hh_len, ETH_HLEN);
    const u8* h = reinterpret_cast<const u8*>(n->hh.hh_data) + 2;
    KEXPECT_MEMEQ(h, dst, ETH_ALEN);
    KEXPECT_MEMEQ(h + 6, dev->dev_addr, ETH_ALEN);
    KEXPECT_EQ(h[12], 0x08);
    KEXPECT_EQ(h[13], 0x00);
    const u8 moved[ETH_ALEN] = {0x02, 9, 9, 9, 9, 9};
    eth_header_cache_update(&n->hh, dev, moved);
    KEXPECT_MEMEQ(h, moved, ETH_ALEN);
    kfree(n);

    char buf[32];
    const u8 mac[ETH_ALEN] = {0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc};
    KEXPECT_EQ(sysfs_format_mac(buf, mac, ETH_ALEN), 18);
    KEXPECT_STREQ(buf, "00:11:22:aa:bb:cc\n");
    drop_path_dev(dev);
}

// A TCP segmentation packet of 45 segments of 1448 bytes with 66 bytes of
// headers: the discipline counts every segment's headers.
KTEST_STAGE(KTEST_LATE, devpath, segmentation_packet_weight)
{
    net_device* dev = make_path_dev("gsw%d", 1, NETIF_F_SG | NETIF_F_HW_CSUM | (u64(SKB_GSO_TCPV4) << 16));
    KASSERT_TRUE(dev != nullptr);
    auto* p = static_cast<path_priv*>(netdev_priv(dev));
    // Only the headers matter to the weight, so the payload is short.
    sk_buff* skb = alloc_skb(512, GFP_KERNEL);
    KASSERT_TRUE(skb != nullptr);
    skb_reserve(skb, 32 + ETH_HLEN);
    u8* d = static_cast<u8*>(skb_put(skb, 52 + 200));
    memset(d, 0, 52);
    d[0] = 0x45;
    skb_reset_network_header(skb);
    skb_set_transport_header(skb, 20);
    d[20 + 12] = 8 << 4;  // 32-byte TCP header
    skb->dev = dev;
    skb->protocol = htons(ETH_P_IP);
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->csum_start = skb_headroom(skb) + 20;
    skb->csum_offset = 16;
    skb_shinfo(skb)->gso_size = 1448;
    skb_shinfo(skb)->gso_segs = 45;
    skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
    static const u8 bcast[ETH_ALEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    dev_hard_header(skb, dev, ETH_P_IP, bcast, nullptr, skb->len);
    unsigned int len = skb->len;
    KEXPECT_EQ(dev_queue_xmit(skb), NET_XMIT_SUCCESS);
    KEXPECT_EQ(p->sent, 1);
    KEXPECT_EQ(p->lens[0], len);
    KEXPECT_EQ(p->qdisc_len, len + 44 * 66);
    drop_path_dev(dev);
}

// The test offload cuts a packet into three segments tagged 1, 2 and 3.
sk_buff* three_segments(sk_buff* skb, u64)
{
    sk_buff* head = nullptr;
    sk_buff** tail = &head;
    for (u8 tag = 1; tag <= 3; tag++) {
        sk_buff* seg = alloc_skb(128, GFP_ATOMIC);
        if (!seg)
            break;
        skb_reserve(seg, 32);
        u8* d = static_cast<u8*>(skb_put(seg, ETH_HLEN + 46));
        memcpy(d, skb_mac_header(skb), ETH_HLEN);
        memset(d + ETH_HLEN, 0, 46);
        d[ETH_HLEN] = tag;
        seg->dev = skb->dev;
        seg->protocol = skb->protocol;
        *tail = seg;
        tail = &seg->next;
    }
    return head;
}

packet_offload seg_offload = {.type = htons(P_SEG), .gso_segment = three_segments};

int destructed;
void count_destructor(sk_buff*) { destructed++; }

sk_buff* segmentation_packet(net_device* dev, u16 proto)
{
    sk_buff* skb = frame(dev, proto, 200, 0x77);
    skb_shinfo(skb)->gso_size = 60;
    skb_shinfo(skb)->gso_segs = 3;
    skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->csum_start = skb_headroom(skb) + ETH_HLEN;
    skb->csum_offset = 6;
    skb->destructor = count_destructor;
    return skb;
}

KTEST_STAGE(KTEST_LATE, devpath, software_segmentation)
{
    net_device* dev = make_path_dev("seg%d");
    KASSERT_TRUE(dev != nullptr);
    auto* p = static_cast<path_priv*>(netdev_priv(dev));
    dev_add_offload(&seg_offload);

    // The device cannot segment: the driver sees the three segments, and
    // the large packet's own destructor runs once, when it is freed.
    destructed = 0;
    KEXPECT_EQ(dev_queue_xmit(segmentation_packet(dev, P_SEG)), NET_XMIT_SUCCESS);
    KEXPECT_EQ(p->sent, 3);
    KEXPECT_EQ(p->tags[0], 1);
    KEXPECT_EQ(p->tags[2], 3);
    KEXPECT_EQ(p->lens[0], u32(ETH_HLEN + 46));
    KEXPECT_EQ(destructed, 1);

    // Refused at the third segment: the next hand-over starts with it,
    // and the first two are not sent again.
    p->sent = 0;
    p->refuse_at = 3;
    destructed = 0;
    KEXPECT_EQ(dev_queue_xmit(segmentation_packet(dev, P_SEG)), NET_XMIT_SUCCESS);
    KEXPECT_EQ(p->sent, 2);
    KEXPECT_EQ(destructed, 0);
    local_bh_disable();
    netif_wake_queue(dev);
    local_bh_enable();
    msleep(10);
    KEXPECT_EQ(p->sent, 3);
    KEXPECT_EQ(p->tags[2], 3);
    KEXPECT_EQ(destructed, 1);

    // No offload for the protocol: the packet is dropped, not handed to a
    // driver that cannot take it whole.
    p->sent = 0;
    destructed = 0;
    KEXPECT_EQ(dev_queue_xmit(segmentation_packet(dev, 0x88b7)), NET_XMIT_SUCCESS);
    KEXPECT_EQ(p->sent, 0);
    KEXPECT_EQ(destructed, 1);

    dev_remove_offload(&seg_offload);
    drop_path_dev(dev);
}

// A socket whose cached queue is 3 on a device now using 2 queues gets a
// fresh choice, and caches it since the packet goes its cached route.
KTEST_STAGE(KTEST_LATE, devpath, socket_transmit_queue)
{
    net_device* dev = make_path_dev("mq%d", 2);
    KASSERT_TRUE(dev != nullptr);
    socket* so = nullptr;
    KASSERT_EQ(sock_create_kern(PF_INET, SOCK_DGRAM, 0, &so), 0);
    sock* sk = so->sk;
    sk_buff* skb = frame(dev, 0x88b5, 46, 0);
    skb->sk = sk;
    sk->sk_tx_queue_mapping = 3;
    u16 q = __netdev_pick_tx(dev, skb);
    KEXPECT_LT(q, 2);
    KEXPECT_EQ(sk->sk_tx_queue_mapping, int(q));
    // A valid cached queue is kept, unless reordering is allowed.
    sk->sk_tx_queue_mapping = 1 - q;
    KEXPECT_EQ(__netdev_pick_tx(dev, skb), u16(1 - q));
    skb->ooo_okay = 1;
    KEXPECT_EQ(__netdev_pick_tx(dev, skb), q);
    skb->sk = nullptr;
    kfree_skb(skb);
    sock_release(so);
    drop_path_dev(dev);
}

struct fwd_catch {
    packet_type pt;
    int got;
    u8 pkt_type;
};
fwd_catch fwd_seen;

int fwd_rcv(sk_buff* skb, net_device*, packet_type*, net_device*)
{
    fwd_seen.got++;
    fwd_seen.pkt_type = skb->pkt_type;
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

KTEST_STAGE(KTEST_LATE, devpath, forward_between_devices)
{
    net_device* a = make_path_dev("fwa%d");
    net_device* b = make_path_dev("fwb%d");
    KASSERT_TRUE(a && b);
    fwd_seen.pt.type = htons(0x88b5);
    fwd_seen.pt.dev = b;
    fwd_seen.pt.func = fwd_rcv;
    dev_add_pack(&fwd_seen.pt);

    sk_buff* skb = frame(a, 0x88b5, 46, 0);
    skb->pkt_type = PACKET_OTHERHOST;
    KEXPECT_EQ(dev_forward_skb(b, skb), NET_RX_SUCCESS);
    msleep(10);
    KEXPECT_EQ(fwd_seen.got, 1);
    KEXPECT_EQ(fwd_seen.pkt_type, PACKET_BROADCAST);

    // Too long for b's MTU, or b down: dropped and counted.
    unsigned int before = atomic_read(&b->rx_dropped);
    KEXPECT_EQ(dev_forward_skb(b, frame(a, 0x88b5, 1500 + 5, 0)), NET_RX_DROP);
    rtnl_lock();
    dev_change_flags(b, b->flags & ~IFLAG_UP);
    rtnl_unlock();
    KEXPECT_EQ(dev_forward_skb(b, frame(a, 0x88b5, 46, 0)), NET_RX_DROP);
    KEXPECT_EQ(atomic_read(&b->rx_dropped), int(before + 2));
    msleep(10);
    KEXPECT_EQ(fwd_seen.got, 1);

    dev_remove_pack(&fwd_seen.pt);
    drop_path_dev(a);
    drop_path_dev(b);
}

// Receive steering: a queue's map sends every frame to its processor's
// backlog; a queue index the device does not have is not steered.
struct rps_catch {
    packet_type pt;
    int got;
    int cpu;
};
rps_catch rps_seen;

int rps_rcv(sk_buff* skb, net_device*, packet_type*, net_device*)
{
    rps_seen.got++;
    rps_seen.cpu = smp_processor_id();
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

// A frame as a driver hands it over, link header pulled.
sk_buff* rx_frame(net_device* dev, u8 tag)
{
    sk_buff* skb = frame(dev, 0x88b5, 46, tag);
    skb->protocol = eth_type_trans(skb, dev);
    return skb;
}

softnet_data* softnet_of_cpu(int cpu) { return &per_cpu(softnet_data_pcpu, cpu); }

KTEST_STAGE(KTEST_LATE, devpath, receive_steering)
{
    KASSERT_TRUE(num_online_cpus() >= 2);
    net_device* dev = make_path_dev("rps%d");
    KASSERT_TRUE(dev != nullptr);
    rps_seen.pt.type = htons(0x88b5);
    rps_seen.pt.dev = dev;
    rps_seen.pt.func = rps_rcv;
    dev_add_pack(&rps_seen.pt);
    auto* map = static_cast<rps_map*>(kzalloc(RPS_MAP_SIZE(1), GFP_KERNEL));
    KASSERT_TRUE(map != nullptr);
    map->len = 1;
    atomic_inc(&rps_needed);
    unsigned int remote_wakeups = 0;

    for (u16 target = 0; target < 2; target++) {
        map->cpus[0] = target;
        rcu_assign_pointer(dev->_rx[0].rps_map, map);
        unsigned int woken = softnet_of_cpu(target)->received_rps;
        rps_seen.got = 0;
        rps_seen.cpu = -1;
        for (u16 i = 0; i < 4; i++) {
            sk_buff* skb = rx_frame(dev, u8(i));
            local_bh_disable();
            KEXPECT_EQ(netif_receive_skb(skb), NET_RX_SUCCESS);
            // Steered frames wait in a backlog; none is delivered here.
            KEXPECT_EQ(rps_seen.got, int(i));
            local_bh_enable();
            msleep(5);
        }
        KEXPECT_EQ(rps_seen.got, 4);
        KEXPECT_EQ(rps_seen.cpu, int(target));
        remote_wakeups += softnet_of_cpu(target)->received_rps - woken;
    }
    // One of the two processors was not the sender's: its backlog was
    // woken by a cross-processor call.
    KEXPECT_GT(remote_wakeups, 0u);

    // A queue index beyond the device's queues: no steering, delivered at once.
    rps_seen.got = 0;
    sk_buff* skb = rx_frame(dev, 7);
    skb->queue_mapping = 3;
    local_bh_disable();
    KEXPECT_EQ(netif_receive_skb(skb), NET_RX_SUCCESS);
    KEXPECT_EQ(rps_seen.got, 1);
    local_bh_enable();

    atomic_dec(&rps_needed);
    rcu_assign_pointer(dev->_rx[0].rps_map, nullptr);
    synchronize_net();
    kfree(map);

    // A flow whose hardware filter is still in use does not expire.
    auto* table = static_cast<rps_dev_flow_table*>(kzalloc(RPS_DEV_FLOW_TABLE_SIZE(8), GFP_KERNEL));
    KASSERT_TRUE(table != nullptr);
    table->mask = 7;
    for (unsigned int i = 0; i < 8; i++) {
        table->flows[i].cpu = RPS_NO_CPU;
        table->flows[i].filter = RPS_NO_FILTER;
    }
    table->flows[3].cpu = 0;
    table->flows[3].filter = 5;
    table->flows[3].last_qtail = softnet_of_cpu(0)->input_queue_head;
    rcu_assign_pointer(dev->_rx[0].rps_flow_table, table);
    KEXPECT_FALSE(rps_may_expire_flow(dev, 0, 3, 5));
    KEXPECT_TRUE(rps_may_expire_flow(dev, 0, 3, 6));
    KEXPECT_TRUE(rps_may_expire_flow(dev, 0, 2, RPS_NO_FILTER));
    KEXPECT_TRUE(rps_may_expire_flow(dev, 0, 8, 5));
    rcu_assign_pointer(dev->_rx[0].rps_flow_table, nullptr);
    synchronize_net();
    kfree(table);

    dev_remove_pack(&rps_seen.pt);
    drop_path_dev(dev);
}

// The receive queue's "rps_cpus" and "rps_flow_cnt" files, driven through
// the directory's own operations as a sysfs write would.
ssize_t queue_file(kobject* kobj, const char* name, const char* text, char* out)
{
    for (attribute** a = kobj->ktype->default_attrs; a && *a; a++) {
        if (strcmp((*a)->name, name))
            continue;
        if (text)
            return kobj->ktype->sysfs_ops->store(kobj, *a, text, strlen(text));
        memset(out, 0, PAGE_SIZE);
        return kobj->ktype->sysfs_ops->show(kobj, *a, out);
    }
    return -ENOENT;
}

KTEST_STAGE(KTEST_LATE, devpath, receive_queue_files)
{
    KASSERT_TRUE(num_online_cpus() >= 2);
    net_device* dev = make_path_dev("rpsf%d");
    KASSERT_TRUE(dev != nullptr);
    kobject* rx = &dev->_rx[0].kobj;
    char* buf = static_cast<char*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    KASSERT_TRUE(buf != nullptr);
    int needed = atomic_read(&rps_needed);

    KEXPECT_EQ(queue_file(rx, "rps_cpus", nullptr, buf), 2);
    KEXPECT_STREQ(buf, "0\n");
    KEXPECT_EQ(queue_file(rx, "rps_cpus", "2\n", buf), 2);
    KEXPECT_EQ(queue_file(rx, "rps_cpus", nullptr, buf), 2);
    KEXPECT_STREQ(buf, "2\n");
    KEXPECT_EQ(atomic_read(&rps_needed), needed + 1);

    // The written map steers every frame to CPU 1, whoever receives it.
    rps_seen.pt.type = htons(0x88b5);
    rps_seen.pt.dev = dev;
    rps_seen.pt.func = rps_rcv;
    dev_add_pack(&rps_seen.pt);
    rps_seen.got = 0;
    rps_seen.cpu = -1;
    for (u8 i = 0; i < 3; i++) {
        local_bh_disable();
        KEXPECT_EQ(netif_receive_skb(rx_frame(dev, i)), NET_RX_SUCCESS);
        local_bh_enable();
        msleep(5);
    }
    KEXPECT_EQ(rps_seen.got, 3);
    KEXPECT_EQ(rps_seen.cpu, 1);

    // Replacing the map keeps one count; a map of no online CPU is none.
    KEXPECT_EQ(queue_file(rx, "rps_cpus", "3", buf), 1);
    KEXPECT_EQ(atomic_read(&rps_needed), needed + 1);
    KEXPECT_EQ(dev->_rx[0].rps_map->len, 2u);
    KEXPECT_EQ(queue_file(rx, "rps_cpus", "0", buf), 1);
    KEXPECT_TRUE(dev->_rx[0].rps_map == nullptr);
    KEXPECT_EQ(atomic_read(&rps_needed), needed);
    // A CPU beyond the two, and text that is no mask, change nothing.
    KEXPECT_LT(queue_file(rx, "rps_cpus", "4", buf), 0);
    KEXPECT_EQ(queue_file(rx, "rps_cpus", "zz", buf), -EINVAL);
    KEXPECT_TRUE(dev->_rx[0].rps_map == nullptr);

    // Flow counts round up to a power of two; every flow starts unplaced.
    struct {
        const char* text;
        ssize_t result;
        const char* shown;
    } flows[] = {
        {"3", 1, "4\n"},          {"0x10\n", 5, "16\n"}, {"1", 1, "1\n"},
        {"536870912", -EINVAL, "1\n"}, {"4294967295", -EINVAL, "1\n"}, {"-1", -EINVAL, "1\n"},
        {"x", -EINVAL, "1\n"},    {"0", 1, "0\n"},
    };
    for (const auto& c : flows) {
        KEXPECT_EQ(queue_file(rx, "rps_flow_cnt", c.text, buf), c.result);
        queue_file(rx, "rps_flow_cnt", nullptr, buf);
        KEXPECT_STREQ(buf, c.shown);
    }
    KEXPECT_EQ(queue_file(rx, "rps_flow_cnt", "5", buf), 1);
    rps_dev_flow_table* table = dev->_rx[0].rps_flow_table;
    KASSERT_TRUE(table != nullptr);
    KEXPECT_EQ(table->mask, 7u);
    bool unplaced = true;
    for (unsigned int i = 0; i <= table->mask; i++)
        unplaced = unplaced && table->flows[i].cpu == RPS_NO_CPU;
    KEXPECT_TRUE(unplaced);

    // Unregistering the device takes its map and table with it.
    KEXPECT_EQ(queue_file(rx, "rps_cpus", "1", buf), 1);
    KEXPECT_EQ(atomic_read(&rps_needed), needed + 1);
    dev_remove_pack(&rps_seen.pt);
    drop_path_dev(dev);
    KEXPECT_EQ(atomic_read(&rps_needed), needed);
    kfree(buf);
}

// Registration and notifier edge cases: an index another device holds,
// a rename vetoed by a listener, a listener that vetoes a replayed
// registration.
int uninit_calls;
void counted_uninit(net_device*) { uninit_calls++; }
const net_device_ops clash_ops = {.ndo_uninit = counted_uninit, .ndo_start_xmit = path_xmit};
void clash_setup(net_device* dev)
{
    ether_setup(dev);
    dev->netdev_ops = &clash_ops;
}

struct veto_block {
    notifier_block nb;
    unsigned long veto_event;
    int veto_after;  // events of that kind let through before the veto
    net_device* watch;
    unsigned long seen[16];
    int nseen;
};
veto_block veto;

int veto_call(notifier_block*, unsigned long event, void* ptr)
{
    auto* dev = static_cast<net_device*>(ptr);
    if (dev == veto.watch && veto.nseen < 16)
        veto.seen[veto.nseen++] = event;
    if (event == veto.veto_event && veto.veto_after-- == 0)
        return notifier_from_errno(-EPERM);
    return NOTIFY_DONE;
}

KTEST_STAGE(KTEST_LATE, devpath, registry_edges)
{
    net_device* dev = alloc_netdev(sizeof(path_priv), "clash%d", clash_setup);
    KASSERT_TRUE(dev != nullptr);
    dev->ifindex = 1;
    uninit_calls = 0;
    KEXPECT_EQ(register_netdev(dev), -EBUSY);
    KEXPECT_EQ(uninit_calls, 1);
    free_netdev(dev);

    // A vetoed rename puts the old name back, in the hashes and in sysfs.
    dev = make_path_dev("ren%d");
    KASSERT_TRUE(dev != nullptr);
    char old[IFNAMSIZ];
    strlcpy(old, dev->name, IFNAMSIZ);
    rtnl_lock();
    dev_change_flags(dev, dev->flags & ~IFLAG_UP);
    rtnl_unlock();
    veto = {};
    veto.nb.notifier_call = veto_call;
    veto.veto_event = NETDEV_EVENT_CHANGENAME;
    veto.watch = dev;
    KEXPECT_EQ(register_netdevice_notifier(&veto.nb), 0);
    rtnl_lock();
    KEXPECT_EQ(dev_change_name(dev, "renamed7"), -EPERM);
    KEXPECT_STREQ(dev->name, old);
    KEXPECT_STREQ(dev_name(&dev->dev), old);
    KEXPECT_EQ(__dev_get_by_name(&init_net, old), dev);
    KEXPECT_EQ(__dev_get_by_name(&init_net, "renamed7"), nullptr);
    rtnl_unlock();
    KEXPECT_EQ(unregister_netdevice_notifier(&veto.nb), 0);

    // Replay to a late listener that vetoes the second device: the first
    // is taken back (going down and down if it is up, then unregister) and
    // the listener is not left on the chain.
    rtnl_lock();
    net_device* first = list_first_entry(&init_net.dev_base_head, net_device, dev_list);
    bool first_up = first->flags & IFLAG_UP;
    rtnl_unlock();
    veto = {};
    veto.nb.notifier_call = veto_call;
    veto.veto_event = NETDEV_EVENT_REGISTER;
    veto.veto_after = 1;
    veto.watch = first;
    KEXPECT_EQ(register_netdevice_notifier(&veto.nb), -EPERM);
    const unsigned long up_seq[] = {NETDEV_EVENT_REGISTER, NETDEV_EVENT_UP, NETDEV_EVENT_GOING_DOWN,
                                    NETDEV_EVENT_DOWN, NETDEV_EVENT_UNREGISTER};
    const unsigned long down_seq[] = {NETDEV_EVENT_REGISTER, NETDEV_EVENT_UNREGISTER};
    const unsigned long* want = first_up ? up_seq : down_seq;
    int nwant = first_up ? 5 : 2;
    KEXPECT_EQ(veto.nseen, nwant);
    for (int i = 0; i < nwant && i < veto.nseen; i++)
        KEXPECT_EQ(veto.seen[i], want[i]);
    veto.nseen = 0;
    rtnl_lock();
    call_netdevice_notifiers(NETDEV_EVENT_CHANGE, first);
    rtnl_unlock();
    KEXPECT_EQ(veto.nseen, 0);
    drop_path_dev(dev);
}

// Receive edge cases: the backlog's bound, handler order, frames nobody
// takes, a stacked hook that asks for exact matches.
struct order_catch {
    packet_type pt;
};
order_catch order_a, order_b, tap;
int order_calls[3];
int order_users[3];
int order_n;

int order_rcv(sk_buff* skb, net_device*, packet_type* pt, net_device*)
{
    if (order_n < 3) {
        order_calls[order_n] = pt == &order_a.pt ? 1 : pt == &order_b.pt ? 2 : 3;
        order_users[order_n] = atomic_read(&skb->users);
        order_n++;
    }
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

rx_handler_result exact_hook(sk_buff**) { return RX_HANDLER_EXACT; }

KTEST_STAGE(KTEST_LATE, devpath, receive_edges)
{
    net_device* dev = make_path_dev("rcv%d");
    KASSERT_TRUE(dev != nullptr);

    // Nobody takes the frame: counted as dropped.
    unsigned int dropped = atomic_read(&dev->rx_dropped);
    sk_buff* skb = rx_frame(dev, 0);
    local_bh_disable();
    KEXPECT_EQ(netif_receive_skb(skb), NET_RX_DROP);
    local_bh_enable();
    KEXPECT_EQ(atomic_read(&dev->rx_dropped), int(dropped + 1));

    // A tap alone takes it as the last handler: the packet itself, no drop.
    tap.pt.type = htons(ETH_P_ALL);
    tap.pt.dev = dev;
    tap.pt.func = order_rcv;
    dev_add_pack(&tap.pt);
    order_n = 0;
    skb = rx_frame(dev, 0);
    local_bh_disable();
    KEXPECT_EQ(netif_receive_skb(skb), NET_RX_SUCCESS);
    local_bh_enable();
    KEXPECT_EQ(order_n, 1);
    KEXPECT_EQ(order_users[0], 1);
    KEXPECT_EQ(atomic_read(&dev->rx_dropped), int(dropped + 1));
    dev_remove_pack(&tap.pt);

    // Two handlers of one protocol: the later one first, with an extra
    // reference; the earlier one last, with the packet itself.
    order_a.pt.type = order_b.pt.type = htons(0x88b5);
    order_a.pt.func = order_b.pt.func = order_rcv;
    dev_add_pack(&order_a.pt);
    dev_add_pack(&order_b.pt);
    order_n = 0;
    skb = rx_frame(dev, 0);
    local_bh_disable();
    netif_receive_skb(skb);
    local_bh_enable();
    KEXPECT_EQ(order_n, 2);
    KEXPECT_EQ(order_calls[0], 2);
    KEXPECT_EQ(order_calls[1], 1);
    KEXPECT_EQ(order_users[0], 2);
    KEXPECT_EQ(order_users[1], 1);

    // A stacked hook asking for exact matches: handlers for any device skip.
    rtnl_lock();
    KEXPECT_EQ(netdev_rx_handler_register(dev, exact_hook, nullptr), 0);
    KEXPECT_EQ(netdev_rx_handler_register(dev, exact_hook, nullptr), -EBUSY);
    rtnl_unlock();
    order_b.pt.dev = dev;
    order_n = 0;
    skb = rx_frame(dev, 0);
    local_bh_disable();
    netif_receive_skb(skb);
    local_bh_enable();
    KEXPECT_EQ(order_n, 1);
    KEXPECT_EQ(order_calls[0], 2);
    rtnl_lock();
    netdev_rx_handler_unregister(dev);
    rtnl_unlock();
    order_b.pt.dev = nullptr;

    // With an empty backlog 1001 frames fit; the next is dropped and
    // counted by the processor and by the device.
    order_n = 0;
    constexpr int NFRAMES = 1002;
    auto** frames = static_cast<sk_buff**>(kmalloc(NFRAMES * sizeof(sk_buff*), GFP_KERNEL));
    KASSERT_TRUE(frames != nullptr);
    for (int i = 0; i < NFRAMES; i++)
        frames[i] = rx_frame(dev, 0);
    local_bh_disable();
    softnet_data* sd = softnet_of_cpu(smp_processor_id());
    unsigned int sd_dropped = sd->dropped;
    dropped = atomic_read(&dev->rx_dropped);
    int ok = 0;
    for (int i = 0; i < NFRAMES; i++)
        if (netif_rx(frames[i]) == NET_RX_SUCCESS)
            ok++;
    KEXPECT_EQ(ok, 1001);
    KEXPECT_EQ(sd->dropped, sd_dropped + 1);
    KEXPECT_EQ(atomic_read(&dev->rx_dropped), int(dropped + 1));
    local_bh_enable();
    kfree(frames);
    msleep(50);
    dev_remove_pack(&order_a.pt);
    dev_remove_pack(&order_b.pt);
    drop_path_dev(dev);
}

// Two polled contexts that always have work share the budget of 300:
// one softirq run polls them alternately five times, then gives up the
// processor and counts a squeeze.
struct busy_napi {
    napi_struct napi;
    int polls;
};
busy_napi busy[2];
int poll_order[12];
unsigned int poll_squeeze[12];
int npolls;

int busy_poll(napi_struct* n, int budget)
{
    auto* b = container_of(n, busy_napi, napi);
    b->polls++;
    if (npolls < 12) {
        poll_order[npolls] = b == &busy[0] ? 0 : 1;
        poll_squeeze[npolls] = softnet_of_cpu(smp_processor_id())->time_squeeze;
    }
    npolls++;
    if (b->polls >= 6) {
        napi_complete(n);
        return 0;
    }
    return budget;
}

KTEST_STAGE(KTEST_LATE, devpath, polling_shares_the_budget)
{
    net_device* dev = make_path_dev("poll%d");
    KASSERT_TRUE(dev != nullptr);
    npolls = 0;
    for (busy_napi& b : busy) {
        b.polls = 0;
        netif_napi_add(dev, &b.napi, busy_poll, 64);
        clear_bit(NAPI_STATE_SCHED, &b.napi.state);
    }
    local_bh_disable();
    napi_schedule(&busy[0].napi);
    napi_schedule(&busy[1].napi);
    local_bh_enable();
    msleep(20);
    KEXPECT_EQ(npolls, 12);
    for (int i = 0; i < 12; i++)
        KEXPECT_EQ(poll_order[i], i % 2);
    // Polls 1 to 5 are one run; the sixth comes after the squeeze.
    KEXPECT_EQ(poll_squeeze[4], poll_squeeze[0]);
    KEXPECT_EQ(poll_squeeze[5], poll_squeeze[0] + 1);
    for (busy_napi& b : busy)
        netif_napi_del(&b.napi);
    drop_path_dev(dev);
}

// Virtual devices without a queue that transmit into each other: a chain
// is cut once more than ten hand-overs are nested, and a device that
// transmits into itself is caught at once by its lock owner.
constexpr int CHAIN = 12;
net_device* chain[CHAIN];
int chain_reached;
int chain_inner_rc[CHAIN];

int chain_xmit(sk_buff* skb, net_device* dev)
{
    int i = 0;
    while (i < CHAIN && chain[i] != dev)
        i++;
    if (i + 1 > chain_reached)
        chain_reached = i + 1;
    // A device alone sends into itself; in a chain each sends to the next.
    net_device* next = !chain[1] ? dev : i + 1 < CHAIN ? chain[i + 1] : nullptr;
    if (next) {
        skb->dev = next;
        chain_inner_rc[i] = dev_queue_xmit(skb);
    } else {
        kfree_skb(skb);
    }
    return NETDEV_TX_OK;
}

const net_device_ops chain_ops = {.ndo_start_xmit = chain_xmit};

void chain_setup(net_device* dev)
{
    ether_setup(dev);
    dev->tx_queue_len = 0;
    dev->netdev_ops = &chain_ops;
}

net_device* make_chain_dev(const char* name)
{
    net_device* dev = alloc_netdev(0, name, chain_setup);
    if (!dev || register_netdev(dev)) {
        if (dev)
            free_netdev(dev);
        return nullptr;
    }
    rtnl_lock();
    dev_change_flags(dev, dev->flags | IFLAG_UP);
    rtnl_unlock();
    return dev;
}

KTEST_STAGE(KTEST_LATE, devpath, virtual_device_loops)
{
    // Alone, the device hands the packet to itself.
    memset(chain, 0, sizeof(chain));
    chain[0] = make_chain_dev("loopy%d");
    KASSERT_TRUE(chain[0] != nullptr);
    chain_reached = 0;
    KEXPECT_EQ(dev_queue_xmit(frame(chain[0], 0x88b5, 46, 0)), NET_XMIT_SUCCESS);
    KEXPECT_EQ(chain_inner_rc[0], -ENETDOWN);
    drop_path_dev(chain[0]);

    for (int i = 0; i < CHAIN; i++) {
        chain[i] = make_chain_dev("chain%d");
        KASSERT_TRUE(chain[i] != nullptr);
    }
    chain_reached = 0;
    memset(chain_inner_rc, 0, sizeof(chain_inner_rc));
    KEXPECT_EQ(dev_queue_xmit(frame(chain[0], 0x88b5, 46, 0)), NET_XMIT_SUCCESS);
    KEXPECT_EQ(chain_reached, 11);
    KEXPECT_EQ(chain_inner_rc[10], -ENETDOWN);
    KEXPECT_EQ(chain_inner_rc[9], NET_XMIT_SUCCESS);
    for (net_device* d : chain)
        drop_path_dev(d);
}

// A packet the receive backlog refuses is not counted by loopback,
// although its transmission reports success.
KTEST_STAGE(KTEST_LATE, devpath, loopback_counts_what_it_delivers)
{
    net_device* lo = __dev_get_by_index(&init_net, 1);
    KASSERT_TRUE(lo != nullptr);
    bool was_up = lo->flags & IFLAG_UP;
    if (!was_up) {
        rtnl_lock();
        dev_change_flags(lo, lo->flags | IFLAG_UP);
        rtnl_unlock();
    }
    net_device* filler = make_path_dev("fill%d");
    KASSERT_TRUE(filler != nullptr);
    constexpr int NFRAMES = 1001;
    auto** frames = static_cast<sk_buff**>(kmalloc(NFRAMES * sizeof(sk_buff*), GFP_KERNEL));
    KASSERT_TRUE(frames != nullptr);
    for (int i = 0; i < NFRAMES; i++)
        frames[i] = rx_frame(filler, 0);
    sk_buff* one = frame(lo, 0x88b5, 46, 0);
    sk_buff* two = frame(lo, 0x88b5, 46, 0);
    rtnl_link_stats64 before, after;
    dev_get_stats(lo, &before);

    local_bh_disable();
    for (int i = 0; i < NFRAMES; i++)
        netif_rx(frames[i]);
    KEXPECT_EQ(dev_queue_xmit(one), NET_XMIT_SUCCESS);
    local_bh_enable();
    msleep(20);
    dev_get_stats(lo, &after);
    KEXPECT_EQ(after.tx_packets, before.tx_packets);
    // With room in the backlog it is counted, received and sent alike.
    KEXPECT_EQ(dev_queue_xmit(two), NET_XMIT_SUCCESS);
    msleep(10);
    dev_get_stats(lo, &after);
    KEXPECT_EQ(after.tx_packets, before.tx_packets + 1);
    KEXPECT_EQ(after.rx_packets, after.tx_packets);
    KEXPECT_EQ(after.tx_bytes, before.tx_bytes + 46);
    kfree(frames);
    drop_path_dev(filler);
    if (!was_up) {
        rtnl_lock();
        dev_change_flags(lo, lo->flags & ~IFLAG_UP);
        rtnl_unlock();
    }
}

// Detaching a device that is down leaves its queues alone; attaching it
// again wakes nothing.
KTEST_STAGE(KTEST_LATE, devpath, presence_of_a_down_device)
{
    net_device* dev = make_path_dev("pres%d");
    KASSERT_TRUE(dev != nullptr);
    rtnl_lock();
    dev_change_flags(dev, dev->flags & ~IFLAG_UP);
    rtnl_unlock();
    netdev_queue* txq = netdev_get_tx_queue(dev, 0);
    unsigned long state = txq->state;
    netif_device_detach(dev);
    KEXPECT_FALSE(netif_device_present(dev));
    KEXPECT_EQ(txq->state, state);
    set_bit(QUEUE_STATE_DRV_XOFF, &txq->state);
    netif_device_attach(dev);
    KEXPECT_TRUE(netif_device_present(dev));
    KEXPECT_TRUE(test_bit(QUEUE_STATE_DRV_XOFF, &txq->state));
    clear_bit(QUEUE_STATE_DRV_XOFF, &txq->state);
    unregister_netdev(dev);
    free_netdev(dev);
}

// The image boots with eight "netdev=" and "ether=" settings and a ninth
// that finds no free slot.
KTEST_STAGE(KTEST_LATE, devpath, boot_settings)
{
    net_device* dev = alloc_netdev(0, "bootx0", ether_setup);
    KASSERT_TRUE(dev != nullptr);
    KEXPECT_EQ(netdev_boot_setup_check(dev), 1);
    KEXPECT_EQ(dev->irq, 5u);
    KEXPECT_EQ(dev->base_addr, 0x300ul);
    KEXPECT_EQ(dev->mem_start, 0ul);
    free_netdev(dev);
    dev = alloc_netdev(0, "boot8", ether_setup);
    KASSERT_TRUE(dev != nullptr);
    KEXPECT_EQ(netdev_boot_setup_check(dev), 0);
    free_netdev(dev);
    rtnl_lock();
    KEXPECT_EQ(netdev_boot_base("bootx", 0), 0x300ul);
    KEXPECT_EQ(netdev_boot_base("boot", 7), 0x700ul);
    KEXPECT_EQ(netdev_boot_base("boot", 8), 0ul);
    rtnl_unlock();
}

// Hardware timestamping requests are checked before any driver sees them.
KTEST_STAGE(KTEST_LATE, devpath, timestamping_request_checks)
{
    net_device* dev = make_path_dev("tsr%d");
    KASSERT_TRUE(dev != nullptr);
    mm_segment_t old_fs = get_fs();
    set_fs(KERNEL_DS);
    static const struct {
        int flags, tx_type, rx_filter, result;
    } cases[] = {
        {1, 0, 0, -EINVAL}, {0, 3, 0, -ERANGE}, {0, 0, 15, -ERANGE}, {0, 2, 14, -EOPNOTSUPP},
    };
    for (const auto& c : cases) {
        int cfg[3] = {c.flags, c.tx_type, c.rx_filter};
        ifreq r = {};
        strlcpy(r.ifr_name, dev->name, IFNAMSIZ);
        r.ifr_data = cfg;
        KEXPECT_EQ(dev_ioctl(&init_net, 0x89b0, &r), c.result);
    }
    set_fs(old_fs);
    drop_path_dev(dev);
}

// A reference forgotten by some holder: unregistration waits for it,
// repeating the unregister events about once a second and saying so every
// ten seconds, and finishes once the reference is dropped.
struct held_watch {
    notifier_block nb;
    net_device* dev;
    int unregister, final;
};
held_watch held;
timer_list put_timer;

int held_call(notifier_block*, unsigned long event, void* ptr)
{
    if (ptr == held.dev) {
        if (event == NETDEV_EVENT_UNREGISTER)
            held.unregister++;
        else if (event == NETDEV_EVENT_UNREGISTER_FINAL)
            held.final++;
    }
    return NOTIFY_DONE;
}

void put_late(unsigned long) { dev_put(held.dev); }

KTEST_STAGE(KTEST_LATE, devpath, forgotten_reference)
{
    held = {};
    held.nb.notifier_call = held_call;
    held.dev = make_path_dev("held%d");
    KASSERT_TRUE(held.dev != nullptr);
    KEXPECT_EQ(register_netdevice_notifier(&held.nb), 0);
    dev_hold(held.dev);
    setup_timer(&put_timer, put_late, 0);
    unsigned long start = jiffies;
    mod_timer(&put_timer, start + 11 * HZ);
    drop_path_dev(held.dev);
    unsigned long waited = jiffies - start;
    KEXPECT_GE(waited, 11ul * HZ);
    KEXPECT_LT(waited, 13ul * HZ);
    // The first pair, then one more about every second of the wait.
    KEXPECT_GE(held.unregister, 9);
    KEXPECT_LE(held.unregister, 13);
    KEXPECT_EQ(held.final, held.unregister);
    held.dev = nullptr;
    unregister_netdevice_notifier(&held.nb);
}

}  // namespace
