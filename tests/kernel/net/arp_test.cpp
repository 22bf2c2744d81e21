// The link-layer address of an IPv4 multicast group on each kind of link
// that ARP knows.
#include <drelm/etherdevice.h>
#include <drelm/ktest.h>
#include <drelm/netdevice.h>
#include <drelm/string.h>
#include <net/arp.h>

namespace {

constexpr u32 addr(int a, int b, int c, int d) { return (u32)a | (u32)b << 8 | (u32)c << 16 | (u32)d << 24; }

void plain_setup(net_device* dev) { ether_setup(dev); }

}  // namespace

KTEST_STAGE(KTEST_LATE, arp, multicast_group_mapping)
{
    net_device* dev = alloc_netdev(0, "arpt%d", plain_setup);
    KASSERT_NE(dev, nullptr);
    u8 ha[MAX_ADDR_LEN];

    // Ethernet-like links: 01:00:5e and the low 23 bits of the group.
    static constexpr u8 eth_group[6] = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};
    static constexpr unsigned short ether_like[] = {ARPHRD_ETHER, ARPHRD_IEEE802, ARPHRD_FDDI};
    for (unsigned short type : ether_like) {
        dev->type = type;
        memset(ha, 0, sizeof(ha));
        KEXPECT_EQ(arp_mc_map(addr(224, 1, 2, 3), ha, dev, 0), 0);
        KEXPECT_EQ(memcmp(ha, eth_group, 6), 0);
        memset(ha, 0, sizeof(ha));
        KEXPECT_EQ(arp_mc_map(addr(239, 129, 2, 3), ha, dev, 0), 0);
        KEXPECT_EQ(memcmp(ha, eth_group, 6), 0);
    }

    // InfiniBand: a 20-byte address built from the broadcast address.
    dev->type = ARPHRD_INFINIBAND;
    dev->addr_len = 20;
    for (int i = 0; i < 20; i++)
        dev->broadcast[i] = (u8)(0xa0 + i);
    static constexpr u8 ib_group[20] = {0x00, 0xff, 0xff, 0xff, 0xff, 0x15, 0x40, 0x1b, 0xa8, 0xa9,
                                        0,    0,    0,    0,    0,    0,    0x0f, 0x81, 0x02, 0x03};
    memset(ha, 0, sizeof(ha));
    KEXPECT_EQ(arp_mc_map(addr(239, 129, 2, 3), ha, dev, 0), 0);
    KEXPECT_EQ(memcmp(ha, ib_group, 20), 0);

    // A GRE tunnel: its broadcast address when it has one, else the group.
    dev->type = ARPHRD_IPGRE;
    dev->addr_len = 4;
    memset(dev->broadcast, 0, sizeof(dev->broadcast));
    u32 got = 0;
    KEXPECT_EQ(arp_mc_map(addr(239, 1, 1, 1), reinterpret_cast<u8*>(&got), dev, 0), 0);
    KEXPECT_EQ(got, addr(239, 1, 1, 1));
    u32 bcast = addr(192, 0, 2, 9);
    memcpy(dev->broadcast, &bcast, 4);
    KEXPECT_EQ(arp_mc_map(addr(239, 1, 1, 1), reinterpret_cast<u8*>(&got), dev, 0), 0);
    KEXPECT_EQ(got, bcast);

    // Other links: the broadcast address, and only in the output direction.
    dev->type = 512;
    KEXPECT_EQ(arp_mc_map(addr(239, 1, 1, 1), ha, dev, 0), -EINVAL);
    memset(ha, 0, sizeof(ha));
    KEXPECT_EQ(arp_mc_map(addr(239, 1, 1, 1), ha, dev, 1), 0);
    KEXPECT_EQ(memcmp(ha, dev->broadcast, 4), 0);
    free_netdev(dev);
}
