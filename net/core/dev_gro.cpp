// Receive merging for polled devices: up to eight packets per context are
// held while later segments of their flows are merged into them by the link
// protocol's offload record; merged packets are delivered once complete.
#include <drelm/netpoll.h>
#include <drelm/etherdevice.h>
#include <drelm/jiffies.h>
#include <drelm/rculist.h>
#include <drelm/string.h>

#include "dev_internal.h"
#include "skbuff_internal.h"

namespace {

DEFINE_SPINLOCK(offload_lock);
LIST_HEAD(offload_base);

constexpr unsigned int NET_IP_ALIGN = 2;
constexpr unsigned int GRO_MAX_HEAD = 272;

packet_offload* find_offload(u16 type, bool complete)
{
    packet_offload* po;
    list_for_each_entry_rcu(po, &offload_base, list) {
        if (po->type == type && (complete ? po->gro_complete != nullptr : po->gro_receive != nullptr))
            return po;
    }
    return nullptr;
}

void skb_gro_reset_offset(sk_buff* skb)
{
    skb_shared_info* pinfo = skb_shinfo(skb);
    NAPI_GRO_CB(skb)->data_offset = 0;
    NAPI_GRO_CB(skb)->frag0 = nullptr;
    NAPI_GRO_CB(skb)->frag0_len = 0;
    if (skb->mac_header == skb->tail && pinfo->nr_frags) {
        NAPI_GRO_CB(skb)->frag0 = skb_frag_address(&pinfo->frags[0]);
        NAPI_GRO_CB(skb)->frag0_len = skb_frag_size(&pinfo->frags[0]);
    }
}

unsigned char* skb_gro_mac_header(sk_buff* skb)
{
    return NAPI_GRO_CB(skb)->frag0 ? static_cast<unsigned char*>(NAPI_GRO_CB(skb)->frag0) : skb_mac_header(skb);
}

int napi_gro_complete(sk_buff* skb)
{
    if (NAPI_GRO_CB(skb)->count == 1) {
        skb_shinfo(skb)->gso_size = 0;
        return netif_receive_skb(skb);
    }
    rcu_read_lock();
    packet_offload* po = find_offload(skb->protocol, true);
    int err = po ? po->gro_complete(skb) : -ENOENT;
    rcu_read_unlock();
    if (WARN_ON(!po) || err) {
        kfree_skb(skb);
        return NET_RX_SUCCESS;
    }
    return netif_receive_skb(skb);
}

// Marks which held packets share the new packet's device, VLAN and link
// header; the protocols narrow this down further.
void gro_list_prepare(napi_struct* napi, sk_buff* skb)
{
    unsigned int maclen = skb->dev->hard_header_len;
    for (sk_buff* p = napi->gro_list; p; p = p->next) {
        bool diff = p->dev != skb->dev || p->vlan_tci != skb->vlan_tci;
        if (maclen == ETH_HLEN)
            diff |= memcmp(skb_mac_header(p), skb_gro_mac_header(skb), ETH_HLEN) != 0;
        else if (!diff)
            diff = memcmp(skb_mac_header(p), skb_gro_mac_header(skb), maclen) != 0;
        NAPI_GRO_CB(p)->same_flow = !diff;
        NAPI_GRO_CB(p)->flush = 0;
    }
}

// Headers parsed in place from the first fragment move into the linear part
// before the packet is held or delivered.
void gro_pull_parsed(sk_buff* skb)
{
    if (skb_headlen(skb) >= skb_gro_offset(skb))
        return;
    unsigned int grow = skb_gro_offset(skb) - skb_headlen(skb);
    BUG_ON((unsigned int)(skb->end - skb->tail) < grow);
    memcpy(skb_tail_pointer(skb), NAPI_GRO_CB(skb)->frag0, grow);
    skb->tail += grow;
    skb->data_len -= grow;
    skb_frag_t* f0 = &skb_shinfo(skb)->frags[0];
    f0->page_offset += grow;
    skb_frag_size_sub(f0, grow);
    if (!skb_frag_size(f0)) {
        skb_frag_unref(skb, 0);
        memmove(skb_shinfo(skb)->frags, skb_shinfo(skb)->frags + 1,
                --skb_shinfo(skb)->nr_frags * sizeof(skb_frag_t));
    }
}

gro_result_t dev_gro_receive(napi_struct* napi, sk_buff* skb)
{
    gro_result_t ret = GRO_NORMAL;
    sk_buff** pp = nullptr;

    if (!(skb->dev->features & NETIF_F_GRO) || netpoll_rx_on(skb) || skb_shinfo(skb)->gso_size ||
        skb_has_frag_list(skb)) {
        gro_pull_parsed(skb);
        return GRO_NORMAL;
    }
    gro_list_prepare(napi, skb);

    rcu_read_lock();
    packet_offload* po = find_offload(skb->protocol, false);
    if (po) {
        skb_set_network_header(skb, skb_gro_offset(skb));
        skb->mac_len = skb->network_header - skb->mac_header;
        NAPI_GRO_CB(skb)->same_flow = 0;
        NAPI_GRO_CB(skb)->flush = 0;
        NAPI_GRO_CB(skb)->free = 0;
        pp = po->gro_receive(&napi->gro_list, skb);
    }
    rcu_read_unlock();
    if (!po) {
        gro_pull_parsed(skb);
        return GRO_NORMAL;
    }

    ret = NAPI_GRO_CB(skb)->free ? GRO_MERGED_FREE : GRO_MERGED;
    if (pp) {
        sk_buff* nskb = *pp;
        *pp = nskb->next;
        nskb->next = nullptr;
        napi_gro_complete(nskb);
        napi->gro_count--;
    }
    if (NAPI_GRO_CB(skb)->same_flow)
        return ret;

    if (NAPI_GRO_CB(skb)->flush || napi->gro_count >= MAX_GRO_SKBS) {
        ret = GRO_NORMAL;
    } else {
        napi->gro_count++;
        NAPI_GRO_CB(skb)->count = 1;
        NAPI_GRO_CB(skb)->age = jiffies;
        NAPI_GRO_CB(skb)->last = skb;
        skb_shinfo(skb)->gso_size = skb_gro_len(skb);
        skb->next = napi->gro_list;
        napi->gro_list = skb;
        ret = GRO_HELD;
    }
    gro_pull_parsed(skb);
    return ret;
}

gro_result_t napi_skb_finish(gro_result_t ret, sk_buff* skb)
{
    switch (ret) {
    case GRO_NORMAL:
        if (netif_receive_skb(skb) == NET_RX_DROP)
            ret = GRO_DROP;
        break;
    case GRO_DROP:
        kfree_skb(skb);
        break;
    case GRO_MERGED_FREE:
        kfree_skb_partial(skb, NAPI_GRO_CB(skb)->free == NAPI_GRO_FREE_STOLEN_HEAD);
        break;
    case GRO_HELD:
    case GRO_MERGED:
        break;
    }
    return ret;
}

// The spare buffer goes back to the context, emptied, with its original
// head room.
void napi_reuse_skb(napi_struct* napi, sk_buff* skb)
{
    // Fragments a refused frame left behind would be counted into the next
    // frame the driver fills in.
    skb_shared_info* shinfo = skb_shinfo(skb);
    for (int i = 0; i < shinfo->nr_frags; i++)
        skb_frag_unref(skb, i);
    skb->truesize -= skb->data_len;
    skb->len -= skb->data_len;
    skb->data_len = 0;
    shinfo->nr_frags = 0;
    __skb_pull(skb, skb_headlen(skb));
    skb_reserve(skb, NET_SKB_PAD + NET_IP_ALIGN - skb_headroom(skb));
    skb->vlan_tci = 0;
    skb->dev = napi->dev;
    skb->skb_iif = 0;
    napi->skb = skb;
}

sk_buff* napi_frags_skb(napi_struct* napi)
{
    sk_buff* skb = napi->skb;
    napi->skb = nullptr;
    skb_reset_mac_header(skb);
    skb_gro_reset_offset(skb);
    unsigned int off = skb_gro_offset(skb);
    unsigned int hlen = off + ETH_HLEN;
    const unsigned char* eth = static_cast<unsigned char*>(NAPI_GRO_CB(skb)->frag0);
    if (!eth || NAPI_GRO_CB(skb)->frag0_len < hlen) {
        NAPI_GRO_CB(skb)->frag0 = nullptr;
        NAPI_GRO_CB(skb)->frag0_len = 0;
        if (!pskb_may_pull(skb, hlen)) {
            napi_reuse_skb(napi, skb);
            return nullptr;
        }
        eth = skb->data;
    }
    eth += off;
    skb_gro_pull(skb, ETH_HLEN);
    u16 proto;
    memcpy(&proto, eth + 12, sizeof(proto));
    skb->protocol = proto;
    return skb;
}

}  // namespace

extern "C" {

void dev_add_offload(packet_offload* po)
{
    spin_lock(&offload_lock);
    list_add_rcu(&po->list, &offload_base);
    spin_unlock(&offload_lock);
}

void __dev_remove_offload(packet_offload* po)
{
    spin_lock(&offload_lock);
    packet_offload* p1;
    list_for_each_entry(p1, &offload_base, list) {
        if (p1 == po) {
            list_del_rcu(&po->list);
            spin_unlock(&offload_lock);
            return;
        }
    }
    spin_unlock(&offload_lock);
    printk(KERN_WARNING "dev_remove_offload: %p not found\n", po);
}

void dev_remove_offload(packet_offload* po)
{
    __dev_remove_offload(po);
    synchronize_net();
}

// Segments a packet whose link header starts at the data, through the
// offload record of the protocol under any 802.1Q tags.
sk_buff* skb_mac_gso_segment(sk_buff* skb, u64 features)
{
    sk_buff* segs = static_cast<sk_buff*>(ERR_PTR(-EPROTONOSUPPORT));
    u16 type = skb->protocol;
    unsigned int vlan_depth = ETH_HLEN;
    while (type == htons(ETH_P_8021Q)) {
        if (!pskb_may_pull(skb, vlan_depth + 4))
            return static_cast<sk_buff*>(ERR_PTR(-EINVAL));
        memcpy(&type, skb->data + vlan_depth + 2, 2);
        vlan_depth += 4;
    }
    __skb_pull(skb, skb->mac_len);
    rcu_read_lock();
    packet_offload* po;
    list_for_each_entry_rcu(po, &offload_base, list) {
        if (po->type != type || !po->gso_segment)
            continue;
        if (skb->ip_summed != CHECKSUM_PARTIAL) {
            int err = po->gso_send_check ? po->gso_send_check(skb) : 0;
            segs = static_cast<sk_buff*>(ERR_PTR(err));
            if (err || skb_gso_ok(skb, features))
                break;
            skb_push(skb, skb->data - skb_network_header(skb));
        }
        segs = po->gso_segment(skb, features);
        break;
    }
    rcu_read_unlock();
    skb_push(skb, skb->data - skb_mac_header(skb));
    return segs;
}

void napi_gro_flush(napi_struct* napi, bool flush_old)
{
    // The list is newest first; completion goes from the oldest.
    sk_buff* prev = nullptr;
    for (sk_buff* skb = napi->gro_list; skb; skb = skb->next) {
        skb->prev = prev;
        prev = skb;
    }
    for (sk_buff* skb = prev; skb; skb = prev) {
        skb->next = nullptr;
        if (flush_old && NAPI_GRO_CB(skb)->age == jiffies)
            return;
        prev = skb->prev;
        skb->prev = nullptr;
        napi_gro_complete(skb);
        napi->gro_count--;
    }
    napi->gro_list = nullptr;
}

gro_result_t napi_gro_receive(napi_struct* napi, sk_buff* skb)
{
    skb_gro_reset_offset(skb);
    return napi_skb_finish(dev_gro_receive(napi, skb), skb);
}

sk_buff* napi_get_frags(napi_struct* napi)
{
    if (!napi->skb) {
        sk_buff* skb = __netdev_alloc_skb(napi->dev, GRO_MAX_HEAD + NET_IP_ALIGN, GFP_ATOMIC);
        if (skb) {
            skb_reserve(skb, NET_IP_ALIGN);
            napi->skb = skb;
        }
    }
    return napi->skb;
}

gro_result_t napi_gro_frags(napi_struct* napi)
{
    sk_buff* skb = napi_frags_skb(napi);
    if (!skb)
        return GRO_DROP;
    gro_result_t ret = dev_gro_receive(napi, skb);
    switch (ret) {
    case GRO_NORMAL:
    case GRO_HELD:
        skb->protocol = eth_type_trans(skb, skb->dev);
        if (ret == GRO_HELD)
            skb_gro_pull(skb, -ETH_HLEN);
        else if (netif_receive_skb(skb) == NET_RX_DROP)
            ret = GRO_DROP;
        break;
    case GRO_DROP:
    case GRO_MERGED_FREE:
        napi_reuse_skb(napi, skb);
        break;
    case GRO_MERGED:
        break;
    }
    return ret;
}

}  // extern "C"
