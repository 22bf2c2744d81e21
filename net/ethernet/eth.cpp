// The Ethernet link layer: device defaults, link headers built, parsed and
// cached, received frames classified, and the address and MTU handlers of
// Ethernet drivers.
#include <drelm/errno.h>
#include <drelm/etherdevice.h>
#include <drelm/kernel.h>
#include <drelm/byteorder.h>
#include <drelm/sprintf.h>
#include <drelm/socket.h>
#include <net/arp.h>
#include <net/neighbour.h>

extern "C" {

int eth_header(sk_buff* skb, net_device* dev, unsigned short type, const void* daddr, const void* saddr,
               unsigned int len)
{
    auto* eth = static_cast<ethhdr*>(skb_push(skb, ETH_HLEN));
    eth->h_proto = htons(type != ETH_P_802_3 && type != ETH_P_802_2 ? type : len);
    memcpy(eth->h_source, saddr ? saddr : dev->dev_addr, ETH_ALEN);
    if (daddr) {
        memcpy(eth->h_dest, daddr, ETH_ALEN);
        return ETH_HLEN;
    }
    // Devices that resolve nothing send to no station in particular.
    if (dev->flags & (IFLAG_LOOPBACK | IFLAG_NOARP)) {
        memset(eth->h_dest, 0, ETH_ALEN);
        return ETH_HLEN;
    }
    return -ETH_HLEN;
}

int eth_header_parse(const sk_buff* skb, unsigned char* haddr)
{
    memcpy(haddr, eth_hdr(skb)->h_source, ETH_ALEN);
    return ETH_ALEN;
}

int eth_rebuild_header(sk_buff* skb)
{
    auto* eth = reinterpret_cast<ethhdr*>(skb->data);
    net_device* dev = skb->dev;
    if (eth->h_proto == htons(ETH_P_IP))
        return arp_find(eth->h_dest, skb);
    printk(KERN_DEBUG "%s: unable to resolve type %X addresses.\n", dev->name, ntohs(eth->h_proto));
    memcpy(eth->h_source, dev->dev_addr, ETH_ALEN);
    return 0;
}

int eth_header_cache(const neighbour* neigh, hh_cache* hh, u16 type)
{
    if (type == htons(ETH_P_802_3))
        return -1;
    // The header ends on the first 16-byte boundary of the cache.
    auto* eth = reinterpret_cast<ethhdr*>(reinterpret_cast<u8*>(hh->hh_data) + HH_DATA_OFF(ETH_HLEN));
    const net_device* dev = neigh->dev;
    eth->h_proto = type;
    memcpy(eth->h_source, dev->dev_addr, ETH_ALEN);
    memcpy(eth->h_dest, neigh->ha, ETH_ALEN);
    hh->hh_len = ETH_HLEN;
    return 0;
}

void eth_header_cache_update(hh_cache* hh, const net_device*, const unsigned char* haddr)
{
    memcpy(reinterpret_cast<u8*>(hh->hh_data) + HH_DATA_OFF(ETH_HLEN), haddr, ETH_ALEN);
}

u16 eth_type_trans(sk_buff* skb, net_device* dev)
{
    skb->dev = dev;
    skb_reset_mac_header(skb);
    if (skb->len >= ETH_HLEN) {
        skb->len -= ETH_HLEN;
        BUG_ON(skb->len < skb->data_len);
        skb->data += ETH_HLEN;
    }
    ethhdr* eth = eth_hdr(skb);
    if (is_multicast_ether_addr(eth->h_dest)) {
        if (ether_addr_equal(eth->h_dest, dev->broadcast))
            skb->pkt_type = PACKET_BROADCAST;
        else
            skb->pkt_type = PACKET_MULTICAST;
    } else if (!ether_addr_equal(eth->h_dest, dev->dev_addr)) {
        skb->pkt_type = PACKET_OTHERHOST;
    }
    if (ntohs(eth->h_proto) >= 0x0600)
        return eth->h_proto;
    if (skb->len < 2)
        return htons(ETH_P_802_2);
    if (skb->data[0] == 0xFF && skb->data[1] == 0xFF)
        return htons(ETH_P_802_3);
    return htons(ETH_P_802_2);
}

int eth_prepare_mac_addr_change(net_device* dev, void* p)
{
    auto* addr = static_cast<sockaddr*>(p);
    if (!(dev->priv_flags & PRIV_LIVE_ADDR_CHANGE) && netif_running(dev))
        return -EBUSY;
    if (!is_valid_ether_addr(reinterpret_cast<const u8*>(addr->sa_data)))
        return -EADDRNOTAVAIL;
    return 0;
}

void eth_commit_mac_addr_change(net_device* dev, void* p)
{
    memcpy(dev->dev_addr, static_cast<sockaddr*>(p)->sa_data, ETH_ALEN);
}

int eth_mac_addr(net_device* dev, void* p)
{
    int ret = eth_prepare_mac_addr_change(dev, p);
    if (ret < 0)
        return ret;
    eth_commit_mac_addr_change(dev, p);
    return 0;
}

int eth_change_mtu(net_device* dev, int new_mtu)
{
    if (new_mtu < 68 || new_mtu > ETH_DATA_LEN)
        return -EINVAL;
    dev->mtu = new_mtu;
    return 0;
}

int eth_validate_addr(net_device* dev)
{
    if (!is_valid_ether_addr(dev->dev_addr))
        return -EADDRNOTAVAIL;
    return 0;
}

const header_ops eth_header_ops = {
    .create = eth_header,
    .parse = eth_header_parse,
    .rebuild = eth_rebuild_header,
    .cache = eth_header_cache,
    .cache_update = eth_header_cache_update,
};

void ether_setup(net_device* dev)
{
    dev->header_ops = &eth_header_ops;
    dev->type = ARPHRD_ETHER;
    dev->hard_header_len = ETH_HLEN;
    dev->mtu = ETH_DATA_LEN;
    dev->addr_len = ETH_ALEN;
    dev->tx_queue_len = 1000;
    dev->flags = IFLAG_BROADCAST | IFLAG_MULTICAST;
    dev->priv_flags |= PRIV_TX_SKB_SHARING;
    memset(dev->broadcast, 0xFF, ETH_ALEN);
}

net_device* alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs)
{
    return alloc_netdev_mqs(sizeof_priv, "eth%d", ether_setup, txqs, rxqs);
}

ssize_t sysfs_format_mac(char* buf, const unsigned char* addr, int len)
{
    int l = 0;
    for (int i = 0; i < len; i++)
        l += scnprintf(buf + l, 4096 - l, "%02x%s", addr[i], i == len - 1 ? "" : ":");
    l += scnprintf(buf + l, 4096 - l, "\n");
    return l;
}

}  // extern "C"
