// The loopback device "lo": every packet sent on it comes straight back
// into the receive path of this host.  It is the first device, index 1.
#include <drelm/errno.h>
#include <net/dst.h>
#include <drelm/etherdevice.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/percpu.h>
#include <drelm/seqlock.h>
#include <net/net_namespace.h>

#include "../../net/core/dev_internal.h"
#include <drelm/ethtool.h>

extern "C" {
struct ethtool_ops;
}

namespace {

// There is one instance per CPU: loopback_xmit adds to its own CPU's copy and loopback_get_stats64
// sums them, so transmitters on different CPUs share no counter.
struct pcpu_lstats {
    u64 packets;
    u64 bytes;
    // Lets a reader notice that bytes and packets changed while it was copying them; the pair is
    // then read again.
    seqcount_t syncp;
};

int loopback_xmit(sk_buff* skb, net_device* dev)
{
    skb_tx_timestamp(skb);
    skb_orphan(skb);
    // The packet goes into a queue through netif_rx, so it needs a counted reference on its route.
    // loopback_setup clears PRIV_XMIT_DST_RELEASE so that the route is still attached here.
    skb_dst_force(skb);
    skb->protocol = eth_type_trans(skb, dev);
    // Read before netif_rx, which takes over the buffer and may free it. eth_type_trans has
    // already pulled the 14-byte Ethernet header, so a 114-byte frame counts as 100.
    unsigned int len = skb->len;
    if (netif_rx(skb) == NET_RX_SUCCESS) {
        auto* lb = per_cpu_ptr(static_cast<pcpu_lstats*>(dev->ml_priv), smp_processor_id());
        write_seqcount_begin(&lb->syncp);
        lb->bytes += len;
        lb->packets++;
        write_seqcount_end(&lb->syncp);
    }
    // netif_rx consumes a packet it drops as well, so returning OK keeps the stack from sending a
    // freed buffer again; the drop is just not counted here.
    return NETDEV_TX_OK;
}

rtnl_link_stats64* loopback_get_stats64(net_device* dev, rtnl_link_stats64* stats)
{
    u64 bytes = 0, packets = 0;
    int i;
    for_each_possible_cpu(i) {
        auto* lb = per_cpu_ptr(static_cast<pcpu_lstats*>(dev->ml_priv), i);
        u64 tbytes, tpackets;
        unsigned int start;
        do {
            start = read_seqcount_begin(&lb->syncp);
            tbytes = lb->bytes;
            tpackets = lb->packets;
        } while (read_seqcount_retry(&lb->syncp, start));
        bytes += tbytes;
        packets += tpackets;
    }
    stats->rx_packets = stats->tx_packets = packets;
    stats->rx_bytes = stats->tx_bytes = bytes;
    return stats;
}

int loopback_dev_init(net_device* dev)
{
    dev->ml_priv = alloc_percpu(pcpu_lstats);
    return dev->ml_priv ? 0 : -ENOMEM;
}

void loopback_dev_free(net_device* dev)
{
    // The counters go first because the pointer to them lives in dev.
    free_percpu(dev->ml_priv);
    free_netdev(dev);
}

const net_device_ops loopback_ops = {
    .ndo_init = loopback_dev_init,
    .ndo_start_xmit = loopback_xmit,
    .ndo_get_stats64 = loopback_get_stats64,
};

void loopback_setup(net_device* dev)
{
    dev->mtu = 64 * 1024;
    dev->hard_header_len = ETH_HLEN;
    dev->addr_len = ETH_ALEN;
    dev->tx_queue_len = 0;
    dev->type = ARPHRD_LOOPBACK;
    dev->flags = IFLAG_LOOPBACK;
    dev->priv_flags &= ~PRIV_XMIT_DST_RELEASE;
    dev->hw_features = 0x001b0000;
    dev->features = 0xa01b3469;
    dev->ethtool_ops = &loopback_ethtool_ops;
    dev->header_ops = &eth_header_ops;
    dev->netdev_ops = &loopback_ops;
    dev->destructor = loopback_dev_free;
}

int loopback_net_init(net* n)
{
    int err = -ENOMEM;
    net_device* dev = alloc_netdev(0, "lo", loopback_setup);
    if (!dev)
        goto out;
    err = register_netdev(dev);
    if (err)
        goto out_free;
    BUG_ON(dev->ifindex != 1);
    n->loopback_dev = dev;
    return 0;
out_free:
    free_netdev(dev);
out:
    // Both failures end here; err is still -ENOMEM when the allocation failed.
    panic("loopback: Failed to register netdevice: %d\n", err);
    return err;
}

pernet_operations loopback_net_ops = {.init = loopback_net_init};

}  // namespace

extern "C" void loopback_register_pernet(void)
{
    if (register_pernet_device(&loopback_net_ops))
        panic("loopback: Failed to register netdevice: %d\n", -ENOMEM);
}
