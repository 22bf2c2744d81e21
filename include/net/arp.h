// ARP: IPv4 next-hop resolution on Ethernet-like devices.
#pragma once

#include <drelm/types.h>
#include <drelm/netdevice.h>
#include <net/neighbour.h>

#define ARPOP_REQUEST 1
#define ARPOP_REPLY 2

#define ATF_COM 0x02
#define ATF_PERM 0x04
#define ATF_PUBL 0x08
#define ATF_USETRAILERS 0x10
#define ATF_NETMASK 0x20
#define ATF_DONTPUB 0x40

struct arphdr {
    u16 ar_hrd;
    u16 ar_pro;
    u8 ar_hln;
    u8 ar_pln;
    u16 ar_op;
};
static_assert(sizeof(arphdr) == 8);

extern "C" {
extern neigh_table arp_tbl;

void arp_init(void);
int arp_find(unsigned char* haddr, sk_buff* skb);
int arp_ioctl(net* net, unsigned int cmd, void* arg);
void arp_send(int type, int ptype, u32 dest_ip, net_device* dev, u32 src_ip, const unsigned char* dest_hw,
              const unsigned char* src_hw, const unsigned char* th);
int arp_mc_map(u32 addr, u8* haddr, net_device* dev, int dir);
void arp_ifdown(net_device* dev);
sk_buff* arp_create(int type, int ptype, u32 dest_ip, net_device* dev, u32 src_ip, const unsigned char* dest_hw,
                    const unsigned char* src_hw, const unsigned char* target_hw);
void arp_xmit(sk_buff* skb);
u32 arp_hashfn(const void* pkey, const net_device* dev, u32* hash_rnd);
}

static inline arphdr* arp_hdr(const sk_buff* skb) { return reinterpret_cast<arphdr*>(skb_network_header(skb)); }
static inline neighbour* __ipv4_neigh_lookup_noref(net_device* dev, u32 key)
{
    neigh_hash_table* nht = rcu_dereference(arp_tbl.nht);
    u32 hash_val = arp_hashfn(&key, dev, nht->hash_rnd) >> (32 - nht->hash_shift);
    for (neighbour* n = rcu_dereference(nht->hash_buckets[hash_val]); n; n = rcu_dereference(n->next)) {
        if (n->dev == dev && *reinterpret_cast<u32*>(n->primary_key) == key)
            return n;
    }
    return nullptr;
}
static inline neighbour* __ipv4_neigh_lookup(net_device* dev, u32 key)
{
    rcu_read_lock_bh();
    neighbour* n = __ipv4_neigh_lookup_noref(dev, key);
    if (n && !atomic_inc_not_zero(&n->refcnt))
        n = nullptr;
    rcu_read_unlock_bh();
    return n;
}
