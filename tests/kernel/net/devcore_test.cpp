// The device layer inside the kernel: name templates, receive
// classification, address lists, a software device's open, transmit and
// queueing discipline, and eth0 sending an ARP request through the MAC
// model to the user-mode back-end's gateway and taking in its answer.
#include <drelm/timer.h>
#include <drelm/errno.h>
#include <drelm/etherdevice.h>
#include <drelm/if.h>
#include <drelm/sched.h>
#include <asm/io.h>
#include <asm/uaccess.h>
#include <drelm/ktest.h>
#include <drelm/netdevice.h>
#include <drelm/string.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>

namespace {

// A software device whose driver keeps what it is given and can refuse.
struct tst_priv {
    int sent;
    bool busy;
    u32 last_priority[8];
};

int tst_xmit(sk_buff* skb, net_device* dev)
{
    auto* p = static_cast<tst_priv*>(netdev_priv(dev));
    if (p->busy) {
        netif_stop_queue(dev);
        return NETDEV_TX_BUSY;
    }
    if (p->sent < 8)
        p->last_priority[p->sent] = skb->priority;
    p->sent++;
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

void tst_set_rx_mode(net_device*) {}

const net_device_ops tst_ops = {.ndo_start_xmit = tst_xmit, .ndo_set_rx_mode = tst_set_rx_mode};

void tst_setup(net_device* dev)
{
    ether_setup(dev);
    dev->netdev_ops = &tst_ops;
}

net_device* make_tst(const char* name)
{
    net_device* dev = alloc_netdev(sizeof(tst_priv), name, tst_setup);
    if (!dev)
        return nullptr;
    static u8 next = 1;
    u8 addr[ETH_ALEN] = {0x02, 0, 0, 0, 0x77, next++};
    memcpy(dev->dev_addr, addr, ETH_ALEN);
    if (register_netdev(dev)) {
        free_netdev(dev);
        return nullptr;
    }
    return dev;
}

sk_buff* frame_for(net_device* dev, u32 priority)
{
    sk_buff* skb = alloc_skb(128, GFP_KERNEL);
    skb_reserve(skb, 32);
    memset(skb_put(skb, 46), 0, 46);
    skb->dev = dev;
    skb->priority = priority;
    skb->protocol = htons(0x88b5);
    static const u8 bcast[ETH_ALEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    dev_hard_header(skb, dev, 0x88b5, bcast, nullptr, skb->len);
    return skb;
}

KTEST_STAGE(KTEST_LATE, netdev, names_from_templates)
{
    net_device* a = make_tst("tst0");
    net_device* b = make_tst("tst2");
    net_device* c = make_tst("tstx");
    net_device* d = make_tst("tst01");
    KASSERT_TRUE(a && b && c && d);
    net_device* e = make_tst("tst%d");
    KASSERT_TRUE(e != nullptr);
    KEXPECT_STREQ(e->name, "tst1");
    KEXPECT_EQ(make_tst("tst0"), nullptr);

    static const struct {
        const char* name;
        bool valid;
    } names[] = {{"eth0", true}, {"", false}, {".", false}, {"..", false}, {"a/b", false},
                 {"a b", false}, {"0123456789abcdef", false}, {"0123456789abcde", true}};
    for (const auto& n : names)
        KEXPECT_EQ(dev_valid_name(n.name), n.valid);
    for (const char* bad : {"tst%d%d", "tst%s", "%x"})
        KEXPECT_EQ(dev_alloc_name(e, bad), -EINVAL);

    rtnl_lock();
    KEXPECT_EQ(dev_change_name(e, "tst2"), -EEXIST);
    KEXPECT_EQ(dev_change_name(e, "renamed"), 0);
    KEXPECT_EQ(__dev_get_by_name(&init_net, "renamed"), e);
    KEXPECT_EQ(__dev_get_by_name(&init_net, "tst1"), nullptr);
    KEXPECT_EQ(__dev_get_by_index(&init_net, e->ifindex), e);
    rtnl_unlock();
    for (net_device* x : {a, b, c, d, e})
        unregister_netdev(x);
    for (net_device* x : {a, b, c, d, e})
        free_netdev(x);
    KEXPECT_EQ(dev_get_by_name_rcu(&init_net, "tst0"), nullptr);
}

KTEST_STAGE(KTEST_LATE, netdev, loopback_is_first)
{
    net_device* lo = __dev_get_by_index(&init_net, 1);
    KASSERT_TRUE(lo != nullptr);
    KEXPECT_STREQ(lo->name, "lo");
    KEXPECT_EQ(lo->mtu, 65536u);
    KEXPECT_EQ(lo->tx_queue_len, 0ul);
    KEXPECT_EQ(lo->flags & ~IFLAG_UP, (unsigned)IFLAG_LOOPBACK);
}

KTEST_STAGE(KTEST_LATE, netdev, ethernet_classes)
{
    net_device* dev = make_tst("cls%d");
    KASSERT_TRUE(dev != nullptr);
    static const struct {
        u8 dst[ETH_ALEN];
        u16 type;
        u8 payload0, payload1;
        u8 pkt_type;
        u16 protocol;
    } cases[] = {
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 0x0806, 0, 0, PACKET_BROADCAST, 0x0806},
        {{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, 0x0800, 0, 0, PACKET_MULTICAST, 0x0800},
        {{0x02, 0x00, 0x00, 0x00, 0x00, 0x99}, 0x0800, 0, 0, PACKET_OTHERHOST, 0x0800},
        {{0x02, 0x00, 0x00, 0x00, 0x77, 0x00}, 0x05dc, 0xaa, 0xaa, PACKET_OTHERHOST, 0x0004},
        {{0x02, 0x00, 0x00, 0x00, 0x77, 0x00}, 0x05dc, 0xff, 0xff, PACKET_OTHERHOST, 0x0001},
    };
    for (const auto& c : cases) {
        sk_buff* skb = alloc_skb(128, GFP_KERNEL);
        u8* h = static_cast<u8*>(skb_put(skb, 60));
        memset(h, 0, 60);
        memcpy(h, c.dst, ETH_ALEN);
        h[12] = c.type >> 8;
        h[13] = c.type & 0xff;
        h[14] = c.payload0;
        h[15] = c.payload1;
        u16 proto = ntohs(eth_type_trans(skb, dev));
        KEXPECT_EQ(proto, c.protocol);
        KEXPECT_EQ((int)skb->pkt_type, (int)c.pkt_type);
        KEXPECT_EQ(skb->len, 46u);
        kfree_skb(skb);
    }
    // The device's own address leaves the class as it was.
    sk_buff* skb = alloc_skb(128, GFP_KERNEL);
    u8* h = static_cast<u8*>(skb_put(skb, 60));
    memset(h, 0, 60);
    memcpy(h, dev->dev_addr, ETH_ALEN);
    h[12] = 0x08;
    eth_type_trans(skb, dev);
    KEXPECT_EQ((int)skb->pkt_type, PACKET_HOST);
    kfree_skb(skb);
    KEXPECT_EQ(eth_change_mtu(dev, 67), -EINVAL);
    KEXPECT_EQ(eth_change_mtu(dev, 68), 0);
    KEXPECT_EQ(eth_change_mtu(dev, 1501), -EINVAL);
    unregister_netdev(dev);
    free_netdev(dev);
}

// Stacking: links between devices refuse loops, duplicates and a second
// master; the master comes first; a stacked device follows its root's
// dormancy and carrier; aggregate features keep what all must share.
KTEST_STAGE(KTEST_LATE, netdev, upper_links_and_stacking)
{
    net_device* a = make_tst("upa%d");
    net_device* b = make_tst("upb%d");
    net_device* c = make_tst("upc%d");
    KASSERT_TRUE(a && b && c);
    rtnl_lock();
    KEXPECT_EQ(netdev_upper_dev_link(a, a), -EBUSY);
    KEXPECT_EQ(netdev_upper_dev_link(a, b), 0);
    KEXPECT_EQ(netdev_upper_dev_link(a, b), -EEXIST);
    KEXPECT_EQ(netdev_upper_dev_link(b, a), -EBUSY);
    KEXPECT_EQ(netdev_upper_dev_link(b, c), 0);
    KEXPECT_EQ(netdev_upper_dev_link(c, a), -EBUSY);  // a -> b -> c -> a
    KEXPECT_TRUE(netdev_master_upper_dev_get(a) == nullptr);
    KEXPECT_EQ(netdev_master_upper_dev_link(a, c), 0);
    KEXPECT_TRUE(netdev_master_upper_dev_get(a) == c);
    rcu_read_lock();
    KEXPECT_TRUE(netdev_master_upper_dev_get_rcu(a) == c);
    rcu_read_unlock();
    KEXPECT_EQ(netdev_master_upper_dev_link(b, a), -EBUSY);
    KEXPECT_TRUE(netdev_has_upper_dev(a, b));
    KEXPECT_FALSE(netdev_has_upper_dev(b, a));
    netdev_upper_dev_unlink(a, c);
    netdev_upper_dev_unlink(a, b);
    netdev_upper_dev_unlink(b, c);
    KEXPECT_FALSE(netdev_has_any_upper_dev(a));
    KEXPECT_FALSE(netdev_has_any_upper_dev(b));

    netif_carrier_on(a);
    netif_carrier_on(b);
    a->operstate = IF_OPER_DORMANT;
    netif_carrier_off(a);
    netif_stacked_transfer_operstate(a, b);
    KEXPECT_TRUE(netif_dormant(b));
    KEXPECT_FALSE(netif_carrier_ok(b));
    a->operstate = IF_OPER_UP;
    netif_carrier_on(a);
    netif_stacked_transfer_operstate(a, b);
    KEXPECT_FALSE(netif_dormant(b));
    KEXPECT_TRUE(netif_carrier_ok(b));
    rtnl_unlock();

    static const struct {
        u64 all, one, mask, want;
    } features[] = {
        // Scatter-gather offered by one member is taken up.
        {0, NETIF_F_SG | NETIF_F_IP_CSUM, ~0ull, NETIF_F_SG | NETIF_F_IP_CSUM},
        // The generic checksum replaces the protocol ones.
        {NETIF_F_IP_CSUM, NETIF_F_HW_CSUM, ~0ull, NETIF_F_HW_CSUM},
        // Copying without cache needs every member.
        {NETIF_F_NOCACHE_COPY | NETIF_F_SG, NETIF_F_SG, ~0ull, NETIF_F_SG},
        // Outside the mask nothing is added, except a member that cannot
        // carry VLANs.
        {0, NETIF_F_SG | NETIF_F_VLAN_CHALLENGED, 0, NETIF_F_VLAN_CHALLENGED},
        // Receive merging is not one of the shared features.
        {0, NETIF_F_GRO, ~0ull, 0},
    };
    for (const auto& f : features)
        KEXPECT_EQ(netdev_increment_features(f.all, f.one, f.mask), f.want);
    for (net_device* d : {a, b, c}) {
        unregister_netdev(d);
        free_netdev(d);
    }
}

KTEST_STAGE(KTEST_LATE, netdev, address_lists)
{
    net_device* dev = make_tst("adr%d");
    KASSERT_TRUE(dev != nullptr);
    net_device* lower = make_tst("low%d");
    KASSERT_TRUE(lower != nullptr);
    const u8 m[ETH_ALEN] = {0x01, 0x00, 0x5e, 0, 0, 7};
    KEXPECT_EQ(dev_mc_add(dev, m), 0);
    KEXPECT_EQ(dev_mc_add(dev, m), 0);
    KEXPECT_EQ(netdev_mc_count(dev), 1);
    KEXPECT_EQ(dev_mc_del(dev, m), 0);
    KEXPECT_EQ(dev_mc_del(dev, m), 0);
    KEXPECT_EQ(dev_mc_del(dev, m), -ENOENT);
    // A global holder counts once and is dropped only globally.
    KEXPECT_EQ(dev_mc_add_global(dev, m), 0);
    KEXPECT_EQ(dev_mc_add_global(dev, m), 0);
    KEXPECT_EQ(dev_mc_add(dev, m), 0);
    KEXPECT_EQ(dev_mc_del_global(dev, m), 0);
    KEXPECT_EQ(dev_mc_del_global(dev, m), -ENOENT);
    KEXPECT_EQ(netdev_mc_count(dev), 1);
    KEXPECT_EQ(dev_mc_del(dev, m), 0);
    KEXPECT_EQ(netdev_mc_count(dev), 0);
    const u8 u[ETH_ALEN] = {0x02, 0, 0, 0, 0, 8};
    KEXPECT_EQ(dev_uc_add(dev, u), 0);
    KEXPECT_EQ(dev_uc_add_excl(dev, u), -EEXIST);
    rtnl_lock();
    u8 primary[ETH_ALEN];
    memcpy(primary, dev->dev_addr, ETH_ALEN);
    KEXPECT_EQ(dev_addr_del(dev, primary, HW_ADDR_TYPE_DEVICE), -ENOENT);
    KEXPECT_TRUE(dev->dev_addr != nullptr);
    // A secondary unicast address makes a device without a unicast filter
    // promiscuous while it is up.
    KEXPECT_EQ(dev_open(dev), 0);
    KEXPECT_TRUE(dev->flags & IFLAG_PROMISC);
    KEXPECT_EQ(dev_uc_del(dev, u), 0);
    KEXPECT_FALSE(dev->flags & IFLAG_PROMISC);
    KEXPECT_EQ(dev_set_promiscuity(dev, 1), 0);
    KEXPECT_EQ(dev_set_promiscuity(dev, 1), 0);
    KEXPECT_EQ(dev_set_promiscuity(dev, -1), 0);
    KEXPECT_TRUE(dev->flags & IFLAG_PROMISC);
    KEXPECT_EQ(dev_set_promiscuity(dev, -1), 0);
    KEXPECT_FALSE(dev->flags & IFLAG_PROMISC);
    KEXPECT_EQ(dev_set_alias(dev, "x", 256), -EINVAL);
    KEXPECT_EQ(dev_set_alias(dev, "uplink", 6), 6);
    KEXPECT_STREQ(dev->ifalias, "uplink");

    // An upper device's multicast list copied into a lower one: taken back
    // when its last user leaves, and a sync with nothing new changes nothing.
    const u8 m2[ETH_ALEN] = {0x01, 0x00, 0x5e, 0, 0, 9};
    // The open device already holds the groups its protocols joined.
    int base = netdev_mc_count(dev);
    KEXPECT_EQ(dev_mc_add(dev, m2), 0);
    auto sync = [&] {
        spin_lock_bh(&dev->addr_list_lock);
        int err = dev_mc_sync(lower, dev);
        spin_unlock_bh(&dev->addr_list_lock);
        return err;
    };
    KEXPECT_EQ(sync(), 0);
    KEXPECT_EQ(netdev_mc_count(lower), base + 1);
    KEXPECT_EQ(sync(), 0);
    KEXPECT_EQ(netdev_mc_count(lower), base + 1);
    KEXPECT_EQ(dev_mc_del(dev, m2), 0);
    KEXPECT_EQ(netdev_mc_count(dev), base + 1);
    KEXPECT_EQ(sync(), 0);
    KEXPECT_EQ(netdev_mc_count(dev), base);
    KEXPECT_EQ(netdev_mc_count(lower), base);
    KEXPECT_EQ(dev_mc_add(dev, m2), 0);
    KEXPECT_EQ(sync(), 0);
    dev_mc_unsync(lower, dev);
    KEXPECT_EQ(netdev_mc_count(lower), 0);
    KEXPECT_EQ(netdev_mc_count(dev), base + 1);
    KEXPECT_EQ(dev_mc_del(dev, m2), 0);
    rtnl_unlock();
    unregister_netdev(lower);
    free_netdev(lower);
    unregister_netdev(dev);
    free_netdev(dev);
}

KTEST_STAGE(KTEST_LATE, netdev, transmit_through_pfifo_fast)
{
    net_device* dev = make_tst("txq%d");
    KASSERT_TRUE(dev != nullptr);
    auto* p = static_cast<tst_priv*>(netdev_priv(dev));
    // Down: the discipline is noop and everything is dropped.
    KEXPECT_EQ(dev_queue_xmit(frame_for(dev, 0)), NET_XMIT_CN);
    rtnl_lock();
    KEXPECT_EQ(dev_change_flags(dev, dev->flags | IFLAG_UP), 0);
    rtnl_unlock();
    KEXPECT_EQ(dev_queue_xmit(frame_for(dev, 0)), NET_XMIT_SUCCESS);
    KEXPECT_EQ(p->sent, 1);
    // A busy driver keeps the queue stopped; queued frames leave by band
    // (priority 6 first, then 0, then 2) once it is woken.
    p->busy = true;
    KEXPECT_EQ(dev_queue_xmit(frame_for(dev, 1)), NET_XMIT_SUCCESS);
    KEXPECT_EQ(dev_queue_xmit(frame_for(dev, 2)), NET_XMIT_SUCCESS);
    KEXPECT_EQ(dev_queue_xmit(frame_for(dev, 0)), NET_XMIT_SUCCESS);
    KEXPECT_EQ(dev_queue_xmit(frame_for(dev, 6)), NET_XMIT_SUCCESS);
    KEXPECT_EQ(p->sent, 1);
    p->busy = false;
    local_bh_disable();
    netif_wake_queue(dev);
    local_bh_enable();
    msleep(10);
    KEXPECT_EQ(p->sent, 5);
    // The refused frame is sent again first, then the bands in order.
    KEXPECT_EQ(p->last_priority[1], 1u);
    KEXPECT_EQ(p->last_priority[2], 6u);
    KEXPECT_EQ(p->last_priority[3], 0u);
    KEXPECT_EQ(p->last_priority[4], 2u);
    rtnl_lock();
    KEXPECT_EQ(dev_change_flags(dev, dev->flags & ~IFLAG_UP), 0);
    rtnl_unlock();
    unregister_netdev(dev);
    free_netdev(dev);
}

// eth0 against the user-mode back-end: an ARP request for the gateway
// goes out through the MAC model and its answer comes back in.
struct arp_catch {
    packet_type pt;
    int replies;
    u8 sender[ETH_ALEN];
};
arp_catch arp_seen;

int arp_rcv(sk_buff* skb, net_device*, packet_type*, net_device*)
{
    if (skb->len >= 28 && skb->data[7] == 2 && skb->data[14] == 10 && skb->data[17] == 2) {
        memcpy(arp_seen.sender, skb->data + 8, ETH_ALEN);
        arp_seen.replies++;
    }
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

KTEST_STAGE(KTEST_LATE, netdev, eth0_talks_to_the_gateway)
{
    rtnl_lock();
    net_device* dev = __dev_get_by_name(&init_net, "eth0");
    rtnl_unlock();
    KASSERT_TRUE(dev != nullptr);
    arp_seen.pt.type = htons(ETH_P_ARP);
    arp_seen.pt.func = arp_rcv;
    dev_add_pack(&arp_seen.pt);
    rtnl_lock();
    KEXPECT_EQ(dev_change_flags(dev, dev->flags | IFLAG_UP), 0);
    rtnl_unlock();
    for (int i = 0; i < 30 && !netif_carrier_ok(dev); i++)
        msleep(100);
    KASSERT_TRUE(netif_carrier_ok(dev));
    msleep(20);

    sk_buff* skb = alloc_skb(128, GFP_KERNEL);
    skb_reserve(skb, 32);
    u8* a = static_cast<u8*>(skb_put(skb, 28));
    const u8 arp[8] = {0, 1, 8, 0, 6, 4, 0, 1};
    memcpy(a, arp, 8);
    memcpy(a + 8, dev->dev_addr, ETH_ALEN);
    const u8 spa[4] = {10, 0, 2, 15}, tpa[4] = {10, 0, 2, 2};
    memcpy(a + 14, spa, 4);
    memset(a + 18, 0, ETH_ALEN);
    memcpy(a + 24, tpa, 4);
    skb->dev = dev;
    skb->protocol = htons(ETH_P_ARP);
    static const u8 bcast[ETH_ALEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    KEXPECT_EQ(dev_hard_header(skb, dev, ETH_P_ARP, bcast, nullptr, skb->len), ETH_HLEN);
    KEXPECT_EQ(dev_queue_xmit(skb), NET_XMIT_SUCCESS);
    for (int i = 0; i < 50 && !arp_seen.replies; i++)
        msleep(10);
    KEXPECT_EQ(arp_seen.replies, 1);
    KEXPECT_TRUE(is_valid_ether_addr(arp_seen.sender));
    rtnl_link_stats64 st;
    dev_get_stats(dev, &st);
    KEXPECT_EQ(st.tx_packets, 1ull);
    KEXPECT_EQ(st.tx_bytes, 64ull);
    KEXPECT_TRUE(st.rx_packets >= 1);
    dev_remove_pack(&arp_seen.pt);
    rtnl_lock();
    KEXPECT_EQ(dev_change_flags(dev, dev->flags & ~IFLAG_UP), 0);
    rtnl_unlock();
}


// The interface requests and ethtool on eth0 and lo, with kernel buffers
// standing in for the caller's memory.
ifreq req(const char* name)
{
    ifreq r = {};
    strlcpy(r.ifr_name, name, IFNAMSIZ);
    return r;
}

int ioc(unsigned int cmd, void* arg) { return dev_ioctl(&init_net, cmd, arg); }

int ethtool(const char* name, void* data)
{
    ifreq r = req(name);
    r.ifr_data = data;
    return ioc(0x8946, &r);
}

KTEST_STAGE(KTEST_LATE, netdev, interface_ioctls_and_ethtool)
{
    mm_segment_t old_fs = get_fs();
    set_fs(KERNEL_DS);
    ifreq r = req("eth0");
    KEXPECT_EQ(ioc(0x8933, &r), 0);
    KEXPECT_EQ(r.ifr_ivalue, 2);
    r = {};
    r.ifr_ivalue = 2;
    KEXPECT_EQ(ioc(0x8910, &r), 0);
    KEXPECT_STREQ(r.ifr_name, "eth0");
    r.ifr_ivalue = 0;
    KEXPECT_EQ(ioc(0x8910, &r), -ENODEV);
    r = req("nosuch0");
    KEXPECT_EQ(ioc(0x8913, &r), -ENODEV);

    // An alias suffix reads the device and comes back as it was.
    r = req("eth0:1");
    KEXPECT_EQ(ioc(0x8927, &r), 0);
    KEXPECT_EQ(r.ifr_addr.sa_family, 1);
    KEXPECT_EQ((u8)r.ifr_addr.sa_data[0], 0x02);
    KEXPECT_EQ((u8)r.ifr_addr.sa_data[5], 0x01);
    KEXPECT_STREQ(r.ifr_name, "eth0:1");
    r = req("eth0");
    KEXPECT_EQ(ioc(0x8921, &r), 0);
    KEXPECT_EQ(r.ifr_mtu, 1500);
    KEXPECT_EQ(ioc(0x8913, &r), 0);
    KEXPECT_EQ((unsigned short)r.ifr_flags, IFLAG_BROADCAST | IFLAG_MULTICAST);

    // Queue length: negative refused, zero taken, then put back.
    r.ifr_ivalue = -1;
    KEXPECT_EQ(ioc(0x8943, &r), -EINVAL);
    r.ifr_ivalue = 0;
    KEXPECT_EQ(ioc(0x8943, &r), 0);
    KEXPECT_EQ(ioc(0x8942, &r), 0);
    KEXPECT_EQ(r.ifr_ivalue, 0);
    r.ifr_ivalue = 1000;
    KEXPECT_EQ(ioc(0x8943, &r), 0);

    // Multicast addresses need family 0.
    r = req("eth0");
    r.ifr_addr.sa_family = 1;
    r.ifr_addr.sa_data[0] = 0x01;
    r.ifr_addr.sa_data[2] = 0x5e;
    KEXPECT_EQ(ioc(0x8931, &r), -EINVAL);
    r.ifr_addr.sa_family = 0;
    KEXPECT_EQ(ioc(0x8931, &r), 0);
    KEXPECT_EQ(ioc(0x8932, &r), 0);
    KEXPECT_EQ(ioc(0x8932, &r), -ENOENT);
    KEXPECT_EQ(ioc(0x8911, &r), -ENOTTY);

    // Up through the flags request; the link comes from the PHY.
    r = req("eth0");
    ioc(0x8913, &r);
    r.ifr_flags |= IFLAG_UP;
    KEXPECT_EQ(ioc(0x8914, &r), 0);
    for (int i = 0; i < 30; i++) {
        ioc(0x8913, &r);
        if (r.ifr_flags & IFLAG_RUNNING)
            break;
        msleep(100);
    }
    KEXPECT_TRUE(r.ifr_flags & IFLAG_RUNNING);
    r = req("eth0");
    r.ifr_addr.sa_family = 1;
    r.ifr_addr.sa_data[0] = 0x02;
    KEXPECT_EQ(ioc(0x8924, &r), -EBUSY);
    r = req("eth0");
    strlcpy(r.ifr_newname, "wan0", IFNAMSIZ);
    KEXPECT_EQ(ioc(0x8923, &r), -EBUSY);

    // MII requests reach the PHY at address 1.
    r = req("eth0");
    KEXPECT_EQ(ioc(0x8947, &r), 0);
    KEXPECT_EQ(if_mii(&r)->phy_id, 1);
    if_mii(&r)->reg_num = 1;
    KEXPECT_EQ(ioc(0x8948, &r), 0);
    KEXPECT_EQ(if_mii(&r)->val_out & 0x24, 0x24);

    // No family formats addresses yet: the list is empty.
    ifconf ifc = {0, nullptr};
    KEXPECT_EQ(ioc(0x8912, &ifc), 0);
    KEXPECT_EQ(ifc.ifc_len, 0);

    // ethtool: settings, driver, link, permanent address.
    u32 gset[11] = {1};
    KEXPECT_EQ(ethtool("eth0", gset), 0);
    const u8* b = reinterpret_cast<const u8*>(gset);
    KEXPECT_EQ(gset[1], 0x2cfu);
    KEXPECT_EQ(b[12] | b[13] << 8, 100);
    KEXPECT_EQ(b[14], 1);
    KEXPECT_EQ(b[15], 2);
    KEXPECT_EQ(b[16], 1);
    KEXPECT_EQ(b[18], 1);
    u32 info[49] = {3};
    KEXPECT_EQ(ethtool("eth0", info), 0);
    KEXPECT_STREQ(reinterpret_cast<char*>(info) + 4, "qnlemac");
    KEXPECT_STREQ(reinterpret_cast<char*>(info) + 36, "3.0");
    KEXPECT_STREQ(reinterpret_cast<char*>(info) + 68, "N/A");
    KEXPECT_STREQ(reinterpret_cast<char*>(info) + 100, "platform");
    u32 link[2] = {0x0a, 7};
    KEXPECT_EQ(ethtool("eth0", link), 0);
    KEXPECT_EQ(link[1], 1u);
    u32 perm[4] = {0x20, 2};
    KEXPECT_EQ(ethtool("eth0", perm), -ETOOSMALL);
    perm[1] = 8;
    KEXPECT_EQ(ethtool("eth0", perm), 0);
    KEXPECT_EQ(perm[1], 6u);
    KEXPECT_EQ(reinterpret_cast<u8*>(perm)[8], 0x02);
    u32 none[2] = {0x99};
    KEXPECT_EQ(ethtool("eth0", none), -EOPNOTSUPP);
    u32 strings[3 + 34 * 8] = {0x1b, 4};
    KEXPECT_EQ(ethtool("lo", strings), 0);
    KEXPECT_EQ(strings[2], 34u);
    KEXPECT_STREQ(reinterpret_cast<char*>(strings + 3), "tx-scatter-gather");

    r = req("eth0");
    ioc(0x8913, &r);
    r.ifr_flags &= ~IFLAG_UP;
    KEXPECT_EQ(ioc(0x8914, &r), 0);
    set_fs(old_fs);
}

// The MAC's perfect-match filter as the driver programs it: the station
// address stays in entry 0; up to seven multicast addresses join it, the
// eighth switches the MAC to all multicast with only the station address
// left.
KTEST_STAGE(KTEST_LATE, netdev, eth0_multicast_filter)
{
    rtnl_lock();
    net_device* dev = __dev_get_by_name(&init_net, "eth0");
    KASSERT_TRUE(dev != nullptr);
    KEXPECT_EQ(dev_change_flags(dev, dev->flags | IFLAG_UP), 0);
    rtnl_unlock();
    auto* mac = static_cast<u8 __iomem*>(ioremap_nocache(0x10080000, 0x34f8));
    auto valid_entries = [&] {
        int n = 0;
        for (int i = 0; i < 8; i++)
            n += (readl(mac + 0x5c + 8 * i) >> 16) & 1;
        return n;
    };
    const u32 station_low = u32(dev->dev_addr[2]) << 24 | u32(dev->dev_addr[3]) << 16 | u32(dev->dev_addr[4]) << 8 |
                            dev->dev_addr[5];
    u8 groups[8][ETH_ALEN];
    for (int i = 0; i < 8; i++) {
        const u8 g[ETH_ALEN] = {0x01, 0x00, 0x5e, 0x00, 0x01, u8(i + 1)};
        memcpy(groups[i], g, ETH_ALEN);
    }
    // IPv4 may have joined its all-hosts group already: fill up to seven.
    rtnl_lock();
    int added = 0;
    while (netdev_mc_count(dev) < 7 && added < 7)
        KEXPECT_EQ(dev_mc_add(dev, groups[added++]), 0);
    rtnl_unlock();
    KEXPECT_EQ(netdev_mc_count(dev), 7);
    KEXPECT_EQ(valid_entries(), 8);
    KEXPECT_EQ(readl(mac) & 2, 0u);
    KEXPECT_EQ(readl(mac + 0x58), station_low);
    rtnl_lock();
    KEXPECT_EQ(dev_mc_add(dev, groups[7]), 0);
    rtnl_unlock();
    KEXPECT_EQ(valid_entries(), 1);
    KEXPECT_EQ(readl(mac) & 2, 2u);
    KEXPECT_EQ(readl(mac + 0x58), station_low);
    rtnl_lock();
    for (int i = 0; i < added; i++)
        dev_mc_del(dev, groups[i]);
    dev_mc_del(dev, groups[7]);
    KEXPECT_EQ(dev_change_flags(dev, dev->flags & ~IFLAG_UP), 0);
    rtnl_unlock();
    iounmap(mac);
}

}  // namespace
