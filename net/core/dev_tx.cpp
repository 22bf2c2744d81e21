// The transmit path: queue choice, queued or direct hand-over to the
// driver through the queue's discipline, the taps that see outgoing
// frames, checksum completion in software, the transmit softirq with its
// completion and output queues, device presence and local loopback.
#include <net/flow_keys.h>
#include <drelm/errno.h>
#include <net/dst.h>
#include <drelm/interrupt.h>
#include <drelm/kernel.h>
#include <drelm/net.h>
#include <drelm/rculist.h>
#include <drelm/byteorder.h>
#include <drelm/hardirq.h>
#include <asm/traps.h>
#include <asm/checksum.h>
#include <net/sock.h>
#include <net/xfrm.h>
#include <drelm/etherdevice.h>
#include <net/tcp.h>

#include "dev_internal.h"

namespace {

DEFINE_PER_CPU(int, xmit_recursion);
constexpr int RECURSION_LIMIT = 10;

// Every tap gets the same clone: each but the last with one more user.
void dev_queue_xmit_nit(sk_buff* skb, net_device* dev)
{
    packet_type *ptype, *pt_prev = nullptr;
    sk_buff* skb2 = nullptr;
    rcu_read_lock();
    list_for_each_entry_rcu(ptype, ptype_all_list(), list) {
        if ((ptype->dev != dev && ptype->dev) || (ptype->af_packet_priv && skb->sk == ptype->af_packet_priv) ||
            (ptype->id_match && skb->sk && ptype->id_match(ptype, skb->sk)))
            continue;
        if (pt_prev) {
            atomic_inc(&skb2->users);
            pt_prev->func(skb2, skb->dev, pt_prev, skb->dev);
            pt_prev = ptype;
            continue;
        }
        skb2 = skb_clone(skb, GFP_ATOMIC);
        if (!skb2)
            break;
        skb2->tstamp.tv64 = 0;
        if (net_timestamp_wanted())
            __net_timestamp(skb2);
        skb_reset_mac_header(skb2);
        if (skb2->network_header < skb2->data || skb2->network_header > skb2->tail) {
            if (net_ratelimit())
                printk(KERN_CRIT "protocol %04x is buggy, dev %s\n", ntohs(skb2->protocol), dev->name);
            skb_reset_network_header(skb2);
        }
        skb2->transport_header = skb2->network_header;
        skb2->pkt_type = PACKET_OUTGOING;
        pt_prev = ptype;
    }
    if (pt_prev)
        pt_prev->func(skb2, skb->dev, pt_prev, skb->dev);
    rcu_read_unlock();
}

bool can_checksum_protocol(u64 features, u16 protocol)
{
    return (features & NETIF_F_HW_CSUM) || (protocol == htons(ETH_P_IP) && (features & NETIF_F_IP_CSUM)) ||
           (protocol == htons(ETH_P_IPV6) && (features & NETIF_F_IPV6_CSUM)) ||
           (protocol == htons(0x8906) && (features & (1ull << 24)));
}

// A segmentation packet weighs on the discipline as the segments it will
// become, each carrying its own copy of the headers.
void qdisc_pkt_len_init(sk_buff* skb)
{
    const skb_shared_info* sh = skb_shinfo(skb);
    unsigned int len = skb->len;
    if (sh->gso_size && sh->gso_segs > 1) {
        unsigned int hdr_len = skb_transport_header(skb) - skb_mac_header(skb);
        if (sh->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6))
            hdr_len += tcp_hdrlen(skb);
        else
            hdr_len += 8;
        len += (sh->gso_segs - 1) * hdr_len;
    }
    *reinterpret_cast<unsigned int*>(skb->cb) = len;
}

// The destructor of a segmented packet, kept while its segments are sent.
struct dev_gso_cb {
    void (*destructor)(sk_buff* skb);
};
constexpr unsigned int DEV_GSO_CB_OFFSET = 8;
static_assert(DEV_GSO_CB_OFFSET + sizeof(dev_gso_cb) <= SKB_GSO_CB_OFFSET);
dev_gso_cb* DEV_GSO_CB(sk_buff* skb) { return reinterpret_cast<dev_gso_cb*>(skb->cb + DEV_GSO_CB_OFFSET); }

int dev_gso_segment(sk_buff* skb, u64 features)
{
    sk_buff* segs = __skb_gso_segment(skb, features, true);
    if (IS_ERR(segs))
        return PTR_ERR(segs);
    if (!segs)
        return 0;
    skb->next = segs;
    DEV_GSO_CB(skb)->destructor = skb->destructor;
    skb->destructor = dev_gso_skb_destructor;
    return 0;
}

int __dev_xmit_skb(sk_buff* skb, Qdisc* q, net_device* dev, netdev_queue* txq)
{
    spinlock_t* root_lock = qdisc_lock(q);
    int rc;
    qdisc_pkt_len_init(skb);
    bool contended = qdisc_is_running(q);
    if (unlikely(contended))
        spin_lock(qdisc_busylock(q));
    spin_lock(root_lock);
    if (unlikely(qdisc_deactivated(q))) {
        kfree_skb(skb);
        rc = NET_XMIT_DROP;
    } else if (qdisc_can_bypass(q) && !qdisc_qlen(q) && qdisc_run_begin(q)) {
        qdisc_bstats_update(q, skb);
        if (sch_direct_xmit(skb, q, dev, txq, root_lock)) {
            if (unlikely(contended)) {
                spin_unlock(qdisc_busylock(q));
                contended = false;
            }
            qdisc_run(q);
        } else {
            qdisc_run_end(q);
        }
        rc = NET_XMIT_SUCCESS;
    } else {
        rc = qdisc_enqueue_root(skb, q);
        if (qdisc_run_begin(q)) {
            if (unlikely(contended)) {
                spin_unlock(qdisc_busylock(q));
                contended = false;
            }
            qdisc_run(q);
        }
    }
    spin_unlock(root_lock);
    if (unlikely(contended))
        spin_unlock(qdisc_busylock(q));
    return rc;
}

void net_tx_action(softirq_action*)
{
    softnet_data* sd = __this_cpu_ptr_softnet();
    if (sd->completion_queue) {
        local_irq_disable();
        sk_buff* clist = sd->completion_queue;
        sd->completion_queue = nullptr;
        local_irq_enable();
        while (clist) {
            sk_buff* skb = clist;
            clist = clist->next;
            WARN_ON(atomic_read(&skb->users));
            __kfree_skb(skb);
        }
    }
    if (sd->output_queue) {
        local_irq_disable();
        Qdisc* head = sd->output_queue;
        sd->output_queue = nullptr;
        sd->output_queue_tailp = &sd->output_queue;
        local_irq_enable();
        while (head) {
            Qdisc* q = head;
            head = *qdisc_next_sched(head);
            spinlock_t* root_lock = qdisc_lock(q);
            if (spin_trylock(root_lock)) {
                smp_mb();
                qdisc_clear_sched(q);
                if (qdisc_run_begin(q))
                    qdisc_run(q);
                spin_unlock(root_lock);
            } else if (!qdisc_deactivated(q)) {
                // Queue it again behind the others.
                local_irq_disable();
                *qdisc_next_sched(q) = nullptr;
                *sd->output_queue_tailp = q;
                sd->output_queue_tailp = qdisc_next_sched(q);
                __raise_softirq_irqoff(NET_TX_SOFTIRQ);
                local_irq_enable();
            } else {
                smp_mb();
                qdisc_clear_sched(q);
            }
        }
    }
}

}  // namespace

extern "C" {

u64 netif_skb_features(sk_buff* skb)
{
    u16 protocol = skb->protocol;
    u64 features = skb->dev->features;
    if (skb_shinfo(skb)->gso_segs > skb->dev->gso_max_segs)
        features &= ~NETIF_F_GSO_MASK;
    bool in_band = protocol == htons(ETH_P_8021Q);
    if (in_band || (skb->vlan_tci & 0x1000)) {
        features &= skb->dev->vlan_features | NETIF_F_HW_VLAN_TX;
        if (in_band && skb_headlen(skb) >= 18) {
            memcpy(&protocol, skb->data + 16, 2);
            // A second tag leaves only what works on any frame.
            if (protocol == htons(ETH_P_8021Q))
                features &= NETIF_F_SG | NETIF_F_HIGHDMA | NETIF_F_FRAGLIST | NETIF_F_HW_CSUM | NETIF_F_HW_VLAN_TX;
        }
    }
    if (skb->ip_summed != CHECKSUM_NONE && !can_checksum_protocol(features, protocol))
        features &= ~(NETIF_F_ALL_CSUM | NETIF_F_SG);
    return features;
}

int skb_checksum_help(sk_buff* skb)
{
    if (skb->ip_summed == CHECKSUM_COMPLETE)
        goto out_set_summed;
    if (unlikely(skb_shinfo(skb)->gso_size)) {
        skb_warn_bad_offload(skb);
        return -EINVAL;
    }
    {
        int offset = skb_checksum_start_offset(skb);
        BUG_ON(offset >= (int)skb_headlen(skb));
        __wsum csum = skb_checksum(skb, offset, skb->len - offset, 0);
        offset += skb->csum_offset;
        BUG_ON(offset + sizeof(u16) > skb_headlen(skb));
        if (skb_cloned(skb)) {
            int ret = pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
            if (ret)
                return ret;
        }
        *reinterpret_cast<u16*>(skb->data + offset) = csum_fold(csum);
    }
out_set_summed:
    skb->ip_summed = CHECKSUM_NONE;
    return 0;
}

void skb_warn_bad_offload(const sk_buff* skb)
{
    static const u64 null_features = 0;
    if (!net_ratelimit())
        return;
    const net_device* dev = skb->dev;
    const char* driver = dev ? netdev_drivername(dev) : "";
    const u64* route_caps = skb->sk ? &skb->sk->sk_route_caps : &null_features;
    WARN(1, "%s: caps=(%pNF, %pNF) len=%d data_len=%d gso_size=%d gso_type=%d ip_summed=%d\n", driver,
         dev ? &dev->features : &null_features, route_caps, skb->len, skb->data_len, skb_shinfo(skb)->gso_size,
         skb_shinfo(skb)->gso_type, skb->ip_summed);
}

sk_buff* __skb_gso_segment(sk_buff* skb, u64 features, bool tx_path)
{
    if (tx_path ? skb->ip_summed != CHECKSUM_PARTIAL : skb->ip_summed == CHECKSUM_NONE) {
        skb_warn_bad_offload(skb);
        if (skb_header_cloned(skb)) {
            int err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
            if (err)
                return static_cast<sk_buff*>(ERR_PTR(err));
        }
    }
    SKB_GSO_CB(skb)->mac_offset = skb_headroom(skb);
    skb_reset_mac_header(skb);
    // The link header runs up to the network header the protocol set.
    skb->mac_len = skb->network_header - skb->mac_header;
    return skb_mac_gso_segment(skb, features);
}

void dev_gso_skb_destructor(sk_buff* skb)
{
    while (sk_buff* nskb = skb->next) {
        skb->next = nskb->next;
        nskb->next = nullptr;
        kfree_skb(nskb);
    }
    void (*destructor)(sk_buff*) = DEV_GSO_CB(skb)->destructor;
    if (destructor)
        destructor(skb);
}

int dev_hard_start_xmit(sk_buff* skb, net_device* dev, netdev_queue* txq)
{
    const net_device_ops* ops = dev->netdev_ops;
    int rc = NETDEV_TX_OK;
    // A head whose segments were refused part-way comes back with the rest.
    if (likely(!skb->next)) {
        if (dev->priv_flags & PRIV_XMIT_DST_RELEASE)
            skb_dst_drop(skb);
        u64 features = netif_skb_features(skb);
        if ((skb->vlan_tci & 0x1000) && !(features & NETIF_F_HW_VLAN_TX)) {
            if (skb_cow_head(skb, 4) < 0)
                goto out_kfree_skb;
            skb_push(skb, 4);
            memmove(skb->data, skb->data + 4, 12);
            u16 tag = htons(ETH_P_8021Q), tci = htons(skb->vlan_tci & ~0x1000);
            memcpy(skb->data + 12, &tag, 2);
            memcpy(skb->data + 14, &tci, 2);
            skb->protocol = tag;
            skb->vlan_tci = 0;
        }
        if (skb->encapsulation)
            features &= dev->enc_features;
        if (netif_needs_gso(skb, features)) {
            if (unlikely(dev_gso_segment(skb, features)))
                goto out_kfree_skb;
            if (skb->next)
                goto gso;
        } else {
            if ((skb_has_frag_list(skb) && !(features & NETIF_F_FRAGLIST)) ||
                (skb_shinfo(skb)->nr_frags && !(features & NETIF_F_SG))) {
                sk_buff* linear = skb_copy(skb, GFP_ATOMIC);
                kfree_skb(skb);
                if (!linear)
                    return NETDEV_TX_OK;
                skb = linear;
            }
            if (skb->ip_summed == CHECKSUM_PARTIAL) {
                skb_set_transport_header(skb, skb_checksum_start_offset(skb));
                if (!(features & NETIF_F_ALL_CSUM) && skb_checksum_help(skb))
                    goto out_kfree_skb;
            }
        }
        if (!ptype_all_empty())
            dev_queue_xmit_nit(skb, dev);
        rc = ops->ndo_start_xmit(skb, dev);
        if (rc == NETDEV_TX_OK)
            txq_trans_update(txq);
        return rc;
    }

gso:
    do {
        sk_buff* nskb = skb->next;
        skb->next = nskb->next;
        nskb->next = nullptr;
        if (dev->priv_flags & PRIV_XMIT_DST_RELEASE)
            skb_dst_drop(nskb);
        if (!ptype_all_empty())
            dev_queue_xmit_nit(nskb, dev);
        rc = ops->ndo_start_xmit(nskb, dev);
        if (unlikely(rc != NETDEV_TX_OK)) {
            if (rc & ~0xf0)
                goto out_kfree_gso_skb;
            nskb->next = skb->next;
            skb->next = nskb;
            return rc;
        }
        txq_trans_update(txq);
        if (unlikely(netif_xmit_stopped(txq) && skb->next))
            return NETDEV_TX_BUSY;
    } while (skb->next);

out_kfree_gso_skb:
    if (likely(!skb->next))
        skb->destructor = DEV_GSO_CB(skb)->destructor;
out_kfree_skb:
    kfree_skb(skb);
    return rc;
}

u16 __netdev_pick_tx(net_device* dev, sk_buff* skb)
{
    sock* sk = skb->sk;
    int queue_index = sk ? sk->sk_tx_queue_mapping : -1;
    if (queue_index < 0 || skb->ooo_okay || queue_index >= (int)dev->real_num_tx_queues) {
        int new_index = get_xps_queue(dev, skb);
        if (new_index < 0)
            new_index = __skb_tx_hash(dev, skb, dev->real_num_tx_queues);
        if (queue_index != new_index && sk && sk->sk_dst_cache == skb_dst(skb))
            sk->sk_tx_queue_mapping = new_index;
        queue_index = new_index;
    }
    return u16(queue_index);
}

netdev_queue* netdev_pick_tx(net_device* dev, sk_buff* skb)
{
    int queue_index = 0;
    if (dev->real_num_tx_queues != 1) {
        if (dev->netdev_ops->ndo_select_queue)
            queue_index = dev->netdev_ops->ndo_select_queue(dev, skb);
        else
            queue_index = __netdev_pick_tx(dev, skb);
        if (queue_index >= (int)dev->real_num_tx_queues) {
            if (net_ratelimit())
                printk(KERN_WARNING "%s selects TX queue %d, but real number of TX queues is %d\n", dev->name,
                       queue_index, dev->real_num_tx_queues);
            queue_index = 0;
        }
    }
    skb->queue_mapping = queue_index;
    return netdev_get_tx_queue(dev, queue_index);
}

int dev_queue_xmit(sk_buff* skb)
{
    net_device* dev = skb->dev;
    int rc = -ENOMEM;
    skb_reset_mac_header(skb);
    rcu_read_lock_bh();
    netdev_queue* txq = netdev_pick_tx(dev, skb);
    Qdisc* q = rcu_dereference(txq->qdisc);
    if (qdisc_has_enqueue(q)) {
        rc = __dev_xmit_skb(skb, q, dev, txq);
        goto out;
    }
    if (dev->flags & IFLAG_UP) {
        int cpu = smp_processor_id();
        if (txq->xmit_lock_owner != cpu && per_cpu(xmit_recursion, cpu) <= RECURSION_LIMIT) {
            bool lockless = dev->features & NETIF_F_LLTX;
            if (!lockless) {
                spin_lock(&txq->xmit_lock);
                txq->xmit_lock_owner = cpu;
            }
            if (!netif_xmit_stopped(txq)) {
                per_cpu(xmit_recursion, cpu)++;
                rc = dev_hard_start_xmit(skb, dev, txq);
                per_cpu(xmit_recursion, cpu)--;
                if (rc < NET_XMIT_MASK) {
                    if (!lockless) {
                        txq->xmit_lock_owner = -1;
                        spin_unlock(&txq->xmit_lock);
                    }
                    goto out;
                }
            }
            if (!lockless) {
                txq->xmit_lock_owner = -1;
                spin_unlock(&txq->xmit_lock);
            }
            if (net_ratelimit())
                printk(KERN_CRIT "Virtual device %s asks to queue packet!\n", dev->name);
        } else if (net_ratelimit()) {
            printk(KERN_CRIT "Dead loop on virtual device %s, fix it urgently!\n", dev->name);
        }
    }
    rc = -ENETDOWN;
    rcu_read_unlock_bh();
    kfree_skb(skb);
    return rc;
out:
    rcu_read_unlock_bh();
    return rc;
}

void __netif_schedule(Qdisc* q)
{
    if (qdisc_test_and_set_sched(q))
        return;
    unsigned long flags;
    local_irq_save(flags);
    softnet_data* sd = __this_cpu_ptr_softnet();
    *qdisc_next_sched(q) = nullptr;
    *sd->output_queue_tailp = q;
    sd->output_queue_tailp = qdisc_next_sched(q);
    raise_softirq_irqoff(NET_TX_SOFTIRQ);
    local_irq_restore(flags);
}

void dev_kfree_skb_irq(sk_buff* skb)
{
    if (atomic_dec_and_test(&skb->users)) {
        unsigned long flags;
        local_irq_save(flags);
        softnet_data* sd = __this_cpu_ptr_softnet();
        skb->next = sd->completion_queue;
        sd->completion_queue = skb;
        raise_softirq_irqoff(NET_TX_SOFTIRQ);
        local_irq_restore(flags);
    }
}

void dev_kfree_skb_any(sk_buff* skb)
{
    if (in_irq() || irqs_disabled())
        dev_kfree_skb_irq(skb);
    else
        kfree_skb(skb);
}

void netif_tx_wake_queue(netdev_queue* q)
{
    if (test_and_clear_bit(QUEUE_STATE_DRV_XOFF, &q->state)) {
        rcu_read_lock();
        Qdisc* qd = rcu_dereference(q->qdisc);
        __netif_schedule(qd);
        rcu_read_unlock();
    }
}

void netif_tx_wake_queue_all(net_device* dev)
{
    for (unsigned int i = 0; i < dev->num_tx_queues; i++)
        netif_tx_wake_queue(netdev_get_tx_queue(dev, i));
}

void netif_device_detach(net_device* dev)
{
    if (test_and_clear_bit(DEVSTATE_PRESENT, &dev->state) && netif_running(dev))
        netif_tx_stop_all_queues(dev);
}

void netif_device_attach(net_device* dev)
{
    if (!test_and_set_bit(DEVSTATE_PRESENT, &dev->state) && netif_running(dev)) {
        netif_tx_wake_queue_all(dev);
        dev_watchdog_up(dev);
    }
}

int dev_loopback_xmit(sk_buff* skb)
{
    skb_reset_mac_header(skb);
    skb_pull(skb, skb_network_offset(skb));
    skb->pkt_type = PACKET_LOOPBACK;
    skb->ip_summed = CHECKSUM_UNNECESSARY;
    WARN_ON(!skb_dst(skb));
    skb_dst_force(skb);
    netif_rx_ni(skb);
    return 0;
}

int dev_forward_skb(net_device* dev, sk_buff* skb)
{
    if (skb_zcopy(skb) && skb_copy_ubufs(skb, GFP_ATOMIC))
        goto drop;
    skb_orphan(skb);
    if (!(dev->flags & IFLAG_UP) || (skb->len > dev->mtu + dev->hard_header_len + 4 && !skb_shinfo(skb)->gso_size))
        goto drop;
    skb->skb_iif = 0;
    skb->dev = dev;
    skb_dst_drop(skb);
    skb->tstamp.tv64 = 0;
    skb->pkt_type = PACKET_HOST;
    skb->protocol = eth_type_trans(skb, dev);
    skb->mark = 0;
    secpath_reset(skb);
    nf_reset(skb);
    return netif_rx(skb);
drop:
    atomic_inc(&dev->rx_dropped);
    kfree_skb(skb);
    return NET_RX_DROP;
}

void dev_tx_init(void) { open_softirq(NET_TX_SOFTIRQ, net_tx_action); }

}  // extern "C"
