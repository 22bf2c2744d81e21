// Ethernet devices: the link-header operations, address checks and the
// helpers that Ethernet drivers put in their operation tables.
#pragma once

#include <drelm/netdevice.h>
#include <drelm/string.h>
#include <drelm/seqlock.h>

// The sizes fit together: two 6-byte addresses and a 2-byte type make the 14-byte header, and 14 +
// 1500 bytes of payload make 1514. Neither 60 nor 1514 counts the 4-byte frame check sequence.
#define ETH_ALEN 6
#define ETH_HLEN 14
#define ETH_ZLEN 60
#define ETH_DATA_LEN 1500
#define ETH_FRAME_LEN 1514

extern "C" {
struct neighbour;
struct hh_cache {
    u16 hh_len;
    seqlock_t hh_lock;
    unsigned long hh_data[96 / sizeof(long)];
};

struct header_ops {
    int (*create)(sk_buff* skb, net_device* dev, unsigned short type, const void* daddr, const void* saddr,
                  unsigned int len);
    int (*parse)(const sk_buff* skb, unsigned char* haddr);
    int (*rebuild)(sk_buff* skb);
    int (*cache)(const neighbour* neigh, hh_cache* hh, u16 type);
    void (*cache_update)(hh_cache* hh, const net_device* dev, const unsigned char* haddr);
};

// The header as it lies on the wire, so h_proto is in network byte order. Packing lowers the
// alignment to 1, which lets the header start at an odd address.
struct ethhdr {
    unsigned char h_dest[ETH_ALEN];
    unsigned char h_source[ETH_ALEN];
    u16 h_proto;
} __attribute__((packed));
static_assert(sizeof(ethhdr) == 14);

extern const header_ops eth_header_ops;
void ether_setup(net_device* dev);
net_device* alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs);
int eth_header(sk_buff* skb, net_device* dev, unsigned short type, const void* daddr, const void* saddr,
               unsigned int len);
int eth_header_parse(const sk_buff* skb, unsigned char* haddr);
int eth_rebuild_header(sk_buff* skb);
int eth_header_cache(const neighbour* neigh, hh_cache* hh, u16 type);
void eth_header_cache_update(hh_cache* hh, const net_device* dev, const unsigned char* haddr);
u16 eth_type_trans(sk_buff* skb, net_device* dev);
int eth_prepare_mac_addr_change(net_device* dev, void* p);
void eth_commit_mac_addr_change(net_device* dev, void* p);
int eth_mac_addr(net_device* dev, void* p);
int eth_validate_addr(net_device* dev);
int eth_change_mtu(net_device* dev, int new_mtu);
ssize_t sysfs_format_mac(char* buf, const unsigned char* addr, int len);
}

static inline net_device* alloc_etherdev(int sizeof_priv) { return alloc_etherdev_mqs(sizeof_priv, 1, 1); }
static inline bool is_zero_ether_addr(const u8* a) { return !(a[0] | a[1] | a[2] | a[3] | a[4] | a[5]); }
static inline bool is_multicast_ether_addr(const u8* a) { return a[0] & 1; }
// The AND keeps a bit only if all six bytes have it, so one byte of 0xfe already gives 0xfe and
// fails.
static inline bool is_broadcast_ether_addr(const u8* a) { return (a[0] & a[1] & a[2] & a[3] & a[4] & a[5]) == 0xff; }
// Broadcast needs no test of its own: its first byte, 0xff, has the group bit set, so the
// multicast test rejects it.
static inline bool is_valid_ether_addr(const u8* a) { return !is_multicast_ether_addr(a) && !is_zero_ether_addr(a); }
static inline bool ether_addr_equal(const u8* a, const u8* b) { return !memcmp(a, b, ETH_ALEN); }
static inline ethhdr* eth_hdr(const sk_buff* skb) { return reinterpret_cast<ethhdr*>(skb->mac_header); }
static inline int dev_hard_header(sk_buff* skb, net_device* dev, unsigned short type, const void* daddr,
                                  const void* saddr, unsigned int len)
{
    // A device type without link headers may leave the table or the slot empty; 0 then means that
    // no header was built, not that an error occurred.
    if (!dev->header_ops || !dev->header_ops->create)
        return 0;
    return dev->header_ops->create(skb, dev, type, daddr, saddr, len);
}
