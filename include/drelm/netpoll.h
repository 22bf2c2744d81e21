// Polled device access: UDP datagrams sent and received over one network
// device without interrupts, the scheduler or the protocol stack, for
// clients that must still talk when nothing else runs.
#pragma once

#include <drelm/etherdevice.h>
#include <drelm/mutex.h>
#include <drelm/netdevice.h>
#include <drelm/rcupdate.h>
#include <drelm/skbuff.h>
#include <drelm/spinlock.h>
#include <drelm/workqueue.h>
#include <net/ipv6.h>

union inet_addr {
    u32 all[4];
    u32 ip;
    u32 ip6[4];
    in6_addr in6;
};

struct netpoll {
    net_device* dev;
    char dev_name[IFNAMSIZ];
    const char* name;
    void (*rx_hook)(netpoll* np, int port, char* msg, int len);
    inet_addr local_ip, remote_ip;
    bool ipv6;
    u16 local_port, remote_port;
    u8 remote_mac[ETH_ALEN];
    list_head rx;  // on the device state's receiving clients
    work_struct cleanup_work;
};

// Receive flags of a device state.
#define NETPOLL_RX_ENABLED 1
#define NETPOLL_RX_DROP 2

struct netpoll_devstate {
    atomic_t refcnt;
    unsigned long rx_flags;
    spinlock_t rx_lock;
    list_head rx_np;  // clients with a receive hook
    mutex dev_lock;   // held while polling, and by open and close
    sk_buff_head neigh_tx;
    sk_buff_head txq;
    delayed_work tx_work;
    netpoll* netpoll;
    rcu_head rcu;
};

extern "C" {

extern unsigned int carrier_timeout;

void netpoll_send_udp(netpoll* np, const char* msg, int len);
void netpoll_print_options(netpoll* np);
int netpoll_parse_options(netpoll* np, char* opt);
int __netpoll_setup(netpoll* np, net_device* ndev, gfp_t gfp);
int netpoll_setup(netpoll* np);
int netpoll_trap(void);
void netpoll_set_trap(int trap);
void __netpoll_cleanup(netpoll* np);
void __netpoll_free_async(netpoll* np);
void netpoll_cleanup(netpoll* np);
int __netpoll_rx(sk_buff* skb, netpoll_devstate* npinfo);
void netpoll_send_skb_on_dev(netpoll* np, sk_buff* skb, net_device* dev);
void netpoll_poll_dev(net_device* dev);
// Keep polling out of a device's open and close.
int netpoll_rx_disable(net_device* dev);
void netpoll_rx_enable(net_device* dev);

}  // extern "C"

static inline void netpoll_send_skb(netpoll* np, sk_buff* skb)
{
    unsigned long flags;
    local_irq_save(flags);
    netpoll_send_skb_on_dev(np, skb, np->dev);
    local_irq_restore(flags);
}

static inline bool netpoll_rx_processing(netpoll_devstate* npinfo)
{
    return npinfo && (!list_empty(&npinfo->rx_np) || npinfo->rx_flags);
}

// Offers a received frame to the polled clients of its device: true when
// it was taken (or dropped because only polled I/O may run).
static inline bool netpoll_rx(sk_buff* skb)
{
    // Drivers call this from hard interrupts too: interrupts off keep the
    // state alive (it is freed after a grace period) without touching
    // the softirq count.
    bool ret = false;
    unsigned long flags;
    local_irq_save(flags);
    netpoll_devstate* npinfo = rcu_dereference(skb->dev->npinfo);
    if (netpoll_rx_processing(npinfo)) {
        spin_lock(&npinfo->rx_lock);
        if (npinfo->rx_flags && __netpoll_rx(skb, npinfo))
            ret = true;
        spin_unlock(&npinfo->rx_lock);
    }
    local_irq_restore(flags);
    return ret;
}

static inline bool netpoll_rx_on(sk_buff* skb)
{
    netpoll_devstate* npinfo = rcu_dereference(skb->dev->npinfo);
    return netpoll_rx_processing(npinfo);
}

static inline bool netpoll_receive_skb(sk_buff* skb)
{
    if (!list_empty(&skb->dev->napi_list))
        return netpoll_rx(skb);
    return false;
}
